/*
 * Checks the bend functions against worked values, then walks the curves in small steps to test
 * their shape. Fitted points are fed back through BendAt and compared with WheelAt at the sampled
 * times, which ties both halves of the module together. Slack of 1e-12 or 1e-9 allows for rounding
 * only; exact comparisons are used where the result must be reproduced to the last bit.
 */
#include "internal/project/bend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace marbulon::project {
namespace {

using BP = std::vector<BendPoint>;

TEST(WheelRange, DefaultsToTwo) {
  Track t;
  EXPECT_EQ(WheelRange(t), 2);
  t.BendRange = 12;
  EXPECT_EQ(WheelRange(t), 12);
  // A negative range counts as unset, like 0.
  t.BendRange = -3;
  EXPECT_EQ(WheelRange(t), 2);
}

TEST(NoteEquality, ExactWithBends) {
  Note a{10, 20, 60, 100, {{0, 1.5}}};
  Note b = a;
  EXPECT_TRUE(Equal(a, b));
  // A tiny difference is enough, since there is no tolerance.
  b.Bend[0].D = 1.5000001;
  EXPECT_FALSE(Equal(a, b));
  // Starting again from a copy leaves one difference at a time.
  b = a;
  b.Vel = 99;
  EXPECT_FALSE(Equal(a, b));
  b = a;
  b.Bend.push_back({10, 0});
  EXPECT_FALSE(Equal(a, b));
  // The note is compared with itself, so the NaN alone makes the result false.
  Note nan{0, 1, 60, 100, {{0, std::nan("")}}};
  EXPECT_FALSE(Equal(nan, nan));
  std::vector<Note> x = {a, Note{30, 5, 62, 90, {}}};
  std::vector<Note> y = x;
  EXPECT_TRUE(NotesEqual(x, y));
  y.pop_back();
  EXPECT_FALSE(NotesEqual(x, y));
  EXPECT_TRUE(NotesEqual({}, {}));
}

TEST(BendAt, SinglePointStartsFromZero) {
  // The curve runs from the implied knot (0, 0) to (480, 2). At 240, u is 0.5 and the smooth step
  // gives 3 * 0.25 - 2 * 0.125 = 0.5, half of 2.
  BP p = {{480, 2.0}};
  struct Case {
    double x, want;
  };
  for (const Case& c : {Case{0, 0}, Case{-10, 0}, Case{480, 2}, Case{960, 2}, Case{240, 1}})
    EXPECT_NEAR(BendAt(p, c.x), c.want, 1e-12) << c.x;
  // Hermite with level tangents: smooth step, monotone between the knots.
  double prev = 0;
  for (double x = 0; x <= 480; x += 10) {
    double v = BendAt(p, x);
    EXPECT_GE(v, prev - 1e-12);
    prev = v;
  }
  EXPECT_EQ(BendAt({}, 100), 0);
}

TEST(BendAt, PeakDoesNotOvershoot) {
  // The middle point is a peak, so its tangent is level and both halves stay between -1 and 1.
  BP p = {{0, -1.0}, {480, 1.0}, {960, -1.0}};
  EXPECT_DOUBLE_EQ(BendAt(p, 0), -1);
  EXPECT_DOUBLE_EQ(BendAt(p, 480), 1);
  for (double x = 0; x <= 960; x += 5) {
    EXPECT_LE(BendAt(p, x), 1.0 + 1e-12) << x;
    EXPECT_GE(BendAt(p, x), -1.0 - 1e-12) << x;
  }
}

TEST(BendAt, MonotoneDataGivesMonotoneCurve) {
  // A steep rise followed by a shallow one: a plain cubic spline would
  // overshoot the middle knot; Steffen's tangents must not.
  BP p = {{0, 0}, {10, 5}, {500, 5.5}};
  // Starts below the first value, 0, so that the first comparison passes.
  double prev = -1;
  for (double x = 0; x <= 500; x += 1) {
    double v = BendAt(p, x);
    EXPECT_GE(v, prev - 1e-12) << x;
    EXPECT_LE(v, 5.5 + 1e-12) << x;
    prev = v;
  }
  // Tangent at the middle knot: 2*min(|s0|,|s1|,|p|/2) with s0 = 0.5, s1 = 0.5/490.
  double s0 = 0.5, s1 = 0.5 / 490, pp = (s0 * 490 + s1 * 10) / 500;
  // The shallow side decides: s1 is about 0.00102, against 0.5 and about 0.245.
  double m = 2 * std::min({s0, s1, 0.5 * pp});
  // Position 255 lies halfway through the segment from 10 to 500. The tangent at the last knot is
  // 0, so the fourth Hermite term is missing from the sum.
  double u = 0.5, h = 490;
  double want = (2 * u * u * u - 3 * u * u + 1) * 5 + (u * u * u - 2 * u * u + u) * h * m +
                (-2 * u * u * u + 3 * u * u) * 5.5;
  EXPECT_NEAR(BendAt(p, 255), want, 1e-12);
}

TEST(TidyBend, Cases) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    BP in, want;
  };
  // In the first row 60 is clamped to 48 and then replaced by 1.0 on the same tick, and 0.00005
  // survives because other points bend. In the second row -0.0001 is still flat, as the limit
  // itself does not count as a bend.
  std::vector<Case> cases = {
      {"text example", {{-5, 0.5}, {10, 60}, {10, 1.0}, {20, 0.00005}}, {{0, 0.5}, {10, 1.0}, {20, 0.00005}}},
      {"flat is absent", {{0, 0.00005}, {10, -0.0001}}, {}},
      {"a replaced point still counts as bent", {{5, 3}, {5, 0}}, {{5, 0}}},
      {"clamped both ways", {{0, -100}, {1, 100}}, {{0, -48}, {1, 48}}},
      {"stable sort keeps the later of equal t", {{20, 1}, {10, 2}, {10, 3}}, {{10, 3}, {20, 1}}},
      {"negative ticks merge at 0, later in sorted order wins", {{-3, 1}, {-5, 2}}, {{0, 1}}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(TidyBend(c.in), c.want) << c.name;
  // NaN passes the clamp but does not make a bend.
  BP withNan = TidyBend(BP{{0, nan}, {10, 1}});
  ASSERT_EQ(withNan.size(), 2u);
  EXPECT_TRUE(std::isnan(withNan[0].D));
  EXPECT_TRUE(TidyBend(BP{{0, nan}}).empty());
}

TEST(TidyBend, KeepsThe256Earliest) {
  BP in;
  // The points go in backwards, so they must be sorted before the list is cut. The ticks run from
  // 0 to 897 in steps of 3, and the 256 earliest end at 765.
  for (int i = 299; i >= 0; --i) in.push_back({i * 3, i % 2 ? 1.0 : -1.0});
  BP out = TidyBend(in);
  ASSERT_EQ(out.size(), 256u);
  EXPECT_EQ(out.front().T, 0);
  EXPECT_EQ(out.back().T, 255 * 3);
  for (size_t i = 1; i < out.size(); ++i) EXPECT_LT(out[i - 1].T, out[i].T);
}

TEST(ScaleBend, RoundsHalvesAwayAndLaterWins) {
  BP p = {{100, 1.0}, {101, 1.5}};
  // 101 * 0.5 is 50.5 and rounds up to 51.
  EXPECT_EQ(ScaleBend(p, 0.5), (BP{{50, 1.0}, {51, 1.5}}));
  // 0.1 and 0.101 both round to tick 0, where the later value 1.5 stays.
  EXPECT_EQ(ScaleBend(p, 0.001), (BP{{0, 1.5}}));
  EXPECT_EQ(ScaleBend(p, 2), (BP{{200, 1.0}, {202, 1.5}}));
  EXPECT_TRUE(ScaleBend({}, 2).empty());
  // An absurd factor saturates instead of wrapping.
  BP huge = ScaleBend(BP{{1000, 1}}, 1e300);
  ASSERT_EQ(huge.size(), 1u);
  EXPECT_EQ(huge[0].T, std::numeric_limits<int64_t>::max());
}

TEST(WheelAt, RampOrHold) {
  std::vector<WheelPoint> w = {{0, 0}, {10, 1}};
  struct Case {
    double t, ramp, want;
  };
  // The samples are 10 apart: a ramp of 10 just reaches the next one and gives 0.5, while ramps of
  // 5 and 0 hold the first value. Time 10 already belongs to the second sample.
  for (const Case& c : {Case{5, 60, 0.5}, Case{5, 5, 0}, Case{5, 10, 0.5}, Case{-1, 60, 0}, Case{20, 60, 1},
                        Case{10, 60, 1}, Case{0, 60, 0}, Case{5, 0, 0}})
    EXPECT_DOUBLE_EQ(WheelAt(w, c.t, c.ramp), c.want) << c.t << " ramp " << c.ramp;
  EXPECT_EQ(WheelAt({}, 5, 60), 0);
}

TEST(FitBend, ConstantWithinToleranceIsNothing) {
  // The deviation of 0.03 never passes the tolerance of 0.05.
  std::vector<WheelPoint> w = {{0, 0.03}};
  EXPECT_TRUE(FitBend(w, 0, 960, 10, 60, 0.05).empty());
}

TEST(FitBend, HeldValueThenJump) {
  // The samples are 480 apart, more than the ramp of 60, so the wheel holds 0 and jumps at 480.
  std::vector<WheelPoint> w = {{0, 0}, {480, 1}};
  auto fit = FitBend(w, 0, 960, 10, 60, 0.05);
  // The curve starts with knots at 0 and 480 and misses most at 470, the last sample still at 0.
  // With that knot added, the level tangents make both parts exact. The zero point at 0 is left
  // out because BendAt implies it.
  EXPECT_EQ(fit, (std::vector<FitPoint>{{470, 0}, {480, 1}}));
  // The curve through the result matches every sample.
  BP bend;
  for (const auto& f : fit) bend.push_back({static_cast<int64_t>(f.T), f.D});
  for (double t = 0; t < 960; t += 10) EXPECT_NEAR(BendAt(bend, t), WheelAt(w, t, 60), 1e-12) << t;
}

TEST(FitBend, SmoothCurveStaysWithinTolerance) {
  // A vibrato-like wheel stream sampled every 5 ticks and ramped.
  std::vector<WheelPoint> w;
  // The samples reach tick 2000, past the fitted range, and are closer together than the ramp, so
  // the wheel moves in straight lines. The rising term keeps the waves from repeating exactly.
  for (int i = 0; i <= 400; ++i) w.push_back({i * 5.0, 0.8 * std::sin(i * 0.05) + 0.002 * i});
  const double tol = 0.05;
  auto fit = FitBend(w, 100, 1900, 10, 60, tol);
  ASSERT_FALSE(fit.empty());
  // The range from 100 to 1900 by 10 holds 180 samples.
  EXPECT_LT(fit.size(), 180u);  // far fewer points than samples
  std::vector<BendPoint> bend;
  for (const auto& f : fit) {
    ASSERT_EQ(f.T, std::round(f.T));  // whole steps of 10
    bend.push_back({static_cast<int64_t>(f.T), f.D});
  }
  // Fitted times count from the start of the range, hence t - 100 for the bend and t for the
  // wheel.
  for (double t = 100; t < 1900; t += 10)
    EXPECT_LE(std::fabs(BendAt(bend, t - 100) - WheelAt(w, t, 60)), tol + 1e-9) << t;
}

TEST(FitBend, DegenerateInputs) {
  std::vector<WheelPoint> w = {{0, 3}};
  // An empty range, a reversed one, a step of 0 and a NaN step all give no points, although the
  // wheel stands at 3.
  EXPECT_TRUE(FitBend(w, 100, 100, 10, 60, 0.05).empty());
  EXPECT_TRUE(FitBend(w, 200, 100, 10, 60, 0.05).empty());
  EXPECT_TRUE(FitBend(w, 0, 100, 0, 60, 0.05).empty());
  EXPECT_TRUE(FitBend(w, 0, 100, std::nan(""), 60, 0.05).empty());
  // A constant bend from the start: one point at 0 holds it.
  EXPECT_EQ(FitBend(w, 0, 100, 10, 60, 0.05), (std::vector<FitPoint>{{0, 3}}));
}

TEST(FitBend, LongRangesAreCappedAt20001Samples) {
  // One sample per tick over a million ticks would be far too many: the
  // step widens so that 20001 samples cover the range.
  std::vector<WheelPoint> w = {{0, 0}, {500000, 2}};
  // A ramp of 0 holds each value, so there is one jump, at 500000, and a point on either side of
  // it describes the whole range.
  auto fit = FitBend(w, 0, 1e6, 1, 0, 0.05);
  // About 49.9975 ticks. The jump falls at 10000.5 steps, so sample 10000 still reads 0 and sample
  // 10001 reads 2.
  const double step = 1e6 / 20001;
  ASSERT_EQ(fit.size(), 2u);
  EXPECT_DOUBLE_EQ(fit[1].D, 2);
  EXPECT_DOUBLE_EQ(fit[1].T, std::ceil(500000 / step) * step);
  EXPECT_DOUBLE_EQ(fit[0].T, (std::ceil(500000 / step) - 1) * step);
}

}  // namespace
}  // namespace marbulon::project
