/*
 * Checks both directions of the conversion on values built in memory, so no MIDI bytes are written
 * or parsed here. The export tests assemble a project from MakeTrack, mostly run it through
 * MustExport and compare the song's tracks. The import tests fill a Song by hand and look at the
 * command ToImport returns. Ticks run at 960 to a quarter note, which makes a 4/4 bar 3840 ticks;
 * most expected positions and lengths follow from that.
 */
#include "internal/midi/convert.h"

#include <gtest/gtest.h>

#include "internal/midi/gm.h"
#include "internal/project/ops.h"

namespace marbulon::midi {
namespace {

using project::Note;
using project::Project;
using project::Track;

Note N(int64_t tick, int64_t dur, int64_t pitch, int64_t vel = 100) {
  Note n;
  n.Tick = tick;
  n.Dur = dur;
  n.Pitch = pitch;
  n.Vel = vel;
  return n;
}

// The id doubles as the name, and the one clip spans two 4/4 bars (7680 ticks). Note ticks count
// from the clip's start, so clipStart moves the notes on the song timeline without changing them.
// Mix.Volume is set to 1 so that a volume in the result comes from what the test itself changes.
Track MakeTrack(std::string id, std::string role, std::vector<Note> notes = {N(0, 480, 48)}, int64_t clipStart = 0) {
  Track t;
  t.ID = id;
  t.Name = id;
  t.Role = role;
  t.Instrument = project::DefaultInstrument(role);
  t.Mix.Volume = 1;
  project::Clip c;
  c.ID = "clip-" + id;
  c.Start = clipStart;
  c.Len = 7680;
  c.Notes = std::move(notes);
  c.Origin = "human";
  t.Clips = {c};
  return t;
}

// ASSERT macros need a void function, so a failed export is recorded with EXPECT and an empty song
// is returned in its place.
Song MustExport(const Project& p, const ExportOptions& o = {}) {
  auto s = FromProject(p, o);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s ? *s : Song{};
}

// Channels are handed out in track order, but drums sit on index 9 and use up none of the melodic
// ones: bass gets 0 and keys, the third track, gets 1. Program -1 stands for a track without a
// program.
TEST(FromProject, ChannelsAndPrograms) {
  Project p = project::New("Song");
  p.Tracks = {MakeTrack("bass", "bass"), MakeTrack("drums", "drums", {N(0, 120, 36)}), MakeTrack("keys", "keys")};
  Song s = MustExport(p);
  EXPECT_EQ(s.Name, "Song");
  ASSERT_EQ(s.Tracks.size(), 3u);
  EXPECT_EQ(s.Tracks[0].Channel, 0);
  EXPECT_EQ(s.Tracks[0].Program, 33);
  EXPECT_EQ(s.Tracks[1].Channel, 9);
  EXPECT_EQ(s.Tracks[1].Program, -1);
  EXPECT_EQ(s.Tracks[2].Channel, 1);
  EXPECT_EQ(s.TempoMap, *p.TempoMap);
  EXPECT_FALSE(s.Tracks[0].Mix);

  // With index 9 left out there are 15 melodic channels, so the sixteenth track wraps around and
  // shares channel 0 with the first.
  Project many = project::New("Many");
  for (int i = 0; i < 16; i++) many.Tracks.push_back(MakeTrack("t" + std::to_string(i), "keys"));
  Song m = MustExport(many);
  std::vector<int64_t> ch;
  for (const auto& t : m.Tracks) ch.push_back(t.Channel);
  EXPECT_EQ(ch, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 0}));
}

TEST(FromProject, MutedTracksAndOneTrack) {
  Project p = project::New("Song");
  p.Tracks = {MakeTrack("a", "keys"), MakeTrack("b", "bass")};
  p.Tracks[1].Mix.Mute = true;
  EXPECT_EQ(MustExport(p).Tracks.size(), 1u);
  ExportOptions all;
  all.IncludeMuted = true;
  EXPECT_EQ(MustExport(p, all).Tracks.size(), 2u);

  // Track b is still muted and IncludeMuted is off, yet asking for it by id exports it.
  auto one = TrackFromProject(p, "b", {});
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->Tracks.size(), 1u);
  EXPECT_EQ(one->Tracks[0].Program, 33);

  auto unknown = TrackFromProject(p, "zz", {});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "export track: unknown track \"zz\"");
}

