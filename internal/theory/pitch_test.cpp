/*
 * Pins the pitch arithmetic and spelling with tables of inputs and expected results, from ordinary
 * names to the two ends of int64_t. Most tests walk their table in one loop and attach the input
 * to a failure. The pitch-class and transposition tests get their starting pitches from
 * ParseSpelled, so a change in the parser can fail them too. The parser has its own tables, one
 * for accepted text and one for the exact refusal messages. Each test builds its own data, so they
 * can run in any order.
 */
#include "internal/theory/pitch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace marbulon::theory {
namespace {

// 2^63 leaves 8 modulo 12, so kMax is 7 and kMin is -8, which wraps to 4. The expectations below
// for these two values all follow from that.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(Mod12, WrapsIntoZeroToEleven) {
  struct Case {
    int64_t n, want;
  };
  const Case cases[] = {{0, 0},   {11, 11}, {12, 0},   {25, 1},  {-1, 11},
                        {-12, 0}, {-13, 11}, {kMax, 7}, {kMin, 4}};
  for (const auto& c : cases) EXPECT_EQ(Mod12(c.n), c.want) << c.n;
}

TEST(ParseSpelled, ReadsLetterAndAccidentals) {
  struct Case {
    std::string text;
    int64_t letter, acc;
    std::size_t bytes;
  };
  // The byte count covers the letter and the signs read, not the characters: A♯♭# takes 1 + 3 + 3
  // + 1 = 8 bytes and sums to one sharp.
  const Case cases[] = {
      {"C", 0, 0, 1},
      {"B", 6, 0, 1},
      {"Bb", 6, -1, 2},
      {"B\xE2\x99\xAD", 6, -1, 4},  // B♭: the flat sign is three bytes
      {"C\xE2\x99\xAF", 0, 1, 4},   // C♯
      {"C##", 0, 2, 3},
      {"Ebb", 2, -2, 3},
      {"E\xE2\x99\xAD\xE2\x99\xAD", 2, -2, 7},
      {"C#b", 0, 0, 3},  // mixed signs add up
      {"A\xE2\x99\xAF\xE2\x99\xAD#", 5, 1, 8},
      {"F#m7", 3, 1, 2},  // the rest is left to the caller
      {"Bbm", 6, -1, 2},
      {"Cb5", 0, -1, 2},
      {"G/B", 4, 0, 1},
      {"D ", 1, 0, 1},                // white space is not skipped
      {"C\xE2\x99", 0, 0, 1},         // a cut-off sign ends the name
      {"C#\xE2\x99\xAF\xFF", 0, 2, 5},  // stops at an invalid byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseSpelled(c.text);
    // An ASSERT, because the lines after it dereference the result; a refusal ends the test here
    // with its message.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->pitch, (Spelled{c.letter, c.acc}));
    EXPECT_EQ(r->bytes, c.bytes);
  }
}

