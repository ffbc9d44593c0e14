#include "internal/analysis/detect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace marbulon::analysis {
namespace {

using project::MeterEvent;
using project::Note;
using project::TempoEvent;

project::TimeMap Map(std::vector<MeterEvent> meters = {{0, 4, 4}}) {
  auto tm = project::NewTimeMap(std::vector<TempoEvent>{{0, 120, false}}, meters);
  EXPECT_TRUE(tm.has_value());
  return *tm;
}

TEST(DetectKey, EmptyGivesNothing) { EXPECT_FALSE(DetectKey({}).second); }

TEST(DetectKey, SilentNotesGiveZeroCorrelationsInCandidateOrder) {
  std::vector<Note> notes = {{0, 0, 60, 100, {}}, {0, 480, 64, 0, {}}};
  auto [r, ok] = DetectKey(notes);
  ASSERT_TRUE(ok);
  EXPECT_EQ(r.Key.String(), "C major");
  EXPECT_EQ(r.RunnerUp.String(), "C minor");
  EXPECT_EQ(r.Score, 0);
  EXPECT_EQ(r.Margin, 0);
  EXPECT_EQ(r.Confidence, 0);
}

TEST(DetectKey, CMajorScale) {
  std::vector<Note> notes;
  int64_t t = 0;
  for (int p : {60, 62, 64, 65, 67, 69, 71, 72}) notes.push_back({t += 480, 480, p, 100, {}});
  auto [r, ok] = DetectKey(notes);
  ASSERT_TRUE(ok);
  EXPECT_EQ(r.Key.String(), "C major");
  EXPECT_NEAR(r.Score, 0.90, 0.005);
  EXPECT_EQ(r.RunnerUp.String(), "A minor");
  EXPECT_NEAR(r.Margin, r.Score - 0.756, 0.005);
  EXPECT_EQ(r.Confidence, 1);
  EXPECT_FALSE(r.LowConfidence());
}

TEST(DetectKey, BassOnTheRelativeMinorSwapsTheFinalists) {
  // A C-major-leaning set, but every onset's lowest note sits on A longer
  // than on C: the tie-break hands the key to A minor.
  std::vector<Note> notes = {
      {0, 1920, 57, 100, {}}, {0, 960, 60, 100, {}},  {0, 960, 64, 100, {}},  {960, 960, 67, 100, {}},
      {1920, 640, 60, 100, {}}, {1920, 960, 64, 100, {}}, {2880, 960, 65, 100, {}}, {3840, 960, 62, 100, {}},
      {3840, 960, 71, 100, {}},
  };
  // Find the correlations the swap works from.
  auto [r, ok] = DetectKey(notes);
  ASSERT_TRUE(ok);
  ASSERT_EQ(r.RunnerUp.String(), "C major") << r.Key.String();
  EXPECT_EQ(r.Key.String(), "A minor");
  // bass: onsets at 0 (A, 1920), 960 (G), 1920 (C, 640), 2880 (F), 3840 (D)
  const double share = 1920.0 / (1920.0 + 640.0);
  // fit comes from C major's correlation (the first by correlation), which
  // is A minor's plus the margin.
  const double cMajor = r.Score + r.Margin;
  const double fit = std::clamp((cMajor - 0.5) / 0.4, 0.0, 1.0);
  EXPECT_DOUBLE_EQ(r.Confidence, std::clamp(4 * (share - 0.5), 0.0, 1.0) * fit);
}

TEST(KeyFor, SpellsTiesAsSharps) {
  struct Case {
    int pc;
    const char* mode;
    const char* want;
  };
  const Case cases[] = {{6, "major", "F# major"}, {3, "minor", "D# minor"}, {10, "minor", "Bb minor"},
                        {1, "major", "Db major"}, {1, "minor", "C# minor"}, {8, "major", "Ab major"},
                        {8, "minor", "G# minor"}, {11, "major", "B major"}};
  for (const auto& c : cases) EXPECT_EQ(keyFor(c.pc, c.mode).String(), c.want) << c.pc << c.mode;
}

std::vector<Note> Chord(int64_t tick, int64_t dur, std::vector<int64_t> pitches) {
  std::vector<Note> out;
  for (auto p : pitches) out.push_back({tick, dur, p, 100, {}});
  return out;
}

TEST(DetectChords, Windows) {
  auto tm = Map();
  auto one = [&](std::vector<Note> notes, std::optional<theory::Key> key = {}) {
    auto got = DetectChords(notes, tm, 0, 1920, WindowHalfBar, key);
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? DetectedChord{} : got[0];
  };
  auto c = one(Chord(0, 1920, {60, 64, 67}));
  EXPECT_EQ(c.Symbol, "C");
  EXPECT_DOUBLE_EQ(c.Confidence, 1);
  c = one(Chord(0, 1920, {64, 67, 72}));
  EXPECT_EQ(c.Symbol, "C");
  EXPECT_NEAR(c.Confidence, 0.98, 0.01);
  EXPECT_FALSE(c.Low);
  EXPECT_EQ(one(Chord(0, 1920, {48, 55})).Symbol, "C5");
  // An E above 5 % of the weight rules every fifth on C out.
  auto withE = Chord(0, 1920, {48, 55});
  withE.push_back({0, 240, 64, 100, {}});
  EXPECT_NE(one(withE).Symbol, "C5");
  EXPECT_EQ(one(Chord(0, 1920, {61, 65, 68})).Symbol, "Db");
  EXPECT_EQ(one(Chord(0, 1920, {66, 70, 73})).Symbol, "F#");
  auto E = theory::ParseKey("E", "major");
  EXPECT_EQ(one(Chord(0, 1920, {61, 64, 68}), *E).Symbol, "C#m");
  EXPECT_EQ(one(Chord(0, 1920, {57, 60, 64, 67})).Symbol, "Am7");
  EXPECT_EQ(one(Chord(0, 1920, {67, 71, 74, 77})).Symbol, "G7");
}

TEST(DetectChords, WindowLengthsFollowTheMeter) {
  struct Case {
    MeterEvent m;
    int window;
    int64_t want;
  };
  const Case cases[] = {
      {{0, 3, 4}, WindowHalfBar, 2880}, {{0, 4, 4}, WindowHalfBar, 1920}, {{0, 6, 8}, WindowHalfBar, 1440},
      {{0, 4, 4}, WindowBeat, 960},     {{0, 6, 8}, WindowBeat, 480},     {{0, 4, 4}, WindowBar, 3840},
      {{0, 4, 4}, 7, 960},
  };
  for (const auto& c : cases) {
    auto tm = Map({c.m});
    // alternating chords so that no two windows merge
    std::vector<Note> notes;
    for (int64_t w = 0; w < 4; ++w)
      for (auto n : Chord(w * c.want, c.want, w % 2 ? std::vector<int64_t>{67, 71, 74} : std::vector<int64_t>{60, 64, 67}))
        notes.push_back(n);
    auto got = DetectChords(notes, tm, 0, 4 * c.want, c.window, std::nullopt);
    ASSERT_EQ(got.size(), 4u) << c.m.Num << "/" << c.m.Den << " w" << c.window;
    for (int64_t w = 0; w < 4; ++w) {
      EXPECT_EQ(got[w].Tick, w * c.want);
      EXPECT_EQ(got[w].Dur, c.want);
    }
  }
}

TEST(DetectChords, CutsAtEndMergesNeighboursAndBreaksOnSilence) {
  auto tm = Map();
  // C for a bar and a half, silence, C again.
  std::vector<Note> notes = Chord(0, 5760, {60, 64, 67});
  for (auto n : Chord(7680, 1920, {60, 64, 67})) notes.push_back(n);
  auto got = DetectChords(notes, tm, 0, 9000, WindowHalfBar, std::nullopt);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (DetectedChord{0, 5760, "C", 1, false}));
  EXPECT_EQ(got[1].Tick, 7680);
  EXPECT_EQ(got[1].Dur, 9000 - 7680);  // the last window is cut at end

