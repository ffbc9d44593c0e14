#include "engine/src/voices/synth.h"

#include <cmath>

#include "dsp/src/mathx.h"
#include "engine/src/lib/numbers.h"

namespace marbulon::engine {

// The module's loops read their float constants from memory (see
// MARBULON_MEMORY_CONSTS); natively each use is its literal.
#if defined(__wasm__)
struct LoopConsts {
  double one = 1, two = 2, three = 3, four = 4, m_one = -1, p0005 = 0.0005, p001 = 0.001, p004 = 0.004, p02 = 0.02,
         p04 = 0.04, p08 = 0.08, p12 = 0.12, p2 = 0.2, p25 = 0.25, p45 = 0.45, p48 = 0.48, p4985 = 0.4985, p5 = 0.5,
         p55 = 0.55, p6 = 0.6, p7 = 0.7, p75 = 0.75, p9 = 0.9, c1_1 = 1.1, c1_4 = 1.4, c14 = 14, c48 = 48,
         c70 = 70, c110 = 110, two_pi = 6.283185307179586;
  // The sweep's series (Sweep::next).
  double s3 = -1.0 / 6, s5 = 1.0 / 120, s7 = -1.0 / 5040, c2 = -0.5, c4 = 1.0 / 24, c6 = -1.0 / 720, c8 = 1.0 / 40320;
};
MARBULON_MEMORY_CONSTS(LoopConsts, loop_consts);
#define MARBULON_K(name, v) (loop_consts.name)
#else
#define MARBULON_K(name, v) (v)
#endif
namespace {

namespace mx = marbulon::dsp::mx;

constexpr double kTwoPi = 6.283185307179586;

double release_time(uint8_t family) {
  switch (family) {
    case kFamilyBass: return 0.06;
    case kFamilyPluck: return 0.08;
    case kFamilyStrings: return 0.25;
    case kFamilyPad: return 0.6;
    default: return 0.12;
  }
}

int64_t frames_of(double rate, double dur) {
  if (std::isinf(dur) && dur > 0) return kForever;
  double f = std::round(rate * dur);
  if (!(f >= 1)) return 1;  // NaN and short notes play one frame
  if (f >= 9.2e18) return kForever;
  return int64_t(f);
}

// c wrapped into [0, 1). Below 2, c - floor(c) is c - 1 exactly, without
// the libm call that floor is natively.
double wrap1(double c) {
  return c >= MARBULON_K(one, 1) ? (c < MARBULON_K(two, 2) ? c - MARBULON_K(one, 1) : c - std::floor(c)) : c;
}

// min(x, 1) for the attack ramps (x is never NaN), without a libm call.
inline double ramp1(double x) { return x < 1.0 ? x : 1.0; }

inline uint64_t bits(double x) { return __builtin_bit_cast(uint64_t, x); }

// e^x, from m when x is its last argument.
inline double exp_memo(double x, Memo& m) {
  if (bits(x) != m.key) {
    m.key = bits(x);
    m.s = mx::exp_d(x);
  }
  return m.s;
}

// sin and cos of a phase that steps by a constant: one rotation a frame.
struct Rotor {
  double s = 0, c = 1, ss = 0, cs = 1;
  // The step's sine and cosine from m when it is m's last step.
  void start(double phase, double step, Memo& m) {
    mx::sincos_d(phase, s, c);
    if (bits(step) != m.key) {
      m.key = bits(step);
      mx::sincos_d(step, m.s, m.c);
    }
    ss = m.s;
    cs = m.c;
  }
  void next() {
    const double s1 = s * cs + c * ss;
    c = c * cs - s * ss;
    s = s1;
  }
};

// sin of a phase whose step changes every frame (a falling pitch): direct at
// the block's first frame, then turned by each frame's own step, whose sine
// and cosine come from short series (degrees 7 and 8). For steps up to
// kSweepMax their error is below 3e-15 a frame; larger steps (rates below
// about 20 kHz) take the direct sine.
constexpr double kSweepMax = 0.1;
struct Sweep {
  double s = 0, c = 1;
  void start(double phase) { mx::sincos_d(phase, s, c); }
  void next(double step) {
    const double z = step * step;
    const double one = MARBULON_K(one, 1);
    const double ss = step * (one + z * (MARBULON_K(s3, -1.0 / 6) + z * (MARBULON_K(s5, 1.0 / 120) + z * MARBULON_K(s7, -1.0 / 5040))));
    const double cs = one + z * (MARBULON_K(c2, -0.5) + z * (MARBULON_K(c4, 1.0 / 24) + z * (MARBULON_K(c6, -1.0 / 720) + z * MARBULON_K(c8, 1.0 / 40320))));
    const double s1 = s * cs + c * ss;
    c = c * cs - s * ss;
    s = s1;
  }
  // The sine after the phase stepped by `step` to `phase`.
  double at(bool first, bool fits, double phase, double step) {
    if (!fits) return mx::sin_d(phase);
    if (first) start(phase);
    else next(step);
    return s;
  }
};

// e^(-k t) at successive frames: v at the start, then one multiply a frame.
struct Decay {
  double v = 0, f = 1;
  // The factor from m when k and the rate are m's last.
  void start(double k, double t, double inv_rate, Memo& m) {
    v = mx::exp_d(-k * t);
    f = exp_memo(-k * inv_rate, m);
  }
  void next() { v *= f; }
};

// The phase's sine and cosine: by rotation when it steps by a constant
// through the block, directly otherwise.
inline void phase_sin(Rotor& o, Memo& m, bool steady, bool first, double phase, double step, double& s, double& c) {
  if (!steady) {
    mx::sincos_d(phase, s, c);
    return;
  }
  if (first) o.start(phase, step, m);
  else o.next();
  s = o.s;
  c = o.c;
}

// The drum sounds: keys that share a formula share a kind.
enum DrumKind : uint8_t { kKick, kNoise1, kSnare, kClap, kNoise2, kRide, kTom };

struct DrumSound {
  DrumKind kind;
  double a, b;  // the decay rates (per second) of its two envelopes
  double gain;  // of the first difference (kNoise1) or the second (kNoise2)
};
DrumSound drum_sound(int32_t key) {
  switch (key) {
    case 35:
    case 36: return {kKick, 7, 28, 0};
    case 37: return {kNoise1, 70, 0, 0.8};
    case 38:
    case 40: return {kSnare, 22, 16, 0};
    case 42:
    case 44: return {kNoise2, 45, 0, 0.28};
    case 46: return {kNoise2, 6, 0, 0.28};
    case 49:
    case 52:
    case 55:
    case 57: return {kNoise2, 1.8, 0, 0.22};
    case 51:
    case 53:
    case 59: return {kRide, 3.5, 0, 0};
    case 41:
    case 43:
    case 45:
    case 47:
    case 48:
    case 50: return {kTom, 8, 20, 0};
    case 39: return {kClap, 0, 0, 0};
    default: return {kNoise1, 30, 0, 0.4};
  }
}

}  // namespace

void synth_start(SynthVoice& v, const SynthStart& s, const BendPoint* bends, size_t nbends, double rate,
                 uint32_t& rng) {
  v.active = true;
  v.live = s.live;
  v.family = s.family;
  v.key = s.key;
  v.has_track = s.has_track;
  v.track = s.track;
  v.freq = 440.0 * mx::exp_d((double(s.key) - 69.0) / 12.0 * 0.69314718055994530942);
  double vel = s.velocity / 127.0;
  v.amp = 0.4 * vel * vel * s.gain;
  v.counter = -int64_t(s.offset);
  v.length = frames_of(rate, s.duration);
  v.env = 1;
  v.phase = v.phase2 = v.lfo = 0;
  v.lp1 = v.lp2 = v.prev = v.prev_diff = 0;
  v.release = mx::exp_d(-1.0 / (rate * release_time(s.family)));
  v.string_len = 0;
  v.string_pos = 0;
  if (s.family == kFamilyPluck) {
    double len = std::round(rate / v.freq);
    uint32_t n = len >= double(kStringCells) ? kStringCells : uint32_t(len > 0 ? len : 0);
    if (n < 3) n = 2;
    v.string_len = n;
    for (uint32_t i = 0; i < n; i++) v.string[i] = double(noise(rng));
  }
  if (s.family == kFamilyDrums) {
    v.drum_key = s.key;
    v.length = kForever;
    v.amp = 0.4 * vel * s.gain;
  }
  v.live_key = s.key;
  v.ratio = 0;
  if (nbends > kMaxBendPoints) nbends = kMaxBendPoints;
  v.bends.assign(bends, bends + nbends);
}

namespace {

// One voice's block of family F (and drum kind D): its moving state in
// locals, written back by save(). frame<First>(j) renders frame j (First on
// the block's first audible frame, where rotors and decays start) into l[j]
// and r[j] and returns false when the voice ended; the counter is at least 0.
template <uint8_t F, uint8_t D = 0>
struct Run {
  SynthVoice& v;
  float* l;
  float* r;
  const double* noise;  // drums: the block's draws, by frame
  const double r0, dr, freq, inv_rate;
  int64_t counter;
  const int64_t length;
  double env;
  const double release, amp;
  double phase, phase2, lfo, lp1, lp2, prev, prev_diff;
  uint32_t string_pos;
  const bool steady;
  double f_steady = 0, step_steady = 0;  // f and the phase step without a ramp
  double saw_steady = 0, saw2_steady = 0;  // the detuned saws' steps without a ramp
  Rotor osc, osc2;
  Decay da, db;
  Sweep sweep;
  bool sweep_fits = false;  // decided at the block's first frame
  const double drum_gain;

