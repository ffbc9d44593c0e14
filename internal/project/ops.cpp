/*
 * Builds default project records and answers questions about tracks, instruments, clips and
 * targets from the values passed in, keeping no state between calls. Track classification runs
 * from Part through IsDrums to PartForProgram, and Instruments takes its drum flag from the same
 * IsDrums. The text readers split strings by hand and give back nothing, or a patch with OK false,
 * when the form is wrong. Lookups return pointers into the caller's own lists, so editing those
 * lists can leave the pointers dangling.
 */
#include "internal/project/ops.h"

#include <charconv>
#include <set>

#include "internal/base/format.h"
#include "internal/base/num.h"

namespace marbulon::project {

Project New(std::string name) {
  Project p;
  p.Schema = SchemaVersion;
  p.Rev = 0;
  p.Name = std::move(name);
  p.TempoMap = std::vector<TempoEvent>{{.Tick = 0, .BPM = 120, .Ramp = false}};
  p.MeterMap = std::vector<MeterEvent>{{.Tick = 0, .Num = 4, .Den = 4}};
  return p;
}

InstrumentRef DefaultInstrument(std::string_view role) {
  InstrumentRef in;
  in.Bank = "gm";
  in.Drums = role == RoleDrums;
  if (role == RoleBass)
    in.Program = 33;
  else if (role == RoleGuitar)
    in.Program = 25;
  else if (role == RoleStrings)
    in.Program = 48;
  else if (role == RolePad)
    in.Program = 89;
  else if (role == RoleLead)
    in.Program = 80;
  else if (role == RoleVocal)
    in.Program = 52;
  else
    in.Program = 0;
  return in;
}

// The limits are tested in rising order, so each test relies on the ones above having failed: 39
// fails 24 and 32, passes 40 and gives bass. There is no range check, so a negative program counts
// as keys and 96 or more as other.
Role PartForProgram(int64_t program) {
  if (program < 24) return Role(RoleKeys);
  if (program < 32) return Role(RoleGuitar);
  if (program < 40) return Role(RoleBass);
  if (program < 56) return Role(RoleStrings);
  if (program < 88) return Role(RoleLead);
  if (program < 96) return Role(RolePad);
  return Role(RoleOther);
}

namespace {
bool OneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (auto s : set)
    if (v == s) return true;
  return false;
}
}  // namespace

bool ValidRole(std::string_view v) {
  return OneOf(v, {RoleDrums, RoleBass, RoleGuitar, RoleKeys, RoleStrings, RolePad, RoleLead, RoleVocal, RoleOther});
}
bool ValidOrigin(std::string_view v) { return OneOf(v, {OriginHuman, OriginGenerated, OriginDerived}); }
bool ValidSource(std::string_view v) { return OneOf(v, {SourceUser, SourceDetected, SourceAI}); }
bool ValidMode(std::string_view v) {
  return OneOf(v, {ModeMajor, ModeMinor, ModeDorian, ModePhrygian, ModeLydian, ModeMixolydian, ModeLocrian});
}

Role Part(const Track& t) {
  if (t.Input == InputBus) return Role(RoleOther);
  if (t.Input == InputAudio) return (t.Role == RoleVocal || t.Role.empty()) ? Role(RoleVocal) : Role(RoleOther);
  // Drums come before the program lookup, since a drum track with program 33 would otherwise be
  // read as bass.
  if (t.Input.empty() && IsDrums(t)) return Role(RoleDrums);
  return PartForProgram(t.Instrument.Program);
}

bool IsDrums(const Track& t) { return t.Input.empty() && (t.Instrument.Drums || t.Role == RoleDrums); }

std::vector<InstrumentRef> Instruments(const Track& t) {
  std::vector<InstrumentRef> out;
  out.reserve(t.Layers.size() + 1);
  InstrumentRef main = t.Instrument;
  main.Drums = IsDrums(t);
  // Zero in both bounds means the full keyboard, because Range reads a KeyHigh of 0 as 127.
  main.KeyLow = 0;
  main.KeyHigh = 0;
  main.Transpose = 0;
  main.Off = false;
  out.push_back(std::move(main));
  out.insert(out.end(), t.Layers.begin(), t.Layers.end());
  return out;
}

const AutomationLane* LaneFor(const Track& t, std::string_view target) {
  for (const auto& l : t.Automation)
    if (l.Target == target) return &l;
  return nullptr;
}

AutomationLane* LaneFor(Track& t, std::string_view target) {
  for (auto& l : t.Automation)
    if (l.Target == target) return &l;
  return nullptr;
}

void DropOrphanSendLanes(Track& t) {
  // Lanes without a send id, such as "volume" or a bare "send:", are kept; a lane goes only after
  // its id has matched none of the sends.
  std::erase_if(t.Automation, [&](const AutomationLane& l) {
    auto id = SendTarget(l);
    if (!id) return false;
    for (const auto& s : t.Sends)
      if (s.ID == *id) return false;
    return true;
  });
}

namespace {
// A decimal integer with an optional sign, the whole text.
std::optional<int64_t> ParseInt(std::string_view s) {
  // from_chars takes a minus but no plus, so the plus is removed here. What follows must not be a
  // minus, or "+-1" would pass as -1.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-') return std::nullopt;
  }
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The error code covers empty text and values too big for int64_t; the pointer test refuses
  // leftovers, as in "12x", where reading stops at the x.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}
}  // namespace

