// Inserting and deleting bars, and the time-editing operations they share
// with section duplication.
#include <algorithm>
#include <cmath>

#include "internal/base/num.h"
#include "internal/commands/clip_helpers.h"
#include "internal/commands/lists.h"
#include "internal/commands/shared.h"
#include "internal/commands/time_kinds.h"
#include "internal/project/lookup.h"
#include "internal/project/ops.h"
#include "internal/project/timemap.h"

namespace marbulon::commands {

TouchSet allSong(const Project& p) {
  TouchSet s = allTracks(p);
  s.tempo = s.meter = s.keys = s.sections = s.chords = s.master = true;
  return s;
}

std::vector<Region> songRegion(int64_t tick) { return {Region{"", tick, INT64_MAX}}; }

bool onBar(const Project& p, int64_t tick) {
  auto tm = project::TimeMapOf(p);
  if (!tm) return false;
  return tick == tm->BarStart(tm->BarIndex(tick));
}

double valueAt(const std::vector<project::AutoPoint>& points, int64_t tick) {
  if (points.empty()) return 0;
  if (points[0].Tick >= tick) return points[0].Value;
  // The first point at or after the tick closes the segment, and the one before it opens it, which
  // needs the points in tick order. Points (0, 0.0) and (100, 1.0) give 0.25 at tick 25. Where
  // several points share the tick, the first of them gives the value.
  auto it = std::find_if(points.begin() + 1, points.end(), [&](const auto& p) { return p.Tick >= tick; });
  if (it == points.end()) return points.back().Value;
  const auto& b = *it;
  const auto& a = *(it - 1);
  if (b.Tick == tick || b.Tick == a.Tick) return b.Value;
  return a.Value + (b.Value - a.Value) * static_cast<double>(tick - a.Tick) / static_cast<double>(b.Tick - a.Tick);
}

songState stateAt(const Project& p, int64_t tick) {
  songState st;
  project::TimeMap tm = timeMap(p);
  st.bpm = tm.BPMAt(tick);
  st.meter = tm.MeterAt(tick);
  // The last event at or before the tick wins, which needs the map in tick order; before the first
  // event, that first one stands in.
  if (p.MeterMap && !p.MeterMap->empty()) {
    st.meter = p.MeterMap->front();
    for (const auto& m : *p.MeterMap)
      if (m.Tick <= tick) st.meter = m;
  }
  // With no key event at or before the tick the key stays empty, which impose reads as nothing to
  // write.
  for (const auto& k : p.Keys)
    if (k.Tick <= tick) st.key = k;
  return st;
}

namespace {
// Replaces whatever stands at the event's tick with the event, in order.
template <class T>
void putAt(std::vector<T>& list, const T& event) {
  // Erasing first leaves at most one event per tick, and upper_bound then finds the slot in a list
  // that must already be sorted.
  std::erase_if(list, [&](const T& e) { return e.Tick == event.Tick; });
  auto it = std::upper_bound(list.begin(), list.end(), event.Tick, [](int64_t t, const T& e) { return t < e.Tick; });
  list.insert(it, event);
}
}  // namespace

void impose(Project& p, int64_t tick, const songState& st) {
  // The state in force is compared first, so an event is written only where the tick would
  // otherwise have another tempo, meter or key.
  const songState cur = stateAt(p, tick);
  if (std::abs(cur.bpm - st.bpm) > 1e-6) {
    if (!p.TempoMap) p.TempoMap.emplace();
    putAt(*p.TempoMap, project::TempoEvent{tick, st.bpm, false});
  }
  if (cur.meter.Num != st.meter.Num || cur.meter.Den != st.meter.Den) {
    if (!p.MeterMap) p.MeterMap.emplace();
    putAt(*p.MeterMap, project::MeterEvent{tick, st.meter.Num, st.meter.Den});
  }
  if (st.key.Tonic.empty()) return;
  if (cur.key.Tonic != st.key.Tonic || cur.key.Mode != st.key.Mode)
    putAt(p.Keys, project::KeyEvent{tick, st.key.Tonic, st.key.Mode, st.key.Source});
}

void dedupe(Project& p) {
  if (p.TempoMap) dropRepeatedTempo(*p.TempoMap);
  if (p.MeterMap) dropRepeatedMeter(*p.MeterMap);
  dropRepeatedKeys(p.Keys);
}

std::vector<project::AutomationLane*> lanes(Project& p) {
  // The pointers reach into the project's own vectors, so they hold only while no track or lane is
  // added or removed.
  std::vector<project::AutomationLane*> out;
  for (auto& t : p.Tracks)
    for (auto& l : t.Automation) out.push_back(&l);
  for (auto& l : p.MasterAutomation) out.push_back(&l);
  return out;
}

void holdBefore(std::vector<project::AutoPoint>& points, const std::vector<project::AutoPoint>& before, int64_t tick) {
  if (tick <= 0 || before.empty()) return;
  // The value is pinned one tick before the join, and only when the edit has changed it, so a lane
  // that already fits gains no point.
  const double was = valueAt(before, tick - 1);
  if (std::abs(valueAt(points, tick - 1) - was) > 1e-12) setPoint(points, tick - 1, was);
}

namespace {
// The last tick anything of the song reaches, to refuse a gap that would
// push a position past the 64-bit range.
int64_t songExtent(const Project& p) {
  int64_t m = 0;
  // A sum that would overflow sticks at the maximum, so insertGap's checked addition then refuses
  // any positive gap.
  auto see = [&](int64_t a, int64_t len = 0) { m = std::max(m, base::SaturatingAdd(a, len)); };
  for (const auto& t : p.Tracks) {
    for (const auto& c : t.Clips) see(c.Start, c.Len);
    for (const auto& l : t.Automation)
      if (l.Points && !l.Points->empty()) see(l.Points->back().Tick);
  }
  for (const auto& l : p.MasterAutomation)
    if (l.Points && !l.Points->empty()) see(l.Points->back().Tick);
  for (const auto& s : p.Sections) see(s.EndTick);
  for (const auto& c : p.Chords) see(c.Tick, c.Dur);
  for (const auto& e : project::Items(p.TempoMap)) see(e.Tick);
  for (const auto& e : project::Items(p.MeterMap)) see(e.Tick);
  for (const auto& e : p.Keys) see(e.Tick);
  return m;
}
}  // namespace

Status insertGap(Project& p, int64_t at, int64_t gap, idSeq& seq) {
  if (!base::CheckedAdd(songExtent(p), gap))
    return base::Fail(invalid("a gap of {} ticks would move the song past the last tick", gap));
  const project::TimeMap tm = timeMap(p);
  for (auto& t : p.Tracks) {
    std::vector<project::Clip> out;
    out.reserve(t.Clips.size() + 1);
    for (auto& c : t.Clips) {
      // A clip that merely starts or ends at the tick is not split. A right half starts at the
      // tick, so the loop below moves it with the later clips.
      if (c.Start < at && at < project::End(c)) {
        auto [l, r] = splitClip(c, at, seq.next(), tm);
        out.push_back(std::move(l));
        out.push_back(std::move(r));
      } else {
        out.push_back(std::move(c));
      }
    }
    for (auto& c : out)
      if (c.Start >= at) c.Start += gap;
    t.Clips = std::move(out);
    project::SortClips(t);
  }
  for (project::AutomationLane* l : lanes(p)) {
    // Past its last point a lane is flat anyway, so one that ends by the tick needs no change.
    if (!l->Points || l->Points->empty() || l->Points->back().Tick <= at) continue;
    auto& pts = *l->Points;
    // Read before the points move, then set at both ends of the gap to hold the lane flat across
    // it. Points (0, 0) and (200, 1) with a gap of 50 at 100 become 0.5 at 100 and 150, and 1 at
    // 250.
    const double v = valueAt(pts, at);
    for (auto& pt : pts)
      if (pt.Tick >= at) pt.Tick += gap;
    setPoint(pts, at, v);
    setPoint(pts, at + gap, v);
  }
  // Sections from the tick on move whole, one that spans it grows, and one that ends exactly there
  // stays as it is.
  for (auto& s : p.Sections) {
    if (s.StartTick >= at) {
      s.StartTick += gap;
      s.EndTick += gap;
    } else if (at < s.EndTick) {
      s.EndTick += gap;
    }
  }
  for (auto& c : p.Chords) {
    if (c.Tick >= at) c.Tick += gap;
    else if (at < c.Tick + c.Dur) c.Dur += gap;
  }
  // With a gap at tick 0 the events at tick 0 stay, so the song still has its opening tempo, meter
  // and key.
  auto shift = [&](auto& e) {
    if (e.Tick > at || (e.Tick == at && at > 0)) e.Tick += gap;
  };
  if (p.TempoMap)
    for (auto& e : *p.TempoMap) shift(e);
  if (p.MeterMap)
    for (auto& e : *p.MeterMap) shift(e);
  for (auto& e : p.Keys) shift(e);
  return {};
}

void removeSpan(Project& p, int64_t start, int64_t end, idSeq& seq) {
  const int64_t d = end - start;
  const project::TimeMap tm = timeMap(p);
  // Taken before the cut, as the events that set it may lie inside the span; impose restores it at
  // the join.
  const songState st = stateAt(p, end);
  for (auto& t : p.Tracks) {
    clearRange(t, start, end, seq.next(), tm);
    for (auto& c : t.Clips)
      if (c.Start >= end) c.Start -= d;
    project::SortClips(t);
  }
  for (project::AutomationLane* l : lanes(p)) {
    if (!l->Points || l->Points->empty()) continue;
    auto& pts = *l->Points;
    // The copy is for holdBefore, which compares the edited lane with the old one.
    const std::vector<project::AutoPoint> was = pts;
    const double v = valueAt(pts, end);
    const int64_t last = pts.back().Tick;
    dropPointsIn(pts, start, end);
    for (auto& pt : pts)
      if (pt.Tick >= end) pt.Tick -= d;
    if (last >= end) setPoint(pts, start, v);
    // Points (0, 0) and (200, 1) with [100, 150) removed get 0.75 at 100. The line from 0 would
    // then give 0.7425 at tick 99, so the old 0.495 is pinned there.
    holdBefore(pts, was, start);
  }
  // For a span of [100, 150), 80 stays, 120 becomes 100 and 170 becomes 120. A section or chord
  // wholly inside shrinks to nothing and is erased.
  auto mapEdge = [&](int64_t e) { return e < start ? e : e < end ? start : e - d; };
  std::erase_if(p.Sections, [&](project::Section& s) {
    s.StartTick = mapEdge(s.StartTick);
    s.EndTick = mapEdge(s.EndTick);
    return s.StartTick >= s.EndTick;
  });
  std::erase_if(p.Chords, [&](project::ChordEvent& c) {
    // The chord's end is mapped like its start and the length follows from both: with the same
    // span, [80, 170) becomes [80, 120).
    const int64_t a = mapEdge(c.Tick), b = mapEdge(c.Tick + c.Dur);
    c.Tick = a;
    c.Dur = b - a;
    return a >= b;
  });
  auto cut = [&](auto& list) {
    dropEventsIn(list, start, end);
    for (auto& e : list)
      if (e.Tick >= end) e.Tick -= d;
    // The event that was in force at the end, moved onto the one kept at
    // tick 0, replaces it.
    for (size_t i = 1; i < list.size();)
      if (list[i].Tick == list[i - 1].Tick) list.erase(list.begin() + static_cast<std::ptrdiff_t>(i - 1));
      else ++i;
  };
  if (p.TempoMap) cut(*p.TempoMap);
  if (p.MeterMap) cut(*p.MeterMap);
  cut(p.Keys);
  // A tempo of 90 set at 110, inside [100, 150), is gone by now, so it is written again at 100.
  impose(p, start, st);
  dedupe(p);
}

// InsertTime

std::string_view InsertTime::Type() const { return "InsertTime"; }
void InsertTime::prepare(IDSource& ids) {
  // A seed already present is kept, so applying the command again starts from the same seed
  // instead of a new one.
  if (Seed.empty()) Seed = ids.New();
}
TouchSet InsertTime::touches(const Project& p) const { return allSong(p); }
Status InsertTime::check(const Project& p, const Actor& actor) {
  if (auto st = requireUser(actor, "inserting bars"); !st) return st;
  if (Bars < 1 || Bars > 256) return base::Fail(invalid("insert 1-256 bars"));
  if (At < 0 || !onBar(p, At)) return base::Fail(invalid("bars are inserted on a bar line"));
  return {};
}
Result<std::vector<Region>> InsertTime::apply(Project& p, const Actor&) {
  auto tm = project::TimeMapOf(p);
  if (!tm) return base::Fail(tm.error());
  project::MeterEvent m = tm->MeterAt(At);
  for (const auto& e : project::Items(p.MeterMap))
    if (e.Tick <= At) m = e;
  const int64_t gap = Bars * project::BarTicks(m);
  idSeq seq(Seed);
  if (auto st = insertGap(p, At, gap, seq); !st) return base::Fail(st.error());
  return songRegion(At);
}

// DeleteTime

std::string_view DeleteTime::Type() const { return "DeleteTime"; }
void DeleteTime::prepare(IDSource& ids) {
  if (Seed.empty()) Seed = ids.New();
}
TouchSet DeleteTime::touches(const Project& p) const { return allSong(p); }
Status DeleteTime::check(const Project& p, const Actor& actor) {
  if (auto st = requireUser(actor, "deleting bars"); !st) return st;
  // A start of at least 0 that lies below the end makes both ticks non-negative before the bar
  // lookups run.
  if (!(StartTick < EndTick && StartTick >= 0 && onBar(p, StartTick) && onBar(p, EndTick)))
    return base::Fail(invalid("bars are deleted between bar lines"));
  return {};
}
Result<std::vector<Region>> DeleteTime::apply(Project& p, const Actor&) {
  idSeq seq(Seed);
  removeSpan(p, StartTick, EndTick, seq);
  return songRegion(StartTick);
}

const json::Record<InsertTime>& JsonRecord(const InsertTime*) {
  static const json::Record<InsertTime> r("commands.InsertTime", {
      json::F<&InsertTime::At>("at"),
      json::F<&InsertTime::Bars>("bars"),
      json::F<&InsertTime::Seed>("seed", json::OmitEmpty),
  });
  return r;
}
const json::Record<DeleteTime>& JsonRecord(const DeleteTime*) {
  static const json::Record<DeleteTime> r("commands.DeleteTime", {
      json::F<&DeleteTime::StartTick>("startTick"),
      json::F<&DeleteTime::EndTick>("endTick"),
      json::F<&DeleteTime::Seed>("seed", json::OmitEmpty),
  });
  return r;
}

std::unique_ptr<Command> NewInsertTime() { return std::make_unique<InsertTime>(); }
std::unique_ptr<Command> NewDeleteTime() { return std::make_unique<DeleteTime>(); }

}  // namespace marbulon::commands
