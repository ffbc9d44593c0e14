/*
 * Runs the pitch analysis on synthetic audio with known notes, and its single steps on
 * hand-written contours. The audio tests allow tolerances, because the analysis window blurs
 * edges; the contour tests expect exact frames of 5 ms. Several cases sit on either side of a
 * limit, such as runs of 4 and 5 frames or gaps of 2 and 3, so a changed constant shows up here.
 */
#include "internal/tune/tune.h"

#include <gtest/gtest.h>

#include <cmath>

#include "internal/base/json.h"
#include "internal/tune/testsignal.h"

namespace marbulon::tune {
namespace {

using testsignal::Phrase;
using testsignal::Take;
using testsignal::Tone;

TEST(Analyze, SilenceHasNothing) {
  PCM p{44100, 2, std::vector<float>(44100 * 2, 0.0f)};
  // Silent windows give a normalised difference of 1 at every lag, so no pitch is found, and a
  // level of 0 does not pass the strict threshold in Sounds.
  Analysis a = Analyze(p);
  EXPECT_EQ(a.MIDI.size(), 200u);  // 44100 / 221 + 1: the hop rounds 220.5 up
  EXPECT_EQ(a.Level.size(), a.MIDI.size());
  for (float v : a.MIDI) EXPECT_EQ(v, 0.0f);
  EXPECT_TRUE(a.Notes.empty());
  EXPECT_TRUE(Sounds(a).empty());
}

TEST(Analyze, ToneAtEveryRate) {
  // The rates take the thinning factor from 1 (8000) to 32 (384000). 220 Hz is an octave under
  // 440, so 69 - 12 = 57.
  for (int64_t rate : {8000, 22050, 44100, 96000, 384000}) {
    Analysis a = Analyze(Tone(220, 1.0, rate));
    int voiced = 0;
    for (float v : a.MIDI)
      if (v > 0) {
        ++voiced;
        EXPECT_NEAR(v, 57.0, 0.05) << rate;
      }
    // About 200 frames fit in a second; those near the ends have no full window and stay unvoiced.
    EXPECT_GT(voiced, 180) << rate;
    ASSERT_EQ(a.Notes.size(), 1u) << rate;
    EXPECT_NEAR(a.Notes[0].Pitch, 57.0, 0.02) << rate;
    EXPECT_EQ(a.Rate, rate);
  }
}

// Frame k shows the audio at k x hop: a jump from 220 to 330 Hz at 1 s
// flips the contour around 1 s, at every rate.
TEST(Analyze, AStepShowsAtItsTime) {
  for (int64_t rate : {8000, 44100, 384000}) {
    PCM p = Tone(220, 1.0, rate);
    const PCM high = Tone(330, 1.0, rate);
    p.Samples.insert(p.Samples.end(), high.Samples.begin(), high.Samples.end());
    const Analysis a = Analyze(p);
    double lastLow = 0, firstHigh = 0;
    for (size_t k = 0; k < a.MIDI.size(); ++k) {
      const double t = static_cast<double>(k) * a.Hop;
      // 220 Hz is 57 and 330 Hz about 64, so 60 and 61 separate them. Windows that straddle the
      // jump may show neither, hence the check on the midpoint and on the length of the unclear
      // stretch.
      if (a.MIDI[k] > 0 && a.MIDI[k] < 60 && t < 1.5) lastLow = t;
      if (a.MIDI[k] > 61 && firstHigh == 0) firstHigh = t;
    }
    EXPECT_NEAR((lastLow + firstHigh) / 2, 1.0, 0.005) << rate;
    EXPECT_LT(firstHigh - lastLow, 0.04) << rate;
  }
}

TEST(Analyze, SungPhraseNotesAndBreaths) {
  // The last two notes touch at 1.85 s, so it takes their step of 2 semitones, above the limit of
  // 0.8, to separate them. The fixed default seed repeats the same breaths on each run.
  Analysis a = Analyze(Take(Phrase(), 2.6));
  ASSERT_EQ(a.Notes.size(), 3u);
  const double want[][3] = {{0.40, 1.00, 57}, {1.35, 1.85, 60}, {1.85, 2.40, 62}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(a.Notes[i].Start, want[i][0], 0.04) << i;
    EXPECT_NEAR(a.Notes[i].End, want[i][1], 0.05) << i;
    EXPECT_NEAR(a.Notes[i].Pitch, want[i][2], 0.15) << i;
  }
  auto s = Sounds(a);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_NEAR(s[0].Start, 0.10, 0.02);
  EXPECT_NEAR(s[0].End, 0.30, 0.02);
  EXPECT_NEAR(s[1].Start, 1.10, 0.02);
  EXPECT_NEAR(s[1].End, 1.25, 0.02);
  EXPECT_EQ(s[1].Pitch, 0);
}

TEST(CleanContour, OctaveFoldAndShortRuns) {
  // The contours without zeros have at least 5 frames, as a shorter one would be erased as a blip
  // after folding.
  struct Case {
    const char* name;
    std::vector<float> in, want;
  } cases[] = {
      {"octave blip folded", {60, 60, 60, 72, 60, 60, 60}, {60, 60, 60, 60, 60, 60, 60}},
      {"octave below folded", {60, 60, 48, 60, 60}, {60, 60, 60, 60, 60}},
      {"run of 4 removed", {0, 60, 60, 60, 60, 0, 61, 61, 61, 61, 61}, {0, 0, 0, 0, 0, 0, 61, 61, 61, 61, 61}},
      {"a fifth is kept", {60, 60, 67, 60, 60}, {60, 60, 67, 60, 60}},
  };
  for (auto& c : cases) {
    cleanContour(c.in);
    EXPECT_EQ(c.in, c.want) << c.name;
  }
}

std::vector<float> steps(std::initializer_list<std::pair<int, float>> runs) {
  std::vector<float> v;
  // Frame count first, then value; a count of 0 adds nothing.
  for (auto [n, p] : runs) v.insert(v.end(), static_cast<size_t>(n), p);
  return v;
}

// In "re-articulated" the rise sits at frame 15, past the 12-frame minimum, hence the cut at 15 *
// 0.005 = 0.075 s.
TEST(Segment, SplitsOnStepsAndOnsetsAndMergesShortTails) {
  struct Case {
    const char* name;
    std::vector<float> pitch, level;
    std::vector<std::array<double, 3>> want;
  } cases[] = {
      {"whole tone step", steps({{20, 60}, {20, 62}}), {}, {{0, 0.1, 60}, {0.1, 0.2, 62}}},
      // A step 5 frames before the end cannot count 8 deviating frames.
      {"short final step", steps({{20, 60}, {5, 62}}), {}, {{0, 0.125, 60}}},
      // The first piece of a run stands alone even when short.
      {"short first piece", steps({{0, 0}, {10, 60}, {0, 0}, {3, 0}, {20, 64}}), {}, {{0, 0.05, 60}, {0.065, 0.165, 64}}},
      {"re-articulated", steps({{30, 60}}), steps({{15, 0.1f}, {15, 0.5f}}), {{0, 0.075, 60}, {0.075, 0.15, 60}}},
  };
  for (auto& c : cases) {
    // A flat level keeps onset cuts out of the cases that test only pitch.
    if (c.level.empty()) c.level.assign(c.pitch.size(), 0.2f);
    auto got = segment(c.pitch, c.level, 0.005);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].Start, c.want[i][0], 1e-9) << c.name << " " << i;
      EXPECT_NEAR(got[i].End, c.want[i][1], 1e-9) << c.name << " " << i;
      EXPECT_EQ(got[i].Pitch, c.want[i][2]) << c.name << " " << i;
    }
  }
}

