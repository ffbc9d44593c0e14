// Test companion of dsp.wasm, built only for the tests: the same library and
// runtime with one more export, so a host can inspect an instance's signal
// state where it lies in the module's memory.
#include <cstddef>
#include <cstdint>

#include "dsp/effect.h"

namespace {

namespace dsp = marbulon::dsp;

constexpr uint32_t kMaxRuns = 1024;
// [run count, address 0, floats 0, address 1, floats 1, ...]
uint32_t g_runs[1 + 2 * kMaxRuns];

class Collect final : public dsp::StateWalk {
 public:
  void floats(const float* values, size_t count) override {
    const uint32_t at = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(values));
    const uint32_t n = g_runs[0];
    // A run that continues the previous one is merged into it.
    if (n > 0 && g_runs[2 * n - 1] + 4 * g_runs[2 * n] == at) {
      g_runs[2 * n] += static_cast<uint32_t>(count);
      return;
    }
    if (n == kMaxRuns) __builtin_trap();
    g_runs[1 + 2 * n] = at;
    g_runs[2 + 2 * n] = static_cast<uint32_t>(count);
    g_runs[0] = n + 1;
  }
};

}  // namespace

// The address of the run table for a live handle, or -1.
extern "C" __attribute__((export_name("state_runs"))) int32_t x_state_runs(int32_t handle) {
  g_runs[0] = 0;
  dsp::InstanceSlot* slot = dsp::live_slot(static_cast<uint32_t>(handle));
  if (!slot) return -1;
  Collect c;
  slot->effect->walk_state(c);
  return static_cast<int32_t>(reinterpret_cast<uintptr_t>(g_runs));
}
