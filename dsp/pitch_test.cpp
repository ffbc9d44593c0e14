// Pitch Shift and Pitch Correct (src/pitchshift.cpp, pitchcorrect.cpp),
// measured from outside through the module functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <bit>
#include <complex>
#include <cstring>
#include <vector>

#include "dsp/effect.h"
#include "dsp/src/pitch.h"
#include "dsp/testkit.h"

namespace marbulon::dsp {
namespace {

using testkit::Fx;
using testkit::impulse;
using testkit::noise;
using testkit::sine;
using testkit::Stereo;

testkit::NativeHost host;

double dft_mag(const std::vector<float>& x, size_t from, size_t to, double f, double fs) {
  std::complex<double> acc = 0;
  for (size_t n = from; n < to; ++n) {
    double w = 0.5 - 0.5 * std::cos(2 * M_PI * (n - from) / (to - from));  // Hann
    acc += w * x[n] * std::polar(1.0, -2 * M_PI * f * n / fs);
  }
  return std::abs(acc);
}

// The strongest frequency of x[from, to) between lo and hi Hz.
double peak_freq(const std::vector<float>& x, size_t from, size_t to, double lo, double hi, double fs) {
  double best = lo, best_m = -1;
  for (double f = lo; f <= hi; f += 1.0) {
    double m = dft_mag(x, from, to, f, fs);
    if (m > best_m) best_m = m, best = f;
  }
  // Golden-section refinement around the coarse peak.
  double a = best - 1, b = best + 1;
  const double g = (std::sqrt(5.0) - 1) / 2;
  for (int i = 0; i < 30; ++i) {
    double c = b - g * (b - a), d = a + g * (b - a);
    if (dft_mag(x, from, to, c, fs) > dft_mag(x, from, to, d, fs)) b = d; else a = c;
  }
  return (a + b) / 2;
}

double cents(double f, double ref) { return 1200 * std::log2(f / ref); }

// ----------------------------------------------------------- Pitch Shift

// The shifter over a run gives, frame for frame, the bits of its one-frame
// step: ratios that glide and jump, above and below unity, runs of every
// length up to the most, an odd one included.
TEST(PitchShift, ShifterRunsMatchFrameByFrame) {
  PitchShifter a(1920.0f), b(1920.0f);
  const Stereo in = noise(3000, 0.5f, 9);
  std::vector<float> ratio(in.l.size());
  for (size_t i = 0; i < ratio.size(); ++i)
    ratio[i] = i < 1000 ? 1.0f + 0.0009f * float(i) : (i < 2000 ? 0.5f : 1.0f + 0.37f * std::sin(0.01f * float(i)));
  std::vector<float> al(in.l.size()), ar(in.l.size()), bl(in.l.size()), br(in.l.size());
  for (size_t i = 0; i < in.l.size(); ++i) a.tick(in.l[i], in.r[i], ratio[i], al[i], ar[i]);
  size_t at = 0, len = 1;
  while (at < in.l.size()) {
    const size_t n = std::min({len, PitchShifter::kRun, in.l.size() - at});
    b.run(in.l.data() + at, in.r.data() + at, ratio.data() + at, n, bl.data() + at, br.data() + at);
    at += n;
    len = len % PitchShifter::kRun + 7;
  }
  auto bits = [](const std::vector<float>& v) {
    std::vector<uint32_t> o(v.size());
    std::memcpy(o.data(), v.data(), 4 * v.size());
    return o;
  };
  EXPECT_EQ(bits(al), bits(bl));
  EXPECT_EQ(bits(ar), bits(br));
  EXPECT_EQ(std::bit_cast<uint32_t>(a.phase), std::bit_cast<uint32_t>(b.phase));
}

TEST(PitchShift, NoShiftLeavesTheBufferUntouched) {
  Fx fx(host, "pitchshift", 48000);
  Stereo in = noise(5000);
  Stereo out = fx.run(in, 333);
  EXPECT_EQ(out.l, in.l);
  EXPECT_EQ(out.r, in.r);
}

TEST(PitchShift, ShiftsASineBySemitonesAndCents) {
  struct Case {
    float st, ct;
  };
  const Case cases[] = {{12, 0}, {-12, 0}, {7, 0}, {-5, 0}, {0, 50}, {3, -25}, {24, 0}};
  // 300 Hz fits whole cycles into half the 40 ms window, so the two taps meet
  // in phase and the output is one clean tone (other inputs beat a little).
  const double fs = 48000, f0 = 300;
  for (const auto& c : cases) {
    Fx fx(host, "pitchshift", fs, {{"semitones", c.st}, {"cents", c.ct}});
    Stereo out = fx.run(sine(48000, f0, fs), 1024);
    double want = f0 * std::pow(2.0, (c.st + c.ct / 100.0) / 12.0);
    double got = peak_freq(out.l, 9600, 48000, want - 30, want + 30, fs);
    EXPECT_NEAR(cents(got, want), 0.0, 3.0) << c.st << " st " << c.ct << " ct: " << got << " Hz";
  }
}

TEST(PitchShift, DelayIsHalfTheWindow) {
  // A ratio barely off 1 keeps the phase near 0: the output is the input
  // delayed by W/2 = 20 ms (960 samples at 48 kHz).
  Fx fx(host, "pitchshift", 48000, {{"cents", 1}});
  auto out = fx.run(impulse(4000)).l;
  size_t at = std::max_element(out.begin(), out.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); }) -
              out.begin();
  EXPECT_NEAR(double(at), 960.0, 1.0);
}

