/*
 * Checks keys from parsing to spelling against scales and signatures written out by hand. Most
 * tests build their key with MustKey, but keys with an unknown mode are constructed directly
 * because ParseKey would refuse them. Scales are compared both as spelled notes and as pitch
 * classes, since notes such as E# and F differ only in the first form. The last test combines the
 * parts, requiring Spell, InScale, ScaleNotes and PrefersFlats to agree with one another over many
 * keys.
 */
#include "internal/theory/key.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace marbulon::theory {
namespace {

// On failure the test goes on with a default Key, so later mismatches in the same test may only be
// consequences of the reported parse error.
Key MustKey(const std::string& tonic, const std::string& mode) {
  auto k = ParseKey(tonic, mode);
  EXPECT_TRUE(k.has_value()) << tonic << " " << mode << ": " << (k ? "" : k.error().message());
  return k ? *k : Key{};
}

// Joins the notes with single blanks, so a whole scale can be compared and printed as one string.
std::string Join(const std::array<Spelled, 7>& notes) {
  std::string out;
  for (const auto& n : notes) out += (out.empty() ? "" : " ") + n.String();
  return out;
}

TEST(ParseKey, ReadsTonicAndKeepsModeText) {
  struct Case {
    std::string tonic, mode, want;
  };
  // The mode comes back as typed: "ionian" is not turned into "major", though both give the same
  // scale. The flat sign, by contrast, is rewritten as b.
  const Case cases[] = {
      {"Bb", "minor", "Bb minor"},
      {"F#", "mixolydian", "F# mixolydian"},
      {"D", "minor", "D minor"},
      {"C", "ionian", "C ionian"},
      {"A", "aeolian", "A aeolian"},
      {"E\xE2\x99\xAD", "major", "Eb major"},  // E♭
      {"G##", "locrian", "G## locrian"},
  };
  for (const auto& c : cases) EXPECT_EQ(MustKey(c.tonic, c.mode).String(), c.want);
  EXPECT_EQ(MustKey("Bb", "minor"), (Key{Spelled{6, -1}, "minor"}));
}

TEST(ParseKey, RefusesInTheOrderTonicThenWholeTonicThenMode) {
  struct Case {
    std::string tonic, mode, want;
  };
  // Rows with two faults fix the order of the checks: "bb" with "Minor" reports the pitch, and
  // "C#m" with "Minor" reports the leftover text. Blanks are not trimmed, so "C " and "major " are
  // both refused.
  const Case cases[] = {
      {"Bb", "Minor", "unknown mode \"Minor\""},
      {"C", "", "unknown mode \"\""},
      {"C", "major ", "unknown mode \"major \""},
      {"C", "blues", "unknown mode \"blues\""},
      {"bb", "minor", "pitch name \"bb\" must start with A-G"},
      {"bb", "Minor", "pitch name \"bb\" must start with A-G"},
      {"", "major", "empty pitch name"},
      {"C###", "major", "pitch name \"C###\" has too many accidentals"},
      {"C#m", "minor", "invalid tonic \"C#m\""},
      {"C#m", "Minor", "invalid tonic \"C#m\""},
      {"C ", "major", "invalid tonic \"C \""},
      {"Bbb7", "major", "invalid tonic \"Bbb7\""},
      {"C\xE2\x99", "major", "invalid tonic \"C\\xe2\\x99\""},
  };
  for (const auto& c : cases) {
    auto k = ParseKey(c.tonic, c.mode);
    // Stops here on an unexpected success, because the next line needs an error to read.
    ASSERT_FALSE(k.has_value()) << c.tonic << " " << c.mode;
    EXPECT_EQ(k.error().message(), c.want);
  }
}

TEST(Modes, DegreesAndSteps) {
  struct Case {
    std::string mode;
    int64_t degree;
    std::array<int64_t, 7> steps;
  };
  // The last three rows have degree 0 and yet the major steps, so callers must use modeDegree to
  // find out whether a mode is known.
  const Case cases[] = {
      {"major", 1, {0, 2, 4, 5, 7, 9, 11}},      {"ionian", 1, {0, 2, 4, 5, 7, 9, 11}},
      {"dorian", 2, {0, 2, 3, 5, 7, 9, 10}},     {"phrygian", 3, {0, 1, 3, 5, 7, 8, 10}},
      {"lydian", 4, {0, 2, 4, 6, 7, 9, 11}},     {"mixolydian", 5, {0, 2, 4, 5, 7, 9, 10}},
      {"minor", 6, {0, 2, 3, 5, 7, 8, 10}},      {"aeolian", 6, {0, 2, 3, 5, 7, 8, 10}},
      {"locrian", 7, {0, 1, 3, 5, 6, 8, 10}},    {"Major", 0, {0, 2, 4, 5, 7, 9, 11}},
      {"", 0, {0, 2, 4, 5, 7, 9, 11}},           {"harmonic minor", 0, {0, 2, 4, 5, 7, 9, 11}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(modeDegree(c.mode), c.degree) << c.mode;
    EXPECT_EQ(modeSteps(c.mode), c.steps) << c.mode;
    // The key is built directly, which lets the unknown modes reach Steps without passing
    // ParseKey.
    EXPECT_EQ((Key{Spelled{}, c.mode}).Steps(), c.steps) << c.mode;
  }
}

TEST(Key, ScaleNotesUseEveryLetterOnce) {
  struct Case {
    std::string tonic, mode, want;
  };
  // Keeping one note per letter can call for double accidentals or unusual names: G# major ends on
  // F##, and Db minor has Fb and Bbb where a keyboard would show E and A.
  const Case cases[] = {
      {"C", "major", "C D E F G A B"},
      {"F#", "major", "F# G# A# B C# D# E#"},
      {"Gb", "major", "Gb Ab Bb Cb Db Eb F"},
      {"G#", "major", "G# A# B# C# D# E# F##"},
      {"D", "dorian", "D E F G A B C"},
      {"Bb", "minor", "Bb C Db Eb F Gb Ab"},
      {"B", "locrian", "B C D E F G A"},
      {"Eb", "lydian", "Eb F G A Bb C D"},
      {"Db", "minor", "Db Eb Fb Gb Ab Bbb Cb"},
      {"A#", "phrygian", "A# B C# D# E# F# G#"},
  };
  for (const auto& c : cases) EXPECT_EQ(Join(MustKey(c.tonic, c.mode).ScaleNotes()), c.want);
}

TEST(Key, ScalePitchClasses) {
  struct Case {
    std::string tonic, mode;
    std::array<int64_t, 7> want;
  };
  // Values start at the tonic and wrap past 11, so they are not ascending: A minor runs 9, 11, 0.
  // Cb major starts at 11 because the flat takes C below 0.
  const Case cases[] = {
      {"A", "minor", {9, 11, 0, 2, 4, 5, 7}},
      {"F#", "major", {6, 8, 10, 11, 1, 3, 5}},
      {"Cb", "major", {11, 1, 3, 4, 6, 8, 10}},
      {"E", "phrygian", {4, 5, 7, 9, 11, 0, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(MustKey(c.tonic, c.mode).ScalePCs(), c.want) << c.tonic << " " << c.mode;
}

TEST(Key, Fifths) {
  struct Case {
    std::string tonic, mode;
    int64_t want;
    // True only for a negative signature, so keys with 0 count as preferring sharps.
    bool flats;
  };
  // The first nine rows are modes of the C major scale and must all give 0. Signatures are not
  // limited to 7: G# major is 1 + 7 = 8, and Db minor shares the signature of Fb major, -1 - 7 =
  // -8.
  const Case cases[] = {
      {"C", "major", 0, false},      {"A", "minor", 0, false},     {"D", "dorian", 0, false},
      {"E", "phrygian", 0, false},   {"F", "lydian", 0, false},    {"G", "mixolydian", 0, false},
      {"B", "locrian", 0, false},    {"C", "ionian", 0, false},    {"A", "aeolian", 0, false},
      {"F", "major", -1, true},      {"Bb", "major", -2, true},    {"E", "minor", 1, false},
      {"C#", "minor", 4, false},     {"E", "major", 4, false},     {"Bb", "minor", -5, true},
      {"F#", "major", 6, false},     {"Gb", "major", -6, true},    {"G#", "major", 8, false},
      {"Db", "minor", -8, true},     {"D", "minor", -1, true},     {"C", "dorian", -2, true},
      {"C", "lydian", 1, false},     {"C", "locrian", -5, true},   {"Fb", "major", -8, true},
  };
  for (const auto& c : cases) {
    const Key k = MustKey(c.tonic, c.mode);
    EXPECT_EQ(k.Fifths(), c.want) << k.String();
    EXPECT_EQ(k.PrefersFlats(), c.flats) << k.String();
  }
}

TEST(Key, UnknownModeActsAsMajorButKeepsItsName) {
  // ParseKey would turn down this mode, so the fallback can be reached only by filling the struct.
  const Key blues{Spelled{1, 0}, "blues"};  // D, built directly
  EXPECT_EQ(blues.String(), "D blues");
  EXPECT_EQ(blues.Fifths(), 2);
  EXPECT_EQ(Join(blues.ScaleNotes()), "D E F# G A B C#");
  EXPECT_EQ(blues.ScalePCs(), (std::array<int64_t, 7>{2, 4, 6, 7, 9, 11, 1}));
  EXPECT_TRUE(blues.InScale(66));
  EXPECT_FALSE(blues.InScale(65));
  // F is outside D major, and the signature of 2 picks the sharp names, where class 5 is plain F.
  EXPECT_EQ(blues.Spell(5).String(), "F");
}

TEST(Key, InScaleByPitchClass) {
  const Key c = MustKey("C", "major");
  struct Case {
    int64_t pitch;
    bool want;
  };
  // -11 is class 1, outside C major, and -1 is class 11, inside it. The extreme values reduce to 4
  // and 7, which are E and G.
  const Case cases[] = {{61, false}, {1, false}, {-11, false}, {72, true}, {0, true},
                        {-1, true},  {66, false}, {INT64_MIN, true}, {INT64_MAX, true}};
  for (const auto& x : cases) EXPECT_EQ(c.InScale(x.pitch), x.want) << x.pitch;
}

TEST(Key, SpellTakesTheScaleFirstThenTheSignaturesSide) {
  struct Case {
    std::string tonic, mode;
    int64_t pitch;
    std::string want;
  };
  // The scale's spelling wins even when it is the less usual one: in G# major class 7 is F##.
  // Class 9 is outside that scale and becomes plain A, and in Db minor class 10 becomes Bb while
  // class 9 is the scale's own Bbb.
  const Case cases[] = {
      {"C", "major", 1, "C#"},  {"C", "major", 10, "A#"}, {"F", "major", 1, "Db"},
      {"A", "minor", 8, "G#"},  {"D", "minor", 8, "Ab"},  {"F#", "major", 5, "E#"},
      {"Eb", "major", 6, "Gb"}, {"C", "major", 64, "E"},  {"C", "major", -1, "B"},
      {"Gb", "major", 11, "Cb"}, {"G#", "major", 7, "F##"}, {"G#", "major", 9, "A"},
      {"Db", "minor", 9, "Bbb"}, {"Db", "minor", 10, "Bb"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MustKey(c.tonic, c.mode).Spell(c.pitch).String(), c.want) << c.tonic << " " << c.mode << " " << c.pitch;
}

TEST(Key, SpellNamesEveryPitchClassInEveryKey) {
  // Includes pairs that sound alike, such as C# and Db, and double accidentals, which put the most
  // strain on the choice of spelling.
  const char* tonics[] = {"C",  "C#", "Db", "D",  "D#", "Eb", "E",  "Fb", "E#", "F",  "F#",
                          "Gb", "G",  "G#", "Ab", "A",  "A#", "Bb", "B",  "Cb", "B#", "F##", "Bbb"};
  const char* modes[] = {"major", "dorian", "phrygian", "lydian", "mixolydian", "minor", "locrian"};
  for (const char* t : tonics)
    for (const char* m : modes) {
      const Key k = MustKey(t, m);
      const auto scale = k.ScaleNotes();
      for (int64_t pc = 0; pc < 12; ++pc) {
        const Spelled s = k.Spell(pc);
        // Whatever name is chosen, it must sound as the class that was asked for.
        EXPECT_EQ(s.PC(), pc) << k.String() << " " << pc;
        bool inScale = false;
        // Compares letter and accidental, not sound, so an E# answered as F would count as outside
        // the scale and clash with InScale below.
        for (const auto& n : scale) inScale = inScale || n == s;
        EXPECT_EQ(inScale, k.InScale(pc)) << k.String() << " " << pc;
        // Outside the scale: the plain name on the side of the signature.
        if (!inScale) {
          EXPECT_TRUE(k.PrefersFlats() ? (s.Acc == 0 || s.Acc == -1) : (s.Acc == 0 || s.Acc == 1))
              << k.String() << " " << pc;
        }
      }
    }
}

}  // namespace
}  // namespace marbulon::theory
