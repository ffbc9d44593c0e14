// A note's pitch bend curve: monotone cubic through its points, flat at the ends.
#pragma once

#include <cstddef>

namespace marbulon::engine {

struct BendPoint {
  float t;  // seconds since the note began
  float d;  // semitones
};

// The offset in semitones at x seconds; 0 for no points.
double bend_at(const BendPoint* pts, size_t n, double x);

}  // namespace marbulon::engine
