// Curve EQ: a drawn gain curve turned into a 2048-tap minimum-phase FIR and
// run through a zero-latency partitioned convolver.
#include "dsp/src/curveeq.h"

#include "dsp/effect.h"
#include "dsp/src/kinds.h"
#include "dsp/src/lanes.h"
#include "dsp/src/util.h"

namespace marbulon::dsp {

void fft_in_place(float* a, uint32_t n, bool inverse) {
  uint32_t bits = 0;
  while ((1u << bits) < n) ++bits;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t r = 0;
    for (uint32_t b = 0; b < bits; ++b) r |= ((i >> b) & 1u) << (bits - 1 - b);
    if (i < r) {
      float tr = a[2 * i], ti = a[2 * i + 1];
      a[2 * i] = a[2 * r];
      a[2 * i + 1] = a[2 * r + 1];
      a[2 * r] = tr;
      a[2 * r + 1] = ti;
    }
  }
  for (uint32_t s = 2; s <= n; s <<= 1) {
    const float theta = (inverse ? 6.2831855f : -6.2831855f) / static_cast<float>(s);
    const float sr = mx::cos_f(theta), si = mx::sin_f(theta);
    const uint32_t half = s / 2;
    for (uint32_t g = 0; g < n; g += s) {
      float wr = 1.0f, wi = 0.0f;
      for (uint32_t k = 0; k < half; ++k) {
        float* u = a + 2 * (g + k);
        float* v = a + 2 * (g + k + half);
        const float vr = wr * v[0] - wi * v[1];
        const float vi = wr * v[1] + wi * v[0];
        const float ur = u[0], ui = u[1];
        u[0] = ur + vr;
        u[1] = ui + vi;
        v[0] = ur - vr;
        v[1] = ui - vi;
        const float nwr = wr * sr - wi * si;
        wi = wr * si + wi * sr;
        wr = nwr;
      }
    }
  }
}

template <uint32_t N>
FftPlan<N>::FftPlan(bool inverse) {
  uint32_t bits = 0;
  while ((1u << bits) < N) ++bits;
  for (uint32_t i = 0; i < N; ++i) {
    uint32_t r = 0;
    for (uint32_t b = 0; b < bits; ++b) r |= ((i >> b) & 1u) << (bits - 1 - b);
    if (i < r) {
      swaps[swap_count][0] = static_cast<uint16_t>(i);
      swaps[swap_count][1] = static_cast<uint16_t>(r);
      ++swap_count;
    }
  }
  for (uint32_t s = 4; s <= N; s <<= 1) {
    const float theta = (inverse ? 6.2831855f : -6.2831855f) / static_cast<float>(s);
    const float sr = mx::cos_f(theta), si = mx::sin_f(theta);
    float* t = twiddles + 4 * (s / 2 - 2);
    float wr = 1.0f, wi = 0.0f;
    for (uint32_t k = 0; k < s / 2; ++k) {
      float* q = t + 8 * (k / 2) + 2 * (k % 2);
      q[0] = q[1] = wr;
      q[4] = -wi;
      q[5] = wi;
      const float nwr = wr * sr - wi * si;
      wi = wr * si + wi * sr;
      wr = nwr;
    }
  }
}

