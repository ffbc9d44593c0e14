/*
 * Builds small projects in memory, renders them through RenderContext and compares the text,
 * either whole or one line at a time. Song() is the shared fixture: its uneven mix of full,
 * silent, pending and locked parts gives the golden tests something to print for each rule.
 * Render() turns a failed call into a test failure plus an empty string, and Line() cuts one line
 * out so that a test can ignore the rest. The other tests use tiny projects of their own to pin
 * limits, refusals, caching and number formatting. A change to a fixture moves the exact strings
 * of several tests at once.
 */
#include "internal/analysis/summary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/project/ops.h"
#include "internal/project/testsong.h"

namespace marbulon::analysis {
namespace {

using project::Clip;
using project::Note;
using project::Project;
using project::Track;

// Ticks in one 4/4 bar. A quarter note is 960 ticks, so tick 8 * Bar is the start of bar 9 in the
// printed, 1-based numbering.
constexpr int64_t Bar = 3840;


// Note positions count from the start of the clip, not of the song: a note at tick 0 in a clip
// placed at 4 * Bar sounds in bar 5.
Clip MakeClip(std::string id, int64_t start, int64_t len, std::vector<Note> notes, std::string origin = "human") {
  Clip c;
  c.ID = std::move(id);
  c.Start = start;
  c.Len = len;
  c.Notes = std::move(notes);
  c.Origin = std::move(origin);
  return c;
}

// Root-position triads, one per bar, from bar `firstBar` (1-based).
std::vector<Note> Triads(std::vector<std::vector<int64_t>> chords, int64_t vel = 90) {
  std::vector<Note> out;
  // Each inner list becomes one chord that fills its bar, so the third chord starts at tick 7680
  // of the clip.
  for (size_t b = 0; b < chords.size(); ++b)
    for (int64_t p : chords[b]) out.push_back({static_cast<int64_t>(b) * Bar, Bar, p, vel, {}});
  return out;
}

// A four-section song: Verse 1, Chorus 1, Verse 2, Chorus 2 of four bars.
Project Song() {
  // The sections differ on purpose: drums play throughout, bass in bars 1-8 and keys in bars 1-8,
  // so Verse 2 and Chorus 2 hold drum notes only. Changing any part shifts the comparisons in the
  // golden texts.
  Project p = project::New("song");
  // The cache test looks entries up under this revision number.
  p.Rev = 7;
  // The tempo changes at tick 30720, which the header prints as "96 @bar 9".
  p.TempoMap = std::vector<project::TempoEvent>{{0, 120, false}, {8 * Bar, 96, false}};
  p.Keys = {{0, "C", "major", "user"}};
  // Section ends are exclusive: 0 to 4 * Bar prints as bars 1-4, and the next section starts on
  // the same tick without a gap. The ids are 16 characters long and their last six form the short
  // id, so "sec-chorus-00002" shows as "-00002", dash included.
  p.Sections = {{"sec-verse-000001", "Verse 1", 0, 4 * Bar, ""},
                {"sec-chorus-00002", "Chorus 1", 4 * Bar, 8 * Bar, ""},
                {"sec-verse-000003", "Verse 2", 8 * Bar, 12 * Bar, ""},
                {"sec-chorus-00004", "Chorus 2", 12 * Bar, 16 * Bar, ""}};
  for (int64_t b = 0; b < 16; ++b)
    p.Chords.push_back({b * Bar, Bar, b % 4 == 0 ? "C" : b % 4 == 1 ? "Am" : b % 4 == 2 ? "F" : "G", "user"});

  // The upper-case tail shows that short ids are lowered: this track prints as "00aaaa".
  Track drums = project::testsong::MidiTrack("trk-drums-00AAAA", "Drums", "drums");
  std::vector<Note> beat;
  for (int64_t i = 0; i < 16 * 4; ++i) beat.push_back({i * 960, 120, i % 2 ? 38 : 36, 100, {}});
  drums.Clips.push_back(MakeClip("clip-drums-0001", 0, 16 * Bar, beat));

  Track bass = project::testsong::MidiTrack("trk-bass-000BBBB", "Bass", "bass");
  std::vector<Note> line;
  // Eight notes over the 64 beats of the song are 0.125 per beat, printed as 0.1. Pitches 36 and
  // 33 print as C2 and A1.
  for (int64_t b = 0; b < 8; ++b) line.push_back({b * Bar, 1800, b % 2 ? 33 : 36, 96, {}});
  bass.Clips.push_back(MakeClip("clip-bass-00001", 0, 8 * Bar, line));
  // A pending clip without notes of its own: it leaves the track "empty" in bars 9-16 but adds
  // "proposals pending", and its two variants give "variants=2 staged".
  Clip pending = MakeClip("clip-bass-00002", 8 * Bar, 8 * Bar, {}, "generated");
  pending.Pending = true;
  pending.Variants = {project::Variant{.ID = "v1", .Label = "A"}, project::Variant{.ID = "v2", .Label = "B"}};
  bass.Clips.push_back(pending);

  Track keys = project::testsong::MidiTrack("trk-keys-000CCCC", "Keys", "keys");
  // Programs count from 0 as in General MIDI, so 4 is electric piano 1 and 48 is string ensemble
  // 1. The second layer is off and therefore missing from the printed sound.
  keys.Instrument.Program = 4;
  keys.Layers = {project::InstrumentRef{.Bank = "gm", .Program = 48}, project::InstrumentRef{.Bank = "gm", .Program = 0, .Off = true}};
  // One device of each state: the enabled eq prints under its kind, the disabled plug-in under its
  // plug-in name followed by "off".
  keys.Chain = {project::Device{.ID = "dev-eq-00000EQ1", .Kind = "eq", .Enabled = true},
                project::Device{.ID = "dev-plug-0000PL1", .Kind = "plugin", .Enabled = false, .Plugin = {.Name = "Verb"}}};
  keys.Clips.push_back(MakeClip("clip-keys-00001", 0, 4 * Bar, Triads({{60, 64, 67}, {57, 60, 64}, {53, 57, 60}, {55, 59, 62}}, 70)));
  // Same chords as the verse but an octave higher and at velocity 100 instead of 70, so the two
  // sections differ in register and dynamics.
  Clip gen = MakeClip("clip-keys-00002", 4 * Bar, 4 * Bar,
                      Triads({{72, 76, 79}, {69, 72, 76}, {65, 69, 72}, {67, 71, 74}}, 100), "generated");
  // Provenance and the lock end up in the track's origin text: "Generated: pad/strings v1 seed=42,
  // locked".
  gen.Provenance = project::Provenance{.Generator = "pad/strings", .Version = "1", .Seed = 42};
  gen.Locked = true;
  keys.Clips.push_back(gen);

  Track vox = project::testsong::MidiTrack("trk-vox-0000DDDD", "Vox", "vocal");
  vox.Input = "audio";
  p.Tracks = {drums, bass, keys, vox};
  return p;
}

// Short ids are on unless a test passes its own options. A failed render is recorded here and
// yields "", so the caller's own comparison fails too instead of reading a missing value.
std::string Render(const Project& p, project::Selection sel, ContextOptions o = {.IDs = true}) {
  auto c = RenderContext(p, sel, o);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
  return c ? c->String() : "";
}

// The selection matches Chorus 2 exactly, and the unknown track id "nope" is dropped without an
// error. Chorus 2 has no pitched notes, so its register counts as 0. In Chorus 1 the twelve chord
// notes sum to 862 and the four bass notes to 138; 1000 / 16 is 62.5, hence -63 semitones. Drums,
// bass and keys against drums alone give instruments -2.
TEST(RenderContext, GoldenChorusSelection) {
  const Project p = Song();
  std::string got = Render(p, {.TrackIDs = {"trk-keys-000CCCC", "nope"}, .StartTick = 12 * Bar, .EndTick = 16 * Bar});
  EXPECT_EQ(got,
            "PROJECT rev=7  tempo=120 (changes: 96 @bar 9)  meter=4/4  key=C major (user)\n"
            "SECTIONS: Verse 1 1-4 | Chorus 1 5-8 | Verse 2 9-12 | Chorus 2 13-16\n"
            "IDS tracks: Drums=00aaaa Bass=00bbbb Keys=00cccc Vox=00dddd  sections: Verse 1=000001 Chorus 1=-00002 "
            "Verse 2=000003 Chorus 2=-00004\n"
            "CHORDS (bars 13-16): C | Am | F | G\n"
            "\n"
            "SELECTION: Chorus 2 (bars 13-16), tracks: Keys\n"
            " Keys (00cccc) \u2039electric piano 1 + string ensemble 1\u203a fx: eq(000eq1), Verb(000pl1) off [empty]\n"
            " vs Chorus 1: density -33%, register -63 semitones, dynamics same, instruments -2\n"
            " vs Verse 2: density same, register same, dynamics same, instruments same\n"
            "OTHER TRACKS in range: Drums (Human), Bass (empty, proposals pending), Vox (empty)\n"
            "MIX (bars 13-16, estimated from notes): high band energy high relative to Chorus 1 (+13 dB)\n");
}

// Without stored keys and chords both are detected from the notes. No ticks in the selection means
// the whole song, and since that is no section, no comparison or mix line follows.
TEST(RenderContext, GoldenWholeSongDetected) {
  Project p = Song();
  p.Keys.clear();
  p.Chords.clear();
  // The same track is named twice and is written twice: duplicates are kept, in the order given.
  // Three notes of eight leave "+5 more".
  std::string got = Render(p, {.TrackIDs = {"trk-bass-000BBBB", "trk-bass-000BBBB"}},
                           {.Detail = "notes", .IDs = false, .MaxNotes = 3});
  const std::string bass =
      " Bass \u2039electric bass (finger)\u203a [Human]  notes=8  range=A1-C2  vel mean=96 sd=0  density=0.1/beat  "
      "variants=2 staged\n"
      "   notes (pitch@bar.beat.tick/dur vel): C2@1.1.0/1800 v96 A1@2.1.0/1800 v96 C2@3.1.0/1800 v96 ... (+5 more)\n";
  // In bars 4 and 8 the bass holds an A for 1800 ticks under G-B-D, so the first half reads as
  // Dsus4 and the second, with the bass gone, as G. From bar 9 on only drums play, which gives
  // "-".
  EXPECT_EQ(got,
            "PROJECT rev=7  tempo=120 (changes: 96 @bar 9)  meter=4/4  key=A minor? (detected, LOW confidence 0.00; "
            "runner-up C major)\n"
            "SECTIONS: Verse 1 1-4 | Chorus 1 5-8 | Verse 2 9-12 | Chorus 2 13-16\n"
            "CHORDS (bars 1-16, detected; ? = low confidence): C | Am | F | Dsus4 G | C | Am | F | Dsus4 G | - | - | - | "
            "- | - | - | - | -\n"
            "\n"
            "SELECTION: bars 1-16, tracks: Bass, Bass\n" +
                bass + bass +
                "OTHER TRACKS in range: Drums (Human), Keys (Human + Generated: pad/strings v1 seed=42, locked), Vox "
                "(empty)\n");
}

// A song without content still spans one bar. The ids line is written even with no tracks, so it
// ends in a space, and its sections part is left out.
TEST(RenderContext, GoldenEmptyProject) {
  EXPECT_EQ(Render(project::New("empty"), {}),
            "PROJECT rev=0  tempo=120 (no changes)  meter=4/4  key=unknown (no notes)\n"
            "SECTIONS: none (song spans bars 1-1)\n"
            "IDS tracks: \n"
            "CHORDS (bars 1-1): none\n"
            "\n"
            "SELECTION: bars 1-1, tracks: none\n");
}

// The line of the focus or header that starts with `prefix`.
std::string Line(const std::string& text, std::string_view prefix) {
  // Searching with a leading newline matches the prefix at the start of a line only, not in the
  // middle of one.
  size_t at = text.find("\n" + std::string(prefix));
  // The first line has no newline before it and is tested separately. Otherwise `at` moves past
  // the newline that was found; no match gives "".
  if (text.starts_with(prefix)) at = 0; else if (at != std::string::npos) ++at; else return "";
  return text.substr(at, text.find('\n', at) - at);
}

TEST(RenderContext, HeaderPieces) {
  Project p = project::New("p");
  p.TempoMap = std::vector<project::TempoEvent>{{0, 92.5, false}};
  // The ten bars before the change are 4/4, so tick 10 * Bar is the start of bar 11.
  p.MeterMap = std::vector<project::MeterEvent>{{0, 4, 4}, {10 * Bar, 6, 8}};
  p.Keys = {{0, "D", "minor", "user"}, {Bar, "F", "major", "detected"}};
  p.Sections = {{"s1", "A", 2 * Bar, 4 * Bar, ""}, {"s2", "B", 6 * Bar, 8 * Bar, ""}};
  std::string got = Render(p, {}, {});
  EXPECT_EQ(Line(got, "PROJECT"),
            "PROJECT rev=0  tempo=92.5 (no changes)  meter=4/4 (changes: 6/8 @bar 11)  key=D minor (user) (changes: F "
            "major @bar 2)");
  // Uncovered bars show as gaps, both before the first section and between two sections.
  EXPECT_EQ(Line(got, "SECTIONS"), "SECTIONS: [GAP 1-2] | A 3-4 | [GAP 5-6] | B 7-8");
  // A bad stored key is "unknown", and the summary is still written.
  p.Keys = {{0, "H", "minor", "user"}};
  EXPECT_EQ(Line(Render(p, {}, {}), "PROJECT"),
            "PROJECT rev=0  tempo=92.5 (no changes)  meter=4/4 (changes: 6/8 @bar 11)  key=unknown");
}

TEST(RenderContext, ChordLines) {
  Project p = project::New("p");
  // Two half-bar chords share bar 1: they are joined by a space, while "|" separates bars.
  p.Chords = {{0, 1920, "C", "user"}, {1920, 1920, "G/B", "user"}};
  // Odd b gives Am and bar number b + 1, so the even bars are Am.
  for (int64_t b = 1; b < 40; ++b) p.Chords.push_back({b * Bar, Bar, b % 2 ? "Am" : "F", "user"});
  EXPECT_EQ(Line(Render(p, {.StartTick = 0, .EndTick = 3 * Bar}, {}), "CHORDS"), "CHORDS (bars 1-3): C G/B | Am | F");
  std::string forty = Line(Render(p, {.StartTick = 0, .EndTick = 40 * Bar}, {}), "CHORDS");
  EXPECT_TRUE(forty.starts_with("CHORDS (bars 1-40): C G/B | Am | F | Am")) << forty;
  EXPECT_TRUE(forty.ends_with("| Am | ... (8 more bars)")) << forty;  // bar 32 is Am
  // At most 32 bars are written out of 40. That takes 31 separators between them and one more
  // before the "... (8 more bars)" tail.
  EXPECT_EQ(std::count(forty.begin(), forty.end(), '|'), 32);

  // Detected: a chord repeated within one bar is written once; doubtful ones get "?".
  Project d = project::New("d");
  Track k = project::testsong::MidiTrack("k", "Keys", "keys");
  // bar 2: a lone C (a doubtful fifth), then D and A
  k.Clips.push_back(MakeClip("c", 0, 2 * Bar, Triads({{60, 64, 67}})));
  // This clip starts at bar 2, so its ticks 0 and 1920 are the two halves of that bar: C alone,
  // then D with the A above it.
  k.Clips.push_back(MakeClip("c2", Bar, Bar, {{0, 1920, 60, 90, {}}, {1920, 1920, 62, 90, {}}, {1920, 1920, 69, 90, {}}}));
  d.Tracks = {k};
  EXPECT_EQ(Line(Render(d, {.StartTick = 0, .EndTick = 2 * Bar}, {}), "CHORDS"),
            "CHORDS (bars 1-2, detected; ? = low confidence): C | C5? D5");
}

TEST(RenderContext, SelectionLabelsAndComparisons) {
  const Project p = Song();
  struct Case {
    int64_t start, end;
    std::string label, vs;
  };
  // A range inside one section names that section, a range equal to it takes its name, and one
  // that crosses a border belongs to none. Bars 4-5 touch both Verse 1 and Chorus 1, so there is
  // nothing to compare with.
  const Case cases[] = {
      {Bar, 2 * Bar, "SELECTION: bars 2-2 in Verse 1, tracks: none", " vs Chorus 1: "},  // a later other section
      {12 * Bar, 16 * Bar, "SELECTION: Chorus 2 (bars 13-16), tracks: none", " vs Chorus 1: "},
      {3 * Bar, 5 * Bar, "SELECTION: bars 4-5, tracks: none", ""},
  };
  for (const auto& c : cases) {
    std::string got = Render(p, {.StartTick = c.start, .EndTick = c.end}, {});
    EXPECT_EQ(Line(got, "SELECTION"), c.label);
    EXPECT_EQ(Line(got, " vs").substr(0, c.vs.size()), c.vs) << got;
    // The mix line needs a section to compare with, so it is present exactly when a comparison is.
    EXPECT_EQ(Line(got, "MIX").empty(), c.vs.empty()) << got;
  }
  std::string inVerse = Render(p, {.StartTick = Bar, .EndTick = 2 * Bar}, {});
  // one comparison only: no earlier section, and the first later one of another name
  size_t vs = 0;
  // Moving on by one character after each hit lets the loop find every comparison line.
  for (size_t at = inVerse.find("\n vs "); at != std::string::npos; at = inVerse.find("\n vs ", at + 1)) ++vs;
  EXPECT_EQ(vs, 1u);
  // Verse 2 has the same base name as Verse 1 and so does not count as the other section.
  EXPECT_EQ(inVerse.find(" vs Verse"), std::string::npos);
}

TEST(RenderContext, MixLineWithinThreeDecibels) {
  Project p = project::New("p");
  p.Sections = {{"a", "Verse 1", 0, Bar, ""}, {"b", "Verse 2", Bar, 2 * Bar, ""}};
  Track k = project::testsong::MidiTrack("k", "Keys", "keys");
  // Both bars hold the same chord at the same velocity, so no band can differ and the line falls
  // back to the "similar" wording.
  k.Clips.push_back(MakeClip("c", 0, 2 * Bar, Triads({{60, 64, 67}, {60, 64, 67}})));
  p.Tracks = {k};
  EXPECT_EQ(Line(Render(p, {.StartTick = Bar, .EndTick = 2 * Bar}, {}), "MIX"),
            "MIX (bars 2-2, estimated from notes): band balance similar to Verse 1 (within 3 dB)");
}

TEST(RenderContext, NoteListLimits) {
  Project p = project::New("p");
  Track k = project::testsong::MidiTrack("k", "Keys", "keys");
  std::vector<Note> notes;
  // 60 notes of 240 ticks end at tick 14400, inside the four-bar clip, so none is lost to the
  // clip's end.
  for (int64_t i = 0; i < 60; ++i) notes.push_back({i * 240, 240, 60, 80, {}});
  k.Clips.push_back(MakeClip("c", 0, 4 * Bar, notes));
  p.Tracks = {k};
  auto count = [&](std::string detail) {
    // Returns how many notes were listed and the tail that tells how many were left out, "" when
    // there is none.
    std::string list = Line(Render(p, {.TrackIDs = {"k"}}, {.Detail = detail}), "   notes");
    return std::pair{list.empty() ? 0L : std::count(list.begin(), list.end(), '@') - 1,  // less the legend's
 list.substr(list.rfind(' ') == std::string::npos ? 0 : list.find(" ... ") == std::string::npos ? list.size() : list.find(" ... "))};
  };
  // MaxNotes is 0 here, which means 48, so 60 - 48 = 12 are left out. "full" ignores the limit.
  EXPECT_EQ(count("notes"), (std::pair<long, std::string>{48, " ... (+12 more)"}));
  EXPECT_EQ(count("full"), (std::pair<long, std::string>{60, ""}));
  EXPECT_EQ(count("summary"), (std::pair<long, std::string>{0, ""}));
  EXPECT_EQ(count(""), (std::pair<long, std::string>{0, ""}));
}

TEST(RenderContext, Refusals) {
  Project bad = project::New("p");
  bad.TempoMap = std::vector<project::TempoEvent>{{10, 120, false}};
  auto r = RenderContext(bad, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "render context: tempo map must start at tick 0");
  // The range comes from the client; a walk over 9e18 ticks would never end.
  auto far = RenderContext(project::New("p"), {.StartTick = 0, .EndTick = 9000000000000000000}, {});
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message(), "render context: range 0-9000000000000000000 spans more than 10000 bars");
  // The limit is inclusive: exactly 10000 bars still render.
  EXPECT_TRUE(RenderContext(project::New("p"), {.StartTick = 0, .EndTick = 10000 * Bar}, {}));
  // A section as long as the song could be, as a comparison, stays cheap.
  Project huge = Song();
  // The limit applies to the selected range, not to the section around it: one bar is selected
  // here, inside a section that runs for 4e18 ticks.
  huge.Sections.push_back({"z", "Outro", 16 * Bar, 4000000000000000000, ""});
  EXPECT_TRUE(RenderContext(huge, {.StartTick = 20 * Bar, .EndTick = 21 * Bar}, {}));
}

TEST(RenderContext, CacheServesOneRevisionAndStaleWritersStayOut) {
  const Project p = Song();  // rev 7
  Cache c;
  ContextOptions o{.Cache = &c};
  project::Selection sel{.StartTick = 12 * Bar, .EndTick = 16 * Bar};
  std::string first = Render(p, sel, o);
  // Keys hold the tick range: 12 * 3840 = 46080 to 16 * 3840 = 61440 is the selection itself. The
  // mix entry below, 15360 to 30720, is Chorus 1, the section it is compared with.
  ASSERT_TRUE(c.get(7, "profile:46080:61440"));
  ASSERT_TRUE(c.get(7, "mix:15360:30720"));
  EXPECT_EQ(Render(p, sel, o), first);
  // The cache now stands at revision 8 while p is still the snapshot of revision 7. A late reader
  // must get its correct text without leaving old values behind, under either number.
  c.Invalidate(8, {});
  EXPECT_EQ(Render(p, sel, o), first);  // from the revision-7 snapshot: computed, not stored
  EXPECT_FALSE(c.get(7, "profile:46080:61440"));
  EXPECT_FALSE(c.get(8, "profile:46080:61440"));
}

TEST(Summary, Formatting) {
  EXPECT_EQ(fmtBPM(120), "120");
  EXPECT_EQ(fmtBPM(92.5), "92.5");
  // 0.1 has no exact binary form; the shortest text that reads back as the same number is wanted,
  // not its full expansion.
  EXPECT_EQ(fmtBPM(0.1), "0.1");
  EXPECT_EQ(baseName("Verse 2"), "Verse");
  EXPECT_EQ(baseName("Chorus1"), "Chorus");
  EXPECT_EQ(baseName("Final Chorus"), "Final Chorus");
  // Digits and spaces are stripped together from the end until something else is met.
  EXPECT_EQ(baseName("Bridge 1 2 "), "Bridge");
  struct Case {
    int64_t inst;
    double d, r, v;
    const char* want;
  };
  // Values are rounded before printing, halves away from zero: 12.5 gives +13% and -2.5 gives -3.
  // Density 0.4 rounds to 0 and reads "same". Dynamics of 2.4 also reads "same", though 2.6 is
  // written as +3.
  const Case cases[] = {
      {0, 0.4, 0, 2.4, "density same, register same, dynamics same, instruments same"},
      {1, -0.6, 0.5, 2.6, "density -1%, register +1 semitones, dynamics +3 vel, instruments +1"},
      {-2, 12.5, -2.5, -3.0, "density +13%, register -3 semitones, dynamics -3 vel, instruments -2"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatComparison(c.inst, c.d, c.r, c.v), c.want);
}

}  // namespace
}  // namespace marbulon::analysis
