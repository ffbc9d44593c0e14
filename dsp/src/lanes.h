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

// out[i] = the sum over k < K of taps[k]·col(k)[i], for i < n, each sum
// added in k order from 0 as a one-output dot product adds it. The lanes
// are outputs: their sums are independent, so they run side by side.
template <int K, class Col>
inline void dot_lanes(const float* taps, Col col, float* out, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    V4 a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (int k = 0; k < K; ++k) {
      const float* s = col(k) + i;
      const V4 t = splat4(taps[k]);
      a0 += t * load4(s);
      a1 += t * load4(s + 4);
      a2 += t * load4(s + 8);
      a3 += t * load4(s + 12);
    }
    store4(out + i, a0);
    store4(out + i + 4, a1);
    store4(out + i + 8, a2);
    store4(out + i + 12, a3);
  }
  for (; i + 4 <= n; i += 4) {
    V4 a = {};
    for (int k = 0; k < K; ++k) a += splat4(taps[k]) * load4(col(k) + i);
    store4(out + i, a);
  }
  for (; i < n; ++i) {
    float a = 0.0f;
    for (int k = 0; k < K; ++k) a += taps[k] * col(k)[i];
    out[i] = a;
  }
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
};

}  // namespace marbulon::dsp
