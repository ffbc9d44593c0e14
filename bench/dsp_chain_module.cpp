// The benchmark's companion of dsp.wasm: the same effects, runtime and
// exports plus a chain runner, so the module side plays its blocks inside
// the module as the page's engine does, with no call out of the module per
// device. Built for the benchmarks only, never shipped.
#include <cstdint>

#include "bench/dsp_chain.h"

namespace {

constexpr uint32_t kMaxDevices = 64;
uint32_t g_handles[kMaxDevices];
float g_in[2][marbulon::dsp::kMaxBlock];
float g_out[2][marbulon::dsp::kMaxBlock];

int32_t addr(const void* p) { return static_cast<int32_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

#define EXPORT(name) extern "C" __attribute__((export_name(#name)))

// Where the host writes the devices' handles and the block's input, and
// reads the output; each channel holds max_block floats.
EXPORT(chain_handles) int32_t chain_handles() { return addr(g_handles); }
EXPORT(chain_in) int32_t chain_in() { return addr(g_in); }
EXPORT(chain_out) int32_t chain_out() { return addr(g_out); }

// `blocks` blocks of n frames through the first `count` handles, the same
// input each time. Returns 1 when the last block went through the devices
// (chain_out holds it), 0 when every device was skipped (the input stands).
EXPORT(chain_run) int32_t chain_run(int32_t count, int32_t n, int32_t blocks) {
  const uint32_t c = static_cast<uint32_t>(count) < kMaxDevices ? static_cast<uint32_t>(count) : kMaxDevices;
  bool ran = false;
  // Eight blocks a turn: in V8 each turn of a loop checks for interrupts,
  // which costs more than a block whose devices all pass it on.
#pragma clang loop unroll_count(8)
  for (int32_t b = 0; b < blocks; ++b)
    ran = marbulon::bench::chain_block(g_handles, c, g_in[0], g_in[1], g_out[0], g_out[1], static_cast<uint32_t>(n));
  return ran ? 1 : 0;
}
