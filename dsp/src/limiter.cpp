// Limiter: a look-ahead peak limiter with a hard ceiling.
#include "dsp/effect.h"
#include "dsp/src/kinds.h"
#include "dsp/src/lanes.h"
#include "dsp/src/util.h"

namespace marbulon::dsp {

namespace {

class Limiter final : public Effect {
 public:
  explicit Limiter(float fs)
      : L_(maxu(mx::sat_u32(mx::floor_f(0.003f * fs)), 8)),
        left_(L_ + 4),
        right_(L_ + 4),
        cur_(L_ + 1),
        suf_(L_ + 2),
        fs_(fs) {
    refill_window();
  }
  void set_param(size_t i, float x) override { p_.store(i, x); }
  void process(std::span<float> l, std::span<float> r) override {
    const float ceil = db_to_gain(p_[0]);
    // With a ceiling that is a number, the clamp to it is two plain
    // selects (the same result as clampf's, also for NaN samples).
    meter_ = db_floor(ceil == ceil ? run<true>(l, r, ceil) : run<false>(l, r, ceil));
  }
  void reset() override {
    left_.clear();
    right_.clear();
    refill_window();
    G_ = 1.0f;
  }
  float meter(size_t i) override { return i == 0 ? meter_ : 0.0f; }
  void walk_state(StateWalk& w) const override {
    left_.walk(w);
    right_.walk(w);
    w.floats(cur_.data(), cur_.size());
    w.floats(suf_.data(), suf_.size());
    walk(w, G_);
    walk(w, pre_);
  }

