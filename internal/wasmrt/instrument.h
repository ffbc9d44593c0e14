// Fuel for compiled modules: a module rewritten so that every function entry
// and every loop header takes one unit from a counter of its own (a global
// between functions, a local within one), and a counter at zero calls the
// host's import `marbulon.fuel`, which looks at the clock (and the runtime's
// stop) and either answers the next allowance or traps. Functions with no
// loop and no call count nothing: they end after a bounded number of steps
// by themselves, and whatever repeats them is a loop or a call that counts.
// Built as C++17 beside the interpreter glue: it speaks plain types.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/wasmrt/wasmtypes.h"

namespace marbulon::wasmrt {

// Bumped whenever the rewrite (or what the compiled code expects of it)
// changes: part of a compiled module's cache key.
inline constexpr int kInstrumentVersion = 3;

// Fuel a counter starts with and each refill gives: the compiled code asks
// the host at most every this many function entries and loop iterations,
// well under a millisecond of work, and the question costs a clock read.
inline constexpr uint32_t kFuelRefill = 1u << 15;

struct ExportSig {
  std::string name;  // the export's name
  ExportInfo::Kind kind = ExportInfo::Other;
  // For a function:
  std::vector<ValType> params, results;
  bool plain = true;  // every parameter and result is i32/i64/f32/f64
};

struct Instrumented {
  std::vector<uint8_t> wasm;    // the rewritten module
  std::vector<ExportSig> exports;  // in the module's order
  uint32_t initial_pages = 0;   // of its first memory, if any
  bool has_memory = false;
  bool has_imports = false;     // of its own (the rewrite adds one more)
  bool has_start = false;
  uint32_t fuel_global = 0;     // the counter's global number
};

// False with *err when the module cannot be read or rewritten.
// fuel false leaves the counting out (the counter and the import stay):
// for the benchmark that measures what the counting costs.
bool Instrument(const uint8_t* data, size_t size, Instrumented* out, std::string* err, bool fuel = true);

}  // namespace marbulon::wasmrt
