/*
 * Checks the JSON layer from both sides: text is parsed into nodes and bound to sample records,
 * and records are written back and compared byte for byte. The sample types in jt each have a
 * JsonRecord overload whose table drives both directions, and the enum has a codec of its own.
 * Most expectations are tables of input and exact output or error text, so a change of wording or
 * layout in the library shows up here. The last two tests compare the validator with the parser,
 * over fixed texts and then over randomly damaged documents with a fixed seed.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <cstdint>
#include <limits>
#include <random>

namespace jt {

namespace json = marbulon::base::json;

// Neither an integer nor a record, so it can be bound only through the Codec specialization
// further down.
enum class Color { None, Red, Blue };

struct BendPoint {
  int64_t t = 0;
  double d = 0;
  bool operator==(const BendPoint&) const = default;
};
// Positional initializers in the layout and fuzz tests depend on this member order: tick, dur,
// pitch, vel, bend.
struct Note {
  int64_t tick = 0;
  int64_t dur = 0;
  int32_t pitch = 0;
  int32_t vel = 0;
  std::optional<std::vector<BendPoint>> bend;
  bool operator==(const Note&) const = default;
};
struct Clip {
  std::string id;
  std::optional<std::vector<Note>> notes;
  bool operator==(const Clip&) const = default;
};
struct Track {
  std::string id;
  std::string name;
  std::optional<std::vector<Clip>> clips;
  bool operator==(const Track&) const = default;
};
struct Mix {
  double gainDb = 0;
  bool mute = false;
  bool operator==(const Mix&) const = default;
};
// Holds three lists of the same type under different omission rules, a nested record both plain
// and optional, and a map of records. The defaulted comparison needs every nested type to be
// comparable as well.
struct Song {
  int64_t schema = 0;
  std::string name;
  std::optional<std::vector<Track>> tracks;
  std::optional<std::vector<Track>> always;  // written even when absent
  std::optional<std::vector<Track>> present; // left out only when absent
  Mix mix;
  std::optional<Mix> feel;
  std::optional<std::map<std::string, Mix>> layout;
  bool operator==(const Song&) const = default;
};
// Gathers the kinds of value that Song lacks: floats, narrow integers, an enum, a fixed array,
// generic and raw JSON, and a field with its own omission test.
struct Misc {
  float f32 = 0;
  double f64 = 0;
  int32_t i32 = 0;
  uint8_t u8 = 0;
  Color color = Color::None;
  std::array<double, 2> line{};
  std::map<std::string, json::Any> params;
  json::Raw cmd;
  std::string label;  // left out when it is "-"
  std::optional<int64_t> maybe;
  std::vector<std::string> tags;
};

// The table is built on first use and lives until the program ends, so returning a reference is
// fine. The function has to sit in the namespace of its type, since the codec finds it by
// argument-dependent lookup on the pointer.
const json::Record<BendPoint>& JsonRecord(const BendPoint*) {
  static const json::Record<BendPoint> r("jt.BendPoint", {json::F<&BendPoint::t>("t"), json::F<&BendPoint::d>("d")});
  return r;
}
// OmitEmpty on bend drops the key both for an absent list and for a present empty one.
const json::Record<Note>& JsonRecord(const Note*) {
  static const json::Record<Note> r("jt.Note", {
      json::F<&Note::tick>("tick"),
      json::F<&Note::dur>("dur"),
      json::F<&Note::pitch>("pitch"),
      json::F<&Note::vel>("vel"),
      json::F<&Note::bend>("bend", json::OmitEmpty),
  });
  return r;
}
const json::Record<Clip>& JsonRecord(const Clip*) {
  static const json::Record<Clip> r("jt.Clip", {json::F<&Clip::id>("id"), json::F<&Clip::notes>("notes", json::OmitEmpty)});
  return r;
}
const json::Record<Track>& JsonRecord(const Track*) {
  static const json::Record<Track> r("jt.Track", {
      json::F<&Track::id>("id"),
      json::F<&Track::name>("name"),
      json::F<&Track::clips>("clips", json::OmitEmpty),
  });
  return r;
}
// gainDb has no omission rule, so a default Mix is written as {"gainDb":0}, while a false mute
// disappears.
const json::Record<Mix>& JsonRecord(const Mix*) {
  static const json::Record<Mix> r("jt.Mix", {json::F<&Mix::gainDb>("gainDb"), json::F<&Mix::mute>("mute", json::OmitEmpty)});
  return r;
}
// The order here is the order of keys in the expected texts below. tracks, always and present
// differ just in their rule, so a single Song shows all three behaviours side by side.
const json::Record<Song>& JsonRecord(const Song*) {
  static const json::Record<Song> r("jt.Song", {
      json::F<&Song::schema>("schema"),
      json::F<&Song::name>("name"),
      json::F<&Song::tracks>("tracks", json::OmitEmpty),
      json::F<&Song::always>("always"),
      json::F<&Song::present>("present", json::OmitAbsent),
      json::F<&Song::mix>("mix", json::OmitEmpty),  // a record is never empty
      json::F<&Song::feel>("feel", json::OmitEmpty),
      json::F<&Song::layout>("layout", json::OmitEmpty),
  });
  return r;
}
// label passes a predicate instead of a named rule: "-" is left out, whereas "" is written. The
// unary plus turns the lambda into a plain function pointer. tags has no rule, so an empty list is
// written as [].
const json::Record<Misc>& JsonRecord(const Misc*) {
  static const json::Record<Misc> r("jt.Misc", {
      json::F<&Misc::f32>("f32"),
      json::F<&Misc::f64>("f64"),
      json::F<&Misc::i32>("i32"),
      json::F<&Misc::u8>("u8", json::OmitEmpty),
      json::F<&Misc::color>("color", json::OmitEmpty),
      json::F<&Misc::line>("line"),
      json::F<&Misc::params>("params", json::OmitEmpty),
      json::F<&Misc::cmd>("cmd", json::OmitEmpty),
      json::F<&Misc::label>("label", +[](const std::string& s) { return s == "-"; }),
      json::F<&Misc::maybe>("maybe", json::OmitAbsent),
      json::F<&Misc::tags>("tags"),
  });
  return r;
}

}  // namespace jt

namespace marbulon::base::json {
// The specialization must be declared in the namespace of the primary template. It shows the four
// functions a codec for a user type supplies: TypeName, Encode, Decode and Empty.
template <>
struct Codec<jt::Color> {
  static std::string TypeName() { return "color name"; }
  static void Encode(Writer& w, const jt::Color& c) {
    // None maps to "", which Decode reads back as None. Misc omits the key in that case, so the
    // empty string does not appear in its output.
    w.String(c == jt::Color::Red ? "red" : c == jt::Color::Blue ? "blue" : "");
  }
  static Status Decode(Node n, jt::Color& c, Decoder& d) {
    if (n.IsNull()) return {};
    if (!n.IsString()) return d.TypeError(n, TypeName());
    if (n.Str() == "red") c = jt::Color::Red;
    else if (n.Str() == "blue") c = jt::Color::Blue;
    else if (n.Str().empty()) c = jt::Color::None;
    else return std::unexpected(d.TypeErrorValue("string " + std::string(n.Str()), TypeName()));
    return {};
  }
  static bool Empty(const jt::Color& c) { return c == jt::Color::None; }
};
}  // namespace marbulon::base::json

namespace {

namespace json = marbulon::base::json;
using jt::Song;

// Returns "" when the text parses, so comparing with "" asserts success.
std::string ParseError(std::string_view text) {
  auto d = json::Document::Parse(text);
  return d ? "" : d.error().message();
}

TEST(JsonParse, RefusesMalformedTextWithGoMessages) {
  // The first group is cut off in mid-value and must report the end of input, not a bad character.
  // In "01" the 0 is already a complete number, which is why the 1 counts as text after the
  // top-level value. Quoted characters in messages are escaped, as in '\'' and '\x01'.
  struct Case {
    std::string in, err;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"\"ab\\", "unexpected end of JSON input"},
      {"\"\\u12", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"1e+", "unexpected end of JSON input"},
      {"{\"a\":1} x", "invalid character 'x' after top-level value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"}", "invalid character '}' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul", "unexpected end of JSON input"},
      {"nUll", "invalid character 'U' in literal null (expecting 'u')"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.e3", "invalid character 'e' in numeric literal"},
      {"1e+x", "invalid character 'x' in numeric literal"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\q\"", "invalid character 'q' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseError(c.in), c.err) << c.in;
}

TEST(JsonParse, BoundsNestingDepth) {
  // Exactly 1000 open arrays are accepted by default and 1001 are refused, so both sides of the
  // limit are covered.
  std::string ok = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_EQ(ParseError(ok), "");
  std::string deep = std::string(1001, '[') + std::string(1001, ']');
  EXPECT_EQ(ParseError(deep), "exceeded max depth");
  // A limit below the default is honoured, for objects as well as arrays.
  json::ParseOptions opts;
  // Two objects and one array make three levels and pass; the second array is the fourth level and
  // fails.
  opts.max_depth = 3;
  EXPECT_TRUE(json::Document::Parse(R"({"a":{"b":[1]}})", opts).has_value());
  EXPECT_FALSE(json::Document::Parse(R"({"a":{"b":[[1]]}})", opts).has_value());
}

TEST(JsonParse, KeepsRawSubValuesByteExact) {
  std::string text = "{\"type\":\"Move\", \"cmd\" : { \"a\" : [1, 2.50, -0e0] ,\n \"b\":\"\\u003c\"} , \"n\":1E3 }";
  auto doc = json::Document::Parse(text);
  ASSERT_TRUE(doc.has_value());
  json::Node root = doc->Root();
  // Whitespace inside the value belongs to it; the spaces after the colon and before the comma do
  // not.
  EXPECT_EQ(root.Get("cmd").Raw(), "{ \"a\" : [1, 2.50, -0e0] ,\n \"b\":\"\\u003c\"}");
  EXPECT_EQ(root.Get("type").Raw(), "\"Move\"");
  EXPECT_EQ(root.Get("n").NumberText(), "1E3");
  EXPECT_EQ(root.Raw(), text.substr(0, text.size()));
  // Looking up a missing key gives an invalid node rather than an error.
  EXPECT_FALSE(root.Get("missing").valid());
  EXPECT_EQ(root.Size(), 3u);
  EXPECT_EQ(root.Get("cmd").Get("a").Size(), 3u);

  // The binding keeps it too, and an absent key leaves the raw value empty.
  jt::Misc m;
  // Lenient is needed because type and n are not fields of Misc.
  ASSERT_TRUE(json::Unmarshal(text, m, json::Lenient).has_value());
  EXPECT_EQ(m.cmd.bytes, "{ \"a\" : [1, 2.50, -0e0] ,\n \"b\":\"\\u003c\"}");
  jt::Misc none;
  ASSERT_TRUE(json::Unmarshal(R"({"cmd":null})", none).has_value());
  // Null is stored as text here, unlike in the other fields, so a raw value can tell null from an
  // absent key.
  EXPECT_EQ(none.cmd.bytes, "null");
  jt::Misc missing;
  ASSERT_TRUE(json::Unmarshal(R"({})", missing).has_value());
  EXPECT_TRUE(missing.cmd.bytes.empty());
}

TEST(JsonParse, DecodesStrings) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},              // lone high surrogate
      {R"("\ude00\u0041")", "\xEF\xBF\xBD" "A"},       // lone low surrogate
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},       // high surrogate, no low one
      {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},          // invalid byte
      {"\"\xC3\xA9\"", "\xC3\xA9"},                     // valid UTF-8 kept
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},    // truncated sequence: one per byte
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},    // overlong
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
  };
  for (const auto& c : cases) {
    auto d = json::Document::Parse(c.in);
    // Has to stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(d.has_value()) << c.in;
    EXPECT_EQ(d->Root().Str(), c.out) << c.in;
  }
}

// One document parsing text after text reads each as a fresh parse would,
// a failure in between included.
TEST(JsonParse, ReparseReadsEachTextAfresh) {
  // The first text holds an escaped string and an array, so that leftovers of either would show
  // after the next parse.
  auto doc = json::Document::Parse(R"({"a":"x\u0041","n":[1,2,3]})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Root().Get("a").Str(), "xA");
  // The key a changes from string to boolean and n vanishes; reading stale nodes would fail the
  // next three checks.
  ASSERT_TRUE(doc->Reparse(R"({"b":"\u00e9t\u00e9","a":true})"));
  EXPECT_FALSE(doc->Root().Get("n").valid());
  EXPECT_EQ(doc->Root().Get("b").Str(), "\u00e9t\u00e9");
  EXPECT_TRUE(doc->Root().Get("a").Bool());
  // A failed reparse must give the same message as a fresh parse and leave the document usable for
  // the next text.
  auto bad = doc->Reparse(R"({"a":)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), json::Document::Parse(R"({"a":)").error().message());
  ASSERT_TRUE(doc->Reparse("[7]"));
  ASSERT_TRUE(doc->Root().IsArray());
  EXPECT_EQ(doc->Root().Size(), 1u);
  EXPECT_EQ(doc->Text(), "[7]");
}

TEST(JsonParse, DuplicateKeysLaterWins) {
  auto d = json::Document::Parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(d.has_value());
  // Get on the node finds the later of two equal keys, matching what binding does below.
  EXPECT_EQ(d->Root().Get("a").NumberText(), "2");
  Song s;
  // Strict mode does not refuse repeated keys; it is about unknown ones.
  ASSERT_TRUE(json::Unmarshal(R"({"name":"x","schema":1,"name":"y"})", s, json::Strict).has_value());
  EXPECT_EQ(s.name, "y");
  // A list given twice holds the later one only.
  ASSERT_TRUE(json::Unmarshal(R"({"tracks":[{"id":"a"},{"id":"b"}],"tracks":[{"id":"c"}]})", s, json::Strict).has_value());
  ASSERT_TRUE(s.tracks.has_value());
  ASSERT_EQ(s.tracks->size(), 1u);
  EXPECT_EQ((*s.tracks)[0].id, "c");
}

// Binds to a fresh Song each time and returns "" on success, as ParseError does for parsing.
std::string StrictError(std::string_view text) {
  Song s;
  auto st = json::Unmarshal(text, s, json::Strict);
  return st ? "" : st.error().message();
}

TEST(JsonBind, StrictRefusals) {
  // A value of the wrong kind is reported by kind alone ("number into field name"), while a number
  // that does not fit its field is quoted as written ("number 1e3"). 9223372036854775808 is 2^63,
  // one above the int64_t maximum, and 2147483648 is 2^31, one above that of int32_t. Without a
  // field to name, the message says "a value". The key bogus\n is decoded to a real newline and
  // escaped again for the message.
  struct Case {
    std::string in, err;
  } cases[] = {
      {R"({"schema":1,"tracks":[{"id":"t","clips":[{"id":"c","notes":[{"tick":0,"extra":1}]}]}]})",
       "json: unknown field \"extra\""},
      {R"({"bogus\n":1})", "json: unknown field \"bogus\\n\""},
      {R"({"tracks":[{"clips":[{"notes":[{"tick":1.0}]}]}]})",
       "json: cannot unmarshal number 1.0 into field tracks[0].clips[0].notes[0].tick of type integer"},
      {R"({"schema":1e3})", "json: cannot unmarshal number 1e3 into field schema of type integer"},
      {R"({"schema":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field schema of type integer"},
      {R"({"schema":-9223372036854775809})",
       "json: cannot unmarshal number -9223372036854775809 into field schema of type integer"},
      {R"({"schema":"1"})", "json: cannot unmarshal string into field schema of type integer"},
      {R"({"schema":true})", "json: cannot unmarshal boolean into field schema of type integer"},
      {R"({"name":5})", "json: cannot unmarshal number into field name of type string"},
      {R"({"tracks":{}})", "json: cannot unmarshal object into field tracks of type array"},
      {R"({"tracks":[1]})", "json: cannot unmarshal number into field tracks[0] of type object"},
      {R"({"tracks":[{"clips":[{"notes":[{"pitch":2147483648}]}]}]})",
       "json: cannot unmarshal number 2147483648 into field tracks[0].clips[0].notes[0].pitch of type integer from "
       "-2147483648 to 2147483647"},
      {R"({"tracks":[{"clips":[{"notes":[{"bend":[{"d":1e400}]}]}]}]})",
       "json: cannot unmarshal number 1e400 into field tracks[0].clips[0].notes[0].bend[0].d of type number"},
      {R"({"mix":{"mute":1}})", "json: cannot unmarshal number into field mix.mute of type boolean"},
      {R"({"layout":{"a":{"x":1}}})", "json: unknown field \"x\""},
      {R"({"layout":[]})",
       "json: cannot unmarshal array into field layout of type object"},
      {R"([])", "json: cannot unmarshal array into a value of type object"},
      {R"("x")", "json: cannot unmarshal string into a value of type object"},
      // Syntax errors come before type errors, wherever they are.
      {R"({"schema":"x","name":)", "unexpected end of JSON input"},
      {R"({"schema":1} {)", "invalid character '{' after top-level value"},
  };
  for (const auto& c : cases) EXPECT_EQ(StrictError(c.in), c.err) << c.in;
}

TEST(JsonBind, IntegerAndFloatFieldsAcceptTheirRange) {
  Song s;
  // Both ends of the int64_t range must be read exactly, which a detour through double could not
  // do for 9223372036854775807.
  ASSERT_TRUE(json::Unmarshal(R"({"schema":-9223372036854775808})", s, json::Strict).has_value());
  EXPECT_EQ(s.schema, std::numeric_limits<int64_t>::min());
  ASSERT_TRUE(json::Unmarshal(R"({"schema":9223372036854775807})", s, json::Strict).has_value());
  EXPECT_EQ(s.schema, std::numeric_limits<int64_t>::max());
  // The minus sign is allowed for a signed field, and the result is plain 0.
  ASSERT_TRUE(json::Unmarshal(R"({"schema":-0})", s, json::Strict).has_value());
  EXPECT_EQ(s.schema, 0);

  jt::Misc m;
  ASSERT_TRUE(json::Unmarshal(R"({"f64":3,"f32":0.1,"u8":255,"i32":-2147483648})", m, json::Strict).has_value());
  EXPECT_EQ(m.f64, 3.0);
  // Compared with 0.1f because the nearest float to 0.1 differs from the nearest double.
  EXPECT_EQ(m.f32, 0.1f);
  EXPECT_EQ(m.u8, 255);
  EXPECT_EQ(m.i32, std::numeric_limits<int32_t>::min());
  // An underflowing float reads as zero; an overflowing one is refused,
  // for float32 at its own range.
  ASSERT_TRUE(json::Unmarshal(R"({"f64":1e-400})", m).has_value());
  EXPECT_EQ(m.f64, 0.0);
  // 1e39 is well within the range of double, so this fails only if the float codec checks its own
  // limit.
  auto st = json::Unmarshal(R"({"f32":1e39})", m);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal number 1e39 into field f32 of type number of at most 3.4028235e+38 in magnitude");
  st = json::Unmarshal(R"({"u8":256})", m);
  ASSERT_FALSE(st.has_value());
  // The sign alone is enough to refuse the number for an unsigned field.
  st = json::Unmarshal(R"({"u8":-1})", m);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal number -1 into field u8 of type integer from 0 to 255");
}

TEST(JsonBind, LenientIgnoresUnknownAndFoldsCase) {
  Song s;
  // NAME, Tracks and ID match their fields regardless of case, at the top and inside a list
  // element. Unknown keys are skipped along with whatever is nested in them.
  ASSERT_TRUE(json::Unmarshal(R"({"NAME":"a","Tracks":[{"ID":"t1","whatever":{"deep":[1]}}],"zzz":null})", s,
                              json::Lenient)
                  .has_value());
  EXPECT_EQ(s.name, "a");
  ASSERT_TRUE(s.tracks.has_value());
  ASSERT_EQ(s.tracks->size(), 1u);
  EXPECT_EQ((*s.tracks)[0].id, "t1");
  // Strict mode folds case too; it only refuses keys no field has.
  Song t;
  ASSERT_TRUE(json::Unmarshal(R"({"NaMe":"b"})", t, json::Strict).has_value());
  EXPECT_EQ(t.name, "b");
  // Folding is ASCII only: a non-ASCII look-alike is a different key.
  EXPECT_EQ(StrictError("{\"n\xC3\xA1me\":\"c\"}"), "json: unknown field \"n\xC3\xA1me\"");
}

// Two keys that differ only in case, so each spelling has an exact match and a folded one.
struct Twin {
  std::string lower, upper;
};
const json::Record<Twin>& JsonRecord(const Twin*) {
  static const json::Record<Twin> r("jt.Twin", {json::F<&Twin::lower>("key"), json::F<&Twin::upper>("Key")});
  return r;
}

TEST(JsonBind, ExactMatchBeforeFoldedMatch) {
  Twin t;
  // The keys come in reverse table order on purpose. The lookup for "Key" starts with hint 0,
  // which is the field "key"; accepting a folded match there would put U into lower.
  ASSERT_TRUE(json::Unmarshal(R"({"Key":"U","key":"L"})", t, json::Strict).has_value());
  EXPECT_EQ(t.lower, "L");
  EXPECT_EQ(t.upper, "U");
  // Neither spelled exactly: the first field in table order takes it.
  Twin u;
  ASSERT_TRUE(json::Unmarshal(R"({"KEY":"x"})", u, json::Strict).has_value());
  EXPECT_EQ(u.lower, "x");
  EXPECT_EQ(u.upper, "");
}

TEST(JsonBind, NullLeavesFieldsEmptyOrAsTheyWere) {
  Song s;
  // Every target starts with a value, so it is visible whether null resets it or leaves it alone.
  // Plain fields keep theirs; the optionals, even those holding an empty list or map, become
  // absent.
  s.name = "keep";
  s.schema = 7;
  s.tracks.emplace();
  s.feel = jt::Mix{1, true};
  s.layout.emplace();
  ASSERT_TRUE(json::Unmarshal(R"({"name":null,"schema":null,"tracks":null,"feel":null,"layout":null,"mix":null})",
                              s, json::Strict)
                  .has_value());
  EXPECT_EQ(s.name, "keep");
  EXPECT_EQ(s.schema, 7);
  EXPECT_FALSE(s.tracks.has_value());
  EXPECT_FALSE(s.feel.has_value());
  EXPECT_FALSE(s.layout.has_value());
}

TEST(JsonBind, AbsentNullAndEmptyListsStayApart) {
  // Present tells whether the optional holds a list after reading. An absent key and null both
  // give false, while [] gives a present empty list.
  struct Case {
    std::string in;
    bool present;
  } cases[] = {{R"({})", false}, {R"({"tracks":null})", false}, {R"({"tracks":[]})", true}};
  for (const auto& c : cases) {
    Song s;
    ASSERT_TRUE(json::Unmarshal(c.in, s, json::Strict).has_value()) << c.in;
    EXPECT_EQ(s.tracks.has_value(), c.present) << c.in;
    // Dereferencing the optional is valid only in the present case.
    if (c.present) {
      EXPECT_TRUE(s.tracks->empty());
    }
  }

  Song s;  // all three lists absent
  // With no lists set, tracks and present are left out and always is written as null. mix stays
  // even with default contents, because a record is never empty.
  EXPECT_EQ(*json::Marshal(s), R"({"schema":0,"name":"","always":null,"mix":{"gainDb":0}})");
  s.tracks.emplace();
  s.always.emplace();
  s.present.emplace();
  // Once all three are present but empty, tracks is still left out, while always and present
  // appear as [].
  EXPECT_EQ(*json::Marshal(s), R"({"schema":0,"name":"","always":[],"present":[],"mix":{"gainDb":0}})");
  // Read back, the written form gives the same lists.
  Song back;
  ASSERT_TRUE(json::Unmarshal(*json::Marshal(s), back, json::Strict).has_value());
  EXPECT_TRUE(back.always.has_value() && back.always->empty());
  EXPECT_TRUE(back.present.has_value() && back.present->empty());
  EXPECT_FALSE(back.tracks.has_value());  // omitted when empty, so absent on reading
}

TEST(JsonWrite, EscapesStrings) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\b\f\n\r\t\"\\/", R"("\b\f\n\r\t\"\\/")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"a\xFF" "b\xC3", R"("a\ufffdb\ufffd")"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonWrite, FloatsInShortestForm) {
  // Plain digits are used from 1e-6 up to just below 1e21, and an exponent outside that range, so
  // 1e20 is written in full and 1e21 is not. Negative exponents have no padding zero: 1e-7, not
  // 1e-07. Negative zero keeps its sign. The largest double and the smallest subnormal mark the
  // ends of the range.
  struct Case {
    double v;
    std::string out;
  } cases[] = {
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {0.000001, "0.000001"},
      {100, "100"},
      {120, "120"},
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789012345680, "123456789012345680"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {1.5e-300, "1.5e-300"},
      {-1e-10, "-1e-10"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(json::AppendFloat64(out, c.v));
    EXPECT_EQ(out, c.out) << c.out;
  }
  // Floats need digits chosen at float precision. Widened to double, 0.1f would print as
  // 0.10000000149011612 instead of 0.1.
  struct Case32 {
    float v;
    std::string out;
  } cases32[] = {
      {0.1f, "0.1"}, {1e-7f, "1e-7"}, {1e21f, "1e+21"}, {16777216.f, "16777216"}, {3.4028235e38f, "3.4028235e+38"},
      {0.3f, "0.3"}, {-0.0f, "-0"},
  };
  for (const auto& c : cases32) {
    std::string out;
    ASSERT_TRUE(json::AppendFloat32(out, c.v));
    EXPECT_EQ(out, c.out) << c.out;
  }
  // One string is shared by the three refused values, so the final check proves that none of them
  // left partial text behind.
  std::string out;
  EXPECT_FALSE(json::AppendFloat64(out, std::nan("")));
  EXPECT_FALSE(json::AppendFloat64(out, INFINITY));
  EXPECT_FALSE(json::AppendFloat32(out, -INFINITY));
  EXPECT_EQ(out, "");
}

TEST(JsonWrite, NonFiniteFloatFailsTheEncode) {
  jt::Mix m{std::nan(""), false};
  // Encoding itself returns no status; the failure surfaces when Marshal asks the writer at the
  // end.
  auto r = json::Marshal(m);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "json: unsupported value: NaN");
  m.gainDb = -INFINITY;
  // The indented form reports the failure in the same way as the compact one.
  EXPECT_EQ(json::MarshalIndent(m).error().message(), "json: unsupported value: -Inf");
}

TEST(JsonWrite, IntegersExact) {
  // u8 is set to 200 to show that a byte is written as a number and not as a character. The label
  // "-" meets its own omission test, and color, params and cmd are empty, so none of these keys
  // appears. The zeros in f32, f64 and line have no such rule and stay.
  jt::Misc m;
  m.maybe = std::numeric_limits<int64_t>::min();
  m.i32 = std::numeric_limits<int32_t>::max();
  m.u8 = 200;
  m.label = "-";
  EXPECT_EQ(*json::Marshal(m),
            R"({"f32":0,"f64":0,"i32":2147483647,"u8":200,"line":[0,0],"maybe":-9223372036854775808,"tags":[]})");
}

TEST(JsonWrite, IndentedLayout) {
  Song s;
  s.schema = 1;
  s.name = "<Demo>";
  // The second track has a present but empty clips list, which OmitEmpty drops from the expected
  // text.
  s.tracks = std::vector<jt::Track>{{"t1", "Piano", std::vector<jt::Clip>{{"c1", std::vector<jt::Note>{{0, 960, 60, 100, std::vector<jt::BendPoint>{{0, 0.5}}}}}}},
                                    {"t2", "", std::vector<jt::Clip>{}}};
  // An empty list without an omission rule stays on one line as [], even in the indented form.
  s.always.emplace();
  // Present but empty, so the layout key must not show up.
  s.layout = std::map<std::string, jt::Mix>{};
  s.feel = jt::Mix{-3.5, true};
  const char* want = R"({
  "schema": 1,
  "name": "\u003cDemo\u003e",
  "tracks": [
    {
      "id": "t1",
      "name": "Piano",
      "clips": [
        {
          "id": "c1",
          "notes": [
            {
              "tick": 0,
              "dur": 960,
              "pitch": 60,
              "vel": 100,
              "bend": [
                {
                  "t": 0,
                  "d": 0.5
                }
              ]
            }
          ]
        }
      ]
    },
    {
      "id": "t2",
      "name": ""
    }
  ],
  "always": [],
  "mix": {
    "gainDb": 0
  },
  "feel": {
    "gainDb": -3.5,
    "mute": true
  }
})";
  auto got = json::MarshalIndent(s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, want);
  // Read back and written again: the same bytes.
  Song back;
  // The comparison is on text, not on the records: back lacks the empty clips and layout that s
  // had, because they were never written, yet it has to produce the same bytes.
  ASSERT_TRUE(json::Unmarshal(*got, back, json::Strict).has_value());
  EXPECT_EQ(*json::MarshalIndent(back), want);
  EXPECT_EQ(*json::Marshal(back),
            R"({"schema":1,"name":"\u003cDemo\u003e","tracks":[{"id":"t1","name":"Piano","clips":[{"id":"c1","notes":[{"tick":0,"dur":960,"pitch":60,"vel":100,"bend":[{"t":0,"d":0.5}]}]}]},{"id":"t2","name":""}],"always":[],"mix":{"gainDb":0},"feel":{"gainDb":-3.5,"mute":true}})");
}

TEST(JsonWrite, EmptyContainersIndented) {
  std::string out;
  // Drives the writer directly, without a codec. Inside an object each value follows its Key;
  // array elements are written without one. Commas, line breaks and indentation come from the
  // writer.
  json::Writer w(out, 2);
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.EndArray();
  w.Key("b");
  w.BeginObject();
  w.EndObject();
  w.Key("c");
  // An array that holds just an empty array and a null still spreads over several lines, while the
  // inner one stays closed on its own line.
  w.BeginArray();
  w.BeginArray();
  w.EndArray();
  w.Null();
  w.EndArray();
  w.EndObject();
  EXPECT_EQ(out, "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    [],\n    null\n  ]\n}");
}

TEST(JsonBind, MapKeysSortedByBytes) {
  Song s;
  // Ordered by byte value: B is 0x42, _ is 0x5F, a is 0x61, b is 0x62 and the accented letter
  // starts with 0xC3. A case-insensitive or locale order would put them elsewhere.
  s.layout = std::map<std::string, jt::Mix>{{"b", {}}, {"B", {}}, {"a", {}}, {"\xC3\xA9", {}}, {"_", {}}};
  std::string out = *json::Marshal(s);
  // The middle piece is an ordinary literal because \x escapes are not processed in raw strings.
  EXPECT_NE(out.find(R"("layout":{"B":{"gainDb":0},"_":{"gainDb":0},"a":{"gainDb":0},"b":{"gainDb":0},")"
                     "\xC3\xA9"
                     R"(":{"gainDb":0}})"),
            std::string::npos)
      << out;
  // Map keys get the same escapes as any text.
  Song k;
  k.layout = std::map<std::string, jt::Mix>{{"<&>\n", {}}};
  EXPECT_EQ(*json::Marshal(k), R"({"schema":0,"name":"","always":null,"mix":{"gainDb":0},"layout":{"\u003c\u0026\u003e\n":{"gainDb":0}}})");
  // A repeated map key keeps the later value, whole.
  Song t;
  ASSERT_TRUE(json::Unmarshal(R"({"layout":{"k":{"gainDb":1,"mute":true},"k":{"gainDb":2}}})", t, json::Strict)
                  .has_value());
  ASSERT_TRUE(t.layout.has_value());
  // A mute of false shows that the second object replaced the first; merging would have kept true
  // from the earlier one.
  EXPECT_EQ(t.layout->at("k"), (jt::Mix{2, false}));
}

TEST(JsonBind, RawValuesAreCompactedAndEscapedOnWrite) {
  jt::Misc m;
  m.cmd.bytes = "{ \"a\" : [ 1 , 2.50 ],\n \"s\":\"<&>\\u003c\xE2\x80\xA8\", \"e\":{}, \"l\":[] }";
  m.tags = {"x"};
  std::string compact = *json::Marshal(m);
  // 2.50 keeps its trailing zero, since raw numbers are copied as text and not converted.
  EXPECT_NE(compact.find(R"("cmd":{"a":[1,2.50],"s":"\u003c\u0026\u003e\u003c\u2028","e":{},"l":[]})"),
            std::string::npos)
      << compact;
  std::string indented = *json::MarshalIndent(m);
  // The raw value is laid out again at the depth of its field, so its own keys are indented by
  // four spaces.
  EXPECT_NE(indented.find("\"cmd\": {\n    \"a\": [\n      1,\n      2.50\n    ],\n    \"s\": "
                          "\"\\u003c\\u0026\\u003e\\u003c\\u2028\",\n    \"e\": {},\n    \"l\": []\n  },"),
            std::string::npos)
      << indented;
  // A malformed raw value fails the encode.
  m.cmd.bytes = "{";
  auto r = json::Marshal(m);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "json: invalid raw value: unexpected end of JSON input");
}

TEST(JsonBind, FixedArraysAnyAndCustomCodec) {
  jt::Misc m;
  // Non-zero start values make it visible which elements are overwritten.
  m.line = {9, 9};
  ASSERT_TRUE(json::Unmarshal(R"({"line":[1,2,3],"color":"red"})", m, json::Strict).has_value());
  EXPECT_EQ(m.line, (std::array<double, 2>{1, 2}));
  EXPECT_EQ(m.color, jt::Color::Red);
  // The second element was 2 from the previous read and must fall back to 0, because a shorter
  // list does not merge with the old array.
  ASSERT_TRUE(json::Unmarshal(R"({"line":[5]})", m, json::Strict).has_value());
  EXPECT_EQ(m.line, (std::array<double, 2>{5, 0}));
  auto st = json::Unmarshal(R"({"color":"green"})", m, json::Strict);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal string green into field color of type color name");

  jt::Misc p;
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; it becomes 9007199254740992. The
  // null member n is kept as an entry, giving three in all.
  ASSERT_TRUE(json::Unmarshal(R"({"params":{"z":[1,"x",null,true,{"q":1e21,"b":2}],"a":9007199254740993,"n":null}})",
                              p, json::Strict)
                  .has_value());
  ASSERT_EQ(p.params.size(), 3u);
  EXPECT_EQ(p.params["a"], json::Any(9007199254740992.0));  // numbers are doubles
  std::string out = *json::Marshal(p);
  // Objects inside a generic value are written in key order as well, so b comes before q although
  // the text had them the other way round.
  EXPECT_NE(out.find(R"("params":{"a":9007199254740992,"n":null,"z":[1,"x",null,true,{"b":2,"q":1e+21}]})"),
            std::string::npos)
      << out;
}

TEST(JsonBind, CustomCodecOmittedWhenEmpty) {
  jt::Misc m;
  std::string out = *json::Marshal(m);
  // The default colour is None, for which the custom Empty returns true, so OmitEmpty works for
  // user codecs too.
  EXPECT_EQ(out.find("color"), std::string::npos) << out;
  m.color = jt::Color::Blue;
  out = *json::Marshal(m);
  EXPECT_NE(out.find(R"("color":"blue")"), std::string::npos) << out;
}

TEST(JsonBind, AnyTakesTheDeepestAcceptedNesting) {
  // The reader's depth limit also bounds the generic tree's recursion.
  const size_t deepest = size_t(json::ParseOptions{}.max_depth) - 2;  // two objects around it
  std::string value = std::string(deepest, '[') + std::string(deepest, ']');
  jt::Misc p;
  ASSERT_TRUE(json::Unmarshal("{\"params\":{\"x\":" + value + "}}", p, json::Strict).has_value());
  auto out = json::Marshal(p);
  ASSERT_TRUE(out.has_value());
  // Finding the same brackets in the output shows that reading and writing both got through the
  // full depth.
  EXPECT_NE(out->find("\"params\":{\"x\":" + value + "}"), std::string::npos);
  // One more pair of brackets makes 1001 levels. The parser refuses the text, so the message has
  // no field path.
  auto st = json::Unmarshal("{\"params\":{\"x\":[" + value + "]}}", p, json::Strict);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "exceeded max depth");
}

TEST(JsonBind, AnyRefusesOverflowingNumbers) {
  jt::Misc p;
  // The path in the message continues into the generic value: the map key appears quoted in
  // brackets, then the array index.
  auto st = json::Unmarshal(R"({"params":{"x":[1e999]}})", p, json::Strict);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal number 1e999 into field params[\"x\"][0] of type number");
}

// Valid walks the text without building a document; it must accept exactly
// what the parser accepts.
TEST(JsonValid, AgreesWithTheParser) {
  const std::string deep_ok = std::string(1000, '[') + std::string(1000, ']');
  const std::string too_deep = std::string(1001, '[') + std::string(1001, ']');
  // Pairs valid and broken forms of each kind of token, plus both sides of the depth limit.
  // Invalid UTF-8 inside a string is included because the parser replaces such bytes instead of
  // refusing them, and the validator has to agree.
  const std::vector<std::string> cases = {
      "", " ", "0", "-0", "-", "01", "1.", "1.5e", "1e+", "1E-7", "-1.25e+10", "tru", "true ", "nul",
      "null x", "\"a\"", "\"a", "\"\\u12\"", "\"\\u12G4\"", "\"\\x\"", "\"\x01\"",
      "\"\xFF\xC3\"", "\"\xE2\x82\xAC\"", "{}", "{ }", "{\"a\":1,}", "{\"a\" 1}", "{1:2}",
      "[1,]", "[,1]", "[1 2]", "[[],{}]", "{\"a\":[{\"b\":null}]}", "[1]]", "{\"a\":1}}",
      " \t\r\n[\n1\n]\n ", deep_ok, too_deep};
  // Only the verdicts are compared, so no expected result has to be listed per text.
  for (const std::string& c : cases)
    EXPECT_EQ(json::Valid(c), json::Document::Parse(c).has_value()) << c;
}

// Random mutations of a valid document: parsing and binding must neither
// crash nor read outside the text; what parses must write out as valid JSON.
TEST(JsonFuzz, MutatedDocumentsNeverCrash) {
  Song s;
  s.schema = 1;
  s.name = "f\xC3\xA9 <x>";
  // The seed document covers nested lists, non-ASCII text, a negative exponent and a map, giving
  // the edits many kinds of token to hit.
  s.tracks = std::vector<jt::Track>{
      {"t1", "A", std::vector<jt::Clip>{{"c1", std::vector<jt::Note>{{0, 960, 60, 100, std::vector<jt::BendPoint>{{0, 0.5}, {10, -1.25e-7}}}, {960, 480, 62, 90, {}}}}}}};
  s.layout = std::map<std::string, jt::Mix>{{"k", {1.5, true}}};
  const std::string base = *json::MarshalIndent(s);
  // Favours bytes that mean something to a JSON parser: punctuation, digits, letters of the
  // literals and escapes. It adds a control byte and stray UTF-8 lead bytes as well.
  const std::string alphabet = "{}[]:,\"\\-+.eE0123456789tfnulrsa \n\x01\xFF\xC3\xE2u";
  // The standard fixes the output of mt19937 for a given seed, so a failing iteration can be
  // repeated.
  std::mt19937 rng(12345);
  int parsed = 0;
  for (int iter = 0; iter < 4000; ++iter) {
    std::string t = base;
    int edits = 1 + int(rng() % 4);
    for (int k = 0; k < edits; ++k) {
      // Earlier edits may have emptied the text, and a modulo by zero has to be avoided. Position
      // 0 is still valid for inserting and resizing.
      size_t pos = t.empty() ? 0 : rng() % t.size();
      switch (rng() % 4) {
        case 0:
          if (!t.empty()) t[pos] = alphabet[rng() % alphabet.size()];
          break;
        case 1: t.insert(pos, 1, alphabet[rng() % alphabet.size()]); break;
        case 2:
          // Removes one to eight bytes; erase stops at the end of the string if fewer remain.
          if (!t.empty()) t.erase(pos, 1 + rng() % 8);
          break;
        // Cuts the text at pos, which imitates a truncated file.
        case 3: t.resize(pos); break;
      }
    }
    // Parse a copy in a buffer of exactly its size so reading past it is caught.
    auto exact = std::make_unique<char[]>(t.size() + 1);
    std::memcpy(exact.get(), t.data(), t.size());
    std::string_view view(exact.get(), t.size());
    auto doc = json::Document::Parse(view);
    EXPECT_EQ(json::Valid(view), doc.has_value()) << t;
    // Separate targets keep what the strict run stored before an error from leaking into the
    // lenient one.
    Song a, b;
    auto st1 = json::Unmarshal(view, a, json::Strict);
    auto st2 = json::Unmarshal(view, b, json::Lenient);
    if (!doc) {
      // Binding must never succeed on a text that the parser refuses, whatever the mode.
      EXPECT_FALSE(st1.has_value());
      EXPECT_FALSE(st2.has_value());
      continue;
    }
    ++parsed;
    json::Any any;
    json::Decoder d(json::Lenient);
    // A text that parses can still fail here, for example when an edit has produced a number too
    // large for a double.
    if (json::DecodeNode(doc->Root(), any, d).has_value()) {
      auto re = json::Marshal(any);
      if (re.has_value()) {
        EXPECT_TRUE(json::Valid(*re)) << *re;
      }
    }
    // A strictly bound Song has finite numbers only, because overflowing literals are refused on
    // reading, and it holds no raw values. Writing it back therefore has to succeed.
    if (st1.has_value()) {
      auto re = json::MarshalIndent(a);
      ASSERT_TRUE(re.has_value());
      EXPECT_TRUE(json::Valid(*re));
    }
  }
  // Makes sure the checks after a successful parse ran at least once; otherwise the test could
  // pass without testing them.
  EXPECT_GT(parsed, 0);
}

}  // namespace