// The butterflies of fft_in_place, two at a time: lanes {re, im, re', im'}.
// wr·v − wi·v' is wr·v + (−wi)·v' exactly, so each lane's bits are kept.
template <uint32_t N>
void FftPlan<N>::run(float* a) const {
  for (uint32_t j = 0; j < swap_count; ++j) {
    const uint32_t i = swaps[j][0], r = swaps[j][1];
    float tr = a[2 * i], ti = a[2 * i + 1];
    a[2 * i] = a[2 * r];
    a[2 * i + 1] = a[2 * r + 1];
    a[2 * r] = tr;
    a[2 * r + 1] = ti;
  }
  // The first stage's twiddle is 1 + 0i: fft_in_place's products with it
  // are v·1 − v'·0 and v'·1 + v·0.
  for (uint32_t g = 0; g < N; g += 2) {
    float* u = a + 2 * g;
    float* v = u + 2;
    const float vr = 1.0f * v[0] - 0.0f * v[1];
    const float vi = 1.0f * v[1] + 0.0f * v[0];
    const float ur = u[0], ui = u[1];
    u[0] = ur + vr;
    u[1] = ui + vi;
    v[0] = ur - vr;
    v[1] = ui - vi;
  }
  for (uint32_t s = 4; s <= N; s <<= 1) {
    const float* t = twiddles + 4 * (s / 2 - 2);
    const uint32_t half = s / 2;
    for (uint32_t g = 0; g < N; g += s) {
      for (uint32_t k = 0; k < half; k += 2) {
        float* u = a + 2 * (g + k);
        float* v = a + 2 * (g + k + half);
        const V4 w_re = load4(t + 4 * k), w_im = load4(t + 4 * k + 4);
        const V4 x = load4(v);
        const V4 p = w_re * x + w_im * __builtin_shufflevector(x, x, 1, 0, 3, 2);
        const V4 y = load4(u);
        store4(u, y + p);
        store4(v, y - p);
      }
    }
  }
}

template struct FftPlan<kSpec>;

namespace {

// log2 in double precision from our own log, the same in both builds.
double log2_d(double x) { return mx::log_d(x) * 1.44269504088896340736; }

}  // namespace

double curve_gain_db(const CurvePoint* p, uint32_t count, double f) {
  const double x = log2_d(f < 20.0 ? 20.0 : f > 20000.0 ? 20000.0 : f);
  if (x <= log2_d(p[0].freq)) return p[0].gain;
  for (uint32_t i = 0;; ++i) {
    if (i + 1 >= count) return p[count - 1].gain;  // the `high` end point
    const CurvePoint& a = p[i];
    const CurvePoint& b = p[i + 1];
    const double xb = log2_d(b.freq);
    if (x > xb) continue;
    const double xa = log2_d(a.freq);
    if (xb - xa < 1e-6) return b.gain;
    const double t = (x - xa) / (xb - xa);
    const double sa = a.sharp ? 1.0 : 0.0;
    const double sb = b.sharp ? 1.0 : 0.0;
    const double t2 = t * t, t3 = t2 * t;
    return a.gain + (b.gain - a.gain) * (t2 * (3.0 - 2.0 * t) + sa * (t3 - 2.0 * t2 + t) + sb * (t3 - t2));
  }
}

uint32_t curve_points(const float* params, CurvePoint* out) {
  uint32_t n = 0;
  out[n++] = {20.0, params[0], true};
  for (uint32_t node = 0; node < kCurveNodes; ++node) {
    const float* q = params + 3 + 4 * node;
    if (!(q[3] > 0.5f)) continue;
    CurvePoint cp{mx::minf(mx::maxf(q[0], 20.0f), 20000.0f), q[1], q[2] < 0.5f};
    // Insertion keeps equal frequencies in node order (a stable sort).
    uint32_t at = n;
    while (at > 1 && out[at - 1].freq > cp.freq) {
      out[at] = out[at - 1];
      --at;
    }
    out[at] = cp;
    ++n;
  }
  out[n++] = {20000.0, params[1], true};
  return n;
}

// ------------------------------------------------------------ convolver

Convolver::Convolver() {
  for (auto& f : pool_) {
    for (auto& v : f.head) v = 0.0f;
    for (auto& s : f.parts)
      for (auto& v : s) v = 0.0f;
  }
  clear_channels();
}

FirFilter& Convolver::spare() {
  // At most one slot is busy outside a crossfade; during one (which the
  // redesign policy never interrupts) the fading slot is given up.
  int s = current_ == 0 ? 1 : 0;
  if (previous_ == s) previous_ = -1;
  return pool_[s];
}

void Convolver::build_filter(const float* taps, FirFilter& f) {
  bool unit = taps[0] == 1.0f;
  for (uint32_t k = 1; k < kFirTaps && unit; ++k) unit = taps[k] == 0.0f;
  unit_[&f - pool_] = unit;
  for (uint32_t k = 0; k < kPart; ++k) f.head[k] = taps[k];
  for (uint32_t p = 0; p < kParts; ++p) {
    float* s = f.parts[p];
    for (uint32_t i = 0; i < 2 * kSpec; ++i) s[i] = 0.0f;
    for (uint32_t k = 0; k < kPart; ++k) s[2 * k] = taps[kPart * (p + 1) + k];
    forward_.run(s);
  }
}

