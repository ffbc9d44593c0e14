// The low-frequency oscillator steps that the modulation kinds share.
#pragma once

#include "dsp/src/util.h"

namespace marbulon::dsp {

inline constexpr float kTwoPi = 6.2831855f;

// One LFO step. Within the schema the increment is far below one cycle, so
// a single subtraction wraps; wild rates (or negative ones) fall back to the
// fractional part so the phase never runs away.
inline float advance(float phase, float inc) {
  phase += inc;
  if (phase >= 1.0f) phase -= 1.0f;
  if (!(phase >= 0.0f && phase < 1.0f)) phase = frac(phase);
  if (phase >= 1.0f) phase = 0.0f;  // frac of a tiny negative rounds to 1
  return phase;
}

// A sine LFO between 0 and 1 at phase phi (in cycles).
inline float lfo_sine(float phi) { return mx::sin_f(kTwoPi * phi) * 0.5f + 0.5f; }

// What mx::reduce_pio2 does, with selects where it branches (its far
// branch as angle 0): the rest r and the quadrant q (0 to 3, a double).
inline void sin_reduce(double x, double& r, double& q) {
  const bool far = !(mx::fabs_d(x) < 1e9);
  const double xr = far ? 0.0 : x;
  const double y = xr * mx::kTwoOverPi;
  const double t = mx::trunc_d(y);
  const double d = y - t;
  const double k = d >= 0.5 ? t + 1.0 : (d <= -0.5 ? t - 1.0 : t);
  r = (xr - k * mx::kPio2Hi) - k * mx::kPio2Lo;
  // The quadrant, k mod 4, exactly (k is an integer far below 2^51).
  q = k - 4.0 * mx::floor_d(k * 0.25);
}

// The sine of x from its reduction, both polynomials and a select.
inline double sin_reduced(double x, double r, double q) {
  const double sp = mx::sin_poly(r), cp = mx::cos_poly(r);
  const double v = q == 0.0 ? sp : q == 1.0 ? cp : q == 2.0 ? -sp : -cp;
  return x != x ? x : v;
}

// mx::sin_d of x, bit for bit, with selects where it branches, so that a
// loop over many angles vectorizes.
inline double sin_select(double x) {
  double r, q;
  sin_reduce(x, r, q);
  return sin_reduced(x, r, q);
}

// sin_select for an angle whose quadrant is known to be Q: only that
// quadrant's polynomial.
template <int Q>
inline double sin_in_quadrant(double x, double r) {
  const double v = Q == 0 ? mx::sin_poly(r) : Q == 1 ? mx::cos_poly(r) : Q == 2 ? -mx::sin_poly(r) : -mx::cos_poly(r);
  return x != x ? x : v;
}

// The sines of a run of angles. With 128-bit SIMD (the modules) the loops
// below run two angles a step, with selects where the function branches;
// without it (natively the baseline x86-64 build, which has no vector
// rounding) the branching function is faster. Both give the same numbers.
#if defined(__wasm_simd128__)
inline constexpr bool kSineRuns = true;
#else
inline constexpr bool kSineRuns = false;
#endif

// The sines of n angles x whose reductions (r, q) all lie in quadrant Q,
// as mx::sin_f gives them, or with kLfo as lfo_sine does.
template <int Q, bool kLfo>
inline void sines_in(const double* __restrict x, const double* __restrict r, float* __restrict out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const float s = static_cast<float>(sin_in_quadrant<Q>(x[i], r[i]));
    out[i] = kLfo ? s * 0.5f + 0.5f : s;
  }
}

// mx::sin_f of n angles (with kLfo: lfo_sine of n phases) in vector runs:
// a part of the angles is reduced first; an LFO's part nearly always lies
// in one quadrant, and then takes that quadrant's polynomial only, else
// both and a select.
template <bool kLfo>
inline void sine_runs(const float* __restrict in, float* __restrict out, size_t n) {
  constexpr size_t kPart = 32;
  double x[kPart], r[kPart], q[kPart];
  for (size_t at = 0; at < n; at += kPart) {
    const size_t m = n - at < kPart ? n - at : kPart;
    for (size_t j = 0; j < m; ++j) {
      x[j] = static_cast<double>(kLfo ? kTwoPi * in[at + j] : in[at + j]);
      sin_reduce(x[j], r[j], q[j]);
    }
    const double q0 = q[0];
    bool one = true;
    for (size_t j = 0; j < m; ++j) one &= q[j] == q0;
    float* o = out + at;
    if (!one) {
      for (size_t j = 0; j < m; ++j) {
        const float s = static_cast<float>(sin_reduced(x[j], r[j], q[j]));
        o[j] = kLfo ? s * 0.5f + 0.5f : s;
      }
    } else if (q0 == 0.0) {
      sines_in<0, kLfo>(x, r, o, m);
    } else if (q0 == 1.0) {
      sines_in<1, kLfo>(x, r, o, m);
    } else if (q0 == 2.0) {
      sines_in<2, kLfo>(x, r, o, m);
    } else {
      sines_in<3, kLfo>(x, r, o, m);
    }
  }
}
inline void lfo_sine_runs(const float* __restrict phi, float* __restrict out, size_t n) { sine_runs<true>(phi, out, n); }

// out[i] = lfo_sine(phi[i]) for n phases; out and phi do not overlap (or
// the loops would not vectorize).
inline void lfo_sines(const float* __restrict phi, float* __restrict out, size_t n) {
  if (kSineRuns) {
    lfo_sine_runs(phi, out, n);
    return;
  }
  for (size_t i = 0; i < n; ++i) out[i] = lfo_sine(phi[i]);
}

}  // namespace marbulon::dsp
