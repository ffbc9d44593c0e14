/*
 * Checks that snapshots undo and redo changes exactly, in memory and through JSON. The tests build
 * a small project, capture some parts of it, change the project or the snapshot, restore, and
 * compare. Several snapshots are written by hand or parsed from JSON instead, to reach states
 * capture does not produce, such as a master chain without its automation.
 */
#include "internal/commands/snapshot.h"

#include <gtest/gtest.h>

#include "internal/commands/engine_testkit.h"

namespace marbulon::commands {
namespace {

using project::Track;
using testkit::MakeTrack;

// The expectations below rely on the resulting order t1, t2, t3.
Project Three() {
  Project p = testkit::SmallProject();
  p.Tracks.push_back(MakeTrack("t3", "Drums"));
  return p;
}

std::vector<std::string> Ids(const Project& p) {
  std::vector<std::string> v;
  for (const auto& t : p.Tracks) v.push_back(t.ID);
  return v;
}

// The nine flags are positional, so they must match the order of the fields in TouchSet. Asset ids
// are left for the test to add.
TouchSet Everything(const Project& p) {
  TouchSet s{true, true, true, true, true, true, true, true, true, {}, {}};
  for (const auto& t : p.Tracks) s.track(t.ID);
  return s;
}

TEST(Snapshot, CaptureThenRestoreChangesNothing) {
  Project p = Three();
  p.Sections = {{"s1", "Verse", 0, 3840, ""}};
  p.Assets["a1"] = project::Asset{"a1", "audio", "take.wav", "", 48000, 2, 1.5};
  Project q = p;
  TouchSet all = Everything(p);
  all.asset("a1");
  // The project already equals its snapshot, so restore takes out each track and puts it back at
  // the index it had.
  restore(q, capture(p, all));
  EXPECT_EQ(q, p);
  // Comparing the written bytes as well guards the saved form of absent and empty parts.
  EXPECT_EQ(testkit::Bytes(q), testkit::Bytes(p));
}

TEST(Snapshot, AddedAndRemovedTracks) {
  Project p = Three();
  // An added track: before, it did not exist.
  Snapshot before = capture(p, TouchSet{}.track("t9"));
  ASSERT_EQ(before.Tracks.size(), 1u);
  EXPECT_EQ(before.Tracks[0].Index, -1);
  EXPECT_FALSE(before.Tracks[0].Track);
  Project added = p;
  added.Tracks.push_back(MakeTrack("t9", "New"));
  Snapshot after = capture(added, TouchSet{}.track("t9"));
  // The state of t9 has no track, so restoring it deletes t9. The later snapshot holds it at index
  // 3, the length of the list by then, so it is appended.
  restore(added, before);
  EXPECT_EQ(Ids(added), (std::vector<std::string>{"t1", "t2", "t3"}));
  restore(added, after);
  EXPECT_EQ(Ids(added), (std::vector<std::string>{"t1", "t2", "t3", "t9"}));

  // The middle one of three goes back between the other two.
  Snapshot middle = capture(p, TouchSet{}.track("t2"));
  Project removed = p;
  removed.Tracks.erase(removed.Tracks.begin() + 1);
  // The list is t1, t3 here and t2 was captured at index 1.
  restore(removed, middle);
  EXPECT_EQ(Ids(removed), (std::vector<std::string>{"t1", "t2", "t3"}));

  // An index past the end appends.
  Snapshot far;
  // Index 7 is clamped to 3, the length of the list.
  far.Tracks.push_back(TrackState{"t7", 7, MakeTrack("t7", "Far")});
  restore(removed, far);
  EXPECT_EQ(Ids(removed).back(), "t7");
}

TEST(Snapshot, MovedTracksComeBackInOrder) {
  Project p = Three();
  Snapshot s = capture(p, Everything(p));
  Project moved = p;
  // From t3, t2, t1 the restore works by rising index: t1 to 0 gives t1, t3, t2, then t2 to 1
  // gives t1, t2, t3. Inserting in another order could shift tracks already placed.
  std::reverse(moved.Tracks.begin(), moved.Tracks.end());
  restore(moved, s);
  EXPECT_EQ(Ids(moved), Ids(p));
}

TEST(Snapshot, PresenceInJson) {
  Project p = testkit::SmallProject();  // no sections, layout, chain or groups
  TouchSet set;
  set.sections = set.layout = set.master = set.groups = true;
  set.asset("gone");
  Snapshot s = capture(p, set);
  auto text = json::Marshal(s);
  ASSERT_TRUE(text);
  // Touched lists appear as null, the touched map as an object, and the unknown asset as null
  // inside its map. Untouched parts have no key.
  EXPECT_EQ(*text,
            R"({"sections":null,"masterChain":null,"masterAutomation":null,"mixLayout":{},"groups":null,)"
            R"("assets":{"gone":null}})");
  EXPECT_EQ(*json::Marshal(Snapshot{}), "{}");

  // Back from JSON: null and [] are both a touched, empty part; a missing
  // key leaves the part alone.
  Project withSections = p;
  withSections.Sections = {{"s1", "Verse", 0, 3840, ""}};
  for (const char* body : {R"({"sections":null})", R"({"sections":[]})"}) {
    Snapshot back;
    ASSERT_TRUE(json::Unmarshal(body, back));
    Project q = withSections;
    restore(q, back);
    EXPECT_TRUE(q.Sections.empty()) << body;
  }
  Snapshot untouched;
  ASSERT_TRUE(json::Unmarshal(R"({"name":"x"})", untouched));
  Project q = withSections;
  restore(q, untouched);
  EXPECT_EQ(q.Sections.size(), 1u);
  EXPECT_EQ(q.Name, "x");
}

TEST(Snapshot, AssetsAndMasterParts) {
  Project p = testkit::SmallProject();
  p.Assets["a1"] = project::Asset{"a1", "audio", "a.wav", "", 0, 0, 0};
  p.Assets["a2"] = project::Asset{"a2", "audio", "b.wav", "", 0, 0, 0};
  Snapshot s;
  // A null value deletes a1, while a2 is not named and survives.
  ASSERT_TRUE(json::Unmarshal(R"({"assets":{"a1":null}})", s));
  restore(p, s);
  EXPECT_EQ(p.Assets.count("a1"), 0u);
  EXPECT_EQ(p.Assets.count("a2"), 1u);
  restore(p, Snapshot{});
  EXPECT_EQ(p.Assets.size(), 1u);

  // The chain alone restores only the chain, yet names the whole master.
  p.MasterChain = {project::Device{"d1", "eq", true, {}, {}}};
  p.MasterAutomation = {project::AutomationLane{"l1", "d1:gain", std::vector<project::AutoPoint>{{0, 1}}, false}};
  Snapshot chain;
  ASSERT_TRUE(json::Unmarshal(R"({"masterChain":null})", chain));
  restore(p, chain);
  EXPECT_TRUE(p.MasterChain.empty());
  EXPECT_EQ(p.MasterAutomation.size(), 1u);
  TouchSet set;
  mergeTouch(chain, set);
  EXPECT_TRUE(set.master);
  Snapshot again = capture(p, set);
  // Merging the chain alone set the master flag, so this capture holds the automation too.
  EXPECT_TRUE(again.Master && again.MasterAu);
}

TEST(Snapshot, LogRoundTripKeepsEverything) {
  Project p = Three();
  p.MixLayout["t1"] = project::MixPos{1.5, -2};
  TouchSet set = Everything(p);
  // An id without an asset gives a null entry, which has to survive the round trip.
  set.asset("none");
  Snapshot s = capture(p, set);
  auto text = json::Marshal(s);
  ASSERT_TRUE(text);
  Snapshot back;
  ASSERT_TRUE(json::Unmarshal(*text, back)) << *text;
  // Equality tells absent from present and empty, so an empty part read back as absent would fail
  // here.
  EXPECT_EQ(back, s);
}

TEST(Snapshot, MergeTouchOnlyGrows) {
  TouchSet set;
  set.tempo = true;
  set.track("t1");
  Snapshot s;
  s.Name = "x";
  // t1 is in the set already, so naming it again must not add a second entry.
  s.Tracks = {TrackState{"t2", -1, std::nullopt}, TrackState{"t1", 0, std::nullopt}};
  s.Assets = AssetMap{{"a", std::nullopt}};
  mergeTouch(s, set);
  EXPECT_TRUE(set.tempo && set.name);
  EXPECT_FALSE(set.sections);
  EXPECT_EQ(set.tracks, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(set.assets, (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace marbulon::commands
