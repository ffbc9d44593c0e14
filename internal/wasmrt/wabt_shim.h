// The glue over wabt's interpreter. wabt's headers do not compile as C++20,
// so this one file is built as C++17 and speaks plain types; wasmrt.h turns
// its answers into Results.
#pragma once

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

}  // namespace marbulon::wasmrt