  Run(SynthVoice& vv, float* ll, float* rr, double r0_, double dr_, double ir)
      : v(vv), l(ll), r(rr), noise(vv.string.data()), r0(r0_), dr(dr_), freq(vv.freq), inv_rate(ir),
        counter(vv.counter), length(vv.length), env(vv.env), release(vv.release), amp(vv.amp), phase(vv.phase),
        phase2(vv.phase2), lfo(vv.lfo), lp1(vv.lp1), lp2(vv.lp2), prev(vv.prev), prev_diff(vv.prev_diff),
        string_pos(vv.string_pos), steady(dr_ == 0),
        drum_gain(F == kFamilyDrums ? drum_sound(vv.drum_key).gain : 0) {
    // Without a ramp (r0 + dr·j) × freq is r0 × freq at every frame.
    f_steady = r0 * freq;
    step_steady = kTwoPi * f_steady * inv_rate;
    saw_steady = f_steady * 1.003 * inv_rate;
    saw2_steady = f_steady * 0.997 * inv_rate;
  }

  void save() {
    v.counter = counter;
    v.env = env;
    v.phase = phase;
    v.phase2 = phase2;
    v.lfo = lfo;
    v.lp1 = lp1;
    v.lp2 = lp2;
    v.prev = prev;
    v.prev_diff = prev_diff;
    v.string_pos = string_pos;
  }

