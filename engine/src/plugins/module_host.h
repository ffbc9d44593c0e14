// Effect modules from the page, run behind the engine core's PluginHost:
// compiled to native code (internal/wasmrt/aot.h) where the tools are
// found, else in wabt's interpreter.
//
// A ModuleInstance is made on the session thread (load_module) and moved
// to the audio thread, where the ModuleHost owns it until the engine core
// is replaced. There the host only invokes entry points bound at load (in
// the interpreter, on the sandbox's own interpreter thread): it never
// compiles, allocates for
// itself, locks, waits or logs, and every call has a deadline (process:
// twice the block's duration; the other slots 5 ms). A call that runs past
// it counts as a trap, and its module is not called again by this host, so
// a module that never returns costs one late block. The deadline counts the
// module's own code: the time the runtime takes to hand it the pages it
// grows its memory by (an effect's create allocating its delay lines) is
// not charged to it. The io area is checked
// against the memory's current size before each copy; one that does not
// fit, or a max_block below 1, is treated as a trap.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/src/lib/plugins.h"
#include "internal/base/error.h"
#include "internal/wasmrt/wasmrt.h"

namespace marbulon::engine {

// Page limit of a module's memory (64 MiB) and the time allowed for its
// instantiation with the io_ptr and max_block calls: the server's effect
// host uses the same.
inline constexpr uint32_t kModulePages = 1024;
inline constexpr int64_t kModuleLoadNs = 3'000'000'000;
inline constexpr int64_t kModuleSlotNs = 5'000'000;

// One instantiated effect module. The sandbox is its store, instance and
// memory; the entry points are the sandbox's bound calls, -1 for an absent
// optional one. io_ptr and max_block are what the module answered at load.
struct ModuleInstance {
  std::unique_ptr<wasmrt::Sandbox> sandbox;
  int create = -1, destroy = -1, set_param = -1, process = -1;
  int set_enabled = -1, reset = -1, meter = -1, set_tempo = -1, set_key = -1;
  int64_t io_ptr = 0;
  int64_t max_block = 0;
  // Set by the host when a call ran past its deadline.
  bool stopped = false;
};

// The type-erased value that PluginHost::add_modules receives: the tag
// tells a module host that the pointer is one of these. The caller keeps
// ownership; the host moves the instances out.
struct ModuleBatch {
  static constexpr uint64_t kTag = 0x6d6f64756c657321ull;
  uint64_t tag = kTag;
  std::vector<ModuleInstance> instances;
};
// The batch behind an add_modules payload, or null for any other value.
inline ModuleBatch* as_module_batch(void* payload) {
  auto* b = static_cast<ModuleBatch*>(payload);
  return b && b->tag == ModuleBatch::kTag ? b : nullptr;
}

// Compiles, checks and instantiates one module's bytes in a store of its
// own. The error is the reason the page is told ("plugins can't import
// anything", "no memory export", "create: ..." and so on).
base::Result<ModuleInstance> load_module(const std::shared_ptr<wasmrt::Runtime>& rt, std::span<const uint8_t> bytes);

class ModuleHost final : public PluginHost {
 public:
  // rate: the device rate, which turns a block's length into its deadline.
  // slot_ns: the deadline of every call but process; the clock it reads is
  // the wall's, so a test on a crowded machine, whose thread may wait that
  // long for a processor, gives it more.
  explicit ModuleHost(double rate, int64_t slot_ns = kModuleSlotNs)
      : rate_(rate > 0 ? rate : 48000), slot_ns_(slot_ns) {}

  int32_t create(uint32_t module, uint32_t kind, float rate) override;
  void destroy(uint32_t module, int32_t handle) override;
  void set_param(uint32_t module, int32_t handle, uint32_t index, float value) override;
  void set_enabled(uint32_t module, int32_t handle, bool on) override;
  void reset(uint32_t module, int32_t handle) override;
  float meter(uint32_t module, int32_t handle, uint32_t index) override;
  void process(uint32_t module, int32_t handle, float* left, float* right, uint32_t n) override;
  void song(float bpm, uint32_t tonic, uint32_t scale) override;
  void add_modules(void* payload) override;

  size_t size() const { return instances_.size(); }
  // Whether the module was cut off at a deadline (for tests and tools).
  bool stopped(uint32_t module) const { return module < instances_.size() && instances_[module].stopped; }

 private:
  // The instance to call, or null when the number names none or it was stopped.
  ModuleInstance* live(uint32_t module);
  // One bound call; false when it trapped or was stopped.
  bool call(ModuleInstance& m, int fn, const uint64_t* args, uint64_t* out, int64_t budget_ns);
  void apply_song(ModuleInstance& m);
  // Whether the io area lies inside the memory as it is now.
  static bool io_fits(ModuleInstance& m, std::span<uint8_t> mem);

  std::vector<ModuleInstance> instances_;
  float bpm_ = 0;
  int32_t tonic_ = 0, scale_ = 0;
  double rate_;
  int64_t slot_ns_;
};

}  // namespace marbulon::engine