// Clip-relative ticks gain the clip's start: 7000 + 3840 = 10840, and the pedal at 0 moves to
// 3840. Lengths stay as they are.
TEST(FromProject, ClipsFlattenOntoTheSong) {
  Project p = project::New("Song");
  Track t = MakeTrack("a", "keys", {N(0, 480, 60), N(7000, 600, 62)}, 3840);
  t.Clips[0].Pedal = {{0, 960}};
  project::Clip pending;
  pending.ID = "clip-pending";
  // The first clip ends at 3840 + 7680 = 11520, so the pending one begins right behind it without
  // overlap.
  pending.Start = 11520;
  pending.Len = 3840;
  pending.Pending = true;
  pending.Origin = "generated";
  t.Clips.push_back(pending);
  p.Tracks = {t};
  Song s = MustExport(p);
  ASSERT_EQ(s.Tracks.size(), 1u);
  EXPECT_EQ(s.Tracks[0].Notes, (std::vector<Note>{N(3840, 480, 60), N(10840, 600, 62)}));
  EXPECT_EQ(s.Tracks[0].Pedal, (std::vector<project::Span>{{3840, 960}}));
}

// One track with four layers, plus a bus without clips. A layer is numbered by its place in Layers
// and not by its place in the output: dropping the second and third still leaves the last one
// called "layer 4".
TEST(FromProject, LayersNamesAndMix) {
  Project p = project::New("Song");
  Track t = MakeTrack("keys", "keys", {N(0, 480, 40), N(0, 480, 70)});
  t.Name = "Keys";
  t.Instrument.GainDB = -6;
  t.Mix.Volume = 0.8;
  t.Mix.Pan = -0.5;
  project::InstrumentRef high;
  high.ID = "lay-high";
  high.Program = 48;
  high.KeyLow = 60;
  high.Transpose = 12;
  high.Name = "Strings";
  project::InstrumentRef none = high;
  none.ID = "lay-none";
  none.KeyLow = 100;  // plays no note of the track
  project::InstrumentRef off = high;
  off.ID = "lay-off";
  off.Off = true;
  project::InstrumentRef sf = high;
  sf.ID = "lay-sf";
  sf.KeyLow = 0;
  // The patch's last number, 19, becomes the exported program and wins over the Program 48 copied
  // from high.
  sf.Patch = "sf:gm:0:19";
  sf.Name = "My Organ";
  t.Layers = {high, none, off, sf};
  Track bus;
  bus.ID = "bus";
  bus.Name = "Bus";
  bus.Input = "bus";
  bus.Mix.Volume = 1;
  p.Tracks = {t, bus};

  Song plain = MustExport(p);
  ASSERT_EQ(plain.Tracks.size(), 4u);
  EXPECT_EQ(plain.Tracks[0].Name, "Keys");
  EXPECT_EQ(plain.Tracks[1].Name, "Keys (layer 1)");
  // Of the pitches 40 and 70 only 70 reaches KeyLow 60, and Transpose 12 lifts it to 82.
  EXPECT_EQ(plain.Tracks[1].Notes, (std::vector<Note>{N(0, 480, 82)}));
  EXPECT_EQ(plain.Tracks[1].Program, 48);
  EXPECT_EQ(plain.Tracks[2].Name, "Keys (layer 4)");
  EXPECT_EQ(plain.Tracks[2].Program, 19);
  EXPECT_EQ(plain.Tracks[3].Name, "Bus");  // the main instrument is always there
  EXPECT_TRUE(plain.Tracks[3].Notes.empty());
  // A gain without the mix option still writes the level.
  EXPECT_TRUE(plain.Tracks[0].Mix);
  // 100 × 10^(−6/20) is 50.1, so 50. The track's volume 0.8 and pan −0.5 are left out because Mix
  // is off, which also keeps the pan at its centre, 64.
  EXPECT_EQ(plain.Tracks[0].Volume, 50);
  EXPECT_EQ(plain.Tracks[0].Pan, 64);
  EXPECT_FALSE(plain.Tracks[1].Mix);

  ExportOptions o;
  o.Mix = true;
  o.DescriptiveNames = true;
  Song d = MustExport(p, o);
  ASSERT_EQ(d.Tracks.size(), 4u);
  EXPECT_EQ(d.Tracks[0].Name, "Keys (Acoustic Grand Piano)");
  // A plain program is described by its General MIDI name, even though the layer calls itself
  // "Strings"; a SoundFont patch is described by the layer's own name.
  EXPECT_EQ(d.Tracks[1].Name, "Keys (layer 1: String Ensemble 1)");
  EXPECT_EQ(d.Tracks[2].Name, "Keys (layer 4: My Organ)");
  EXPECT_EQ(d.Tracks[0].Volume, 40);  // 100 × 0.8 × 10^(−6/20)
  EXPECT_EQ(d.Tracks[0].Pan, 33);     // 64 − 31.5, half away from zero
  // The layer takes the track's volume, 100 × 0.8, but not the −6 dB, which belongs to the main
  // instrument alone.
  EXPECT_EQ(d.Tracks[1].Volume, 80);

  o = {};
  // A main instrument has an empty id, so this filter keeps one MIDI track each for keys and bus
  // and drops the layers.
  o.Layer = [](const project::InstrumentRef& in) { return in.ID.empty(); };
  EXPECT_EQ(MustExport(p, o).Tracks.size(), 2u);
}

