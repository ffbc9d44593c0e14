// The song document: plain value records. A project owns everything by
// value, so copying a record copies all of it and shares nothing.
//
// Lists whose JSON key is always written keep "absent" (written as null) and
// "present but empty" (written as []) apart, so they are optional vectors:
// Project::TempoMap, Project::MeterMap, Variant::Notes, Tune::Notes and
// AutomationLane::Points. Every other list and map is omitted from the file
// when empty, so absent and empty read the same there and a plain container
// holds them.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace marbulon::project {

// Ticks per quarter note and per whole note.
inline constexpr int64_t TicksPerQuarter = 960;
inline constexpr int64_t TicksPerWhole = 3840;
// End tick of a region that runs to the end of the song or track.
inline constexpr int64_t EndOfSong = std::numeric_limits<int64_t>::max();
// The file format version this build reads and writes.
inline constexpr int64_t SchemaVersion = 1;

// Text enumerations. They are plain text so that any value read from a file
// or a command survives until validation names it.
using Role = std::string;
using Origin = std::string;
using Source = std::string;
using Mode = std::string;
using TrackInput = std::string;

inline constexpr std::string_view RoleDrums = "drums";
inline constexpr std::string_view RoleBass = "bass";
inline constexpr std::string_view RoleGuitar = "guitar";
inline constexpr std::string_view RoleKeys = "keys";
inline constexpr std::string_view RoleStrings = "strings";
inline constexpr std::string_view RolePad = "pad";
inline constexpr std::string_view RoleLead = "lead";
inline constexpr std::string_view RoleVocal = "vocal";
inline constexpr std::string_view RoleOther = "other";

inline constexpr std::string_view OriginHuman = "human";
inline constexpr std::string_view OriginGenerated = "generated";
inline constexpr std::string_view OriginDerived = "derived";

inline constexpr std::string_view SourceUser = "user";
inline constexpr std::string_view SourceDetected = "detected";
inline constexpr std::string_view SourceAI = "ai";

inline constexpr std::string_view ModeMajor = "major";
inline constexpr std::string_view ModeMinor = "minor";
inline constexpr std::string_view ModeDorian = "dorian";
inline constexpr std::string_view ModePhrygian = "phrygian";
inline constexpr std::string_view ModeLydian = "lydian";
inline constexpr std::string_view ModeMixolydian = "mixolydian";
inline constexpr std::string_view ModeLocrian = "locrian";

inline constexpr std::string_view InputMIDI = "";
inline constexpr std::string_view InputAudio = "audio";
inline constexpr std::string_view InputBus = "bus";

// A JSON-like value: the parameters a generator was run with. Numbers are
// 64-bit floats, as they come back from the file.
struct JSONValue {
  using Array = std::vector<JSONValue>;
  using Object = std::map<std::string, JSONValue, std::less<>>;
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> V = nullptr;

  JSONValue() = default;
  JSONValue(std::nullptr_t) {}
  JSONValue(bool b) : V(b) {}
  JSONValue(double d) : V(d) {}
  JSONValue(int i) : V(static_cast<double>(i)) {}
  JSONValue(const char* s) : V(std::string(s)) {}
  JSONValue(std::string s) : V(std::move(s)) {}
  JSONValue(Array a) : V(std::move(a)) {}
  JSONValue(Object o) : V(std::move(o)) {}

  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(V); }
  friend bool operator==(const JSONValue&, const JSONValue&) = default;
};

struct TempoEvent {
  int64_t Tick = 0;
  double BPM = 0;
  bool Ramp = false;
  friend bool operator==(const TempoEvent&, const TempoEvent&) = default;
};

struct MeterEvent {
  int64_t Tick = 0;
  int64_t Num = 0;
  int64_t Den = 0;
  friend bool operator==(const MeterEvent&, const MeterEvent&) = default;
};

