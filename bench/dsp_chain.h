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

namespace marbulon::bench {

// Returns whether the block went through the io buffer: then out holds the
// result, else it is `in` unchanged.
// Inlined into the runner's loop, as the engine core's loop has its chain.
[[gnu::always_inline]] inline bool chain_block(const uint32_t* handles, uint32_t count, const float* in_l,
                                               const float* in_r, float* out_l, float* out_r, uint32_t n) {
  uint32_t i = 0;
  while (i < count && dsp::passes(handles[i])) ++i;
  if (i == count) return false;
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

}  // namespace marbulon::bench
