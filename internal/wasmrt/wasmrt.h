// A small WebAssembly runtime over wabt's interpreter: load a module from
// bytes, instantiate it with host functions for its imports, call exports by
// name with i32/i64/f32/f64 values and reach the instance's linear memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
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

}  // namespace marbulon::wasmrt