void Convolver::install() {
  current_ = current_ == 0 ? 1 : 0;
  previous_ = -1;
}

void Convolver::swap_in() {
  previous_ = current_;
  current_ = current_ == 0 ? 1 : 0;
  countdown_ = kPart;
  transform_pending();
  for (auto& ch : ch_) {
    for (uint32_t j = 0; j < kPart; ++j) ch.prev_tail[j] = ch.tail[j];
    tail_of(ch, pool_[current_], ch.tail);
  }
}

void Convolver::clear_channels() {
  unclean_blocks_ = 0;
  for (auto& ch : ch_) {
    for (auto& s : ch.spectra)
      for (auto& v : s) v = 0.0f;
    ch.newest = 0;
    ch.untransformed = 0;
    for (auto& v : ch.history) v = 0.0f;
    ch.position = 0;
    for (auto& v : ch.tail) v = 0.0f;
    for (auto& v : ch.prev_tail) v = 0.0f;
    for (auto& b : ch.blocks)
      for (auto& v : b) v = 0.0f;
    ch.head = 0;
    ch.in_blocks = false;
    ch.tail_cleared = false;
  }
}

void Convolver::walk_state(StateWalk& w) const {
  for (const auto& ch : ch_) {
    // The spectra made so far, and where the input since then lies.
    for (uint32_t m = ch.untransformed; m < kParts; ++m) w.floats(ch.spectra[(ch.newest + m) % kParts], 2 * kSpec);
    if (ch.in_blocks) {
      w.floats(&ch.blocks[0][0], kRows * kPart);
    } else {
      w.floats(ch.history, 2 * kPart);
    }
    w.floats(ch.tail, kPart);
    w.floats(ch.prev_tail, kPart);
  }
}

namespace {

// The signs of a bin's cross terms, and the transform's scale: read once
// into locals (from memory in the module, where V8 would build each vector
// constant anew in every step of the loops).
struct TailConsts {
  V4 signs = {-1.0f, 1.0f, -1.0f, 1.0f};
  V4 scale = {1.0f / 256, 1.0f / 256, 1.0f / 256, 1.0f / 256};
};
MARBULON_MEMORY_CONSTS(TailConsts, tail_consts);

}  // namespace

// The block-wise part of the output for the current block: the second half
// of the circular convolution of the stored windows with the partitions.
// Partition by partition over all bins: each bin still adds its terms in
// partition order.
void Convolver::tail_of(ConvChannel& ch, const FirFilter& f, float* out) {
  float* y = scratch_;
  const V4 signs = tail_consts.signs;
  for (uint32_t i = 0; i < 2 * kSpec; ++i) y[i] = 0.0f;
  for (uint32_t m = 0; m < kParts; ++m) {
    uint32_t idx = ch.newest + m;
    if (idx >= kParts) idx -= kParts;
    const float* x = ch.spectra[idx];
    const float* h = f.parts[m];
    // Two bins at a time, lanes {re, im, re', im'}: xr·hr − xi·hi is
    // xr·hr + xi·(−hi) exactly.
    for (uint32_t k = 0; k < kSpec; k += 2) {
      const V4 xv = load4(x + 2 * k), hv = load4(h + 2 * k);
      const V4 xr = __builtin_shufflevector(xv, xv, 0, 0, 2, 2);
      const V4 xi = __builtin_shufflevector(xv, xv, 1, 1, 3, 3);
      const V4 hs = __builtin_shufflevector(hv, hv, 1, 0, 3, 2) * signs;
      store4(y + 2 * k, load4(y + 2 * k) + (xr * hv + xi * hs));
    }
  }
  inverse_.run(y);
#if defined(__wasm_simd128__)
  // The real parts four at a time, each times 1/256 (the same as the
  // division by a power of two), where LLVM's own vector form gathers them
  // lane by lane through an index vector.
  const V4 scale = tail_consts.scale;
  for (uint32_t j = 0; j < kPart; j += 4) {
    const float* z = y + 2 * (kPart + j);
    store4(out + j, __builtin_shufflevector(load4(z), load4(z + 4), 0, 2, 4, 6) * scale);
  }
#else
  for (uint32_t j = 0; j < kPart; ++j) out[j] = y[2 * (kPart + j)] / 256.0f;
#endif
}

