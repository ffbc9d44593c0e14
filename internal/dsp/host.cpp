/*
 * Runs chains of audio devices over effect modules, native tables or WebAssembly sandboxes,
 * reached through the same export calls and memory ranges. A Host picks or creates an Instance for
 * each device's kind, creates a handle there and records both in a Chain. Chain::Process cuts
 * interleaved samples into blocks, copies them as separate channels into an instance's io buffer,
 * runs the handles in order and copies the result back. Chains hold plain pointers to instances,
 * so a chain must be closed before its host or instance goes away.
 */
#include "internal/dsp/host.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>

#include "dsp/effect.h"
#include "internal/base/format.h"
#include "internal/dsp/plugins.h"

namespace marbulon::dsp::host {

// ---------------------------------------------------------------------------
// Context

Context Context::WithDeadline(std::chrono::steady_clock::time_point d) const {
  Context c = *this;
  // The earlier deadline wins: under a parent limit of 5 s, asking for 8 s keeps 5 s and asking
  // for 3 s gives 3 s.
  if (!c.deadline_ || d < *c.deadline_) c.deadline_ = d;
  return c;
}

Context Context::WithClock(Clock now) const {
  Context c = *this;
  c.now_ = std::move(now);
  return c;
}

Context Context::WithCancel() const {
  Context c = *this;
  // An existing flag is kept, so cancelling the copy also cancels the context it came from. If the
  // source has no flag, the new one belongs to the copy and its descendants.
  if (!c.cancel_) c.cancel_ = std::make_shared<std::atomic<bool>>(false);
  return c;
}

void Context::Cancel() const {
  if (cancel_) cancel_->store(true);
}

std::chrono::steady_clock::time_point Context::Now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

const char* Context::Err() const {
  // Tested before the deadline, so a context both cancelled and late reports the cancel. Relaxed
  // order is enough, as the flag publishes no other data.
  if (cancel_ && cancel_->load(std::memory_order_relaxed)) return "context canceled";
  if (deadline_ && Now() >= *deadline_) return "context deadline exceeded";
  return nullptr;
}

const char* ExportName(Export e) {
  // Indexed by the enum value, so the order must match Export. WasmRunner looks up functions by
  // these strings, and a swapped pair would bind the wrong ones.
  static const char* const names[kExports] = {"create", "destroy",   "set_param", "set_enabled", "process",
                                              "meter",  "set_tempo", "set_key",   "reset",       "io_ptr",
                                              "max_block", "schema_ptr", "schema_len"};
  return names[static_cast<int>(e)];
}

namespace {

uint64_t F32Slot(double v) { return std::bit_cast<uint32_t>(static_cast<float>(v)); }
float SlotF32(uint64_t s) { return std::bit_cast<float>(static_cast<uint32_t>(s)); }

// ---------------------------------------------------------------------------
// The built-in kinds, natively: one instance table per instance. Its memory
// as the host sees it is the io buffer followed by the schema text.

class NativeRunner final : public Runner {
 public:
  static constexpr uint64_t kIoBytes = 2 * uint64_t{kMaxBlock} * 4;

