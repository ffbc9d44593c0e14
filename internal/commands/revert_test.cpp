/*
 * Checks the three-way merge behind revert, first on bare JSON values and then through an engine.
 * The Merge3 tests parse short literals, call merge3 or shortName directly and compare the merged
 * value, the conflict paths or the element's name. The Revert test submits two changes to a real
 * engine and takes back the older one, looking at the snapshot that RevertSnapshot returns. No
 * state is shared between tests; the engine test builds its own project.
 */
#include "internal/commands/revert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/commands/engine.h"
#include "internal/commands/engine_testkit.h"

namespace marbulon::commands {
namespace {

// Strict parsing makes a mistyped literal fail the test and print its text, instead of quietly
// comparing the wrong value.
Value parse(std::string_view text) {
  Value v;
  auto st = json::Unmarshal(text, v, json::Strict);
  EXPECT_TRUE(st) << text << ": " << st.error().message();
  return v;
}

// Reduces conflicts to their paths, in the order they were reported, so a table row can list plain
// strings.
std::vector<std::string> parts(const std::vector<Conflict>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.Part);
  return out;
}

// base is the reverted change's after value, ours the current one, theirs
// its before value.
TEST(Merge3, Table) {
  // base, ours, theirs and want are JSON texts; conflicts lists the expected paths in order.
  struct Case {
    std::string name, base, ours, theirs;
    bool force;
    std::string want;
    std::vector<std::string> conflicts;
  };
  // Every merge below is named "x", so paths start with it. An edit to mix.volume is reported as
  // "x: volume/pan: volume", because mix is relabelled while volume keeps its key, and a list
  // element adds its short name, as in "x eq".
  const std::vector<Case> cases = {
      {"untouched by the change", "1", "2", "1", false, "2", {}},
      {"nothing changed since", "2", "2", "1", false, "1", {}},
      {"already back", "2", "1", "1", false, "1", {}},
      {"scalar edited since", "2", "3", "1", false, "3", {"x"}},
      {"scalar edited since, forced", "2", "3", "1", true, "1", {"x"}},
      {"other key kept", R"({"mix":{"volume":0.5,"pan":0}})", R"({"mix":{"volume":0.5,"pan":0.3}})",
       R"({"mix":{"volume":0.8,"pan":0}})", false, R"({"mix":{"pan":0.3,"volume":0.8}})", {}},
      {"same key edited since", R"({"mix":{"volume":0.5}})", R"({"mix":{"volume":0.6}})", R"({"mix":{"volume":0.8}})",
       false, R"({"mix":{"volume":0.6}})", {"x: volume/pan: volume"}},
      {"added element dropped", R"([{"id":"a"},{"id":"b"}])", R"([{"id":"a"},{"id":"b"}])", R"([{"id":"a"}])", false,
       R"([{"id":"a"}])", {}},
      {"a key removed by the revert is left out", R"({"a":1,"b":2})", R"({"a":1,"b":2,"c":3})", R"({"a":1})", false,
       R"({"a":1,"c":3})", {}},
      {"list emptied gives null", R"([{"id":"a"}])", R"([{"id":"a"}])", "null", false, "null", {}},
      {"element removed later and edited by the change", R"([{"id":"a","kind":"eq","on":true}])", "null",
       R"([{"id":"a","kind":"eq","on":false}])", false, "null", {"x eq"}},
      // An element the change removed comes back after its nearest earlier
      // neighbour in the before list, not at the end: the device chain
      // keeps its order while a later change edited another device.
      {"removed device back in place", R"([{"id":"d2","kind":"comp"},{"id":"d3","kind":"delay","p":1}])",
       R"([{"id":"d2","kind":"comp"},{"id":"d3","kind":"delay","p":2}])",
       R"([{"id":"d1","kind":"eq"},{"id":"d2","kind":"comp"},{"id":"d3","kind":"delay","p":1}])", false,
       R"([{"id":"d1","kind":"eq"},{"id":"d2","kind":"comp"},{"id":"d3","kind":"delay","p":2}])", {}},
      {"removed middle devices back in order", R"([{"id":"d1"},{"id":"d4","p":1}])", R"([{"id":"d1"},{"id":"d4","p":2}])",
       R"([{"id":"d1"},{"id":"d2"},{"id":"d3"},{"id":"d4","p":1}])", false,
       R"([{"id":"d1"},{"id":"d2"},{"id":"d3"},{"id":"d4","p":2}])", {}},
      {"neighbour gone since: after the one before it", R"([{"id":"d1"},{"id":"d2"},{"id":"d4","p":1}])",
       R"([{"id":"d1"},{"id":"d4","p":2}])", R"([{"id":"d1"},{"id":"d2"},{"id":"d3"},{"id":"d4","p":1}])", false,
       R"([{"id":"d1"},{"id":"d3"},{"id":"d4","p":2}])", {}},
      {"tempo events carry no ids", R"([{"tick":0,"bpm":110}])", R"([{"tick":0,"bpm":120}])",
       R"([{"tick":0,"bpm":100}])", false, R"([{"tick":0,"bpm":120}])", {"x"}},
      {"integers beyond 2^53 kept", R"({"seed":9007199254740993,"v":2})", R"({"seed":9007199254740993,"v":2,"w":1})",
       R"({"seed":9007199254740993,"v":1})", false, R"({"seed":9007199254740993,"v":1,"w":1})", {}},
  };
  for (const auto& c : cases) {
    // Must be fresh for each row, since merge3 appends to the list it is given.
    std::vector<Conflict> got;
    Value m = merge3(parse(c.base), parse(c.ours), parse(c.theirs), "x", c.force, got);
    // Both sides pass through the same marshaller, so spacing in the literals plays no part, and a
    // large integer that lost its last digit would show up in the text.
    EXPECT_EQ(*json::Marshal(m), *json::Marshal(parse(c.want))) << c.name;
    EXPECT_EQ(parts(got), c.conflicts) << c.name;
  }
}

TEST(Merge3, ElementNames) {
  struct Case {
    std::string elem, want;
  };
  // The rows follow the fallback order: a quoted name, then the kind when the name is empty, then
  // the start tick without its fraction, and an empty string when none of these is there.
  const std::vector<Case> cases = {
      {R"({"id":"s","name":"Chorus \"A\"","kind":"k"})", R"("Chorus \"A\"")"},
      {R"({"id":"d","name":"","kind":"compressor"})", "compressor"},
      {R"({"id":"c","start":3840.7})", "at tick 3840"},
      {R"({"id":"l","target":"volume"})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shortName(parse(c.elem)), c.want) << c.elem;
}

// A seed of a generated clip is 63 bits wide: a revert of any change on the
// track writes the track back from its JSON form and must keep it.
TEST(Revert, KeepsSeedsExact) {
  Project p = testkit::SmallProject();
  project::Clip c;
  c.ID = "c1";
  c.Len = 960;
  c.Origin = "generated";
  // The seed is 2^53 + 1, the first positive integer a double cannot hold. A trip through floating
  // point would turn it into 9007199254740992.
  c.Provenance = project::Provenance{"bass", "1", {}, 9007199254740993, "", ""};
  // The clip goes in before the engine is made, so the volume change already finds it on the track
  // and the track's JSON form includes it.
  p.Tracks[0].Clips.push_back(c);
  auto e = NewEngine(p, std::make_shared<testkit::CountingIDs>(), SystemClock());
  auto vol = e->Submit("v", 0, kUser, testkit::Vol("t1", 0.5));
  ASSERT_TRUE(vol) << vol.error().message();
  // A later, unrelated change. It must neither conflict with the revert nor appear in its
  // snapshot.
  ASSERT_TRUE(e->Submit("n", 1, kUser, testkit::Rename("Later")));
  auto r = e->RevertSnapshot({"v"}, false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Conflicts.empty());
  // The assertions here and on the next line stop the test before an absent snapshot or an empty
  // track list would be dereferenced.
  ASSERT_TRUE(r->Snap);
  ASSERT_EQ(r->Snap->Tracks.size(), 1u);
  const project::Track& t = *r->Snap->Tracks[0].Track;
  // The volume was still the 0.5 that the change had set, so the merge takes the earlier value, 1.
  EXPECT_EQ(t.Mix.Volume, 1);
  EXPECT_EQ(t.Clips[0].Provenance->Seed, 9007199254740993);
  EXPECT_FALSE(r->Snap->Name.has_value());  // only what the change touched
}

}  // namespace
}  // namespace marbulon::commands
