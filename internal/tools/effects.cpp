// The effect tools: read the catalogue and the chains, add built-in
// effects, change and remove any device. Effect changes apply without a
// consent test; the user undoes what they don't like.
#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/commands/device_kinds.h"
#include "internal/dsp/catalog.h"
#include "internal/project/ids.h"
#include "internal/tools/handlers.h"

namespace marbulon::tools {

namespace json = base::json;
namespace host = dsp::host;
using base::Fail;

namespace {

// The input structs hold what decode() reads from the model's JSON. Plain strings and maps start
// empty, so the handlers treat an empty value and an omitted one alike.
struct listIn {
  std::string kinds;
};
struct effectsIn {
  std::string track;
};
struct addIn {
  std::string track, kind;
  std::map<std::string, double, std::less<>> params;
  // Optional because 0 is a real position, the front of the chain, and must differ from "not
  // given".
  std::optional<int64_t> position;
};
struct setIn {
  std::string effect, track, kind;
  std::map<std::string, double, std::less<>> params;
  // Three states: on, off, and not mentioned. The last lets setEffect notice a call that asks for
  // no change.
  std::optional<bool> enabled;
};
struct removeIn {
  std::string effect, track, kind;
};

#define F json::F
// In these overloads the pointer is never read; its type alone selects the record. Each record is
// a local static, built on the first call and shared afterwards. The quoted keys must match the
// property names offered in defs.cpp.
const json::Record<listIn>& JsonRecord(const listIn*) {
  static const json::Record<listIn> r("tools.listEffectsInput", {F<&listIn::kinds>("kinds")});
  return r;
}
const json::Record<effectsIn>& JsonRecord(const effectsIn*) {
  static const json::Record<effectsIn> r("tools.getEffectsInput", {F<&effectsIn::track>("track")});
  return r;
}
const json::Record<addIn>& JsonRecord(const addIn*) {
  static const json::Record<addIn> r("tools.addEffectInput", {F<&addIn::track>("track"), F<&addIn::kind>("kind"),
                                                              F<&addIn::params>("params"), F<&addIn::position>("position")});
  return r;
}
const json::Record<setIn>& JsonRecord(const setIn*) {
  static const json::Record<setIn> r("tools.setEffectInput", {F<&setIn::effect>("effect"), F<&setIn::track>("track"),
                                                              F<&setIn::kind>("kind"), F<&setIn::params>("params"),
                                                              F<&setIn::enabled>("enabled")});
  return r;
}
const json::Record<removeIn>& JsonRecord(const removeIn*) {
  static const json::Record<removeIn> r("tools.removeEffectInput",
                                        {F<&removeIn::effect>("effect"), F<&removeIn::track>("track"), F<&removeIn::kind>("kind")});
  return r;
}
#undef F

// A copy of one chain, so it stays usable after the snapshot it was read from is gone.
struct chain {
  std::string trackID;  // empty for the master
  std::string name;
  std::vector<project::Device> devices;
};

// The word "master" is tested before the tracks, trimmed and in any case, so it wins over a track
// of that name. The empty trackID it returns is how addEffect addresses the master chain.
Result<chain> chainOf(const project::Project& p, std::string_view track) {
  if (base::EqualFold(base::TrimSpace(track), "master")) return chain{"", "Master", p.MasterChain};
  auto t = findTrack(p, track);
  if (!t) return Fail(t.error());
  return chain{(*t)->ID, (*t)->Name, (*t)->Chain};
}

// Hosted plug-ins share the kind "plugin", so the plug-in's own name is added to tell them apart,
// as in "plugin Warm".
std::string effectName(const project::Device& d) { return d.Kind == "plugin" ? "plugin " + d.Plugin.Name : d.Kind; }

std::string chainSummary(const std::vector<project::Device>& devices) {
  if (devices.empty()) return "empty";
  std::string out;
  for (const auto& d : devices) out += (out.empty() ? "" : ", ") + effectName(d);
  return out;
}

std::string num(double x) { return base::FormatGPrec(x, 5); }

// The flag in second says whether the lookup succeeded and is tested before first is looked at. A
// kind that belongs to a plug-in is refused as well.
bool builtin(const std::pair<host::Kind, bool>& k) { return k.second && k.first.Plugin.empty(); }

// One line per parameter, e.g. "threshold -60..0 dB [default -18]". The label follows only when it
// says more than the name, ignoring case: "mix" gets "Dry/Wet".
std::string paramText(const host::Param& prm) {
  std::string out = prm.Name;
  if (!prm.Choices.empty()) {
    out += ": ";
    // Choices are listed with their index because params holds numbers: the model has to send 2,
    // not "Classic rock".
    for (size_t i = 0; i < prm.Choices.size(); ++i) out += fmt::format("{}{} {}", i ? ", " : "", i, prm.Choices[i]);
  } else {
    out += " " + num(prm.Min) + ".." + num(prm.Max);
    if (!prm.Unit.empty()) out += " " + prm.Unit;
    if (prm.OffAtMin) out += " (min = off)";
  }
  out += " [default " + num(prm.Default) + "]";
  if (!prm.Label.empty() && !base::EqualFold(prm.Label, prm.Name)) out += " \u2014 " + prm.Label;
  return out;
}

// Walks the kind's parameters, not the device's stored ones, so the order is fixed and values that
// were never set still appear with their defaults.
std::string valueText(const project::Device& d, const host::Kind& k) {
  std::string out;
  for (const auto& prm : k.Params) {
    auto it = d.Params.find(prm.Name);
    // For a parameter with five choices, 2.7 shows choice 2 and -0.5 shows choice 0, while 5 or
    // NaN fails the test below and is printed as a number.
    double v = it != d.Params.end() ? it->second : prm.Default;
    if (!out.empty()) out += " ";
    // Truncation toward zero, checked in floating point so that huge or
    // non-finite values never convert.
    if (!prm.Choices.empty() && v > -1 && v < static_cast<double>(prm.Choices.size()))
      out += prm.Name + "=" + prm.Choices[static_cast<size_t>(v < 0 ? 0 : v)];
    else
      out += prm.Name + "=" + num(v);
  }
  return out;
}

// The device's values when its kind is known and is not a hosted plug-in.
std::string valuesSuffix(const project::Device& d) {
  auto k = host::KindByID(d.Kind);
  if (!k.second || d.Kind == "plugin") return "";
  return ": " + valueText(d, k.first);
}

// Holds a copy of the device, which removeEffect still needs for its reply once the device has
// left the project.
struct found {
  std::string chainName;
  project::Device device;
};

// An id, when given, decides alone: if it matches nothing the call fails and does not fall back to
// track and kind. The master chain is searched first, then the tracks in order.
Result<found> findEffect(const project::Project& p, std::string_view effect, std::string_view track, std::string_view kind) {
  // Lowercasing lets "EQ1" find eq1. The error below quotes this lowered form.
  std::string id = base::ToLower(base::TrimSpace(effect));
  if (!id.empty()) {
    auto search = [&](const std::vector<project::Device>& devs) -> const project::Device* {
      for (const auto& d : devs)
        if (base::ToLower(d.ID) == id || project::ShortID(d.ID) == id) return &d;
      return nullptr;
    };
    if (const auto* d = search(p.MasterChain)) return found{"Master", *d};
    for (const auto& t : p.Tracks)
      if (const auto* d = search(t.Chain)) return found{t.Name, *d};
    return Fail(fmt::format("no effect {}; get_effects lists a track's effects", base::Quote(id)));
  }
  if (!track.empty() && !kind.empty()) {
    auto c = chainOf(p, track);
    if (!c) return Fail(c.error());
    // The kind is compared exactly, so "Compressor" does not find "compressor". With two of a
    // kind, the one earlier in the signal order is taken.
    for (const auto& d : c->devices)
      if (d.Kind == kind) return found{c->name, d};
    return Fail(fmt::format("{} has no {} effect (its chain: {})", c->name, kind, chainSummary(c->devices)));
  }
  return Fail("name the effect by id, or by track and kind");
}

// The pointer leads into p, so the caller must keep that project alive while using it.
const project::Device* deviceByID(const project::Project& p, std::string_view id) {
  for (const auto& d : p.MasterChain)
    if (d.ID == id) return &d;
  for (const auto& t : p.Tracks)
    for (const auto& d : t.Chain)
      if (d.ID == id) return &d;
  return nullptr;
}

std::string trimTrailingBreaks(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

// Without kinds it gives one line per built-in effect and a hint; with kinds, their parameters. An
// unknown name gets its own line in the reply and does not fail the call, so the other names are
// still answered.
Result<std::string> listEffects(std::stop_token, Env&, std::string_view input) {
  listIn in;
  if (auto st = decode(input, in); !st) return Fail(st.error());
  std::string out;
  if (base::TrimSpace(in.kinds).empty()) {
    for (const auto& k : host::BuiltinKinds()) out += fmt::format("{}: {} ({})\n", k.ID, k.Name, k.Category);
    return out + "Pass kinds for their parameters.";
  }
  std::string_view rest = in.kinds;
  for (;;) {
    size_t c = rest.find(',');
    // On the last piece c is npos and substr takes the rest. "amp, nosuch" yields "amp" and then
    // "nosuch", trimmed of its space.
    std::string_view piece = base::TrimSpace(rest.substr(0, c));
    auto k = host::KindByID(piece);
    if (!builtin(k)) {
      out += fmt::format("{}: no such built-in effect\n", piece);
    } else {
      out += fmt::format("{} ({}, {}):\n", k.first.ID, k.first.Name, k.first.Category);
      for (const auto& prm : k.first.Params) out += "  " + paramText(prm) + "\n";
    }
    if (c == std::string_view::npos) break;
    rest.remove_prefix(c + 1);
  }
  return trimTrailingBreaks(std::move(out));
}

Result<std::string> getEffects(std::stop_token, Env& env, std::string_view input) {
  effectsIn in;
  if (auto st = decode(input, in); !st) return Fail(st.error());
  auto c = chainOf(env.Engine->Snapshot(), in.track);
  if (!c) return Fail(c.error());
  if (c->devices.empty()) return c->name + ": no effects";
  std::string out = c->name + ", in signal order:\n";
  // Numbered from 0, the same counting that add_effect's position uses.
  for (size_t i = 0; i < c->devices.size(); ++i) {
    const auto& d = c->devices[i];
    out += fmt::format("{}. {} ({}) {}{}\n", i, effectName(d), project::ShortID(d.ID), d.Enabled ? "on" : "off", valuesSuffix(d));
  }
  return trimTrailingBreaks(std::move(out));
}

// The kind is checked before the track, so a call with both wrong reports the kind. Parameter
// names and ranges are not checked here; a bad one comes back as the error from submit.
Result<std::string> addEffect(std::stop_token, Env& env, std::string_view input) {
  addIn in;
  if (auto st = decode(input, in); !st) return Fail(st.error());
  auto kind = host::KindByID(in.kind);
  if (!builtin(kind))
    return Fail(fmt::format("no built-in effect {}; list_effects lists them", base::Quote(in.kind)));
  auto c = chainOf(env.Engine->Snapshot(), in.track);
  if (!c) return Fail(c.error());
  auto cmd = std::make_shared<commands::AddDevice>();
  cmd->TrackID = c->trackID;
  // Only positions in front of an existing device are passed on. With two devices, 0 and 1 go
  // through, while 2, -1 or no position become -1, which appends.
  cmd->Index = in.position && *in.position >= 0 && *in.position < static_cast<int64_t>(c->devices.size()) ? *in.position : -1;
  cmd->Device.Kind = in.kind;
  cmd->Device.Enabled = true;
  cmd->Device.Params = in.params;
  auto e = env.submit(cmd);
  if (!e) return Fail(e.error());
  // The new device's id is read from the command in the returned entry, with the submitted one as
  // the fallback when the cast fails.
  const auto* applied = dynamic_cast<const commands::AddDevice*>((*e)->Env.Cmd.get());
  std::string id = applied ? applied->Device.ID : cmd->Device.ID;
  // c was read before the change, so the chain is fetched again; the old one serves only if the
  // track can no longer be found.
  auto after = chainOf(env.Engine->Snapshot(), in.track);
  std::string summary = after ? chainSummary(after->devices) : chainSummary(c->devices);
  return fmt::format("added {} ({}) to {}; chain now: {} (rev {})", kind.first.Name, project::ShortID(id), c->name, summary, (*e)->Rev);
}

Result<std::string> setEffect(std::stop_token, Env& env, std::string_view input) {
  setIn in;
  if (auto st = decode(input, in); !st) return Fail(st.error());
  if (in.params.empty() && !in.enabled) return Fail("pass params and/or enabled");
  auto f = findEffect(env.Engine->Snapshot(), in.effect, in.track, in.kind);
  if (!f) return Fail(f.error());
  auto cmd = std::make_shared<commands::SetDevice>();
  // The full id of the device found, not the model's text, which may be a short id or in other
  // letter case.
  cmd->DeviceID = f->device.ID;
  cmd->Params = in.params;
  cmd->Enabled = in.enabled;
  auto e = env.submit(cmd);
  if (!e) return Fail(e.error());
  // Kept in a local because d points into it until the reply is formatted.
  auto p = env.Engine->Snapshot();
  const project::Device* d = deviceByID(p, f->device.ID);
  // If the device has gone in the meantime, the reply describes it as it was before the change.
  if (!d) d = &f->device;
  return fmt::format("{} on {}{}{} (rev {})", effectName(*d), f->chainName, valuesSuffix(*d), d->Enabled ? "" : " (off)", (*e)->Rev);
}

Result<std::string> removeEffect(std::stop_token, Env& env, std::string_view input) {
  removeIn in;
  if (auto st = decode(input, in); !st) return Fail(st.error());
  auto f = findEffect(env.Engine->Snapshot(), in.effect, in.track, in.kind);
  if (!f) return Fail(f.error());
  auto cmd = std::make_shared<commands::RemoveDevice>();
  cmd->DeviceID = f->device.ID;
  auto e = env.submit(cmd);
  if (!e) return Fail(e.error());
  return fmt::format("removed {} from {} (rev {})", effectName(f->device), f->chainName, (*e)->Rev);
}

}  // namespace marbulon::tools