  bool Has(Export) const override { return true; }
  Result<wasmrt::Slots> Call(Export e, std::span<const uint64_t> a, const Context&) override {
    auto arg = [&](size_t i) -> uint64_t { return i < a.size() ? a[i] : 0; };
    auto u32 = [&](size_t i) { return static_cast<uint32_t>(arg(i)); };
    wasmrt::Slots out;
    auto give = [&](uint64_t v) { out.v[0] = v; out.n = 1; };
    switch (e) {
      case Export::Create: give(t_.create(u32(0), SlotF32(arg(1)))); break;
      case Export::Destroy: t_.destroy(u32(0)); break;
      case Export::SetParam: t_.set_param(u32(0), u32(1), SlotF32(arg(2))); break;
      case Export::SetEnabled: t_.set_enabled(u32(0), u32(1)); break;
      case Export::Process: t_.process(u32(0), u32(1)); break;
      case Export::Meter: give(std::bit_cast<uint32_t>(t_.meter(u32(0), u32(1)))); break;
      case Export::SetTempo: t_.set_tempo(SlotF32(arg(0))); break;
      case Export::SetKey: t_.set_key(u32(0), u32(1)); break;
      case Export::Reset: t_.reset(u32(0)); break;
      // An offset in the runner's own address space, not a pointer: io begins at 0 and the schema
      // at kIoBytes. Read and Write map offsets to the table's buffers.
      case Export::IoPtr: give(0); break;
      case Export::MaxBlock: give(t_.max_block()); break;
      case Export::SchemaPtr: give(kIoBytes); break;
      case Export::SchemaLen: give(t_.schema_len()); break;
    }
    return out;
  }
  bool HasMemory() const override { return true; }
  uint64_t MemSize() override { return kIoBytes + t_.schema_len(); }
  bool Read(uint64_t off, std::span<uint8_t> out) override {
    // Compared by subtraction because off + size could wrap to a small number and pass, while
    // MemSize() - off can't go below zero after the first test.
    if (off > MemSize() || out.size() > MemSize() - off) return false;
    Copy(off, out.data(), out.size(), false);
    return true;
  }
  bool Write(uint64_t off, std::span<const uint8_t> in) override {
    if (off > kIoBytes || in.size() > kIoBytes - off) return false;  // the schema is read-only
    std::memcpy(reinterpret_cast<uint8_t*>(t_.io_ptr()) + off, in.data(), in.size());
    return true;
  }

 private:
  // Joins two separate buffers into one address range. A read of 20 bytes starting 8 before
  // kIoBytes takes 8 from the io buffer, then 12 from the start of the schema. Read has checked
  // the bounds, so the second branch can take the whole rest.
  void Copy(uint64_t off, uint8_t* out, size_t n, bool) {
    const uint8_t* io = reinterpret_cast<const uint8_t*>(t_.io_ptr());
    const uint8_t* schema = reinterpret_cast<const uint8_t*>(t_.schema_ptr());
    for (size_t done = 0; done < n;) {
      uint64_t at = off + done;
      if (at < kIoBytes) {
        size_t k = std::min<uint64_t>(n - done, kIoBytes - at);
        std::memcpy(out + done, io + at, k);
        done += k;
      } else {
        size_t k = n - done;
        std::memcpy(out + done, schema + (at - kIoBytes), k);
        done += k;
      }
    }
  }
  Table t_;
};

class NativeEngine final : public Engine {
 public:
  Result<std::unique_ptr<Runner>> Instantiate(const std::string&, const Context&) override {
    return std::unique_ptr<Runner>(new NativeRunner());
  }
};

// ---------------------------------------------------------------------------
// WebAssembly modules, compiled or in wabt's interpreter (wasmrt).

class WasmRunner final : public Runner {
 public:
  explicit WasmRunner(std::unique_ptr<wasmrt::Sandbox> sb) : sb_(std::move(sb)) {
    // Indices are resolved once, so calls need no name lookup. A negative index marks a missing
    // export; Call doesn't test for it, so callers ask Has first.
    for (int i = 0; i < kExports; ++i) funcs_[i] = sb_->Func(ExportName(static_cast<Export>(i)));
  }
  bool Has(Export e) const override { return funcs_[static_cast<int>(e)] >= 0; }
  Result<wasmrt::Slots> Call(Export e, std::span<const uint64_t> args, const Context& ctx) override {
    return sb_->Call(funcs_[static_cast<int>(e)], args, [&ctx] { return ctx.Err(); });
  }
  bool HasMemory() const override { return sb_->HasMemory(); }
  uint64_t MemSize() override { return sb_->Memory().size(); }
  bool Read(uint64_t off, std::span<uint8_t> out) override {
    // Fetched anew on each access, because WebAssembly memory can grow during a call and a kept
    // span could then have an old address or size.
    auto m = sb_->Memory();
    if (off > m.size() || out.size() > m.size() - off) return false;
    std::memcpy(out.data(), m.data() + off, out.size());
    return true;
  }
  bool Write(uint64_t off, std::span<const uint8_t> in) override {
    auto m = sb_->Memory();
    if (off > m.size() || in.size() > m.size() - off) return false;
    std::memcpy(m.data() + off, in.data(), in.size());
    return true;
  }

