/*
 * Pins the integer and float helpers at the edges of their ranges, where plain arithmetic or a
 * plain cast would be undefined. Each group mixes ordinary values with ones exactly on a limit and
 * one step past it.
 */
#include "internal/base/num.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace marbulon::base {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(CheckedArithmetic, DetectsOverflow) {
  EXPECT_EQ(CheckedAdd(2, 3), 5);
  EXPECT_EQ(CheckedAdd(kMax, 0), kMax);
  EXPECT_EQ(CheckedAdd(kMax, 1), std::nullopt);
  EXPECT_EQ(CheckedAdd(kMin, -1), std::nullopt);
  EXPECT_EQ(CheckedAdd(kMin, kMax), -1);
  EXPECT_EQ(CheckedSub(kMin, 1), std::nullopt);
  // 0 − kMin is 2^63, one more than kMax; starting from −1 gives exactly kMax and fits.
  EXPECT_EQ(CheckedSub(0, kMin), std::nullopt);
  EXPECT_EQ(CheckedSub(-1, kMin), kMax);
  EXPECT_EQ(CheckedMul(3840, 1000), 3840000);
  // kMax / 2 + 1 is 2^62, so doubling it gives 2^63, the smallest positive overflow.
  EXPECT_EQ(CheckedMul(kMax / 2 + 1, 2), std::nullopt);
}

TEST(SaturatingArithmetic, ClampsAtTheEnds) {
  EXPECT_EQ(SaturatingAdd(1, 2), 3);
  EXPECT_EQ(SaturatingAdd(kMax, 1), kMax);
  EXPECT_EQ(SaturatingAdd(kMax, kMax), kMax);
  EXPECT_EQ(SaturatingAdd(kMin, -1), kMin);
  EXPECT_EQ(SaturatingAdd(kMin, kMax), -1);
  EXPECT_EQ(SaturatingSub(kMin, 1), kMin);
  // Subtracting a negative can only overflow upward, so the sign of b alone picks the limit.
  EXPECT_EQ(SaturatingSub(0, kMin), kMax);
  EXPECT_EQ(SaturatingSub(5, 7), -2);
}

TEST(EndsAfter, ExactForEveryInput) {
  struct Case {
    int64_t tick, dur, len;
    bool ends_after;
  };
  const Case cases[] = {
      {0, 3840, 3840, false},
      {1, 3840, 3840, true},
      {3839, 1, 3840, false},
      {3840, 0, 3840, false},
      {-3840, 7680, 3840, false},
      {kMax, 1, kMax, true},          // tick + dur overflows
      {kMax, kMax, kMax, true},
      {kMin, kMax, 0, false},         // len − tick overflows
      {-10, kMax, kMax, false},
      {10, kMax, kMax, true},
      {kMin, kMin, kMin, false},      // tick + dur underflows
      {0, kMin, kMin, false},
      {0, -1, kMin, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EndsAfter(c.tick, c.dur, c.len), c.ends_after) << c.tick << " " << c.dur << " " << c.len;
    // FitsAfter must be the exact complement, also where tick + dur leaves the 64-bit range.
    EXPECT_EQ(FitsAfter(c.tick, c.dur, c.len), !c.ends_after);
  }
}

TEST(SaturatingCast, DefinedForEveryDouble) {
  struct Case {
    double x;
    int64_t want;
  };
  const Case cases[] = {
      {0, 0},
      {2.9, 2},
      {-2.9, -2},
      {kNaN, 0},
      {kInf, kMax},
      {-kInf, kMin},
      {1e300, kMax},
      {-1e300, kMin},
      {9223372036854775807.0, kMax},  // the double is 2^63: one past the maximum
      {-9223372036854775808.0, kMin},
      {9223372036854774784.0, 9223372036854774784},  // the largest double below 2^63
  };
  for (const auto& c : cases) EXPECT_EQ(SaturatingCast<int64_t>(c.x), c.want) << c.x;

  EXPECT_EQ(SaturatingCast<uint32_t>(-1.0), 0u);
  // Anything at or below the minimum returns early, so −0.5 gives 0 without reaching the
  // truncation.
  EXPECT_EQ(SaturatingCast<uint32_t>(-0.5), 0u);
  // The exclusive bound for uint32_t is 2 × 2^31 = 4294967296. This value lies just under it and
  // is cast; the next one equals it and saturates.
  EXPECT_EQ(SaturatingCast<uint32_t>(4294967295.0), 4294967295u);
  EXPECT_EQ(SaturatingCast<uint32_t>(4294967296.0), 4294967295u);
  EXPECT_EQ(SaturatingCast<uint32_t>(kNaN), 0u);
  EXPECT_EQ(SaturatingCast<int32_t>(3e9), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(SaturatingCast<int32_t>(-3e9), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(SaturatingCast<uint64_t>(1.8446744073709552e19), std::numeric_limits<uint64_t>::max());
  // Above the int64 maximum but below 2^64, so it must come through unsaturated.
  EXPECT_EQ(SaturatingCast<uint64_t>(1e19), 10000000000000000000u);
}

TEST(RoundHalfAway, HalvesGoAwayFromZero) {
  struct Case {
    double x, want;
  };
  // 4503599627370497 is 2^52 + 1, where doubles are 1 apart. Rounding by adding 0.5 would tie to
  // the even neighbour and give 4503599627370498.
  const Case cases[] = {
      {2.5, 3}, {-2.5, -3}, {0.5, 1}, {-0.5, -1}, {1.4999999999999998, 1}, {2.4, 2}, {-2.6, -3}, {0, 0},
      {4503599627370497.0, 4503599627370497.0},  // already whole
  };
  for (const auto& c : cases) EXPECT_EQ(RoundHalfAway(c.x), c.want) << c.x;
  EXPECT_TRUE(std::isnan(RoundHalfAway(kNaN)));
  // The rounding happens before the cast; truncation alone would give 959.
  EXPECT_EQ(RoundToInt64(959.5), 960);
  EXPECT_EQ(RoundToInt64(-959.5), -960);
  EXPECT_EQ(RoundToInt64(kNaN), 0);
  EXPECT_EQ(RoundToInt64(1e30), kMax);
}

}  // namespace
}  // namespace marbulon::base
