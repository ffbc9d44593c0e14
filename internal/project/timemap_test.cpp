/*
 * Pins the time map's arithmetic with figures that can be worked out by hand from 960 ticks to a
 * quarter note. Tempo tests go from ticks to seconds and back, through constant, stepped and
 * ramped tempos, including times before the song starts. Bar tests do the same for bars and
 * positions across meter changes, and the last group checks that NewTimeMap refuses bad lists with
 * exact messages. mustMap builds the maps for the query tests, while the error tests call
 * NewTimeMap directly.
 */
#include "internal/project/timemap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace marbulon::project {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TimeMap mustMap(std::vector<TempoEvent> t, std::vector<MeterEvent> m) {
  auto tm = NewTimeMap(t, m);
  if (!tm) ADD_FAILURE() << tm.error().message();
  return *tm;
}

// Shared by the tests whose subject is the tempo, since a meter list is required even when no bar
// is asked for.
const std::vector<MeterEvent> k44 = {{0, 4, 4}};

TEST(TimeMap, ConstantTempo) {
  TimeMap tm = mustMap({{0, 120, false}}, k44);
  // At 120 bpm a quarter note of 960 ticks lasts half a second.
  EXPECT_DOUBLE_EQ(tm.Seconds(960), 0.5);
  EXPECT_DOUBLE_EQ(tm.Seconds(-960), -0.5);
  EXPECT_DOUBLE_EQ(tm.Seconds(0), 0);
  EXPECT_EQ(tm.Tick(0.5), 960);
  EXPECT_EQ(tm.Tick(-0.5), -960);
  EXPECT_DOUBLE_EQ(tm.BPMAt(-5000), 120);
  EXPECT_EQ(tm.TempoChanges(), 0);
  EXPECT_EQ(tm.MeterChanges(), 0);
}

TEST(TimeMap, TempoChangeWithoutRamp) {
  TimeMap tm = mustMap({{0, 120, false}, {3840, 60, false}}, k44);
  EXPECT_DOUBLE_EQ(tm.Seconds(3840), 2);
  // Four quarters at 120 take 2 s and one more at 60 takes 1 s, which makes 3.
  EXPECT_DOUBLE_EQ(tm.Seconds(3840 + 960), 3);
  EXPECT_EQ(tm.Tick(3), 3840 + 960);
  // The new tempo applies from its own tick onward, not from the one before.
  EXPECT_DOUBLE_EQ(tm.BPMAt(3839), 120);
  EXPECT_DOUBLE_EQ(tm.BPMAt(3840), 60);
  EXPECT_EQ(tm.TempoChanges(), 1);
}

TEST(TimeMap, RampIsIntegratedExactly) {
  TimeMap tm = mustMap({{0, 60, true}, {3840, 120, false}}, k44);
  EXPECT_DOUBLE_EQ(tm.BPMAt(1920), 90);
  // The time over the ramp is 4 ln 2, about 2.7726 s. Treating the ramp as a constant 90 bpm would
  // give 2.6667 s, so this separates true integration from averaging the two tempos.
  EXPECT_NEAR(tm.Seconds(3840), 4 * std::log(2.0), 1e-12);
  EXPECT_NEAR(tm.Seconds(3840), 2.7725887, 1e-7);
  EXPECT_EQ(tm.Tick(tm.Seconds(3840)), 3840);
  // Halfway in ticks: integral of 60/(960*(60+b*x)) from 0 to 1920, b = 60/3840.
  double b = 60.0 / 3840;
  EXPECT_NEAR(tm.Seconds(1920), std::log(1 + b * 1920 / 60) * 60 / (960 * b), 1e-12);
  // Every tick on the ramp comes back from its time.
  for (int64_t t : {1, 7, 480, 1919, 2500, 3839})
    EXPECT_EQ(tm.Tick(tm.Seconds(t)), t) << t;
  // Past the last event the last tempo holds.
  EXPECT_DOUBLE_EQ(tm.BPMAt(10000), 120);
  // Measured as a difference, so that it sees only the quarter note after the ramp: 0.5 s at 120
  // bpm.
  EXPECT_NEAR(tm.Seconds(3840 + 960) - tm.Seconds(3840), 0.5, 1e-12);
  // Before 0 the first tempo runs backwards.
  EXPECT_DOUBLE_EQ(tm.Seconds(-960), -1);
  EXPECT_EQ(tm.Tick(-1), -960);
}

