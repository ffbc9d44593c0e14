// The dynamics kinds measured from outside through the module functions:
// Compressor, Limiter, Gate, Transient Shaper, De-esser and Multiband
// Compressor (src/compressor.cpp, limiter.cpp, gate.cpp, transient.cpp,
// deesser.cpp, multiband.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "dsp/effect.h"
#include "dsp/testkit.h"

namespace marbulon::dsp {
namespace {

using testkit::Fx;
using testkit::impulse;
using testkit::impulse_response;
using testkit::noise;
using testkit::response_db;
using testkit::sine;
using testkit::Stereo;

testkit::NativeHost host;

// ------------------------------------------------------- Compressor

// Steady gain reduction for a constant level (a DC input is a constant peak).
double steady_gr(std::initializer_list<std::pair<const char*, float>> params, float level, float* out = nullptr) {
  Fx fx(host, "compressor", 48000, params);
  Stereo s(48000);
  std::fill(s.l.begin(), s.l.end(), level);
  std::fill(s.r.begin(), s.r.end(), level);
  s = fx.run(s, 4800);
  if (out) *out = s.l.back();
  return host.meter(fx.h, 0);
}

TEST(Compressor, GainReductionForInputLevels) {
  struct Case {
    float level_db, knee, want_gr;
  };
  const Case cases[] = {
      {-6, 6, -0.75f * 12},           // above the knee: slope × over
      {-15, 6, -0.75f * 3},           // exactly at the upper knee edge
      {-18, 6, -0.75f * 9 / 12},      // at the threshold: quadratic knee
      {-21, 6, 0},                    // lower knee edge
      {-30, 6, 0},                    // below
      {-12, 0, -0.75f * 6},           // hard knee
  };
  for (const auto& c : cases) {
    float level = std::pow(10.0f, c.level_db / 20);
    float out;
    double gr = steady_gr({{"knee", c.knee}}, level, &out);
    EXPECT_NEAR(gr, c.want_gr, 0.01) << c.level_db << " dB";
    EXPECT_NEAR(20 * std::log10(out / level), c.want_gr, 0.01);
  }
  // Ratio 20 and makeup: output = level + makeup + GR.
  float out;
  double gr = steady_gr({{"ratio", 20}, {"makeup", 6}, {"knee", 0}}, 1.0f, &out);
  EXPECT_NEAR(gr, -0.95 * 18, 0.01);
  EXPECT_NEAR(20 * std::log10(out), 6 - 0.95 * 18, 0.01);
}

TEST(Compressor, MixZeroIsTransparentAndSilenceGivesMakeup) {
  Stereo in = noise(5000, 0.9f);
  Fx dry(host, "compressor", 48000, {{"mix", 0}, {"threshold", -60}, {"makeup", 12}});
  EXPECT_EQ(dry.run(in).l, in.l);
  // After loud input then silence, the reduction returns to 0 and the gain
  // is the makeup gain alone.
  Fx fx(host, "compressor", 48000, {{"makeup", 6}});
  Stereo s = noise(96000, 0.9f);
  for (size_t i = 24000; i < s.size(); ++i) s.l[i] = s.r[i] = 1e-6f;
  s = fx.run(s, 1000);
  EXPECT_NEAR(s.l.back() / 1e-6f, std::pow(10.0f, 6.0f / 20), 1e-3);
  EXPECT_NEAR(host.meter(fx.h, 0), 0.0, 1e-3);
  EXPECT_EQ(host.meter(fx.h, 1), 0.0f);
}

TEST(Compressor, NeverLouderThanInputWithoutMakeup) {
  Fx fx(host, "compressor", 48000, {{"threshold", -40}, {"attack", 0.1f}});
  Stereo in = noise(10000, 1.0f);
  Stereo out = fx.run(in, 128);
  for (size_t i = 0; i < in.size(); ++i) ASSERT_LE(std::fabs(out.l[i]), std::fabs(in.l[i]) + 1e-7f);
}

// ------------------------------------------------------------ Limiter

TEST(Limiter, LatencyIsLookaheadMinusOne) {
  const std::pair<float, size_t> cases[] = {{48000, 143}, {44100, 131}, {8000, 23}, {384000, 1151}};
  for (auto [fs, want] : cases) {
    Fx fx(host, "limiter", fs);
    Stereo s = fx.run(impulse(2000, 0.1f), 256);
    size_t at = std::max_element(s.l.begin(), s.l.end()) - s.l.begin();
    EXPECT_EQ(at, want) << fs;
    EXPECT_FLOAT_EQ(s.l[at], 0.1f);
  }
}

TEST(Limiter, OutputNeverExceedsTheCeiling) {
  for (float ceiling : {-1.0f, -6.0f, -12.0f}) {
    Fx fx(host, "limiter", 48000, {{"ceiling", ceiling}, {"gain", 24}, {"release", 1}});
    Stereo s(20000);
    for (size_t i = 0; i < s.size(); ++i) s.l[i] = s.r[i] = (i / 50) % 2 ? 1.0f : -1.0f;  // full-scale square
    s = fx.run(s, 333);
    float ceil = std::pow(10.0f, ceiling / 20);
    EXPECT_LE(testkit::peak_abs(s.l), ceil * (1 + 1e-6));
    // It actually limits: the square leaves at the ceiling, gain reduction about −(24 − ceiling) dB.
    EXPECT_NEAR(testkit::peak_abs(s.l, 10000), ceil, ceil * 0.01);
    EXPECT_NEAR(host.meter(fx.h, 0), ceiling - 24, 0.5);
  }
}

TEST(Limiter, QuietSignalPassesDelayedAndResetClears) {
  Fx fx(host, "limiter", 48000);
  Stereo in = noise(4000, 0.5f);
  Stereo out = fx.run(in, 100);
  for (size_t i = 143; i < in.size(); ++i) ASSERT_FLOAT_EQ(out.l[i], in.l[i - 143]);
  EXPECT_EQ(host.meter(fx.h, 0), 0.0f);
  host.reset(fx.h);
  Stereo z = fx.run(Stereo(300));
  EXPECT_EQ(testkit::peak_abs(z.l), 0.0);
}

// --------------------------------------------------------------- Gate

TEST(Gate, ClosedGateAttenuatesByTheRange) {
  for (float range : {-80.0f, -40.0f, -12.0f}) {
    Fx fx(host, "gate", 48000, {{"range", range}, {"threshold", -20}});
    Stereo in = sine(4800, 440, 48000, 0.01f);  // −40 dB, below the threshold
    Stereo out = fx.run(in);
    EXPECT_NEAR(testkit::rms(out.l) / testkit::rms(in.l), std::pow(10.0, range / 20), 1e-4);
  }
}

TEST(Gate, OpensHoldsThenReleases) {
  Fx fx(host, "gate", 48000, {{"hold", 50}, {"release", 150}});
  Stereo s(96000);
  for (size_t i = 0; i < 4800; ++i) s.l[i] = s.r[i] = 0.5f;  // 100 ms burst
  for (size_t i = 4800; i < s.size(); ++i) s.l[i] = s.r[i] = 1e-3f;  // −60 dB, below −45
  s = fx.run(s, 480);
  // Open during the burst (after the 1 ms attack).
  EXPECT_NEAR(s.l[4000], 0.5f, 1e-4);
  // Still open within the hold (50 ms after the envelope fell).
  EXPECT_NEAR(s.l[4800 + 2000], 1e-3f, 1e-6);
  // Then falling with the release, and at the floor (−80 dB) in the end.
  EXPECT_LT(s.l[4800 + 2400 + 7200], 0.5e-3f);
  EXPECT_NEAR(s.l.back(), 1e-3f * 1e-4f, 1e-8);
}

TEST(Gate, HoldZeroClosesAtOnce) {
  Fx fx(host, "gate", 48000, {{"hold", 0}, {"release", 5}});
  Stereo s(4800);
  for (size_t i = 0; i < 480; ++i) s.l[i] = s.r[i] = 0.5f;
  for (size_t i = 480; i < s.size(); ++i) s.l[i] = s.r[i] = 1e-3f;
  s = fx.run(s);
  // Envelope falls below −45 dB within ~3 ms, then 5 ms release: after 40 ms, nearly closed.
  EXPECT_LT(s.l[480 + 1920], 1e-3f * 0.01f);
}

// -------------------------------------------------- Transient shaper

TEST(Transient, NeutralPassesAudio) {
  Fx fx(host, "transient", 48000);
  Stereo in = noise(5000);
  EXPECT_EQ(fx.run(in).l, in.l);
}

TEST(Transient, AttackBoostsOnsetsWithinItsClamp) {
  Fx fx(host, "transient", 48000, {{"attack", 100}});
  Stereo s(9600);
  for (size_t i = 0; i < s.size(); ++i) s.l[i] = s.r[i] = i < 4800 ? 0.01f : 0.1f;  // +20 dB step
  s = fx.run(s);
  double max_gain_db = -100;
  for (size_t i = 4800; i < s.size(); ++i) max_gain_db = std::max(max_gain_db, 20 * std::log10(s.l[i] / 0.1));
  EXPECT_GT(max_gain_db, 6);
  EXPECT_LE(max_gain_db, 18.01);
  // Sustain −100 % shortens a long decay: the tail is quieter than the input.
  Fx cut(host, "transient", 48000, {{"sustain", -100}});
  Stereo d(24000);
  for (size_t i = 0; i < d.size(); ++i) d.l[i] = d.r[i] = 0.5f * std::exp(-double(i) / 4800);
  Stereo out = cut.run(d);
  EXPECT_LT(out.l[12000], d.l[12000] * 0.5f);
  EXPECT_GE(out.l[12000], d.l[12000] * std::pow(10.0f, -24.0f / 20) * 0.999f);
}

// ---------------------------------------------------------- De-esser

TEST(Deesser, WholeSignalReductionSettlesAtTheMaximum) {
  Fx fx(host, "deesser", 48000, {{"mode", 1}, {"threshold", -40}});
  // A strong 10 kHz tone: detector envelope about 20 dB above the threshold.
  Stereo s = sine(24000, 10000, 48000, 0.2f);
  s = fx.run(s);
  EXPECT_NEAR(host.meter(fx.h, 0), -10.0, 0.05);
  EXPECT_EQ(host.meter(fx.h, 5), host.meter(fx.h, 0));
  EXPECT_NEAR(testkit::peak_abs(s.l, 20000) / 0.2, std::pow(10.0, -0.5), 0.01);
  // A low tone is left alone.
  Fx low(host, "deesser", 48000, {{"mode", 1}, {"threshold", -40}});
  Stereo t = low.run(sine(24000, 200, 48000, 0.2f));
  EXPECT_GT(host.meter(low.h, 0), -0.5);
}

TEST(Deesser, HighsOnlyCutsTheHighsAndListenHearsThem) {
  Fx fx(host, "deesser", 48000, {{"threshold", -40}});
  Stereo s = sine(24000, 10000, 48000, 0.2f);
  for (size_t i = 0; i < s.size(); ++i) s.l[i] = s.r[i] = s.l[i] + 0.2f * std::sin(2 * M_PI * 100 * i / 48000);
  Stereo out = fx.run(s);
  EXPECT_LT(host.meter(fx.h, 0), -5);
  // The low part survives: correlation with the 100 Hz part stays near 0.2.
  double lo = 0;
  for (size_t i = 12000; i < 24000; ++i) lo += out.l[i] * std::sin(2 * M_PI * 100 * i / 48000);
  EXPECT_NEAR(lo / 6000, 0.2, 0.01);
  Fx listen(host, "deesser", 48000, {{"listen", 1}});
  Stereo l = listen.run(sine(9600, 100, 48000, 0.5f));
  EXPECT_LT(testkit::peak_abs(l.l, 4800), 0.5 * 0.01);  // a 100 Hz tone is far below the 6.5 kHz high-pass
}

TEST(Deesser, EmptyBlockZeroesTheMeter) {
  Fx fx(host, "deesser", 48000, {{"mode", 1}, {"threshold", -40}});
  fx.run(sine(4800, 10000, 48000, 0.2f));
  EXPECT_LT(host.meter(fx.h, 0), -1);
  Stereo none;
  host.process(fx.h, none, 0, 0);
  EXPECT_EQ(host.meter(fx.h, 0), 0.0f);
}

// ------------------------------------------------ Multiband compressor

TEST(Multiband, NeutralBandsSumFlat) {
  auto h = impulse_response(host, "multiband", 48000, {{"lowRatio", 1}, {"midRatio", 1}, {"highRatio", 1}});
  for (double f : {30.0, 100.0, 200.0, 700.0, 3000.0, 8000.0, 18000.0})
    EXPECT_NEAR(response_db(h, f, 48000), 0.0, 0.02) << f;
  Fx dry(host, "multiband", 48000, {{"mix", 0}});
  Stereo in = noise(3000);
  EXPECT_EQ(dry.run(in).l, in.l);
}

TEST(Multiband, CompressesOnlyTheLoudBand) {
  Fx fx(host, "multiband", 48000);
  fx.run(sine(48000, 80, 48000, 0.5f));
  // 80 Hz at −6 dB into the low band: over ≈ 14 dB, slope −2/3.
  // The detector follows the instantaneous peak, so the smoothed reduction
  // ripples below the full slope × over.
  EXPECT_LT(host.meter(fx.h, 0), -7.5);
  EXPECT_GT(host.meter(fx.h, 0), -9.4);
  EXPECT_GT(host.meter(fx.h, 2), -0.1);
  EXPECT_EQ(host.meter(fx.h, 3), 0.0f);
  // Band gains act per band: +6 dB high gain lifts a 10 kHz tone by 6 dB.
  auto h = impulse_response(host, "multiband", 48000, {{"highGain", 6}, {"highRatio", 1}, {"midRatio", 1}, {"lowRatio", 1}});
  EXPECT_NEAR(response_db(h, 12000, 48000), 6.0, 0.1);
  EXPECT_NEAR(response_db(h, 60, 48000), 0.0, 0.1);
}

TEST(Multiband, MidHighSplitStaysAboveTheLowSplit) {
  // highX 1000 with lowX 800 is raised to 1200.
  auto a = impulse_response(host, "multiband", 48000, {{"lowX", 800}, {"highX", 1000}, {"highGain", 6}}, 8000);
  auto b = impulse_response(host, "multiband", 48000, {{"lowX", 800}, {"highX", 1200}, {"highGain", 6}}, 8000);
  EXPECT_EQ(a, b);
  auto c = impulse_response(host, "multiband", 48000, {{"lowX", 800}, {"highX", 1300}, {"highGain", 6}}, 8000);
  EXPECT_NE(a, c);
}

}  // namespace
}  // namespace marbulon::dsp
