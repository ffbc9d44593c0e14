// The clip kinds: the AI fence, the exact refusals and how recorded takes land.
#include <gtest/gtest.h>

#include "internal/commands/clip_kinds.h"
#include "internal/commands/kinds_testkit.h"
#include "internal/project/lookup.h"

namespace marbulon::commands {
namespace {

using kindkit::ErrorOf;
using kindkit::Exec;
using kindkit::Song;

// A missing id fails the test but still returns a blank clip, so the caller's comparisons go on
// instead of reading through null. The reference points into the project, so take it again after a
// command that may move or remove clips.
const project::Clip& ClipOf(const Project& p, std::string_view id) {
  auto ref = project::FindClip(p, id);
  EXPECT_NE(ref.clip, nullptr) << id;
  static const project::Clip none;
  return ref.clip ? *ref.clip : none;
}

// Each row names the clip it works on; the test locks it, or makes it
// human-authored, and runs the kind as each AI actor and as the user.
struct FenceRow {
  const char* type;
  const char* body;
  // Looked up in the song to set the state under test, and expected again in the refusal when
  // namesClip is set.
  const char* clip;
  const char* lockedReason;  // null: passes
  const char* humanReason;   // null: passes
  bool namesClip;            // the refusal carries the clip id
};

// SetPedal and SetTune have no human reason: an AI actor may change them on a human-authored clip,
// and only the lock stops it. SetClipLock and DuplicateClip give the same reason twice, since
// their refusal does not depend on the clip's state. SetClipProps and SetTune work on the audio
// clip a1 because they refuse MIDI clips. Each body must be valid in itself, as the user runs it
// in all three states.
const FenceRow kFence[] = {
    {"MoveClip", R"({"clipId":"g1","start":12000})", "g1", "clip is locked", "clip is human-authored", true},
    {"ResizeClip", R"({"clipId":"g1","len":100})", "g1", "clip is locked", "clip is human-authored", true},
    {"DeleteClip", R"({"clipId":"g1"})", "g1", "clip is locked", "clip is human-authored", true},
    {"ReplaceNotes", R"({"clipId":"g1","notes":[]})", "g1", "clip is locked", "clip is human-authored", true},
    {"EditNotes", R"({"clipId":"g1","ops":[]})", "g1", "clip is locked", "clip is human-authored", true},
    {"SplitClip", R"({"clipId":"g1","tick":4000})", "g1", "clip is locked", "clip is human-authored", true},
    {"Quantize", R"({"clipIds":["g1"],"grid":480})", "g1", "clip is locked", "clip is human-authored", true},
    {"Transpose", R"({"clipIds":["g1"],"semitones":1})", "g1", "clip is locked", "clip is human-authored", true},
    {"SetClipProps", R"({"clipId":"a1","gainDb":-1})", "a1", "clip is locked", "clip is human-authored", true},
    {"SetPedal", R"({"clipId":"g1","pedal":[]})", "g1", "clip is locked", nullptr, true},
    {"SetTune", R"({"clipId":"a1","notes":[]})", "a1", "clip is locked", nullptr, true},
    {"SetClipLock", R"({"clipId":"g1","locked":true})", "g1", "locking or unlocking clips is reserved for the user",
     "locking or unlocking clips is reserved for the user", false},
    {"DuplicateClip", R"({"clipId":"g1","start":20000})", "g1", "duplicating clips is reserved for the user",
     "duplicating clips is reserved for the user", true},
};

// Runs 13 rows in three states, each with two AI actors and then the user. A refusal is checked as
// an error type, as separate fields and as full text.
TEST(ClipFence, AIActorsKeepOffProtectedClips) {
  for (const FenceRow& row : kFence) {
    for (int state = 0; state < 3; ++state) {  // 0 as in the song, 1 locked, 2 human-authored
      // A fresh song for each state, so a lock set for one does not carry over into the next.
      Project base = Song();
      auto* c = project::FindClip(base, row.clip).clip;
      ASSERT_NE(c, nullptr);
      if (state == 1) c->Locked = true;
      if (state == 2) c->Origin = "human";
      const char* want = state == 1 ? row.lockedReason : state == 2 ? row.humanReason : nullptr;
      // The user-only kinds refuse the AI even on unprotected clips.
      const bool userOnly = std::string_view(row.type) == "SetClipLock" || std::string_view(row.type) == "DuplicateClip";
      // For the two user-only kinds lockedReason serves here as well, because their reason is the
      // same in each state.
      if (state == 0) want = userOnly ? row.lockedReason : nullptr;
      for (const char* actor : {"llm", "generator"}) {
        SCOPED_TRACE(std::string(row.type) + " state " + std::to_string(state) + " " + actor);
        // Each actor works on a copy, which leaves base as the reference for the byte comparison
        // below.
        Project p = base;
        auto r = Exec(p, row.type, row.body, Actor(actor));
        if (!want) {
          EXPECT_TRUE(r) << r.error().message();
          continue;
        }
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(ErrProtected()));
        const auto* pe = r.error().As<ProtectedError>();
        ASSERT_NE(pe, nullptr);
        EXPECT_EQ(pe->Reason, want);
        EXPECT_EQ(pe->Actor, actor);
        // SetClipLock refuses without naming a clip, so its id is empty and the message has two
        // spaces in a row after "clip".
        EXPECT_EQ(pe->ClipID, row.namesClip ? row.clip : "");
        // Built from the fields just checked, so the text people read and the values code reads
        // cannot drift apart.
        EXPECT_EQ(r.error().message(), fmt::format("{}: protected: actor \"{}\" cannot modify clip {} ({}); stage "
                                                   "variants instead",
                                                   row.type, actor, pe->ClipID, want));
        // A refused command must leave the project exactly as it was, down to its encoded bytes.
        EXPECT_EQ(testkit::Bytes(p), testkit::Bytes(base));
      }
      // The same body passes for the user in each state, even on the locked clip. This also shows
      // that the refusals above came from the fence and not from a bad body.
      Project p = base;
      auto r = Exec(p, row.type, row.body, kUser);
      EXPECT_TRUE(r) << row.type << " by the user: " << r.error().message();
    }
  }
}

// An AI actor may add a clip only when it is both generated and unlocked. The rows change one of
// these at a time, and the user may add each of the four.
TEST(ClipFence, AddClipOnlyUnlockedGenerated) {
  // Both generated rows carry it, so the locked one is refused for its lock and not for lacking
  // provenance.
  const char* prov = R"("provenance":{"generator":"arp","version":"1","seed":0})";
  struct Row {
    std::string clip;
    bool ok;
  };
  const Row rows[] = {
      {std::string(R"({"id":"n1","start":0,"len":960,"origin":"generated",)") + prov + "}", true},
      {std::string(R"({"id":"n1","start":0,"len":960,"origin":"generated","locked":true,)") + prov + "}", false},
      {R"({"id":"n1","start":0,"len":960,"origin":"human"})", false},
      {R"({"id":"n1","start":0,"len":960,"origin":"derived"})", false},
  };
  for (const auto& row : rows) {
    std::string body = R"({"trackId":"t4","clip":)" + row.clip + "}";
    SCOPED_TRACE(body);
    std::string err = ErrorOf("AddClip", body, kLLM);
    if (row.ok) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err,
                "AddClip: protected: actor \"llm\" cannot modify clip n1 (AI actors may only add unlocked generated "
                "clips); stage variants instead");
    }
    // The same id n1 is added again without a clash, since each ErrorOf call works on a song of
    // its own.
    EXPECT_EQ(ErrorOf("AddClip", body, kUser), "");
  }
  // Without provenance the whole-project check refuses the generated clip.
  std::string err = ErrorOf("AddClip", R"({"trackId":"t4","clip":{"id":"n1","start":0,"len":960,"origin":"generated"}})", kGenerator);
  // Only the start and one word are compared, because the rest of the text belongs to the project
  // check.
  EXPECT_TRUE(err.starts_with("AddClip: invalid command: ")) << err;
  EXPECT_NE(err.find("provenance"), std::string::npos) << err;
}