 private:
  std::unique_ptr<wasmrt::Sandbox> sb_;
  int funcs_[kExports];
};

class WasmEngine final : public Engine {
 public:
  WasmEngine(std::shared_ptr<const wasmrt::Compiled> code, uint32_t pages)
      : code_(std::move(code)), rt_(std::make_shared<wasmrt::Runtime>(pages)) {}
  Result<std::unique_ptr<Runner>> Instantiate(const std::string&, const Context& ctx) override {
    auto sb = wasmrt::Sandbox::New(rt_, code_, [&ctx] { return ctx.Err(); });
    if (!sb) return Fail(sb.error());
    return std::unique_ptr<Runner>(new WasmRunner(std::move(*sb)));
  }
  void Close() override { rt_->Close(); }

 private:
  std::shared_ptr<const wasmrt::Compiled> code_;
  std::shared_ptr<wasmrt::Runtime> rt_;
};

std::string NextInstanceName() {
  static std::mutex mu;
  static uint64_t n = 0;
  std::lock_guard lock(mu);
  return "dsp-" + std::to_string(++n);
}

// Exports a module must have. The others may be missing, and Instance::call then succeeds with
// empty slots.
constexpr Export kRequired[] = {Export::Create,    Export::Destroy,  Export::SetParam,  Export::Process,
                                Export::IoPtr,     Export::MaxBlock, Export::SchemaPtr, Export::SchemaLen};

Result<uint64_t> One(Result<wasmrt::Slots> r, Export e) {
  if (!r) return Fail(r.error());
  if (r->n == 0) return Fail(std::string("dsp: ") + ExportName(e) + " returned no value");
  return r->v[0];
}

}  // namespace

// ---------------------------------------------------------------------------
// Modules and instances

Result<std::shared_ptr<Module>> Load() {
  static const std::shared_ptr<Module> builtin = std::make_shared<Module>(std::make_shared<NativeEngine>(), "");
  return builtin;
}

Result<std::shared_ptr<Module>> WasmModule(std::shared_ptr<const wasmrt::Compiled> code, uint32_t max_pages,
                                           std::string name) {
  return std::make_shared<Module>(std::make_shared<WasmEngine>(std::move(code), max_pages), std::move(name));
}

// Checks a new instance's layout before handing it out. The order matters: required exports and
// memory are confirmed before the calls that rely on them, and max before it enters the size sum.
Result<std::unique_ptr<Instance>> Module::NewInstance(const Context& ctx) {
  auto r = engine_->Instantiate(NextInstanceName(), ctx);
  if (!r) return Fail(base::Wrap("dsp: instantiate", r.error()));
  // Every failure below drops the runner, which closes the instance.
  auto in = std::make_unique<Instance>(std::move(*r), name_, ctx);
  for (Export e : kRequired)
    if (!in->r_->Has(e)) return Fail(std::string("dsp: module is missing the ") + base::Quote(ExportName(e)) + " export");
  if (!in->r_->HasMemory()) return Fail("dsp: module exports no memory");
  auto io = One(in->r_->Call(Export::IoPtr, {}, ctx), Export::IoPtr);
  if (!io) return Fail(io.error());
  auto max = One(in->r_->Call(Export::MaxBlock, {}, ctx), Export::MaxBlock);
  if (!max) return Fail(max.error());
  in->io_ = static_cast<uint32_t>(*io);
  in->max_ = *max;
  // The upper bound keeps 8 * max at 524288 or less, so the sum below can't overflow. The lower
  // one rules out a zero block step in Chain::Process.
  if (in->max_ < 128 || in->max_ > 65536)
    return Fail("dsp: max_block " + std::to_string(in->max_) + " out of range 128-65536");
  // Two channels of max floats take 8 * max bytes from io on: with io 64 and max 128 the memory
  // must hold 1088 bytes.
  if (in->r_->MemSize() < uint64_t{in->io_} + 8 * in->max_) return Fail("dsp: io buffer outside memory");
  return in;
}

Result<wasmrt::Slots> Instance::call(Export e, std::initializer_list<uint64_t> args) {
  // A closed instance is an error, while a missing export is not. Callers that need a value pass
  // the result through One, which refuses empty slots.
  if (!r_) return Fail("dsp: instance is closed");
  if (!r_->Has(e)) return wasmrt::Slots{};
  return r_->Call(e, std::span<const uint64_t>(args.begin(), args.size()), ctx_);
}

Result<std::vector<uint8_t>> Instance::Schema() {
  auto ptr = One(call(Export::SchemaPtr, {}), Export::SchemaPtr);
  if (!ptr) return Fail(ptr.error());
  auto len = One(call(Export::SchemaLen, {}), Export::SchemaLen);
  if (!len) return Fail(len.error());
  // Tested before the vector is sized, so a huge reported length can't cause a huge allocation.
  if (*len > 1048576) return Fail("dsp: schema larger than 1 MB");
  std::vector<uint8_t> out(*len);
  if (!r_->Read(static_cast<uint32_t>(*ptr), out)) return Fail("dsp: schema out of range");
  return out;
}

void Instance::SetSong(double bpm, int64_t tonic, int64_t mode) {
  (void)call(Export::SetTempo, {F32Slot(bpm)});
  (void)call(Export::SetKey, {static_cast<uint64_t>(tonic), static_cast<uint64_t>(mode)});
}

std::pair<Chain, std::optional<Error>> Instance::NewChain(const std::vector<project::Device>& devices, int64_t rate) {
  // Only the kinds this instance runs: an instance made for another module
  // would end with the temporary host while the chain still pointed at it.
  Host h(this, ctx_);
  // Must be set before a kind is resolved. The temporary host owns nothing, so its destructor
  // leaves this instance open for the returned chain.
  h.only_ = true;
  return h.NewChain(devices, rate);
}

// ---------------------------------------------------------------------------
// Hosts

Result<std::unique_ptr<Host>> Host::NewHost(const Context& ctx) {
  auto mod = Load();
  if (!mod) return Fail(mod.error());
  auto in = (*mod)->NewInstance(ctx);
  if (!in) return Fail(in.error());
  auto h = std::make_unique<Host>(in->get(), ctx);
  h->own_builtin_ = std::move(*in);
  return h;
}

void Host::SetSong(double bpm, int64_t tonic, int64_t mode) {
  // Kept because plug-in instances are made on first use: one created after this call gets the
  // song from instance().
  song_ = {bpm, static_cast<double>(tonic), static_cast<double>(mode)};
  if (builtin_) builtin_->SetSong(bpm, tonic, mode);
  for (auto& [_, in] : plugins_) in->SetSong(bpm, tonic, mode);
}

// Finds the instance that runs a kind. Outside only_ mode a plug-in gets one instance per host,
// reused by later chains. A failed creation isn't stored, so the next request tries again.
Result<Instance*> Host::instance(const Kind& k) {
  if (only_) {
    if (builtin_ && k.Plugin == builtin_->name()) return builtin_;
    return Fail("plugin " + base::Quote(k.Plugin) + " is not installed");
  }
  if (k.Plugin.empty()) return builtin_;
  if (auto it = plugins_.find(k.Plugin); it != plugins_.end()) return it->second.get();
  PluginPtr p = pluginByName(k.Plugin);
  if (!p || !p->accepted()) return Fail("plugin " + base::Quote(k.Plugin) + " is not installed");
  auto in = p->mod->NewInstance(ctx_);
  if (!in) return Fail(in.error());
  if (song_) (*in)->SetSong((*song_)[0], static_cast<int64_t>((*song_)[1]), static_cast<int64_t>((*song_)[2]));
  Instance* raw = in->get();
  plugins_.emplace(k.Plugin, std::move(*in));
  return raw;
}

namespace {
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}
}  // namespace