TEST(ParseSpelled, RefusesWithTheTextQuoted) {
  struct Case {
    std::string text, want;
  };
  // The whole text is quoted, including what follows the signs, with control bytes, invalid bytes
  // and quotes escaped but valid ♯ and ♭ left as they are. The limit applies to the sum: D##b##m
  // has five signs and is refused because they add up to three sharps.
  const Case cases[] = {
      {"", "empty pitch name"},
      {"c", "pitch name \"c\" must start with A-G"},
      {"H", "pitch name \"H\" must start with A-G"},
      {" C", "pitch name \" C\" must start with A-G"},
      {"bb", "pitch name \"bb\" must start with A-G"},
      {"#C", "pitch name \"#C\" must start with A-G"},
      {"\xE2\x99\xAF" "C", "pitch name \"\xE2\x99\xAF" "C\" must start with A-G"},
      {"\xFF", "pitch name \"\\xff\" must start with A-G"},
      {"\tC", "pitch name \"\\tC\" must start with A-G"},
      {"C###", "pitch name \"C###\" has too many accidentals"},
      {"Cbbb", "pitch name \"Cbbb\" has too many accidentals"},
      {"C\xE2\x99\xAD\xE2\x99\xAD\xE2\x99\xAD", "pitch name \"C\xE2\x99\xAD\xE2\x99\xAD\xE2\x99\xAD\" has too many accidentals"},
      {"D##b##m", "pitch name \"D##b##m\" has too many accidentals"},
      {"\"C", "pitch name \"\\\"C\" must start with A-G"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseSpelled(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(ParseSpelled, LongRunsOfSignsAreRefusedNotOverflowed) {
  std::string sharps = "C" + std::string(200000, '#');
  auto r = ParseSpelled(sharps);
  ASSERT_FALSE(r.has_value());
  // Only the ending is compared, which leaves open how such a long text is quoted.
  EXPECT_TRUE(r.error().message().ends_with("\" has too many accidentals"));

  // Many signs that cancel out are still one natural name.
  std::string mixed = "E";
  // Each round adds four bytes and a net accidental of zero, so the limit of two must not be
  // applied to the number of signs.
  for (int i = 0; i < 100000; ++i) mixed += "#\xE2\x99\xAD";
  r = ParseSpelled(mixed);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->pitch, (Spelled{2, 0}));
  EXPECT_EQ(r->bytes, mixed.size());
}

TEST(Spelled, StringIsCanonicalAscii) {
  struct Case {
    Spelled s;
    std::string want;
  };
  // Six sharps and five flats cannot come from ParseSpelled, but transpose can return them, so
  // String has to write them out in full.
  const Case cases[] = {{{6, -1}, "Bb"}, {{3, 2}, "F##"}, {{2, 0}, "E"}, {{0, 6}, "C######"}, {{0, -5}, "Cbbbbb"}};
  for (const auto& c : cases) EXPECT_EQ(c.s.String(), c.want);

  // Unicode signs come back as ASCII.
  for (auto [in, want] : {std::pair<std::string, std::string>{"B\xE2\x99\xAD", "Bb"},
                          {"C\xE2\x99\xAF\xE2\x99\xAF", "C##"},
                          {"G#\xE2\x99\xAD", "G"}}) {
    auto r = ParseSpelled(in);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->pitch.String(), want) << in;
  }
}

TEST(Spelled, PitchClass) {
  struct Case {
    std::string name;
    int64_t want;
  };
  // Signs may carry a pitch across the octave: Cb is 0 - 1, which wraps to 11, and B# is 11 + 1,
  // which wraps to 0.
  const Case cases[] = {{"C", 0},  {"Cb", 11}, {"B#", 0},  {"E#", 5},   {"Fb", 4},  {"Dbb", 0},
                        {"B##", 1}, {"G#", 8},  {"Ab", 8},  {"A", 9},    {"Bb", 10}, {"Cbb", 10}};
  for (const auto& c : cases) {
    auto r = ParseSpelled(c.name);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->pitch.PC(), c.want) << c.name;
  }
  // Accidentals far outside any parsed name still give a pitch class.
  EXPECT_EQ((Spelled{0, kMax}).PC(), 7);
  // B is 11 and kMin wraps to 4, so the sum 15 wraps to 3.
  EXPECT_EQ((Spelled{6, kMin}).PC(), 3);
}

TEST(PCName, SharpOrFlatName) {
  struct Case {
    int64_t pc;
    bool flats;
    std::string want;
  };
  // The number is wrapped before the lookup: 13 becomes 1 and -2 becomes 10. Natural notes read
  // the same with either flag.
  const Case cases[] = {{13, false, "C#"}, {-2, true, "Bb"}, {4, false, "E"}, {4, true, "E"},
                        {1, true, "Db"},   {6, false, "F#"}, {6, true, "Gb"}, {8, true, "Ab"},
                        {3, false, "D#"},  {11, true, "B"},  {kMin, false, "E"}};
  for (const auto& c : cases) EXPECT_EQ(PCName(c.pc, c.flats), c.want) << c.pc;
}

TEST(NoteName, OctaveByFloor) {
  struct Case {
    int64_t pitch;
    bool flats;
    std::string want;
  };
  // Negative pitches tell floor from truncation: -1 / 12 truncates to 0 and would give B-1, while
  // floor gives -1 and so B-2.
  const Case cases[] = {
      {60, false, "C4"}, {61, true, "Db4"},  {61, false, "C#4"}, {69, false, "A4"},   {0, false, "C-1"},
      {127, false, "G9"}, {28, false, "E1"}, {-1, false, "B-2"}, {-12, false, "C-2"}, {-13, true, "B-3"},
      {11, false, "B-1"}, {kMin, false, "E-768614336404564652"}, {kMax, false, "G768614336404564649"},
  };
  for (const auto& c : cases) EXPECT_EQ(NoteName(c.pitch, c.flats), c.want) << c.pitch;
}

TEST(Spelled, Transpose) {
  struct Case {
    std::string from;
    int64_t steps, semis;
    Spelled want;
  };
  // The steps alone choose the letter, and the accidental makes up the semitones. E up 6 letters
  // is D; 4 + 11 wraps to 3, one above D's 2, hence D#. In the last row kMin is 6 modulo 7 and 4
  // modulo 12, so the letter is B and 4 - 11 = -7 becomes +5.
  const Case cases[] = {
      {"E", 6, 11, {1, 1}},    // D#
      {"F#", 6, 11, {2, 1}},   // E#
      {"Gb", 3, 5, {0, -1}},   // Cb
      {"C", 0, 6, {0, 6}},     // six sharps: the top of the range
      {"C", 0, 7, {0, -5}},    // five flats rather than seven sharps
      {"C", -1, -1, {6, 0}},   // down to B
      {"D", -7, -12, {1, 0}},
      {"G#", 6, 11, {3, 2}},   // F##
      {"Bb", 2, 3, {1, -1}},   // Db
      {"C", 7000000000001, 2, {1, 0}},
      {"C", kMin, kMin, {6, 5}},  // six letters and four semitones up: B#####
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    auto r = ParseSpelled(c.from);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->pitch.transpose(c.steps, c.semis), c.want) << r->pitch.transpose(c.steps, c.semis).String();
  }
}

}  // namespace
}  // namespace marbulon::theory
