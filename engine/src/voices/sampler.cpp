#include "engine/src/voices/sampler.h"

#include <algorithm>
#include <bit>
#include <cmath>

#if defined(__wasm__)
#include <wasm_simd128.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/src/lib/core.h"
#include "engine/src/voices/synth.h"

namespace marbulon::engine {
namespace {

constexpr double kPi = 3.141592653589793;

double finite_or(double x, double d) { return std::isfinite(x) ? x : d; }

// Rounds a frame count, saturating; NaN and negatives give 0.
int64_t frames(double x) {
  double f = std::round(x);
  if (!(f > 0)) return 0;
  if (f >= 9.2e18) return INT64_MAX;
  return int64_t(f);
}

const SampleData* loaded(const SamplerCtx& cx, const Zone& z) {
  auto it = cx.samples->find(z.id);
  return it == cx.samples->end() || !it->second ? nullptr : it->second.get();
}

bool passes(const SamplerCtx& cx, const Zone& z, int32_t key, uint32_t seq, double u, uint32_t pedal) {
  if (key < z.keyLo || key > z.keyHi) return false;
  if (z.seqLen >= 1 && int64_t(seq % uint32_t(z.seqLen)) + 1 != int64_t(z.seqPos)) return false;
  if (z.randHi > 0 && !(z.randLo <= u && u < z.randHi)) return false;
  if (int64_t(pedal) < z.pedalLo || int64_t(pedal) > z.pedalHi) return false;
  return loaded(cx, z) != nullptr;
}

double vel_distance(const Zone& z, double v) {
  if (v < z.velLo) return z.velLo - v;
  if (v > z.velHi) return v - z.velHi;
  return 0;
}

double draw_unit(uint32_t& rng) { return (double(int32_t(xorshift(rng))) * (1.0 / 2147483648.0) + 1.0) * 0.5; }

ZoneVoice& take_voice(SamplerCtx& cx) {
  std::vector<ZoneVoice>& pool = *cx.voices;
  for (auto& v : pool)
    if (!v.active) return v;
  if (pool.size() < kSampleVoiceMax) return pool.emplace_back();
  // Steal: a released voice before one still held, then the longest playing.
  size_t best = 0;
  for (size_t i = 1; i < pool.size(); i++) {
    const ZoneVoice& a = pool[i];
    const ZoneVoice& b = pool[best];
    if (a.released != b.released ? a.released : a.counter > b.counter) best = i;
  }
  if (!pool[best].released && cx.steals) (*cx.steals)++;
  return pool[best];
}

void start_voice(SamplerCtx& cx, const Zone& z, const ZoneNote& nt, double gain, double duration, int64_t offset,
                 const BendPoint* bends, size_t nbends) {
  auto it = cx.samples->find(z.id);
  const std::shared_ptr<const SampleData>& s = it->second;
  const double R = cx.rate;
  ZoneVoice& v = take_voice(cx);
  v.sample = s;
  double total = double(s->data.size());
  double end = total;
  if (z.end > 0 && z.end < end) end = z.end;
  v.end = end;
  double start = finite_or(z.start, 0);
  v.pos = std::fmax(std::fmin(start, end - 1), 0.0);
  v.loop_mode = uint8_t(z.loop == 1 || z.loop == 3 ? z.loop : 0);
  // Loop bounds inside the sample, start not after end; a loop shorter than
  // two frames (or one given backwards) does not loop at all.
  double scale = s->scale > 0 ? s->scale : 1;
  double le = std::fmin(finite_or(z.loopEnd * scale, 0), end - 1);
  if (!(le > 0)) le = 0;
  double ls = std::fmin(finite_or(z.loopStart * scale, 0), le);
  if (!(ls > 0)) ls = 0;
  v.loop_end = le;
  v.loop_start = ls;
  if (le - ls < 2) v.loop_mode = 0;
  v.step = s->rate / R * std::pow(2.0, ((double(nt.key) - z.root) * z.scaleTune + z.tune) / 1200.0);
  if (!std::isfinite(v.step) || v.step < 0) v.step = 0;
  double vn = nt.velocity / 127.0;
  double a = gain * std::pow(10.0, -z.attenDb / 20.0) * ((1 - z.velFlat) * vn * vn + z.velFlat) * 0.8;
  double pan = std::fmax(-1.0, std::fmin(1.0, finite_or(z.pan, 0)));
  double th = (pan + 1) * kPi / 4;
  v.gain_l = a * std::sqrt(2.0) * std::cos(th);
  v.gain_r = a * std::sqrt(2.0) * std::sin(th);
  v.counter = -offset;
  if (std::isinf(duration) && duration > 0) {
    v.release_at = INT64_MAX;
  } else {
    int64_t f = frames(duration * R);
    v.release_at = f < 1 ? 1 : f;
  }
  v.cut_class = z.offBy != 0 ? z.offBy : z.exclusive;
  v.one_shot = z.oneShot;
  v.live = nt.live;
  v.has_track = nt.has_track;
  v.track = nt.track;
  v.live_key = nt.live_key;
  v.stage = 0;
  v.env = 0;
  v.released = false;
  v.stage_count = frames(z.delay * R);
  v.attack_inc = 1.0 / std::fmax(z.attack * R, 1.0);
  double kh = z.keyToHold != 0 ? std::pow(2.0, (60.0 - nt.key) * z.keyToHold / 1200.0) : 1.0;
  double kd = z.keyToDecay != 0 ? std::pow(2.0, (60.0 - nt.key) * z.keyToDecay / 1200.0) : 1.0;
  v.hold_frames = frames(z.hold * kh * R);
  v.decay_mul = std::pow(10.0, -5.0 / (std::fmax(z.decay * kd, 0.001) * R));
  v.sustain = std::pow(10.0, -std::fmin(z.sustainDb, 100.0) / 20.0);
  v.release_mul = std::pow(10.0, -5.0 / (std::fmax(z.release, 0.006) * R));
  v.filter_on = false;
  v.s1 = v.s2 = 0;
  if (z.filterHz > 0 && z.filterHz < 0.45 * R) {
    double w = 2 * kPi * z.filterHz / R;
    double q = std::fmax(0.7071 * std::pow(10.0, z.filterQdB / 20.0), 0.5);
    double alpha = std::sin(w) / (2 * q);
    double cw = std::cos(w);
    v.b0 = v.b2 = (1 - cw) / 2 / (1 + alpha);
    v.b1 = (1 - cw) / (1 + alpha);
    v.a1 = -2 * cw / (1 + alpha);
    v.a2 = (1 - alpha) / (1 + alpha);
    v.filter_on = true;
  }
  if (nbends > kMaxBendPoints) nbends = kMaxBendPoints;
  v.bends.assign(bends, bends + nbends);
  v.ratio = 0;
  v.active = true;
}

void cut_class(SamplerCtx& cx, const ZoneNote& nt, int32_t cls) {
  const double mul = std::pow(10.0, -5.0 / (0.004 * cx.rate));
  for (ZoneVoice& v : *cx.voices) {
    if (!v.active || v.cut_class != cls) continue;
    if (v.has_track != nt.has_track || (nt.has_track && v.track != nt.track)) continue;
    v.release_mul = mul;
    v.released = true;
    v.stage = 5;
    if (v.loop_mode == 3) v.loop_mode = 0;
  }
}

void release_zones(SamplerCtx& cx, const std::vector<Zone>& zones, const ZoneNote& nt, int64_t offset,
                   uint32_t seq, uint32_t pedal) {
  double u = draw_unit(*cx.rng);
  BendPoint last{0, 0};
  size_t nb = 0;
  if (nt.nbends > 0 && nt.bends[nt.nbends - 1].d != 0) {
    last.d = nt.bends[nt.nbends - 1].d;
    nb = 1;
  }
  const double held = nt.duration;
  for (const Zone& z : zones) {
    if (!z.onRelease) continue;
    if (!(nt.velocity >= z.velLo && nt.velocity <= z.velHi)) continue;
    if (!passes(cx, z, nt.key, seq, u, pedal)) continue;
    double g = nt.gain * std::pow(10.0, -z.rtDecay * held / 20.0);
    ZoneNote r = nt;
    r.live = false;
    start_voice(cx, z, r, g, INFINITY, offset, &last, nb);
  }
}

}  // namespace

bool has_release_zones(const std::vector<Zone>& zones, int32_t key) {
  for (const Zone& z : zones)
    if (z.onRelease && key >= z.keyLo && key <= z.keyHi) return true;
  return false;
}

bool start_zone_note(SamplerCtx& cx, const std::vector<Zone>& zones, const ZoneNote& nt, uint32_t pedal,
                     uint32_t end_pedal) {
  uint32_t q = ++*cx.round_robin;
  double u = draw_unit(*cx.rng);
  double best = INFINITY;
  for (const Zone& z : zones) {
    if (z.onRelease || !passes(cx, z, nt.key, q, u, pedal)) continue;
    double d = vel_distance(z, nt.velocity);
    if (d < best) best = d;
  }
  if (!(best < INFINITY)) return false;
  auto chosen = [&](const Zone& z) {
    return !z.onRelease && passes(cx, z, nt.key, q, u, pedal) && vel_distance(z, nt.velocity) == best;
  };
  // Exclusive cuts happen once, before any zone of this note starts, so the
  // zones of one note (a stereo pair in one class) never cut each other.
  for (const Zone& z : zones)
    if (z.exclusive != 0 && chosen(z)) cut_class(cx, nt, z.exclusive);
  for (const Zone& z : zones) {
    if (!chosen(z)) continue;
    double dur = z.oneShot ? INFINITY : nt.duration;
    start_voice(cx, z, nt, nt.gain, dur, int64_t(nt.offset), nt.bends, nt.nbends);
  }
  if (std::isfinite(nt.duration) && !nt.live) {
    int64_t off = int64_t(nt.offset) + frames(cx.rate * nt.duration);
    release_zones(cx, zones, nt, off, q, end_pedal);
  }
  return true;
}

void start_release_zones(SamplerCtx& cx, const std::vector<Zone>& zones, const ZoneNote& nt, uint32_t seq,
                         uint32_t pedal) {
  release_zones(cx, zones, nt, int64_t(nt.offset), seq, pedal);
}

void zone_voice_release(ZoneVoice& v) {
  v.released = true;
  v.stage = 5;
  if (v.loop_mode == 3) v.loop_mode = 0;
}

namespace {
void finish(ZoneVoice& v) {
  v.active = false;
  v.sample.reset();
}
}  // namespace

namespace {

// One voice's block: its moving state in locals (the compiler cannot keep
// members in registers across the stores to the output), written back by
// save(). frame() renders frame j and returns false when the voice ended.
struct ZoneRun {
  ZoneVoice& v;
  float* l;
  float* r;
  const int16_t* data;
  double r0, dr;
  double pos, env, s1, s2;
  int64_t counter, stage_count;
  uint8_t stage, loop_mode;
  bool released;
  const int64_t release_at;
  const double end, loop_start, loop_end, step, gain_l, gain_r;
  const bool filter_on;
  const double b0, b1, b2, a1, a2;
  const double attack_inc, decay_mul, sustain, release_mul;
  const int64_t hold_frames;
  uint32_t first = 0;  // frames before the voice starts stay silent
  bool on = true;      // still sounding
  bool flat = false;
  double flat_inc = 0;

