#include "engine/src/voices/synth.h"

#include <cmath>

#include "engine/src/lib/numbers.h"

namespace marbulon::engine {
namespace {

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

}  // namespace

void synth_start(SynthVoice& v, const SynthStart& s, const BendPoint* bends, size_t nbends, double rate,
                 uint32_t& rng) {
  v.active = true;
  v.live = s.live;
  v.family = s.family;
  v.key = s.key;
  v.has_track = s.has_track;
  v.track = s.track;
  v.freq = 440.0 * std::pow(2.0, (double(s.key) - 69.0) / 12.0);
  double vel = s.velocity / 127.0;
  v.amp = 0.4 * vel * vel * s.gain;
  v.counter = -int64_t(s.offset);
  v.length = frames_of(rate, s.duration);
  v.env = 1;
  v.phase = v.phase2 = v.lfo = 0;
  v.lp1 = v.lp2 = v.prev = v.prev_diff = 0;
  v.release = std::exp(-1.0 / (rate * release_time(s.family)));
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

void synth_render(SynthVoice& v, float* l, float* r, uint32_t n, double rate, double live_st, uint32_t& rng) {
  if (!v.active || n == 0) return;
  double st_live = v.live ? live_st : 0.0;
  // The plucked string's pitch is its delay line's length: it never bends.
  const RatioRamp ramp = v.family == kFamilyPluck
                             ? RatioRamp{}
                             : bend_ramp(v.bends.data(), v.bends.size(), v.ratio, v.counter, n, rate, st_live);
  const double r0 = ramp.r0, dr = (ramp.r1 - ramp.r0) / double(n);
  const double inv_rate = 1.0 / rate;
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
    switch (v.family) {
      case kFamilyPiano: {
        v.phase += kTwoPi * f * inv_rate;
        double d = std::exp(-(f / 600.0 + 1.2) * t);
        double p = v.phase;
        w = std::fmin(400 * t, 1.0) * d *
            (std::sin(p) + 0.2 * std::sin(3 * p) * std::exp(-6 * t) + 0.45 * std::sin(2 * p) * std::exp(-3 * t));
        ends = d < 0.001;
        break;
      }
      case kFamilyOrgan: {
        v.phase += kTwoPi * f * inv_rate;
        double p = v.phase;
        w = std::fmin(200 * t, 1.0) * 0.55 * (std::sin(p) + 0.5 * std::sin(2 * p) + 0.25 * std::sin(4 * p));
        break;
      }
      case kFamilyBass: {
        v.phase2 = wrap1(v.phase2 + f * inv_rate);
        v.lp1 += (2 * v.phase2 - 1 - v.lp1) * (0.25 * std::exp(-8 * t) + 0.02);
        v.phase += kTwoPi * f * inv_rate;
        w = (0.6 * std::sin(v.phase) + 0.7 * v.lp1) * std::fmin(300 * t, 1.0) * (0.25 * std::exp(-4 * t) + 0.75);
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
        double k = v.family == kFamilyStrings ? 0.08 : 0.04, a = v.family == kFamilyStrings ? 0.12 : 0.35;
        v.phase = wrap1(v.phase + f * 1.003 * inv_rate);
        v.phase2 = wrap1(v.phase2 + f * 0.997 * inv_rate);
        double x = v.phase + v.phase2 - 1;
        v.lp1 += (x - v.lp1) * k;
        v.lp2 += (v.lp1 - v.lp2) * k;
        w = 1.1 * v.lp2 * std::fmin(t / a, 1.0);
        break;
      }
      case kFamilyWind: {
        v.lfo += kTwoPi * 5 * inv_rate;
        v.phase = wrap1(v.phase + f * (1 + 0.004 * std::sin(v.lfo) * std::fmin(2 * t, 1.0)) * inv_rate);
        v.lp1 += ((v.phase < 0.5 ? 1.0 : -1.0) - v.lp1) * 0.12;
        w = 0.45 * v.lp1 * std::fmin(150 * t, 1.0);
        break;
      }
      case kFamilyBell: {
        v.phase += kTwoPi * f * inv_rate;
        w = std::fmin(500 * t, 1.0) * std::exp(-2.2 * t) *
            (std::sin(v.phase) + 0.5 * std::sin(3.5 * v.phase) * std::exp(-4 * t));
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
        switch (key) {
          case 35:
          case 36:
            v.phase += kTwoPi * (110 * std::exp(-28 * t) + 48) * inv_rate;
            w = 1.4 * std::exp(-7 * t) * std::sin(v.phase);
            break;
          case 37:
            w = 0.8 * std::exp(-70 * t) * d1;
            break;
          case 38:
          case 40:
            v.phase += kTwoPi * 185 * inv_rate;
            w = 0.9 * (0.5 * std::sin(v.phase) * std::exp(-22 * t) + 0.55 * d1 * std::exp(-16 * t));
            break;
          case 39: {
            double e = t < 0.03 ? std::exp(-std::fmod(t * 1000, 10.0) / 3) : std::exp(-18 * (t - 0.03));
            w = 0.6 * d1 * e;
            break;
          }
          case 42:
          case 44:
            w = 0.28 * std::exp(-45 * t) * d2;
            break;
          case 46:
            w = 0.28 * std::exp(-6 * t) * d2;
            break;
          case 49:
          case 52:
          case 55:
          case 57:
            w = 0.22 * std::exp(-1.8 * t) * d2;
            break;
          case 51:
          case 53:
          case 59:
            v.phase += kTwoPi * 3100 * inv_rate;
            w = std::exp(-3.5 * t) * (0.08 * std::sin(v.phase) + 0.12 * d2);
            break;
          case 41:
          case 43:
          case 45:
          case 47:
          case 48:
          case 50:
            v.phase += kTwoPi * (70 + 14 * double(key - 41)) * (1 + 0.5 * std::exp(-20 * t)) * inv_rate;
            w = std::exp(-8 * t) * std::sin(v.phase);
            break;
          default:
            w = 0.4 * std::exp(-30 * t) * d1;
            break;
        }
        break;
      }
      case kFamilyClick: {
        if (t > 0.05) {
          ends = true;
          break;
        }
        v.phase += kTwoPi * (v.key == 96 ? 2000.0 : 1500.0) * inv_rate;
        w = std::exp(-90 * t) * std::sin(v.phase);
        break;
      }
      default:
        w = 0;
        break;
    }
    if (ends) {
      v.active = false;
      return;
    }
    float out = float(v.env * w * v.amp);
    l[j] += out;
    r[j] += out;
  }
}

}  // namespace marbulon::engine
