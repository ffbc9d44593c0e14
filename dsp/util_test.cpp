#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "dsp/src/lanes.h"
#include "dsp/src/mathx.h"
#include "dsp/src/util.h"
#include "dsp/testkit.h"

namespace marbulon::dsp {
namespace {

// Our own elementary functions against the platform's, in ulps of float.
int ulps(float a, float b) {
  if (a == b) return 0;
  int32_t ia, ib;
  std::memcpy(&ia, &a, 4);
  std::memcpy(&ib, &b, 4);
  if (ia < 0) ia = INT32_MIN - ia;
  if (ib < 0) ib = INT32_MIN - ib;
  int64_t d = int64_t(ia) - ib;
  return d < 0 ? int(-d) : int(d);
}

TEST(Math, AgreesWithTheHostLibrary) {
  struct Fn {
    const char* name;
    float (*ours)(float);
    double (*ref)(double);
    float lo, hi;
  };
  const Fn fns[] = {
      {"exp", mx::exp_f, [](double x) { return std::exp(x); }, -87, 88},
      {"log", mx::log_f, [](double x) { return std::log(x); }, 1e-30f, 1e30f},
      {"sin", mx::sin_f, [](double x) { return std::sin(x); }, -1000, 1000},
      {"cos", mx::cos_f, [](double x) { return std::cos(x); }, -1000, 1000},
      {"tanh", mx::tanh_f, [](double x) { return std::tanh(x); }, -12, 12},
      {"exp2", mx::exp2_f, [](double x) { return std::exp2(x); }, -100, 100},
      {"pow10", mx::pow10_f, [](double x) { return std::pow(10.0, x); }, -30, 30},
  };
  for (const auto& f : fns) {
    int worst = 0;
    for (int i = 0; i <= 20000; ++i) {
      float x = f.name == std::string("log") ? f.lo * std::pow(f.hi / f.lo, i / 20000.0f)
                                             : f.lo + (f.hi - f.lo) * (i / 20000.0f);
      float want = static_cast<float>(f.ref(x));
      float got = f.ours(x);
      // sin/cos near their zeros are judged in absolute terms.
      if ((f.name == std::string("sin") || f.name == std::string("cos")) && std::fabs(want) < 1e-3f) {
        ASSERT_NEAR(got, want, 1e-7f) << f.name << "(" << x << ")";
        continue;
      }
      worst = std::max(worst, ulps(got, want));
    }
    EXPECT_LE(worst, 1) << f.name;
  }
  EXPECT_EQ(mx::exp_f(0), 1.0f);
  EXPECT_EQ(mx::cos_f(0), 1.0f);
  EXPECT_EQ(mx::sin_f(0), 0.0f);
  EXPECT_EQ(mx::pow10_f(0), 1.0f);
  EXPECT_EQ(mx::log_f(1), 0.0f);
  EXPECT_EQ(mx::tanh_f(40), 1.0f);
  EXPECT_EQ(mx::tanh_f(-40), -1.0f);
  EXPECT_EQ(mx::exp_f(-200), 0.0f);
  EXPECT_EQ(mx::exp_f(200), INFINITY);
  EXPECT_EQ(mx::log_f(0), -INFINITY);
  EXPECT_TRUE(std::isnan(mx::log_f(-1)));
  EXPECT_NEAR(mx::log_f(1e-40f), std::log(1e-40), 1e-4);  // subnormal input
}

// The two-lane exp, log and cos give the bits of the scalar functions:
// across their range, at the reductions' rounding edges (x / ln 2 near
// ±0.5, quadrant edges, a truncation of a small negative), the range
// limits, zeros, infinities and NaN; the log over floats of every
// exponent, subnormals included.
TEST(Math, TwoLaneExpLogSinAndCosMatchTheScalarBits) {
  auto bits = [](double x) { return std::bit_cast<uint64_t>(x); };
  std::vector<double> xs = {0.0, -0.0, NAN, INFINITY, -INFINITY, 709.7, 709.70001, 709.69999, -745.0, -745.0001,
                            -744.9999, 1e-300, -1e-300, 0.5 * mx::kLn2Hi, -0.5 * mx::kLn2Hi, -0.3, -1e-9, 88.7, -103.9};
  // Where x / ln 2 lands on a half exactly, and the doubles around it.
  for (double m : {0.5, 1.5, -0.5, -1.5, 2.5, -2.5, 40.5, -40.5}) {
    double x = m / mx::kInvLn2;
    for (int k = 0; k < 20; ++k) x = std::nextafter(x, -INFINITY);
    for (int k = 0; k < 41; ++k, x = std::nextafter(x, INFINITY)) xs.push_back(x);
  }
  uint64_t seed = 12345;
  auto next = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return seed >> 11;
  };
  for (int i = 0; i < 20000; ++i) xs.push_back(-760.0 + 1480.0 * double(next()) / double(1ull << 53));
  for (int i = 0; i < 4000; ++i) xs.push_back(double(std::bit_cast<float>(uint32_t(next()))) * 1e-3);
  for (size_t i = 0; i + 1 < xs.size(); ++i) {
    const D2 y = exp_d2(D2{xs[i], xs[i + 1]});
    ASSERT_EQ(bits(y[0]), bits(mx::exp_d(xs[i]))) << xs[i];
    ASSERT_EQ(bits(y[1]), bits(mx::exp_d(xs[i + 1]))) << xs[i + 1];
  }
  // cos and sin over the quadrants' edges, the reduction's range limit and the
  // shifter's arguments (0 to 2 pi).
  std::vector<double> cs = {0.0, -0.0, NAN, INFINITY, -INFINITY, 1e9, -1e9, 999999999.9, 1e12, 6.2831855, -3.1415927};
  for (int q = -8; q <= 8; ++q) {
    double x = q * 0.78539816339744830962;
    for (int k = 0; k < 5; ++k) x = std::nextafter(x, -INFINITY);
    for (int k = 0; k < 11; ++k, x = std::nextafter(x, INFINITY)) cs.push_back(x);
  }
  for (int i = 0; i < 20000; ++i) cs.push_back(-50.0 + 100.0 * double(next()) / double(1ull << 53));
  for (int i = 0; i < 4000; ++i) cs.push_back(double(6.2831855f * (float(next() >> 29) / 16777216.0f)));
  for (size_t i = 0; i + 1 < cs.size(); ++i) {
    const D2 y = cos_d2(D2{cs[i], cs[i + 1]});
    ASSERT_EQ(bits(y[0]), bits(mx::cos_d(cs[i]))) << cs[i];
    ASSERT_EQ(bits(y[1]), bits(mx::cos_d(cs[i + 1]))) << cs[i + 1];
    const D2 s = sin_d2(D2{cs[i], cs[i + 1]});
    ASSERT_EQ(bits(s[0]), bits(mx::sin_d(cs[i]))) << cs[i];
    ASSERT_EQ(bits(s[1]), bits(mx::sin_d(cs[i + 1]))) << cs[i + 1];
  }
  std::vector<float> fs = {0.0f, -0.0f, NAN, INFINITY, -INFINITY, -1.0f, 1.0f, 1.4142135f, 1.4142137f, 0.70710677f,
                           1e-9f, 1e-45f, 3.4e38f};
  for (int i = 0; i < 40000; ++i) fs.push_back(std::bit_cast<float>(uint32_t(next())));
  for (size_t i = 0; i + 1 < fs.size(); ++i) {
    const D2 y = log_of_floats2(D2{fs[i], fs[i + 1]});
    ASSERT_EQ(bits(y[0]), bits(mx::log_d(fs[i]))) << fs[i];
    ASSERT_EQ(bits(y[1]), bits(mx::log_d(fs[i + 1]))) << fs[i + 1];
  }
  // The array forms, an odd count included.
  std::vector<float> a(fs.begin(), fs.begin() + 999), b = a;
  logs_f(a.data(), a.size());
  for (size_t i = 0; i < b.size(); ++i) ASSERT_EQ(std::bit_cast<uint32_t>(a[i]), std::bit_cast<uint32_t>(mx::log_f(b[i])));
  for (size_t i = 0; i < b.size(); ++i) a[i] = b[i] = float(xs[i]) * 0.1f;
  exps_f(a.data(), a.size());
  for (size_t i = 0; i < b.size(); ++i) ASSERT_EQ(std::bit_cast<uint32_t>(a[i]), std::bit_cast<uint32_t>(mx::exp_f(b[i])));
}

TEST(Math, RoundingMinMaxAndConversions) {
  EXPECT_EQ(mx::nearest_f(2.5f), 3.0f);
  EXPECT_EQ(mx::nearest_f(-2.5f), -3.0f);
  EXPECT_EQ(mx::nearest_f(0.49999997f), 0.0f);
  EXPECT_EQ(mx::nearest_f(-0.5f), -1.0f);
  EXPECT_EQ(mx::maxf(NAN, 2.0f), 2.0f);
  EXPECT_EQ(mx::maxf(2.0f, NAN), 2.0f);
  EXPECT_EQ(mx::minf(NAN, -1.0f), -1.0f);
  EXPECT_EQ(mx::clampf(NAN, 1.0f, 2.0f), 1.0f);
  EXPECT_EQ(mx::sat_u32(-5.0f), 0u);
  EXPECT_EQ(mx::sat_u32(NAN), 0u);
  EXPECT_EQ(mx::sat_u32(1e20f), 0xFFFFFFFFu);
  EXPECT_EQ(mx::sat_u32(7.9f), 7u);
  EXPECT_EQ(mx::sat_i32(-1e20f), INT32_MIN);
  EXPECT_EQ(mx::sat_i32(3.7f), 3);
}

TEST(Util, LevelsSmoothingAndFlush) {
  EXPECT_EQ(db_to_gain(0), 1.0f);
  EXPECT_NEAR(db_to_gain(-6.0206f), 0.5f, 1e-6f);
  EXPECT_NEAR(gain_to_db(0.1f), -20.0f, 1e-5f);
  EXPECT_NEAR(gain_to_db(1e-9f), -180.0f, 1e-3f);
  EXPECT_EQ(smoothing_coef(0, 48000), 1.0f);
  EXPECT_EQ(smoothing_coef(-1, 48000), 1.0f);
  EXPECT_NEAR(smoothing_coef(0.02f, 48000), 1 - std::exp(-1.0 / 960), 1e-7);
  EXPECT_EQ(pole_ms(0, 48000), 0.0f);
  EXPECT_NEAR(pole_ms(10, 48000), std::exp(-1.0 / 480), 1e-7);
  EXPECT_EQ(flush_denormal(1e-21f), 0.0f);
  EXPECT_EQ(flush_denormal(-1e-21f), 0.0f);
  EXPECT_EQ(flush_denormal(1e-20f), 1e-20f);
}

TEST(DelayLine, TapsAndReads) {
  EXPECT_EQ(DelayLine(0).size(), 4u);
  EXPECT_EQ(DelayLine(3).size(), 4u);
  DelayLine d(100);
  for (int i = 1; i <= 250; ++i) d.write(float(i));
  // After 250 writes the line holds the last 100 inputs.
  EXPECT_EQ(d.tap(1), 250.0f);
  EXPECT_EQ(d.read(1.0f), 250.0f);
  EXPECT_EQ(d.tap(100), 151.0f);  // the oldest, overwritten next
  EXPECT_EQ(d.read(0.25f), 250.0f);  // held at 1
  EXPECT_EQ(d.read(500.0f), d.tap(98));  // held at L − 2
  EXPECT_EQ(d.read(1.5f), 249.5f);
  uint32_t pos = d.pos();
  d.clear();
  EXPECT_EQ(d.pos(), pos);
  EXPECT_EQ(d.tap(1), 0.0f);
}

TEST(Biquad, DesignsClampAndKeepState) {
  Biquad a, b;
  a.lowpass(48000, 30000);
  b.lowpass(48000, 23520);
  EXPECT_EQ(a.b0, b.b0);
  EXPECT_EQ(a.a1, b.a1);
  a.highpass(48000, 2);
  b.highpass(48000, 10);
  EXPECT_EQ(a.b0, b.b0);
  EXPECT_EQ(a.a2, b.a2);
  // Zero gain: peak and shelves are the identity.
  for (int kind : {0, 1, 2}) {
    Biquad q;
    if (kind == 0) q.peak(48000, 1000, 0, 0);
    if (kind == 1) q.low_shelf(48000, 300, 0);
    if (kind == 2) q.high_shelf(48000, 3000, 0);
    EXPECT_NEAR(q.b0, 1.0f, 1e-6f);
    EXPECT_NEAR(q.b1, q.a1, 1e-6f);
    EXPECT_NEAR(q.b2, q.a2, 1e-6f);
    EXPECT_TRUE(q.active);
  }
  // A redesign keeps the memory.
  Biquad s;
  s.lowpass(48000, 1000);
  s.process(0, 1.0f);
  float s1 = s.s1[0];
  s.lowpass(48000, 2000);
  EXPECT_EQ(s.s1[0], s1);
}

// The section held in locals for a block's loop gives process()'s bits, on
// both channels, through a decay into the flushed range and after save().
TEST(Biquad, SectionInLocalsMatchesProcess) {
  Biquad a, b;
  a.peak(48000, 1200, 2, 9);
  b = a;
  uint32_t rng = 7;
  BiquadRegs q(b);
  for (int i = 0; i < 6000; ++i) {
    rng = rng * 1664525u + 1013904223u;
    // Noise for a while, then silence: the state decays to flushed zeros.
    const float x = i < 3000 ? float(int32_t(rng)) * 0x1p-31f : 0.0f;
    const float y = i % 3 ? -x : x;
    ASSERT_EQ(std::bit_cast<uint32_t>(q.left(x, 1e-20f)), std::bit_cast<uint32_t>(a.process(0, x))) << i;
    ASSERT_EQ(std::bit_cast<uint32_t>(q.right(y, 1e-20f)), std::bit_cast<uint32_t>(a.process(1, y))) << i;
    if (i == 2000) {
      q.save(b);
      q = BiquadRegs(b);
    }
  }
  q.save(b);
  for (int ch = 0; ch < 2; ++ch) {
    EXPECT_EQ(b.s1[ch], a.s1[ch]);
    EXPECT_EQ(b.s2[ch], a.s2[ch]);
  }
  EXPECT_EQ(a.s1[0], 0.0f);
}

TEST(Biquad, DesignByKind) {
  auto resp = [](uint8_t kind, float f, float q, float g, double at) {
    Biquad bq;
    Biquad::design(bq, kind, 48000, f, q, g);
    std::vector<float> h(16384);
    h[0] = bq.process(0, 1.0f);
    for (size_t i = 1; i < h.size(); ++i) h[i] = bq.process(0, 0.0f);
    return testkit::response_db(h, at, 48000);
  };
  EXPECT_NEAR(resp(0, 1000, 0.7071f, 0, 1000), -3.01, 0.05);
  EXPECT_NEAR(resp(1, 1000, 0.7071f, 0, 1000), -3.01, 0.05);
  EXPECT_NEAR(resp(2, 1000, 2, 0, 1000), 0.0, 0.01);
  EXPECT_LT(resp(3, 1000, 2, 0, 1000), -60);
  EXPECT_NEAR(resp(4, 1000, 2, 9, 1000), 9.0, 0.01);
  EXPECT_NEAR(resp(5, 200, 0.7071f, -6, 20), -6.0, 0.1);
  EXPECT_NEAR(resp(6, 5000, 0.7071f, 4, 20000), 4.0, 0.1);
  // Unknown kinds are low-passes; q is floored at 0.05; f clamped.
  Biquad a, b;
  Biquad::design(a, 7, 48000, 1000, 1, 0);
  Biquad::design(b, 0, 48000, 1000, 1, 0);
  EXPECT_EQ(a.b0, b.b0);
  Biquad::design(a, 255, 48000, 5, 0.001f, 0);
  Biquad::design(b, 0, 48000, 10, 0.05f, 0);
  EXPECT_EQ(a.b0, b.b0);
  EXPECT_EQ(a.a1, b.a1);
  // Zero gain: flat peak and shelves.
  for (uint8_t kind : {4, 5, 6}) {
    Biquad q;
    Biquad::design(q, kind, 48000, 1000, 0.8f, 0);
    EXPECT_NEAR(q.b0, 1.0f, 1e-6f);
    EXPECT_NEAR(q.b1, q.a1, 1e-6f);
    EXPECT_NEAR(q.b2, q.a2, 1e-6f);
  }
}

// The limiter finds its window minimum segment by segment instead of scanning
// the whole window every frame; a plain full-scan model must give the same bits.
TEST(Limiter, SlidingMinimumMatchesFullScan) {
  const float fs = 44100;
  const uint32_t L = 132;
  const float ceiling = -3, gain = 12, release = 20;
  testkit::Stereo in = testkit::noise(20000, 0.9f, 11);
  for (size_t i = 0; i < in.size(); ++i) {  // bursts, so the window minimum moves both ways
    float g = (i / 700) % 3 == 0 ? 1.0f : 0.05f;
    in.l[i] *= g;
    in.r[i] *= g * 0.5f;
  }
  // Model.
  std::vector<float> window(L + 1, 1.0f);
  size_t wpos = 0;
  DelayLine ll(L + 4), lr(L + 4);
  float G = 1.0f;
  std::vector<float> want(in.size());
  const size_t B = 512;
  for (size_t at = 0; at < in.size(); at += B) {
    float ceil = db_to_gain(ceiling), ing = db_to_gain(gain), rel = pole_ms(release, fs);
    float att = pole_ms(1000.0f * static_cast<float>(L) / fs / 3.0f, fs);
    for (size_t i = at; i < std::min(at + B, in.size()); ++i) {
      float l = in.l[i] * ing, r = in.r[i] * ing;
      float peak = mx::maxf(std::fabs(l), std::fabs(r));
      window[wpos] = peak > ceil ? ceil / peak : 1.0f;
      wpos = (wpos + 1) % (L + 1);
      float need = 1.0f;
      for (float w : window) need = mx::minf(need, w);
      float c = need < G ? att : rel;
      G = flush_denormal((1 - c) * need + c * G);
      ll.write(l);
      lr.write(r);
      want[i] = mx::clampf(ll.read(float(L)) * G, -ceil, ceil);
    }
  }
  testkit::NativeHost host;
  testkit::Fx fx(host, "limiter", fs, {{"ceiling", ceiling}, {"gain", gain}, {"release", release}});
  testkit::Stereo out = fx.run(in, B);
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(out.l[i], want[i]) << i;
}

}  // namespace
}  // namespace marbulon::dsp
