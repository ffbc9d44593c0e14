// The device and automation kinds: refusals (the catalogue's among them)
// and how chains, sends and lanes change.
#include <gtest/gtest.h>

#include "internal/commands/kinds_testkit.h"
#include "internal/project/lookup.h"

namespace marbulon::commands {
namespace {

using kindkit::CheckErrors;
using kindkit::ErrorOf;
using kindkit::Exec;
using kindkit::Song;

// The lookup result is dereferenced unchecked, so the id must name a track of p. The returned
// reference points into p itself: later changes to that track show through it, and it must not
// outlive p.
const project::Track& T(const Project& p, std::string_view id) { return *project::FindTrack(p, id).first; }
// Copies the ids in chain order, so one vector comparison checks both which devices are present
// and where they sit.
std::vector<std::string> Chain(const std::vector<project::Device>& c) {
  std::vector<std::string> ids;
  for (const auto& d : c) ids.push_back(d.ID);
  return ids;
}

TEST(DeviceErrors, Refusals) {
  // A row holds the command kind, its JSON payload and the complete error text. Rows without a
  // trackId address the master, which is why "send:snd1" is refused there although t1 has that
  // send. An id can clash with a device already in the song or with another in the same command,
  // as the two "x" devices do. t1's chain has two devices, so a move accepts index 0 or 1 and
  // refuses both 2 and -1.
  CheckErrors({
      {"AddDevice", R"({"trackId":"zz","device":{"kind":"eq"}})", R"(AddDevice: not found: track "zz")"},
      {"AddDevice", R"({"trackId":"t1","device":{"id":"m1","kind":"eq"}})",
       R"(AddDevice: invalid command: device id "m1" already exists)"},
      {"AddDevice", R"({"device":{"id":"x","kind":"eq"},"more":[{"id":"x","kind":"eq"}]})",
       R"(AddDevice: invalid command: device id "x" already exists)"},
      {"AddDevice", R"({"trackId":"t1","device":{"kind":"eq","params":{"lowGain":20}}})",
       "AddDevice: invalid command: EQ Low = 20 is outside -15..15"},
      {"AddDevice", R"({"device":{"kind":"eq"},"more":[{"kind":"nosuch"}]})",
       R"(AddDevice: invalid command: unknown device kind "nosuch")"},
      {"RemoveDevice", R"({"deviceId":"zz"})", R"(RemoveDevice: not found: device "zz")"},
      {"MoveDevice", R"({"deviceId":"zz","index":0})", R"(MoveDevice: not found: device "zz")"},
      {"MoveDevice", R"({"deviceId":"eq1","index":2})", "MoveDevice: invalid command: index 2 out of range 0-1"},
      {"MoveDevice", R"({"deviceId":"eq1","index":-1})", "MoveDevice: invalid command: index -1 out of range 0-1"},
      {"SetDevice", R"({"deviceId":"zz","enabled":true})", R"(SetDevice: not found: device "zz")"},
      {"SetDevice", R"({"deviceId":"eq1","params":{"bogus":1}})", R"(SetDevice: invalid command: EQ has no parameter "bogus")"},
      {"SetDevice", R"({"deviceId":"eq1","params":{"midQ":9}})", "SetDevice: invalid command: EQ Mid Q = 9 is outside 0.3..8"},
      {"SetPluginState", R"({"deviceId":"zz","state":""})", R"(SetPluginState: not found: device "zz")"},
      {"SetPluginState", R"({"deviceId":"eq1","state":""})", "SetPluginState: invalid command: eq1 isn't a plugin"},
      {"SetPluginState", R"({"trackId":"zz","state":""})", R"(SetPluginState: not found: track "zz")"},
      {"SetPluginState", R"({"trackId":"t1","state":""})", "SetPluginState: invalid command: Bass's instrument isn't a plugin"},
      {"SetAutomation", R"({"trackId":"zz","lane":{"target":"volume"}})", R"(SetAutomation: not found: track "zz")"},
      {"SetAutomation", R"({"lane":{"target":"volume","points":[{"tick":0,"value":1}]}})",
       "SetAutomation: invalid command: the master has no volume/pan to automate"},
      {"SetAutomation", R"({"lane":{"target":"send:snd1"}})",
       R"(SetAutomation: invalid command: automation target "send:snd1": no such send on this track)"},
      {"SetAutomation", R"({"trackId":"t1","lane":{"target":"send:zz"}})",
       R"(SetAutomation: invalid command: automation target "send:zz": no such send on this track)"},
      {"SetAutomation", R"({"trackId":"t1","lane":{"target":"send:"}})",
       R"(SetAutomation: invalid command: automation target "send:": use volume, pan, send:<sendId>, or <deviceId>:<param>)"},
      {"SetAutomation", R"({"trackId":"t1","lane":{"target":"gain"}})",
       R"(SetAutomation: invalid command: automation target "gain": use volume, pan, send:<sendId>, or <deviceId>:<param>)"},
      {"SetAutomation", R"({"trackId":"t1","lane":{"target":"m1:on"}})",
       R"(SetAutomation: invalid command: automation target "m1:on": no such device in this chain)"},
      {"SetAutomation", R"({"trackId":"t3","lane":{"target":"pl1:drive"}})",
       R"(SetAutomation: invalid command: automation target "pl1:drive": device kind "plugin" is not installed)"},
      {"SetAutomation", R"({"trackId":"t1","lane":{"target":"eq1:bogus"}})",
       R"(SetAutomation: invalid command: EQ has no parameter "bogus")"},
      {"SetAutomation", R"({"trackId":"t1","lane":{"target":"pan","points":[{"tick":0,"value":0},{"tick":9,"value":1.01}]}})",
       "SetAutomation: invalid command: automation value 1.01 outside -1..1"},
      {"SetAutomation", R"({"trackId":"t1","lane":{"target":"send:snd1","points":[{"tick":0,"value":-61}]}})",
       "SetAutomation: invalid command: automation value -61 outside -60..6"},
      {"SetAutomation", R"({"trackId":"t1","lane":{"target":"eq1:lowGain","points":[{"tick":0,"value":16}]}})",
       "SetAutomation: invalid command: automation value 16 outside -15..15"},
  });
  // The check allows a hair past a parameter's range.
  EXPECT_EQ(ErrorOf("SetAutomation", R"({"trackId":"t1","lane":{"target":"eq1:lowGain","points":[{"tick":0,"value":15.0000000005}]}})"), "");
  // For pan the project's own check is exact: the change is refused there.
  EXPECT_TRUE(ErrorOf("SetAutomation", R"({"trackId":"t1","lane":{"target":"pan","points":[{"tick":0,"value":1.0000000005}]}})")
                  .starts_with("SetAutomation: invalid command: invalid project: "));
  // The target refused for t1 in the table is accepted here: without a trackId the lane is checked
  // against the master chain, where m1 sits.
  EXPECT_EQ(ErrorOf("SetAutomation", R"({"lane":{"target":"m1:on","points":[{"tick":0,"value":0}]}})"), "");
  // Plug-in state up to 32 MiB exactly.
  const std::string big(32u << 20, 'a');
  // 32u << 20 is 33,554,432 characters. The limit applies to the state string alone, since the
  // JSON around it already makes the payload longer than that.
  EXPECT_EQ(ErrorOf("SetPluginState", R"({"deviceId":"pl1","state":")" + big + "\"}"), "");
  // One character more is enough to be refused.
  EXPECT_EQ(ErrorOf("SetPluginState", R"({"deviceId":"pl1","state":")" + big + "a\"}"),
            "SetPluginState: invalid command: a plugin state over 32 MB");
}

