#include "internal/base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace marbulon::base {
namespace {

TEST(DecodeRune, ValidAndInvalidSequences) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t width;
  };
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\xC3\xA9x", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xEF\xBF\xBD", 0xFFFD, 3},
      {"\x80", kRuneError, 1},          // lone continuation
      {"\xC3", kRuneError, 1},          // truncated
      {"\xE2\x82", kRuneError, 1},
      {"\xC3(", kRuneError, 1},         // bad continuation
      {"\xC0\x80", kRuneError, 1},      // overlong NUL
      {"\xE0\x80\xAF", kRuneError, 1},  // overlong slash
      {"\xED\xA0\x80", kRuneError, 1},  // surrogate
      {"\xF4\x90\x80\x80", kRuneError, 1},  // past U+10FFFF
      {"\xFF", kRuneError, 1},
  };
  for (const auto& c : cases) {
    const DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(d.width, c.width) << testing::PrintToString(c.in);
  }
}

TEST(UTF8, ValidationRepairAndCounting) {
  struct Case {
    std::string in;
    bool valid;
    std::string to_valid;  // runs of bad bytes become one U+FFFD
    std::string repaired;  // every bad byte becomes U+FFFD
    size_t runes;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", true, "", "", 0},
      {"abc", true, "abc", "abc", 3},
      {"h\xC3\xA9llo", true, "h\xC3\xA9llo", "h\xC3\xA9llo", 5},
      {"a\xFF" "b", false, "a" + R + "b", "a" + R + "b", 3},
      {"a\xFF\xFE" "b", false, "a" + R + "b", "a" + R + R + "b", 4},
      {"\xED\xA0\x80", false, R, R + R + R, 3},
      {"\xE2\x82", false, R, R + R, 2},
      {"\xF0\x9F\x98\x80\xC3", false, "\xF0\x9F\x98\x80" + R, "\xF0\x9F\x98\x80" + R, 2},
  };
  for (const auto& c : cases) {
    const auto name = testing::PrintToString(c.in);
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << name;
    EXPECT_EQ(ToValidUTF8(c.in), c.to_valid) << name;
    EXPECT_EQ(RepairUTF8(c.in), c.repaired) << name;
    EXPECT_EQ(RuneCount(c.in), c.runes) << name;
    EXPECT_TRUE(ValidUTF8(RepairUTF8(c.in))) << name;
  }
  EXPECT_EQ(ToValidUTF8("a\xFF\xFE" "b", "?"), "a?b");
}

