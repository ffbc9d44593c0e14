// The song-level kinds: refusals and how maps, sections and chords change.
#include <gtest/gtest.h>

#include "internal/commands/kinds_testkit.h"

namespace marbulon::commands {
namespace {

using kindkit::CheckErrors;
using kindkit::ErrorOf;
using kindkit::Exec;
using kindkit::Song;

// Pins the exact refusal texts of the song-level commands, then their effect on tempo, keys,
// sections, chords and the project name. Each refusal row runs on a fresh Song(), so rows can't
// affect each other, and CheckErrors also compares the project's bytes before and after. Many rows
// sit one step past a limit: a section ending at 7681 overlaps Chorus at 7680, and a chord at
// 3000+841 ends one tick after 3840. The later tests run several commands on one project, so the
// order of their steps matters.
TEST(SongErrors, AllKinds) {
  CheckErrors({
      {"SetTempo", R"({"tick":-1,"bpm":100})", "SetTempo: invalid command: tempo tick -1 is negative"},
      {"SetTempo", R"({"tick":0,"remove":true})", "SetTempo: invalid command: cannot remove the initial tempo"},
      {"SetTempo", R"({"tick":960,"remove":true,"bpm":5})", R"(SetTempo: not found: tempo event at tick "960")"},
      {"SetTempo", R"({"tick":960,"bpm":19.99})", "SetTempo: invalid command: bpm 19.99 out of range 20-999"},
      {"SetTempo", R"({"tick":960,"bpm":999.5})", "SetTempo: invalid command: bpm 999.5 out of range 20-999"},
      {"SetTempo", R"({"tick":960})", "SetTempo: invalid command: bpm 0 out of range 20-999"},
      {"SetTempo", R"({"tick":960,"bpm":90,"from":0})", "SetTempo: invalid command: the initial tempo stays at the start"},
      {"SetTempo", R"({"tick":0,"bpm":90,"from":960})", "SetTempo: invalid command: the initial tempo stays at the start"},
      {"SetTempo", R"({"tick":960,"bpm":90,"from":1920})", R"(SetTempo: not found: tempo event at tick "1920")"},
      {"SetMeter", R"({"tick":-4,"num":3,"den":4})", "SetMeter: invalid command: meter tick -4 is negative"},
      {"SetMeter", R"({"tick":0,"remove":true})", "SetMeter: invalid command: cannot remove the initial meter"},
      {"SetMeter", R"({"tick":3840,"remove":true})", R"(SetMeter: not found: meter event at tick "3840")"},
      {"SetKey", R"({"tick":960,"remove":true})", R"(SetKey: not found: key event at tick "960")"},
      {"SetKey", R"({"tick":1920,"from":0,"tonic":"C","mode":"major"})",
       "SetKey: invalid command: the song's first key stays at the start"},
      {"SetKey", R"({"tick":1920,"from":960,"tonic":"C","mode":"major"})", R"(SetKey: not found: key event at tick "960")"},
      {"SetKey", R"({"tick":960,"tonic":"H","mode":"major"})", R"(SetKey: invalid command: invalid tonic "H")"},
      {"SetKey", R"({"tick":960,"tonic":"Bb","mode":"Major"})", R"(SetKey: invalid command: invalid mode "Major")"},
      {"AddSection", R"({"name":" ","startTick":0,"endTick":10})", "AddSection: invalid command: section name is empty"},
      {"AddSection", R"({"name":"X","startTick":20000,"endTick":20010,"color":"blue"})",
       R"(AddSection: invalid command: color "blue" is not #rrggbb)"},
      {"AddSection", R"({"id":"s1","name":"X","startTick":20000,"endTick":20010})",
       R"(AddSection: invalid command: section id "s1" already exists)"},
      {"AddSection", R"({"name":"X","startTick":20000,"endTick":20000})",
       "AddSection: invalid command: section range 20000-20000 is empty or negative"},
      {"AddSection", R"({"name":"X","startTick":-1,"endTick":20})",
       "AddSection: invalid command: section range -1-20 is empty or negative"},
      {"AddSection", R"({"name":"X","startTick":15000,"endTick":16000})",
       R"(AddSection: invalid command: section range 15000-16000 overlaps section "Chorus")"},
      {"ResizeSection", R"({"id":"zz","startTick":0,"endTick":10})", R"(ResizeSection: not found: section "zz")"},
      {"ResizeSection", R"({"id":"s1","startTick":0,"endTick":7681})",
       R"(ResizeSection: invalid command: section range 0-7681 overlaps section "Chorus")"},
      {"RenameSection", R"({"id":"zz","name":"x"})", R"(RenameSection: not found: section "zz")"},
      {"RenameSection", R"({"id":"s1","name":""})", "RenameSection: invalid command: section name is empty"},
      {"DeleteSection", R"({"id":"zz"})", R"(DeleteSection: not found: section "zz")"},
      {"SetChords", R"({"startTick":100,"endTick":100,"chords":[]})",
       "SetChords: invalid command: chord range 100-100 is empty or negative"},
      {"SetChords", R"({"startTick":0,"endTick":3840,"chords":[{"tick":960,"dur":960,"symbol":"C"},{"tick":1000,"dur":10,"symbol":"Dm"}]})",
       "SetChords: invalid command: chord 1 (Dm) at 1000+10 is out of order, overlapping, or outside the range"},
      {"SetChords", R"({"startTick":0,"endTick":3840,"chords":[{"tick":0,"dur":0,"symbol":"C"}]})",
       "SetChords: invalid command: chord 0 (C) at 0+0 is out of order, overlapping, or outside the range"},
      {"SetChords", R"({"startTick":960,"endTick":3840,"chords":[{"tick":3000,"dur":841,"symbol":"C"}]})",
       "SetChords: invalid command: chord 0 (C) at 3000+841 is out of order, overlapping, or outside the range"},
      {"SetChords", R"({"startTick":960,"endTick":3840,"chords":[{"tick":0,"dur":960,"symbol":"C"}]})",
       "SetChords: invalid command: chord 0 (C) at 0+960 is out of order, overlapping, or outside the range"},
      {"SetProjectName", R"({"name":"  "})", "SetProjectName: invalid command: project name must be 1-120 characters"},
  });
  // The chord parser's own error follows the chord number.
  std::string err = ErrorOf("SetChords", R"({"startTick":0,"endTick":3840,"chords":[{"tick":0,"dur":960,"symbol":"Cxyz"}]})");
  // Only the start is compared, so the parser can reword the rest of its message without breaking
  // this test.
  EXPECT_TRUE(err.starts_with("SetChords: invalid command: chord 0: chord \"Cxyz\"")) << err;
  // A meter off a bar line passes the check and is refused by the validation.
  err = ErrorOf("SetMeter", R"({"tick":1000,"num":3,"den":4})");
  EXPECT_TRUE(err.starts_with("SetMeter: invalid command: ")) << err;
  // Tick 3840 is on a bar line, so here it is the numerator of 0 that gets refused.
  err = ErrorOf("SetMeter", R"({"tick":3840,"num":0,"den":4})");
  EXPECT_TRUE(err.starts_with("SetMeter: invalid command: ")) << err;
  // Both ends of the bpm range are allowed: 20 and 999 pass, while the table refuses 19.99 and
  // 999.5. ErrorOf gives an empty string on success.
  EXPECT_EQ(ErrorOf("SetTempo", R"({"tick":960,"bpm":20})"), "");
  EXPECT_EQ(ErrorOf("SetTempo", R"({"tick":960,"bpm":999})"), "");
  // One byte over the limit of 120.
  EXPECT_EQ(ErrorOf("SetProjectName", std::string(R"({"name":")") + std::string(121, 'a') + "\"}"),
            "SetProjectName: invalid command: project name must be 1-120 characters");
  std::string three;  // 40 and 41 characters of three bytes each
  for (int i = 0; i < 40; ++i) three += "\u20ac";
  // The limit counts UTF-8 bytes: 40 of these characters make exactly 120 bytes and pass, and one
  // more makes 123 and fails, though that is only 41 characters.
  EXPECT_EQ(ErrorOf("SetProjectName", R"({"name":")" + three + "\"}"), "");
  EXPECT_EQ(ErrorOf("SetProjectName", R"({"name":")" + three + "\u20ac\"}"),
            "SetProjectName: invalid command: project name must be 1-120 characters");
}

