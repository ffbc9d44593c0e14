// Unicode helpers over UTF-8 text: decoding, validation and repair, white
// space, lower-casing and case-insensitive comparison. The character tables
// are generated from the Unicode 14 character database and cover every
// script (simple, one-to-one case mappings only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace marbulon::base {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid or truncated sequence
  size_t width;   // bytes used: 1 for an invalid byte, 0 only for empty text
};

// The first rune of s. An invalid byte (bad lead byte, bad continuation,
// overlong form, surrogate, value past U+10FFFF, truncated sequence) gives
// {kRuneError, 1}, so every bad byte is handled on its own.
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 form of r (a surrogate or a value past U+10FFFF is
// written as U+FFFD).
void AppendRune(std::string& out, char32_t r);

bool ValidUTF8(std::string_view s);

// s with every run of invalid bytes replaced by one `replacement` (the
// strings.ToValidUTF8 rule).
std::string ToValidUTF8(std::string_view s, std::string_view replacement = "\xEF\xBF\xBD");

// s with every invalid byte replaced by U+FFFD on its own (what a JSON
// writer does with a bad byte).
std::string RepairUTF8(std::string_view s);

// The number of runes in s, an invalid byte counting as one.
size_t RuneCount(std::string_view s);

// Unicode White_Space: \t \n \v \f \r, space, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t r);

// Printable: a letter, mark, number, punctuation or symbol, or the ASCII
// space. Controls, format characters, other spaces, separators, surrogates,
// private-use and unassigned code points are not.
bool IsPrint(char32_t r);

// General categories L (Lu, Ll, Lt, Lm, Lo) and Nd.
bool IsLetter(char32_t r);
bool IsDecimalDigit(char32_t r);

// s without leading and trailing white space (as IsSpace defines it).
std::string_view TrimSpace(std::string_view s);

// The simple lower-case mapping of one rune (İ U+0130 gives i).
char32_t ToLowerRune(char32_t r);

// s lower-cased rune by rune with the simple mapping; invalid bytes become
// U+FFFD.
std::string ToLower(std::string_view s);

// A representative of r's simple case-folding class: runes that are equal
// ignoring case (k, K and the Kelvin sign K; s, S and ſ; σ, ς and Σ) give the
// same value. İ and ı fold only to themselves.
char32_t FoldRune(char32_t r);

// Equal under simple Unicode case folding, rune by rune; invalid bytes
// compare as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);

// A key such that FoldKey(a) == FoldKey(b) exactly when EqualFold(a, b): for
// case-insensitive lookups in maps.
std::string FoldKey(std::string_view s);

}  // namespace marbulon::base