// Creates the devices in project order and collects a message for each one left out. Chain
// positions shift when a device is missing, which matters to the index given to Meter.
std::pair<Chain, std::optional<Error>> Host::NewChain(const std::vector<project::Device>& devices, int64_t rate) {
  Chain chain;
  std::vector<std::string> problems;
  uint64_t rate_slot = F32Slot(static_cast<double>(rate));
  for (const auto& d : devices) {
    if (d.Kind == "plugin") {
      problems.push_back(d.Plugin.Name + " (a " + Upper(d.Plugin.Format) +
                         " plugin) plays in the desktop app but isn't in exports yet: left out");
      continue;
    }
    auto [kind, found] = KindByID(d.Kind);
    if (!found) {
      problems.push_back("unknown device " + base::Quote(d.Kind) + " (is its plugin installed?)");
      continue;
    }
    auto in = instance(kind);
    if (!in) {
      problems.push_back(in.error().message());
      continue;
    }
    Instance* inst = *in;
    auto h = One(inst->call(Export::Create, {static_cast<uint64_t>(kind.Index), rate_slot}), Export::Create);
    if (!h) {
      problems.push_back("create " + d.Kind + ": " + h.error().message());
      continue;
    }
    // The low 32 bits are read as signed: 0 and up is a handle, below 0 a refusal. A slot of
    // 0xFFFFFFFF is reported as handle -1.
    if (static_cast<int32_t>(static_cast<uint32_t>(*h)) < 0) {
      problems.push_back("create " + d.Kind + ": the module refused the device (handle " +
                         std::to_string(static_cast<int32_t>(static_cast<uint32_t>(*h))) + ")");
      continue;
    }
    uint64_t handle = static_cast<uint32_t>(*h);
    // Each parameter is written, from the project or the default, so nothing depends on what
    // create left behind. The loop index is the number the module receives, so catalog order must
    // match the module's.
    for (size_t i = 0; i < kind.Params.size(); ++i) {
      const Param& p = kind.Params[i];
      auto it = d.Params.find(p.Name);
      double v = it != d.Params.end() ? it->second : p.Default;
      (void)inst->call(Export::SetParam, {handle, i, F32Slot(v)});
    }
    (void)inst->call(Export::Reset, {handle});
    if (!d.Enabled) (void)inst->call(Export::SetEnabled, {handle, 0});
    // A module with set_enabled does the bypass itself, so the chain must keep calling it even
    // when the device is off. Without that export the chain's flag skips the device.
    bool bypasses = inst->runner() && inst->runner()->Has(Export::SetEnabled);
    chain.devs_.push_back({inst, static_cast<uint32_t>(handle), d.Enabled || bypasses, d.ID, std::move(kind)});
  }
  std::optional<Error> err;
  if (!problems.empty()) {
    std::string text;
    for (size_t i = 0; i < problems.size(); ++i) text += (i ? "\n" : "") + problems[i];
    err = base::Errorf(text);
  }
  return {std::move(chain), std::move(err)};
}

