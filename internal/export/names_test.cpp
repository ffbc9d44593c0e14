/*
 * Pins the naming and measuring the export builds on: how a name becomes a file name, which tracks
 * get an entry, where the song ends and which sample rates pass. The projects are built in memory
 * and no files are written. Ends are checked in ticks, at 3840 per 4/4 bar, and once in seconds
 * through the time map.
 */
#include <gtest/gtest.h>

#include "internal/export/export.h"
#include "internal/export/exporttest.h"
#include "internal/project/timemap.h"

namespace marbulon::exports {
namespace {

using namespace testkit;

TEST(Slug, Table) {
  struct Case {
    std::string name, want;
  };
  // The accented letter of the third case vanishes without a dash, and the space after it makes
  // one. The literal with invalid bytes is split because the b would otherwise be read as part of
  // the hex escape.
  const std::vector<Case> cases = {
      {"My Song!", "my-song"},
      {"Verse 2 (demo)", "verse-2-demo"},
      {"Caf\u00e9 Noir", "caf-noir"},
      {"\u00dcn\u00efc\u00f6d\u00e9", "ncd"},
      {"!!!", "untitled"},
      {"", "untitled"},
      {"  --Lead   Vox--  ", "lead-vox"},
      {"ABC\u0661\u0662x", "abcx"},      // Arabic-Indic digits leave no trace
      {"a\u2192b", "a-b"},               // an arrow separates
      {"a\xff\xfe" "b", "a-b"},          // invalid bytes separate, once
      {"\u4E2D\u6587", "untitled"},      // letters of other scripts only
      {"Track_01.mid", "track-01-mid"},
  };
  for (const auto& c : cases) EXPECT_EQ(Slug(c.name), c.want) << c.name;
}

TEST(TrackFiles, GapsAndCounts) {
  Project p = SmallSong();
  Track empty = MidiTrack("trk-e", "Empty", "bass", 33);
  Track vox = MidiTrack("trk-v", "Lead Vox", "vocal", 0);
  vox.Input = "audio";
  Clip a;
  a.ID = "c-a";
  a.Len = 960;
  a.AudioRef = "aud1";
  a.Origin = "human";
  Clip pending = a;
  pending.ID = "c-p";
  pending.Pending = true;
  pending.Notes = {{0, 10, 60, 100, {}}};  // notes of a pending clip are not counted
  vox.Clips = {a, pending};
  p.Tracks.push_back(empty);
  p.Tracks.push_back(vox);
  // The track named Empty gets no entry but keeps its place in the numbering, so the vocal track
  // is 03 and not 02.
  auto files = trackFiles(p);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].base, "01-piano");
  EXPECT_EQ(files[0].notes, 2);
  EXPECT_EQ(files[0].audio, 0);
  EXPECT_EQ(files[1].base, "03-lead-vox");
  EXPECT_EQ(files[1].notes, 0);
  EXPECT_EQ(files[1].audio, 2);
}

TEST(EndTick, OneBarOfTail) {
  struct Case {
    std::string name;
    int64_t clipEnd;  // 0: no content at all
    std::vector<MeterEvent> meters;
    int64_t want;
  };
  // The end is the start of the bar two after the one holding the last content tick: for 15360
  // that tick is 15359 in bar 4, so bar 6 starts the wait at 5 * 3840 = 19200.
  const std::vector<Case> cases = {
      {"empty song: two bars", 0, {{0, 4, 4}}, 7680},
      {"content ends exactly at bar 4", 15360, {{0, 4, 4}}, 19200},
      {"one tick into bar 5", 15361, {{0, 4, 4}}, 23040},
      {"the tail bar takes the meter in force", 7680, {{0, 4, 4}, {7680, 3, 4}}, 7680 + 2880},
  };
  for (const auto& c : cases) {
    Project p = New("x");
    p.MeterMap = c.meters;
    if (c.clipEnd > 0) {
      Track t = MidiTrack("t", "T", "keys", 0);
      t.Clips.push_back(NotesClip("c", 0, c.clipEnd, {{0, 1, 60, 100, {}}}));
      p.Tracks.push_back(t);
    }
    auto tm = TimeMapOf(p);
    ASSERT_TRUE(tm);
    EXPECT_EQ(endTick(p, *tm), c.want) << c.name;
  }
  Project p = New("x");
  Track t = MidiTrack("t", "T", "keys", 0);
  t.Clips.push_back(NotesClip("c", 0, 15360, {{0, 1, 60, 100, {}}}));
  Clip proposal = NotesClip("p", 15360, 3840 * 10, {{0, 1, 60, 100, {}}});
  proposal.Pending = true;  // a proposal does not lengthen the song
  t.Clips.push_back(proposal);
  p.Tracks.push_back(t);
  auto tm = TimeMapOf(p);
  // 19200 ticks are 20 beats, 10 s at 120 BPM; counting the proposal would give 57600 ticks, or 30
  // s.
  EXPECT_DOUBLE_EQ(tm->Seconds(endTick(p, *tm)), 10);
}

TEST(SampleRate, Range) {
  for (int64_t ok : std::vector<int64_t>{0, 8000, 44100, 384000}) EXPECT_TRUE(CheckSampleRate(ok)) << ok;
  // Cut to 32 bits, 1 << 40 would be 0, a rate that passes, so the check has to see all 64 bits.
  for (int64_t bad : std::vector<int64_t>{-44100, 1, 7999, 384001, int64_t{1} << 40}) EXPECT_FALSE(CheckSampleRate(bad)) << bad;
}

}  // namespace
}  // namespace marbulon::exports
