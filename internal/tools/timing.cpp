// The tools that change how material is played and where it sits in time:
// the sustain pedal, stretching MIDI clips and lining recordings up with
// another track. They reach the user's own recordings, so each asks for
// its own words in the user's latest message, and none touches a locked
// clip.
#include <algorithm>
#include <limits>

#include <re2/re2.h>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/commands/clip_kinds.h"
#include "internal/commands/stretch_kinds.h"
#include "internal/project/lookup.h"
#include "internal/tools/handlers.h"

namespace marbulon::tools {

namespace json = base::json;
using base::Fail;

namespace {

const re2::RE2& alignRe() {
  static const re2::RE2 re(R"(\b(align\w*|tight\w*|line\w* up|sync\w*|lock\w* (in|up)|double\w*|timing)\b)");
  return re;
}
const re2::RE2& pedalRe() {
  static const re2::RE2 re(R"(\b(pedal\w*|sustain\w*|damper\w*)\b)");
  return re;
}
const re2::RE2& stretchRe() {
  static const re2::RE2 re(R"(\b(stretch\w*|halve|half|double\w*|twice|tempo|bpm|speed|slow\w*|fast\w*|time)\b)");
  return re;
}

struct pedalIn {
  std::string track, mode;
  int64_t start_bar = 0, end_bar = 0;
};
struct stretchIn {
  double factor = 0;
  std::string tracks;
  int64_t start_bar = 0, end_bar = 0, anchor_bar = 0;
};
struct alignIn {
  std::string track, to;
};

#define F json::F
const json::Record<pedalIn>& JsonRecord(const pedalIn*) {
  static const json::Record<pedalIn> r("tools.setPedalInput", {F<&pedalIn::track>("track"), F<&pedalIn::mode>("mode"),
                                                               F<&pedalIn::start_bar>("start_bar"), F<&pedalIn::end_bar>("end_bar")});
  return r;
}
const json::Record<stretchIn>& JsonRecord(const stretchIn*) {
  static const json::Record<stretchIn> r("tools.stretchMidiInput",
                                         {F<&stretchIn::factor>("factor"), F<&stretchIn::tracks>("tracks"), F<&stretchIn::start_bar>("start_bar"),
                                          F<&stretchIn::end_bar>("end_bar"), F<&stretchIn::anchor_bar>("anchor_bar")});
  return r;
}
const json::Record<alignIn>& JsonRecord(const alignIn*) {
  static const json::Record<alignIn> r("tools.alignVocalsInput", {F<&alignIn::track>("track"), F<&alignIn::to>("to")});
  return r;
}
#undef F

// The tick where 1-based bar n ends (the next bar's start), refused where
// the time map can no longer tell bars apart.
Result<int64_t> barEnd(const project::TimeMap& tm, int64_t n) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t t = n < kMax ? tm.BarStart(n) : kMax;
  if (t == kMax) return Fail(fmt::format("bar {} is out of range", n));
  return t;
}

std::string barText(const project::TimeMap& tm, int64_t start, int64_t end) {
  return fmt::format("bars {}-{}", tm.BarIndex(start) + 1, tm.BarIndex(end - 1) + 1);
}

bool isAudio(const project::Clip& c) { return !c.AudioRef.empty(); }

}  // namespace

