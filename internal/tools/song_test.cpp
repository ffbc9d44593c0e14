/*
 * Runs the song tools by name with JSON input, as a caller would, and compares whole replies and
 * error texts. A table covers single calls on a fresh song, while separate tests cover the tick
 * layout from ChordCommand, chord options kept between calls, and the refusal to change protected
 * material. Where a tool needs consent, the test sets LastUserMessage before calling it. Because
 * the texts are matched word for word, rewording a message in a handler means changing it here
 * too.
 */
#include <gtest/gtest.h>

#include "internal/project/codec.h"
#include "internal/tools/toolkit_test.h"

namespace marbulon::tools {
namespace {

using testing::Call;
using testing::ErrOf;
using testing::SongEnv;

// Each case runs on a fresh small song: the reply, or the error, exactly.
TEST(SongTools, RepliesAndErrors) {
  // message stands for the user's latest message, which only set_chords and commit_variant
  // consult; the other cases leave it empty. Some inputs hold two mistakes on purpose, such as an
  // unknown track with volume 1.6, and so fix which check comes first.
  struct Case {
    std::string tool, input, message, want;
  } cases[] = {
      {"set_tempo", R"({"bpm":92.5})", "", "ok: tempo 92.5 from bar 1 (rev 1)"},
      {"set_tempo", R"({"bpm":90,"at_bar":3})", "", "ok: tempo 90 from bar 3 (rev 1)"},
      {"set_tempo", R"({"bpm":90,"at_bar":-2})", "", "bar must be >= 1"},
      {"set_tempo", R"({"bpm":90,"at_bar":9223372036854775807})", "", "bar 9223372036854775807 is out of range"},
      {"set_tempo", R"({"bpm":5})", "", "SetTempo: invalid command: bpm 5 out of range 20-999"},
      {"set_meter", R"({"num":7,"den":8,"at_bar":9})", "", "ok: meter 7/8 from bar 9 (rev 1)"},
      {"set_key", R"({"tonic":"F#","mode":"dorian"})", "", "ok: key F# dorian from bar 1 (rev 1)"},
      {"add_track", R"({"name":"Strings","role":"strings"})", "", "ok: added track Strings (id id2, rev 1)"},
      {"adjust_mix", R"({"track":"bass","volume":0.8,"pan":-0.5})", "", "ok: mix updated on Bass (rev 1)"},
      {"adjust_mix", R"({"track":"nobody","volume":1.6})", "", "volume must be 0-1.5"},
      {"adjust_mix", R"({"track":"nobody"})", "", "no track \"nobody\" (tracks: Bass, Vox, Keys, Pad, Verb); use add_track to create one"},
      {"add_section", R"({"name":"Bridge","start_bar":5,"end_bar":6})", "", "ok: section Bridge added at bars 5-6 (rev 1)"},
      {"add_section", R"({"name":"Bridge","start_bar":0,"end_bar":6})", "", "bad bar range 0-6 (bars are 1-based, end inclusive)"},
      {"edit_section", R"({"section":" verse ","new_name":"Intro","start_bar":1,"end_bar":1})", "",
       "ok: section Verse: now bars 1-1, renamed Intro (rev 2)"},
      {"edit_section", R"({"section":"Verse","new_name":"Verse"})", "", "ok: nothing to change"},
      {"edit_section", R"({"section":"Verse","end_bar":3})", "", "bad bar range 0-3 (bars are 1-based, end inclusive)"},
      {"edit_section", R"({"section":"Chorus","remove":true})", "", "ok: section marker Chorus removed (rev 1)"},
      {"edit_section", R"({"section":"Outro"})", "", "no section \"Outro\" (sections: Verse, Chorus)"},
      {"set_chords", R"({"start_bar":5,"end_bar":6,"chords":"Gm C|%"})", "yes, use that",
       "ok: chords set for bars 5-6 (rev 1): Gm C | %"},
      {"set_chords", R"({"start_bar":5,"end_bar":6,"chords":"Gm C|%"})", "don't apply it",
       "set_chords needs the user's explicit go-ahead in their latest message; present the options and ask which to use"},
      {"set_chords", R"({"option_id":"c7"})", "c7 please", "unknown chord option \"c7\""},
      {"set_chords", R"({"start_bar":1,"end_bar":4,"chords":"C|F|G"})", "apply", "3 bars of chords for a 4-bar range"},
      {"set_chords", R"({"chords":"C"})", "apply", "bad bar range 0-0 (bars are 1-based, end inclusive)"},
      {"commit_variant", R"({"variant_id":"v2"})", "keep v2", "ok: committed \"B\" on Pad bars 3-3 (rev 1)"},
      {"commit_variant", R"({"variant_id":"v2"})", "hmm", "commit_variant needs the user to explicitly ask for this option in their latest message; ask them which variant to keep"},
      {"commit_variant", R"({"variant_id":"h1"})", "use h1", "\"h1\" is not a staged variant"},
      {"undo", "", "", "nothing to undo"},
      {"undo", R"({"x":1})", "", "invalid tool input: json: unknown field \"x\""},
      {"propose_chords", R"({"start_bar":5,"end_bar":6,"options":[]})", "", "give 1-4 options"},
      {"propose_chords", R"({"start_bar":5,"end_bar":6,"options":[{"label":"a","chords":"Gm || F"}]})", "",
       "option \"a\": empty bar in \"Gm || F\""},
      {"propose_variants", R"({"track":"Bass","start_bar":1,"end_bar":1,"generator":"bass/line","count":5})", "", "count must be 1-4"},
      {"propose_variants", R"({"track":"Bass","start_bar":1,"end_bar":1,"generator":"bass/line","count":-1})", "", "count must be 1-4"},
  };
  for (const auto& c : cases) {
    // Built inside the loop so that no case sees another's edits. That is why a single edit always
    // reports rev 1, and the section that is both resized and renamed reports rev 2.
    Env env = SongEnv();
    env.LastUserMessage = c.message;
    // Successful replies are compared with "ok: " in front, so a reply cannot pass for an error
    // with the same words. Tool and input are printed on failure because all the cases share this
    // line.
    EXPECT_EQ(ErrOf(Call(env, c.tool, c.input)), c.want) << c.tool << " " << c.input;
  }
}

TEST(SongTools, ChordCommandSlotsAndHolds) {
  auto p = commands::kindkit::Song();
  // Bars here are 3840 ticks long, so bar 5 starts at 4 * 3840 = 15360 and the range ends at
  // 26880, where bar 8 would start. Gm and C get 1920 ticks each, bar 6 adds no event, and F
  // starts at 23040 and fills bar 7.
  auto cmd = ChordCommand(p, ChordOption{"", "", 5, 7, {"Gm C", "%", "F"}, ""});
  ASSERT_TRUE(cmd);
  auto body = commands::BodyJSON(**cmd);
  EXPECT_EQ(*body,
            R"({"startTick":15360,"endTick":26880,"chords":[{"tick":15360,"dur":1920,"symbol":"Gm","source":""},)"
            R"({"tick":17280,"dur":1920,"symbol":"C","source":""},{"tick":23040,"dur":3840,"symbol":"F","source":""}]})");
  // In 7/8 the bar shrinks to 3360 ticks. Three tokens make slots of 1120, and the "-" leaves the
  // one from 1120 to 2240 without an event.
  p.MeterMap = std::vector<project::MeterEvent>{{0, 7, 8}};
  auto seven = ChordCommand(p, ChordOption{"", "", 1, 1, {"C - G"}, ""});
  EXPECT_EQ(*commands::BodyJSON(**seven),
            R"({"startTick":0,"endTick":3360,"chords":[{"tick":0,"dur":1120,"symbol":"C","source":""},{"tick":2240,"dur":1120,"symbol":"G","source":""}]})");
  EXPECT_EQ(ChordCommand(p, ChordOption{"", "", 1, 2, {"C"}, ""}).error().message(), "1 bars of chords for a 2-bar range");
}

TEST(SongTools, ProposedChordsNumberAcrossTurnsAndApplyByID) {
  Env env = SongEnv();
  // The second option has no space around its bar sign and no rationale: the reply evens out the
  // spacing and leaves off the brackets.
  auto r = Call(env, "propose_chords",
                R"({"start_bar":5,"end_bar":6,"options":[{"label":"lift","chords":"F | G","rationale":"up"},{"label":"x","chords":"Am Em|Dm"}]})");
  EXPECT_EQ(ErrOf(r), "ok: staged chord options for bars 5-6 (not yet in the project):\n c1  lift: F | G  (up)\n c2  x: Am Em | Dm\n");
  // A failing option keeps those before it staged.
  auto bad = Call(env, "propose_chords",
                  R"({"start_bar":5,"end_bar":6,"options":[{"label":"ok","chords":"C|D"},{"label":"short","chords":"C"}]})");
  EXPECT_EQ(ErrOf(bad), "option \"short\" has 1 bars, the range has 2");
  auto list = env.ChordOptions->List();
  // Two options from the first call plus the good one from the failed call. Numbering carries on
  // between calls, so that one is c3.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].ID, "c3");
  env.LastUserMessage = "go with c2";
  // The call also carries a range and chords of its own. The reply showing bars 5-6 and Am Em | Dm
  // proves that the option id takes precedence.
  EXPECT_EQ(ErrOf(Call(env, "set_chords", R"({"option_id":"c2","start_bar":1,"end_bar":1,"chords":"C"})")),
            "ok: chords set for bars 5-6 (rev 1): Am Em | Dm");
  // Bars are stored as separate strings with the spacing evened out, and the empty rationale is
  // not written at all.
  EXPECT_EQ(*base::json::Marshal(list[1]), R"({"id":"c2","label":"x","startBar":5,"endBar":6,"bars":["Am Em","Dm"]})");
}

// The producer never changes locked or human material; the refusal leaves
// the project as it was.
TEST(SongTools, FenceAroundProtectedMaterial) {
  Env env = SongEnv();
  // Comparing the encoded project before and after covers all that gets encoded, not just the clip
  // the call aimed at.
  std::string before = *project::Encode(env.Engine->Snapshot());
  // The message gives consent and names v1, so the refusal has to come from the lock and not from
  // the confirmation check.
  env.LastUserMessage = "yes, keep v1";
  auto r = Call(env, "commit_variant", R"({"variant_id":"v1"})");  // on the locked clip L1
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().ends_with("Human-authored and locked material cannot be changed by you; propose variants instead"))
      << r.error().message();
  EXPECT_EQ(*project::Encode(env.Engine->Snapshot()), before);

  // undo names the user when the last change was theirs.
  auto user = commands::DecodeCommand("RenameTrack", R"({"trackId":"t1","name":"Low"})");
  // Goes straight to the engine with kUser as the author and the current revision; a change made
  // through a tool would be recorded as "llm", and undo would then accept it.
  ASSERT_TRUE(env.Engine->Submit("", env.Engine->Rev(), commands::kUser, std::shared_ptr<commands::Command>(std::move(*user))));
  EXPECT_EQ(ErrOf(Call(env, "undo", "{}")), "nothing to undo: the most recent change was made by \"user\", not \"llm\"");
  // Puts a change by "llm" on top of the user's, so the same undo that was just refused now has
  // one it may take back.
  ASSERT_TRUE(Call(env, "set_tempo", R"({"bpm":100})"));
  auto u = Call(env, "undo", "");
  ASSERT_TRUE(u) << u.error().message();
  // Only the start is compared, which leaves the id of the undone change and the revision open.
  EXPECT_TRUE(u->starts_with("undid your change ")) << *u;
}

}  // namespace
}  // namespace marbulon::tools
