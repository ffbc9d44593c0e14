// The core built for wasm32 reads messages, keeps tracks and plays notes
// there just as natively.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "internal/wasmrt/wasmrt.h"

namespace marbulon::engine {
namespace {

namespace wasm = wasmrt;

// Loads the compiled module and drives it through its exported check functions. The steps build on
// each other: init, then the tracks, then a note, then the render that measures it.
TEST(WasmBuild, CoreRunsInTheModule) {
  std::string path = std::string(MARBULON_WASM_DIR) + "/engine_core_check.wasm";
  if (!MARBULON_WASM_BUILT) GTEST_SKIP() << "built without the WebAssembly modules";
  ASSERT_TRUE(std::filesystem::exists(path)) << "module missing: " << path;
  std::ifstream f(path, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto inst = wasm::Instance::Load(bytes);
  ASSERT_TRUE(inst.has_value()) << inst.error().message();
  auto& m = **inst;
  // With no imports, the module needs nothing from its host to run.
  EXPECT_TRUE(m.ImportNames().empty());
  auto shifters = m.CallI32("check_init", {wasm::Value::F32(48000)});
  ASSERT_TRUE(shifters.has_value()) << shifters.error().message();
  EXPECT_EQ(*shifters, 8);
  // Copies the text to the offset the module gives for its input, then has it read that many
  // bytes. The result is the module's count, or -1 if the call failed.
  auto send = [&](const std::string& text) {
    int32_t at = *m.CallI32("check_text");
    std::memcpy(m.Memory().data() + at, text.data(), text.size());
    auto n = m.CallI32("check_msg", {wasm::Value::I32(int32_t(text.size()))});
    EXPECT_TRUE(n.has_value());
    return n.value_or(-1);
  };
  EXPECT_EQ(send(R"({"type":"tracks","tracks":[{"id":"a","program":16},{"id":"b"}]})"), 0);
  EXPECT_EQ(*m.CallI32("check_tracks"), 2);
  // A bad message writes one error line.
  EXPECT_GT(send(R"({"type":"live","trackId":"a","pitch":60.5,"vel":1})"), 20);
  EXPECT_EQ(*m.CallI32("check_note", {wasm::Value::I32(0), wasm::Value::I32(69), wasm::Value::F32(1)}), 1);
  auto peak = m.CallI32("check_render", {wasm::Value::I32(2048)});
  ASSERT_TRUE(peak.has_value());
  EXPECT_GT(*peak, 100000);  // an organ note at full velocity: well above 0.1
  // The peak is an integer scaled by a million, so the bounds stand for 0.1 and 1.0.
  EXPECT_LT(*peak, 1000000);
}

}  // namespace
}  // namespace marbulon::engine
