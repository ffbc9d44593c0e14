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

}  // namespace marbulon::wasmrt
