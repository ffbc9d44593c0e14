#include "internal/wasmrt/wabt_shim.h"


#include "wabt/binary-reader.h"
#include "wabt/error-formatter.h"
#include "wabt/feature.h"
#include "wabt/interp/binary-reader-interp.h"
#include "wabt/interp/interp.h"

namespace marbulon::wasmrt {

namespace wi = wabt::interp;

struct Shim::Impl {
  wi::Store store;
  wi::Module::Ptr module;
  wi::Instance::Ptr instance;
  wi::Memory::Ptr memory;
  Impl() : store(wabt::Features{}) {}
};

namespace {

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

Value FromWabt(const wi::Value& v, wabt::Type t) {
  switch (t) {
    case wabt::Type::I32: return Value::I32(static_cast<int32_t>(v.Get<uint32_t>()));
    case wabt::Type::I64: return Value::I64(static_cast<int64_t>(v.Get<uint64_t>()));
    case wabt::Type::F32: return Value::F32(v.Get<float>());
    case wabt::Type::F64: return Value::F64(v.Get<double>());
    default: return Value::I32(0);
  }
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
  wabt::ReadBinaryOptions ro(wabt::Features{}, nullptr, false, true, false);
  if (wabt::Failed(wi::ReadBinaryInterp("module", data, size, ro, &errors, &desc))) {
    *err = "wasm: " + (errors.empty() ? std::string("malformed module") : errors.front().message);
    return nullptr;
  }
  if (max_pages > 0) {
    for (auto& m : desc.memories) {
      if (m.type.limits.initial > max_pages) { *err = "wasm: memory exceeds the page limit"; return nullptr; }
      if (!m.type.limits.has_max || m.type.limits.max > max_pages) {
        m.type.limits.has_max = true;
        m.type.limits.max = max_pages;
      }
    }
  }
  impl->module = wi::Module::New(impl->store, desc);

  wi::RefVec imports;
  for (const auto& imp : impl->module->desc().imports) {
    const auto& it = imp.type;
    if (it.type->kind != wi::ExternKind::Func) { *err = "wasm: unsupported import " + it.module + "." + it.name; return nullptr; }
    const ShimImport* found = nullptr;
    for (const auto& o : imports_in)
      if (o.module == it.module && o.name == it.name) found = &o;
    if (!found) { *err = "wasm: missing import " + it.module + "." + it.name; return nullptr; }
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
          if (!fn(args, &out, &msg)) {
            *trap = wi::Trap::New(thread.store(), msg);
            return wabt::Result::Error;
          }
          for (size_t i = 0; i < results.size() && i < ft.results.size(); ++i)
            results[i] = i < out.size() ? ToWabt(out[i], ft.results[i]) : wi::Value::Make(uint32_t{0});
          return wabt::Result::Ok;
        });
    imports.push_back(host.ref());
  }

  wi::Trap::Ptr trap;
  impl->instance = wi::Instance::Instantiate(impl->store, impl->module.ref(), imports, &trap);
  if (!impl->instance) {
    *err = "wasm: instantiate: " + (trap ? trap->message() : std::string("failed"));
    return nullptr;
  }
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

bool Shim::Call(std::string_view name, const std::vector<Value>& args, std::vector<Value>* out, std::string* err) {
  const auto& exps = impl_->module->export_types();
  for (size_t i = 0; i < exps.size(); ++i) {
    if (exps[i].name != name || exps[i].type->kind != wi::ExternKind::Func) continue;
    auto func = impl_->store.UnsafeGet<wi::Func>(impl_->instance->exports()[i]);
    const auto& ft = func->type();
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

uint8_t* Shim::MemData() { return impl_->memory ? impl_->memory->UnsafeData() : nullptr; }
size_t Shim::MemSize() { return impl_->memory ? static_cast<size_t>(impl_->memory->ByteSize()) : 0; }
bool Shim::HasMemory() const { return static_cast<bool>(impl_->memory); }

}  // namespace marbulon::wasmrt
