// Our reader and writer against other programs: files made by abc2midi and
// lilypond, read by python3-mido as the reference, and fluidsynth playing
// what we write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/base/run_testkit.h"
#include "internal/midi/convert.h"
#include "internal/midi/song.h"
#include "internal/project/ops.h"

namespace marbulon::midi {
namespace {

namespace fs = std::filesystem;
using testkit::HaveProgram;
using testkit::RunProgram;

const char* kPython = "/usr/bin/python3";
const char* kFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";

// A fresh directory for each test, removed by the destructor even when a failed ASSERT leaves the
// test early.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/midi-peers-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is closed at the end of the statement, so the contents are on file before
// another program is started on it.
void Spit(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

using NoteRow = std::array<int64_t, 4>;  // pitch, start, length, velocity

// What mido reads from a file.
struct Reference {
  std::map<std::pair<int, int>, std::vector<NoteRow>> notes;  // (chunk, channel) → notes
  std::vector<std::pair<int64_t, int64_t>> tempos;            // tick, µs per quarter
  std::vector<project::MeterEvent> meters;
  std::vector<std::string> keys;
  std::map<std::pair<int, int>, int64_t> programs, banks;     // the last value seen per (chunk, channel)
};

// The script prints records of blank-separated words: a kind, then its numbers, for example "note"
// with chunk, channel, pitch, start, length and velocity. A program or bank seen again for the
// same chunk and channel replaces the earlier one, while notes, tempos, meters and keys are
// collected in the order printed.
Reference Mido(const fs::path& file) {
  auto r = RunProgram({kPython, MARBULON_TESTDATA "/mido_dump.py", file.string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  Reference ref;
  std::istringstream in(r.out);
  std::string kind;
  while (in >> kind) {
    if (kind == "note") {
      int c, ch;
      NoteRow n;
      in >> c >> ch >> n[0] >> n[1] >> n[2] >> n[3];
      ref.notes[{c, ch}].push_back(n);
    } else if (kind == "tempo") {
      int64_t t, us;
      in >> t >> us;
      ref.tempos.push_back({t, us});
    } else if (kind == "meter") {
      project::MeterEvent m;
      in >> m.Tick >> m.Num >> m.Den;
      ref.meters.push_back(m);
    } else if (kind == "key") {
      std::string k;
      in >> k;
      ref.keys.push_back(k);
    } else if (kind == "program" || kind == "bank") {
      int c, ch;
      int64_t v;
      in >> c >> ch >> v;
      (kind == "program" ? ref.programs : ref.banks)[{c, ch}] = v;
    }
  }
  return ref;
}

// Puts the pitch first and sorts, so that two readers listing the same notes in a different order
// compare equal. Bends are not part of a row.
std::vector<NoteRow> Rows(const std::vector<project::Note>& notes) {
  std::vector<NoteRow> out;
  for (const auto& n : notes) out.push_back({n.Pitch, n.Tick, n.Dur, n.Vel});
  std::sort(out.begin(), out.end());
  return out;
}

// Every (chunk, channel) group of mido's notes is one of our tracks, note for note.
void ExpectSameNotes(const Reference& ref, const std::vector<std::pair<int64_t, std::vector<NoteRow>>>& ours) {
  std::vector<std::pair<int64_t, std::vector<NoteRow>>> theirs;
  // The pair is copied, so sorting leaves the reference unchanged. Of the key only the channel is
  // kept, because our tracks do not record which chunk they came from.
  for (auto [key, rows] : ref.notes) {
    std::sort(rows.begin(), rows.end());
    theirs.push_back({key.second, rows});
  }
  // Tracks are sorted as well: the comparison ignores their order but still notices a missing,
  // doubled or merged one.
  auto mine = ours;
  std::sort(theirs.begin(), theirs.end());
  std::sort(mine.begin(), mine.end());
  EXPECT_EQ(mine, theirs);
}

std::vector<std::pair<int64_t, std::vector<NoteRow>>> TrackRows(const Song& s) {
  std::vector<std::pair<int64_t, std::vector<NoteRow>>> out;
  for (const auto& t : s.Tracks) out.push_back({t.Channel, Rows(t.Notes)});
  return out;
}

// A file stores whole microseconds per quarter, so the tempo comes back slightly off: 666667 gives
// 89.99996, and rounding to three decimals restores 90.
double BPM(int64_t us) { return std::round(60000000.0 / static_cast<double>(us) * 1000) / 1000; }

// Imports a peer's file the way the import route does with maps=1 and
// checks it against mido's reading of the same file.
void ExpectImportMatches(const fs::path& file) {
  auto song = Read(Slurp(file));
  ASSERT_TRUE(song.has_value()) << song.error().message();
  auto cmd = ToImport(*song, true);
  ASSERT_TRUE(cmd.has_value()) << cmd.error().message();
  const Reference ref = Mido(file);
  ASSERT_FALSE(ref.notes.empty());

  std::vector<std::pair<int64_t, std::vector<NoteRow>>> imported;
  // ToImport leaves out tracks without notes, so k advances only on tracks that have some. The
  // channel is taken from the song's track and the notes from the command, which ties the two
  // lists together.
  size_t k = 0;
  for (const auto& t : song->Tracks) {
    if (t.Notes.empty()) continue;
    ASSERT_LT(k, cmd->Tracks.size());
    imported.push_back({t.Channel, Rows(cmd->Tracks[k++].Notes)});
  }
  // Catches tracks in the command that no track with notes accounts for.
  EXPECT_EQ(k, cmd->Tracks.size());
  ExpectSameNotes(ref, imported);

  std::vector<project::TempoEvent> tempos;
  for (auto [t, us] : ref.tempos) {
    // Of several tempo events at one tick the last one counts, and the meters below follow the
    // same rule.
    if (!tempos.empty() && tempos.back().Tick == t) tempos.pop_back();
    tempos.push_back({t, BPM(us), false});
  }
  // A file that sets no tempo at tick 0 starts at MIDI's default of 120 bpm; for the meter the
  // default is 4/4.
  if (tempos.empty() || tempos[0].Tick != 0) tempos.insert(tempos.begin(), {0, 120, false});
  EXPECT_EQ(*cmd->TempoMap, tempos);
  std::vector<project::MeterEvent> meters;
  for (const auto& m : ref.meters) {
    if (!meters.empty() && meters.back().Tick == m.Tick) meters.pop_back();
    meters.push_back(m);
  }
  if (meters.empty() || meters[0].Tick != 0) meters.insert(meters.begin(), {0, 4, 4});
  EXPECT_EQ(*cmd->MeterMap, meters);
}

TEST(Peers, ABCImport) {
  if (!HaveProgram("/usr/bin/abc2midi") || !HaveProgram(kPython)) GTEST_SKIP() << "abc2midi or python3 missing";
  TempDir d;
  // Three voices with a meter change, a triplet and tempo 100. The third voice is on channel 10,
  // counted from one, which is index 9 in our tracks.
  Spit(d.path / "t.abc", R"(X:1
T:Test Tune
M:3/4
L:1/8
Q:1/4=100
K:G
V:1
%%MIDI program 40
G2 A2 B2 | c4 d2 | e3 f g2 | [M:2/4] d4 | z2 (3gab |
V:2
%%MIDI program 32
G,6 | C,6 | E,3 F, G,2 | [M:2/4] D,4 | D,4 |
V:3
%%MIDI channel 10
%%MIDI program 0
C,2 C,2 C,2 | C,6 | C,2 C,2 C,2 | C,4 | C,4 |
)");
  auto r = RunProgram({"/usr/bin/abc2midi", (d.path / "t.abc").string(), "-o", (d.path / "t.mid").string()});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  ExpectImportMatches(d.path / "t.mid");
}

TEST(Peers, LilyPondImport) {
  if (!HaveProgram("/usr/bin/lilypond") || !HaveProgram(kPython)) GTEST_SKIP() << "lilypond or python3 missing";
  TempDir d;
  // Tempo and meter both change at the third bar, and the staves hold a chord, dotted notes and a
  // triplet, so the maps and the note lengths are put to the test together.
  Spit(d.path / "t.ly", R"(\version "2.24.0"
\score {
  <<
    \new Staff \with { midiInstrument = "acoustic grand" } {
      \tempo 4 = 90 \time 4/4 \key d \major
      c'4 d'8 e'8 f'2 | <g' b' d''>1 | \time 3/4 \tempo 4 = 132 a'4. b'8 c''4 | \tuplet 3/2 { d''8 e'' f'' } g''2 |
    }
    \new Staff \with { midiInstrument = "cello" } { \clef bass c2 g,2 | c1 | d2. | e2. | }
  >>
  \midi { }
}
)");
  auto r = RunProgram({"/usr/bin/lilypond", "-s", "-o", (d.path / "t").string(), (d.path / "t.ly").string()}, 120000);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // The -o option was given only the base name; LilyPond adds the .midi ending itself.
  ExpectImportMatches(d.path / "t.midi");
}

project::Note N(int64_t tick, int64_t dur, int64_t pitch, int64_t vel, std::vector<project::BendPoint> bend = {}) {
  project::Note n;
  n.Tick = tick;
  n.Dur = dur;
  n.Pitch = pitch;
  n.Vel = vel;
  n.Bend = std::move(bend);
  return n;
}

// The clip starts at 0 and covers four 4/4 bars, 15360 ticks, enough for the notes at 11520. The
// function takes the name Track in this scope, so the type has to be written as project::Track.
project::Track Track(std::string id, std::string role, std::vector<project::Note> notes) {
  project::Track t;
  t.ID = id;
  t.Name = id;
  t.Role = role;
  t.Instrument = project::DefaultInstrument(role);
  t.Mix.Volume = 1;
  project::Clip c;
  c.ID = "clip-" + id;
  c.Len = 7680 * 2;
  c.Notes = std::move(notes);
  c.Origin = "human";
  t.Clips = {c};
  return t;
}

// Bars 1 and 4 sound, bars 2 and 3 are silent.
project::Project ExportProject() {
  project::Project p = project::New("Peers");
  // The tempo changes at bar 2 and bar 4, so the start of bar 4 in seconds depends on both of the
  // first two tempos. The meter change at 11520 = 3 × 3840 falls on a bar line.
  p.TempoMap = std::vector<project::TempoEvent>{{0, 120, false}, {3840, 90, false}, {11520, 140, false}};
  p.MeterMap = std::vector<project::MeterEvent>{{0, 4, 4}, {11520, 3, 4}};
  p.Keys = {{0, "E", "minor", "user"}};
  auto drums = Track("drums", "drums", {N(0, 240, 36, 110), N(960, 240, 38, 100), N(11520, 240, 36, 110)});
  auto keys = Track("keys", "keys", {N(0, 1920, 60, 90), N(0, 1920, 64, 90), N(11520, 960, 67, 80)});
  keys.Clips[0].Pedal = {{0, 1900}};
  project::InstrumentRef layer;
  layer.ID = "lay-strings";
  layer.Program = 48;
  // The layer plays the notes of keys an octave lower and becomes a MIDI track of its own.
  layer.Transpose = -12;
  keys.Layers = {layer};
  auto lead = Track("lead", "lead", {N(0, 1920, 72, 100, {{0, 0}, {960, 2}, {1920, -1}}), N(11520, 960, 74, 100)});
  lead.BendRange = 2;
  auto sf = Track("organ", "keys", {N(960, 960, 55, 70)});
  // Bank 8, program 19: the one patch here that needs a bank written.
  sf.Instrument.Patch = "sf:gm:8:19";
  p.Tracks = {drums, keys, lead, sf};
  return p;
}

TEST(Peers, OurFileReadsInMido) {
  if (!HaveProgram(kPython)) GTEST_SKIP() << "python3 missing";
  const project::Project p = ExportProject();
  auto song = FromProject(p, {});
  ASSERT_TRUE(song.has_value()) << song.error().message();
  auto bytes = Bytes(*song);
  ASSERT_TRUE(bytes.has_value());
  TempDir d;
  Spit(d.path / "out.mid", *bytes);
  const Reference ref = Mido(d.path / "out.mid");

  ExpectSameNotes(ref, TrackRows(*song));
  // Microseconds per quarter, rounded to whole numbers: 60000000 / 90 = 666666.7 gives 666667, and
  // 60000000 / 140 gives 428571.
  std::vector<std::pair<int64_t, int64_t>> tempos = {{0, 500000}, {3840, 666667}, {11520, 428571}};
  EXPECT_EQ(ref.tempos, tempos);
  EXPECT_EQ(ref.meters, *p.MeterMap);
  EXPECT_EQ(ref.keys, (std::vector<std::string>{"Em"}));
  // Chunk 0 is the conductor; tracks follow in order.
  std::map<std::pair<int, int>, int64_t> programs, banks;
  // Only a program from 0 up and a bank above 0 are expected in the file. Comparing whole maps
  // also shows that nothing extra was written, such as a program for the drums.
  for (size_t i = 0; i < song->Tracks.size(); i++) {
    const auto& t = song->Tracks[i];
    if (t.Program >= 0) programs[{int(i + 1), int(t.Channel)}] = t.Program;
    if (t.Bank > 0) banks[{int(i + 1), int(t.Channel)}] = t.Bank;
  }
  EXPECT_EQ(ref.programs, programs);
  EXPECT_EQ(ref.banks, banks);
  EXPECT_EQ(banks.size(), 1u);  // the SoundFont patch's bank 8
  // Drums carry no program change; the layer has its own channel.
  ASSERT_EQ(song->Tracks.size(), 5u);
  // The five tracks are drums, keys, the layer of keys, lead and organ.
  EXPECT_EQ(song->Tracks[0].Channel, 9);
  EXPECT_EQ(song->Tracks[0].Program, -1);
}

TEST(Peers, FluidSynthPlaysOurFile) {
  if (!HaveProgram("/usr/bin/fluidsynth") || !fs::exists(kFont)) GTEST_SKIP() << "fluidsynth or its font missing";
  auto song = FromProject(ExportProject(), {});
  ASSERT_TRUE(song.has_value());
  auto bytes = Bytes(*song);
  ASSERT_TRUE(bytes.has_value());
  TempDir d;
  Spit(d.path / "out.mid", *bytes);
  const int rate = 22050;
  // Renders to a file of raw 16-bit samples without opening an audio device. Reverb and chorus are
  // turned off so that no effect tail sounds into the silent bars measured below.
  auto r = RunProgram({"/usr/bin/fluidsynth", "-ni", "-q", "-R", "0", "-C", "0", "-F", (d.path / "out.raw").string(), "-T",
                "raw", "-O", "s16", "-r", std::to_string(rate), kFont, (d.path / "out.mid").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // A bank this small font lacks is its own gap, not a fault of the file.
  std::istringstream lines(r.out + r.err);
  for (std::string line; std::getline(lines, line);) {
    std::transform(line.begin(), line.end(), line.begin(), ::tolower);
    // Has to come before the two checks, since the same line may also contain "warning".
    if (line.find("instrument not found") != std::string::npos) continue;
    EXPECT_EQ(line.find("error"), std::string::npos) << line;
    EXPECT_EQ(line.find("warning"), std::string::npos) << line;
  }

  const std::string raw = Slurp(d.path / "out.raw");
  // Loudness between two times in seconds. A frame is four bytes, two channels of 16 bits;
  // multiplying by 4 after the cast keeps the start on a frame boundary. A window past the end of
  // the data gives 0 instead of a division by zero.
  auto rms = [&](double from, double to) {
    const size_t a = static_cast<size_t>(from * rate) * 4, b = std::min(raw.size(), static_cast<size_t>(to * rate) * 4);
    double sum = 0;
    size_t n = 0;
    for (size_t i = a; i + 1 < b; i += 2, n++) {
      // The low byte comes first. Both go through uint8_t because a negative char would spread its
      // sign over the other byte.
      const int16_t v = static_cast<int16_t>(uint8_t(raw[i]) | (uint8_t(raw[i + 1]) << 8));
      sum += double(v) * v;
    }
    return n ? std::sqrt(sum / n) : 0.0;
  };
  // 120 bpm for bar 1 (2 s), 90 bpm for bars 2-3 (5.33 s): bar 4 starts at 7.33 s.
  const double first = rms(0.1, 1.5), gap = rms(5.0, 7.0), last = rms(7.45, 7.9);
  // The +1 keeps a real threshold when the gap is completely silent. The windows also check the
  // timing: if the change to 90 bpm were lost, bar 4 would begin at 6 s, inside the gap.
  EXPECT_GT(first, 20 * (gap + 1)) << first << " " << gap;
  EXPECT_GT(last, 20 * (gap + 1)) << last << " " << gap;
}

}  // namespace
}  // namespace marbulon::midi
