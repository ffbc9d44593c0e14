/*
 * Checks the reader against small files assembled byte by byte with the smftest helpers. Most
 * tests build a file, read it through MustRead and compare fields of the resulting song; the last
 * one feeds broken files to Read and compares exact error messages. Times passed to the helpers
 * are deltas in file ticks, so an event's position is the sum of the deltas before it plus its
 * own, and at division 960 file ticks equal song ticks.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "internal/midi/smftest.h"
#include "internal/midi/song.h"
#include "internal/project/bend.h"

namespace marbulon::midi {
namespace {

using namespace smftest;

// A failed read is recorded but does not stop the test: the caller gets an empty Song, so tests
// assert sizes before indexing.
Song MustRead(const std::string& bytes) {
  auto s = Read(bytes);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s ? *s : Song{};
}

TEST(Read, TicksScaleToTheProjectResolution) {
  struct Case {
    int division;
    uint32_t at;  // file ticks
    int64_t want;
  } cases[] = {{480, 240, 480}, {96, 1, 10}, {960, 7, 7}, {3, 1, 320}, {7, 3, 411}};
  for (const Case& c : cases) {
    Song s = MustRead(SMF(0, c.division, {Trk({Ev(c.at, {0x90, 60, 100}), Ev(c.at, {0x80, 60, 0})})}));
    ASSERT_EQ(s.Tracks.size(), 1u);
    ASSERT_EQ(s.Tracks[0].Notes.size(), 1u);
    EXPECT_EQ(s.Tracks[0].Notes[0].Tick, c.want) << "division " << c.division;
  }
}

TEST(Read, TrackLabels) {
  // Two channels in one chunk: channel 0 with program 0, and status 0x99 for channel 9, which has
  // no program change.
  const std::string notes0 = Ev(0, {0xC0, 0}) + Ev(0, {0x90, 60, 90}) + Ev(0, {0x99, 36, 90}) +
                             Ev(480, {0x80, 60, 0}) + Ev(0, {0x89, 36, 0});
  {
    Song s = MustRead(SMF(0, 960, {Trk({Meta(0, 0x03, "Song"), notes0})}));
    ASSERT_EQ(s.Tracks.size(), 2u);
    EXPECT_EQ(s.Tracks[0].Name, "Song (Acoustic Grand Piano)");
    EXPECT_EQ(s.Tracks[0].Program, 0);
    EXPECT_EQ(s.Tracks[1].Name, "Song (drums)");
    EXPECT_EQ(s.Tracks[1].Channel, 9);
    EXPECT_EQ(s.Tracks[1].Program, -1);
    EXPECT_EQ(s.Name, "");  // the chunk made tracks
  }
  {
    Song s = MustRead(SMF(0, 960, {Trk({notes0})}));
    ASSERT_EQ(s.Tracks.size(), 2u);
    EXPECT_EQ(s.Tracks[0].Name, "Track (Acoustic Grand Piano)");
    EXPECT_EQ(s.Tracks[1].Name, "Track (drums)");
  }
  {
    // Status 0x92 is channel 2 counted from zero, and the label counts from one.
    Song s = MustRead(SMF(0, 960, {Trk({Ev(0, {0x92, 60, 90}), Ev(10, {0x82, 60, 0})})}));
    ASSERT_EQ(s.Tracks.size(), 1u);
    EXPECT_EQ(s.Tracks[0].Name, "Track (ch 3)");
  }
  {
    // One named track keeps its name; a later program change fills Program.
    Song s = MustRead(SMF(0, 960, {Trk({Meta(0, 0x03, "Lead"), Meta(0, 0x03, "Ignored"), Ev(0, {0x92, 60, 90}),
                                        Ev(10, {0xC2, 81}), Ev(0, {0xC2, 5}), Ev(0, {0x82, 60, 0})})}));
    ASSERT_EQ(s.Tracks.size(), 1u);
    EXPECT_EQ(s.Tracks[0].Name, "Lead");
    // Program 81 arrives while the track still has none and is kept; the change to 5 comes too
    // late to replace it.
    EXPECT_EQ(s.Tracks[0].Program, 81);
  }
}

// The first chunk holds only metas and so makes no track, which lets its name become the song's.
// The tempo bytes 0x07A120 are 500000 µs, or 120 bpm; the meter's second byte, 2, means a
// denominator of 4; and the key's 0xFD read as signed is -3.
TEST(Read, ConductorTrackNamesTheSong) {
  Song s = MustRead(SMF(1, 960,
                        {Trk({Meta(0, 0x03, "My Song"), Meta(0, 0x51, B({0x07, 0xA1, 0x20})),
                              Meta(0, 0x58, B({3, 2, 24, 8})), Meta(0, 0x59, B({0xFD, 1}))}),
                         Trk({Meta(0, 0x03, "Piano"), Ev(0, {0x90, 60, 90}), Ev(960, {0x80, 60, 0})})}));
  EXPECT_EQ(s.Name, "My Song");
  ASSERT_EQ(s.Tracks.size(), 1u);
  EXPECT_EQ(s.Tracks[0].Name, "Piano");
  EXPECT_EQ(s.TempoMap, (std::vector<project::TempoEvent>{{0, 120, false}}));
  EXPECT_EQ(s.MeterMap, (std::vector<project::MeterEvent>{{0, 3, 4}}));
  ASSERT_TRUE(s.Key.has_value());
  EXPECT_EQ(*s.Key, (KeySig{0, -3, true}));
}

TEST(Read, NotesPairFirstInFirstOut) {
  // Two overlapping C4s: the first off closes the earlier one. A note never
  // switched off runs to the chunk's last event; on and off together last 1.
  Song s = MustRead(SMF(0, 960, {Trk({Ev(0, {0x90, 60, 100}), Ev(100, {0x90, 60, 50}), Ev(100, {0x80, 60, 0}),
                                      Ev(100, {0x90, 60, 0}), Ev(0, {0x90, 62, 70}), Ev(0, {0x80, 62, 0}),
                                      Ev(0, {0x90, 64, 80}), Ev(500, {0xB0, 7, 100})})}));
  ASSERT_EQ(s.Tracks.size(), 1u);
  const auto& n = s.Tracks[0].Notes;
  ASSERT_EQ(n.size(), 4u);
  // The offs fall at 200 and 300, so both C4s last 200 ticks. Pairing last in, first out would
  // give 300 and 100 instead.
  EXPECT_EQ((std::array<int64_t, 4>{n[0].Tick, n[0].Dur, n[0].Pitch, n[0].Vel}), (std::array<int64_t, 4>{0, 200, 60, 100}));
  EXPECT_EQ((std::array<int64_t, 4>{n[1].Tick, n[1].Dur, n[1].Pitch, n[1].Vel}), (std::array<int64_t, 4>{100, 200, 60, 50}));
  EXPECT_EQ((std::array<int64_t, 3>{n[2].Tick, n[2].Dur, n[2].Pitch}), (std::array<int64_t, 3>{300, 1, 62}));
  // The volume change at tick 800 is the last thing to move time forward, so the open note runs
  // from 300 to 800.
  EXPECT_EQ((std::array<int64_t, 3>{n[3].Tick, n[3].Dur, n[3].Pitch}), (std::array<int64_t, 3>{300, 500, 64}));
}

TEST(Read, PedalSpans) {
  // Down, a second down ignored, up; then down left open until the end.
  Song s = MustRead(SMF(0, 960, {Trk({Ev(0, {0xB0, 64, 127}), Ev(100, {0xB0, 64, 100}), Ev(100, {0xB0, 64, 0}),
                                      Ev(100, {0xB0, 64, 0}), Ev(0, {0xB0, 64, 64}), Ev(300, {0x90, 60, 1}),
                                      Ev(100, {0x80, 60, 0})})}));
  ASSERT_EQ(s.Tracks.size(), 1u);
  // The second release, at 300, finds no pedal down and adds nothing. The value 64 is the lowest
  // that counts as down, and that span runs to the chunk's end at 700.
  EXPECT_EQ(s.Tracks[0].Pedal, (std::vector<project::Span>{{0, 200}, {300, 400}}));
}

TEST(Read, WheelBecomesNoteBends) {
  // Wheel centre at 0, then half-way up at 480 under a note of 960 ticks.
  auto file = [](bool rpn) {
    std::vector<std::string> ev;
    // Controllers 101 and 100 select parameter (0, 0), and controller 6 then sets its range to 12
    // semitones. Without them the reader falls back to 2.
    if (rpn) ev = {Ev(0, {0xB0, 101, 0}), Ev(0, {0xB0, 100, 0}), Ev(0, {0xB0, 6, 12})};
    ev.push_back(Ev(0, {0xE0, 0x00, 0x40}));
    ev.push_back(Ev(0, {0x90, 60, 100}));
    // The data bytes 0x00 0x60 make 12288, which is 4096 above the centre and so half the range: 6
    // semitones with the range set, 1 without.
    ev.push_back(Ev(480, {0xE0, 0x00, 0x60}));
    ev.push_back(Ev(480, {0x80, 60, 0}));
    ev.push_back(Ev(0, {0x90, 64, 100}));  // after the wheel settles: a flat bend of 0.5 × range
    ev.push_back(Ev(0, {0xE0, 0x00, 0x40}));
    ev.push_back(Ev(480, {0x80, 64, 0}));
    return SMF(0, 960, {Trk(ev)});
  };
  for (bool rpn : {true, false}) {
    Song s = MustRead(file(rpn));
    const int64_t range = rpn ? 12 : 2;
    ASSERT_EQ(s.Tracks.size(), 1u);
    EXPECT_EQ(s.Tracks[0].BendRange, range);
    const auto& n = s.Tracks[0].Notes;
    ASSERT_EQ(n.size(), 2u);
    ASSERT_FALSE(n[0].Bend.empty());
    // The probes at 100 and 700 sit on either side of the wheel move at 480. BendAt takes ticks
    // from the note's start, which here is tick 0.
    EXPECT_NEAR(project::BendAt(n[0].Bend, 100), 0, 0.05);
    EXPECT_NEAR(project::BendAt(n[0].Bend, 700), range * 0.5, 0.05);
    // The second note starts where the wheel returns to centre.
    EXPECT_TRUE(n[1].Bend.empty());
  }
}

TEST(Read, TempoAndMeterMaps) {
  // Later tempo at the same tick wins, across tracks; a zero tempo is ignored.
  Song s = MustRead(SMF(1, 960,
                        {Trk({Meta(0, 0x51, B({0x07, 0xA1, 0x20})), Meta(960, 0x51, B({0, 0, 0})),
                              Meta(0, 0x58, B({6, 3})), Meta(0, 0x58, B({7, 3})), Meta(0, 0x51, B({1, 2}))}),
                         Trk({Meta(0, 0x51, B({0x09, 0x27, 0xC0}))})}));
  // The second track's 0x0927C0 is 600000 µs, or 100 bpm, and replaces the first track's 120 at
  // tick 0. The two-byte tempo is ignored because its length is wrong.
  EXPECT_EQ(s.TempoMap, (std::vector<project::TempoEvent>{{0, 100, false}}));
  // Both meters land on tick 960, after the delta of the ignored tempo, so 7/8 replaces 6/8 and
  // the default 4/4 is put in front.
  EXPECT_EQ(s.MeterMap, (std::vector<project::MeterEvent>{{0, 4, 4}, {960, 7, 8}}));

  Song bare = MustRead(SMF(0, 960, {Trk({})}));
  EXPECT_EQ(bare.TempoMap, (std::vector<project::TempoEvent>{{0, 120, false}}));
  EXPECT_EQ(bare.MeterMap, (std::vector<project::MeterEvent>{{0, 4, 4}}));
  EXPECT_TRUE(bare.Tracks.empty());

  // The tempo 0x0B71B0 is 750000 µs, or 80 bpm. A denominator power of 64 is out of range and
  // reads as 0.
  Song odd = MustRead(SMF(0, 960, {Trk({Meta(0, 0x51, B({0x0B, 0x71, 0xB0})), Meta(0, 0x58, B({5, 64}))})}));
  EXPECT_EQ(odd.TempoMap[0].BPM, 80);
  EXPECT_EQ(odd.MeterMap, (std::vector<project::MeterEvent>{{0, 5, 0}}));
}

TEST(Read, RunningStatus) {
  // After a meta event running status continues; a system real-time status
  // byte takes two data bytes and is otherwise ignored.
  Song s = MustRead(SMF(0, 960, {Trk({Ev(0, {0x90, 60, 100}), Meta(0, 0x01, "x"), Ev(0, {62, 100}),
                                      Ev(0, {0xF8, 1, 2}), Ev(0, {0x80, 60, 0}), Ev(10, {62, 0})})}));
  ASSERT_EQ(s.Tracks.size(), 1u);
  // The final pair, 62 and 0, runs under status 0x80, so it is the off for the second note, 10
  // ticks after its start.
  ASSERT_EQ(s.Tracks[0].Notes.size(), 2u);
  EXPECT_EQ(s.Tracks[0].Notes[1].Pitch, 62);
  EXPECT_EQ(s.Tracks[0].Notes[1].Dur, 10);
}

TEST(Read, ChunksOtherThanTracksAreSkipped) {
  // The header promises one track, and the unknown chunk in front must not use up that count.
  Song s = MustRead(Header(0, 1, 960) + Chunk("XFIH", "junk") +
                    Trk({Ev(0, {0x90, 60, 100}), Ev(10, {0x80, 60, 0})}));
  EXPECT_EQ(s.Tracks.size(), 1u);
}

TEST(Read, NamesAreRepairedToUTF8) {
  // A lone 0xE9 is not valid UTF-8 and comes back as the three bytes of U+FFFD. The single track
  // keeps its name without a suffix.
  Song s = MustRead(SMF(0, 960, {Trk({Meta(0, 0x03, "Caf\xE9"), Ev(0, {0x90, 60, 100})})}));
  ASSERT_EQ(s.Tracks.size(), 1u);
  EXPECT_EQ(s.Tracks[0].Name, "Caf\xEF\xBF\xBD");
}

// Each case names the exact message, including the prefix that gives the zero-based track index.
// Offsets in messages count from the start of the chunk body, not of the file.
TEST(Read, Failures) {
  std::string longTicks = Header(0, 1, 1);
  {
    // Deltas of 2^28 − 1 file ticks at division 1 soon exceed any tick a song can hold.
    std::string body = Ev(0, {0x90, 60, 1});
    // Each step adds about 2^28 × 960 song ticks, so the limit of 2^52 is passed at the 17477th
    // event and 20000 are enough.
    for (int i = 0; i < 20000; i++) body += VLQ(0x0FFFFFFF) + B({60, 1});
    longTicks += Chunk("MTrk", body);
  }
  struct Case {
    std::string name, bytes, want;
  } cases[] = {
      {"empty", "", "read midi: missing MThd header"},
      {"not a header", Chunk("MTrk", ""), "read midi: missing MThd header"},
      {"short header", Chunk("MThd", B({0, 0, 0, 1})), "read midi: missing MThd header"},
      {"format 2", Header(2, 1, 960), "read midi: SMF format 2 not supported (only 0 and 1)"},
      {"smpte", Header(0, 1, 0xE728), "read midi: SMPTE time division not supported"},
      {"division 0", Header(0, 1, 0), "read midi: SMPTE time division not supported"},
      {"missing track", Header(1, 2, 960) + Trk({}), "read midi: track 1: unexpected EOF"},
      {"length past end", Header(0, 1, 960) + "MTrk" + Be32(100) + B({0, 0xFF}),
       "read midi: track 0: chunk \"MTrk\" length 100 exceeds file"},
      {"long vlq", Header(0, 1, 960) + Chunk("MTrk", B({0x81, 0x81, 0x81, 0x81, 0x00})),
       "read midi: track 0: variable-length quantity too long"},
      {"delta then nothing", Header(0, 1, 960) + Chunk("MTrk", B({0x00})), "read midi: track 0: unexpected EOF"},
      {"orphan data byte", Header(0, 1, 960) + Chunk("MTrk", B({0x00, 0x40, 0x40})),
       "read midi: track 0: data byte 0x40 without running status at offset 1"},
      {"data after sysex", Header(0, 1, 960) + Chunk("MTrk", Ev(0, {0x90, 60, 1}) + Ev(0, {0xF0, 1, 0xF7}) + Ev(0, {60, 0})),
       "read midi: track 0: data byte 0x3c without running status at offset 9"},
      {"sysex past chunk", Header(0, 1, 960) + Chunk("MTrk", B({0, 0xF0, 5, 1})), "read midi: track 0: unexpected EOF"},
      {"meta cut", Header(0, 1, 960) + Chunk("MTrk", B({0, 0xFF, 0x03})), "read midi: track 0: unexpected EOF"},
      {"meta data past chunk", Header(0, 1, 960) + Chunk("MTrk", B({0, 0xFF, 0x03, 4, 'a'})),
       "read midi: track 0: unexpected EOF"},
      {"note cut", Header(0, 1, 960) + Chunk("MTrk", B({0, 0x90, 60})), "read midi: track 0: unexpected EOF"},
      {"program cut", Header(0, 1, 960) + Chunk("MTrk", B({0, 0xC0})), "read midi: track 0: unexpected EOF"},
      {"second track bad", Header(1, 2, 960) + Trk({}) + Chunk("MTrk", B({0x00, 0x10})),
       "read midi: track 1: data byte 0x10 without running status at offset 1"},
      {"tick overflow", longTicks, "read midi: track 0: tick out of range"},
  };
  // A failing ASSERT ends the whole test, because reading the error of a successful result would
  // be meaningless.
  for (const Case& c : cases) {
    auto s = Read(c.bytes);
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace marbulon::midi
