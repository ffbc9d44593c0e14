/*
 * Builds small songs, serialises them with the MIDI writer and checks the resulting bytes.
 * MustBytes produces the file as a string, Tracks cuts it into chunk bodies, and Events turns one
 * body into messages with absolute ticks, so a test can look at order and timing instead of raw
 * offsets. Chunk 0 is the conductor chunk with tempo, meter and key, so a song's first track is at
 * index 1. Two tests also pass the bytes back through Read to show that values survive the trip.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "internal/midi/smftest.h"
#include "internal/midi/song.h"
#include "internal/project/bend.h"

namespace marbulon::midi {
namespace {

using namespace smftest;
using project::Note;

// A function that returns a value can't use gtest's ASSERT macros, so a failed write is recorded
// with EXPECT and an empty string stands in for the bytes.
std::string MustBytes(const Song& s) {
  auto b = Bytes(s);
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message());
  return b ? *b : std::string();
}

// The bodies of the file's chunks after the header.
std::vector<std::string> Tracks(const std::string& file) {
  std::vector<std::string> out;
  // The header chunk takes 14 bytes: a 4-byte id, a 4-byte length and 6 bytes of data.
  size_t p = 14;
  while (p + 8 <= file.size()) {
    // Chunk lengths are big-endian. The uint8_t casts matter where char is signed: without them a
    // byte of 0x80 or more would sign-extend and spoil the sum.
    const uint32_t n = (uint8_t(file[p + 4]) << 24) | (uint8_t(file[p + 5]) << 16) | (uint8_t(file[p + 6]) << 8) |
                       uint8_t(file[p + 7]);
    out.push_back(file.substr(p + 8, n));
    p += 8 + n;
  }
  return out;
}

// The tick is absolute, summed from the deltas; bytes starts at the status byte, with the delta
// removed.
struct Event {
  int64_t tick;
  std::string bytes;
};
// Our writer uses no running status, so each message's length follows from its status.
std::vector<Event> Events(const std::string& body) {
  std::vector<Event> out;
  size_t p = 0;
  int64_t tick = 0;
  while (p < body.size()) {
    // Deltas are variable-length: 7 bits per byte, high group first, with the top bit set on all
    // but the last byte. For 0x83 0x60 this gives (3 << 7) | 0x60 = 480.
    uint64_t d = 0;
    while (uint8_t(body[p]) & 0x80) d = (d << 7) | (uint8_t(body[p++]) & 0x7F);
    d = (d << 7) | uint8_t(body[p++]);
    tick += static_cast<int64_t>(d);
    const uint8_t st = uint8_t(body[p]);
    size_t len;
    if (st == 0xFF) {
      // A meta event is 0xFF, a type, a length and the data, so FF 51 03 plus three tempo bytes
      // gives 6.
      len = 3 + uint8_t(body[p + 2]);  // meta lengths here stay below 128
    } else {
      // Program change and channel pressure carry one data byte; the other channel messages carry
      // two.
      len = (st & 0xF0) == 0xC0 || (st & 0xF0) == 0xD0 ? 2 : 3;
    }
    out.push_back({tick, body.substr(p, len)});
    p += len;
  }
  return out;
}

Note N(int64_t tick, int64_t dur, int64_t pitch, int64_t vel, std::vector<project::BendPoint> bend = {}) {
  Note n;
  n.Tick = tick;
  n.Dur = dur;
  n.Pitch = pitch;
  n.Vel = vel;
  n.Bend = std::move(bend);
  return n;
}

TEST(Write, GoldenBytes) {
  Song meters;
  meters.Name = "A";
  meters.MeterMap = {{0, 6, 8}};
  meters.Key = KeySig{0, 2, false};
  // Tempo is stored as microseconds per quarter note: 60,000,000 / 120 = 500,000 = 0x07A120, and
  // 60,000,000 / 90 rounds to 666,667 = 0x0A2C2B.
  meters.TempoMap = {{0, 120, false}, {3840, 90, true}};
  // The end marker must be 3840 ticks after the last tempo event. That delta is 0x9E 0x00, since
  // 30 * 128 = 3840.
  meters.EndAt = 7680;

  Song track;
  SongTrack t;
  t.Channel = 9;
  t.Bank = 5;
  t.Program = -1;
  t.Notes = {N(0, 480, 36, 100), N(480, 480, 200, 300)};  // data bytes keep their low 7 bits
  track.Tracks = {t};
  SongTrack mix;
  mix.Name = "Bass";
  mix.Channel = 17;  // & 0x0F: channel 1
  mix.Program = 33;
  // Controller values are clamped where note data is masked: bank 200 must come out as 127, while
  // pitch 200 above becomes 72.
  mix.Bank = 200;
  // Volume and pan are expected only for this track; the first one leaves Mix unset and its bytes
  // hold no controller 7 or 10.
  mix.Mix = true;
  mix.Volume = 300;
  mix.Pan = -4;
  // The pair is pedal down and pedal up: controller 64 goes to 127 at tick 0 and to 0 at 960,
  // whose delta is 0x87 0x40 (7 * 128 + 64).
  mix.Pedal = {{0, 960}};
  track.Tracks.push_back(mix);

  // The header's track count includes the conductor chunk, so a song with no tracks expects 1 and
  // a song with two expects 3.
  struct Case {
    std::string name;
    Song song;
    std::string want;
  } cases[] = {
      {"empty", Song{}, Header(1, 1, 960) + Chunk("MTrk", B({0, 0xFF, 0x2F, 0}))},
      {"conductor", meters,
       Header(1, 1, 960) + Chunk("MTrk", B({0, 0xFF, 0x03, 1, 'A',                    // name
                                             0, 0xFF, 0x58, 4, 6, 3, 0x18, 8,          // 6/8
                                             0, 0xFF, 0x59, 2, 2, 0,                   // D major
                                             0, 0xFF, 0x51, 3, 0x07, 0xA1, 0x20,       // 120 bpm
                                             0x9E, 0x00, 0xFF, 0x51, 3, 0x0A, 0x2C, 0x2B,  // 90 bpm, ramp as a step
                                             0x9E, 0x00, 0xFF, 0x2F, 0}))},            // to EndAt 7680
      {"tracks", track,
       Header(1, 3, 960) + Chunk("MTrk", B({0, 0xFF, 0x2F, 0})) +
           Chunk("MTrk", B({0, 0xFF, 0x03, 0,                // empty name still written
                            0, 0x99, 36, 100,                // no bank select or program on channel 10
                            0x83, 0x60, 0x89, 36, 0,         // off at 480 before the next on
                            0, 0x99, 72, 44,                 // 200 and 300 keep their low 7 bits
                            0x83, 0x60, 0x89, 72, 0, 0, 0xFF, 0x2F, 0})) +
           Chunk("MTrk", B({0, 0xFF, 0x03, 4, 'B', 'a', 's', 's', 0, 0xB1, 7, 127, 0, 0xB1, 10, 0,  // clamped mix
                            0, 0xB1, 0, 127, 0, 0xC1, 33, 0, 0xB1, 64, 127, 0x87, 0x40, 0xB1, 64, 0, 0, 0xFF,
                            0x2F, 0}))},
  };
  for (const Case& c : cases) EXPECT_EQ(MustBytes(c.song), c.want) << c.name;
}

// Both notes have the same pitch, so an off sent after the second on would silence the new note at
// once.
TEST(Write, NoteOffBeforeNoteOnAtTheSameTick) {
  Song s;
  SongTrack t;
  t.Notes = {N(0, 480, 60, 100), N(480, 480, 60, 90)};
  s.Tracks = {t};
  auto ev = Events(Tracks(MustBytes(s))[1]);
  std::vector<std::pair<int64_t, int>> at480;
  for (const auto& e : ev)
    if (e.tick == 480) at480.push_back({e.tick, uint8_t(e.bytes[0])});
  ASSERT_EQ(at480.size(), 2u);
  EXPECT_EQ(at480[0].second, 0x80);
  EXPECT_EQ(at480[1].second, 0x90);
}

TEST(Write, BendsBecomeAWheelStream) {
  Song s;
  SongTrack t;
  // A full wheel swing of 8192 steps stands for 2 semitones here, so a bend of 1 semitone is 4096
  // steps.
  t.BendRange = 2;
  t.Notes = {N(0, 480, 60, 100, {{0, 0}, {480, 1}}), N(480, 480, 62, 100)};
  s.Tracks = {t};
  auto ev = Events(Tracks(MustBytes(s))[1]);
  std::vector<std::string> setup;
  std::vector<Event> wheel;
  for (const auto& e : ev) {
    if ((uint8_t(e.bytes[0]) & 0xF0) == 0xB0) setup.push_back(e.bytes);
    if ((uint8_t(e.bytes[0]) & 0xF0) == 0xE0) wheel.push_back(e);
  }
  // Controllers 0x65 and 0x64 select registered parameter 0, the bend range; 0x06 and 0x26 set it
  // to 2 semitones and 0 cents. The closing 0x7F pair deselects it, so later data entry can't
  // change the range.
  EXPECT_EQ(setup, (std::vector<std::string>{B({0xB0, 0x65, 0}), B({0xB0, 0x64, 0}), B({0xB0, 0x06, 2}),
                                             B({0xB0, 0x26, 0}), B({0xB0, 0x65, 0x7F}), B({0xB0, 0x64, 0x7F})}));
  ASSERT_GT(wheel.size(), 10u);
  // The wheel rests at centre, so starting from 0 also rejects a needless centre event before the
  // bend begins.
  int64_t prev = 0;
  // The last two events are left out because they are off the 5-tick grid or return to centre;
  // they are checked separately below.
  for (size_t i = 0; i + 2 < wheel.size(); i++) {
    // The low 7 bits come first and 8192 is the centre: bytes 0x00 0x40 give 64 * 128 - 8192 = 0.
    const int64_t v = (uint8_t(wheel[i].bytes[1]) | (uint8_t(wheel[i].bytes[2]) << 7)) - 8192;
    EXPECT_EQ(wheel[i].tick % 5, 0);
    EXPECT_NE(v, prev) << "a repeated value was sent at " << wheel[i].tick;
    const double want = std::round(project::BendAt(t.Notes[0].Bend, double(wheel[i].tick)) / 2 * 8192);
    EXPECT_EQ(v, want) << wheel[i].tick;
    prev = v;
  }
  // The final bend value is sent one tick before the note ends, because tick 480 belongs to the
  // next note, which has no bend.
  const Event& last = wheel[wheel.size() - 2];
  EXPECT_EQ(last.tick, 479);
  EXPECT_EQ((uint8_t(last.bytes[1]) | (uint8_t(last.bytes[2]) << 7)) - 8192,
            std::round(project::BendAt(t.Notes[0].Bend, 479) / 2 * 8192));
  EXPECT_EQ(wheel.back().tick, 480);
  EXPECT_EQ(wheel.back().bytes, B({0xE0, 0x00, 0x40}));
  // The centre event comes before the next note-on.
  size_t centre = 0, on = 0;
  // Later matches overwrite earlier ones, so centre ends at the last return to centre. If the
  // note-on were absent, on would stay 0 and the comparison would fail.
  for (size_t i = 0; i < ev.size(); i++) {
    if (ev[i].bytes == B({0xE0, 0x00, 0x40})) centre = i;
    if (ev[i].bytes == B({0x90, 62, 100})) on = i;
  }
  EXPECT_LT(centre, on);
}

// With a range of 0 the writer derives one from the peak: 2.5 rounds up to 3, 60 is capped at 48,
// and a peak of only 0.5 downwards still gets 2. A range that is set, such as 12, is kept.
TEST(Write, BendRangeFollowsThePeak) {
  struct Case {
    int64_t bendRange;
    double peak;
    int range;
    int firstWheelMSB;  // the 14-bit value's high 7 bits at the note start
  } cases[] = {{0, 2.5, 3, -1}, {0, 60, 48, 0x7F}, {12, 1, 12, -1}, {0, -0.5, 2, -1}};
  for (const Case& c : cases) {
    Song s;
    SongTrack t;
    t.BendRange = c.bendRange;
    t.Notes = {N(0, 100, 60, 100, {{0, c.peak}})};
    s.Tracks = {t};
    auto ev = Events(Tracks(MustBytes(s))[1]);
    int range = -1;
    std::string firstWheel;
    for (const auto& e : ev) {
      if (uint8_t(e.bytes[0]) == 0xB0 && e.bytes[1] == 0x06) range = uint8_t(e.bytes[2]);
      if (uint8_t(e.bytes[0]) == 0xE0 && firstWheel.empty()) firstWheel = e.bytes;
    }
    EXPECT_EQ(range, c.range) << c.peak;
    // A peak of 60 over a range of 48 would need 60 / 48 * 8192 = 10240 steps, beyond the top of
    // 8191, so both data bytes are 0x7F. Cases with -1 skip this check.
    if (c.firstWheelMSB >= 0) EXPECT_EQ(firstWheel, B({0xE0, 0x7F, c.firstWheelMSB})) << "clamped at 8191";
  }
}

// The tempo field holds 1 to 16,777,215 microseconds. At 1 bpm 60,000,000 is too large, and at
// 1e12 bpm the value rounds to 0, so each goes to the nearer limit. Zero, negative and NaN tempos
// take the slowest value.
TEST(Write, TempoOutsideThreeBytesIsClamped) {
  struct Case {
    double bpm;
    std::string bytes;
  } cases[] = {{1, B({0xFF, 0xFF, 0xFF})}, {0, B({0xFF, 0xFF, 0xFF})}, {-5, B({0xFF, 0xFF, 0xFF})},
               {1e12, B({0, 0, 1})}, {std::nan(""), B({0xFF, 0xFF, 0xFF})}};
  for (const Case& c : cases) {
    Song s;
    s.TempoMap = {{0, c.bpm, false}};
    auto ev = Events(Tracks(MustBytes(s))[0]);
    ASSERT_GE(ev.size(), 1u);
    EXPECT_EQ(ev[0].bytes, B({0xFF, 0x51, 3}) + c.bytes) << c.bpm;
  }
}

// A delta has at most four 7-bit groups, so 2^28 - 1 is the largest that fits. The test takes the
// first value past the limit, then the limit itself.
TEST(Write, RefusesADeltaTooLongToRead) {
  Song s;
  SongTrack t;
  t.Notes = {N(int64_t{1} << 28, 10, 60, 100)};
  s.Tracks = {t};
  int calls = 0;
  auto st = Write([&](std::string_view) -> base::Status { calls++; return {}; }, s);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(calls, 0);  // nothing half-written
  t.Notes = {N((int64_t{1} << 28) - 1, 10, 60, 100)};
  // The track was copied into the song, so a change to t has no effect until it is assigned again.
  s.Tracks = {t};
  auto back = Read(MustBytes(s));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Tracks[0].Notes[0].Tick, (int64_t{1} << 28) - 1);
}

TEST(Write, SinkFailureIsReportedOnce) {
  Song s;
  SongTrack t;
  // Each note needs 8 bytes, a one-byte delta and a 3-byte message for both on and off, so 3000
  // notes fill about 24,000 bytes, well over three 4096-byte blocks.
  for (int i = 0; i < 3000; i++) t.Notes.push_back(N(i * 10, 10, 60, 100));  // several blocks
  s.Tracks = {t};
  int calls = 0;
  size_t biggest = 0;
  auto st = Write(
      [&](std::string_view b) -> base::Status {
        calls++;
        biggest = std::max(biggest, b.size());
        return base::Fail("disk full");
      },
      s);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "write midi: disk full");
  // After the first failed block the writer must not call the sink again.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(biggest, 4096u);

  // With a sink that succeeds, the blocks joined in order must equal the one-piece output, so
  // nothing is lost or repeated at block borders.
  std::string whole;
  ASSERT_TRUE(Write([&](std::string_view b) -> base::Status { whole.append(b); return {}; }, s).has_value());
  EXPECT_EQ(whole, MustBytes(s));
  EXPECT_GT(whole.size(), 3 * 4096u);
}

TEST(Write, ReadsBackAsTheSameSong) {
  Song s;
  s.Name = "Round";
  // 132.5 bpm is 452,830.19 microseconds, so the file holds a rounded value, yet the map read back
  // must still compare equal.
  s.TempoMap = {{0, 100, false}, {3840, 132.5, false}};
  s.MeterMap = {{0, 4, 4}, {3840, 3, 4}};
  s.Key = KeySig{0, -2, true};
  SongTrack a;
  a.Name = "Keys";
  a.Channel = 0;
  a.Program = 4;
  a.Notes = {N(0, 960, 60, 100), N(0, 480, 64, 80), N(960, 960, 67, 90)};
  a.Pedal = {{0, 1900}};
  SongTrack d;
  d.Name = "Drums";
  d.Channel = 9;
  d.Program = -1;
  d.Notes = {N(0, 120, 36, 120), N(480, 120, 38, 110)};
  SongTrack b;
  b.Name = "Lead";
  b.Channel = 1;
  b.Program = 81;
  b.BendRange = 2;
  b.Notes = {N(0, 960, 72, 100, {{0, 0}, {480, 1.5}, {960, 1.5}}), N(1920, 480, 74, 100)};
  s.Tracks = {a, d, b};

  auto back = Read(MustBytes(s));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->Name, s.Name);
  EXPECT_EQ(back->TempoMap, s.TempoMap);
  EXPECT_EQ(back->MeterMap, s.MeterMap);
  EXPECT_EQ(back->Key, s.Key);
  ASSERT_EQ(back->Tracks.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    const SongTrack& w = s.Tracks[i];
    const SongTrack& g = back->Tracks[i];
    EXPECT_EQ(g.Name, w.Name);
    EXPECT_EQ(g.Channel, w.Channel);
    EXPECT_EQ(g.Program, w.Program);
    EXPECT_EQ(g.Pedal, w.Pedal);
    // The sizes must match before the loop indexes both lists in step.
    ASSERT_EQ(g.Notes.size(), w.Notes.size()) << w.Name;
    for (size_t k = 0; k < w.Notes.size(); k++) {
      EXPECT_EQ(g.Notes[k].Tick, w.Notes[k].Tick);
      EXPECT_EQ(g.Notes[k].Dur, w.Notes[k].Dur);
      EXPECT_EQ(g.Notes[k].Pitch, w.Notes[k].Pitch);
      EXPECT_EQ(g.Notes[k].Vel, w.Notes[k].Vel);
      // Fit tolerance plus one wheel step.
      for (int x = 0; x < w.Notes[k].Dur; x += 7)
        EXPECT_NEAR(project::BendAt(g.Notes[k].Bend, x), project::BendAt(w.Notes[k].Bend, x), 0.05 + 2.0 / 8192 + 0.02)
            << w.Name << " note " << k << " at " << x;
    }
  }
  EXPECT_EQ(back->Tracks[2].BendRange, 2);
}

}  // namespace
}  // namespace marbulon::midi
