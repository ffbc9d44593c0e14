// The delay-line pitch shifter shared by Pitch Shift and Pitch Correct, and
// the scale masks that Pitch Correct and the song key use.
#pragma once

#include <cstdint>

#include "dsp/src/util.h"

namespace marbulon::dsp {

// Bit i set: the pitch class i semitones above the tonic is in the scale.
// Index order is the scale numbering used everywhere (0 Major .. 10 Blues).
inline constexpr uint32_t kScaleMasks[11] = {0xAB5, 0x5AD, 0x6AD, 0x5AB, 0xAD5, 0x6B5,
                                             0x56B, 0xFFF, 0x295, 0x4A9, 0x4E9};

// Two taps sweep through a delay line of about W samples with a raised-cosine
// crossfade between them; each tap's weight is zero where its delay jumps.
struct PitchShifter {
  explicit PitchShifter(float w);
  void tick(float xl, float xr, float ratio, float& yl, float& yr);
  // tick over frames i < n <= kRun with ratio[i], outputs in y: the same
  // bits, the crossfade's cosines two frames at a time.
  static constexpr size_t kRun = 64;
  void run(const float* xl, const float* xr, const float* ratio, size_t n, float* yl, float* yr);
  void clear();  // lines and phase; write positions stay
  void walk(StateWalk& w) const {
    left.walk(w);
    right.walk(w);
    dsp::walk(w, phase);
  }

  DelayLine left, right;
  float W;
  float phase = 0.0f;
};

}  // namespace marbulon::dsp