Result<std::string> setPedal(std::stop_token, Env& env, std::string_view input) {
  pedalIn in;
  if (auto st = decode(input, in); !st) return Fail(st.error());
  auto p = env.Engine->Snapshot();
  auto t = findTrack(p, in.track);
  if (!t) return Fail(t.error());
  const project::Track& track = **t;
  const auto tm = timeMap(p);

  int64_t rs = 0;
  if (in.start_bar >= 1) {
    auto s = atBar(p, in.start_bar);
    if (!s) return Fail(s.error());
    rs = *s;
  }
  int64_t re = 0;
  for (const auto& c : track.Clips) re = std::max(re, c.Start + c.Len);
  if (in.end_bar > 0) {
    if (in.end_bar < in.start_bar) return Fail(fmt::format("end_bar {} is before start_bar {}", in.end_bar, in.start_bar));
    auto e = barEnd(tm, in.end_bar);
    if (!e) return Fail(e.error());
    re = std::min(re, *e);
  }
  const std::string none = fmt::format("{} has no MIDI clips in that range", track.Name);
  if (rs >= re) return Fail(none);

  std::string mode = in.mode;
  std::vector<int64_t> points{rs};
  if (mode == "chords") {
    for (const auto& ch : project::ChordsIn(p, rs, re))
      if (ch.Tick > rs) points.push_back(ch.Tick);
    if (points.size() == 1) mode = "bars";
  } else if (mode != "hold" && mode != "off" && mode != "bars") {
    return Fail(fmt::format("unknown mode {} (chords, bars, hold or off)", base::Quote(in.mode)));
  }
  if (mode == "bars")
    for (int64_t b = tm.BarIndex(rs) + 1;; ++b) {
      int64_t s = tm.BarStart(b);
      if (s >= re) break;
      points.push_back(s);
    }

  // Lifted at each point, down again a 32nd note later.
  constexpr int64_t kLift = 120;
  std::vector<project::Span> spans;  // song ticks
  if (mode != "off") {
    size_t n = mode == "hold" ? 1 : points.size();
    for (size_t i = 0; i < n; ++i) {
      int64_t down = points[i] + kLift;
      int64_t up = i + 1 < n ? points[i + 1] : re;
      if (up > down) spans.push_back({down, up - down});
    }
  }

  struct edit {
    std::string id;
    std::vector<project::Span> pedal;
  };
  std::vector<edit> edits;
  std::vector<std::string> locked;
  bool human = false;
  for (const auto& c : track.Clips) {
    int64_t cs = c.Start, ce = c.Start + c.Len;
    if (isAudio(c) || c.Pending || cs >= re || ce <= rs) continue;
    if (c.Locked) {
      locked.push_back(barText(tm, cs, ce));
      continue;
    }
    human = human || c.Origin == project::OriginHuman;
    std::vector<project::Span> kept;
    const int64_t relS = rs - cs, relE = re - cs;
    for (const auto& sp : c.Pedal) {
      int64_t a = sp.Tick, b = sp.Tick + sp.Dur;
      if (std::min(b, relS) > a) kept.push_back({a, std::min(b, relS) - a});
      if (b > std::max(a, relE)) kept.push_back({std::max(a, relE), b - std::max(a, relE)});
    }
    for (const auto& sp : spans) {
      int64_t a = std::max(sp.Tick, cs), b = std::min(sp.Tick + sp.Dur, ce);
      if (b > a) kept.push_back({a - cs, b - a});
    }
    edits.push_back({c.ID, project::TidySpans(kept, c.Len)});
  }
  if (!locked.empty())
    return Fail(fmt::format("{}'s clips at {} are locked: ask the user to unlock them, or pedal other bars", track.Name,
                            join(locked, ", ")));
  if (human && !asked(env.LastUserMessage, pedalRe()))
    return Fail("these clips were recorded by the user: change their pedal only when their latest message asks for it; ask first");
  if (edits.empty()) return Fail(none);

  int64_t rev = 0;
  for (auto& e : edits) {
    auto cmd = std::make_shared<commands::SetPedal>();
    cmd->ClipID = e.id;
    cmd->Pedal = std::move(e.pedal);
    auto r = env.submit(cmd);
    if (!r) return Fail(r.error());
    rev = (*r)->Rev;
  }
  std::string bars = barText(tm, rs, re);
  if (mode == "off") return fmt::format("took the pedal off {}, {} (rev {})", track.Name, bars, rev);
  return fmt::format("pedalled {}, {}: {}, {} hold(s) (rev {})", track.Name, bars, mode, spans.size(), rev);
}

