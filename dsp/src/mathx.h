// Elementary functions of our own. Both builds (native and dsp.wasm) run
// exactly this code, so their audio agrees bit for bit: nothing here calls
// the platform's libm. The work is done in double and rounded once to float.
#pragma once

#include <cstdint>

namespace marbulon::dsp::mx {

// Constants the module build reads from memory: V8 builds a float constant
// anew at each use (two instructions, through an integer register), where a
// value loaded once stays in a register or is one memory operand. The values
// are the same, so are the results. MARBULON_MEMORY_CONSTS(Type, name)
// declares `name`, a Type of such constants: in the module a global that is
// never written (not const, so that it is read), natively a constant that
// folds as usual.
#if defined(__wasm__)
#define MARBULON_MEMORY_CONSTS(Type, name) inline Type name
#else
#define MARBULON_MEMORY_CONSTS(Type, name) inline constexpr Type name
#endif

// The polynomials' coefficients and the reductions' constants.
struct Coefs {
  double exp[14] = {1.0, 1.0, 1.0 / 2, 1.0 / 6, 1.0 / 24, 1.0 / 120, 1.0 / 720, 1.0 / 5040, 1.0 / 40320,
                    1.0 / 362880, 1.0 / 3628800, 1.0 / 39916800, 1.0 / 479001600, 1.0 / 6227020800.0};
  double sin[9] = {1.0, 1.0 / 6, 1.0 / 120, 1.0 / 5040, 1.0 / 362880, 1.0 / 39916800, 1.0 / 6227020800.0,
                   1.0 / 1307674368000.0, 1.0 / 355687428096000.0};
  double cos[9] = {1.0, 1.0 / 2, 1.0 / 24, 1.0 / 720, 1.0 / 40320, 1.0 / 3628800, 1.0 / 479001600,
                   1.0 / 87178291200.0, 1.0 / 20922789888000.0};
  // The reductions: nearest_d's half and one; exp_d's range and ln 2;
  // reduce_pio2's range and pi/2; tanh_f's limits.
  double half = 0.5, one = 1.0, exp_hi = 709.7, exp_lo = -745.0, inv_ln2 = 1.44269504088896338700e+00,
         ln2_hi = 6.93147180369123816490e-01, ln2_lo = 1.90821492927058770002e-10, pio2_range = 1e9,
         two_over_pi = 6.36619772367581382433e-01, pio2_hi = 1.57079632673412561417e+00,
         pio2_lo = 6.07710050650619224932e-11, tanh_hi = 20.0, tanh_lo = -20.0, tanh_small = 0.004, three = 3.0,
         two = 2.0;
};
MARBULON_MEMORY_CONSTS(Coefs, coefs);
#if defined(__wasm__)
#define MARBULON_MX_C(table, i, v) (coefs.table[i])
#define MARBULON_MX_K(name, v) (coefs.name)
#else
#define MARBULON_MX_C(table, i, v) (v)
#define MARBULON_MX_K(name, v) (v)
#endif

inline constexpr double kInf = __builtin_huge_val();
inline constexpr float kInfF = __builtin_huge_valf();

inline bool is_nan(float x) { return x != x; }
inline bool is_finite(float x) { return x - x == x - x; }  // false for NaN and ±inf
inline double fabs_d(double x) { return __builtin_fabs(x); }
inline float fabs_f(float x) { return __builtin_fabsf(x); }
inline double floor_d(double x) { return __builtin_floor(x); }
inline double trunc_d(double x) { return __builtin_trunc(x); }
inline float floor_f(float x) { return __builtin_floorf(x); }
inline float trunc_f(float x) { return __builtin_truncf(x); }
inline float sqrt_f(float x) { return __builtin_sqrtf(x); }
inline double sqrt_d(double x) { return __builtin_sqrt(x); }

// Round to the nearest integer, halves away from zero.
inline double nearest_d(double x) {
  double t = trunc_d(x);
  double d = x - t;
  const double half = MARBULON_MX_K(half, 0.5), one = MARBULON_MX_K(one, 1.0);
  if (d >= half) return t + one;
  if (d <= -half) return t - one;
  return t;
}
inline float nearest_f(float x) { return static_cast<float>(nearest_d(x)); }

// max and min that ignore a NaN operand (the other one wins).
inline float maxf(float a, float b) {
  if (a != a) return b;
  if (b != b) return a;
  return a > b ? a : b;
}
inline float minf(float a, float b) {
  if (a != a) return b;
  if (b != b) return a;
  return a < b ? a : b;
}
inline float clampf(float x, float lo, float hi) { return minf(maxf(x, lo), hi); }

// Float to unsigned with saturation: NaN and negatives give 0. A plain cast
// would be undefined (and traps in WebAssembly) for values out of range.
inline uint32_t sat_u32(float x) {
  if (!(x > 0.0f)) return 0;
  if (x >= 4294967040.0f) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(x);
}
inline int32_t sat_i32(float x) {
  if (x != x) return 0;
  if (x >= 2147483520.0f) return 2147483647;
  if (x <= -2147483648.0f) return -2147483647 - 1;
  return static_cast<int32_t>(x);
}

inline double scale2(double p, int k) {
  // p · 2^k in two steps so each factor stays a normal double.
  int k1 = k / 2;
  int k2 = k - k1;
  double f1 = __builtin_bit_cast(double, static_cast<uint64_t>(k1 + 1023) << 52);
  double f2 = __builtin_bit_cast(double, static_cast<uint64_t>(k2 + 1023) << 52);
  return p * f1 * f2;
}

inline constexpr double kLn2Hi = 6.93147180369123816490e-01;
inline constexpr double kLn2Lo = 1.90821492927058770002e-10;
inline constexpr double kInvLn2 = 1.44269504088896338700e+00;

inline double exp_d(double x) {
  if (x != x) return x;
  if (x > MARBULON_MX_K(exp_hi, 709.7)) return kInf;
  if (x < MARBULON_MX_K(exp_lo, -745.0)) return 0.0;
  double kd = nearest_d(x * MARBULON_MX_K(inv_ln2, kInvLn2));
  double r = (x - kd * MARBULON_MX_K(ln2_hi, kLn2Hi)) - kd * MARBULON_MX_K(ln2_lo, kLn2Lo);  // |r| <= 0.347
#define C(i, v) MARBULON_MX_C(exp, i, v)
  double p = C(0, 1.0) + r * (C(1, 1.0) + r * (C(2, 1.0 / 2) + r * (C(3, 1.0 / 6) + r * (C(4, 1.0 / 24) +
             r * (C(5, 1.0 / 120) + r * (C(6, 1.0 / 720) + r * (C(7, 1.0 / 5040) + r * (C(8, 1.0 / 40320) +
             r * (C(9, 1.0 / 362880) + r * (C(10, 1.0 / 3628800) + r * (C(11, 1.0 / 39916800) +
             r * (C(12, 1.0 / 479001600) + r * C(13, 1.0 / 6227020800.0)))))))))))));
#undef C
  return scale2(p, static_cast<int>(kd));
}

inline double log_d(double x) {
  if (x != x || x < 0.0) return __builtin_nan("");
  if (x == 0.0) return -kInf;
  if (x == kInf) return kInf;
  int e = 0;
  uint64_t b = __builtin_bit_cast(uint64_t, x);
  if ((b >> 52) == 0) {  // subnormal: scale into the normal range first
    x *= 18014398509481984.0;  // 2^54
    b = __builtin_bit_cast(uint64_t, x);
    e = -54;
  }
  e += static_cast<int>(b >> 52) - 1023;
  double m = __builtin_bit_cast(double, (b & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull);
  if (m > 1.4142135623730951) {
    m *= 0.5;
    e += 1;
  }
  double s = (m - 1.0) / (m + 1.0);  // |s| <= 0.1716
  double z = s * s;
  double p = 1.0 + z * (1.0 / 3 + z * (1.0 / 5 + z * (1.0 / 7 + z * (1.0 / 9 + z * (1.0 / 11 + z * (1.0 / 13 +
             z * (1.0 / 15 + z * (1.0 / 17 + z * (1.0 / 19 + z * (1.0 / 21))))))))));
  double ed = static_cast<double>(e);
  return ed * kLn2Hi + (2.0 * s * p + ed * kLn2Lo);
}

inline constexpr double kPio2Hi = 1.57079632673412561417e+00;
inline constexpr double kPio2Lo = 6.07710050650619224932e-11;
inline constexpr double kTwoOverPi = 6.36619772367581382433e-01;

inline double sin_poly(double r) {
  double z = r * r;
#define C(i, v) MARBULON_MX_C(sin, i, v)
  return r * (C(0, 1.0) - z * (C(1, 1.0 / 6) - z * (C(2, 1.0 / 120) - z * (C(3, 1.0 / 5040) - z * (C(4, 1.0 / 362880) -
         z * (C(5, 1.0 / 39916800) - z * (C(6, 1.0 / 6227020800.0) - z * (C(7, 1.0 / 1307674368000.0) -
         z * C(8, 1.0 / 355687428096000.0)))))))));
#undef C
}
inline double cos_poly(double r) {
  double z = r * r;
#define C(i, v) MARBULON_MX_C(cos, i, v)
  return C(0, 1.0) - z * (C(1, 1.0 / 2) - z * (C(2, 1.0 / 24) - z * (C(3, 1.0 / 720) - z * (C(4, 1.0 / 40320) -
         z * (C(5, 1.0 / 3628800) - z * (C(6, 1.0 / 479001600) - z * (C(7, 1.0 / 87178291200.0) -
         z * C(8, 1.0 / 20922789888000.0))))))));
#undef C
}

// Reduces x by multiples of pi/2; returns the quadrant (0..3) and the rest.
inline int reduce_pio2(double x, double& r) {
  if (!(fabs_d(x) < MARBULON_MX_K(pio2_range, 1e9))) {  // far outside any audio use; keep it finite
    r = 0.0;
    return 0;
  }
  double k = nearest_d(x * MARBULON_MX_K(two_over_pi, kTwoOverPi));
  r = (x - k * MARBULON_MX_K(pio2_hi, kPio2Hi)) - k * MARBULON_MX_K(pio2_lo, kPio2Lo);
  int64_t q = static_cast<int64_t>(k);
  return static_cast<int>(q & 3);
}

inline double sin_d(double x) {
  if (x != x) return x;
  double r;
  switch (reduce_pio2(x, r)) {
    case 0: return sin_poly(r);
    case 1: return cos_poly(r);
    case 2: return -sin_poly(r);
    default: return -cos_poly(r);
  }
}
inline double cos_d(double x) {
  if (x != x) return x;
  double r;
  switch (reduce_pio2(x, r)) {
    case 0: return cos_poly(r);
    case 1: return -sin_poly(r);
    case 2: return -cos_poly(r);
    default: return sin_poly(r);
  }
}

// sin and cos of x from one reduction.
inline void sincos_d(double x, double& s, double& c) {
  if (x != x) {
    s = c = x;
    return;
  }
  double r;
  int q = reduce_pio2(x, r);
  double sp = sin_poly(r), cp = cos_poly(r);
  switch (q) {
    case 0: s = sp; c = cp; break;
    case 1: s = cp; c = -sp; break;
    case 2: s = -sp; c = -cp; break;
    default: s = -cp; c = sp; break;
  }
}

inline float exp_f(float x) { return static_cast<float>(exp_d(x)); }
inline float log_f(float x) { return static_cast<float>(log_d(x)); }
inline float sin_f(float x) { return static_cast<float>(sin_d(x)); }
inline float cos_f(float x) { return static_cast<float>(cos_d(x)); }
inline float tan_f(float x) { return static_cast<float>(sin_d(x) / cos_d(x)); }
inline float exp2_f(float x) { return static_cast<float>(exp_d(static_cast<double>(x) * 0.69314718055994530942)); }
inline float log2_f(float x) { return static_cast<float>(log_d(x) * 1.44269504088896340736); }
// 10^x.
inline float pow10_f(float x) { return static_cast<float>(exp_d(static_cast<double>(x) * 2.30258509299404568402)); }
// x^y for x > 0 (0 for x == 0 and y > 0).
inline float pow_f(float x, float y) {
  if (x == 0.0f) return y > 0.0f ? 0.0f : (y == 0.0f ? 1.0f : kInfF);
  return static_cast<float>(exp_d(static_cast<double>(y) * log_d(x)));
}
inline float tanh_f(float x) {
  if (x != x) return x;
  double d = x;
  if (d > MARBULON_MX_K(tanh_hi, 20.0)) return 1.0f;
  if (d < MARBULON_MX_K(tanh_lo, -20.0)) return -1.0f;
  if (fabs_d(d) < MARBULON_MX_K(tanh_small, 0.004)) return static_cast<float>(d - d * d * d / MARBULON_MX_K(three, 3.0));
  double e = exp_d(MARBULON_MX_K(two, 2.0) * d);
  const double one = MARBULON_MX_K(one, 1.0);
  return static_cast<float>((e - one) / (e + one));
}

}  // namespace marbulon::dsp::mx
