// The tools that only read: the project summary for a range, measurements
// of one range, and the generator list. Each works on one snapshot taken at
// the start of the call.
#include <algorithm>

#include <fmt/format.h>

#include "internal/analysis/detect.h"
#include "internal/analysis/summary.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/project/lookup.h"
#include "internal/project/ops.h"
#include "internal/project/codec.h"
#include "internal/theory/pitch.h"
#include "internal/tools/handlers.h"
#include "internal/tools/reading.h"

namespace marbulon::tools {

namespace json = base::json;
using base::Fail;

namespace {

// Zero and empty stand for "not given": no start_bar keeps the selection's range, no end_bar means
// start_bar alone, no tracks keeps the selection's tracks, and no detail gives the summary.
struct describeIn {
  int64_t start_bar = 0, end_bar = 0;
  std::string tracks, detail;
};
// The range has no defaults here, unlike describe: a missing end_bar stays 0 and barRange refuses
// it as "1-0". Empty metrics mean stats, compare and mix.
struct analyzeIn {
  int64_t start_bar = 0, end_bar = 0;
  std::string metrics;
};
// With no fields declared, strict decoding refuses whatever argument the model sends, such as
// {"verbose":true}.
struct listInput {};

#define F json::F
// The pointer is never read; its type alone picks the overload. The record is built on the first
// call and shared afterwards, and its strings are the JSON keys the tool accepts.
const json::Record<describeIn>& JsonRecord(const describeIn*) {
  static const json::Record<describeIn> r("tools.describeInput", {F<&describeIn::start_bar>("start_bar"), F<&describeIn::end_bar>("end_bar"),
                                                                  F<&describeIn::tracks>("tracks"), F<&describeIn::detail>("detail")});
  return r;
}
const json::Record<analyzeIn>& JsonRecord(const analyzeIn*) {
  static const json::Record<analyzeIn> r("tools.analyzeInput", {F<&analyzeIn::start_bar>("start_bar"), F<&analyzeIn::end_bar>("end_bar"),
                                                                F<&analyzeIn::metrics>("metrics")});
  return r;
}
const json::Record<listInput>& JsonRecord(const listInput*) {
  static const json::Record<listInput> r("tools.listGeneratorsInput", {});
  return r;
}
#undef F

// The pieces are views into s, so the text must outlive them. Nothing is trimmed or dropped:
// "a,,b" gives three pieces with an empty one in the middle, and empty text gives one empty piece.
std::vector<std::string_view> splitComma(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t c = s.find(',', start);
    out.push_back(s.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    if (c == std::string_view::npos) return out;
    start = c + 1;
  }
}

// The notes of every pitched track in the range, track after track.
std::vector<project::Note> pitchedNotes(const project::Project& p, int64_t start, int64_t end) {
  std::vector<project::Note> out;
  for (const auto& t : p.Tracks) {
    if (project::IsDrums(t)) continue;
    auto n = project::NotesIn(t, start, end);
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// Strings appear bare, without JSON quotes, and null as <nil>. Arrays and objects fall through to
// JSON text, or to nothing if they cannot be marshalled.
std::string paramDefault(const project::JSONValue& v) {
  if (const auto* s = std::get_if<std::string>(&v.V)) return *s;
  if (const auto* d = std::get_if<double>(&v.V)) return base::FormatG(*d);
  if (const auto* b = std::get_if<bool>(&v.V)) return *b ? "true" : "false";
  if (v.IsNull()) return "<nil>";
  return json::Marshal(v).value_or("");
}

}  // namespace

std::vector<project::Section> comparisonRefs(const project::Project& p, int64_t start, int64_t end) {
  std::vector<project::Section> refs;
  // Ranges are half-open, so a section that ends exactly at start, or begins exactly at end,
  // counts as outside. For [15360, 23040) a section of 7680-15360 qualifies.
  for (const auto& s : p.Sections)
    if (s.EndTick <= start || s.StartTick >= end) refs.push_back(s);
  // Midpoints in whole ticks; sums of two valid ticks cannot overflow.
  auto dist = [mid = (start + end) / 2](const project::Section& s) {
    int64_t m = (s.StartTick + s.EndTick) / 2;
    return m > mid ? m - mid : mid - m;
  };
  std::stable_sort(refs.begin(), refs.end(), [&](const auto& a, const auto& b) { return dist(a) < dist(b); });
  // The cut comes after the sort, so that the nearest three survive and not the first three of the
  // project.
  if (refs.size() > 3) refs.resize(3);
  return refs;
}

std::string bandLine(const analysis::MixProfile& m) {
  std::string out;
  for (size_t i = 0; i < analysis::BandCount; ++i) {
    if (i) out += ", ";
    out += fmt::format("{} {}", analysis::String(static_cast<analysis::Band>(i)),
                       base::FormatSignedFixed(m.Bands[i] - m.Loudness, 0));
  }
  return out;
}

Result<std::string> describe(std::stop_token, Env& env, std::string_view input) {
  describeIn in;
  if (auto st = decode(input, in); !st) return Fail(st.error());
  auto p = env.Engine->Snapshot();
  // The arguments override a copy, so one describe call leaves the environment's selection as it
  // was.
  project::Selection sel = env.Selection;
  // An end_bar without a start_bar has no effect, since the range is replaced only when start_bar
  // is positive.
  if (in.start_bar > 0) {
    auto r = barRange(p, in.start_bar, in.end_bar == 0 ? in.start_bar : in.end_bar);
    if (!r) return Fail(r.error());
    sel.StartTick = r->first;
    sel.EndTick = r->second;
  }
  if (!in.tracks.empty()) {
    std::vector<std::string> ids;
    // Empty pieces are not skipped here: "Bass,,Keys" fails in findTrack, which also trims the
    // spaces around each name.
    for (auto piece : splitComma(in.tracks)) {
      auto t = findTrack(p, piece);
      if (!t) return Fail(t.error());
      ids.push_back((*t)->ID);
    }
    // The named tracks replace the selected ones; they are not added to them.
    sel.TrackIDs = std::move(ids);
  }
  analysis::ContextOptions opts;
  opts.Detail = in.detail.empty() ? "summary" : in.detail;
  opts.IDs = true;
  opts.Cache = env.Cache.get();
  auto ctx = analysis::RenderContext(p, sel, opts);
  if (!ctx) return Fail(ctx.error());
  return ctx->Header + ctx->Focus;
}

// Metrics run in the caller's order, and a repeated name runs again. An unknown name fails the
// whole call and drops the lines already written.
Result<std::string> analyze(std::stop_token, Env& env, std::string_view input) {
  analyzeIn in;
  if (auto st = decode(input, in); !st) return Fail(st.error());
  auto p = env.Engine->Snapshot();
  auto r = barRange(p, in.start_bar, in.end_bar);
  if (!r) return Fail(r.error());
  const auto [start, end] = *r;
  const auto tm = timeMap(p);
  std::string out = fmt::format("ANALYSIS bars {}-{}\n", in.start_bar, in.end_bar);
  // Worked out once, so that compare and mix report against the same sections in the same order.
  const auto refs = comparisonRefs(p, start, end);
  // Stands in when the environment has no estimator. The wording of the mix line depends on the
  // profile's Estimated flag, not on which of the two was used.
  static const analysis::NoteEstimator noteEstimate;
  const analysis::MixEstimator& mix = env.Mix ? *env.Mix : noteEstimate;

  // Both arms must be string_view. With a bare literal beside in.metrics the result would be a
  // temporary string, and the pieces would point into it after it was gone.
  for (auto raw : splitComma(in.metrics.empty() ? std::string_view("stats,compare,mix") : std::string_view(in.metrics))) {
    std::string_view m = base::TrimSpace(raw);
    if (m.empty()) continue;
    if (m == "stats") {
      for (const auto& t : p.Tracks) {
        auto notes = project::NotesIn(t, start, end);
        // Silent tracks still get a line, and Stats is called only with notes. Drums are included
        // here, though chords and key leave them out.
        if (notes.empty()) {
          out += fmt::format(" {}: empty\n", t.Name);
          continue;
        }
        auto s = analysis::Stats(notes, tm, start, end);
        out += fmt::format(" {}: notes={} range={}-{} vel={}±{} density={}/beat polyphony={} regularity={}\n", t.Name, s.Notes,
                           theory::NoteName(s.Low, true), theory::NoteName(s.High, true), base::FormatFixed(s.VelMean, 0),
                           base::FormatFixed(s.VelSD, 0), base::FormatFixed(s.Density, 2), base::FormatFixed(s.Polyphony, 1),
                           base::FormatFixed(s.Regularity, 2));
      }
    } else if (m == "compare") {
      if (refs.empty()) {
        out += " compare: no related sections to compare with\n";
        continue;
      }
      auto cur = analysis::Profile(p, tm, start, end);
      for (const auto& s : refs) {
        auto ref = analysis::Profile(p, tm, s.StartTick, s.EndTick);
        // A reference without notes has density 0, so the change is reported as 0 percent instead
        // of dividing by zero. Otherwise 0.5 against 0.25 gives +100.
        double pct = ref.Density > 0 ? (cur.Density - ref.Density) / ref.Density * 100 : 0;
        // The differences are range minus reference: a plus sign means that the analysed bars are
        // denser, higher, louder or use more instruments than the named section.
        out += fmt::format(" vs {}: density {}%, register {} semitones, dynamics {} vel, instruments {:+d}\n", s.Name,
                           base::FormatSignedFixed(pct, 0), base::FormatSignedFixed(cur.MeanPitch - ref.MeanPitch, 1),
                           base::FormatSignedFixed(cur.VelMean - ref.VelMean, 1), cur.Instruments - ref.Instruments);
      }
    } else if (m == "mix") {
      auto prof = mix.Mix(p, tm, start, end);
      out += fmt::format(" mix ({}, dB rel. to loudness): {}\n", prof.Estimated ? "estimated from notes" : "rendered audio",
                         bandLine(prof));
      for (const auto& s : refs) out += fmt::format("   {}: {}\n", s.Name, bandLine(mix.Mix(p, tm, s.StartTick, s.EndTick)));
    } else if (m == "chords") {
      auto notes = pitchedNotes(p, start, end);
      // pitchedNotes returns one track after another, so the merged list is put in order before
      // chords are detected. The key metric passes its notes on unsorted.
      project::SortNotes(notes);
      std::string list;
      for (const auto& c : analysis::DetectChords(notes, tm, start, end, analysis::WindowHalfBar, std::nullopt)) {
        if (!list.empty()) list += " ";
        list += c.Symbol + "@" + project::String(tm.Position(c.Tick)) + (c.Low ? "?" : "");
      }
      out += " detected chords (?=low confidence): " + list + "\n";
    } else if (m == "key") {
      auto [k, ok] = analysis::DetectKey(pitchedNotes(p, start, end));
      if (!ok) {
        out += " detected key: no pitched notes\n";
        continue;
      }
      out += fmt::format(" detected key: {} (confidence {}, runner-up {})\n", k.Key.String(), base::FormatFixed(k.Confidence, 2),
                         k.RunnerUp.String());
    } else {
      // Quotes the untrimmed piece, so the model sees its own spelling. Matching is
      // case-sensitive: "stats, Stats" fails on " Stats".
      return Fail(fmt::format("unknown metric {} (use stats, compare, mix, chords, key)", base::Quote(raw)));
    }
  }
  return out;
}

Result<std::string> listGenerators(std::stop_token, Env& env, std::string_view input) {
  listInput in;
  if (auto st = decode(input, in); !st) return Fail(st.error());
  // The input is decoded first, so a malformed call gets the input error even when there is no
  // registry.
  if (!env.Registry) return Fail("list_generators " + std::string(kNotInBuild));
  std::string out;
  for (const auto& name : env.Registry->Names()) {
    auto g = env.Registry->Get(name);
    if (!g) continue;
    out += fmt::format("{} v{}:", (*g)->Name(), (*g)->Version());
    // The schema's properties map keeps its names sorted.
    for (const auto& [pname, prm] : (*g)->Schema().Properties) {
      std::string type;
      // Listed values win over limits and print as "a|b". A numeric range appears only when both
      // limits are set; with just one, the plain type is shown.
      if (!prm.Enum.empty()) {
        for (const auto& e : prm.Enum) type += (type.empty() ? "" : "|") + e;
      } else if (prm.Minimum && prm.Maximum) {
        type = fmt::format("{} {}-{}", prm.Type, base::FormatG(*prm.Minimum), base::FormatG(*prm.Maximum));
      } else {
        type = prm.Type;
      }
      out += fmt::format(" {}={} (default {});", pname, type, paramDefault(prm.Default));
    }
    out += "\n";
  }
  return out;
}

}  // namespace marbulon::tools