TEST(ClipFence, RecordingAndRemovingTracksOfHumanClips) {
  // Track zz does not exist, yet the refusal speaks of the actor: RecordClip tests who is asking
  // before it looks for the track. The user gets "not found" for the same body in the
  // SplitAndRecord test. No clip exists yet, hence the empty id.
  EXPECT_EQ(ErrorOf("RecordClip", R"({"trackId":"zz","start":0,"len":960})", kLLM),
            "RecordClip: protected: actor \"llm\" cannot modify clip  (recording is reserved for the user); stage "
            "variants instead");
  // Removing a track removes its clips, so the fence looks at those. It names h1, the first clip
  // stored on t1, and a track without protected clips, such as t4, goes through.
  EXPECT_EQ(ErrorOf("RemoveTrack", R"({"trackId":"t1"})", kGenerator),
            "RemoveTrack: protected: actor \"generator\" cannot modify clip h1 (clip is human-authored); stage "
            "variants instead");
  EXPECT_EQ(ErrorOf("RemoveTrack", R"({"trackId":"t1"})", kUser), "");
  EXPECT_EQ(ErrorOf("RemoveTrack", R"({"trackId":"t4"})", kLLM), "");
}

using kindkit::CheckErrors;

// Pins the exact text of each refusal. h1 is 1920 ticks long, so moving it to 3000 gives
// 3000-4920, which runs into g1 at 3840. Clip a1 starts at 1920 with 0.5 s, or 960 ticks, of its
// recording before it, so 960 is its earliest start. Ops are numbered from 0, and the last
// EditNotes row fails at op 2 because op 0 has already removed the only note that matches.
TEST(ClipErrors, OneClipKinds) {
  CheckErrors({
      {"AddClip", R"({"trackId":"zz","clip":{"id":"n","start":0,"len":10}})", R"(AddClip: not found: track "zz")"},
      {"AddClip", R"({"trackId":"t4","clip":{"id":"h1","start":0,"len":10}})",
       R"(AddClip: invalid command: clip id "h1" already exists)"},
      {"AddClip", R"({"trackId":"t1","clip":{"id":"n","start":1000,"len":100,"origin":"human"}})",
       R"(AddClip: invalid command: range 1000-1100 overlaps clip h1 on track "Bass")"},
      {"MoveClip", R"({"clipId":"zz","start":0})", R"(MoveClip: not found: clip "zz")"},
      {"MoveClip", R"({"clipId":"h1","start":0,"toTrackId":"zz"})", R"(MoveClip: not found: track "zz")"},
      {"MoveClip", R"({"clipId":"h1","start":-1})", "MoveClip: invalid command: clip start -1 is negative"},
      {"MoveClip", R"({"clipId":"h1","start":3000})",
       R"(MoveClip: invalid command: range 3000-4920 overlaps clip g1 on track "Bass")"},
      {"MoveClip", R"({"clipId":"g1","start":0,"toTrackId":"t3"})",
       R"(MoveClip: invalid command: range 0-1920 overlaps clip k1 on track "Keys")"},
      {"ResizeClip", R"({"clipId":"h1","len":0})", "ResizeClip: invalid command: clip length 0 must be positive"},
      {"ResizeClip", R"({"clipId":"L1","len":100})",
       "ResizeClip: invalid command: clip L1 has staged variants; commit or discard them before resizing"},
      {"ResizeClip", R"({"clipId":"h1","len":100,"start":-5})", "ResizeClip: invalid command: clip start -5 is negative"},
      {"ResizeClip", R"({"clipId":"a1","len":5000,"start":0})",
       "ResizeClip: invalid command: clip a1 can't start earlier: its recording starts at tick 960"},
      {"ResizeClip", R"({"clipId":"h1","len":4000})",
       R"(ResizeClip: invalid command: range 0-4000 overlaps clip g1 on track "Bass")"},
      {"DeleteClip", R"({})", R"(DeleteClip: not found: clip "")"},
      {"SetClipLock", R"({"clipId":"zz","locked":true})", R"(SetClipLock: not found: clip "zz")"},
      {"ReplaceNotes", R"({"clipId":"P1","notes":[]})",
       "ReplaceNotes: invalid command: clip P1 is pending; commit a variant instead"},
      {"EditNotes", R"({"clipId":"P1","ops":[]})", "EditNotes: invalid command: clip P1 is pending; commit a variant instead"},
      {"EditNotes", R"({"clipId":"h1","ops":[{"op":"add"}]})", "EditNotes: invalid command: op 0: add requires note"},
      {"EditNotes", R"({"clipId":"h1","ops":[{"op":"remove","match":{"tick":0,"pitch":40}},{"op":"update","match":{"tick":0,"pitch":40}}]})",
       "EditNotes: invalid command: op 1: update requires match and note"},
      {"EditNotes", R"({"clipId":"h1","ops":[{"op":"remove","note":{"tick":0}}]})",
       "EditNotes: invalid command: op 0: remove requires match"},
      {"EditNotes", R"({"clipId":"h1","ops":[{"op":"Add","note":{"tick":0}}]})",
       R"(EditNotes: invalid command: op 0: unknown op "Add")"},
      {"EditNotes", R"({"clipId":"h1","ops":[{"op":""}]})", R"(EditNotes: invalid command: op 0: unknown op "")"},
      {"EditNotes",
       R"({"clipId":"h1","ops":[{"op":"remove","match":{"tick":0,"pitch":40}},{"op":"add","note":{"tick":5,"dur":5,"pitch":5,"vel":5}},{"op":"remove","match":{"tick":0,"pitch":40}}]})",
       "EditNotes: invalid command: op 2: no note at tick 0 pitch 40"},
      {"SetPedal", R"({"clipId":"a1","pedal":[]})",
       "SetPedal: invalid command: clip a1 is audio: the sustain pedal is for MIDI clips"},
  });
}

