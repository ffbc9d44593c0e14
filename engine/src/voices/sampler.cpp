#include "engine/src/voices/sampler.h"

#include <algorithm>
#include <cmath>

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
      return lockstep(n, a, b);
    }
    case 3: {
      ZoneRun a = run(0), b = run(1), c = run(2);
      return lockstep(n, a, b, c);
    }
    default: {
      ZoneRun a = run(0), b = run(1), c = run(2), d = run(3);
      return lockstep(n, a, b, c, d);
    }
  }
}

}  // namespace marbulon::engine
