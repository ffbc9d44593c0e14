/*
 * Judges the renderer by measuring what comes out. Synthetic takes are analysed, a copy of the
 * notes is edited and rendered, and the result is analysed again to compare pitch over time
 * ranges. Gain and mute are read straight from the samples, while psola and peakNear are called
 * directly with hand-made input.
 */
#include "internal/tune/pitch.h"

#include <gtest/gtest.h>

#include <cmath>

#include "internal/tune/testsignal.h"

namespace marbulon::tune {
namespace {

project::Tune tuneOf(std::vector<TuneNote> notes, std::vector<TuneNote> sounds = {}) {
  project::Tune t;
  t.Notes = std::move(notes);
  t.Sounds = std::move(sounds);
  return t;
}

// Median pitch of the voiced frames of [t0, t1) seconds.
double pitchOver(const Analysis& a, double t0, double t1) {
  // Unvoiced frames hold 0 and would drag the value down, so they are left out; the median then
  // shrugs off a few misread frames. With nothing voiced the result is 0, far from the pitches
  // expected below.
  std::vector<float> v;
  for (auto k = static_cast<size_t>(t0 / a.Hop); k < static_cast<size_t>(t1 / a.Hop) && k < a.MIDI.size(); ++k)
    if (a.MIDI[k] > 0) v.push_back(a.MIDI[k]);
  return v.empty() ? 0 : median(v);
}

TEST(RenderTune, ShiftMovesOneNoteOnly) {
  PCM take = testsignal::Take(testsignal::Phrase(), 2.6, 44100, 2);
  Analysis a = Analyze(take);
  ASSERT_EQ(a.Notes.size(), 3u);
  std::vector<TuneNote> notes = a.Notes;
  notes[1].Shift = 2;
  PCM out = RenderTune(take, tuneOf(notes), a);
  ASSERT_EQ(out.Rate, take.Rate);
  ASSERT_EQ(out.Channels, 2);
  ASSERT_EQ(out.Samples.size(), take.Samples.size());
  Analysis b = Analyze(out);
  const auto& n = a.Notes;
  // 50 ms is trimmed from both ends of the note to stay clear of the pitch ramps, which reach
  // about 20 ms inside it. The untouched neighbours are held to a tighter tolerance.
  EXPECT_NEAR(pitchOver(b, n[1].Start + 0.05, n[1].End - 0.05), n[1].Pitch + 2, 0.1);
  EXPECT_NEAR(pitchOver(b, n[0].Start + 0.05, n[0].End - 0.05), n[0].Pitch, 0.05);
  EXPECT_NEAR(pitchOver(b, n[2].Start + 0.05, n[2].End - 0.05), n[2].Pitch, 0.05);
  // The level is kept through the resynthesis.
  auto rms = [](const PCM& p, double t0, double t1) {
    double s = 0;
    int n = 0;
    // The take is stereo and interleaved, so 2 * i reads its first channel.
    for (auto i = static_cast<int64_t>(t0 * p.Rate); i < static_cast<int64_t>(t1 * p.Rate); ++i, ++n)
      s += p.Samples[2 * i] * p.Samples[2 * i];
    return std::sqrt(s / n);
  };
  EXPECT_NEAR(rms(out, 1.45, 1.75) / rms(take, 1.45, 1.75), 1.0, 0.15);
}

TEST(RenderTune, OctaveUpOnATone) {
  PCM tone = testsignal::Tone(220, 1.0, 22050);
  Analysis a = Analyze(tone);
  ASSERT_EQ(a.Notes.size(), 1u);
  std::vector<TuneNote> notes = a.Notes;
  notes[0].Shift = 12;
  Analysis b = Analyze(RenderTune(tone, tuneOf(notes), a));
  // 220 Hz is 57 on the MIDI scale; twelve semitones up gives 69, or 440 Hz.
  EXPECT_NEAR(pitchOver(b, 0.2, 0.8), 69.0, 0.1);
}

TEST(RenderTune, GainOnlyRampsAroundTheEdges) {
  const int64_t rate = 8000;
  PCM p{rate, 1, std::vector<float>(rate, 0.5f)};
  Analysis a = Analyze(p);  // a constant is unvoiced: no pitch work either way
  // Zeroing the frames leaves renderPitch no voiced run, while keeping the list non-empty, since
  // RenderTune returns a plain copy for an empty one.
  a.MIDI.assign(a.MIDI.size(), 0.0f);
  TuneNote n{.Start = 0.25, .End = 0.5, .Gain = -6};
  PCM out = RenderTune(p, tuneOf({n}), a);
  const double g = std::pow(10.0, -6.0 / 20);
  // The input is 0.5 throughout, so dividing by it yields the applied factor itself.
  auto at = [&](double t) { return out.Samples[static_cast<size_t>(std::llround(t * rate))] / 0.5; };
  EXPECT_NEAR(at(0.2), 1, 1e-6);
  EXPECT_NEAR(at(0.25), (1 + g) / 2, 1e-3);  // halfway down the 10 ms ramp
  // The ramp spans 0.245 to 0.255 s, so at 0.26 s the full factor of about 0.501 applies.
  EXPECT_NEAR(at(0.26), g, 1e-6);
  EXPECT_NEAR(at(0.49), g, 1e-6);
  EXPECT_NEAR(at(0.5), (1 + g) / 2, 1e-3);
  EXPECT_NEAR(at(0.6), 1, 1e-6);
}

TEST(RenderTune, MutedSoundAndUneditedTune) {
  PCM take = testsignal::Take(testsignal::Phrase(), 2.6, 22050);
  Analysis a = Analyze(take);
  auto sounds = Sounds(a);
  ASSERT_FALSE(sounds.empty());
  // Passing the detected notes and sounds back unchanged must return the very same samples, not
  // merely similar ones.
  EXPECT_EQ(RenderTune(take, tuneOf(a.Notes, sounds), a).Samples, take.Samples);
  sounds[0].Mute = true;
  PCM out = RenderTune(take, tuneOf(a.Notes, sounds), a);
  float peak = 0;
  // The mute's ramps end 5 ms inside the sound; between them the factor is exactly 0, hence the
  // exact comparison.
  for (auto i = static_cast<int64_t>((sounds[0].Start + 0.005) * 22050); i < (sounds[0].End - 0.005) * 22050; ++i)
    peak = std::max(peak, std::fabs(out.Samples[i]));
  EXPECT_EQ(peak, 0.0f);
}

TEST(Psola, TooFewMarksLeavesTheRangeAlone) {
  PCM tone = testsignal::Tone(100, 0.5, 8000);
  PCM out = tone;
  std::vector<float> m = mono(tone);
  // 80 samples is one period of 100 Hz at 8000 Hz. The first range, 200 samples, has room for
  // three marks at most, one short of what psola needs; the second, 2000 samples, has room for
  // about 25.
  Curves cv{[](double) { return 80.0; }, [](double) { return 2.0; }, [](double) { return true; }};
  psola(tone, out, m, 1000, 1200, cv);  // under three periods
  EXPECT_EQ(out.Samples, tone.Samples);
  psola(tone, out, m, 1000, 3000, cv);
  EXPECT_NE(out.Samples, tone.Samples);
}

TEST(PeakNear, TiesKeepTheEarlier) {
  std::vector<float> s{0, 1, 0, 1, -2, 0};
  EXPECT_EQ(peakNear(s, 2, 2, +1), 1);
  // By magnitude the -2 at index 4 wins, the last position the window covers.
  EXPECT_EQ(peakNear(s, 2, 2, 0), 4);
  EXPECT_EQ(peakNear(s, 9, 1, +1), 5);  // the centre is clamped into the signal
}

}  // namespace
}  // namespace marbulon::tune