TEST(AddDevice, SixteenAPlaceAndWhereTheyGo) {
  Project p = Song();
  // t2 starts with an empty chain, so the fifteen devices pushed below leave exactly one place
  // under the limit of 16. They are pushed straight into the project, without going through
  // AddDevice.
  auto& chain = project::FindTrack(p, "t2").first->Chain;
  for (int i = 0; i < 15; ++i) chain.push_back(project::Device{.ID = "x" + std::to_string(i), .Kind = "eq", .Enabled = true});
  const std::string two = R"({"trackId":"t2","device":{"kind":"eq"},"more":[{"kind":"eq"}]})";
  ASSERT_TRUE(Exec(p, "AddDevice", R"({"trackId":"t2","device":{"id":"last","kind":"eq"},"index":99})"));
  EXPECT_EQ(T(p, "t2").Chain.back().ID, "last");  // a 16th fits, past the end: appended
  // A fresh song is needed because t2 in p is now full, and even a single device would be refused
  // there.
  Project q = Song();
  for (int i = 0; i < 15; ++i)
    project::FindTrack(q, "t2").first->Chain.push_back(project::Device{.ID = "x" + std::to_string(i), .Kind = "eq", .Enabled = true});
  // The limit counts "device" and "more" together: 15 + 2 = 17, so the command is refused although
  // the first of the two would have fitted alone.
  auto r = Exec(q, "AddDevice", two);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "AddDevice: invalid command: a chain holds at most 16 devices");

  Project s = Song();
  // t1 starts as eq1, cmp1. Without an index the device goes to the front, giving front, eq1,
  // cmp1.
  ASSERT_TRUE(Exec(s, "AddDevice", R"({"trackId":"t1","device":{"id":"front","kind":"delay"}})"));
  // For AddDevice an index of -1 means the end of the chain, whereas MoveDevice refuses -1.
  ASSERT_TRUE(Exec(s, "AddDevice", R"({"trackId":"t1","device":{"id":"back","kind":"delay"},"index":-1})"));
  // Index 2 is the place of cmp1 in front, eq1, cmp1, back. The devices in "more" follow the first
  // one in their given order, so mid and mid2 both land before cmp1.
  ASSERT_TRUE(Exec(s, "AddDevice", R"({"trackId":"t1","device":{"id":"mid","kind":"delay"},"more":[{"id":"mid2","kind":"eq"}],"index":2})"));
  EXPECT_EQ(Chain(T(s, "t1").Chain), (std::vector<std::string>{"front", "eq1", "mid", "mid2", "cmp1", "back"}));
}

