/*
 * Tests swing and humanize separately, each with the other at 0, so a wrong value points to one
 * step. Swing is checked against ticks worked out by hand, humanize against a fixed random stream
 * and against its bounds. Since the output is sorted, tests with several notes look at positions
 * or pitches after sorting.
 */
#include "internal/midi/feel.h"

#include <gtest/gtest.h>

namespace marbulon::midi {
namespace {

using project::Note;

Note N(int64_t tick, int64_t dur, int64_t pitch = 60, int64_t vel = 100) {
  Note n;
  n.Tick = tick;
  n.Dur = dur;
  n.Pitch = pitch;
  n.Vel = vel;
  return n;
}

TEST(BakeFeel, SwingMovesOnlyOffBeats) {
  struct Case {
    int64_t unit;
    double swing;
    Note in;
    int64_t tick, dur;
  } cases[] = {
      {0, 0.5, N(480, 120), 560, 40},     // unit 0 means 480: shift 80, end kept
      {0, 0.5, N(960, 120), 960, 120},    // on the beat: stays
      {0, 0.5, N(1440, 60), 1520, 60},    // shift not below the duration: duration kept
      {0, 0.5, N(480, 960), 560, 880},    // long note keeps its end at 1440
      {-5, 0.5, N(480, 960), 560, 880},
      {240, 1, N(240, 60), 320, 60},      // shift 80 not below the duration: duration kept
      {240, 1, N(240, 80), 320, 80},
      {240, 1, N(241, 60), 241, 60},      // only an exact off-beat moves
      {240, 0.25, N(720, 100), 740, 80},  // 240 × 0.25 / 3 = 20
  };
  for (const Case& c : cases) {
    // Humanize is 0, so the seed 7 has no influence on the result.
    auto out = BakeFeel({c.in}, c.unit, 7, c.swing, 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Tick, c.tick) << "unit " << c.unit << " swing " << c.swing << " tick " << c.in.Tick;
    EXPECT_EQ(out[0].Dur, c.dur) << "unit " << c.unit << " swing " << c.swing << " tick " << c.in.Tick;
  }
}

// The input is deliberately out of order: a sort on this path would make the comparison fail.
TEST(BakeFeel, NothingToApplyKeepsOrderAndInput) {
  const std::vector<Note> in = {N(960, 10, 62), N(0, 10, 60), N(480, 10, 61)};
  auto out = BakeFeel(in, 480, 1, 0, 0);
  EXPECT_EQ(out, in);
}

TEST(BakeFeel, ResultIsSortedAndInputUntouched) {
  const std::vector<Note> in = {N(1000, 10, 64), N(480, 10, 67), N(500, 10, 60)};
  const auto copy = in;
  // 480 swings to 560, past the note at 500.
  auto out = BakeFeel(in, 480, 1, 0.5, 0);
  EXPECT_EQ(in, copy);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Tick, 500);
  EXPECT_EQ(out[1].Tick, 560);
  EXPECT_EQ(out[2].Tick, 1000);
}

// Expected values from an independent implementation of the generator.
TEST(BakeFeel, HumanizeFollowsTheSeededStream) {
  const std::vector<Note> in = {N(0, 240, 60, 100), N(480, 240, 64, 1), N(960, 240, 67, 127),
                                N(1440, 240, 72, 64)};
  const uint64_t seed = seedFor("trk-1");
  // The seed is checked first, so a changed hash is not mistaken for a changed generator.
  ASSERT_EQ(seed, 0x12b7c8a6e255ee9aULL);
  auto out = BakeFeel(in, 480, seed, 0, 1);
  const std::vector<Note> want = {N(0, 240, 60, 107), N(484, 240, 64, 5), N(966, 240, 67, 127),
                                  N(1451, 240, 72, 61)};
  EXPECT_EQ(out, want);
  EXPECT_EQ(BakeFeel(in, 480, seed, 0, 1), out);
}

TEST(BakeFeel, HumanizeStaysInBounds) {
  // Distinct pitches pair each result with its source after sorting.
  std::vector<Note> in;
  // The pitch is the index of the source note. Velocities cycle through 1, 127 and 64 to start at
  // both limits and in between, and the first ticks lie close enough to 0 to be pushed against it.
  for (int i = 0; i < 120; i++) in.push_back(N(i * 7, 100, i, i % 3 == 0 ? 1 : i % 3 == 1 ? 127 : 64));
  auto out = BakeFeel(in, 480, seedFor("x"), 0, 1);
  ASSERT_EQ(out.size(), in.size());
  int tickMoved = 0, velMoved = 0;
  for (const Note& n : out) {
    const Note& src = in[n.Pitch];
    EXPECT_GE(n.Tick, 0);
    // At humanize 1 the tick moves by at most 960 / 48 = 20 and the velocity by at most 8.
    EXPECT_LE(std::abs(n.Tick - src.Tick), 20) << n.Pitch;
    EXPECT_GE(n.Vel, 1);
    EXPECT_LE(n.Vel, 127);
    EXPECT_LE(std::abs(n.Vel - src.Vel), 8) << n.Pitch;
    EXPECT_EQ(n.Dur, src.Dur);
    tickMoved += n.Tick != src.Tick;
    velMoved += n.Vel != src.Vel;
  }
  // The limits are loose, since a draw can round to no move. Velocity gets the lower one because
  // two thirds of the notes start at a limit and cannot move past it.
  EXPECT_GT(tickMoved, 60);
  EXPECT_GT(velMoved, 30);
  for (size_t i = 1; i < out.size(); i++) EXPECT_LE(out[i - 1].Tick, out[i].Tick);
}

TEST(SeedFor, Fnv1a) {
  // With no bytes to mix in, the hash is its starting value.
  EXPECT_EQ(seedFor(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(seedFor("a"), 0xaf63dc4c8601ec8cULL);
}

}  // namespace
}  // namespace marbulon::midi
