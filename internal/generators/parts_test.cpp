/*
 * Checks the drum and bass generators on small one-track projects by looking at note ticks,
 * pitches and velocities and at the label, rationale and feel of the variants. Song builds the
 * project, a test sets keys, chords or a drum track on it, and Gen runs a generator up to an end
 * tick. The output depends on parameters and seed, so the tests assert what must hold for the
 * chosen seeds, not whole note lists.
 */
#include <gtest/gtest.h>

#include <set>

#include "internal/generators/gentest.h"
#include "internal/generators/parts.h"
#include "internal/project/ops.h"

namespace marbulon::generators {
namespace {

using project::Note;
using project::Project;

// Four beats of 960 ticks. An eighth is then 480 and a sixteenth step 240, the units behind the
// tick numbers below.
constexpr int64_t Bar = 3840;

Project Song(std::string role) { return gentest::OneTrack("Part", role); }

// A failed run is recorded as a test failure and gives an empty list, so a loop over the result
// then checks nothing more.
std::vector<project::Variant> Gen(const Generator& g, const Project& p, int64_t end, RawParams raw, int64_t seed,
                                  int64_t count) {
  auto vs = gentest::Run(g, p, end, raw, seed, count);
  EXPECT_TRUE(vs) << (vs ? "" : vs.error().message());
  return vs ? *vs : std::vector<project::Variant>{};
}

TEST(Drums, FillCountInTheRationale) {
  Project p = Song("drums");
  // Two bars never reach a fourth bar, so with 4 as with 0 the one fill counted is that of the
  // section end; only the wording differs.
  for (auto [every, tail] : {std::pair{4, "1 fills (every 4 bars and at section ends)."},
                             std::pair{0, "1 fills at section ends."}}) {
    for (const auto& v : Gen(Drums(), p, 2 * Bar, {{"fill_every", every}}, 3, 2))
      EXPECT_TRUE(v.Rationale.ends_with(tail)) << v.Rationale;
  }
}

TEST(Drums, IntensityZeroIsSparse) {
  Project p = Song("drums");
  for (const auto& v : Gen(Drums(), p, 2 * Bar, {{"intensity", 0}, {"style", "ballad"}, {"fill_every", 0}}, 11, 2)) {
    EXPECT_TRUE(v.Rationale.starts_with(v.Label + " (kick ")) << v.Rationale;
    EXPECT_NE(v.Rationale.find("sparse and soft"), std::string::npos);
    for (const Note& n : *v.Notes) {
      EXPECT_NE(n.Pitch, 49) << "no crash at intensity 0";
      if (n.Tick < Bar) EXPECT_NE(n.Pitch, 38) << "side stick, not snare, and no ghosts (the fill bar aside)";
      if (n.Pitch == 42 && n.Tick < Bar) EXPECT_EQ(n.Tick % 960, 0) << "hats only on the beat";
    }
  }
}

TEST(Drums, CrashOnTheFirstBarAndAfterFills) {
  Project p = Song("drums");
  // With a fill in each bar, the next bar line gets the crash: the fills of bars one and two lead
  // to Bar and 2 * Bar, while the last one's would fall on the slot's end.
  auto vs = Gen(Drums(), p, 3 * Bar, {{"intensity", 0.5}, {"fill_every", 1}}, 4, 1);
  std::set<int64_t> crashes;
  for (const Note& n : *vs[0].Notes)
    if (n.Pitch == 49) crashes.insert(n.Tick);
  EXPECT_EQ(crashes, (std::set<int64_t>{0, Bar, 2 * Bar}));
  // A slot starting inside the bar: the first bar's crash falls before it.
  auto ctx = NewGenContext(p, "t1", 960, 2 * Bar);
  auto late = Drums().Generate({}, *ctx, {{"intensity", 0.5}, {"fill_every", 0}}, 4, 1);
  // Ticks count from the slot's start at 960, so the next bar line lies at 3840 - 960 = 2880, and
  // no crash may come before it.
  for (const Note& n : *(*late)[0].Notes) EXPECT_FALSE(n.Pitch == 49 && n.Tick < Bar - 960) << n.Tick;
}

TEST(Drums, ShuffleFeelAndSwing) {
  Project p = Song("drums");
  for (const auto& v : Gen(Drums(), p, 2 * Bar, {{"feel", "shuffle"}, {"swing", 0.3}}, 8, 2)) {
    EXPECT_TRUE(v.Label.ends_with(" (shuffle)"));
    // The off-beat sits on the last triplet of the beat, 2 * 320 = 640. The swing amount doesn't
    // move the ticks; it travels in the variant's Feel.
    for (const Note& n : *v.Notes) EXPECT_TRUE(n.Tick % 960 == 0 || n.Tick % 960 == 640) << n.Tick;
    ASSERT_TRUE(v.Feel);
    EXPECT_EQ(v.Feel->Swing, 0.3);
    EXPECT_EQ(v.Feel->SwingGrid, v.Label.starts_with("Pop B") ? 240 : 480);
  }
  for (const auto& v : Gen(Drums(), p, Bar, {{"style", "rock"}, {"feel", "half-time"}}, 8, 2)) {
    EXPECT_TRUE(v.Label.starts_with("Half-time ")) << v.Label;
    EXPECT_TRUE(v.Label.ends_with(" (half-time)"));
    EXPECT_FALSE(v.Feel);
  }
}

TEST(Drums, ShortLastBarFillStaysInTheSlot) {
  // A last bar cut to 2 steps: its fill starts two steps before the bar (the
  // steps count from -2, truncating toward zero) and fit keeps the slot.
  Project p = Song("drums");
  auto vs = Gen(Drums(), p, Bar + 480, {{"intensity", 0.7}, {"feel", "shuffle"}}, 21, 3);
  for (const auto& v : vs)
    for (const Note& n : *v.Notes) {
      EXPECT_GE(n.Tick, 0);
      EXPECT_LE(n.Tick + n.Dur, Bar + 480);
    }
}

TEST(Bass, RootFifthOverCThenG) {
  Project p = Song("bass");
  p.Keys = {{0, "C", "major", "user"}};
  p.Chords = {{0, Bar, "C", "user"}, {Bar, Bar, "G", "user"}};
  bool plain = false;
  for (const auto& v : Gen(Bass(), p, 2 * Bar, {{"rhythm_lock", false}}, 1, 8)) {
    std::vector<Note> n = *v.Notes;
    // A fifth note can only be the approach into G at 3360, an eighth before the bar line. Its
    // pitch is a half or whole step from the G at 31: 30, 32, 29 or 33. It is erased after its
    // checks so that the indexes below fit both cases.
    bool approach = n.size() == 5;
    ASSERT_EQ(n.size(), approach ? 5u : 4u) << v.Rationale;
    EXPECT_EQ(n[0].Tick, 0);
    EXPECT_EQ(n[0].Pitch, 36);
    EXPECT_NEAR(n[0].Vel, 96, 3);
    EXPECT_EQ(n[1].Tick, 1920);
    EXPECT_EQ(n[1].Pitch, 43);
    EXPECT_NEAR(n[1].Vel, 86, 3);
    if (approach) {
      EXPECT_EQ(n[2].Tick, 3360);
      EXPECT_TRUE(std::set<int64_t>({30, 32, 29, 33}).contains(n[2].Pitch)) << n[2].Pitch;
      EXPECT_NEAR(n[2].Vel, 80, 3);
      n.erase(n.begin() + 2);
    }
    EXPECT_EQ(n[2].Tick, Bar);
    // The root G is taken below the C at 36, as 31 and not 43, and its fifth is 31 + 7 = 38.
    EXPECT_EQ(n[2].Pitch, 31);
    EXPECT_EQ(n[3].Tick, Bar + 1920);
    EXPECT_EQ(n[3].Pitch, 38);
    if (!approach && v.Rationale.find("pops") == std::string::npos) {
      plain = true;
      EXPECT_EQ(v.Rationale, "Root-fifth line on the chord roots; no embellishment (plainest option); opens C2 G2 G1 D2.");
    }
  }
  // At least one of the eight variants must be without approach and pops, or the exact rationale
  // above would never have been compared.
  EXPECT_TRUE(plain);
}

TEST(Bass, SlashChordsOctavesAndTheKick) {
  Project p = Song("bass");
  p.Chords = {{0, Bar, "C/E", "user"}};
  auto v = Gen(Bass(), p, Bar, {{"pattern", "rootfifth"}}, 2, 1)[0];
  // The line starts on the slash bass E (28), but the second note is G (31), the fifth of the C
  // chord and not of E.
  EXPECT_EQ((*v.Notes)[0].Pitch, 28);
  EXPECT_EQ((*v.Notes)[1].Pitch, 31);

  p.Chords = {{0, Bar, "C#", "user"}};
  const auto high = Gen(Bass(), p, Bar, {{"pattern", "octave"}, {"octave", 2}}, 2, 1);
  for (const Note& n : *high[0].Notes)
    EXPECT_EQ(n.Pitch, 49);  // 61 is above the ceiling

  p.Chords = {{0, Bar, "C", "user"}};
  project::Track d;
  d.ID = "d";
  d.Name = "Drums";
  d.Role = "drums";
  d.Instrument = project::DefaultInstrument("drums");
  project::Clip c;
  c.ID = "dc";
  c.Len = Bar;
  c.Origin = "human";
  // The kick at 2000 comes only 80 ticks after the one at 1920 and must add no bass note, so four
  // kicks give three notes.
  c.Notes = {{0, 60, 36, 100, {}}, {1440, 60, 36, 100, {}}, {1920, 60, 36, 100, {}}, {2000, 60, 36, 100, {}}};
  d.Clips.push_back(c);
  p.Tracks.push_back(d);
  // The second note tells the patterns apart: from the root 36, an octave gives 48 and a fifth 43.
  for (auto [pattern, second] : {std::pair{"octave", 48}, std::pair{"rootfifth", 43}}) {
    for (const auto& lv : Gen(Bass(), p, Bar, {{"pattern", pattern}}, 6, 3)) {
      EXPECT_TRUE(lv.Label.ends_with(" (kick-locked)"));
      const auto& n = *lv.Notes;
      ASSERT_EQ(n.size(), 3u);
      EXPECT_EQ(n[0].Tick, 0);
      EXPECT_EQ(n[1].Tick, 1440);
      EXPECT_EQ(n[1].Pitch, second);
      EXPECT_EQ(n[2].Tick, 1920);
    }
  }
}

TEST(Bass, WalkingPlan) {
  Project p = Song("bass");
  p.Chords = {{0, Bar, "C", "user"}, {Bar, Bar, "F", "user"}};
  auto v = Gen(Bass(), p, 2 * Bar, {{"pattern", "walking"}}, 3, 1)[0];
  std::vector<int64_t> ticks;
  for (const Note& n : *v.Notes) ticks.push_back(n.Tick);
  // Walking puts a note on each beat of the first bar. Only these four ticks are compared; the
  // second bar is left open.
  EXPECT_EQ(std::vector<int64_t>(ticks.begin(), ticks.begin() + 4), (std::vector<int64_t>{0, 960, 1920, 2880}));
  EXPECT_NE(v.Rationale.find("chromatic half-steps"), std::string::npos);
  EXPECT_FALSE(v.Label.ends_with(" (kick-locked)"));
}

}  // namespace
}  // namespace marbulon::generators
