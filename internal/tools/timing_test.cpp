#include <gtest/gtest.h>

#include "internal/commands/stretch_kinds.h"
#include "internal/project/lookup.h"
#include "internal/tools/toolkit_test.h"

namespace marbulon::tools {
namespace {

using testing::Call;
using testing::ErrOf;
using testing::SongEnv;

const char* const kBassLocked = "Bass's clips at bars 3-3 are locked: ask the user to unlock them, or pedal other bars";
const char* const kPedalConsent =
    "these clips were recorded by the user: change their pedal only when their latest message asks for it; ask first";
const char* const kStretchConsent =
    "some of these clips were recorded by the user: stretch them only when their latest message asks for a timing change; ask first";
const char* const kStretchTail = ". Sections, chords and automation weren't moved: say so if they should be.";

struct Case {
  std::string tool, input, message, want;
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Env env = SongEnv();
    env.LastUserMessage = c.message;
    EXPECT_EQ(ErrOf(Call(env, c.tool, c.input)), c.want) << c.tool << " " << c.input << " / " << c.message;
  }
}

TEST(PedalTool, RepliesAndErrors) {
  run({
      {"set_pedal", R"({"track":"Keys","mode":"bars"})", "", "ok: pedalled Keys, bars 1-1: bars, 1 hold(s) (rev 1)"},
      {"set_pedal", R"({"track":"keys","mode":"hold","start_bar":1,"end_bar":2})", "", "ok: pedalled Keys, bars 1-1: hold, 1 hold(s) (rev 1)"},
      {"set_pedal", R"({"track":"Keys","mode":"off"})", "", "ok: took the pedal off Keys, bars 1-1 (rev 1)"},
      // No chord change inside one bar: every bar instead.
      {"set_pedal", R"({"track":"Keys","mode":"chords"})", "", "ok: pedalled Keys, bars 1-1: bars, 1 hold(s) (rev 1)"},
      {"set_pedal", R"({"track":"Keys","mode":"tap"})", "", "unknown mode \"tap\" (chords, bars, hold or off)"},
      {"set_pedal", R"({"track":"Verb","mode":"tap"})", "", "Verb has no MIDI clips in that range"},
      {"set_pedal", R"({"track":"Keys","mode":"bars","start_bar":2})", "", "Keys has no MIDI clips in that range"},
      {"set_pedal", R"({"track":"Vox","mode":"bars"})", "", "Vox has no MIDI clips in that range"},
      {"set_pedal", R"({"track":"Pad","mode":"bars"})", "", "Pad has no MIDI clips in that range"},
      {"set_pedal", R"({"track":"Keys","mode":"bars","start_bar":3,"end_bar":2})", "", "end_bar 2 is before start_bar 3"},
      {"set_pedal", R"({"track":"Keys","mode":"bars","end_bar":9223372036854775807})", "", "bar 9223372036854775807 is out of range"},
      {"set_pedal", R"({"track":"Keys","mode":"bars","start_bar":9223372036854775807})", "", "bar 9223372036854775807 is out of range"},
      {"set_pedal", R"({"track":"Nobody","mode":"tap"})", "", "no track \"Nobody\" (tracks: Bass, Vox, Keys, Pad, Verb); use add_track to create one"},
      // Locked clips are named before consent is asked for.
      {"set_pedal", R"({"track":"Bass","mode":"chords"})", "", kBassLocked},
      {"set_pedal", R"({"track":"Bass","mode":"chords","end_bar":2})", "", kPedalConsent},
      {"set_pedal", R"({"track":"Bass","mode":"chords","end_bar":2})", "don't touch the pedal", kPedalConsent},
      {"set_pedal", R"({"track":"Bass","mode":"chords","end_bar":2})", "add some sustain",
       "ok: pedalled Bass, bars 1-2: chords, 2 hold(s) (rev 2)"},
  });
}

std::vector<project::Span> pedalOf(Env& env, std::string_view clip) {
  auto p = env.Engine->Snapshot();
  return project::FindClip(p, clip).clip->Pedal;
}

TEST(PedalTool, ReplacesThePedalInsideTheRangeOnly) {
  auto p = commands::kindkit::Song();
  auto& keys = p.Tracks[2].Clips[0];
  keys.Len = 8 * 3840;
  keys.Pedal = {{0, 8 * 3840}};
  Env env = SongEnv(p);
  ASSERT_TRUE(Call(env, "set_pedal", R"({"track":"Keys","mode":"bars","start_bar":3,"end_bar":4})"));
  EXPECT_EQ(pedalOf(env, "k1"), (std::vector<project::Span>{{0, 7680}, {7800, 3720}, {11640, 3720}, {15360, 15360}}));

  ASSERT_TRUE(Call(env, "set_pedal", R"({"track":"Keys","mode":"off","start_bar":2,"end_bar":2})"));
  EXPECT_EQ(pedalOf(env, "k1"), (std::vector<project::Span>{{0, 3840}, {7800, 3720}, {11640, 3720}, {15360, 15360}}));
}

TEST(PedalTool, ChordsModeRepedalsAtEachChordOnEveryClip) {
  Env env = SongEnv();
  env.LastUserMessage = "sustain pedal please";
  ASSERT_TRUE(Call(env, "set_pedal", R"({"track":"Bass","mode":"chords","end_bar":2})"));
  // The human clip's old pedal lay inside the range and is gone.
  EXPECT_EQ(pedalOf(env, "h1"), (std::vector<project::Span>{{120, 1800}}));
  EXPECT_EQ(pedalOf(env, "g1"), (std::vector<project::Span>{{120, 1800}}));
  for (const auto& e : env.Engine->Log(-1)) EXPECT_EQ(e->Env.Actor, commands::kLLM);
}

TEST(StretchTool, RepliesAndErrors) {
  run({
      {"stretch_midi", R"({"factor":2,"tracks":"Keys"})", "", std::string("ok: stretched \u00d72 from bar 1: Keys 1 (rev 1)") + kStretchTail},
      {"stretch_midi", R"({"factor":2,"tracks":"Keys, vox"})", "",
       std::string("ok: stretched \u00d72 from bar 1: Keys 1 (rev 1); 1 audio clip(s) left as they are (audio doesn't stretch)") + kStretchTail},
      {"stretch_midi", R"({"factor":0.5,"tracks":"Bass","start_bar":2,"end_bar":2,"anchor_bar":1})", "",
       std::string("ok: stretched \u00d70.5 from bar 2: Bass 1 (rev 1)") + kStretchTail},
      // Human material asks for consent before locked clips are named.
      {"stretch_midi", R"({"factor":2,"tracks":"Bass"})", "", kStretchConsent},
      {"stretch_midi", R"({"factor":2,"tracks":"Bass"})", "don't stretch my take", kStretchConsent},
      {"stretch_midi", R"({"factor":2,"tracks":"Bass"})", "make it twice as long",
       "these clips are locked, so you can't stretch them: Bass bars 3-3. Ask the user to unlock them (right-click the clip \u2192 "
       "Unlock), or stretch other tracks only"},
      {"stretch_midi", R"({"factor":2,"tracks":"Pad"})", "", "no MIDI clips start in that range on those tracks"},
      {"stretch_midi", R"({"factor":2,"tracks":"Keys","start_bar":2})", "", "no MIDI clips start in that range on those tracks"},
      {"stretch_midi", R"({"factor":2,"tracks":"Keys","start_bar":3,"end_bar":2})", "", "end_bar 2 is before start_bar 3"},
      {"stretch_midi", R"({"factor":2,"tracks":"Keys","anchor_bar":9223372036854775807})", "", "bar 9223372036854775807 is out of range"},
      {"stretch_midi", R"({"factor":2,"tracks":"Keys,Nobody"})", "",
       "no track \"Nobody\" (tracks: Bass, Vox, Keys, Pad, Verb); use add_track to create one"},
      {"stretch_midi", R"({"factor":2,"tracks":"Keys,Keys"})", "", "StretchClips: invalid command: clip k1 is listed twice"},
      {"stretch_midi", R"({"factor":1,"tracks":"Keys"})", "",
       "StretchClips: invalid command: the stretch factor must be between 0.125 and 8 (and not 1)"},
  });
}

TEST(StretchTool, AnchorsAtTheAnchorBar) {
  Env env = SongEnv();
  ASSERT_TRUE(Call(env, "stretch_midi", R"({"factor":0.5,"tracks":"Bass","start_bar":2,"end_bar":2,"anchor_bar":1})"));
  auto log = env.Engine->Log(-1);
  ASSERT_EQ(log.size(), 1u);
  const auto* cmd = dynamic_cast<const commands::StretchClips*>(log[0]->Env.Cmd.get());
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(cmd->Anchor, 0);
  EXPECT_EQ(cmd->ClipIDs, std::vector<std::string>{"g1"});
  auto p = env.Engine->Snapshot();
  EXPECT_EQ(project::FindClip(p, "g1").clip->Start, 1920);
}

project::Tune someTune() {
  project::TuneNote n;
  n.Start = 0.1;
  n.End = 0.6;
  n.Pitch = 60;
  return project::Tune{std::vector<project::TuneNote>{n}, {}};
}

TEST(AlignTool, RepliesAndErrors) {
  struct Row {
    std::string input, message;
    bool withAlign;
    bool lockTake;
    std::string want;
  } rows[] = {
      {R"({"track":"Vox","to":"Keys"})", "tighten the double", false, false,
       "aligning needs the project's recordings, which aren't available here"},
      {R"({"track":"Vox","to":"Keys"})", "fix the vocals", true, false,
       "aligning changes the user's recordings: do it only when their latest message asks for it; ask first"},
      {R"({"track":"Vox","to":"Keys"})", "never align them", true, false,
       "aligning changes the user's recordings: do it only when their latest message asks for it; ask first"},
      {R"({"track":"Vox","to":"vox"})", "align it", true, false, "pick a different reference track"},
      {R"({"track":"Vox","to":"Nobody"})", "align it", true, false,
       "no track \"Nobody\" (tracks: Bass, Vox, Keys, Pad, Verb); use add_track to create one"},
      {R"({"track":"Vox","to":"Keys"})", "tighten the double", true, false,
       "ok: aligned 1 clip(s) of Vox to Keys (rev 1). The user can fine-tune in the track view (Notes mode: drag notes left/right) or undo."},
      {R"({"track":"Vox","to":"Keys"})", "align it", true, true, "nothing aligned (a locked clip)"},
      {R"({"track":"Bass","to":"Vox"})", "align it", true, false, "nothing aligned ()"},
  };
  for (const auto& r : rows) {
    auto p = commands::kindkit::Song();
    p.Tracks[1].Clips[0].Locked = r.lockTake;
    Env env = SongEnv(p);
    env.LastUserMessage = r.message;
    std::vector<std::string> asked;
    if (r.withAlign)
      env.Align = [&](const std::string& clip, const std::string& ref) -> Result<project::Tune> {
        asked.push_back(clip + ">" + ref);
        return someTune();
      };
    EXPECT_EQ(ErrOf(Call(env, "align_vocals", r.input)), r.want) << r.input << " / " << r.message;
    if (r.want.starts_with("ok: ")) {
      EXPECT_EQ(asked, std::vector<std::string>{"a1>t3"});
      auto snap = env.Engine->Snapshot();
      EXPECT_EQ(project::FindClip(snap, "a1").clip->Tune, someTune());
    }
  }
}

TEST(AlignTool, FailuresBecomeReasonsAndTheRestGoesOn) {
  auto p = commands::kindkit::Song();
  auto second = p.Tracks[1].Clips[0];
  second.ID = "a2";
  second.Start = 7680;
  p.Tracks[1].Clips.push_back(second);
  Env env = SongEnv(p);
  env.LastUserMessage = "can you get these lined up";
  env.Align = [](const std::string& clip, const std::string&) -> Result<project::Tune> {
    if (clip == "a1") return base::Fail("Keys has no recording under this clip");
    return someTune();
  };
  EXPECT_EQ(ErrOf(Call(env, "align_vocals", R"({"track":"Vox","to":"Keys"})")),
            "ok: aligned 1 clip(s) of Vox to Keys (rev 1); skipped: Keys has no recording under this clip. The user can "
            "fine-tune in the track view (Notes mode: drag notes left/right) or undo.");
}

TEST(Consent, RequestWordsOutsideNegatedClauses) {
  struct Row {
    const char* tool;
    const char* input;
    const char* message;
    bool ok;
  } rows[] = {
      {"set_pedal", R"({"track":"Bass","mode":"hold","end_bar":2})", "Pedal it, please", true},
      {"set_pedal", R"({"track":"Bass","mode":"hold","end_bar":2})", "no pedal; keep it dry", false},
      {"set_pedal", R"({"track":"Bass","mode":"hold","end_bar":2})", "no reverb. Sustain it", true},
      {"set_pedal", R"({"track":"Bass","mode":"hold","end_bar":2})", "I won’t need a damper or a pedal", false},
      {"stretch_midi", R"({"factor":0.5,"tracks":"Bass","end_bar":2})", "faster please", true},
      {"stretch_midi", R"({"factor":2,"tracks":"Bass","end_bar":2})", "do not change the tempo", false},
      {"stretch_midi", R"({"factor":2,"tracks":"Bass","end_bar":2})", "sometimes", false},
  };
  for (const auto& r : rows) {
    Env env = SongEnv();
    env.LastUserMessage = r.message;
    auto res = Call(env, r.tool, r.input);
    EXPECT_EQ(static_cast<bool>(res), r.ok) << r.tool << " / " << r.message << ": " << ErrOf(res);
  }
}

}  // namespace
}  // namespace marbulon::tools