  ZoneRun(ZoneVoice& vv, float* ll, float* rr, uint32_t n, double rate, double live_st)
      : v(vv), l(ll), r(rr), data(vv.sample->data.data()), pos(vv.pos), env(vv.env), s1(vv.s1), s2(vv.s2),
        counter(vv.counter), stage_count(vv.stage_count), stage(vv.stage), loop_mode(vv.loop_mode),
        released(vv.released), release_at(vv.release_at), end(vv.end), loop_start(vv.loop_start),
        loop_end(vv.loop_end), step(vv.step), gain_l(vv.gain_l), gain_r(vv.gain_r), filter_on(vv.filter_on),
        b0(vv.b0), b1(vv.b1), b2(vv.b2), a1(vv.a1), a2(vv.a2), attack_inc(vv.attack_inc), decay_mul(vv.decay_mul),
        sustain(vv.sustain), release_mul(vv.release_mul), hold_frames(vv.hold_frames) {
    double st_live = v.live ? live_st : 0.0;
    const RatioRamp ramp = bend_ramp(v.bends.data(), v.bends.size(), v.ratio, v.counter, n, rate, st_live);
    r0 = ramp.r0;
    dr = (ramp.r1 - ramp.r0) / double(n);
    // With no ramp, r0 + dr·j is r0 at every frame: one step for the block.
    flat = dr == 0;
    flat_inc = r0 * step;
    if (counter < 0) {
      first = -counter < int64_t(n) ? uint32_t(-counter) : n;
      counter += first;
    }
  }
  void save() {
    v.pos = pos;
    v.env = env;
    v.s1 = s1;
    v.s2 = s2;
    v.counter = counter;
    v.stage_count = stage_count;
    v.stage = stage;
    v.loop_mode = loop_mode;
    v.released = released;
  }
  [[gnu::always_inline]] inline bool frame(uint32_t j) {
    int64_t c = counter++;
    if (!released && c >= release_at) {  // zone_voice_release, inline
      released = true;
      stage = 5;
      if (loop_mode == 3) loop_mode = 0;
    }
    switch (stage) {
      case 0: {
        int64_t before = stage_count--;
        if (before < 1) stage = 1;
        return true;  // silent
      }
      case 1:
        env += attack_inc;
        if (env >= 1) {
          env = 1;
          stage = 2;
          stage_count = hold_frames;
        }
        break;
      case 2: {
        int64_t before = stage_count--;
        if (before < 1) stage = 3;
        break;
      }
      case 3:
        env *= decay_mul;
        if (env <= sustain) {
          env = sustain;
          stage = 4;
        }
        break;
      case 4:
        if (sustain <= 0.00001) return false;
        break;
      default:
        env *= release_mul;
        if (env < 0.00001) return false;
        break;
    }
    // floor by truncation (a libm call natively otherwise); from 2^52 up
    // every double is whole already.
    const int64_t ii = pos > 0 ? (pos < 4503599627370496.0 ? int64_t(pos) : int64_t(4503599627370496)) : 0;
    const double fi = pos > 0 ? (pos < 4503599627370496.0 ? double(ii) : pos) : 0.0;
    if (!(fi + 1 < end)) return false;
    const size_t i = size_t(ii);
    // 1/32768 is a power of two: the product equals the quotient exactly.
    double x = (double(data[i]) + (pos - fi) * double(data[i + 1] - data[i])) * (1.0 / 32768.0);
    if (filter_on) {
      double y = b0 * x + s1;
      s1 = b1 * x - a1 * y + s2;
      s2 = b2 * x - a2 * y;
      x = y;
    }
    l[j] += float(x * env * gain_l);
    r[j] += float(x * env * gain_r);
    pos += flat ? flat_inc : (r0 + dr * double(j)) * step;
    if (loop_mode != 0 && pos >= loop_end) pos -= loop_end - loop_start;
    return true;
  }
};

// Whether the voice has something to render this block; ends a voice
// whose sample is gone.
bool renders(ZoneVoice& v, uint32_t n) {
  if (!v.active || n == 0) return false;
  if (!v.sample) {
    finish(v);
    return false;
  }
  return true;
}

}  // namespace

void zone_voice_render(ZoneVoice& v, float* l, float* r, uint32_t n, double rate, double live_st) {
  if (!renders(v, n)) return;
  ZoneRun a(v, l, r, n, rate, live_st);
  for (uint32_t j = a.first; j < n; j++) {
    if (!a.frame(j)) {
      a.save();
      finish(v);
      return;
    }
  }
  a.save();
}

namespace {

// Runs whose voices render in lockstep: frame j of each in the order given,
// as when each renders its block in turn, so that their recurrences (the
// filter, the position) overlap in the processor. Once one ends, the others
// finish alone, in order.
[[gnu::always_inline]] inline void run_frame(ZoneRun& run, uint32_t j) {
  if (j >= run.first) run.on = run.frame(j);
}

[[gnu::always_inline]] inline void run_rest(ZoneRun& run, uint32_t j, uint32_t n) {
  for (; j < n && run.on; j++) run.on = run.frame(j);
  run.save();
  if (!run.on) finish(run.v);
}

// (Helpers rather than lambdas: the module's compiler keeps lambdas out of
// line, and the voices' state in memory with them.)
template <class... Rs>
void lockstep(uint32_t n, Rs&... rs) {
  uint32_t j = std::min({rs.first...});
  const uint32_t all = std::min(std::max({rs.first...}), n);  // from here every voice has begun
  for (; j < all && (rs.on && ...); j++) (run_frame(rs, j), ...);
  for (; j < n && (rs.on && ...); j++) ((rs.on = rs.frame(j)), ...);
  (run_rest(rs, j, n), ...);
}

// ---- two voices on the lanes of a vector ----
//
// While a voice's envelope only scales (decay, sustain, release) and its
// release is not due, a frame is the same arithmetic every time: two such
// voices go side by side in the lanes of a two-double vector, each lane
// doing exactly the operations of frame(), in the same order, so the bits
// are the same. A frame where some lane would leave that path (its
// envelope reaches the next stage or the end, its read passes the end) is
// not done on the lanes: frame() does it for every voice of the group.

// In the module only the code of the lanes uses 128-bit SIMD.
#if defined(__wasm__)
#define LANES __attribute__((target("simd128")))
#else
#define LANES
#endif

typedef double D2 __attribute__((vector_size(16)));
typedef int64_t M2 __attribute__((vector_size(16)));  // lane masks of comparisons
typedef int32_t I4 __attribute__((vector_size(16)));
typedef int16_t S8 __attribute__((vector_size(16)));

// Whether every lane's mask is set.
[[gnu::always_inline]] LANES inline bool all2(M2 m) {
#if defined(__wasm__)
  return wasm_i64x2_all_true(v128_t(m));
#elif defined(__SSE2__)
  return _mm_movemask_pd(__m128d(m)) == 3;
#else
  return (m[0] & m[1]) != 0;
#endif
}

// The floor of two positions in [0, 2^31), and the floors as indices;
// whole is 2^52 in both lanes.
struct Floor2 {
  D2 f;
  int32_t i0, i1;
};
[[gnu::always_inline]] LANES inline Floor2 floor2(D2 x, D2 whole) {
#if defined(__wasm__)
  // Whole numbers below 2^31 plus 2^52 hold themselves in their low bits.
  const D2 f = D2(wasm_f64x2_trunc(v128_t(x)));
  const v128_t b = v128_t(f + whole);
  return {f, wasm_i32x4_extract_lane(b, 0), wasm_i32x4_extract_lane(b, 2)};
#elif defined(__SSE2__)
  (void)whole;
  const __m128i t = _mm_cvttpd_epi32(__m128d(x));
  return {D2(_mm_cvtepi32_pd(t)), _mm_cvtsi128_si32(t), _mm_cvtsi128_si32(_mm_shuffle_epi32(t, 1))};
#else
  const int32_t i0 = int32_t(x[0]), i1 = int32_t(x[1]);
  (void)whole;
  return {D2{double(i0), double(i1)}, i0, i1};
#endif
}

// Frames i and i + 1 of two samples: {a[i0], b[i1]} and the steps to the
// next frames, as doubles. (Each pair of frames is read as one word.)
static_assert(std::endian::native == std::endian::little);
[[gnu::always_inline]] LANES inline void read2(const int16_t* a, int32_t i0, const int16_t* b, int32_t i1, D2& d0,
                                               D2& dd) {
  int32_t wa, wb;
  __builtin_memcpy(&wa, a + i0, 4);
  __builtin_memcpy(&wb, b + i1, 4);
  const S8 h = S8(I4{wa, wb, 0, 0});  // a[i0], a[i0+1], b[i1], b[i1+1], ...
  const I4 w = __builtin_convertvector(__builtin_shufflevector(h, h, 0, 1, 2, 3), I4);
  const I4 at = __builtin_shufflevector(w, w, 0, 2, 0, 2);
  const I4 next = __builtin_shufflevector(w, w, 1, 3, 1, 3);
  const I4 step = next - at;
  d0 = __builtin_convertvector(__builtin_shufflevector(at, at, 0, 1), D2);
  dd = __builtin_convertvector(__builtin_shufflevector(step, step, 0, 1), D2);
}

// Reads from 2^31 frames on take the path of frame().
constexpr double kLaneFrames = 2147483647.0;

// How many of the next w frames the run may spend on a lane: 0 unless its
// envelope only scales and its sample is addressable with 32 bits; no
// further than its release. A steady step needs a position and step that
// keep the position from going below 0.
uint32_t lane_frames(const ZoneRun& r, uint32_t w) {
  if (r.stage < 3 || !(r.end <= kLaneFrames)) return 0;
  if (r.stage == 4 && r.sustain <= 0.00001) return 0;
  if (r.flat && !(r.pos >= 0 && r.flat_inc >= 0)) return 0;
  if (!r.released) {
    const int64_t left = r.release_at - r.counter;  // frames with c < releaseAt
    if (left <= 0) return 0;
    if (left < int64_t(w)) w = uint32_t(left);
  }
  return w;
}

// The fewest frames until the run can go on a lane (at least one).
uint32_t lane_wait(const ZoneRun& r) {
  if ((r.stage == 0 || r.stage == 2) && r.stage_count > 0)
    return r.stage_count < int64_t(kMaxFrames) ? uint32_t(r.stage_count) + 1 : kMaxFrames;
  return 1;
}

// Filter lanes: none, every one, or some (the others pass x unchanged).
enum LaneFilter { kFilterNone, kFilterAll, kFilterSome };

// What stays the same over a stretch on the lanes. It is built out of
// line and read from memory: the module's compiler would otherwise build
// each vector again from its halves in every frame.
struct LaneConsts {
  D2 mul, least;          // env × mul each frame; below `least` it leaves the lane
  D2 lim;                 // reads at or past it (or a negative position) leave it
  D2 loop_end, loop_len;  // loop_end NaN: no loop
  D2 inc, r0, dr, step;
  D2 b0, b1, b2, a1, a2;
  M2 filt;
  D2 gl, gr;
  D2 scale, whole;  // 1/32768; 2^52
};

double mul_of(const ZoneRun& r) { return r.stage == 3 ? r.decay_mul : r.stage == 5 ? r.release_mul : 1.0; }
// Decay ends at or below the sustain, release below 0.00001; sustain stays.
double least_of(const ZoneRun& r) {
  return r.stage == 3 ? std::nextafter(r.sustain, INFINITY) : r.stage == 5 ? 0.00001 : -INFINITY;
}
// i + 1 < end for i = floor(pos) is pos < ceil(end) - 1.
double lim_of(const ZoneRun& r) { return std::ceil(r.end) - 1; }
double coef(const ZoneRun& r, double c) { return r.filter_on ? c : 0.0; }

[[gnu::noinline]] LANES void lane_consts(LaneConsts& k, const ZoneRun& x, const ZoneRun& y) {
  k.mul = D2{mul_of(x), mul_of(y)};
  k.least = D2{least_of(x), least_of(y)};
  k.lim = D2{lim_of(x), lim_of(y)};
  k.loop_end = D2{x.loop_mode ? x.loop_end : NAN, y.loop_mode ? y.loop_end : NAN};
  k.loop_len = D2{x.loop_end - x.loop_start, y.loop_end - y.loop_start};
  k.inc = D2{x.flat_inc, y.flat_inc};
  k.r0 = D2{x.r0, y.r0};
  k.dr = D2{x.dr, y.dr};
  k.step = D2{x.step, y.step};
  k.b0 = D2{coef(x, x.b0), coef(y, y.b0)};
  k.b1 = D2{coef(x, x.b1), coef(y, y.b1)};
  k.b2 = D2{coef(x, x.b2), coef(y, y.b2)};
  k.a1 = D2{coef(x, x.a1), coef(y, y.a1)};
  k.a2 = D2{coef(x, x.a2), coef(y, y.a2)};
  k.filt = M2{x.filter_on ? -1 : 0, y.filter_on ? -1 : 0};
  k.gl = D2{x.gain_l, y.gain_l};
  k.gr = D2{x.gain_r, y.gain_r};
  k.scale = D2{1.0 / 32768.0, 1.0 / 32768.0};
  k.whole = D2{4503599627370496.0, 4503599627370496.0};
}

// Ramp: some lane's pitch moves in the block; Scale: some lane's envelope
// moves (decay or release; in the sustain it stays).
template <bool Ramp, int Filter, bool Scale>
struct LanePair {
  ZoneRun& a;
  ZoneRun& b;
  const LaneConsts& k;
  const int16_t* const da;
  const int16_t* const db;
  float* const la;
  float* const ra;
  float* const lb;
  float* const rb;
  D2 pos, env, s1, s2;

