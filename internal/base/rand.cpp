/*
 * Produces random numbers in two ways: repeatable ones from a ChaCha8 generator keyed by a 32-byte
 * seed, and bytes taken from the operating system. The generator computes 32 words at a time into
 * a buffer, hands them out through Next and Read, and replaces its key from its own output after
 * every fourth batch. The functions for bounded integers, fractions and normal values draw their
 * bits from Next, some of them a varying number of times. A stream can therefore be repeated only
 * if the order of calls, the tables and the rounding stay as they are. Seed derivation is a plain
 * function without state.
 */
#include "internal/base/rand.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

namespace marbulon::base {
namespace {

// Ziggurat tables for the standard normal (128 strips, r = 3.442619855899),
// computed with the Marsaglia-Tsang set-up: kn truncated to 32 bits, wn and fn
// rounded to float.
constexpr uint32_t kKn[128] = {
    0x76ad2212, 0x00000000, 0x600f1b53, 0x6ce447a6, 0x725b46a2, 0x7560051d,
    0x774921eb, 0x789a25bd, 0x799045c3, 0x7a4bce5d, 0x7adf629f, 0x7b5682a6,
    0x7bb8a8c6, 0x7c0ae722, 0x7c50cce7, 0x7c8cec5b, 0x7cc12cd6, 0x7ceefed2,
    0x7d177e0b, 0x7d3b8883, 0x7d5bce6c, 0x7d78dd64, 0x7d932886, 0x7dab0e57,
    0x7dc0dd30, 0x7dd4d688, 0x7de73185, 0x7df81cea, 0x7e07c0a3, 0x7e163efa,
    0x7e23b587, 0x7e303dfd, 0x7e3beec2, 0x7e46db77, 0x7e51155d, 0x7e5aabb3,
    0x7e63abf7, 0x7e6c222c, 0x7e741906, 0x7e7b9a18, 0x7e82adfa, 0x7e895c63,
    0x7e8fac4b, 0x7e95a3fb, 0x7e9b4924, 0x7ea0a0ef, 0x7ea5b00d, 0x7eaa7ac3,
    0x7eaf04f3, 0x7eb3522a, 0x7eb765a5, 0x7ebb4259, 0x7ebeeafd, 0x7ec2620a,
    0x7ec5a9c4, 0x7ec8c441, 0x7ecbb365, 0x7ece78ed, 0x7ed11671, 0x7ed38d62,
    0x7ed5df12, 0x7ed80cb4, 0x7eda175c, 0x7edc0005, 0x7eddc78e, 0x7edf6ebf,
    0x7ee0f647, 0x7ee25ebe, 0x7ee3a8a9, 0x7ee4d473, 0x7ee5e276, 0x7ee6d2f5,
    0x7ee7a620, 0x7ee85c10, 0x7ee8f4cd, 0x7ee97047, 0x7ee9ce59, 0x7eea0eca,
    0x7eea3147, 0x7eea3568, 0x7eea1aab, 0x7ee9e071, 0x7ee98602, 0x7ee90a88,
    0x7ee86d08, 0x7ee7ac6a, 0x7ee6c769, 0x7ee5bc9c, 0x7ee48a67, 0x7ee32efc,
    0x7ee1a857, 0x7edff42f, 0x7ede0ffa, 0x7edbf8d9, 0x7ed9ab94, 0x7ed7248d,
    0x7ed45fae, 0x7ed1585c, 0x7ece095f, 0x7eca6ccb, 0x7ec67be2, 0x7ec22eee,
    0x7ebd7d1a, 0x7eb85c35, 0x7eb2c075, 0x7eac9c20, 0x7ea5df27, 0x7e9e769f,
    0x7e964c16, 0x7e8d44ba, 0x7e834033, 0x7e781728, 0x7e6b9933, 0x7e5d8a1a,
    0x7e4d9ded, 0x7e3b737a, 0x7e268c2f, 0x7e0e3ff5, 0x7df1aa5d, 0x7dcf8c72,
    0x7da61a1e, 0x7d72a0fb, 0x7d30e097, 0x7cd9b4ab, 0x7c600f1a, 0x7ba90bdc,
    0x7a722176, 0x77d664e5,
};
// Scale from a signed 32-bit integer to an x position in strip i. For the last strip, 1.7213 ×
// 2^-30 times 2^31 gives about 3.4426, which is r. Entry 0 reaches beyond r because the base
// strip's area includes the tail.
constexpr float kWn[128] = {
    0x1.db46680000000p-30f, 0x1.16db480000000p-33f, 0x1.7394920000000p-33f, 0x1.b4c8fe0000000p-33f,
    0x1.e8e5760000000p-33f, 0x1.0a936e0000000p-32f, 0x1.1e0ce60000000p-32f, 0x1.2f98d60000000p-32f,
    0x1.3fabee0000000p-32f, 0x1.4e94c00000000p-32f, 0x1.5c8afe0000000p-32f, 0x1.69b7b20000000p-32f,
    0x1.763a160000000p-32f, 0x1.822a860000000p-32f, 0x1.8d9c6a0000000p-32f, 0x1.989f860000000p-32f,
    0x1.a340d20000000p-32f, 0x1.ad8b260000000p-32f, 0x1.b787a80000000p-32f, 0x1.c13e2c0000000p-32f,
    0x1.cab56a0000000p-32f, 0x1.d3f3400000000p-32f, 0x1.dcfccc0000000p-32f, 0x1.e5d6900000000p-32f,
    0x1.ee848e0000000p-32f, 0x1.f70a580000000p-32f, 0x1.ff6b220000000p-32f, 0x1.03d4e80000000p-31f,
    0x1.07e47e0000000p-31f, 0x1.0be5840000000p-31f, 0x1.0fd9120000000p-31f, 0x1.13c0240000000p-31f,
    0x1.179ba80000000p-31f, 0x1.1b6c740000000p-31f, 0x1.1f33540000000p-31f, 0x1.22f1000000000p-31f,
    0x1.26a6280000000p-31f, 0x1.2a53700000000p-31f, 0x1.2df9700000000p-31f, 0x1.3198ba0000000p-31f,
    0x1.3531d80000000p-31f, 0x1.38c5480000000p-31f, 0x1.3c53860000000p-31f, 0x1.3fdd0a0000000p-31f,
    0x1.4362400000000p-31f, 0x1.46e3980000000p-31f, 0x1.4a61760000000p-31f, 0x1.4ddc3e0000000p-31f,
    0x1.5154500000000p-31f, 0x1.54ca0c0000000p-31f, 0x1.583dc80000000p-31f, 0x1.5bafe20000000p-31f,
    0x1.5f20aa0000000p-31f, 0x1.62907a0000000p-31f, 0x1.65ffa20000000p-31f, 0x1.696e760000000p-31f,
    0x1.6cdd440000000p-31f, 0x1.704c5e0000000p-31f, 0x1.73bc140000000p-31f, 0x1.772cb60000000p-31f,
    0x1.7a9e900000000p-31f, 0x1.7e11f40000000p-31f, 0x1.8187300000000p-31f, 0x1.84fe940000000p-31f,
    0x1.8878720000000p-31f, 0x1.8bf51c0000000p-31f, 0x1.8f74e20000000p-31f, 0x1.92f81a0000000p-31f,
    0x1.967f1a0000000p-31f, 0x1.9a0a380000000p-31f, 0x1.9d99ce0000000p-31f, 0x1.a12e380000000p-31f,
    0x1.a4c7d40000000p-31f, 0x1.a867040000000p-31f, 0x1.ac0c2c0000000p-31f, 0x1.afb7b40000000p-31f,
    0x1.b36a080000000p-31f, 0x1.b723960000000p-31f, 0x1.bae4d40000000p-31f, 0x1.beae3c0000000p-31f,
    0x1.c2804e0000000p-31f, 0x1.c65b8c0000000p-31f, 0x1.ca40840000000p-31f, 0x1.ce2fcc0000000p-31f,
    0x1.d229fa0000000p-31f, 0x1.d62fb60000000p-31f, 0x1.da41aa0000000p-31f, 0x1.de60940000000p-31f,
    0x1.e28d340000000p-31f, 0x1.e6c85a0000000p-31f, 0x1.eb12ea0000000p-31f, 0x1.ef6dce0000000p-31f,
    0x1.f3da0a0000000p-31f, 0x1.f858b00000000p-31f, 0x1.fceaec0000000p-31f, 0x1.00c8fe0000000p-30f,
    0x1.0327a20000000p-30f, 0x1.05921e0000000p-30f, 0x1.0809400000000p-30f, 0x1.0a8dee0000000p-30f,
    0x1.0d211e0000000p-30f, 0x1.0fc3e40000000p-30f, 0x1.1277720000000p-30f, 0x1.153d160000000p-30f,
    0x1.18164c0000000p-30f, 0x1.1b04b80000000p-30f, 0x1.1e0a340000000p-30f, 0x1.2128de0000000p-30f,
    0x1.2463180000000p-30f, 0x1.27bba20000000p-30f, 0x1.2b35aa0000000p-30f, 0x1.2ed4e00000000p-30f,
    0x1.329d980000000p-30f, 0x1.3694f40000000p-30f, 0x1.3ac11c0000000p-30f, 0x1.3f29840000000p-30f,
    0x1.43d75c0000000p-30f, 0x1.48d6180000000p-30f, 0x1.4e34560000000p-30f, 0x1.5405200000000p-30f,
    0x1.5a61ee0000000p-30f, 0x1.616e000000000p-30f, 0x1.695c2c0000000p-30f, 0x1.7279de0000000p-30f,
    0x1.7d45ec0000000p-30f, 0x1.8aa73e0000000p-30f, 0x1.9c8e0c0000000p-30f, 0x1.b8a7c40000000p-30f,
};
// The curve exp(-x²/2) at the outer edge of each strip, falling from 1 at the centre to about
// 0.00267 at r. Neighbouring entries are the top and bottom of a strip, which the wedge test in
// Normal uses.
constexpr float kFn[128] = {
    0x1.0000000000000p+0f, 0x1.ed5cf00000000p-1f, 0x1.df60720000000p-1f, 0x1.d37a740000000p-1f,
    0x1.c8d9240000000p-1f, 0x1.bf19b60000000p-1f, 0x1.b6042c0000000p-1f, 0x1.ad750c0000000p-1f,
    0x1.a554180000000p-1f, 0x1.9d8fe00000000p-1f, 0x1.961b4c0000000p-1f, 0x1.8eec3c0000000p-1f,
    0x1.87faa60000000p-1f, 0x1.8140060000000p-1f, 0x1.7ab6fa0000000p-1f, 0x1.745b040000000p-1f,
    0x1.6e28560000000p-1f, 0x1.681bac0000000p-1f, 0x1.6232300000000p-1f, 0x1.5c696e0000000p-1f,
    0x1.56bf3a0000000p-1f, 0x1.5131a80000000p-1f, 0x1.4bbf080000000p-1f, 0x1.4665ce0000000p-1f,
    0x1.41249e0000000p-1f, 0x1.3bfa380000000p-1f, 0x1.36e57a0000000p-1f, 0x1.31e5620000000p-1f,
    0x1.2cf8fa0000000p-1f, 0x1.281f6a0000000p-1f, 0x1.2357e60000000p-1f, 0x1.1ea1b20000000p-1f,
    0x1.19fc240000000p-1f, 0x1.1566980000000p-1f, 0x1.10e07c0000000p-1f, 0x1.0c69420000000p-1f,
    0x1.08006c0000000p-1f, 0x1.03a5800000000p-1f, 0x1.feb01a0000000p-2f, 0x1.f62f4e0000000p-2f,
    0x1.edc7d80000000p-2f, 0x1.e578fa0000000p-2f, 0x1.dd42040000000p-2f, 0x1.d522500000000p-2f,
    0x1.cd19400000000p-2f, 0x1.c526400000000p-2f, 0x1.bd48c00000000p-2f, 0x1.b5803c0000000p-2f,
    0x1.adcc380000000p-2f, 0x1.a62c360000000p-2f, 0x1.9e9fca0000000p-2f, 0x1.9726840000000p-2f,
    0x1.8fbffc0000000p-2f, 0x1.886bd20000000p-2f, 0x1.8129a80000000p-2f, 0x1.79f9240000000p-2f,
    0x1.72d9f00000000p-2f, 0x1.6bcbbc0000000p-2f, 0x1.64ce3c0000000p-2f, 0x1.5de1240000000p-2f,
    0x1.57042c0000000p-2f, 0x1.5037140000000p-2f, 0x1.4979980000000p-2f, 0x1.42cb7e0000000p-2f,
    0x1.3c2c880000000p-2f, 0x1.359c820000000p-2f, 0x1.2f1b300000000p-2f, 0x1.28a8640000000p-2f,
    0x1.2243ea0000000p-2f, 0x1.1bed960000000p-2f, 0x1.15a5380000000p-2f, 0x1.0f6aa80000000p-2f,
    0x1.093dbc0000000p-2f, 0x1.031e4e0000000p-2f, 0x1.fa18740000000p-3f, 0x1.ee0eb60000000p-3f,
    0x1.e21f220000000p-3f, 0x1.d649780000000p-3f, 0x1.ca8d800000000p-3f, 0x1.beeafe0000000p-3f,
    0x1.b361be0000000p-3f, 0x1.a7f1900000000p-3f, 0x1.9c9a440000000p-3f, 0x1.915bae0000000p-3f,
    0x1.8635aa0000000p-3f, 0x1.7b280e0000000p-3f, 0x1.7032bc0000000p-3f, 0x1.6555940000000p-3f,
    0x1.5a907c0000000p-3f, 0x1.4fe35a0000000p-3f, 0x1.454e1a0000000p-3f, 0x1.3ad0aa0000000p-3f,
    0x1.306afe0000000p-3f, 0x1.261d0a0000000p-3f, 0x1.1be6c80000000p-3f, 0x1.11c8360000000p-3f,
    0x1.07c1540000000p-3f, 0x1.fba44c0000000p-4f, 0x1.e7f56e0000000p-4f, 0x1.d4762c0000000p-4f,
    0x1.c126ac0000000p-4f, 0x1.ae071e0000000p-4f, 0x1.9b17be0000000p-4f, 0x1.8858d60000000p-4f,
    0x1.75cabe0000000p-4f, 0x1.636dd60000000p-4f, 0x1.5142980000000p-4f, 0x1.3f49880000000p-4f,
    0x1.2d83420000000p-4f, 0x1.1bf0760000000p-4f, 0x1.0a91f00000000p-4f, 0x1.f2d1340000000p-5f,
    0x1.d0eaf60000000p-5f, 0x1.af738c0000000p-5f, 0x1.8e6db40000000p-5f, 0x1.6ddc9e0000000p-5f,
    0x1.4dc3fc0000000p-5f, 0x1.2e282c0000000p-5f, 0x1.0f0e540000000p-5f, 0x1.e0f9520000000p-6f,
    0x1.a4f57a0000000p-6f, 0x1.6a23fa0000000p-6f, 0x1.309cee0000000p-6f, 0x1.f100840000000p-7f,
    0x1.83f4be0000000p-7f, 0x1.1a9b6c0000000p-7f, 0x1.6ba8b00000000p-8f, 0x1.5de9e40000000p-9f,
};

// Where the strips end and the tail begins; it must agree with the r the tables were computed for.
constexpr double kZigR = 3.442619855899;

// n must be from 1 to 31, since with 0 the right shift would be by 32, which is undefined. The
// callers pass 16, 12, 8 and 7.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Works in place, each line using the result of the one before, so the order cannot change. The
// four references must name different words.
inline void QuarterRound(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b; d ^= a; d = Rotl(d, 16);
  c += d; b ^= c; b = Rotl(b, 12);
  a += b; d ^= a; d = Rotl(d, 8);
  c += d; b ^= c; b = Rotl(b, 7);
}

// Four ChaCha8 blocks with counters counter..counter+3 and a zero nonce.
// Word w of block i lands at 32-bit position 4w + i of the output, read as
// 32 little-endian 64-bit values. Only the key words get the final addition:
// the others carry no secret.
void Blocks(const std::array<uint64_t, 4>& key, uint32_t counter, std::array<uint64_t, 32>& out) {
  uint32_t k[8];
  for (int i = 0; i < 4; ++i) {
    // The low half of each key word comes first, which matches the little-endian load of the seed
    // in the constructor.
    k[2 * i] = static_cast<uint32_t>(key[i]);
    k[2 * i + 1] = static_cast<uint32_t>(key[i] >> 32);
  }
  uint32_t words[64];
  for (uint32_t blk = 0; blk < 4; ++blk) {
    // The layout is four fixed constants, eight key words, the block counter and three zeros. Only
    // the counter differs between the four blocks.
    uint32_t in[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, k[0], k[1], k[2], k[3],
                       k[4],       k[5],       k[6],       k[7],       counter + blk, 0, 0, 0};
    uint32_t x[16];
    std::memcpy(x, in, sizeof x);
    // Each pass is two rounds, one down the columns and one along the diagonals, so four passes
    // make the eight rounds.
    for (int round = 0; round < 4; ++round) {
      QuarterRound(x[0], x[4], x[8], x[12]);
      QuarterRound(x[1], x[5], x[9], x[13]);
      QuarterRound(x[2], x[6], x[10], x[14]);
      QuarterRound(x[3], x[7], x[11], x[15]);
      QuarterRound(x[0], x[5], x[10], x[15]);
      QuarterRound(x[1], x[6], x[11], x[12]);
      QuarterRound(x[2], x[7], x[8], x[13]);
      QuarterRound(x[3], x[4], x[9], x[14]);
    }
    // Interleaves the blocks: word 5 of block 2 goes to index 22 and becomes the low half of
    // out[11]. The rounds can be run backwards, so without the addition of the input the output
    // would lead straight back to the key.
    for (int w = 0; w < 16; ++w) words[4 * w + blk] = (w >= 4 && w < 12) ? x[w] + in[w] : x[w];
  }
  for (int i = 0; i < 32; ++i)
    out[i] = static_cast<uint64_t>(words[2 * i]) | (static_cast<uint64_t>(words[2 * i + 1]) << 32);
}

}  // namespace

// Uniform in 0 to n - 1. The draw times n is a 128-bit product whose high half is the result,
// while the low half shows whether the draw must be repeated to keep all results equally likely.
// For n = 0 it returns 0 without drawing.
uint64_t Rand64::IntBelow(uint64_t n) {
  if (n == 0) return 0;
  // For a power of two the low bits are already uniform: n = 8 masks with 7.
  if ((n & (n - 1)) == 0) return Next() & (n - 1);
  using u128 = unsigned __int128;
  u128 p = u128{Next()} * n;
  // The threshold is always below n, so this cheap comparison avoids the division in most cases
  // when n is small.
  if (static_cast<uint64_t>(p) < n) {
    // Unsigned wrap-around makes this 2^64 mod n, the number of low halves to reject. For n = 10
    // it is 6, so products with a low half of 0 to 5 are drawn again.
    const uint64_t thresh = (0 - n) % n;
    while (static_cast<uint64_t>(p) < thresh) p = u128{Next()} * n;
  }
  return static_cast<uint64_t>(p >> 64);
}

// Uniform in -n to n, both ends included; zero or a negative n gives 0 without drawing.
int64_t Rand64::Jitter(int64_t n) {
  if (n <= 0) return 0;
  const auto span = 2 * static_cast<uint64_t>(n) + 1;  // at most 2^64 − 1
  // The subtraction wraps in unsigned arithmetic and the cast turns it into the signed value. For
  // n = 5 the span is 11, and a draw of 2 gives -3.
  return static_cast<int64_t>(IntBelow(span) - static_cast<uint64_t>(n));
}

double Rand64::UnitFloat() {
  // 53 bits fit a double exactly, so dividing by 2^53 needs no rounding: the result can be 0 but
  // stays below 1.
  return static_cast<double>(Next() & ((uint64_t{1} << 53) - 1)) / 9007199254740992.0;
}

// Ziggurat sampling: one draw picks both a strip and a position in it, and most draws are accepted
// by a single integer comparison. The rest go to the tail or wedge code, which draws more, so the
// number of words used per call varies.
double Rand64::Normal() {
  for (;;) {
    const uint64_t u = Next();
    const auto j = static_cast<int32_t>(static_cast<uint32_t>(u));
    // The strip comes from bits 32 to 38, which do not overlap the 32 bits used for the position.
    const size_t i = (u >> 32) & 0x7F;
    double x = static_cast<double>(j) * static_cast<double>(kWn[i]);
    // Negating the smallest int32_t would overflow, so it is done unsigned and gives 0x80000000,
    // which is above every kKn entry and so takes the slow path.
    const uint32_t abs_j = j < 0 ? static_cast<uint32_t>(0) - static_cast<uint32_t>(j) : static_cast<uint32_t>(j);
    // Below the limit the point lies under the curve for certain. The limit of strip 1 is 0, so
    // that strip always needs the wedge test.
    if (abs_j < kKn[i]) return x;
    if (i == 0) {
      // The base strip's tail beyond r.
      for (;;) {
        // A candidate distance beyond r, exponentially distributed; it is kept when 2y >= x²,
        // which shapes it into the normal tail.
        x = -std::log(UnitFloat()) * (1.0 / kZigR);
        const double y = -std::log(UnitFloat());
        if (y + y >= x * x) break;
      }
      // j cannot be 0 here, because 0 is below kKn[0] and was accepted above.
      return j > 0 ? kZigR + x : -kZigR - x;
    }
    // The wedge test is done in single precision, operation by operation.
    const float f = static_cast<float>(UnitFloat());
    // Index i - 1 is valid because strip 0 has returned by now. The fraction chooses a height
    // between the strip's bottom and top.
    const float span = kFn[i - 1] - kFn[i];
    const float scaled = f * span;
    const float lhs = kFn[i] + scaled;
    // The exponential is computed in double and only then narrowed. Other rounding could flip a
    // close decision, and with it every later value of the stream. A rejected point starts over
    // with a new strip.
    if (lhs < static_cast<float>(std::exp(-0.5 * x * x))) return x;
  }
}

// Loads the seed as four little-endian words whatever the machine's byte order: bytes 1, 0, 0, ...
// give the value 1. The first batch is computed at once, so its 32 words are ready for Next.
ChaCha8::ChaCha8(const std::array<uint8_t, 32>& seed) {
  for (int i = 0; i < 4; ++i) {
    uint64_t v = 0;
    for (int b = 7; b >= 0; --b) v = (v << 8) | seed[8 * i + b];
    key_[i] = v;
  }
  Blocks(key_, 0, buf_);
  counter_ = 0;
  pos_ = 0;
  avail_ = 32;
}

// Makes the next batch. The counter runs through 0, 4, 8 and 12 and then starts again with a new
// key, so one key yields 3 × 32 + 28 = 124 words.
void ChaCha8::Refill() {
  counter_ += 4;
  // The new key must be copied out before Blocks overwrites the buffer that holds it.
  if (counter_ == 16) {
    // Re-key from the four words held back from the last output.
    for (int i = 0; i < 4; ++i) key_[i] = buf_[28 + i];
    counter_ = 0;
  }
  Blocks(key_, counter_, buf_);
  pos_ = 0;
  // The batch at counter 12 gives out only 28 words; the last four become the next key and are
  // never returned.
  avail_ = counter_ == 12 ? 28 : 32;
}

uint64_t ChaCha8::Next() {
  while (pos_ >= avail_) Refill();
  return buf_[pos_++];
}

// Fills the span from the same word stream as Next, low byte first, and keeps the unused bytes of
// the last word for the following call. Reading 3 bytes and then 5 thus gives the same bytes as
// reading 8 at once. A call to Next in between leaves the kept bytes alone and takes the next
// whole word.
Status ChaCha8::Read(std::span<uint8_t> out) {
  size_t n = 0;
  while (n < out.size() && pending_len_ > 0) {
    // With 5 bytes left the next one is pending_[3], because they are used up from the front.
    out[n++] = pending_[8 - pending_len_];
    --pending_len_;
  }
  while (out.size() - n >= 8) {
    uint64_t v = Next();
    for (int b = 0; b < 8; ++b, v >>= 8) out[n++] = static_cast<uint8_t>(v);
  }
  // An exact multiple of 8 must not draw another word, or the stream would shift. Getting here
  // also means that the kept bytes are used up, so overwriting them loses nothing.
  if (n < out.size()) {
    uint64_t v = Next();
    for (int b = 0; b < 8; ++b, v >>= 8) pending_[b] = static_cast<uint8_t>(v);
    const size_t take = out.size() - n;
    for (size_t b = 0; b < take; ++b) out[n++] = pending_[b];
    pending_len_ = static_cast<uint32_t>(8 - take);
  }
  return {};
}

// Fills the whole span or returns an error, in which case part of it may already be written. An
// empty span succeeds without a system call.
Status SystemRandomBytes(std::span<uint8_t> out) {
  size_t n = 0;
  while (n < out.size()) {
    // May deliver less than asked for, so the loop continues behind what has arrived.
    const ssize_t got = getrandom(out.data() + n, out.size() - n, 0);
    if (got > 0) {
      n += static_cast<size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // n is kept, so the device below supplies only the missing rest.
    break;
  }
  if (n == out.size()) return {};
  // getrandom unavailable (old kernel, seccomp): read the device instead.
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("system random: " + std::string(std::strerror(errno)));
  while (n < out.size()) {
    const ssize_t got = ::read(fd, out.data() + n, out.size() - n);
    if (got > 0) {
      n += static_cast<size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      // A read of 0 bytes sets no errno, so EIO stands in. The value is saved first because close
      // may change errno.
      const int err = got < 0 ? errno : EIO;
      ::close(fd);
      return Fail("system random: " + std::string(std::strerror(err)));
    }
  }
  ::close(fd);
  return {};
}

// Gives the i-th seed of a family. Index 0 returns the seed itself, even a negative one; other
// indexes are mixed and never negative.
int64_t DeriveSeed(int64_t seed, int64_t i) {
  if (i == 0) return seed;
  // Unsigned arithmetic wraps, where signed overflow would be undefined. The multiplier is odd and
  // the steps below can be reversed, so different indexes give different values of x for the same
  // seed.
  uint64_t x = static_cast<uint64_t>(seed) + static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ULL;
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  // Clearing the top bit keeps the result non-negative, at the price that two indexes can share
  // one result.
  return static_cast<int64_t>(x & 0x7FFFFFFFFFFFFFFFULL);
}

}  // namespace marbulon::base
