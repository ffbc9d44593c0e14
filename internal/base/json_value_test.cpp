/*
 * Checks Value equality on pairs of JSON texts, then a struct's trip through ToValue and
 * FromValue. Integers just above 2^53 appear in both tests because a double cannot hold them.
 */
#include "internal/base/json_value.h"

#include <gtest/gtest.h>

namespace marbulon::base::json {
namespace {

// Uses EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a value; a
// failed parse is recorded and the test goes on.
Value parse(std::string_view text) {
  Value v;
  auto st = Unmarshal(text, v, Strict);
  EXPECT_TRUE(st) << text << ": " << st.error().message();
  return v;
}

TEST(JsonValue, EqualityByValue) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"1", "1.0", true},
      {"1", "1e0", true},
      {"0", "-0", true},
      {"0.5", "5e-1", true},
      {"9007199254740993", "9007199254740992", false},
      {"9007199254740993", "9007199254740992.0", false},
      {"9007199254740992", "9007199254740992.0", true},
      {"9223372036854775807", "9223372036854775807", true},
      {"9223372036854775807", "9223372036854775806", false},
      {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},
      {R"({"a":1,"b":null})", R"({"a":1})", true},
      {R"({"a":1})", R"({"a":1,"b":0})", false},
      {"[1,2]", "[2,1]", false},
      {"null", "[]", false},
      {"null", "{}", false},
      {"null", "false", false},
      {R"("1")", "1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.a) == parse(c.b), c.equal) << c.a << " vs " << c.b;
    // Compared both ways round because sameNumber and the object walk have a separate branch for
    // each side.
    EXPECT_EQ(parse(c.b) == parse(c.a), c.equal) << c.b << " vs " << c.a;
  }
}

struct Seeded {
  int64_t seed = 0;
  double gain = 0;
};
const Record<Seeded>& JsonRecord(const Seeded*) {
  static const Record<Seeded> r("jt.Seeded", {F<&Seeded::seed>("seed"), F<&Seeded::gain>("gain")});
  return r;
}

TEST(JsonValue, IntegersSurviveTheRoundTrip) {
  Seeded s{9007199254740993, 0.1};
  Value v = ToValue(s);
  ASSERT_TRUE(v["seed"].IsNumber());
  // "gain" comes first although the record lists "seed" first: the tree's map sorts its keys.
  EXPECT_EQ(*Marshal(v), R"({"gain":0.1,"seed":9007199254740993})");
  // Starts from values that differ from s, so a FromValue that wrote nothing would fail below.
  Seeded back{1, 1};
  ASSERT_TRUE(FromValue(v, back));
  EXPECT_EQ(back.seed, 9007199254740993);
  EXPECT_EQ(back.gain, 0.1);
  // A read error is reported and leaves the destination alone.
  Seeded bad{7, 7};
  // The string fails against the int64 field while FromValue is filling its own fresh object,
  // before the move into bad.
  EXPECT_FALSE(FromValue(parse(R"({"seed":"x"})"), bad));
  EXPECT_EQ(bad.seed, 7);
}

}  // namespace
}  // namespace marbulon::base::json
