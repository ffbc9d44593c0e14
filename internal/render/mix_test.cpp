/*
 * Checks the loudness and band measurement from the transform upwards, then the whole estimate
 * around it. Tone makes sine waves with a known answer; the lower tests feed them straight to fft
 * and BandProfile. The estimate tests build a small project with Song, its time map with Map, and
 * hand both to MixEstimator over a FakeRenderer, which reads back the MIDI file it gets and writes
 * a tone in its place. What the fake recorded then shows how often a render ran and with what
 * input. The fixture points TMPDIR at a private folder before an estimator runs, so leftovers can
 * be seen.
 */
#include "internal/render/mix.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>

#include "internal/base/run_testkit.h"
#include "internal/midi/song.h"
#include "internal/project/ops.h"
#include "internal/project/timemap.h"

namespace marbulon::render {
namespace {

namespace fs = std::filesystem;
using analysis::MixProfile;

// Samples are interleaved, frame by frame, with the same value on each channel: frame i of channel
// c sits at i * channels + c. The default of one channel lets tests index Samples by frame number
// directly.
PCM Tone(double hz, double amp, int64_t frames, int64_t rate = 22050, int64_t channels = 1) {
  PCM p;
  p.Rate = rate;
  p.Channels = channels;
  p.Samples.resize(static_cast<size_t>(frames * channels));
  for (int64_t i = 0; i < frames; i++)
    for (int64_t c = 0; c < channels; c++)
      p.Samples[i * channels + c] =
          static_cast<float>(amp * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / static_cast<double>(rate)));
  return p;
}

// Compares fft with the plain double sum over 64 points. The input is complex and has no symmetry
// to speak of, so a swapped index or a wrong sign in the exponent shows up in some bin; the minus
// sign in the sum fixes the direction as forward.
TEST(FFT, MatchesTheDirectTransform) {
  const size_t n = 64;
  std::vector<std::complex<double>> x(n);
  for (size_t i = 0; i < n; i++) x[i] = {std::sin(0.37 * static_cast<double>(i * i)), std::cos(1.3 * static_cast<double>(i))};
  auto y = x;
  fft(y);
  for (size_t k = 0; k < n; k++) {
    std::complex<double> want = 0;
    for (size_t i = 0; i < n; i++)
      want += x[i] * std::polar(1.0, -2 * std::numbers::pi * static_cast<double>(k * i) / static_cast<double>(n));
    EXPECT_NEAR(std::abs(y[k] - want), 0, 1e-9) << k;
  }
}

// One second at 22050 Hz holds five whole blocks of 4096 frames, 20480 in all, and the last 1570
// frames go unused. A bin is about 5.4 Hz wide, so these tones need not fall on a bin; the 20 dB
// margin leaves room for what the window spreads into other bands.
TEST(BandProfile, ToneLandsInItsBand) {
  struct Case {
    double hz;
    int band;
  } cases[] = {{100, 0}, {375, 1}, {1000, 2}, {4000, 3}, {9000, 4}};
  for (const auto& c : cases) {
    const MixProfile m = BandProfile(Tone(c.hz, 0.5, 22050), 0, 22050);
    EXPECT_FALSE(m.Estimated);
    for (int b = 0; b < analysis::BandCount; b++) {
      if (b == c.band) continue;
      EXPECT_GT(m.Bands[c.band] - m.Bands[b], 20) << c.hz << " Hz, band " << b;
    }
    // With nearly all the energy in one band, the total must agree with that band, which ties the
    // scale of Loudness to the scale of Bands.
    EXPECT_NEAR(m.Loudness, m.Bands[c.band], 0.1) << c.hz;
  }
}

TEST(BandProfile, LevelChannelsSilenceAndPartialBlocks) {
  const MixProfile quiet = BandProfile(Tone(1000, 0.1, 3 * 4096), 0, 3 * 4096);
  const MixProfile loud = BandProfile(Tone(1000, 0.2, 3 * 4096), 0, 3 * 4096);
  // Doubling the amplitude multiplies the energy by four, which is 10 * log10(4), about 6.02 dB.
  EXPECT_NEAR(loud.Loudness - quiet.Loudness, 20 * std::log10(2.0), 0.01);
  // Energy per second: the same tone over more blocks measures the same.
  const MixProfile longer = BandProfile(Tone(1000, 0.1, 9 * 4096), 0, 9 * 4096);
  EXPECT_NEAR(longer.Loudness, quiet.Loudness, 0.05);
  // Channels are averaged: the same tone on both of two channels is the tone.
  const MixProfile stereo = BandProfile(Tone(1000, 0.1, 3 * 4096, 22050, 2), 0, 3 * 4096);
  EXPECT_NEAR(stereo.Loudness, quiet.Loudness, 1e-9);

  // Zero amplitude gives exact zeros, so the floor must come out as exactly −120 and not as minus
  // infinity from a logarithm of zero.
  PCM silent = Tone(1000, 0, 3 * 4096);
  const MixProfile s = BandProfile(silent, 0, 3 * 4096);
  EXPECT_DOUBLE_EQ(s.Loudness, -120);
  for (double b : s.Bands) EXPECT_DOUBLE_EQ(b, -120);

  // A trailing partial block is left out, however loud.
  PCM tail = Tone(1000, 0.1, 4096 + 4000);
  // The loud part begins exactly where the second block would, at frame 4096, and is 4000 frames
  // long, 96 short of a block. If any of it were measured, the exact comparison with the single
  // quiet block would fail.
  for (int64_t i = 4096; i < tail.Frames(); i++) tail.Samples[i] = (i % 2) ? 0.9f : -0.9f;
  const MixProfile cut = BandProfile(tail, 0, tail.Frames());
  const MixProfile one = BandProfile(Tone(1000, 0.1, 4096), 0, 4096);
  EXPECT_EQ(cut, one);
  // Fewer frames than a block, or a range past the end: nothing measured.
  EXPECT_DOUBLE_EQ(BandProfile(Tone(1000, 0.5, 4000), 0, 4000).Loudness, -120);
  // An end of 1048576 is cut back to the 4096 frames that exist. The missing frames must neither
  // be read nor counted as time, since extra seconds would lower the energy per second.
  EXPECT_DOUBLE_EQ(BandProfile(Tone(1000, 0.5, 4096), 0, 1 << 20).Loudness, BandProfile(Tone(1000, 0.5, 4096), 0, 4096).Loudness);
}

// A stand-in synthesizer: records what it was given and writes a tone.
class FakeRenderer final : public Renderer {
 public:
  // Render is const in the interface, so whatever it records has to be mutable. Only the counter
  // is atomic; the other fields hold the latest call and are meant to be read after Mix has
  // returned.
  mutable std::atomic<int> calls{0};
  mutable std::string folder;
  mutable midi::Song song;
  mutable Options opts;
  mutable std::optional<std::chrono::steady_clock::time_point> deadline;
  std::string fail;       // non-empty: every render fails with this
  int64_t frames = 22050;  // of the tone written

