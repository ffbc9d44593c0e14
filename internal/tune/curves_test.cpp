/*
 * Checks the curve functions on small made-up pitch tracks whose answers can be worked out by
 * hand, first the helpers and then the full per-frame pitch change. The PitchDelta tests build an
 * Analysis of voiced frames, pass its MIDI through steadyContour and hand that contour on with the
 * notes, the same order renderPitch uses.
 */
#include "internal/tune/curves.h"

#include <gtest/gtest.h>

#include <cmath>

namespace marbulon::tune {
namespace {

// An analysis whose frames are all voiced at the given pitch curve.
Analysis voicedAnalysis(int n, double (*pitch)(int)) {
  // Hop keeps its default, and the tests below count on 5 ms frames: a note starting at 0.25 s
  // begins at frame 50.
  Analysis a;
  a.Rate = 44100;
  for (int i = 0; i < n; ++i) {
    a.MIDI.push_back(static_cast<float>(pitch(i)));
    a.Level.push_back(0.1f);
  }
  return a;
}

TEST(SteadyContour, FillsHolesAndDropsJitter) {
  EXPECT_EQ(steadyContour(std::vector<float>(6, 0.0f)), std::vector<double>(6, 0.0));
  std::vector<float> p{0, 0, 60, 60, 60, 0, 0, 62, 62, 62};
  auto s = steadyContour(p);
  EXPECT_EQ(s[0], 60);  // leading frames take the first voiced value
  EXPECT_EQ(s[1], 60);
  EXPECT_EQ(s[5], 60);  // holes take the previous one
  EXPECT_EQ(s[9], 62);
  // One stray frame has to vanish completely; a plain average would leave part of its 3 semitones
  // in the neighbours.
  std::vector<float> spike(11, 60.0f);
  spike[5] = 63;
  for (double v : steadyContour(spike)) EXPECT_EQ(v, 60);
}

TEST(FitLine, DegenerateAndExact) {
  std::vector<float> none(10, 0.0f);
  std::vector<double> st(10, 61.0);
  EXPECT_EQ(FitLine(none, st, 0, 10, 60), (std::pair<double, double>{0, 0}));
  // A single voiced frame gives no slope, so the line is flat at its offset from ref: 61 - 60 = 1
  // at both ends.
  std::vector<float> one(10, 0.0f);
  one[3] = 61;
  EXPECT_EQ(FitLine(one, st, 0, 10, 60), (std::pair<double, double>{1, 1}));
  // A ramp from 60 to 62 over the note is found at its ends.
  std::vector<float> p(11, 60.0f);
  // The fit sees frames 0 to 9 but is valued at the exclusive end, frame 10, where the ramp stands
  // at 0.2 * 10 = 2.
  std::vector<double> ramp(11);
  for (int i = 0; i < 11; ++i) ramp[i] = 60 + 0.2 * i;
  auto [a, b] = FitLine(p, ramp, 0, 10, 60);
  EXPECT_NEAR(a, 0, 1e-9);
  EXPECT_NEAR(b, 2, 1e-9);
}

TEST(SlowFast, SplitsSlowWanderingFromVibrato) {
  // A slow 0.5 Hz wander of ±1 plus a fast 6 Hz vibrato of ±0.3.
  const int n = 400;
  std::vector<float> p(n, 60.0f);
  std::vector<double> st(n);
  for (int i = 0; i < n; ++i) {
    double t = i * 0.005;
    st[i] = 60 + std::sin(2 * M_PI * 0.5 * t) + 0.3 * std::sin(2 * M_PI * 6 * t);
  }
  auto [slow, fast] = SlowFast(p, st, 0, n, 60);
  double errSlow = 0;
  // Two passes of a 41-frame mean reach 40 frames to each side, so 60 frames are left out at both
  // ends. The sum of the two parts must hold there too.
  for (int i = 60; i < n - 60; ++i) errSlow = std::max(errSlow, std::fabs(slow[i] - std::sin(2 * M_PI * 0.5 * i * 0.005)));
  EXPECT_LT(errSlow, 0.1);
  for (int i = 0; i < n; ++i) EXPECT_NEAR(slow[i] + fast[i], st[i] - 60, 1e-9);
}

TEST(BendAt, RaisedCosineToOnePoint) {
  TuneNote n{.Start = 1, .End = 2};
  n.Bends.push_back({1.5, 2});
  EXPECT_EQ(BendAt(n, 1), 0);
  EXPECT_NEAR(BendAt(n, 1.25), 1, 1e-12);
  EXPECT_EQ(BendAt(n, 1.5), 2);
  EXPECT_NEAR(BendAt(n, 2), 0, 1e-12);
  EXPECT_EQ(BendAt(n, 2.5), 0);
  EXPECT_EQ(BendAt(TuneNote{.Start = 1, .End = 2}, 1.5), 0);
}

TEST(PitchDelta, ShiftRampsOverNineFrames) {
  Analysis a = voicedAnalysis(200, [](int) { return 60.0; });
  auto st = steadyContour(a.MIDI);
  TuneNote n{.Start = 0.25, .End = 0.75, .Pitch = 60, .Shift = 12};  // frames 50..149
  auto c = PitchDelta(st, std::span(&n, 1), a);
  // The ramp is centred on the note's edge: frame 46 gets 12 * 1/9, frame 50 gets 12 * 5/9 and
  // frame 54 the full 12. The end mirrors this, down to 12 * 1/9 at frame 153.
  for (int i = 0; i < 200; ++i) {
    double want = 12;
    if (i < 46 || i > 153) want = 0;
    else if (i < 54) want = 12.0 * (i - 45) / 9;
    else if (i > 145) want = 12.0 * (154 - i) / 9;
    EXPECT_NEAR(c.delta[i], want, 1e-9) << i;
    EXPECT_NEAR(c.act[i], want, 1e-9) << i;
  }
}

TEST(PitchDelta, FlattenPullsOntoThePitch) {
  Analysis a = voicedAnalysis(200, [](int i) { return 60 + 0.4 * std::sin(i * 0.2) + 0.004 * i; });
  auto st = steadyContour(a.MIDI);
  for (double flatten : {1.0, 0.5}) {
    TuneNote n{.Start = 0, .End = 1, .Pitch = 60.3, .Flatten = flatten};
    auto c = PitchDelta(st, std::span(&n, 1), a);
    for (int i = 10; i < 190; ++i) {
      // Flatten scales the distance to Pitch: at 0.5 a frame 0.2 above it ends up 0.1 above. The
      // ten frames at either end are skipped because the edge ramps are at work there.
      double dev = st[i] - n.Pitch;
      EXPECT_NEAR(st[i] + c.delta[i] - n.Pitch, dev * (1 - flatten), 1e-9) << flatten << " " << i;
    }
  }
}

TEST(PitchDelta, GainMuteAndMovesAddNothing) {
  Analysis a = voicedAnalysis(100, [](int) { return 60.0; });
  auto st = steadyContour(a.MIDI);
  std::vector<TuneNote> notes{{.Start = 0.1, .End = 0.3, .Pitch = 60, .Gain = -6},
                              {.Start = 0.3, .End = 0.4, .Pitch = 60, .Mute = true, .DStart = 0.1}};
  auto c = PitchDelta(st, notes, a);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(c.delta[i], 0);
    EXPECT_EQ(c.act[i], 0);
  }
}

}  // namespace
}  // namespace marbulon::tune