  // Whether the frames from the counter on, `left` of them, are plain: the
  // family's attack ramp has reached 1 (the ramps only rise; a drum's time
  // limit is not reached), and none of them is released, so env is still 1.
  // A plain frame multiplies by neither, which gives the same numbers, as
  // x × 1 is x.
  bool plain(uint32_t left) const {
    if (env != 1.0 || !(counter + int64_t(left) <= length)) return false;
    // No ramp; plain while the drum sounds to the block's end.
    if (F == kFamilyDrums) return left > 0 && !(double(counter + int64_t(left) - 1) * inv_rate > 2.5);
    return ramped();
  }

  // Whether the family's attack ramp has reached 1 at the counter (the
  // ramps only rise); false for the families without one.
  bool ramped() const {
    const double t = double(counter) * inv_rate;
    switch (F) {
      case kFamilyPiano: return !(400 * t < 1.0);
      case kFamilyOrgan: return !(200 * t < 1.0);
      case kFamilyBass: return !(300 * t < 1.0);
      case kFamilyStrings: return !(t < 0.12);
      case kFamilyPad: return !(t < 0.35);
      case kFamilyWind: return !(2 * t < 1.0) && !(150 * t < 1.0);
      case kFamilyBell: return !(500 * t < 1.0);
      default: return false;
    }
  }

