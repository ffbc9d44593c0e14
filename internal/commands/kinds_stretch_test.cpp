// Stretching clips: the map, what travels with a clip, and refusals.
#include <gtest/gtest.h>

#include "internal/commands/kinds_testkit.h"
#include "internal/project/lookup.h"

namespace marbulon::commands {
namespace {

using kindkit::CheckErrors;
using kindkit::Exec;
using kindkit::MidiClip;

// Covers StretchClips, which scales a clip's start and end about an anchor tick, and its notes,
// pedal, bends and variants from the clip's own start. Without an anchor the centre is tick 0, so
// a clip that starts later also moves. One() builds a project with a single clip "c", which C()
// looks up again after each command. Lengths never round down to nothing, and clips that aren't
// listed stay put, so a stretch that runs into one is refused.
Project One(int64_t start, int64_t len, std::vector<project::Note> notes = {}) {
  Project p = project::New("s");
  project::Track a = kindkit::MidiTrack("A", "Alpha", "keys");
  a.Clips = {MidiClip("c", start, len, "human", std::move(notes))};
  p.Tracks = {a};
  return p;
}
// The id must exist, because the result is dereferenced unchecked. The reference points into p, so
// p has to outlive it.
const project::Clip& C(const Project& p, std::string_view id = "c") { return *project::FindClip(p, id).clip; }

TEST(StretchErrors, Refusals) {
  const char* factor = "StretchClips: invalid command: the stretch factor must be between 0.125 and 8 (and not 1)";
  // A missing factor gets the same message as one out of range. An unknown id listed twice reports
  // "not found", so lookup comes before the duplicate check. With factor 3 about 7680, g1 would
  // start at 7680 - 3 * 3840 = -3840. With factor 4, h1 would reach 7680 and cover g1 at 3840.
  CheckErrors({
      {"StretchClips", R"({"clipIds":["g1"],"factor":1})", factor},
      {"StretchClips", R"({"clipIds":["g1"],"factor":0.1})", factor},
      {"StretchClips", R"({"clipIds":["g1"],"factor":8.01})", factor},
      {"StretchClips", R"({"clipIds":["g1"]})", factor},
      {"StretchClips", R"({"clipIds":[],"factor":2})", "StretchClips: invalid command: no clips"},
      {"StretchClips", R"({"clipIds":["g1"],"factor":2,"anchor":-1})", "StretchClips: invalid command: the anchor can't be before the song"},
      {"StretchClips", R"({"clipIds":["zz","zz"],"factor":2})", R"(StretchClips: not found: clip "zz")"},
      {"StretchClips", R"({"clipIds":["k1","k1"],"factor":2})", "StretchClips: invalid command: clip k1 is listed twice"},
      {"StretchClips", R"({"clipIds":["a1"],"factor":2})", "StretchClips: invalid command: clip a1 is audio: only MIDI clips stretch"},
      {"StretchClips", R"({"clipIds":["P1"],"factor":2})",
       "StretchClips: invalid command: clip P1 only holds proposals; commit or discard them first"},
      {"StretchClips", R"({"clipIds":["L1"],"factor":0.5})",
       R"(StretchClips: protected: actor "llm" cannot modify clip L1 (clip is locked); stage variants instead)", "llm"},
      {"StretchClips", R"({"clipIds":["g1"],"factor":3,"anchor":7680})",
       "StretchClips: invalid command: clip g1 would start before the song: pick an anchor at or before it"},
      {"StretchClips", R"({"clipIds":["h1"],"factor":4})",
       R"(StretchClips: invalid command: stretched, clips would overlap on "Bass" (bars around tick 3840): stretch the clips after them too, or move them first)"},
      {"StretchClips", R"({"clipIds":["k1"],"factor":8,"anchor":9223372036854775807})",
       "StretchClips: invalid command: stretching clip k1 about tick 9223372036854775807 gives ticks out of range"},
  });
  // An AI actor may stretch an unlocked human clip.
  Project p = kindkit::Song();
  // h1 grows to [0, 2880) and still ends before g1 at 3840, so no overlap hides the result.
  EXPECT_TRUE(Exec(p, "StretchClips", R"({"clipIds":["h1"],"factor":1.5})", kLLM));
}

TEST(StretchClips, MapsClipNotesPedalAndVariants) {
  Project p = One(3840, 3840, {{480, 240, 60, 90, {}}});
  auto& c = *project::FindClip(p, "c").clip;
  c.Pedal = {{0, 960}};
  c.Variants = {project::Variant{.ID = "v", .Notes = std::vector<project::Note>{{960, 10, 64, 90, {}}}}};
  auto r = Exec(p, "StretchClips", R"({"clipIds":["c"],"factor":2})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(C(p).Start, 7680);
  EXPECT_EQ(C(p).Len, 7680);
  // Note ticks count from the clip's start, so they are only multiplied: 480 becomes 960, whatever
  // the anchor.
  EXPECT_EQ(C(p).Notes, (std::vector<project::Note>{{960, 480, 60, 90, {}}}));
  EXPECT_EQ(C(p).Pedal, (std::vector<project::Span>{{0, 1920}}));
  EXPECT_EQ((*C(p).Variants[0].Notes)[0].Tick, 1920);
  // The old and new spans are reported separately, even though they touch at 7680.
  EXPECT_EQ(r->Regions, (std::vector<Region>{{"A", 3840, 7680}, {"A", 7680, 15360}}));
}

TEST(StretchClips, Cases) {
  struct Row {
    const char* body;
    int64_t start, len;  // of the clip before
    int64_t wantStart, wantLen;
  };
  // In the third row the start maps to 100 + 400 * 0.125 = 150 and the end to 150.375, which would
  // leave no length, so one tick is kept. The last row has no anchor: [1, 2) becomes [3, 6).
  const Row rows[] = {
      {R"({"clipIds":["c"],"factor":0.5,"anchor":3840})", 3840, 3840, 3840, 1920},
      {R"({"clipIds":["c"],"factor":0.125})", 0, 1, 0, 1},
      {R"({"clipIds":["c"],"factor":0.125,"anchor":100})", 500, 3, 150, 1},
      {R"({"clipIds":["c"],"factor":3})", 1, 1, 3, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    Project p = One(row.start, row.len);
    ASSERT_TRUE(Exec(p, "StretchClips", row.body));
    EXPECT_EQ(C(p).Start, row.wantStart);
    EXPECT_EQ(C(p).Len, row.wantLen);
  }
}

TEST(StretchClips, ShortNotesStayOneTickAndBendsScale) {
  Project p = One(0, 3840, {{0, 1, 60, 90, {}}, {960, 960, 62, 90, {{0, 0}, {480, 2.0}}}});
  ASSERT_TRUE(Exec(p, "StretchClips", R"({"clipIds":["c"],"factor":0.125})"));
  // 1 * 0.125 would round to 0, so the duration is held at one tick.
  EXPECT_EQ(C(p).Notes[0].Dur, 1);
  Project q = One(0, 3840, {{960, 960, 62, 90, {{0, 0}, {480, 2.0}}}});
  ASSERT_TRUE(Exec(q, "StretchClips", R"({"clipIds":["c"],"factor":1.5})"));
  EXPECT_EQ(C(q).Notes[0].Dur, 1440);
  // Only the bend's time scales, 480 to 720; its value of 2.0 stays.
  EXPECT_EQ(C(q).Notes[0].Bend, (std::vector<project::BendPoint>{{0, 0}, {720, 2.0}}));
}

TEST(StretchClips, NotesPastTheNewEndAreRefusedByValidation) {
  // The clip shrinks to one tick, while the note's tick, 7 * 0.125 = 0.875, rounds to 1 and so
  // falls on the clip's end.
  Project p = One(0, 8, {{7, 1, 60, 90, {}}});
  const std::string before = testkit::Bytes(p);
  auto r = Exec(p, "StretchClips", R"({"clipIds":["c"],"factor":0.125})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrInvalidCommand()));
  EXPECT_EQ(testkit::Bytes(p), before);
}

TEST(StretchClips, NeighboursMoveOnlyWhenListed) {
  Project p = One(0, 3840);
  project::SortClips(p.Tracks[0]);
  p.Tracks[0].Clips.push_back(MidiClip("d", 3840, 3840, "human"));
  auto r = Exec(p, "StretchClips", R"({"clipIds":["c"],"factor":2})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            R"(StretchClips: invalid command: stretched, clips would overlap on "Alpha" (bars around tick 3840): stretch the clips after them too, or move them first)");
  // The refused attempt left p unchanged, so this starts from the same two clips. The ids are
  // listed in reverse to show that their order doesn't matter: d moves to 7680, just where c now
  // ends.
  ASSERT_TRUE(Exec(p, "StretchClips", R"({"clipIds":["d","c"],"factor":2})"));
  EXPECT_EQ(C(p, "c").Len, 7680);
  EXPECT_EQ(C(p, "d").Start, 7680);
  EXPECT_EQ(p.Tracks[0].Clips[0].ID, "c");
}

}  // namespace
}  // namespace marbulon::commands
