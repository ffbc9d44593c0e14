// The effect host: effect modules (the built-in effects, or a user plug-in
// in WebAssembly) behind one module interface, project device chains turned
// into instantiated devices, and interleaved stereo pushed through them in
// blocks.
//
// Threads: a Host and its Chains are used by one thread at a time and take
// no locks. Hosts on different threads share only compiled modules: each
// host makes its own instances (the built-in kinds run natively, each
// instance over an instance table of its own; a plug-in instance has a
// store of its own). A plug-in's runtime may be closed from another thread
// (a rescan); calls on its instances then fail, and nothing is freed under
// a running call.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/dsp/catalog.h"
#include "internal/wasmrt/wasmrt.h"

namespace marbulon::dsp::host {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Cancellation for instantiation and calls: a deadline and a cancel flag.
// A derived context shares its parent's flag and takes the earlier deadline.
class Context {
 public:
  Context() = default;  // never ends
  Context WithDeadline(std::chrono::steady_clock::time_point d) const;
  Context WithTimeout(std::chrono::nanoseconds d) const { return WithDeadline(Now() + d); }
  Context WithClock(Clock now) const;
  // A context that can be cancelled (and its cancel flag).
  Context WithCancel() const;
  void Cancel() const;
  // Null while running, else "context canceled" or "context deadline exceeded".
  const char* Err() const;
  std::chrono::steady_clock::time_point Now() const;

 private:
  std::shared_ptr<std::atomic<bool>> cancel_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  Clock now_;
};

// The exports of the effect module interface.
enum class Export {
  Create, Destroy, SetParam, SetEnabled, Process, Meter, SetTempo, SetKey, Reset,
  IoPtr, MaxBlock, SchemaPtr, SchemaLen,
};
inline constexpr int kExports = 13;
const char* ExportName(Export e);

// One running module instance, as the host calls it: 64-bit argument and
// result slots, and byte ranges of its own linear memory.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual bool Has(Export e) const = 0;
  virtual Result<wasmrt::Slots> Call(Export e, std::span<const uint64_t> args, const Context& ctx) = 0;
  virtual bool HasMemory() const = 0;
  virtual uint64_t MemSize() = 0;
  // False when the range is not inside the memory.
  virtual bool Read(uint64_t offset, std::span<uint8_t> out) = 0;
  virtual bool Write(uint64_t offset, std::span<const uint8_t> in) = 0;
};

// A compiled module in its runtime.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual Result<std::unique_ptr<Runner>> Instantiate(const std::string& name, const Context& ctx) = 0;
  // Ends the runtime: later and running calls of its instances fail.
  virtual void Close() {}
};

class Instance;

class Module {
 public:
  Module(std::shared_ptr<Engine> engine, std::string name) : engine_(std::move(engine)), name_(std::move(name)) {}
  Result<std::unique_ptr<Instance>> NewInstance(const Context& ctx);
  void Close() { engine_->Close(); }
  const std::string& name() const { return name_; }

 private:
  std::shared_ptr<Engine> engine_;
  std::string name_;
};

// The built-in effects module (native), made once per process.
Result<std::shared_ptr<Module>> Load();
// A WebAssembly effect module compiled once in a runtime of its own;
// max_pages 0 leaves the module's own memory limit.
Result<std::shared_ptr<Module>> WasmModule(std::shared_ptr<const wasmrt::Compiled> code, uint32_t max_pages,
                                           std::string name);

class Chain;

class Instance {
 public:
  Instance(std::unique_ptr<Runner> r, std::string name, Context ctx) : r_(std::move(r)), name_(std::move(name)), ctx_(std::move(ctx)) {}
  void Close() { r_.reset(); }
  Result<std::vector<uint8_t>> Schema();
  void SetSong(double bpm, int64_t tonic, int64_t mode);
  std::pair<Chain, std::optional<Error>> NewChain(const std::vector<project::Device>& devices, int64_t rate);

  const std::string& name() const { return name_; }
  uint32_t io() const { return io_; }
  uint64_t max() const { return max_; }

  // Calls an export; an optional one that is missing does nothing.
  Result<wasmrt::Slots> call(Export e, std::initializer_list<uint64_t> args);
  Runner* runner() { return r_.get(); }

 private:
  friend class Module;
  std::unique_ptr<Runner> r_;
  std::string name_;
  Context ctx_;
  uint32_t io_ = 0;
  uint64_t max_ = 0;
};

class Chain {
 public:
  struct Device {
    Instance* in = nullptr;
    uint32_t h = 0;
    bool enabled = true;
    std::string id;
    Kind kind;
  };
  Chain() = default;
  Chain(Chain&&) = default;
  Chain& operator=(Chain&&) = default;
  ~Chain() = default;  // Close destroys the handles; the host must still be open then

  // A chain of one device already created in an instance (the smoke test).
  static Chain Of(Instance* in, uint32_t h, Kind kind) {
    Chain c;
    c.devs_.push_back({in, h, true, kind.ID, std::move(kind)});
    return c;
  }

  size_t Len() const { return devs_.size(); }
  std::pair<bool, bool> Set(std::string_view id, std::string_view name, double v);
  bool Stepped(std::string_view id, std::string_view name) const;
  Status Process(std::span<float> samples);
  double Meter(size_t i, uint32_t j);
  void Close();

 private:
  friend class Host;
  std::vector<Device> devs_;
  std::vector<uint8_t> scratch_;
};

class Host {
 public:
  static Result<std::unique_ptr<Host>> NewHost(const Context& ctx);
  // A host around an instance it does not own (the plug-in checks).
  Host(Instance* builtin, Context ctx) : ctx_(std::move(ctx)), builtin_(builtin) {}
  ~Host() { Close(); }
  void SetSong(double bpm, int64_t tonic, int64_t mode);
  Result<Instance*> instance(const Kind& k);
  // Never fails as a whole: devices that cannot be made are left out and
  // named, one line each, in the error.
  std::pair<Chain, std::optional<Error>> NewChain(const std::vector<project::Device>& devices, int64_t rate);
  void Close();

 private:
  friend class Instance;
  Context ctx_;
  Instance* builtin_ = nullptr;
  bool only_ = false;  // runs only builtin_'s own kinds
  std::unique_ptr<Instance> own_builtin_;
  std::map<std::string, std::unique_ptr<Instance>, std::less<>> plugins_;
  std::optional<std::array<double, 3>> song_;
};

}  // namespace marbulon::dsp::host
