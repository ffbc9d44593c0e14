#include "internal/project/validate.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/num.h"
#include "internal/project/ops.h"
#include "internal/project/routing.h"
#include "internal/project/timemap.h"

namespace marbulon::project {

using base::FormatG;
using base::QuoteShort;
using base::Short;

const base::Error& ErrInvalidProject() {
  static const base::Error e = base::Error::New("invalid project");
  return e;
}

std::string ValidationError::Message() const {
  if (Problems.size() == 1) return "invalid project: " + Problems.front();
  std::string out = fmt::format("invalid project ({} problems): ", Problems.size());
  for (size_t i = 0; i < Problems.size(); i++) {
    if (i > 0) out += "; ";
    out += Problems[i];
  }
  return out;
}

bool ValidationError::Is(const base::Error& target) const { return target.SameAs(ErrInvalidProject()); }

namespace {
// 1 to max bytes, none of them a control character.
bool idText(std::string_view id, size_t max) {
  if (id.empty() || id.size() > max) return false;
  return std::none_of(id.begin(), id.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}
}  // namespace

bool ValidID(std::string_view id) { return idText(id, MaxIDBytes); }

bool ValidTonic(std::string_view t) {
  if (t.empty() || t[0] < 'A' || t[0] > 'G') return false;
  std::string_view acc = t.substr(1);
  return acc.empty() || acc == "#" || acc == "b" || acc == "##" || acc == "bb";
}

namespace detail {

void Validator::RegisterID(const std::string& id, const std::string& label) {
  if (id.empty()) {
    Problem(label + ": empty id");
    return;
  }
  if (!ValidID(id)) {
    Problem(fmt::format("{}: id {} must be 1-{} bytes without control characters", label, QuoteShort(id), MaxIDBytes));
    return;
  }
  auto [it, fresh] = ids_.try_emplace(id, label);
  if (!fresh) Problem(fmt::format("{}: id {} already used by {}", label, QuoteShort(id), it->second));
}

}  // namespace detail

namespace {

using detail::Validator;
using base::EndsAfter;
using base::FitsAfter;

// "not from lo to hi": NaN breaks it.
bool NotIn(double v, double lo, double hi) { return !(v >= lo && v <= hi); }
// "outside lo to hi": NaN passes.
bool Outside(double v, double lo, double hi) { return v < lo || v > hi; }

// The bound on a stored name; `what` names the field in the problem.
void NameRules(Validator& v, const std::string& label, std::string_view name, size_t max = MaxNameBytes,
               std::string_view what = "name") {
  if (name.size() > max) v.Problem(fmt::format("{}: {} must be 1-{} characters", label, what, max));
  if (name.find('\0') != std::string_view::npos) v.Problem(fmt::format("{}: {} must not contain a NUL byte", label, what));
}

constexpr int64_t MaxLayers = 8;
constexpr int64_t MaxLanes = 64;
constexpr int64_t MaxPoints = 4096;
constexpr int64_t MaxBendPoints = 256;
constexpr int64_t MaxBendSemis = 48;
constexpr int64_t MaxBendRange = 48;
constexpr size_t MaxTuneNotes = 20000;
constexpr size_t MaxTuneBends = 2000;
constexpr double TuneSlack = 1e-9;
constexpr double MinEdgeGap = 0.004;

// Every walk over bars (the timing grid, schedules, summaries, exports)
// runs to the end of the content, so the content must end within the first
// MaxBars bars. Ends are summed with checked arithmetic: a sum past the
// int64 range is past the last bar too.
class Reach {
 public:
  explicit Reach(const TimeMap* tm) : tm_(tm), last_(tm ? tm->BarStart(MaxBars) : 0) {}

  // False, with a problem for the label, when start + a + b lies past the
  // end of the last bar. Without a time map (already a problem) every end
  // passes.
  bool Check(Validator& v, const std::string& label, int64_t start, int64_t a, int64_t b = 0) const {
    if (!tm_) return true;
    auto end = base::CheckedAdd(start, a);
    if (end) end = base::CheckedAdd(*end, b);
    if (end && *end <= last_) return true;
    if (end)
      v.Problem(fmt::format("{}: content ends at bar {}, past the last bar {}", label, tm_->BarIndex(*end - 1) + 1, MaxBars));
    else
      v.Problem(fmt::format("{}: content ends past the largest tick, past the last bar {}", label, MaxBars));
    return false;
  }

