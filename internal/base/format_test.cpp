/*
 * Pins the exact text of the number, string, duration and time formatters. Apart from the
 * round-trip and time-zone tests, a test is a table of inputs and expected literals walked by one
 * loop, with the row named in the failure message. The rows cluster around the points where the
 * layout changes: rounding ties, exponent thresholds, invalid UTF-8, unit boundaries and zone
 * offsets. The time tests build their inputs through one helper, and local-time checks run inside
 * a wrapper that changes the process's zone and puts it back.
 */
#include "internal/base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

namespace marbulon::base {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN is unequal to itself, but the tables compare only the formatted strings, so NaN rows need no
// special handling.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Shared by the two FormatG tables; the other tables declare their own Case because they need a
// precision or another input type.
struct FloatCase {
  double x;
  const char* want;
};

TEST(FormatG, ShortestDigitsAndExponentRule) {
  // Neighbouring rows sit on both sides of each layout switch: 999999 stays plain and 1e6 becomes
  // "1e+06", 0.0001 stays plain and 0.00001 becomes "1e-05". The sum 0.1 + 0.2 is a different
  // double from 0.3 and needs 17 significant digits.
  const FloatCase cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2, "-2"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {-3.25, "-3.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {100, "100"},
      {123456, "123456"},
      {999999, "999999"},
      {123456.7, "123456.7"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {123456789, "1.23456789e+08"},
      {9223372036854775807.0, "9.223372036854776e+18"},
      {1e20, "1e+20"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {kNaN, "NaN"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatG(c.x), c.want) << c.want;
}

TEST(FormatG, SignedAlwaysShowsTheSign) {
  const FloatCase cases[] = {
      {1.5, "+1.5"}, {-2, "-2"}, {0, "+0"}, {-0.0, "-0"}, {1e6, "+1e+06"},
      {kInf, "+Inf"}, {-kInf, "-Inf"}, {kNaN, "+NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatSignedG(c.x), c.want) << c.want;
}

TEST(FormatG, RoundTripsExactly) {
  // 9007199254740993 is 2^53 + 1, which no double can hold, so the literal is already
  // 9007199254740992 when it is formatted. The test asks that the stored value survives, with
  // exact equality and no tolerance.
  const double values[] = {0.1, 1.0 / 3, 2.0 / 3 * 1e-10, 123.456e50, 4.35, 1e23, 9007199254740993.0};
  for (double v : values) EXPECT_EQ(std::stod(FormatG(v)), v) << FormatG(v);
}

TEST(FormatFixed, RoundsTheExactBinaryValueHalfToEven) {
  struct Case {
    double x;
    int n;
    const char* want;
  };
  // 2.5 and 3.5 are exact ties and go to the even neighbours 2 and 4. A negative input keeps its
  // minus sign even when all the digits shown are zero, as -0.04 does.
  const Case cases[] = {
      {0.125, 2, "0.12"},   // an exact tie goes to the even digit
      {0.375, 2, "0.38"},
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {1.005, 2, "1.00"},   // 1.005 is stored as 1.00499999...
      {-1.25, 1, "-1.2"},
      {-0.04, 1, "-0.0"},
      {12.345, 3, "12.345"},
      {-3.2, 1, "-3.2"},
      {0.5, 3, "0.500"},
      {1e21, 1, "1000000000000000000000.0"},
      {7.0, -1, "7"},
      {kNaN, 2, "NaN"},
      {kInf, 1, "+Inf"},
      {-kInf, 3, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFixed(c.x, c.n), c.want) << c.want;
}

TEST(FormatFixed, SignedAlwaysShowsTheSign) {
  struct Case {
    double x;
    int n;
    const char* want;
  };
  // The sign comes from the input and not from the rounded digits, so 0.4 gives "+0" and -0.4
  // gives "-0". 2.25 is an exact tie and goes to the even digit 2.
  const Case cases[] = {
      {50, 0, "+50"}, {-30, 0, "-30"}, {0, 0, "+0"}, {-0.4, 0, "-0"}, {0.4, 0, "+0"},
      {-3, 1, "-3.0"}, {2.25, 1, "+2.2"}, {kInf, 0, "+Inf"}, {-kInf, 0, "-Inf"}, {kNaN, 0, "+NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatSignedFixed(c.x, c.n), c.want) << c.want;
}

TEST(FormatGPrec, SignificantDigitsWithoutTrailingZeros) {
  struct Case {
    double x;
    int digits;
    const char* want;
  };
  // The layout is chosen from the exponent after rounding. With 4 digits, 1000 has exponent 3 and
  // stays plain, while 9999.5 rounds up to exponent 4 and takes the exponent form.
  const Case cases[] = {
      {12345.6, 4, "1.235e+04"},
      {12345, 4, "1.234e+04"},  // exact tie: even digit
      {0.5, 4, "0.5"},
      {100, 4, "100"},
      {1000, 4, "1000"},
      {1e5, 4, "1e+05"},
      {123456, 4, "1.235e+05"},
      {9999.5, 4, "1e+04"},  // rounding carries into a new exponent
      {3.14159, 4, "3.142"},
      {2.0 / 3, 4, "0.6667"},
      {-1.5, 4, "-1.5"},
      {0, 4, "0"},
      {0.0001234, 4, "0.0001234"},
      {0.00001234, 4, "1.234e-05"},
      {1.5, 0, "2"},  // a precision of 0 means 1
      {2.5, 1, "2"},
      {kNaN, 4, "NaN"},
      {-kInf, 4, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatGPrec(c.x, c.digits), c.want) << c.want;
}

TEST(FormatFloat32, UsesSinglePrecisionDigits) {
  struct Case {
    float x;
    const char* want;
  };
  // The inputs must stay floats: 0.1f widened to double would print as 0.10000000149011612.
  // 16777216 is 2^24, an integer that still takes the exponent form because its exponent, 7, is
  // past the limit of 6.
  const Case cases[] = {
      {0.1f, "0.1"},
      {0.3f, "0.3"},
      {1.0f / 3, "0.33333334"},
      {16777216.0f, "1.6777216e+07"},
      {1e-45f, "1e-45"},
      {3.4028235e38f, "3.4028235e+38"},
      {-180.0f, "-180"},
      {std::numeric_limits<float>::infinity(), "+Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat32(c.x), c.want) << c.want;
}

TEST(Quote, EscapesLikeAGoStringLiteral) {
  struct Case {
    // A std::string and not a char pointer, so that the row with a NUL byte can give its length;
    // built from a bare literal it would end at the NUL and be empty.
    std::string in;
    const char* want;
  };
  // Invalid bytes are escaped one by one as \xNN, while valid but non-printable code points are
  // escaped whole, with four digits up to U+FFFF and eight above.
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"h\xC3\xA9llo \xE2\x98\x83", "\"h\xC3\xA9llo \xE2\x98\x83\""},  // printable Unicode stays
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD is printable
      {"\xff", R"("\xff")"},
      {"a\xC3", R"("a\xc3")"},                 // truncated sequence
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},   // a surrogate, byte by byte
      {"\xC0\xAF", R"("\xc0\xaf")"},           // overlong form
      {"\xC2\xA0", R"("\u00a0")"},             // no-break space is not printable
      {"\xC2\x85", R"("\u0085")"},
      {"\xE2\x80\x8B", R"("\u200b")"},         // zero-width space (format)
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xEE\x80\x80", R"("\ue000")"},         // private use
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Quote, ShortKeepsAPrefixWholeCharacters) {
  const std::string keep(128, 'a'), a127(127, 'a');
  std::string newlines;
  // Adds a backslash and an n, two characters per turn, so the expected quoted text holds 256
  // characters for 128 kept bytes.
  for (int i = 0; i < 128; i++) newlines += "\\n";
  struct Case {
    std::string in, shortText, quoted;
  };
  const Case cases[] = {
      {"", "", R"("")"},
      {keep, keep, "\"" + keep + "\""},
      {keep + "b", keep + "\u2026", "\"" + keep + "\"\u2026"},
      {std::string(10 << 20, 'n'), std::string(128, 'n') + "\u2026", "\"" + std::string(128, 'n') + "\"\u2026"},
      // "é" spans bytes 127 and 128: it is left out rather than split.
      {a127 + "\xC3\xA9zz", a127 + "\u2026", "\"" + a127 + "\"\u2026"},
      // The bound counts the value's bytes, not the escaped text's.
      {std::string(133, '\n'), std::string(128, '\n') + "\u2026", "\"" + newlines + "\"\u2026"},
  };
  for (const auto& c : cases) {
    // Prints the size and not the value, because one input is 10 MiB long.
    EXPECT_EQ(Short(c.in), c.shortText) << c.in.size();
    EXPECT_EQ(QuoteShort(c.in), c.quoted) << c.in.size();
  }
}

TEST(FormatDuration, GoDurationText) {
  struct Case {
    int64_t ns;
    const char* want;
  };
  // The smallest int64 has a magnitude one larger than the largest, hence the endings 808 and 807;
  // plain negation of it would overflow.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xC2\xB5s"},
      {1500, "1.5\xC2\xB5s"},
      {412'000'000, "412ms"},
      {100'000'001, "100.000001ms"},
      {1'203'000'000, "1.203s"},
      {1'000'000'001, "1.000000001s"},
      {59'999'999'999, "59.999999999s"},
      {60'000'000'000, "1m0s"},
      {62'500'000'000, "1m2.5s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'723'000'000'000, "1h2m3s"},
      {-2'000'000'000, "-2s"},
      {-1500, "-1.5\xC2\xB5s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.ns), c.want) << c.want;
  EXPECT_EQ(FormatDuration(std::chrono::milliseconds(412)), "412ms");
}

// The standard leaves the tick of system_clock open, so the cast is needed. A clock coarser than a
// nanosecond would drop digits here, and rows such as the one with 1 ns would not match.
system_clock::time_point At(int64_t unix_seconds, int64_t nanos = 0) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(unix_seconds) + nanoseconds(nanos)));
}

TEST(FormatRFC3339, ShortestFractionAndOffset) {
  struct Case {
    int64_t secs;
    int64_t nanos;
    int offset;
    const char* want;
  };
  // The row with -1 s and 999'999'999 ns is one nanosecond before the epoch: its second must be
  // rounded down to 23:59:59, not towards zero.
  const Case cases[] = {
      {0, 0, 0, "1970-01-01T00:00:00Z"},
      {1714557600, 500'000'000, 0, "2024-05-01T10:00:00.5Z"},
      {1714557600, 500'000'000, 7200, "2024-05-01T12:00:00.5+02:00"},
      {1714557600, 0, -19800, "2024-05-01T04:30:00-05:30"},
      {1714557600, 123'456'789, 0, "2024-05-01T10:00:00.123456789Z"},
      {1714557600, 120'000'000, 0, "2024-05-01T10:00:00.12Z"},
      {1714557600, 1, 0, "2024-05-01T10:00:00.000000001Z"},
      {951868799, 0, 0, "2000-02-29T23:59:59Z"},
      {951868799, 0, 3600, "2000-03-01T00:59:59+01:00"},  // the offset moves the date
      {-1, 999'999'999, 0, "1969-12-31T23:59:59.999999999Z"},
      {4102444799, 0, 0, "2099-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339(At(c.secs, c.nanos), c.offset), c.want) << c.want;
  EXPECT_EQ(FormatRFC3339UTC(At(1714557600, 250'000'000)), "2024-05-01T10:00:00.25Z");
}

// Runs f with the process's zone set to tz, then restores it.
template <class F>
void WithZone(const char* tz, F f) {
  const char* old = std::getenv("TZ");
  // The text is copied because setenv may invalidate what getenv returned. Afterwards old serves
  // only to tell an unset TZ from a set one.
  const std::string saved = old ? old : "";
  setenv("TZ", tz, 1);
  // Makes the C library read TZ again; the second call, after f, does the same for the restored
  // value.
  tzset();
  f();
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(FormatRFC3339, LocalUsesTheZoneOffset) {
  // POSIX zone strings count the offset west of UTC.
  WithZone("XST-02", [] {
    EXPECT_EQ(FormatRFC3339Local(At(1714557600, 500'000'000)), "2024-05-01T12:00:00.5+02:00");
    // The 900 ms are cut off and not rounded up to the next second.
    EXPECT_EQ(FormatLogTime(At(1714557600, 900'000'000)), "2024/05/01 12:00:00");
  });
  // Three and a half hours west of UTC: 10:00 becomes 06:30, and the offset is printed with a
  // minus.
  WithZone("YST+03:30", [] { EXPECT_EQ(FormatRFC3339Local(At(1714557600)), "2024-05-01T06:30:00-03:30"); });
  WithZone("UTC0", [] {
    EXPECT_EQ(FormatRFC3339Local(At(1714557600)), "2024-05-01T10:00:00Z");
    EXPECT_EQ(FormatLogTime(At(951868799)), "2000/02/29 23:59:59");
  });
}

}  // namespace
}  // namespace marbulon::base
