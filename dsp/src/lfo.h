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

}  // namespace marbulon::dsp