SoundFontPatch SoundFont(const InstrumentRef& in) {
  std::string_view p = in.Patch;
  if (!p.starts_with("sf:")) return {};
  p.remove_prefix(3);
  std::vector<std::string_view> parts;
  size_t from = 0;
  while (true) {
    size_t at = p.find(':', from);
    if (at == std::string_view::npos) {
      parts.push_back(p.substr(from));
      break;
    }
    parts.push_back(p.substr(from, at - from));
    from = at + 1;
  }
  // "sf:a:b:0:0" leaves four parts and is refused, so a library name can't hold a colon. The count
  // is tested first because the indexing below needs three parts.
  if (parts.size() != 3 || parts[0].empty()) return {};
  auto bank = ParseInt(parts[1]);
  auto prog = ParseInt(parts[2]);
  if (!bank || !prog || *bank < 0 || *bank > 128 || *prog < 0 || *prog > 127) return {};
  return SoundFontPatch{std::string(parts[0]), *bank, *prog, true};
}

std::pair<int64_t, int64_t> Range(const InstrumentRef& in) {
  return {in.KeyLow, in.KeyHigh == 0 ? 127 : in.KeyHigh};
}

std::pair<int64_t, bool> Plays(const InstrumentRef& in, int64_t pitch) {
  auto [lo, hi] = Range(in);
  // The key range applies to the incoming pitch, before transposing: with KeyLow 40 and Transpose
  // 12, pitch 39 is refused though it would sound at 51.
  if (in.Off || pitch < lo || pitch > hi) return {0, false};
  int64_t played = 0;
  if (__builtin_add_overflow(pitch, in.Transpose, &played)) return {0, false};
  return {played, played >= 0 && played <= 127};
}

bool IsSet(const PluginRef& p) { return !p.ID.empty(); }

int64_t End(const Clip& c) {
  return base::SaturatingAdd(c.Start, c.Len);
}

bool Protected(const Clip& c) { return c.Locked || c.Origin == OriginHuman; }

int64_t Len(const Slot& s) {
  return base::SaturatingSub(s.EndTick, s.StartTick);
}

TuneShape Shape(const TuneNote& n) {
  // Flatten counts only when the note has no Line, Mod or Drift: 0.25 then sets both factors to
  // 0.75. Otherwise it is ignored and Mod works as an offset from 1, so 0.5 gives 1.5.
  if (!n.Line && n.Mod == 0 && n.Drift == 0 && n.Flatten != 0)
    return TuneShape{std::nullopt, 1 - n.Flatten, 1 - n.Flatten};
  return TuneShape{n.Line, 1, 1 + n.Mod};
}

bool Moved(const TuneNote& n) { return n.DStart != 0 || n.DEnd != 0; }

std::optional<std::string> SendTarget(std::string_view target) {
  constexpr std::string_view prefix = "send:";
  if (target.size() > prefix.size() && target.starts_with(prefix)) return std::string(target.substr(prefix.size()));
  return std::nullopt;
}

std::optional<DeviceParam> DeviceTarget(std::string_view target) {
  // Without this test "send:x" would read as device "send" with parameter "x".
  if (target.starts_with("send:")) return std::nullopt;
  size_t at = target.find(':');
  // npos is tested first, which also stops empty text before size() - 1 could wrap.
  if (at == std::string_view::npos || at == 0 || at == target.size() - 1) return std::nullopt;
  return DeviceParam{std::string(target.substr(0, at)), std::string(target.substr(at + 1))};
}

bool ValidColor(std::string_view c) {
  if (c.empty()) return true;
  if (c.size() != 7 || c[0] != '#') return false;
  for (size_t i = 1; i < 7; i++) {
    char ch = c[i];
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

std::pair<const Group*, int64_t> FindGroup(const Project& p, std::string_view id) {
  for (size_t i = 0; i < p.Groups.size(); i++)
    if (p.Groups[i].ID == id) return {&p.Groups[i], static_cast<int64_t>(i)};
  return {nullptr, -1};
}

std::pair<Group*, int64_t> FindGroup(Project& p, std::string_view id) {
  for (size_t i = 0; i < p.Groups.size(); i++)
    if (p.Groups[i].ID == id) return {&p.Groups[i], static_cast<int64_t>(i)};
  return {nullptr, -1};
}

std::vector<std::string> GroupMembers(const Project& p, std::string_view id) {
  std::vector<std::string> out;
  for (const auto& t : p.Tracks)
    if (t.Group == id) out.push_back(t.ID);
  return out;
}

void DropEmptyGroups(Project& p) {
  // The views point at the strings in p.Tracks, which stay put while p.Groups is edited.
  std::set<std::string_view> named;
  for (const auto& t : p.Tracks) named.insert(t.Group);
  std::erase_if(p.Groups, [&](const Group& g) { return !named.contains(g.ID); });
}

base::Result<std::string> AssetFileName(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (name.empty() || name == "." || name == "..")
    return base::Fail("asset path " + base::Quote(path) + " names no file");
  // A NUL inside the name would end it early in C-style file calls.
  if (name.find(':') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return base::Fail("asset path " + base::Quote(path) + " is not a plain file name");
  return std::string(name);
}

}  // namespace marbulon::project
