// The page draws a tuned take with its own copy of the tuning maths
// (web/lib/tunemath.js); this holds the renderer's curves and time map to
// the same fixture the page's tests read, so what the vocal editor draws is
// what plays.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "internal/base/json.h"
#include "internal/project/codec.h"
#include "internal/tune/curves.h"
#include "internal/tune/timing.h"
#include "internal/tune/tune.h"

namespace marbulon::tune {
namespace {

namespace json = base::json;

// One pin of the time map, compared with the At and To of the renderer's anchors.
struct fixAnchor {
  double at = 0, to = 0;
};
// The pointer parameter is never read; its type alone picks the overload. The record is a
// function-local static, so it is built once, on first use.
const json::Record<fixAnchor>& JsonRecord(const fixAnchor*) {
  static const json::Record<fixAnchor> r("fixAnchor", {json::F<&fixAnchor::at>("at"), json::F<&fixAnchor::to>("to")});
  return r;
}

// One set of edits with its expected results. delta has one value per analysis frame; played and
// recorded run parallel to the fixture's times, giving for each of them the answer in one
// direction of the time map.
struct fixCase {
  std::string name;
  std::vector<TuneNote> notes, sounds;
  std::vector<double> delta;
  std::vector<fixAnchor> anchors;
  std::vector<double> played, recorded;
};
const json::Record<fixCase>& JsonRecord(const fixCase*) {
  static const json::Record<fixCase> r("fixCase", {
      json::F<&fixCase::name>("name"),
      json::F<&fixCase::notes>("notes"),
      json::F<&fixCase::sounds>("sounds"),
      json::F<&fixCase::delta>("delta"),
      json::F<&fixCase::anchors>("anchors"),
      json::F<&fixCase::played>("played"),
      json::F<&fixCase::recorded>("recorded"),
  });
  return r;
}

// The part of an analysis the curves need, plus the duration, which goes to Anchors separately.
struct fixAnalysis {
  int64_t rate = 0;
  double hop = 0, duration = 0;
  std::vector<float> midi;
};
const json::Record<fixAnalysis>& JsonRecord(const fixAnalysis*) {
  static const json::Record<fixAnalysis> r("fixAnalysis", {
      json::F<&fixAnalysis::rate>("rate"),
      json::F<&fixAnalysis::hop>("hop"),
      json::F<&fixAnalysis::duration>("duration"),
      json::F<&fixAnalysis::midi>("midi"),
  });
  return r;
}

// The analysis, its steady contour and the probe times are shared by all cases, so each case
// carries only its edits and their results.
struct fixture {
  fixAnalysis analysis;
  std::vector<double> steady, times;
  std::vector<fixCase> cases;
};
const json::Record<fixture>& JsonRecord(const fixture*) {
  static const json::Record<fixture> r("fixture", {
      json::F<&fixture::analysis>("analysis"),
      json::F<&fixture::steady>("steady"),
      json::F<&fixture::times>("times"),
      json::F<&fixture::cases>("cases"),
  });
  return r;
}

// Absolute, in semitones for pitch and in seconds for times: room for rounding differences between
// two implementations, but not for a different formula.
constexpr double kTol = 1e-9;

class SharedFixture : public ::testing::Test {
 protected:
  // A fatal failure here makes the test framework skip the test body, so no test runs on a
  // half-filled fixture.
  void SetUp() override {
    std::ifstream in(std::string(MARBULON_TESTDATA) + "/tunemath.json");
    ASSERT_TRUE(in) << "tunemath.json missing";
    std::stringstream text;
    text << in.rdbuf();
    auto st = json::Unmarshal(text.str(), f);
    ASSERT_TRUE(st) << st.error().message();
    // With an empty list the loops over the cases would pass without comparing anything.
    ASSERT_FALSE(f.cases.empty());
    a.Rate = f.analysis.rate;
    a.Hop = f.analysis.hop;
    a.MIDI = f.analysis.midi;
  }
  fixture f;
  Analysis a;
};

TEST_F(SharedFixture, SteadyContourMatchesThePage) {
  const auto steady = steadyContour(a.MIDI);
  // Equal sizes are a precondition of the loop, which indexes both lists with one counter.
  ASSERT_EQ(steady.size(), f.steady.size());
  for (size_t i = 0; i < steady.size(); ++i) ASSERT_NEAR(steady[i], f.steady[i], kTol) << "frame " << i;
}

TEST_F(SharedFixture, PitchChangePerFrameMatchesThePage) {
  // Uses the renderer's own contour rather than the fixture's, so a fault in steadyContour shows
  // up here as well.
  const auto steady = steadyContour(a.MIDI);
  for (const auto& c : f.cases) {
    const auto pc = PitchDelta(steady, c.notes, a);
    ASSERT_EQ(pc.delta.size(), c.delta.size()) << c.name;
    for (size_t i = 0; i < pc.delta.size(); ++i) ASSERT_NEAR(pc.delta[i], c.delta[i], kTol) << c.name << ", frame " << i;
  }
}

// The renderer drops anchors that lie on a straight stretch of the map; the
// map itself must be the page's, both ways.
TEST_F(SharedFixture, TimeMapMatchesThePage) {
  for (const auto& c : f.cases) {
    project::Tune t;
    t.Notes = c.notes;
    t.Sounds = c.sounds;
    const auto mine = Anchors(t, f.analysis.duration);
    // The check runs one way: each renderer anchor must match a page anchor in both coordinates,
    // while page anchors without a partner are accepted. Dropping one that did bend the map would
    // show in the Warp comparison below.
    for (const auto& an : mine) {
      bool found = false;
      for (const auto& p : c.anchors) found = found || (std::fabs(p.at - an.At) <= kTol && std::fabs(p.to - an.To) <= kTol);
      EXPECT_TRUE(found) << c.name << ": anchor " << an.At << " -> " << an.To << " not the page's";
    }
    ASSERT_EQ(c.recorded.size(), f.times.size());
    for (size_t i = 0; i < f.times.size(); ++i) {
      // Warp leads from played to recorded time, so the other direction is tested by feeding it
      // the page's played time. If the sound recorded at 1.0 s plays at 1.2 s, Warp of 1.2 must
      // return 1.0.
      EXPECT_NEAR(Warp(mine, f.times[i]), c.recorded[i], kTol) << c.name << ", played at " << f.times[i];
      EXPECT_NEAR(Warp(mine, c.played[i]), f.times[i], kTol) << c.name << ", recorded at " << f.times[i];
    }
  }
}

}  // namespace
}  // namespace marbulon::tune