namespace {

// The block k rows before `head` in a channel's ring of blocks.
uint32_t row_back(uint32_t head, uint32_t k) { return (head + kRows - k) % kRows; }

}  // namespace

void Convolver::enter_blocks(ConvChannel& ch) {
  float* prev = ch.blocks[row_back(ch.head, 1)];
  for (uint32_t j = 0; j < kPart; ++j) prev[j] = ch.history[j];
  for (uint32_t j = 0; j < ch.position; ++j) ch.blocks[ch.head][j] = ch.history[kPart + j];
  ch.in_blocks = true;
}

// The window of the m-th newest finished block is that block after the one
// before it, as block_step takes it from the history.
void Convolver::leave_blocks(ConvChannel& ch) {
  if (!ch.in_blocks) return;
  for (uint32_t m = 0; m < ch.untransformed; ++m) {
    uint32_t idx = ch.newest + m;
    if (idx >= kParts) idx -= kParts;
    float* x = ch.spectra[idx];
    const float* older = ch.blocks[row_back(ch.head, m + 2)];
    const float* newer = ch.blocks[row_back(ch.head, m + 1)];
    for (uint32_t i = 0; i < kPart; ++i) {
      x[2 * i] = older[i];
      x[2 * i + 1] = 0.0f;
      x[2 * (kPart + i)] = newer[i];
      x[2 * (kPart + i) + 1] = 0.0f;
    }
  }
  const float* prev = ch.blocks[row_back(ch.head, 1)];
  for (uint32_t j = 0; j < kPart; ++j) ch.history[j] = prev[j];
  for (uint32_t j = 0; j < ch.position; ++j) ch.history[kPart + j] = ch.blocks[ch.head][j];
  if (ch.tail_cleared) {
    for (auto& v : ch.tail) v = 0.0f;  // what the unit impulse's empty partitions give
    ch.tail_cleared = false;
  }
  ch.in_blocks = false;
}

void Convolver::transform_pending() {
  for (auto& ch : ch_) {
    leave_blocks(ch);
    for (uint32_t m = 0; m < ch.untransformed; ++m) {
      uint32_t idx = ch.newest + m;
      if (idx >= kParts) idx -= kParts;
      forward_.run(ch.spectra[idx]);
    }
    ch.untransformed = 0;
  }
}

void Convolver::block_step(ConvChannel& ch) {
  ch.newest = ch.newest == 0 ? kParts - 1 : ch.newest - 1;
  float* x = ch.spectra[ch.newest];
  for (uint32_t i = 0; i < kSpec; ++i) {
    x[2 * i] = ch.history[i];
    x[2 * i + 1] = 0.0f;
  }
  forward_.run(x);
  tail_of(ch, pool_[current_], ch.tail);
  if (previous_ >= 0) tail_of(ch, pool_[previous_], ch.prev_tail);
  for (uint32_t i = 0; i < kPart; ++i) ch.history[i] = ch.history[kPart + i];
  ch.position = 0;
  if (&ch == &ch_[1] && unclean_blocks_ > 0) --unclean_blocks_;
}

