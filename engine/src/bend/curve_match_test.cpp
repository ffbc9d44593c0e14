// The engine's bend curve and the project model's are two builds of one
// curve (the engine stays freestanding): fed the same points, they must give
// the same values everywhere.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/json_value.h"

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

// The table of cases the page's curve is held to as well: the engine takes
// its times as seconds, the model as ticks (eight to the table's unit, so
// every point lands on a whole tick).
TEST(BendCurve, SharedTableOfCases) {
  std::ifstream in(MARBULON_BEND_CASES);
  ASSERT_TRUE(in) << MARBULON_BEND_CASES;
  std::stringstream text;
  text << in.rdbuf();
  base::json::Value table;
  ASSERT_TRUE(base::json::Unmarshal(text.str(), table));
  const double tol = table["tolerance"].Num().d;
  const auto& cases = table["cases"].Arr();
  ASSERT_FALSE(cases.empty());
  size_t checked = 0;
  for (const auto& c : cases) {
    std::vector<engine::BendPoint> e;
    std::vector<project::BendPoint> m;
    for (const auto& p : c["points"].Arr()) {
      const double t = p["t"].Num().d, d = p["d"].Num().d;
      ASSERT_EQ(double(float(t)), t);
      ASSERT_EQ(double(float(d)), d);
      ASSERT_EQ(std::round(t * 8), t * 8);
      e.push_back({float(t), float(d)});
      m.push_back({int64_t(t * 8), d});
    }
    for (const auto& at : c["at"].Arr()) {
      const double x = at.Arr()[0].Num().d, want = at.Arr()[1].Num().d;
      EXPECT_NEAR(engine::bend_at(e.data(), e.size(), x), want, tol) << c["name"].Str() << " at " << x;
      EXPECT_NEAR(project::BendAt(m, x * 8), want, tol) << c["name"].Str() << " at " << x << " (model)";
      ++checked;
    }
  }
  EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace marbulon