TEST(ClipErrors, ValidationTextFollowsThePrefix) {
  // A note past the clip's end is left to the whole-project check.
  std::string err = ErrorOf("ReplaceNotes", R"({"clipId":"h1","notes":[{"tick":1900,"dur":100,"pitch":60,"vel":1}]})");
  // The clip is 1920 ticks long and the note would end at 1900 + 100 = 2000. Only the prefix is
  // fixed here, as the rest is the wording of the project check.
  EXPECT_TRUE(err.starts_with("ReplaceNotes: invalid command: ")) << err;
  // Something must follow the prefix, so the user learns the reason.
  EXPECT_GT(err.size(), std::string("ReplaceNotes: invalid command: ").size());
}

// A split point must lie strictly inside the clip: 0 and 1920 are both refused for h1, since
// either would leave an empty half. The RecordClip rows on t2 use spans free of clips, 0-960
// before a1 or 7680-8640 after it, so the asset alone can be the cause of the refusal.
TEST(ClipErrors, SplitAndRecord) {
  CheckErrors({
      {"SplitClip", R"({"clipId":"zz","tick":5})", R"(SplitClip: not found: clip "zz")"},
      {"SplitClip", R"({"clipId":"P1","tick":8000})",
       "SplitClip: invalid command: clip P1 only holds proposals; commit or discard them first"},
      {"SplitClip", R"({"clipId":"h1","tick":0})", "SplitClip: invalid command: split point 0 is not inside clip h1 (0-1920)"},
      {"SplitClip", R"({"clipId":"h1","tick":1920})",
       "SplitClip: invalid command: split point 1920 is not inside clip h1 (0-1920)"},
      {"RecordClip", R"({"trackId":"zz","start":0,"len":960})", R"(RecordClip: not found: track "zz")"},
      {"RecordClip", R"({"trackId":"t4","start":0,"len":0})",
       "RecordClip: invalid command: recorded clip span start=0 len=0 is invalid"},
      {"RecordClip", R"({"trackId":"t4","start":-1,"len":5,"mode":"replace"})",
       "RecordClip: invalid command: recorded clip span start=-1 len=5 is invalid"},
      {"RecordClip", R"({"trackId":"t4","start":0,"len":960,"mode":"merge"})",
       R"(RecordClip: invalid command: unknown record mode "merge" (use replace or overdub))"},
      {"RecordClip", R"({"trackId":"t1","start":1000,"len":960})",
       R"(RecordClip: invalid command: range 1000-1960 overlaps clip h1 on track "Bass")"},
      {"RecordClip", R"({"trackId":"t2","start":0,"len":960,"mode":"replace","asset":{"id":"as1","path":"x.wav"}})",
       R"(RecordClip: invalid command: asset "as1" already exists)"},
      {"RecordClip", R"({"trackId":"t2","start":0,"len":960,"mode":"overdub","asset":{"id":"as2"}})",
       "RecordClip: invalid command: asset path is empty"},
      {"RecordClip", R"({"trackId":"t2","start":0,"len":960,"mode":"replace","audioRef":"zz"})",
       R"(RecordClip: not found: asset "zz")"},
      // The plain mode makes the same asset tests.
      {"RecordClip", R"({"trackId":"t2","start":7680,"len":960,"asset":{"id":"as1","path":"x.wav"}})",
       R"(RecordClip: invalid command: asset "as1" already exists)"},
      {"RecordClip", R"({"trackId":"t2","start":7680,"len":960,"asset":{"path":""}})",
       "RecordClip: invalid command: asset path is empty"},
      {"RecordClip", R"({"trackId":"t2","start":7680,"len":960,"audioRef":"zz"})", R"(RecordClip: not found: asset "zz")"},
  });
}

