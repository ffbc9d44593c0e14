// The playback schedule: the project flattened for one tick range, every
// position already in seconds, groove baked into the notes, mute and solo
// folded into one flag per track and the metronome written out click by
// click, so an engine plays it without knowing the project model. Also the
// clipboard copy route, which reads the project the same way.
//
// Both routes read under the engine's lock (View) and encode after it is
// released, so a Schedule owns copies of everything it holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/project/model.h"
#include "internal/project/timemap.h"
#include "internal/server/router.h"

namespace marbulon::server {

struct ScheduleAudio {
  std::string Asset;  // the asset id, or the id of its tuned render
  double Start = 0;
  double Offset = 0;
  double Dur = 0;
  double Gain = 0;
  double Pitch = 0;
};

struct ScheduleAuto {
  std::string Target;
  std::vector<double> Points;  // [time, value] pairs
};

struct ScheduleTrack {
  std::string ID;
  std::string Role;
  int64_t Program = 0;
  double Volume = 0;
  double Pan = 0;
  bool Audible = false;
  std::vector<double> Notes;  // [start, dur, pitch, vel] quadruples
  std::vector<double> Pedal;  // [down, up] pairs
  std::vector<double> Bends;  // [note index, offset, semitones] triples
  std::vector<ScheduleAudio> Audio;
  std::vector<project::Device> Chain;
  std::vector<ScheduleAuto> Auto;
};

struct Schedule {
  int64_t Rev = 0;
  double StartSec = 0;
  double EndSec = 0;
  std::vector<ScheduleTrack> Tracks;
  std::optional<std::vector<double>> Clicks;  // [time, accent] pairs; null when none
  std::vector<project::Device> MasterChain;
  std::vector<ScheduleAuto> MasterAuto;
  std::vector<double> Keys;  // [time, tonic, mode] triples
};

const base::json::Record<ScheduleAudio>& JsonRecord(const ScheduleAudio*);
const base::json::Record<ScheduleAuto>& JsonRecord(const ScheduleAuto*);
const base::json::Record<ScheduleTrack>& JsonRecord(const ScheduleTrack*);
const base::json::Record<Schedule>& JsonRecord(const Schedule*);

// The schedule of [start, end); an empty or inverted range means the whole
// song, at least one bar. A range reaching more than kScheduleSlackBars bars
// before tick 0 or past the song's end is refused (invalid), as is an
// unknown variant (not found).
base::Result<Schedule> BuildSchedule(const project::Project& p, int64_t start, int64_t end, std::string_view variant);

// How far outside the song a schedule may reach; the metronome is written
// bar by bar under the engine's lock, so the range must be bounded.
inline constexpr int64_t kScheduleSlackBars = 1024;

std::vector<ScheduleAuto> scheduleAuto(const std::vector<project::AutomationLane>& lanes, const project::TimeMap& tm);

// 64-bit FNV-1a of the text: the humanize seed of a track id.
uint64_t trackSeed(std::string_view text);

}  // namespace marbulon::server
