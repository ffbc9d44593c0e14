#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/generators/gentest.h"
#include "internal/generators/parts.h"
#include "internal/project/ops.h"

namespace marbulon::generators {
namespace {

using project::Note;
using project::Project;

constexpr int64_t Bar = 3840;

Project Song(std::vector<project::ChordEvent> chords) { return gentest::OneTrack("Pad", "pad", std::move(chords)); }

base::Result<std::vector<project::Variant>> Pads(const Project& p, int64_t end, RawParams raw, int64_t seed,
                                                 int64_t count) {
  return gentest::Run(Pad(), p, end, raw, seed, count);
}

// Attacks by tick: the notes that start there.
std::map<int64_t, std::vector<Note>> Attacks(const std::vector<Note>& notes) {
  std::map<int64_t, std::vector<Note>> out;
  for (const Note& n : notes) out[n.Tick].push_back(n);
  return out;
}

TEST(Pad, DensityGivesVoicesAndVelocity) {
  struct Case {
    double density;
    size_t voices;
    int64_t vel;
  };
  for (const Case& c : {Case{0, 3, 56}, Case{0.25, 4, 62}, Case{0.5, 4, 69}, Case{1, 5, 82}}) {
    auto vs = Pads(Song({{0, 2 * Bar, "Cmaj7", "user"}}), 2 * Bar, {{"density", c.density}}, 5, 1);
    ASSERT_TRUE(vs);
    const auto& notes = *(*vs)[0].Notes;
    ASSERT_EQ(notes.size(), c.voices) << c.density;
    for (const Note& n : notes) {
      EXPECT_EQ(n.Tick, 0);
      EXPECT_EQ(n.Dur, 2 * Bar);  // one held attack over the two bars
      EXPECT_NEAR(n.Vel, c.vel, 3);
      EXPECT_GE(n.Pitch, 55);
      EXPECT_LE(n.Pitch, 79);
    }
    EXPECT_TRUE((*vs)[0].Rationale.starts_with(
        std::to_string(c.voices) + "-voice chords voice-led for minimal motion in the mid register (G3-G5), opening on "))
        << (*vs)[0].Rationale;
  }
}

TEST(Pad, SwellSegments) {
  struct Case {
    int64_t len;
    std::vector<int64_t> ticks, durs, offsets;  // velocity offsets from the base
  };
  const Case cases[] = {
      {Bar, {0, 1920}, {1920, 1920}, {-18, -3}},
      {2 * Bar, {0, 1920, 3840, 5760}, {1920, 1920, 1920, 1920}, {-18, -11, -3, 4}},
      {1000, {0}, {1000}, {-18}},
  };
  for (const Case& c : cases) {
    auto vs = Pads(Song({{0, c.len, "Dm", "user"}}), c.len, {{"movement", "swell"}, {"density", 0}}, 2, 1);
    ASSERT_TRUE(vs);
    EXPECT_EQ((*vs)[0].Label, "Swelling pad, mid register");
    auto at = Attacks(*(*vs)[0].Notes);
    ASSERT_EQ(at.size(), c.ticks.size()) << c.len;
    size_t j = 0;
    for (const auto& [tick, ns] : at) {
      EXPECT_EQ(tick, c.ticks[j]);
      EXPECT_EQ(ns.size(), 3u);
      for (const Note& n : ns) {
        EXPECT_EQ(n.Dur, c.durs[j]);
        EXPECT_NEAR(n.Vel, 56 + c.offsets[j], 3) << c.len << " segment " << j;
      }
      ++j;
    }
  }
}

TEST(Pad, RhythmicCells) {
  // Over a few seeds both cells turn up: the quarter pulses (two chances in
  // three) and the three-pulse figure.
  std::set<size_t> seen;
  for (int64_t seed = 1; seed <= 12; ++seed) {
    auto vs = Pads(Song({{0, Bar, "C", "user"}}), Bar, {{"movement", "rhythmic"}, {"density", 0}}, seed, 1);
    ASSERT_TRUE(vs);
    EXPECT_EQ((*vs)[0].Label, "Pulsing pad, mid register");
    auto at = Attacks(*(*vs)[0].Notes);
    std::vector<int64_t> ticks;
    for (const auto& [t, ns] : at) {
      ticks.push_back(t);
      for (const Note& n : ns) {
        EXPECT_EQ(n.Dur, at.size() == 4 ? 840 : 420);
        EXPECT_NEAR(n.Vel, t == 0 ? 60 : 50, 3);
      }
    }
    if (at.size() == 4) EXPECT_EQ(ticks, (std::vector<int64_t>{0, 960, 1920, 2880}));
    else EXPECT_EQ(ticks, (std::vector<int64_t>{0, 1440, 2880}));
    seen.insert(at.size());
  }
  EXPECT_EQ(seen, (std::set<size_t>{3, 4}));

  // A 3/4 bar holds three quarter pulses only.
  Project waltz = Song({{0, 2880, "C", "user"}});
  waltz.MeterMap = {{0, 3, 4}};
  for (int64_t seed = 1; seed <= 6; ++seed) {
    auto vs = Pads(waltz, 2880, {{"movement", "rhythmic"}}, seed, 1);
    auto at = Attacks(*(*vs)[0].Notes);
    if (at.begin()->second[0].Dur != 840) continue;
    EXPECT_EQ(at.size(), 3u);
    EXPECT_EQ(at.rbegin()->first, 1920);
  }

  // A chord from 480: the pulses that fall in it, then one attack of the
  // whole voicing at its start, as long as a step, at the base velocity.
  for (int64_t seed = 1; seed <= 6; ++seed) {
    auto vs = Pads(Song({{0, 480, "F", "user"}, {480, Bar - 480, "C", "user"}}), Bar,
                   {{"movement", "rhythmic"}, {"density", 0}}, seed, 1);
    auto at = Attacks(*(*vs)[0].Notes);
    ASSERT_TRUE(at.contains(480));
    const bool quarters = at.contains(960);
    EXPECT_EQ(at[480][0].Dur, 480);  // a step long, cut by fit where the quarter pulse at 960 sounds again
    for (const Note& n : at[480]) EXPECT_NEAR(n.Vel, 56, 3);
    std::vector<int64_t> later;
    for (const auto& [t, ns] : at)
      if (t > 480) later.push_back(t);
    EXPECT_EQ(later, quarters ? (std::vector<int64_t>{960, 1920, 2880}) : (std::vector<int64_t>{1440, 2880}));
  }
}

TEST(Pad, CounterLine) {
  // Over C with the voicing's top at C5 in the mid window the candidates
  // are E5, G5 and C6: the line starts on the middle one, G5, and a whole
  // bar gets two notes of half its length.
  bool found = false;
  for (int64_t seed = 1; seed <= 40 && !found; ++seed) {
    auto vs = Pads(Song({{0, Bar, "C", "user"}, {Bar, 1920, "C", "user"}}), Bar + 1920,
                   {{"counter_line", true}, {"density", 0}}, seed, 1);
    ASSERT_TRUE(vs);
    const auto& v = (*vs)[0];
    EXPECT_EQ(v.Label, "Held pad, mid register + counter-line");
    if (v.Rationale.find("top voice C5 \u2192 ") == std::string::npos) continue;
    found = true;
    std::vector<Note> line;
    for (const Note& n : *v.Notes)
      if (n.Pitch > 72) line.push_back(n);
    ASSERT_EQ(line.size(), 3u);
    EXPECT_EQ(line[0].Tick, 0);
    EXPECT_EQ(line[0].Pitch, 79);
    EXPECT_EQ(line[0].Dur, 1920);
    EXPECT_NEAR(line[0].Vel, 62, 3);
    EXPECT_EQ(line[1].Tick, 1920);
    EXPECT_TRUE(std::set<int64_t>({76, 79, 84}).contains(line[1].Pitch));
    EXPECT_EQ(line[2].Tick, Bar);
    EXPECT_EQ(line[2].Dur, 1920);  // a half-bar chord gets one note
    EXPECT_TRUE(v.Rationale.ends_with(", with a chord-tone counter-line starting on G5.")) << v.Rationale;
  }
  EXPECT_TRUE(found);

  auto vs = Pads(Song({{0, Bar, "C", "user"}}), Bar, {}, 3, 2);
  for (const auto& v : *vs) {
    EXPECT_EQ(v.Label.find("counter"), std::string::npos);
    EXPECT_EQ(v.Rationale.find("counter"), std::string::npos);
  }
}

TEST(Pad, CounterLineWithoutANote) {
  // A G5 voiced up to G6 in the high window leaves no chord tone between
  // G6 and C7: no counter note, so no clause naming where the line starts.
  std::set<bool> seen;
  for (int64_t seed = 1; seed <= 16; ++seed) {
    auto vs = Pads(Song({{0, Bar, "G5", "user"}}), Bar, {{"counter_line", true}, {"register", "high"}}, seed, 1);
    ASSERT_TRUE(vs);
    const auto& v = (*vs)[0];
    const bool none = v.Rationale.find("top voice G6") != std::string::npos;
    seen.insert(none);
    if (none) {
      EXPECT_TRUE(v.Rationale.ends_with("opening on D5-G5-D6-G6, top voice G6.")) << v.Rationale;
      for (const Note& n : *v.Notes) EXPECT_LE(n.Pitch, 91);
      EXPECT_EQ(v.Notes->size(), 4u);
    } else {
      // Voiced up to D6, the line starts on G6.
      EXPECT_TRUE(v.Rationale.ends_with("top voice D6, with a chord-tone counter-line starting on G6.")) << v.Rationale;
    }
    EXPECT_EQ(v.Label, "Held pad, high register + counter-line");
  }
  EXPECT_EQ(seen, (std::set<bool>{false, true}));
}

TEST(Pad, EveryChordIsVoiced) {
  // Four voices of a power chord rooted on G#..B need two pitches of one
  // class that the low window does not hold; the chord still sounds, one
  // voice per pitch class.
  Project p = Song({{0, Bar, "G#5", "user"}, {Bar, Bar, "A5", "user"}, {2 * Bar, Bar, "Bb5", "user"},
                    {3 * Bar, Bar, "B5", "user"}, {4 * Bar, Bar, "C", "user"}});
  for (std::string movement : {"static", "swell", "rhythmic"}) {
    auto vs = Pads(p, 5 * Bar, {{"register", "low"}, {"movement", movement}, {"counter_line", true}}, 9, 2);
    ASSERT_TRUE(vs) << vs.error().message();
    for (const auto& v : *vs) {
      auto at = Attacks(*v.Notes);
      for (int64_t bar = 0; bar < 4; ++bar) {
        ASSERT_TRUE(at.contains(bar * Bar)) << movement << " bar " << bar;
        std::set<int64_t> pcs;
        for (const Note& n : at[bar * Bar]) {
          EXPECT_GE(n.Pitch, 48);
          pcs.insert(n.Pitch % 12);
        }
        EXPECT_EQ(pcs, (std::set<int64_t>{(8 + bar) % 12, (3 + bar) % 12})) << movement << " bar " << bar;
      }
      EXPECT_TRUE(v.Rationale.find("opening on Ab3-Eb4,") != std::string::npos ||
                  v.Rationale.find("opening on Eb3-Ab3,") != std::string::npos)
          << v.Rationale;
    }
  }
}

TEST(Pad, Errors) {
  EXPECT_EQ(Pads(Song({{0, Bar, "C", "user"}}), Bar, {{"density", 1.5}}, 1, 1).error().message(),
            "parameter \"density\": 1.5 out of range 0-1");
  EXPECT_EQ(Pads(Song({{0, Bar, "C", "user"}}), Bar, {{"register", "top"}}, 1, 1).error().message(),
            "parameter \"register\": \"top\" is not one of low, mid, high");
  EXPECT_EQ(Pads(Song({{0, Bar, "NC", "user"}}), Bar, {}, 1, 1).error().message(), "no chords in slot");
}

}  // namespace
}  // namespace marbulon::generators
