/*
 * Pins what other code may rely on when commands travel as JSON: the set of registered type names,
 * how loosely bodies are read, the exact text of an envelope, and the error texts and kinds of
 * failed reads. The registry tests go through newCommand and DecodeCommand, while the envelope
 * tests go through MarshalJSON and UnmarshalJSON, which use the same lookup for the command. Short
 * tests of actor names and track ids close it.
 */
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/commands/command.h"
#include "internal/commands/history_kinds.h"

namespace marbulon::commands {
namespace {

using ::testing::HasSubstr;

TEST(Registry, KnowsExactlyTheWireNames) {
  const auto& names = KindNames();
  // The count and the size of the set together show that no name is registered twice; adding or
  // removing a kind means changing both numbers.
  EXPECT_EQ(names.size(), 63u);
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 63u);
  for (const char* n : {"AddClip", "SetPluginState", "DiscardVariants", "ApplySnapshot", "Undo", "Redo"})
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  // Every kind is built: a fresh command of its own type, and an empty body decodes.
  for (std::string_view n : names) {
    SCOPED_TRACE(n);
    auto c = newCommand(n);
    // The assertion ends the test here, since the next line would follow a null pointer.
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Type(), n);
    auto d = DecodeCommand(n, "{}");
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ((*d)->Type(), n);
  }
  // Lookup is exact and case-sensitive: a wrong case, an extra letter and an empty name are all
  // refused.
  for (const char* n : {"undo", "Undoo", "", "APPLYSNAPSHOT"}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(newCommand(n), nullptr);
    auto d = DecodeCommand(n, "{}");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), fmt::format("invalid command: unknown command type \"{}\"", n));
    EXPECT_TRUE(d.error().Is(ErrInvalidCommand()));
  }
}

TEST(DecodeCommand, BodiesAreReadLeniently) {
  // A missing body, a null and an empty object all give a command with its default fields.
  for (const char* body : {"", "null", "{}"}) {
    auto d = DecodeCommand("Undo", body);
    ASSERT_TRUE(d) << body;
    EXPECT_EQ((*d)->Type(), "Undo");
  }
  // Member names match in any letter case, also inside the nested snapshot, and the unknown
  // "extra" is skipped along with its array.
  auto d = DecodeCommand("ApplySnapshot", R"({"KIND":"revert","extra":[1,2],"What":"the chorus","snapshot":{"NAME":"x"}})");
  ASSERT_TRUE(d) << d.error().message();
  auto* a = dynamic_cast<ApplySnapshot*>(d->get());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Kind, "revert");
  EXPECT_EQ(a->What, "the chorus");
  EXPECT_EQ(a->Snap.Name, std::optional<std::string>("x"));
}

TEST(DecodeCommand, WrongTypesNameTheKind) {
  auto d = DecodeCommand("ApplySnapshot", R"({"kind":5})");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(),
            "invalid command: decode ApplySnapshot: json: cannot unmarshal number into field kind of type string");
  EXPECT_TRUE(d.error().Is(ErrInvalidCommand()));
  ASSERT_EQ(d.error().wrapped().size(), 2u);  // the kind and the decoder's own error
  auto bad = DecodeCommand("Redo", "{");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid command: decode Redo: unexpected end of JSON input");
}

TEST(Envelope, RoundTrip) {
  auto c = std::make_shared<ApplySnapshot>();
  c->Kind = "restore";
  c->Rev = 5;
  c->What = "revision 5";
  c->Snap.Name = "Old";
  Envelope e{"e1", 41, kUser, c, "turn-7"};
  auto text = e.MarshalJSON();
  ASSERT_TRUE(text);
  // The whole text is compared, so member order and the absence of spaces are part of the test.
  EXPECT_EQ(*text,
            R"({"id":"e1","baseRev":41,"actor":"user","type":"ApplySnapshot","cmd":{"snapshot":{"name":"Old"},)"
            R"("kind":"restore","rev":5,"what":"revision 5"},"group":"turn-7"})");
  Envelope back;
  ASSERT_TRUE(back.UnmarshalJSON(*text));
  EXPECT_EQ(back.ID, "e1");
  EXPECT_EQ(back.BaseRev, 41);
  EXPECT_EQ(back.Actor, "user");
  EXPECT_EQ(back.Group, "turn-7");
  // The two commands are separate objects, so their encoded bodies are compared and not the
  // pointers.
  EXPECT_EQ(*BodyJSON(*back.Cmd), *BodyJSON(*c));

  // An empty group leaves its member out, while an empty id and a zero revision are still written.
  Envelope bare{"", 0, kLLM, newCommand("Undo"), ""};
  EXPECT_EQ(*bare.MarshalJSON(), R"({"id":"","baseRev":0,"actor":"llm","type":"Undo","cmd":{}})");
  Envelope none{"x9", 0, kUser, nullptr, ""};
  EXPECT_EQ(none.MarshalJSON().error().message(), "marshal envelope x9: nil command");
}

TEST(Envelope, ReadingRules) {
  Envelope e;
  // There is no "cmd" member here, and Redo still decodes to a command with default fields.
  ASSERT_TRUE(e.UnmarshalJSON(R"({"ID":"a","baseRev":3,"actor":"robot","type":"Redo"})"));
  EXPECT_EQ(e.ID, "a");
  EXPECT_EQ(e.Actor, "robot");  // tested only when applied
  EXPECT_EQ(e.Cmd->Type(), "Redo");

  auto unknown = e.UnmarshalJSON(R"({"id":"b","type":"Bogus","cmd":{}})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "invalid command: unknown command type \"Bogus\"");
  auto malformed = e.UnmarshalJSON(R"({"id":"b",)");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().message(), "decode envelope: unexpected end of JSON input");
  // Text that is not JSON is a plain decoding error, whereas an unknown type name is of the
  // invalid-command kind.
  EXPECT_FALSE(malformed.error().Is(ErrInvalidCommand()));
  // A quoted number is not converted, lenient reading or not.
  auto wrong = e.UnmarshalJSON(R"({"baseRev":"3","type":"Undo"})");
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().message(), HasSubstr("decode envelope: json: cannot unmarshal string"));
  // Failed reads leave the envelope as it was.
  EXPECT_EQ(e.ID, "a");
  EXPECT_EQ(e.Cmd->Type(), "Redo");
}

TEST(Actors, ValidAndAI) {
  struct Row {
    const char* a;
    bool valid, ai;
  };
  // Names are case-sensitive: "llm" is a valid AI actor, but "LLM" is neither valid nor AI.
  const Row rows[] = {{"user", true, false}, {"llm", true, true},    {"generator", true, true},
                      {"User", false, false}, {"LLM", false, false}, {"", false, false}};
  for (const auto& r : rows) {
    EXPECT_EQ(Actor(r.a).Valid(), r.valid) << r.a;
    EXPECT_EQ(Actor(r.a).IsAI(), r.ai) << r.a;
  }
}

TEST(TouchSetTrack, SkipsEmptyAndRepeats) {
  TouchSet s;
  s.track("a", "", "b", "a");
  EXPECT_EQ(s.tracks, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace marbulon::commands