// Limits are tested just outside their range: grids of 0 and 3841, transpositions of 25 and -25.
// One unknown clip fails the whole Quantize, while audio and pending clips are an error only when
// no listed clip has notes. Transposing by -41 would also take pitch 40 below 0, but the limit on
// semitones answers first. DuplicateClip of h1 at 960 collides with h1 itself, because the source
// stays where it is.
TEST(ClipErrors, Editing) {
  CheckErrors({
      {"Quantize", R"({"clipIds":[],"grid":480})", "Quantize: invalid command: no clips to quantize"},
      {"Quantize", R"({"clipIds":["h1"],"grid":0})", "Quantize: invalid command: grid 0 ticks out of range (1-3840)"},
      {"Quantize", R"({"clipIds":["h1"],"grid":3841})", "Quantize: invalid command: grid 3841 ticks out of range (1-3840)"},
      {"Quantize", R"({"clipIds":["h1"],"grid":480,"strength":1.5})",
       "Quantize: invalid command: strength 1.5 out of range 0-1"},
      {"Quantize", R"({"clipIds":["h1","zz"],"grid":480})", R"(Quantize: not found: clip "zz")"},
      {"Quantize", R"({"clipIds":["a1","P1"],"grid":480})",
       "Quantize: invalid command: none of the clips contain MIDI notes to quantize"},
      {"Transpose", R"({"clipIds":["h1"],"semitones":25})",
       "Transpose: invalid command: transpose by 25 semitones on 1 clips is not valid"},
      {"Transpose", R"({"clipIds":["h1","a1"],"semitones":-25})",
       "Transpose: invalid command: transpose by -25 semitones on 2 clips is not valid"},
      {"Transpose", R"({"clipIds":["h1"],"semitones":0})",
       "Transpose: invalid command: transpose by 0 semitones on 1 clips is not valid"},
      {"Transpose", R"({"clipIds":[],"semitones":1})",
       "Transpose: invalid command: transpose by 1 semitones on 0 clips is not valid"},
      {"Transpose", R"({"clipIds":["h1"],"semitones":0.5})", "Transpose: invalid command: MIDI clips transpose in whole semitones"},
      {"Transpose", R"({"clipIds":["h1"],"semitones":-41})",
       "Transpose: invalid command: transpose by -41 semitones on 1 clips is not valid"},
      {"SetClipProps", R"({"clipId":"h1","gainDb":-3})",
       "SetClipProps: invalid command: gain and pitch apply to audio clips; use velocity or Transpose for MIDI"},
      {"SetTrackInput", R"({"trackId":"zz","input":""})", R"(SetTrackInput: not found: track "zz")"},
      {"SetTrackInput", R"({"trackId":"b1","input":"audio"})", R"(SetTrackInput: invalid command: track "Verb" is a bus)"},
      {"SetTrackInput", R"({"trackId":"t1","input":"bus"})",
       R"(SetTrackInput: invalid command: input must be "" (MIDI) or "audio")"},
      {"DuplicateClip", R"({"clipId":"zz","start":0})", R"(DuplicateClip: not found: clip "zz")"},
      {"DuplicateClip", R"({"clipId":"h1","start":0,"toTrackId":"zz"})", R"(DuplicateClip: not found: track "zz")"},
      {"DuplicateClip", R"({"clipId":"h1","start":-1})", "DuplicateClip: invalid command: start -1 is negative"},
      {"DuplicateClip", R"({"clipId":"h1","start":960})",
       R"(DuplicateClip: invalid command: range 960-2880 overlaps clip h1 on track "Bass")"},
      {"SetTune", R"({"clipId":"zz","notes":[]})", R"(SetTune: not found: clip "zz")"},
      {"SetTune", R"({"clipId":"h1","notes":[]})", "SetTune: invalid command: pitch editing works on audio clips"},
  });
}


// Clip ids with their spans on a track, in stored order.
std::vector<std::string> Layout(const Project& p, std::string_view track) {
  std::vector<std::string> out;
  // The track must exist, as the pointer is used without a test. Spans are half-open, so clips
  // that touch show the same number twice: h1[0,1920) then r1[1920,3840).
  for (const auto& c : project::FindTrack(p, track).first->Clips)
    out.push_back(fmt::format("{}[{},{})", c.ID, c.Start, project::End(c)));
  return out;
}

