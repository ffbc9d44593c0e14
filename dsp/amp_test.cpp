// The guitar amp: its oversampler, tone stack and cabinets, and the kind
// measured from outside.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <vector>

#include "dsp/effect.h"
#include "dsp/src/amp.h"
#include "dsp/testkit.h"

namespace marbulon::dsp {
namespace {

using testkit::Fx;
using testkit::Stereo;

testkit::NativeHost host;

TEST(Amp, SoftClipCurve) {
  EXPECT_FLOAT_EQ(soft_clip(1), 28.0f / 36);
  EXPECT_FLOAT_EQ(soft_clip(2), 62.0f / 63);
  EXPECT_EQ(soft_clip(3), 1.0f);
  EXPECT_EQ(soft_clip(10), 1.0f);
  EXPECT_EQ(soft_clip(-3), -1.0f);
  EXPECT_EQ(soft_clip(-7), -1.0f);
  EXPECT_EQ(soft_clip(0), 0.0f);
  EXPECT_NEAR(soft_clip(2.9999f), 1.0f, 1e-6);
}

std::unique_ptr<Oversampler4x> designed() {
  auto os = std::make_unique<Oversampler4x>();
  os->design();
  return os;
}

TEST(Oversampler, TapsAndPhases) {
  auto os = designed();
  double sum = 0;
  for (float v : os->h) sum += v;
  EXPECT_NEAR(sum, 1.0, 1e-7);
  for (int n = 0; n < 112; ++n) ASSERT_EQ(os->h[n], os->h[111 - n]) << n;
  EXPECT_NEAR(os->h[55], 0.2435789, 1e-6);
  EXPECT_NEAR(os->h[0], -1.5663e-5, 1e-8);
  const double phase_sums[4] = {1.0000252, 0.9999747, 0.9999747, 1.0000252};
  for (int p = 0; p < 4; ++p) {
    double s = 0;
    for (float v : os->E[p]) s += v;
    EXPECT_NEAR(s, phase_sums[p], 2e-7) << p;
  }
}

TEST(Oversampler, IdentityChainDelaysBy27Samples) {
  auto os = designed();
  Oversampler4x::Channel ch;
  Oversampler4x::clear(ch);
  std::vector<float> y(80);
  for (size_t i = 0; i < y.size(); ++i) {
    float u[4];
    os->interpolate(ch, i == 0 ? 1.0f : 0.0f, u);
    y[i] = os->decimate(ch, u);
  }
  EXPECT_NEAR(y[27], 0.9674, 1e-4);
  EXPECT_NEAR(y[26], 0.0323, 1e-4);
  for (int k = 1; k <= 27; ++k) EXPECT_NEAR(y[27 - k], y[27 + k], 1e-7) << k;
  // A constant is kept (within the ripple).
  Oversampler4x::clear(ch);
  float u[4], last = 0;
  for (int i = 0; i < 200; ++i) {
    os->interpolate(ch, 1.0f, u);
    if (i >= 28) {
      for (float v : u) ASSERT_NEAR(v, 1.0f, 3e-5);
    }
    last = os->decimate(ch, u);
  }
  EXPECT_NEAR(last, 1.0f, 1e-6);
  // After a clear, zeros give exact zeros.
  Oversampler4x::clear(ch);
  for (int i = 0; i < 200; ++i) {
    os->interpolate(ch, 0.0f, u);
    ASSERT_EQ(os->decimate(ch, u), 0.0f);
  }
}

// The run forms give the one-frame calls' bits and leave the rings as they
// do, for runs of any length from any ring position.
TEST(Oversampler, RunsMatchFrameByFrame) {
  auto os = designed();
  Oversampler4x::Channel one, run;
  Oversampler4x::clear(one);
  Oversampler4x::clear(run);
  const Stereo in = testkit::noise(2000, 0.7f, 11);
  size_t at = 0;
  for (size_t n : {1, 3, 16, 17, 64, 5, 28, 63, 4, 20, 64, 64, 2}) {
    float u1[4 * Oversampler4x::kRun], ur[4 * Oversampler4x::kRun];
    float y1[Oversampler4x::kRun], yr[Oversampler4x::kRun];
    for (size_t i = 0; i < n; ++i) os->interpolate(one, in.l[at + i], u1 + 4 * i);
    os->interpolate_run(run, in.l.data() + at, n, ur);
    ASSERT_EQ(std::vector<float>(u1, u1 + 4 * n), std::vector<float>(ur, ur + 4 * n)) << n;
    // The decimator gets other samples than the interpolator's, so its
    // ring's older half matters too.
    float w[4 * Oversampler4x::kRun];
    for (size_t i = 0; i < 4 * n; ++i) w[i] = in.r[(at * 4 + i) % in.r.size()];
    for (size_t i = 0; i < n; ++i) y1[i] = os->decimate(one, w + 4 * i);
    os->decimate_run(run, w, n, yr);
    ASSERT_EQ(std::vector<float>(y1, y1 + n), std::vector<float>(yr, yr + n)) << n;
    ASSERT_EQ(one.ipos, run.ipos) << n;
    ASSERT_EQ(one.dpos, run.dpos) << n;
    ASSERT_EQ(std::vector<float>(one.interp, one.interp + 56), std::vector<float>(run.interp, run.interp + 56)) << n;
    ASSERT_EQ(std::vector<float>(one.dec, one.dec + 224), std::vector<float>(run.dec, run.dec + 224)) << n;
    at += n;
  }
}

double level(const std::vector<double>& x, double f_over_rate) {
  std::complex<double> acc = 0;
  for (size_t n = 0; n < x.size(); ++n) {
    double w = 0.5 - 0.5 * std::cos(2 * M_PI * n / x.size());
    acc += w * x[n] * std::polar(1.0, -2 * M_PI * f_over_rate * n);
  }
  return std::abs(acc) / x.size();
}

TEST(Oversampler, StopBandFromPointSixOfTheRate) {
  auto os = designed();
  // A tone at 0.7 fs made at the 4x rate mostly vanishes in the decimator.
  for (double f : {0.6, 0.7, 1.3, 1.9}) {  // in units of fs
    Oversampler4x::Channel ch;
    Oversampler4x::clear(ch);
    std::vector<double> out;
    for (int i = 0; i < 4000; ++i) {
      float w[4];
      for (int j = 0; j < 4; ++j) w[j] = static_cast<float>(std::sin(2 * M_PI * f / 4 * (4 * i + j)));
      float y = os->decimate(ch, w);
      if (i >= 200) out.push_back(y);
    }
    double peak = 0;
    for (double v : out) peak = std::max(peak, std::fabs(v));
    EXPECT_LT(20 * std::log10(peak), -75) << f << " fs";
  }
  // Interpolating a tone at 0.3 fs leaves its image at 0.7 fs 75 dB down.
  Oversampler4x::Channel ch;
  Oversampler4x::clear(ch);
  std::vector<double> up;
  for (int i = 0; i < 3000; ++i) {
    float u[4];
    os->interpolate(ch, static_cast<float>(std::sin(2 * M_PI * 0.3 * i)), u);
    if (i >= 100)
      for (float v : u) up.push_back(v);
  }
  EXPECT_LT(20 * std::log10(level(up, 0.7 / 4) / level(up, 0.3 / 4)), -75);
}

std::vector<float> tonecab_ir(float fs, float bass, float mid, float treble, float presence, float cab,
                              uint32_t* count = nullptr) {
  ToneCab tc;
  tc.design(fs, bass, mid, treble, presence, 700, cab);
  if (count) *count = tc.cab_count;
  std::vector<float> h(16384);
  for (size_t i = 0; i < h.size(); ++i) h[i] = tc.run(0, i == 0 ? 1.0f : 0.0f);
  return h;
}

TEST(ToneCab, NeutralToneWithoutCabinetIsIdentity) {
  ToneCab tc;
  tc.design(48000, 5, 5, 5, 5, 500, 0);
  EXPECT_EQ(tc.cab_count, 0u);
  Stereo n = testkit::noise(4000);
  for (size_t i = 0; i < n.size(); ++i) {
    ASSERT_EQ(tc.run(0, n.l[i]), n.l[i]);
    ASSERT_EQ(tc.run(1, n.r[i]), n.r[i]);
  }
}

TEST(ToneCab, ToneControlsReachTheirRange) {
  EXPECT_NEAR(testkit::response_db(tonecab_ir(48000, 10, 5, 5, 5, 0), 15, 48000), 12, 0.3);
  EXPECT_NEAR(testkit::response_db(tonecab_ir(48000, 0, 5, 5, 5, 0), 15, 48000), -12, 0.3);
  EXPECT_NEAR(testkit::response_db(tonecab_ir(48000, 5, 5, 5, 0, 0), 22000, 48000), -9, 0.3);
  EXPECT_NEAR(testkit::response_db(tonecab_ir(48000, 5, 10, 5, 5, 0), 700, 48000), 12, 0.05);
  EXPECT_NEAR(testkit::response_db(tonecab_ir(48000, 5, 5, 15, 5, 0), 22000, 48000), 12, 0.3);  // clamped
}

TEST(ToneCab, CabinetCorners) {
  struct Cab {
    float cab;
    uint32_t count;
    double hp, lp;
  };
  const Cab cabs[] = {{1, 6, 85, 6200}, {2, 6, 80, 5400}, {3, 6, 70, 4800}, {4, 7, 75, 5600}, {9, 7, 75, 5600}};
  for (const auto& c : cabs) {
    uint32_t count = 0;
    auto h = tonecab_ir(48000, 5, 5, 5, 5, c.cab, &count);
    EXPECT_EQ(count, c.count) << c.cab;
    double mid = testkit::response_db(h, 1000, 48000);
    EXPECT_NEAR(mid, 0, 4) << c.cab;
    // 12 dB per octave below the high-pass, 24 above the two low-passes.
    EXPECT_LT(testkit::response_db(h, c.hp / 4, 48000), mid - 18) << c.cab;
    EXPECT_GT(testkit::response_db(h, c.hp * 2, 48000), mid - 6) << c.cab;
    EXPECT_LT(testkit::response_db(h, c.lp * 2, 48000), mid - 15) << c.cab;
    EXPECT_LT(testkit::response_db(h, c.lp * 3.5, 48000), mid - 35) << c.cab;
  }
  uint32_t none = 9;
  tonecab_ir(48000, 5, 5, 5, 5, -2, &none);
  EXPECT_EQ(none, 0u);
  // Each cabinet's resonances stand out: the 4x12 vintage has +5 dB at
  // 110 Hz and -3 dB at 400 Hz.
  auto v = tonecab_ir(48000, 5, 5, 5, 5, 3);
  EXPECT_GT(testkit::response_db(v, 110, 48000) - testkit::response_db(v, 400, 48000), 6);
}

// ----------------------------------------------------------------- kind

TEST(AmpKind, SilenceStaysExactlySilentInEveryModelAndCabinet) {
  for (float model : {0, 1, 2, 3, 4})
    for (float cab : {0, 1, 2, 3, 4})
      for (float pedal : {0.0f, 6.0f}) {
        Fx fx(host, "amp", 48000, {{"model", model}, {"cab", cab}, {"pedal", pedal}, {"gain", 10}});
        Stereo s = fx.run(Stereo(2048));
        ASSERT_EQ(testkit::peak_abs(s.l) + testkit::peak_abs(s.r), 0.0) << model << " " << cab << " " << pedal;
        // And again after a signal and a reset.
        fx.run(testkit::noise(1024, 0.8f));
        host.reset(fx.h);
        s = fx.run(Stereo(1024));
        ASSERT_EQ(testkit::peak_abs(s.l) + testkit::peak_abs(s.r), 0.0) << model << " " << cab << " " << pedal;
      }
}

TEST(AmpKind, OutOfRangeChoicesAndLevels) {
  struct Case {
    const char* param;
    float wild, same_as;
  };
  const Case cases[] = {{"model", 7, 4},  {"model", -1, 0}, {"cab", 12, 4},   {"cab", -3, 0},
                        {"gain", 30, 10}, {"tight", -4, 0}, {"output", 90, 12}, {"gate", -95, -89.5f}};
  const Stereo in = testkit::noise(4000, 0.5f, 8);
  for (const auto& c : cases) {
    Fx a(host, "amp", 48000, {{c.param, c.wild}});
    Fx b(host, "amp", 48000, {{c.param, c.same_as}});
    EXPECT_EQ(a.run(in).l, b.run(in).l) << c.param << " " << c.wild;
  }
}

TEST(AmpKind, IdenticalChannelsAndTheMonoShortcut) {
  Stereo in = testkit::noise(3000, 0.5f, 2);
  in.r = in.l;
  Fx fx(host, "amp", 48000);
  Stereo out = fx.run(in, 1000);
  EXPECT_EQ(out.l, out.r);
  // A stereo passage followed by identical channels: the right channel's
  // tail goes on as it would in one long stereo block.
  Stereo mixed = testkit::noise(6000, 0.5f, 3);
  for (size_t i = 3000; i < 6000; ++i) mixed.r[i] = mixed.l[i] = 0.0f;
  for (size_t i = 4000; i < 6000; ++i) mixed.r[i] = mixed.l[i] = 0.3f * std::sin(i * 0.05f);
  Fx one(host, "amp", 48000), many(host, "amp", 48000);
  Stereo a = one.run(mixed, 6000), b = many.run(mixed, 500);
  EXPECT_EQ(a.l, b.l);
  EXPECT_EQ(a.r, b.r);
  EXPECT_NE(a.l[3010], a.r[3010]);  // the channels' tails differ right after the passage
}

// Different channels run through their two chains side by side; each
// channel must come out with the bits it gets alone, where both channels
// carry it and the one-chain shortcut runs. (With the gate off: the gate
// listens to both channels.)
TEST(AmpKind, EachChannelAsItsOwnChain) {
  auto check = [](std::initializer_list<std::pair<const char*, float>> set) {
    Stereo in = testkit::noise(4000, 0.5f, 4);
    in.r = testkit::noise(4000, 0.5f, 5).l;
    Stereo left = in, right = in;
    left.r = left.l;
    right.l = right.r;
    Fx both(host, "amp", 48000, set), l_only(host, "amp", 48000, set), r_only(host, "amp", 48000, set);
    Stereo out = both.run(in, 512), want_l = l_only.run(left, 512), want_r = r_only.run(right, 512);
    EXPECT_EQ(out.l, want_l.l) << set.size();
    EXPECT_EQ(out.r, want_r.r) << set.size();
    EXPECT_NE(out.l, out.r);
  };
  check({});
  check({{"model", 4}, {"pedal", 6}, {"cab", 1}, {"treble", 8}, {"gain", 9}});
}

// How the chain steps its stages and sections depends on how many frames a
// call brings (two at a time when there are enough, one at a time
// otherwise): every model and cabinet size, with and without the pedal, in
// stereo and in identical channels, gives the same bits in calls of any
// size.
TEST(AmpKind, EveryModelGivesTheSameBitsAtAnyBlockSize) {
  Stereo in = testkit::noise(2600, 0.7f, 6);
  in.r = testkit::noise(2600, 0.7f, 7).l;
  for (size_t i = 1800; i < 2600; ++i) in.r[i] = in.l[i];
  auto bits = [](const std::vector<float>& v) {
    std::vector<uint32_t> b(v.size());
    std::memcpy(b.data(), v.data(), v.size() * 4);
    return b;
  };
  // Cabinets of none, six and seven sections: the tone stack and cabinet
  // run in two halves when a call brings enough frames.
  for (float cab : {0, 2, 4})
    for (float model : {0, 1, 2, 3, 4})
      for (float pedal : {0.0f, 6.0f}) {
        std::vector<Stereo> outs;
        for (size_t block : {1, 2, 3, 4, 65, 128, 2600}) {
          Fx fx(host, "amp", 48000, {{"model", model}, {"pedal", pedal}, {"gain", 8}, {"cab", cab}});
          outs.push_back(fx.run(in, block));
        }
        for (size_t b = 1; b < outs.size(); ++b) {
          EXPECT_EQ(bits(outs[0].l), bits(outs[b].l)) << cab << " " << model << " " << pedal << " #" << b;
          EXPECT_EQ(bits(outs[0].r), bits(outs[b].r)) << cab << " " << model << " " << pedal << " #" << b;
        }
        EXPECT_NE(outs[0].l[1000], outs[0].r[1000]);
      }
}

TEST(AmpKind, LatencyIsTheOversamplersTwentySevenSamples) {
  Fx fx(host, "amp", 48000, {{"model", 0}, {"gain", 0}, {"cab", 0}, {"tight", 0}});
  auto h = fx.run(testkit::impulse(400, 0.01f)).l;
  size_t at = 0;
  for (size_t i = 0; i < h.size(); ++i)
    if (std::fabs(h[i]) > std::fabs(h[at])) at = i;
  EXPECT_GE(at, 27u);
  EXPECT_LE(at, 29u);
}

TEST(AmpKind, GateSilencesQuietInputWhenOn) {
  Stereo quiet = testkit::noise(48000, 0.003f, 5);  // about -50 dBFS
  Fx open(host, "amp", 48000), gated(host, "amp", 48000, {{"gate", -30}});
  Stereo a = open.run(quiet), b = gated.run(quiet);
  EXPECT_GT(testkit::rms(a.l, 24000), 1e-3);
  EXPECT_LT(testkit::rms(b.l, 24000), 0.02 * testkit::rms(a.l, 24000));  // closing over 120 ms
  // A loud start opens it; it holds for 100 ms after the level falls, then
  // closes over its 120 ms release.
  Stereo burst = quiet;
  for (size_t i = 0; i < 4800; ++i) burst.l[i] = burst.r[i] = 0.5f * std::sin(i * 0.06f);
  Fx g2(host, "amp", 48000, {{"gate", -30}});
  Stereo c = g2.run(burst);
  EXPECT_GT(testkit::rms(c.l, 4800 + 2400, 4800 + 4000), 1e-3);  // held open
  EXPECT_LT(testkit::rms(c.l, 40000), 0.1 * testkit::rms(a.l, 40000));  // closing
}

}  // namespace
}  // namespace marbulon::dsp