  base::Status Check() const override { return {}; }
  std::string Describe() const override { return "fake"; }
  std::string Name() const override { return "fake"; }
  base::Status Render(const Context& ctx, const std::string& midiPath, const std::string& wavPath,
                      const Options& o) const override {
    // Counted before anything can fail, so failed renders show up in the count as well.
    calls++;
    folder = fs::path(midiPath).parent_path().string();
    opts = o;
    deadline = ctx.Deadline;
    // The MIDI file is parsed during the call because the estimator's folder is gone once Mix
    // returns; afterwards only this copy of the song can be examined.
    std::ifstream in(midiPath, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    auto s = midi::Read(bytes.str());
    if (!s) return base::Fail(s.error());
    song = *s;
    if (!fail.empty()) return base::Fail(fail);
    // The tone is stereo and uses the asked sample rate, but its length comes from frames and not
    // from the song. Tests can therefore make the file shorter than the range.
    return WriteWAV(wavPath, Tone(440, 0.3, frames, o.SampleRate, 2));
  }
};

// Note ticks count from the start of the clip, so a note at 2880 in a clip starting at 1920 sounds
// at 4800. The clip is 30720 ticks long, eight 4/4 bars at 960 ticks a beat.
project::Track Keys(std::vector<project::Note> notes, int64_t clipStart = 0) {
  project::Track t;
  t.ID = "k";
  t.Name = "keys";
  t.Role = "keys";
  t.Instrument = project::DefaultInstrument("keys");
  t.Mix.Volume = 1;
  project::Clip c;
  c.ID = "k-c";
  c.Start = clipStart;
  c.Len = 3840 * 8;
  c.Notes = std::move(notes);
  c.Origin = "human";
  t.Clips.push_back(c);
  return t;
}

// The fixed revision matters to tests that ask twice: the estimator keeps answers by revision, so
// a changed project needs a new Rev to be rendered again. At 120 BPM one 4/4 bar of 3840 ticks
// lasts two seconds.
project::Project Song(std::vector<project::Note> notes, int64_t clipStart = 0) {
  project::Project p = project::New("p");
  p.Rev = 5;
  p.TempoMap = std::vector<project::TempoEvent>{{0, 120, false}};
  p.MeterMap = std::vector<project::MeterEvent>{{0, 4, 4}};
  p.Tracks.push_back(Keys(std::move(notes), clipStart));
  return p;
}

project::TimeMap Map(const project::Project& p) {
  auto tm = project::NewTimeMap(p.TempoMap, p.MeterMap);
  EXPECT_TRUE(tm.has_value());
  return *tm;
}

// Temporary folders of the estimator go here, so the test sees every one.
class MixEstimate : public ::testing::Test {
 protected:
  // mkdtemp writes the final name into its argument, hence a local array and not a literal. The
  // old TMPDIR is kept as an optional so that TearDown can tell an unset variable from an empty
  // one.
  void SetUp() override {
    char tmpl[] = "/tmp/mix_test.XXXXXX";
    tmp_ = mkdtemp(tmpl);
    if (const char* old = std::getenv("TMPDIR")) oldTmp_ = old;
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (oldTmp_)
      setenv("TMPDIR", oldTmp_->c_str(), 1);
    else
      unsetenv("TMPDIR");
    fs::remove_all(tmp_);
  }
  bool TempEmpty() const { return fs::is_empty(tmp_); }
  std::string tmp_;
  std::optional<std::string> oldTmp_;
};

TEST_F(MixEstimate, MeasuresAndKeepsPerRevision) {
  auto fake = std::make_shared<FakeRenderer>();
  MixEstimator est(fake);
  project::Project p = Song({{0, 960, 60, 100, {}}, {1920, 960, 64, 100, {}}});
  const auto tm = Map(p);
  const MixProfile first = est.Mix(p, tm, 0, 3840);
  EXPECT_FALSE(first.Estimated);
  // Two seconds of range, one second of tone: the tone is what is measured
  // (through the file's 16 bits).
  const MixProfile tone = BandProfile(Tone(440, 0.3, 22050, 22050, 2), 0, 22050);
  EXPECT_NEAR(first.Loudness, tone.Loudness, 0.01);
  EXPECT_NEAR(first.Bands[1], tone.Bands[1], 0.01);
  EXPECT_EQ(fake->opts.SampleRate, 22050);
  EXPECT_EQ(fake->opts.Gain, 0);
  EXPECT_EQ(fake->opts.SoundFont, "");
  EXPECT_FALSE(fake->opts.Reverb || fake->opts.Chorus);
  EXPECT_TRUE(fake->deadline.has_value());
  EXPECT_TRUE(fs::path(fake->folder).filename().string().starts_with("marbulon-mix-")) << fake->folder;
  EXPECT_EQ(fs::path(fake->folder).parent_path(), fs::path(tmp_));
  EXPECT_TRUE(TempEmpty());

  // The same range at the same revision comes from the kept answers, so the count stays at one;
  // the next bar is a different range and needs its own render.
  EXPECT_EQ(est.Mix(p, tm, 0, 3840), first);
  EXPECT_EQ(fake->calls, 1);
  est.Mix(p, tm, 3840, 7680);
  EXPECT_EQ(fake->calls, 2);

  p.Rev = 6;
  est.Mix(p, tm, 0, 3840);
  EXPECT_EQ(fake->calls, 3);
  est.Mix(p, tm, 0, 3840);
  EXPECT_EQ(fake->calls, 3);
  // Going back to an older revision finds nothing kept for it.
  p.Rev = 5;
  // This bar was already rendered at revision 5, yet it is rendered again: moving to revision 6
  // dropped the older answers.
  est.Mix(p, tm, 3840, 7680);
  EXPECT_EQ(fake->calls, 4);
  EXPECT_TRUE(TempEmpty());
}

TEST_F(MixEstimate, FallsBackToTheNoteEstimateWithoutKeepingIt) {
  project::Project p = Song({{0, 960, 60, 100, {}}});
  const auto tm = Map(p);
  const MixProfile guess = analysis::NoteEstimator().Mix(p, tm, 0, 3840);
  // The guess must be marked as estimated, or the comparisons below could not tell a fallback from
  // a measurement.
  ASSERT_TRUE(guess.Estimated);

  auto failing = std::make_shared<FakeRenderer>();
  failing->fail = "synthesizer broke";
  auto shortWav = std::make_shared<FakeRenderer>();
  shortWav->frames = 2047;
  struct Case {
    std::shared_ptr<FakeRenderer> r;
    int64_t end;
  } cases[] = {
      {failing, 3840},
      {shortWav, 3840},
      // 80 ticks at 120 BPM are about 42 ms: under 2048 frames at 22050 Hz,
      // however long the file the renderer wrote.
      {std::make_shared<FakeRenderer>(), 80},
  };
  // Each range is asked twice with one estimator. Two calls to the renderer show that the first
  // fallback was not stored, and also that the 80-tick range, about 919 frames, still goes through
  // a render before it is turned down.
  for (auto& c : cases) {
    MixEstimator est(c.r);
    EXPECT_EQ(est.Mix(p, tm, 0, c.end), analysis::NoteEstimator().Mix(p, tm, 0, c.end));
    EXPECT_EQ(est.Mix(p, tm, 0, c.end), analysis::NoteEstimator().Mix(p, tm, 0, c.end));
    EXPECT_EQ(c.r->calls, 2) << "a fallback must not be kept";
    EXPECT_TRUE(TempEmpty());
  }
  // Exactly 2048 frames are enough.
  auto enough = std::make_shared<FakeRenderer>();
  enough->frames = 2048;
  EXPECT_FALSE(MixEstimator(enough).Mix(p, tm, 0, 3840).Estimated);
}

TEST_F(MixEstimate, RegionSongCutsNotesTempoAndMeter) {
  auto fake = std::make_shared<FakeRenderer>();
  MixEstimator est(fake);
  // The clip starts at bar 2; a note before the range sounds into it, one
  // starts inside and runs past the end, one lies inside.
  project::Project p = Song({{0, 3000, 50, 100, {}}, {2880, 960, 60, 90, {}}, {5000, 3000, 64, 80, {}},
                             {7680, 960, 67, 80, {}}},
                            1920);
  p.TempoMap = std::vector<project::TempoEvent>{{0, 100, true}, {7680, 140, true}, {9600, 90, false}};
  p.MeterMap = std::vector<project::MeterEvent>{{0, 3, 4}, {5760, 4, 4}};
  const auto tm = Map(p);
  const int64_t start = 3840, end = 8640;
  est.Mix(p, tm, start, end);
  ASSERT_EQ(fake->calls, 1);
  const midi::Song& s = fake->song;
  std::vector<std::pair<int64_t, int64_t>> notes;  // pitch, tick, dur
  std::vector<int64_t> pitches;
  for (const auto& t : s.Tracks)
    for (const auto& n : t.Notes) {
      notes.push_back({n.Tick, n.Dur});
      pitches.push_back(n.Pitch);
    }
  // 50 starts at 1920 (before the range): left out. 60 at 4800, 64 at 6920
  // shortened to end at 8640; 67 at 9600 lies past the end.
  EXPECT_EQ(pitches, (std::vector<int64_t>{60, 64}));
  // Ticks are counted from the start of the range: 4800 − 3840 = 960 and 6920 − 3840 = 3080. The
  // second length is 8640 − 6920 = 1720 instead of 3000.
  EXPECT_EQ(notes, (std::vector<std::pair<int64_t, int64_t>>{{960, 960}, {3080, 1720}}));
  // The range begins halfway up the ramp from 100 to 140, so the song opens with the tempo reached
  // there. The event at 7680 moves to 3840, and the one at 9600 lies beyond the end and is
  // dropped.
  ASSERT_EQ(s.TempoMap.size(), 2u);
  EXPECT_EQ(s.TempoMap[0].Tick, 0);
  EXPECT_NEAR(s.TempoMap[0].BPM, tm.BPMAt(start), 1e-6);
  EXPECT_GT(s.TempoMap[0].BPM, 100);
  EXPECT_LT(s.TempoMap[0].BPM, 140);
  EXPECT_EQ(s.TempoMap[1].Tick, 7680 - start);
  EXPECT_EQ(s.TempoMap[1].BPM, 140);
  for (const auto& e : s.TempoMap) EXPECT_FALSE(e.Ramp);
  EXPECT_EQ(s.MeterMap, (std::vector<project::MeterEvent>{{0, 3, 4}, {5760 - start, 4, 4}}));
  // The caller's project is left as it was.
  EXPECT_EQ(p.Tracks[0].Clips[0].Notes.size(), 4u);
  EXPECT_EQ(p.Tracks[0].Clips[0].Notes[2].Dur, 3000);
}

TEST_F(MixEstimate, HungSynthesizerIsKilledAndTheGuessAnswers) {
  // The program sits beside the fixture's folder and not inside it, because TempEmpty would
  // otherwise count it as a leftover. TearDown does not reach it there, so the test removes it
  // itself.
  const std::string bin = tmp_ + "/../" + fs::path(tmp_).filename().string() + "-fluidsynth";
  // The temporary stream closes at the end of this statement, which matters because a file still
  // open for writing may be refused for execution. With exec the sleep takes over the shell's
  // process, so killing that process ends the sleep too.
  std::ofstream(bin) << "#!/bin/sh\nexec sleep 300\n";
  fs::permissions(bin, fs::perms::owner_all);
  auto synth = std::make_shared<FluidSynth>();
  synth->Bin = bin;
  synth->SoundFont = "/fonts/gm.sf2";
  MixEstimator est(synth);
  // The range of 480 ticks lasts a quarter of a second, so the kill is due after about 350 ms, far
  // sooner than the 300 seconds of sleep.
  est.RenderLimit = std::chrono::milliseconds(100);
  project::Project p = Song({{0, 960, 60, 100, {}}});
  const auto tm = Map(p);
  EXPECT_EQ(est.Mix(p, tm, 0, 480), analysis::NoteEstimator().Mix(p, tm, 0, 480));
  EXPECT_TRUE(TempEmpty());
  fs::remove(bin);
}

TEST_F(MixEstimate, RealSynthesizer) {
  std::string font;
  if (const char* env = std::getenv("MARBULON_SOUNDFONT"); env && *env && fs::exists(env)) font = env;
  if (font.empty() && fs::exists("/usr/share/sounds/sf3/MuseScore_General_Lite.sf3"))
    font = "/usr/share/sounds/sf3/MuseScore_General_Lite.sf3";
  if (!testkit::HaveProgram("/usr/bin/fluidsynth") || font.empty())
    GTEST_SKIP() << "needs fluidsynth and a General MIDI SoundFont (scripts/install-deps.sh)";
  auto synth = NewFluidSynth(font);
  ASSERT_TRUE(synth.has_value()) << synth.error().message();
  MixEstimator est(std::make_shared<FluidSynth>(*synth));
  // A low bass line and a high one: the band balance follows the register.
  auto profile = [&](int64_t pitch) {
    project::Project p = Song({{0, 1800, pitch, 110, {}}, {1920, 1800, pitch, 110, {}}});
    p.Tracks[0].Instrument.Program = 33;  // fingered bass
    // Both pitches ask one estimator for the same range. Without a revision of its own, the second
    // project would be answered with the kept profile of the first.
    p.Rev = pitch;
    return est.Mix(p, Map(p), 0, 3840);
  };
  const MixProfile low = profile(36), high = profile(84);
  EXPECT_FALSE(low.Estimated);
  EXPECT_FALSE(high.Estimated);
  EXPECT_GT(low.Loudness, -100);
  // Comparing the difference between two bands cancels overall level, so the check holds even if
  // one register sounds louder. Pitch 36 is about 65 Hz and pitch 84 about 1047 Hz.
  EXPECT_GT(low.Bands[0] - low.Bands[3], high.Bands[0] - high.Bands[3]);
  EXPECT_TRUE(TempEmpty());
}

}  // namespace
}  // namespace marbulon::render