// Without a mode a take needs free space. This one fills the gap between h1 and g1 exactly,
// touching both.
TEST(Record, PlainTakeLandsInFreeSpaceAsHumanClip) {
  Project p = Song();
  auto r = Exec(p, "RecordClip",
               R"({"trackId":"t1","clipId":"r1","start":1920,"len":1920,"notes":[{"tick":100,"dur":5,"pitch":50,"vel":9},{"tick":0,"dur":5,"pitch":52,"vel":9}],"pedal":[{"tick":1000,"dur":5000}]})");
  ASSERT_TRUE(r) << r.error().message();
  // The take stands second in the list: clips are stored by start, not in the order they were
  // added.
  EXPECT_EQ(Layout(p, "t1"), (std::vector<std::string>{"h1[0,1920)", "r1[1920,3840)", "g1[3840,5760)", "L1[7680,9600)"}));
  const auto& c = ClipOf(p, "r1");
  EXPECT_EQ(c.Origin, "human");
  EXPECT_FALSE(c.Locked);
  ASSERT_EQ(c.Notes.size(), 2u);
  // The body lists the note at tick 100 first, so reading 0 here shows that the notes were sorted.
  EXPECT_EQ(c.Notes[0].Tick, 0);
  // The pedal was still down when the take ended, so its span is cut to the clip: 1920 - 1000 =
  // 920.
  EXPECT_EQ(c.Pedal, (std::vector<project::Span>{{1000, 920}}));
  EXPECT_EQ(r->Regions, (std::vector<Region>{{"t1", 1920, 3840}}));
}

