// ULIDs: 128-bit identifiers that sort in creation order, a 48-bit count of
// milliseconds since 1970-01-01 UTC and an 80-bit random part, both
// big-endian, written as 26 characters of Crockford's base 32.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/rand.h"

namespace marbulon::base {

inline constexpr std::string_view kCrockfordAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr uint64_t kMaxULIDTime = (uint64_t{1} << 48) - 1;

using ULIDRandom = std::array<uint8_t, 10>;

struct ULID {
  std::array<uint8_t, 16> bytes{};

  uint64_t Millis() const;
  // 26 upper-case characters; the first is a digit 0-7.
  std::string String() const;
};

// ms must be at most kMaxULIDTime (higher bits are dropped).
ULID MakeULID(uint64_t ms, const ULIDRandom& random);

// The error a monotonic source gives when the random part would pass
// 2^80 − 1 within one millisecond.
const Error& ErrULIDOverflow();

// Random parts that rise within a millisecond: the first id of a new
// millisecond reads 10 fresh bytes; a later id in the same millisecond adds
// 1 + x to the previous random part, x being the next 4 bytes read as a
// little-endian number, read again while x is 0 or 2^32 − 1 (so the step is
// from 2 to 2^32 − 1).
class MonotonicEntropy {
 public:
  explicit MonotonicEntropy(std::unique_ptr<ByteSource> source) : source_(std::move(source)) {}

  // The random part for an id of millisecond ms. On overflow it fails with
  // ErrULIDOverflow and keeps its state, so it keeps failing for that
  // millisecond instead of wrapping to a smaller value.
  Result<ULIDRandom> Next(uint64_t ms);

 private:
  std::unique_ptr<ByteSource> source_;
  bool have_last_ = false;
  uint64_t last_ms_ = 0;
  uint16_t hi_ = 0;  // the top 16 bits of the last random part
  uint64_t lo_ = 0;  // its low 64 bits
};

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// New ids from a clock and a monotonic source (not thread-safe: callers that
// share one hold their own lock). When the random part overflows within a
// millisecond, the source is replaced by a fresh one over the system's
// secure random bytes and the id moves to the next millisecond; a seeded
// source thus leaves its reproducible sequence only after an overflow. Ids
// never go back in time: a clock reading earlier than the last id's
// millisecond (a clock set back, or the step after an overflow) reuses that
// millisecond, so ids keep sorting in creation order.
class ULIDSource {
 public:
  ULIDSource(std::unique_ptr<ByteSource> source, WallClock clock);

  // Over SystemRandom and the system clock.
  static ULIDSource Random();

  Result<ULID> NewULID();
  Result<std::string> New();

 private:
  std::unique_ptr<MonotonicEntropy> entropy_;
  WallClock clock_;
  bool issued_ = false;
  uint64_t last_ms_ = 0;
};

// Milliseconds since 1970-01-01 UTC, floored; times before 1970 give 0.
uint64_t UnixMillis(std::chrono::system_clock::time_point t);

}  // namespace marbulon::base
