/*
 * Checks the JSON form of a project from both sides: the exact text that encoding writes, and the
 * values or error messages that decoding gives back. Encoding cases build records in memory and
 * compare whole strings, so a change in key order, indentation or number format makes them fail.
 * Decoding cases assemble small documents from a fragment and a shared pair of valid tempo and
 * meter maps, then inspect the result or its message. Round trips join the two directions,
 * comparing both the values and the text written a second time.
 */
#include "internal/project/codec.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/project/clone.h"
#include "internal/project/testsong.h"
#include "internal/project/validate.h"

// Designated initializers name only the members a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace marbulon::project {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

// Binary mode keeps line endings as they are on disk, which a byte comparison needs. A file that
// cannot be opened gives an empty string, so the caller has to check for that.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A failed encode is recorded without ending the test, and the empty string returned then fails
// the caller's comparison too.
std::string Enc(const Project& p) {
  auto text = Encode(p);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : std::string();
}

// The "<decoded>" marker differs from the expected messages, so a document accepted by mistake
// fails the comparison with a readable value.
std::string DecodeError(std::string_view text) {
  auto p = Decode(text);
  if (p) return "<decoded>";
  return p.error().message();
}

TEST(Codec, SmallSongMatchesTheFileByteForByte) {
  const std::string want = ReadFile(std::string(MARBULON_TESTDATA) + "/small-song.json");
  ASSERT_FALSE(want.empty());
  Project song = testsong::SmallSong();
  ASSERT_TRUE(Validate(song)) << Validate(song).error().message();
  EXPECT_EQ(Enc(song), want);

  auto back = Decode(want);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, song);
  // Writing the decoded song again checks the text itself, independent of which members operator==
  // compares.
  EXPECT_EQ(Enc(*back), want);
  // A deep copy writes the same bytes.
  EXPECT_EQ(Enc(*Clone(&*back)), want);
}

TEST(Codec, StreamForms) {
  Project song = testsong::SmallSong();
  std::ostringstream out;
  ASSERT_TRUE(Encode(out, song));
  std::istringstream in(out.str());
  auto back = Decode(in);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, song);
}

TEST(Codec, MinimalProjectLayout) {
  // A zero rev is still written, while lists with no entries, such as tracks, leave no key behind.
  // The two maps hold the defaults New supplies.
  EXPECT_EQ(Enc(New("x")),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"rev\": 0,\n"
            "  \"name\": \"x\",\n"
            "  \"tempoMap\": [\n"
            "    {\n"
            "      \"tick\": 0,\n"
            "      \"bpm\": 120\n"
            "    }\n"
            "  ],\n"
            "  \"meterMap\": [\n"
            "    {\n"
            "      \"tick\": 0,\n"
            "      \"num\": 4,\n"
            "      \"den\": 4\n"
            "    }\n"
            "  ]\n"
            "}\n");
  Project p = New("x");
  // The maps tell absent from empty: a reset optional is written as null, an engaged vector with
  // no entries as [].
  p.TempoMap.reset();
  p.MeterMap = std::vector<MeterEvent>{};
  EXPECT_THAT(Enc(p), HasSubstr("\"tempoMap\": null,\n  \"meterMap\": []\n}\n"));
}

TEST(Codec, EmptyRecordsAndPluginOmission) {
  Track t;
  t.ID = "t";
  t.Name = "n";
  // One filled member is enough for the plugin object to appear, and its empty format, path, id
  // and name are then written as well. The untouched feel still appears as {}.
  t.Instrument.Plugin.Vendor = "only vendor";
  auto text = json::Marshal(t);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"id\":\"t\",\"name\":\"n\",\"instrument\":{\"program\":0,\"plugin\":{\"format\":\"\",\"path\":\"\",\"id\":\"\","
            "\"name\":\"\",\"vendor\":\"only vendor\"}},\"mix\":{\"volume\":0,\"pan\":0},\"feel\":{}}");
}

TEST(Codec, RecordsForCommandsAndEvents) {
  // EndOfSong is the largest signed 64-bit value. All 19 digits must survive, which a detour
  // through a double would not allow.
  auto region = json::Marshal(Region{.StartTick = 0, .EndTick = EndOfSong});
  ASSERT_TRUE(region);
  EXPECT_EQ(*region, "{\"startTick\":0,\"endTick\":9223372036854775807}");
  // Command bodies are read leniently: unknown keys are skipped, key case is free.
  Clip c;
  // "ID" has to match the id field despite its case, while "extra" and the note's "n" are unknown
  // keys at two depths that must be skipped.
  ASSERT_TRUE(json::Unmarshal(R"({"ID":"c1","start":5,"len":10,"extra":{"x":1},"notes":[{"tick":1,"dur":2,"pitch":60,"vel":9,"n":0}]})",
                              c, json::Lenient));
  EXPECT_EQ(c.ID, "c1");
  ASSERT_EQ(c.Notes.size(), 1u);
  EXPECT_EQ(c.Notes[0].Vel, 9);
  Clip strict;
  EXPECT_FALSE(json::Unmarshal(R"({"id":"c1","extra":1})", strict, json::Strict));
}