TEST(TimeMap, DownwardRamp) {
  TimeMap tm = mustMap({{0, 120, true}, {3840, 60, false}}, k44);
  // Falling from 120 to 60 takes as long as rising from 60 to 120, because the same tempos are
  // passed in reverse order. The slope is negative here, which exercises the other sign in segSec
  // and segTicks.
  EXPECT_NEAR(tm.Seconds(3840), 4 * std::log(2.0), 1e-12);
  // A quarter of the way down: 120 - 60 * 960 / 3840 = 105.
  EXPECT_DOUBLE_EQ(tm.BPMAt(960), 105);
  for (int64_t t : {1, 960, 3000}) EXPECT_EQ(tm.Tick(tm.Seconds(t)), t) << t;
}

TEST(TimeMap, RampFlagOnLastEventChangesNothing) {
  TimeMap a = mustMap({{0, 100, false}, {1920, 140, true}}, k44);
  TimeMap b = mustMap({{0, 100, false}, {1920, 140, false}}, k44);
  for (int64_t t : {-100, 0, 1920, 5000, 100000}) {
    // Exact equality is fair, because the slope is 0 in both maps and they run through the same
    // formula.
    EXPECT_EQ(a.Seconds(t), b.Seconds(t)) << t;
    EXPECT_EQ(a.BPMAt(t), b.BPMAt(t)) << t;
  }
}

TEST(TimeMap, TickRoundsHalvesAwayFromZero) {
  // At 60 bpm one tick lasts 1/960 s.
  TimeMap tm = mustMap({{0, 60, false}}, k44);
  const double tick = 1.0 / 960;
  // The negative cases matter most: rounding by adding a half and taking the floor would turn
  // -10.5 into -10, not -11.
  EXPECT_EQ(tm.Tick(10.5 * tick), 11);
  EXPECT_EQ(tm.Tick(-10.5 * tick), -11);
  EXPECT_EQ(tm.Tick(10.49 * tick), 10);
  EXPECT_EQ(tm.Tick(0.5 * tick), 1);
  EXPECT_EQ(tm.Tick(-0.5 * tick), -1);
}

TEST(TimeMap, ExtremeInputsStayDefined) {
  TimeMap tm = mustMap({{0, 120, false}}, k44);
  // Far more ticks than int64 can hold, so the result has to stop at the limit; converting such a
  // double directly would be undefined behaviour.
  EXPECT_EQ(tm.Tick(1e300), kMax);
  EXPECT_EQ(tm.Tick(-1e300), kMin);
  EXPECT_EQ(tm.Tick(std::numeric_limits<double>::infinity()), kMax);
  // NaN compares false with every event time, so it falls through to the first segment and comes
  // out as tick 0.
  EXPECT_EQ(tm.Tick(std::nan("")), 0);
  EXPECT_GT(tm.Seconds(kMax), 0);
  EXPECT_LT(tm.Seconds(kMin), 0);
  // The minimum is not a multiple of 3840 and C++ division truncates toward zero, so the
  // rounded-down bar is one lower than the quotient.
  EXPECT_EQ(tm.BarIndex(kMin), kMin / 3840 - 1);
  EXPECT_EQ(tm.BarStart(kMax), kMax);
  EXPECT_EQ(tm.BarStart(kMin), kMin);
  // Bar a is lowered by one inside BarRange, which must not wrap around at the minimum.
  auto r = tm.BarRange(kMin, kMax);
  EXPECT_EQ(r.first, kMin);
  EXPECT_EQ(r.second, kMax);
  // No overflow on the way, and a well-formed position.
  Position p = tm.Position(kMax);
  EXPECT_GE(p.Beat, 1);
  EXPECT_GE(p.Tick, 0);
}

