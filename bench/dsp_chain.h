// A track's run of built-in devices for one block, played as the engine core
// plays it (EngineCore::run_chain) inside marbulon-engine and inside the
// page's engine module: a device that would change nothing is skipped, one
// that only keeps the block reads it where it is (Table::watch), and the
// block is copied into the effects' io buffer before the first device that
// changes it and out of it after the last. The benchmark of the kinds runs
// this natively and, compiled into the module, in V8, so both sides do the
// page's work and only that.
#pragma once

#include <cstdint>

#include "dsp/effect.h"

#if !defined(__wasm__)
#include <vector>

#include "bench/wasm_node.h"
#endif

namespace marbulon::bench {

// chain_block from the first device that does not pass the block on (i).
// A call of its own, so that the runner's loop holds only the skips: the
// loop V8 makes of it with every device's watch and process inlined takes
// longer for a block that all devices pass on.
[[gnu::noinline]] inline bool chain_from(const uint32_t* handles, uint32_t count, uint32_t i, const float* in_l,
                                         const float* in_r, float* out_l, float* out_r, uint32_t n) {
  while (dsp::watch(handles[i], in_l, in_r, n)) {
    do ++i;
    while (i < count && dsp::passes(handles[i]));
    if (i == count) return false;
  }
  float* io = dsp::io_ptr();
  dsp::copy_floats(io, in_l, n);
  dsp::copy_floats(io + dsp::kMaxBlock, in_r, n);
  for (; i < count; ++i)
    if (!dsp::passes(handles[i])) dsp::process(handles[i], n);
  dsp::copy_floats(out_l, io, n);
  dsp::copy_floats(out_r, io + dsp::kMaxBlock, n);
  return true;
}

// Returns whether the block went through the io buffer: then out holds the
// result, else it is `in` unchanged.
// Inlined into the runner's loop, as the engine core's loop has its chain.
[[gnu::always_inline]] inline bool chain_block(const uint32_t* handles, uint32_t count, const float* in_l,
                                               const float* in_r, float* out_l, float* out_r, uint32_t n) {
  uint32_t i = 0;
  while (i < count && dsp::passes(handles[i])) ++i;
  if (i == count) return false;
  return chain_from(handles, count, i, in_l, in_r, out_l, out_r, n);
}

#if !defined(__wasm__)
// A chain of the default table's instances played natively over the
// drivers' input noise, block by block through chain_block, as both
// benchmarks of the kinds play it.
class NativeChain {
 public:
  explicit NativeChain(uint32_t block) : n_(block), l_(block), r_(block), ol_(block), or_(block) {
    bench_noise(l_.data(), block, 1);
    bench_noise(r_.data(), block, 2);
  }
  ~NativeChain() {
    for (uint32_t h : hs_) dsp::destroy(h);
  }
  NativeChain(const NativeChain&) = delete;
  NativeChain& operator=(const NativeChain&) = delete;
  // Appends an instance of the kind; its handle, for its parameters.
  uint32_t add(uint32_t kind) {
    hs_.push_back(dsp::create(kind, 48000));
    return hs_.back();
  }
  // Plays blocks until `frames` are done; with hashing, the hash of what
  // came out (the input where no device ran), else the basis.
  uint32_t play(uint32_t frames, bool hashing) {
    uint32_t h = kFnvBasis;
    const auto count = uint32_t(hs_.size());
    for (uint32_t done = 0; done < frames; done += n_) {
      const bool ran = chain_block(hs_.data(), count, l_.data(), r_.data(), ol_.data(), or_.data(), n_);
      if (hashing) {
        h = hash_floats(h, ran ? ol_.data() : l_.data(), n_);
        h = hash_floats(h, ran ? or_.data() : r_.data(), n_);
      }
    }
    return h;
  }

 private:
  uint32_t n_;
  std::vector<uint32_t> hs_;
  std::vector<float> l_, r_, ol_, or_;
};
#endif

}  // namespace marbulon::bench