// A run of frames of both channels with the full sums. The head's dot
// products of the run's frames run side by side, each adding its terms in
// tap order.
void Convolver::sums_run(float* left, float* right, size_t run) {
  const uint32_t pos = ch_[0].position;
  float* io[2] = {left, right};
  const bool fading = countdown_ > 0 && previous_ >= 0;
  float* old = scratch_;  // the fading filter's outputs, one channel at a time
  for (int c = 0; c < 2; ++c) {
    ConvChannel& ch = ch_[c];
    for (size_t j = 0; j < run; ++j) ch.history[kPart + pos + j] = io[c][j];
    const float* at = ch.history + kPart + pos;
    dot_lanes<kPart>(pool_[current_].head, [&](int k) { return at - k; }, heads_[c], run);
    if (fading) dot_lanes<kPart>(pool_[previous_].head, [&](int k) { return at - k; }, old, run);
    for (size_t j = 0; j < run; ++j) {
      float y = heads_[c][j] + ch.tail[pos + j];
      const uint32_t left_of_fade = countdown_ > j ? countdown_ - static_cast<uint32_t>(j) : 0;
      if (fading && left_of_fade > 0) {
        const float o = old[j] + ch.prev_tail[pos + j];
        const float w = static_cast<float>(left_of_fade) / 128.0f;
        y = y * (1.0f - w) + w * o;
      }
      io[c][j] = y;
    }
    ch.position = pos + static_cast<uint32_t>(run);
  }
  if (countdown_ > 0) {
    countdown_ = countdown_ > run ? countdown_ - static_cast<uint32_t>(run) : 0;
    if (countdown_ == 0) previous_ = -1;
  }
}

namespace {

// A float is finite when its magnitude bits lie below those of infinity
// (NaNs lie above): lanes of -1 where x is not.
constexpr int32_t kInfBits = 0x7f800000;
inline V4i nonfinite4(V4 x) { return ((V4i)x & 0x7fffffff) >= kInfBits; }
inline int32_t nonfinite(float x) {
  int32_t b;
  __builtin_memcpy(&b, &x, 4);
  return (b & 0x7fffffff) >= kInfBits;
}

// Looks for -0 and for samples that are not finite among the lanes it is
// given, the samples a plain copy must not pass through. Natively one
// compare for each, or-ed. In the module a min finds -0 (INT32_MIN as an
// integer, the least there is) and a max of the bits shifted past the sign
// finds infinity and NaN: each is one instruction in V8, where LLVM's forms
// of those compares and ors (an unsigned compare, a select) take three.
struct OddLanes {
#if defined(__wasm__)
  V4i least = {};
  V4u most = {};
  void add(V4 x) {
    least = __builtin_elementwise_min(least, (V4i)x);
    most = __builtin_elementwise_max(most, (V4u)x << 1);
  }
  void add(const OddLanes& o) {
    least = __builtin_elementwise_min(least, o.least);
    most = __builtin_elementwise_max(most, o.most);
  }
  bool any() const {
    bool odd = false;
    for (int i = 0; i < 4; ++i) odd = odd || least[i] == INT32_MIN || most[i] >= 0xff000000u;
    return odd;
  }
#else
  // Apart: or-ing the two compares first makes GCC select into the result.
  V4i bad = {}, neg0 = {};
  void add(V4 x) {
    bad |= nonfinite4(x);
    neg0 |= (V4i)x == INT32_MIN;
  }
  void add(const OddLanes& o) {
    bad |= o.bad;
    neg0 |= o.neg0;
  }
  bool any() const {
    const V4i m = bad | neg0;
    return (m[0] | m[1] | m[2] | m[3]) != 0;
  }
#endif
};

// Keeps a run of one channel in `row` (with Keep), reading io only; true
// when a sample is -0 or not finite. Two vectors a step, each with its own
// lanes to look in.
template <bool Keep>
bool keep_run(const float* io, float* row, size_t n) {
  OddLanes odd0, odd1;
  size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const V4 x0 = load4(io + j), x1 = load4(io + j + 4);
    if (Keep) {
      store4(row + j, x0);
      store4(row + j + 4, x1);
    }
    odd0.add(x0);
    odd1.add(x1);
  }
  for (; j < n; ++j) {
    const float x = io[j];
    if (Keep) row[j] = x;
    odd0.add(V4{x, 0.0f, 0.0f, 0.0f});  // +0 finds nothing
  }
  odd0.add(odd1);
  return odd0.any();
}

// The sums' output for a finite run through the unit impulse: each sample
// plus 0, which turns -0 into +0 and leaves every other value as it is.
void plus_zero(float* io, size_t n) {
  for (size_t j = 0; j < n; ++j) io[j] = io[j] + 0.0f;
}

}  // namespace

