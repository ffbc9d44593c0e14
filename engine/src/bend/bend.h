// A note's pitch bend curve: monotone cubic through its points, flat at the ends.
#pragma once

#include <cstddef>
#include <cstdint>

namespace marbulon::engine {

struct BendPoint {
  float t;  // seconds since the note began
  float d;  // semitones
};

// The offset in semitones at x seconds; 0 for no points.
double bend_at(const BendPoint* pts, size_t n, double x);

// A voice's pitch ratio at the start (r0) and the end (r1) of a block; the
// voice moves linearly from one to the other.
struct RatioRamp {
  double r0 = 1, r1 = 1;
};

// The ramp of a block of n frames for a voice `counter` frames into its
// note, bent by its points and st_live semitones of live wheel. `ratio`
// carries the last block's end (0 before the first block) so that ramps
// join; without bends, wheel or an earlier bend the ratio stays 1.
RatioRamp bend_ramp(const BendPoint* pts, size_t n_pts, double& ratio, int64_t counter, uint32_t n, double rate,
                    double st_live);

}  // namespace marbulon::engine
