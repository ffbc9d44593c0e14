/*
 * Exercises the WebAssembly runtime through a real module, probe.wasm, read from the directory
 * MARBULON_WASM_DIR names. Tests that need the module each load it themselves through one helper,
 * while the malformed-input test hands bytes straight to Instance::Load. Failures are expected as
 * error values, not exceptions.
 */
#include "internal/wasmrt/wasmrt.h"

#include <gtest/gtest.h>

#include <cstring>

namespace marbulon::wasmrt {
namespace {

std::unique_ptr<Instance> LoadProbe() {
  auto bytes = ReadFile(std::string(MARBULON_WASM_DIR) + "/probe.wasm");
  EXPECT_TRUE(bytes.has_value());
  auto inst = Instance::Load(*bytes);
  EXPECT_TRUE(inst.has_value()) << (inst ? "" : inst.error().message());
  // EXPECT does not leave the function, so a failed load returns null and the caller's ASSERT_TRUE
  // ends the test before any dereference.
  return inst ? std::move(*inst) : nullptr;
}

TEST(WasmRuntime, ProbeModuleImportsNothing) {
  auto inst = LoadProbe();
  ASSERT_TRUE(inst);
  EXPECT_TRUE(inst->ImportNames().empty());
  bool has_memory = false;
  for (const auto& e : inst->Exports())
    if (e.name == "memory" && e.kind == ExportInfo::Memory) has_memory = true;
  EXPECT_TRUE(has_memory);
}

TEST(WasmRuntime, CallsExportAndReadsMemory) {
  auto inst = LoadProbe();
  ASSERT_TRUE(inst);
  auto ptr = inst->CallI32("fill", {Value::I32(10)});
  ASSERT_TRUE(ptr.has_value());
  auto mem = inst->Memory();
  // Ten 4-byte integers take 40 bytes; this must hold before the raw reads below.
  ASSERT_LE(static_cast<size_t>(*ptr) + 40, mem.size());
  for (int i = 0; i < 10; ++i) {
    int32_t v;
    // memcpy avoids assuming alignment; i = 3 reads bytes 12 to 15 past the pointer and expects 9.
    std::memcpy(&v, mem.data() + *ptr + 4 * i, 4);
    EXPECT_EQ(v, i * i);
  }
  auto sum = inst->Call("add", {Value::F64(1.5), Value::F32(2.25f)});
  ASSERT_TRUE(sum.has_value());
  // Both operands and 3.75 are exact in binary, so mixing F64 and F32 costs no rounding.
  EXPECT_DOUBLE_EQ(sum->at(0).f64, 3.75);
}

TEST(WasmRuntime, TrapAndMissingExportAreErrors) {
  auto inst = LoadProbe();
  ASSERT_TRUE(inst);
  auto t = inst->Call("boom", {Value::I32(1)});
  ASSERT_FALSE(t.has_value());
  EXPECT_NE(t.error().message().find("trap"), std::string::npos);
  // The instance stays usable after a trap.
  EXPECT_TRUE(inst->Call("boom", {Value::I32(0)}).has_value());
  auto m = inst->Call("nope", {});
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "wasm: no exported function nope");
}

TEST(WasmRuntime, MalformedBytesRefused) {
  for (std::vector<uint8_t> bad : {std::vector<uint8_t>{}, std::vector<uint8_t>{0, 'a', 's', 'm', 1, 0, 0, 0, 0xff},
                                   std::vector<uint8_t>{'n', 'o', 'p', 'e'}}) {
    auto r = Instance::Load(bad);
    EXPECT_FALSE(r.has_value());
  }
}

}  // namespace
}  // namespace marbulon::wasmrt