// The last two numbers of a patch are bank and program. Bank 128 leads to channel 9 whatever the
// Drums flag says; the flag then decides whether the bank is kept and the program left out, or the
// program kept with bank 0.
TEST(FromProject, SoundFontDrums) {
  struct Case {
    std::string patch;
    bool drumsFlag;
    int64_t channel, program, bank;
  } cases[] = {
      {"sf:lib:128:0", true, 9, -1, 128},
      {"sf:lib:128:25", false, 9, 25, 0},  // a kit chosen as a melodic patch keeps its program
      {"sf:lib:5:10", false, 0, 10, 5},
      {"sf:lib:0:10", true, 0, 10, 0},     // the patch decides: not a drum bank
  };
  for (const Case& c : cases) {
    Project p = project::New("Song");
    Track t = MakeTrack("a", c.drumsFlag ? "drums" : "keys");
    t.Instrument.Patch = c.patch;
    t.Instrument.Drums = c.drumsFlag;
    p.Tracks = {t};
    Song s = MustExport(p);
    ASSERT_EQ(s.Tracks.size(), 1u) << c.patch;
    EXPECT_EQ(s.Tracks[0].Channel, c.channel) << c.patch;
    EXPECT_EQ(s.Tracks[0].Program, c.program) << c.patch;
    EXPECT_EQ(s.Tracks[0].Bank, c.bank) << c.patch;
  }
}

// Modes fold to plain major or minor on the same tonic, because a MIDI key signature knows only
// those two: D dorian is written as D minor with one flat (-1), A lydian as A major with three
// sharps. The second key, at 3840, does not reach the song, which holds a single one.
TEST(FromProject, KeySignature) {
  struct Case {
    std::string tonic, mode;
    std::optional<KeySig> want;
  } cases[] = {
      {"D", "dorian", KeySig{0, -1, true}},
      {"A", "lydian", KeySig{0, 3, false}},
      {"Bb", "phrygian", KeySig{0, -5, true}},
  };
  for (const Case& c : cases) {
    Project p = project::New("Song");
    p.Keys = {{0, c.tonic, c.mode, "user"}, {3840, "E", "major", "user"}};
    EXPECT_EQ(MustExport(p).Key, c.want) << c.tonic << " " << c.mode;
  }
  // Without keys the song has no signature at all, rather than a default C major.
  Project none = project::New("Song");
  EXPECT_FALSE(MustExport(none).Key.has_value());
}

// The note at 480 is an off-beat of the 480 grid and moves by 480 × 0.5 / 3 = 80 ticks, but only
// when BakeFeel is set.
TEST(FromProject, BakesFeelWhenAsked) {
  Project p = project::New("Song");
  Track t = MakeTrack("a", "keys", {N(0, 240, 60), N(480, 240, 62)});
  t.Feel.Swing = 0.5;
  p.Tracks = {t};
  EXPECT_EQ(MustExport(p).Tracks[0].Notes[1].Tick, 480);
  ExportOptions o;
  o.BakeFeel = true;
  EXPECT_EQ(MustExport(p, o).Tracks[0].Notes[1].Tick, 560);
}

// Two tracks with the same id make the export fail. rfind with position 0 tests for a prefix, so
// the text behind it may change freely.
TEST(FromProject, InvalidProject) {
  Project p = project::New("Song");
  p.Tracks = {MakeTrack("a", "keys"), MakeTrack("a", "keys")};
  auto s = FromProject(p, {});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message().rfind("export midi: ", 0), 0u) << s.error().message();
}

