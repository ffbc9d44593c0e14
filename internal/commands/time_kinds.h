// Inserting and deleting bars across the whole song, and the time-editing
// operations both are built from, which section duplication shares.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/commands/command.h"
#include "internal/commands/kind_ops.h"
#include "internal/commands/range_kinds.h"
#include "internal/project/model.h"

namespace marbulon::commands {

class InsertTime : public Kind<InsertTime> {
 public:
  int64_t At = 0;
  int64_t Bars = 0;
  std::string Seed;
  MARBULON_KIND_OPS(false)
};

class DeleteTime : public Kind<DeleteTime> {
 public:
  int64_t StartTick = 0;
  int64_t EndTick = 0;
  std::string Seed;
  MARBULON_KIND_OPS(false)
};

// The tempo, meter and key in force at one tick.
struct songState {
  double bpm = 0;
  project::MeterEvent meter;
  project::KeyEvent key;  // empty tonic: no key
};

// Every track, the groups and every song-level part but the name and layout.
TouchSet allSong(const Project& p);
// From the tick to the end of the song, every track.
std::vector<Region> songRegion(int64_t tick);
// The tick is the first tick of a bar (false when the map does not build).
bool onBar(const Project& p, int64_t tick);
// The lane's value at the tick: the line between its points, held flat
// before the first and after the last.
double valueAt(const std::vector<project::AutoPoint>& points, int64_t tick);
songState stateAt(const Project& p, int64_t tick);
// Writes tempo, meter and key events at the tick so the state is in force.
void impose(Project& p, int64_t tick, const songState& st);
// Drops tempo, meter and key events that repeat the one before.
void dedupe(Project& p);
// Every automation lane: the tracks' in order, then the master's.
std::vector<project::AutomationLane*> lanes(Project& p);

// Opens gap ticks of empty time at `at` across the song. Fails, changing
// nothing, when a moved position would not fit in 64 bits.
Status insertGap(Project& p, int64_t at, int64_t gap, idSeq& seq);
// Cuts the ticks [start, end) out of the song.
void removeSpan(Project& p, int64_t start, int64_t end, idSeq& seq);

// Where a time edit joins two stretches of a lane: keeps the lane's value
// just before the join as it was, so what plays before the edit does not
// change. `before` is the lane as it was, `tick` the join.
void holdBefore(std::vector<project::AutoPoint>& points, const std::vector<project::AutoPoint>& before,
                int64_t tick);

const json::Record<InsertTime>& JsonRecord(const InsertTime*);
const json::Record<DeleteTime>& JsonRecord(const DeleteTime*);

}  // namespace marbulon::commands
