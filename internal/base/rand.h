// Seeded generators whose output sequences are fixed for good: stored seeds
// (generated parts, demo projects, plug-in smoke tests) must give the same
// values on every build and machine. Also the system's secure random bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "internal/base/error.h"

namespace marbulon::base {

// A source of random bytes (the system's, or a seeded stream).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills all of `out` or fails.
  virtual Status Read(std::span<uint8_t> out) = 0;
};

// A 64-bit generator and the derived draws every seeded consumer shares.
class Rand64 {
 public:
  virtual ~Rand64() = default;

  // The next raw 64-bit output.
  virtual uint64_t Next() = 0;

  // A whole number in [0, n), n >= 1: a mask for a power of two (one draw
  // even for n = 1), else the high word of the 128-bit product Next() × n,
  // redrawn while its low word is below (2^64 − n) mod n. n = 0 gives 0
  // without a draw.
  uint64_t IntBelow(uint64_t n);

  // A whole number in [−n, n]: IntBelow(2n + 1) − n; 0 without a draw
  // when n <= 0.
  int64_t Jitter(int64_t n);

  // (Next() & (2^53 − 1)) / 2^53, in [0, 1).
  double UnitFloat();

  // A standard normal value by the 128-strip ziggurat (one raw draw in
  // almost every call, more in the tail and wedge cases).
  double Normal();
};

// PCG with a 128-bit state and the DXSM output: the state advances first
// (× 0x2360ED051FC65DA4_4385DF649FCCF645 + 0x5851F42D4C957F2D_14057B7EF767814F),
// then the output is taken from the new state.
class PCG final : public Rand64 {
 public:
  PCG(uint64_t hi, uint64_t lo) : hi_(hi), lo_(lo) {}
  uint64_t Next() override {
    using u128 = unsigned __int128;
    constexpr u128 kMul = (u128{0x2360ED051FC65DA4ULL} << 64) | 0x4385DF649FCCF645ULL;
    constexpr u128 kInc = (u128{0x5851F42D4C957F2DULL} << 64) | 0x14057B7EF767814FULL;
    const u128 state = ((u128{hi_} << 64) | lo_) * kMul + kInc;
    hi_ = static_cast<uint64_t>(state >> 64);
    lo_ = static_cast<uint64_t>(state);
    uint64_t h = hi_;
    h ^= h >> 32;
    h *= 0xDA942042E4DD58B5ULL;
    h ^= h >> 48;
    h *= (lo_ | 1);
    return h;
  }
  uint64_t hi() const { return hi_; }
  uint64_t lo() const { return lo_; }

 private:
  uint64_t hi_, lo_;
};

// The seed of attempt or variant i derived from a seed: i = 0 gives the seed
// itself; otherwise seed + i × 0x9E3779B97F4A7C15 (wrapping) through the
// SplitMix64 finaliser, with the top bit cleared so it is never negative.
int64_t DeriveSeed(int64_t seed, int64_t i);

// The stream tags of the part generators: four ASCII letters read as a
// big-endian number, the low word of a PCG state whose high word is a seed.
inline constexpr uint64_t TagBass = 0x62617373;   // "bass"
inline constexpr uint64_t TagDrums = 0x6472756d;  // "drum"
inline constexpr uint64_t TagGuitar = 0x67746172; // "gtar"
inline constexpr uint64_t TagPads = 0x70616473;   // "pads"

// The ChaCha8 random stream keyed by a 32-byte seed: blocks of four ChaCha8
// (8-round) blocks whose words are interleaved, 992 bytes of output per key,
// then the last 32 bytes of the 1024 become the next key. As a byte source
// it yields the 64-bit outputs as little-endian bytes, in order, however the
// reads are split.
class ChaCha8 final : public Rand64, public ByteSource {
 public:
  explicit ChaCha8(const std::array<uint8_t, 32>& seed);
  uint64_t Next() override;
  Status Read(std::span<uint8_t> out) override;  // never fails

 private:
  void Refill();

  std::array<uint64_t, 4> key_{};
  std::array<uint64_t, 32> buf_{};
  uint32_t counter_ = 0;  // first block counter of buf_
  uint32_t pos_ = 0;      // next unread word of buf_
  uint32_t avail_ = 0;    // words of buf_ that are output
  std::array<uint8_t, 8> pending_{};  // the unread bytes of a split output
  uint32_t pending_len_ = 0;
};

// The operating system's cryptographically secure random bytes (getrandom,
// falling back to /dev/urandom).
Status SystemRandomBytes(std::span<uint8_t> out);

class SystemRandom final : public ByteSource {
 public:
  Status Read(std::span<uint8_t> out) override { return SystemRandomBytes(out); }
};

}  // namespace marbulon::base
