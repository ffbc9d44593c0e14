// Four-float vectors for loops whose lanes are independent sums: each lane
// does the arithmetic a scalar loop would, in the same order, so the bits
// are the same (natively and in dsp.wasm, with or without SIMD).
#pragma once

#include <cstddef>
#include <cstdint>

namespace marbulon::dsp {

typedef float V4 __attribute__((vector_size(16)));
typedef int32_t V4i __attribute__((vector_size(16)));

inline V4 load4(const float* p) {
  V4 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline void store4(float* p, V4 v) { __builtin_memcpy(p, &v, sizeof v); }
inline V4 splat4(float x) { return V4{x, x, x, x}; }
// Lanes of a where m is set, of b elsewhere.
inline V4 select4(V4i m, V4 a, V4 b) { return (V4)(((V4i)a & m) | ((V4i)b & ~m)); }

// flush_denormal, lane by lane.
inline V4 flush4(V4 x) {
  const V4 mag = (V4)((V4i)x & 0x7fffffff);
  return select4(mag < 1e-20f, V4{}, x);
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

}  // namespace marbulon::dsp
