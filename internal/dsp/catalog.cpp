/*
 * Builds the list of device kinds from the schema text of the built-in effects, joins the plug-in
 * kinds to it, and checks project devices against the result. The schema is laid out once, parsed
 * once into Kind records through the JsonRecord tables, and then shared from function-local
 * statics. Lookups by id and device checks go through that list, built-in kinds first. A separate
 * helper turns a project's key events into the number pair used for the song key.
 */
#include "internal/dsp/catalog.h"

#include <cmath>
#include <mutex>

#include "dsp/effect.h"
#include "internal/base/format.h"
#include "internal/dsp/plugins.h"
#include "internal/theory/pitch.h"

namespace marbulon::dsp::host {

namespace json = base::json;

const base::json::Record<Param>& JsonRecord(const Param*) {
  static const json::Record<Param> r("dsp.Param", {
      json::F<&Param::Name>("name"),
      json::F<&Param::Label>("label"),
      json::F<&Param::Min>("min"),
      json::F<&Param::Max>("max"),
      json::F<&Param::Default>("default"),
      json::F<&Param::Unit>("unit"),
      json::F<&Param::Log>("log"),
      json::F<&Param::Step>("step"),
      json::F<&Param::Choices>("choices", json::OmitEmpty),
      json::F<&Param::OffAtMin>("offAtMin", json::OmitEmpty),
      json::F<&Param::When>("when", json::OmitEmpty),
      json::F<&Param::Sync>("sync", json::OmitEmpty),
      json::F<&Param::Mult>("mult", json::OmitEmpty),
      json::F<&Param::Beats>("beats", json::OmitEmpty),
  });
  return r;
}

const base::json::Record<Kind>& JsonRecord(const Kind*) {
  static const json::Record<Kind> r("dsp.Kind", {
      json::F<&Kind::ID>("id"),
      json::F<&Kind::Name>("name"),
      json::F<&Kind::Category>("category"),
      json::F<&Kind::Index>("index"),
      json::F<&Kind::Params>("params"),
      json::F<&Kind::Meters>("meters"),
      json::F<&Kind::Plugin>("plugin", json::OmitEmpty),
  });
  return r;
}

// A linear search by exact name. On a miss, index is left untouched, so read it only when the
// result is not null. The pointer refers into Params and lasts no longer than this Kind does.
const Param* Kind::FindParam(std::string_view name, size_t* index) const {
  for (size_t i = 0; i < Params.size(); ++i) {
    if (Params[i].Name == name) {
      if (index) *index = i;
      return &Params[i];
    }
  }
  return nullptr;
}

const std::string& BuiltinSchema() {
  // Laid out from the effects' own compact text, so the two can never
  // disagree on a value.
  static const std::string text = [] {
    // Two passes: the call with a null buffer yields the length, and the second call fills a
    // string of exactly that size.
    std::string compact(dsp::schema_json(nullptr, 0), '\0');
    dsp::schema_json(compact.data(), compact.size());
    std::string out;
    json::Writer w(out, 2);
    w.RawValue(compact);
    out += '\n';
    return out;
  }();
  return text;
}

const std::vector<Kind>& BuiltinKinds() {
  static const std::vector<Kind> kinds = [] {
    std::vector<Kind> k;
    // The text is ours and a test parses it; a failure leaves the list empty.
    if (auto st = json::Unmarshal(BuiltinSchema(), k); !st) k.clear();
    return k;
  }();
  return kinds;
}

std::vector<Kind> Kinds() {
  std::vector<Kind> extra = pluginKinds();
  const auto& builtin = BuiltinKinds();
  // The early return still copies the shared list, since the function returns by value.
  if (extra.empty()) return builtin;
  std::vector<Kind> all;
  all.reserve(builtin.size() + extra.size());
  all.insert(all.end(), builtin.begin(), builtin.end());
  for (auto& k : extra) all.push_back(std::move(k));
  return all;
}

// Built-in kinds are searched first, so they win over a plug-in kind with the same id. The kind is
// returned by value and the caller holds its own copy.
std::pair<Kind, bool> KindByID(std::string_view id) {
  for (const auto& k : BuiltinKinds())
    if (k.ID == id) return {k, true};
  for (auto& k : pluginKinds())
    if (k.ID == id) return {std::move(k), true};
  return {Kind{}, false};
}

Status ValidateDevice(const project::Device& d) {
  // Plug-in devices all use the one kind "plugin", which is handled before the catalogue lookup;
  // their identity is in the Plugin field.
  if (d.Kind == "plugin") {
    if (d.Plugin.ID.empty() || d.Plugin.Path.empty()) return Fail("a plugin device needs its plugin (id and path)");
    if (!d.Params.empty()) return Fail(d.Plugin.Name + " keeps its settings in its state, not params");
    return {};
  }
  auto [kind, found] = KindByID(d.Kind);
  if (!found) return Fail("unknown device kind " + base::Quote(d.Kind));
  for (const auto& [name, v] : d.Params) {
    const Param* p = kind.FindParam(name);
    if (!p) return Fail(kind.Name + " has no parameter " + base::Quote(name));
    // Written as a negated range test so that NaN fails: every comparison with NaN is false, and
    // the negation turns that into an error. The 1e-9 margin absorbs rounding, so with a maximum
    // of 0 the value 5e-10 passes and 0.1 does not.
    if (!(v >= p->Min - 1e-9 && v <= p->Max + 1e-9))
      return Fail(kind.Name + " " + p->Label + " = " + base::FormatG(v) + " is outside " + base::FormatG(p->Min) +
                  ".." + base::FormatG(p->Max));
  }
  return {};
}

namespace {

// The number is the position in the table, so the order must not change: "minor" gives 1,
// "locrian" 6. An unknown name gives 0, the same as "major".
int64_t ModeNumber(std::string_view mode) {
  static constexpr std::string_view kModes[] = {"major", "minor", "dorian", "phrygian", "lydian", "mixolydian", "locrian"};
  for (size_t i = 0; i < std::size(kModes); ++i)
    if (kModes[i] == mode) return static_cast<int64_t>(i);
  return 0;
}

int64_t TonicPC(std::string_view tonic) {
  auto r = theory::ParseSpelled(tonic);
  // The parser may stop before the end of the text, so the length test rejects trailing
  // characters.
  if (!r || r->bytes != tonic.size()) return 0;
  return r->pitch.PC();
}

}  // namespace

std::pair<int64_t, int64_t> SongKeyAt(const project::Project& p, int64_t tick) {
  if (p.Keys.empty()) return {0, 0};
  // Starting with the first event covers ticks before every event. The loop does not stop at a
  // later tick, so it does not rely on the events being sorted.
  const project::KeyEvent* at = &p.Keys.front();
  for (const auto& k : p.Keys)
    if (k.Tick <= tick) at = &k;
  return {TonicPC(at->Tonic), ModeNumber(at->Mode)};
}

}  // namespace marbulon::dsp::host
