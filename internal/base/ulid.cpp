/*
 * Makes 16-byte IDs, a big-endian millisecond count in the first 6 bytes and 80 random bits in the
 * other 10, so later times sort higher. NewULID takes the clock's time, but never one before the
 * last it issued, and asks the entropy for bits that rise within a millisecond. When these
 * overflow, it moves to the next millisecond with a new entropy object.
 */
#include "internal/base/ulid.h"

namespace marbulon::base {

uint64_t ULID::Millis() const {
  uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | bytes[i];
  return ms;
}

std::string ULID::String() const {
  // 130 bits of text for 128 bits of value: the first character carries
  // only the top 3 bits.
  std::string out(26, '0');
  using u128 = unsigned __int128;
  u128 v = 0;
  for (uint8_t b : bytes) v = (v << 8) | b;
  for (int i = 25; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kCrockfordAlphabet[static_cast<size_t>(v & 31)];
    v >>= 5;
  }
  return out;
}

ULID MakeULID(uint64_t ms, const ULIDRandom& random) {
  ULID id;
  for (int i = 0; i < 6; ++i) id.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(ms >> (8 * (5 - i)));
  for (size_t i = 0; i < random.size(); ++i) id.bytes[6 + i] = random[i];
  return id;
}

const Error& ErrULIDOverflow() {
  static const Error err = Error::New("ulid: monotonic entropy overflow");
  return err;
}

Result<ULIDRandom> MonotonicEntropy::Next(uint64_t ms) {
  ULIDRandom out{};
  // A changed millisecond takes 10 fresh bytes; the same one adds a random step to the 80-bit
  // value held in hi_ and lo_. A failed call leaves that value as it was.
  if (!have_last_ || ms != last_ms_) {
    if (auto st = source_->Read(out); !st) return Fail(st.error());
    hi_ = static_cast<uint16_t>((out[0] << 8) | out[1]);
    lo_ = 0;
    for (size_t i = 2; i < 10; ++i) lo_ = (lo_ << 8) | out[i];
    have_last_ = true;
    last_ms_ = ms;
    return out;
  }
  uint32_t x = 0;
  while (x == 0 || x == UINT32_MAX) {
    std::array<uint8_t, 4> b{};
    if (auto st = source_->Read(b); !st) return Fail(st.error());
    x = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
        (static_cast<uint32_t>(b[3]) << 24);
  }
  // x is 1 to 2^32 − 2 here, so the step is 2 to 2^32 − 1 and never zero.
  const uint64_t step = uint64_t{x} + 1;
  uint64_t lo = lo_ + step;
  uint32_t hi = hi_;
  // A wrapped sum is smaller than lo_: with lo_ = 2^64 − 1 and a step of 2, lo is 1 and hi takes
  // the carry. hi has 32 bits so that 0xFFFF + 1 shows as overflow.
  if (lo < lo_) ++hi;
  if (hi > UINT16_MAX) return Fail(ErrULIDOverflow());
  hi_ = static_cast<uint16_t>(hi);
  lo_ = lo;
  out[0] = static_cast<uint8_t>(hi_ >> 8);
  out[1] = static_cast<uint8_t>(hi_);
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(2 + i)] = static_cast<uint8_t>(lo_ >> (8 * (7 - i)));
  return out;
}

uint64_t UnixMillis(std::chrono::system_clock::time_point t) {
  // floor rounds down even before 1970: -0.5 ms becomes -1, which is then returned as 0.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

ULIDSource::ULIDSource(std::unique_ptr<ByteSource> source, WallClock clock)
    : entropy_(std::make_unique<MonotonicEntropy>(std::move(source))), clock_(std::move(clock)) {}

ULIDSource ULIDSource::Random() {
  return ULIDSource(std::make_unique<SystemRandom>(), [] { return std::chrono::system_clock::now(); });
}

Result<ULID> ULIDSource::NewULID() {
  uint64_t ms = UnixMillis(clock_());
  if (issued_ && ms < last_ms_) ms = last_ms_;
  for (;;) {
    if (ms > kMaxULIDTime) return Fail("ulid: time past the year 10889");
    auto random = entropy_->Next(ms);
    if (random) {
      issued_ = true;
      last_ms_ = ms;
      return MakeULID(ms, *random);
    }
    if (!random.error().Is(ErrULIDOverflow())) return Fail(Wrap("ulid", random.error()));
    entropy_ = std::make_unique<MonotonicEntropy>(std::make_unique<SystemRandom>());
    ++ms;
  }
}

Result<std::string> ULIDSource::New() {
  auto id = NewULID();
  if (!id) return Fail(id.error());
  return id->String();
}

}  // namespace marbulon::base
