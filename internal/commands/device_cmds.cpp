// The device and automation kinds.
#include <algorithm>
#include <unordered_set>

#include "internal/base/format.h"
#include "internal/commands/device_kinds.h"
#include "internal/commands/lists.h"
#include "internal/commands/shared.h"
#include "internal/dsp/catalog.h"
#include "internal/project/codec.h"
#include "internal/project/lookup.h"
#include "internal/project/ops.h"

namespace marbulon::commands {

namespace {

// A cap on the whole chain after an add, not on one command. With 14 devices present, a command
// bringing one device and one more reaches 16 and passes; bringing two more makes 17 and fails.
constexpr size_t kMaxChain = 16;
// In bytes: 32 shifted left by 20 is 33,554,432. A state of exactly that size is still accepted.
constexpr size_t kMaxPluginState = 32u << 20;

// The chain the command changes: the master's for the empty id.
template <class P>
auto chainOf(P& p, std::string_view trackId) -> Result<decltype(&p.MasterChain)> {
  // The result keeps the constness of P, so checks get a read-only chain and apply gets one it can
  // edit from the same code.
  if (trackId.empty()) return &p.MasterChain;
  auto [t, _] = project::FindTrack(p, trackId);
  if (!t) return base::Fail(notFound("track", trackId));
  return &t->Chain;
}

// Finds the lanes the way chainOf finds the chain, but reports an unknown track as null instead of
// an error, so a caller that needs a message must build its own.
template <class P>
auto autoOf(P& p, std::string_view trackId) -> decltype(&p.MasterAutomation) {
  if (trackId.empty()) return &p.MasterAutomation;
  auto [t, _] = project::FindTrack(p, trackId);
  return t ? &t->Automation : nullptr;
}

// Where a device sits. An empty trackId means the master chain but is also the default of a failed
// search, so test found before using the other two. The index goes stale once that chain is
// edited.
struct Found {
  std::string trackId;
  int64_t index = -1;
  bool found = false;
};

// The master chain first, then every track's, in list order.
Found findDevice(const Project& p, std::string_view id) {
  for (size_t i = 0; i < p.MasterChain.size(); ++i)
    if (p.MasterChain[i].ID == id) return {"", static_cast<int64_t>(i), true};
  for (const auto& t : p.Tracks)
    for (size_t i = 0; i < t.Chain.size(); ++i)
      if (t.Chain[i].ID == id) return {t.ID, static_cast<int64_t>(i), true};
  return {};
}

// The engine snapshots what this set names before and after apply, and undo restores from those
// snapshots. Whatever a command edits must therefore lie inside it. A failed device search also
// yields the master here, which does no harm in the engine's Apply because check has already
// turned the command down.
TouchSet chainTouch(std::string_view trackId) {
  TouchSet s;
  if (trackId.empty()) s.master = true;
  else s.track(trackId);
  return s;
}

// Master edits are reported as a global region, since no single track holds them; track edits stay
// limited to their track.
std::vector<Region> chainRegion(std::string_view trackId) {
  return trackId.empty() ? global(0) : trackRegion(trackId);
}

// The device's chain, once its track is known to exist.
std::vector<project::Device>& chainAt(Project& p, const Found& f) { return **chainOf(p, f.trackId); }

// The validator's text goes in as an argument, not as the format string, so braces inside it are
// printed and not parsed.
Status deviceError(const base::Error& e) { return base::Fail(invalid("{}", e.message())); }

}  // namespace

// The plug-in reference and the id of the track that holds it.
template <class P>
auto refOf(P& p, std::string_view trackId, std::string_view deviceId)
    -> Result<std::pair<decltype(&p.MasterChain[0].Plugin), std::string>> {
  // A device id wins and trackId is then ignored, since ids are looked up across the whole
  // project. Only without one is the track's instrument meant, and there the empty track id does
  // not stand for the master.
  if (!deviceId.empty()) {
    Found f = findDevice(p, deviceId);
    if (!f.found) return base::Fail(notFound("device", deviceId));
    // The double dereference opens the Result and then the pointer inside it. It can't fail here
    // because findDevice has just seen that track.
    auto& d = (**chainOf(p, f.trackId))[static_cast<size_t>(f.index)];
    if (d.Kind != "plugin") return base::Fail(invalid("{} isn't a plugin", deviceId));
    return std::pair{&d.Plugin, f.trackId};
  }
  auto [t, _] = project::FindTrack(p, trackId);
  if (!t) return base::Fail(notFound("track", trackId));
  if (!project::IsSet(t->Instrument.Plugin)) return base::Fail(invalid("{}'s instrument isn't a plugin", t->Name));
  return std::pair{&t->Instrument.Plugin, t->ID};
}

// The read-only face of refOf, for checks and outside callers. The pointer leads into p itself, so
// it must not be kept across a change to the project.
Result<PluginHolder> pluginOf(const Project& p, std::string_view trackId, std::string_view deviceId) {
  auto r = refOf(p, trackId, deviceId);
  if (!r) return base::Fail(r.error());
  return PluginHolder{r->first, r->second};
}

// AddDevice

std::string_view AddDevice::Type() const { return "AddDevice"; }
// Fills only the missing ids, and does so before check, which needs every id in place to find
// duplicates. They are written into the command, so the recorded entry names the same devices that
// were added.
void AddDevice::prepare(IDSource& ids) {
  if (Device.ID.empty()) Device.ID = ids.New();
  for (auto& d : More)
    if (d.ID.empty()) d.ID = ids.New();
}
TouchSet AddDevice::touches(const Project&) const { return chainTouch(TrackID); }
Status AddDevice::check(const Project& p, const Actor&) {
  auto chain = chainOf(p, TrackID);
  if (!chain) return base::Fail(chain.error());
  if ((*chain)->size() + More.size() + 1 > kMaxChain) return base::Fail(invalid("a chain holds at most 16 devices"));
  // Holds views of the ids in Device and More, which outlive this call. It catches a clash inside
  // the command: if two of its devices are both "d1", the second insert fails although the project
  // has no "d1" yet.
  std::unordered_set<std::string_view> mine;
  auto one = [&](const project::Device& d) -> Status {
    // The search covers every chain, not just the target one, because the other commands here find
    // a device by its id alone.
    if (findDevice(p, d.ID).found || !mine.insert(d.ID).second)
      return base::Fail(invalid("device id {} already exists", base::QuoteShort(d.ID)));
    if (auto st = dsp::host::ValidateDevice(d); !st) return deviceError(st.error());
    return {};
  };
  if (auto st = one(Device); !st) return st;
  for (const auto& d : More)
    if (auto st = one(d); !st) return st;
  return {};
}
Result<std::vector<Region>> AddDevice::apply(Project& p, const Actor&) {
  auto chain = chainOf(p, TrackID);
  if (!chain) return base::Fail(chain.error());
  auto& c = **chain;
  // In a chain of three, -1 and 7 both become 3 and append, while 1 inserts ahead of the second
  // device.
  size_t at = Index < 0 || static_cast<uint64_t>(Index) > c.size() ? c.size() : static_cast<size_t>(Index);
  // Device leads and More follows in its given order, inserted as one block so nothing lands
  // between them. Copies are used because the command itself is kept in the entry.
  std::vector<project::Device> all{Device};
  all.insert(all.end(), More.begin(), More.end());
  c.insert(c.begin() + static_cast<std::ptrdiff_t>(at), all.begin(), all.end());
  return chainRegion(TrackID);
}

// RemoveDevice

std::string_view RemoveDevice::Type() const { return "RemoveDevice"; }
void RemoveDevice::prepare(IDSource&) {}
// Must be asked before apply: afterwards the device can no longer be found and the set would name
// the master.
TouchSet RemoveDevice::touches(const Project& p) const { return chainTouch(findDevice(p, DeviceID).trackId); }
Status RemoveDevice::check(const Project& p, const Actor&) {
  if (!findDevice(p, DeviceID).found) return base::Fail(notFound("device", DeviceID));
  return {};
}
Result<std::vector<Region>> RemoveDevice::apply(Project& p, const Actor&) {
  Found f = findDevice(p, DeviceID);
  if (!f.found) return base::Fail(notFound("device", DeviceID));
  auto& chain = chainAt(p, f);
  const size_t i = static_cast<size_t>(f.index);
  // In a chain a, b, c, removing b leaves a as the new tap and removing a leaves the empty id.
  const std::string before = i > 0 ? chain[i - 1].ID : "";
  chain.erase(chain.begin() + static_cast<std::ptrdiff_t>(i));
  if (!f.trackId.empty()) {
    project::Track* t = project::FindTrack(p, f.trackId).first;
    // A send that tapped after the removed device now taps after the one before it.
    for (auto& s : t->Sends)
      if (s.Tap == DeviceID) s.Tap = before;
  }
  // A lane whose target names the removed device would point at nothing, so it goes too. Chain,
  // sends and lanes all belong to the same track or master, which is what touches has named.
  if (auto* lanes = autoOf(p, f.trackId)) dropDeviceLanes(*lanes, DeviceID);
  return chainRegion(f.trackId);
}

// MoveDevice

std::string_view MoveDevice::Type() const { return "MoveDevice"; }
void MoveDevice::prepare(IDSource&) {}
TouchSet MoveDevice::touches(const Project& p) const { return chainTouch(findDevice(p, DeviceID).trackId); }
Status MoveDevice::check(const Project& p, const Actor&) {
  Found f = findDevice(p, DeviceID);
  if (!f.found) return base::Fail(notFound("device", DeviceID));
  // n is at least 1, since the device was found. The bound is n - 1 because Index is the place
  // after the move, when the chain is as long as before. apply relies on this check and does not
  // repeat it.
  const int64_t n = static_cast<int64_t>((*chainOf(p, f.trackId))->size());
  if (Index < 0 || Index > n - 1) return base::Fail(invalid("index {} out of range 0-{}", Index, n - 1));
  return {};
}
Result<std::vector<Region>> MoveDevice::apply(Project& p, const Actor&) {
  Found f = findDevice(p, DeviceID);
  if (!f.found) return base::Fail(notFound("device", DeviceID));
  auto& chain = chainAt(p, f);
  // Taken out first, then inserted into the shortened chain. Moving a to 2 in a, b, c, d leaves b,
  // c, d and then b, c, a, d, so the device ends exactly at Index. The last place equals end() by
  // then, which insert allows.
  project::Device d = std::move(chain[static_cast<size_t>(f.index)]);
  chain.erase(chain.begin() + f.index);
  chain.insert(chain.begin() + Index, std::move(d));
  return chainRegion(f.trackId);
}

// SetDevice

std::string_view SetDevice::Type() const { return "SetDevice"; }
void SetDevice::prepare(IDSource&) {}
TouchSet SetDevice::touches(const Project& p) const { return chainTouch(findDevice(p, DeviceID).trackId); }
Status SetDevice::check(const Project& p, const Actor&) {
  Found f = findDevice(p, DeviceID);
  if (!f.found) return base::Fail(notFound("device", DeviceID));
  // The whole merged set is checked, values the body leaves alone included.
  project::Device trial = (*chainOf(p, f.trackId))->at(static_cast<size_t>(f.index));
  // Works on a copy, so a refused set leaves the project alone. If the device has gain 0 and mix 1
  // and the body sends gain 3, the validator sees gain 3 with mix 1.
  for (const auto& [k, v] : Params) trial.Params[k] = v;
  if (auto st = dsp::host::ValidateDevice(trial); !st) return deviceError(st.error());
  return {};
}
Result<std::vector<Region>> SetDevice::apply(Project& p, const Actor&) {
  Found f = findDevice(p, DeviceID);
  if (!f.found) return base::Fail(notFound("device", DeviceID));
  project::Device& d = chainAt(p, f)[static_cast<size_t>(f.index)];
  for (const auto& [k, v] : Params) d.Params[k] = v;
  // An absent value keeps the current switch; false is a real value that turns the device off.
  if (Enabled) d.Enabled = *Enabled;
  return chainRegion(f.trackId);
}

// SetPluginState

std::string_view SetPluginState::Type() const { return "SetPluginState"; }
void SetPluginState::prepare(IDSource&) {}
TouchSet SetPluginState::touches(const Project& p) const {
  // Follows the same precedence as refOf. The second path names the track directly and avoids
  // chainTouch, which would read an empty id as the master.
  if (!DeviceID.empty()) return chainTouch(findDevice(p, DeviceID).trackId);
  TouchSet s;
  s.track(TrackID);
  return s;
}
Status SetPluginState::check(const Project& p, const Actor&) {
  if (State.size() > kMaxPluginState) return base::Fail(invalid("a plugin state over 32 MB"));
  auto r = pluginOf(p, TrackID, DeviceID);
  if (!r) return base::Fail(r.error());
  return {};
}
Result<std::vector<Region>> SetPluginState::apply(Project& p, const Actor&) {
  auto r = refOf(p, TrackID, DeviceID);
  if (!r) return base::Fail(r.error());
  // Replaces the state as a whole; nothing of the old one is merged.
  r->first->State = State;
  return chainRegion(r->second);
}

// SetAutomation

std::string_view SetAutomation::Type() const { return "SetAutomation"; }
void SetAutomation::prepare(IDSource& ids) {
  // Only a provisional id: apply drops it when a lane for the same target already exists.
  if (Lane.ID.empty()) Lane.ID = ids.New();
}
TouchSet SetAutomation::touches(const Project&) const { return chainTouch(TrackID); }
Status SetAutomation::check(const Project& p, const Actor&) {
  // Looked up for every target, even pan and volume, because this is also the test that the track
  // exists.
  auto chain = chainOf(p, TrackID);
  if (!chain) return base::Fail(chain.error());
  const std::string& target = Lane.Target;
  double lo = 0, hi = 0;
  if (target == "pan") {
    lo = -1, hi = 1;
  } else if (target == "volume") {
    lo = 0, hi = 2;
  } else if (target.starts_with("send:") && target.size() > 5) {
    // Skips the five characters of "send:", so "send:s1" looks for "s1". The view must be made
    // from target itself, as substr on the string would return a temporary and leave the view
    // dangling.
    const std::string_view send = std::string_view(target).substr(5);
    const project::Track* t = TrackID.empty() ? nullptr : project::FindTrack(p, TrackID).first;
    if (!t || std::none_of(t->Sends.begin(), t->Sends.end(), [&](const project::Send& s) { return s.ID == send; }))
      return base::Fail(invalid("automation target {}: no such send on this track", base::QuoteShort(target)));
    lo = -60, hi = 6;
  } else {
    auto dt = project::DeviceTarget(target);
    if (!dt)
      return base::Fail(invalid("automation target {}: use volume, pan, send:<sendId>, or <deviceId>:<param>",
                                base::QuoteShort(target)));
    const auto& c = **chain;
    // Only this track's chain is searched, so a lane can't drive a device that sits on another
    // track.
    auto it = std::find_if(c.begin(), c.end(), [&](const project::Device& d) { return d.ID == dt->Device; });
    if (it == c.end())
      return base::Fail(invalid("automation target {}: no such device in this chain", base::QuoteShort(target)));
    // Answered before the catalog is asked, so a device can have its switch automated even when
    // its kind is not installed.
    if (dt->Param == "on") {
      lo = 0, hi = 1;
    } else {
      auto [kind, ok] = dsp::host::KindByID(it->Kind);
      if (!ok)
        return base::Fail(invalid("automation target {}: device kind {} is not installed", base::QuoteShort(target),
                                  base::QuoteShort(it->Kind)));
      const dsp::host::Param* param = kind.FindParam(dt->Param);
      if (!param) return base::Fail(invalid("{} has no parameter {}", kind.Name, base::QuoteShort(dt->Param)));
      lo = param->Min, hi = param->Max;
    }
  }
  if (TrackID.empty() && (target == "volume" || target == "pan"))
    return base::Fail(invalid("the master has no volume/pan to automate"));
  // The test is written as a negated "inside" so that NaN, which fails every comparison, is
  // refused. The slack forgives rounding: a pan of 1.0000000005 passes and 1.000001 does not.
  for (const auto& pt : project::Items(Lane.Points))
    if (!(pt.Value >= lo - 1e-9 && pt.Value <= hi + 1e-9))
      return base::Fail(invalid("automation value {} outside {}..{}", base::FormatG(pt.Value), base::FormatG(lo),
                                base::FormatG(hi)));
  return {};
}
Result<std::vector<Region>> SetAutomation::apply(Project& p, const Actor&) {
  auto* lanes = autoOf(p, TrackID);
  if (!lanes) return base::Fail(notFound("track", TrackID));
  // Sorting and the id change below happen on a copy, so the recorded command keeps what the
  // caller sent.
  project::AutomationLane lane = Lane;
  if (lane.Points) sortPoints(*lane.Points);
  auto it = std::find_if(lanes->begin(), lanes->end(), [&](const auto& l) { return l.Target == lane.Target; });
  // Removing a lane that isn't there succeeds and changes nothing.
  if (!lane.Points || lane.Points->empty()) {
    if (it != lanes->end()) lanes->erase(it);
  } else if (it != lanes->end()) {
    // The lane already on this target keeps its id while its content is replaced, so there is one
    // lane per target and references to it by id still hold.
    lane.ID = it->ID;
    *it = std::move(lane);
  } else {
    lanes->push_back(std::move(lane));
  }
  return chainRegion(TrackID);
}

// The pointer argument only selects the overload. The record is built on first use and shared
// after that; its key names are the JSON form of the command, so renaming one changes what can be
// read back.
const json::Record<AddDevice>& JsonRecord(const AddDevice*) {
  static const json::Record<AddDevice> r("commands.AddDevice", {
      json::F<&AddDevice::TrackID>("trackId", json::OmitEmpty),
      json::F<&AddDevice::Device>("device"),
      json::F<&AddDevice::Index>("index"),
      json::F<&AddDevice::More>("more", json::OmitEmpty),
      json::F<&AddDevice::Name>("name", json::OmitEmpty),
  });
  return r;
}
const json::Record<RemoveDevice>& JsonRecord(const RemoveDevice*) {
  static const json::Record<RemoveDevice> r("commands.RemoveDevice", {json::F<&RemoveDevice::DeviceID>("deviceId")});
  return r;
}
const json::Record<MoveDevice>& JsonRecord(const MoveDevice*) {
  static const json::Record<MoveDevice> r("commands.MoveDevice", {
      json::F<&MoveDevice::DeviceID>("deviceId"),
      json::F<&MoveDevice::Index>("index"),
  });
  return r;
}
// Enabled is left out only when absent, so an explicit false survives the trip through JSON.
const json::Record<SetDevice>& JsonRecord(const SetDevice*) {
  static const json::Record<SetDevice> r("commands.SetDevice", {
      json::F<&SetDevice::DeviceID>("deviceId"),
      json::F<&SetDevice::Params>("params", json::OmitEmpty),
      json::F<&SetDevice::Enabled>("enabled", json::OmitAbsent),
  });
  return r;
}
const json::Record<SetPluginState>& JsonRecord(const SetPluginState*) {
  static const json::Record<SetPluginState> r("commands.SetPluginState", {
      json::F<&SetPluginState::TrackID>("trackId", json::OmitEmpty),
      json::F<&SetPluginState::DeviceID>("deviceId", json::OmitEmpty),
      json::F<&SetPluginState::State>("state"),
  });
  return r;
}
const json::Record<SetAutomation>& JsonRecord(const SetAutomation*) {
  static const json::Record<SetAutomation> r("commands.SetAutomation", {
      json::F<&SetAutomation::TrackID>("trackId", json::OmitEmpty),
      json::F<&SetAutomation::Lane>("lane"),
  });
  return r;
}

// These hand out blank commands behind the base type; the fields still have to be filled before a
// command is submitted.
std::unique_ptr<Command> NewAddDevice() { return std::make_unique<AddDevice>(); }
std::unique_ptr<Command> NewRemoveDevice() { return std::make_unique<RemoveDevice>(); }
std::unique_ptr<Command> NewMoveDevice() { return std::make_unique<MoveDevice>(); }
std::unique_ptr<Command> NewSetDevice() { return std::make_unique<SetDevice>(); }
std::unique_ptr<Command> NewSetPluginState() { return std::make_unique<SetPluginState>(); }
std::unique_ptr<Command> NewSetAutomation() { return std::make_unique<SetAutomation>(); }

}  // namespace marbulon::commands
