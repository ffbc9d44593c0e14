/*
 * Pins the seeded generators to exact outputs, so a change in the arithmetic or in the number of
 * raw draws fails a comparison. The PCG tests start from a known state and draw in a fixed order,
 * and some also check the state left behind through hi() and lo(). The ChaCha8 tests run past a
 * key change and compare one whole read with split ones. SystemRandom has no fixed output, so its
 * test checks success and that the buffers differ.
 */
#include "internal/base/rand.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace marbulon::base {
namespace {

// Reference outputs: the published PCG-DXSM vector for (1, 2), and values
// computed independently from the algorithm for the demo seeds.
TEST(PCG, RawOutputs) {
  PCG p(1, 2);
  const uint64_t want[] = {0xc4f5a58656eef510, 0x9dcec3ad077dec6c, 0xc8d04605312f8088, 0xcbedc0dcb63ac19a};
  for (uint64_t w : want) EXPECT_EQ(p.Next(), w);

  struct Seeded {
    uint64_t hi, lo, first;
  };
  const Seeded seeds[] = {
      {2026, 11, 0x5dc86a261e8716d6},
      {2026, 12, 0x264bca816f3a1541},
      {10000, 12, 0x7876dfd37e6e2eaf},
  };
  for (const auto& s : seeds) EXPECT_EQ(PCG(s.hi, s.lo).Next(), s.first) << s.hi << "," << s.lo;
}

TEST(PCG, UnitFloatTakesTheLow53Bits) {
  PCG p(1, 2);
  // The low 53 bits of the first output for (1, 2) are 0x15a58656eef510, and that number over 2^53
  // is 0.6764...; the top 11 bits play no part.
  EXPECT_EQ(p.UnitFloat(), 0.6764556596678251);
  PCG q(2026, 11);
  EXPECT_EQ(q.UnitFloat(), 0.2629576297992695);
  EXPECT_EQ(q.UnitFloat(), 0.33248603388936115);
  EXPECT_EQ(q.UnitFloat(), 0.57764842759041);
}

TEST(PCG, IntBelowSequence) {
  // One draw each, including n = 1 (a power of two) and a power of two
  // above 2^32; the odd bound just above 2^63 exercises the rejection
  // threshold.
  PCG p(2026, 11);
  const std::pair<uint64_t, uint64_t> draws[] = {
      {1, 0}, {2, 0}, {7, 6}, {10, 9}, {100, 76}, {uint64_t{1} << 40, 32083819205},
      {3, 1}, {(uint64_t{1} << 63) + 1, 2841694673901461311}, {12, 1}, {12, 0},
  };
  // All draws come from one generator, so the order of the table matters: an extra or missing draw
  // in one row shifts the rows after it. For 2^63 + 1 the threshold is 2^63 − 1, so nearly half of
  // the raw outputs are redrawn.
  for (const auto& [n, want] : draws) EXPECT_EQ(p.IntBelow(n), want) << n;
  const uint64_t hi = p.hi(), lo = p.lo();
  EXPECT_EQ(p.IntBelow(0), 0u);
  EXPECT_EQ(p.hi(), hi);  // no draw for n = 0
  EXPECT_EQ(p.lo(), lo);
}

TEST(PCG, JitterIsOneBoundedDraw) {
  // The twins stay in step only while Jitter(3) takes the same raw draws as IntBelow(2 × 3 + 1);
  // its results 0 to 6 become −3 to 3.
  PCG a(2026, 11), b(2026, 11);
  for (int i = 0; i < 50; ++i) {
    const int64_t j = a.Jitter(3);
    EXPECT_EQ(j, static_cast<int64_t>(b.IntBelow(7)) - 3);
    EXPECT_GE(j, -3);
    EXPECT_LE(j, 3);
  }
  const uint64_t hi = a.hi(), lo = a.lo();
  EXPECT_EQ(a.Jitter(0), 0);
  EXPECT_EQ(a.Jitter(-5), 0);
  EXPECT_EQ(a.hi(), hi);  // no draw
  EXPECT_EQ(a.lo(), lo);
  const int64_t big = std::numeric_limits<int64_t>::max();
  PCG c(1, 2), d(1, 2);
  // 2 × big + 1 is 2^64 − 1, the largest bound that fits. The draw can exceed the int64_t range,
  // so the subtraction is unsigned and the cast comes last.
  EXPECT_EQ(c.Jitter(big), static_cast<int64_t>(d.IntBelow(~uint64_t{0}) - static_cast<uint64_t>(big)));
}

TEST(PCG, IntBelowStaysInRange) {
  PCG p(7, 7);
  for (uint64_t n : {3ull, 5ull, 6ull, 1000ull, 0xFFFFFFFFFFFFFFFFull})
    for (int i = 0; i < 200; ++i) EXPECT_LT(p.IntBelow(n), n);
}

TEST(DeriveSeed, SplitMixOfTheStrideWithTheTopBitCleared) {
  struct Case {
    int64_t seed, i, want;
  };
  const Case cases[] = {
      {1, 1, 1227844342346046657},  // worked out by hand from the finaliser's steps
      {1, 2, 4533873174211652711},
      {12345, 1, 2454886589211414944},
      {-5, 0, -5},  // index 0 is the seed itself, even a negative one
  };
  for (const auto& c : cases) EXPECT_EQ(DeriveSeed(c.seed, c.i), c.want) << c.seed << " " << c.i;
  EXPECT_GE(DeriveSeed(-1, 3), 0);
}

TEST(PCG, GeneratorTagStreams) {
  PCG drum(1, TagDrums);
  EXPECT_EQ(drum.Next(), 0x6a2e8f4673c47d03ULL);
  EXPECT_EQ(drum.Next(), 0x78d0d64c6c121f13ULL);
  EXPECT_EQ(drum.Next(), 0x05f2e64a6c421f45ULL);
  PCG bass(42, TagBass);
  EXPECT_EQ(bass.IntBelow(3), 2u);
  EXPECT_DOUBLE_EQ(bass.UnitFloat(), 0.037394346673044865);
  EXPECT_EQ(bass.IntBelow(7), 4u);
}

TEST(Normal, ZigguratSequence) {
  PCG p(2026, 11);
  const double want[] = {0.2813287498104531,  -0.7166189054913362, -0.85918973098339,
                         -0.29043343289155865, 0.8431078270305278,  -1.9843456107996038};
  for (double w : want) EXPECT_EQ(p.Normal(), w);
}

TEST(Normal, ConsumesDrawsLikeTheReference) {
  // 20000 values go through the wedge and the tail paths; the state after
  // them pins the number of raw draws, and the extremes pin the tail values.
  PCG p(2026, 11);
  double last = 0, hi = -1e9, lo = 1e9;
  for (int i = 0; i < 20000; ++i) {
    last = p.Normal();
    hi = std::max(hi, last);
    lo = std::min(lo, last);
  }
  // The state depends only on the start and the number of steps, so one raw draw more or less
  // would change it.
  EXPECT_EQ(p.hi(), 0x2280752c23b32f6eu);
  EXPECT_EQ(p.lo(), 0x6bd705c030144c81u);
  EXPECT_EQ(last, -0.31362886212165597);
  EXPECT_EQ(hi, 4.041110423859037);
  EXPECT_EQ(lo, -3.799660103919674);
}

std::array<uint8_t, 32> Seed(const char* text) {
  std::array<uint8_t, 32> s{};
  for (size_t i = 0; i < 32 && text[i]; ++i) s[i] = static_cast<uint8_t>(text[i]);
  return s;
}

TEST(ChaCha8, PublishedVectorAndRekey) {
  ChaCha8 c(Seed("ABCDEFGHIJKLMNOPQRSTUVWXYZ123456"));
  std::vector<uint64_t> got;
  // One key gives 992 / 8 = 124 outputs, indexes 0 to 123, so 130 calls reach past the first key
  // change.
  for (int i = 0; i < 130; ++i) got.push_back(c.Next());
  EXPECT_EQ(got[0], 0xb773b6063d4616a5u);
  EXPECT_EQ(got[1], 0x1160af22a66abc3cu);
  EXPECT_EQ(got[124], 0x5f41df72e05e0487u);  // the first value after the re-key
}

TEST(ChaCha8, DemoSeedAndDraws) {
  std::array<uint8_t, 32> seed{};
  seed[0] = 1;
  ChaCha8 c(seed);
  EXPECT_EQ(c.Next(), 0x1be9bd4f3f78e66au);
  EXPECT_EQ(c.Next(), 0x47d28ea4738bb86eu);
  EXPECT_EQ(c.Next(), 0x346879252e88e5dbu);
  ChaCha8 n(seed);
  EXPECT_EQ(n.Normal(), 0.8652291864237671);
  EXPECT_EQ(n.Normal(), 1.0389848303750937);
  EXPECT_EQ(n.Normal(), 0.4236610305243915);
}

TEST(ChaCha8, ByteStreamIgnoresHowReadsAreSplit) {
  std::array<uint8_t, 32> seed{};
  for (int i = 0; i < 32; ++i) seed[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  ChaCha8 whole(seed);
  // Two keys give 2 × 992 = 1984 bytes, so 2100 bytes cross two key changes.
  std::vector<uint8_t> all(2100);
  ASSERT_TRUE(whole.Read(all).has_value());
  const uint8_t first13[] = {0xdb, 0x9c, 0x41, 0x2e, 0x11, 0xa2, 0xfd, 0xad, 0xdd, 0xfe, 0x0e, 0x8d, 0xf4};
  for (size_t i = 0; i < sizeof first13; ++i) EXPECT_EQ(all[i], first13[i]) << i;

  ChaCha8 pieces(seed);
  std::vector<uint8_t> got;
  // These sizes leave outputs partly read: after 43 bytes the empty read falls 3 bytes into an
  // output and must consume nothing, and the next 5 bytes finish it.
  size_t sizes[] = {1, 3, 10, 4, 8, 17, 0, 5, 1000, 7};
  size_t total = 0;
  while (total < all.size()) {
    for (size_t s : sizes) {
      // The sizes add up to 1055, so in the second pass the 1000 is cut to 997 to end at 2100, and
      // the last 7 becomes an empty read.
      const size_t n = std::min(s, all.size() - total);
      std::vector<uint8_t> part(n);
      ASSERT_TRUE(pieces.Read(part).has_value());
      got.insert(got.end(), part.begin(), part.end());
      total += n;
    }
  }
  EXPECT_EQ(got, all);
}

TEST(SystemRandom, FillsTheBuffer) {
  std::array<uint8_t, 64> a{}, b{};
  ASSERT_TRUE(SystemRandomBytes(a).has_value());
  SystemRandom src;
  ASSERT_TRUE(src.Read(b).has_value());
  EXPECT_NE(a, b);  // equal only with probability 2^-512
  EXPECT_NE(a, (std::array<uint8_t, 64>{}));
}

}  // namespace
}  // namespace marbulon::base
