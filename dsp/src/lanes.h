// Four-float vectors for loops whose lanes are independent sums: each lane
// does the arithmetic a scalar loop would, in the same order, so the bits
// are the same (natively and in dsp.wasm, with or without SIMD).
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/src/util.h"

namespace marbulon::dsp {

typedef float V4 __attribute__((vector_size(16)));
typedef int32_t V4i __attribute__((vector_size(16)));
typedef uint32_t V4u __attribute__((vector_size(16)));

inline V4 load4(const float* p) {
  V4 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline void store4(float* p, V4 v) { __builtin_memcpy(p, &v, sizeof v); }
inline V4 splat4(float x) { return V4{x, x, x, x}; }
// Lanes of a where m is set, of b elsewhere.
inline V4 select4(V4i m, V4 a, V4 b) { return (V4)(((V4i)a & m) | ((V4i)b & ~m)); }

// flush_denormal, lane by lane: the bits of x where its magnitude is not
// below 1e-20 (a NaN's is not), +0 elsewhere. One and-not, where a select
// would take three steps. The magnitudes are compared as integers, which
// order non-negative floats (infinities and NaNs above every finite value)
// as the float compare does, in a cycle where that takes four: the flush
// sits on every recursive filter's loop.
inline V4 flush4(V4 x) {
  constexpr int32_t kTiny = 0x1e3ce508;  // the bits of 1e-20f
  const V4i mag = (V4i)x & 0x7fffffff;
  return (V4)((V4i)x & ~(mag < kTiny));
}

// flush4 with its constants in locals (a copy of flush_lanes taken before
// the loop). In the module the lane is kept by a mask from the sign of
// (bits of 1e-20f) - 1 - |x|'s bits, shifted across: a subtraction, a shift
// and an and, where V8 builds the magnitude mask, lowers the unsigned
// compare to four instructions and the select to three. The difference
// never wraps, so a lane is kept exactly where flush4 keeps it. Natively
// the calls stay the plain ones: MARBULON_FLUSH_LANES(k) is the argument
// ", k" in the module and nothing natively, MARBULON_FLUSH4(x, k) is
// flush_lanes4 there and flush4 here.
#if defined(__wasm_simd128__)
struct FlushLanes {
  V4i mag = V4i{} + 0x7fffffff;
  V4i below = V4i{} + (0x1e3ce508 - 1);  // the bits of 1e-20f, less one
};
MARBULON_MEMORY_CONSTS(FlushLanes, flush_lanes);
inline V4 flush_lanes4(V4 x, const FlushLanes& k) {
  const V4i keep = (k.below - ((V4i)x & k.mag)) >> 31;
  return (V4)((V4i)x & keep);
}
#define MARBULON_FLUSH_LANES(k) , k
#define MARBULON_FLUSH4(x, k) flush_lanes4(x, k)
#else
struct FlushLanes {};
inline constexpr FlushLanes flush_lanes{};
#define MARBULON_FLUSH_LANES(k)
#define MARBULON_FLUSH4(x, k) flush4(x)
#endif

// Lanes of a where a < x, of x elsewhere (also where either is NaN); and
// the same with a > x. One instruction each: minps and maxps natively,
// pmin and pmax in the module.
inline V4 min_keep4(V4 a, V4 x) {
#if defined(__wasm_simd128__)
  return __builtin_wasm_pmin_f32x4(x, a);
#elif defined(__SSE__)
  return __builtin_ia32_minps(a, x);
#else
  return a < x ? a : x;
#endif
}
inline V4 max_keep4(V4 a, V4 x) {
#if defined(__wasm_simd128__)
  return __builtin_wasm_pmax_f32x4(x, a);
#elif defined(__SSE__)
  return __builtin_ia32_maxps(a, x);
#else
  return a > x ? a : x;
#endif
}

// min_keep4 of two floats: a < x ? a : x. In the module on lane 0, one
// instruction, where V8 makes a float select a jump; natively the select
// itself (minss).
inline float min_keep(float a, float x) {
#if defined(__wasm_simd128__)
  return min_keep4(splat4(a), splat4(x))[0];
#else
  return a < x ? a : x;
#endif
}

// out[i] = the sum over k < K of taps[k]·column k[i], for i < n, each sum
// added in k order from 0 as a one-output dot product adds it. each_tap(f)
// calls f(k, column k) for every k in that order. The lanes are outputs:
// their sums are independent, so they run side by side.
template <class EachTap>
__attribute__((always_inline)) inline void dot_lanes_by(const float* taps, EachTap each_tap, float* out, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    V4 a0 = {}, a1 = {}, a2 = {}, a3 = {};
    each_tap([&](int k, const float* col) __attribute__((always_inline)) {
      const float* s = col + i;
      const V4 t = splat4(taps[k]);
      a0 += t * load4(s);
      a1 += t * load4(s + 4);
      a2 += t * load4(s + 8);
      a3 += t * load4(s + 12);
    });
    store4(out + i, a0);
    store4(out + i + 4, a1);
    store4(out + i + 8, a2);
    store4(out + i + 12, a3);
  }
  for (; i + 4 <= n; i += 4) {
    V4 a = {};
    each_tap([&](int k, const float* col) __attribute__((always_inline)) { a += splat4(taps[k]) * load4(col + i); });
    store4(out + i, a);
  }
  for (; i < n; ++i) {
    float a = 0.0f;
    each_tap([&](int k, const float* col) __attribute__((always_inline)) { a += taps[k] * col[i]; });
    out[i] = a;
  }
}

// dot_lanes_by with column k at col(k).
template <int K, class Col>
inline void dot_lanes(const float* taps, Col col, float* out, size_t n) {
  dot_lanes_by(
      taps,
      [&](auto&& f) __attribute__((always_inline)) {
        for (int k = 0; k < K; ++k) f(k, col(k));
      },
      out, n);
}

// Two doubles: mx::exp_d and the logarithm of widened floats on two lanes,
// each lane with the bits the scalar function gives, at about the cost of
// one scalar call for both (natively SSE2, in the module f64x2).
typedef double D2 __attribute__((vector_size(16)));
typedef int64_t D2i __attribute__((vector_size(16)));
typedef uint64_t D2u __attribute__((vector_size(16)));
typedef int32_t I2 __attribute__((vector_size(8)));
typedef float F2 __attribute__((vector_size(8)));

inline D2 select2(D2i m, D2 a, D2 b) { return (D2)(((D2i)a & m) | ((D2i)b & ~m)); }

// trunc_d on lanes with |v| < 2^30, natively through a 32-bit integer
// (SSE2 has no rounding instruction); other lanes give what callers drop.
inline D2 trunc_small2(D2 v) {
#if defined(__wasm_simd128__)
  return __builtin_elementwise_trunc(v);  // f64x2.trunc, where the integer route would go lane by lane
#else
  const D2 mag = (D2)((D2i)v & 0x7fffffffffffffffLL);
  const D2 safe = (D2)((D2i)v & (mag < 0x1p30));
  return __builtin_convertvector(__builtin_convertvector(safe, I2), D2);
#endif
}

// mx::nearest_d on lanes with |v| < 2^30. A truncation through an integer
// gives +0 where trunc_d gives -0 (v in (-1, 0)); the rest v - t and the
// results t ± 1 are the same, and a zero result only scales the reduction's
// multiples of ln 2 or pi/2 by zero.
inline D2 nearest_small2(D2 v) {
  const D2 t = trunc_small2(v);
  const D2 d = v - t;
  return select2(d >= 0.5, t + 1.0, select2(d <= -0.5, t - 1.0, t));
}

// 2^k for integral k in [-1022, 1023], from its bits.
inline D2 pow2_int2(D2 k) {
  constexpr double kMagic = 4503599627370496.0 + 1023.0;  // 2^52 + the bias
  constexpr int64_t kMagicBits = 0x4330000000000000LL;
  return (D2)(((D2i)(k + kMagic) - kMagicBits) << 52);
}

inline D2 exp_d2(D2 x) {
  const D2 kd = nearest_small2(x * mx::kInvLn2);
  const D2 r = (x - kd * mx::kLn2Hi) - kd * mx::kLn2Lo;
  const D2 p = 1.0 + r * (1.0 + r * (1.0 / 2 + r * (1.0 / 6 + r * (1.0 / 24 + r * (1.0 / 120 + r * (1.0 / 720 +
               r * (1.0 / 5040 + r * (1.0 / 40320 + r * (1.0 / 362880 + r * (1.0 / 3628800 + r * (1.0 / 39916800 +
               r * (1.0 / 479001600 + r * (1.0 / 6227020800.0)))))))))))));
  // scale2: k split in halves so that each factor is a normal double.
  const D2 k1 = trunc_small2(kd * 0.5);
  const D2 y = p * pow2_int2(k1) * pow2_int2(kd - k1);
  const D2 inf = {mx::kInf, mx::kInf};
  return select2(x != x, x, select2(x > 709.7, inf, select2(x < -745.0, D2{}, y)));
}

// mx::log_d of floats widened to double (never subnormal as doubles).
inline D2 log_of_floats2(D2 x) {
  const D2i b = (D2i)x;
  D2i e = (D2i)((D2u)b >> 52) - 1023;
  D2 m = (D2)((b & 0x000FFFFFFFFFFFFFLL) | 0x3FF0000000000000LL);
  const D2i big = m > 1.4142135623730951;
  m = select2(big, m * 0.5, m);
  e -= big;
  const D2 s = (m - 1.0) / (m + 1.0);
  const D2 z = s * s;
  const D2 p = 1.0 + z * (1.0 / 3 + z * (1.0 / 5 + z * (1.0 / 7 + z * (1.0 / 9 + z * (1.0 / 11 + z * (1.0 / 13 +
               z * (1.0 / 15 + z * (1.0 / 17 + z * (1.0 / 19 + z * (1.0 / 21))))))))));
  // e exactly as a double: its bits added to those of 2^52 + 2^51.
  const D2 ed = (D2)(e + 0x4338000000000000LL) - 6755399441055744.0;
  const D2 y = ed * mx::kLn2Hi + (2.0 * s * p + ed * mx::kLn2Lo);
  const D2 nan = {__builtin_nan(""), __builtin_nan("")};
  const D2 inf = {mx::kInf, mx::kInf};
  return select2((x != x) | (x < 0.0), nan, select2(x == 0.0, -inf, select2(x == inf, inf, y)));
}

// Both polynomials of x's reduced argument on each lane, and its quadrant
// k & 3, as mx::reduce_pio2, sin_poly and cos_poly give them.
struct Quadrants2 {
  D2 sp, cp;
  D2i q;
};
__attribute__((always_inline)) inline Quadrants2 reduce_pio2_2(D2 x) {
  const D2 mag = (D2)((D2i)x & 0x7fffffffffffffffLL);
  const D2i near = mag < 1e9;  // reduce_pio2's range (false for NaN)
  const D2 k = nearest_small2(select2(near, x, D2{}) * mx::kTwoOverPi);
  const D2 r = select2(near, (x - k * mx::kPio2Hi) - k * mx::kPio2Lo, D2{});
  // The quadrant k & 3, from the bits of k + 2^52 + 2^51 (k is integral).
  const D2i q = (D2i)(k + 6755399441055744.0) & 3;
  const D2 z = r * r;
  const D2 sp = r * (1.0 - z * (1.0 / 6 - z * (1.0 / 120 - z * (1.0 / 5040 - z * (1.0 / 362880 -
                z * (1.0 / 39916800 - z * (1.0 / 6227020800.0 - z * (1.0 / 1307674368000.0 -
                z * (1.0 / 355687428096000.0)))))))));
  const D2 cp = 1.0 - z * (1.0 / 2 - z * (1.0 / 24 - z * (1.0 / 720 - z * (1.0 / 40320 -
                z * (1.0 / 3628800 - z * (1.0 / 479001600 - z * (1.0 / 87178291200.0 -
                z * (1.0 / 20922789888000.0))))))));
  return {sp, cp, q};
}

// mx::cos_d and mx::sin_d on each lane: the quadrant's polynomial chosen by
// selects.
inline D2 cos_d2(D2 x) {
  const Quadrants2 t = reduce_pio2_2(x);
  // q 0: cp, 1: -sp, 2: -cp, 3: sp.
  const D2 y = select2((t.q & 1) != 0, t.sp, t.cp);
  const D2 signed_y = select2(((t.q + 1) & 2) != 0, -y, y);
  return select2(x != x, x, signed_y);
}
inline D2 sin_d2(D2 x) {
  // mx::sin_d reduces -0 to +0 (its nearest k is -0): x + 0 does the same.
  const Quadrants2 t = reduce_pio2_2(x + 0.0);
  // q 0: sp, 1: cp, 2: -sp, 3: -cp.
  const D2 y = select2((t.q & 1) != 0, t.cp, t.sp);
  const D2 signed_y = select2((t.q & 2) != 0, -y, y);
  return select2(x != x, x, signed_y);
}

// The float results mx::exp_f and mx::log_f give for two floats.
inline F2 exp_f2(F2 x) { return __builtin_convertvector(exp_d2(__builtin_convertvector(x, D2)), F2); }
inline F2 cos_f2(F2 x) { return __builtin_convertvector(cos_d2(__builtin_convertvector(x, D2)), F2); }
inline F2 sin_f2(F2 x) { return __builtin_convertvector(sin_d2(__builtin_convertvector(x, D2)), F2); }
inline F2 log_f2(F2 x) { return __builtin_convertvector(log_of_floats2(__builtin_convertvector(x, D2)), F2); }

// a[i] := scalar(a[i]) for i < n, two at a time through pair, which gives
// scalar's bits on each lane.
template <F2 (*pair)(F2), float (*scalar)(float)>
inline void pairwise_f(float* a, size_t n) {
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    F2 v;
    __builtin_memcpy(&v, a + i, sizeof v);
    v = pair(v);
    __builtin_memcpy(a + i, &v, sizeof v);
  }
  if (i < n) a[i] = scalar(a[i]);
}
// a[i] := mx::exp_f(a[i]) and mx::log_f(a[i]) for i < n.
inline void exps_f(float* a, size_t n) { pairwise_f<exp_f2, mx::exp_f>(a, n); }
inline void logs_f(float* a, size_t n) { pairwise_f<log_f2, mx::log_f>(a, n); }

