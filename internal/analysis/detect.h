// Key and chord detection from notes: the most likely major or minor key of
// a set of notes, and one chord per time window of a tick range. Both are
// pure functions over the caller's notes (song ticks), safe on any thread;
// neither changes the notes nor keeps state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/project/model.h"
#include "internal/project/timemap.h"
#include "internal/theory/key.h"

namespace marbulon::analysis {

struct KeyResult {
  theory::Key Key;           // mode "major" or "minor"
  double Score = 0;          // correlation of Key's profile with the notes
  theory::Key RunnerUp;      // the other finalist
  double Margin = 0;         // |difference| of the finalists' correlations
  double Confidence = 0;     // 0..1
  bool LowConfidence() const { return Confidence < 0.5; }
};

struct DetectedChord {
  int64_t Tick = 0;
  int64_t Dur = 0;
  std::string Symbol;  // root name and quality suffix: Am, G7, F#5
  double Confidence = 0;
  bool Low = false;
  friend bool operator==(const DetectedChord&, const DetectedChord&) = default;
};

// The key whose Krumhansl-Kessler profile best matches the notes' weighted
// pitch classes; false (and an empty result) only for an empty list.
std::pair<KeyResult, bool> DetectKey(std::span<const project::Note> notes);

// Window lengths: 0 one beat; 1 half a bar under an even numerator, else a
// bar; 2 one bar; anything else acts as 0.
inline constexpr int WindowBeat = 0;
inline constexpr int WindowHalfBar = 1;
inline constexpr int WindowBar = 2;

// One chord per window of [start, end), equal neighbours merged; windows
// without notes yield nothing. With a key, roots are spelled in it.
std::vector<DetectedChord> DetectChords(std::span<const project::Note> notes, const project::TimeMap& tm,
                                        int64_t start, int64_t end, int window,
                                        const std::optional<theory::Key>& key);

// The key of a pitch class in "major" or "minor", named with a flat only
// when that gives strictly fewer accidentals (F# major, D# minor).
theory::Key keyFor(int64_t pc, const std::string& mode);

double pearson(std::span<const double, 12> x, std::span<const double, 12> y);

}  // namespace marbulon::analysis
