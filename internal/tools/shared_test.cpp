/*
 * Checks the tool definitions as they go out to the model, and the helpers the handlers share:
 * strict decoding, bar conversion, track lookup, consent and command submission. Most tests are
 * tables of inputs with the expected value or message. The error texts are compared because the
 * model reads them and acts on them. The small song has 3840 ticks to a bar, which the expected
 * tick values rely on.
 */
#include <gtest/gtest.h>

#include "internal/commands/errors.h"
#include "internal/commands/song_kinds.h"
#include "internal/tools/toolkit_test.h"

namespace marbulon::tools {
namespace {

using testing::SongEnv;

// The order matters beyond the list itself: the checks further down pick tools by index, so 2 is
// list_generators, 4 is propose_chords and 19 is get_effects. A tool inserted in the middle shifts
// them.
TEST(Defs, TheTwentyThreeInWireOrder) {
  auto all = All();
  std::vector<std::string> names;
  for (const auto& t : all) names.push_back(t.Def.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"describe", "analyze", "list_generators", "propose_variants",
                                             "propose_chords", "set_chords", "set_tempo", "set_meter", "set_key",
                                             "add_track", "adjust_mix", "add_section", "edit_section",
                                             "commit_variant", "undo", "stretch_midi", "set_pedal", "align_vocals",
                                             "list_effects", "get_effects", "add_effect", "set_effect",
                                             "remove_effect"}));
  for (const auto& t : all) {
    SCOPED_TRACE(t.Def.Name);
    const auto& s = t.Def.Schema;
    EXPECT_EQ(s.at("type"), base::json::Any("object"));
    // Asserted, because the std::get calls below would throw on another type.
    ASSERT_TRUE(std::holds_alternative<base::json::Any::Object>(s.at("properties").v));
    // "required" only where something is required, and only declared names.
    if (auto it = s.find("required"); it != s.end()) {
      const auto& req = std::get<base::json::Any::Array>(it->second.v);
      // A tool with no required arguments must leave the key out, not send an empty list.
      EXPECT_FALSE(req.empty());
      for (const auto& r : req)
        EXPECT_TRUE(std::get<base::json::Any::Object>(s.at("properties").v).contains(std::get<std::string>(r.v)));
    }
    for (const auto& [name, p] : std::get<base::json::Any::Object>(s.at("properties").v)) {
      const auto& o = std::get<base::json::Any::Object>(p.v);
      EXPECT_TRUE(o.contains("type") && o.contains("description")) << name;
    }
  }
  // Compared as JSON text. Object keys come out sorted, so end_bar stands before start_bar in the
  // properties, while the required list keeps its declared order.
  EXPECT_EQ(*base::json::Marshal(base::json::Any(all[4].Def.Schema)),
            R"({"properties":{"end_bar":{"description":"last bar","type":"integer"},)"
            R"("options":{"description":"options","items":{"properties":{"chords":{"description":"bar-separated chords","type":"string"},)"
            R"("label":{"description":"short name","type":"string"},"rationale":{"description":"one sentence","type":"string"}},)"
            R"("required":["label","chords"],"type":"object"},"type":"array"},)"
            R"("start_bar":{"description":"first bar","type":"integer"}},"required":["start_bar","end_bar","options"],"type":"object"})");
  EXPECT_EQ(all[4].Def.Description,
            "Stage 2-4 alternative chord progressions for a bar range (cheap; no project change). Each option's chords "
            "is one entry per bar separated by '|', e.g. \"Gm | Bb | F | A7\"; two chords in a bar: \"Gm C\".");
  // A tool without arguments still sends an empty properties object.
  EXPECT_EQ(*base::json::Marshal(base::json::Any(all[2].Def.Schema)), R"({"properties":{},"type":"object"})");
  EXPECT_EQ(*base::json::Marshal(std::get<base::json::Any::Object>(all[19].Def.Schema.at("properties").v).at("track")),
            R"({"description":"track name or id, or \"master\" for the master chain","type":"string"})");
}

// The optional seed keeps "left out" apart from an explicit 0, which a plain integer could not do.
struct input {
  int64_t start_bar = 0;
  std::optional<int64_t> seed;
};
const base::json::Record<input>& JsonRecord(const input*) {
  static const base::json::Record<input> r("tools.input", {base::json::F<&input::start_bar>("start_bar"),
                                                           base::json::F<&input::seed>("seed")});
  return r;
}

