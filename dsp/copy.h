// How a host moves a block of floats into the effects' io buffer and back:
// the engine core around its chain of built-in devices (with or without
// the effects library linked) and the benchmarks' chain runner.
#pragma once

#include <cstddef>
#if !defined(__wasm__)
#include <cstring>
#endif

namespace marbulon::dsp {

// Copies n floats between blocks that do not overlap. In a module four
// 128-bit vectors a step (its libc copies a word at a time). Natively the
// library's copy, out of line so that a count known where it is called
// does not turn it into a string move, which is slower here.
#if defined(__wasm__)
inline void copy_floats(float* __restrict to, const float* __restrict from, size_t n) {
  typedef float Quad __attribute__((vector_size(16)));
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    Quad a, b, c, d;
    __builtin_memcpy(&a, from + i, 16);
    __builtin_memcpy(&b, from + i + 4, 16);
    __builtin_memcpy(&c, from + i + 8, 16);
    __builtin_memcpy(&d, from + i + 12, 16);
    __builtin_memcpy(to + i, &a, 16);
    __builtin_memcpy(to + i + 4, &b, 16);
    __builtin_memcpy(to + i + 8, &c, 16);
    __builtin_memcpy(to + i + 12, &d, 16);
  }
  for (; i < n; ++i) to[i] = from[i];
}
#else
[[gnu::noinline]] inline void copy_floats(float* to, const float* from, size_t n) { std::memcpy(to, from, 4 * n); }
#endif

}  // namespace marbulon::dsp