// dot_lanes for taps whose columns come in fours: tap k = 4a + b reads
// col.template operator()<b>(a), so a column's address is a constant row
// and a stepped offset instead of being worked out from k each time. The
// same sums in the same order.
template <int K, class Col>
inline void dot_lanes_quads(const float* taps, Col col, float* out, size_t n) {
  static_assert(K % 4 == 0);
  dot_lanes_by(
      taps,
      [&](auto&& f) __attribute__((always_inline)) {
        for (int a = 0; a < K / 4; ++a) {
          f(4 * a, col.template operator()<0>(a));
          f(4 * a + 1, col.template operator()<1>(a));
          f(4 * a + 2, col.template operator()<2>(a));
          f(4 * a + 3, col.template operator()<3>(a));
        }
      },
      out, n);
}

// Biquad sections on vector lanes: lanes 0 and 1 are channels 0 and 1 of
// section a, lanes 2 and 3 those of section b (or a again, unused).
struct BiquadLanes {
  V4 b0, b1, b2, a1, a2, s1, s2;
  void load(const Biquad& a, const Biquad& b) {
    b0 = V4{a.b0, a.b0, b.b0, b.b0};
    b1 = V4{a.b1, a.b1, b.b1, b.b1};
    b2 = V4{a.b2, a.b2, b.b2, b.b2};
    a1 = V4{a.a1, a.a1, b.a1, b.a1};
    a2 = V4{a.a2, a.a2, b.a2, b.a2};
    s1 = V4{a.s1[0], a.s1[1], b.s1[0], b.s1[1]};
    s2 = V4{a.s2[0], a.s2[1], b.s2[0], b.s2[1]};
  }
  void load(const Biquad& a) { load(a, a); }
  // Lanes 0 and 1 back into a; with b, lanes 2 and 3 into b.
  void store(Biquad& a) const {
    a.s1[0] = s1[0], a.s1[1] = s1[1];
    a.s2[0] = s2[0], a.s2[1] = s2[1];
  }
  void store(Biquad& a, Biquad& b) const {
    store(a);
    b.s1[0] = s1[2], b.s1[1] = s1[3];
    b.s2[0] = s2[2], b.s2[1] = s2[3];
  }
  // Biquad::process, lane by lane.
  V4 run(V4 x) {
    const V4 y = b0 * x + s1;
    s1 = flush4(b1 * x - a1 * y + s2);
    s2 = flush4(b2 * x - a2 * y);
    return y;
  }
#if defined(__wasm_simd128__)
  // The same with flush_lanes4 and its constants.
  V4 run(V4 x, const FlushLanes& k) {
    const V4 y = b0 * x + s1;
    s1 = flush_lanes4(b1 * x - a1 * y + s2, k);
    s2 = flush_lanes4(b2 * x - a2 * y, k);
    return y;
  }
  // The same with the coefficients read from c (b0, b1, b2, a1, a2) at
  // each step.
  V4 run_from(V4 x, const volatile V4* c, const FlushLanes& k) {
    const V4 y = c[0] * x + s1;
    s1 = flush_lanes4(c[1] * x - c[3] * y + s2, k);
    s2 = flush_lanes4(c[2] * x - c[4] * y, k);
    return y;
  }
#endif
};

