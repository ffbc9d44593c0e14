// The engine's bend curve and the project model's are two builds of one
// curve (the engine stays freestanding): fed the same points, they must give
// the same values everywhere.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/src/bend/bend.h"
#include "internal/project/bend.h"

namespace marbulon {
namespace {

TEST(BendCurve, EngineAndModelAgree) {
  // Whole times, as the model keeps them; values the engine's floats hold.
  const std::vector<std::vector<std::pair<int, float>>> cases = {
      {{5, 2}},
      {{0, 3}},
      {{0, 0}, {10, 2}, {20, 0}},
      {{0, 0}, {10, 1}, {20, 3}},
      {{0, 0}, {10, 1}, {10, 3}, {20, 3}},
      {{5, 1}, {5, 4}, {10, 4}},
      {{3, -1.5f}, {7, 0.25f}, {8, 12}, {30, -48}, {31, -47.75f}, {60, 0}},
      {{0, 0.5f}, {1, 0.5f}, {2, -0.5f}, {9, 7}, {9, 7}, {40, 7.125f}},
  };
  for (const auto& pts : cases) {
    std::vector<engine::BendPoint> e;
    std::vector<project::BendPoint> m;
    for (auto [t, d] : pts) {
      e.push_back({float(t), d});
      m.push_back({t, double(d)});
    }
    for (double x = -2; x <= 70; x += 0.0625) {
      double a = engine::bend_at(e.data(), e.size(), x), b = project::BendAt(m, x);
      // The two sum the cubic's terms in different orders.
      EXPECT_NEAR(a, b, 1e-12 * std::fmax(1.0, std::fabs(b))) << "case " << (&pts - cases.data()) << " at " << x;
    }
  }
}

}  // namespace
}  // namespace marbulon
