// The tone kinds measured from outside through the module functions: EQ
// (src/eq.cpp), Auto Filter (filter.cpp), Saturator (saturator.cpp) and
// Lo-Fi (lofi.cpp). The Curve EQ has curveeq_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "dsp/effect.h"
#include "dsp/testkit.h"

namespace marbulon::dsp {
namespace {

using testkit::Fx;
using testkit::impulse_response;
using testkit::noise;
using testkit::response_db;
using testkit::sine;
using testkit::Stereo;

testkit::NativeHost host;

// ------------------------------------------------------------------- EQ

TEST(Eq, DefaultsPassAudioBitForBit) {
  Fx fx(host, "eq", 48000);
  Stereo in = noise(3000);
  Stereo out = fx.run(in);
  EXPECT_EQ(out.l, in.l);
  EXPECT_EQ(out.r, in.r);
}

// Two or more bands run as two halves of the cascade side by side over
// long enough calls, one frame at a time otherwise: every count of bands
// gives the same bits in calls of any size.
TEST(Eq, EveryCountOfBandsGivesTheSameBitsAtAnyBlockSize) {
  Stereo in = noise(3000, 0.5f, 11);
  in.r = noise(3000, 0.5f, 12).l;
  using Set = std::initializer_list<std::pair<const char*, float>>;
  const Set sets[] = {{{"lowGain", 6}},
                      {{"lowGain", 6}, {"midGain", -4}},
                      {{"lowcut", 80}, {"midGain", -4}, {"highGain", 3}},
                      {{"lowcut", 80}, {"lowGain", 6}, {"midGain", -4}, {"highGain", 3}, {"output", -3}}};
  for (const Set& set : sets) {
    std::vector<Stereo> outs;
    for (size_t block : {1, 3, 4, 5, 128, 129, 3000}) {
      Fx fx(host, "eq", 48000, set);
      outs.push_back(fx.run(in, block));
    }
    for (size_t b = 1; b < outs.size(); ++b) {
      EXPECT_EQ(0, std::memcmp(outs[0].l.data(), outs[b].l.data(), 4 * in.l.size())) << set.size() << " #" << b;
      EXPECT_EQ(0, std::memcmp(outs[0].r.data(), outs[b].r.data(), 4 * in.r.size())) << set.size() << " #" << b;
    }
    EXPECT_NE(outs[0].l, in.l);
  }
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
    auto h = impulse_response(host, "eq", 48000, c.params);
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
  auto a = impulse_response(host, "eq", 8000, {{"highFreq", 16000}, {"highGain", 9}}, 4000);
  auto b = impulse_response(host, "eq", 8000, {{"highFreq", 3920}, {"highGain", 9}}, 4000);
  EXPECT_EQ(a, b);
  // midQ 0 acts as 0.05.
  auto q0 = impulse_response(host, "eq", 48000, {{"midQ", 0}, {"midGain", 6}}, 4000);
  auto q5 = impulse_response(host, "eq", 48000, {{"midQ", 0.05f}, {"midGain", 6}}, 4000);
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
    auto h = impulse_response(host, "filter", 48000, {{"type", c.type}, {"resonance", 0.7071f}});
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

}  // namespace
}  // namespace marbulon::dsp
