// The Utility kind (src/utility.cpp) measured from outside through the
// module functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "dsp/effect.h"
#include "dsp/testkit.h"

namespace marbulon::dsp {
namespace {

using testkit::Fx;
using testkit::noise;
using testkit::Stereo;

testkit::NativeHost host;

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

// A pan that glides moves the pan law at every frame: left falls and right
// rises from each frame to the next, and the glide ends where a settled
// hard-right pan is.
TEST(Utility, PanGlidesFrameByFrame) {
  uint32_t h = create(10, 48000);
  set_param(h, 1, 1);
  Stereo s(4800);
  std::fill(s.l.begin(), s.l.end(), 0.5f);
  std::fill(s.r.begin(), s.r.end(), 0.5f);
  host.run(h, s, 128);
  for (size_t i = 0; i + 1 < 1000; ++i) {
    ASSERT_LT(s.l[i + 1], s.l[i]) << i;
    ASSERT_GT(s.r[i + 1], s.r[i]) << i;
  }
  EXPECT_NEAR(s.l[4799], 0.0f, 0.01f);
  EXPECT_NEAR(s.r[4799], std::sqrt(2.0f) * 0.5f, 0.01f);
  destroy(h);
}

}  // namespace
}  // namespace marbulon::dsp
