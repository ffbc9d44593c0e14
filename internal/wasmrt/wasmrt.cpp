/*
 * Turns the shim's plain bool-and-text answers into Results, along two paths. An Instance wraps
 * one interpreted module together with its host functions. A Compiled is validated by the
 * interpreter and may also carry native code; each Sandbox made from it holds one back end, and
 * its methods pick that by testing whether native_ is set. A Sandbox checks the Runtime's closed
 * flag before each call and hands it on, so that closing also reaches a call already running.
 */
#include "internal/wasmrt/wasmrt.h"

#include <fstream>
#include <iterator>

#include "internal/wasmrt/wabt_shim.h"

namespace marbulon::wasmrt {

struct Instance::Impl {
  std::unique_ptr<Shim> shim;
};

Instance::Instance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Instance::~Instance() = default;

Result<std::unique_ptr<Instance>> Instance::Load(std::span<const uint8_t> bytes, Options opts) {
  std::vector<ShimImport> imports;
  for (auto& imp : opts.imports) {
    // The function is captured by value below because the import list outlives opts, which ends
    // with this call.
    HostFn fn = std::move(imp.fn);
    imports.push_back({imp.module, imp.name,
                       [fn](const std::vector<Value>& args, std::vector<Value>* results, std::string* err) {
                         auto r = fn(args);
                         if (!r) {
                           *err = r.error().message();
                           return false;
                         }
                         *results = std::move(*r);
                         return true;
                       }});
  }
  std::string err;
  auto shim = Shim::Load(bytes.data(), bytes.size(), opts.max_pages, std::move(imports), &err);
  if (!shim) return Fail(err);
  auto impl = std::make_unique<Impl>();
  impl->shim = std::move(shim);
  // The constructor is private, so make_unique could not reach it.
  return std::unique_ptr<Instance>(new Instance(std::move(impl)));
}

std::vector<ExportInfo> Instance::Exports() const { return impl_->shim->Exports(); }
std::vector<std::string> Instance::ImportNames() const { return impl_->shim->ImportNames(); }
bool Instance::HasFunc(std::string_view name) const { return impl_->shim->HasFunc(name); }

Result<std::vector<Value>> Instance::Call(std::string_view name, std::vector<Value> args) {
  std::vector<Value> out;
  std::string err;
  if (!impl_->shim->Call(name, args, &out, &err)) return Fail(err);
  return out;
}

Result<int32_t> Instance::CallI32(std::string_view name, std::vector<Value> args) {
  auto r = Call(name, std::move(args));
  if (!r) return Fail(r.error());
  // A function without results gives 0, just like one that returns 0. An i64 result keeps its low
  // 32 bits: 0x100000005 comes back as 5.
  if (r->empty()) return 0;
  const Value& v = r->front();
  return v.type == ValType::I64 ? static_cast<int32_t>(v.i64) : v.i32;
}

std::span<uint8_t> Instance::Memory() {
  if (!impl_->shim->HasMemory()) return {};
  return {impl_->shim->MemData(), impl_->shim->MemSize()};
}

bool Instance::HasMemory() const { return impl_->shim->HasMemory(); }

Result<std::vector<uint8_t>> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Fail("open " + path + ": no such file");
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

Result<std::shared_ptr<const Compiled>> Compiled::Compile(std::span<const uint8_t> bytes, Backend b) {
  std::string err;
  auto shim = ShimCompiled::Compile(bytes.data(), bytes.size(), &err);
  if (!shim) return Fail(err);
  auto c = std::make_shared<Compiled>();
  c->shim = std::move(shim);
  // Auto needs both a toolchain and a module without imports. Backend::Compiled skips both tests,
  // so a module with imports can get native code here and is then refused by Sandbox::New.
  if (b == Backend::Compiled || (b == Backend::Auto && FindToolchain().ok && c->shim->Imports().empty())) {
    auto code = CompileNative(bytes);
    if (code) {
      c->code = std::move(*code);
    } else if (b == Backend::Compiled) {
      return Fail(code.error());
    } else {
      Log("wasm: a module runs in wabt's interpreter: " + code.error().message());
    }
  }
  return std::shared_ptr<const Compiled>(std::move(c));
}

std::vector<ImportInfo> Compiled::Imports() const {
  std::vector<ImportInfo> out;
  // The shim returns a fresh vector, so moving the strings out leaves the shared module untouched.
  for (auto& i : shim->Imports()) out.push_back({std::move(i.module), std::move(i.name), i.kind});
  return out;
}

std::vector<ExportInfo> Compiled::Exports() const { return shim->Exports(); }

// Defined here, where ShimSandbox is a complete type. Members die in reverse order, so the
// instance goes before the code and runtime it was made from.
Sandbox::~Sandbox() = default;

namespace {
// The result refers to both arguments, so it must not be kept beyond the call it is made for.
// Closing is tested first and its reason wins over the caller's; an empty stop never interrupts.
StopFn WithRuntime(const Runtime& rt, const Stop& stop) {
  return [&rt, &stop]() -> const char* {
    if (rt.closed()) return "runtime closed";
    return stop ? stop() : nullptr;
  };
}
}  // namespace

Result<std::unique_ptr<Sandbox>> Sandbox::New(std::shared_ptr<Runtime> rt, std::shared_ptr<const Compiled> code,
                                              const Stop& stop) {
  if (rt->closed()) return Fail("wasm: runtime closed");
  std::string err;
  std::unique_ptr<Sandbox> sb(new Sandbox());
  if (code->code) {
    if (!code->shim->Imports().empty()) {
      // A copy, since a reference into the temporary vector would dangle.
      const auto i = code->shim->Imports().front();
      return Fail("wasm: unsupported import " + i.module + "." + i.name);
    }
    sb->native_ = NativeInstance::New(code->code, rt->max_pages(), WithRuntime(*rt, stop), &err);
    if (!sb->native_) return Fail(err);
  } else {
    sb->shim_ = ShimSandbox::New(*code->shim, rt->max_pages(), WithRuntime(*rt, stop), &err);
    if (!sb->shim_) return Fail(err);
  }
  // Moved only now, because the steps above still read through rt and code.
  sb->rt_ = std::move(rt);
  sb->code_ = std::move(code);
  return sb;
}

int Sandbox::Func(std::string_view name) const { return native_ ? native_->Func(name) : shim_->Func(name); }

Result<Slots> Sandbox::Call(int func, std::span<const uint64_t> args, const Stop& stop) {
  if (rt_->closed()) return Fail("wasm: runtime closed");
  Slots out;
  // Goes in as the room available, 4, and comes back as the function's result count. In the
  // interpreter a function with 6 results stores 4 and sets n to 6, so readers must bound n by the
  // array.
  out.n = std::size(out.v);
  std::string err;
  bool ok = native_ ? native_->Call(func, args.data(), args.size(), out.v, &out.n, WithRuntime(*rt_, stop), &err)
                    : shim_->Call(func, args.data(), args.size(), out.v, &out.n, WithRuntime(*rt_, stop), &err);
  if (!ok) return Fail(err);
  return out;
}

std::span<uint8_t> Sandbox::Memory() {
  if (native_) {
    if (!native_->HasMemory()) return {};
    return {native_->MemData(), native_->MemSize()};
  }
  if (!shim_->HasMemory()) return {};
  return {shim_->MemData(), shim_->MemSize()};
}

bool Sandbox::HasMemory() const { return native_ ? native_->HasMemory() : shim_->HasMemory(); }

Result<int> Sandbox::Bind(std::string_view name, std::initializer_list<ValType> params,
                          std::initializer_list<ValType> results) {
  std::string err;
  int b = native_ ? native_->Bind(name, params.begin(), params.size(), results.begin(), results.size(), &err)
                  : shim_->Bind(name, params.begin(), params.size(), results.begin(), results.size(), &err);
  if (b < 0) return Fail(err);
  return b;
}

Invoked Sandbox::Invoke(int bound, const uint64_t* args, uint64_t* results, int64_t deadline_ns, int slice) {
  if (rt_->closed()) return Invoked::Stopped;
  // The raw flag replaces the StopFn used by Call, which avoids building a std::function here.
  // Native code takes no slice, so that argument matters only to the interpreter.
  if (native_) return native_->Invoke(bound, args, results, deadline_ns, rt_->closed_flag());
  return shim_->Invoke(bound, args, results, deadline_ns, slice, rt_->closed_flag());
}

}  // namespace marbulon::wasmrt