Result<std::string> stretchMidi(std::stop_token, Env& env, std::string_view input) {
  stretchIn in;
  if (auto st = decode(input, in); !st) return Fail(st.error());
  auto p = env.Engine->Snapshot();
  const auto tm = timeMap(p);
  int64_t rs = 0;
  if (in.start_bar >= 1) {
    auto s = atBar(p, in.start_bar);
    if (!s) return Fail(s.error());
    rs = *s;
  }
  int64_t re = std::numeric_limits<int64_t>::max();
  if (in.end_bar >= 1) {
    if (in.end_bar < in.start_bar) return Fail(fmt::format("end_bar {} is before start_bar {}", in.end_bar, in.start_bar));
    auto e = barEnd(tm, in.end_bar);
    if (!e) return Fail(e.error());
    re = *e;
  }
  int64_t anchor = rs;
  if (in.anchor_bar >= 1) {
    auto a = atBar(p, in.anchor_bar);
    if (!a) return Fail(a.error());
    anchor = *a;
  }

  std::vector<const project::Track*> chosen;
  std::string_view list = base::TrimSpace(in.tracks);
  if (list.empty() || base::EqualFold(list, "all")) {
    for (const auto& t : p.Tracks) chosen.push_back(&t);
  } else {
    for (;;) {
      size_t c = list.find(',');
      auto t = findTrack(p, list.substr(0, c));
      if (!t) return Fail(t.error());
      chosen.push_back(*t);
      if (c == std::string_view::npos) break;
      list.remove_prefix(c + 1);
    }
  }

  std::vector<std::string> ids, summary, locked;
  int64_t audio = 0;
  bool human = false;
  for (const auto* t : chosen) {
    int64_t n = 0;
    for (const auto& c : t->Clips) {
      if (c.Start < rs || c.Start >= re || c.Pending) continue;
      if (isAudio(c)) {
        ++audio;
        continue;
      }
      human = human || c.Origin == project::OriginHuman;
      if (c.Locked) {
        locked.push_back(t->Name + " " + barText(tm, c.Start, c.Start + c.Len));
        continue;
      }
      ids.push_back(c.ID);
      ++n;
    }
    if (n > 0) summary.push_back(fmt::format("{} {}", t->Name, n));
  }
  if (human && !asked(env.LastUserMessage, stretchRe()))
    return Fail(
        "some of these clips were recorded by the user: stretch them only when their latest message asks for a timing "
        "change; ask first");
  if (!locked.empty())
    return Fail(fmt::format(
        "these clips are locked, so you can't stretch them: {}. Ask the user to unlock them (right-click the clip \u2192 "
        "Unlock), or stretch other tracks only",
        join(locked, ", ")));
  if (ids.empty()) return Fail("no MIDI clips start in that range on those tracks");

  auto cmd = std::make_shared<commands::StretchClips>();
  cmd->ClipIDs = std::move(ids);
  cmd->Factor = in.factor;
  cmd->Anchor = anchor;
  auto e = env.submit(cmd);
  if (!e) return Fail(e.error());
  std::string out = fmt::format("stretched \u00d7{} from bar {}: {} (rev {})", base::FormatG(in.factor),
                                std::max({in.anchor_bar, in.start_bar, int64_t{1}}), join(summary, ", "), (*e)->Rev);
  if (audio > 0) out += fmt::format("; {} audio clip(s) left as they are (audio doesn't stretch)", audio);
  return out + ". Sections, chords and automation weren't moved: say so if they should be.";
}

Result<std::string> alignVocals(std::stop_token, Env& env, std::string_view input) {
  alignIn in;
  if (auto st = decode(input, in); !st) return Fail(st.error());
  if (!env.Align) return Fail("aligning needs the project's recordings, which aren't available here");
  if (!asked(env.LastUserMessage, alignRe()))
    return Fail("aligning changes the user's recordings: do it only when their latest message asks for it; ask first");
  auto p = env.Engine->Snapshot();
  auto t = findTrack(p, in.track);
  if (!t) return Fail(t.error());
  auto ref = findTrack(p, in.to);
  if (!ref) return Fail(ref.error());
  if ((*t)->ID == (*ref)->ID) return Fail("pick a different reference track");

  std::vector<std::string> reasons;
  int64_t aligned = 0, rev = 0;
  for (const auto& c : (*t)->Clips) {
    if (!isAudio(c)) continue;
    if (c.Locked) {
      reasons.push_back("a locked clip");
      continue;
    }
    auto tune = env.Align(c.ID, (*ref)->ID);
    if (!tune) {
      reasons.push_back(tune.error().message());
      continue;
    }
    auto cmd = std::make_shared<commands::SetTune>();
    cmd->ClipID = c.ID;
    cmd->Notes = tune->Notes;
    cmd->Sounds = tune->Sounds;
    auto e = env.submit(cmd);
    if (!e) return Fail(e.error());
    rev = (*e)->Rev;
    ++aligned;
  }
  if (aligned == 0) return Fail(fmt::format("nothing aligned ({})", join(reasons, "; ")));
  std::string out = fmt::format("aligned {} clip(s) of {} to {} (rev {})", aligned, (*t)->Name, (*ref)->Name, rev);
  if (!reasons.empty()) out += "; skipped: " + join(reasons, "; ");
  return out + ". The user can fine-tune in the track view (Notes mode: drag notes left/right) or undo.";
}

}  // namespace marbulon::tools