  // Confidence of a merged run is weighted by duration.
  std::vector<Note> two = Chord(0, 1920, {60, 64, 67});
  for (auto n : Chord(1920, 1920, {64, 67, 72})) two.push_back(n);
  got = DetectChords(two, tm, 0, 3840, WindowHalfBar, std::nullopt);
  ASSERT_EQ(got.size(), 1u);
  auto a = DetectChords(Chord(0, 1920, {64, 67, 72}), tm, 0, 1920, WindowHalfBar, std::nullopt);
  EXPECT_DOUBLE_EQ(got[0].Confidence, (1920 * 1.0 + 1920 * a[0].Confidence) / 3840);
  EXPECT_EQ(got[0].Dur, 3840);

  EXPECT_TRUE(DetectChords(notes, tm, 100, 100, WindowHalfBar, std::nullopt).empty());
}

TEST(DetectChords, HeldNotesCountInEveryWindowTheyOverlap) {
  auto tm = Map();
  // A low C held over two windows under an upper triad that changes.
  std::vector<Note> notes = {{0, 3840, 48, 100, {}}};
  for (auto n : Chord(0, 1920, {64, 67})) notes.push_back(n);
  for (auto n : Chord(1920, 1920, {65, 69})) notes.push_back(n);
  auto got = DetectChords(notes, tm, 0, 3840, WindowHalfBar, std::nullopt);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Symbol, "C");
  EXPECT_EQ(got[1].Symbol, "F");  // C under F A: the bass bonus is not enough for C
}

}  // namespace
}  // namespace marbulon::analysis
