/*
 * Turns a module's bytes into a ModuleInstance, then carries the engine's effect calls and audio
 * into it. Loading compiles, instantiates, asks for the io area and binds the entry points, so
 * that each later call needs just a stored number. A host call looks up the instance, packs its
 * arguments into 64-bit slots and invokes with a deadline; passing that deadline sets `stopped`,
 * after which the host no longer enters the module. Audio is copied through the module's own
 * memory piece by piece, and the last song values are kept so that modules added later receive
 * them too.
 */
#include "engine/src/plugins/module_host.h"

#include <algorithm>
#include <cstring>

namespace marbulon::engine {

using wasmrt::ValType;

namespace {

// Goes through uint32_t so that a negative value is not sign-extended into the upper half: -1
// becomes 0x00000000ffffffff.
uint64_t slot_i32(int32_t v) { return uint64_t(uint32_t(v)); }
// The float's bits, not its value, fill the low half: 1.0f becomes 0x3f800000.
uint64_t slot_f32(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}
float f32_of(uint64_t s) {
  uint32_t b = uint32_t(s);
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

}  // namespace

// Any refusal returns before the instance leaves here, and its sandbox is freed with it.
base::Result<ModuleInstance> load_module(const std::shared_ptr<wasmrt::Runtime>& rt, std::span<const uint8_t> bytes) {
  auto code = wasmrt::Compiled::Compile(bytes);
  if (!code) return base::Fail(code.error().message());
  if (!(*code)->Imports().empty()) return base::Fail("plugins can't import anything");
  // One deadline for all the module's own code that loading runs: its start
  // function, io_ptr and max_block.
  int64_t deadline = wasmrt::MonotonicNs() + kModuleLoadNs;
  // Holds the deadline by value, so instantiation and both later calls share one allowance instead
  // of each starting a new one. The text returned becomes part of the error.
  wasmrt::Stop stop = [deadline]() -> const char* {
    return wasmrt::MonotonicNs() >= deadline ? "context deadline exceeded" : nullptr;
  };
  auto sb = wasmrt::Sandbox::New(rt, *code, stop);
  if (!sb) return base::Fail(sb.error().message());
  bool memory = false;
  for (const auto& e : (*code)->Exports())
    if (e.name == "memory" && e.kind == wasmrt::ExportInfo::Memory) memory = true;
  if (!memory || !(*sb)->HasMemory()) return base::Fail("no memory export");

  ModuleInstance m;
  m.sandbox = std::move(*sb);
  // Refers to the sandbox object itself, not to the pointer in `m`; the bound numbers belong to
  // that same sandbox, which moves along with the instance.
  wasmrt::Sandbox& s = *m.sandbox;
  auto bind = [&](const char* name, std::initializer_list<ValType> p, std::initializer_list<ValType> r,
                  int& out) -> base::Status {
    auto b = s.Bind(name, p, r);
    if (!b) return base::Fail(std::string(name) + ": " + b.error().message());
    out = *b;
    return {};
  };
  // These two numbers are not kept. Binding proves the signature () -> (i32), which lets `ask`
  // read the first result without checking.
  int io_fn = -1, max_fn = -1;
  if (auto st = bind("io_ptr", {}, {ValType::I32}, io_fn); !st) return base::Fail(st.error());
  if (auto st = bind("max_block", {}, {ValType::I32}, max_fn); !st) return base::Fail(st.error());
  auto ask = [&](const char* name, int64_t& out) -> base::Status {
    auto r = s.Call(s.Func(name), {}, stop);
    if (!r) return base::Fail(r.error().message());
    // Takes the low 32 bits as signed: 0xffffffff becomes -1, which io_fits later refuses.
    out = int64_t(int32_t(uint32_t(r->v[0])));
    return {};
  };
  if (auto st = ask("io_ptr", m.io_ptr); !st) return base::Fail(st.error());
  if (auto st = ask("max_block", m.max_block); !st) return base::Fail(st.error());

  const ValType I = ValType::I32, F = ValType::F32;
  if (auto st = bind("create", {I, F}, {I}, m.create); !st) return base::Fail(st.error());
  if (auto st = bind("destroy", {I}, {}, m.destroy); !st) return base::Fail(st.error());
  if (auto st = bind("set_param", {I, I, F}, {}, m.set_param); !st) return base::Fail(st.error());
  if (auto st = bind("process", {I, I}, {}, m.process); !st) return base::Fail(st.error());
  // A missing export and one of another signature both end as -1, and neither fails the load.
  auto optional = [&](const char* name, std::initializer_list<ValType> p, std::initializer_list<ValType> r, int& out) {
    auto b = s.Bind(name, p, r);
    out = b ? *b : -1;
  };
  optional("set_enabled", {I, I}, {}, m.set_enabled);
  optional("reset", {I}, {}, m.reset);
  optional("meter", {I, I}, {F}, m.meter);
  optional("set_tempo", {F}, {}, m.set_tempo);
  optional("set_key", {I, I}, {}, m.set_key);
  return m;
}

ModuleInstance* ModuleHost::live(uint32_t module) {
  if (module >= instances_.size()) return nullptr;
  ModuleInstance& m = instances_[module];
  return m.stopped ? nullptr : &m;
}

// The budget counts from now. A trap fails just this call and leaves the module callable, while a
// stop is permanent. `none` gives Invoke somewhere to write when the caller wants no result.
bool ModuleHost::call(ModuleInstance& m, int fn, const uint64_t* args, uint64_t* out, int64_t budget_ns) {
  uint64_t none[1];
  wasmrt::Invoked r = m.sandbox->Invoke(fn, args, out ? out : none, wasmrt::MonotonicNs() + budget_ns);
  if (r == wasmrt::Invoked::Stopped) m.stopped = true;
  return r == wasmrt::Invoked::Ok;
}

int32_t ModuleHost::create(uint32_t module, uint32_t kind, float rate) {
  ModuleInstance* m = live(module);
  if (!m) return -1;
  uint64_t args[2] = {uint64_t(kind), slot_f32(rate)};
  uint64_t out[1] = {0};
  if (!call(*m, m->create, args, out, slot_ns_)) return -1;
  return int32_t(uint32_t(out[0]));
}

void ModuleHost::destroy(uint32_t module, int32_t handle) {
  ModuleInstance* m = live(module);
  if (!m) return;
  uint64_t args[1] = {slot_i32(handle)};
  call(*m, m->destroy, args, nullptr, slot_ns_);
}

void ModuleHost::set_param(uint32_t module, int32_t handle, uint32_t index, float value) {
  ModuleInstance* m = live(module);
  if (!m) return;
  uint64_t args[3] = {slot_i32(handle), uint64_t(index), slot_f32(value)};
  call(*m, m->set_param, args, nullptr, slot_ns_);
}

void ModuleHost::set_enabled(uint32_t module, int32_t handle, bool on) {
  ModuleInstance* m = live(module);
  // An absent entry point is -1 and must be caught before `call`, which passes the number on
  // unchecked.
  if (!m || m->set_enabled < 0) return;
  uint64_t args[2] = {slot_i32(handle), on ? 1u : 0u};
  call(*m, m->set_enabled, args, nullptr, slot_ns_);
}

void ModuleHost::reset(uint32_t module, int32_t handle) {
  ModuleInstance* m = live(module);
  if (!m || m->reset < 0) return;
  uint64_t args[1] = {slot_i32(handle)};
  call(*m, m->reset, args, nullptr, slot_ns_);
}

float ModuleHost::meter(uint32_t module, int32_t handle, uint32_t index) {
  ModuleInstance* m = live(module);
  if (!m || m->meter < 0) return 0.0f;
  uint64_t args[2] = {slot_i32(handle), uint64_t(index)};
  uint64_t out[1] = {0};
  if (!call(*m, m->meter, args, out, slot_ns_)) return 0.0f;
  return f32_of(out[0]);
}

bool ModuleHost::io_fits(ModuleInstance& m, std::span<uint8_t> mem) {
  // io_ptr is a sign-extended i32 and max_block at most 2^31, so the end
  // stays far inside 64 bits.
  if (m.io_ptr < 0 || m.max_block < 1) return false;
  // Two channels of max_block floats at 4 bytes each. With io_ptr 1024 and max_block 64 the area
  // ends at 1024 + 512 = 1536.
  uint64_t end = uint64_t(m.io_ptr) + 8 * uint64_t(m.max_block);
  return mem.data() && end <= mem.size();
}

void ModuleHost::process(uint32_t module, int32_t handle, float* left, float* right, uint32_t n) {
  if (module >= instances_.size()) return;  // the dry block passes
  ModuleInstance& m = instances_[module];
  // Clears the whole block, including pieces already processed, so a failure midway never leaves
  // half a block of sound.
  auto silence = [&] {
    std::fill_n(left, n, 0.0f);
    std::fill_n(right, n, 0.0f);
  };
  if (m.stopped || m.max_block < 1) return silence();
  // Twice the block's duration for the whole block, however many pieces
  // max_block cuts it into; a short block (the tail of a device buffer)
  // still gets a full 128-frame block's allowance, so the per-call cost
  // alone never cuts a module off for good.
  int64_t deadline = wasmrt::MonotonicNs() + int64_t(2e9 * double(std::max<uint32_t>(n, 128)) / rate_);
  uint64_t none[1];
  for (uint32_t off = 0; off < n;) {
    // With max_block 64, a block of 200 frames goes in as 64, 64, 64 and 8.
    uint32_t piece = uint32_t(std::min<uint64_t>(uint64_t(m.max_block), n - off));
    std::span<uint8_t> mem = m.sandbox->Memory();
    if (!io_fits(m, mem)) return silence();
    uint8_t* io = mem.data() + m.io_ptr;
    std::memcpy(io, left + off, 4 * size_t(piece));
    // The right channel starts max_block frames in, however short the piece: with io_ptr 1024 and
    // max_block 64 it is at 1280 even for a last piece of 8.
    std::memcpy(io + 4 * m.max_block, right + off, 4 * size_t(piece));
    uint64_t args[2] = {slot_i32(handle), uint64_t(piece)};
    wasmrt::Invoked r = m.sandbox->Invoke(m.process, args, none, deadline);
    if (r != wasmrt::Invoked::Ok) {
      if (r == wasmrt::Invoked::Stopped) m.stopped = true;
      return silence();
    }
    // The module may have grown (moved) its memory during the call.
    mem = m.sandbox->Memory();
    if (!io_fits(m, mem)) return silence();
    io = mem.data() + m.io_ptr;
    std::memcpy(left + off, io, 4 * size_t(piece));
    std::memcpy(right + off, io + 4 * m.max_block, 4 * size_t(piece));
    off += piece;
  }
}

void ModuleHost::apply_song(ModuleInstance& m) {
  if (m.stopped) return;
  if (m.set_tempo >= 0) {
    uint64_t args[1] = {slot_f32(bpm_)};
    call(m, m.set_tempo, args, nullptr, slot_ns_);
  }
  // Checks `stopped` again because set_tempo may just have run past its deadline. A mere trap
  // there does not hold back the key.
  if (m.set_key >= 0 && !m.stopped) {
    uint64_t args[2] = {slot_i32(tonic_), slot_i32(scale_)};
    call(m, m.set_key, args, nullptr, slot_ns_);
  }
}

void ModuleHost::song(float bpm, uint32_t tonic, uint32_t scale) {
  bpm_ = bpm;
  tonic_ = int32_t(tonic);
  scale_ = int32_t(scale);
  for (auto& m : instances_) apply_song(m);
}

void ModuleHost::add_modules(void* payload) {
  ModuleBatch* batch = as_module_batch(payload);
  if (!batch) return;
  instances_.reserve(instances_.size() + batch->instances.size());
  for (auto& m : batch->instances) {
    // The song goes in before the instance joins the list, so the module knows it before its first
    // create. With no song yet, it gets zeros.
    apply_song(m);
    // An instance's position is the module number callers use, so new ones go at the end and
    // stopped ones keep their place.
    instances_.push_back(std::move(m));
  }
  // The caller still owns the batch; emptied, it adds nothing if handed over again.
  batch->instances.clear();
}

}  // namespace marbulon::engine
