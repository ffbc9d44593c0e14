/*
 * Runs WebAssembly modules in wabt's interpreter in two ways. Shim reads, instantiates and calls a
 * module with host functions as its imports, and a call goes on until it returns or traps.
 * ShimCompiled keeps a parsed description from which ShimSandbox instances are made, and a sandbox
 * runs code in slices so that a stop function, a deadline or a closed flag can end it in between.
 * A sandbox is called through Func and Call, which check the arguments and use a fresh thread each
 * time, or through Bind and Invoke, which check the type once and then reuse one thread and its
 * buffers.
 */
#include "internal/wasmrt/wabt_shim.h"

#include <time.h>

#include <cstring>


#include "wabt/binary-reader.h"
#include "wabt/error-formatter.h"
#include "wabt/feature.h"
#include "wabt/interp/binary-reader-interp.h"
#include "wabt/interp/interp.h"

namespace marbulon::wasmrt {

namespace wi = wabt::interp;

struct Shim::Impl {
  // Declared first so that it is destroyed last: the handles below point to objects the store owns
  // and must be released while it still exists.
  wi::Store store;
  wi::Module::Ptr module;
  wi::Instance::Ptr instance;
  wi::Memory::Ptr memory;
  Impl() : store(wabt::Features{}) {}
};

namespace {

// Converts to the type the signature wants, whatever width v carries. An i32 of -1 given for an
// i64 is sign-extended and stays -1; an i64 of 0x100000005 given for an i32 keeps its low half, 5.
// The value must be of the same family as want, integer or float, since each branch reads only
// fields of that family.
wi::Value ToWabt(const Value& v, wabt::Type want) {
  switch (want) {
    case wabt::Type::I32:
      return wi::Value::Make(static_cast<uint32_t>(v.type == ValType::I32 ? v.i32 : static_cast<int32_t>(v.i64)));
    case wabt::Type::I64:
      return wi::Value::Make(static_cast<uint64_t>(v.type == ValType::I64 ? v.i64 : v.i32));
    case wabt::Type::F32:
      return wi::Value::Make(v.type == ValType::F32 ? v.f32 : static_cast<float>(v.f64));
    case wabt::Type::F64:
      return wi::Value::Make(v.type == ValType::F64 ? v.f64 : static_cast<double>(v.f32));
    default:
      return wi::Value::Make(uint32_t{0});
  }
}

// The caller supplies the type from the function's signature. Integers come out of the interpreter
// unsigned and are cast back, so 0xFFFFFFFF reads as -1. A type outside the four numeric ones
// gives an i32 zero.
Value FromWabt(const wi::Value& v, wabt::Type t) {
  switch (t) {
    case wabt::Type::I32: return Value::I32(static_cast<int32_t>(v.Get<uint32_t>()));
    case wabt::Type::I64: return Value::I64(static_cast<int64_t>(v.Get<uint64_t>()));
    case wabt::Type::F32: return Value::F32(v.Get<float>());
    case wabt::Type::F64: return Value::F64(v.Get<double>());
    default: return Value::I32(0);
  }
}

// Holds every memory of a module to at most max_pages (0: no limit); a
// memory that starts above the limit refuses the module.
bool CapMemories(wi::ModuleDesc& desc, uint32_t max_pages, std::string* err) {
  if (max_pages == 0) return true;
  for (auto& m : desc.memories) {
    if (m.type.limits.initial > max_pages) {
      *err = "wasm: memory exceeds the page limit";
      return false;
    }
    // Lowers the declared maximum but never raises it: with max_pages 16, a memory without a
    // maximum or with one of 100 gets 16, and one with 10 keeps 10. has_max has to be set too, or
    // the number would not bind a memory that declared none.
    if (!m.type.limits.has_max || m.type.limits.max > max_pages) {
      m.type.limits.has_max = true;
      m.type.limits.max = max_pages;
    }
  }
  return true;
}

}  // namespace

Shim::Shim() : impl_(std::make_unique<Impl>()) {}
Shim::~Shim() = default;

std::unique_ptr<Shim> Shim::Load(const uint8_t* data, size_t size, uint32_t max_pages,
                                 std::vector<ShimImport> imports_in, std::string* err) {
  std::unique_ptr<Shim> shim(new Shim());
  Impl* impl = shim->impl_.get();
  wabt::Errors errors;
  wi::ModuleDesc desc;
  // No log stream, no debug names, stop at the first error, and let a bad custom section pass.
  wabt::ReadBinaryOptions ro(wabt::Features{}, nullptr, false, true, false);
  if (wabt::Failed(wi::ReadBinaryInterp("module", data, size, ro, &errors, &desc))) {
    *err = "wasm: " + (errors.empty() ? std::string("malformed module") : errors.front().message);
    return nullptr;
  }
  // Has to come before Module::New, which takes the limits from this description.
  if (!CapMemories(desc, max_pages, err)) return nullptr;
  impl->module = wi::Module::New(impl->store, desc);

  // Filled in the order in which the module declares its imports, because Instantiate matches them
  // by position.
  wi::RefVec imports;
  for (const auto& imp : impl->module->desc().imports) {
    const auto& it = imp.type;
    if (it.type->kind != wi::ExternKind::Func) { *err = "wasm: unsupported import " + it.module + "." + it.name; return nullptr; }
    const ShimImport* found = nullptr;
    // The search does not stop at a match, so of two entries with the same module and name the
    // later one is used.
    for (const auto& o : imports_in)
      if (o.module == it.module && o.name == it.name) found = &o;
    if (!found) { *err = "wasm: missing import " + it.module + "." + it.name; return nullptr; }
    // The signature and the callable are copied, and the lambda captures both by value: imports_in
    // is gone once Load returns, while the module may call the host at any later time.
    auto ft = *wabt::cast<wi::FuncType>(it.type.get());
    auto fn = found->fn;
    auto host = wi::HostFunc::New(
        impl->store, ft,
        [fn, ft](wi::Thread& thread, const wi::Values& params, wi::Values& results, wi::Trap::Ptr* trap) -> wabt::Result {
          std::vector<Value> args;
          args.reserve(params.size());
          for (size_t i = 0; i < params.size(); ++i) args.push_back(FromWabt(params[i], ft.params[i]));
          std::vector<Value> out;
          std::string msg;
          // A false answer from the host becomes a trap with its message, which unwinds the wasm
          // code and reaches the text that Call puts in *err.
          if (!fn(args, &out, &msg)) {
            *trap = wi::Trap::New(thread.store(), msg);
            return wabt::Result::Error;
          }
          // The signature decides how many results there are: surplus host values are dropped and
          // missing ones become zero, so a host function that fills nothing for one i32 result
          // returns 0.
          for (size_t i = 0; i < results.size() && i < ft.results.size(); ++i)
            results[i] = i < out.size() ? ToWabt(out[i], ft.results[i]) : wi::Value::Make(uint32_t{0});
          return wabt::Result::Ok;
        });
    imports.push_back(host.ref());
  }

  wi::Trap::Ptr trap;
  // A start function runs inside this step, so host functions can be called before Load returns; a
  // trap there leaves no instance.
  impl->instance = wi::Instance::Instantiate(impl->store, impl->module.ref(), imports, &trap);
  if (!impl->instance) {
    *err = "wasm: instantiate: " + (trap ? trap->message() : std::string("failed"));
    return nullptr;
  }
  // Only the first memory is kept. Without one the handle stays empty, and the memory accessors
  // below answer null, 0 and false.
  for (auto ref : impl->instance->memories()) {
    impl->memory = impl->store.UnsafeGet<wi::Memory>(ref);
    break;
  }
  return shim;
}

std::vector<ExportInfo> Shim::Exports() const {
  std::vector<ExportInfo> out;
  for (const auto& e : impl_->module->export_types()) {
    ExportInfo info;
    info.name = e.name;
    switch (e.type->kind) {
      case wi::ExternKind::Func: info.kind = ExportInfo::Func; break;
      case wi::ExternKind::Memory: info.kind = ExportInfo::Memory; break;
      case wi::ExternKind::Table: info.kind = ExportInfo::Table; break;
      case wi::ExternKind::Global: info.kind = ExportInfo::Global; break;
      default: info.kind = ExportInfo::Other; break;
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<std::string> Shim::ImportNames() const {
  std::vector<std::string> out;
  for (const auto& i : impl_->module->desc().imports) out.push_back(i.type.module + "." + i.type.name);
  return out;
}

bool Shim::HasFunc(std::string_view name) const {
  for (const auto& e : impl_->module->export_types())
    if (e.name == name && e.type->kind == wi::ExternKind::Func) return true;
  return false;
}

// The export types and the instance's exports run in parallel, so the position found by name in
// one picks the function from the other. *out is cleared and filled only after a successful call;
// every failure leaves it alone.
bool Shim::Call(std::string_view name, const std::vector<Value>& args, std::vector<Value>* out, std::string* err) {
  const auto& exps = impl_->module->export_types();
  for (size_t i = 0; i < exps.size(); ++i) {
    if (exps[i].name != name || exps[i].type->kind != wi::ExternKind::Func) continue;
    auto func = impl_->store.UnsafeGet<wi::Func>(impl_->instance->exports()[i]);
    const auto& ft = func->type();
    // The counts must agree here, because the conversion below indexes ft.params by argument.
    if (args.size() != ft.params.size()) {
      *err = "wasm: " + std::string(name) + ": wrong number of arguments";
      return false;
    }
    wi::Values params;
    for (size_t k = 0; k < args.size(); ++k) params.push_back(ToWabt(args[k], ft.params[k]));
    wi::Values results;
    wi::Trap::Ptr trap;
    if (wabt::Failed(func->Call(impl_->store, params, results, &trap))) {
      *err = "wasm: " + std::string(name) + ": trap: " + (trap ? trap->message() : std::string("unknown"));
      return false;
    }
    out->clear();
    for (size_t k = 0; k < results.size(); ++k) out->push_back(FromWabt(results[k], ft.results[k]));
    return true;
  }
  *err = "wasm: no exported function " + std::string(name);
  return false;
}

// The pointer holds only until the memory grows, which may move the bytes, so fetch it and the
// size again after a call.
uint8_t* Shim::MemData() { return impl_->memory ? impl_->memory->UnsafeData() : nullptr; }
size_t Shim::MemSize() { return impl_->memory ? static_cast<size_t>(impl_->memory->ByteSize()) : 0; }
bool Shim::HasMemory() const { return static_cast<bool>(impl_->memory); }

}  // namespace marbulon::wasmrt

// ---------------------------------------------------------------------------
// Compiled modules and sliced calls.

namespace marbulon::wasmrt {
namespace {

// Thread runs a call to its end; the slices need its lower steps, which it
// keeps private. An explicit instantiation may name private members, which
// is how these pointers are taken without touching wabt's headers.
template <class Tag, typename Tag::type M>
struct Expose {
  // Instantiating this with a tag and a member pointer defines the free function get(Tag), which
  // returns that pointer. Argument-dependent lookup finds it through the friend declaration in the
  // tag, so `thread.*get(FramesTag{})` reaches the private member.
  friend typename Tag::type get(Tag) { return M; }
};
// Puts a call's arguments on the thread's value stack; this has to happen before the call is
// pushed.
struct PushValuesTag {
  using type = void (wi::Thread::*)(const wi::ValueTypes&, const wi::Values&);
  friend type get(PushValuesTag);
};
struct PopValuesTag {
  using type = void (wi::Thread::*)(const wi::ValueTypes&, wi::Values*);
  friend type get(PopValuesTag);
};
// Enters a function without running any of it, and can already trap, for instance when the call
// stack is full.
struct PushCallTag {
  using type = wi::RunResult (wi::Thread::*)(const wi::DefinedFunc&, wi::Trap::Ptr*);
  friend type get(PushCallTag);
};
// The thread's stacks, emptied (keeping their room) after a call that
// trapped or was stopped, so the same thread serves the next call.
struct FramesTag {
  using type = std::vector<wi::Frame> wi::Thread::*;
  friend type get(FramesTag);
};
struct ValuesTag {
  using type = std::vector<wi::Value> wi::Thread::*;
  friend type get(ValuesTag);
};
struct RefsTag {
  using type = std::vector<wi::u32> wi::Thread::*;
  friend type get(RefsTag);
};
struct ExceptionsTag {
  using type = wi::RefVec wi::Thread::*;
  friend type get(ExceptionsTag);
};
// Each tag's type must match the private member exactly, so a wabt in which one was renamed or
// retyped fails to compile here instead of misbehaving at run time.
template struct Expose<FramesTag, &wi::Thread::frames_>;
template struct Expose<ValuesTag, &wi::Thread::values_>;
template struct Expose<RefsTag, &wi::Thread::refs_>;
template struct Expose<ExceptionsTag, &wi::Thread::exceptions_>;
template struct Expose<PushValuesTag, &wi::Thread::PushValues>;
template struct Expose<PopValuesTag, &wi::Thread::PopValues>;
template struct Expose<PushCallTag, &wi::Thread::PushCall>;

// Instructions between two questions to `stop`: small enough that a cut-off
// comes within well under a millisecond, large enough to cost nothing.
constexpr int kSlice = 20000;

ExportInfo::Kind KindOf(wi::ExternKind k) {
  switch (k) {
    case wi::ExternKind::Func: return ExportInfo::Func;
    case wi::ExternKind::Memory: return ExportInfo::Memory;
    case wi::ExternKind::Table: return ExportInfo::Table;
    case wi::ExternKind::Global: return ExportInfo::Global;
    default: return ExportInfo::Other;
  }
}

// Packs a value into a 64-bit slot. Smaller types fill the low half and leave the high half zero:
// an i32 of -1 becomes 0x00000000FFFFFFFF, and an f32 of 1.0 becomes 0x3F800000, its bits copied
// and not its value converted. Any other type returns false and leaves *out as it was.
bool ToSlot(wabt::Type t, const wi::Value& v, uint64_t* out) {
  switch (t) {
    case wabt::Type::I32: *out = v.Get<uint32_t>(); return true;
    case wabt::Type::I64: *out = v.Get<uint64_t>(); return true;
    case wabt::Type::F32: { float f = v.Get<float>(); uint32_t b; std::memcpy(&b, &f, 4); *out = b; return true; }
    case wabt::Type::F64: { double d = v.Get<double>(); std::memcpy(out, &d, 8); return true; }
    default: return false;
  }
}

// The reverse of ToSlot. For the 32-bit types the high half is ignored, so 0xFFFFFFFF00000007 read
// as i32 gives 7.
bool FromSlot(wabt::Type t, uint64_t s, wi::Value* v) {
  switch (t) {
    case wabt::Type::I32: *v = wi::Value::Make(static_cast<uint32_t>(s)); return true;
    case wabt::Type::I64: *v = wi::Value::Make(s); return true;
    case wabt::Type::F32: { uint32_t b = static_cast<uint32_t>(s); float f; std::memcpy(&f, &b, 4); *v = wi::Value::Make(f); return true; }
    case wabt::Type::F64: { double d; std::memcpy(&d, &s, 8); *v = wi::Value::Make(d); return true; }
    default: return false;
  }
}

// Runs func to its end in slices. False with *err on a trap or a stop.
bool RunSliced(wi::Store& store, const wi::DefinedFunc& func, const wi::Values& params, wi::Values* results,
               const StopFn& stop, const std::string& what, std::string* err) {
  // A thread of its own per call: the early returns below may leave frames and values on it, and
  // they vanish with it.
  wi::Thread thread(store);
  (thread.*get(PushValuesTag{}))(func.type().params, params);
  wi::Trap::Ptr trap;
  wi::RunResult r = (thread.*get(PushCallTag{}))(func, &trap);
  while (r == wi::RunResult::Ok) {
    // Asked before the first slice as well, so a call that is already stopped executes nothing. A
    // call of 45000 instructions asks three times. An empty stop is never asked.
    if (const char* why = stop ? stop() : nullptr) {
      *err = "wasm: " + what + ": " + why;
      return false;
    }
    // Ok means the slice was used up with work left; a finished call answers Return, which ends
    // the loop and leaves the results on the stack to be popped.
    r = thread.Run(kSlice, &trap);
  }
  if (r == wi::RunResult::Trap) {
    *err = "wasm: " + what + ": trap: " + (trap ? trap->message() : std::string("unknown"));
    return false;
  }
  if (r == wi::RunResult::Exception) {
    *err = "wasm: " + what + ": uncaught exception";
    return false;
  }
  (thread.*get(PopValuesTag{}))(func.type().results, results);
  return true;
}

}  // namespace

struct ShimCompiled::Impl {
  wi::ModuleDesc desc;
};

ShimCompiled::~ShimCompiled() = default;

// Only parses: nothing is instantiated or run, and no page limit applies yet. Each sandbox sets
// its own limit on a copy of the description.
std::shared_ptr<ShimCompiled> ShimCompiled::Compile(const uint8_t* data, size_t size, std::string* err) {
  auto c = std::make_shared<ShimCompiled>();
  c->impl_ = std::make_unique<Impl>();
  wabt::Errors errors;
  wabt::ReadBinaryOptions ro(wabt::Features{}, nullptr, false, true, false);
  if (wabt::Failed(wi::ReadBinaryInterp("module", data, size, ro, &errors, &c->impl_->desc))) {
    *err = errors.empty() ? std::string("malformed module") : errors.front().message;
    return nullptr;
  }
  return c;
}

std::vector<ShimImportInfo> ShimCompiled::Imports() const {
  std::vector<ShimImportInfo> out;
  for (const auto& i : impl_->desc.imports) out.push_back({i.type.module, i.type.name, KindOf(i.type.type->kind)});
  return out;
}

std::vector<ExportInfo> ShimCompiled::Exports() const {
  std::vector<ExportInfo> out;
  for (const auto& e : impl_->desc.exports) out.push_back({e.type.name, KindOf(e.type.type->kind)});
  return out;
}

struct BoundFunc {
  wi::DefinedFunc::Ptr func;
  wi::Values params;   // room for the arguments, filled per call
  wi::Values results;  // room for the results
};

struct ShimSandbox::Impl {
  wi::Store store;
  wi::Module::Ptr module;
  wi::Instance::Ptr instance;
  wi::Memory::Ptr memory;
  // A position in this list is the number that Func hands out and Call takes. Invoke's numbers
  // index `bound` instead, and the two must not be mixed.
  std::vector<std::pair<std::string, wi::Ref>> funcs;  // exported functions
  // Bound calls and the one interpreter thread they share; declared after
  // the store, so they go before it.
  std::vector<BoundFunc> bound;
  std::unique_ptr<wi::Thread> thread;
  Impl() : store(wabt::Features{}) {}
};

ShimSandbox::~ShimSandbox() = default;

std::unique_ptr<ShimSandbox> ShimSandbox::New(const ShimCompiled& c, uint32_t max_pages, const StopFn& stop,
                                              std::string* err) {
  auto sb = std::unique_ptr<ShimSandbox>(new ShimSandbox());
  sb->impl_ = std::make_unique<Impl>();
  Impl* impl = sb->impl_.get();
  // A copy, because the page limit and the removal of the start section below change it, while c
  // has to stay intact for further sandboxes.
  wi::ModuleDesc desc = c.impl_->desc;
  // A sandbox offers no host functions, so any import refuses the module; the message names the
  // first one.
  if (!desc.imports.empty()) {
    const auto& i = desc.imports.front().type;
    *err = "wasm: unsupported import " + i.module + "." + i.name;
    return nullptr;
  }
  if (!CapMemories(desc, max_pages, err)) return nullptr;
  // The start section runs below in slices, not inside Instantiate.
  std::vector<wi::StartDesc> starts = std::move(desc.starts);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly; a leftover entry
  // would make Instantiate run the start function unsliced.
  desc.starts.clear();
  impl->module = wi::Module::New(impl->store, std::move(desc));
  wi::Trap::Ptr trap;
  impl->instance = wi::Instance::Instantiate(impl->store, impl->module.ref(), {}, &trap);
  if (!impl->instance) {
    *err = "wasm: instantiate: " + (trap ? trap->message() : std::string("failed"));
    return nullptr;
  }
  for (auto ref : impl->instance->memories()) {
    impl->memory = impl->store.UnsafeGet<wi::Memory>(ref);
    break;
  }
  const auto& exps = impl->module->export_types();
  for (size_t i = 0; i < exps.size(); ++i)
    if (exps[i].type->kind == wi::ExternKind::Func) impl->funcs.emplace_back(exps[i].name, impl->instance->exports()[i]);
  // Runs last, once the instance and its memory are in place. A trap or a stop here discards the
  // whole sandbox.
  for (const auto& s : starts) {
    // With imports refused above, every function number belongs to a function with a body, which
    // is what makes the DefinedFunc type right here.
    auto func = impl->store.UnsafeGet<wi::DefinedFunc>(impl->instance->funcs()[s.func_index]);
    wi::Values results;
    if (!RunSliced(impl->store, *func, {}, &results, stop, "start", err)) return nullptr;
  }
  return sb;
}

// The list is not changed after New, so a number stays valid as long as the sandbox. The -1 for an
// unknown name is refused by Call's range check.
int ShimSandbox::Func(std::string_view name) const {
  for (size_t i = 0; i < impl_->funcs.size(); ++i)
    if (impl_->funcs[i].first == name) return static_cast<int>(i);
  return -1;
}

bool ShimSandbox::Call(int index, const uint64_t* args, size_t nargs, uint64_t* out, size_t* nout, const StopFn& stop,
                       std::string* err) {
  if (index < 0 || static_cast<size_t>(index) >= impl_->funcs.size()) {
    *err = "wasm: no such function";
    return false;
  }
  const std::string& name = impl_->funcs[index].first;
  auto fn = impl_->store.UnsafeGet<wi::Func>(impl_->funcs[index].second);
  const auto& ft = fn->type();
  if (nargs != ft.params.size()) {
    *err = "wasm: " + name + ": takes " + std::to_string(ft.params.size()) + " arguments, given " + std::to_string(nargs);
    return false;
  }
  wi::Values params(nargs);
  for (size_t k = 0; k < nargs; ++k) {
    if (!FromSlot(ft.params[k], args[k], &params[k])) {
      *err = "wasm: " + name + ": unsupported parameter type";
      return false;
    }
  }
  // Checked before the run, so a function whose results cannot be handed back is refused without
  // having changed the memory or globals.
  for (auto t : ft.results) {
    if (t != wabt::Type::I32 && t != wabt::Type::I64 && t != wabt::Type::F32 && t != wabt::Type::F64) {
      *err = "wasm: " + name + ": unsupported result type";
      return false;
    }
  }
  wi::Values results;
  if (auto* def = wabt::dyn_cast<wi::DefinedFunc>(fn.get())) {
    if (!RunSliced(impl_->store, *def, params, &results, stop, name, err)) return false;
  } else {
    *err = "wasm: " + name + ": not a function of the module";
    return false;
  }
  // *nout goes in as the room in out and comes back as the number of results, even if that is
  // larger: with room for 1 and 2 results, one slot is written and *nout becomes 2.
  size_t cap = *nout;
  *nout = results.size();
  for (size_t k = 0; k < results.size() && k < cap; ++k) ToSlot(ft.results[k], results[k], &out[k]);
  return true;
}

namespace {

wabt::Type WabtType(ValType t) {
  switch (t) {
    case ValType::I32: return wabt::Type::I32;
    case ValType::I64: return wabt::Type::I64;
    case ValType::F32: return wabt::Type::F32;
    case ValType::F64: return wabt::Type::F64;
  }
  return wabt::Type::I32;
}

// Spells a type for Bind's error message, such as "(i32, i64) -> (f64)"; an empty list gives "()".
std::string Signature(const std::vector<wabt::Type>& params, const std::vector<wabt::Type>& results) {
  auto list = [](const std::vector<wabt::Type>& ts) {
    std::string s = "(";
    for (size_t i = 0; i < ts.size(); ++i) s += (i ? ", " : "") + wi::GetName(ts[i]);
    return s + ")";
  };
  return list(params) + " -> " + list(results);
}

}  // namespace

// Does the name and type checks once, so that Invoke can go without them. Returns the number for
// Invoke, or -1 with *err. Binding the same name again adds a second entry with its own number.
int ShimSandbox::Bind(std::string_view name, const ValType* params, size_t nparams, const ValType* results,
                      size_t nresults, std::string* err) {
  std::vector<wabt::Type> want_p, want_r;
  for (size_t i = 0; i < nparams; ++i) want_p.push_back(WabtType(params[i]));
  for (size_t i = 0; i < nresults; ++i) want_r.push_back(WabtType(results[i]));
  const auto& exps = impl_->module->export_types();
  for (size_t i = 0; i < exps.size(); ++i) {
    if (exps[i].name != name) continue;
    if (exps[i].type->kind != wi::ExternKind::Func) {
      *err = "not a function";
      return -1;
    }
    auto fn = impl_->store.UnsafeGet<wi::Func>(impl_->instance->exports()[i]);
    auto* def = wabt::dyn_cast<wi::DefinedFunc>(fn.get());
    if (!def) {
      *err = "not a function of the module";
      return -1;
    }
    const auto& ft = def->type();
    // An exact match with no widening: ValType covers only the four numeric types, so a bound
    // function has no parameter or result that the slot conversions would reject.
    if (ft.params != want_p || ft.results != want_r) {
      *err = "type " + Signature(ft.params, ft.results) + ", expected " + Signature(want_p, want_r);
      return -1;
    }
    // Made at the first Bind and then shared by all bound functions, which saves building the
    // stacks for each call.
    if (!impl_->thread) impl_->thread = std::make_unique<wi::Thread>(impl_->store);
    BoundFunc b;
    b.func = impl_->store.UnsafeGet<wi::DefinedFunc>(impl_->instance->exports()[i]);
    // The arguments get their final size now, as Invoke assigns them by index; the results only
    // get room, and popping them sets the size.
    b.params.resize(nparams);
    b.results.reserve(nresults);
    impl_->bound.push_back(std::move(b));
    return static_cast<int>(impl_->bound.size() - 1);
  }
  *err = "no such export";
  return -1;
}

// index must come from Bind, and args and results must hold one slot per parameter and result;
// none of this is checked here. deadline_ns is a point on the MonotonicNs clock, with 0 for none,
// and closed may be null. The thread and the buffers are shared, so a sandbox can run only one
// Invoke at a time.
Invoked ShimSandbox::Invoke(int index, const uint64_t* args, uint64_t* results, int64_t deadline_ns, int slice,
                            const std::atomic<bool>* closed) {
  BoundFunc& b = impl_->bound[static_cast<size_t>(index)];
  const wi::FuncType& ft = b.func->type();
  for (size_t k = 0; k < ft.params.size(); ++k) FromSlot(ft.params[k], args[k], &b.params[k]);
  wi::Thread& t = *impl_->thread;
  // Needed on every way out except a normal return: leftover frames or values would otherwise lie
  // beneath the next call on this thread.
  auto clear = [&t] {
    (t.*get(FramesTag{})).clear();
    (t.*get(ValuesTag{})).clear();
    (t.*get(RefsTag{})).clear();
    (t.*get(ExceptionsTag{})).clear();
  };
  (t.*get(PushValuesTag{}))(ft.params, b.params);
  wi::Trap::Ptr trap;
  wi::RunResult r = (t.*get(PushCallTag{}))(*b.func, &trap);
  // Growing the memory is the host's work (it copies and clears here): a
  // slice in which the memory grew does not count against the deadline,
  // as in the compiled back end. The page limit bounds what this can take.
  size_t size = MemSize();
  // Start of the current slice; without a deadline the clock is never read.
  int64_t begun = deadline_ns ? MonotonicNs() : 0;
  while (r == wi::RunResult::Ok) {
    // The slice comes before the checks, unlike in RunSliced: even a call past its deadline gets
    // one slice, and a call that ends within it is never reported as stopped.
    r = t.Run(slice, &trap);
    if (r != wi::RunResult::Ok) break;
    bool late = false;
    if (deadline_ns) {
      int64_t now = MonotonicNs();
      if (MemSize() != size) {
        size = MemSize();
        // Moves the deadline by the whole length of the slice. With a deadline of 1000 and a slice
        // from 700 to 1100 in which the memory grew, it becomes 1400, and the call at 1100 is not
        // late.
        deadline_ns += now - begun;
      }
      begun = now;
      late = now >= deadline_ns;
    }
    if (late || (closed && closed->load(std::memory_order_acquire))) {
      clear();
      return Invoked::Stopped;
    }
  }
  // A trap, including one from PushCall, and an uncaught exception both end here as Trap; the
  // message is not passed on.
  if (r != wi::RunResult::Return) {
    clear();
    return Invoked::Trap;
  }
  (t.*get(PopValuesTag{}))(ft.results, &b.results);
  for (size_t k = 0; k < ft.results.size(); ++k) ToSlot(ft.results[k], b.results[k], &results[k]);
  return Invoked::Ok;
}

// Nanoseconds on a clock that setting the system time does not move, so only differences and
// deadlines built on it have meaning. The cast widens before the multiplication: 2 s and 5 ns give
// 2000000005.
int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// As with Shim, the pointer is good only until the memory grows, so take it again after each Call
// or Invoke.
uint8_t* ShimSandbox::MemData() { return impl_->memory ? impl_->memory->UnsafeData() : nullptr; }
size_t ShimSandbox::MemSize() { return impl_->memory ? static_cast<size_t>(impl_->memory->ByteSize()) : 0; }
bool ShimSandbox::HasMemory() const { return static_cast<bool>(impl_->memory); }

}  // namespace marbulon::wasmrt
