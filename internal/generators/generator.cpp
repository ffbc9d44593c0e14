/*
 * Turns a request for generated notes into a StageVariants command, and holds the helpers that
 * generators share on the way. Propose looks up the generator, builds a GenContext for the slot
 * and passes it on together with the raw parameters. ParamSchema::Resolve, variantLoop, fit and
 * provenance are building blocks for a generator's own Generate. Failures travel back as
 * base::Result values that gain a prefix at each level, so a message names the generator and the
 * parameter at fault. Song ticks and slot-relative ticks both occur here: chords in the context
 * stay in song ticks, while neighbour notes, spans and bars count from the slot start.
 */
#include "internal/generators/generator.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "internal/analysis/detect.h"
#include "internal/base/format.h"
#include "internal/base/num.h"
#include "internal/project/lookup.h"
#include "internal/project/ops.h"
#include "internal/theory/pitch.h"

namespace marbulon::generators {

using project::Note;

// The case numbers are positions in JSONValue's variant, so reordering its alternatives would
// silently change the words used in error messages.
std::string_view kindName(const JSONValue& v) {
  switch (v.V.index()) {
    case 0: return "null";
    case 1: return "bool";
    case 2: return "number";
    case 3: return "string";
    case 4: return "array";
    default: return "object";
  }
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? std::string(sep) : "") + v[i];
  return out;
}

namespace {
// The pointer leads into the map and is null for an absent name, so it must not outlive the map.
const JSONValue* find(const RawParams& m, std::string_view name) {
  auto it = m.find(name);
  return it == m.end() ? nullptr : &it->second;
}

// Checks one value against its declaration without converting between kinds: the string "1" is not
// accepted as a number, nor 1 as a boolean.
base::Result<JSONValue> coerce(const JSONValue& v, const Param& p) {
  if (p.Type == "number" || p.Type == "integer") {
    const double* d = std::get_if<double>(&v.V);
    if (!d) return base::Fail(fmt::format("want number, got {}", kindName(v)));
    // Integers are held as doubles, so wholeness is tested by truncation: 3.0 passes and 2.5
    // fails. This comes before the range check, so 2.5 is reported as a non-integer even when it
    // lies in range.
    if (p.Type == "integer" && *d != std::trunc(*d)) return base::Fail("want integer, got " + base::FormatG(*d));
    // Both bounds are inclusive and each is optional; an absent one is printed as infinity, as in
    // "0-∞".
    if ((p.Minimum && *d < *p.Minimum) || (p.Maximum && *d > *p.Maximum))
      return base::Fail(fmt::format("{} out of range {}-{}", base::FormatG(*d),
                                    p.Minimum ? base::FormatG(*p.Minimum) : "\u221e",
                                    p.Maximum ? base::FormatG(*p.Maximum) : "\u221e"));
    return JSONValue(*d);
  }
  if (p.Type == "string") {
    const std::string* s = std::get_if<std::string>(&v.V);
    if (!s) return base::Fail(fmt::format("want string, got {}", kindName(v)));
    // An empty Enum means that any string is accepted.
    if (!p.Enum.empty() && std::find(p.Enum.begin(), p.Enum.end(), *s) == p.Enum.end())
      return base::Fail(fmt::format("{} is not one of {}", base::Quote(*s), join(p.Enum, ", ")));
    return v;
  }
  if (p.Type == "boolean") {
    if (!std::holds_alternative<bool>(v.V)) return base::Fail(fmt::format("want boolean, got {}", kindName(v)));
    return v;
  }
  return base::Fail("unsupported schema type " + base::Quote(p.Type));
}
}  // namespace

// Like the three getters below, this gives the zero value of its type when the name is absent or
// holds another kind, so a misspelt name shows up as "" or 0 and not as an error.
std::string Params::String(std::string_view name) const {
  const JSONValue* v = find(Values, name);
  const std::string* s = v ? std::get_if<std::string>(&v->V) : nullptr;
  return s ? *s : "";
}
double Params::Float(std::string_view name) const {
  const JSONValue* v = find(Values, name);
  const double* d = v ? std::get_if<double>(&v->V) : nullptr;
  return d ? *d : 0;
}
int64_t Params::Int(std::string_view name) const {
  const JSONValue* v = find(Values, name);
  const double* d = v ? std::get_if<double>(&v->V) : nullptr;
  return d ? base::RoundToInt64(*d) : 0;
}
bool Params::Bool(std::string_view name) const {
  const JSONValue* v = find(Values, name);
  const bool* b = v ? std::get_if<bool>(&v->V) : nullptr;
  return b ? *b : false;
}

