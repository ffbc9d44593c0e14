// Ticks to seconds, bars and beats under a project's tempo and meter maps.
// A map is built from the lists as they are and never follows later edits:
// build a new one after the tempo or meter map changes.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/project/model.h"

namespace marbulon::project {

// One beat of a meter with this denominator: 3840 / den ticks.
inline int64_t BeatTicks(int64_t den) { return den == 0 ? 0 : TicksPerWhole / den; }
// One bar: num beats.
int64_t BarTicks(const MeterEvent& m);

// "bar.beat.tick", e.g. "1.1.0" for the start of the song.
std::string String(const Position& p);

// Numerator 1-32 and a power-of-two denominator from 1 to 32.
base::Status validMeter(const MeterEvent& m);

class TimeMap {
 public:
  double Seconds(int64_t tick) const;
  int64_t Tick(double seconds) const;
  double BPMAt(int64_t tick) const;
  MeterEvent MeterAt(int64_t tick) const;
  // 0-based bar holding the tick; ticks before 0 count backwards (bar -1).
  int64_t BarIndex(int64_t tick) const;
  // First tick of a 0-based bar.
  int64_t BarStart(int64_t bar) const;
  // Start of 1-based bar a and the exclusive end of 1-based bar b.
  std::pair<int64_t, int64_t> BarRange(int64_t a, int64_t b) const;
  project::Position Position(int64_t tick) const;
  int64_t TempoChanges() const { return static_cast<int64_t>(tempos_.size()) - 1; }
  int64_t MeterChanges() const { return static_cast<int64_t>(meters_.size()) - 1; }

 private:
  friend base::Result<TimeMap> NewTimeMap(const std::vector<TempoEvent>&, const std::vector<MeterEvent>&);
  size_t tempoIndex(int64_t tick) const;
  size_t meterIndex(int64_t tick) const;
  double ramp(size_t i) const;
  double segSec(size_t i, double ticks) const;
  double segTicks(size_t i, double seconds) const;

  std::vector<TempoEvent> tempos_;
  std::vector<double> tempoSec_;
  std::vector<MeterEvent> meters_;
  std::vector<int64_t> meterBar_;
};

base::Result<TimeMap> NewTimeMap(const std::vector<TempoEvent>& tempos, const std::vector<MeterEvent>& meters);
// An absent list is read as an empty one.
base::Result<TimeMap> NewTimeMap(const std::optional<std::vector<TempoEvent>>& tempos,
                                 const std::optional<std::vector<MeterEvent>>& meters);
// The time map of the project's tempo and meter maps.
base::Result<TimeMap> TimeMapOf(const Project& p);

}  // namespace marbulon::project
