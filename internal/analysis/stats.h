// Measures of a range of the song from its notes alone: beats, per-track
// statistics, the profile of a whole range, the comparison of two profiles
// and the note-based estimate of the mix balance. Pure functions over a
// project nobody changes meanwhile (a snapshot or a view under the engine's
// lock); ranges are [start, end) in song ticks.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "internal/project/model.h"
#include "internal/project/timemap.h"

namespace marbulon::analysis {

struct TrackStats {
  int64_t Notes = 0;  // notes starting in the range
  int64_t Low = 0;
  int64_t High = 0;
  double MeanPitch = 0;
  double VelMean = 0;
  double VelSD = 0;       // population form
  double Density = 0;     // onsets per beat
  double Polyphony = 0;   // notes per onset
  double Regularity = 0;  // 1 = perfectly even onsets
  double RangeBeats = 0;
  friend bool operator==(const TrackStats&, const TrackStats&) = default;
};

struct RegionProfile {
  double Density = 0;    // sum of the tracks' onsets per beat
  double MeanPitch = 0;  // of the pitched (not drum) tracks
  double VelMean = 0;
  int64_t Instruments = 0;  // tracks with a note in the range
  int64_t Notes = 0;
  friend bool operator==(const RegionProfile&, const RegionProfile&) = default;
};

enum class Band : int { Low = 0, LowMid = 1, Mid = 2, HighMid = 3, High = 4 };
inline constexpr int BandCount = 5;
// "low", "low-mid", "mid", "high-mid", "high".
std::string_view String(Band b);

struct MixProfile {
  double Loudness = 0;                   // dB, relative
  std::array<double, BandCount> Bands{};  // dB on the same scale
  bool Estimated = false;                // computed from notes
  friend bool operator==(const MixProfile&, const MixProfile&) = default;
};

// Estimates the level and band balance of a range.
class MixEstimator {
 public:
  virtual ~MixEstimator() = default;
  virtual MixProfile Mix(const project::Project& p, const project::TimeMap& tm, int64_t start, int64_t end) const = 0;
};

// The estimate from the notes alone: energy per beat by band from each
// note's velocity, the track's volume and a brightness per instrument family.
class NoteEstimator final : public MixEstimator {
 public:
  MixProfile Mix(const project::Project& p, const project::TimeMap& tm, int64_t start, int64_t end) const override;
};

// Beats in [start, end), each bar in its own beat unit; 0 when end <= start.
double Beats(const project::TimeMap& tm, int64_t start, int64_t end);

// The statistics of the notes (sorted by tick) that start in [start, end).
TrackStats Stats(std::span<const project::Note> notes, const project::TimeMap& tm, int64_t start, int64_t end);

RegionProfile Profile(const project::Project& p, const project::TimeMap& tm, int64_t start, int64_t end);

struct Comparison {
  double DensityPct = 0;     // density change in percent (0 against a silent reference)
  double Register = 0;       // semitones
  double Dynamics = 0;       // velocity units
  int64_t Instruments = 0;
};
Comparison SectionCompare(const RegionProfile& current, const RegionProfile& reference);

// Evenness of ascending onsets: 1 − sd/mean of the gaps, 1 below 3 onsets.
double regularity(std::span<const int64_t> onsets);

}  // namespace marbulon::analysis
