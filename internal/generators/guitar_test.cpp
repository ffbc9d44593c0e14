#include <gtest/gtest.h>

#include <set>

#include "internal/generators/gentest.h"
#include "internal/generators/parts.h"
#include "internal/project/ops.h"

namespace marbulon::generators {
namespace {

using project::Note;
using project::Project;

constexpr int64_t Bar = 3840;

Project Song(std::vector<project::ChordEvent> chords) { return gentest::OneTrack("Guitar", "guitar", std::move(chords)); }

base::Result<std::vector<project::Variant>> Strum(const Project& p, int64_t end, RawParams raw, int64_t seed,
                                                int64_t count) {
  return gentest::Run(Guitar(), p, end, raw, seed, count);
}

std::vector<Note> At(const std::vector<Note>& notes, int64_t from, int64_t to) {
  std::vector<Note> out;
  for (const Note& n : notes)
    if (n.Tick >= from && n.Tick < to) out.push_back(n);
  return out;
}

TEST(Guitar, Voicings) {
  struct Case {
    std::string choice;
    int64_t capo;
    std::string chord;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"open", 0, "C", {48, 52, 55, 60, 64}},
      {"open", 2, "D", {50, 54, 57, 62, 66}},       // the C shape two frets up
      {"open", 3, "E", {52, 59, 64, 68, 71}},       // no open shape behind the capo: barre, no capo
      {"barre", 0, "F", {41, 48, 53, 57, 60, 65}},  // low-E family at fret 1
      {"barre", 0, "Bb", {46, 53, 58, 62, 65}},     // A-string family at fret 1
      {"power", 0, "E", {52, 59, 64}},              // E-string fret 0 counts as 12
      {"power", 0, "A", {45, 52, 57}},
      {"open", 0, "G/B", {47, 50, 55, 59, 67}},     // B2 moved to the bottom
      {"power", 0, "G/B", {43, 50, 55}},            // power chords ignore the slash bass
      {"open", 0, "Cm9", {48, 55, 58, 63, 67}},     // reduced to m7: A-string barre at 3
      {"open", 0, "Am", {45, 52, 57, 60, 64}},
      {"barre", 0, "Bdim", {47, 53, 59, 62}},
  };
  for (const Case& c : cases) {
    auto chord = theory::ParseChord(c.chord);
    ASSERT_TRUE(chord) << c.chord;
    EXPECT_EQ(voicingFor(c.choice, c.capo, *chord), c.want) << c.choice << " " << c.chord << " capo " << c.capo;
  }
  // No table holds aug or dim7: the root from E2 up and four chord tones
  // above it within 14 semitones.
  for (std::string sym : {"Caug", "Ebdim7"}) {
    auto chord = theory::ParseChord(sym);
    auto v = voicingFor("barre", 0, *chord);
    ASSERT_EQ(v.size(), 5u) << sym;
    EXPECT_EQ(v[0], 40 + theory::Mod12(chord->Root.PC() - 40)) << sym;
    EXPECT_GE(v[1], v[0] + 5);
    EXPECT_LE(v[4] - v[1], 14);
    EXPECT_LE(v[4], 76);
    for (int64_t p : v) EXPECT_TRUE(chord->HasPC(p)) << sym << " " << p;
  }
}

TEST(Guitar, LabelAndRationale) {
  auto vs = Strum(Song({{0, Bar, "C", "user"}, {Bar, Bar, "G", "user"}}), 2 * Bar, {{"pattern", "folk"}}, 1, 1);
  ASSERT_TRUE(vs);
  EXPECT_EQ((*vs)[0].Label, "Strummed folk (open)");
  EXPECT_EQ((*vs)[0].Rationale, "open shapes (C voiced C3-E4), folk strum pattern following the chart.");
  EXPECT_FALSE((*vs)[0].Feel);

  vs = Strum(Song({{0, Bar, "Eb", "user"}}), Bar, {{"mode", "arpeggio"}, {"pattern", "travis"}, {"capo", 3}}, 1, 1);
  EXPECT_EQ((*vs)[0].Label, "Arpeggiated travis (open)");
  EXPECT_EQ((*vs)[0].Rationale,
            "open shapes (Eb voiced Eb3-G4), travis arpeggio pattern following the chart, capo 3.");
  // The capo clause belongs to open shapes only.
  vs = Strum(Song({{0, Bar, "Eb", "user"}}), Bar, {{"voicing", "barre"}, {"capo", 3}}, 1, 1);
  EXPECT_EQ((*vs)[0].Rationale.find("capo"), std::string::npos) << (*vs)[0].Rationale;

  // "auto" names the drawn pattern, which may differ between variants.
  std::set<std::string> drawn;
  auto autos = Strum(Song({{0, Bar, "C", "user"}}), Bar, {}, 4, 8);
  ASSERT_TRUE(autos);
  for (const auto& v : *autos) {
    std::string pat = v.Label.substr(9, v.Label.find(' ', 9) - 9);
    EXPECT_TRUE(std::set<std::string>({"folk", "eighths", "quarters", "pop16"}).contains(pat)) << v.Label;
    EXPECT_NE(v.Rationale.find(", " + pat + " strum pattern"), std::string::npos) << v.Rationale;
    drawn.insert(pat);
  }
  EXPECT_GT(drawn.size(), 1u);
}

TEST(Guitar, FolkStrokes) {
  // D . D U . U D U over one bar of C (five strings): the downstrokes on
  // eighths 0, 2 and 6 always sound, each upstroke survives by chance.
  const Project p = Song({{0, Bar, "C", "user"}});
  for (int64_t seed : {1, 2, 3, 4, 5}) {
    auto vs = Strum(p, Bar, {{"pattern", "folk"}}, seed, 1);
    ASSERT_TRUE(vs);
    const auto& notes = *(*vs)[0].Notes;
    std::set<int64_t> strokes;
    for (const Note& n : notes) strokes.insert(n.Tick - n.Tick % 480);
    for (int64_t t : strokes) EXPECT_TRUE(std::set<int64_t>({0, 960, 1440, 2400, 2880, 3360}).contains(t)) << t;
    for (int64_t t : {0, 960, 2880}) EXPECT_TRUE(strokes.contains(t)) << t;

    // A beat-1 downstroke: strings 12 ticks apart from the lowest up,
    // velocities 92, 90, 88, 86, 84 give or take 3.
    auto down = At(notes, 0, 480);
    ASSERT_EQ(down.size(), 5u);
    for (int64_t l = 0; l < 5; ++l) {
      EXPECT_EQ(down[l].Tick, 12 * l);
      EXPECT_EQ(down[l].Pitch, (std::vector<int64_t>{48, 52, 55, 60, 64})[l]);
      EXPECT_NEAR(down[l].Vel, 92 - 2 * l, 3);
      EXPECT_EQ(down[l].Dur, 960 - 12 * l - 10);  // to the next stroke
    }
    // An upstroke plays the highest four from the top down, on 68 less 2
    // per string (eighth 3 is off the beat).
    auto up = At(notes, 1440, 1920);
    if (!up.empty()) {
      ASSERT_EQ(up.size(), 4u);
      EXPECT_EQ(up[0].Pitch, 64);
      EXPECT_EQ(up[3].Pitch, 52);
      EXPECT_NEAR(up[0].Vel, 68, 3);
      EXPECT_NEAR(up[3].Vel, 62, 3);
    }
  }
}

TEST(Guitar, ChordChangesOffTheGrid) {
  // A chord from the bar's second eighth is struck there with a
  // downstroke; one from 100 to 400 holds no grid point and is not struck,
  // while an arpeggio always plays at its start.
  const Project p = Song({{0, 100, "C", "user"}, {100, 300, "Am", "user"}, {400, 80, "F", "user"},
                          {480, Bar - 480, "G", "user"}});
  auto vs = Strum(p, Bar, {{"pattern", "folk"}}, 7, 1);
  ASSERT_TRUE(vs);
  const auto& notes = *(*vs)[0].Notes;
  EXPECT_TRUE(At(notes, 100, 480).empty());
  auto g = At(notes, 480, 960);
  ASSERT_EQ(g.size(), 6u);
  EXPECT_EQ(g[0].Pitch, 43);
  EXPECT_EQ(g[5].Tick, 480 + 60);
  for (const Note& n : At(notes, 0, 100)) EXPECT_LE(n.Tick + n.Dur, 100) << "cut at the chord change";

  vs = Strum(p, Bar, {{"mode", "arpeggio"}, {"pattern", "ascending"}}, 7, 1);
  const auto& arp = *(*vs)[0].Notes;
  auto am = At(arp, 100, 400);
  ASSERT_EQ(am.size(), 1u);
  EXPECT_EQ(am[0].Tick, 100);
  EXPECT_EQ(am[0].Pitch, 45);
  EXPECT_EQ(am[0].Dur, 300);
}

TEST(Guitar, ArpeggioOrders) {
  struct Case {
    std::string chord, voicing, pattern;
    std::vector<int64_t> pitches;  // the first eight notes
  };
  const Case cases[] = {
      // travis over six notes: 0, 4, 1, 5, 0, 4, 1, 3
      {"G", "open", "travis", {43, 59, 47, 67, 43, 59, 47, 55}},
      // over a three-note power chord: 0, 1, 1, 2, 0, 1, 1, 0
      {"E", "power", "travis", {52, 59, 59, 64, 52, 59, 59, 52}},
      {"C", "open", "updown", {48, 52, 55, 60, 64, 60, 55, 52}},
      {"C", "open", "ascending", {48, 52, 55, 60, 64, 48, 52, 55}},
  };
  for (const Case& c : cases) {
    auto vs = Strum(Song({{0, 2 * Bar, c.chord, "user"}}), 2 * Bar,
                  {{"mode", "arpeggio"}, {"pattern", c.pattern}, {"voicing", c.voicing}}, 3, 1);
    ASSERT_TRUE(vs) << c.pattern;
    const auto& notes = *(*vs)[0].Notes;
    ASSERT_EQ(notes.size(), 16u) << c.pattern;
    for (size_t k = 0; k < 8; ++k) {
      EXPECT_EQ(notes[k].Tick, 480 * static_cast<int64_t>(k));
      EXPECT_EQ(notes[k].Pitch, c.pitches[k]) << c.chord << " " << c.pattern << " step " << k;
      EXPECT_NEAR(notes[k].Vel, notes[k].Pitch == c.pitches[0] ? 82 : 76, 4);
    }
  }
  // 960-tick notes are cut where the same pitch sounds again and at the
  // chord change.
  auto vs = Strum(Song({{0, Bar, "E", "user"}, {Bar, Bar, "A", "user"}}), 2 * Bar,
                {{"mode", "arpeggio"}, {"pattern", "travis"}, {"voicing", "power"}}, 3, 1);
  const auto& notes = *(*vs)[0].Notes;
  EXPECT_EQ(notes[1].Dur, 480);            // 59 again at 960
  EXPECT_EQ(notes[3].Dur, 960);            // 64 sounds its whole length
  EXPECT_EQ(notes[7].Tick + notes[7].Dur, Bar);
}

TEST(Guitar, Errors) {
  const Project p = Song({{0, Bar, "C", "user"}});
  EXPECT_EQ(Strum(p, Bar, {{"pattern", "travis"}}, 1, 1).error().message(),
            "pattern \"travis\" does not fit mode \"strum\" (use one of [folk eighths quarters pop16])");
  EXPECT_EQ(Strum(p, Bar, {{"mode", "arpeggio"}, {"pattern", "pop16"}}, 1, 1).error().message(),
            "pattern \"pop16\" does not fit mode \"arpeggio\" (use one of [ascending updown travis])");
  EXPECT_EQ(Strum(p, Bar, {{"capo", 8}}, 1, 1).error().message(), "parameter \"capo\": 8 out of range 0-7");
  EXPECT_EQ(Strum(Song({{0, Bar, "N.C.", "user"}}), Bar, {}, 1, 1).error().message(), "no chords in slot");
}

}  // namespace
}  // namespace marbulon::generators
