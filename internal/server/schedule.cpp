/*
 * Turns a project into a flat playback schedule and serves it, along with clipboard copies, over
 * HTTP. BuildSchedule settles the tick range first, then walks the tracks to collect pedal, notes,
 * bends and audio, and finishes with clicks and keys; times are converted through one TimeMap. The
 * schedule route runs it inside View and keeps the last encoded reply in the workspace, guarded by
 * scheduleMu and keyed by revision, range and variant. The JsonRecord functions fix the field
 * names and say which empty fields are left out.
 */
#include "internal/server/schedule.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/commands/errors.h"
#include "internal/commands/range_kinds.h"
#include "internal/dsp/catalog.h"
#include "internal/midi/feel.h"
#include "internal/project/codec.h"
#include "internal/project/lookup.h"
#include "internal/project/ops.h"
#include "internal/server/history.h"
#include "internal/server/server.h"
#include "internal/tune/tuned.h"

namespace marbulon::server {

namespace json = base::json;
using project::Project;
using project::TimeMap;

// The unnamed pointer only selects the overload by type and is not read. The record is a
// function-local static, built once on the first call.
const json::Record<ScheduleAudio>& JsonRecord(const ScheduleAudio*) {
  static const json::Record<ScheduleAudio> r("server.ScheduleAudio", {
      json::F<&ScheduleAudio::Asset>("asset"),
      json::F<&ScheduleAudio::Start>("start"),
      json::F<&ScheduleAudio::Offset>("offset"),
      json::F<&ScheduleAudio::Dur>("dur"),
      json::F<&ScheduleAudio::Gain>("gain"),
      json::F<&ScheduleAudio::Pitch>("pitch", json::OmitEmpty),
  });
  return r;
}

const json::Record<ScheduleAuto>& JsonRecord(const ScheduleAuto*) {
  static const json::Record<ScheduleAuto> r("server.ScheduleAuto", {
      json::F<&ScheduleAuto::Target>("target"),
      json::F<&ScheduleAuto::Points>("points"),
  });
  return r;
}

const json::Record<ScheduleTrack>& JsonRecord(const ScheduleTrack*) {
  static const json::Record<ScheduleTrack> r("server.ScheduleTrack", {
      json::F<&ScheduleTrack::ID>("id"),
      json::F<&ScheduleTrack::Role>("role"),
      json::F<&ScheduleTrack::Program>("program"),
      json::F<&ScheduleTrack::Volume>("volume"),
      json::F<&ScheduleTrack::Pan>("pan"),
      json::F<&ScheduleTrack::Audible>("audible"),
      json::F<&ScheduleTrack::Notes>("notes"),
      json::F<&ScheduleTrack::Pedal>("pedal", json::OmitEmpty),
      json::F<&ScheduleTrack::Bends>("bends", json::OmitEmpty),
      json::F<&ScheduleTrack::Audio>("audio", json::OmitEmpty),
      json::F<&ScheduleTrack::Chain>("chain", json::OmitEmpty),
      json::F<&ScheduleTrack::Auto>("auto", json::OmitEmpty),
  });
  return r;
}

const json::Record<Schedule>& JsonRecord(const Schedule*) {
  static const json::Record<Schedule> r("server.Schedule", {
      json::F<&Schedule::Rev>("rev"),
      json::F<&Schedule::StartSec>("startSec"),
      json::F<&Schedule::EndSec>("endSec"),
      json::F<&Schedule::Tracks>("tracks"),
      json::F<&Schedule::Clicks>("clicks"),
      json::F<&Schedule::MasterChain>("masterChain", json::OmitEmpty),
      json::F<&Schedule::MasterAuto>("masterAuto", json::OmitEmpty),
      json::F<&Schedule::Keys>("keys", json::OmitEmpty),
  });
  return r;
}

namespace {

// To the microsecond (or the sixth decimal), halves away from zero.
double round6(double v) { return std::round(v * 1e6) / 1e6; }

// The largest end of anything placed in the song.
int64_t songEnd(const Project& p) {
  // Starting from 0 means an empty project ends at tick 0, never at a negative one.
  int64_t end = 0;
  for (const auto& s : p.Sections) end = std::max(end, s.EndTick);
  for (const auto& c : p.Chords) end = std::max(end, c.Tick + c.Dur);
  for (const auto& t : p.Tracks)
    for (const auto& c : t.Clips) end = std::max(end, project::End(c));
  return end;
}

bool isBus(const project::Track& t) { return t.Input == project::InputBus; }

// Mute beats solo. Solo is judged separately among buses and among other tracks: a soloed bus
// silences the other buses but leaves instrument tracks audible, and the reverse.
bool audible(const Project& p, const project::Track& t) {
  if (t.Mix.Mute) return false;
  for (const auto& o : p.Tracks)
    if (o.Mix.Solo && isBus(o) == isBus(t)) return t.Mix.Solo;
  return true;
}

}  // namespace

// The same hash as MIDI export's, so playback and export humanize alike.
uint64_t trackSeed(std::string_view text) { return midi::seedFor(text); }

std::vector<ScheduleAuto> scheduleAuto(const std::vector<project::AutomationLane>& lanes, const TimeMap& tm) {
  std::vector<ScheduleAuto> out;
  for (const auto& l : lanes) {
    // Points is optional, so its presence is tested before it is dereferenced. Lanes kept here are
    // written in full, not cut to the schedule's range.
    if (l.Off || !l.Points || l.Points->empty()) continue;
    ScheduleAuto a{l.Target, {}};
    a.Points.reserve(l.Points->size() * 2);
    for (const auto& pt : *l.Points) {
      a.Points.push_back(round6(tm.Seconds(pt.Tick)));
      a.Points.push_back(pt.Value);
    }
    out.push_back(std::move(a));
  }
  return out;
}

base::Result<Schedule> BuildSchedule(const Project& p, int64_t a, int64_t b, std::string_view v) {
  auto tmr = project::TimeMapOf(p);
  if (!tmr) return base::Fail(tmr.error());
  const TimeMap& tm = *tmr;

  // A range far outside the song would have the metronome loop run over
  // billions of bars under the lock, and a + one bar could overflow. Both
  // limits are bar starts the time map reaches without overflow; the song
  // is bounded, so the upper one is too.
  const int64_t end = songEnd(p);
  const int64_t lo = tm.BarStart(-kScheduleSlackBars);
  // With 3840-tick bars and a song ending at tick 7680, BarIndex gives 2, so the upper limit is
  // the start of bar 1027.
  const int64_t hi = tm.BarStart(tm.BarIndex(end) + 1 + kScheduleSlackBars);
  auto refuse = [&] {
    return base::Fail(fmt::format("schedule range {}-{} reaches more than {} bars outside the song", a, b,
                                  kScheduleSlackBars));
  };
  // This must come before the end is derived below, because a + one bar would overflow for a start
  // near the top of int64_t. The end is tested only for a proper range, since an inverted one is
  // thrown away.
  if (a < lo || a > hi) return refuse();
  if (a < b && b > hi) return refuse();
  // BarStart(1) is the length of the first bar. The start is kept as given: on an empty project
  // 7680 to 100 becomes 7680 to 11520.
  if (a >= b) b = std::max(end, a + tm.BarStart(1));

  Schedule s;
  s.Rev = p.Rev;
  s.StartSec = tm.Seconds(a);
  s.EndSec = tm.Seconds(b);

  bool found = false;
  // One buffer serves all tracks to save allocations, so it is cleared at the start of each.
  std::vector<project::Note> kept;
  s.Tracks.reserve(p.Tracks.size());
  for (const auto& t : p.Tracks) {
    ScheduleTrack st;
    kept.clear();
    for (const auto& c : t.Clips) {
      const int64_t cEnd = project::End(c);
      // Both ranges are half-open: a clip that ends exactly at a, or starts at b, does not
      // overlap.
      const bool overlaps = c.Start < b && a < cEnd;
      if (overlaps)
        for (const auto& sp : c.Pedal) {
          // Spans are relative to the clip and are clamped to the range. For a clip at 960, a span
          // at 2400 lasting 2000 runs from 3360 to 5360; with b at 3840 it ends at 3840. Spans
          // wholly outside come out empty or inverted and are dropped.
          const int64_t down = std::max(c.Start + sp.Tick, a);
          const int64_t up = std::min(c.Start + sp.Tick + sp.Dur, b);
          if (down < up) {
            st.Pedal.push_back(round6(tm.Seconds(down)));
            st.Pedal.push_back(round6(tm.Seconds(up)));
          }
        }
      const std::vector<project::Note>* notes = &c.Notes;
      if (!v.empty())
        for (const auto& var : c.Variants)
          if (var.ID == v) {
            // A variant without notes plays as silence, not as the clip's own notes. The empty
            // list is static because the pointer is used after this block ends.
            static const std::vector<project::Note> none;
            notes = var.Notes ? &*var.Notes : &none;
            found = true;
          }
      // Skipping only after the variant lookup lets a variant on a clip outside the range count as
      // found, so it does not cause a not-found error.
      if (!overlaps) continue;
      for (const auto& n : *notes) {
        const int64_t tick = c.Start + n.Tick;
        // A note is chosen by its start alone: one that begins before a is dropped even if it
        // would still sound inside the range.
        if (tick < a || tick >= b) continue;
        project::Note k = n;
        k.Tick = tick;
        if (k.Dur > b - tick) k.Dur = b - tick;
        kept.push_back(std::move(k));
      }
    }
    // Clips are appended in their stored order and may overlap in time, so the merged notes are
    // sorted before the groove is applied. Seeding from the track id makes the same track humanize
    // the same way on each build.
    project::SortNotes(kept);
    const auto baked = midi::BakeFeel(kept, t.Feel.SwingGrid, trackSeed(t.ID), t.Feel.Swing, t.Feel.Humanize);

    st.ID = t.ID;
    st.Role = project::Part(t);
    st.Program = t.Instrument.Program;
    st.Volume = t.Mix.Volume;
    st.Pan = t.Mix.Pan;
    st.Audible = audible(p, t);
    st.Notes.reserve(baked.size() * 4);
    // Bends refer to notes by this index, so the quadruples in Notes must stay in the order of
    // baked.
    for (size_t j = 0; j < baked.size(); ++j) {
      const auto& n = baked[j];
      const double at = tm.Seconds(n.Tick);
      st.Notes.push_back(round6(at));
      // The length is the difference of two absolute times, so a tempo change inside the note is
      // counted. It is taken from the unrounded start and rounded once.
      st.Notes.push_back(round6(tm.Seconds(n.Tick + n.Dur) - at));
      st.Notes.push_back(static_cast<double>(n.Pitch));
      st.Notes.push_back(static_cast<double>(n.Vel));
      for (const auto& bp : n.Bend) {
        st.Bends.push_back(static_cast<double>(j));
        st.Bends.push_back(round6(tm.Seconds(n.Tick + bp.T) - at));
        st.Bends.push_back(round6(bp.D));
      }
    }
    for (const auto& c : t.Clips) {
      // Audio clips that overlap are described whole, so Start may lie before the schedule's
      // StartSec and Dur may run past its end.
      if (c.AudioRef.empty() || !(c.Start < b && a < project::End(c))) continue;
      ScheduleAudio au;
      au.Asset = c.AudioRef;
      // An empty id means there is no tuned render to name, and the clip's own asset stays.
      if (std::string id = tune::TunedID(c.AudioRef, c.Tune); !id.empty()) au.Asset = std::move(id);
      const double at = tm.Seconds(c.Start);
      au.Start = round6(at);
      au.Offset = round6(c.AudioOffset);
      au.Dur = round6(tm.Seconds(project::End(c)) - at);
      // Decibels become a linear factor: -6 dB gives 10^(-0.3), written as 0.501187.
      au.Gain = round6(std::pow(10.0, c.GainDB / 20));
      au.Pitch = c.Pitch;
      st.Audio.push_back(std::move(au));
    }
    st.Chain = t.Chain;
    st.Auto = scheduleAuto(t.Automation, tm);
    s.Tracks.push_back(std::move(st));
  }
  s.MasterChain = p.MasterChain;
  s.MasterAuto = scheduleAuto(p.MasterAutomation, tm);

  // Only after the walk over all clips is it known that no clip has the variant.
  if (!v.empty() && !found)
    return base::Fail(base::Error::Wrap(commands::ErrNotFound().message() + ": variant " + base::Quote(v),
                                        {commands::ErrNotFound()}));

  std::vector<double> clicks;
  // The first bar may begin before a, and the tick test below drops its early beats. With a at 960
  // in 4/4, the first click is the second beat, without accent.
  for (int64_t bar = tm.BarIndex(a);; ++bar) {
    const int64_t start = tm.BarStart(bar);
    if (start >= b) break;
    const auto m = tm.MeterAt(start);
    const int64_t beat = project::BeatTicks(m.Den);
    for (int64_t i = 0; i < m.Num; ++i) {
      const int64_t tick = start + i * beat;
      if (a <= tick && tick < b) {
        clicks.push_back(round6(tm.Seconds(tick)));
        clicks.push_back(i == 0 ? 1 : 0);
      }
    }
  }
  // A range between two beats, such as 1 to 959 in 4/4, has no clicks and leaves the optional
  // unset.
  if (!clicks.empty()) s.Clicks = std::move(clicks);

  s.Keys.reserve(p.Keys.size() * 3);
  // All keys are listed whatever the range, so one set earlier and still in force is present.
  // Their times are not rounded.
  for (const auto& k : p.Keys) {
    const auto [tonic, mode] = dsp::host::SongKeyAt(p, k.Tick);
    s.Keys.push_back(tm.Seconds(k.Tick));
    s.Keys.push_back(static_cast<double>(tonic));
    s.Keys.push_back(static_cast<double>(mode));
  }
  return s;
}

// ---------------------------------------------------------------------------
// Routes

namespace {

struct copyReq {
  std::vector<std::string> trackIds;
  int64_t start = 0;
  int64_t end = 0;
  std::vector<std::string> clipIds;
};
const json::Record<copyReq>& JsonRecord(const copyReq*) {
  static const json::Record<copyReq> r("server.copyReq", {
      json::F<&copyReq::trackIds>("trackIds"),
      json::F<&copyReq::start>("start"),
      json::F<&copyReq::end>("end"),
      json::F<&copyReq::clipIds>("clipIds"),
  });
  return r;
}

}  // namespace

void Server::scheduleRoutes() {
  router_.Handle("GET /api/schedule", with([](workspace& ws, Request& req, Response& res) {
    const int64_t a = queryInt(req.Query("start")), b = queryInt(req.Query("end"));
    const std::string variant = req.Query("variant");
    std::optional<base::Result<Schedule>> s;
    std::string key;
    std::shared_ptr<const std::string> cached;
    ws.e->View([&](const Project& p) {
      // The revision is read in the same View as the build, so key and content belong together.
      // The variant is free text and comes last: the numbers before it hold no spaces, so two
      // different requests cannot share a key.
      key = fmt::format("{} {} {} {}", p.Rev, a, b, variant);
      {
        std::lock_guard l(ws.scheduleMu);
        if (ws.scheduleReply && ws.scheduleKey == key) cached = ws.scheduleReply;
      }
      // scheduleMu is not held while building. Two requests that miss together may both build, and
      // the later one to finish replaces the entry.
      if (!cached) s = BuildSchedule(p, a, b, variant);
    });
    if (!cached) {
      // s is set whenever cached is null, so the dereference holds. Failures return before the
      // store and are not kept.
      if (!*s) return writeErr(res, s->error());
      // Encoded after the lock is released: the schedule owns its copies.
      auto text = base::json::Marshal(**s);
      if (!text) return writeErr(res, text.error());
      text->push_back('\n');
      // The text is immutable and shared, so a reply still being sent keeps its copy when a newer
      // one takes over the entry.
      cached = std::make_shared<const std::string>(std::move(*text));
      std::lock_guard l(ws.scheduleMu);
      ws.scheduleKey = key;
      ws.scheduleReply = cached;
    }
    res.status = 200;
    res.header.Set("Cache-Control", "no-store");
    res.header.Set("Content-Type", "application/json");
    res.shared = std::move(cached);
  }));
  router_.Handle("POST /api/clips/copy", with([](workspace& ws, Request& req, Response& res) {
    copyReq body;
    if (auto st = readJSON(req, body); !st) return writeErr(res, st.error());
    std::optional<base::Result<commands::ClipCopy>> cc;
    ws.e->View([&](const Project& p) {
      // Clip ids take precedence: when there are any, the track ids and the range in the body are
      // ignored.
      cc = body.clipIds.empty() ? commands::CopyRange(p, body.trackIds, body.start, body.end)
                                : commands::CopyClips(p, body.clipIds);
    });
    if (!*cc) return writeErr(res, cc->error());
    writeJSON(res, 200, **cc);
  }));
}

}  // namespace marbulon::server
