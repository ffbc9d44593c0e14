// Per-note pitch bends: the smooth curve through a note's bend points, their
// canonical form, stretching them with the note, and fitting a few bend
// points to a sampled pitch-wheel stream.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/project/model.h"

namespace marbulon::project {

// One pitch-wheel sample: a time in the caller's unit (ticks or seconds) and
// the wheel's deviation in semitones.
struct WheelPoint {
  double T = 0;
  double V = 0;
};

// One fitted point: the offset from the start of the fitted range, in the
// caller's unit, and semitones.
struct FitPoint {
  double T = 0;
  double D = 0;
  friend bool operator==(const FitPoint&, const FitPoint&) = default;
};

// The track's pitch-wheel range in semitones: bendRange, or 2 when unset.
int64_t WheelRange(const Track& t);

// Same tick, duration, pitch, velocity and bend points, compared exactly (a
// NaN bend value never equals anything).
bool Equal(const Note& a, const Note& b);
bool NotesEqual(std::span<const Note> a, std::span<const Note> b);

// The bend in semitones at x ticks from the note start: a monotone cubic
// through the points (starting from 0 at the note start when the first
// point is later), holding the last value; 0 without points.
double BendAt(std::span<const BendPoint> points, double x);

// Canonical form: sorted by t, t at least 0, d within ±48, one point per t
// (the later wins), at most 256 points, and empty when the bend is flat.
std::vector<BendPoint> TidyBend(std::span<const BendPoint> points);

// The points with every t multiplied by the factor (rounded, halves away
// from zero), then tidied.
std::vector<BendPoint> ScaleBend(std::span<const BendPoint> points, double factor);

// The wheel's value at a time: 0 before the first sample; a straight line
// to the next sample when it is at most `ramp` away, else held.
double WheelAt(std::span<const WheelPoint> points, double time, double ramp);

// A few points whose BendAt curve follows the wheel curve over [start, end)
// within the tolerance; empty when the range is empty, the step is not
// positive or the wheel never leaves the tolerance. The result may hold more
// than 256 points; callers tidy it.
std::vector<FitPoint> FitBend(std::span<const WheelPoint> points, double start, double end, double step,
                              double ramp, double tolerance);

}  // namespace marbulon::project
