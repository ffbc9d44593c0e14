/*
 * Calls the effect tools by name with JSON text, as the model would, and compares whole replies,
 * so a change in wording, number format or a parameter's default shows up here. A table covers
 * replies and refusals one call at a time. The other tests check the full listing and then a run
 * of changes on one song, where the project and the command log are inspected as well as the text.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/tools/toolkit_test.h"

namespace marbulon::tools {
namespace {

using testing::Call;
using testing::ErrOf;
using testing::SongEnv;

// Each case runs on a fresh small song: the reply, or the error, exactly.
TEST(EffectTools, RepliesAndErrors) {
  // A want that starts with "ok: " is a successful reply; otherwise it is the error text. The
  // add_effect rows try the edges of position on Bass, which has two devices: 0 inserts at the
  // front, while 2 and -1 both append. Rows with two mistakes pin down which is reported first, as
  // with the unknown track "Nobody" and the kind "plugin", where the kind wins.
  struct Case {
    std::string tool, input, want;
  } cases[] = {
      {"get_effects", R"({"track":"MASTER"})",
       "ok: Master, in signal order:\n0. compressor (m1) on: threshold=-18 ratio=4 attack=10 release=120 knee=6 makeup=0 mix=1"},
      {"get_effects", R"({"track":"bass"})",
       "ok: Bass, in signal order:\n"
       "0. eq (eq1) on: lowcut=20 lowFreq=120 lowGain=0 midFreq=1000 midGain=0 midQ=1 highFreq=8000 highGain=0 output=0\n"
       "1. compressor (cmp1) on: threshold=-18 ratio=4 attack=10 release=120 knee=6 makeup=0 mix=1"},
      {"get_effects", R"({"track":"Keys"})", "ok: Keys, in signal order:\n0. plugin Warm (pl1) on"},
      {"get_effects", R"({"track":"Vox"})", "ok: Vox: no effects"},
      {"get_effects", R"({"track":"Drums"})", "no track \"Drums\" (tracks: Bass, Vox, Keys, Pad, Verb); use add_track to create one"},
      {"get_effects", R"({})", "no track \"\" (tracks: Bass, Vox, Keys, Pad, Verb); use add_track to create one"},
      {"list_effects", R"({"kinds":"compressor"})",
       "ok: compressor (Compressor, Dynamics):\n  threshold -60..0 dB [default -18]\n  ratio 1..20 :1 [default 4]\n"
       "  attack 0.1..100 ms [default 10]\n  release 10..1000 ms [default 120]\n  knee 0..24 dB [default 6]\n"
       "  makeup 0..24 dB [default 0]\n  mix 0..1 [default 1] \u2014 Dry/Wet"},
      {"list_effects", R"({"kinds":"amp, nosuch"})",
       "ok: amp (Guitar Amp, Guitar):\n"
       "  model: 0 Clean, 1 Crunch, 2 Classic rock, 3 Lead, 4 Modern metal [default 1] \u2014 Amp\n"
       "  gain 0..10 [default 5]\n  bass 0..10 [default 5]\n  mid 0..10 [default 5]\n  treble 0..10 [default 5]\n"
       "  presence 0..10 [default 5]\n  pedal 0..10 (min = off) [default 0] \u2014 Overdrive pedal\n  tight 0..10 [default 3]\n"
       "  gate -90..-20 dB (min = off) [default -90] \u2014 Noise gate\n"
       "  cab: 0 Off (direct), 1 1x12 open back, 2 2x12, 3 4x12 vintage, 4 4x12 modern [default 3] \u2014 Cabinet\n"
       "  output -24..12 dB [default 0]\n"
       "nosuch: no such built-in effect"},
      {"list_effects", R"({"kinds":"Amp"})", "ok: Amp: no such built-in effect"},
      {"add_effect", R"({"track":"Bass","kind":"reverb","position":0})", "ok: added Reverb (id2) to Bass; chain now: reverb, eq, compressor (rev 1)"},
      {"add_effect", R"({"track":"Bass","kind":"reverb","position":2})", "ok: added Reverb (id2) to Bass; chain now: eq, compressor, reverb (rev 1)"},
      {"add_effect", R"({"track":"Bass","kind":"reverb","position":-1})", "ok: added Reverb (id2) to Bass; chain now: eq, compressor, reverb (rev 1)"},
      {"add_effect", R"({"track":"master","kind":"delay","params":{"time":500}})", "ok: added Delay (id2) to Master; chain now: compressor, delay (rev 1)"},
      {"add_effect", R"({"track":"Bass","kind":"reverb","params":{"mix":2}})", "AddDevice: invalid command: Reverb Dry/Wet = 2 is outside 0..1"},
      {"add_effect", R"({"track":"Bass","kind":"reverb","params":{"nosuch":1}})", "AddDevice: invalid command: Reverb has no parameter \"nosuch\""},
      {"add_effect", R"({"track":"Nobody","kind":"plugin"})", "no built-in effect \"plugin\"; list_effects lists them"},
      {"add_effect", R"({"track":"Nobody","kind":"reverb"})", "no track \"Nobody\" (tracks: Bass, Vox, Keys, Pad, Verb); use add_track to create one"},
      // An effect id wins over track and kind; short ids match in any case.
      {"set_effect", R"({"effect":"EQ1","track":"Vox","kind":"amp","params":{"lowGain":3}})",
       "ok: eq on Bass: lowcut=20 lowFreq=120 lowGain=3 midFreq=1000 midGain=0 midQ=1 highFreq=8000 highGain=0 output=0 (rev 1)"},
      {"set_effect", R"({"track":"Bass","kind":"compressor","enabled":false})",
       "ok: compressor on Bass: threshold=-18 ratio=4 attack=10 release=120 knee=6 makeup=0 mix=1 (off) (rev 1)"},
      {"set_effect", R"({"track":"Bass","kind":"amp","enabled":false})", "Bass has no amp effect (its chain: eq, compressor)"},
      {"set_effect", R"({"track":"Bass","kind":"Compressor","enabled":false})", "Bass has no Compressor effect (its chain: eq, compressor)"},
      {"set_effect", R"({"effect":"pl1","enabled":false})", "ok: plugin Warm on Keys (off) (rev 1)"},
      {"set_effect", R"({"effect":"pl1","params":{"gain":1}})", "SetDevice: invalid command: Warm keeps its settings in its state, not params"},
      {"set_effect", R"({"effect":"zz9","enabled":true})", "no effect \"zz9\"; get_effects lists a track's effects"},
      {"set_effect", R"({"track":"Bass"})", "pass params and/or enabled"},
      {"set_effect", R"({"track":"Bass","enabled":true})", "name the effect by id, or by track and kind"},
      {"remove_effect", R"({"track":"master","kind":"compressor"})", "ok: removed compressor from Master (rev 1)"},
      {"remove_effect", R"({"effect":"pl1"})", "ok: removed plugin Warm from Keys (rev 1)"},
  };
  for (const auto& c : cases) {
    // A new song for each row, so no row sees another's changes. This is why each successful
    // change reports rev 1 and each added effect gets the short id id2; with a shared song the
    // expected texts would depend on the order of the rows.
    Env env = SongEnv();
    EXPECT_EQ(ErrOf(Call(env, c.tool, c.input)), c.want) << c.tool << " " << c.input;
  }
}

TEST(EffectTools, ListsEveryBuiltinKind) {
  Env env = SongEnv();
  // The input is empty text, not "{}", and must still be accepted as a request without kinds.
  auto r = Call(env, "list_effects", "");
  // Stops here on an error, since the lines below dereference the result.
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->starts_with("eq: ")) << *r;
  // The newline in front ties the match to the start of a line, so the entry can't be found inside
  // another one.
  EXPECT_NE(r->find("\namp: Guitar Amp (Guitar)\n"), std::string::npos) << *r;
  // The hint has no newline after it, so 22 newlines mean 22 kinds. Adding a built-in kind to the
  // catalogue means raising this number.
  EXPECT_EQ(std::count(r->begin(), r->end(), '\n'), 22) << *r;  // one line per kind, then the hint
  EXPECT_TRUE(r->ends_with("\nPass kinds for their parameters.")) << *r;
}

// Values a device does not store read as their defaults, choices by name;
// a refused change leaves the chain as it was.
TEST(EffectTools, ChangesAreCommandsOfTheProducer) {
  // One song serves the whole test, and the steps build on each other: the delay added first is
  // the id2 that later calls refer to.
  Env env = SongEnv();
  ASSERT_TRUE(Call(env, "add_effect", R"({"track":"master","kind":"delay","params":{"time":500}})"));
  // Just time was set, so the other values come from the kind's defaults. sync and pingpong are
  // choices and read as their names, "Free (ms)" and "Off", not as indexes.
  EXPECT_EQ(ErrOf(Call(env, "get_effects", R"({"track":"Master"})")),
            "ok: Master, in signal order:\n0. compressor (m1) on: threshold=-18 ratio=4 attack=10 release=120 knee=6 makeup=0 mix=1\n"
            "1. delay (id2) on: time=500 sync=Free (ms) feedback=0.35 pingpong=Off lowcut=120 highcut=9000 mix=0.25");
  // Taken after the delay was added and before the refused change, so the comparison covers the
  // delay's stored parameters too.
  const auto before = env.Engine->Snapshot();
  EXPECT_FALSE(Call(env, "set_effect", R"({"effect":"id2","params":{"feedback":7}})"));
  // Compares the whole chain, not just feedback, so a change applied in part before the refusal
  // would be caught.
  EXPECT_EQ(env.Engine->Snapshot().MasterChain, before.MasterChain);
  // Names the effect by track and kind, the other way findEffect accepts.
  ASSERT_TRUE(Call(env, "remove_effect", R"({"track":"Bass","kind":"eq"})"));
  auto p = env.Engine->Snapshot();
  // Bass is the first track and began with eq and compressor, so one device is left.
  EXPECT_EQ(p.Tracks[0].Chain.size(), 1u);
  // The lane that automated the removed eq goes with it.
  for (const auto& lane : p.Tracks[0].Automation) EXPECT_NE(lane.Target, "eq1:lowGain");
  auto log = env.Engine->Log(-1);
  // Two entries, the added delay and the removed eq. The refused set_effect and the get_effects
  // call must leave no trace in the log.
  ASSERT_EQ(log.size(), 2u);
  for (const auto& e : log) {
    // Both entries have to carry the producer as their actor and share one group, although they
    // came from separate tool calls.
    EXPECT_EQ(e->Env.Actor, commands::kLLM);
    EXPECT_EQ(e->Env.Group, "turn-1-1");
  }
}

}  // namespace
}  // namespace marbulon::tools