TEST(AppendRune, EncodesAndReplacesImpossibleValues) {
  std::string s;
  for (char32_t r : {char32_t{'A'}, char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}, char32_t{0xD800},
                     char32_t{0x110000}})
    AppendRune(s, r);
  EXPECT_EQ(s, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n\v\f\r x y \r\n", "x y"},
      {"\xC2\xA0name\xE3\x80\x80", "name"},          // no-break and ideographic space
      {"\xE2\x80\x83" "a" "\xE2\x80\xA8", "a"},       // em space, line separator
      {"\xC2\x85" "a" "\xE1\x9A\x80", "a"},           // NEL, ogham space mark
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},       // zero-width space is not white space
      {" \xFF ", "\xFF"},                            // an invalid byte is kept
      {" a\xE2\x82", "a\xE2\x82"},
      {"\xC3\xA9 ", "\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(ToLower, SimpleMappingAcrossScripts) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"Hello WORLD 42", "hello world 42"},
      {"\xC3\x89T\xC3\x89 \xC3\x80 \xC3\x98", "\xC3\xA9t\xC3\xA9 \xC3\xA0 \xC3\xB8"},  // ÉTÉ À Ø
      {"\xC3\x9F", "\xC3\x9F"},                                       // ß has no lower form
      {"\xC5\x81\xC3\x93" "D\xC5\xB9", "\xC5\x82\xC3\xB3" "d\xC5\xBA"},  // ŁÓDŹ
      {"\xC4\xB0", "i"},                                              // İ → i (simple mapping)
      {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1"},  // ΣΟΦΙΑ
      {"\xD0\x9C\xD0\x9E\xD0\xA1\xD0\x9A\xD0\x92\xD0\x90", "\xD0\xBC\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0"},
      {"\xD5\x80", "\xD5\xB0"},        // Armenian
      {"\xE2\x84\xAA", "k"},           // Kelvin sign
      {"\xEF\xBC\xA1", "\xEF\xBD\x81"},  // fullwidth A
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret
      {"A\xFF" "B", "a\xEF\xBF\xBD" "b"},        // a bad byte becomes U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(EqualFold, SimpleCaseFolding) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"startTick", "STARTTICK", true},
      {"startTick", "startTic", false},
      {"", "", true},
      {"K", "\xE2\x84\xAA", true},              // Kelvin sign folds with K and k
      {"k", "\xE2\x84\xAA", true},
      {"S", "\xC5\xBF", true},                  // long s
      {"\xCF\x82", "\xCE\xA3", true},           // final sigma and capital sigma
      {"\xCF\x82", "\xCF\x83", true},
      {"\xC3\x9F", "\xE1\xBA\x9E", true},        // ß and capital sharp s
      {"\xC3\x9F", "ss", false},                // no multi-rune folding
      {"\xC4\xB0", "i", false},                 // dotted capital I folds to nothing else
      {"\xC4\xB1", "I", false},                 // nor does dotless i
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", true},
      {"\xD0\x9F\xD1\x80\xD0\xB8", "\xD0\xBF\xD0\xA0\xD0\x98", true},
      {"\xFF", "\xFE", true},                   // bad bytes both read as U+FFFD
      {"\xFF", "\xEF\xBF\xBD", true},
      {"a", "A\xCC\x81", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << testing::PrintToString(c.a) << " " << testing::PrintToString(c.b);
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal);
    EXPECT_EQ(FoldKey(c.a) == FoldKey(c.b), c.equal) << testing::PrintToString(c.a);
  }
}

TEST(IsPrint, Categories) {
  const char32_t printable[] = {' ', 'a', '~', 0xE9, 0x300 /* combining grave */, 0x20AC, 0x4E2D, 0x1F600, 0xFFFD};
  const char32_t not_printable[] = {0, '\n', 0x7F, 0x85, 0xA0, 0xAD, 0x2028, 0x200B, 0x3000, 0xFEFF,
                                    0xE000, 0xD800, 0x378 /* unassigned */, 0xE0001, 0x10FFFF, 0x110000};
  for (char32_t r : printable) EXPECT_TRUE(IsPrint(r)) << std::hex << static_cast<uint32_t>(r);
  for (char32_t r : not_printable) EXPECT_FALSE(IsPrint(r)) << std::hex << static_cast<uint32_t>(r);
}

TEST(Categories, LettersAndDecimalDigits) {
  struct Case {
    char32_t r;
    bool letter, digit;
  };
  const Case cases[] = {
      {'a', true, false},     {'Z', true, false},      {'5', false, true},     {'_', false, false},
      {0xE9, true, false},    // é
      {0xAA, true, false},    // ª (Lo)
      {0x2C6, true, false},   // modifier letter (Lm)
      {0x1C5, true, false},   // ǅ (Lt)
      {0x4E2D, true, false},  // a CJK ideograph (Lo)
      {0x300, false, false},  // combining grave (Mn)
      {0x660, false, true},   // Arabic-Indic zero
      {0xFF19, false, true},  // fullwidth nine
      {0x1D7CE, false, true}, // mathematical bold zero
      {0xB2, false, false},   // superscript two (No, not Nd)
      {0x2167, false, false}, // Roman numeral eight (Nl)
      {0x266D, false, false}, // flat sign (So)
      {0xD7, false, false},   // multiplication sign, between letter ranges
      {0x110000, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLetter(c.r), c.letter) << std::hex << static_cast<uint32_t>(c.r);
    EXPECT_EQ(IsDecimalDigit(c.r), c.digit) << std::hex << static_cast<uint32_t>(c.r);
  }
}

}  // namespace
}  // namespace marbulon::base