TEST(TimeMap, MeterChanges) {
  // Two 4/4 bars fill 0 to 7680, so bar 2 is the first in 3/4 and bar 3 starts at 7680 + 2880 =
  // 10560.
  TimeMap tm = mustMap({{0, 120, false}}, {{0, 4, 4}, {7680, 3, 4}});
  EXPECT_EQ(tm.BarIndex(7680), 2);
  EXPECT_EQ(tm.BarIndex(7679), 1);
  EXPECT_EQ(tm.BarStart(3), 10560);
  EXPECT_EQ(tm.BarStart(2), 7680);
  EXPECT_EQ(tm.BarStart(1), 3840);
  // BarRange counts from 1, so its bar 3 is the bar that BarStart calls 2.
  EXPECT_EQ(tm.BarRange(3, 3), (std::pair<int64_t, int64_t>(7680, 10560)));
  EXPECT_EQ(tm.BarRange(1, 2), (std::pair<int64_t, int64_t>(0, 7680)));
  // 965 ticks into the bar is one beat of 960 and 5 ticks more, hence beat 2, tick 5.
  EXPECT_EQ(String(tm.Position(7680 + 960 + 5)), "3.2.5");
  EXPECT_EQ((tm.MeterAt(7680) == MeterEvent{7680, 3, 4}), true);
  EXPECT_EQ((tm.MeterAt(-10) == MeterEvent{0, 4, 4}), true);
  EXPECT_EQ(tm.MeterChanges(), 1);
}

TEST(TimeMap, PositionsTable) {
  // 6/8 from bar 1 (tick 3840), then 7/8 from bar 3 (3840 + 2*2880 = 9600).
  TimeMap tm = mustMap({{0, 120, false}}, {{0, 4, 4}, {3840, 6, 8}, {9600, 7, 8}});
  struct Case {
    int64_t tick;
    const char* want;
    int64_t bar;
  };
  // Beats follow the denominator: in 6/8 they are 480 ticks, so 5 * 480 + 7 is beat 6, tick 7. The
  // last tick of the 7/8 bar, 3359, gives beat 7, tick 479. Before the start the printed bar runs
  // 0, -1 while the beat and tick still count forward, so tick -3841 is the end of bar -1.
  for (const Case& c : {Case{0, "1.1.0", 0}, Case{959, "1.1.959", 0}, Case{960, "1.2.0", 0},
                        Case{3840, "2.1.0", 1}, Case{3840 + 480 * 5 + 7, "2.6.7", 1},
                        Case{6720, "3.1.0", 2}, Case{9600, "4.1.0", 3}, Case{9600 + 3360, "5.1.0", 4},
                        Case{9600 + 3359, "4.7.479", 3}, Case{-1, "0.4.959", -1}, Case{-3840, "0.1.0", -1},
                        Case{-3841, "-1.4.959", -2}}) {
    EXPECT_EQ(String(tm.Position(c.tick)), c.want) << c.tick;
    EXPECT_EQ(tm.BarIndex(c.tick), c.bar) << c.tick;
  }
  EXPECT_EQ(tm.BarStart(-1), -3840);
  EXPECT_EQ(tm.BarStart(5), 9600 + 2 * 3360);
  // Bars -3 to 7 cover the stretch before the song and both meter changes, at bars 1 and 3.
  for (int64_t k = -3; k < 8; ++k) EXPECT_EQ(tm.BarIndex(tm.BarStart(k)), k) << k;
}

TEST(TimeMap, LengthsOfBarsAndBeats) {
  struct Case {
    int64_t num, den, bar, beat;
  };
  // A beat is 3840 divided by the denominator, and a bar is that times the numerator: 5/32 has
  // beats of 120 and bars of 600.
  for (const Case& c : {Case{4, 4, 3840, 960}, Case{3, 4, 2880, 960}, Case{6, 8, 2880, 480},
                        Case{7, 8, 3360, 480}, Case{1, 1, 3840, 3840}, Case{5, 32, 600, 120},
                        Case{3, 2, 5760, 1920}, Case{9, 16, 2160, 240}}) {
    EXPECT_EQ(BarTicks(MeterEvent{0, c.num, c.den}), c.bar) << c.num << "/" << c.den;
    EXPECT_EQ(BeatTicks(c.den), c.beat) << c.den;
  }
}

