// The partitioned convolver against a direct convolution, and the Curve EQ's
// curve rule, design and redesign timing.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <fstream>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "dsp/effect.h"
#include "dsp/src/curveeq.h"
#include "dsp/testkit.h"

namespace marbulon::dsp {
namespace {

using testkit::Fx;
using testkit::Stereo;

testkit::NativeHost host;

std::vector<float> random_taps(uint32_t seed) {
  Stereo n = testkit::noise(kFirTaps, 0.5f, seed);
  std::vector<float> t = n.l;
  for (uint32_t i = 0; i < kFirTaps; ++i) t[i] *= std::exp(-double(i) / 600);  // decaying, like a real filter
  return t;
}

std::vector<double> direct(const std::vector<float>& h, const std::vector<float>& x) {
  std::vector<double> y(x.size(), 0.0);
  for (size_t n = 0; n < x.size(); ++n)
    for (size_t k = 0; k < h.size() && k <= n; ++k) y[n] += double(h[k]) * x[n - k];
  return y;
}

TEST(Fft, MatchesADirectTransformAndInverts) {
  for (uint32_t n : {8u, 256u, 4096u}) {
    Stereo sig = testkit::noise(n, 1.0f, n);
    std::vector<float> a(2 * n);
    for (uint32_t i = 0; i < n; ++i) a[2 * i] = sig.l[i], a[2 * i + 1] = sig.r[i];
    std::vector<float> orig = a;
    fft_in_place(a.data(), n, false);
    double worst = 0;
    for (uint32_t k = 0; k < n; k += (n > 256 ? 97 : 1)) {
      std::complex<double> acc = 0;
      for (uint32_t i = 0; i < n; ++i)
        acc += std::complex<double>(orig[2 * i], orig[2 * i + 1]) * std::polar(1.0, -2 * M_PI * double(k) * i / n);
      worst = std::max(worst, std::abs(acc - std::complex<double>(a[2 * k], a[2 * k + 1])));
    }
    EXPECT_LT(worst, 2e-3 * std::sqrt(double(n))) << n;
    fft_in_place(a.data(), n, true);
    // The twiddles advance by multiplication, so error grows with n.
    for (uint32_t i = 0; i < 2 * n; ++i) ASSERT_NEAR(a[i] / n, orig[i], 1e-4) << n << " at " << i;
  }
}

// The convolver's planned transform gives the general one's bits.
TEST(Fft, PlanGivesTheSameBits) {
  Stereo sig = testkit::noise(kSpec, 1.0f, 3);
  for (bool inverse : {false, true}) {
    std::vector<float> a(2 * kSpec), b;
    for (uint32_t i = 0; i < kSpec; ++i) a[2 * i] = sig.l[i], a[2 * i + 1] = sig.r[i];
    b = a;
    fft_in_place(a.data(), kSpec, inverse);
    FftPlan<kSpec>(inverse).run(b.data());
    for (uint32_t i = 0; i < 2 * kSpec; ++i)
      ASSERT_EQ(std::bit_cast<uint32_t>(a[i]), std::bit_cast<uint32_t>(b[i])) << inverse << " at " << i;
  }
}

// Where the blocks fall changes no bit, through a crossfade too.
TEST(Convolver, BlockSizeChangesNoBit) {
  const auto ha = random_taps(7), hb = random_taps(8);
  const Stereo in = testkit::noise(3000, 0.5f, 10);
  auto render = [&](size_t block) {
    auto c = std::make_unique<Convolver>();
    c->build_filter(ha.data(), c->spare());
    c->install();
    Stereo s = in;
    for (size_t at = 0; at < s.size(); at += block) {
      const size_t n = std::min(block, s.size() - at);
      if (at <= 1000 && 1000 < at + n) {  // the new filter from frame 1000 on
        c->convolve(s.l.data() + at, s.r.data() + at, 1000 - at);
        c->build_filter(hb.data(), c->spare());
        c->swap_in();
        c->convolve(s.l.data() + 1000, s.r.data() + 1000, at + n - 1000);
        continue;
      }
      c->convolve(s.l.data() + at, s.r.data() + at, n);
    }
    return s;
  };
  const Stereo want = render(4096);
  for (size_t block : {1, 5, 19, 128, 300}) {
    const Stereo got = render(block);
    EXPECT_EQ(got.l, want.l) << block;
    EXPECT_EQ(got.r, want.r) << block;
  }
}

TEST(Convolver, EqualsDirectConvolutionAtAnyBlockSize) {
  const auto h = random_taps(3);
  Stereo in = testkit::noise(6000, 0.5f, 9);
  const auto want_l = direct(h, in.l), want_r = direct(h, in.r);
  for (size_t block : {1, 127, 128, 129, 4096}) {
    auto c = std::make_unique<Convolver>();
    c->build_filter(h.data(), c->spare());
    c->install();
    Stereo s = in;
    for (size_t at = 0; at < s.size(); at += block) {
      size_t n = std::min(block, s.size() - at);
      c->convolve(s.l.data() + at, s.r.data() + at, n);
    }
    double worst = 0;
    for (size_t i = 0; i < s.size(); ++i)
      worst = std::max({worst, std::fabs(s.l[i] - want_l[i]), std::fabs(s.r[i] - want_r[i])});
    EXPECT_LT(worst, 2e-5) << "block " << block;
    // Zero latency: the very first output sample is h[0] x[0].
    EXPECT_NEAR(s.l[0], h[0] * in.l[0], 1e-7);
  }
}

TEST(Convolver, ImpulseGivesEveryTapWithNoSeam) {
  const auto h = random_taps(5);
  auto c = std::make_unique<Convolver>();
  c->build_filter(h.data(), c->spare());
  c->install();
  std::vector<float> l(2600, 0.0f), r(2600, 0.0f);
  l[0] = r[0] = 1.0f;
  c->convolve(l.data(), r.data(), l.size());
  for (uint32_t k = 0; k < kFirTaps; ++k) ASSERT_NEAR(l[k], h[k], 1e-6) << k;
  for (size_t k = kFirTaps; k < l.size(); ++k) ASSERT_NEAR(l[k], 0.0f, 1e-6) << k;
}

TEST(Convolver, SwapInCrossfadesOver128Samples) {
  const auto ha = random_taps(11), hb = random_taps(12);
  Stereo in = testkit::noise(3000, 0.5f, 4);
  const auto ya = direct(ha, in.l), yb = direct(hb, in.l);
  for (size_t swap_at : {0, 700, 768}) {  // mid-block and on a block edge
    auto c = std::make_unique<Convolver>();
    c->build_filter(ha.data(), c->spare());
    c->install();
    Stereo s = in;
    c->convolve(s.l.data(), s.r.data(), swap_at);
    c->build_filter(hb.data(), c->spare());
    c->swap_in();
    c->convolve(s.l.data() + swap_at, s.r.data() + swap_at, s.size() - swap_at);
    for (size_t i = swap_at; i < s.size(); ++i) {
      size_t j = i - swap_at;
      double w = j < 128 ? (128.0 - j) / 128.0 : 0.0;
      double want = w * ya[i] + (1 - w) * yb[i];
      ASSERT_NEAR(s.l[i], want, 3e-5) << "swap at " << swap_at << ", sample " << j;
    }
    EXPECT_EQ(c->countdown(), 0u);
  }
}

TEST(Convolver, ClearDuringACrossfadeStillCompletesIt) {
  const auto ha = random_taps(1), hb = random_taps(2);
  auto c = std::make_unique<Convolver>();
  c->build_filter(ha.data(), c->spare());
  c->install();
  Stereo s = testkit::noise(500, 0.5f, 6);
  c->convolve(s.l.data(), s.r.data(), 300);
  c->build_filter(hb.data(), c->spare());
  c->swap_in();
  c->convolve(s.l.data() + 300, s.r.data() + 300, 50);
  c->clear_channels();
  EXPECT_EQ(c->countdown(), 78u);
  std::vector<float> l(200, 0.0f), r(200, 0.0f);
  c->convolve(l.data(), r.data(), 200);
  EXPECT_EQ(c->countdown(), 0u);
  for (float v : l) ASSERT_EQ(v, 0.0f);
}

// The unit impulse passes audio through without the sums; a filter that
// differs from it by one tap too small to change any sample runs them in
// full. Both must give the same bits, also across a not-finite sample and
// negative zeros, and after a real filter crossfades in (the windows were
// kept meanwhile).
TEST(Convolver, UnitImpulsePassThroughMatchesTheFullSums) {
  std::vector<float> unit(kFirTaps, 0.0f), near(kFirTaps, 0.0f);
  unit[0] = near[0] = 1.0f;
  near[kFirTaps - 1] = 1e-45f;  // the least subnormal
  const auto h = random_taps(21);
  // The swap comes a few blocks after the full sums stopped (fewer windows
  // waiting than the ring holds) and long after (the ring all windows).
  for (const size_t swap_at : {4800u, 7000u}) {
    SCOPED_TRACE(swap_at);
    auto fast = std::make_unique<Convolver>(), full = std::make_unique<Convolver>();
    fast->build_filter(unit.data(), fast->spare());
    fast->install();
    full->build_filter(near.data(), full->spare());
    full->install();
    Stereo in = testkit::noise(10000, 0.5f, 9);
    in.l[1000] = std::nanf("");
    in.r[2000] = INFINITY;
    // Negative zeros, alone in a run and among others, in vector steps and
    // in a run's scalar end: the sums give them as +0.
    // (After the windows are clean again, before the swap.)
    for (size_t i = 4400; i < 4700; i += 41) in.l[i] = -0.0f;
    for (size_t i = 4401; i < 4750; i += 3) in.r[i] = -0.0f;
    const Stereo dry = in;
    Stereo a = in, b = in;
    auto same = [](float x, float y) { return (std::isnan(x) && std::isnan(y)) || std::bit_cast<uint32_t>(x) == std::bit_cast<uint32_t>(y); };
    size_t at = 0;
    for (size_t step : {37u, 128u, 5u, 300u, 1u}) {  // runs that straddle block edges
      for (; at + step <= swap_at; at += step) {
        fast->convolve(a.l.data() + at, a.r.data() + at, step);
        full->convolve(b.l.data() + at, b.r.data() + at, step);
      }
    }
    fast->convolve(a.l.data() + at, a.r.data() + at, swap_at - at);
    full->convolve(b.l.data() + at, b.r.data() + at, swap_at - at);
    for (Convolver* c : {fast.get(), full.get()}) {
      c->build_filter(h.data(), c->spare());
      c->swap_in();
    }
    fast->convolve(a.l.data() + swap_at, a.r.data() + swap_at, a.size() - swap_at);
    full->convolve(b.l.data() + swap_at, b.r.data() + swap_at, b.size() - swap_at);
    // Where the input is 0, the near filter's least tap may still leave a
    // subnormal; the unit impulse's sums give +0 there.
    auto check = [&](const std::vector<float>& x, const std::vector<float>& y, const std::vector<float>& d) {
      for (size_t i = 0; i < x.size(); ++i) {
        if (d[i] == 0.0f && i < swap_at) {
          ASSERT_EQ(std::bit_cast<uint32_t>(x[i]), 0u) << i << ": " << x[i];
          ASSERT_LT(std::fabs(y[i]), 1e-38f) << i;  // subnormal at most
        } else {
          ASSERT_TRUE(same(x[i], y[i])) << i << ": " << x[i] << " vs " << y[i];
        }
      }
    };
    check(a.l, b.l, dry.l);
    check(a.r, b.r, dry.r);
    // Before the not-finite samples and before the swap, audio went through as it came.
    for (size_t i : {0u, 999u, 4500u, 6900u})
      if (i < swap_at) {
        EXPECT_EQ(a.l[i], dry.l[i]) << i;
      }
    EXPECT_EQ(a.r[1999], dry.r[1999]);
    EXPECT_EQ(a.r[4700], dry.r[4700]);
    EXPECT_TRUE(std::isnan(a.l[1000]));
    EXPECT_EQ(std::bit_cast<uint32_t>(a.l[4400]), 0u);
    EXPECT_EQ(std::bit_cast<uint32_t>(a.r[4749]), 0u);
    EXPECT_NE(a.l[9000], dry.l[9000]);  // the real filter took over
  }
}

// ---------------------------------------------------------------- curve

TEST(CurveEq, CurveRuleGoldenValues) {
  struct Case {
    bool sharp;
    float f, want;
  };
  const Case cases[] = {
      {false, 100, 6.13f}, {false, 500, 11.31f}, {false, 2000, 10.86f}, {false, 10000, 3.27f},
      {true, 100, 4.94f},  {true, 500, 9.87f},   {true, 2000, 9.22f},   {true, 10000, 2.78f},
      {false, 1000, 12},   {true, 20, 0},        {false, 20000, 0},     {false, 5, 0},
  };
  for (const auto& c : cases) {
    CurvePoint p[3] = {{20, 0, true}, {1000, 12, c.sharp}, {20000, 0, true}};
    EXPECT_NEAR(curve_gain_db(p, 3, c.f), c.want, 0.01) << c.f << (c.sharp ? " sharp" : " round");
  }
  // Equal neighbours hold their level whatever their shapes.
  CurvePoint level[4] = {{20, 0, true}, {200, 6, false}, {4000, 6, true}, {20000, -3, true}};
  for (float f : {200.0f, 300.0f, 1000.0f, 3999.0f}) EXPECT_NEAR(curve_gain_db(level, 4, f), 6, 1e-4) << f;
  // Two nodes at one frequency make a step.
  CurvePoint step[4] = {{20, 0, true}, {1000, -6, true}, {1000, 6, true}, {20000, 0, true}};
  EXPECT_NEAR(curve_gain_db(step, 4, 999), -6, 0.01);
  EXPECT_NEAR(curve_gain_db(step, 4, 1001), 6, 0.01);
  // Low and high rule outside 20 Hz .. 20 kHz.
  CurvePoint ends[2] = {{20, -5, true}, {20000, 7, true}};
  EXPECT_EQ(curve_gain_db(ends, 2, 3), -5);
  EXPECT_EQ(curve_gain_db(ends, 2, 23000), 7);
}

// The page draws the curve from the same table: each case's parameters
// (by name, the rest at the kind's defaults) through the effect's own
// point list and curve, against the gains in the table.
TEST(CurveEq, CurveMatchesThePagesTable) {
  std::ifstream in(std::string(MARBULON_TESTDATA) + "/curve_gain.json");
  ASSERT_TRUE(in) << "curve_gain.json";
  const nlohmann::json table = nlohmann::json::parse(in);
  const double tolerance = table.at("tolerance_db").get<double>();
  const DeviceKind& kind = DEVICE_KINDS[testkit::kind_index("curveeq")];
  ASSERT_EQ(kind.param_count, kCurveParams);
  ASSERT_GE(table.at("cases").size(), 1u);
  for (const auto& c : table.at("cases")) {
    const std::string name = c.at("name");
    float params[kCurveParams];
    for (uint32_t i = 0; i < kCurveParams; ++i) params[i] = kind.params[i].def;
    for (const auto& [key, value] : c.at("params").items()) {
      uint32_t i = 0;
      while (i < kCurveParams && key != kind.params[i].name) ++i;
      ASSERT_LT(i, kCurveParams) << name << ": no parameter " << key;
      params[i] = value.get<float>();
      ASSERT_EQ(double(params[i]), value.get<double>()) << name << ": " << key << " is not a float";
    }
    CurvePoint pts[kCurveNodes + 2];
    const uint32_t n = curve_points(params, pts);
    const auto& hz = c.at("hz");
    const auto& db = c.at("db");
    ASSERT_EQ(hz.size(), db.size()) << name;
    for (size_t k = 0; k < hz.size(); ++k)
      EXPECT_NEAR(curve_gain_db(pts, n, hz[k].get<double>()), db[k].get<double>(), tolerance)
          << name << " at " << hz[k].get<double>() << " Hz";
  }
}

// The designed filter's impulse response, after the instance has designed
// and finished its crossfade.
std::vector<float> curve_ir(std::initializer_list<std::pair<const char*, float>> params, float fs = 48000) {
  Fx fx(host, "curveeq", fs, params);
  fx.run(Stereo(1024), 1024);
  return fx.run(testkit::impulse(4096), 4096).l;
}

TEST(CurveEq, DefaultsAreAUnitImpulse) {
  Fx fx(host, "curveeq", 48000);
  Stereo in = testkit::noise(5000);
  EXPECT_EQ(fx.run(in, 100).l, in.l);
  EXPECT_EQ(host.meter(fx.h, 0), 0.0f);
}

TEST(CurveEq, DesignMatchesTheDrawnCurve) {
  for (float shape : {0.0f, 1.0f}) {
    auto h = curve_ir({{"n1on", 1}, {"n1g", 12}, {"n1s", shape}});
    CurvePoint p[3] = {{20, 0, true}, {1000, 12, shape < 0.5f}, {20000, 0, true}};
    for (double f : {100.0, 300.0, 500.0, 1000.0, 2000.0, 5000.0, 10000.0})
      EXPECT_NEAR(testkit::response_db(h, f, 48000), curve_gain_db(p, 3, float(f)), 0.25) << f << " shape " << shape;
    // Minimum phase: the energy sits at the start.
    double head = 0, all = 0;
    for (size_t i = 0; i < h.size(); ++i) (i < 256 ? head : all) += double(h[i]) * h[i];
    EXPECT_GT(head, 50 * all);
  }
  // Ends, output and a node below 20 Hz acting at 20 Hz, at another rate.
  auto e = curve_ir({{"low", -6}, {"high", 9}, {"output", 2}, {"n3on", 1}, {"n3f", 5}, {"n3g", -6}}, 44100);
  CurvePoint ep[3] = {{20, -6, true}, {20, -6, false}, {20000, 9, true}};
  for (double f : {30.0, 200.0, 2000.0})
    EXPECT_NEAR(testkit::response_db(e, f, 44100), curve_gain_db(ep, 3, float(f)) + 2, 0.6) << f;
  EXPECT_NEAR(testkit::response_db(e, 21000, 44100), 9 + 2, 0.3);
  auto g = curve_ir({{"output", 6}});
  EXPECT_NEAR(g[0], 1.9953f, 1e-3);
  for (size_t i = 1; i < g.size(); ++i) ASSERT_NEAR(g[i], 0.0f, 1e-4) << i;
}

TEST(CurveEq, FlatMeter) {
  Fx fx(host, "curveeq", 48000, {{"n2on", 1}});
  fx.run(Stereo(1024), 1024);
  EXPECT_EQ(host.meter(fx.h, 0), 0.0f);
  host.set_param(fx.h, fx.param("n2g"), 1e-4f);
  fx.run(Stereo(1024), 1024);
  EXPECT_EQ(host.meter(fx.h, 0), 1.0f);
}

TEST(CurveEq, RedesignWaitsFor512SamplesAndCrossfades) {
  // With 128-frame calls, a change made after a design is picked up at the
  // start of the 4th call; its first sample is still wholly the old filter.
  Fx fx(host, "curveeq", 48000);
  Stereo dc(128 * 8);
  std::fill(dc.l.begin(), dc.l.end(), 0.5f);
  dc.r = dc.l;
  host.set_param(fx.h, fx.param("output"), -6.0206f);
  Stereo s = dc;
  for (int call = 0; call < 8; ++call) {
    host.process(fx.h, s, call * 128, 128);
    EXPECT_EQ(host.meter(fx.h, 0), call < 3 ? 0.0f : 1.0f) << call;
  }
  for (size_t i = 0; i < 384; ++i) ASSERT_EQ(s.l[i], 0.5f) << i;
  EXPECT_EQ(s.l[384], 0.5f);
  EXPECT_NEAR(s.l[385], 0.5f - 0.25f / 128, 1e-4);
  EXPECT_NEAR(s.l[448], 0.375f, 1e-4);
  for (size_t i = 512; i < s.size(); ++i) ASSERT_NEAR(s.l[i], 0.25f, 1e-4) << i;
  // Setting a value it already has schedules nothing.
  host.set_param(fx.h, fx.param("output"), -6.0206f);
  Stereo more = dc;
  fx.host.run(fx.h, more, 128);
  for (float v : more.l) ASSERT_NEAR(v, 0.25f, 1e-4);
}

}  // namespace
}  // namespace marbulon::dsp

namespace marbulon::dsp {
namespace {

// In dsp.wasm a redesign must not grow memory: growing detaches the host's
// views of io in the middle of processing.
TEST(CurveEq, ModuleRedesignsWithoutGrowingMemory) {
  auto wasm = testkit::WasmHost::Load();
  ASSERT_TRUE(wasm);
  uint32_t kind = testkit::kind_index("curveeq");
  uint32_t h = wasm->create(kind, 48000);
  size_t pages = wasm->instance().Memory().size();
  Stereo s = testkit::noise(1536, 0.5f, 3);
  for (int round = 0; round < 2; ++round) {
    wasm->set_param(h, 3 + 3, 1);                     // n1on
    wasm->set_param(h, 3 + 1, round ? -4.0f : 7.0f);  // n1g
    wasm->process(h, s, 0, 512);                      // designs, starts the crossfade
    wasm->process(h, s, 512, 256);                    // finishes it
  }
  EXPECT_EQ(wasm->instance().Memory().size(), pages);
  EXPECT_EQ(wasm->meter(h, 0), 1.0f);  // the designs did run
  wasm->destroy(h);
}

}  // namespace
}  // namespace marbulon::dsp
