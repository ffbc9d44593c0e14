// Parts of the guitar amp that the tests reach directly: the saturating
// curve, the 4x oversampler and the tone stack with the cabinet.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/src/util.h"

namespace marbulon::dsp {

inline float soft_clip(float x) {
  if (x > 3.0f) return 1.0f;
  if (x < -3.0f) return -1.0f;
  const float x2 = x * x;
  return x * (27.0f + x2) / (27.0f + 9.0f * x2);
}

// A linear-phase 4x interpolator and decimator pair from one 112-tap
// windowed-sinc low-pass at half the base rate. Rings hold every sample
// twice so each dot product reads one contiguous window.
struct Oversampler4x {
  struct Channel {
    float dec[224];
    float interp[56];
    uint32_t ipos;
    uint32_t dpos;
  };
  float h[112];
  float E[4][28];

  void design();
  static void clear(Channel& c);
  static void walk(StateWalk& w, const Channel& c) {
    dsp::walk(w, c.dec);
    dsp::walk(w, c.interp);
  }
  void interpolate(Channel& c, float x, float* u) const;
  float decimate(Channel& c, const float* w) const {
    push(c, w);
    return sum(c);
  }
  // decimate in two steps: take four samples in, then the output's sum.
  static void push(Channel& c, const float* w);
  float sum(const Channel& c) const;

  // The same over a run of n <= kRun input frames: interpolate_run fills
  // u[4i..4i+3] for x[i], decimate_run takes w[4i..4i+3] to y[i], and the
  // rings end as the one-frame calls leave them, with the same bits. Every
  // output is still summed in tap order; the frames' sums run side by side.
  static constexpr size_t kRun = 64;
  void interpolate_run(Channel& c, const float* x, size_t n, float* u) const;
  void decimate_run(Channel& c, const float* w, size_t n, float* y) const;
};

// Four tone sections and up to eight cabinet sections, run per channel.
struct ToneCab {
  Biquad tone[4];
  Biquad cab[8];
  uint32_t cab_count = 0;

  // Tone controls 0..10 (5 is flat), mid centre of the amp model, cab 0..4.
  void design(float fs, float bass, float mid, float treble, float presence, float mid_hz, float cab);
  float run(unsigned ch, float x) {
    for (auto& s : tone) x = s.process(ch, x);
    for (uint32_t i = 0; i < cab_count; ++i) x = cab[i].process(ch, x);
    return x;
  }
  void clear() {
    for (auto& s : tone) s.clear();
    for (auto& s : cab) s.clear();
  }
  void walk(StateWalk& w) const {
    for (const auto& s : tone) s.walk(w);
    for (const auto& s : cab) s.walk(w);
  }
};

}  // namespace marbulon::dsp