// True when every sample of both runs is finite. Compares, their results
// or-ed: no step waits on the one before.
static bool finite_run(const float* l, const float* r, size_t n) {
  V4i bad = {};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) bad |= nonfinite4(load4(l + i)) | nonfinite4(load4(r + i));
  int32_t tail = 0;
  for (; i < n; ++i) tail |= nonfinite(l[i]) | nonfinite(r[i]);
  return (bad[0] | bad[1] | bad[2] | bad[3] | tail) == 0;
}

// With the unit impulse as the only filter, a finite input passes through
// unchanged (plus 0, as the sum gives -0 as +0): the product terms and the
// tail are exact zeros. The input is still kept, block by block, and its
// windows made and transformed when the sums resume, so a later filter
// starts from the same state as if every sample had been convolved.
bool Convolver::keep_both(const float* left, const float* right, size_t run) {
  bool odd = false;
  const float* in[2] = {left, right};
  for (int c = 0; c < 2; ++c) {
    ConvChannel& ch = ch_[c];
    if (!ch.in_blocks) enter_blocks(ch);
    odd = keep_run<true>(in[c], ch.blocks[ch.head] + ch.position, run) || odd;
  }
  return odd;
}

void Convolver::passed(size_t run) {
  for (auto& ch : ch_) ch.position += static_cast<uint32_t>(run);
  countdown_ = countdown_ > run ? countdown_ - static_cast<uint32_t>(run) : 0;
  for (auto& ch : ch_) {
    if (ch.position < kPart) continue;
    // The block's window waits in `blocks`; the oldest drop out of the
    // spectra ring unmade.
    ch.newest = ch.newest == 0 ? kParts - 1 : ch.newest - 1;
    if (ch.untransformed < kParts) ++ch.untransformed;
    ch.head = ch.head + 1 == kRows ? 0 : ch.head + 1;
    ch.position = 0;
    ch.tail_cleared = true;
  }
}

bool Convolver::pass_run(float* left, float* right, size_t run) {
  if (!passing()) return false;
  if (keep_both(left, right, run)) {
    // A sample that is not finite: the full sums take this run, its input
    // untouched. What the rows hold past `position` is never read, and
    // leaving the blocks restores the history as it was.
    if (!finite_run(left, right, run)) return false;
    // Only a -0 changes on the way through.
    plus_zero(left, run);
    plus_zero(right, run);
  }
  passed(run);
  return true;
}

// convolve's passing through, all or nothing: a run that ends the block is
// kept only when no later one holds a -0 or a sample that is not finite.
bool Convolver::watch(const float* left, const float* right, size_t n) {
  if (!passing()) return false;
  if (n > kPart - ch_[0].position && (keep_run<false>(left, nullptr, n) || keep_run<false>(right, nullptr, n)))
    return false;
  for (size_t i = 0; i < n;) {
    const size_t run = n - i < kPart - ch_[0].position ? n - i : kPart - ch_[0].position;
    if (keep_both(left + i, right + i, run)) return false;  // the first run only: nothing passed yet
    passed(run);
    i += run;
  }
  return true;
}

void Convolver::convolve(float* left, float* right, size_t n) {
  for (size_t i = 0; i < n;) {
    const size_t run = n - i < kPart - ch_[0].position ? n - i : kPart - ch_[0].position;
    if (pass_run(left + i, right + i, run)) {
      i += run;
      continue;
    }
    transform_pending();
    // A sample that is not finite stays in the windows for a whole filter
    // length; until it has left them the full sums run.
    if (!finite_run(left + i, right + i, run)) unclean_blocks_ = kParts + 2;
    sums_run(left + i, right + i, run);
    for (auto& ch : ch_)
      if (ch.position == kPart) block_step(ch);
    i += run;
  }
}

// ------------------------------------------------------------- Curve EQ