std::vector<std::string> ParamSchema::names() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : Properties) out.push_back(k);
  return out;
}

// Builds a complete parameter set in two passes, given values first and then defaults, so on
// success each declared property has a value of its declared type. The first failure ends the
// work, and since maps iterate by name, the alphabetically first bad parameter is the one
// reported.
base::Result<Params> ParamSchema::Resolve(const RawParams& raw) const {
  Params out;
  for (const auto& [name, value] : raw) {  // sorted by name
    auto it = Properties.find(name);
    if (it == Properties.end())
      return base::Fail(fmt::format("unknown parameter {} (valid: {})", base::Quote(name), join(names(), ", ")));
    auto c = coerce(value, it->second);
    if (!c) return base::Fail(base::Wrap("parameter " + base::Quote(name), c.error()));
    out.Values.emplace(name, std::move(*c));
  }
  for (const auto& [name, p] : Properties) {
    if (out.Values.contains(name)) continue;
    // Defaults pass the same checks as given values. A default that breaks its own declaration is
    // therefore an error, but only when the caller leaves that parameter out.
    auto c = coerce(p.Default, p);
    if (!c) return base::Fail(base::Wrap("default for " + base::Quote(name), c.error()));
    out.Values.emplace(name, std::move(*c));
  }
  return out;
}

// A tonic or mode that does not parse falls back to a major key, so callers get a usable key
// without an error to handle.
theory::Key GenContext::TheoryKey() const {
  if (auto k = theory::ParseKey(Key.Tonic, Key.Mode)) return *k;
  return theory::Key{theory::Spelled{0, 0}, "major"};
}

std::vector<Note> GenContext::NeighborNotes(std::string_view family) const {
  std::vector<Note> out;
  for (const auto& [id, notes] : Neighbors) {  // sorted by id
    auto r = NeighborRoles.find(id);
    if (r != NeighborRoles.end() && r->second == family) out.insert(out.end(), notes.begin(), notes.end());
  }
  // Notes were appended track by track, so they need one sort to be in order across tracks.
  project::SortNotes(out);
  return out;
}

// Chords that do not parse and "no chord" symbols leave gaps, so the result can be empty even
// though Chords is not. With a slot starting at 4800, a chord at 11520 starts at 6720 here.
std::vector<chordSpan> GenContext::spans() const {
  std::vector<chordSpan> out;
  for (const auto& c : Chords) {
    auto parsed = theory::ParseChord(c.Symbol);
    if (!parsed || parsed->NoChord) continue;
    int64_t s = c.Tick - Slot.StartTick;
    out.push_back({s, s + c.Dur, std::move(*parsed)});
  }
  return out;
}

// Whole bars are listed, even where the slot cuts them: the first may start below 0 and the last
// may end beyond Len(). A slot from 4800 with bars of 3840 begins with bar 1 at -960.
std::vector<barInfo> GenContext::bars() const {
  std::vector<barInfo> out;
  for (int64_t n = TimeMap.BarIndex(Slot.StartTick);; ++n) {
    int64_t start = TimeMap.BarStart(n);
    if (start >= Slot.EndTick) break;
    int64_t end = TimeMap.BarStart(n + 1);
    out.push_back({start - Slot.StartTick, end - Slot.StartTick, TimeMap.MeterAt(start), n});
  }
  return out;
}

