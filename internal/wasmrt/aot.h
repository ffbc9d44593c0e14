// Compiled modules: a module's bytes, validated and instrumented with fuel
// (instrument.h), turned into C by wasm2c, built by the system C compiler at
// -O2 into a shared object and loaded; its exports are called through
// entry points the glue adds (aot/runtime.c).
//
// Compiling takes from a fraction of a second to a minute: only ever on a
// thread that may wait (a scan, a session thread), never on an audio thread
// nor under a lock the audio path takes. Compiled code is kept per user in
// $XDG_CACHE_HOME/marbulon/wasm (else ~/.cache/marbulon/wasm) under the
// SHA-256 of the module's bytes, the tools' versions and the instrumentation
// version; an entry whose recorded digest does not match its bytes, or that
// names another key, is compiled again, never loaded. Within one process a
// module is compiled and loaded once, however many times it is asked for.
//
// A NativeInstance is used by one thread at a time; different instances of
// one module may run on different threads. Traps and stops end the call on
// the thread that made it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/wasmrt/instrument.h"
#include "internal/wasmrt/wasmtypes.h"

namespace marbulon::wasmrt {

// Which back end runs modules. Auto: compiled where the tools are found,
// else the interpreter.
enum class Backend { Auto, Interpreter, Compiled };

// The tools found on this machine, looked for once per process. The
// environment can name them (MARBULON_WASM2C, CC) or turn compiling off
// (MARBULON_WASM_RUNTIME=interpreter).
struct Toolchain {
  bool ok = false;
  std::string wasm2c, cc;     // paths
  std::string version;        // both tools' version lines
  std::string why;            // when not ok
};
const Toolchain& FindToolchain();
// For the tests: other tools (a compiler that refuses, none at all).
void SetToolchainForTest(Toolchain t);

// "compiled (wasm2c 1.0.32, cc …)" or "wabt's interpreter (…why…)": what
// runs plug-ins here. Start-up logs it once through LogRuntimeOnce.
std::string RuntimeDescription();
void LogRuntimeOnce();

// Where the runtime's lines go (cache hits, compiles, a cache folder that
// cannot be written); stderr until set. Any thread.
using LogSink = std::function<void(const std::string& line)>;
void SetLog(LogSink sink);
void Log(const std::string& line);

// The cache folder this process uses ("" when none can be made).
std::string CacheDir();

class NativeModule;

// Compiles (or finds in the cache) the module's code. The error says why:
// wasm2c refused it, the C compiler refused its C, no tools.
base::Result<std::shared_ptr<NativeModule>> CompileNative(std::span<const uint8_t> bytes);

// For the tests: forget the modules this process has loaded, so the next
// CompileNative goes to the cache (or the compiler) again; and how many
// modules this process has compiled (not taken from the cache).
void ForgetLoadedForTest();
int CompiledCount();
// For the benchmark of the fuel's cost: modules compiled from now on count
// no fuel (so no deadline holds inside their calls). Never in the programs.
void SetFuelForBench(bool on);

using NativeStop = std::function<const char*()>;

class NativeInstance {
 public:
  ~NativeInstance();
  NativeInstance(const NativeInstance&) = delete;
  NativeInstance& operator=(const NativeInstance&) = delete;

  // Instantiates and runs the start function; `stop` is asked before it
  // and at each refill of fuel.
  static std::unique_ptr<NativeInstance> New(std::shared_ptr<const NativeModule> mod, uint32_t max_pages,
                                             const NativeStop& stop, std::string* err);
  int Func(std::string_view name) const;
  bool Call(int func, const uint64_t* args, size_t nargs, uint64_t* out, size_t* nout, const NativeStop& stop,
            std::string* err);
  int Bind(std::string_view name, const ValType* params, size_t nparams, const ValType* results, size_t nresults,
           std::string* err);
  // Per block: no allocation, no lock, no text (a module growing its own
  // memory allocates, as in the interpreter).
  Invoked Invoke(int bound, const uint64_t* args, uint64_t* results, int64_t deadline_ns,
                 const std::atomic<bool>* closed);
  uint8_t* MemData();
  size_t MemSize();
  bool HasMemory() const;

  struct Impl;

 private:
  NativeInstance() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace marbulon::wasmrt