namespace {

constexpr uint32_t kDesignN = 4096;

class CurveEq final : public Effect {
 public:
  explicit CurveEq(float fs) : fs_(fs) {
    for (uint32_t i = 0; i < kCurveParams; ++i) p_[i] = 0.0f;
    for (uint32_t n = 0; n < 12; ++n) {
      p_[3 + 4 * n] = 1000.0f;
      p_[5 + 4 * n] = 1.0f;
    }
    redesign(false);
  }
  void set_param(size_t index, float value) override {
    if (index >= kCurveParams) return;
    const float old = p_[index];
    if (old == value && !mx::is_nan(old) && !mx::is_nan(value)) return;
    p_[index] = value;
    dirty_ = true;
  }
  void process(std::span<float> left, std::span<float> right) override {
    since_ = counted(left.size());
    if (design_due(since_)) redesign(true);
    conv_.convolve(left.data(), right.data(), left.size());
  }
  bool watches() override { return conv_.passing(); }
  bool watch(const float* left, const float* right, size_t n) override {
    const uint32_t since = counted(n);
    // A design due in this block: process makes it first.
    if (design_due(since)) return false;
    if (!conv_.watch(left, right, n)) return false;
    since_ = since;
    return true;
  }
  void reset() override { conv_.clear_channels(); }
  void walk_state(StateWalk& w) const override { conv_.walk_state(w); }
  float meter(size_t) override { return flat_ ? 0.0f : 1.0f; }

 private:
  // The samples processed since the last design after n more, saturating:
  // the count only matters up to 512.
  uint32_t counted(size_t n) const {
    return n > 0xFFFFFFFFu - since_ ? 0xFFFFFFFFu : since_ + static_cast<uint32_t>(n);
  }
  // A design is made at most once per 512 samples, and not during a fade.
  bool design_due(uint32_t since) const { return since >= 512 && dirty_ && conv_.countdown() == 0; }

  uint32_t build_points() {
    const uint32_t n = curve_points(p_, pts_);
    flat_ = mx::fabs_f(p_[2]) < 1e-4f;
    for (uint32_t i = 0; i < n; ++i) flat_ = flat_ && mx::fabs_f(static_cast<float>(pts_[i].gain)) < 1e-4f;
    return n;
  }

  void redesign(bool crossfade) {
    const uint32_t np = build_points();
    float* s = design_;
    for (uint32_t k = 0; k <= kDesignN / 2; ++k) {
      const float f = static_cast<float>(k) * fs_ / 4096.0f;
      // Held to twice the schema's range so exp() below cannot overflow.
      const float g = mx::clampf(static_cast<float>(curve_gain_db(pts_, np, f)) + p_[2], -48.0f, 48.0f);
      const float l = g * 0.115129255f;
      s[2 * k] = l;
      s[2 * k + 1] = 0.0f;
      if (k > 0 && k < kDesignN / 2) {
        s[2 * (kDesignN - k)] = l;
        s[2 * (kDesignN - k) + 1] = 0.0f;
      }
    }
    fft_in_place(s, kDesignN, true);
    for (uint32_t i = 0; i < kDesignN; ++i) {
      float c = s[2 * i] / 4096.0f;
      if (i >= 1 && i <= 2047) c *= 2.0f;
      if (i > 2048) c = 0.0f;
      s[2 * i] = c;
      s[2 * i + 1] = 0.0f;
    }
    fft_in_place(s, kDesignN, false);
    for (uint32_t k = 0; k < kDesignN; ++k) {
      const float m = mx::exp_f(s[2 * k]);
      const float ph = s[2 * k + 1];
      s[2 * k] = m * mx::cos_f(ph);
      s[2 * k + 1] = m * mx::sin_f(ph);
    }
    fft_in_place(s, kDesignN, true);
    for (uint32_t i = 0; i < kFirTaps; ++i) {
      float w = 1.0f;
      if (i >= 1792) w = 0.5f + 0.5f * mx::cos_f(static_cast<float>(i - 1792) * 3.1415927f / 256.0f);
      taps_[i] = s[2 * i] / 4096.0f * w;
    }
    conv_.build_filter(taps_, conv_.spare());
    if (crossfade) {
      conv_.swap_in();
    } else {
      conv_.install();
    }
    dirty_ = false;
    since_ = 0;
  }

  float p_[kCurveParams];
  Convolver conv_;
  uint32_t since_ = 0;
  float fs_;
  bool dirty_ = false;
  bool flat_ = true;
  CurvePoint pts_[14];
  // Design scratch, part of the instance so a redesign never allocates.
  float design_[2 * kDesignN];
  float taps_[kFirTaps];
};

}  // namespace

Effect* create_curveeq(float fs) { return new CurveEq(fs); }

}  // namespace marbulon::dsp
