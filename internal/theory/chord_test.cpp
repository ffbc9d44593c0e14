/*
 * Checks chord reading by running symbols through ParseChord and comparing root, quality, tones,
 * bass and name with values written out here. Two tables hold the expected vocabulary: one lists
 * the canonical qualities with their tones, the other maps aliases onto those names, so an alias
 * finds its tones by way of its canonical name. MustChord is the path for symbols that should be
 * accepted, while tests of refusals call ParseChord themselves and compare the whole error text.
 * Several tests feed a chord's Name back into the parser, which requires names to be readable
 * symbols. The last tests use very long and random texts, where the outcome matters more than the
 * exact chord.
 */
#include "internal/theory/chord.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace marbulon::theory {
namespace {

using Tones = std::vector<Interval>;

// A refusal is recorded as a non-fatal failure and an empty Chord comes back, so the calling test
// goes on and may report further mismatches. The error is read only when there is no value, since
// calling error() on a successful result is undefined.
Chord MustChord(const std::string& symbol) {
  auto c = ParseChord(symbol);
  EXPECT_TRUE(c.has_value()) << symbol << ": " << (c ? "" : c.error().message());
  return c ? *c : Chord{};
}

// Every quality a symbol may name, with its tones as semitones:degree.
struct QualityCase {
  // The canonical spelling, appended directly to a root to form a symbol.
  std::string quality;
  // Compared as a vector, so the order of the tones counts as well as their values.
  Tones tones;
};
// The degree is kept apart from the semitones because the same distance can play different parts:
// 9 semitones is the sixth in "6" but the seventh in "dim7". Tones above the octave are not
// reduced, so the ninth is 14 rather than 2, and the raised eleventh is 18 where a lowered fifth
// is 6.
const QualityCase kQualityTable[] = {
    {"", {{0, 1}, {4, 3}, {7, 5}}},
    {"m", {{0, 1}, {3, 3}, {7, 5}}},
    {"dim", {{0, 1}, {3, 3}, {6, 5}}},
    {"aug", {{0, 1}, {4, 3}, {8, 5}}},
    {"sus2", {{0, 1}, {2, 2}, {7, 5}}},
    {"sus4", {{0, 1}, {5, 4}, {7, 5}}},
    {"5", {{0, 1}, {7, 5}}},
    {"6", {{0, 1}, {4, 3}, {7, 5}, {9, 6}}},
    {"m6", {{0, 1}, {3, 3}, {7, 5}, {9, 6}}},
    {"6/9", {{0, 1}, {4, 3}, {7, 5}, {9, 6}, {14, 9}}},
    {"7", {{0, 1}, {4, 3}, {7, 5}, {10, 7}}},
    {"maj7", {{0, 1}, {4, 3}, {7, 5}, {11, 7}}},
    {"m7", {{0, 1}, {3, 3}, {7, 5}, {10, 7}}},
    {"mmaj7", {{0, 1}, {3, 3}, {7, 5}, {11, 7}}},
    {"dim7", {{0, 1}, {3, 3}, {6, 5}, {9, 7}}},
    {"m7b5", {{0, 1}, {3, 3}, {6, 5}, {10, 7}}},
    {"7sus4", {{0, 1}, {5, 4}, {7, 5}, {10, 7}}},
    {"aug7", {{0, 1}, {4, 3}, {8, 5}, {10, 7}}},
    {"7b5", {{0, 1}, {4, 3}, {6, 5}, {10, 7}}},
    {"9", {{0, 1}, {4, 3}, {7, 5}, {10, 7}, {14, 9}}},
    {"maj9", {{0, 1}, {4, 3}, {7, 5}, {11, 7}, {14, 9}}},
    {"m9", {{0, 1}, {3, 3}, {7, 5}, {10, 7}, {14, 9}}},
    {"add9", {{0, 1}, {4, 3}, {7, 5}, {14, 9}}},
    {"madd9", {{0, 1}, {3, 3}, {7, 5}, {14, 9}}},
    {"9sus4", {{0, 1}, {5, 4}, {7, 5}, {10, 7}, {14, 9}}},
    {"7b9", {{0, 1}, {4, 3}, {7, 5}, {10, 7}, {13, 9}}},
    {"7#9", {{0, 1}, {4, 3}, {7, 5}, {10, 7}, {15, 9}}},
    {"7#11", {{0, 1}, {4, 3}, {7, 5}, {10, 7}, {18, 11}}},
    {"11", {{0, 1}, {4, 3}, {7, 5}, {10, 7}, {14, 9}, {17, 11}}},
    {"m11", {{0, 1}, {3, 3}, {7, 5}, {10, 7}, {14, 9}, {17, 11}}},
    {"13", {{0, 1}, {4, 3}, {7, 5}, {10, 7}, {14, 9}, {21, 13}}},
    {"maj13", {{0, 1}, {4, 3}, {7, 5}, {11, 7}, {14, 9}, {21, 13}}},
    {"m13", {{0, 1}, {3, 3}, {7, 5}, {10, 7}, {14, 9}, {21, 13}}},
};

// Aliases with the canonical quality they stand for. The signs are written
// as their UTF-8 bytes: ° is C2 B0, ø is C3 B8, Δ is CE 94.
struct AliasCase {
  // The canonical side must match a row of kQualityTable exactly, or TonesOf reports a failure.
  std::string alias, canonical;
};
// Literals such as "\xCE\x94" "7" are split on purpose: a hex escape takes in as many hex digits
// as follow it, so a 7 or 9 written in the same literal would become part of the last byte's
// escape.
const AliasCase kAliasTable[] = {
    {"M", ""},           {"maj", ""},          {"major", ""},         {"-", "m"},
    {"mi", "m"},         {"min", "m"},         {"o", "dim"},          {"\xC2\xB0", "dim"},
    {"+", "aug"},        {"2", "sus2"},        {"sus", "sus4"},       {"69", "6/9"},
    {"-6", "m6"},        {"min6", "m6"},       {"M7", "maj7"},        {"^7", "maj7"},
    {"\xCE\x94", "maj7"}, {"\xCE\x94" "7", "maj7"}, {"ma7", "maj7"},   {"Maj7", "maj7"},
    {"-7", "m7"},        {"mi7", "m7"},        {"min7", "m7"},        {"mM7", "mmaj7"},
    {"m^7", "mmaj7"},    {"-maj7", "mmaj7"},   {"m(maj7)", "mmaj7"},  {"minmaj7", "mmaj7"},
    {"o7", "dim7"},      {"\xC2\xB0" "7", "dim7"}, {"\xC3\xB8", "m7b5"}, {"\xC3\xB8" "7", "m7b5"},
    {"-7b5", "m7b5"},    {"m7(b5)", "m7b5"},   {"min7b5", "m7b5"},    {"7sus", "7sus4"},
    {"sus7", "7sus4"},   {"+7", "aug7"},       {"7#5", "aug7"},       {"7+5", "aug7"},
    {"M9", "maj9"},      {"\xCE\x94" "9", "maj9"}, {"Maj9", "maj9"},  {"-9", "m9"},
    {"min9", "m9"},      {"add2", "add9"},     {"-add9", "madd9"},    {"madd2", "madd9"},
    {"m(add9)", "madd9"}, {"-11", "m11"},      {"min11", "m11"},      {"M13", "maj13"},
    {"Maj13", "maj13"},  {"-13", "m13"},       {"min13", "m13"},
};

// Returns a reference into the table, so callers get the expected tones without a copy.
const Tones& TonesOf(const std::string& quality) {
  for (const auto& q : kQualityTable)
    if (q.quality == quality) return q.tones;
  // Records a failure without leaving the function, so a typing slip in a test table shows up by
  // name.
  ADD_FAILURE() << "no quality " << quality;
  // Static, so the reference returned for an unknown quality stays valid after the call.
  static const Tones none;
  return none;
}

TEST(ParseChord, EveryQualityReadsAndNamesItself) {
  for (const auto& q : kQualityTable) {
    // The last two roots carry the flat and sharp signs as three UTF-8 bytes, so the parser must
    // find where the quality begins without assuming one-byte accidentals.
    for (std::string root : {"C", "F#", "Bb", "E\xE2\x99\xAD", "G\xE2\x99\xAF"}) {
      const std::string symbol = root + q.quality;
      SCOPED_TRACE(symbol);
      const Chord c = MustChord(symbol);
      EXPECT_EQ(c.Quality, q.quality);
      EXPECT_EQ(c.Intervals, q.tones);
      EXPECT_FALSE(c.Bass.has_value());
      EXPECT_FALSE(c.NoChord);
      EXPECT_EQ(c.Symbol, symbol);
      // The expected name is built from the root's own ASCII spelling: E♭ followed by m7 has to be
      // named Ebm7, while Symbol keeps the sign as it was typed.
      const std::string name = c.Root.String() + q.quality;
      EXPECT_EQ(c.Name(), name);
      // The name reads back as the same chord.
      const Chord again = MustChord(name);
      // Symbol is left out of this comparison because the second chord was read from the name,
      // which differs from the first text when the root used a sign.
      EXPECT_EQ(again.Root, c.Root);
      EXPECT_EQ(again.Quality, c.Quality);
      EXPECT_EQ(again.Name(), name);
    }
  }
}

TEST(ParseChord, EveryAliasGivesItsCanonicalQuality) {
  for (const auto& a : kAliasTable) {
    // The lookup is tested on its own before it is tested through the parser, so a wrong mapping
    // can be told from a wrong split between root and quality.
    EXPECT_EQ(canonicalQuality(a.alias), a.canonical) << a.alias;
    for (std::string root : {"C", "Ab", "D\xE2\x99\xAF"}) {
      const std::string symbol = root + a.alias;
      SCOPED_TRACE(symbol);
      const Chord c = MustChord(symbol);
      EXPECT_EQ(c.Quality, a.canonical);
      // An alias has no tones of its own; they are taken from the canonical row, so "C-7" must
      // give the same intervals as "Cm7".
      EXPECT_EQ(c.Intervals, TonesOf(a.canonical));
      EXPECT_EQ(c.Symbol, symbol);
      EXPECT_EQ(c.Name(), c.Root.String() + a.canonical);
      const Chord again = MustChord(c.Name());
      EXPECT_EQ(again.Quality, a.canonical);
      // Naming must settle after one pass: the name of a chord read from a name is that same name.
      EXPECT_EQ(again.Name(), c.Name());
    }
  }
}

TEST(ParseChord, AliasesAreMatchedByteForByte) {
  // Canonical names pass through; look-alike signs and other letter cases
  // are not aliases.
  struct Case {
    // Here quality is the text expected in the error, exactly as it stands after the root, not a
    // canonical name.
    std::string symbol, quality;
  };
  const Case cases[] = {
      {"C\xE2\x88\x86" "7", "\xE2\x88\x86" "7"},  // ∆ U+2206 INCREMENT, not Δ
      {"C\xC2\xBA", "\xC2\xBA"},                   // º U+00BA, not °
      {"C\xC3\x98", "\xC3\x98"},                   // Ø U+00D8, not ø
      {"C\xE2\x97\x8B", "\xE2\x97\x8B"},           // ○
      {"CMAJ7", "MAJ7"},
      {"CMin7", "Min7"},
      {"CMI", "MI"},
  };
  for (const auto& c : cases) {
    auto r = ParseChord(c.symbol);
    // Fatal, because the next line reads the error, which exists only when parsing failed.
    ASSERT_FALSE(r.has_value()) << c.symbol;
    EXPECT_EQ(r.error().message(), "chord \"" + c.symbol + "\": unknown quality \"" + c.quality + "\"");
  }
  // Canonical names must map to themselves, so normalising a quality twice gives the same result
  // as doing it once.
  for (const auto& q : kQualityTable) EXPECT_EQ(canonicalQuality(q.quality), q.quality);
  // Text outside both tables is handed back rather than refused; turning down an unknown quality
  // is left to ParseChord.
  EXPECT_EQ(canonicalQuality("add11"), "add11");
}

TEST(ParseChord, RootsSlashesAndNames) {
  struct Case {
    std::string symbol;
    // Written as letter and accidentals, with letters counted from C as 0: {6, -1} is B flat and
    // {3, 1} is F sharp.
    Spelled root;
    std::string quality;
    // std::nullopt means that no slash bass was found, which differs from a bass of C natural, {0,
    // 0}.
    std::optional<Spelled> bass;
    std::string name;
  };
  // A slash begins a bass only if a whole pitch name follows. In "C6/9" the 9 is no pitch, so the
  // slash stays in the quality; in "C6/9/E" only the last slash splits off a bass. Accidentals
  // after the root letter are taken by the root first, so "Cb5" is C flat with quality "5", not C
  // with a lowered fifth.
  const Case cases[] = {
      {"C/E", {0, 0}, "", Spelled{2, 0}, "C/E"},
      {"C6/9", {0, 0}, "6/9", std::nullopt, "C6/9"},
      {"C6/9/E", {0, 0}, "6/9", Spelled{2, 0}, "C6/9/E"},
      {"C69/E", {0, 0}, "6/9", Spelled{2, 0}, "C6/9/E"},
      {"Bb-7/Ab", {6, -1}, "m7", Spelled{5, -1}, "Bbm7/Ab"},
      {"C/B\xE2\x99\xAD", {0, 0}, "", Spelled{6, -1}, "C/Bb"},
      {"Am7/G#", {5, 0}, "m7", Spelled{4, 1}, "Am7/G#"},
      {"C/Ebb", {0, 0}, "", Spelled{2, -2}, "C/Ebb"},
      {"D/F##", {1, 0}, "", Spelled{3, 2}, "D/F##"},
      {"C\xCE\x94" "7", {0, 0}, "maj7", std::nullopt, "Cmaj7"},
      {"Cmin7", {0, 0}, "m7", std::nullopt, "Cm7"},
      {"CM", {0, 0}, "", std::nullopt, "C"},
      {"Cb5", {0, -1}, "5", std::nullopt, "Cb5"},
      {"Bbm", {6, -1}, "m", std::nullopt, "Bbm"},
      {"B\xE2\x99\xADm7", {6, -1}, "m7", std::nullopt, "Bbm7"},
      {"F\xE2\x99\xAF\xC3\xB8", {3, 1}, "m7b5", std::nullopt, "F#m7b5"},
      {"E\xE2\x99\xAD\xCE\x94" "9", {2, -1}, "maj9", std::nullopt, "Ebmaj9"},
      {"G\xC2\xB0" "7/D\xE2\x99\xAD", {4, 0}, "dim7", Spelled{1, -1}, "Gdim7/Db"},
      {"Cø", {0, 0}, "m7b5", std::nullopt, "Cm7b5"},
      {"Cm7b5", {0, 0}, "m7b5", std::nullopt, "Cm7b5"},
      {"C7sus", {0, 0}, "7sus4", std::nullopt, "C7sus4"},
      {"Csus7", {0, 0}, "7sus4", std::nullopt, "C7sus4"},
      {"Csus", {0, 0}, "sus4", std::nullopt, "Csus4"},
      {"C2", {0, 0}, "sus2", std::nullopt, "Csus2"},
      {"Cm(maj7)/B", {0, 0}, "mmaj7", Spelled{6, 0}, "Cmmaj7/B"},
      {"Cm7(b5)", {0, 0}, "m7b5", std::nullopt, "Cm7b5"},
      {"C##7", {0, 2}, "7", std::nullopt, "C##7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    const Chord ch = MustChord(c.symbol);
    EXPECT_EQ(ch.Root, c.root);
    EXPECT_EQ(ch.Quality, c.quality);
    EXPECT_EQ(ch.Bass, c.bass);
    EXPECT_EQ(ch.Name(), c.name);
    // Tones are looked up by the expected quality, so a bass such as the B in "Cm(maj7)/B" must
    // leave Intervals unchanged.
    EXPECT_EQ(ch.Intervals, TonesOf(c.quality));
  }
}

TEST(ParseChord, TrimsWhiteSpace) {
  struct Case {
    std::string symbol, trimmed;
  };
  // The sets of blanks go beyond ASCII and include multi-byte characters, so trimming has to work
  // on whole code points at both ends. The literals are split where a letter such as E or F would
  // otherwise be read as another hex digit.
  const Case cases[] = {
      {" Am7 ", "Am7"},
      {"\tAm7\r\n", "Am7"},
      {"\v\fG/B  ", "G/B"},
      {"\xC2\xA0" "Dm\xE3\x80\x80", "Dm"},           // no-break space, ideographic space
      {"\xE2\x80\x83" "F\xE2\x80\xA9", "F"},         // em space, paragraph separator
      {"\xC2\x85" "E7\xE2\x81\x9F", "E7"},           // next line, medium mathematical space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trimmed);
    const Chord ch = MustChord(c.symbol);
    // Symbol must hold the trimmed text.
    EXPECT_EQ(ch.Symbol, c.trimmed);
    EXPECT_EQ(ch.Name(), MustChord(c.trimmed).Name());
  }
  // A zero-width space is not white space; it is left for the quality.
  auto r = ParseChord("C\xE2\x80\x8B");
  // Without this stop a wrongly accepted symbol would lead to reading an error that is not there.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "chord \"C\\u200b\": unknown quality \"\\u200b\"");
}

TEST(ParseChord, NoChord) {
  // The last form has blanks around it, which shows that trimming comes before the comparison with
  // the no-chord texts.
  for (std::string s : {"NC", "N.C", "N.C.", "  N.C.\t"}) {
    SCOPED_TRACE(s);
    const Chord c = MustChord(s);
    EXPECT_TRUE(c.NoChord);
    EXPECT_EQ(c.Name(), "N.C.");
    // The root is the default C natural, a filler that must not be taken for a real root; NoChord
    // is what tells the two apart.
    EXPECT_EQ(c.Root, Spelled{});
    EXPECT_EQ(c.Quality, "");
    EXPECT_TRUE(c.Intervals.empty());
    EXPECT_FALSE(c.Bass.has_value());
    EXPECT_TRUE(c.PitchClasses().empty());
    // BassPC and FifthPC still answer from the filler root: 0 for C, and 0 + 7 = 7 because there
    // is no degree-5 tone to use.
    EXPECT_EQ(c.BassPC(), 0);
    EXPECT_EQ(c.FifthPC(), 7);
    // Pitch class 0 is refused too, although BassPC returns it, so membership cannot be derived
    // from BassPC alone.
    for (int64_t p = 0; p < 12; ++p) EXPECT_FALSE(c.HasPC(p));
  }
  // Symbol keeps the spelling that was read, while Name gives one form for all of them.
  EXPECT_EQ(MustChord(" NC ").Symbol, "NC");
  EXPECT_EQ(MustChord("N.C").Symbol, "N.C");
}

TEST(ParseChord, Refusals) {
  struct Case {
    // An empty want marks a symbol that must be accepted; an empty inner means the error must wrap
    // nothing.
    std::string symbol, want, inner;  // inner: the wrapped error's text, if any
  };
  // The outer message quotes the symbol as given, blanks included, while the inner one quotes the
  // trimmed text, as the " nc " row shows. A slash whose tail is not a good pitch name goes to the
  // quality whole, hence "/E###". In "C/E/G" the last slash yields the bass G and leaves "/E" as
  // the unknown quality.
  const Case cases[] = {
      {"nc", "chord \"nc\": pitch name \"nc\" must start with A-G", "pitch name \"nc\" must start with A-G"},
      {" nc ", "chord \" nc \": pitch name \"nc\" must start with A-G", "pitch name \"nc\" must start with A-G"},
      {"N.C..", "chord \"N.C..\": pitch name \"N.C..\" must start with A-G", "pitch name \"N.C..\" must start with A-G"},
      {"NC7", "chord \"NC7\": pitch name \"NC7\" must start with A-G", "pitch name \"NC7\" must start with A-G"},
      {"H7", "chord \"H7\": pitch name \"H7\" must start with A-G", "pitch name \"H7\" must start with A-G"},
      {"", "chord \"\": empty pitch name", "empty pitch name"},
      {"   ", "chord \"   \": empty pitch name", "empty pitch name"},
      {"C###", "chord \"C###\": pitch name \"C###\" has too many accidentals",
       "pitch name \"C###\" has too many accidentals"},
      {"\xFF" "C", "chord \"\\xffC\": pitch name \"\\xffC\" must start with A-G",
       "pitch name \"\\xffC\" must start with A-G"},
      {"C/X", "chord \"C/X\": unknown quality \"/X\"", ""},
      {"C/", "chord \"C/\": unknown quality \"/\"", ""},
      {"C/e", "chord \"C/e\": unknown quality \"/e\"", ""},
      {"C/E###", "chord \"C/E###\": unknown quality \"/E###\"", ""},
      {"C/E/G", "chord \"C/E/G\": unknown quality \"/E\"", ""},
      {"C/E ", "", ""},  // trailing blank is trimmed: a good chord
      {"C/ E", "chord \"C/ E\": unknown quality \"/ E\"", ""},
      {"Cadd11", "chord \"Cadd11\": unknown quality \"add11\"", ""},
      {"C maj7", "chord \"C maj7\": unknown quality \" maj7\"", ""},
      {" Cxyz ", "chord \" Cxyz \": unknown quality \"xyz\"", ""},
      {"C\"", "chord \"C\\\"\": unknown quality \"\\\"\"", ""},
      {"Cm7\n9", "chord \"Cm7\\n9\": unknown quality \"m7\\n9\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    auto r = ParseChord(c.symbol);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value());
      // Moves on before the checks below, which need an error to read.
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
    if (!c.inner.empty()) {
      // The root's own error stays reachable inside the chord's.
      ASSERT_EQ(r.error().wrapped().size(), 1u);
      EXPECT_EQ(r.error().wrapped()[0].message(), c.inner);
    } else {
      // An unknown quality is the chord reader's own error, so there is no cause to wrap.
      EXPECT_TRUE(r.error().wrapped().empty());
    }
  }
}

TEST(Chord, PitchClassesAndMembership) {
  struct Case {
    std::string symbol;
    // Listed in the order of the chord's tones, not sorted: G13 adds 0, 4, 7, 10, 14 and 21 to 7,
    // giving 7, 11, 2, 5, 9, 4 after reduction by 12.
    std::vector<int64_t> pcs;
    // The fifth follows an altered tone when there is one: C7b5 gives 6 and Caug gives 8, not 7.
    int64_t fifth, bass;
  };
  const Case cases[] = {
      {"C", {0, 4, 7}, 7, 0},
      {"D7", {2, 6, 9, 0}, 9, 2},
      {"Bbm7", {10, 1, 5, 8}, 5, 10},
      {"C7b5", {0, 4, 6, 10}, 6, 0},
      {"Caug", {0, 4, 8}, 8, 0},
      {"C5", {0, 7}, 7, 0},
      {"Cm7b5", {0, 3, 6, 10}, 6, 0},
      {"Csus2", {0, 2, 7}, 7, 0},
      {"G13", {7, 11, 2, 5, 9, 4}, 2, 7},
      {"F#/A#", {6, 10, 1}, 1, 10},
      {"C/Bb", {0, 4, 7}, 7, 10},
      {"B7#9/D#", {11, 3, 6, 9, 2}, 6, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    const Chord ch = MustChord(c.symbol);
    // The slash bass is not added to this list, so C/Bb still gives 0, 4, 7; HasPC below does
    // count it.
    EXPECT_EQ(ch.PitchClasses(), c.pcs);
    EXPECT_EQ(ch.FifthPC(), c.fifth);
    EXPECT_EQ(ch.BassPC(), c.bass);
  }

  struct Member {
    std::string symbol;
    int64_t pitch;
    bool want;
  };
  // Pitches are reduced to a class before the comparison, so 70 and -2 both count as the bass 10
  // of C/Bb. The two extreme values must reduce without overflow: INT64_MIN falls on class 4 and
  // INT64_MAX on class 7, both in C. G13 lacks class 0 because its table row has no eleventh.
  const Member members[] = {
      {"C/Bb", 10, true}, {"C/Bb", 0, true},  {"C/Bb", 4, true},   {"C/Bb", 7, true},
      {"C/Bb", 11, false}, {"C/Bb", 70, true}, {"C/Bb", -2, true}, {"C/Bb", 1, false},
      {"C", 64, true},     {"C", 65, false},    {"C", INT64_MIN, true}, {"C", INT64_MAX, true},
      {"G13", 4, true},    {"G13", 0, false},
  };
  for (const auto& m : members) EXPECT_EQ(MustChord(m.symbol).HasPC(m.pitch), m.want) << m.symbol << " " << m.pitch;
}

TEST(ParseChord, LongInputsEndQuickly) {
  // Long texts of every shape reach an answer in time linear in their length.
  struct Case {
    std::string symbol;
    bool ok;
  };
  // About a million blanks; placed on both sides of Am7 they make trimming do nearly all the work.
  const std::string big(1 << 20, ' ');
  // The limit on accidentals applies to their sum, not their number. In the last row half a
  // million sharps and as many flats cancel to 0, so the text reads as Cm7 and is accepted, while
  // the row of sharps alone is refused.
  const Case cases[] = {
      {"C" + std::string(1 << 20, '#'), false},
      {"C" + std::string(1 << 20, '/'), false},
      {big + "Am7" + big, true},
      {big, false},
      {std::string(1 << 20, 'C'), false},
      {"C/" + std::string(1 << 20, 'b'), false},
      {"C" + std::string(1 << 19, '#') + std::string(1 << 19, 'b') + "m7", true},
  };
  for (const auto& c : cases) {
    auto r = ParseChord(c.symbol);
    // Only the first 20 bytes are printed, since a failure would otherwise dump a megabyte of
    // text.
    EXPECT_EQ(r.has_value(), c.ok) << c.symbol.substr(0, 20);
    if (!r) {
      EXPECT_TRUE(r.error().message().starts_with("chord \""));
    }
  }
}

TEST(ParseChord, AnyTextEitherFailsOrNamesAChordThatReadsBack) {
  // Random texts built from the pieces symbols are made of (and from bytes
  // that are not UTF-8): no crash, and every accepted symbol's name reads
  // back to the same chord.
  const std::vector<std::string> pieces = {
      "C", "D", "E", "F", "G", "A", "B", "H", "c", "#", "b", "\xE2\x99\xAF", "\xE2\x99\xAD", "/", "m", "M", "7",
      "9", "6", "maj", "min", "sus", "add", "dim", "aug", "+", "-", "^", "(", ")", "\xC2\xB0", "\xC3\xB8",
      "\xCE\x94", " ", "\t", "N", ".", "\xFF", "\xE2", "\xC2\xA0", "2", "4", "5", "11", "13", "o"};
  // A fixed seed makes the run repeatable. The engine's output is laid down by the standard and is
  // reduced with % below, so the same texts come up with any standard library.
  std::mt19937 rng(12345);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    // Between 0 and 7 pieces; with 0 the parser gets an empty text.
    const int n = static_cast<int>(rng() % 8);
    for (int k = 0; k < n; ++k) s += pieces[rng() % pieces.size()];
    auto r = ParseChord(s);
    if (!r) {
      EXPECT_TRUE(r.error().message().starts_with("chord ")) << s;
      continue;
    }
    ++accepted;
    // Goes through MustChord, so a name that cannot be read is itself reported as a failure.
    const Chord again = MustChord(r->Name());
    EXPECT_EQ(again.Root, r->Root) << s;
    EXPECT_EQ(again.Quality, r->Quality) << s;
    // Bass is compared as an optional, so losing a bass on the way back fails just as a changed
    // one does.
    EXPECT_EQ(again.Bass, r->Bass) << s;
    EXPECT_EQ(again.NoChord, r->NoChord) << s;
    EXPECT_EQ(again.Name(), r->Name()) << s;
  }
  // Without a lower bound the loop could pass while refusing nearly everything, and the round trip
  // would go untested.
  EXPECT_GT(accepted, 100);  // the pieces do make chords
}

}  // namespace
}  // namespace marbulon::theory
