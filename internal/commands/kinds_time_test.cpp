// Inserting and deleting bars: the worked examples in 4/4 at 120 bpm (one
// bar = 3840 ticks, seed S), the gap sizes of other meters, and refusals.
#include <gtest/gtest.h>

#include "internal/commands/kinds_testkit.h"
#include "internal/commands/time_kinds.h"
#include "internal/project/lookup.h"

namespace marbulon::commands {
namespace {

using kindkit::CheckErrors;
using kindkit::Exec;
using kindkit::Clips;
using kindkit::MidiClip;
using kindkit::Span3;

// Reduces each section to an id, start and end triple, the same shape Clips gives for clips, so a
// whole list can be compared with one literal.
std::vector<Span3> Sections(const Project& p) {
  std::vector<Span3> out;
  for (const auto& s : p.Sections) out.push_back({s.ID, s.StartTick, s.EndTick});
  return out;
}
// Copies the points out, so the result does not follow later edits. Track 0 must already have a
// lane with its points set.
std::vector<project::AutoPoint> Lane(const Project& p) { return *p.Tracks[0].Automation[0].Points; }

Project Base() {
  Project p = project::New("t");
  project::Track a = kindkit::MidiTrack("A", "Alpha", "keys");
  project::Track b = kindkit::MidiTrack("B", "Beta", "bass");
  p.Tracks = {a, b};
  return p;
}

// The first row also breaks the bar count and bar line rules, yet the actor is what gets reported,
// so that check comes first. A negative tick is refused even when it is a whole multiple of the
// bar, and an empty or reversed span gets the same message as one that misses a bar line.
TEST(TimeErrors, Refusals) {
  CheckErrors({
      {"InsertTime", R"({"at":100,"bars":0})",
       R"(InsertTime: protected: actor "llm" cannot modify clip  (inserting bars is reserved for the user); stage variants instead)",
       "llm"},
      {"InsertTime", R"({"at":3840,"bars":0})", "InsertTime: invalid command: insert 1-256 bars"},
      {"InsertTime", R"({"at":3840,"bars":257})", "InsertTime: invalid command: insert 1-256 bars"},
      {"InsertTime", R"({"at":100,"bars":1})", "InsertTime: invalid command: bars are inserted on a bar line"},
      {"InsertTime", R"({"at":-3840,"bars":1})", "InsertTime: invalid command: bars are inserted on a bar line"},
      {"DeleteTime", R"({"startTick":0,"endTick":3840})",
       R"(DeleteTime: protected: actor "generator" cannot modify clip  (deleting bars is reserved for the user); stage variants instead)",
       "generator"},
      {"DeleteTime", R"({"startTick":3840,"endTick":3840})", "DeleteTime: invalid command: bars are deleted between bar lines"},
      {"DeleteTime", R"({"startTick":3840,"endTick":4000})", "DeleteTime: invalid command: bars are deleted between bar lines"},
      {"DeleteTime", R"({"startTick":-3840,"endTick":3840})", "DeleteTime: invalid command: bars are deleted between bar lines"},
      {"DeleteTime", R"({"startTick":7680,"endTick":3840})", "DeleteTime: invalid command: bars are deleted between bar lines"},
  });
}

TEST(InsertTime, OpensTheGapAcrossTheSong) {
  Project p = Base();
  auto& a = p.Tracks[0];
  // x covers 3840-11520, so the line at 7680 cuts it. Note ticks count from the clip's start: the
  // one at 5000 sounds at 8840 and belongs to the right-hand piece.
  a.Clips = {MidiClip("x", 3840, 7680, "human", {{0, 100, 60, 90, {}}, {5000, 100, 62, 90, {}}})};
  p.Tracks[1].Clips = {MidiClip("y", 7680, 960, "human"), MidiClip("w", 0, 7680, "human")};
  // y was listed before the earlier w; the sort restores start order before the command runs.
  project::SortClips(p.Tracks[1]);
  a.Automation = {project::AutomationLane{.ID = "l", .Target = "volume",
                                          .Points = std::vector<project::AutoPoint>{{0, 0.0}, {15360, 1.0}}}};
  p.Sections = {{"s0", "Intro", 0, 3840, ""}, {"s1", "Verse", 3840, 11520, ""}, {"s2", "Chorus", 11520, 15360, ""}};
  // C sounds 6000-9000, across the line, and F starts exactly where it ends.
  p.Chords = {{6000, 3000, "C", "user"}, {9000, 960, "F", "user"}};
  p.TempoMap = std::vector<project::TempoEvent>{{0, 120, false}, {7680, 90, false}};
  auto r = Exec(p, "InsertTime", R"({"at":7680,"bars":2,"seed":"S"})");
  ASSERT_TRUE(r) << r.error().message();
  // Two 4/4 bars open a gap of 7680 ticks. The left piece keeps the id x; the right one takes its
  // id from the seed and starts at 7680 + 7680 = 15360.
  EXPECT_EQ(Clips(p, "A"), (std::vector<Span3>{{"x", 3840, 7680}, {"S.1", 15360, 19200}}));
  // The note keeps its place in the music: 8840 - 7680 = 1160 ticks into the new clip.
  EXPECT_EQ(project::FindClip(p, "S.1").clip->Notes, (std::vector<project::Note>{{1160, 100, 62, 90, {}}}));
  // A clip ending exactly at the line stays; one starting there moves whole.
  EXPECT_EQ(Clips(p, "B"), (std::vector<Span3>{{"w", 0, 7680}, {"y", 15360, 16320}}));
  // s1 contains the line, so only its end moves, 11520 to 19200. s2 lies wholly after it and
  // shifts at both ends.
  EXPECT_EQ(Sections(p), (std::vector<Span3>{{"s0", 0, 3840}, {"s1", 3840, 19200}, {"s2", 19200, 23040}}));
  // C is lengthened by the gap, 3000 + 7680 = 10680, and so still ends where F now begins, at
  // 16680.
  EXPECT_EQ(p.Chords, (std::vector<project::ChordEvent>{{6000, 10680, "C", "user"}, {16680, 960, "F", "user"}}));
  // The inserted bars keep the tempo of the bar before them.
  EXPECT_EQ(*p.TempoMap, (std::vector<project::TempoEvent>{{0, 120, false}, {15360, 90, false}}));
  // The ramp has reached 0.5 at 7680. A point on each side of the gap holds that value, and the
  // rest of the ramp resumes at 15360.
  EXPECT_EQ(Lane(p), (std::vector<project::AutoPoint>{{0, 0.0}, {7680, 0.5}, {15360, 0.5}, {23040, 1.0}}));
  EXPECT_EQ(r->Regions, (std::vector<Region>{{"", 7680, project::EndOfSong}}));
}

TEST(InsertTime, AtTheStartEverythingButTheFirstEventsMoves) {
  Project p = Base();
  p.Tracks[0].Clips = {MidiClip("x", 0, 960, "human")};
  p.Keys = {{0, "C", "major", "user"}};
  ASSERT_TRUE(Exec(p, "InsertTime", R"({"at":0,"bars":1,"seed":"S"})"));
  EXPECT_EQ(Clips(p, "A"), (std::vector<Span3>{{"x", 3840, 4800}}));
  // The maps need an event at tick 0, so the first tempo, meter and key stay there while the clip
  // moves by a bar.
  EXPECT_EQ(p.TempoMap->front().Tick, 0);
  EXPECT_EQ(p.MeterMap->front().Tick, 0);
  EXPECT_EQ(p.Keys.front().Tick, 0);
}

// A bar is num * 3840 / den ticks: 6/8 gives 6 * 480 = 2880, the same as 3/4, and 7/8 gives 3360.
TEST(InsertTime, GapIsBarsOfTheMeterInForce) {
  struct Row {
    int64_t num, den, gap;
  };
  for (const Row& row : {Row{3, 4, 2880}, Row{6, 8, 2880}, Row{7, 8, 3360}, Row{4, 4, 3840}}) {
    SCOPED_TRACE(row.num * 100 + row.den);
    Project p = Base();
    p.MeterMap = std::vector<project::MeterEvent>{{0, row.num, row.den}};
    // The clip starts on the insertion line, so its new start equals the gap.
    p.Tracks[0].Clips = {MidiClip("x", 0, 10, "human")};
    ASSERT_TRUE(Exec(p, "InsertTime", R"({"at":0,"bars":1})"));
    EXPECT_EQ(p.Tracks[0].Clips[0].Start, row.gap);
  }
}

TEST(DeleteTime, CutsTheSpanOut) {
  Project p = Base();
  // The clip covers 3840-19200 and sticks out of the deleted span on both sides, with one note
  // before the span and one after it.
  p.Tracks[0].Clips = {MidiClip("x", 3840, 15360, "human", {{0, 100, 60, 90, {}}, {12000, 100, 62, 90, {}}})};
  p.Tracks[0].Automation = {project::AutomationLane{
      .ID = "l", .Target = "volume", .Points = std::vector<project::AutoPoint>{{0, 0.0}, {10000, 1.0}, {20000, 0.0}}}};
  p.Sections = {{"s0", "Intro", 0, 9000, ""}, {"s1", "Gone", 9000, 15360, ""}, {"s2", "Outro", 15360, 23040, ""}};
  p.Chords = {{6000, 3000, "C", "user"}, {8000, 1000, "D", "user"}};
  p.TempoMap = std::vector<project::TempoEvent>{{0, 120, false}, {11520, 140, false}};
  auto r = Exec(p, "DeleteTime", R"({"startTick":7680,"endTick":15360,"seed":"S"})");
  ASSERT_TRUE(r) << r.error().message();
  // The part from 15360 on moves back by 7680 ticks and meets the left piece at the join, as a
  // clip of its own.
  EXPECT_EQ(Clips(p, "A"), (std::vector<Span3>{{"x", 3840, 7680}, {"S.1", 7680, 11520}}));
  // s0 is trimmed to the start of the cut, s1 lies inside it and goes, and s2 moves back.
  EXPECT_EQ(Sections(p), (std::vector<Span3>{{"s0", 0, 7680}, {"s2", 7680, 15360}}));
  // C is cut short at the join, 7680 - 6000 = 1680. D started inside the span and is dropped.
  EXPECT_EQ(p.Chords, (std::vector<project::ChordEvent>{{6000, 1680, "C", "user"}}));
  // The music after the cut keeps its 140 bpm.
  EXPECT_EQ(*p.TempoMap, (std::vector<project::TempoEvent>{{0, 120, false}, {7680, 140, false}}));
  // The lane resumes at the join with its value at the old end; the tick
  // before the join keeps its old value, so bars 1-2 sound as before.
  const auto pts = Lane(p);
  ASSERT_EQ(pts.size(), 4u);
  EXPECT_EQ(pts[0], (project::AutoPoint{0, 0.0}));
  EXPECT_EQ(pts[1].Tick, 7679);
  EXPECT_DOUBLE_EQ(pts[1].Value, 0.7679);
  EXPECT_EQ(pts[2].Tick, 7680);
  // At 15360 the falling ramp had the value 1 - 5360 / 10000 = 0.464.
  EXPECT_DOUBLE_EQ(pts[2].Value, 0.464);
  EXPECT_EQ(pts[3], (project::AutoPoint{12320, 0.0}));
  for (int64_t t : {0, 1000, 5000, 7679}) EXPECT_NEAR(valueAt(pts, t), t / 10000.0, 1e-9) << t;
  EXPECT_EQ(r->Regions, (std::vector<Region>{{"", 7680, project::EndOfSong}}));
}

TEST(DeleteTime, TheFirstBarTakesTheTempoAfterIt) {
  Project p = Base();
  p.TempoMap = std::vector<project::TempoEvent>{{0, 120, false}, {3840, 90, false}};
  ASSERT_TRUE(Exec(p, "DeleteTime", R"({"startTick":0,"endTick":3840})"));
  // The event at 3840 lands on tick 0 and replaces the 120 bpm one, so the map still has a single
  // event there.
  EXPECT_EQ(*p.TempoMap, (std::vector<project::TempoEvent>{{0, 90, false}}));
}

TEST(DeleteTime, RepeatedEventsAreDropped) {
  // Deleting bar 4 leaves each map's later event as a repeat of the one
  // before, unless that one ramps.
  struct Row {
    bool ramp;
    size_t left;
  };
  for (const Row& row : {Row{false, 1}, Row{true, 2}}) {
    Project p = Base();
    // Both events lie before the deleted bar, so the tidying covers the whole map and not just the
    // join. A ramp makes the second event its target, which is why it must stay.
    p.TempoMap = std::vector<project::TempoEvent>{{0, 120, row.ramp}, {7680, 120, false}};
    ASSERT_TRUE(Exec(p, "DeleteTime", R"({"startTick":11520,"endTick":15360})"));
    EXPECT_EQ(p.TempoMap->size(), row.left) << row.ramp;
  }
}

TEST(TimeHelpers, ValueAtAndOnBar) {
  // Two points on tick 100 form a jump: the tick itself reads the first value, 1.0, while later
  // ticks run down from the second, so 150 reads 1.5. Outside the points the nearest end value
  // holds, and an empty list reads 0.
  const std::vector<project::AutoPoint> pts{{0, 0.0}, {100, 1.0}, {100, 3.0}, {200, 0.0}};
  EXPECT_EQ(valueAt({}, 5), 0);
  EXPECT_EQ(valueAt(pts, -5), 0.0);
  EXPECT_DOUBLE_EQ(valueAt(pts, 50), 0.5);
  EXPECT_EQ(valueAt(pts, 100), 1.0);
  EXPECT_DOUBLE_EQ(valueAt(pts, 150), 1.5);
  EXPECT_EQ(valueAt(pts, 500), 0.0);
  Project p = Base();
  // Bar lines are counted from the last meter change: 7680 + 2880 = 10560 is one, while 11520
  // would be one only if 4/4 had gone on.
  p.MeterMap = std::vector<project::MeterEvent>{{0, 4, 4}, {7680, 3, 4}};
  EXPECT_TRUE(onBar(p, 0));
  EXPECT_TRUE(onBar(p, 10560));
  EXPECT_FALSE(onBar(p, 11520));
}

}  // namespace
}  // namespace marbulon::commands
