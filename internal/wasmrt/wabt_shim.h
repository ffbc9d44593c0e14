// The glue over wabt's interpreter. wabt's headers do not compile as C++20,
// so this one file is built as C++17 and speaks plain types; wasmrt.h turns
// its answers into Results.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/wasmrt/wasmtypes.h"

namespace marbulon::wasmrt {

struct ShimImport {
  std::string module;
  std::string name;
  // Returns false with *err set to trap the caller.
  std::function<bool(const std::vector<Value>& args, std::vector<Value>* results, std::string* err)> fn;
};

class Shim {
 public:
  ~Shim();
  static std::unique_ptr<Shim> Load(const uint8_t* data, size_t size, uint32_t max_pages,
                                    std::vector<ShimImport> imports, std::string* err);
  std::vector<ExportInfo> Exports() const;
  std::vector<std::string> ImportNames() const;
  bool HasFunc(std::string_view name) const;
  bool Call(std::string_view name, const std::vector<Value>& args, std::vector<Value>* out, std::string* err);
  uint8_t* MemData();
  size_t MemSize();
  bool HasMemory() const;

  struct Impl;

 private:
  Shim();
  std::unique_ptr<Impl> impl_;
};

// A module parsed and validated once; instantiated any number of times,
// each instance in a store of its own. Immutable after Compile.
struct ShimImportInfo {
  std::string module;
  std::string name;
  ExportInfo::Kind kind = ExportInfo::Other;
};

class ShimCompiled {
 public:
  ~ShimCompiled();
  static std::shared_ptr<ShimCompiled> Compile(const uint8_t* data, size_t size, std::string* err);
  std::vector<ShimImportInfo> Imports() const;
  std::vector<ExportInfo> Exports() const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Asked between slices of a running call; a non-null reason stops it.
using StopFn = std::function<const char*()>;

// One instance in its own store. Calls run in slices of instructions and
// ask `stop` between them, so a looping module can be cut off.
class ShimSandbox {
 public:
  ~ShimSandbox();
  // Instantiates (no imports), then runs the start section in slices.
  static std::unique_ptr<ShimSandbox> New(const ShimCompiled& c, uint32_t max_pages, const StopFn& stop,
                                          std::string* err);
  // The exported function's number, or -1.
  int Func(std::string_view name) const;
  // Arguments and results are 64-bit slots: i32 and f32 in the low 32 bits
  // (f32 as its bit pattern), i64 and f64 whole. At most `*nout` results are
  // stored; *nout becomes the function's result count.
  bool Call(int func, const uint64_t* args, size_t nargs, uint64_t* out, size_t* nout, const StopFn& stop,
            std::string* err);
  uint8_t* MemData();
  size_t MemSize();
  bool HasMemory() const;

  // Prepares an exported function of exactly this signature for Invoke; its
  // number, or -1 with *err. The first Bind makes the sandbox's own
  // interpreter thread, kept for every later Invoke.
  int Bind(std::string_view name, const ValType* params, size_t nparams, const ValType* results, size_t nresults,
           std::string* err);
  // Runs a bound function in slices of `slice` instructions, reading the
  // monotonic clock between them; a deadline of 0 never stops it, and a
  // non-null `closed` that reads true stops it too. It builds nothing of its
  // own: no thread, no argument vectors, no texts (a trap's value and the
  // module's own memory growth are the module's).
  Invoked Invoke(int bound, const uint64_t* args, uint64_t* results, int64_t deadline_ns, int slice,
                 const std::atomic<bool>* closed);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// CLOCK_MONOTONIC in nanoseconds: the clock of Invoke's deadlines.
int64_t MonotonicNs();

}  // namespace marbulon::wasmrt
