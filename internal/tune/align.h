// Take alignment: sets the time edits of a take's notes and sounds so they
// line up with a reference recording on the song's timeline. It renders
// nothing; the edits are stored as the clip's tune and rendered later.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "internal/tune/tune.h"

namespace marbulon::tune {

// A recording's analysis and the song time (s) of its time 0.
struct Placed {
  const tune::Analysis& Analysis;
  double Start = 0;
};

// Which items to align: (is a sound, index). Empty: all of them.
using Keep = std::function<bool(bool, size_t)>;

// Copies of notes and sounds with DStart and DEnd set; items not kept keep
// their values unless the ordering pass must move them to stay 10 ms
// after the edge before.
std::pair<std::vector<TuneNote>, std::vector<TuneNote>> Align(std::vector<TuneNote> notes,
                                                              std::vector<TuneNote> sounds, const Keep& keep,
                                                              const Placed& take, const Placed& ref);

// For each 10 ms frame of [lo, hi) of the take, the matching song time in
// the reference (banded dynamic time warping).
std::vector<double> AlignMap(double lo, double hi, const Placed& take, const Placed& ref);

struct feat {
  double level = -60;  // dB under the recording's loudest frame
  double voiced = 0;
  double rise = 0;  // dB over 20 ms
};
std::vector<feat> features(double lo, double hi, const Placed& rec);
double round4(double x);

}  // namespace marbulon::tune
