// A small WebAssembly runtime over wabt's interpreter: load a module from
// bytes, instantiate it with host functions for its imports, call exports by
// name with i32/i64/f32/f64 values and reach the instance's linear memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/wasmrt/aot.h"
#include "internal/wasmrt/wasmtypes.h"

namespace marbulon::wasmrt {

using base::Fail;
using base::Result;

// A host function offered to a module's import `module.name`. Returning an
// error traps the calling module.
using HostFn = std::function<Result<std::vector<Value>>(std::span<const Value> args)>;

struct Import {
  std::string module;
  std::string name;
  HostFn fn;
};

struct Options {
  // Upper bound on the memory's pages (64 KiB each); 0 leaves the module's own limit.
  uint32_t max_pages = 0;
  std::vector<Import> imports;
};

class Instance {
 public:
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Parses, validates and instantiates. The start function is not run.
  static Result<std::unique_ptr<Instance>> Load(std::span<const uint8_t> bytes, Options opts = {});

  std::vector<ExportInfo> Exports() const;
  std::vector<std::string> ImportNames() const;  // "module.name"
  bool HasFunc(std::string_view name) const;

  // Calls an exported function. Arguments are converted to the parameter
  // types the function declares. A trap or a missing export is an error.
  Result<std::vector<Value>> Call(std::string_view name, std::vector<Value> args);
  // Convenience for the common "one i32 (or none) back" shape.
  Result<int32_t> CallI32(std::string_view name, std::vector<Value> args = {});

  // The instance's own memory (the first one it defines or imports); empty
  // when it has none. The span is valid until the next call that may grow it.
  std::span<uint8_t> Memory();
  bool HasMemory() const;

  struct Impl;

 private:
  explicit Instance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

Result<std::vector<uint8_t>> ReadFile(const std::string& path);

// CLOCK_MONOTONIC in nanoseconds: the clock of Invoke's deadlines.
int64_t MonotonicNs();

class ShimCompiled;
class ShimSandbox;

struct ImportInfo {
  std::string module;
  std::string name;
  ExportInfo::Kind kind = ExportInfo::Other;
};

// A module parsed and validated once and instantiated any number of times;
// immutable, so any thread may instantiate it. Validation (and its refusal
// texts) is the interpreter's whichever back end runs it. With Auto, a
// module that imports nothing is compiled to native code where the tools
// are found (aot.h), which may take seconds: call it only where waiting is
// allowed. A module the tools refuse runs in the interpreter, and the log
// says why; with Compiled that refusal is the error.
class Compiled {
 public:
  static Result<std::shared_ptr<const Compiled>> Compile(std::span<const uint8_t> bytes, Backend b = Backend::Auto);
  std::vector<ImportInfo> Imports() const;
  std::vector<ExportInfo> Exports() const;
  bool native() const { return static_cast<bool>(code); }

  std::shared_ptr<ShimCompiled> shim;
  std::shared_ptr<NativeModule> code;  // null: the interpreter runs it
};

// What the instances of one runtime share: the page limit, and closing.
// Close may come from any thread: calls running then fail at their next
// slice and later calls fail at once; the instances' memory stays with
// their owners until they are destroyed.
class Runtime {
 public:
  explicit Runtime(uint32_t max_pages = 0) : max_pages_(max_pages) {}
  void Close() { closed_.store(true, std::memory_order_release); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  uint32_t max_pages() const { return max_pages_; }
  const std::atomic<bool>* closed_flag() const { return &closed_; }

 private:
  std::atomic<bool> closed_{false};
  uint32_t max_pages_;
};

// Asked between slices of a running call or start section; a non-null
// reason stops it, which fails the call with that reason.
using Stop = std::function<const char*()>;

// Up to four result values as 64-bit slots; n is how many the function has.
struct Slots {
  uint64_t v[4] = {};
  size_t n = 0;
};

// One instance with a store of its own: instances share nothing mutable, so
// different threads may use different sandboxes of one module. One thread
// at a time per sandbox.
class Sandbox {
 public:
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Instantiates without imports and runs the start section (no "_start").
  static Result<std::unique_ptr<Sandbox>> New(std::shared_ptr<Runtime> rt, std::shared_ptr<const Compiled> code,
                                              const Stop& stop = {});
  // The exported function's number for Call, or -1.
  int Func(std::string_view name) const;
  // Arguments as 64-bit slots (i32/f32 in the low 32 bits, floats as bit
  // patterns); a trap, a stop, a closed runtime or a wrong argument count
  // is an error.
  Result<Slots> Call(int func, std::span<const uint64_t> args, const Stop& stop = {});
  // The instance's own memory; valid until the next call.
  std::span<uint8_t> Memory();
  bool HasMemory() const;

  // For calls from a thread that must not allocate, wait or build texts (an
  // audio callback): Bind, on any thread beforehand, checks the export's
  // exact signature and prepares its call, the first one making the
  // sandbox's own interpreter thread; Invoke then runs it in slices of
  // `slice` instructions until it returns, traps, passes `deadline_ns`
  // (MonotonicNs; 0 for none; moved on by the time the runtime spends
  // growing the memory, which is not the module's own) or the runtime
  // closes. Invoke allocates only
  // for a trap's value and for memory the module grows itself. Bind's
  // errors leave naming the export to the caller ("no such export").
  Result<int> Bind(std::string_view name, std::initializer_list<ValType> params,
                   std::initializer_list<ValType> results);
  Invoked Invoke(int bound, const uint64_t* args, uint64_t* results, int64_t deadline_ns,
                 int slice = kInvokeSlice);
  static constexpr int kInvokeSlice = 5000;

 private:
  Sandbox() = default;
  std::shared_ptr<Runtime> rt_;
  std::shared_ptr<const Compiled> code_;
  std::unique_ptr<ShimSandbox> shim_;  // one of the two
  std::unique_ptr<NativeInstance> native_;
};

}  // namespace marbulon::wasmrt
