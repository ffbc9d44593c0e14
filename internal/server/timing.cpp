/*
 * Writes a project's timing as one JSON object: ticks per quarter note, the bars with their start
 * tick and meter, and the tempo events with the second each falls on. Positions come from the
 * project's TimeMap, the tempo events from the project itself.
 */
#include <algorithm>

#include "internal/project/timemap.h"
#include "internal/server/server.h"

namespace marbulon::server {

namespace json = base::json;

void writeTiming(json::Writer& w, const project::Project& p) {
  auto tmr = project::TimeMapOf(p);
  w.BeginObject();
  w.Key("ppq");
  w.Int(project::TicksPerQuarter);
  if (!tmr) {
    // The engine keeps its project valid, so this is never reached in
    // practice; an empty grid is still a well-formed reply.
    w.Key("bars");
    w.BeginArray();
    w.EndArray();
    w.Key("tempo");
    w.BeginArray();
    w.EndArray();
    w.EndObject();
    return;
  }
  const project::TimeMap& tm = *tmr;
  int64_t end = 0;
  for (const auto& s : p.Sections) end = std::max(end, s.EndTick);
  for (const auto& c : p.Chords) end = std::max(end, c.Tick + c.Dur);
  for (const auto& t : p.Tracks)
    for (const auto& c : t.Clips) end = std::max(end, c.Start + c.Len);
  // The grid runs past the content: if that ends in bar index 60, last is 77. One tick is taken
  // off end so that content stopping exactly on a bar line counts for the bar before. The loop
  // includes last, so at least 65 bars are written.
  const int64_t last = std::max<int64_t>(tm.BarIndex(std::max<int64_t>(end - 1, 0)) + 17, 64);
  w.Key("bars");
  w.BeginArray();
  for (int64_t i = 0; i <= last; ++i) {
    const int64_t tick = tm.BarStart(i);
    const auto m = tm.MeterAt(tick);
    w.BeginObject();
    w.Key("tick");
    w.Int(tick);
    w.Key("num");
    w.Int(m.Num);
    w.Key("den");
    w.Int(m.Den);
    w.EndObject();
  }
  w.EndArray();
  w.Key("tempo");
  w.BeginArray();
  const auto tempos = project::Items(p.TempoMap);
  for (size_t i = 0; i < tempos.size(); ++i) {
    const auto& t = tempos[i];
    w.BeginObject();
    w.Key("tick");
    w.Int(t.Tick);
    w.Key("sec");
    w.Double(tm.Seconds(t.Tick));
    w.Key("bpm");
    w.Double(t.BPM);
    if (t.Ramp && i + 1 < tempos.size()) {
      const auto& n = tempos[i + 1];
      // Slope in BPM per tick: 120 to 140 over 960 ticks gives about 0.0208.
      const double k = (n.BPM - t.BPM) / double(n.Tick - t.Tick);
      if (k != 0) {
        w.Key("k");
        w.Double(k);
      }
    }
    if (t.Ramp) {
      w.Key("ramp");
      w.Bool(true);
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

}  // namespace marbulon::server