TEST(RemoveDevice, SendsTapTheDeviceBeforeAndLanesGo) {
  Project p = Song();
  // snd1 taps cmp1, the second device: it now taps eq1.
  auto r = Exec(p, "RemoveDevice", R"({"deviceId":"cmp1"})");
  // The result is dereferenced below for its regions, so a failed command has to stop the test
  // here.
  ASSERT_TRUE(r);
  EXPECT_EQ(T(p, "t1").Sends[0].Tap, "eq1");
  // Removing a device from a track reports just that track as changed, unlike the master case at
  // the end of this test.
  EXPECT_EQ(r->Regions, trackRegion("t1"));
  // Song already has a lane for eq1:lowGain. This second one, on a different target of the same
  // device, shows that removal matches lanes by device and not by one exact target.
  project::FindTrack(p, "t1").first->Automation.push_back(
      project::AutomationLane{.ID = "ln3", .Target = "eq1:on", .Points = std::vector<project::AutoPoint>{{0, 1}}});
  ASSERT_TRUE(Exec(p, "RemoveDevice", R"({"deviceId":"eq1"})"));
  // eq1 was first in the chain, so there is no earlier device for the tap to fall back to and it
  // ends up empty.
  EXPECT_EQ(T(p, "t1").Sends[0].Tap, "");
  EXPECT_TRUE(T(p, "t1").Chain.empty());
  // Both lanes of eq1 ("on" and a parameter) went; the send's stays.
  ASSERT_EQ(T(p, "t1").Automation.size(), 1u);
  EXPECT_EQ(T(p, "t1").Automation[0].Target, "send:snd1");
  // The only master device: the chain and its lane go, the whole song changed.
  auto m = Exec(p, "RemoveDevice", R"({"deviceId":"m1"})");
  ASSERT_TRUE(m);
  EXPECT_TRUE(p.MasterChain.empty());
  EXPECT_TRUE(p.MasterAutomation.empty());
  EXPECT_EQ(m->Regions, global(0));
}

TEST(MoveDevice, EndsAtItsIndex) {
  Project p = Song();
  ASSERT_TRUE(Exec(p, "AddDevice", R"({"trackId":"t1","device":{"id":"d3","kind":"delay"},"index":-1})"));
  // The index is the final position, counted with the device already taken out: eq1, cmp1, d3
  // becomes cmp1, d3, and inserting at 2 puts eq1 last. Counting in the old chain would give cmp1,
  // eq1, d3 instead.
  ASSERT_TRUE(Exec(p, "MoveDevice", R"({"deviceId":"eq1","index":2})"));
  EXPECT_EQ(Chain(T(p, "t1").Chain), (std::vector<std::string>{"cmp1", "d3", "eq1"}));
}