 private:
  static uint32_t maxu(uint32_t a, uint32_t b) { return a > b ? a : b; }
  // The gain a frame itself needs, from its two magnitudes: the larger
  // brought down to the ceiling. maxf of the two, except that two NaNs give
  // the first: either way the gain is 1.
  static float gain(float ml, float mr, float ceil, float one) {
    const float peak = ml > mr || mr != mr ? ml : mr;
    return peak > ceil ? ceil / peak : one;
  }
  // The module takes the gains of a part of the block first, in a loop of
  // their own that runs in vector lanes: its selects, which the samples
  // decide, are jumps in V8's code for the frame loop. Natively the frame
  // loop takes them (GCC would not move the division into lanes).
#if defined(__wasm_simd128__)
  static constexpr bool kGainFirst = true;
#else
  static constexpr bool kGainFirst = false;
#endif
  template <bool kPlainClamp>
  static float clip(float x, float ceil) {
    if constexpr (kPlainClamp) {
      return clamp_plain(x, -ceil, ceil);
    } else {
      return clampf(x, -ceil, ceil);
    }
  }
  // The frame loop's outputs for n frames whose taps a and b and gains g
  // lie in a row (module).
  template <bool kPlainClamp>
  static void taps(const float* __restrict a, const float* __restrict b, const float* __restrict g,
                   float* __restrict out, size_t n, float fr, float ceil) {
    for (size_t t = 0; t < n; ++t) out[t] = clip<kPlainClamp>((a[t] + fr * (b[t] - a[t])) * g[t], ceil);
  }
  // One block; returns the least gain used. The state lives in locals for
  // the block and goes back once; the delay lines (the same length, written
  // together) share their positions.
  template <bool kPlainClamp>
  float run(std::span<float> l, std::span<float> r, const float ceil) {
    const LoopConsts kc = loop_consts;
    const float one = kc.one, tiny = kc.tiny;
    const float in = db_to_gain(clampf(p_[1], 0, 24));
    const float rel = pole_ms(p_[2], fs_);
    const float ta = 1000.0f * static_cast<float>(L_) / fs_ / 3.0f;
    const float att = pole_ms(ta, fs_);
    const float att1 = 1 - att, rel1 = 1 - rel;
    const uint32_t S = left_.size();
    // DelayLine::read of L_ frames: its index and (zero) fraction.
    const float d = clampf(static_cast<float>(L_), 1.0f, static_cast<float>(S - 2));
    const uint32_t di = static_cast<uint32_t>(d);
    const float fr = d - static_cast<float>(di);
    float* __restrict bl = left_.data();
    float* __restrict br = right_.data();
    uint32_t w = left_.pos();
    // After the write at w, the taps di and di + 1 back.
    uint32_t ra = (w + 1 + S - di) % S, rb = (w + S - di) % S;
    float m = one;
    const uint32_t W = L_ + 1;
    float* __restrict cur = cur_.data();
    const float* __restrict suf = suf_.data();
    float* __restrict pl = l.data();
    float* __restrict pr = r.data();
    float G = G_, pre = pre_;
    uint32_t k = k_;
    const size_t n = l.size();
    size_t i = 0;
    // The scaled input of a part and its gains (module).
    constexpr size_t kPart = 64;
    float sl[kGainFirst ? kPart : 1], sr[kGainFirst ? kPart : 1], g[kGainFirst ? kPart : 1];
    while (i < n) {
      // Up to the end of the current segment of W frames, no branch per frame.
      size_t seg = W - k;
      if (seg > n - i) seg = n - i;
      if constexpr (kGainFirst) {
        // A part shorter than the taps reads only what the lines held
        // before it (its writes land past the positions it reads, or after
        // their reads), so the module takes it in steps of their own: the
        // frames' gains in vector lanes, the gain's run (the one loop from
        // frame to frame, its minima by min_keep), the taps through the
        // gains in vector lanes where the lines do not wrap, then the writes.
        if (seg > kPart) seg = kPart;
        if (seg > di - 1) seg = di - 1;
        for (size_t j = 0; j < seg; ++j) {
          const float xl = pl[i + j] * in, xr = pr[i + j] * in;
          sl[j] = xl;
          sr[j] = xr;
          cur[k + j] = gain(fabs_f(xl), fabs_f(xr), ceil, one);
        }
        for (size_t j = 0; j < seg; ++j) {
          pre = min_keep(cur[k + j], pre);
          G = follow_reduction(G, min_keep(suf[k + j + 1], pre), att, rel, att1, rel1, tiny);
          g[j] = G;
          // minf(m, G): G is never NaN.
          m = min_keep(m, G);
        }
        for (size_t j = 0; j < seg;) {
          size_t run = seg - j;
          if (run > S - ra) run = S - ra;
          if (run > S - rb) run = S - rb;
          taps<kPlainClamp>(bl + ra, bl + rb, g + j, pl + i + j, run, fr, ceil);
          taps<kPlainClamp>(br + ra, br + rb, g + j, pr + i + j, run, fr, ceil);
          j += run;
          ra = ra + run == S ? 0 : ra + static_cast<uint32_t>(run);
          rb = rb + run == S ? 0 : rb + static_cast<uint32_t>(run);
        }
        for (size_t j = 0; j < seg;) {
          size_t run = seg - j;
          if (run > S - w) run = S - w;
          for (size_t t = 0; t < run; ++t) {
            bl[w + t] = sl[j + t];
            br[w + t] = sr[j + t];
          }
          j += run;
          w = w + run == S ? 0 : w + static_cast<uint32_t>(run);
        }
        i += seg;
        k += static_cast<uint32_t>(seg);
      }
      for (size_t e = kGainFirst ? i : i + seg; i < e; ++i, ++k) {
        const float xl = pl[i] * in, xr = pr[i] * in;
        const float v = gain(fabs_f(xl), fabs_f(xr), ceil, one);
        cur[k] = v;
        pre = v < pre ? v : pre;
        const float s = suf[k + 1];
        const float need = s < pre ? s : pre;
        G = follow_reduction(G, need, att, rel, att1, rel1, tiny);
        bl[w] = xl;
        br[w] = xr;
        w = ring_next(w, S);
        const float al = bl[ra], bl1 = bl[rb], ar = br[ra], br1 = br[rb];
        ra = ring_next(ra, S);
        rb = ring_next(rb, S);
        pl[i] = clip<kPlainClamp>((al + fr * (bl1 - al)) * G, ceil);
        pr[i] = clip<kPlainClamp>((ar + fr * (br1 - ar)) * G, ceil);
        // minf(m, G): G is never NaN.
        m = m < G ? m : G;
      }
      if (k == W) {
        close_segment();
        k = 0;
        pre = one;
      }
    }
    left_.set_pos(w);
    right_.set_pos(w);
    G_ = G;
    pre_ = pre;
    k_ = k;
    return m;
  }
  // The needed gain is the minimum of 1.0 and the last W gains (the frame's
  // own and the W - 1 before it). Time runs in segments of W frames; the
  // window at offset k of a segment is the segment's first k + 1 gains
  // (their running minimum `pre_`) and the last W - 1 - k gains of the
  // segment before (the minimum of its entries k + 1 onwards, `suf_`, made
  // once per segment). The same value as scanning the window each frame.
  void close_segment() {
    const uint32_t W = L_ + 1;
    float* suf = suf_.data();
    const float* cur = cur_.data();
    float s = 1.0f;
    suf[W] = s;
    for (uint32_t j = W; j-- > 0;) {
      s = cur[j] < s ? cur[j] : s;
      suf[j] = s;
    }
  }
  // The window all 1.0, its position kept.
  void refill_window() {
    cur_.fill(1.0f);
    suf_.fill(1.0f);
    pre_ = 1.0f;
  }
  uint32_t L_;
  DelayLine left_, right_;
  // The gain window, a ring of W gains whose position k_ is also the offset
  // in the current segment: entries before k_ are this segment's, the rest
  // the previous segment's.
  Buf cur_;
  Buf suf_;  // suffix minima of the previous segment, 1.0 past its end
  uint32_t k_ = 0;
  float fs_;
  Params<3> p_{{-1, 0, 60}};
  float G_ = 1.0f, pre_ = 1.0f, meter_ = 0.0f;
};

}  // namespace

Effect* create_limiter(float fs) { return new Limiter(fs); }

}  // namespace marbulon::dsp