// The take covers 1000 to 4000. It shortens h1 at its end and g1 at its start, and each keeps its
// own id because only one piece of it is left.
TEST(Record, ReplaceTrimsAndCutsAroundTheTake) {
  Project p = Song();
  auto r = Exec(p, "RecordClip", R"({"trackId":"t1","clipId":"r1","start":1000,"len":3000,"mode":"replace"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Layout(p, "t1"), (std::vector<std::string>{"h1[0,1000)", "r1[1000,4000)", "g1[4000,5760)", "L1[7680,9600)"}));
  // The note at 960 sounding into the take is cut to end at its start.
  EXPECT_EQ(ClipOf(p, "h1").Notes.back().Dur, 40);
  // The head of g1 with its only note is gone.
  EXPECT_TRUE(ClipOf(p, "g1").Notes.empty());

  // A take inside one clip leaves its tail under the spare id.
  Project q = Song();
  // Here h1 survives on both sides of the take. The head keeps the id h1, and the tail needs a
  // second one, which is why the command carries a spare id.
  auto r2 = Exec(q, "RecordClip", R"({"trackId":"t1","clipId":"r1","spareId":"sp","start":480,"len":240,"mode":"replace"})");
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(Layout(q, "t1"),
            (std::vector<std::string>{"h1[0,480)", "r1[480,720)", "sp[720,1920)", "g1[3840,5760)", "L1[7680,9600)"}));
  ASSERT_EQ(ClipOf(q, "sp").Notes.size(), 1u);
  // Note ticks count from the clip's start, and the tail starts at 720: 960 - 720 = 240.
  EXPECT_EQ(ClipOf(q, "sp").Notes[0].Tick, 240);  // the note at 960 of h1

  // Replace also removes a pending placeholder that the take reaches into.
  Project w = Song();
  // The placeholder is removed whole, not trimmed like the clips above, so the take is the only
  // clip left on t4.
  ASSERT_TRUE(Exec(w, "RecordClip", R"({"trackId":"t4","clipId":"r1","start":9000,"len":960,"mode":"replace"})"));
  EXPECT_EQ(Layout(w, "t4"), (std::vector<std::string>{"r1[9000,9960)"}));
}

// The take covers 1000 to 3000 and overlaps both x and y. All three become one clip with the id of
// the earliest and the span of them together, 0 to 3840.
TEST(Record, OverdubMergesTheMidiClipsItOverlaps) {
  Project p = Song();
  auto& t = *project::FindTrack(p, "t4").first;
  // Swaps out the clips that the song has on t4, so only x and y are there to merge.
  t.Clips = {kindkit::MidiClip("x", 0, 1920, "human", {{0, 10, 60, 1, {}}}),
             kindkit::MidiClip("y", 1920, 1920, "derived", {{0, 10, 62, 1, {}}})};
  t.Clips[0].Pedal = {{1800, 100}};
  t.Clips[1].Pedal = {{20, 100}};
  auto r = Exec(p, "RecordClip",
               R"({"trackId":"t4","clipId":"r1","start":1000,"len":2000,"mode":"overdub","notes":[{"tick":920,"dur":10,"pitch":62,"vel":2}],"pedal":[{"tick":850,"dur":100}]})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Layout(p, "t4"), (std::vector<std::string>{"x[0,3840)"}));
  const auto& m = ClipOf(p, "x");
  // One of the merged clips was derived, but the result holds a human take and counts as human.
  EXPECT_EQ(m.Origin, "human");
  ASSERT_EQ(m.Notes.size(), 3u);
  EXPECT_EQ(m.Notes[0].Pitch, 60);
  // Equal tick and pitch: the earlier clip's note first, the take's last.
  EXPECT_EQ(m.Notes[1].Tick, 1920);
  // The first note of y and the note of the take both land on song tick 1920, as 1920 + 0 and 1000
  // + 920, with pitch 62. Velocity tells them apart.
  EXPECT_EQ(m.Notes[1].Vel, 1);
  EXPECT_EQ(m.Notes[2].Vel, 2);
  // The pedal held across the old clip boundary becomes one span.
  EXPECT_EQ(m.Pedal, (std::vector<project::Span>{{1800, 240}}));
  // The region covers the whole merged clip, not just the 2000 ticks of the take.
  EXPECT_EQ(r->Regions, (std::vector<Region>{{"t4", 0, 3840}}));
}

// There are no notes to merge with in audio or in empty space, and an audio take has none to give.
// Such an overdub cuts its way in as replace does.
TEST(Record, OverdubActsLikeReplaceWhenItCannotMerge) {
  // A MIDI take over an audio clip.
  Project p = Song();
  auto r = Exec(p, "RecordClip", R"({"trackId":"t2","clipId":"r1","start":960,"len":1920,"mode":"overdub"})");
  ASSERT_TRUE(r) << r.error().message();
  // The take hides the first 960 ticks of a1, which last 0.5 s here. The recording offset has to
  // grow by as much, from 0.5 to 1.0, or the rest would play the wrong part.
  EXPECT_EQ(Layout(p, "t2"), (std::vector<std::string>{"r1[960,2880)", "a1[2880,5760)"}));
  // The audio remainder plays on from the same point of its recording.
  EXPECT_DOUBLE_EQ(ClipOf(p, "a1").AudioOffset, 1.0);

  // On an empty stretch.
  Project q = Song();
  // Nothing is overlapped, so the take becomes a clip of its own and its neighbours keep their
  // spans.
  ASSERT_TRUE(Exec(q, "RecordClip", R"({"trackId":"t1","clipId":"r1","start":1920,"len":960,"mode":"overdub"})"));
  EXPECT_EQ(Layout(q, "t1"), (std::vector<std::string>{"h1[0,1920)", "r1[1920,2880)", "g1[3840,5760)", "L1[7680,9600)"}));

  // An audio take with a new asset replaces what it covers and adds the asset.
  Project w = Song();
  auto r3 = Exec(w, "RecordClip",
                R"({"trackId":"t2","clipId":"r1","spareId":"a1.2","start":4000,"len":960,"mode":"overdub","asset":{"id":"as2","path":"take2.wav"}})");
  ASSERT_TRUE(r3) << r3.error().message();
  // The take lies inside a1, so the audio clip is left in two pieces and the later one gets the
  // spare id.
  EXPECT_EQ(Layout(w, "t2"), (std::vector<std::string>{"a1[1920,4000)", "r1[4000,4960)", "a1.2[4960,5760)"}));
  // The body gives the asset no kind, so the command fills it in.
  EXPECT_EQ(w.Assets.at("as2").Kind, "audio");
  EXPECT_EQ(ClipOf(w, "r1").AudioRef, "as2");
}

// The stretch of t4 is free, so the asset id that is already in use must be what refuses the take.
// Accepting it would make a1 play another file, which is why both the asset and the clip's
// reference are checked afterwards.
TEST(Record, PlainTakeCannotOverwriteAnotherRecordingsAsset) {
  Project p = Song();
  const project::Asset old = p.Assets.at("as1");
  auto r = Exec(p, "RecordClip",
               R"({"trackId":"t4","clipId":"r1","start":0,"len":960,"asset":{"id":"as1","path":"other.wav"}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(p.Assets.at("as1"), old);
  EXPECT_EQ(ClipOf(p, "a1").AudioRef, "as1");
}

TEST(Split, NotesPedalAndAudioOffset) {
  Project p = Song();
  ASSERT_TRUE(Exec(p, "ReplaceNotes", R"({"clipId":"h1","notes":[{"tick":1440,"dur":960,"pitch":40,"vel":9}]})").has_value() ==
              false);  // runs past the clip: refused by validation
  // The first note ends at 1440 + 480 = 1920, exactly on the clip's end, which is allowed. The
  // second sounds from 100 to 1100, across the coming split at 960.
  ASSERT_TRUE(Exec(p, "ReplaceNotes", R"({"clipId":"h1","notes":[{"tick":1440,"dur":480,"pitch":40,"vel":9},{"tick":100,"dur":1000,"pitch":41,"vel":9}]})"));
  ASSERT_TRUE(Exec(p, "SetPedal", R"({"clipId":"h1","pedal":[{"tick":500,"dur":1000}]})"));
  auto r = Exec(p, "SplitClip", R"({"clipId":"h1","tick":960,"newClipId":"h2"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Regions, (std::vector<Region>{{"t1", 0, 1920}}));
  // Both references are taken after the split, because adding a clip may move the others in
  // memory.
  const auto& l = ClipOf(p, "h1");
  const auto& rt = ClipOf(p, "h2");
  EXPECT_EQ(l.Len, 960);
  ASSERT_EQ(l.Notes.size(), 1u);
  // The note starts at 100 and is cut at 960, so 860 ticks remain.
  EXPECT_EQ(l.Notes[0].Dur, 860);  // cut at the split, no remainder on the right
  ASSERT_EQ(rt.Notes.size(), 1u);
  // Counted from the new clip's start: 1440 - 960 = 480.
  EXPECT_EQ(rt.Notes[0].Tick, 480);
  // The pedal was down from 500 to 1500. Unlike a note it goes on after the split: 460 ticks on
  // the left and 540 on the right, starting at 0.
  EXPECT_EQ(l.Pedal, (std::vector<project::Span>{{500, 460}}));
  EXPECT_EQ(rt.Pedal, (std::vector<project::Span>{{0, 540}}));
  EXPECT_EQ(rt.Origin, "human");

  // 2 s of song time after an audio clip's start, with an offset of 0.5 s.
  Project q = Song();
  // a1 ends at 5760 in the song, so it is first made longer for that tick to lie inside it.
  ASSERT_TRUE(Exec(q, "ResizeClip", R"({"clipId":"a1","len":7680})"));
  ASSERT_TRUE(Exec(q, "SplitClip", R"({"clipId":"a1","tick":5760,"newClipId":"a2"})"));
  // The split is 3840 ticks after the start, so the right half begins 2 s further into the
  // recording: 0.5 + 2 = 2.5. The left half keeps its offset.
  EXPECT_DOUBLE_EQ(ClipOf(q, "a2").AudioOffset, 2.5);
  EXPECT_DOUBLE_EQ(ClipOf(q, "a1").AudioOffset, 0.5);
}

TEST(Resize, MovesNotesPedalAndRecordingOffset) {
  Project p = Song();
  ASSERT_TRUE(Exec(p, "ReplaceNotes", R"({"clipId":"h1","notes":[{"tick":0,"dur":960,"pitch":40,"vel":9},{"tick":600,"dur":100,"pitch":41,"vel":9}]})"));
  // The start moves from 0 to 480 while the end stays at 480 + 1440 = 1920.
  auto r = Exec(p, "ResizeClip", R"({"clipId":"h1","start":480,"len":1440})");
  ASSERT_TRUE(r) << r.error().message();
  const auto& c = ClipOf(p, "h1");
  // The note at tick 0 begins before the new start and is dropped, although it was sounding across
  // it. The note at 600 stays at its place in the song, which is now 600 - 480 = 120.
  ASSERT_EQ(c.Notes.size(), 1u);
  EXPECT_EQ(c.Notes[0].Tick, 120);
  // A pedal held across the new start is kept from there on, where a note would be dropped.
  EXPECT_EQ(c.Pedal, (std::vector<project::Span>{{0, 480}}));
  // The region spans the old and the new extent together, so the stretch given up counts as
  // changed.
  EXPECT_EQ(r->Regions, (std::vector<Region>{{"t1", 0, 1920}}));

  // Exactly as far back as the recording reaches.
  Project q = Song();
  // Moving the start back by 960 ticks uses up the 0.5 s offset exactly. Going further is refused,
  // as the ResizeClip row in OneClipKinds shows.
  ASSERT_TRUE(Exec(q, "ResizeClip", R"({"clipId":"a1","start":960,"len":4800})"));
  EXPECT_DOUBLE_EQ(ClipOf(q, "a1").AudioOffset, 0);

  // Only the end moves: notes past it are cut, notes after it dropped.
  Project w = Song();
  // The note at 960 still starts inside 1000 ticks, so it is cut to 40 ticks and kept.
  ASSERT_TRUE(Exec(w, "ResizeClip", R"({"clipId":"h1","len":1000})"));
  ASSERT_EQ(ClipOf(w, "h1").Notes.size(), 2u);
  EXPECT_EQ(ClipOf(w, "h1").Notes[1].Dur, 40);
  // Now that note starts exactly at the clip's end, which no longer counts as inside, so it is
  // dropped.
  ASSERT_TRUE(Exec(w, "ResizeClip", R"({"clipId":"h1","len":960})"));
  EXPECT_EQ(ClipOf(w, "h1").Notes.size(), 1u);
}

TEST(EditNotes, OpsSeeEarlierOpsAndFailWhole) {
  Project p = Song();
  ASSERT_TRUE(Exec(p, "EditNotes",
                  R"({"clipId":"h1","ops":[{"op":"add","note":{"tick":5,"dur":5,"pitch":1,"vel":1}},{"op":"update","match":{"tick":5,"pitch":1},"note":{"tick":7,"dur":5,"pitch":2,"vel":1}},{"op":"remove","match":{"tick":7,"pitch":2}}]})"));
  // The note is added at tick 5, moved to tick 7 with pitch 2, and removed there. Each op finds
  // the result of the one before, so the clip ends as it began.
  EXPECT_EQ(ClipOf(p, "h1").Notes, ClipOf(Song(), "h1").Notes);
  // Two equal notes: remove takes the one stored first.
  ASSERT_TRUE(Exec(p, "ReplaceNotes", R"({"clipId":"h1","notes":[{"tick":0,"dur":5,"pitch":1,"vel":1},{"tick":0,"dur":6,"pitch":1,"vel":2}]})"));
  ASSERT_TRUE(Exec(p, "EditNotes", R"({"clipId":"h1","ops":[{"op":"remove","match":{"tick":0,"pitch":1}}]})"));
  ASSERT_EQ(ClipOf(p, "h1").Notes.size(), 1u);
  // The note with velocity 1 was stored first and is gone. Only one note is removed per op, even
  // when two match.
  EXPECT_EQ(ClipOf(p, "h1").Notes[0].Vel, 2);
}

TEST(Move, KeepsEverythingButTheStart) {
  Project p = Song();
  auto r = Exec(p, "MoveClip", R"({"clipId":"h1","start":100})");
  ASSERT_TRUE(r) << r.error().message();
  // The new span overlaps the clip's old one, which is fine because a clip does not block its own
  // move. Both places are reported, the old one first.
  EXPECT_EQ(r->Regions, (std::vector<Region>{{"t1", 0, 1920}, {"t1", 100, 2020}}));
  auto r2 = Exec(p, "MoveClip", R"({"clipId":"a1","start":9000,"toTrackId":"t2"})");
  ASSERT_TRUE(r2);
  // Moving an audio clip changes when it plays, not what it plays, so the offset stays. Naming the
  // clip's own track as the target is allowed.
  EXPECT_DOUBLE_EQ(ClipOf(p, "a1").AudioOffset, 0.5);
  // Touching clips do not overlap.
  EXPECT_EQ(ErrorOf("AddClip", R"({"trackId":"t1","clip":{"id":"n","start":1920,"len":1920,"origin":"human"}})"), "");
}

TEST(Quantize, GridCountsFromSongStart) {
  Project p = Song();
  ASSERT_TRUE(Exec(p, "MoveClip", R"({"clipId":"k1","start":100})"));
  ASSERT_TRUE(Exec(p, "ReplaceNotes", R"({"clipId":"k1","notes":[{"tick":10,"dur":100,"pitch":60,"vel":1},{"tick":400,"dur":100,"pitch":61,"vel":1},{"tick":850,"dur":100,"pitch":62,"vel":1}]})"));
  // a1 has no notes. Next to a clip that has some it is passed over without an error, and it adds
  // no region.
  auto r = Exec(p, "Quantize", R"({"clipIds":["k1","a1"],"grid":480})");
  ASSERT_TRUE(r) << r.error().message();
  std::vector<int64_t> ticks;
  for (const auto& n : ClipOf(p, "k1").Notes) ticks.push_back(n.Tick);
  // The clip starts at 100, so the notes sit at 110, 500 and 950 in the song and snap to 0, 480
  // and 960. Counted from the clip that is -100, 380 and 860, and the first is held at 0 since a
  // note cannot start before its clip.
  EXPECT_EQ(ticks, (std::vector<int64_t>{0, 380, 860}));
  EXPECT_EQ(r->Regions.size(), 1u);

  // Only notes inside the range move.
  Project q = Song();
  ASSERT_TRUE(Exec(q, "ReplaceNotes", R"({"clipId":"k1","notes":[{"tick":10,"dur":100,"pitch":60,"vel":1},{"tick":1000,"dur":100,"pitch":61,"vel":1}]})"));
  ASSERT_TRUE(Exec(q, "Quantize", R"({"clipIds":["k1"],"grid":960,"startTick":960,"endTick":1920})"));
  EXPECT_EQ(ClipOf(q, "k1").Notes[0].Tick, 10);
  // The note at 1000 is inside the range 960-1920 and snaps to 960.
  EXPECT_EQ(ClipOf(q, "k1").Notes[1].Tick, 960);
}

TEST(Transpose, AudioInHundredthsMidiInSemitones) {
  Project p = Song();
  project::FindClip(p, "a1").clip->Pitch = 1.25;
  // Half a semitone suits audio but not the MIDI clip in the list, so the whole command is
  // refused.
  ASSERT_TRUE(Exec(p, "Transpose", R"({"clipIds":["a1","k1","k1"],"semitones":0.5})").has_value() == false);
  ASSERT_TRUE(Exec(p, "Transpose", R"({"clipIds":["a1"],"semitones":0.5})"));
  // 1.25 + 0.5, which also shows that the refused command before it left a1 alone. Otherwise this
  // would be 2.25.
  EXPECT_DOUBLE_EQ(ClipOf(p, "a1").Pitch, 1.75);
  ASSERT_TRUE(Exec(p, "Transpose", R"({"clipIds":["k1","k1"],"semitones":2})"));
  EXPECT_EQ(ClipOf(p, "k1").Notes[0].Pitch, 64);  // listed twice: transposed twice
  // The two notes are close to either end of the MIDI range of 0-127: 120 + 12 = 132 is too high
  // and 23 - 24 = -1 too low.
  ASSERT_TRUE(Exec(p, "ReplaceNotes", R"({"clipId":"k1","notes":[{"tick":0,"dur":5,"pitch":120,"vel":1},{"tick":9,"dur":5,"pitch":23,"vel":1}]})"));
  for (const char* body : {R"({"clipIds":["k1"],"semitones":12})", R"({"clipIds":["k1"],"semitones":-24})"}) {
    auto r = Exec(p, "Transpose", body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().message(), "Transpose: invalid command: transposing clip k1 would push a note out of the MIDI range");
  }
  // 120 + 7 = 127 is the highest pitch there is, so this still passes.
  EXPECT_TRUE(Exec(p, "Transpose", R"({"clipIds":["k1"],"semitones":7})"));
}

TEST(Duplicate, CopyKeepsLockAndDropsVariants) {
  Project p = Song();
  auto r = Exec(p, "DuplicateClip", R"({"clipId":"L1","start":12000,"newClipId":"d1"})");
  ASSERT_TRUE(r) << r.error().message();
  // A copy of a locked clip is locked as well, while the staged variants stay with the source
  // alone.
  EXPECT_TRUE(ClipOf(p, "d1").Locked);
  EXPECT_TRUE(ClipOf(p, "d1").Variants.empty());
  EXPECT_FALSE(ClipOf(p, "L1").Variants.empty());
  // The body gives no id for the copy, so the command supplies one. The copy fits exactly between
  // h1 and g1.
  EXPECT_EQ(ErrorOf("DuplicateClip", R"({"clipId":"h1","start":1920})"), "");
  // The clip is looked up before the actor is tested, so even an AI actor hears that it does not
  // exist. RecordClip has the opposite order.
  EXPECT_EQ(ErrorOf("DuplicateClip", R"({"clipId":"zz","start":1920})", kGenerator), R"(DuplicateClip: not found: clip "zz")");
}

TEST(SetTune, SortsAndClears) {
  Project p = Song();
  ASSERT_TRUE(Exec(p, "SetTune", R"({"clipId":"a1","notes":[{"start":2,"end":3},{"start":1,"end":2}]})"));
  ASSERT_TRUE(ClipOf(p, "a1").Tune.has_value());
  // The body sends the later note first; the stored list is ordered by start.
  EXPECT_EQ((*ClipOf(p, "a1").Tune->Notes)[0].Start, 1);
  ASSERT_TRUE(Exec(p, "SetTune", R"({"clipId":"a1","notes":[],"sounds":[]})"));
  // With both lists empty the tuning is removed altogether, so no empty one stays on the clip.
  EXPECT_FALSE(ClipOf(p, "a1").Tune.has_value());
}

}  // namespace
}  // namespace marbulon::commands