TEST(NewTimeMap, Errors) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<TempoEvent> tempos;
    std::vector<MeterEvent> meters;
    std::string want;
  };
  // Each case breaks one rule, apart from the last, which breaks two to show which is reported. In
  // the 3/4 case tick 3840 is 960 ticks past the bar line at 2880, though it would have been a
  // valid place after 4/4.
  std::vector<Case> cases = {
      {{}, k44, "tempo map must start at tick 0"},
      {{{10, 120, false}}, k44, "tempo map must start at tick 0"},
      {{{0, 120, false}}, {}, "meter map must start at tick 0"},
      {{{0, 120, false}}, {{960, 4, 4}}, "meter map must start at tick 0"},
      {{{0, 0, false}}, k44, "tempo event 0: invalid bpm 0"},
      {{{0, -5, false}}, k44, "tempo event 0: invalid bpm -5"},
      {{{0, nan, false}}, k44, "tempo event 0: invalid bpm NaN"},
      {{{0, 120, false}, {960, inf, false}}, k44, "tempo event 1: invalid bpm +Inf"},
      {{{0, 120, false}, {0, 90, false}}, k44, "tempo event 1: tick 0 not after previous tick 0"},
      {{{0, 120, false}, {960, 90, false}, {500, 80, false}}, k44, "tempo event 2: tick 500 not after previous tick 960"},
      {{{0, 120, false}}, {{0, 4, 4}, {5000, 3, 4}}, "meter event 1: tick 5000 is not on a bar boundary of 4/4"},
      {{{0, 120, false}}, {{0, 5, 12}}, "meter event 0: denominator 12 must be a power of two from 1 to 32"},
      {{{0, 120, false}}, {{0, 0, 4}}, "meter event 0: numerator 0 out of range 1-32"},
      {{{0, 120, false}}, {{0, 33, 4}}, "meter event 0: numerator 33 out of range 1-32"},
      {{{0, 120, false}}, {{0, 4, 4}, {3840, 4, 0}}, "meter event 1: denominator 0 must be a power of two from 1 to 32"},
      {{{0, 120, false}}, {{0, 4, 4}, {0, 3, 4}}, "meter event 1: tick 0 not after previous tick 0"},
      {{{0, 120, false}}, {{0, 3, 4}, {3840, 4, 4}}, "meter event 1: tick 3840 is not on a bar boundary of 3/4"},
      // Checked in order: tempo before meter.
      {{{0, -1, false}}, {{0, 0, 4}}, "tempo event 0: invalid bpm -1"},
  };
  for (const Case& c : cases) {
    auto tm = NewTimeMap(c.tempos, c.meters);
    ASSERT_FALSE(tm) << c.want;
    EXPECT_EQ(tm.error().message(), c.want);
  }
}

TEST(NewTimeMap, MeterErrorWrapsTheMeterCheck) {
  // Naming the vector types selects the overload for plain lists over the one taking optionals.
  auto tm = NewTimeMap(std::vector<TempoEvent>{{0, 120, false}}, std::vector<MeterEvent>{{0, 5, 12}});
  ASSERT_FALSE(tm);
  // The outer message adds the event number, while the original error stays reachable, so a caller
  // can still get at the bare meter problem.
  ASSERT_EQ(tm.error().wrapped().size(), 1u);
  EXPECT_EQ(tm.error().wrapped()[0].message(), "denominator 12 must be a power of two from 1 to 32");
}

TEST(TimeMapOf, ReadsTheProjectMaps) {
  Project p;
  // A new project has no tempo list, and an absent list must fail in the same way as an empty one.
  auto none = TimeMapOf(p);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "tempo map must start at tick 0");
  p.TempoMap = std::vector<TempoEvent>{{0, 90, false}};
  p.MeterMap = std::vector<MeterEvent>{{0, 3, 4}};
  auto tm = TimeMapOf(p);
  ASSERT_TRUE(tm);
  // Three quarters at 90 bpm take 3 * 60 / 90 = 2 s, and they fill one 3/4 bar, so tick 2880 opens
  // bar 2.
  EXPECT_DOUBLE_EQ(tm->Seconds(960 * 3), 2);
  EXPECT_EQ(String(tm->Position(2880)), "2.1.0");
}

}  // namespace
}  // namespace marbulon::project
