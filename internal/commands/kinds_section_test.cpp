// Section duplication and colour: the worked example (4/4, seed S, a
// section Verse at [7680, 23040), four bars of 3840 ticks), names, and
// refusals.
#include <gtest/gtest.h>

#include "internal/commands/kinds_testkit.h"
#include "internal/commands/section_kinds.h"
#include "internal/commands/time_kinds.h"
#include "internal/project/lookup.h"

namespace marbulon::commands {
namespace {

using kindkit::CheckErrors;
using kindkit::Exec;
using kindkit::Clips;
using kindkit::MidiClip;
using kindkit::Span3;


// Checks that duplicating a section copies what lies inside it, cuts whatever crosses its edges
// and moves the rest of the song later. Verse() builds material to cut: c1 straddles the section's
// start, c2 and the chord run past its end, and one lane ramps through it all. Most tests run
// commands straight on a project through Exec; the colour test submits to an engine, because it
// also depends on base revisions. Generated names are checked through the command and by calling
// nextName directly.
Project Verse() {
  Project p = project::New("s");
  project::Track a = kindkit::MidiTrack("A", "Alpha", "keys");
  a.Clips = {MidiClip("c1", 3840, 7680, "human"), MidiClip("c2", 19200, 7680, "human")};
  a.Clips[0].Locked = true;
  a.Clips[0].Variants = {project::Variant{.ID = "v", .Notes = std::vector<project::Note>{}}};
  a.Automation = {project::AutomationLane{.ID = "l", .Target = "volume",
                                          .Points = std::vector<project::AutoPoint>{{0, 0.0}, {46080, 1.0}}}};
  p.Tracks = {a};
  p.Sections = {{"v", "Verse", 7680, 23040, "#112233"}, {"c", "Chorus", 23040, 30720, ""}};
  p.TempoMap = std::vector<project::TempoEvent>{{0, 120, false}, {15360, 100, false}};
  p.Chords = {{19200, 7680, "Am", "user"}};
  return p;
}

TEST(SectionErrors, Refusals) {
  CheckErrors({
      {"DuplicateSection", R"({"sectionId":"s1"})",
       R"(DuplicateSection: protected: actor "llm" cannot modify clip  (duplicating a section is reserved for the user); stage variants instead)",
       "llm"},
      {"DuplicateSection", R"({"sectionId":"zz"})", R"(DuplicateSection: not found: section "zz")"},
      {"SetSectionColor", R"({"id":"zz","color":""})", R"(SetSectionColor: not found: section "zz")"},
      {"SetSectionColor", R"({"id":"s1","color":"red"})", R"(SetSectionColor: invalid command: color "red" is not #rrggbb)"},
  });
  Project p = project::New("s");
  p.Sections = {{"x", "Odd", 1000, 3840, ""}};
  // Odd starts at 1000, which is not a multiple of the 3840-tick bar; its end is on a bar line, so
  // one edge off the grid is enough. The bytes taken here show that a refused command changes
  // nothing.
  const std::string before = testkit::Bytes(p);
  auto r = Exec(p, "DuplicateSection", R"({"sectionId":"x"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(DuplicateSection: invalid command: section "Odd" doesn't start and end on bar lines)");
  EXPECT_EQ(testkit::Bytes(p), before);
}

TEST(DuplicateSection, CopiesTheSectionAfterItself) {
  Project p = Verse();
  auto r = Exec(p, "DuplicateSection", R"({"sectionId":"v","newId":"v2","seed":"S"})");
  ASSERT_TRUE(r) << r.error().message();
  std::vector<Span3> clips;
  for (const auto& c : p.Tracks[0].Clips) clips.push_back({c.ID, c.Start, c.Start + c.Len});
  // The section is 15360 ticks long, so copies and later material move by that much. The inside
  // part of c1, [7680, 11520), becomes S.2 at 23040. c2 is cut at 23040: its inside part is copied
  // as S.3, and its tail [23040, 26880) moves to 38400 as S.1.
  EXPECT_EQ(clips, (std::vector<Span3>{{"c1", 3840, 11520},
                                       {"c2", 19200, 23040},
                                       {"S.2", 23040, 26880},
                                       {"S.3", 34560, 38400},
                                       {"S.1", 38400, 42240}}));
  // S.2 comes from c1, which is locked and carries a variant; a copy must take over neither.
  for (const char* id : {"S.2", "S.3"}) {
    const project::Clip& c = *project::FindClip(p, id).clip;
    EXPECT_FALSE(c.Locked) << id;
    EXPECT_TRUE(c.Variants.empty()) << id;
  }
  EXPECT_EQ(p.Sections, (std::vector<project::Section>{{"v", "Verse", 7680, 23040, "#112233"},
                                                       {"v2", "Verse 2", 23040, 38400, "#112233"},
                                                       {"c", "Chorus", 38400, 46080, ""}}));
  // The region opens at the original section's start, not at the copy's.
  EXPECT_EQ(r->Regions, (std::vector<Region>{{"", 7680, project::EndOfSong}}));
  // The copy starts at the section's tempo; after it the song goes on at 100.
  EXPECT_EQ(*p.TempoMap, (std::vector<project::TempoEvent>{
                             {0, 120, false}, {15360, 100, false}, {23040, 120, false}, {30720, 100, false}}));
  // The chord running past the section's end keeps its tail after the copy.
  EXPECT_EQ(p.Chords, (std::vector<project::ChordEvent>{
                          {19200, 3840, "Am", "user"}, {34560, 3840, "Am", "user"}, {38400, 3840, "Am", "user"}}));
  // The lane: the copy runs 1/6 to 0.5 as the section did, the tick before
  // the copy keeps its value, so nothing before the copy changes.
  const auto& pts = *p.Tracks[0].Automation[0].Points;
  ASSERT_EQ(pts.size(), 5u);
  EXPECT_EQ(pts[0], (project::AutoPoint{0, 0.0}));
  // Without this point the ramp from 0 would head for 1/6 at 23040 and flatten the original
  // section.
  EXPECT_EQ(pts[1].Tick, 23039);
  EXPECT_DOUBLE_EQ(pts[1].Value, 23039.0 / 46080);
  EXPECT_EQ(pts[2].Tick, 23040);
  EXPECT_DOUBLE_EQ(pts[2].Value, 1.0 / 6);
  // One point does two jobs: 23040/46080 = 0.5 ends the copy and also starts the moved rest of the
  // ramp. The old last point goes from 46080 to 61440.
  EXPECT_EQ(pts[3], (project::AutoPoint{38400, 0.5}));
  EXPECT_EQ(pts[4], (project::AutoPoint{61440, 1.0}));
  for (int64_t t : {0, 7680, 15000, 23039}) EXPECT_NEAR(valueAt(pts, t), t / 46080.0, 1e-9) << t;
}

TEST(DuplicateSection, Names) {
  struct Row {
    const char* body;
    const char* want;
  };
  // A given name is trimmed, and a blank one counts as none, so the name is generated. Neither row
  // passes newId or seed, so both may be left out.
  for (const Row& row : {Row{R"({"sectionId":"v","name":"  Bridge "})", "Bridge"},
                         Row{R"({"sectionId":"v","name":"   "})", "Verse 2"}}) {
    Project p = Verse();
    ASSERT_TRUE(Exec(p, "DuplicateSection", row.body));
    EXPECT_EQ(p.Sections[1].Name, row.want) << row.body;
  }
  struct NameRow {
    const char* name;
    std::vector<std::string> taken;
    const char* want;
  };
  // A trailing number is split off and counting goes on from it, even when nothing is taken:
  // "Verse 2" gives "Verse 3". Only the last number counts, the space before it is optional, and
  // taken names are compared without regard to case.
  const NameRow names[] = {
      {"Verse 2", {}, "Verse 3"},
      {"Chorus3", {}, "Chorus 4"},
      {"Verse", {"verse 2"}, "Verse 3"},
      {"Verse", {"VERSE 2", "Verse 3"}, "Verse 4"},
      {"A 1 2", {}, "A 1 3"},
      {"Take\t7", {}, "Take 8"},
      // Too many digits for a number: the whole name is the stem.
      {"Take 99999999999999999999", {}, "Take 99999999999999999999 2"},
  };
  for (const NameRow& row : names) {
    Project p = project::New("n");
    for (const auto& t : row.taken) p.Sections.push_back({t, t, 0, 1, ""});
    EXPECT_EQ(nextName(p, row.name), row.want) << row.name;
  }
}

TEST(SetSectionColor, NormalisesAndIsRebaseSafe) {
  auto engine = NewEngine(kindkit::Song(), std::make_shared<testkit::CountingIDs>(), SystemClock());
  // EXPECT rather than ASSERT, since gtest's ASSERT macros return void and this lambda returns a
  // value.
  auto submit = [&](int64_t base, std::string_view body) {
    auto cmd = DecodeCommand("SetSectionColor", body);
    EXPECT_TRUE(cmd);
    return engine->Submit("", base, kUser, std::shared_ptr<Command>(std::move(*cmd)));
  };
  auto e = submit(0, R"({"id":"s1","color":" #FFAA00 "})");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_TRUE((*e)->Regions.empty());
  // The entry holds the normalised command, trimmed and in lower case, not the text that was
  // submitted.
  EXPECT_EQ(*BodyJSON(*(*e)->Env.Cmd), R"({"id":"s1","color":"#ffaa00"})");
  EXPECT_EQ(engine->Snapshot().Sections[0].Color, "#ffaa00");
  // Based on revision 0 while the project is at 1: still applied.
  ASSERT_TRUE(submit(0, R"({"id":"s1","color":""})"));
  EXPECT_EQ(engine->Snapshot().Sections[0].Color, "");
}

}  // namespace
}  // namespace marbulon::commands