// Empty and blank input count as no arguments and leave the defaults. Unknown fields, wrong types,
// fractions for integers, cut-off text and a top-level array are refused.
TEST(Decode, StrictRecords) {
  struct Case {
    std::string in;
    std::string err;  // "" = decodes
    int64_t bar;
    std::optional<int64_t> seed;
  } cases[] = {
      {"", "", 0, std::nullopt},
      {"  ", "", 0, std::nullopt},
      {R"({"start_bar":5,"seed":0})", "", 5, 0},
      {R"({"start_bar":5,"extra":1})", "invalid tool input: json: unknown field \"extra\"", 0, std::nullopt},
      {R"({"start_bar":"5"})", "invalid tool input: ", 0, std::nullopt},
      {R"({"start_bar":1.5})", "invalid tool input: ", 0, std::nullopt},
      {R"({"start_bar": 4)", "invalid tool input: ", 0, std::nullopt},
      {R"([1])", "invalid tool input: ", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so that no value from an earlier case can hide a field that
    // was not set.
    input in;
    auto st = decode(c.in, in);
    SCOPED_TRACE(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(in.start_bar, c.bar);
      EXPECT_EQ(in.seed, c.seed);
    } else {
      ASSERT_FALSE(st);
      // Only the start is compared, so most rows fix just the shared prefix and not the JSON
      // parser's own wording.
      EXPECT_TRUE(st.error().message().starts_with(c.err)) << st.error().message();
    }
  }
}

// Bar 999 is the last one accepted: it starts at 998 × 3840 = 3832320. Bar 0, a reversed pair and
// bar 1000 are refused.
TEST(Bars, RangeAndBack) {
  auto p = commands::kindkit::Song();
  struct Case {
    int64_t a, b;
    int64_t start, end;  // -1: refused
  } cases[] = {{1, 1, 0, 3840}, {3, 4, 7680, 15360}, {0, 1, -1, -1}, {2, 1, -1, -1}, {1, 1000, -1, -1}, {999, 999, 3832320, 3836160}};
  for (const auto& c : cases) {
    auto r = barRange(p, c.a, c.b);
    if (c.start < 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                "bad bar range " + std::to_string(c.a) + "-" + std::to_string(c.b) + " (bars are 1-based, end inclusive)");
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, c.start);
    EXPECT_EQ(r->second, c.end);
    // Turns the ticks back into bars, which shows that barRange and barsOf agree about the
    // exclusive end.
    EXPECT_EQ(barsOf(p, r->first, r->second), "bars " + std::to_string(c.a) + "-" + std::to_string(c.b));
  }
  p.MeterMap = std::vector<project::MeterEvent>{{0, 3, 4}};
  // In 3/4 a bar is 3 × 960 = 2880 ticks, so the length must come from the project's meter and not
  // from a fixed 3840.
  EXPECT_EQ(barRange(p, 2, 2)->second - barRange(p, 2, 2)->first, 2880);
}

TEST(Bars, AtBarIsChecked) {
  auto p = commands::kindkit::Song();
  EXPECT_EQ(*atBar(p, 0), 0);
  EXPECT_EQ(*atBar(p, 1), 0);
  EXPECT_EQ(*atBar(p, 9), 30720);
  EXPECT_EQ(atBar(p, -2).error().message(), "bar must be >= 1");
  // The largest possible bar number must give an error, not a wrapped-around tick.
  EXPECT_EQ(atBar(p, INT64_MAX).error().message(), "bar 9223372036854775807 is out of range");
  // The first bar whose start no longer fits: with q = INT64_MAX / 3840, bar q + 1 starts at q ×
  // 3840, which fits, and bar q + 2 starts one bar later, which does not.
  EXPECT_EQ(atBar(p, INT64_MAX / 3840 + 2).error().message(),
            "bar " + std::to_string(INT64_MAX / 3840 + 2) + " is out of range");
  p.MeterMap = std::vector<project::MeterEvent>{{0, 4, 4}, {7680, 7, 8}};
  // Bars 1 and 2 are in 4/4 and end at 7680. Bar 3 is in 7/8 and takes 7 × 480 = 3360 ticks, so
  // bar 4 starts at 11040.
  EXPECT_EQ(*atBar(p, 4), 7680 + 3360);
}