// Gathers what a generator may look at, filling each musical gap with the next best source:
// written key or chords, then detection from the other tracks, then a plain default. The key must
// be settled before the chords, which depend on it.
base::Result<GenContext> NewGenContext(project::Project p, std::string_view trackID, int64_t start, int64_t end) {
  auto [track, index] = project::FindTrack(p, trackID);
  if (!track) return base::Fail("generator context: unknown track " + base::Quote(trackID));
  if (start < 0 || start >= end) return base::Fail(fmt::format("generator context: empty slot {}-{}", start, end));
  auto tm = project::TimeMapOf(p);
  // The last tick inside the slot is end - 1, so a slot ending exactly on a bar line does not
  // count the bar after it. The check on start and end above guarantees that this tick is not
  // before start.
  if (!tm) return base::Fail(base::Wrap("generator context", tm.error()));
  // The slot comes from the client; every bar walk below runs its length.
  if (tm->BarIndex(end - 1) - tm->BarIndex(start) + 1 > MaxSlotBars)
    return base::Fail(fmt::format("generator context: slot {}-{} spans more than {} bars", start, end, MaxSlotBars));

  GenContext c{.TimeMap = *tm};
  c.Slot = {std::string(trackID), start, end};
  c.Role = project::Part(*track);
  c.Meter = std::vector<project::MeterEvent>(project::Items(p.MeterMap).begin(), project::Items(p.MeterMap).end());

  std::vector<Note> pitched;
  for (size_t i = 0; i < p.Tracks.size(); ++i) {
    if (static_cast<int64_t>(i) == index) continue;
    const project::Track& t = p.Tracks[i];
    std::vector<Note> notes = project::NotesIn(t, start, end);
    if (notes.empty()) continue;
    // The copy for detection is taken before the shift below, because DetectChords is given song
    // ticks. Drums are left out of it but still become neighbours.
    if (!project::IsDrums(t)) pitched.insert(pitched.end(), notes.begin(), notes.end());
    for (Note& n : notes) n.Tick -= start;
    c.Neighbors[t.ID] = std::move(notes);
    c.NeighborRoles[t.ID] = project::Part(t);
  }

  if (auto [k, ok] = project::KeyAt(p, start); ok) {
    c.Key = k;
  } else if (auto [r, found] = analysis::DetectKey(pitched); found) {
    c.Key = {0, r.Key.Tonic.String(), r.Key.Mode, "detected"};
  } else {
    c.Key = {0, "C", "major", "detected"};
  }

  c.Chords = project::ChordsIn(p, start, end);
  if (c.Chords.empty() && !pitched.empty()) {
    project::SortNotes(pitched);
    for (const auto& d : analysis::DetectChords(pitched, *tm, start, end, analysis::WindowHalfBar, c.TheoryKey()))
      c.Chords.push_back({d.Tick, d.Dur, d.Symbol, "detected"});
  }
  if (c.Chords.empty()) {
    // A third scale step of 3 semitones marks a minor tonic chord, so D dorian gives "Dm" and C
    // major gives "C". This single chord over the whole slot is what keeps Chords from being
    // empty.
    bool minor = theory::modeSteps(c.Key.Mode)[2] == 3;
    c.Chords.push_back({start, end - start, c.Key.Tonic + (minor ? "m" : ""), "detected"});
  }
  // Moved last, since everything above, including track, still reads from p.
  c.Project = std::move(p);
  return c;
}

// Registering a name again replaces and destroys the earlier generator, which invalidates pointers
// that Get returned for it.
void Registry::Register(std::unique_ptr<Generator> g) {
  std::string name = g->Name();
  gens_.insert_or_assign(std::move(name), std::move(g));
}

std::vector<std::string> Registry::Names() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : gens_) out.push_back(k);
  return out;
}

// The registry keeps ownership; the pointer is good while the entry stays registered.
base::Result<const Generator*> Registry::Get(std::string_view name) const {
  auto it = gens_.find(name);
  if (it == gens_.end())
    return base::Fail(fmt::format("unknown generator {} (available: {})", base::Quote(name), join(Names(), ", ")));
  return it->second.get();
}

