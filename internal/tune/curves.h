// Pitch edits as per-frame curves. The per-note settings of a tune (move,
// flatten, straighten or redraw, tame the slow wandering, bend) become, for
// every 5 ms analysis frame, the pitch change in semitones the resynthesis
// follows and an activity value saying where an edit is at work.
#pragma once

#include <utility>
#include <vector>

#include "internal/tune/tune.h"

namespace marbulon::tune {

// The recording's pitch with the frame-to-frame jitter removed and every
// unvoiced frame holding the nearest earlier (or the first) voiced value;
// all zero when nothing is voiced. The resynthesis takes its periods from it.
std::vector<double> steadyContour(std::span<const float> pitch);

struct PitchCurves {
  std::vector<double> delta;  // semitones per frame
  std::vector<double> act;    // how much edit is at work per frame
};
PitchCurves PitchDelta(std::span<const double> steady, std::span<const TuneNote> notes, const Analysis& a);

// The least-squares line through the voiced steady pitch of [start, end)
// relative to ref, valued at the note's start and end.
std::pair<double, double> FitLine(std::span<const float> pitch, std::span<const double> steady, int64_t start,
                                  int64_t end, double ref);
// The slow wandering (a masked 41-frame mean, twice) and the rest, per
// frame of [start, end); unvoiced frames are 0 in both.
std::pair<std::vector<double>, std::vector<double>> SlowFast(std::span<const float> pitch,
                                                             std::span<const double> steady, int64_t start,
                                                             int64_t end, double ref);
// The note's bend curve at t (seconds): raised-cosine segments between its
// points, 0 at its edges and outside it.
double BendAt(const TuneNote& n, double t);

}  // namespace marbulon::tune