TEST(Codec, TuneCompactFormIsStable) {
  // Whole doubles lose their fraction (1, not 1.0), and the small exponent is written 1e-7 without
  // a padded zero. Note members left unset do not appear.
  Tune tune{.Notes = std::vector<TuneNote>{{.Start = 0.5, .End = 1, .Pitch = 60.25, .Line = std::array<double, 2>{0, 1e-7}}}};
  auto text = json::Marshal(tune);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"notes\":[{\"start\":0.5,\"end\":1,\"pitch\":60.25,\"line\":[0,1e-7]}]}");
}

TEST(Codec, NonFiniteFloatFailsToEncode) {
  Project p = New("x");
  (*p.TempoMap)[0].BPM = std::nan("");
  auto text = Encode(p);
  ASSERT_FALSE(text);
  EXPECT_THAT(text.error().message(), StartsWith("encode project: "));
  EXPECT_THAT(text.error().message(), HasSubstr("NaN"));
}

// Carries no comma at either end, so text placed before it must end with one and text placed after
// it must begin with one.
constexpr std::string_view kMaps =
    "\"tempoMap\":[{\"tick\":0,\"bpm\":120}],\"meterMap\":[{\"tick\":0,\"num\":4,\"den\":4}]";

std::string Doc(std::string_view head, std::string_view tail = "") {
  std::string s = "{";
  s += head;
  s += kMaps;
  s += tail;
  s += "}";
  return s;
}

TEST(Decode, SchemaPeek) {
  // The document has two faults, a wrong version and an unknown key. The version must be the one
  // reported, so a file of another schema is not blamed for its keys.
  EXPECT_EQ(DecodeError(Doc("\"schema\":2,\"bogus\":1,")), "parse project: unsupported schema version 2 (this build reads 1)");
  EXPECT_EQ(DecodeError(Doc("")), "parse project: missing \"schema\" field");
  EXPECT_EQ(DecodeError(Doc("\"schema\":null,")), "parse project: missing \"schema\" field");
  EXPECT_EQ(DecodeError("null"), "parse project: missing \"schema\" field");
  std::string err = DecodeError(Doc("\"schema\":\"1\","));
  EXPECT_THAT(err, StartsWith("parse project: json: cannot unmarshal string"));
  // 1.0 equals 1 in value but is refused, because an integer field does not take a number written
  // with a fraction.
  err = DecodeError(Doc("\"schema\":1.0,"));
  EXPECT_THAT(err, StartsWith("parse project: json: cannot unmarshal number 1.0"));
  EXPECT_EQ(DecodeError(Doc("\"schema\":1,") + " x"), "parse project: invalid character 'x' after top-level value");
  EXPECT_THAT(DecodeError("{\"schema\":1,"), StartsWith("parse project: "));
  EXPECT_THAT(DecodeError("[1]"), StartsWith("parse project: json: cannot unmarshal array"));
}

TEST(Decode, StrictReading) {
  // An unknown key deep in the tree.
  std::string clip =
      ",\"tracks\":[{\"id\":\"t\",\"name\":\"T\",\"instrument\":{},\"mix\":{\"volume\":1,\"pan\":0},\"feel\":{},"
      "\"clips\":[{\"id\":\"c\",\"start\":0,\"len\":960,\"origin\":\"human\",\"notes\":[{\"tick\":0,\"dur\":10,"
      "\"pitch\":60,\"vel\":9,\"velocity\":3}]}]}]";
  std::string err = DecodeError(Doc("\"schema\":1,", clip));
  EXPECT_EQ(err, "parse project: json: unknown field \"velocity\"");
  // The same without the extra key reads.
  std::string ok = clip;
  // Removes just the extra key and its leading comma, which proves that nothing else in the
  // document caused the refusal above.
  ok.erase(ok.find(",\"velocity\":3"), std::string_view(",\"velocity\":3").size());
  auto p = Decode(Doc("\"schema\":1,", ok));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Tracks[0].Clips[0].Notes[0].Vel, 9);

  EXPECT_THAT(DecodeError(Doc("\"schema\":1,\"rev\":\"3\",")), StartsWith("parse project: json: cannot unmarshal string"));
  // 1e3 is a whole number, yet the exponent form is refused for an integer. The next case is one
  // above the largest signed 64-bit value.
  EXPECT_THAT(DecodeError(Doc("\"schema\":1,\"rev\":1e3,")), StartsWith("parse project: json: cannot unmarshal number 1e3"));
  EXPECT_THAT(DecodeError(Doc("\"schema\":1,\"rev\":9223372036854775808,")),
              StartsWith("parse project: json: cannot unmarshal number 9223372036854775808"));
  EXPECT_THAT(DecodeError(Doc("\"schema\":1,\"name\":[],")), StartsWith("parse project: json: cannot unmarshal array"));
  EXPECT_THAT(DecodeError(Doc("\"schema\":1,\"tracks\":{},")), StartsWith("parse project: json: cannot unmarshal object"));
}