base::Result<std::shared_ptr<commands::StageVariants>> Registry::Propose(std::stop_token cancel, project::Project p,
                                                                         const project::Slot& slot,
                                                                         std::string_view name, const RawParams& raw,
                                                                         int64_t seed, int64_t count) const {
  auto g = Get(name);
  if (!g) return base::Fail(g.error());
  auto ctx = NewGenContext(std::move(p), slot.TrackID, slot.StartTick, slot.EndTick);
  if (!ctx) return base::Fail(ctx.error());
  auto vs = (*g)->Generate(cancel, *ctx, raw, seed, count);
  // Only generator failures get the name as prefix; lookup and context errors already say where
  // they come from.
  if (!vs) return base::Fail(base::Wrap(name, vs.error()));
  auto cmd = std::make_shared<commands::StageVariants>();
  cmd->Slot = slot;
  cmd->Variants = std::move(*vs);
  return cmd;
}

// Callers recognise cancellation by comparing with Is, which still works after Propose has wrapped
// the error.
base::Error Cancelled() {
  static const base::Error e = base::Error::New("context canceled");
  return e;
}

// Works in two passes: the first drops or trims each note on its own, the second settles conflicts
// between notes of one pitch and relies on the sorted order to look only at the previous one.
std::vector<Note> fit(std::vector<Note> notes, int64_t len) {
  std::vector<Note> kept;
  kept.reserve(notes.size());
  for (Note& n : notes) {
    if (n.Tick < 0 || n.Tick >= len) continue;
    // The start is known to be inside the slot here, so the room left is at least 1. With len
    // 1920, a note at 1800 lasting 960 is cut to 120.
    n.Dur = std::min(n.Dur, len - n.Tick);
    if (n.Dur <= 0) continue;
    n.Vel = std::clamp<int64_t>(n.Vel, 1, 127);
    kept.push_back(std::move(n));
  }
  project::SortNotes(kept);
  std::vector<Note> out;
  out.reserve(kept.size());
  std::map<int64_t, size_t> last;  // pitch -> index in out
  for (Note& n : kept) {
    auto it = last.find(n.Pitch);
    if (it != last.end()) {
      Note& prev = out[it->second];
      // Of several notes with equal tick and pitch, the one that SortNotes puts first wins. Past
      // this point the ticks differ, so the cut below leaves a positive length.
      if (prev.Tick == n.Tick) continue;
      if (prev.Tick + prev.Dur > n.Tick) prev.Dur = n.Tick - prev.Tick;
    }
    last[n.Pitch] = out.size();
    out.push_back(std::move(n));
  }
  return out;
}

// On success exactly count variants come back, because a duplicate is kept once its re-rolls are
// used up. An error from make discards the whole batch.
base::Result<std::vector<project::Variant>> variantLoop(int64_t count, int64_t seed, const MakeVariant& make) {
  if (count < 1 || count > 8) return base::Fail(fmt::format("variant count {} out of range 1-8", count));
  std::vector<project::Variant> out;
  for (int64_t i = 0; i < count; ++i) {
    int64_t s = base::DeriveSeed(seed, i);
    for (int64_t j = 0;; ) {
      auto v = make(i, s);
      if (!v) return base::Fail(v.error());
      bool dup = std::any_of(out.begin(), out.end(), [&](const project::Variant& o) {
        // Sizes are compared first because this form of std::equal takes no end for the second
        // range and would read past a shorter one.
        return project::Items(o.Notes).size() == project::Items(v->Notes).size() &&
                   std::equal(project::Items(o.Notes).begin(), project::Items(o.Notes).end(),
                              project::Items(v->Notes).begin()) ||
               o.Rationale == v->Rationale;
      });
      if (dup && j < 8) {
        ++j;
        s = base::DeriveSeed(s, j);  // chained from the previous attempt
        continue;
      }
      // Records the seed that really produced the variant, after any re-rolls, overwriting
      // whatever make had set.
      v->Provenance.Seed = s;
      out.push_back(std::move(*v));
      break;
    }
  }
  return out;
}

// Leaves Seed unset for variantLoop to fill. Given the result of Resolve, the record includes the
// defaults as well as the caller's values.
project::Provenance provenance(const Generator& g, const Params& p) {
  project::Provenance out;
  out.Generator = g.Name();
  out.Version = g.Version();
  out.Params = p.Values;
  return out;
}

}  // namespace marbulon::generators
