/*
 * Checks bend_at against hand-worked values: the ends, peaks, slopes, monotone stretches and
 * points that share a time. Each list goes straight to bend_at through at(), with no state between
 * calls.
 */
#include "engine/src/bend/bend.h"

#include <gtest/gtest.h>

#include <vector>

namespace marbulon::engine {
namespace {

double at(const std::vector<BendPoint>& p, double x) { return bend_at(p.data(), p.size(), x); }

TEST(BendAt, CurveThroughThePoints) {
  EXPECT_EQ(at({}, 0.3), 0);
  std::vector<BendPoint> rise = {{0.5f, 2}};
  EXPECT_EQ(at(rise, 0), 0);
  EXPECT_EQ(at(rise, -1), 0);
  EXPECT_NEAR(at(rise, 0.25), 1, 1e-12);
  EXPECT_EQ(at(rise, 0.5), 2);
  EXPECT_EQ(at(rise, 9), 2);
  // Here u = 0.02, giving 2 * (3u² - 2u³), about 0.0024; a straight line would already be at 0.04.
  EXPECT_LT(at(rise, 0.01), 0.01);  // flat start

  std::vector<BendPoint> peak = {{0, 0}, {1, 2}, {2, 0}};
  EXPECT_EQ(at(peak, 1), 2);
  // The secants 2 and -2 differ in sign, so the slope at the peak is zero and nothing rises above
  // it.
  for (double x = 0; x <= 2; x += 0.01) EXPECT_LE(at(peak, x), 2.0) << x;

  // The inner slope is min(|p| = 1.5, 2 * min(secants) = 2).
  std::vector<BendPoint> up = {{0, 0}, {1, 1}, {2, 3}};
  double h = 1e-6;
  EXPECT_NEAR((at(up, 1 + h) - at(up, 1 - h)) / (2 * h), 1.5, 1e-4);
  // Monotone data never turns back.
  double prev = -1;
  for (double x = 0; x <= 2; x += 0.005) {
    double v = at(up, x);
    EXPECT_GE(v, prev - 1e-12);
    prev = v;
  }

  std::vector<BendPoint> twin = {{0, 0}, {1, 1}, {1, 3}, {2, 3}};
  EXPECT_EQ(at(twin, 1), 3);
  std::vector<BendPoint> twin_first = {{0.5f, 1}, {0.5f, 4}, {1, 4}};
  EXPECT_EQ(at(twin_first, 0.5), 4);
  // A first point at time 0 gets no (0, 0) in front, so its value also holds before the note.
  EXPECT_EQ(at({{0, 3}}, -2), 3);
  EXPECT_EQ(at({{0, 3}}, 5), 3);
  std::vector<BendPoint> before = {{0, -1}, {1, 1}};
  EXPECT_EQ(at(before, -0.5), -1);
}

}  // namespace
}  // namespace marbulon::engine
