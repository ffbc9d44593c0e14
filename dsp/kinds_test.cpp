// Behaviour of each kind, measured from outside through the module functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "dsp/effect.h"
#include "dsp/testkit.h"

namespace marbulon::dsp {
namespace {

using testkit::Fx;
using testkit::impulse;
using testkit::noise;
using testkit::response_db;
using testkit::sine;
using testkit::Stereo;

testkit::NativeHost host;

std::vector<float> ir(const char* id, float fs, std::initializer_list<std::pair<const char*, float>> params,
                      size_t n = 32768) {
  Fx fx(host, id, fs, params);
  return fx.run(impulse(n)).l;
}

// ------------------------------------------------------------------- EQ

TEST(Eq, DefaultsPassAudioBitForBit) {
  Fx fx(host, "eq", 48000);
  Stereo in = noise(3000);
  Stereo out = fx.run(in);
  EXPECT_EQ(out.l, in.l);
  EXPECT_EQ(out.r, in.r);
}

TEST(Eq, BandResponses) {
  struct Case {
    std::initializer_list<std::pair<const char*, float>> params;
    double f, want_db, tol;
  };
  const Case cases[] = {
      {{{"lowGain", 12}}, 20, 12, 0.5},           // low shelf plateau
      {{{"lowGain", 12}}, 10000, 0, 0.1},         // far above the shelf
      {{{"midGain", -9}}, 1000, -9, 0.05},        // peak centre
      {{{"midGain", -9}}, 20000, 0, 0.3},
      {{{"midGain", 6}, {"midQ", 4}, {"midFreq", 3000}}, 3000, 6, 0.05},
      {{{"highGain", 6}}, 20000, 6, 0.5},         // high shelf plateau
      {{{"highGain", 6}}, 100, 0, 0.05},
      {{{"lowcut", 200}}, 200, -3.01, 0.1},       // Butterworth-like corner
      {{{"lowcut", 200}}, 50, -24.1, 0.5},        // 12 dB per octave below
      {{{"lowcut", 200}}, 5000, 0, 0.05},
      {{{"output", -6.0206f}}, 1000, -6.0206, 0.01},
  };
  for (const auto& c : cases) {
    auto h = ir("eq", 48000, c.params);
    EXPECT_NEAR(response_db(h, c.f, 48000), c.want_db, c.tol) << "at " << c.f << " Hz";
  }
}

TEST(Eq, ActivationThresholdsAreStrict) {
  Stereo in = noise(2000);
  auto run = [&](const char* name, float v) {
    Fx fx(host, "eq", 48000, {{name, v}});
    return fx.run(in).l;
  };
  EXPECT_EQ(run("lowcut", 20.5f), in.l);
  EXPECT_NE(run("lowcut", 20.6f), in.l);
  EXPECT_EQ(run("midGain", 0.01f), in.l);
  EXPECT_NE(run("midGain", 0.011f), in.l);
  EXPECT_EQ(run("highGain", -0.01f), in.l);
  EXPECT_NE(run("lowGain", -0.011f), in.l);
}

TEST(Eq, OutputGainGlidesUnlessSettled) {
  uint32_t h = create(0, 48000);
  set_param(h, 8, -6.0206f);
  Stereo s(4800);
  std::fill(s.l.begin(), s.l.end(), 1.0f);
  std::fill(s.r.begin(), s.r.end(), 1.0f);
  host.run(h, s, 4800);
  EXPECT_GT(s.l[0], 0.99f);
  EXPECT_NEAR(s.l[959], 0.5f + 0.5f * std::exp(-1.0f), 0.01f);  // one time constant (20 ms)
  reset(h);  // reset + settle
  set_param(h, 8, -12.0412f);
  reset(h);
  Stereo t(16);
  std::fill(t.l.begin(), t.l.end(), 1.0f);
  host.run(h, t, 16);
  EXPECT_NEAR(t.l[0], 0.25f, 1e-5f);
  destroy(h);
}

TEST(Eq, FrequenciesAreClampedToTheRate) {
  // highFreq 16000 at 8 kHz designs at 3920 Hz: the same as asking for 3920.
  auto a = ir("eq", 8000, {{"highFreq", 16000}, {"highGain", 9}}, 4000);
  auto b = ir("eq", 8000, {{"highFreq", 3920}, {"highGain", 9}}, 4000);
  EXPECT_EQ(a, b);
  // midQ 0 acts as 0.05.
  auto q0 = ir("eq", 48000, {{"midQ", 0}, {"midGain", 6}}, 4000);
  auto q5 = ir("eq", 48000, {{"midQ", 0.05f}, {"midGain", 6}}, 4000);
  EXPECT_EQ(q0, q5);
}

TEST(Eq, InactiveBandKeepsItsMemory) {
  // A band switched off for a block and on again resumes with its old state:
  // the result equals a run where the off block bypassed the band entirely.
  uint32_t h = create(0, 48000);
  set_param(h, 4, 9);  // mid +9 dB
  reset(h);
  Stereo s = noise(3000);
  host.process(h, s, 0, 1000);
  Stereo probe = s;
  set_param(h, 4, 0);
  host.process(h, s, 1000, 1000);
  for (size_t i = 1000; i < 2000; ++i) ASSERT_EQ(s.l[i], probe.l[i]);  // passes unchanged
  set_param(h, 4, 9);
  host.process(h, s, 2000, 1000);
  destroy(h);
  // Reference: the band's state after frame 999 continued directly at frame 2000.
  uint32_t g = create(0, 48000);
  set_param(g, 4, 9);
  reset(g);
  Stereo t = noise(3000);
  Stereo joined(2000);
  std::copy(t.l.begin(), t.l.begin() + 1000, joined.l.begin());
  std::copy(t.r.begin(), t.r.begin() + 1000, joined.r.begin());
  std::copy(t.l.begin() + 2000, t.l.end(), joined.l.begin() + 1000);
  std::copy(t.r.begin() + 2000, t.r.end(), joined.r.begin() + 1000);
  host.run(g, joined, 1000);
  destroy(g);
  for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(s.l[2000 + i], joined.l[1000 + i]) << i;
}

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
  auto h = ir("multiband", 48000, {{"lowRatio", 1}, {"midRatio", 1}, {"highRatio", 1}});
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
  auto h = ir("multiband", 48000, {{"highGain", 6}, {"highRatio", 1}, {"midRatio", 1}, {"lowRatio", 1}});
  EXPECT_NEAR(response_db(h, 12000, 48000), 6.0, 0.1);
  EXPECT_NEAR(response_db(h, 60, 48000), 0.0, 0.1);
}

TEST(Multiband, MidHighSplitStaysAboveTheLowSplit) {
  // highX 1000 with lowX 800 is raised to 1200.
  auto a = ir("multiband", 48000, {{"lowX", 800}, {"highX", 1000}, {"highGain", 6}}, 8000);
  auto b = ir("multiband", 48000, {{"lowX", 800}, {"highX", 1200}, {"highGain", 6}}, 8000);
  EXPECT_EQ(a, b);
  auto c = ir("multiband", 48000, {{"lowX", 800}, {"highX", 1300}, {"highGain", 6}}, 8000);
  EXPECT_NE(a, c);
}

// ------------------------------------------------------- Delay kinds

size_t first_peak(const std::vector<float>& v, size_t from) {
  size_t best = from;
  for (size_t i = from; i < v.size(); ++i)
    if (std::fabs(v[i]) > std::fabs(v[best])) best = i;
  return best;
}

TEST(Delay, DefaultEchoTimeAndLevel) {
  Fx fx(host, "delay", 48000);
  Stereo s = fx.run(impulse(40000), 1000);
  EXPECT_FLOAT_EQ(s.l[0], 0.75f);  // dry share
  EXPECT_EQ(first_peak(s.l, 1), 18000u);
  // 375 · 0.001 · fs in single precision is 18000.002 frames, read with interpolation.
  EXPECT_NEAR(s.l[18000], 0.25f, 0.25f * 0.003f);
  // The second repeat is filtered and scaled by 0.35.
  size_t second = first_peak(s.l, 18001);
  EXPECT_NEAR(double(second), 36000.0, 3.0);
  EXPECT_LT(std::fabs(s.l[second]), 0.25f * 0.35f);
  EXPECT_GT(std::fabs(s.l[second]), 0.25f * 0.35f * 0.3f);
}

TEST(Delay, SyncedTimeFollowsTheTempo) {
  set_tempo(120);
  Fx fx(host, "delay", 48000, {{"sync", 4}, {"feedback", 0}, {"mix", 1}});
  Stereo s = fx.run(impulse(30000), 1000);
  EXPECT_EQ(first_peak(s.l, 0), 24000u);  // a quarter at 120 bpm: 0.5 s
  host.set_tempo(60);
  // The echo glides to one second (60 ms glide): after 1 s it sits there.
  fx.run(Stereo(48000), 1000);
  Stereo t = fx.run(impulse(60000), 1000);
  EXPECT_EQ(first_peak(t.l, 0), 48000u);
  host.set_tempo(120);
  // 4 beats at 60 bpm is 4 s: held just under the 2.6 s line.
  host.set_tempo(60);
  Fx held(host, "delay", 8000, {{"sync", 7}, {"feedback", 0}, {"mix", 1}});
  Stereo u = held.run(impulse(24000), 4096);
  EXPECT_EQ(first_peak(u.l, 0), 20800u - 4u);
  host.set_tempo(120);
}

TEST(TempoDelay, DefaultsAndMultiplier) {
  Fx fx(host, "tdelay", 48000, {{"feedback", 0}, {"mix", 1}});
  Stereo s = fx.run(impulse(20000), 512);
  EXPECT_EQ(first_peak(s.l, 0), 12000u);  // 1/8 at 120 bpm
  EXPECT_EQ(first_peak(s.r, 0), 18000u);  // 1/8 dotted
  Fx m(host, "tdelay", 8000, {{"lsync", 12}, {"lmult", 20}, {"feedback", 0}, {"mix", 1}, {"link", 1}});
  Stereo t = m.run(impulse(70000), 4096);
  EXPECT_EQ(first_peak(t.l, 0), 64000u);  // 1 beat × 16 (20 held) at 120 bpm = 8 s
  EXPECT_EQ(first_peak(t.r, 0), 64000u);  // linked
}

TEST(Delay, PingPongAlternatesSides) {
  Fx fx(host, "delay", 48000, {{"pingpong", 1}, {"mix", 1}, {"feedback", 0.9f}, {"lowcut", 20}, {"highcut", 20000}});
  Stereo s(40000);
  s.r[0] = 1.0f;  // right input only
  s = fx.run(s, 1000);
  EXPECT_NEAR(s.l[18000], 0.5f, 0.5f * 0.003f);  // mono feed enters left at half level
  EXPECT_EQ(s.r[18000], 0.0f);
  size_t second = first_peak(s.r, 18001);
  EXPECT_NEAR(double(second), 36000.0, 3.0);
  EXPECT_LT(testkit::peak_abs(s.l, 30000, 40000), 1e-3);
}

TEST(Delay, FeedbackIsHeldAtItsHardLimit) {
  auto echo2 = [&](float fb) {
    Fx fx(host, "delay", 8000, {{"feedback", fb}, {"mix", 1}, {"time", 100}, {"lowcut", 20}, {"highcut", 20000}});
    Stereo s = fx.run(impulse(2000), 500);
    return testkit::peak_abs(s.l, 1500, 1700);
  };
  EXPECT_EQ(echo2(5.0f), echo2(0.97f));
  EXPECT_LT(echo2(0.95f), echo2(0.97f));
  EXPECT_EQ(echo2(-1.0f), 0.0);
}

// -------------------------------------------------------------- Reverb

TEST(Reverb, ImpulseArrivesAfterPredelayAndShortestComb) {
  Fx fx(host, "reverb", 44100, {{"predelay", 0}, {"mix", 1}});
  Stereo s = fx.run(impulse(3000));
  size_t first = 0;
  while (first < s.size() && s.l[first] == 0.0f) ++first;
  EXPECT_EQ(first, 1116u);
  Fx pre(host, "reverb", 48000, {{"predelay", 10}, {"mix", 1}});
  Stereo t = pre.run(impulse(3000));
  first = 0;
  while (first < t.size() && t.l[first] == 0.0f) ++first;
  EXPECT_EQ(first, 479u + 1215u);
}

TEST(Reverb, TailDecaysAndSizeLengthensIt) {
  auto decay_db_per_s = [&](float size) {
    Fx fx(host, "reverb", 16000, {{"size", size}, {"mix", 1}});
    Stereo s = fx.run(impulse(48000), 4000);
    double a = testkit::rms(s.l, 8000, 16000), b = testkit::rms(s.l, 24000, 32000);
    return 20 * std::log10(b / a);  // over one second
  };
  double small = decay_db_per_s(0.3f), large = decay_db_per_s(0.9f);
  EXPECT_LT(small, -20);
  EXPECT_LT(large, -3);
  EXPECT_GT(large, small + 10);
}

TEST(Reverb, ResetSilencesTheTail) {
  Fx fx(host, "reverb", 48000, {{"mix", 1}});
  fx.run(noise(8000));
  Stereo tail = fx.run(Stereo(2000));
  EXPECT_GT(testkit::peak_abs(tail.l), 1e-3);
  host.reset(fx.h);
  Stereo after = fx.run(Stereo(2000));
  EXPECT_EQ(testkit::peak_abs(after.l) + testkit::peak_abs(after.r), 0.0);
}

TEST(Reverb, WidthZeroIsMonoAndMixZeroIsDry) {
  Fx fx(host, "reverb", 48000, {{"width", 0}, {"mix", 1}});
  Stereo s = fx.run(noise(4000));
  EXPECT_EQ(s.l, s.r);
  Fx dry(host, "reverb", 48000, {{"mix", 0}});
  Stereo in = noise(4000);
  EXPECT_EQ(dry.run(in).l, in.l);
}

// ------------------------------------------------------- Auto Filter

TEST(AutoFilter, ResponsesByType) {
  struct Case {
    float type;
    double f, want, tol;
  };
  const Case cases[] = {
      {0, 100, 0, 0.1}, {0, 8000, -36, 2},                  // low-pass 1 kHz
      {1, 100, -40, 2}, {1, 10000, 0, 0.1},                 // high-pass
      {2, 1000, 0, 0.05}, {2, 100, -17.0, 0.3},             // band-pass, 0 dB peak
      {3.7f, 1000, -100, 60}, {3.7f, 100, 0, 0.1},          // notch (truncated type)
      {5, 8000, -36, 2},                                     // ≥ 4 falls back to low-pass
  };
  for (const auto& c : cases) {
    auto h = ir("filter", 48000, {{"type", c.type}, {"resonance", 0.7071f}});
    EXPECT_NEAR(response_db(h, c.f, 48000), c.want, c.tol) << "type " << c.type << " at " << c.f;
  }
  Fx dry(host, "filter", 48000, {{"mix", 0}, {"lfoRate", 3}, {"lfoDepth", 2}});
  Stereo in = noise(3000);
  EXPECT_EQ(dry.run(in).l, in.l);
}

TEST(AutoFilter, LfoSweepsTheCutoff) {
  // Depth 1 octave at 1 Hz around 1 kHz: a 1 kHz tone rises and falls in level.
  Fx fx(host, "filter", 48000, {{"lfoRate", 1}, {"lfoDepth", 1}, {"type", 2}, {"resonance", 4}});
  Stereo s = fx.run(sine(48000, 2000, 48000, 0.5f));
  double at_top = testkit::peak_abs(s.l, 11000, 13000);   // phase 0.25: cutoff 2 kHz
  double at_low = testkit::peak_abs(s.l, 35000, 37000);   // phase 0.75: cutoff 500 Hz
  EXPECT_NEAR(at_top, 0.5, 0.02);
  EXPECT_LT(at_low, 0.5 * 0.2);
}

// -------------------------------------------------------- Saturator

TEST(Saturator, CurvesAndCompensation) {
  // A constant input settles through the tone low-pass (unity at DC) on the curve's value.
  auto level = [&](float type, float drive, float v) {
    Fx fx(host, "saturator", 48000, {{"type", type}, {"drive", drive}, {"tone", 20000}});
    Stereo s(512);
    std::fill(s.l.begin(), s.l.end(), v);
    std::fill(s.r.begin(), s.r.end(), v);
    return fx.run(s).l.back();
  };
  const float tube = 0.94001484f;
  EXPECT_NEAR(level(1, 0, 2.0f), 1.0f, 1e-5f);
  EXPECT_NEAR(level(1, 0, -0.5f), -0.5f, 1e-5f);
  EXPECT_NEAR(level(0, 0, 2.0f), std::tanh(2.0f), 1e-5f);
  EXPECT_NEAR(level(2, 0, 2.0f), (std::tanh(2.25f) - 0.24491866f) / tube, 1e-5f);
  EXPECT_NEAR(level(2, 0, -2.0f), (std::tanh(-1.75f) - 0.24491866f) / tube, 1e-5f);
  EXPECT_NEAR(level(2, 0, 0.0f), 0.0f, 1e-6f);
  EXPECT_NEAR(level(7, 0, 0.5f), std::tanh(0.5f), 1e-5f);  // unknown type: soft
  // Drive 36 dB: a full-scale hard-clipped signal leaves near 1/22.7.
  double g = std::pow(10.0, 36.0 / 20);
  EXPECT_NEAR(level(1, 36, 1.0f), 1.0 / (1 + 0.35 * (g - 1)), 1e-4);
  // Drive 6 dB soft with output +6: compensation c = 1 + 0.35·(g − 1).
  double g6 = std::pow(10.0, 6.0 / 20);
  Fx fx(host, "saturator", 48000, {{"output", 6}, {"tone", 20000}});
  Stereo s(512);
  std::fill(s.l.begin(), s.l.end(), 0.1f);
  std::fill(s.r.begin(), s.r.end(), 0.1f);
  EXPECT_NEAR(fx.run(s).l.back(), std::tanh(0.1 * g6) * g6 / (1 + 0.35 * (g6 - 1)), 1e-5);
}

// ------------------------------------------------------------- Lo-Fi

TEST(Lofi, QuantisesAndHolds) {
  Fx fx(host, "lofi", 48000, {{"bits", 1}, {"tone", 20000}});
  Stereo in = noise(4800, 0.9f);
  Stereo out = fx.run(in);
  for (size_t i = 0; i < out.size(); ++i) {
    ASSERT_TRUE(out.l[i] == -1.0f || out.l[i] == 0.0f || out.l[i] == 1.0f) << out.l[i];
    // 12 kHz at 48 kHz: a value is held for 4 frames; the first is taken at
    // once (the phase starts at 1), the next when the phase reaches 1 again.
    size_t at = i < 3 ? 0 : i - (i + 1) % 4;
    float held = in.l[at];
    ASSERT_EQ(out.l[i], std::fabs(held) >= 0.5f ? std::copysign(1.0f, held) : 0.0f);
  }
  Fx fine(host, "lofi", 48000, {{"bits", 16}, {"rate", 48000}, {"tone", 20000}});
  Stereo f = fine.run(in);
  for (size_t i = 0; i < f.size(); ++i) ASSERT_NEAR(f.l[i], in.l[i], 0.5 / 32768 + 1e-7);
}

// ----------------------------------------------------------- Utility

TEST(Utility, PanWidthMonoGain) {
  Stereo in = noise(2000);
  {
    Fx fx(host, "utility", 48000);
    Stereo o = fx.run(in);
    for (size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(o.l[i], in.l[i], 1e-6f);
  }
  {
    Fx fx(host, "utility", 48000, {{"pan", 1}});
    Stereo o = fx.run(in);
    for (size_t i = 0; i < in.size(); ++i) {
      ASSERT_NEAR(o.l[i], 0.0f, 1e-6f);
      ASSERT_NEAR(o.r[i], std::sqrt(2.0f) * (in.l[i] + in.r[i]) * 0.5f - std::sqrt(2.0f) * 0.0f -
                              std::sqrt(2.0f) * (in.l[i] - in.r[i]) * 0.5f, 1e-5f);
    }
  }
  {
    Fx fx(host, "utility", 48000, {{"mono", 1}, {"width", 2}});
    Stereo o = fx.run(in);
    for (size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(o.l[i], (in.l[i] + in.r[i]) / 2, 1e-6f);
    EXPECT_EQ(o.l, o.r);
  }
  {
    Fx fx(host, "utility", 48000, {{"pan", 7}});  // clamped to hard right
    Fx ref(host, "utility", 48000, {{"pan", 1}});
    EXPECT_EQ(fx.run(in).l, ref.run(in).l);
  }
  // Gain +6 dB glides in over about 20 ms unless settled.
  uint32_t h = create(10, 48000);
  set_param(h, 0, 6.0206f);
  Stereo s(960);
  std::fill(s.l.begin(), s.l.end(), 0.5f);
  std::fill(s.r.begin(), s.r.end(), 0.5f);
  host.run(h, s, 960);
  EXPECT_LT(s.l[0], 0.51f);
  EXPECT_NEAR(s.l[959], 0.5f * (2 - std::exp(-1.0f)), 0.01f);
  destroy(h);
}

}  // namespace
}  // namespace marbulon::dsp
