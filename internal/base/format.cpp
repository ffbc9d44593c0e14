/*
 * Turns numbers, strings, durations and times into text of a fixed form that does not depend on
 * the locale. Floats go through ShortestDigits, which splits the output of to_chars into digits
 * and exponent, and Layout, which puts them together again; forms with a given precision use
 * to_chars directly. Durations are written backwards into a small buffer, and times are split into
 * calendar fields first and then padded by hand.
 */
#include "internal/base/format.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

#include "internal/base/text.h"

namespace marbulon::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` places, highest first, with leading zeros: 0x1F in four places is
// "001f".
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

// Shortest digits and decimal exponent of a finite, non-zero-or-zero value:
// x = 0.d1d2d3... × 10^(exp+1), i.e. d1 is the digit at 10^exp.
struct Digits {
  bool neg = false;
  std::string digits;  // no leading or trailing zeros (a lone "0" for zero)
  int exp = 0;
};

// Works on the caller's own type, since the shortest digits differ: 0.1 as a float needs one
// digit, but widened to double it would need many.
template <class F>
Digits ShortestDigits(F x) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  Digits d;
  size_t i = 0;
  if (s[i] == '-') {
    d.neg = true;
    ++i;
  }
  // For 92.5 the text is "9.25e+01": the digits collected are "925" and the exponent read below is
  // 1.
  for (; i < s.size() && s[i] != 'e'; ++i)
    if (s[i] != '.') d.digits.push_back(s[i]);
  ++i;  // 'e'
  int sign = 1;
  if (s[i] == '-') sign = -1;
  // to_chars writes a sign in either case, so one character is skipped for plus as well.
  ++i;
  int e = 0;
  for (; i < s.size(); ++i) e = e * 10 + (s[i] - '0');
  d.exp = sign * e;
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

// Lays out digits the way %e / %f do for the shortest form.
std::string Layout(const Digits& d, bool exponent_form) {
  std::string out;
  if (d.neg) out.push_back('-');
  if (exponent_form) {
    out.push_back(d.digits[0]);
    if (d.digits.size() > 1) {
      out.push_back('.');
      out.append(d.digits, 1);
    }
    out.push_back('e');
    int e = d.exp;
    out.push_back(e < 0 ? '-' : '+');
    if (e < 0) e = -e;
    // The exponent has at least two digits, as in "1e+06".
    if (e < 10) out.push_back('0');
    out += std::to_string(e);
    return out;
  }
  if (d.exp < 0) {
    out += "0.";
    // 0.0015 has digits "15" and exponent -3, so two zeros go between the point and the digits.
    out.append(static_cast<size_t>(-d.exp - 1), '0');
    out += d.digits;
    return out;
  }
  const size_t int_len = static_cast<size_t>(d.exp) + 1;
  // Whole numbers get back the zeros that were cut off: 1200 is "12" with exponent 3, so four
  // places are needed and two zeros are added. 92.5 takes the other branch and gets its point
  // after two digits.
  if (d.digits.size() <= int_len) {
    out += d.digits;
    out.append(int_len - d.digits.size(), '0');
  } else {
    out.append(d.digits, 0, int_len);
    out.push_back('.');
    out.append(d.digits, int_len);
  }
  return out;
}

template <class F>
std::string ShortestG(F x, bool plus) {
  if (std::isnan(x)) return plus ? "+NaN" : "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  // All digits are kept; only the choice of form depends on the exponent. 100000 and 0.0001 stay
  // plain, while 1234567 becomes "1.234567e+06" and 0.00001 becomes "1e-05".
  Digits d = ShortestDigits(x);
  // The shortest form decides on the exponent form as if the precision
  // were 6.
  std::string s = Layout(d, d.exp < -4 || d.exp >= 6);
  // The test uses the sign found in the text, so negative zero stays "-0" and does not become
  // "+-0".
  if (plus && !d.neg) s.insert(s.begin(), '+');
  return s;
}

std::string NonFinite(double x) {
  if (std::isnan(x)) return "NaN";
  return x > 0 ? "+Inf" : "-Inf";
}

// Needs 0 <= v <= 99; other values would give characters that are not digits.
void Append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
  int64_t nanos;
};

Civil ToCivil(std::chrono::system_clock::time_point t, int offset_seconds) {
  using namespace std::chrono;
  // Adding the offset first lets the UTC calendar below give the local fields.
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()) + seconds(offset_seconds);
  // Rounds down, not towards zero, so that times before 1970 work: one second before the epoch is
  // day -1 with 86399 seconds left, 23:59:59.
  const auto day_point = floor<days>(sys_time<nanoseconds>(ns));
  const year_month_day ymd(day_point);
  auto rest = ns - day_point.time_since_epoch();
  Civil c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  const int64_t total = rest.count();
  const int64_t secs = total / 1'000'000'000;
  c.nanos = total % 1'000'000'000;
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

void AppendYear(std::string& out, int64_t y) {
  if (y < 0) {
    out.push_back('-');
    y = -y;
  }
  std::string digits = std::to_string(y);
  if (digits.size() < 4) out.append(4 - digits.size(), '0');
  out += digits;
}

// The offset depends on the moment, since summer time can change it. When the system cannot
// convert the time, UTC is used.
int LocalOffset(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

// Writes v/10^prec into the end of buf, leaving out trailing zeros of the
// fraction (and the point when the fraction is zero).
int FracDigits(char* buf, int w, uint64_t& v, int prec) {
  // Stays false while the lowest digits are zero, which drops them. With v = 1500 and prec = 3
  // this writes ".5" and leaves v = 1, which the caller passes to IntDigits. The return value is
  // the index of the first character written.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int IntDigits(char* buf, int w, uint64_t v) {
  // The loop below writes nothing for zero, yet "1h0m0s" needs those digits.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

namespace {
constexpr size_t kShortKeep = 128;
// The first kShortKeep bytes, backed off so that no character is split.
std::string_view shortPrefix(std::string_view s) {
  // Reads s[128], so the string must be longer than 128 bytes; both callers check that first. If
  // the byte there continues a UTF-8 character, the cut moves back to where that character starts.
  size_t cut = kShortKeep;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}
}  // namespace

std::string Short(std::string_view s) {
  // The limit counts bytes, not characters, and the mark comes on top of it.
  if (s.size() <= kShortKeep) return std::string(s);
  return std::string(shortPrefix(s)) + "\u2026";
}

// The mark stands outside the quotes: it is not part of the value.
std::string QuoteShort(std::string_view s) {
  if (s.size() <= kShortKeep) return Quote(s);
  return Quote(shortPrefix(s)) + "\u2026";
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    // Plain ASCII is copied without decoding.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    const auto [r, width] = DecodeRune(s.substr(i));
    // Width 1 marks a broken byte, kept visible as \x and two digits. A real U+FFFD in the text is
    // three bytes wide and does not enter here.
    if (r == kRuneError && width == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // Control characters without a short escape take two hex digits, other unprintable ones
          // four, or eight from U+10000 up.
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    i += width;
  }
  out.push_back('"');
  return out;
}

std::string FormatG(double x) { return ShortestG(x, false); }
std::string FormatSignedG(double x) { return ShortestG(x, true); }
std::string FormatFloat32(float x) { return ShortestG(x, false); }

std::string FormatFixed(double x, int n) {
  if (!std::isfinite(x)) return NonFinite(x);
  if (n < 0) n = 0;
  // The largest double has 309 digits before the point; the rest is room for the sign and the
  // point.
  std::string buf(static_cast<size_t>(n) + 330, '\0');
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, n);
  buf.resize(static_cast<size_t>(r.ptr - buf.data()));
  return buf;
}

std::string FormatSignedFixed(double x, int n) {
  if (std::isnan(x)) return "+NaN";
  std::string s = FormatFixed(x, n);
  // Infinity already has its sign. A small negative value that rounds to zero keeps its minus:
  // -0.04 with one place is "-0.0".
  if (s[0] != '-' && s[0] != '+') s.insert(s.begin(), '+');
  return s;
}

std::string FormatGPrec(double x, int digits) {
  if (!std::isfinite(x)) return NonFinite(x);
  if (digits < 1) digits = 1;
  // The cap bounds the buffer; the 40 extra bytes hold sign, point, leading zeros and exponent.
  if (digits > 800) digits = 800;
  std::string buf(static_cast<size_t>(digits) + 40, '\0');
  // to_chars' general form with a precision follows %g exactly, trailing
  // zeros and a bare point removed.
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::general, digits);
  buf.resize(static_cast<size_t>(r.ptr - buf.data()));
  return buf;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  // w is the index of the first used byte; the text grows from the end towards the front. The
  // longest result, for the most negative value, has 25 characters and fits.
  int w = sizeof buf;
  const int64_t v = d.count();
  uint64_t u = static_cast<uint64_t>(v);
  const bool neg = v < 0;
  if (neg) u = ~u + 1;  // also right for the most negative value
  if (u < 1'000'000'000ULL) {
    int prec = 0;
    buf[--w] = 's';
    // Reserves the place before the "s" for the unit letter or the lone zero.
    --w;
    if (u == 0) {
      buf[w] = '0';
      return std::string(buf + w, sizeof buf - w);
    } else if (u < 1'000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1'000'000ULL) {
      prec = 3;
      // µ (U+00B5) is two bytes.
      --w;
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FracDigits(buf, w, u, prec);
    w = IntDigits(buf, w, u);
  } else {
    buf[--w] = 's';
    // Takes the nanoseconds off, so u holds whole seconds from here on. 90.5 s writes "30.5s",
    // then u / 60 = 1 puts "1m" in front.
    w = FracDigits(buf, w, u, 9);
    w = IntDigits(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = IntDigits(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit and are not split into days. Smaller units are written even
      // when zero once a larger one is present.
      if (u > 0) {
        buf[--w] = 'h';
        w = IntDigits(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t, int offset_seconds) {
  const Civil c = ToCivil(t, offset_seconds);
  std::string out;
  out.reserve(36);
  AppendYear(out, c.year);
  out.push_back('-');
  Append2(out, c.month);
  out.push_back('-');
  Append2(out, c.day);
  out.push_back('T');
  Append2(out, c.hour);
  out.push_back(':');
  Append2(out, c.minute);
  out.push_back(':');
  Append2(out, c.second);
  // Nine digits are filled in from the right and trailing zeros cut: 120000000 ns gives ".12". A
  // zero fraction leaves out the point as well.
  if (c.nanos != 0) {
    char frac[10];
    int64_t n = c.nanos;
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, static_cast<size_t>(len));
  }
  if (offset_seconds == 0) {
    out.push_back('Z');
    return out;
  }
  // The sign is taken off before splitting, so both parts are positive: -12600 s is -210 minutes
  // and prints as "-03:30".
  int zone = offset_seconds / 60;
  if (zone < 0) {
    out.push_back('-');
    zone = -zone;
  } else {
    out.push_back('+');
  }
  Append2(out, zone / 60 % 100);
  out.push_back(':');
  Append2(out, zone % 60);
  return out;
}

std::string FormatRFC3339UTC(std::chrono::system_clock::time_point t) { return FormatRFC3339(t, 0); }

std::string FormatRFC3339Local(std::chrono::system_clock::time_point t) {
  // Asks for the offset at t itself, not at the present moment.
  return FormatRFC3339(t, LocalOffset(t));
}

std::string FormatLogTime(std::chrono::system_clock::time_point t) {
  // Local time in whole seconds; the fraction is cut off, not rounded, and no zone is written.
  const Civil c = ToCivil(t, LocalOffset(t));
  std::string out;
  AppendYear(out, c.year);
  out.push_back('/');
  Append2(out, c.month);
  out.push_back('/');
  Append2(out, c.day);
  out.push_back(' ');
  Append2(out, c.hour);
  out.push_back(':');
  Append2(out, c.minute);
  out.push_back(':');
  Append2(out, c.second);
  return out;
}

}  // namespace marbulon::base
