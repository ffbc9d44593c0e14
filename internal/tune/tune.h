// Pitch analysis of a recording: a pitch and level contour every 5 ms,
// cleaned and cut into notes, plus the loud unpitched sounds (breaths,
// consonants) between them. The vocal editor draws it, the tuning renderer
// follows it and take alignment compares two of them. Every function here
// is pure: work arrays are local, nothing is shared between calls.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/project/model.h"
#include "internal/render/wav.h"

namespace marbulon::tune {

using project::TuneNote;
using render::PCM;

inline constexpr double kHop = 0.005;

struct Analysis {
  int64_t Rate = 0;
  double Hop = kHop;
  // Fractional MIDI note per frame (69 = 440 Hz); 0 = unvoiced.
  std::vector<float> MIDI;
  // RMS level of the filtered signal per frame; 0 where not analysed.
  std::vector<float> Level;
  // Detected notes: Start, End (s) and Pitch (2 decimals) only.
  std::vector<TuneNote> Notes;
  friend bool operator==(const Analysis&, const Analysis&) = default;
};
const base::json::Record<Analysis>& JsonRecord(const Analysis*);

// Never fails; silence gives an all-zero contour and no notes.
Analysis Analyze(const PCM& pcm);
// The same, given up with "cancelled" once the cancel fires (looked at
// about every second of audio), for callers whose client may go away.
base::Result<Analysis> Analyze(const PCM& pcm, const base::Cancel& cancel);
// Loud unvoiced runs outside the notes: Start and End (3 decimals) only.
std::vector<TuneNote> Sounds(const Analysis& a);

// The steps of Analyze, exposed for their own tests.
void cleanContour(std::vector<float>& pitch);
std::vector<TuneNote> segment(std::span<const float> pitch, std::span<const float> level, double hop);
// The upper median (index n/2 of a sorted copy); 0 for none.
float median(std::span<const float> v);
// Channel mean per frame.
std::vector<float> mono(const PCM& pcm);
double round2(double x);
double round3(double x);

}  // namespace marbulon::tune