  // False, with a problem for the label, when an event of the maps (tempo,
  // meter, key) lies past the end of the last bar: walks that run to the
  // last event would run past it too.
  bool CheckAt(Validator& v, const std::string& label, int64_t tick) const {
    if (!tm_ || tick <= last_) return true;
    v.Problem(fmt::format("{}: tick {} is past the last bar {}", label, tick, MaxBars));
    return false;
  }

 private:
  const TimeMap* tm_;
  int64_t last_;
};

void PluginRules(Validator& v, const PluginRef& p, const std::string& label) {
  if (p.Format != "vst3") v.Problem(fmt::format("{}: unknown plugin format {}", label, QuoteShort(p.Format)));
  if (p.ID.empty() || p.Path.empty()) v.Problem(label + ": a plugin needs its id and path");
}

void InstrumentRules(Validator& v, const InstrumentRef& in, const std::string& label) {
  if (IsSet(in.Plugin)) PluginRules(v, in.Plugin, label);
  if (in.Program < 0 || in.Program > 127) v.Problem(fmt::format("{}: program {} out of range 0-127", label, in.Program));
  if (NotIn(in.GainDB, -60, 12)) v.Problem(fmt::format("{}: gain {} dB out of range -60..12", label, FormatG(in.GainDB)));
  int64_t high = in.KeyHigh == 0 ? 127 : in.KeyHigh;
  if (in.KeyLow < 0 || high > 127 || high < in.KeyLow)
    v.Problem(fmt::format("{}: key range {}-{} invalid", label, in.KeyLow, high));
  if (in.Transpose < -48 || in.Transpose > 48)
    v.Problem(fmt::format("{}: transpose {} out of range -48..48", label, in.Transpose));
  if (std::string_view(in.Patch).starts_with("sf:") && !SoundFont(in).OK)
    v.Problem(fmt::format("{}: SoundFont patch {} is not sf:<library>:<bank>:<program>", label, QuoteShort(in.Patch)));
}

void DeviceRules(Validator& v, const std::vector<Device>& chain, const std::string& owner) {
  for (size_t i = 0; i < chain.size(); i++) {
    const Device& d = chain[i];
    std::string label = fmt::format("{} chain[{}] ({})", owner, i, Short(d.Kind));
    v.RegisterID(d.ID, label);
    if (d.Kind.empty()) v.Problem(label + ": empty device kind");
    if (d.Kind == "plugin")
      PluginRules(v, d.Plugin, label);
    else if (IsSet(d.Plugin))
      v.Problem(label + ": only plugin devices name a plugin");
    for (const auto& [name, value] : d.Params)
      if (!std::isfinite(value)) v.Problem(fmt::format("{}: param {} is not a finite number", label, name));
  }
}

void AutomationRules(Validator& v, const Reach& reach, const std::vector<AutomationLane>& lanes,
                     const std::string& owner, const std::vector<Device>& chain, const std::vector<Send>& sends,
                     bool master) {
  if (static_cast<int64_t>(lanes.size()) > MaxLanes)
    v.Problem(fmt::format("{}: {} automation lanes (max {})", owner, lanes.size(), MaxLanes));
  for (size_t i = 0; i < lanes.size(); i++) {
    const AutomationLane& l = lanes[i];
    std::string label = fmt::format("{} automation[{}] ({})", owner, i, Short(l.Target));
    v.RegisterID(l.ID, label);
    for (size_t k = 0; k < i; k++)
      if (lanes[k].Target == l.Target) {
        v.Problem(label + ": duplicate target");
        break;
      }
    double lo = -std::numeric_limits<double>::infinity(), hi = std::numeric_limits<double>::infinity();
    if (l.Target == "pan") {
      lo = -1, hi = 1;
    } else if (l.Target == "volume") {
      lo = 0, hi = 2;
    } else if (auto send = SendTarget(l)) {
      lo = -60, hi = 6;
      bool found = std::any_of(sends.begin(), sends.end(), [&](const Send& s) { return s.ID == *send; });
      if (!found) v.Problem(label + ": no such send on this track");
    } else {
      auto dt = DeviceTarget(l);
      bool found = dt && std::any_of(chain.begin(), chain.end(), [&](const Device& d) { return d.ID == dt->Device; });
      if (!found) v.Problem(label + ": target must be volume, pan, or a device parameter of this chain");
    }
    if (master && (l.Target == "volume" || l.Target == "pan"))
      v.Problem(label + ": the master has no volume/pan to automate");
    auto points = Items(l.Points);
    if (static_cast<int64_t>(points.size()) > MaxPoints)
      v.Problem(fmt::format("{}: {} points (max {})", label, points.size(), MaxPoints));
    for (size_t k = 0; k < points.size(); k++) {
      const AutoPoint& pt = points[k];
      if (pt.Tick < 0 || (k > 0 && pt.Tick < points[k - 1].Tick)) {
        v.Problem(label + ": points must be in time order from tick 0");
        break;
      }
      if (!std::isfinite(pt.Value) || pt.Value < lo || pt.Value > hi) {
        v.Problem(fmt::format("{}: point {} value {} out of range", label, k, FormatG(pt.Value)));
        break;
      }
      if (!reach.Check(v, fmt::format("{} point {}", label, k), pt.Tick, 0)) break;
    }
  }
}

// `start` is the clip's start: bend points may lie past the note's end, so
// each is held to the last bar on its own.
void NoteRules(Validator& v, const Reach& reach, std::span<const Note> notes, int64_t start, int64_t length,
               const std::string& label) {
  for (size_t j = 0; j < notes.size(); j++) {
    const Note& n = notes[j];
    // Compared without forming tick + dur, which may overflow for input
    // from outside.
    const bool inside = !(n.Tick < 0 || n.Tick >= length || n.Dur < 1 || n.Dur > length - n.Tick);
    if (!inside)
      v.Problem(fmt::format("{} notes[{}]: span tick={} dur={} outside clip length {}", label, j, n.Tick, n.Dur, length));
    if (n.Pitch < 0 || n.Pitch > 127) v.Problem(fmt::format("{} notes[{}]: pitch {} out of range 0-127", label, j, n.Pitch));
    if (n.Vel < 1 || n.Vel > 127) v.Problem(fmt::format("{} notes[{}]: velocity {} out of range 1-127", label, j, n.Vel));
    if (static_cast<int64_t>(n.Bend.size()) > MaxBendPoints)
      v.Problem(fmt::format("{} notes[{}]: {} bend points (at most {})", label, j, n.Bend.size(), MaxBendPoints));
    for (size_t i = 0; i < n.Bend.size(); i++) {
      const BendPoint& b = n.Bend[i];
      if (b.T < 0 || (i > 0 && b.T <= n.Bend[i - 1].T))
        v.Problem(fmt::format("{} notes[{}] bend[{}]: t={} not after the point before (or negative)", label, j, i, b.T));
      if (NotIn(b.D, -MaxBendSemis, MaxBendSemis))
        v.Problem(fmt::format("{} notes[{}] bend[{}]: d={} out of range (at most \u00b1{} semitones)", label, j, i,
                              FormatG(b.D), MaxBendSemis));
    }
    // The note's own end lies inside the clip, which is held to the last bar;
    // its last bend point (the furthest, when they are in order) may not be.
    if (inside && !n.Bend.empty())
      reach.Check(v, fmt::format("{} notes[{}] bend[{}]", label, j, n.Bend.size() - 1), start, n.Tick, n.Bend.back().T);
  }
}

bool TuneNoteInvalid(const TuneNote& n, const TuneNote* prev) {
  if (n.Start < 0 || !(n.Start < n.End)) return true;
  if (std::isnan(n.Start + n.End + n.Pitch + n.Shift + n.Flatten + n.Drift + n.Mod + n.Gain + n.DStart + n.DEnd))
    return true;
  if (Outside(n.Shift, -24, 24) || Outside(n.Flatten, 0, 1) || Outside(n.Pitch, 0, 127) || Outside(n.Drift, 0, 1) ||
      Outside(n.Mod, -1, 2))
    return true;
  if (n.Line) {
    auto [a, b] = *n.Line;
    if (std::isnan(a + b) || std::fabs(a) > 12 || std::fabs(b) > 12) return true;
  }
  if (Outside(n.Gain, -60, 12)) return true;
  if (n.Bends.size() > MaxTuneBends) return true;
  if (prev && n.Start < prev->End - TuneSlack) return true;
  for (size_t i = 0; i < n.Bends.size(); i++) {
    const TuneBend& b = n.Bends[i];
    if (std::isnan(b.T + b.D) || Outside(b.D, -12, 12) || b.T < n.Start - TuneSlack || b.T > n.End + TuneSlack) return true;
    if (i > 0 && b.T < n.Bends[i - 1].T) return true;
  }
  return false;
}

bool TuneSoundInvalid(const TuneNote& s, const TuneNote* prev) {
  if (s.Start < 0 || !(s.Start < s.End)) return true;
  if (std::isnan(s.Start + s.End + s.Gain + s.DStart + s.DEnd)) return true;
  if (s.Pitch != 0 || s.Shift != 0) return true;
  if (Outside(s.Gain, -60, 12)) return true;
  if (prev && s.Start < prev->End - TuneSlack) return true;
  return false;
}

void TuneRules(Validator& v, const Clip& c, const std::string& label) {
  const Tune& tune = *c.Tune;
  auto notes = Items(tune.Notes);
  const auto& sounds = tune.Sounds;
  if (c.AudioRef.empty()) v.Problem(label + ": pitch edits need an audio clip");
  if (notes.size() > MaxTuneNotes) v.Problem(label + ": too many tuned notes");
  if (sounds.size() > MaxTuneNotes) v.Problem(label + ": too many tuned sounds");
  for (size_t i = 0; i < notes.size(); i++) {
    if (TuneNoteInvalid(notes[i], i > 0 ? &notes[i - 1] : nullptr)) {
      v.Problem(fmt::format(
          "{}: tune note {} invalid (times must be ordered and non-overlapping, shift \u00b124, drift 0-1, mod -1..2, "
          "line \u00b112 st, gain -60..12 dB, bends \u00b112 st inside the note)",
          label, i));
      return;
    }
  }
  for (size_t j = 0; j < sounds.size(); j++) {
    if (TuneSoundInvalid(sounds[j], j > 0 ? &sounds[j - 1] : nullptr)) {
      v.Problem(fmt::format("{}: tune sound {} invalid (ordered, non-overlapping; only gain, mute and timing)", label, j));
      return;
    }
  }
  struct Edge {
    double at, moved;
  };
  std::vector<Edge> edges;
  edges.reserve(2 * (notes.size() + sounds.size()));
  auto add = [&](const TuneNote& n) {
    edges.push_back({n.Start, n.Start + n.DStart});
    edges.push_back({n.End, n.End + n.DEnd});
  };
  for (const auto& n : notes) add(n);
  for (const auto& s : sounds) add(s);
  std::stable_sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.at < b.at; });
  for (size_t i = 0; i < edges.size(); i++) {
    const Edge& e = edges[i];
    bool broken = e.moved < 0;
    if (!broken && i > 0) {
      const Edge& p = edges[i - 1];
      broken = e.at - p.at > TuneSlack && e.moved <= p.moved + MinEdgeGap;
    }
    if (broken) {
      v.Problem(fmt::format("{}: tune time edits must keep notes and sounds in order (edge at {} s moved to {} s)", label,
                            base::FormatFixed(e.at, 3), base::FormatFixed(e.moved, 3)));
      return;
    }
  }
}

void ClipRules(Validator& v, const Reach& reach, const Project& p, const Clip& c, const Clip* prev,
               const std::string& label) {
  if (c.Tune) TuneRules(v, c, label);
  v.RegisterID(c.ID, label);
  if (c.Start < 0 || c.Len < 1)
    v.Problem(fmt::format("{}: invalid span start={} len={}", label, c.Start, c.Len));
  else
    reach.Check(v, label, c.Start, c.Len);
  if (prev && EndsAfter(prev->Start, prev->Len, c.Start))
    v.Problem(label + ": overlaps or is out of order with previous clip");
  if (!ValidOrigin(c.Origin)) v.Problem(fmt::format("{}: invalid origin {}", label, QuoteShort(c.Origin)));
  if (c.Origin == OriginGenerated && !c.Pending && !c.Provenance) v.Problem(label + ": generated clip has no provenance");
  if (c.Pending && !c.Notes.empty()) v.Problem(label + ": pending clip must not have committed notes");
  if (!c.AudioRef.empty() && !p.Assets.contains(c.AudioRef))
    v.Problem(fmt::format("{}: audioRef {} not in assets", label, QuoteShort(c.AudioRef)));
  if (!(c.AudioOffset >= 0)) v.Problem(label + ": negative audio offset");
  if (NotIn(c.GainDB, -96, 24)) v.Problem(fmt::format("{}: gain {} dB out of range -96..24", label, FormatG(c.GainDB)));
  if (NotIn(c.Pitch, -24, 24)) v.Problem(fmt::format("{}: pitch {} out of range -24..24 semitones", label, FormatG(c.Pitch)));
  NoteRules(v, reach, c.Notes, c.Start, c.Len, label);
  for (size_t k = 0; k < c.Pedal.size(); k++) {
    const Span& s = c.Pedal[k];
    bool ok = s.Tick >= 0 && s.Dur > 0 && FitsAfter(s.Tick, s.Dur, c.Len);
    if (ok && k > 0) ok = !EndsAfter(c.Pedal[k - 1].Tick, c.Pedal[k - 1].Dur, s.Tick);
    if (!ok)
      v.Problem(fmt::format("{} pedal[{}]: span tick={} dur={} outside clip length {} or overlapping the one before", label,
                            k, s.Tick, s.Dur, c.Len));
  }
  if (!c.Pedal.empty() && !c.AudioRef.empty()) v.Problem(label + ": an audio clip has no sustain pedal");
  for (size_t i = 0; i < c.Variants.size(); i++) {
    const Variant& var = c.Variants[i];
    std::string vl = fmt::format("{} variants[{}]", label, i);
    v.RegisterID(var.ID, vl);
    NoteRules(v, reach, Items(var.Notes), c.Start, c.Len, vl);
  }
}

void TrackRules(Validator& v, const Reach& reach, const Project& p, const Track& t, const std::string& label) {
  if (t.Name.empty()) v.Problem(label + ": empty name");
  NameRules(v, label, t.Name);
  routing(v, p, t, label);
  if (!(t.Input.empty() || t.Input == InputAudio || t.Input == InputBus))
    v.Problem(fmt::format("{}: invalid input {}", label, QuoteShort(t.Input)));
  if (t.BendRange < 0 || t.BendRange > MaxBendRange)
    v.Problem(fmt::format("{}: bend range {} out of range 0-{} semitones", label, t.BendRange, MaxBendRange));
  DeviceRules(v, t.Chain, label);
  AutomationRules(v, reach, t.Automation, label, t.Chain, t.Sends, false);
  if (!t.Role.empty() && !ValidRole(t.Role)) v.Problem(fmt::format("{}: invalid role {}", label, QuoteShort(t.Role)));
  InstrumentRules(v, t.Instrument, label + " instrument");
  if (static_cast<int64_t>(t.Layers.size()) > MaxLayers)
    v.Problem(fmt::format("{}: {} instrument layers (max {})", label, t.Layers.size(), MaxLayers));
  for (size_t i = 0; i < t.Layers.size(); i++) {
    std::string ll = fmt::format("{} layers[{}]", label, i);
    v.RegisterID(t.Layers[i].ID, ll);
    InstrumentRules(v, t.Layers[i], ll);
  }
  if (NotIn(t.Mix.Volume, 0, 2)) v.Problem(fmt::format("{}: volume {} out of range 0-2", label, FormatG(t.Mix.Volume)));
  if (NotIn(t.Mix.Pan, -1, 1)) v.Problem(fmt::format("{}: pan {} out of range -1..1", label, FormatG(t.Mix.Pan)));
  if (Outside(t.Feel.Swing, 0, 1) || Outside(t.Feel.Humanize, 0, 1) || t.Feel.SwingGrid < 0)
    v.Problem(label + ": feel out of range (swing and humanize must be 0-1)");
  for (size_t k = 0; k < t.Clips.size(); k++)
    ClipRules(v, reach, p, t.Clips[k], k > 0 ? &t.Clips[k - 1] : nullptr, fmt::format("{} clips[{}]", label, k));
}

void GroupRules(Validator& v, const Project& p) {
  for (size_t i = 0; i < p.Groups.size(); i++) {
    const Group& g = p.Groups[i];
    std::string label = fmt::format("groups[{}] ({})", i, Short(g.Name));
    v.RegisterID(g.ID, label);
    if (g.Name.empty() || g.Name.size() > MaxNameBytes) v.Problem(label + ": name must be 1-80 characters");
    if (g.Name.find('\0') != std::string::npos) v.Problem(label + ": name must not contain a NUL byte");
    if (!ValidColor(g.Color)) v.Problem(fmt::format("{}: color {} is not #rrggbb", label, QuoteShort(g.Color)));
    int64_t count = 0, first = -1, last = -1;
    for (size_t k = 0; k < p.Tracks.size(); k++) {
      if (p.Tracks[k].Group != g.ID) continue;
      if (first < 0) first = static_cast<int64_t>(k);
      last = static_cast<int64_t>(k);
      count++;
    }
    if (count == 0)
      v.Problem(label + ": has no tracks");
    else if (count != last - first + 1)
      v.Problem(label + ": its tracks are not next to each other");
  }
  for (size_t k = 0; k < p.Tracks.size(); k++) {
    const Track& t = p.Tracks[k];
    if (!t.Group.empty() && !FindGroup(p, t.Group).first)
      v.Problem(fmt::format("tracks[{}] ({}): unknown group {}", k, Short(t.Name), QuoteShort(t.Group)));
    if (!ValidColor(t.Color)) v.Problem(fmt::format("tracks[{}] ({}): color {} is not #rrggbb", k, Short(t.Name), QuoteShort(t.Color)));
  }
}

}  // namespace

