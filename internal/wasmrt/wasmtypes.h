// Plain value types of the WebAssembly runtime, kept free of newer library
// headers so that the interpreter glue (built as C++17) can share them.
#pragma once

#include <cstdint>
#include <string>

namespace marbulon::wasmrt {

enum class ValType { I32, I64, F32, F64 };

struct Value {
  ValType type = ValType::I32;
  union {
    int32_t i32;
    int64_t i64;
    float f32;
    double f64;
  };
  Value() : i64(0) {}
  static Value I32(int32_t v) { Value x; x.type = ValType::I32; x.i32 = v; return x; }
  static Value I64(int64_t v) { Value x; x.type = ValType::I64; x.i64 = v; return x; }
  static Value F32(float v) { Value x; x.type = ValType::F32; x.f32 = v; return x; }
  static Value F64(double v) { Value x; x.type = ValType::F64; x.f64 = v; return x; }
};

// How a bound call ended: it returned, it trapped, or it was stopped at its
// deadline (or because its runtime closed).
enum class Invoked { Ok, Trap, Stopped };

struct ExportInfo {
  std::string name;
  enum Kind { Func, Memory, Table, Global, Other } kind = Other;
};

}  // namespace marbulon::wasmrt
