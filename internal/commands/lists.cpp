/*
 * Edits the lists of a project in place, mostly by tick or by id, and keeps no state between
 * calls. Adding a point relies on a binary search, so the points must be in tick order first. The
 * functions that drop entries keep the order of what remains, and a call that matches nothing
 * changes nothing. Tick scaling stands apart as plain arithmetic that never overflows.
 */
#include "internal/commands/lists.h"

#include <cmath>
#include <limits>

#include "internal/project/ops.h"

namespace marbulon::commands {

// With two points on the tick, only the first is overwritten.
void setPoint(std::vector<project::AutoPoint>& points, int64_t tick, double value) {
  auto it = std::lower_bound(points.begin(), points.end(), tick,
                             [](const project::AutoPoint& p, int64_t t) { return p.Tick < t; });
  if (it != points.end() && it->Tick == tick) it->Value = value;
  else points.insert(it, project::AutoPoint{tick, value});
}

void sortSections(std::vector<project::Section>& s) {
  std::stable_sort(s.begin(), s.end(), [](const auto& a, const auto& b) { return a.StartTick < b.StartTick; });
}
void sortChords(std::vector<project::ChordEvent>& c) {
  std::stable_sort(c.begin(), c.end(), [](const auto& a, const auto& b) { return a.Tick < b.Tick; });
}
// The sort must be stable: two points on one tick form a jump, and swapping them would reverse it.
void sortPoints(std::vector<project::AutoPoint>& p) {
  std::stable_sort(p.begin(), p.end(), [](const auto& a, const auto& b) { return a.Tick < b.Tick; });
}

// The end is exclusive, so a point exactly on it stays.
void dropPointsIn(std::vector<project::AutoPoint>& points, int64_t start, int64_t end) {
  std::erase_if(points, [&](const project::AutoPoint& p) { return p.Tick >= start && p.Tick < end; });
}

// Both edges stay: end 100 and len 50 drop ticks 101 to 149.
void dropPointsInGap(std::vector<project::AutoPoint>& points, int64_t end, int64_t len) {
  // end + len may not fit; compare the distance instead.
  std::erase_if(points, [&](const project::AutoPoint& p) { return p.Tick > end && p.Tick - end < len; });
}

namespace {
// Compares neighbours in the original list, so a run of equal events shrinks to its first.
template <class T, class Same>
void dropRepeated(std::vector<T>& events, Same same) {
  if (events.size() < 2) return;
  std::vector<T> out;
  out.reserve(events.size());
  out.push_back(events[0]);
  for (size_t i = 1; i < events.size(); ++i)
    if (!same(events[i - 1], events[i])) out.push_back(events[i]);
  events = std::move(out);
}
}  // namespace

// A ramp on either event keeps both.
void dropRepeatedTempo(std::vector<project::TempoEvent>& events) {
  dropRepeated(events, [](const auto& a, const auto& b) { return a.BPM == b.BPM && !a.Ramp && !b.Ramp; });
}
void dropRepeatedMeter(std::vector<project::MeterEvent>& events) {
  dropRepeated(events, [](const auto& a, const auto& b) { return a.Num == b.Num && a.Den == b.Den; });
}
void dropRepeatedKeys(std::vector<project::KeyEvent>& events) {
  dropRepeated(events, [](const auto& a, const auto& b) { return a.Tonic == b.Tonic && a.Mode == b.Mode; });
}

// Lanes whose target is not a device are kept.
void dropDeviceLanes(std::vector<project::AutomationLane>& lanes, std::string_view deviceId) {
  std::erase_if(lanes, [&](const project::AutomationLane& l) {
    auto dp = project::DeviceTarget(l.Target);
    return dp && dp->Device == deviceId;
  });
}

void dropSendsTo(std::vector<project::Track>& tracks, std::string_view trackId) {
  for (auto& t : tracks) std::erase_if(t.Sends, [&](const project::Send& s) { return s.To == trackId; });
}

void dropVariants(project::Clip& clip, const std::vector<std::string>& ids) {
  // An empty list means all variants, not none.
  if (ids.empty()) {
    clip.Variants.clear();
    return;
  }
  std::erase_if(clip.Variants, [&](const project::Variant& v) {
    return std::find(ids.begin(), ids.end(), v.ID) != ids.end();
  });
}

// The anchor stays fixed: tick 1003, anchor 1000 and factor 0.5 give 1.5, rounded to 2, so 1002.
int64_t stretchTick(int64_t t, int64_t anchor, double factor) {
  double x = std::round((static_cast<double>(t) - static_cast<double>(anchor)) * factor) + static_cast<double>(anchor);
  // Out-of-range results saturate instead of converting undefinedly.
  if (!(x > static_cast<double>(std::numeric_limits<int64_t>::min()))) return std::numeric_limits<int64_t>::min();
  if (!(x < static_cast<double>(std::numeric_limits<int64_t>::max()))) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(x);
}

}  // namespace marbulon::commands