  // Whether the frames from the counter on are released, past the attack:
  // each multiplies by env but by no ramp (x × 1 is x), and none needs the
  // length check. Most of a short note's frames are its release tail.
  bool released() const { return counter >= length && ramped(); }

  // Inlined into the block's loop, so that the state stays in registers.
  // Plain frames (see plain()) skip the release and the attack ramps; with
  // Steady the block is known to have no pitch ramp.
  template <bool First, bool Plain = false, bool Steady = false, bool Released = false>
  [[gnu::always_inline]] inline bool frame(uint32_t j) {
    const bool steady = Steady || this->steady;
    const int64_t c = counter++;
    const double t = double(c) * inv_rate;
    // The attack ramp min(x, 1), which is 1 on a plain or released frame.
    const auto ramp = [](double x) { return Plain || Released ? 1.0 : ramp1(x); };
    if (Released || (!Plain && c >= length)) {
      env *= release;
      if (env < MARBULON_K(p0005, 0.0005)) return false;
    }
    // (r0 + dr·j) × freq, as the ratio's ramp times the base frequency.
    const double f = steady ? f_steady : (r0 + dr * double(j)) * freq;
    const double f_step = steady ? step_steady : kTwoPi * f * inv_rate;
    double w = 0;
    bool ends = false;
    switch (F) {
      case kFamilyPiano: {
        const double step = f_step;
        phase += step;
        double sp, cp, d;
        if (steady) {
          if (First) {
            osc.start(phase, step, v.step_a);
            da.start(f / 600.0 + 1.2, t, inv_rate, v.decay_a);
          } else {
            osc.next();
            da.next();
          }
          sp = osc.s;
          cp = osc.c;
          d = da.v;
        } else {
          mx::sincos_d(phase, sp, cp);
          d = mx::exp_d(-(f / 600.0 + 1.2) * t);
        }
        if (First) db.start(3, t, inv_rate, v.decay_b);
        else db.next();
        const double e3 = db.v, e6 = e3 * e3;
        const double s2 = MARBULON_K(two, 2) * sp * cp, s3 = sp * (MARBULON_K(three, 3) - MARBULON_K(four, 4) * sp * sp);
        w = ramp(400 * t) * d * (sp + MARBULON_K(p2, 0.2) * s3 * e6 + MARBULON_K(p45, 0.45) * s2 * e3);
        ends = d < MARBULON_K(p001, 0.001);
        break;
      }
      case kFamilyOrgan: {
        const double step = f_step;
        phase += step;
        double sp, cp;
        phase_sin(osc, v.step_a, steady, First, phase, step, sp, cp);
        const double two = MARBULON_K(two, 2);
        const double s2 = two * sp * cp, c2 = MARBULON_K(one, 1) - two * sp * sp, s4 = two * s2 * c2;
        w = ramp(200 * t) * MARBULON_K(p55, 0.55) * (sp + MARBULON_K(p5, 0.5) * s2 + MARBULON_K(p25, 0.25) * s4);
        break;
      }
      case kFamilyBass: {
        phase2 = wrap1(phase2 + f * inv_rate);
        if (First) da.start(4, t, inv_rate, v.decay_a);
        else da.next();
        const double e4 = da.v, e8 = e4 * e4;
        lp1 += (MARBULON_K(two, 2) * phase2 - MARBULON_K(one, 1) - lp1) * (MARBULON_K(p25, 0.25) * e8 + MARBULON_K(p02, 0.02));
        const double step = f_step;
        phase += step;
        double sp, cp;
        phase_sin(osc, v.step_a, steady, First, phase, step, sp, cp);
        w = (MARBULON_K(p6, 0.6) * sp + MARBULON_K(p7, 0.7) * lp1) * ramp(300 * t) * (MARBULON_K(p25, 0.25) * e4 + MARBULON_K(p75, 0.75));
        break;
      }
      case kFamilyPluck: {
        double* s = v.string.data();
        const uint32_t len = v.string_len ? v.string_len : 2;
        const double x = s[string_pos];
        const double k = c < length ? MARBULON_K(p4985, 0.4985) : MARBULON_K(p48, 0.48);
        const uint32_t next = string_pos + 1 == len ? 0 : string_pos + 1;
        s[string_pos] = double(float((s[next] + x) * k));
        string_pos = next;
        lp1 += (x - lp1) * MARBULON_K(p5, 0.5);
        w = MARBULON_K(p9, 0.9) * lp1;
        break;
      }
      case kFamilyStrings:
      case kFamilyPad: {
        const double k = F == kFamilyStrings ? MARBULON_K(p08, 0.08) : MARBULON_K(p04, 0.04);
        const double a = F == kFamilyStrings ? 0.12 : 0.35;
        phase = wrap1(phase + (steady ? saw_steady : f * 1.003 * inv_rate));
        phase2 = wrap1(phase2 + (steady ? saw2_steady : f * 0.997 * inv_rate));
        const double x = phase + phase2 - MARBULON_K(one, 1);
        lp1 += (x - lp1) * k;
        lp2 += (lp1 - lp2) * k;
        // min(t/A, 1), dividing only in the attack
        w = MARBULON_K(c1_1, 1.1) * lp2 * (Plain || Released ? 1.0 : (t < a ? t / a : 1.0));
        break;
      }
      case kFamilyWind: {
        // The vibrato's rate never bends.
        const double step = kTwoPi * 5 * inv_rate;
        lfo += step;
        double sl, cl;
        phase_sin(osc, v.step_a, true, First, lfo, step, sl, cl);
        phase = wrap1(phase + f * (MARBULON_K(one, 1) + MARBULON_K(p004, 0.004) * sl * ramp(2 * t)) * inv_rate);
        lp1 += ((phase < MARBULON_K(p5, 0.5) ? MARBULON_K(one, 1) : MARBULON_K(m_one, -1.0)) - lp1) * MARBULON_K(p12, 0.12);
        w = MARBULON_K(p45, 0.45) * lp1 * ramp(150 * t);
        break;
      }
      case kFamilyBell: {
        const double step = f_step;
        phase += step;
        double sp, cp, sb, cb;
        phase_sin(osc, v.step_a, steady, First, phase, step, sp, cp);
        phase_sin(osc2, v.step_b, steady, First, 3.5 * phase, 3.5 * step, sb, cb);
        if (First) {
          da.start(2.2, t, inv_rate, v.decay_a);
          db.start(4, t, inv_rate, v.decay_b);
        } else {
          da.next();
          db.next();
        }
        w = ramp(500 * t) * da.v * (sp + MARBULON_K(p5, 0.5) * sb * db.v);
        break;
      }
      case kFamilyDrums: {
        if (!Plain && t > 2.5) {
          ends = true;
          break;
        }
        const double nv = noise[j];
        const double d1 = nv - prev;
        const double d2 = d1 - prev_diff;
        prev = nv;
        prev_diff = d1;
        if (First) {
          const DrumSound k = drum_sound(v.drum_key);
          da.start(k.a, t, inv_rate, v.decay_a);
          db.start(k.b, t, inv_rate, v.decay_b);
        } else {
          da.next();
          db.next();
        }
        switch (D) {
          case kKick: {
            // The pitch only falls, so the first frame's step is the block's largest.
            const double step = MARBULON_K(two_pi, kTwoPi) * (MARBULON_K(c110, 110) * db.v + MARBULON_K(c48, 48)) * inv_rate;
            if (First) sweep_fits = step <= kSweepMax;
            phase += step;
            w = MARBULON_K(c1_4, 1.4) * da.v * sweep.at(First, sweep_fits, phase, step);
            break;
          }
          case kNoise1:
            w = drum_gain * da.v * d1;
            break;
          case kSnare: {
            const double step = kTwoPi * 185 * inv_rate;
            phase += step;
            double sp, cp;
            phase_sin(osc, v.step_a, true, First, phase, step, sp, cp);
            w = MARBULON_K(p9, 0.9) * (MARBULON_K(p5, 0.5) * sp * da.v + MARBULON_K(p55, 0.55) * d1 * db.v);
            break;
          }
          case kClap: {
            double e = t < 0.03 ? mx::exp_d(-std::fmod(t * 1000, 10.0) / 3) : mx::exp_d(-18 * (t - 0.03));
            w = 0.6 * d1 * e;
            break;
          }
          case kNoise2:
            w = drum_gain * da.v * d2;
            break;
          case kRide: {
            const double step = kTwoPi * 3100 * inv_rate;
            phase += step;
            double sp, cp;
            phase_sin(osc, v.step_a, true, First, phase, step, sp, cp);
            w = da.v * (MARBULON_K(p08, 0.08) * sp + MARBULON_K(p12, 0.12) * d2);
            break;
          }
          default: {  // kTom
            const double step = MARBULON_K(two_pi, kTwoPi) * (MARBULON_K(c70, 70) + MARBULON_K(c14, 14) * double(v.drum_key - 41)) *
                                (MARBULON_K(one, 1) + MARBULON_K(p5, 0.5) * db.v) * inv_rate;
            if (First) sweep_fits = step <= kSweepMax;
            phase += step;
            w = da.v * sweep.at(First, sweep_fits, phase, step);
            break;
          }
        }
        break;
      }
      case kFamilyClick: {
        if (t > 0.05) {
          ends = true;
          break;
        }
        const double step = kTwoPi * (v.key == 96 ? 2000.0 : 1500.0) * inv_rate;
        phase += step;
        double sp, cp;
        phase_sin(osc, v.step_a, true, First, phase, step, sp, cp);
        if (First) da.start(90, t, inv_rate, v.decay_a);
        else da.next();
        w = da.v * sp;
        break;
      }
      default:
        w = 0;
        break;
    }
    if (ends) return false;
    const float out = float((Plain ? w : env * w) * amp);
    l[j] += out;
    r[j] += out;
    return true;
  }
};

// The ratio ramp of v's block: r0 at frame 0, dr more each frame.
void ramp_of(SynthVoice& v, uint32_t n, double rate, double live_st, double& r0, double& dr) {
  const double st_live = v.live ? live_st : 0.0;
  // The plucked string's pitch is its delay line's length: it never bends.
  const RatioRamp ramp = v.family == kFamilyPluck
                             ? RatioRamp{}
                             : bend_ramp(v.bends.data(), v.bends.size(), v.ratio, v.counter, n, rate, st_live);
  r0 = ramp.r0;
  dr = (ramp.r1 - ramp.r0) / double(n);
}

// The module build has loops of their own for released frames and for
// blocks without a pitch ramp, which V8 runs faster (the same numbers);
// natively the larger function no longer inlined the elementary functions
// and its plain loops got slower, so there the general loop does both.
#if defined(__wasm__)
constexpr bool kMoreRuns = true;
#else
constexpr bool kMoreRuns = false;
#endif

// Renders v's block: frames before its start stay silent.
template <uint8_t F, uint8_t D = 0>
void render_family(SynthVoice& v, float* l, float* r, uint32_t n, double rate, double live_st) {
  double r0, dr;
  ramp_of(v, n, rate, live_st, r0, dr);
  Run<F, D> a(v, l, r, r0, dr, 1.0 / rate);
  uint32_t j = 0;
  if (a.counter < 0) {
    j = -a.counter < int64_t(n) ? uint32_t(-a.counter) : n;
    a.counter += j;
  }
  bool alive = j >= n || a.template frame<true>(j);
  j++;
  if (alive && j < n && a.plain(n - j)) {
    if (a.steady) {
      for (; j < n && alive; j++) alive = a.template frame<false, true, true>(j);
    } else {
      for (; j < n && alive; j++) alive = a.template frame<false, true>(j);
    }
  } else if constexpr (kMoreRuns) {
    if (alive && j < n && a.released()) {
      if (a.steady) {
        for (; j < n && alive; j++) alive = a.template frame<false, false, true, true>(j);
      } else {
        for (; j < n && alive; j++) alive = a.template frame<false, false, false, true>(j);
      }
    } else if (a.steady) {
      for (; j < n && alive; j++) alive = a.template frame<false, false, true>(j);
    } else {
      for (; j < n && alive; j++) alive = a.template frame<false>(j);
    }
  } else {
    for (; j < n && alive; j++) alive = a.template frame<false>(j);
  }
  a.save();
  if (!alive) v.active = false;
}

void render_drums(SynthVoice& v, float* l, float* r, uint32_t n, double rate, double live_st) {
  switch (drum_sound(v.drum_key).kind) {
    case kKick: return render_family<kFamilyDrums, kKick>(v, l, r, n, rate, live_st);
    case kNoise1: return render_family<kFamilyDrums, kNoise1>(v, l, r, n, rate, live_st);
    case kSnare: return render_family<kFamilyDrums, kSnare>(v, l, r, n, rate, live_st);
    case kClap: return render_family<kFamilyDrums, kClap>(v, l, r, n, rate, live_st);
    case kNoise2: return render_family<kFamilyDrums, kNoise2>(v, l, r, n, rate, live_st);
    case kRide: return render_family<kFamilyDrums, kRide>(v, l, r, n, rate, live_st);
    default: return render_family<kFamilyDrums, kTom>(v, l, r, n, rate, live_st);
  }
}

// A drum voice's noise for the block, drawn before it renders into its
// delay line (unused by drums): one draw for each frame it sounds.
void draw_noise(SynthVoice& v, uint32_t n, double rate, uint32_t& rng) {
  if (v.family != kFamilyDrums) return;
  const double inv_rate = 1.0 / rate;
  // The frames the block will sound, up to the drum's end at 2.5 s.
  int64_t c = v.counter;
  uint32_t j = 0;
  if (c < 0) {
    j = -c < int64_t(n) ? uint32_t(-c) : n;
    c += j;
  }
  if (j < n && !(double(c + int64_t(n - 1 - j)) * inv_rate > 2.5)) {
    // t grows with c, so when the last frame sounds they all do.
    for (; j < n; j++) v.string[j] = double(noise(rng));
    return;
  }
  for (; j < n; j++, c++) {
    if (double(c) * inv_rate > 2.5) break;
    v.string[j] = double(noise(rng));
  }
}

}  // namespace

void synth_render(SynthVoice& v, float* l, float* r, uint32_t n, double rate, double live_st, uint32_t& rng) {
  if (n > kStringCells) n = kStringCells;
  if (!v.active || n == 0) return;
  draw_noise(v, n, rate, rng);
  switch (v.family) {
    case kFamilyPiano: return render_family<kFamilyPiano>(v, l, r, n, rate, live_st);
    case kFamilyOrgan: return render_family<kFamilyOrgan>(v, l, r, n, rate, live_st);
    case kFamilyBass: return render_family<kFamilyBass>(v, l, r, n, rate, live_st);
    case kFamilyPluck: return render_family<kFamilyPluck>(v, l, r, n, rate, live_st);
    case kFamilyStrings: return render_family<kFamilyStrings>(v, l, r, n, rate, live_st);
    case kFamilyPad: return render_family<kFamilyPad>(v, l, r, n, rate, live_st);
    case kFamilyWind: return render_family<kFamilyWind>(v, l, r, n, rate, live_st);
    case kFamilyBell: return render_family<kFamilyBell>(v, l, r, n, rate, live_st);
    case kFamilyDrums: return render_drums(v, l, r, n, rate, live_st);
    case kFamilyClick: return render_family<kFamilyClick>(v, l, r, n, rate, live_st);
    default: return render_family<0xff>(v, l, r, n, rate, live_st);
  }
}

}  // namespace marbulon::engine
