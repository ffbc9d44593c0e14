// Voice leading: the voicing of a chord in a pitch range that moves least
// from the voicing before it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/theory/chord.h"

namespace marbulon::theory {

// The voicing of `chord` in `voices` voices, one pitch per VoicingPCs entry
// within lo..hi, all pitches distinct and at most `maxSpan` apart, that
// scores lowest against `previous` (any order; may be empty); equal scores
// go to the lexicographically smallest voicing. Ascending, or empty when
// no voicing fits, the chord has no tones or hi - lo is below an octave.
std::vector<int64_t> VoiceLead(std::span<const int64_t> previous, const Chord& chord, int64_t voices, int64_t lo,
                               int64_t hi, int64_t maxSpan);

// The cost of an ascending candidate voicing (not empty) after an ascending
// previous one: the voices' summed movement plus 0.05 per semitone of span;
// with no previous voicing, the distance of its mean from `centre` plus 0.1
// per semitone of span. Lower is better.
double voicingScore(std::span<const int64_t> previous, std::span<const int64_t> candidate, double centre);

}  // namespace marbulon::theory