// Plug-in instances belong to this host, the built-in one just if NewHost made it; a borrowed
// instance stays open. A second run finds nothing left to close, so the destructor may follow an
// explicit Close.
void Host::Close() {
  for (auto& [_, in] : plugins_) in->Close();
  plugins_.clear();
  own_builtin_.reset();
  builtin_ = nullptr;
}

// ---------------------------------------------------------------------------
// Chains

std::pair<bool, bool> Chain::Set(std::string_view id, std::string_view name, double v) {
  // Returns whether the setting was found and whether it is stepped. Ids may repeat: a parameter
  // missing on one match is looked for on the next, while "on" stops at the first match.
  for (auto& d : devs_) {
    if (d.id != id) continue;
    if (name == "on") {
      // Here the module takes the switch and d.enabled stays as it is. Values from 0.5 up mean on.
      if (d.in->runner() && d.in->runner()->Has(Export::SetEnabled))
        (void)d.in->call(Export::SetEnabled, {d.h, v >= 0.5 ? 1u : 0u});
      else
        d.enabled = v >= 0.5;
      return {true, true};
    }
    size_t i = 0;
    if (const Param* p = d.kind.FindParam(name, &i)) {
      (void)d.in->call(Export::SetParam, {d.h, i, F32Slot(v)});
      return {true, !p->Choices.empty()};
    }
  }
  return {false, false};
}

bool Chain::Stepped(std::string_view id, std::string_view name) const {
  if (name == "on") return true;
  for (const auto& d : devs_) {
    // Unlike Set, the first device with this id decides, even if it lacks the parameter and a
    // later one has it.
    if (d.id != id) continue;
    const Param* p = d.kind.FindParam(name);
    return p && !p->Choices.empty();
  }
  return false;
}

