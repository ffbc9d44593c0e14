// Defaults and small operations on the model records: the new project, the
// default instrument, enumeration checks, instrument readings, automation
// targets and values, and the track-group helpers. All pure except the two
// Drop* functions, which edit a list in place.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/project/model.h"

namespace marbulon::project {

// Defaults.

// schema 1, rev 0, one tempo {0, 120 bpm}, one meter {0, 4/4}, nothing else.
Project New(std::string name);
// bank "gm", drums exactly for role "drums", the role's usual GM program.
InstrumentRef DefaultInstrument(std::string_view role);
// The instrument family of a General MIDI program.
Role PartForProgram(int64_t program);

// Enumeration checks: exact, case-sensitive; the empty text is never valid.
bool ValidRole(std::string_view v);
bool ValidOrigin(std::string_view v);
bool ValidSource(std::string_view v);
bool ValidMode(std::string_view v);

// Tracks.

// The track's instrument family ("other" for a bus; for an audio track
// "vocal" when its role is vocal or empty; for MIDI drums or the program's).
Role Part(const Track& t);
// A MIDI track whose instrument plays drums or whose role is "drums".
bool IsDrums(const Track& t);
// The main instrument (drums from IsDrums, key range, transpose and off
// cleared) followed by the layers as stored.
std::vector<InstrumentRef> Instruments(const Track& t);
// The first lane whose target is exactly `target`, or null.
const AutomationLane* LaneFor(const Track& t, std::string_view target);
AutomationLane* LaneFor(Track& t, std::string_view target);
// Removes the lanes of send targets that name no send of the track.
void DropOrphanSendLanes(Track& t);

// Instruments.

struct SoundFontPatch {
  std::string Library;
  int64_t Bank = 0;
  int64_t Program = 0;
  bool OK = false;
};
// Reads a patch "sf:<library>:<bank>:<program>" (bank 0-128, program 0-127).
SoundFontPatch SoundFont(const InstrumentRef& in);
// (keyLow, keyHigh) with a keyHigh of 0 read as 127.
std::pair<int64_t, int64_t> Range(const InstrumentRef& in);
// (pitch + transpose, ok); (0, false) when off or outside the key range;
// ok is false for a played pitch outside 0-127 (still returned).
std::pair<int64_t, bool> Plays(const InstrumentRef& in, int64_t pitch);
bool IsSet(const PluginRef& p);

// Clips, slots, tune notes.

// start + len; saturates instead of wrapping for out-of-range input.
int64_t End(const Clip& c);
// Locked or human-made: AI actors may not change it.
bool Protected(const Clip& c);
int64_t Len(const Slot& s);

struct TuneShape {
  std::optional<std::array<double, 2>> Line;
  double LineFactor = 1;
  double ModFactor = 1;
};
// The pitch shape the tuning renderer applies to the note's own movement.
TuneShape Shape(const TuneNote& n);
// The note's start or end is moved.
bool Moved(const TuneNote& n);

// Automation.

// The send id of a "send:<id>" target.
std::optional<std::string> SendTarget(std::string_view target);
inline std::optional<std::string> SendTarget(const AutomationLane& l) { return SendTarget(l.Target); }

struct DeviceParam {
  std::string Device;
  std::string Param;
};
// "<device>:<param>" with the first colon neither first nor last; never a
// send target. The parameter may itself contain ":".
std::optional<DeviceParam> DeviceTarget(std::string_view target);
inline std::optional<DeviceParam> DeviceTarget(const AutomationLane& l) { return DeviceTarget(l.Target); }

// The value of a lane at time t; `timeOf` maps a tick to t's time axis.
// Before the first point the first value, after the last the last value;
// between points linear, or the earlier value when `step` is set.
template <class TimeOf>
double ValueAt(std::span<const AutoPoint> points, TimeOf&& timeOf, bool step, double t) {
  if (points.empty()) return 0;
  size_t lo = 0, hi = points.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (timeOf(points[mid].Tick) > t)
      hi = mid;
    else
      lo = mid + 1;
  }
  size_t i = lo;
  if (i == 0) return points.front().Value;
  if (i == points.size()) return points.back().Value;
  const AutoPoint& a = points[i - 1];
  const AutoPoint& b = points[i];
  if (step) return a.Value;
  double ta = timeOf(a.Tick), tb = timeOf(b.Tick);
  if (ta >= tb) return b.Value;
  return a.Value + (b.Value - a.Value) * (t - ta) / (tb - ta);
}

// Groups and colours.

// "" or "#" and six lower-case hex digits.
bool ValidColor(std::string_view c);
// The first group with this id and its index, or (null, -1).
std::pair<const Group*, int64_t> FindGroup(const Project& p, std::string_view id);
std::pair<Group*, int64_t> FindGroup(Project& p, std::string_view id);
// Ids of the tracks naming the group, in track order.
std::vector<std::string> GroupMembers(const Project& p, std::string_view id);
// Removes every group that no track names.
void DropEmptyGroups(Project& p);

// Assets.

// The file name inside the project's assets folder for an asset path: its
// last element, with "/" and "\" both separators. Refuses "", ".", ".." and
// names with a colon (a drive or a stream), so no asset path reaches outside
// the assets folder.
base::Result<std::string> AssetFileName(std::string_view path);

}  // namespace marbulon::project
