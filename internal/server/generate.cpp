/*
 * Serves requests by reading a snapshot of the project and, for the POST routes, building one
 * command that goes through submit; the reply takes its revision from the entry that comes back. A
 * failed step writes its error and returns, so nothing after it runs. RecordCommand does the real
 * work of a take from its arguments alone, needing no workspace. generateRoutes binds the handlers
 * to their paths and gives the two generator routes one shared registry.
 */
#include "internal/server/generate.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "internal/analysis/summary.h"
#include "internal/base/num.h"
#include "internal/commands/variant_kinds.h"
#include "internal/generators/generator.h"
#include "internal/project/bend.h"
#include "internal/project/codec.h"
#include "internal/project/lookup.h"
#include "internal/project/ops.h"
#include "internal/server/schedule.h"

namespace marbulon::server {

namespace json = base::json;
using project::Project;

// The argument only selects the overload by its type and is never read, so a null pointer will do.
// The table is a local static, built once on the first call.
const json::Record<RecordedNote>& JsonRecord(const RecordedNote*) {
  static const json::Record<RecordedNote> r("server.RecordedNote", {
      json::F<&RecordedNote::t>("t"),
      json::F<&RecordedNote::dur>("dur"),
      json::F<&RecordedNote::pitch>("pitch"),
      json::F<&RecordedNote::vel>("vel"),
  });
  return r;
}

const json::Record<WheelMove>& JsonRecord(const WheelMove*) {
  static const json::Record<WheelMove> r("server.WheelMove", {
      json::F<&WheelMove::t>("t"),
      json::F<&WheelMove::v>("v"),
  });
  return r;
}

const json::Record<recordReq>& JsonRecord(const recordReq*) {
  static const json::Record<recordReq> r("server.recordReq", {
      json::F<&recordReq::trackId>("trackId"),
      json::F<&recordReq::startTick>("startTick"),
      json::F<&recordReq::notes>("notes"),
      json::F<&recordReq::pedal>("pedal", json::OmitEmpty),
      json::F<&recordReq::wheel>("wheel", json::OmitEmpty),
      json::F<&recordReq::quantize>("quantize"),
      json::F<&recordReq::length>("length", json::OmitEmpty),
      json::F<&recordReq::mode>("mode", json::OmitEmpty),
  });
  return r;
}

namespace {

// Zero in seed or count stands for a value not given and is replaced in postGenerate, so a client
// can't ask for seed 0 itself.
struct generateReq {
  project::Slot slot;
  std::string generator;
  std::map<std::string, project::JSONValue> params;
  int64_t seed = 0;
  int64_t count = 0;
};

const json::Record<generateReq>& JsonRecord(const generateReq*) {
  static const json::Record<generateReq> r("server.generateReq", {
      json::F<&generateReq::slot>("slot"),
      json::F<&generateReq::generator>("generator"),
      json::F<&generateReq::params>("params", json::OmitEmpty),
      json::F<&generateReq::seed>("seed"),
      json::F<&generateReq::count>("count"),
  });
  return r;
}

struct quantizeReq {
  std::string clipId;
  std::vector<std::string> clipIds;
  int64_t grid = 0;
  double strength = 0;
  int64_t startTick = 0, endTick = 0;
  int64_t baseRev = 0;
};

const json::Record<quantizeReq>& JsonRecord(const quantizeReq*) {
  static const json::Record<quantizeReq> r("server.quantizeReq", {
      json::F<&quantizeReq::clipId>("clipId", json::OmitEmpty),
      json::F<&quantizeReq::clipIds>("clipIds", json::OmitEmpty),
      json::F<&quantizeReq::grid>("grid"),
      json::F<&quantizeReq::strength>("strength"),
      json::F<&quantizeReq::startTick>("startTick", json::OmitEmpty),
      json::F<&quantizeReq::endTick>("endTick", json::OmitEmpty),
      json::F<&quantizeReq::baseRev>("baseRev"),
  });
  return r;
}

void getContext(workspace& ws, Request& req, Response& res) {
  Project p = ws.e->Snapshot();
  project::Selection sel{req.QueryAll("track"), queryInt(req.Query("start")), queryInt(req.Query("end")), {}};
  analysis::ContextOptions opts;
  opts.IDs = true;
  opts.Cache = ws.analysis.get();
  auto ctx = analysis::RenderContext(p, sel, opts);
  if (!ctx) return writeErr(res, ctx.error());
  res.status = 200;
  res.header.Set("Cache-Control", "no-store");
  res.header.Set("Content-Type", "text/plain; charset=utf-8");
  res.body = ctx->Header + ctx->Focus;
}

void writeSchema(json::Writer& w, const generators::ParamSchema& s) {
  w.BeginObject();
  w.Key("type");
  w.String(s.Type);
  w.Key("properties");
  w.BeginObject();
  for (const auto& [name, p] : s.Properties) {  // sorted by name
    w.Key(name);
    w.BeginObject();
    w.Key("type");
    w.String(p.Type);
    w.Key("description");
    w.String(p.Description);
    if (!p.Enum.empty()) {
      w.Key("enum");
      json::Encode(w, p.Enum);
    }
    // This tests whether a bound is set, not its value, so a minimum of 0 is still written.
    if (p.Minimum) {
      w.Key("minimum");
      json::Encode(w, *p.Minimum);
    }
    if (p.Maximum) {
      w.Key("maximum");
      json::Encode(w, *p.Maximum);
    }
    w.Key("default");
    json::Encode(w, p.Default);
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
}

void getGenerators(const generators::Registry& reg, Response& res) {
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (const std::string& name : reg.Names()) {
    const generators::Generator* g = *reg.Get(name);
    w.BeginObject();
    w.Key("name");
    w.String(g->Name());
    w.Key("version");
    w.String(g->Version());
    w.Key("schema");
    writeSchema(w, g->Schema());
    w.EndObject();
  }
  w.EndArray();
  writeJSONText(res, 200, std::move(out));
}

void postGenerate(const generators::Registry& reg, workspace& ws, Request& req, Response& res) {
  generateReq body;
  if (auto st = readJSON(req, body); !st) return writeErr(res, st.error());
  if (body.count == 0) body.count = 3;
  Project p = ws.e->Snapshot();
  // This has to come before the call below, which moves p away. As the revision goes into the
  // seed, the same request is seeded differently after a change to the project.
  if (body.seed == 0) body.seed = derivedSeed(p.Rev, body.slot);
  generators::RawParams raw(body.params.begin(), body.params.end());
  auto cmd = reg.Propose({}, std::move(p), body.slot, body.generator, raw, body.seed, body.count);
  if (!cmd) return writeErr(res, cmd.error());
  auto entry = ws.submit(commands::kGenerator, -1, *cmd);
  if (!entry) return writeErr(res, entry.error());
  const auto* staged = dynamic_cast<const commands::StageVariants*>((*entry)->Env.Cmd.get());
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("rev");
  w.Int((*entry)->Rev);
  w.Key("variants");
  if (staged) json::Encode(w, staged->Variants);
  else w.Null();
  w.EndObject();
  writeJSONText(res, 200, std::move(out));
}

void postRecord(workspace& ws, Request& req, Response& res) {
  recordReq body;
  if (auto st = readJSON(req, body); !st) return writeErr(res, st.error());
  Project p = ws.e->Snapshot();
  auto cmd = RecordCommand(p, body);
  if (!cmd) return writeErr(res, cmd.error());
  auto entry = ws.submit(commands::kUser, -1, *cmd);
  if (!entry) return writeErr(res, entry.error());
  // RecordCommand leaves ClipID unset, so the id is read after submit, from the command held by
  // the entry.
  const auto* rec = dynamic_cast<const commands::RecordClip*>((*entry)->Env.Cmd.get());
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("rev");
  w.Int((*entry)->Rev);
  w.Key("clipId");
  w.String(rec ? rec->ClipID : "");
  w.EndObject();
  writeJSONText(res, 200, std::move(out));
}

void postQuantize(workspace& ws, Request& req, Response& res) {
  quantizeReq body;
  if (auto st = readJSON(req, body); !st) return writeErr(res, st.error());
  auto cmd = std::make_shared<commands::Quantize>();
  cmd->ClipIDs = std::move(body.clipIds);
  if (!body.clipId.empty()) cmd->ClipIDs.push_back(std::move(body.clipId));
  cmd->Grid = body.grid;
  cmd->Strength = body.strength;
  cmd->StartTick = body.startTick;
  cmd->EndTick = body.endTick;
  // The client's own base revision is passed on, unlike the -1 of generate and record, so a
  // quantize based on an outdated view is refused as stale.
  auto entry = ws.submit(commands::kUser, body.baseRev, cmd);
  if (!entry) return writeErr(res, entry.error());
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("rev");
  w.Int((*entry)->Rev);
  w.EndObject();
  writeJSONText(res, 200, std::move(out));
}

// Half away from zero, to three decimals.
double round3(double v) { return std::round(v * 1000) / 1000; }

bool inTakeRange(double s) { return std::isfinite(s) && std::fabs(s) <= kRecordSecondsLimit; }

}  // namespace

// For revision 12 and the slot t1 from 0 to 3840 the hashed text is "12 {t1 0 3840}"; the doubled
// braces in the format are literal ones. The shift clears the top bit, so the signed result can't
// be negative.
int64_t derivedSeed(int64_t rev, const project::Slot& slot) {
  const std::string text = fmt::format("{} {{{} {} {}}}", rev, slot.TrackID, slot.StartTick, slot.EndTick);
  return static_cast<int64_t>(trackSeed(text) >> 1);
}

// Checks the times, turns the notes into tick spans to find the clip's bounds, then builds notes,
// bends and pedal relative to the clip's start. Only notes and length decide the bounds; pedal and
// wheel never lengthen the clip.
base::Result<std::shared_ptr<commands::RecordClip>> RecordCommand(const Project& p, const recordReq& req) {
  if (req.notes.empty()) return base::Fail("no notes were recorded (is the armed track receiving MIDI?)");
  auto tm = project::TimeMapOf(p);
  if (!tm) return base::Fail(tm.error());
  // Client-sent times reach tick arithmetic: keep every sum far from wrapping.
  if (req.startTick < -kRecordTickLimit || req.startTick > kRecordTickLimit)
    return base::Fail(fmt::format("record: start tick {} is out of range", req.startTick));
  // Sums are checked too, since two times within range can add up past it: 80000 + 80000 seconds
  // is over the limit of 86400.
  bool sane = inTakeRange(req.length);
  for (const auto& n : req.notes) sane = sane && inTakeRange(n.t) && inTakeRange(n.dur) && inTakeRange(n.t + n.dur);
  for (const auto& n : req.pedal) sane = sane && inTakeRange(n.t) && inTakeRange(n.dur) && inTakeRange(n.t + n.dur);
  for (const auto& m : req.wheel) sane = sane && inTakeRange(m.t) && std::isfinite(m.v);
  if (!sane) return base::Fail("record: times must be finite and within 24 hours of the take's start");

  // Take times are added in seconds and only then converted, so tempo changes during the take are
  // followed. At 120 bpm and 960 ticks a beat, start tick 7680 is 4 s, and a note at 0.5 s lands
  // on tick 8640.
  const double base = tm->Seconds(req.startTick);
  struct On {
    int64_t on, off;
  };
  std::vector<On> spans;
  spans.reserve(req.notes.size());
  int64_t minOn = std::numeric_limits<int64_t>::max(), maxOff = std::numeric_limits<int64_t>::min();
  for (const auto& n : req.notes) {
    const int64_t on = tm->Tick(base + n.t);
    int64_t off = tm->Tick(base + n.t + n.dur);
    // A note shorter than a tick, or with a negative duration, still gets one tick.
    if (off <= on) off = on + 1;
    spans.push_back({on, off});
    minOn = std::min(minOn, on);
    maxOff = std::max(maxOff, off);
  }
  int64_t start;
  if (req.length > 0) {
    // With a length given, the clip keeps the bar where recording began even if the playing starts
    // later; without one it starts at the bar of the earliest note, but not before tick 0.
    start = tm->BarStart(tm->BarIndex(req.startTick));
    maxOff = std::max(maxOff, tm->Tick(base + req.length));
  } else {
    start = minOn < 0 ? 0 : tm->BarStart(tm->BarIndex(minOn));
  }
  // Subtracting 1 keeps a note that ends exactly on a bar line from adding an empty bar: with bars
  // of 3840 ticks, a maxOff of 7680 looks up tick 7679, and end stays 7680.
  const int64_t end = tm->BarStart(tm->BarIndex(maxOff - 1) + 1);

  std::vector<project::WheelPoint> wheel;
  double tolerance = 0;
  if (!req.wheel.empty()) {
    auto [track, _] = project::FindTrack(p, req.trackId);
    // Wheel positions are scaled to semitones by the track's bend range; a missing track or a
    // range below 1 counts as 2.
    const double range = track && track->BendRange >= 1 ? static_cast<double>(track->BendRange) : 2;
    for (const auto& m : req.wheel) wheel.push_back({m.t, std::clamp(m.v, -1.0, 1.0) * range});
    std::stable_sort(wheel.begin(), wheel.end(),
                     [](const project::WheelPoint& a, const project::WheelPoint& b) { return a.T < b.T; });
    // One percent of the range, but at least 0.05: a range of 2 gives 0.05, a range of 12 gives
    // 0.12.
    tolerance = std::max(0.05, 0.01 * range);
  }

  auto cmd = std::make_shared<commands::RecordClip>();
  cmd->TrackID = req.trackId;
  cmd->Start = start;
  cmd->Len = end - start;
  for (size_t i = 0; i < req.notes.size(); ++i) {
    const auto& rn = req.notes[i];
    const auto [on, off] = spans[i];
    // A note that begins before the clip is dropped whole, even if it rings into it, as its tick
    // would be negative.
    if (on < start) continue;
    project::Note n{on - start, off - on, rn.pitch, std::clamp<int64_t>(rn.vel, 1, 127), {}};
    if (!wheel.empty()) {
      std::vector<project::BendPoint> bend;
      // Fitted points count seconds from the note's onset, so they go through the time map and are
      // then made relative to the note's own tick.
      for (const auto& fp : project::FitBend(wheel, rn.t, rn.t + rn.dur, 0.005, 0.04, tolerance))
        bend.push_back({tm->Tick(base + rn.t + fp.T) - on, round3(fp.D)});
      n.Bend = project::TidyBend(bend);
    }
    cmd->Notes.push_back(std::move(n));
  }
  // Sorting comes after quantizing, because quantizing changes the ticks.
  if (req.quantize > 0) cmd->Notes = project::Quantize(cmd->Notes, req.quantize, cmd->Len, 1.0);
  project::SortNotes(cmd->Notes);
  std::vector<project::Span> pedal;
  for (const auto& pd : req.pedal) {
    const int64_t down = tm->Tick(base + pd.t);
    const int64_t up = std::max(tm->Tick(base + pd.t + pd.dur), down + 1);
    pedal.push_back({down - start, up - down});
  }
  cmd->Pedal = project::TidySpans(pedal, cmd->Len);
  // Only an empty mode is filled in; another value is passed on unchecked, and an unknown one is
  // refused on submit.
  cmd->Mode = req.mode.empty() ? "replace" : req.mode;
  return cmd;
}

void generateRoutes(Router& r, const std::function<Handler(WorkspaceHandler)>& with,
                    const std::function<Handler(WorkspaceHandler)>& shared) {
  // Both lambdas below hold this pointer by value, so the registry lives as long as the handlers
  // do.
  std::shared_ptr<const generators::Registry> reg = generators::NewRegistry();
  r.Handle("GET /api/context", with(getContext));
  r.Handle("GET /api/generators", shared([reg](workspace&, Request&, Response& res) { getGenerators(*reg, res); }));
  r.Handle("POST /api/generate",
           with([reg](workspace& ws, Request& req, Response& res) { postGenerate(*reg, ws, req, res); }));
  r.Handle("POST /api/record", with(postRecord));
  r.Handle("POST /api/quantize", with(postQuantize));
}

}  // namespace marbulon::server