namespace {

Status WriteIO(Instance& in, std::span<const float> s, size_t o, size_t n, std::vector<uint8_t>& scratch) {
  for (int c = 0; c < 2; ++c) {
    for (size_t j = 0; j < n; ++j) {
      // Left sits at the even index, right after it: frame 3 with c = 1 reads s[7]. Shifts store
      // the low byte first, as WebAssembly memory is little-endian whatever the host's order.
      uint32_t bits = std::bit_cast<uint32_t>(s[2 * (o + j) + c]);
      for (int b = 0; b < 4; ++b) scratch[4 * j + b] = static_cast<uint8_t>(bits >> (8 * b));
    }
    // The right channel starts max samples after the left even for a shorter block: with io 64 and
    // max 128 it lies at 576 for 44 frames too.
    uint64_t at = in.io() + (c ? 4 * in.max() : 0);
    if (!in.runner() || !in.runner()->Write(at, std::span<const uint8_t>(scratch.data(), 4 * n)))
      return Fail("dsp: io write out of range");
  }
  return {};
}

Status ReadIO(Instance& in, std::span<float> s, size_t o, size_t n, std::vector<uint8_t>& scratch) {
  for (int c = 0; c < 2; ++c) {
    uint64_t at = in.io() + (c ? 4 * in.max() : 0);
    if (!in.runner() || !in.runner()->Read(at, std::span<uint8_t>(scratch.data(), 4 * n)))
      return Fail("dsp: io read out of range");
    for (size_t j = 0; j < n; ++j) {
      uint32_t bits = 0;
      for (int b = 0; b < 4; ++b) bits |= uint32_t{scratch[4 * j + b]} << (8 * b);
      // The limits themselves pass. Values beyond them become 0, not the nearest limit, so they
      // can't feed the next instance or the output.
      float v = std::bit_cast<float>(bits);
      // NaN fails both comparisons and becomes 0 too.
      if (!(v >= -1000000.0f && v <= 1000000.0f)) v = 0.0f;
      s[2 * (o + j) + c] = v;
    }
  }
  return {};
}

}  // namespace

Status Chain::Process(std::span<float> samples) {
  if (devs_.empty()) return {};
  uint64_t b = devs_.front().in->max();
  // The smallest limit is used so that one block size fits each instance in the chain. The scratch
  // buffer holds one channel of it.
  for (const auto& d : devs_) b = std::min(b, d.in->max());
  scratch_.resize(4 * b);
  size_t frames = samples.size() / 2;
  // 300 frames with b = 128 run as 128, 128 and 44. On an error, samples already holds the results
  // of earlier blocks.
  for (size_t o = 0; o < frames; o += b) {
    size_t n = std::min<size_t>(b, frames - o);
    Instance* cur = nullptr;
    for (auto& d : devs_) {
      if (!d.enabled) continue;
      // Samples move just where the instance changes, since devices on one instance work in place
      // in its io buffer. For A, A, B: write A, run twice, read A, write B, run, read B. Writing B
      // before reading A would pass on old samples.
      if (d.in != cur) {
        if (cur)
          if (auto st = ReadIO(*cur, samples, o, n, scratch_); !st) return st;
        if (auto st = WriteIO(*d.in, samples, o, n, scratch_); !st) return st;
        cur = d.in;
      }
      if (auto r = d.in->call(Export::Process, {d.h, n}); !r) return Fail(base::Wrap("dsp: process", r.error()));
    }
    if (cur)
      if (auto st = ReadIO(*cur, samples, o, n, scratch_); !st) return st;
  }
  return {};
}

double Chain::Meter(size_t i, uint32_t j) {
  // A bad index, a missing export and a failed call all give 0, just like a meter at rest.
  if (i >= devs_.size()) return 0;
  auto& d = devs_[i];
  if (!d.in->runner() || !d.in->runner()->Has(Export::Meter)) return 0;
  auto r = d.in->call(Export::Meter, {d.h, j});
  if (!r || r->n == 0) return 0;
  return SlotF32(r->v[0]);
}

void Chain::Close() {
  // Uses the stored instance pointers, so it must run while they are valid; the destructor doesn't
  // do it. Clearing the list makes a second Close do nothing.
  for (auto& d : devs_) (void)d.in->call(Export::Destroy, {d.h});
  devs_.clear();
}

}  // namespace marbulon::dsp::host
