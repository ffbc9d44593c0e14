/*
 * Tests the small helpers that the commands share, without running an engine. The first half
 * covers the guards and checks that refuse a command, and the second the list functions that edit
 * tempo, key, meter and automation events. Several cases sit exactly on a boundary, because
 * whether a range includes its ends is what a change to these functions is most likely to break.
 */
#include <gtest/gtest.h>

#include "internal/commands/engine_testkit.h"
#include "internal/commands/lists.h"
#include "internal/commands/shared.h"

namespace marbulon::commands {
namespace {

using project::Clip;

TEST(Shared, GuardClip) {
  struct Row {
    Actor actor;
    bool locked;
    const char* origin;
    const char* reason;  // null: allowed
  };
  // The first two rows give different reasons for human clips: a lock is reported when there is
  // one, otherwise the origin. The last row shows that neither stops the user.
  const Row rows[] = {
      {kLLM, true, "human", "clip is locked"},  {kGenerator, false, "human", "clip is human-authored"},
      {kLLM, false, "generated", nullptr},      {kLLM, false, "derived", nullptr},
      {kUser, true, "human", nullptr},
  };
  for (const auto& r : rows) {
    Clip c;
    c.ID = "c1";
    c.Locked = r.locked;
    c.Origin = r.origin;
    auto st = guardClip(r.actor, c);
    if (!r.reason) {
      EXPECT_TRUE(st) << r.actor;
      // An allowed row has no error to look into, so the checks below are skipped.
      continue;
    }
    ASSERT_FALSE(st);
    ASSERT_NE(st.error().As<ProtectedError>(), nullptr);
    EXPECT_EQ(st.error().As<ProtectedError>()->Reason, r.reason);
    EXPECT_EQ(st.error().As<ProtectedError>()->ClipID, "c1");
  }
}

TEST(Shared, CheckColorNormalisesInPlace) {
  std::string c = "  #AABBCC ";
  ASSERT_TRUE(checkColor(&c));
  EXPECT_EQ(c, "#aabbcc");
  // The text is lower-cased before it is judged, so the message shows "#abc" and not "#ABC".
  std::string shortc = "#ABC";
  auto st = checkColor(&shortc);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid command: color \"#abc\" is not #rrggbb");
  std::string empty;
  EXPECT_TRUE(checkColor(&empty));
  EXPECT_TRUE(checkColor(nullptr));
}

TEST(Shared, GroupNames) {
  EXPECT_TRUE(checkGroupName(std::string(80, 'a')));
  std::string wide;
  // Each euro sign takes three bytes in UTF-8, and 27 of them pass the limit of 80 because the
  // length is counted in bytes.
  for (int i = 0; i < 27; ++i) wide += "\u20ac";  // 81 bytes
  EXPECT_EQ(checkGroupName(wide).error().message(), "invalid command: group name must be 1-80 characters");
  EXPECT_FALSE(checkGroupName("   "));
}

TEST(Shared, GroupAtAndSmallOnes) {
  std::vector<project::Track> t = {testkit::MakeTrack("a", "A"), testkit::MakeTrack("b", "B"),
                                   testkit::MakeTrack("c", "C")};
  t[0].Group = t[1].Group = "g";
  // Only a position with the same group on both sides counts as inside it: 1 lies between "a" and
  // "b", while 0, 2 and the end position 3 lie outside.
  EXPECT_EQ(groupAt(t, 0), "");
  EXPECT_EQ(groupAt(t, 1), "g");
  EXPECT_EQ(groupAt(t, 2), "");
  EXPECT_EQ(groupAt(t, 3), "");
  t[2].Sends = {project::Send{"s1", "bus", "", 0, false}};
  // A send to the bus is enough to count as feeding it.
  EXPECT_TRUE(feeds(t[2], "bus"));
  EXPECT_FALSE(feeds(t[1], "bus"));
  EXPECT_EQ(cmp64(-5, 3), -1);
  EXPECT_EQ(cmp64(3, 3), 0);
  EXPECT_EQ(itoa(-42), "-42");
  EXPECT_EQ(global(960), (std::vector<Region>{{"", 960, project::EndOfSong}}));
  TouchSet all = allTracks(testkit::SmallProject());
  EXPECT_TRUE(all.groups);
  EXPECT_EQ(all.tracks, (std::vector<std::string>{"t1", "t2"}));
}

TEST(Lists, Upsert) {
  using project::TempoEvent;
  std::vector<TempoEvent> m = {{0, 120, false}, {3840, 90, false}};
  // An event at the same tick is replaced whole. The later calls start from m again, so upsert
  // must leave its input unchanged.
  auto replaced = upsert(m, TempoEvent{3840, 100, true}, false, tickOfTempo);
  EXPECT_EQ(replaced, (std::vector<TempoEvent>{{0, 120, false}, {3840, 100, true}}));
  auto inserted = upsert(m, TempoEvent{1920, 60, false}, false, tickOfTempo);
  EXPECT_EQ(inserted.size(), 3u);
  EXPECT_EQ(inserted[1].Tick, 1920);
  // With the flag set the event's tick is removed; nothing stands at 1920, so the list comes back
  // as it was.
  EXPECT_EQ(upsert(m, TempoEvent{1920, 0, false}, true, tickOfTempo), m);
  EXPECT_EQ(upsert(m, TempoEvent{3840, 0, false}, true, tickOfTempo), (std::vector<TempoEvent>{{0, 120, false}}));
}

TEST(Lists, RemovalRules) {
  std::vector<project::TempoEvent> t = {{0, 120, false}, {960, 120, false}, {1920, 120, true}, {2880, 120, false}};
  dropRepeatedTempo(t);
  // 960 repeats 0; 1920 ramps, so it and the one after it stay.
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t[1].Tick, 1920);
  // The last field differs, "user" against "detected", yet the second key still counts as a
  // repeat.
  std::vector<project::KeyEvent> k = {{0, "C", "major", "user"}, {960, "C", "major", "detected"}};
  dropRepeatedKeys(k);
  EXPECT_EQ(k.size(), 1u);
  std::vector<project::MeterEvent> m = {{0, 4, 4}, {3840, 3, 4}, {7680, 6, 8}};
  // The end of the range is exclusive, so the event at 7680 stays.
  dropEventsIn(m, 0, 7680);
  EXPECT_EQ(m, (std::vector<project::MeterEvent>{{0, 4, 4}, {7680, 6, 8}}));  // tick 0 always stays
  std::vector<project::AutoPoint> pts = {{0, 1}, {100, 2}, {200, 3}, {300, 4}};
  // Here it is the other way round: the point at the start, 100, stays and the one at the end,
  // 200, goes.
  dropPointsInGap(pts, 100, 200);
  EXPECT_EQ(pts, (std::vector<project::AutoPoint>{{0, 1}, {100, 2}, {300, 4}}));
  setPoint(pts, 100, 9);
  setPoint(pts, 50, 5);
  EXPECT_EQ(pts, (std::vector<project::AutoPoint>{{0, 1}, {50, 5}, {100, 9}, {300, 4}}));
  // Of the points 0, 50, 100 and 300 two remain, so exactly one end of the range is inclusive:
  // with both, one would be left, and with neither, three.
  dropPointsIn(pts, 50, 300);
  EXPECT_EQ(pts.size(), 2u);
  std::vector<project::AutomationLane> lanes = {{"l1", "d1:gain", {}, false}, {"l2", "send:d1", {}, false},
                                                {"l3", "d2:gain", {}, false}};
  // Lane "d1:gain" goes because its target starts with the device id; "send:d1" only ends with it
  // and stays.
  dropDeviceLanes(lanes, "d1");
  ASSERT_EQ(lanes.size(), 2u);
  EXPECT_EQ(lanes[0].ID, "l2");
}

TEST(Lists, StretchTick) {
  EXPECT_EQ(stretchTick(1000, 0, 0.5), 500);
  EXPECT_EQ(stretchTick(1, 0, 0.5), 1);  // 0.5 rounds away from zero
  EXPECT_EQ(stretchTick(-1, 0, 0.5), -1);
  // Only the distance from the origin is scaled: 1000 + (2000 - 1000) * 2 = 3000.
  EXPECT_EQ(stretchTick(2000, 1000, 2), 3000);
  // A result too large for 64 bits is held at the maximum and does not wrap round.
  EXPECT_EQ(stretchTick(std::numeric_limits<int64_t>::max(), 0, 4), std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace marbulon::commands
