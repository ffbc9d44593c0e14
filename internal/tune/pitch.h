// Rendering a recording's tune edits: pitch along the per-frame curves with
// a pitch-synchronous overlap-add that follows the recording's own periods,
// gain and mute with short ramps, then the time edits. The renders are
// cached by the tune cache, so this runs once per distinct set of edits.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "internal/tune/tune.h"

namespace marbulon::tune {

// A new recording of the same rate, channels and length with the edits
// applied; a copy of the input when nothing is edited or the analysis is
// empty.
PCM RenderTune(const PCM& pcm, const project::Tune& t, const Analysis& a);

// The steps of RenderTune, exposed for their own tests.
void renderPitch(const PCM& rec, PCM& out, std::span<const TuneNote> notes, const Analysis& a);
// Ascending sample positions, one per pitch period, over [a, b).
std::vector<int64_t> pitchMarks(std::span<const float> sig, int64_t a, int64_t b,
                                const std::function<double(double)>& period);
// The position within radius of centre with the largest value (sample ×
// sign, or magnitude for sign 0); ties keep the earlier one.
int64_t peakNear(std::span<const float> sig, int64_t centre, int64_t radius, int sign);
struct Curves {
  std::function<double(double)> period, ratio;
  std::function<bool(double)> active;
};
void psola(const PCM& rec, PCM& out, std::span<const float> mono, int64_t a, int64_t b, const Curves& c);
void applyGain(PCM& pcm, std::span<const TuneNote> items);

}  // namespace marbulon::tune