TEST(Sounds, RunsBridgesAndNoteCover) {
  // Loud unvoiced bursts over a quiet floor, 40 frames in all.
  auto make = [](std::initializer_list<std::pair<int, int>> bursts) {
    Analysis a;
    a.Rate = 44100;
    a.MIDI.assign(40, 0);
    a.Level.assign(40, 0.001f);
    // The limit is then about 0.0056, above the floor of 0.001 and below the bursts at 0.5.
    a.Level[0] = 1.0f;  // the loudest frame sets the threshold
    // A pitch keeps frame 0 from counting as a sound itself.
    a.MIDI[0] = 60;
    for (auto [at, n] : bursts)
      for (int i = at; i < at + n; ++i) a.Level[static_cast<size_t>(i)] = 0.5f;
    return a;
  };
  struct Case {
    const char* name;
    Analysis a;
    std::vector<std::pair<double, double>> want;
  } cases[] = {
      {"ten frames", make({{10, 10}}), {{0.05, 0.1}}},
      {"three frames", make({{10, 3}}), {}},
      {"3 + gap 2 + 3", make({{10, 3}, {15, 3}}), {{0.05, 0.09}}},
      {"3 + gap 3 + 3", make({{10, 3}, {16, 3}}), {}},
  };
  for (const auto& c : cases) {
    auto got = Sounds(c.a);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_DOUBLE_EQ(got[i].Start, c.want[i].first) << c.name;
      EXPECT_DOUBLE_EQ(got[i].End, c.want[i].second) << c.name;
    }
  }
  // Frames under a note never count, and a gap into a note is not bridged.
  Analysis a = make({{10, 10}});
  // The note covers frames 15 to 39, so the burst of 10 to 19 is cut at 15.
  a.Notes.push_back(TuneNote{.Start = 0.075, .End = 0.2});
  auto got = Sounds(a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_DOUBLE_EQ(got[0].End, 0.075);
}

TEST(Analysis, JsonKeysAndFloat32) {
  Analysis a;
  a.Rate = 8000;
  // 60.1 has no exact float32 form; the text must still be the short 60.1 and read back to the
  // same float.
  a.MIDI = {0, 60.1f};
  a.Level = {0.1f, 0};
  a.Notes.push_back(TuneNote{.Start = 0, .End = 0.5, .Pitch = 60.1});
  auto text = base::json::Marshal(a);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"rate":8000,"hop":0.005,"midi":[0,60.1],"level":[0.1,0],"notes":[{"start":0,"end":0.5,"pitch":60.1}]})");
  Analysis back;
  ASSERT_TRUE(base::json::Unmarshal(*text, back));
  EXPECT_EQ(back, a);
}

TEST(Median, UpperAndUntouched) {
  // Index 2 of the sorted 1, 2, 3, 4 is 3; the second check shows that the input keeps its order.
  std::vector<float> v{3, 1, 4, 2};
  EXPECT_EQ(median(v), 3);
  EXPECT_EQ(v, (std::vector<float>{3, 1, 4, 2}));
  EXPECT_EQ(median({}), 0);
}

}  // namespace
}  // namespace marbulon::tune