TEST(SetDevice, MergesParamsAndSwitches) {
  Project p = Song();
  ASSERT_TRUE(Exec(p, "SetDevice", R"({"deviceId":"eq1","params":{"lowGain":3}})"));
  // Comparing the whole map shows that lowFreq, which the command did not mention, keeps its 120,
  // and that no other parameters are filled in.
  EXPECT_EQ(T(p, "t1").Chain[0].Params, (std::map<std::string, double, std::less<>>{{"lowFreq", 120}, {"lowGain", 3}}));
  ASSERT_TRUE(Exec(p, "SetDevice", R"({"deviceId":"eq1","enabled":false})"));
  EXPECT_FALSE(T(p, "t1").Chain[0].Enabled);
  // A command that carries just "enabled" leaves the parameters as the previous one set them.
  EXPECT_EQ(T(p, "t1").Chain[0].Params.at("lowGain"), 3);
}

TEST(SetDevice, QuickRepeatsFoldIntoOneEntry) {
  // The engine reads its clock from this object, so the gaps between edits are exact and the test
  // never has to wait.
  auto time = std::make_shared<testkit::FakeTime>();
  auto engine = NewEngine(Song(), std::make_shared<testkit::CountingIDs>(), testkit::ClockOf(time));
  auto set = [&](double v) {
    auto cmd = DecodeCommand("SetDevice", R"({"deviceId":"eq1","params":{"lowGain":)" + std::to_string(v) + "}}");
    // Passing the engine's current revision bases each edit on the result of the one before.
    return engine->Submit("", engine->Rev(), kUser, std::shared_ptr<Command>(std::move(*cmd)));
  };
  ASSERT_TRUE(set(1));
  // A gap of exactly 2500 ms still folds, so edits 1 and 2 share one undo entry. The 2501 ms gap
  // further down is one millisecond too long, and edit 3 gets an entry of its own.
  time->Advance(std::chrono::milliseconds(2500));
  ASSERT_TRUE(set(2));
  EXPECT_EQ(engine->UndoIDs().size(), 1u);
  time->Advance(std::chrono::milliseconds(2501));
  ASSERT_TRUE(set(3));
  EXPECT_EQ(engine->UndoIDs().size(), 2u);
}

TEST(SetAutomation, SortsReplacesAndDeletes) {
  Project p = Song();
  ASSERT_TRUE(Exec(p, "SetAutomation",
                   R"({"trackId":"t1","lane":{"id":"other","target":"eq1:lowGain","off":true,"points":[{"tick":960,"value":0.1},{"tick":0,"value":0.2},{"tick":960,"value":0.3}]}})"));
  // This reference is used only until the next command; after that the lanes are looked up again
  // through T.
  const auto& lanes = T(p, "t1").Automation;
  ASSERT_EQ(lanes.size(), 2u);
  // A lane is matched by its target, so the "other" id in the payload is dropped and the lane
  // keeps its second place in the list.
  EXPECT_EQ(lanes[1].ID, "ln2");  // replaced in place, keeping its id
  EXPECT_TRUE(lanes[1].Off);
  // Points are ordered by tick, and points on the same tick keep their payload order: 960, 0, 960
  // becomes 0, 960, 960 with 0.1 still ahead of 0.3. Neither duplicate is merged away.
  EXPECT_EQ(*lanes[1].Points, (std::vector<project::AutoPoint>{{0, 0.2}, {960, 0.1}, {960, 0.3}}));
  // No points: the lane of the target goes; none there: nothing happens.
  ASSERT_TRUE(Exec(p, "SetAutomation", R"({"trackId":"t1","lane":{"target":"eq1:lowGain"}})"));
  EXPECT_EQ(T(p, "t1").Automation.size(), 1u);
  const std::string before = testkit::Bytes(p);
  // An empty list counts the same as leaving "points" out. t1 has no pan lane, yet the command
  // succeeds rather than reporting something not found.
  ASSERT_TRUE(Exec(p, "SetAutomation", R"({"trackId":"t1","lane":{"target":"pan","points":[]}})"));
  Project same = p;
  // The revision is taken from the earlier snapshot, so the byte comparison covers everything in
  // the project except that number.
  same.Rev = project::Decode(before)->Rev;
  EXPECT_EQ(testkit::Bytes(same), before);
  // A new target is appended with its own id.
  ASSERT_TRUE(Exec(p, "SetAutomation", R"({"trackId":"t1","lane":{"id":"pn","target":"pan","points":[{"tick":0,"value":-1}]}})"));
  // Unlike a replacement, a lane for a new target keeps the id from its payload. The value -1 is
  // the lower end of pan's range and is accepted.
  EXPECT_EQ(T(p, "t1").Automation.back().ID, "pn");
}

}  // namespace
}  // namespace marbulon::commands
