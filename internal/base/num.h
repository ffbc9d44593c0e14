// Integer and float helpers that never overflow: tick arithmetic on
// 64-bit values that come from outside, and float-to-integer conversions
// that are defined for every input (a plain cast of NaN or 1e300 is not).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

namespace marbulon::base {

// a + b, or nothing when it does not fit in 64 bits.
inline std::optional<int64_t> CheckedAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// a − b, or nothing when it does not fit.
inline std::optional<int64_t> CheckedSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// a × b, or nothing when it does not fit.
inline std::optional<int64_t> CheckedMul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// a + b clamped to the int64 range.
inline int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// a − b clamped to the int64 range.
inline int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// tick + dur > len, decided exactly for every input (the test "dur > len −
// tick" without its overflow).
inline bool EndsAfter(int64_t tick, int64_t dur, int64_t len) {
  return static_cast<__int128>(tick) + dur > len;
}

// tick + dur <= len, exactly: a span of dur starting at tick fits in [.., len].
inline bool FitsAfter(int64_t tick, int64_t dur, int64_t len) { return !EndsAfter(tick, dur, len); }

// x truncated toward zero into T, saturating: NaN gives 0, values below
// T's range (−Inf included; any negative value for an unsigned T) give its
// minimum, values above it (+Inf included) its maximum.
template <class T>
T SaturatingCast(double x) {
  static_assert(std::is_integral_v<T>);
  if (std::isnan(x)) return 0;
  // Both bounds are exact in a double: the minimum is 0 or −2^(bits−1); the
  // bound above is 2^bits or 2^(bits−1), one past the maximum.
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  constexpr double hi_excl =
      std::is_signed_v<T> ? -lo : 2.0 * static_cast<double>(std::numeric_limits<T>::max() / 2 + 1);
  if (x <= lo) return std::numeric_limits<T>::min();
  if (x >= hi_excl) return std::numeric_limits<T>::max();
  const double t = std::trunc(x);
  if (t <= lo) return std::numeric_limits<T>::min();
  return static_cast<T>(t);
}

// Rounds to the nearest whole number, halves away from zero (2.5 → 3,
// −2.5 → −3). NaN and infinities come back unchanged.
inline double RoundHalfAway(double x) { return std::round(x); }

// RoundHalfAway into an int64, saturating as SaturatingCast does.
inline int64_t RoundToInt64(double x) { return SaturatingCast<int64_t>(std::round(x)); }

}  // namespace marbulon::base