struct KeyEvent {
  int64_t Tick = 0;
  std::string Tonic;
  project::Mode Mode;
  project::Source Source;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

struct Section {
  std::string ID;
  std::string Name;
  int64_t StartTick = 0;
  int64_t EndTick = 0;
  std::string Color;
  friend bool operator==(const Section&, const Section&) = default;
};

struct ChordEvent {
  int64_t Tick = 0;
  int64_t Dur = 0;
  std::string Symbol;
  project::Source Source;
  friend bool operator==(const ChordEvent&, const ChordEvent&) = default;
};

struct PluginRef {
  std::string Format;
  std::string Path;
  std::string ID;
  std::string Name;
  std::string Vendor;
  std::string State;
  friend bool operator==(const PluginRef&, const PluginRef&) = default;
};

struct InstrumentRef {
  std::string ID;
  std::string Bank;
  int64_t Program = 0;
  std::string Patch;
  bool Drums = false;
  double GainDB = 0;
  int64_t KeyLow = 0;
  int64_t KeyHigh = 0;
  int64_t Transpose = 0;
  bool Off = false;
  std::string Name;
  PluginRef Plugin;
  friend bool operator==(const InstrumentRef&, const InstrumentRef&) = default;
};

struct Mix {
  double Volume = 0;
  double Pan = 0;
  bool Mute = false;
  bool Solo = false;
  friend bool operator==(const Mix&, const Mix&) = default;
};

struct Feel {
  double Swing = 0;
  int64_t SwingGrid = 0;
  double Humanize = 0;
  friend bool operator==(const Feel&, const Feel&) = default;
};

struct Device {
  std::string ID;
  std::string Kind;
  bool Enabled = false;
  std::map<std::string, double, std::less<>> Params;
  PluginRef Plugin;
  friend bool operator==(const Device&, const Device&) = default;
};

struct AutoPoint {
  int64_t Tick = 0;
  double Value = 0;
  friend bool operator==(const AutoPoint&, const AutoPoint&) = default;
};

struct AutomationLane {
  std::string ID;
  std::string Target;
  std::optional<std::vector<AutoPoint>> Points;
  bool Off = false;
  friend bool operator==(const AutomationLane&, const AutomationLane&) = default;
};

struct Send {
  std::string ID;
  std::string To;
  std::string Tap;
  double GainDB = 0;
  bool Off = false;
  friend bool operator==(const Send&, const Send&) = default;
};

struct BendPoint {
  int64_t T = 0;
  double D = 0;
  friend bool operator==(const BendPoint&, const BendPoint&) = default;
};

struct Note {
  int64_t Tick = 0;
  int64_t Dur = 0;
  int64_t Pitch = 0;
  int64_t Vel = 0;
  std::vector<BendPoint> Bend;
  friend bool operator==(const Note&, const Note&) = default;
};

struct Span {
  int64_t Tick = 0;
  int64_t Dur = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

struct Provenance {
  std::string Generator;
  std::string Version;
  std::map<std::string, JSONValue, std::less<>> Params;
  int64_t Seed = 0;
  std::string Prompt;
  std::string ParentClipID;
  friend bool operator==(const Provenance&, const Provenance&) = default;
};

struct Variant {
  std::string ID;
  std::string Label;
  std::optional<std::vector<Note>> Notes;
  project::Provenance Provenance;
  std::string Rationale;
  std::optional<project::Feel> Feel;
  friend bool operator==(const Variant&, const Variant&) = default;
};

struct TuneBend {
  double T = 0;
  double D = 0;
  friend bool operator==(const TuneBend&, const TuneBend&) = default;
};

struct TuneNote {
  double Start = 0;
  double End = 0;
  double Pitch = 0;
  double Shift = 0;
  double Flatten = 0;
  std::optional<std::array<double, 2>> Line;
  double Mod = 0;
  double Drift = 0;
  std::vector<TuneBend> Bends;
  double Gain = 0;
  bool Mute = false;
  double DStart = 0;
  double DEnd = 0;
  friend bool operator==(const TuneNote&, const TuneNote&) = default;
};

struct Tune {
  std::optional<std::vector<TuneNote>> Notes;
  std::vector<TuneNote> Sounds;
  friend bool operator==(const Tune&, const Tune&) = default;
};

struct Clip {
  std::string ID;
  int64_t Start = 0;
  int64_t Len = 0;
  std::vector<Note> Notes;
  std::vector<Span> Pedal;
  std::string AudioRef;
  double AudioOffset = 0;
  double GainDB = 0;
  double Pitch = 0;
  bool Locked = false;
  project::Origin Origin;
  bool Pending = false;
  std::optional<project::Provenance> Provenance;
  std::vector<Variant> Variants;
  std::optional<project::Tune> Tune;
  friend bool operator==(const Clip&, const Clip&) = default;
};

struct Track {
  std::string ID;
  std::string Name;
  project::Role Role;
  InstrumentRef Instrument;
  std::vector<InstrumentRef> Layers;
  project::Mix Mix;
  project::Feel Feel;
  TrackInput Input;
  std::vector<Device> Chain;
  std::vector<Clip> Clips;
  std::vector<AutomationLane> Automation;
  std::string Output;
  std::vector<Send> Sends;
  std::string Group;
  std::string Color;
  int64_t BendRange = 0;
  friend bool operator==(const Track&, const Track&) = default;
};

struct Asset {
  std::string ID;
  std::string Kind;
  std::string Path;
  std::string Name;
  int64_t SampleRate = 0;
  int64_t Channels = 0;
  double DurationSec = 0;
  friend bool operator==(const Asset&, const Asset&) = default;
};

struct MixPos {
  double X = 0;
  double Y = 0;
  friend bool operator==(const MixPos&, const MixPos&) = default;
};

struct Group {
  std::string ID;
  std::string Name;
  std::string Color;
  friend bool operator==(const Group&, const Group&) = default;
};

struct Project {
  int64_t Schema = 0;
  int64_t Rev = 0;
  std::string Name;
  std::optional<std::vector<TempoEvent>> TempoMap;
  std::optional<std::vector<MeterEvent>> MeterMap;
  std::vector<KeyEvent> Keys;
  std::vector<Section> Sections;
  std::vector<ChordEvent> Chords;
  std::vector<Track> Tracks;
  std::map<std::string, Asset, std::less<>> Assets;
  std::vector<Device> MasterChain;
  std::vector<AutomationLane> MasterAutomation;
  std::map<std::string, MixPos, std::less<>> MixLayout;
  std::vector<Group> Groups;
  friend bool operator==(const Project&, const Project&) = default;
};

// The elements of an optional list; an absent list has none.
template <class T>
std::span<const T> Items(const std::optional<std::vector<T>>& list) {
  if (!list) return {};
  return std::span<const T>(list->data(), list->size());
}

// Records that travel with commands and events but are not part of the file.

// An area a change touched; an empty TrackID is every track, and an EndTick
// of EndOfSong runs to the end of the song.
struct Region {
  std::string TrackID;
  int64_t StartTick = 0;
  int64_t EndTick = 0;
  friend bool operator==(const Region&, const Region&) = default;
};

// Where AI proposals go: one existing clip or an empty range of a track.
struct Slot {
  std::string TrackID;
  int64_t StartTick = 0;
  int64_t EndTick = 0;
  friend bool operator==(const Slot&, const Slot&) = default;
};

// What the user had selected when sending a chat message.
struct Selection {
  std::vector<std::string> TrackIDs;
  int64_t StartTick = 0;
  int64_t EndTick = 0;
  std::vector<std::string> ClipIDs;
  friend bool operator==(const Selection&, const Selection&) = default;
};

// A musical position: 1-based bar and beat, ticks into the beat.
struct Position {
  int64_t Bar = 0;
  int64_t Beat = 0;
  int64_t Tick = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

}  // namespace marbulon::project
