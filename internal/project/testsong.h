// A small song that carries every record kind of the project file, for the
// codec and copy tests, and the track builders it shares with other fixtures.
#pragma once

// Designated initializers name only the members a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "internal/project/model.h"
#include "internal/project/ops.h"

namespace marbulon::project::testsong {

// A MIDI track with its role's default instrument at unity gain, the
// tracks most fixtures start from.
inline Track MidiTrack(std::string id, std::string name, std::string role) {
  Track t;
  t.ID = std::move(id);
  t.Name = std::move(name);
  // Copied and not moved, because the next line still reads role.
  t.Role = role;
  t.Instrument = DefaultInstrument(role);
  t.Mix.Volume = 1;
  return t;
}

// The bus, audio track and audio clip the fixtures share: unity gain,
// centred, neither muted nor soloed.
inline Track BusTrack(std::string id, std::string name, project::Mix mix = {1, 0, false, false}) {
  Track t;
  t.ID = std::move(id);
  t.Name = std::move(name);
  // The input is what makes a track a bus for MixOrder and Audible; the builder sets no clips or
  // instrument, which the routing check rejects on a bus.
  t.Input = InputBus;
  t.Mix = mix;
  return t;
}

inline Clip AudioClip(std::string id, int64_t len, std::string asset) {
  Clip c;
  c.ID = std::move(id);
  c.Start = 0;
  c.Len = len;
  c.Origin = "human";
  // Holds the id of an asset. The builder adds no such asset to a project, so the caller has to,
  // as SmallSong does for "aud-1".
  c.AudioRef = std::move(asset);
  return c;
}

// The clip becomes the track's only one, so set its offset, gain or tuning before passing it in.
// Role is left for the caller.
inline Track AudioTrack(std::string id, std::string name, Clip clip) {
  Track t;
  t.ID = std::move(id);
  t.Name = std::move(name);
  t.Input = InputAudio;
  t.Mix = {1, 0, false, false};
  t.Clips = {std::move(clip)};
  return t;
}

inline Project SmallSong() {
  // The title mixes characters that JSON writers treat differently: angle brackets, an ampersand,
  // an accented letter and the line separator U+2028.
  Project p = New("Small <Song> & Caf\u00e9 \u2028 one");
  p.Rev = 42;
  // The first tempo event ramps, falling from 120 to 96.5 bpm over 7680 ticks. The meter also
  // changes at 7680, which is two 4/4 bars of 3840, as NewTimeMap demands of a meter change;
  // moving it off a bar line would make the song's time map fail.
  p.TempoMap = std::vector<TempoEvent>{{0, 120, true}, {7680, 96.5, false}};
  p.MeterMap = std::vector<MeterEvent>{{0, 4, 4}, {7680, 6, 8}};
  p.Keys = {{0, "D", "minor", "user"}, {7680, "F#", "dorian", "detected"}};
  p.Sections = {{"sec1", "Intro", 0, 7680, "#ff8800"}, {"sec2", "Verse", 7680, 13440, ""}};
  p.Chords = {{0, 3840, "Dm", "user"}, {3840, 3840, "Bb/D", "ai"}, {7680, 2880, "A7", "detected"}};

  Track keys;
  keys.ID = "trk-keys";
  keys.Name = "Keys";
  keys.Role = "keys";
  keys.Instrument = InstrumentRef{.Bank = "gm", .Program = 4, .Patch = "sf:gm:0:4", .GainDB = -3.5, .Name = "EP"};
  // Sets many fields away from their defaults, so that a codec or copy that drops one of them
  // produces a visible difference.
  keys.Layers = {InstrumentRef{.ID = "lay-1",
                               .Bank = "gm",
                               .Program = 48,
                               .KeyLow = 60,
                               .Transpose = 12,
                               .Off = true,
                               .Name = "Pad layer",
                               .Plugin = {.Format = "vst3", .Path = "/plug/x.vst3", .ID = "PX", .Name = "X", .Vendor = "V"}}};
  keys.Mix = {0.8, -0.25, false, true};
  keys.Feel = {0.3, 240, 0.1};
  // One enabled device with parameters and one disabled plugin with saved state. The q value needs
  // all 16 digits to come back as the same double. The id dev-eq is used again by an automation
  // target and a send tap further down, so rename them together.
  keys.Chain = {
      Device{.ID = "dev-eq", .Kind = "eq", .Enabled = true, .Params = {{"gain", 1.5}, {"freq", 1000}, {"q", 0.7071067811865476}}},
      Device{.ID = "dev-plug",
             .Kind = "plugin",
             .Enabled = false,
             .Plugin = {.Format = "vst3", .Path = "C:\\VST3\\Verb.vst3", .ID = "ABCD", .Name = "Verb", .State = "c3RhdGU="}},
  };
  Clip c1;
  c1.ID = "clip-1";
  c1.Start = 0;
  c1.Len = 7680;
  // The first note carries bend points, including a fractional and a negative value; the second
  // has an empty bend list.
  c1.Notes = {Note{0, 480, 62, 100, {{0, 0}, {120, 1.5}, {240, -0.25}}}, Note{480, 480, 65, 90, {}}};
  c1.Pedal = {{0, 960}, {1920, 960}};
  c1.Locked = true;
  c1.Origin = "human";
  Clip c2;
  c2.ID = "clip-2";
  c2.Start = 7680;
  c2.Len = 3840;
  c2.Notes = {Note{0, 240, 69, 80, {}}, Note{240, 240, 72, 81, {}}};
  c2.Origin = "generated";
  // The parameters cover each JSON kind: number, string, array, object, boolean and null, with
  // arrays nested in an object. 1e21 and 1e-7 are the points where JavaScript's number formatting
  // switches to exponents. The seed is 2^53 + 1, the first whole number a double cannot hold, so a
  // codec that passes it through a double would change it.
  c2.Provenance = Provenance{
      .Generator = "arp",
      .Version = "1.2.0",
      .Params = {{"density", 0.5},
                 {"pattern", "up"},
                 {"steps", JSONValue::Array{1, 2, 3}},
                 {"opts", JSONValue::Object{{"swing", true}, {"seed", nullptr}, {"names", JSONValue::Array{"a", "b"}}}},
                 {"big", 1e21},
                 {"tiny", 1e-7}},
      .Seed = 9007199254740993,
      .Prompt = "make it <bright>\tplease",
      .ParentClipID = "clip-1"};
  // var-1 has a note list that is present but empty, var-2 has one note, and var-3 in the next
  // clip leaves the list unset. The three states must stay distinct. Only var-1 carries a feel of
  // its own.
  c2.Variants = {
      Variant{.ID = "var-1",
              .Label = "A",
              .Notes = std::vector<Note>{},
              .Provenance = {.Generator = "arp", .Version = "1.2.0", .Seed = 1},
              .Rationale = "brighter",
              .Feel = Feel{.Swing = 0.5}},
      Variant{.ID = "var-2",
              .Label = "B",
              .Notes = std::vector<Note>{{0, 240, 69, 80, {}}},
              .Provenance = {.Generator = "llm", .Version = "x", .Seed = 0}},
  };
  Clip c3;
  c3.ID = "clip-3";
  c3.Start = 11520;
  c3.Len = 1920;
  c3.Origin = "generated";
  c3.Pending = true;
  c3.Variants = {Variant{.ID = "var-3", .Label = "P", .Provenance = {.Generator = "g", .Version = "1", .Seed = -7}}};
  keys.Clips = {c1, c2, c3};
  // Targets refer to other parts of this track by id: send-1 among the sends, and the gain
  // parameter of dev-eq. The last lane has a present but empty point list, and the send lane is
  // switched off.
  keys.Automation = {
      AutomationLane{.ID = "lane-vol", .Target = "volume", .Points = std::vector<AutoPoint>{{0, 1}, {3840, 0.5}}},
      AutomationLane{.ID = "lane-send", .Target = "send:send-1", .Points = std::vector<AutoPoint>{{0, -6}}, .Off = true},
      AutomationLane{.ID = "lane-eq", .Target = "dev-eq:gain", .Points = std::vector<AutoPoint>{}},
  };
  keys.Output = "bus-1";
  // dev-eq is the first device, so TapIndex gives 1 for send-1 and -1 for send-2, which taps after
  // the fader. Both sends and the output lead to bus-1, and MixOrder accepts such repeated feeds.
  keys.Sends = {Send{.ID = "send-1", .To = "bus-1", .Tap = "dev-eq", .GainDB = -6},
                Send{.ID = "send-2", .To = "bus-1", .Tap = "fader", .Off = true}};
  keys.Group = "grp-1";
  keys.Color = "#1a2b3c";
  keys.BendRange = 12;

  Track drums;
  drums.ID = "trk-drums";
  drums.Name = "Drums";
  drums.Role = "drums";
  drums.Instrument = DefaultInstrument("drums");
  drums.Mix = {1, 0, false, false};
  Clip d1;
  d1.ID = "clip-d1";
  d1.Start = 0;
  d1.Len = 3840;
  d1.Notes = {Note{0, 120, 36, 127, {}}};
  d1.Origin = "derived";
  drums.Clips = {d1};
  drums.Output = "none";
  drums.Group = "grp-1";

  Track bus = BusTrack("bus-1", "Verb Bus", {1, 0.1, true, false});
  bus.Chain = {Device{.ID = "dev-rev", .Kind = "reverb", .Enabled = true, .Params = {{"mix", 0.3}}}};

  Clip a = AudioClip("clip-aud", 7680, "aud-1");
  a.AudioOffset = 0.25;
  a.GainDB = -2;
  a.Pitch = 0.5;
  // n1 fills in the optional parts, n2 gives only start, end and pitch, and s1 is a muted entry
  // for the separate Sounds list. The bend times 0.6 and 1.0 lie between n1's start and end.
  TuneNote n1{.Start = 0.5,
              .End = 1.25,
              .Pitch = 61.8,
              .Shift = 0.2,
              .Flatten = 0.5,
              .Line = std::array<double, 2>{1, -0.5},
              .Mod = 0.1,
              .Drift = 0.3,
              .Bends = {{0.6, 0.5}, {1.0, -1}},
              .Gain = -1.5,
              .DStart = 0.01,
              .DEnd = -0.02};
  TuneNote n2{.Start = 1.5, .End = 2, .Pitch = 64};
  TuneNote s1{.Start = 2.1, .End = 2.3, .Gain = -3, .Mute = true};
  a.Tune = Tune{.Notes = std::vector<TuneNote>{n1, n2}, .Sounds = {s1}};
  Track vox = AudioTrack("trk-vox", "Vocal", a);
  vox.Role = "vocal";

  // The tracks are copied into the project here, so a change made to keys, drums, bus or vox after
  // this line would not reach it.
  p.Tracks = {keys, drums, bus, vox};
  // The map key repeats the asset's ID, and clip-aud refers to the same id; keep all three equal.
  p.Assets["aud-1"] = Asset{.ID = "aud-1",
                            .Kind = "audio",
                            .Path = "assets/aud-1.wav",
                            .Name = "Take 12:00",
                            .SampleRate = 48000,
                            .Channels = 2,
                            .DurationSec = 12.5};
  p.Assets["ren-1"] = Asset{.ID = "ren-1", .Kind = "render", .Path = "ren-1.wav"};
  p.MasterChain = {Device{.ID = "dev-lim", .Kind = "limiter", .Enabled = true, .Params = {{"ceiling", -0.3}}}};
  p.MasterAutomation = {
      AutomationLane{.ID = "lane-master", .Target = "dev-lim:ceiling", .Points = std::vector<AutoPoint>{{0, -0.3}, {7680, -1}}}};
  // Keys are a prefix and an id, or the plain word master. Drums and vocal have no entry, so the
  // layout is deliberately partial.
  p.MixLayout = {{"t:trk-keys", {10, -20.5}}, {"b:bus-1", {300, 0}}, {"master", {1e6, -1e6}}};
  p.Groups = {Group{.ID = "grp-1", .Name = "Rhythm", .Color = "#00aa00"}};
  return p;
}

}  // namespace marbulon::project::testsong