TEST(Decode, KeysCaseNullsAndDuplicates) {
  // The key REV matches rev, the later of two name entries wins, and a null list reads as empty.
  auto p = Decode(Doc("\"schema\":1,\"REV\":5,\"name\":\"a\",\"name\":\"b\",\"keys\":null,"));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Rev, 5);
  EXPECT_EQ(p->Name, "b");
  EXPECT_TRUE(p->Keys.empty());
}

TEST(Decode, AbsentAndEmptyListsAndLines) {
  std::string tracks =
      ",\"assets\":{\"a\":{\"id\":\"a\",\"kind\":\"audio\",\"path\":\"a.wav\"}},"
      "\"tracks\":[{\"id\":\"t\",\"name\":\"T\",\"input\":\"audio\",\"instrument\":{},\"mix\":{\"volume\":1,\"pan\":0},"
      "\"feel\":{},\"automation\":[{\"id\":\"l1\",\"target\":\"volume\",\"points\":null},{\"id\":\"l2\",\"target\":\"pan\","
      "\"points\":[]}],"
      "\"clips\":[{\"id\":\"c\",\"start\":0,\"len\":960,\"origin\":\"human\",\"audioRef\":\"a\",\"tune\":{\"notes\":["
      "{\"start\":0,\"end\":1,\"pitch\":60,\"line\":[1,2,3]},{\"start\":1,\"end\":2,\"pitch\":60,\"line\":[5]}]}}]}]";
  auto p = Decode(Doc("\"schema\":1,", tracks));
  ASSERT_TRUE(p) << p.error().message();
  const Track& t = p->Tracks[0];
  EXPECT_FALSE(t.Automation[0].Points.has_value());
  ASSERT_TRUE(t.Automation[1].Points.has_value());
  EXPECT_TRUE(t.Automation[1].Points->empty());
  const auto& notes = *t.Clips[0].Tune->Notes;
  // A line holds exactly two numbers: [1,2,3] drops the third, and [5] is filled up with 0.
  EXPECT_EQ(notes[0].Line, (std::array<double, 2>{1, 2}));
  EXPECT_EQ(notes[1].Line, (std::array<double, 2>{5, 0}));
  EXPECT_THAT(Enc(*p), HasSubstr("\"points\": null"));
  EXPECT_THAT(Enc(*p), HasSubstr("\"points\": []"));
}

TEST(Decode, ProvenanceNumbersComeBackAsFloats) {
  Project song = testsong::SmallSong();
  auto& params = song.Tracks[0].Clips[1].Provenance->Params;
  params["count"] = 3;
  // Negative zero compares equal to zero, so the check below has to look at the sign bit.
  params["neg"] = -0.0;
  auto back = Decode(Enc(song));
  ASSERT_TRUE(back) << back.error().message();
  const auto& got = back->Tracks[0].Clips[1].Provenance->Params;
  ASSERT_TRUE(std::holds_alternative<double>(got.at("count").V));
  EXPECT_EQ(std::get<double>(got.at("count").V), 3.0);
  EXPECT_TRUE(std::signbit(std::get<double>(got.at("neg").V)));
  EXPECT_EQ(Enc(*back), Enc(song));
}

TEST(Decode, ValidationFailureKeepsItsKind) {
  std::string clip =
      ",\"tracks\":[{\"id\":\"t\",\"name\":\"T\",\"instrument\":{},\"mix\":{\"volume\":1,\"pan\":0},\"feel\":{},"
      "\"clips\":[{\"id\":\"c\",\"start\":0,\"len\":0,\"origin\":\"human\"}]}]";
  // A length of 0 is well-formed JSON that validation rejects. The error must arrive without a
  // "parse project: " prefix and keep its type, so callers can still use Is and As.
  auto p = Decode(Doc("\"schema\":1,", clip));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "invalid project: tracks[0] (T) clips[0]: invalid span start=0 len=0");
  EXPECT_TRUE(p.error().Is(ErrInvalidProject()));
  EXPECT_NE(p.error().As<ValidationError>(), nullptr);
}

// Tick 1 plus the largest 64-bit duration does not fit in a signed 64-bit integer. Wrapped, the
// sum would be negative and seem to lie inside the 960-tick clip, so the range check must not
// depend on it.
TEST(Decode, ANoteThatWouldWrapIsRefused) {
  std::string clip =
      ",\"tracks\":[{\"id\":\"t\",\"name\":\"T\",\"instrument\":{},\"mix\":{\"volume\":1,\"pan\":0},\"feel\":{},"
      "\"clips\":[{\"id\":\"c\",\"start\":0,\"len\":960,\"origin\":\"human\",\"notes\":[{\"tick\":1,"
      "\"dur\":9223372036854775807,\"pitch\":60,\"vel\":9}]}]}]";
  EXPECT_EQ(DecodeError(Doc("\"schema\":1,", clip)),
            "invalid project: tracks[0] (T) clips[0] notes[0]: span tick=1 dur=9223372036854775807 outside clip length 960");
}

TEST(Decode, ReadFailure) {
  // The stream has already failed before Decode sees it, which must be reported as a read error,
  // not as a parse error for empty text.
  std::ifstream missing("/nonexistent/project.json");
  auto p = Decode(missing);
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().message(), StartsWith("read project: "));
}

}  // namespace
}  // namespace marbulon::project