TEST(PitchShift, GlidesUnlessSettled) {
  // After a change the ratio glides with a 30 ms time constant; settle jumps.
  for (bool settle : {false, true}) {
    uint32_t h = host.create(testkit::kind_index("pitchshift"), 48000);
    host.set_param(h, 0, 12);
    if (settle) host.reset(h);  // the module's reset is reset + settle
    Stereo s = sine(48000, 300, 48000);
    host.run(h, s, 512);
    host.destroy(h);
    // From 40 to 80 ms the glide is still short of the octave.
    double early = peak_freq(s.l, 1920, 3840, 300, 800, 48000);
    if (settle) {
      EXPECT_NEAR(cents(early, 600), 0, 20);
    } else {
      EXPECT_LT(cents(early, 600), -60);
    }
  }
}

TEST(PitchShift, WildSemitonesActAsTheRangeEnd) {
  Stereo a = sine(6000, 200, 48000), b = a;
  Fx fa(host, "pitchshift", 48000, {{"semitones", 5000}});
  Fx fb(host, "pitchshift", 48000, {{"semitones", 24}});
  a = fa.run(a);
  b = fb.run(b);
  EXPECT_EQ(a.l, b.l);
}

// --------------------------------------------------------- Pitch Correct

struct CorrectResult {
  float detected, target, shift;
  double out_freq;
};

CorrectResult correct(double f_in, std::initializer_list<std::pair<const char*, float>> params,
                      double want_out) {
  const double fs = 48000;
  Fx fx(host, "pitchcorrect", fs, params);
  Stereo out = fx.run(sine(48000, f_in, fs, 0.4f), 512);
  CorrectResult r{host.meter(fx.h, 0), host.meter(fx.h, 1), host.meter(fx.h, 2), 0};
  r.out_freq = peak_freq(out.l, 14400, 48000, want_out - 30, want_out + 30, fs);
  return r;
}

double midi_hz(double m) { return 440 * std::pow(2.0, (m - 69) / 12); }