// Keeps the map's own order, so comparing the result also checks that the events stay sorted. The
// map must be set, as it is dereferenced without a check.
std::vector<int64_t> TempoTicks(const Project& p) {
  std::vector<int64_t> out;
  for (const auto& e : *p.TempoMap) out.push_back(e.Tick);
  return out;
}

TEST(Tempo, MoveReplaceAndRegions) {
  Project p = Song();
  // Song() already has tempo events at 0 and 11520. These two commands add 3840 and 1920, so that
  // the move below lands on a tick that is taken.
  ASSERT_TRUE(Exec(p, "SetTempo", R"({"tick":3840,"bpm":100,"ramp":true})"));
  ASSERT_TRUE(Exec(p, "SetTempo", R"({"tick":1920,"bpm":80})"));
  auto r = Exec(p, "SetTempo", R"({"tick":1920,"bpm":90,"from":3840})");
  ASSERT_TRUE(r) << r.error().message();
  // The move takes the event away from 3840 and replaces the one at 1920, so no tick holds two
  // events.
  EXPECT_EQ(TempoTicks(p), (std::vector<int64_t>{0, 1920, 11520}));
  // The moved event had ramp set, but the command didn't repeat it, so it is now false: a move
  // writes the command's values and doesn't merge them with the old event.
  EXPECT_EQ((*p.TempoMap)[1], (project::TempoEvent{1920, 90, false}));
  EXPECT_EQ(r->Regions, (std::vector<Region>{{"", 1920, project::EndOfSong}}));
  auto r2 = Exec(p, "SetTempo", R"({"tick":3840,"bpm":90,"from":1920})");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->Regions[0].StartTick, 3840);
  EXPECT_EQ(TempoTicks(p), (std::vector<int64_t>{0, 3840, 11520}));
  // The initial tempo can't be moved or removed, but it can be given a new bpm in place.
  ASSERT_TRUE(Exec(p, "SetTempo", R"({"tick":0,"bpm":140})"));
  EXPECT_EQ((*p.TempoMap)[0].BPM, 140);
}

