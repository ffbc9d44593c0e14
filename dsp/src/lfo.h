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

// mx::sin_d of x, bit for bit, with selects where it branches, so that a
// loop over many angles vectorizes.
inline double sin_select(double x) {
  // What mx::reduce_pio2 does, with its far branch as angle 0.
  const bool far = !(mx::fabs_d(x) < 1e9);
  const double xr = far ? 0.0 : x;
  const double y = xr * mx::kTwoOverPi;
  const double t = mx::trunc_d(y);
  const double d = y - t;
  const double k = d >= 0.5 ? t + 1.0 : (d <= -0.5 ? t - 1.0 : t);
  const double r = (xr - k * mx::kPio2Hi) - k * mx::kPio2Lo;
  // The quadrant, k mod 4, exactly (k is an integer far below 2^51).
  const double q = k - 4.0 * mx::floor_d(k * 0.25);
  const double sp = mx::sin_poly(r), cp = mx::cos_poly(r);
  const double v = q == 0.0 ? sp : q == 1.0 ? cp : q == 2.0 ? -sp : -cp;
  return x != x ? x : v;
}

// The sines of a run of angles. With 128-bit SIMD (the modules) the loop
// runs the selects above two angles a step, each angle taking both
// polynomials; without it (natively the baseline x86-64 build, which has no
// vector rounding) the branching function, computing one, is faster. Both
// give the same numbers.
#if defined(__wasm_simd128__)
inline constexpr bool kSineRuns = true;
#else
inline constexpr bool kSineRuns = false;
#endif

// out[i] = lfo_sine(phi[i]) for n phases; out and phi do not overlap (or
// the loop would not vectorize).
inline void lfo_sines(const float* __restrict phi, float* __restrict out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (kSineRuns)
      out[i] = static_cast<float>(sin_select(static_cast<double>(kTwoPi * phi[i]))) * 0.5f + 0.5f;
    else out[i] = lfo_sine(phi[i]);
  }
}

}  // namespace marbulon::dsp
