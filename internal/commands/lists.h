// List helpers of the command kinds: insert-or-replace by tick for the
// tempo, meter and key maps, the stable orders, the removal rules for things
// that lose their owner or fall inside a span of time, and the stretch
// mapping. None of them fails.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/project/model.h"

namespace marbulon::commands {

// The list is in ascending tick order. With remove set, deletes the element
// at the event's tick (if any); otherwise overwrites it, or inserts the event
// where it keeps the order.
template <class T, class TickOf>
std::vector<T> upsert(std::vector<T> list, const T& event, bool remove, TickOf tickOf) {
  const int64_t tick = tickOf(event);
  auto it = std::lower_bound(list.begin(), list.end(), tick,
                             [&](const T& e, int64_t t) { return tickOf(e) < t; });
  bool found = it != list.end() && tickOf(*it) == tick;
  if (remove) {
    if (found) list.erase(it);
  } else if (found) {
    *it = event;
  } else {
    list.insert(it, event);
  }
  return list;
}

inline int64_t tickOfTempo(const project::TempoEvent& e) { return e.Tick; }
inline int64_t tickOfMeter(const project::MeterEvent& e) { return e.Tick; }
inline int64_t tickOfKey(const project::KeyEvent& e) { return e.Tick; }

// Gives the point at the tick the value, or inserts {tick, value} in order.
void setPoint(std::vector<project::AutoPoint>& points, int64_t tick, double value);

// Stable orders.
void sortSections(std::vector<project::Section>& s);
void sortChords(std::vector<project::ChordEvent>& c);
void sortPoints(std::vector<project::AutoPoint>& p);

// Removal rules.
// Automation points with start <= tick < end.
void dropPointsIn(std::vector<project::AutoPoint>& points, int64_t start, int64_t end);
// Events with start <= tick < end, except an event at tick 0.
template <class T>
void dropEventsIn(std::vector<T>& events, int64_t start, int64_t end) {
  std::erase_if(events, [&](const T& e) { return e.Tick != 0 && e.Tick >= start && e.Tick < end; });
}
// Points strictly inside the gap end < tick < end + len.
void dropPointsInGap(std::vector<project::AutoPoint>& points, int64_t end, int64_t len);
// Each rule compares an event with its predecessor in the list as it was and
// keeps the first of a run.
void dropRepeatedTempo(std::vector<project::TempoEvent>& events);
void dropRepeatedMeter(std::vector<project::MeterEvent>& events);
void dropRepeatedKeys(std::vector<project::KeyEvent>& events);
// Lanes whose target is "<deviceId>:<param>" (send targets never match).
void dropDeviceLanes(std::vector<project::AutomationLane>& lanes, std::string_view deviceId);
// On every track, the sends to the removed track.
void dropSendsTo(std::vector<project::Track>& tracks, std::string_view trackId);
// The clip's variants with a listed id; no ids: all of them.
void dropVariants(project::Clip& clip, const std::vector<std::string>& ids);

// round((t - a) * f) + a, halves away from zero.
int64_t stretchTick(int64_t t, int64_t anchor, double factor);

}  // namespace marbulon::commands
