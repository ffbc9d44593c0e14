#include "internal/project/validate.h"

#include <cmath>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/project/ops.h"
#include "internal/project/testsong.h"

// Designated initializers name only the members a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace marbulon::project {
namespace {

constexpr int64_t MAX = EndOfSong;
const double NaN = std::nan("");

// A small valid project: a MIDI track with a chain, a send and a lane, a
// bus, and an audio track whose clip plays asset a1.
Project Base() {
  Project p = New("base");
  Track keys;
  keys.ID = "T1";
  keys.Name = "Keys";
  keys.Instrument = DefaultInstrument("keys");
  keys.Mix = {1, 0, false, false};
  keys.Chain = {Device{.ID = "D1", .Kind = "eq", .Enabled = true, .Params = {{"gain", 0.5}}}};
  keys.Sends = {Send{.ID = "S1", .To = "B1"}};
  keys.Automation = {AutomationLane{.ID = "A1", .Target = "volume", .Points = std::vector<AutoPoint>{{0, 1}}}};
  Clip c;
  c.ID = "C1";
  c.Start = 0;
  c.Len = 3840;
  c.Origin = "human";
  c.Notes = {Note{.Tick = 0, .Dur = 480, .Pitch = 60, .Vel = 100}};
  keys.Clips = {c};
  p.Tracks = {keys, testsong::BusTrack("B1", "Bus"), testsong::AudioTrack("AU", "Vox", testsong::AudioClip("C2", 7680, "a1"))};
  p.Assets["a1"] = Asset{.ID = "a1", .Kind = "audio", .Path = "a1.wav"};
  return p;
}

std::vector<std::string> Problems(const Project& p) {
  auto st = Validate(p);
  if (st) return {};
  const auto* ve = st.error().As<ValidationError>();
  if (!ve) return {"<not a ValidationError: " + st.error().message() + ">"};
  return ve->Problems;
}

Track& Keys(Project& p) { return p.Tracks[0]; }
Clip& KeysClip(Project& p) { return p.Tracks[0].Clips[0]; }
Clip& VoxClip(Project& p) { return p.Tracks[2].Clips[0]; }
TuneNote TN(double start, double end, double pitch = 60) {
  TuneNote n;
  n.Start = start;
  n.End = end;
  n.Pitch = pitch;
  return n;
}

TEST(Validate, NewAndBaseAreValid) {
  EXPECT_THAT(Problems(New("x")), testing::IsEmpty());
  EXPECT_THAT(Problems(Base()), testing::IsEmpty());
}

TEST(Validate, NilProject) {
  auto st = Validate(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid project: project is nil");
}

struct Case {
  std::string name;
  std::function<void(Project&)> edit;
  std::string want;  // empty: still valid
};

TEST(Validate, OneProblemEach) {
  const Case cases[] = {
      {"rev", [](Project& p) { p.Rev = -1; }, "rev: negative (-1)"},
      {"schema", [](Project& p) { p.Schema = 2; }, "schema: unsupported version 2 (want 1)"},
      {"bpm", [](Project& p) { (*p.TempoMap)[0].BPM = 1000; }, "tempoMap[0]: bpm 1000 above 999"},
      {"bpm 999", [](Project& p) { (*p.TempoMap)[0].BPM = 999; }, ""},
      {"no tempo map", [](Project& p) { p.TempoMap.reset(); }, "timing: tempo map must start at tick 0"},
      {"key tonic", [](Project& p) { p.Keys = {{0, "H", "major", "user"}}; }, "keys[0]: invalid tonic \"H\""},
      {"key tonic bb", [](Project& p) { p.Keys = {{0, "Bbb", "minor", "detected"}}; }, ""},
      {"first key", [](Project& p) { p.Keys = {{10, "C", "major", "user"}}; }, "keys[0]: first key must be at tick 0"},
      {"key order",
       [](Project& p) { p.Keys = {{0, "C", "major", "user"}, {0, "D", "dorian", "user"}}; },
       "keys[1]: tick 0 not after previous key"},
      {"key mode", [](Project& p) { p.Keys = {{0, "C", "Major", "user"}}; }, "keys[0]: invalid mode \"Major\""},
      {"key source",
       [](Project& p) { p.Keys = {{0, "C", "major", "ai"}}; },
       "keys[0]: invalid source \"ai\" (want user or detected)"},
      {"section duplicate",
       [](Project& p) { p.Sections = {{"s", "A", 0, 100, ""}, {"s", "B", 100, 200, ""}}; },
       "sections[1] (B): duplicate id \"s\""},
      {"section name", [](Project& p) { p.Sections = {{"s", "", 0, 100, ""}}; }, "sections[0]: empty name"},
      {"section range", [](Project& p) { p.Sections = {{"s", "A", 100, 100, ""}}; }, "sections[0] (A): invalid range 100-100"},
      {"section overlap",
       [](Project& p) { p.Sections = {{"s", "A", 0, 100, ""}, {"t", "B", 99, 200, ""}}; },
       "sections[1] (B): overlaps or is out of order with previous section"},
      {"section shares a track id", [](Project& p) { p.Sections = {{"T1", "A", 0, 100, ""}}; }, ""},
      {"chord symbol", [](Project& p) { p.Chords = {{0, 10, "", "user"}}; }, "chords[0]: empty symbol"},
      {"chord source", [](Project& p) { p.Chords = {{0, 10, "C", "me"}}; }, "chords[0] (C): invalid source \"me\""},
      {"track id clash",
       [](Project& p) { p.Tracks[2].ID = "T1"; },
       "tracks[2] (Vox): id \"T1\" already used by tracks[0] (Keys)"},
      {"clip and device share the register",
       [](Project& p) { KeysClip(p).ID = "D1"; },
       "tracks[0] (Keys) clips[0]: id \"D1\" already used by tracks[0] (Keys) chain[0] (eq)"},
      {"send id in the register",
       [](Project& p) { Keys(p).Sends[0].ID = "T1"; },
       "tracks[0] (Keys) sends[0]: id \"T1\" already used by tracks[0] (Keys)"},
      {"send to a non-bus",
       [](Project& p) { Keys(p).Sends[0].To = "AU"; },
       "tracks[0] (Keys) sends[0]: target \"AU\" is not a bus"},
      {"track name", [](Project& p) { p.Tracks[2].Name = ""; }, "tracks[2] (): empty name"},
      {"input", [](Project& p) { Keys(p).Input = "midi"; }, "tracks[0] (Keys): invalid input \"midi\""},
      {"bend range 49",
       [](Project& p) { Keys(p).BendRange = 49; },
       "tracks[0] (Keys): bend range 49 out of range 0-48 semitones"},
      {"bend range 48", [](Project& p) { Keys(p).BendRange = 48; }, ""},
      {"role", [](Project& p) { Keys(p).Role = "piano"; }, "tracks[0] (Keys): invalid role \"piano\""},
      {"program",
       [](Project& p) { Keys(p).Instrument.Program = 128; },
       "tracks[0] (Keys) instrument: program 128 out of range 0-127"},
      {"instrument gain NaN",
       [](Project& p) { Keys(p).Instrument.GainDB = NaN; },
       "tracks[0] (Keys) instrument: gain NaN dB out of range -60..12"},
      {"key range",
       [](Project& p) { Keys(p).Instrument.KeyLow = 100, Keys(p).Instrument.KeyHigh = 50; },
       "tracks[0] (Keys) instrument: key range 100-50 invalid"},
      {"transpose",
       [](Project& p) { Keys(p).Instrument.Transpose = -49; },
       "tracks[0] (Keys) instrument: transpose -49 out of range -48..48"},
      {"patch",
       [](Project& p) { Keys(p).Instrument.Patch = "sf:lib:0"; },
       "tracks[0] (Keys) instrument: SoundFont patch \"sf:lib:0\" is not sf:<library>:<bank>:<program>"},
      {"instrument plugin",
       [](Project& p) { Keys(p).Instrument.Plugin = PluginRef{.Format = "au", .Path = "/x", .ID = "p"}; },
       "tracks[0] (Keys) instrument: unknown plugin format \"au\""},
      {"layer id", [](Project& p) { Keys(p).Layers = {InstrumentRef{}}; }, "tracks[0] (Keys) layers[0]: empty id"},
      {"layers",
       [](Project& p) {
         for (int i = 0; i < 9; i++) Keys(p).Layers.push_back(InstrumentRef{.ID = "L" + std::to_string(i)});
       },
       "tracks[0] (Keys): 9 instrument layers (max 8)"},
      {"volume NaN", [](Project& p) { Keys(p).Mix.Volume = NaN; }, "tracks[0] (Keys): volume NaN out of range 0-2"},
      {"pan", [](Project& p) { Keys(p).Mix.Pan = -1.5; }, "tracks[0] (Keys): pan -1.5 out of range -1..1"},
      {"feel", [](Project& p) { Keys(p).Feel.SwingGrid = -1; }, "tracks[0] (Keys): feel out of range (swing and humanize must be 0-1)"},
      {"feel NaN passes", [](Project& p) { Keys(p).Feel.Swing = NaN; }, ""},
      {"device kind", [](Project& p) { Keys(p).Chain[0].Kind = ""; }, "tracks[0] (Keys) chain[0] (): empty device kind"},
      {"device param",
       [](Project& p) { Keys(p).Chain[0].Params["gain"] = INFINITY; },
       "tracks[0] (Keys) chain[0] (eq): param gain is not a finite number"},
      {"device names a plugin",
       [](Project& p) { Keys(p).Chain[0].Plugin.ID = "x"; },
       "tracks[0] (Keys) chain[0] (eq): only plugin devices name a plugin"},
      {"plugin device",
       [](Project& p) { Keys(p).Chain[0] = Device{.ID = "D1", .Kind = "plugin", .Plugin = {.Format = "vst3"}}; },
       "tracks[0] (Keys) chain[0] (plugin): a plugin needs its id and path"},
      {"lane duplicate target",
       [](Project& p) { Keys(p).Automation.push_back({.ID = "A2", .Target = "volume"}); },
       "tracks[0] (Keys) automation[1] (volume): duplicate target"},
      {"lane send target",
       [](Project& p) { Keys(p).Automation[0].Target = "send:S9"; },
       "tracks[0] (Keys) automation[0] (send:S9): no such send on this track"},
      {"lane device target",
       [](Project& p) { Keys(p).Automation[0].Target = "D9:gain"; },
       "tracks[0] (Keys) automation[0] (D9:gain): target must be volume, pan, or a device parameter of this chain"},
      {"lane 4097 points, their checks still run",
       [](Project& p) {
         auto& pts = *Keys(p).Automation[0].Points;
         pts.clear();
         for (int i = 0; i < 4097; i++) pts.push_back({i, 1});
       },
       "tracks[0] (Keys) automation[0] (volume): 4097 points (max 4096)"},
      {"lane values stop at the first problem",
       [](Project& p) { Keys(p).Automation[0].Points = std::vector<AutoPoint>{{0, 0.5}, {10, -1}, {20, 3}, {5, 1}}; },
       "tracks[0] (Keys) automation[0] (volume): point 1 value -1 out of range"},
      {"lane order",
       [](Project& p) { Keys(p).Automation[0].Points = std::vector<AutoPoint>{{10, 0.5}, {5, 0.5}}; },
       "tracks[0] (Keys) automation[0] (volume): points must be in time order from tick 0"},
      {"lane send range",
       [](Project& p) {
         Keys(p).Automation[0] = {.ID = "A1", .Target = "send:S1", .Points = std::vector<AutoPoint>{{0, 6}, {1, 6.5}}};
       },
       "tracks[0] (Keys) automation[0] (send:S1): point 1 value 6.5 out of range"},
      {"master volume lane",
       [](Project& p) {
         p.MasterAutomation = {{.ID = "M1", .Target = "volume", .Points = std::vector<AutoPoint>{{0, 2}}}};
       },
       "master automation[0] (volume): the master has no volume/pan to automate"},
      {"master device lane",
       [](Project& p) {
         p.MasterChain = {Device{.ID = "MD", .Kind = "limiter", .Enabled = true}};
         p.MasterAutomation = {{.ID = "M1", .Target = "MD:ceiling", .Points = std::vector<AutoPoint>{{0, -1e300}}}};
       },
       ""},
      {"clip span", [](Project& p) { KeysClip(p).Len = 0, KeysClip(p).Notes.clear(); }, "tracks[0] (Keys) clips[0]: invalid span start=0 len=0"},
      {"origin", [](Project& p) { KeysClip(p).Origin = ""; }, "tracks[0] (Keys) clips[0]: invalid origin \"\""},
      {"generated without provenance",
       [](Project& p) { KeysClip(p).Origin = "generated"; },
       "tracks[0] (Keys) clips[0]: generated clip has no provenance"},
      {"pending generated without provenance",
       [](Project& p) { KeysClip(p).Origin = "generated", KeysClip(p).Pending = true, KeysClip(p).Notes.clear(); },
       ""},
      {"pending with notes",
       [](Project& p) { KeysClip(p).Origin = "generated", KeysClip(p).Pending = true; },
       "tracks[0] (Keys) clips[0]: pending clip must not have committed notes"},
      {"audioRef", [](Project& p) { VoxClip(p).AudioRef = "a9"; }, "tracks[2] (Vox) clips[0]: audioRef \"a9\" not in assets"},
      {"audio offset NaN", [](Project& p) { VoxClip(p).AudioOffset = NaN; }, "tracks[2] (Vox) clips[0]: negative audio offset"},
      {"clip gain", [](Project& p) { VoxClip(p).GainDB = 24.5; }, "tracks[2] (Vox) clips[0]: gain 24.5 dB out of range -96..24"},
      {"clip pitch",
       [](Project& p) { VoxClip(p).Pitch = -25; },
       "tracks[2] (Vox) clips[0]: pitch -25 out of range -24..24 semitones"},
      {"note past the clip",
       [](Project& p) { KeysClip(p).Notes[0] = {.Tick = 3800, .Dur = 41, .Pitch = 60, .Vel = 1}; },
       "tracks[0] (Keys) clips[0] notes[0]: span tick=3800 dur=41 outside clip length 3840"},
      {"note ending at the clip end", [](Project& p) { KeysClip(p).Notes[0] = {.Tick = 3800, .Dur = 40, .Pitch = 0, .Vel = 127}; }, ""},
      {"note duration that would wrap",
       [](Project& p) { KeysClip(p).Notes[0].Tick = 10, KeysClip(p).Notes[0].Dur = MAX; },
       "tracks[0] (Keys) clips[0] notes[0]: span tick=10 dur=9223372036854775807 outside clip length 3840"},
      {"note pitch",
       [](Project& p) { KeysClip(p).Notes[0].Pitch = 128; },
       "tracks[0] (Keys) clips[0] notes[0]: pitch 128 out of range 0-127"},
      {"note velocity",
       [](Project& p) { KeysClip(p).Notes[0].Vel = 0; },
       "tracks[0] (Keys) clips[0] notes[0]: velocity 0 out of range 1-127"},
      {"257 bend points",
       [](Project& p) {
         for (int i = 0; i < 257; i++) KeysClip(p).Notes[0].Bend.push_back({i, 48});
       },
       "tracks[0] (Keys) clips[0] notes[0]: 257 bend points (at most 256)"},
      {"bend order",
       [](Project& p) { KeysClip(p).Notes[0].Bend = {{5, 1}, {5, 2}}; },
       "tracks[0] (Keys) clips[0] notes[0] bend[1]: t=5 not after the point before (or negative)"},
      {"bend depth",
       [](Project& p) { KeysClip(p).Notes[0].Bend = {{0, -48.5}}; },
       "tracks[0] (Keys) clips[0] notes[0] bend[0]: d=-48.5 out of range (at most \u00b148 semitones)"},
      {"pedal span that would wrap",
       [](Project& p) { KeysClip(p).Pedal = {{10, MAX}}; },
       "tracks[0] (Keys) clips[0] pedal[0]: span tick=10 dur=9223372036854775807 outside clip length 3840 or "
       "overlapping the one before"},
      {"pedal overlap",
       [](Project& p) { KeysClip(p).Pedal = {{0, 100}, {99, 10}}; },
       "tracks[0] (Keys) clips[0] pedal[1]: span tick=99 dur=10 outside clip length 3840 or overlapping the one before"},
      {"pedal on audio", [](Project& p) { VoxClip(p).Pedal = {{0, 100}}; }, "tracks[2] (Vox) clips[0]: an audio clip has no sustain pedal"},
      {"variant id",
       [](Project& p) { KeysClip(p).Variants = {Variant{.ID = "C1"}}; },
       "tracks[0] (Keys) clips[0] variants[0]: id \"C1\" already used by tracks[0] (Keys) clips[0]"},
      {"variant note",
       [](Project& p) { KeysClip(p).Variants = {Variant{.ID = "V1", .Notes = std::vector<Note>{{0, 0, 60, 100, {}}}}}; },
       "tracks[0] (Keys) clips[0] variants[0] notes[0]: span tick=0 dur=0 outside clip length 3840"},
      {"tune on a MIDI clip",
       [](Project& p) { KeysClip(p).Tune = Tune{.Notes = std::vector<TuneNote>{}}; },
       "tracks[0] (Keys) clips[0]: pitch edits need an audio clip"},
      {"tune notes within the slack",
       [](Project& p) { VoxClip(p).Tune = Tune{.Notes = std::vector<TuneNote>{TN(0, 1), TN(1 - 5e-10, 2)}}; },
       ""},
      {"tune notes overlapping",
       [](Project& p) { VoxClip(p).Tune = Tune{.Notes = std::vector<TuneNote>{TN(0, 1), TN(0.999, 2)}}; },
       "tracks[2] (Vox) clips[0]: tune note 1 invalid (times must be ordered and non-overlapping, shift \u00b124, "
       "drift 0-1, mod -1..2, line \u00b112 st, gain -60..12 dB, bends \u00b112 st inside the note)"},
      {"tune note NaN sum",
       [](Project& p) {
         auto n = TN(0, 1);
         n.DEnd = NaN;
         VoxClip(p).Tune = Tune{.Notes = std::vector<TuneNote>{n}};
       },
       "tracks[2] (Vox) clips[0]: tune note 0 invalid (times must be ordered and non-overlapping, shift \u00b124, "
       "drift 0-1, mod -1..2, line \u00b112 st, gain -60..12 dB, bends \u00b112 st inside the note)"},
      {"tune sound pitched",
       [](Project& p) { VoxClip(p).Tune = Tune{.Notes = std::vector<TuneNote>{}, .Sounds = {TN(0, 1, 3)}}; },
       "tracks[2] (Vox) clips[0]: tune sound 0 invalid (ordered, non-overlapping; only gain, mute and timing)"},
      {"tune end squeezed to its start",
       [](Project& p) {
         auto n = TN(1, 2);
         n.DEnd = -0.999;
         VoxClip(p).Tune = Tune{.Notes = std::vector<TuneNote>{n}};
       },
       "tracks[2] (Vox) clips[0]: tune time edits must keep notes and sounds in order (edge at 2.000 s moved to 1.001 s)"},
      {"tune end moved less",
       [](Project& p) {
         auto n = TN(1, 2);
         n.DEnd = -0.9;
         VoxClip(p).Tune = Tune{.Notes = std::vector<TuneNote>{n}};
       },
       ""},
      {"tune start moved before 0",
       [](Project& p) {
         auto n = TN(1, 2);
         n.DStart = -1.5;
         VoxClip(p).Tune = Tune{.Notes = std::vector<TuneNote>{n}};
       },
       "tracks[2] (Vox) clips[0]: tune time edits must keep notes and sounds in order (edge at 1.000 s moved to -0.500 s)"},
      {"group not adjacent",
       [](Project& p) {
         p.Groups = {{"G", "Grp", ""}};
         p.Tracks[0].Group = "G", p.Tracks[2].Group = "G";
       },
       "groups[0] (Grp): its tracks are not next to each other"},
      {"group adjacent",
       [](Project& p) {
         p.Groups = {{"G", "Grp", "#00ff00"}};
         p.Tracks[1].Group = "G", p.Tracks[2].Group = "G";
       },
       ""},
      {"group with no tracks", [](Project& p) { p.Groups = {{"G", "Grp", ""}}; }, "groups[0] (Grp): has no tracks"},
      {"group name of 81 bytes",
       [](Project& p) {
         p.Groups = {{"G", std::string(81, 'n'), ""}};
         p.Tracks[0].Group = "G";
       },
       "groups[0] (" + std::string(81, 'n') + "): name must be 1-80 characters"},
      {"group name of 80 bytes",
       [](Project& p) {
         p.Groups = {{"G", std::string(80, 'n'), ""}};
         p.Tracks[0].Group = "G";
       },
       ""},
      {"group name of 41 accented letters",
       [](Project& p) {
         std::string name;
         for (int i = 0; i < 41; i++) name += "\u00e9";
         p.Groups = {{"G", name, ""}};
         p.Tracks[0].Group = "G";
       },
       "groups[0] (" + [] { std::string s; for (int i = 0; i < 41; i++) s += "\u00e9"; return s; }() +
           "): name must be 1-80 characters"},
      {"group colour",
       [](Project& p) {
         p.Groups = {{"G", "Grp", "red"}};
         p.Tracks[0].Group = "G";
       },
       "groups[0] (Grp): color \"red\" is not #rrggbb"},
      {"group id in the register",
       [](Project& p) {
         p.Groups = {{"B1", "Grp", ""}};
         p.Tracks[0].Group = "B1";
       },
       "groups[0] (Grp): id \"B1\" already used by tracks[1] (Bus)"},
      {"unknown group", [](Project& p) { Keys(p).Group = "zz"; }, "tracks[0] (Keys): unknown group \"zz\""},
      {"track colour", [](Project& p) { Keys(p).Color = "#ABCDEF"; }, "tracks[0] (Keys): color \"#ABCDEF\" is not #rrggbb"},
      {"mix layout", [](Project& p) { p.MixLayout["t:T1"] = {NaN, 0}; }, "mixLayout[t:T1]: position out of range"},
      {"mix layout edge", [](Project& p) { p.MixLayout["t:T1"] = {-1e6, 1e6}; }, ""},
      {"master device",
       [](Project& p) { p.MasterChain = {Device{.ID = "T1", .Kind = "comp"}}; },
       "master chain[0] (comp): id \"T1\" already used by tracks[0] (Keys)"},
      {"asset id", [](Project& p) { p.Assets["a1"].ID = "x"; }, "assets[a1]: id field \"x\" does not match key"},
      {"asset path", [](Project& p) { p.Assets["a1"].Path = ""; }, "assets[a1]: empty path"},
      {"asset kind", [](Project& p) { p.Assets["a1"].Kind = "midi"; }, "assets[a1]: invalid kind \"midi\""},
  };
  for (const auto& c : cases) {
    Project p = Base();
    c.edit(p);
    if (c.want.empty())
      EXPECT_THAT(Problems(p), testing::IsEmpty()) << c.name;
    else
      EXPECT_THAT(Problems(p), testing::ElementsAre(c.want)) << c.name;
  }
}

// 100000 bars of 4/4 end at tick 384000000; the bound follows the meter map.
constexpr int64_t LastTick = 100000 * 3840;

TEST(Validate, ContentEndsWithinTheLastBar) {
  struct Row {
    std::string name;
    std::function<void(Project&)> edit;
    std::vector<std::string> want;
  };
  const std::string past = ", past the last bar 100000";
  const std::string huge = ": content ends past the largest tick" + past;
  const Row rows[] = {
      {"clip ends on the last bar", [](Project& p) { KeysClip(p).Start = LastTick - 3840; }, {}},
      {"clip one tick further",
       [](Project& p) { KeysClip(p).Start = LastTick - 3839; },
       {"tracks[0] (Keys) clips[0]: content ends at bar 100001" + past}},
      {"clip at 1e10",
       [](Project& p) { KeysClip(p).Start = 10'000'000'000; },
       {"tracks[0] (Keys) clips[0]: content ends at bar 2604168" + past}},
      {"clip end past the int64 range",
       [](Project& p) { KeysClip(p).Start = MAX - 3839; },
       {"tracks[0] (Keys) clips[0]" + huge}},
      {"clip at the largest tick",
       [](Project& p) { KeysClip(p).Start = MAX, KeysClip(p).Len = 1, KeysClip(p).Notes.clear(); },
       {"tracks[0] (Keys) clips[0]" + huge}},
      {"in 3/4 the same bar count ends sooner",
       [](Project& p) {
         p.MeterMap = std::vector<MeterEvent>{{0, 3, 4}};
         KeysClip(p).Start = 100000 * 2880 - 3840 + 1;
       },
       {"tracks[0] (Keys) clips[0]: content ends at bar 100001" + past}},
      {"a later meter moves the bound",
       [](Project& p) {
         p.MeterMap = std::vector<MeterEvent>{{0, 4, 4}, {3840, 7, 8}};
         KeysClip(p).Start = 3840 + 99999 * 3360 - 3840;
       },
       {}},
      {"section end",
       [](Project& p) { p.Sections = {{"s", "A", 0, LastTick + 1, ""}}; },
       {"sections[0] (A): content ends at bar 100001" + past}},
      {"section to the largest tick",
       [](Project& p) { p.Sections = {{"s", "A", 0, MAX, ""}}; },
       {"sections[0] (A): content ends at bar 2401919801264265" + past}},
      {"clip end past the int64 range, and the next clip overlaps it",
       [](Project& p) {
         KeysClip(p).Start = 10;
         KeysClip(p).Len = MAX;
         Keys(p).Clips.push_back(Clip{.ID = "C3", .Start = 5000, .Len = 100, .Origin = "human"});
       },
       {"tracks[0] (Keys) clips[0]" + huge, "tracks[0] (Keys) clips[1]: overlaps or is out of order with previous clip"}},
      {"chord end past the int64 range, and the next chord overlaps it",
       [](Project& p) { p.Chords = {{10, MAX, "C", "ai"}, {20, 10, "G", "user"}}; },
       {"chords[0] (C)" + huge, "chords[1] (G): overlaps or is out of order with previous chord"}},
      {"chord at 4e18",
       [](Project& p) { p.Chords = {{4'000'000'000'000'000'000, 1, "C", "ai"}}; },
       {"chords[0] (C): content ends at bar 1041666666666667" + past}},
      {"automation point on the last tick", [](Project& p) { Keys(p).Automation[0].Points->push_back({LastTick, 1}); }, {}},
      {"automation point past it",
       [](Project& p) { Keys(p).Automation[0].Points->push_back({LastTick + 1, 1}); },
       {"tracks[0] (Keys) automation[0] (volume) point 1: content ends at bar 100001" + past}},
      {"master automation point",
       [](Project& p) {
         p.MasterChain = {Device{.ID = "M1", .Kind = "eq", .Enabled = true}};
         p.MasterAutomation = {{.ID = "ML", .Target = "M1:gain", .Points = std::vector<AutoPoint>{{MAX, 0}}}};
       },
       {"master automation[0] (M1:gain) point 0: content ends at bar 2401919801264265" + past}},
      {"bend point past the last bar",
       [](Project& p) {
         KeysClip(p).Start = LastTick - 3840;
         KeysClip(p).Notes[0].Bend = {{0, 0}, {3841, 1}};
       },
       {"tracks[0] (Keys) clips[0] notes[0] bend[1]: content ends at bar 100001" + past}},
      {"tempo change on the last tick",
       [](Project& p) { p.TempoMap = std::vector<TempoEvent>{{0, 120, false}, {LastTick, 90, false}}; },
       {}},
      {"tempo change past it",
       [](Project& p) { p.TempoMap = std::vector<TempoEvent>{{0, 120, false}, {LastTick + 1, 90, false}}; },
       {"tempoMap[1]: tick 384000001 is past the last bar 100000"}},
      {"tempo change at the largest tick",
       [](Project& p) { p.TempoMap = std::vector<TempoEvent>{{0, 120, false}, {MAX, 90, false}}; },
       {"tempoMap[1]: tick 9223372036854775807 is past the last bar 100000"}},
      {"meter change far past it",
       [](Project& p) { p.MeterMap = std::vector<MeterEvent>{{0, 4, 4}, {1'920'000'000'000, 3, 4}}; },
       {"meterMap[1]: tick 1920000000000 is past the last bar 100000"}},
      {"key change at the largest tick",
       [](Project& p) { p.Keys = {{0, "C", "major", "user"}, {MAX, "D", "minor", "user"}}; },
       {"keys[1]: tick 9223372036854775807 is past the last bar 100000"}},
      {"bend point past the int64 range",
       [](Project& p) { KeysClip(p).Start = 100, KeysClip(p).Notes[0].Bend = {{MAX, 1}}; },
       {"tracks[0] (Keys) clips[0] notes[0] bend[0]" + huge}},
  };
  for (const auto& row : rows) {
    Project p = Base();
    row.edit(p);
    EXPECT_THAT(Problems(p), testing::ElementsAreArray(row.want)) << row.name;
  }
}

// Every stored id and name has one bound, and a problem names an oversized
// value by a short prefix only.
TEST(Validate, IDsAndNamesAreBounded) {
  const std::string id64(64, 'i'), id65(65, 'i'), name80(80, 'n'), huge(10 << 20, 'h');
  const std::string nul("a\0b", 3);
  const std::string idRule = " must be 1-64 bytes without control characters";
  const std::string cut = std::string(128, 'h') + "\u2026";
  struct Row {
    std::string name;
    std::function<void(Project&)> edit;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {"track id of 64 bytes", [&](Project& p) { Keys(p).ID = id64; }, {}},
      {"track id of 65 bytes",
       [&](Project& p) { Keys(p).ID = id65; },
       {"tracks[0] (Keys): id \"" + id65 + "\"" + idRule}},
      {"clip id of 10 MiB",
       [&](Project& p) { KeysClip(p).ID = huge; },
       {"tracks[0] (Keys) clips[0]: id \"" + std::string(128, 'h') + "\"\u2026" + idRule}},
      {"device id with a NUL", [&](Project& p) { Keys(p).Chain[0].ID = nul; }, {"tracks[0] (Keys) chain[0] (eq): id \"a\\x00b\"" + idRule}},
      {"section id of 65 bytes",
       [&](Project& p) { p.Sections = {{id65, "A", 0, 3840, ""}}; },
       {"sections[0] (A): id \"" + id65 + "\"" + idRule}},
      {"track name of 80 bytes", [&](Project& p) { Keys(p).Name = name80; }, {}},
      {"track name of 81 bytes",
       [&](Project& p) { Keys(p).Name = name80 + "n"; },
       {"tracks[0] (" + name80 + "n): name must be 1-80 characters"}},
      {"track name of 10 MiB", [&](Project& p) { Keys(p).Name = huge; }, {"tracks[0] (" + cut + "): name must be 1-80 characters"}},
      {"track name with a NUL", [&](Project& p) { Keys(p).Name = nul; }, {"tracks[0] (" + nul + "): name must not contain a NUL byte"}},
      {"section name of 10 MiB",
       [&](Project& p) { p.Sections = {{"s", huge, 0, 3840, ""}}; },
       {"sections[0] (" + cut + "): name must be 1-80 characters"}},
      {"group name with a NUL",
       [&](Project& p) {
         p.Groups = {Group{.ID = "G1", .Name = nul}};
         Keys(p).Group = "G1";
       },
       {"groups[0] (" + nul + "): name must not contain a NUL byte"}},
      {"asset name of 81 bytes", [&](Project& p) { p.Assets["a1"].Name = name80 + "n"; }, {"assets[a1]: name must be 1-80 characters"}},
      {"asset path with a NUL",
       [&](Project& p) { p.Assets["a1"].Path = std::string("known.wav\0.txt", 14); },
       {"assets[a1]: path must not contain a NUL byte"}},
      {"asset id of 10 MiB",
       [&](Project& p) {
         p.Assets.erase("a1");
         p.Assets[huge] = Asset{.ID = huge, .Kind = "audio", .Path = "a1.wav"};
         VoxClip(p).AudioRef = huge;
       },
       {"assets[" + cut + "]: id \"" + std::string(128, 'h') + "\"\u2026" + idRule}},
  };
  for (const auto& row : rows) {
    Project p = Base();
    row.edit(p);
    EXPECT_THAT(Problems(p), testing::ElementsAreArray(row.want)) << row.name;
  }
}

TEST(Validate, CollectsEveryProblemInOrder) {
  Project p = Base();
  p.Assets["zz"] = Asset{.ID = "zz", .Kind = "audio", .Path = ""};
  p.Rev = -1;
  p.MasterAutomation = {{.ID = "M1", .Target = "pan", .Points = std::vector<AutoPoint>{{0, 3}}}};
  KeysClip(p).Notes[0].Vel = 200;
  p.Sections = {{"", "Intro", 0, 10, ""}};
  p.Keys = {{0, "C", "major", "user"}, {0, "x", "major", "user"}};
  p.Tracks[2].Clips.push_back(Clip{.ID = "C1", .Start = 100, .Len = 10, .Origin = "human"});
  auto st = Validate(p);
  ASSERT_FALSE(st);
  std::vector<std::string> want = {
      "rev: negative (-1)",
      "keys[1]: tick 0 not after previous key",
      "keys[1]: invalid tonic \"x\"",
      "sections[0] (Intro): empty id",
      "tracks[0] (Keys) clips[0] notes[0]: velocity 200 out of range 1-127",
      "tracks[2] (Vox) clips[1]: id \"C1\" already used by tracks[0] (Keys) clips[0]",
      "tracks[2] (Vox) clips[1]: overlaps or is out of order with previous clip",
      "master automation[0] (pan): the master has no volume/pan to automate",
      "master automation[0] (pan): point 0 value 3 out of range",
      "assets[zz]: empty path",
  };
  EXPECT_THAT(Problems(p), testing::ElementsAreArray(want));
  std::string text = "invalid project (10 problems): ";
  for (size_t i = 0; i < want.size(); i++) text += (i ? "; " : "") + want[i];
  EXPECT_EQ(st.error().message(), text);
}

TEST(Validate, TextAndKindThroughWrapping) {
  Project p = Base();
  p.Rev = -1;
  auto st = Validate(p);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid project: rev: negative (-1)");
  base::Error wrapped = base::Wrap("save project", st.error());
  EXPECT_TRUE(wrapped.Is(ErrInvalidProject()));
  EXPECT_EQ(ErrInvalidProject().message(), "invalid project");
  EXPECT_FALSE(base::Errorf("invalid project").Is(ErrInvalidProject()));
  p.Schema = 3;
  st = Validate(p);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "invalid project (2 problems): schema: unsupported version 3 (want 1); rev: negative (-1)");
}

TEST(ValidTonic, Spellings) {
  for (const char* t : {"A", "G", "C#", "Db", "F##", "Bbb"}) EXPECT_TRUE(ValidTonic(t)) << t;
  for (const char* t : {"", "H", "c", "C###", "Cb#", "C x", "#"}) EXPECT_FALSE(ValidTonic(t)) << t;
}

}  // namespace
}  // namespace marbulon::project