  [[gnu::always_inline]] LANES LanePair(ZoneRun& x, ZoneRun& y, const LaneConsts& kk)
      : a(x), b(y), k(kk), da(x.data), db(y.data), la(x.l), ra(x.r), lb(y.l), rb(y.r), pos{x.pos, y.pos},
        env{x.env, y.env}, s1{coef(x, x.s1), coef(y, y.s1)}, s2{coef(x, x.s2), coef(y, y.s2)} {}

  // The envelope of the next frame.
  [[gnu::always_inline]] LANES D2 next_env() const { return Scale ? env * k.mul : env; }
  // Lanes that can do the next frame here, with e its envelope. (A steady
  // step keeps the position at 0 or above.)
  [[gnu::always_inline]] LANES M2 stays(D2 e) const {
    M2 ok = pos < k.lim;
    if (Ramp) ok &= pos >= D2{0.0, 0.0};
    if (Scale) ok &= e >= k.least;
    return ok;
  }
  // Frame j; its output goes to the voices' buses, or, with Bus, into ol
  // and orr for the caller to add.
  template <bool Bus>
  [[gnu::always_inline]] LANES void frame(uint32_t j, D2 jd, D2 e, D2& ol, D2& orr) {
    const Floor2 fl = floor2(pos, k.whole);
    D2 d0, dd;
    read2(da, fl.i0, db, fl.i1, d0, dd);
    D2 x = (d0 + (pos - fl.f) * dd) * k.scale;
    if (Filter != kFilterNone) {
      const D2 y = k.b0 * x + s1;
      s1 = k.b1 * x - k.a1 * y + s2;
      s2 = k.b2 * x - k.a2 * y;
      x = Filter == kFilterAll ? y : D2(((M2)y & k.filt) | ((M2)x & ~k.filt));
    }
    const D2 xe = x * e;
    ol = xe * k.gl;
    orr = xe * k.gr;
    if (!Bus) {
      la[j] += float(ol[0]);
      lb[j] += float(ol[1]);
      ra[j] += float(orr[0]);
      rb[j] += float(orr[1]);
    }
    pos += Ramp ? (k.r0 + k.dr * jd) * k.step : k.inc;
    pos -= D2((M2)k.loop_len & (pos >= k.loop_end));
    env = e;
  }
  [[gnu::always_inline]] LANES void save(uint32_t done) const {
    a.pos = pos[0];
    b.pos = pos[1];
    a.env = env[0];
    b.env = env[1];
    if (a.filter_on) {
      a.s1 = s1[0];
      a.s2 = s2[0];
    }
    if (b.filter_on) {
      b.s1 = s1[1];
      b.s2 = s2[1];
    }
    a.counter += done;
    b.counter += done;
  }
};

// Frames j .. j + w of the runs (pairs of them side by side, in order) on
// the lanes; stops before a frame some lane cannot do. Returns where it
// stopped. With Bus, the four voices share one pair of buses: each sum is
// read and written once a frame, its four terms added in the same order.
template <bool Ramp, int Filter, bool Scale, uint32_t P, bool Bus>
[[gnu::always_inline]] LANES inline uint32_t lanes(ZoneRun* const* rs, uint32_t j, uint32_t w) {
  LaneConsts kp, kq;
  lane_consts(kp, *rs[0], *rs[1]);
  if (P == 2) lane_consts(kq, *rs[2], *rs[3]);
  LanePair<Ramp, Filter, Scale> p(*rs[0], *rs[1], kp);
  LanePair<Ramp, Filter, Scale> q(*rs[P == 2 ? 2 : 0], *rs[P == 2 ? 3 : 1], P == 2 ? kq : kp);
  float* const l = p.la;
  float* const r = p.ra;
  const uint32_t j0 = j, stop = j + w;
  D2 jd = {double(j), double(j)};
  const D2 one = {1.0, 1.0};
  for (; j < stop; j++, jd += one) {
    D2 lp, rp, lq, rq;
    const D2 ep = p.next_env();
    if (P == 2) {
      const D2 eq = q.next_env();
      if (!all2(p.stays(ep) & q.stays(eq))) break;
      p.template frame<Bus>(j, jd, ep, lp, rp);
      q.template frame<Bus>(j, jd, eq, lq, rq);
      if (Bus) {
        float sl = l[j], sr = r[j];
        sl += float(lp[0]);
        sl += float(lp[1]);
        sl += float(lq[0]);
        sl += float(lq[1]);
        sr += float(rp[0]);
        sr += float(rp[1]);
        sr += float(rq[0]);
        sr += float(rq[1]);
        l[j] = sl;
        r[j] = sr;
      }
    } else {
      if (!all2(p.stays(ep))) break;
      p.template frame<false>(j, jd, ep, lp, rp);
    }
  }
  p.save(j - j0);
  if (P == 2) q.save(j - j0);
  return j;
}

template <bool Ramp, int Filter, uint32_t P>
LANES uint32_t lanes_env(ZoneRun* const* rs, uint32_t j, uint32_t w, bool scale) {
  bool bus = P == 2;
  for (uint32_t i = 1; i < 2 * P; i++) bus = bus && rs[i]->l == rs[0]->l && rs[i]->r == rs[0]->r;
  if (bus) return scale ? lanes<Ramp, Filter, true, P, true>(rs, j, w) : lanes<Ramp, Filter, false, P, true>(rs, j, w);
  return scale ? lanes<Ramp, Filter, true, P, false>(rs, j, w) : lanes<Ramp, Filter, false, P, false>(rs, j, w);
}

template <uint32_t P>
LANES uint32_t lanes_for(ZoneRun* const* rs, uint32_t j, uint32_t w) {
  bool ramp = false, some = false, every = true, scale = false;
  for (uint32_t i = 0; i < 2 * P; i++) {
    ramp = ramp || !rs[i]->flat;
    some = some || rs[i]->filter_on;
    every = every && rs[i]->filter_on;
    scale = scale || rs[i]->stage != 4;
  }
  if (ramp) {
    if (every) return lanes_env<true, kFilterAll, P>(rs, j, w, scale);
    return some ? lanes_env<true, kFilterSome, P>(rs, j, w, scale) : lanes_env<true, kFilterNone, P>(rs, j, w, scale);
  }
  if (every) return lanes_env<false, kFilterAll, P>(rs, j, w, scale);
  return some ? lanes_env<false, kFilterSome, P>(rs, j, w, scale) : lanes_env<false, kFilterNone, P>(rs, j, w, scale);
}

// The lockstep of 2·P runs, with stretches on the lanes where every voice
// allows them and frame() for the frames between.
template <uint32_t P>
void lanes_lockstep(uint32_t n, ZoneRun* const* rs) {
  constexpr uint32_t k = 2 * P;
  auto all_on = [&] {
    bool on = true;
    for (uint32_t i = 0; i < k; i++) on = on && rs[i]->on;
    return on;
  };
  uint32_t j = n, begun = 0;
  for (uint32_t i = 0; i < k; i++) {
    j = std::min(j, rs[i]->first);
    begun = std::max(begun, rs[i]->first);
  }
  begun = std::min(begun, n);
  for (; j < begun && all_on(); j++)
    for (uint32_t i = 0; i < k; i++) run_frame(*rs[i], j);
  while (j < n && all_on()) {
    uint32_t w = n - j, wait = 0;
    for (uint32_t i = 0; i < k; i++) {
      w = lane_frames(*rs[i], w);
      if (w == 0) break;
    }
    if (w > 0) {
      j = lanes_for<P>(rs, j, w);
      if (j == n) break;
      wait = 1;  // the frame that left the lanes
    } else {
      for (uint32_t i = 0; i < k; i++)
        if (lane_frames(*rs[i], 1) == 0) wait = std::max(wait, lane_wait(*rs[i]));
    }
    for (const uint32_t to = std::min(n, j + wait); j < to && all_on(); j++)
      for (uint32_t i = 0; i < k; i++) rs[i]->on = rs[i]->frame(j);
  }
  for (uint32_t i = 0; i < k; i++) run_rest(*rs[i], j, n);
}

}  // namespace

void zone_voices_render(ZoneVoice* const* vs, float* const* ls, float* const* rs, uint32_t m, uint32_t n,
                        double rate, double live_st) {
  // Voices with nothing to render drop out; the rest keep their order.
  ZoneVoice* v[kZoneGroup];
  float* l[kZoneGroup];
  float* r[kZoneGroup];
  uint32_t k = 0;
  for (uint32_t i = 0; i < m; i++) {
    if (k == kZoneGroup) {  // more than a group: the rest after
      zone_voices_render(v, l, r, k, n, rate, live_st);
      k = 0;
    }
    if (!renders(*vs[i], n)) continue;
    v[k] = vs[i];
    l[k] = ls[i];
    r[k] = rs[i];
    k++;
  }
  auto run = [&](uint32_t i) { return ZoneRun(*v[i], l[i], r[i], n, rate, live_st); };
  switch (k) {
    case 0: return;
    case 1: {
      ZoneRun a = run(0);
      return lockstep(n, a);
    }
    case 2: {
      ZoneRun a = run(0), b = run(1);
      ZoneRun* ab[] = {&a, &b};
      return lanes_lockstep<1>(n, ab);
    }
    case 3: {
      ZoneRun a = run(0), b = run(1), c = run(2);
      return lockstep(n, a, b, c);
    }
    default: {
      ZoneRun a = run(0), b = run(1), c = run(2), d = run(3);
      ZoneRun* abcd[] = {&a, &b, &c, &d};
      return lanes_lockstep<2>(n, abcd);
    }
  }
}

}  // namespace marbulon::engine