// A track's length is rounded up to whole bars: 3841 ticks need two bars, 7680, while exactly 3840
// stays at one. The pedal span of 9000 is cut to that length. The track without notes is dropped,
// so D comes out at index 1, and a missing program (-1) becomes 0.
TEST(ToImport, TracksAndLengths) {
  Song s;
  s.TempoMap = {{0, 100, false}};
  s.MeterMap = {{0, 4, 4}};
  SongTrack a;
  a.Name = "A";
  a.Channel = 0;
  a.Program = -1;
  a.Notes = {N(0, 3841, 60)};
  a.Pedal = {{0, 9000}};
  a.BendRange = 12;
  SongTrack d;
  d.Name = "D";
  d.Channel = 9;
  d.Program = 40;
  d.Notes = {N(0, 3840, 36)};
  SongTrack empty;
  empty.Name = "E";
  s.Tracks = {a, empty, d};
  auto cmd = ToImport(s, false);
  ASSERT_TRUE(cmd.has_value()) << cmd.error().message();
  ASSERT_EQ(cmd->Tracks.size(), 2u);
  EXPECT_FALSE(cmd->TempoMap.has_value());
  const auto& ta = cmd->Tracks[0];
  EXPECT_EQ(ta.Name, "A");
  EXPECT_EQ(ta.Role, "keys");
  EXPECT_EQ(ta.Instrument.Program, 0);
  EXPECT_EQ(ta.Len, 7680);
  EXPECT_EQ(ta.Pedal, (std::vector<project::Span>{{0, 7680}}));
  EXPECT_EQ(ta.BendRange, 12);
  EXPECT_EQ(ta.Notes, a.Notes);
  EXPECT_TRUE(ta.TrackID.empty());
  const auto& td = cmd->Tracks[1];
  EXPECT_EQ(td.Role, "drums");
  EXPECT_EQ(td.Instrument.Program, 40);
  EXPECT_EQ(td.Len, 3840);

  // The maps are carried only on request; above, the same song left TempoMap unset.
  auto timed = ToImport(s, true);
  ASSERT_TRUE(timed.has_value());
  EXPECT_EQ(timed->TempoMap, s.TempoMap);
  EXPECT_EQ(timed->MeterMap, s.MeterMap);
}

// A name from the file is held to what a track may be called: cut to 80
// bytes at a character boundary, padding NULs and blanks dropped.
TEST(ToImport, NamesFitATrack) {
  const std::string e = "\xC3\xA9";  // two bytes
  std::string e40, e41;
  for (int i = 0; i < 40; i++) e40 += e;
  e41 = e40 + e;
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Piano", "Piano"},
      {"  Strings \t", "Strings"},
      {std::string("Bass\0\0\0", 7), "Bass"},
      {std::string("\0\0", 2), "Track"},
      {"", ""},
      {std::string(80, 'x'), std::string(80, 'x')},
      {std::string(10 << 20, 'n'), std::string(80, 'n')},
      {std::string(79, 'a') + e + "zz", std::string(79, 'a')},
      {e41, e40},
  };
  // The inputs with NULs give their length explicitly, since a plain literal would end at the
  // first NUL. In the row of 79 letters the two-byte character would straddle byte 80, so it goes
  // entirely and 79 bytes remain. A name of nothing but NULs becomes "Track", whereas an empty one
  // stays empty.
  for (const Case& c : cases) {
    Song s;
    s.TempoMap = {{0, 120, false}};
    s.MeterMap = {{0, 4, 4}};
    SongTrack t;
    t.Name = c.in;
    t.Channel = 0;
    t.Notes = {N(0, 480, 60)};
    s.Tracks = {t};
    auto cmd = ToImport(s, false);
    ASSERT_TRUE(cmd.has_value()) << cmd.error().message();
    // The message prints the size and not the name, because one input is 10 MiB long.
    EXPECT_EQ(cmd->Tracks.at(0).Name, c.want) << c.in.size();
  }
}

TEST(ToImport, Failures) {
  Song none;
  none.TempoMap = {{0, 120, false}};
  none.MeterMap = {{0, 4, 4}};
  none.Tracks = {SongTrack{}};
  auto a = ToImport(none, false);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message(), "import midi: file contains no notes");

  // The track gets a note so that this failure cannot be the one about missing notes; only the
  // meter change at tick 100, inside the first bar, is left to refuse.
  Song odd = none;
  odd.MeterMap = {{0, 4, 4}, {100, 3, 4}};  // not on a bar line
  odd.Tracks[0].Notes = {N(0, 10, 60)};
  auto b = ToImport(odd, false);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message().rfind("import midi: ", 0), 0u);
}

// The programs are picked at the edges of the role ranges, such as 23 and 24 between keys and
// guitar, or 87 and 88 between lead and pad. Channel 9 means drums even for program 0.
TEST(Names, ProgramNamesAndRoles) {
  EXPECT_EQ(ProgramName(127), "Gunshot");
  EXPECT_EQ(ProgramName(128), "Unknown");
  EXPECT_EQ(ProgramName(-1), "Unknown");
  struct Case {
    int64_t ch, program;
    std::string role;
  } cases[] = {{9, 0, "drums"}, {0, 23, "keys"},    {0, 24, "guitar"}, {0, 39, "bass"},
               {0, 40, "strings"}, {0, 87, "lead"}, {0, 88, "pad"},    {0, 96, "other"}};
  for (const Case& c : cases) EXPECT_EQ(RoleForProgram(c.ch, c.program), c.role) << c.program;
}

}  // namespace
}  // namespace marbulon::midi
