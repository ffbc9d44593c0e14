// Text formatting that matches the Go-style forms this system's messages,
// logs and files use: quoted strings, shortest floats, durations and
// RFC 3339 times. Everything here is locale independent.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace marbulon::base {

// A double-quoted, escaped string literal (the %q form): \a \b \f \n \r \t
// \v \\ \" escaped, other non-printable runes as \xNN (below U+0080), \uNNNN
// or \UNNNNNNNN, invalid UTF-8 bytes as \xNN. Printable Unicode stays as is.
std::string Quote(std::string_view s);

// A refusal names the value it refuses, but a value from outside may be
// megabytes long: Short keeps the first 128 bytes (cut at a character
// boundary; more than any stored name or id) and marks the cut with "…";
// QuoteShort quotes that prefix and puts the mark after the quotes.
std::string Short(std::string_view s);
std::string QuoteShort(std::string_view s);

// Shortest round-trip decimal form of x, the default (%v, and %g without a
// precision) form of a float64: the fewest digits that read back exactly,
// in exponent form when the decimal exponent is < -4 or >= 6 (that is how
// %v/%g of a float64 behave; the 1e21 threshold belongs to JSON numbers,
// not to this form). Examples: "100000", "1e+06", "1.23456789e+08",
// "1e+21", "0.0001", "1e-05", "2.5", "-0", "NaN", "+Inf", "-Inf".
std::string FormatG(double x);

// FormatG with the sign always written (%+g / %+v): "+1.5", "-2", "+0",
// "+Inf", "+NaN".
std::string FormatSignedG(double x);

// %.Nf: fixed notation with n digits after the point, rounded half to even
// on the exact binary value (as printf does). n < 0 is treated as 0.
std::string FormatFixed(double x, int n);

// %+.Nf: FormatFixed with the sign always ("+50", "-3.0", "+0", "-0" for
// -0.4 at n = 0, "+Inf", "+NaN").
std::string FormatSignedFixed(double x, int n);

// %.Ng: at most `digits` significant digits (0 is taken as 1), rounded
// half to even on the exact binary value, trailing zeros removed, exponent
// form when exp < -4 || exp >= digits: FormatGPrec(12345.6, 4) is
// "1.235e+04", FormatGPrec(0.5, 4) is "0.5".
std::string FormatGPrec(double x, int digits);

// Shortest round-trip form of a float32 value (%v of a float32), same
// layout rules as FormatG: 0.1f gives "0.1", not the widened double's digits.
std::string FormatFloat32(float x);

// A duration in the time.Duration String form: "412ms", "1.203s",
// "1m2.5s", "1h0m0s", "0s", "1.5µs", "-2s", "7ns".
std::string FormatDuration(std::chrono::nanoseconds d);
inline std::string FormatDuration(int64_t ns) { return FormatDuration(std::chrono::nanoseconds(ns)); }

// An RFC 3339 time with the shortest fraction (trailing zeros trimmed, no
// fraction when whole) and the local zone's offset, or "Z" when the
// offset is zero: "2024-05-01T12:00:00.5+02:00".
std::string FormatRFC3339Local(std::chrono::system_clock::time_point t);

// The same time in UTC: "2024-05-01T10:00:00.5Z".
std::string FormatRFC3339UTC(std::chrono::system_clock::time_point t);

// The same with an explicit offset east of UTC in seconds (0 gives "Z";
// seconds of the offset are not shown, as RFC 3339 has no place for them).
std::string FormatRFC3339(std::chrono::system_clock::time_point t, int offset_seconds);

// The date and time that begin a log line, in local time:
// "2024/05/01 12:00:03".
std::string FormatLogTime(std::chrono::system_clock::time_point t);

}  // namespace marbulon::base
