// The modulation kinds measured from outside through the module functions:
// Chorus and Flanger (src/chorus_flanger.cpp), Phaser (phaser.cpp) and
// Tremolo / Auto-pan (tremolo.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "dsp/effect.h"
#include "dsp/src/lfo.h"
#include "dsp/testkit.h"

namespace marbulon::dsp {
namespace {

using testkit::Fx;
using testkit::impulse;
using testkit::noise;
using testkit::sine;
using testkit::Stereo;

testkit::NativeHost host;

// ------------------------------------------------------ Chorus / Flanger

// Feeding a ramp makes the read distance visible: a linear interpolation of
// a ramp is exact, so out[n] = n - lag(n).
std::vector<double> lags(const char* id, std::initializer_list<std::pair<const char*, float>> params, size_t n,
                         bool right = false) {
  Fx fx(host, id, 48000, params);
  Stereo s(n);
  for (size_t i = 0; i < n; ++i) s.l[i] = s.r[i] = static_cast<float>(i) / 64.0f;
  s = fx.run(s, 700);
  std::vector<double> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = double(i) - 64.0 * (right ? s.r[i] : s.l[i]);
  return out;
}

TEST(Chorus, DelayAndSweepRange) {
  // Depth 0: 12 ms is d = 576, the input 575 samples late.
  auto d0 = lags("chorus", {{"depth", 0}, {"voices", 1}, {"mix", 1}}, 6000);
  for (size_t i = 1000; i < 6000; i += 97) EXPECT_NEAR(d0[i], 575, 0.01);
  // Depth 1 sweeps 4 ms above the base, the LFO at the set rate.
  auto d1 = lags("chorus", {{"depth", 1}, {"voices", 1}, {"mix", 1}, {"rate", 4}}, 24000);
  double lo = 1e9, hi = -1e9;
  for (size_t i = 2000; i < 24000; ++i) lo = std::min(lo, d1[i]), hi = std::max(hi, d1[i]);
  EXPECT_NEAR(lo, 575, 0.1);
  EXPECT_NEAR(hi, 575 + 192, 0.1);
  // u = 0.5 + 0.5 sin(2 pi 4 n / fs): a quarter period in, the delay peaks.
  EXPECT_NEAR(d1[3000], 575 + 192, 0.1);
  EXPECT_NEAR(d1[9000], 575, 0.1);
  // Width 1: the right LFO is a quarter cycle ahead.
  auto r1 = lags("chorus", {{"depth", 1}, {"voices", 1}, {"mix", 1}, {"rate", 4}}, 24000, true);
  EXPECT_NEAR(r1[6000], d1[9000], 0.1);
}

TEST(Chorus, VoiceCountIsRoundedAndHeld) {
  auto run = [](float voices) {
    Fx fx(host, "chorus", 48000, {{"voices", voices}, {"depth", 1}});
    return fx.run(noise(6000)).l;
  };
  EXPECT_EQ(run(0), run(1));
  EXPECT_EQ(run(-3), run(1));
  EXPECT_EQ(run(2.5f), run(3));
  EXPECT_EQ(run(7), run(3));
  EXPECT_NE(run(2), run(3));
}

TEST(Flanger, DelayFeedbackAndSweep) {
  // Depth 0, 1 ms at 48 kHz: the wet signal is the input 48 samples late,
  // with echoes every further 48 samples scaled by the feedback.
  Fx fx(host, "flanger", 48000, {{"depth", 0}, {"mix", 1}, {"feedback", 0.5f}});
  auto out = fx.run(impulse(400)).l;
  // (0.001 * 48000 rounds a hair above 48 in floats: allow the interpolation.)
  EXPECT_NEAR(out[48], 0.75f, 1e-5);  // wet gain 1 - 0.5 * 0.5
  EXPECT_NEAR(out[96], 0.75f * 0.5f, 1e-5);
  EXPECT_NEAR(out[144], 0.75f * 0.25f, 1e-5);
  EXPECT_EQ(out[47], 0.0f);
  // Feedback 2 acts as 0.95 (wet gain 0.525).
  Fx hard(host, "flanger", 48000, {{"depth", 0}, {"mix", 1}, {"feedback", 2}});
  auto h = hard.run(impulse(100)).l;
  EXPECT_NEAR(h[48], 0.525f, 1e-5);
  EXPECT_NEAR(h[96], 0.525f * 0.95f, 1e-5);
  // The sweep reaches 7 ms above the base at depth 1.
  auto d = lags("flanger", {{"depth", 1}, {"mix", 1}, {"feedback", 0}, {"rate", 4}}, 24000);
  double lo = 1e9, hi = -1e9;
  for (size_t i = 2000; i < 24000; ++i) lo = std::min(lo, d[i]), hi = std::max(hi, d[i]);
  EXPECT_NEAR(lo, 48, 0.1);
  EXPECT_NEAR(hi, 48 + 336, 0.1);
  // 0.1 ms at 8 kHz is 0.8 samples, raised to one.
  Fx tiny(host, "flanger", 8000, {{"depth", 0}, {"mix", 1}, {"feedback", 0}, {"delay", 0.1f}});
  auto t = tiny.run(impulse(10)).l;
  EXPECT_FLOAT_EQ(t[1], 1.0f);
}

TEST(ModDelay, MixZeroIsDry) {
  for (const char* id : {"chorus", "flanger", "phaser"}) {
    Fx fx(host, id, 48000, {{"mix", 0}});
    Stereo in = noise(3000);
    EXPECT_EQ(fx.run(in).l, in.l) << id;
  }
}

// ---------------------------------------------------------------- Phaser

TEST(Phaser, DcPassesTheAllPassChain) {
  Fx fx(host, "phaser", 48000, {{"mix", 1}, {"feedback", 0}});
  Stereo dc(4000);
  std::fill(dc.l.begin(), dc.l.end(), 0.5f);
  dc.r = dc.l;
  auto out = fx.run(dc);
  EXPECT_NEAR(out.l.back(), 0.7, 1e-4);
  // With feedback the chain gives x / (1 - fb).
  Fx fb(host, "phaser", 48000, {{"mix", 1}, {"feedback", 1.5f}});
  out = fb.run(dc);
  EXPECT_NEAR(out.l.back(), 0.5 * 0.7 * (1 + 1 / (1 - 0.9)), 0.02);
}

TEST(Phaser, StageChoiceIsTruncatedAndHeld) {
  auto run = [](float stages) {
    Fx fx(host, "phaser", 48000, {{"stages", stages}});
    return fx.run(noise(4000)).l;
  };
  EXPECT_EQ(run(2.7f), run(2));
  EXPECT_EQ(run(9), run(4));
  EXPECT_EQ(run(-1), run(0));
  EXPECT_NE(run(1), run(0));
}

// Level of a steady sine at f through the phaser, after the start.
double phaser_level(float fs, float f, std::initializer_list<std::pair<const char*, float>> params, bool right) {
  Fx fx(host, "phaser", fs, params);
  Stereo s = fx.run(sine(size_t(fs / 4), f, fs), 512);
  const auto& ch = right ? s.r : s.l;
  return testkit::rms(ch, ch.size() / 2);
}

TEST(Phaser, NotchSitsAtTheSweptFrequency) {
  // Two stages: the notch is where each stage turns by 90 degrees.
  const std::initializer_list<std::pair<const char*, float>> still = {
      {"stages", 0}, {"depth", 0}, {"center", 1000}, {"feedback", 0}, {"mix", 1}};
  EXPECT_LT(phaser_level(48000, 1000, still, false), 0.01 * phaser_level(48000, 250, still, false));
  // Depth 1 reaches two octaves each way: the right channel (width 1, a
  // quarter cycle ahead) starts at the top of the sweep.
  const std::initializer_list<std::pair<const char*, float>> top = {
      {"stages", 0}, {"depth", 1}, {"center", 800}, {"feedback", 0}, {"mix", 1}, {"rate", 0.02f}, {"width", 1}};
  EXPECT_LT(phaser_level(48000, 3200, top, true), 0.05 * phaser_level(48000, 1600, top, true));
  // At 8 kHz the top of 4000 Hz x 4 is held at 0.45 * 8000 = 3600 Hz, and the
  // bottom (width 3 puts the right LFO three quarters ahead) is 1000 Hz.
  const std::initializer_list<std::pair<const char*, float>> held = {
      {"stages", 0}, {"depth", 1}, {"center", 4000}, {"feedback", 0}, {"mix", 1}, {"rate", 0.02f}, {"width", 1}};
  EXPECT_LT(phaser_level(8000, 3600, held, true), 0.05 * phaser_level(8000, 2000, held, true));
  const std::initializer_list<std::pair<const char*, float>> bottom = {
      {"stages", 0}, {"depth", 1}, {"center", 4000}, {"feedback", 0}, {"mix", 1}, {"rate", 0.02f}, {"width", 3}};
  EXPECT_LT(phaser_level(8000, 1000, bottom, true), 0.05 * phaser_level(8000, 2000, bottom, true));
}

// --------------------------------------------------------------- Tremolo

// The gain applied to a constant input of 1.
Stereo gains(float fs, size_t n, std::initializer_list<std::pair<const char*, float>> params) {
  Fx fx(host, "tremolo", fs, params);
  Stereo s(n);
  std::fill(s.l.begin(), s.l.end(), 1.0f);
  s.r = s.l;
  return fx.run(s, 480);
}

double lfo_hz(const std::vector<float>& g, double fs) {
  // Upward crossings of the middle of the swing.
  size_t first = 0, last = 0, count = 0;
  for (size_t i = 1; i < g.size(); ++i)
    if (g[i - 1] < 0.5f && g[i] >= 0.5f) {
      if (!count) first = i;
      last = i;
      ++count;
    }
  return count > 1 ? (count - 1) * fs / double(last - first) : 0;
}

TEST(Tremolo, SyncedRatesFollowTheTempo) {
  struct Case {
    float sync, bpm;
    double hz;
  };
  const Case cases[] = {{1, 120, 2}, {2, 120, 4}, {3, 120, 6}, {4, 120, 8}, {5, 120, 1}, {0, 120, 5},
                        {5.9f, 120, 1}, {6, 120, 5}, {1, 90, 1.5}, {4, 150, 10}};
  for (const auto& c : cases) {
    host.set_tempo(c.bpm);
    auto g = gains(8000, 8000 * 4, {{"sync", c.sync}, {"depth", 1}});
    EXPECT_NEAR(lfo_hz(g.l, 8000), c.hz, 0.02) << "sync " << c.sync << " at " << c.bpm;
  }
  host.set_tempo(120);
}

TEST(Tremolo, DepthShapesAndGlide) {
  auto none = gains(48000, 5000, {{"depth", 0}});
  for (float v : none.l) ASSERT_EQ(v, 1.0f);
  auto full = gains(48000, 48000, {{"depth", 1}});
  EXPECT_LT(*std::min_element(full.l.begin() + 4800, full.l.end()), 0.01f);
  EXPECT_GT(*std::max_element(full.l.begin(), full.l.end()), 0.99f);
  // Square: the gain glides with the 2 ms step, never jumps.
  auto sq = gains(48000, 48000, {{"depth", 1}, {"shape", 2}});
  const float a = 1 - std::exp(-1 / (48000 * 0.002f));
  for (size_t i = 1; i < sq.l.size(); ++i) ASSERT_LE(std::fabs(sq.l[i] - sq.l[i - 1]), a + 1e-6f) << i;
  EXPECT_LT(*std::min_element(sq.l.begin(), sq.l.end()), 0.001f);
  // An unknown shape is the sine.
  EXPECT_EQ(gains(48000, 3000, {{"depth", 1}, {"shape", 3}}).l, gains(48000, 3000, {{"depth", 1}}).l);
  EXPECT_EQ(gains(48000, 3000, {{"depth", 1}, {"shape", -1}}).l, gains(48000, 3000, {{"depth", 1}}).l);
}

TEST(Tremolo, AutoPanKeepsThePowerConstant) {
  auto g = gains(48000, 48000, {{"mode", 1}, {"depth", 1}, {"width", 1}, {"rate", 1}});
  double max_l = 0, max_r = 0;
  for (size_t i = 2000; i < g.size(); ++i) {
    double p = double(g.l[i]) * g.l[i] + double(g.r[i]) * g.r[i];
    ASSERT_NEAR(p, 2.0, 0.02) << i;
    max_l = std::max(max_l, double(g.l[i]));
    max_r = std::max(max_r, double(g.r[i]));
  }
  EXPECT_NEAR(max_l, std::sqrt(2.0), 0.01);
  EXPECT_NEAR(max_r, std::sqrt(2.0), 0.01);
  for (auto params : {std::initializer_list<std::pair<const char*, float>>{{"mode", 1}, {"width", 0}, {"depth", 1}},
                      std::initializer_list<std::pair<const char*, float>>{{"mode", 1}, {"depth", 0}}}) {
    auto c = gains(48000, 4000, params);
    for (size_t i = 0; i < c.size(); ++i) {
      ASSERT_NEAR(c.l[i], 1.0f, 1e-6f);
      ASSERT_NEAR(c.r[i], 1.0f, 1e-6f);
    }
  }
}

// ------------------------------------------------------ LFO sines

uint64_t bits(double x) {
  uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// The branch-free sine the modulation kinds take a run at a time must be
// the branching one bit for bit: the quadrants and their edges (k's
// rounding at halves), signed zeros, the far cut-off, NaN and infinities,
// then a dense sweep.
TEST(LfoSines, SelectsGiveTheBranchingFunctions) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> xs = {0.0, -0.0, 1e-300, -1e-300, 1e9, -1e9, std::nextafter(1e9, 0.0),
                            std::nextafter(-1e9, 0.0), 1e12, -1e300, inf, -inf, std::nan(""), -std::nan("")};
  for (int k = -16; k <= 16; ++k) {
    for (double h : {0.0, 0.5}) {
      const double x = (k + h) * 1.5707963267948966;
      xs.insert(xs.end(), {x, std::nextafter(x, inf), std::nextafter(x, -inf)});
    }
  }
  uint32_t s = 12345;
  for (int i = 0; i < 200000; ++i) {
    s = s * 1664525u + 1013904223u;
    const double u = double(s) / 4294967296.0;
    xs.push_back(i % 2 ? (u - 0.5) * 2e4 : (u - 0.5) * 20);
  }
  for (double x : xs) {
    ASSERT_EQ(bits(sin_select(x)), bits(mx::sin_d(x))) << x;
  }
  // The LFO's own inputs: phases in [0, 1) and the odd ones out.
  std::vector<float> phi = {0.0f, -0.0f, 0.25f, 0.5f, 0.75f, std::nextafter(1.0f, 0.0f), 1.0f, 2.0f, -0.25f};
  for (int i = 0; i < 100000; ++i) {
    s = s * 1664525u + 1013904223u;
    phi.push_back(float(s >> 8) / 16777216.0f);
  }
  // Then as an LFO sweeps them: runs of slowly rising phases, most of
  // whose parts lie in one quadrant (the modules take only its polynomial)
  // and some across a quadrant's edge, also with a NaN in a run.
  for (float inc : {1e-5f, 3e-4f, 0.011f}) {
    float p = 0.0f;
    for (int i = 0; i < 20000; ++i) {
      phi.push_back(p);
      p = advance(p, inc);
    }
  }
  phi.insert(phi.begin() + 3, std::nanf(""));
  std::vector<float> out(phi.size()), runs(phi.size());
  lfo_sines(phi.data(), out.data(), phi.size());
  // In runs of 128, as the kinds call it.
  for (size_t at = 0; at < phi.size(); at += 128) {
    lfo_sine_runs(phi.data() + at, runs.data() + at, std::min<size_t>(128, phi.size() - at));
  }
  for (size_t i = 0; i < phi.size(); ++i) {
    ASSERT_EQ(std::bit_cast<uint32_t>(out[i]), std::bit_cast<uint32_t>(lfo_sine(phi[i]))) << phi[i];
    ASSERT_EQ(std::bit_cast<uint32_t>(runs[i]), std::bit_cast<uint32_t>(lfo_sine(phi[i]))) << phi[i];
  }
}

}  // namespace
}  // namespace marbulon::dsp
