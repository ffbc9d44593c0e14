#include "engine/src/voices/synth.h"

#include <cmath>

#include "dsp/src/mathx.h"
#include "engine/src/lib/numbers.h"

namespace marbulon::engine {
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

double wrap1(double c) { return c >= 1 ? c - std::floor(c) : c; }

// min(x, 1) for the attack ramps (x is never NaN), without a libm call.
inline double ramp1(double x) { return x < 1.0 ? x : 1.0; }

// sin and cos of a phase that steps by a constant: one rotation a frame.
struct Rotor {
  double s = 0, c = 1, ss = 0, cs = 1;
  void start(double phase, double step) {
    mx::sincos_d(phase, s, c);
    mx::sincos_d(step, ss, cs);
  }
  void next() {
    const double s1 = s * cs + c * ss;
    c = c * cs - s * ss;
    s = s1;
  }
};

// sin of a phase whose step changes every frame (a falling pitch): direct at
// the block's first frame, then turned by each frame's own step, whose sine
// and cosine come from short series. For steps up to kSweepMax their error
// is below 1e-14 a frame; larger steps (low rates) take the direct sine.
constexpr double kSweepMax = 0.25;
struct Sweep {
  double s = 0, c = 1;
  void start(double phase) { mx::sincos_d(phase, s, c); }
  void next(double step) {
    const double z = step * step;
    const double ss = step * (1 - z / 6 * (1 - z / 20 * (1 - z / 42 * (1 - z / 72))));
    const double cs = 1 - z / 2 * (1 - z / 12 * (1 - z / 30 * (1 - z / 56 * (1 - z / 90))));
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
  void start(double k, double t, double inv_rate) {
    v = mx::exp_d(-k * t);
    f = mx::exp_d(-k * inv_rate);
  }
  void next() { v *= f; }
};

// The phase's sine and cosine: by rotation when it steps by a constant
// through the block, directly otherwise.
inline void phase_sin(Rotor& o, bool steady, bool first, double phase, double step, double& s, double& c) {
  if (!steady) {
    mx::sincos_d(phase, s, c);
    return;
  }
  if (first) o.start(phase, step);
  else o.next();
  s = o.s;
  c = o.c;
}

// The decay rates (per second) of a drum key's two envelopes.
struct DrumRates {
  double a, b;
};
DrumRates drum_rates(int32_t key) {
  switch (key) {
    case 35:
    case 36: return {7, 28};
    case 37: return {70, 0};
    case 38:
    case 40: return {22, 16};
    case 42:
    case 44: return {45, 0};
    case 46: return {6, 0};
    case 49:
    case 52:
    case 55:
    case 57: return {1.8, 0};
    case 51:
    case 53:
    case 59: return {3.5, 0};
    case 41:
    case 43:
    case 45:
    case 47:
    case 48:
    case 50: return {8, 20};
    case 39: return {0, 0};
    default: return {30, 0};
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

// One block of a voice of family F, the pitch ratio ramping from r0 by dr a frame.
template <uint8_t F>
void render_block(SynthVoice& v, float* l, float* r, uint32_t n, double r0, double dr, double inv_rate,
                  uint32_t& rng) {
  const bool steady = dr == 0;
  bool first = true;
  Rotor osc, osc2;
  Decay da, db;
  Sweep sweep;
  bool sweep_fits = false;  // decided at the block's first frame
  for (uint32_t j = 0; j < n; j++) {
    int64_t c = v.counter++;
    if (c < 0) continue;
    double t = double(c) * inv_rate;
    if (c >= v.length) {
      v.env *= v.release;
      if (v.env < 0.0005) {
        v.active = false;
        return;
      }
    }
    double f = (r0 + dr * double(j)) * v.freq;
    double w = 0;
    bool ends = false;
    switch (F) {
      case kFamilyPiano: {
        const double step = kTwoPi * f * inv_rate;
        v.phase += step;
        double sp, cp, d;
        if (steady) {
          if (first) {
            osc.start(v.phase, step);
            da.start(f / 600.0 + 1.2, t, inv_rate);
          } else {
            osc.next();
            da.next();
          }
          sp = osc.s;
          cp = osc.c;
          d = da.v;
        } else {
          mx::sincos_d(v.phase, sp, cp);
          d = mx::exp_d(-(f / 600.0 + 1.2) * t);
        }
        if (first) db.start(3, t, inv_rate);
        else db.next();
        const double e3 = db.v, e6 = e3 * e3;
        const double s2 = 2 * sp * cp, s3 = sp * (3 - 4 * sp * sp);
        w = ramp1(400 * t) * d * (sp + 0.2 * s3 * e6 + 0.45 * s2 * e3);
        ends = d < 0.001;
        break;
      }
      case kFamilyOrgan: {
        const double step = kTwoPi * f * inv_rate;
        v.phase += step;
        double sp, cp;
        phase_sin(osc, steady, first, v.phase, step, sp, cp);
        const double s2 = 2 * sp * cp, c2 = 1 - 2 * sp * sp, s4 = 2 * s2 * c2;
        w = ramp1(200 * t) * 0.55 * (sp + 0.5 * s2 + 0.25 * s4);
        break;
      }
      case kFamilyBass: {
        v.phase2 = wrap1(v.phase2 + f * inv_rate);
        if (first) da.start(4, t, inv_rate);
        else da.next();
        const double e4 = da.v, e8 = e4 * e4;
        v.lp1 += (2 * v.phase2 - 1 - v.lp1) * (0.25 * e8 + 0.02);
        const double step = kTwoPi * f * inv_rate;
        v.phase += step;
        double sp, cp;
        phase_sin(osc, steady, first, v.phase, step, sp, cp);
        w = (0.6 * sp + 0.7 * v.lp1) * ramp1(300 * t) * (0.25 * e4 + 0.75);
        break;
      }
      case kFamilyPluck: {
        uint32_t len = v.string_len ? v.string_len : 2;
        double x = v.string[v.string_pos];
        double k = c < v.length ? 0.4985 : 0.48;
        v.string[v.string_pos] = double(float((v.string[(v.string_pos + 1) % len] + x) * k));
        v.string_pos = (v.string_pos + 1) % len;
        v.lp1 += (x - v.lp1) * 0.5;
        w = 0.9 * v.lp1;
        break;
      }
      case kFamilyStrings:
      case kFamilyPad: {
        double k = F == kFamilyStrings ? 0.08 : 0.04, a = F == kFamilyStrings ? 0.12 : 0.35;
        v.phase = wrap1(v.phase + f * 1.003 * inv_rate);
        v.phase2 = wrap1(v.phase2 + f * 0.997 * inv_rate);
        double x = v.phase + v.phase2 - 1;
        v.lp1 += (x - v.lp1) * k;
        v.lp2 += (v.lp1 - v.lp2) * k;
        w = 1.1 * v.lp2 * ramp1(t / a);
        break;
      }
      case kFamilyWind: {
        // The vibrato's rate never bends.
        const double step = kTwoPi * 5 * inv_rate;
        v.lfo += step;
        double sl, cl;
        phase_sin(osc, true, first, v.lfo, step, sl, cl);
        v.phase = wrap1(v.phase + f * (1 + 0.004 * sl * ramp1(2 * t)) * inv_rate);
        v.lp1 += ((v.phase < 0.5 ? 1.0 : -1.0) - v.lp1) * 0.12;
        w = 0.45 * v.lp1 * ramp1(150 * t);
        break;
      }
      case kFamilyBell: {
        const double step = kTwoPi * f * inv_rate;
        v.phase += step;
        double sp, cp, sb, cb;
        phase_sin(osc, steady, first, v.phase, step, sp, cp);
        phase_sin(osc2, steady, first, 3.5 * v.phase, 3.5 * step, sb, cb);
        if (first) {
          da.start(2.2, t, inv_rate);
          db.start(4, t, inv_rate);
        } else {
          da.next();
          db.next();
        }
        w = ramp1(500 * t) * da.v * (sp + 0.5 * sb * db.v);
        break;
      }
      case kFamilyDrums: {
        if (t > 2.5) {
          ends = true;
          break;
        }
        double nv = double(noise(rng));
        double d1 = nv - v.prev;
        double d2 = d1 - v.prev_diff;
        v.prev = nv;
        v.prev_diff = d1;
        int32_t key = v.drum_key;
        if (first) {
          DrumRates k = drum_rates(key);
          da.start(k.a, t, inv_rate);
          db.start(k.b, t, inv_rate);
        } else {
          da.next();
          db.next();
        }
        switch (key) {
          case 35:
          case 36: {
            // The pitch only falls, so the first frame's step is the block's largest.
            const double step = kTwoPi * (110 * db.v + 48) * inv_rate;
            if (first) sweep_fits = step <= kSweepMax;
            v.phase += step;
            w = 1.4 * da.v * sweep.at(first, sweep_fits, v.phase, step);
            break;
          }
          case 37:
            w = 0.8 * da.v * d1;
            break;
          case 38:
          case 40: {
            const double step = kTwoPi * 185 * inv_rate;
            v.phase += step;
            double sp, cp;
            phase_sin(osc, true, first, v.phase, step, sp, cp);
            w = 0.9 * (0.5 * sp * da.v + 0.55 * d1 * db.v);
            break;
          }
          case 39: {
            double e = t < 0.03 ? mx::exp_d(-std::fmod(t * 1000, 10.0) / 3) : mx::exp_d(-18 * (t - 0.03));
            w = 0.6 * d1 * e;
            break;
          }
          case 42:
          case 44:
          case 46:
            w = 0.28 * da.v * d2;
            break;
          case 49:
          case 52:
          case 55:
          case 57:
            w = 0.22 * da.v * d2;
            break;
          case 51:
          case 53:
          case 59: {
            const double step = kTwoPi * 3100 * inv_rate;
            v.phase += step;
            double sp, cp;
            phase_sin(osc, true, first, v.phase, step, sp, cp);
            w = da.v * (0.08 * sp + 0.12 * d2);
            break;
          }
          case 41:
          case 43:
          case 45:
          case 47:
          case 48:
          case 50: {
            const double step = kTwoPi * (70 + 14 * double(key - 41)) * (1 + 0.5 * db.v) * inv_rate;
            if (first) sweep_fits = step <= kSweepMax;
            v.phase += step;
            w = da.v * sweep.at(first, sweep_fits, v.phase, step);
            break;
          }
          default:
            w = 0.4 * da.v * d1;
            break;
        }
        break;
      }
      case kFamilyClick: {
        if (t > 0.05) {
          ends = true;
          break;
        }
        const double step = kTwoPi * (v.key == 96 ? 2000.0 : 1500.0) * inv_rate;
        v.phase += step;
        double sp, cp;
        phase_sin(osc, true, first, v.phase, step, sp, cp);
        if (first) da.start(90, t, inv_rate);
        else da.next();
        w = da.v * sp;
        break;
      }
      default:
        w = 0;
        break;
    }
    first = false;
    if (ends) {
      v.active = false;
      return;
    }
    float out = float(v.env * w * v.amp);
    l[j] += out;
    r[j] += out;
  }
}


void synth_render(SynthVoice& v, float* l, float* r, uint32_t n, double rate, double live_st, uint32_t& rng) {
  if (!v.active || n == 0) return;
  double st_live = v.live ? live_st : 0.0;
  // The plucked string's pitch is its delay line's length: it never bends.
  const RatioRamp ramp = v.family == kFamilyPluck
                             ? RatioRamp{}
                             : bend_ramp(v.bends.data(), v.bends.size(), v.ratio, v.counter, n, rate, st_live);
  const double r0 = ramp.r0, dr = (ramp.r1 - ramp.r0) / double(n);
  const double inv_rate = 1.0 / rate;
  switch (v.family) {
    case kFamilyPiano: return render_block<kFamilyPiano>(v, l, r, n, r0, dr, inv_rate, rng);
    case kFamilyOrgan: return render_block<kFamilyOrgan>(v, l, r, n, r0, dr, inv_rate, rng);
    case kFamilyBass: return render_block<kFamilyBass>(v, l, r, n, r0, dr, inv_rate, rng);
    case kFamilyPluck: return render_block<kFamilyPluck>(v, l, r, n, r0, dr, inv_rate, rng);
    case kFamilyStrings: return render_block<kFamilyStrings>(v, l, r, n, r0, dr, inv_rate, rng);
    case kFamilyPad: return render_block<kFamilyPad>(v, l, r, n, r0, dr, inv_rate, rng);
    case kFamilyWind: return render_block<kFamilyWind>(v, l, r, n, r0, dr, inv_rate, rng);
    case kFamilyBell: return render_block<kFamilyBell>(v, l, r, n, r0, dr, inv_rate, rng);
    case kFamilyDrums: return render_block<kFamilyDrums>(v, l, r, n, r0, dr, inv_rate, rng);
    case kFamilyClick: return render_block<kFamilyClick>(v, l, r, n, r0, dr, inv_rate, rng);
    default: return render_block<0xff>(v, l, r, n, r0, dr, inv_rate, rng);
  }
}

}  // namespace marbulon::engine