base::Status Validate(const Project* pp) {
  Validator v;
  if (!pp) {
    v.Problem("project is nil");
  } else {
    const Project& p = *pp;
    if (p.Schema != SchemaVersion)
      v.Problem(fmt::format("schema: unsupported version {} (want {})", p.Schema, SchemaVersion));
    if (p.Rev < 0) v.Problem(fmt::format("rev: negative ({})", p.Rev));
    auto tm = NewTimeMap(p.TempoMap, p.MeterMap);
    if (!tm) v.Problem("timing: " + tm.error().message());
    const Reach reach(tm ? &*tm : nullptr);
    auto tempos = Items(p.TempoMap);
    for (size_t i = 0; i < tempos.size(); i++) {
      if (tempos[i].BPM > 999) v.Problem(fmt::format("tempoMap[{}]: bpm {} above 999", i, FormatG(tempos[i].BPM)));
      reach.CheckAt(v, fmt::format("tempoMap[{}]", i), tempos[i].Tick);
    }
    auto meters = Items(p.MeterMap);
    for (size_t i = 0; i < meters.size(); i++) reach.CheckAt(v, fmt::format("meterMap[{}]", i), meters[i].Tick);

    for (size_t i = 0; i < p.Keys.size(); i++) {
      const KeyEvent& k = p.Keys[i];
      std::string label = fmt::format("keys[{}]", i);
      if (i == 0 && k.Tick != 0) v.Problem(label + ": first key must be at tick 0");
      if (i > 0 && k.Tick <= p.Keys[i - 1].Tick) v.Problem(fmt::format("{}: tick {} not after previous key", label, k.Tick));
      reach.CheckAt(v, label, k.Tick);
      if (!ValidTonic(k.Tonic)) v.Problem(fmt::format("{}: invalid tonic {}", label, QuoteShort(k.Tonic)));
      if (!ValidMode(k.Mode)) v.Problem(fmt::format("{}: invalid mode {}", label, QuoteShort(k.Mode)));
      if (k.Source != SourceUser && k.Source != SourceDetected)
        v.Problem(fmt::format("{}: invalid source {} (want user or detected)", label, QuoteShort(k.Source)));
    }

    std::set<std::string_view> sectionIDs;
    for (size_t i = 0; i < p.Sections.size(); i++) {
      const Section& s = p.Sections[i];
      std::string label = fmt::format("sections[{}] ({})", i, Short(s.Name));
      if (s.ID.empty())
        v.Problem(label + ": empty id");
      else if (!ValidID(s.ID))
        v.Problem(fmt::format("{}: id {} must be 1-{} bytes without control characters", label, QuoteShort(s.ID), MaxIDBytes));
      else if (!sectionIDs.insert(s.ID).second)
        v.Problem(fmt::format("{}: duplicate id {}", label, QuoteShort(s.ID)));
      if (s.Name.empty()) v.Problem(fmt::format("sections[{}]: empty name", i));
      NameRules(v, label, s.Name);
      if (s.StartTick < 0 || s.EndTick <= s.StartTick)
        v.Problem(fmt::format("{}: invalid range {}-{}", label, s.StartTick, s.EndTick));
      else
        reach.Check(v, label, s.EndTick, 0);
      if (i > 0 && s.StartTick < p.Sections[i - 1].EndTick)
        v.Problem(label + ": overlaps or is out of order with previous section");
    }

    for (size_t i = 0; i < p.Chords.size(); i++) {
      const ChordEvent& c = p.Chords[i];
      std::string label = fmt::format("chords[{}] ({})", i, Short(c.Symbol));
      if (c.Symbol.empty()) v.Problem(fmt::format("chords[{}]: empty symbol", i));
      if (c.Tick < 0 || c.Dur < 1)
        v.Problem(fmt::format("{}: invalid span tick={} dur={}", label, c.Tick, c.Dur));
      else
        reach.Check(v, label, c.Tick, c.Dur);
      if (i > 0 && EndsAfter(p.Chords[i - 1].Tick, p.Chords[i - 1].Dur, c.Tick))
        v.Problem(label + ": overlaps or is out of order with previous chord");
      if (!ValidSource(c.Source)) v.Problem(fmt::format("{}: invalid source {}", label, QuoteShort(c.Source)));
    }

    for (size_t i = 0; i < p.Tracks.size(); i++) {
      const Track& t = p.Tracks[i];
      std::string label = fmt::format("tracks[{}] ({})", i, Short(t.Name));
      v.RegisterID(t.ID, label);
      TrackRules(v, reach, p, t, label);
    }
    GroupRules(v, p);
    if (auto order = MixOrder(p); !order) v.Problem("routing: " + order.error().message());
    for (const auto& [key, pos] : p.MixLayout) {
      // A key is a strip's kind ("b:", "t:", ...) and its id: held to the
      // id rule with room for the kind.
      constexpr size_t maxKey = MaxIDBytes + 8;
      if (!idText(key, maxKey))
        v.Problem(fmt::format("mixLayout[{}]: key {} must be 1-{} bytes without control characters", Short(key),
                              QuoteShort(key), maxKey));
      if (NotIn(pos.X, -1e6, 1e6) || NotIn(pos.Y, -1e6, 1e6))
        v.Problem(fmt::format("mixLayout[{}]: position out of range", Short(key)));
    }
    DeviceRules(v, p.MasterChain, "master");
    AutomationRules(v, reach, p.MasterAutomation, "master", p.MasterChain, {}, true);
    for (const auto& [key, a] : p.Assets) {
      const std::string label = fmt::format("assets[{}]", Short(key));
      if (!ValidID(key))
        v.Problem(fmt::format("{}: id {} must be 1-{} bytes without control characters", label, QuoteShort(key), MaxIDBytes));
      if (a.ID != key) v.Problem(fmt::format("{}: id field {} does not match key", label, QuoteShort(a.ID)));
      if (a.Path.empty()) v.Problem(fmt::format("{}: empty path", label));
      // The system would read the file named up to the NUL.
      if (a.Path.find('\0') != std::string::npos) v.Problem(fmt::format("{}: path must not contain a NUL byte", label));
      if (a.Kind != "audio" && a.Kind != "render") v.Problem(fmt::format("{}: invalid kind {}", label, QuoteShort(a.Kind)));
      NameRules(v, label, a.Name, MaxNameBytes, "name");
    }
  }
  if (v.Problems().empty()) return {};
  return base::Fail(base::Error::Typed(ValidationError{std::move(v.Problems())}));
}

}  // namespace marbulon::project
