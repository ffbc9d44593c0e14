// History sentences: the lookups' fallbacks and search order, bar numbers
// with and without a time map, and the number formats.
#include <gtest/gtest.h>

#include "internal/commands/describe.h"
#include "internal/commands/kinds_testkit.h"

namespace marbulon::commands {
namespace {

// Builds an entry by decoding a JSON body, with no snapshots set. Names in its sentence can then
// come only from the project passed to Describe or from the fallback words. The error message is
// evaluated only when decoding fails.
Entry entryOf(std::string_view type, std::string_view body) {
  auto cmd = DecodeCommand(type, body);
  EXPECT_TRUE(cmd) << cmd.error().message();
  Entry e;
  e.Env.Actor = kUser;
  e.Env.Cmd = std::shared_ptr<Command>(std::move(*cmd));
  return e;
}

// Runs a table of commands through Describe with both snapshots empty. Known ids are named from
// the song, while ids such as "zz" and "gone" reach the fallbacks.
TEST(Describe, SentencesWithoutSnapshots) {
  const Project song = kindkit::Song();
  struct Row {
    const char* type;
    const char* body;
    // False passes a null project, which also forces the fixed-length bars.
    bool withProject;
    const char* want;
  };
  const Row rows[] = {
      {"MoveClip", R"({"clipId":"gone","start":0})", true, "Moved a a clip to bar 1"},
      {"SetRouting", R"({"trackId":"t1","output":""})", true, "Bass: output to the master"},
      {"SetRouting", R"({"trackId":"t1","output":"none","sends":[{"to":"b1"},{"to":"b1"}]})", true,
       "Bass: output to nowhere (disconnected), 2 sends"},
      {"SetMix", R"({"trackId":"t1","volume":1,"pan":0.25})", true, "Bass: volume 0.0 dB, pan +25"},
      {"SetMix", R"({"trackId":"t1","volume":0,"pan":0,"solo":false})", true, "Bass: volume -inf dB, pan +0, unsoloed"},
      {"SetMix", R"({"trackId":"t1"})", true, "Bass: "},
      {"SetBendRange", R"({"trackId":"t1","range":0})", true, "Bass: pitch wheel bends \u00b12 semitones"},
      {"SetClipProps", R"({"clipId":"a1","gainDb":-0.001})", true, "Vox clip: gain +0 dB"},
      {"SetClipProps", R"({"clipId":"a1"})", true, "Vox clip: "},
      {"Transpose", R"({"clipIds":["h1"],"semitones":-2.456})", true, "Transposed 1 clip by -2.46 st"},
      {"SetMixLayout", R"({"reset":true})", true, "Tidied the mix view"},
      {"SetMixLayout", R"({})", true, "Arranged the mix view (0 boxs)"},
      {"SetInstrument", R"({"trackId":"zz","instrument":{"drums":true}})", true, "a track: instrument the drum kit"},
      {"SetInstrument", R"({"trackId":"t1","instrument":{"name":"Upright"}})", true, "Bass: instrument Upright"},
      {"AddTrack", R"({"name":"FX","role":"other","input":"bus"})", true, "Added bus \"FX\""},
      {"AddTrack", R"({"name":"Take","role":"vocal","input":"audio"})", true, "Added audio track \"Take\""},
      {"RenameTrack", R"({"trackId":"t1","name":"Low"})", true, "Renamed a track to \"Low\""},
      {"SetTrackColor", R"({"trackId":"","color":""})", true, "the master: cleared its colour"},
      {"Ungroup", R"({"groupId":"zz"})", true, "Ungrouped \"a group\""},
      {"SetGroup", R"({"groupId":"gr1","color":"#000000"})", true, "Recoloured group \"Band\""},
      // The project is not searched for sections.
      {"RenameSection", R"({"id":"s1","name":"Intro"})", true, "Renamed section \"a section\" to \"Intro\""},
      {"ClearRange", R"({"trackIds":["t1","t2","t3"],"start":3840,"end":7680})", true, "Cleared bar 2 on 3 tracks"},
      {"ClearRange", R"({"trackIds":[],"start":0,"end":7680})", true, "Cleared bars 1-2 on 0 tracks"},
      {"MoveRange", R"({"trackIds":["t1"],"toTrackIds":["t1"],"start":0,"end":3840,"delta":3840})", true,
       "Moved bar 1 of Bass to bar 2"},
      {"DeleteTime", R"({"startTick":3840,"endTick":7680})", true, "Deleted bars 2-2"},
      {"StretchClips", R"({"clipIds":["a","b"],"factor":2})", true, "Stretched 2 clips to double length (half as fast)"},
      {"StretchClips", R"({"clipIds":["a"],"factor":0.33333})", true, "Stretched 1 clip \u00d70.3333"},
      // Without a project the bar is the tick over 3840.
      {"SplitClip", R"({"clipId":"h1","tick":7680})", false, "Split a a clip at bar 3"},
      {"SetTempo", R"({"tick":0,"bpm":96})", false, "Tempo 96 BPM from bar 1"},
      {"ApplySnapshot", R"({"kind":"restore","what":"rev 3"})", false, "Restored the project to rev 3"},
      {"ApplySnapshot", R"({"kind":"revert","what":"the chorus"})", false, "Reverted: the chorus"},
  };
  for (const Row& row : rows) {
    // All rows share one expectation, so the trace adds the type and body that tell which row
    // failed.
    SCOPED_TRACE(std::string(row.type) + " " + row.body);
    Entry e = entryOf(row.type, row.body);
    EXPECT_EQ(Describe(e, nullptr, row.withProject ? &song : nullptr), row.want);
  }
}

TEST(Describe, BarsFollowTheCurrentMeter) {
  Project p = kindkit::Song();
  // At 3840 ticks a bar, tick 11520 is 11520 / 3840 = 3 whole bars in, hence bar 4 in the first
  // expectation.
  Entry e = entryOf("SplitClip", R"({"clipId":"h1","tick":11520})");
  EXPECT_EQ(Describe(e, nullptr, &p), "Split a Bass clip at bar 4");
  // A 3/4 bar is three quarters of 3840, or 2880 ticks, so the same tick is now 4 whole bars in
  // and reads bar 5. The entry is untouched: only the current project decides the number.
  p.MeterMap = std::vector<project::MeterEvent>{{0, 3, 4}};
  EXPECT_EQ(Describe(e, nullptr, &p), "Split a Bass clip at bar 5");
  // A map that does not build gives the fixed 3840-tick bar.
  p.MeterMap = std::vector<project::MeterEvent>{{0, 0, 4}};
  EXPECT_EQ(Describe(e, nullptr, &p), "Split a Bass clip at bar 4");
}

TEST(Describe, UndoAndRedoWithoutTarget) {
  // A null target gives the bare word. Given a target, its sentence follows "Undid: ", with the
  // target's own bars and names.
  Entry u = entryOf("Undo", "{}"), r = entryOf("Redo", "{}");
  EXPECT_EQ(Describe(u, nullptr, nullptr), "Undo");
  EXPECT_EQ(Describe(r, nullptr, nullptr), "Redo");
  Entry t = entryOf("SetTempo", R"({"tick":0,"bpm":96})");
  EXPECT_EQ(Describe(u, &t, nullptr), "Undid: Tempo 96 BPM from bar 1");
}

TEST(Describe, DeletedThingsAreNamedFromTheSnapshots) {
  // A real engine is used because the entries it returns carry the snapshots that entryOf leaves
  // out.
  auto engine = NewEngine(kindkit::Song(), std::make_shared<testkit::CountingIDs>(), SystemClock());
  auto run = [&](std::string_view type, std::string_view body) {
    auto cmd = DecodeCommand(type, body);
    EXPECT_TRUE(cmd);
    // Each command is submitted against the engine's current revision, so the steps can run one
    // after another.
    auto e = engine->Submit("", engine->Rev(), kUser, std::shared_ptr<Command>(std::move(*cmd)));
    EXPECT_TRUE(e) << e.error().message();
    return *e;
  };
  // The order matters: the clip and the section go first, and then the track that held the clip.
  auto delClip = run("DeleteClip", R"({"clipId":"g1"})");
  auto delSection = run("DeleteSection", R"({"id":"s2"})");
  auto delTrack = run("RemoveTrack", R"({"trackId":"t1"})");
  // Taken after all three deletions, so this project can no longer supply the deleted names and
  // they must come from the entries.
  const Project now = engine->Snapshot();
  // After the track is gone the clip's track is still named, from the entry.
  EXPECT_EQ(Describe(*delClip, nullptr, &now), "Deleted a Bass clip");
  // The section name can come only from the entry, since sectionName does not search the project.
  EXPECT_EQ(Describe(*delSection, nullptr, &now), "Removed the section marker \"Chorus\"");
  EXPECT_EQ(Describe(*delTrack, nullptr, &now), "Deleted \"Bass\"");
  // A rename reads the old name from its before snapshot.
  auto ren = run("RenameTrack", R"({"trackId":"t3","name":"Piano"})");
  // By now the project already calls the track "Piano", so "Keys" can come only from the entry's
  // before snapshot.
  const Project later = engine->Snapshot();
  EXPECT_EQ(Describe(*ren, nullptr, &later), "Renamed \"Keys\" to \"Piano\"");
}

// Pins the edge cases of the shared formatters: zero and irregular plurals, a negative that rounds
// to zero, a run of capitals, and targets with and without a colon.
TEST(Describe, Helpers) {
  EXPECT_EQ(plural(1, "clip"), "1 clip");
  EXPECT_EQ(plural(0, "clip"), "0 clips");
  EXPECT_EQ(plural(2, "box"), "2 boxs");
  EXPECT_EQ(signedValue(" dB", 3), "+3 dB");
  EXPECT_EQ(signedValue(" st", -2.456), "-2.46 st");
  // -0.004 times 100 is -0.4, which rounds to negative zero; the expected plus sign shows that it
  // was normalized.
  EXPECT_EQ(signedValue(" st", -0.004), "+0 st");
  EXPECT_EQ(humanize("SetTrackColor"), "Set track color");
  EXPECT_EQ(humanize("ImportMIDI"), "Import m i d i");
  EXPECT_EQ(autoLabel("volume"), "volume");
  EXPECT_EQ(autoLabel("eq1:lowGain"), "lowGain");
  EXPECT_EQ(autoLabel("send:s1"), "s1");
  EXPECT_EQ(autoLabel("odd"), "odd");
}

}  // namespace
}  // namespace marbulon::commands
