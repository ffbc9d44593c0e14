/*
 * Pins the note measures with small songs whose results can be worked out by hand: beats in a
 * range, per-track statistics, range profiles, their comparison and the estimated band levels. Map
 * builds the time map, and Tr wraps a note list in a one-clip track from which the later tests
 * assemble projects. The expected numbers rest on 960 ticks to a quarter note, so a 4/4 bar is
 * 3840 ticks and a 6/8 bar 2880.
 */
#include "internal/analysis/stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "internal/project/ops.h"

namespace marbulon::analysis {
namespace {

using project::MeterEvent;
using project::Note;

project::TimeMap Map(std::vector<MeterEvent> meters = {{0, 4, 4}}) {
  auto tm = project::NewTimeMap(std::vector<project::TempoEvent>{{0, 120, false}}, meters);
  EXPECT_TRUE(tm.has_value()) << (tm ? "" : tm.error().message());
  return *tm;
}

TEST(Beats, CountsEachBarInItsOwnBeat) {
  auto four = Map();
  // Two 4/4 bars take 2 × 3840 = 7680 ticks, then the eighth becomes the beat. Two 6/8 bars add 12
  // beats to the first 8, hence the 20 below; counted in quarters they would add 6.
  auto mixed = Map({{0, 4, 4}, {7680, 6, 8}});
  struct Case {
    const project::TimeMap* tm;
    int64_t a, b;
    double want;
  };
  const Case cases[] = {
      {&four, 0, 3840, 4},   {&four, 1920, 3840, 2},   {&mixed, 0, 7680, 8},
      {&mixed, 7680, 10560, 6}, {&mixed, 0, 7680 + 2 * 2880, 20}, {&four, 3840, 0, 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(Beats(*c.tm, c.a, c.b), c.want) << c.a << "-" << c.b;
}

TEST(Stats, Table) {
  auto tm = Map();
  {
    std::vector<Note> chord = {{0, 480, 60, 100, {}}, {0, 480, 64, 90, {}}, {0, 480, 67, 80, {}}};
    TrackStats s = Stats(chord, tm, 0, 3840);
    EXPECT_EQ(s.Notes, 3);
    EXPECT_EQ(s.Low, 60);
    EXPECT_EQ(s.High, 67);
    EXPECT_DOUBLE_EQ(s.Polyphony, 3);
    EXPECT_DOUBLE_EQ(s.Regularity, 1);
    EXPECT_DOUBLE_EQ(s.Density, 1.0 / 4);
    EXPECT_DOUBLE_EQ(s.VelMean, 90);
    // The squared deviations are 100, 0 and 100, divided by the 3 notes. Dividing by n − 1 would
    // give exactly 10 instead.
    EXPECT_NEAR(s.VelSD, std::sqrt(200.0 / 3), 1e-9);
  }
  std::vector<Note> even = {{0, 1, 60, 1, {}}, {960, 1, 60, 1, {}}, {1920, 1, 60, 1, {}}, {2880, 1, 60, 1, {}}};
  EXPECT_DOUBLE_EQ(Stats(even, tm, 0, 3840).Regularity, 1);
  // The gaps are 240 and 1680: mean 960, deviation 720, so 1 − 720/960 = 0.25.
  std::vector<Note> uneven = {{0, 1, 60, 1, {}}, {240, 1, 60, 1, {}}, {1920, 1, 60, 1, {}}};
  EXPECT_DOUBLE_EQ(Stats(uneven, tm, 0, 3840).Regularity, 0.25);
  // A note sounding into the range but starting before it does not count.
  std::vector<Note> before = {{-10, 500, 60, 100, {}}};
  TrackStats s = Stats(before, tm, 0, 3840);
  EXPECT_EQ(s, (TrackStats{.RangeBeats = 4}));
}

// A track with one clip four 4/4 bars long, which outlasts the one-bar ranges measured here. The
// given program replaces the one that came with the role's default instrument.
project::Track Tr(std::string id, std::string role, int64_t program, std::vector<Note> notes) {
  project::Track t;
  t.ID = id;
  t.Name = id;
  t.Role = role;
  t.Instrument = project::DefaultInstrument(role);
  t.Instrument.Program = program;
  t.Mix.Volume = 1;
  project::Clip c;
  c.ID = id + "-c";
  c.Len = 3840 * 4;
  c.Notes = std::move(notes);
  c.Origin = "human";
  t.Clips.push_back(c);
  return t;
}

TEST(Profile, DrumsCountEverywhereButRegister) {
  auto tm = Map();
  project::Project p = project::New("p");
  p.Tracks.push_back(Tr("d", "drums", 0, {{0, 120, 36, 100, {}}, {960, 120, 38, 80, {}}}));
  RegionProfile only = Profile(p, tm, 0, 3840);
  EXPECT_EQ(only, (RegionProfile{.Density = 0.5, .MeanPitch = 0, .VelMean = 90, .Instruments = 1, .Notes = 2}));
  // Density adds up by track, 2/4 + 1/4 = 0.75, while velocity is averaged over notes, (100 + 80 +
  // 60) / 3 = 80, not over the track means. The register is the bass note's 40 alone.
  p.Tracks.push_back(Tr("b", "bass", 33, {{0, 960, 40, 60, {}}}));
  p.Tracks.push_back(Tr("empty", "keys", 0, {}));
  RegionProfile both = Profile(p, tm, 0, 3840);
  EXPECT_EQ(both, (RegionProfile{.Density = 0.75, .MeanPitch = 40, .VelMean = 80, .Instruments = 2, .Notes = 3}));
}

TEST(SectionCompare, SilentReferenceGivesNoDensityChange) {
  // A rise from density 0 has no finite percentage, so 0 is expected, while the other three
  // differences still come through.
  Comparison c = SectionCompare({2, 60, 90, 3, 10}, {0, 50, 80, 1, 0});
  EXPECT_EQ(c.DensityPct, 0);
  EXPECT_EQ(c.Register, 10);
  EXPECT_EQ(c.Dynamics, 10);
  EXPECT_EQ(c.Instruments, 2);
  EXPECT_DOUBLE_EQ(SectionCompare({3, 0, 0, 0, 0}, {2, 0, 0, 0, 0}).DensityPct, 50);
}

TEST(NoteEstimator, LevelsMoveWithVelocityAndVolume) {
  auto tm = Map();
  NoteEstimator est;
  project::Project p = project::New("p");
  p.Tracks.push_back(Tr("k", "keys", 0, {{0, 960, 60, 100, {}}, {960, 960, 67, 110, {}}}));
  MixProfile base = est.Mix(p, tm, 0, 3840);
  EXPECT_TRUE(base.Estimated);

  // Energy goes with the square of velocity and of volume, so halving or doubling either moves a
  // band by a factor of 4, about 6.02 dB.
  project::Project soft = p;
  for (auto& n : soft.Tracks[0].Clips[0].Notes) n.Vel /= 2;
  soft.Tracks[0].Clips[0].Notes[1].Vel = 55;  // 110 / 2 exactly
  MixProfile s = est.Mix(soft, tm, 0, 3840);
  project::Project loud = p;
  loud.Tracks[0].Mix.Volume = 2;
  MixProfile l = est.Mix(loud, tm, 0, 3840);
  for (int b = 0; b < BandCount; ++b) {
    if (base.Bands[b] < -80) continue;  // no content in this band
    EXPECT_NEAR(base.Bands[b] - s.Bands[b], 10 * std::log10(4.0), 1e-3) << b;
    EXPECT_NEAR(l.Bands[b] - base.Bands[b], 10 * std::log10(4.0), 1e-3) << b;
  }

  project::Project muted = p;
  muted.Tracks[0].Mix.Mute = true;
  project::Project silent = p;
  silent.Tracks[0].Mix.Volume = 0;
  for (const auto* q : {&muted, &silent}) {
    MixProfile m = est.Mix(*q, tm, 0, 3840);
    EXPECT_DOUBLE_EQ(m.Loudness, -90);
    for (double b : m.Bands) EXPECT_DOUBLE_EQ(b, -90);
  }
}

TEST(NoteEstimator, BandsOfAKickAndOfABassA4) {
  auto tm = Map();
  NoteEstimator est;
  // Lists the bands that rise above the −90 dB given for silence; −89 leaves a margin for
  // rounding.
  auto bandsWithContent = [&](project::Track t) {
    project::Project p = project::New("p");
    p.Tracks.push_back(std::move(t));
    MixProfile m = est.Mix(p, tm, 0, 3840);
    std::string out;
    for (int b = 0; b < BandCount; ++b)
      if (m.Bands[b] > -89) out += std::string(out.empty() ? "" : " ") + std::string(String(static_cast<Band>(b)));
    return out;
  };
  EXPECT_EQ(bandsWithContent(Tr("d", "drums", 0, {{0, 960, 36, 127, {}}})), "low low-mid high-mid");
  EXPECT_EQ(bandsWithContent(Tr("b", "bass", 33, {{0, 960, 69, 127, {}}})), "low-mid mid high-mid");
}

}  // namespace
}  // namespace marbulon::analysis
