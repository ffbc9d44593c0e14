// Time edits of a recording: the moved starts and ends of its notes and
// sounds become a piecewise-linear map from output time to recording time;
// stretches that are only shifted are copied, the others are stretched or
// squeezed with a waveform-similarity overlap-add that keeps the pitch.
// The output always keeps the recording's length.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "internal/tune/tune.h"

namespace marbulon::tune {

struct Anchor {
  double At = 0;  // seconds in the recording
  double To = 0;  // seconds in the output
  friend bool operator==(const Anchor&, const Anchor&) = default;
};

// From {0, 0} to {duration, duration}, with the edits between them that
// move the output forward by at least 8 ms each.
std::vector<Anchor> Anchors(const project::Tune& t, double duration);
// The recording time shown at output time t; the outer segments extend.
double Warp(std::span<const Anchor> a, double t);
// The index of the segment holding output time t.
size_t sort3(std::span<const Anchor> a, double t);
PCM warpTime(const PCM& in, std::span<const Anchor> a);
// Interleaved output frames [a, b), following src (output sample to
// recording sample); not normalised by the windows.
std::vector<double> wsola(const PCM& in, std::span<const float> mono, const std::function<double(double)>& src,
                          int64_t a, int64_t b);

}  // namespace marbulon::tune