// Biquads section(0) .. section(N − 1) in series over frames i < n of two
// channels, a[i] in lane 0 and b[i] in lane 1, in place (two blocks apart:
// the loop keeps them in flight side by side). The chain's
// two halves run side by side: sections m and H + m in one vector (lanes 0,
// 1 and 2, 3), the second half kHalvesSkew frames behind the first, fed
// from it through `mid`, so a frame costs H section steps instead of N.
// For kHalvesSkew frames at the start lanes 2 and 3, and at the end lanes 0
// and 1, run on zeros; their states are put back after. With N odd the
// last vector's lanes 2 and 3 have no section: the second half ends one
// vector earlier. Needs n >= kHalvesSkew and n <= kHalvesRun. Given a
// FlushLanes, the sections flush by flush_lanes4 with it.
inline constexpr size_t kHalvesSkew = 4;
inline constexpr size_t kHalvesRun = 128;
template <uint32_t N, class Section, class Flush = decltype(nullptr)>
inline void biquad_halves(Section section, float* __restrict a, float* __restrict b, size_t n,
                          Flush flush = nullptr) {
  static_assert(N >= 2);
  constexpr uint32_t H = (N + 1) / 2;
  BiquadLanes q[H];
  for (uint32_t m = 0; m < H; ++m) q[m].load(section(m), section(H + m < N ? H + m : m));
  const V4i low = {-1, -1, 0, 0};
  V4 mid[kHalvesRun];
  // Given a FlushLanes (the module), the steps read the coefficients from
  // memory (volatile, so that LLVM does not hold them in locals): with ten
  // coefficient vectors live through the loop V8 runs out of registers and
  // spills the states, which lengthens every section's recursion; a load is
  // off it.
  [[maybe_unused]] V4 coef[H][5];
  if constexpr (!__is_same(Flush, decltype(nullptr))) {
    for (uint32_t m = 0; m < H; ++m) {
      coef[m][0] = q[m].b0, coef[m][1] = q[m].b1, coef[m][2] = q[m].b2;
      coef[m][3] = q[m].a1, coef[m][4] = q[m].a2;
    }
  }
  auto step = [&](V4 x) __attribute__((always_inline)) {
    V4 second = x;
    for (uint32_t m = 0; m < H; ++m) {
      if constexpr (__is_same(Flush, decltype(nullptr))) {
        x = q[m].run(x);
      } else {
        x = q[m].run_from(x, coef[m], flush);
      }
      if (m + 2 == H) second = x;
    }
    return __builtin_shufflevector(x, (N % 2) ? second : x, 0, 1, 6, 7);
  };
  auto keep = [&](const BiquadLanes (&from)[H], V4i m) {
    for (uint32_t k = 0; k < H; ++k) {
      q[k].s1 = select4(m, from[k].s1, q[k].s1);
      q[k].s2 = select4(m, from[k].s2, q[k].s2);
    }
  };
  constexpr size_t K = kHalvesSkew;
  BiquadLanes start[H];
  for (uint32_t m = 0; m < H; ++m) start[m] = q[m];
  for (size_t t = 0; t < K; ++t) mid[t] = step(V4{a[t], b[t], 0.0f, 0.0f});
  keep(start, ~low);
  for (size_t t = K; t < n; ++t) {
    const V4 p = mid[t - K];
    const V4 v = step(V4{a[t], b[t], p[0], p[1]});
    mid[t] = v;
    a[t - K] = v[2];
    b[t - K] = v[3];
  }
  BiquadLanes end[H];
  for (uint32_t m = 0; m < H; ++m) end[m] = q[m];
  for (size_t t = n; t < n + K; ++t) {
    const V4 p = mid[t - K];
    const V4 v = step(V4{0.0f, 0.0f, p[0], p[1]});
    a[t - K] = v[2];
    b[t - K] = v[3];
  }
  keep(end, low);
  for (uint32_t m = 0; m < H; ++m) {
    if (H + m < N) {
      q[m].store(section(m), section(H + m));
    } else {
      q[m].store(section(m));
    }
  }
}

}  // namespace marbulon::dsp
