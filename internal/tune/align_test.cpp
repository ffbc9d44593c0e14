#include "internal/tune/align.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "internal/tune/testsignal.h"

namespace marbulon::tune {
namespace {

struct AlignTest : ::testing::Test {
  static const Analysis& take() {
    static const Analysis a = Analyze(testsignal::Take(testsignal::Phrase(), 2.6, 22050));
    return a;
  }
  std::vector<TuneNote> notes = take().Notes;
  std::vector<TuneNote> sounds = Sounds(take());
};

TEST_F(AlignTest, IdenticalTakeGetsNoEdits) {
  auto [n, s] = Align(notes, sounds, {}, {take(), 3.0}, {take(), 3.0});
  ASSERT_EQ(n.size(), notes.size());
  ASSERT_EQ(s.size(), sounds.size());
  for (const auto& x : n) EXPECT_TRUE(x.DStart == 0 && x.DEnd == 0);
  for (const auto& x : s) EXPECT_TRUE(x.DStart == 0 && x.DEnd == 0);
}

TEST_F(AlignTest, LaterCopyMovesEarlierAndStaysBounded) {
  for (double late : {0.1, 0.25}) {
    // Within half of the 10 ms step the shifts are read at.
    auto [n, s] = Align(notes, sounds, {}, {take(), 3.0 + late}, {take(), 3.0});
    for (const auto* list : {&n, &s})
      for (const auto& x : *list) {
        EXPECT_NEAR(x.DStart, -late, 0.0051) << late;
        EXPECT_NEAR(x.DEnd, -late, 0.0051) << late;
      }
  }
  // Far apart: clamped to 0.4 s, never more.
  auto [n, s] = Align(notes, sounds, {}, {take(), 3.6}, {take(), 3.0});
  for (const auto& x : n) {
    EXPECT_GE(x.DStart, -0.4);
    EXPECT_GE(x.DEnd, -0.4);
  }
}

TEST_F(AlignTest, TooFarApartIsUnchanged) {
  notes[0].DStart = 0.05;
  const double len = static_cast<double>(take().MIDI.size()) * take().Hop;
  auto [n, s] = Align(notes, sounds, {}, {take(), 0}, {take(), len + 0.61});
  EXPECT_EQ(n, notes);
  EXPECT_EQ(s, sounds);
}

TEST_F(AlignTest, KeepRefusesOneSound) {
  ASSERT_GE(sounds.size(), 2u);
  sounds[1].DStart = 0.03;
  sounds[1].DEnd = 0.02;
  auto keep = [](bool isSound, size_t i) { return !(isSound && i == 1); };
  auto [n, s] = Align(notes, sounds, keep, {take(), 3.1}, {take(), 3.0});
  EXPECT_EQ(s[1].DStart, 0.03);
  EXPECT_EQ(s[1].DEnd, 0.02);
  EXPECT_NEAR(s[0].DStart, -0.1, 0.02);
  EXPECT_NEAR(n[0].DStart, -0.1, 0.02);
}

TEST_F(AlignTest, EdgesStayTenMillisecondsApart) {
  // Edits that would fold the notes onto one another are pulled apart.
  for (auto& x : notes) x.DStart = x.DEnd = 0.5;
  notes[1].DStart = notes[1].DEnd = -0.5;
  auto keep = [](bool, size_t) { return false; };
  auto [n, s] = Align(notes, sounds, keep, {take(), 3.0}, {take(), 3.0});
  std::vector<std::pair<double, double>> edges;  // (time in take, target)
  for (const auto* list : {&n, &s})
    for (const auto& x : *list) {
      edges.push_back({x.Start, x.Start + x.DStart});
      edges.push_back({x.End, x.End + x.DEnd});
    }
  std::stable_sort(edges.begin(), edges.end(), [](auto& a, auto& b) { return a.first < b.first; });
  for (size_t i = 1; i < edges.size(); ++i) EXPECT_GE(edges[i].second - edges[i - 1].second, 0.01 - 1e-4) << i;
}

// Three phrases in eight seconds, each a step higher.
std::vector<testsignal::Sung> threePhrases() {
  std::vector<testsignal::Sung> parts;
  for (int k = 0; k < 3; ++k)
    for (auto s : testsignal::Phrase()) {
      s.start += 2.5 * k;
      s.end += 2.5 * k;
      if (s.midi > 0) s.midi += k;
      parts.push_back(s);
    }
  return parts;
}

// A time map (recording s, moved s): 150 ms later at 2 s, 150 ms earlier
// at 4 s, back in place from 6 s on; linear in between.
const std::vector<std::pair<double, double>> kMap = {{0, 0}, {2, 2.15}, {4, 3.85}, {6, 6}, {8, 8}};
double through(double x) {
  size_t k = 1;
  while (k + 1 < kMap.size() && kMap[k].first < x) ++k;
  const auto [a0, b0] = kMap[k - 1];
  const auto [a1, b1] = kMap[k];
  return b0 + (x - a0) * (b1 - b0) / (a1 - a0);
}

// How far each aligned start and end lands from where the map moved it.
std::vector<double> edgeErrors(const std::vector<TuneNote>& n, const std::vector<TuneNote>& s) {
  std::vector<double> err;
  for (const auto* list : {&n, &s})
    for (const auto& x : *list) {
      err.push_back(std::fabs(x.Start + x.DStart - through(x.Start)));
      err.push_back(std::fabs(x.End + x.DEnd - through(x.End)));
    }
  return err;
}

// The same take sung again with every part moved by the map: each edge's
// truth is exact, so what is left is the aligner's own error.
TEST(AlignMoved, FollowsATakeSungOnMovedTiming) {
  auto moved = threePhrases();
  for (auto& p : moved) {
    p.start = through(p.start);
    p.end = through(p.end);
  }
  const Analysis a = Analyze(testsignal::Take(threePhrases(), 8, 44100)),
                 b = Analyze(testsignal::Take(moved, 8, 44100));
  ASSERT_EQ(a.Notes.size(), 9u);
  auto [n, s] = Align(a.Notes, Sounds(a), {}, {a, 0}, {b, 0});
  ASSERT_FALSE(s.empty());
  std::vector<double> err = edgeErrors(n, s);
  for (size_t i = 0; i < err.size(); ++i) EXPECT_LE(err[i], 0.012) << "edge " << i;
  std::sort(err.begin(), err.end());
  EXPECT_LT(err[err.size() / 2], 0.008);
}

// Eight seconds of takes, moved by rubberband along the map. Aligning the
// take to the moved copy must put every start and end where the map put
// it, within what rubberband itself is off its map.
TEST(AlignPeer, FollowsATakeRubberbandMoved) {
  char tmpl[] = "/tmp/align-peer-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const std::string dir = tmpl;
  const render::PCM take = testsignal::Take(threePhrases(), 8, 44100);
  ASSERT_TRUE(render::WriteWAV(dir + "/take.wav", take));
  const auto& map = kMap;
  {
    std::ofstream m(dir + "/map.txt");
    for (auto [a, b] : map) m << std::llround(a * 44100) << " " << std::llround(b * 44100) << "\n";
  }
  const std::string cmd = "rubberband -q -D 8 --timemap " + dir + "/map.txt " + dir + "/take.wav " + dir +
                          "/moved.wav >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  auto moved = render::ReadWAV(dir + "/moved.wav");
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(moved);

  const Analysis a = Analyze(take), b = Analyze(*moved);
  ASSERT_EQ(a.Notes.size(), 9u);
  auto [n, s] = Align(a.Notes, Sounds(a), {}, {a, 0}, {b, 0});
  std::vector<double> err = edgeErrors(n, s);
  for (size_t i = 0; i < err.size(); ++i) EXPECT_LT(err[i], 0.03) << "edge " << i;
  std::sort(err.begin(), err.end());
  EXPECT_LT(err[err.size() / 2], 0.012);
}

TEST(Features, LevelsVoicingAndRise) {
  Analysis a;
  a.Rate = 8000;
  a.MIDI = std::vector<float>(40, 0.0f);
  a.Level = std::vector<float>(40, 0.01f);
  for (int i = 20; i < 40; ++i) {
    a.MIDI[i] = 60;
    a.Level[i] = 1;
  }
  auto f = features(0, 0.2, {a, 0});
  ASSERT_EQ(f.size(), 20u);
  EXPECT_NEAR(f[0].level, -40, 1e-6);
  EXPECT_EQ(f[0].voiced, 0);
  EXPECT_EQ(f[10].voiced, 1);
  EXPECT_NEAR(f[10].level, 0, 1e-6);
  EXPECT_NEAR(f[10].rise, 40, 1e-6);
  EXPECT_NEAR(f[0].rise, 20, 1e-6);  // from outside the recording (−60)
  EXPECT_TRUE(features(1, 0.5, {a, 0}).empty());
}

}  // namespace
}  // namespace marbulon::tune