TEST(FindTrack, ByNameThenId) {
  auto p = commands::kindkit::Song();
  p.Tracks.push_back(commands::kindkit::MidiTrack("T5", "bass", "bass"));  // a second "Bass"
  struct Case {
    std::string q, want;
  } cases[] = {{"  bass ", "t1"}, {"BASS", "t1"}, {"VOX", "t2"}, {"T3", "t3"}, {"t5", "T5"}};
  for (const auto& c : cases) {
    auto t = findTrack(p, c.q);
    ASSERT_TRUE(t) << c.q;
    EXPECT_EQ((*t)->ID, c.want) << c.q;
  }
  // h1 is the id of a clip, not of a track, so it must be refused. The message shows the trimmed
  // query and lists the names in project order.
  EXPECT_EQ(findTrack(p, " h1 ").error().message(),
            "no track \"h1\" (tracks: Bass, Vox, Keys, Pad, Verb, bass); use add_track to create one");
  project::Project empty = project::New("x");
  // With no tracks the list of names is simply empty.
  EXPECT_EQ(findTrack(empty, "Bass").error().message(), "no track \"Bass\" (tracks: ); use add_track to create one");
}

// An empty phrase list leaves the decision to the general pattern alone. "sounds good" and "ok"
// are not in it, and "options 2" does not contain "option" followed by a digit. A phrase such as
// c2 counts in either case but must stand as a word of its own. The refusals include one with a
// typographic apostrophe, which must negate like a plain one.
TEST(Consent, PatternsPhrasesAndNegations) {
  struct Case {
    std::string msg;
    std::vector<std::string> phrases;
    bool want;
  } cases[] = {
      {"Yes, that one", {}, true},
      {"option 3", {}, true},
      {"the second one", {}, true},
      {"let's use it", {}, true},
      {"lets do it", {}, true},
      {"use #2", {}, true},
      {"maybe the last one", {}, true},
      {"sounds good", {}, false},
      {"ok", {}, false},
      {"no, not yet", {}, false},
      {"options 2", {}, false},
      {"take #2", {}, false},
      {"#2", {}, false},
      {"c2 please", {"c2"}, true},
      {"C2 PLEASE", {"c2"}, true},
      {"c12 please", {"c1"}, false},
      {"xc1", {"c1"}, false},
      {"(c1)", {"c1"}, true},
      {"", {""}, false},
      // A refusal is not consent.
      {"don't apply it", {}, false},
      {"Don’t apply it", {}, false},
      {"please do not commit that", {}, false},
      {"never use it", {}, false},
      {"I won't keep this", {}, false},
      {"not c2", {"c2"}, false},
      {"no c2 please", {"c2"}, false},
      // The negation ends with its clause.
      {"no, apply it", {}, true},
      {"not that; keep option 2", {}, true},
      {"don't apply c1. apply c2", {"c2"}, true},
      {"don't apply c1. apply c2", {"c1"}, true},  // "apply" in the second clause
      {"nothing new, pick the first one", {}, true},
      {"notice: apply it", {}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(confirmed(c.msg, c.phrases), c.want) << c.msg;
}

TEST(Submit, AsProducerInTheTurnsGroupAndReworded) {
  Env env = SongEnv();
  auto tempo = std::make_shared<commands::SetTempo>();
  tempo->BPM = 90;
  auto e = env.submit(tempo);
  ASSERT_TRUE(e) << e.error().message();
  // submit takes no actor or group from its caller; it marks the entry as the model's and files it
  // under the environment's current turn.
  EXPECT_EQ((*e)->Env.Actor, "llm");
  EXPECT_EQ((*e)->Env.Group, "turn-1-1");

  // The human clip h1 is protected from the producer.
  auto del = commands::DecodeCommand("DeleteClip", R"({"clipId":"h1"})");
  ASSERT_TRUE(del);
  // Ownership moves out of the decoded result into the shared pointer, so del must not be used
  // after this.
  auto refused = env.submit(std::shared_ptr<commands::Command>(std::move(*del)));
  ASSERT_FALSE(refused);
  // The rewording must not hide the cause: callers can still recognise a protected error by its
  // kind. Only the end of the message is compared, as the start is the engine's own text.
  EXPECT_TRUE(refused.error().Is(commands::ErrProtected()));
  EXPECT_TRUE(refused.error().message().ends_with(
      ". Human-authored and locked material cannot be changed by you; propose variants instead"))
      << refused.error().message();
}

}  // namespace
}  // namespace marbulon::tools
