/*
 * Checks the anchor rules on a table, the map on hand-computed points and the renderer on
 * synthetic audio. The audio tests go the full way, from notes through Anchors into warpTime, and
 * measure samples, zero crossings and peak level in the output.
 */
#include "internal/tune/timing.h"

#include <gtest/gtest.h>

#include <cmath>

#include "internal/tune/testsignal.h"

namespace marbulon::tune {
namespace {

project::Tune notes(std::vector<TuneNote> n, std::vector<TuneNote> sounds = {}) {
  project::Tune t;
  t.Notes = std::move(n);
  t.Sounds = std::move(sounds);
  return t;
}

// The duration is 3 s throughout. In "target too close" the end lands at 0.505, only 5 ms after
// 0.5, and is dropped; the unshifted 0.5 then lies on the straight line and goes too. In "past the
// end" 2.995 is beyond the limit of 2.992.
TEST(Anchors, Rules) {
  struct Case {
    const char* name;
    project::Tune tune;
    std::vector<Anchor> want;
  } cases[] = {
      {"no edits", notes({{.Start = 0.5, .End = 1}}), {{0, 0}, {3, 3}}},
      {"moved later", notes({{.Start = 0.5, .End = 1, .DStart = 0.1, .DEnd = 0.1}}),
       {{0, 0}, {0.5, 0.6}, {1, 1.1}, {3, 3}}},
      // 5 ms apart: the larger shift wins.
      {"close candidates", notes({{.Start = 0.5, .End = 1, .DEnd = 0.02}, {.Start = 1.005, .End = 2, .DStart = 0.05}}),
       {{0, 0}, {0.5, 0.5}, {1.005, 1.055}, {2, 2}, {3, 3}}},
      // Never replaces the initial anchor.
      {"near the start", notes({{.Start = 0.004, .End = 1, .DStart = 0.1}}), {{0, 0}, {3, 3}}},
      {"target too close", notes({{.Start = 0.5, .End = 1, .DEnd = -0.495}}), {{0, 0}, {3, 3}}},
      {"past the end", notes({{.Start = 0.5, .End = 2.9, .DEnd = 0.095}}), {{0, 0}, {3, 3}}},
      {"equal shifts collapse",
       notes({{.Start = 0.5, .End = 1, .DStart = 0.1, .DEnd = 0.1}, {.Start = 1.5, .End = 2, .DStart = 0.1, .DEnd = 0.1}}),
       {{0, 0}, {0.5, 0.6}, {2, 2.1}, {3, 3}}},
      {"sounds count", notes({}, {{.Start = 0.2, .End = 0.3, .DStart = -0.05}}), {{0, 0}, {0.2, 0.15}, {0.3, 0.3}, {3, 3}}},
  };
  for (const auto& c : cases) {
    auto got = Anchors(c.tune, 3);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].At, c.want[i].At, 1e-12) << c.name << " " << i;
      EXPECT_NEAR(got[i].To, c.want[i].To, 1e-12) << c.name << " " << i;
    }
  }
}

TEST(Warp, InterpolatesAndExtends) {
  // The first segment reads at half speed and the second at double: output 2.5 is 0.5 into the
  // second, so 1 + 0.5 * 2 = 2.
  std::vector<Anchor> a{{0, 0}, {1, 2}, {3, 3}};
  EXPECT_DOUBLE_EQ(Warp(a, 1), 0.5);
  EXPECT_DOUBLE_EQ(Warp(a, 2.5), 2);
  EXPECT_DOUBLE_EQ(Warp(a, 4), 5);    // beyond the last anchor: the last segment goes on
  EXPECT_DOUBLE_EQ(Warp(a, -1), -0.5);
  EXPECT_EQ(sort3(a, 2), 0u);
  EXPECT_EQ(sort3(a, 2.1), 1u);
}

TEST(WarpTime, NoEditsIsIdentity) {
  PCM p = testsignal::Take(testsignal::Phrase(), 1.0, 22050, 2);
  PCM out = warpTime(p, Anchors(notes({}), p.Seconds()));
  // One segment of slope 1 gives shift 0 and weight 1, so exact equality holds, here with two
  // interleaved channels.
  EXPECT_EQ(out.Samples, p.Samples);
}

// Frequency from zero crossings of one channel over [a, b) frames.
double crossingsHz(const PCM& p, int64_t a, int64_t b) {
  int n = 0;
  for (int64_t i = a + 1; i < b; ++i)
    if ((p.Samples[i - 1] < 0) != (p.Samples[i] < 0)) ++n;
  // A cycle crosses zero twice: 540 crossings in 0.9 s are 300 Hz.
  return n / 2.0 / (static_cast<double>(b - a) / p.Rate);
}

TEST(WarpTime, MovedNoteIsCopiedAndNeighboursStretchedAtPitch) {
  const int64_t rate = 22050;
  PCM p = testsignal::Tone(300, 3.0, rate);
  // Mark the note span so the move can be seen.
  for (int64_t i = rate; i < 2 * rate; ++i) p.Samples[i] *= 0.5f;
  auto anchors = Anchors(notes({{.Start = 1, .End = 2, .DStart = 0.1, .DEnd = 0.1}}), 3.0);
  PCM out = warpTime(p, anchors);
  ASSERT_EQ(out.Samples.size(), p.Samples.size());
  const int64_t shift = rate / 10;
  // The cross-fade reaches 88 frames past each anchor at this rate, so from 100 frames inside them
  // the copy must match exactly.
  for (int64_t j = rate + shift + 100; j < 2 * rate + shift - 100; ++j)
    ASSERT_EQ(out.Samples[j], p.Samples[j - shift]) << j;
  // Before: stretched by 1.1; after: squeezed to 0.9 s; both keep 300 Hz and the level.
  EXPECT_NEAR(crossingsHz(out, rate / 10, rate), 300, 3);
  EXPECT_NEAR(crossingsHz(out, 2 * rate + shift + rate / 10, 3 * rate - rate / 10), 300, 3);
  float peak = 0;
  for (int64_t j = rate / 10; j < rate; ++j) peak = std::max(peak, std::fabs(out.Samples[j]));
  EXPECT_NEAR(peak, 0.5, 0.06);
}

}  // namespace
}  // namespace marbulon::tune
