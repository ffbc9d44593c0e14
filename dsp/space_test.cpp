// The space kinds measured from outside through the module functions:
// Delay and Tempo Delay (src/delay.cpp) and Reverb (reverb.cpp).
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
using testkit::Stereo;

testkit::NativeHost host;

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

}  // namespace
}  // namespace marbulon::dsp