TEST(Keys, SourceAndMoves) {
  Project p = Song();
  ASSERT_TRUE(Exec(p, "SetKey", R"({"tick":3840,"tonic":"F#","mode":"dorian"})", kLLM));
  // The command came from the AI actor without a source, and the key is stored as "user": the
  // actor doesn't decide a key's source here. Chords differ, as the chord test shows.
  EXPECT_EQ(p.Keys[1], (project::KeyEvent{3840, "F#", "dorian", "user"}));
  auto r = Exec(p, "SetKey", R"({"tick":1920,"tonic":"A","mode":"minor","from":3840})");
  ASSERT_TRUE(r);
  // Still two keys, since the one at 3840 was moved and not copied.
  EXPECT_EQ(p.Keys.size(), 2u);
  EXPECT_EQ(p.Keys[1].Tick, 1920);
  EXPECT_EQ(r->Regions[0].StartTick, 1920);
  auto r2 = Exec(p, "SetKey", R"({"tick":7680,"tonic":"A","mode":"minor","from":1920})");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->Regions[0].StartTick, 1920);  // the lower of the two ticks
  // The first key can be replaced in place, and removed when it is alone.
  ASSERT_TRUE(Exec(p, "SetKey", R"({"tick":0,"tonic":"D","mode":"major","from":0})"));
  EXPECT_EQ(p.Keys[0].Tonic, "D");
  EXPECT_FALSE(Exec(p, "SetKey", R"({"tick":0,"remove":true})"));  // a later key would be first
  // A fresh song has just the key at 0, so removing it leaves no later key to become the first. An
  // empty key list is a valid state.
  Project q = Song();
  ASSERT_TRUE(Exec(q, "SetKey", R"({"tick":0,"remove":true})"));
  EXPECT_TRUE(q.Keys.empty());
  // Tick, tonic and mode are those of the key Song() starts with, so what is refused is the
  // source: "ai" is stored for chords but not accepted for this key.
  EXPECT_FALSE(Exec(q, "SetKey", R"({"tick":0,"tonic":"C","mode":"major","source":"ai"})"));
}

TEST(Sections, SortedAndTouching) {
  Project p = Song();
  // Section ranges are half-open, so a section starting at 15360 may touch Chorus, which ends
  // there.
  auto r = Exec(p, "AddSection", R"({"id":"s0","name":" Pre ","startTick":15360,"endTick":16000,"color":" #FF0000"})");
  ASSERT_TRUE(r) << r.error().message();
  // The colour is trimmed and put in lower case, but the name keeps its spaces; blanks matter only
  // when the name holds nothing else.
  EXPECT_EQ(p.Sections.back(), (project::Section{"s0", " Pre ", 15360, 16000, "#ff0000"}));
  // Moving a section past the others re-sorts the list.
  auto r2 = Exec(p, "ResizeSection", R"({"id":"s1","startTick":20000,"endTick":21000})");
  ASSERT_TRUE(r2);
  EXPECT_EQ(p.Sections.back().ID, "s1");
  // The region covers the old range [0, 7680) and the new one [20000, 21000) in a single span,
  // with the gap between them included.
  EXPECT_EQ(r2->Regions, (std::vector<Region>{{"", 0, 21000}}));
  auto r3 = Exec(p, "DeleteSection", R"({"id":"s2"})");
  ASSERT_TRUE(r3);
  // A deletion reports just the range the section had.
  EXPECT_EQ(r3->Regions, (std::vector<Region>{{"", 7680, 15360}}));
}

TEST(Chords, ReplaceInsideTheRange) {
  Project p = Song();  // C [0,3840), G [3840,7680)
  auto r = Exec(p, "SetChords",
                R"({"startTick":1920,"endTick":5760,"chords":[{"tick":1920,"dur":960,"symbol":"Am","source":"detected"}]})", kLLM);
  ASSERT_TRUE(r) << r.error().message();
  // The range [1920, 5760) cuts into both chords: C keeps its first 1920 ticks and G its last
  // 1920. The new chord fills only [1920, 2880), and the rest of the range stays without a chord.
  ASSERT_EQ(p.Chords.size(), 3u);
  EXPECT_EQ(p.Chords[0], (project::ChordEvent{0, 1920, "C", "user"}));
  // The AI actor claimed "detected" as the source, but the chord is stored as "ai".
  EXPECT_EQ(p.Chords[1], (project::ChordEvent{1920, 960, "Am", "ai"}));
  EXPECT_EQ(p.Chords[2], (project::ChordEvent{5760, 1920, "G", "user"}));
  // An empty list clears the range; a chord across it leaves both pieces.
  Project q = Song();
  ASSERT_TRUE(Exec(q, "SetChords", R"({"startTick":960,"endTick":1920,"chords":[]})"));
  // C is split in two around the cleared range, and G, which lies outside it, is the third chord.
  ASSERT_EQ(q.Chords.size(), 3u);
  EXPECT_EQ(q.Chords[0], (project::ChordEvent{0, 960, "C", "user"}));
  EXPECT_EQ(q.Chords[1], (project::ChordEvent{1920, 1920, "C", "user"}));
  // The user's chord without a source is the user's.
  ASSERT_TRUE(Exec(q, "SetChords", R"({"startTick":960,"endTick":1920,"chords":[{"tick":960,"dur":960,"symbol":"F"}]})"));
  // The new chord fills the gap exactly, so it sits between the two pieces of C and cuts neither.
  EXPECT_EQ(q.Chords[1], (project::ChordEvent{960, 960, "F", "user"}));
}

TEST(ProjectName, Trimmed) {
  Project p = Song();
  auto r = Exec(p, "SetProjectName", R"({"name":"  Demo  "})");
  ASSERT_TRUE(r);
  EXPECT_EQ(p.Name, "Demo");
  // A name touches no ticks, so there is no region to report.
  EXPECT_TRUE(r->Regions.empty());
}

}  // namespace
}  // namespace marbulon::commands