TEST(PitchCorrect, SnapsToTheNearestScaleNote) {
  struct Case {
    double f_in;
    float key, scale;
    double want_note;
  };
  const Case cases[] = {
      {450, 0, 0, 69},               // C major: 69.39 -> A
      {midi_hz(70.5), 0, 0, 71},     // between Bb (not in C major) and B
      {midi_hz(70.4), 0, 7, 70},     // chromatic: nearest semitone
      {midi_hz(66.3), 9, 9, 67},     // A minor pentatonic has no F#: E or G, G is nearer
      {midi_hz(61.4), 0, 0, 62},     // C# is out of C major: D is nearer than C
  };
  for (const auto& c : cases) {
    auto r = correct(c.f_in, {{"followSong", 0}, {"key", c.key}, {"scale", c.scale}}, midi_hz(c.want_note));
    double j = 69 + 12 * std::log2(c.f_in / 440);
    EXPECT_NEAR(r.detected, j, 0.05) << c.f_in;
    EXPECT_EQ(r.target, c.want_note) << c.f_in;
    EXPECT_NEAR(r.shift, c.want_note - j, 0.05) << c.f_in;
    // The shifter's two taps beat a little unless the tone fits its window.
    EXPECT_NEAR(cents(r.out_freq, midi_hz(c.want_note)), 0, 10) << c.f_in << " -> " << r.out_freq;
  }
}

TEST(PitchCorrect, FollowsTheSongKey) {
  // 69.58 lies between A and Bb: Bb is in D Phrygian, not in C major.
  const double f = midi_hz(69.58);
  host.set_key(14, 3);  // D (14 mod 12) Phrygian
  auto song = correct(f, {}, midi_hz(70));
  auto own = correct(f, {{"followSong", 0}}, midi_hz(70));  // own key: C minor has Bb too
  auto own_major = correct(f, {{"followSong", 0}, {"scale", 0}}, midi_hz(69));
  host.set_key(0, 12);  // a scale past the list acts as Blues (C Eb F F# G Bb)
  auto blues = correct(midi_hz(64.2), {}, midi_hz(65));
  host.set_key(0, 0);
  EXPECT_EQ(song.target, 70);
  EXPECT_EQ(own.target, 70);
  EXPECT_EQ(own_major.target, 69);
  EXPECT_EQ(blues.target, 65);
  EXPECT_NEAR(cents(song.out_freq, midi_hz(70)), 0, 10);
}

TEST(PitchCorrect, AmountZeroAndSilence) {
  // Amount 0: no shift, the output is the input 12.5 ms (W/2) late, exactly.
  Fx fx(host, "pitchcorrect", 48000, {{"amount", 0}});
  Stereo in = sine(6000, 450, 48000, 0.4f);
  Stereo out = fx.run(in, 256);
  for (size_t i = 600; i < 6000; ++i) ASSERT_EQ(out.l[i], in.l[i - 600]) << i;
  EXPECT_GT(host.meter(fx.h, 0), 69.0f);
  EXPECT_EQ(host.meter(fx.h, 2), 0.0f);

  Fx quiet(host, "pitchcorrect", 48000);
  Stereo s = quiet.run(Stereo(9600));
  EXPECT_EQ(host.meter(quiet.h, 0), 0.0f);
  EXPECT_EQ(host.meter(quiet.h, 1), 0.0f);
  EXPECT_EQ(testkit::peak_abs(s.l), 0.0);
}

TEST(PitchCorrect, InstantSpeedJumpsAtTheAnalysis) {
  Fx fx(host, "pitchcorrect", 48000, {{"speed", 0.5f}, {"followSong", 0}, {"scale", 0}});
  Stereo in = sine(24000, 450, 48000, 0.4f);
  float last = 0;
  int changes = 0;
  for (size_t at = 0; at < in.size(); ++at) {
    host.process(fx.h, in, at, 1);
    float s = host.meter(fx.h, 2);
    if (s != last) ++changes;
    last = s;
  }
  // The shift only moves on analysis frames (every 256 samples at 48 kHz) and
  // lands on the target at once.
  EXPECT_LE(changes, 24000 / 256 + 1);
  EXPECT_NEAR(last, 69 - (69 + 12 * std::log2(450.0 / 440)), 0.05);
}

}  // namespace
}  // namespace marbulon::dsp
