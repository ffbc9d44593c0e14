// engine.wasm in the wabt interpreter against the native core: the same
// message script must give the same events and the same audio.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <regex>

#include "engine/src/dspfx/dsp_effects.h"
#include "engine/src/lib/core.h"
#include "internal/wasmrt/wasmrt.h"

namespace marbulon::engine {
namespace {

namespace wasm = marbulon::wasmrt;
using wasm::Value;

// One message: {"$bin":0} in the text refers to f32[0], {"$bin":1} to f32[1].
struct Script {
  std::string text;
  std::vector<std::vector<float>> f32;  // attachments
};

std::vector<Script> song() {
  // 4800 samples are 0.1 s at 48 kHz. Track b starts this clip at 0.02 s, so it ends at 0.12 s.
  std::vector<float> clip(4800);
  for (size_t i = 0; i < clip.size(); i++) clip[i] = float(0.3 * std::sin(double(i) * 0.05));
  return {
      {R"({"type":"tracks","tracks":[{"id":"a","program":16,"chain":[{"id":"d1","kind":2,"enabled":true}]},
          {"id":"b","volume":1,"sends":[{"to":"bus","gain":0.5}]},{"id":"bus","bus":true}],
          "song":{"bpm":100,"tonic":2,"scale":1}})", {}},
      {R"({"type":"asset","id":"x","chans":[{"$bin":0}]})", {clip}},
      {R"({"type":"load","tracks":[{"id":"a","program":16,"notes":{"$bin":0},"auto":[{"k":0,"pts":[0,0.2,0.1,1]}]},
          {"id":"b","audio":[{"asset":"x","start":0.02,"dur":0.1,"pitch":0}]}],"keys":[0,2,1,0.05,4,0]})",
       {{0.01f, 0.05f, 69, 100, 0.04f, 0.2f, 76, 90}}},
      {R"({"type":"play","fromSec":0})", {}},
  };
}

// 48 blocks of 128 frames are 6144 frames, or 0.128 s at 48 kHz: long enough for the whole clip
// and for the key change at 0.05 s.
constexpr int kBlocks = 48;

struct Rendered {
  std::string events;
  std::vector<float> left, right;
};

// The reference run. Rate, block size, context time and input channels must stay equal to those in
// the module test, or the comparison means nothing.
Rendered run_native() {
  // Declared static, and so outlives the core that points to it.
  static DspEffects fx;
  EngineCore core(48000, std::make_unique<NoPluginHost>(), &fx);
  Rendered r;
  for (auto& s : song()) {
    Attachments atts;
    for (auto& a : s.f32) atts.push_back(Attachment::Of(AttKind::F32, a));
    core.on_text(s.text, std::move(atts));
  }
  for (int b = 0; b < kBlocks; b++) {
    core.input_channels = 0;
    core.process(128, 0.25);
    r.left.insert(r.left.end(), core.out_l.begin(), core.out_l.begin() + 128);
    r.right.insert(r.right.end(), core.out_r.begin(), core.out_r.begin() + 128);
  }
  r.events = core.events;
  return r;
}

// Drives one engine.wasm instance through its exports, with stub imports that only note their
// names. The stubs capture this, so a Module must stay where it is after load.
class Module {
 public:
  std::vector<std::string> calls;
  std::unique_ptr<wasm::Instance> inst;

  bool load() {
    std::string path = std::string(MARBULON_WASM_DIR) + "/engine.wasm";
    auto bytes = wasm::ReadFile(path);
    if (!bytes) return false;
    wasm::Options o;
    auto rec = [this](const char* name, std::vector<Value> out) {
      // Name and result are captured by value because the returned function outlives the call to
      // rec.
      return [this, name, out](std::span<const Value>) -> base::Result<std::vector<Value>> {
        calls.push_back(name);
        return out;
      };
    };
    // plug_create answers -1, so no plug-in instance is handed out, which pairs with NoPluginHost
    // in the native run.
    o.imports = {{"host", "plug_create", rec("plug_create", {Value::I32(-1)})},
                 {"host", "plug_destroy", rec("plug_destroy", {})},
                 {"host", "plug_set_param", rec("plug_set_param", {})},
                 {"host", "plug_set_enabled", rec("plug_set_enabled", {})},
                 {"host", "plug_reset", rec("plug_reset", {})},
                 {"host", "plug_meter", rec("plug_meter", {Value::F32(0)})},
                 {"host", "plug_process", rec("plug_process", {})},
                 {"host", "plug_song", rec("plug_song", {})}};
    auto i = wasm::Instance::Load(*bytes, std::move(o));
    if (!i) {
      ADD_FAILURE() << i.error().message();
      return false;
    }
    inst = std::move(*i);
    return true;
  }
  int32_t i32(const char* name, std::vector<Value> args = {}) {
    auto r = inst->CallI32(name, std::move(args));
    EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().message());
    // A failed call is recorded by the expectation and the test goes on with -1, so look at the
    // first failure reported.
    return r.value_or(-1);
  }
  int32_t put(const void* p, size_t n, int32_t kind) {
    int32_t at = i32("tv_alloc", {Value::I32(int32_t(n)), Value::I32(kind)});
    // Memory() is asked for after tv_alloc, since the allocation can grow the memory and move its
    // base. Empty input skips the copy because p may then be null.
    if (n) std::memcpy(inst->Memory().data() + at, p, n);
    return at;
  }
  void msg(const Script& s) {
    std::vector<uint32_t> table;
    for (auto& a : s.f32) {
      int32_t at = put(a.data(), a.size() * 4, 1);
      // The row layout tv_msg reads: the 4800-sample clip gives its address, 19200 and 1.
      table.insert(table.end(), {uint32_t(at), uint32_t(a.size() * 4), 1});
    }
    int32_t text = put(s.text.data(), s.text.size(), 0);
    int32_t tab = table.empty() ? 0 : put(table.data(), table.size() * 4, 1);
    // The blocks belong to the module from here, so there is no tv_free. A failed assertion leaves
    // only msg, not the calling test.
    ASSERT_TRUE(inst->Call("tv_msg", {Value::I32(text), Value::I32(int32_t(s.text.size())), Value::I32(tab),
                                       Value::I32(int32_t(s.f32.size()))}));
  }
  std::string events() {
    int32_t p = i32("tv_events_ptr"), n = i32("tv_events_len");
    return std::string(reinterpret_cast<const char*>(inst->Memory().data() + p), size_t(n));
  }
  std::vector<float> floats(int32_t at, size_t n) {
    std::vector<float> v(n);
    std::memcpy(v.data(), inst->Memory().data() + at, n * 4);
    return v;
  }
};

// Splits event text into its non-number skeleton and its numbers.
void split(const std::string& s, std::string& skel, std::vector<double>& nums) {
  // The text "t":0.25 gives the skeleton "t":# and the number 0.25. Digits inside names are cut
  // out too, so d1 becomes d# and 1. Exponents are not recognised: 1e-05 yields 1 and -05 around
  // an e.
  std::regex num(R"(-?[0-9]+(\.[0-9]+)?)");
  skel = std::regex_replace(s, num, "#");
  for (auto it = std::sregex_iterator(s.begin(), s.end(), num); it != std::sregex_iterator(); ++it)
    nums.push_back(std::stod(it->str()));
}

TEST(EngineModule, SameEventsAndAudioAsNative) {
  Module m;
  // Comes before load, so a build without the modules skips instead of failing on the absent
  // binary.
  if (!MARBULON_WASM_BUILT) GTEST_SKIP() << "built without the WebAssembly modules";
  ASSERT_TRUE(std::filesystem::exists(std::string(MARBULON_WASM_DIR) + "/engine.wasm")) << "engine.wasm missing";
  ASSERT_TRUE(m.load());
  std::vector<std::string> imports = m.inst->ImportNames();
  // The order counts as well as the names, so adding or moving an import means changing this list.
  EXPECT_EQ(imports, (std::vector<std::string>{"host.plug_create", "host.plug_destroy", "host.plug_set_param",
                                               "host.plug_set_enabled", "host.plug_reset", "host.plug_meter",
                                               "host.plug_process", "host.plug_song"}));
  EXPECT_EQ(m.i32("tv_max_block"), 2048);
  // Has to run before tv_init, while there is no engine. The trap comes before any state changes,
  // so the same instance can be used afterwards.
  EXPECT_FALSE(m.inst->Call("tv_process", {Value::I32(128), Value::F64(0), Value::I32(0)}).has_value())
      << "no engine yet: must trap";
  ASSERT_TRUE(m.inst->Call("tv_init", {Value::F32(48000)}));
  EXPECT_EQ(m.i32("tv_shift_pool"), 8);
  for (auto& s : song()) m.msg(s);
  Rendered w;
  for (int b = 0; b < kBlocks; b++) {
    ASSERT_TRUE(m.inst->Call("tv_process", {Value::I32(128), Value::F64(0.25), Value::I32(0)}));
    auto l = m.floats(m.i32("tv_out_l"), 128), r = m.floats(m.i32("tv_out_r"), 128);
    w.left.insert(w.left.end(), l.begin(), l.end());
    w.right.insert(w.right.end(), r.begin(), r.end());
  }
  w.events = m.events();
  EXPECT_NE(std::find(m.calls.begin(), m.calls.end(), "plug_song"), m.calls.end());  // the key change

  Rendered n = run_native();
  std::string sw, sn;
  std::vector<double> vw, vn;
  split(w.events, sw, vw);
  split(n.events, sn, vn);
  EXPECT_EQ(sw, sn);
  // Must stop the test on a mismatch, because the loop below indexes both lists by one size.
  ASSERT_EQ(vw.size(), vn.size());
  // The tolerance is absolute up to 1 and relative above: 0.0001 for a value of 0.5, 0.02 for 200.
  for (size_t i = 0; i < vw.size(); i++) EXPECT_NEAR(vw[i], vn[i], 1e-4 * std::max(1.0, std::fabs(vn[i]))) << i;
  ASSERT_EQ(w.left.size(), n.left.size());
  double diff = 0, peak = 0;
  for (size_t i = 0; i < n.left.size(); i++) {
    diff = std::max(diff, double(std::fabs(w.left[i] - n.left[i])));
    diff = std::max(diff, double(std::fabs(w.right[i] - n.right[i])));
    peak = std::max(peak, double(std::fabs(n.left[i])));
  }
  // Guards against two silent runs passing as equal.
  EXPECT_GT(peak, 0.05);
  EXPECT_LT(diff, 1e-4);
  RecordProperty("max_audio_difference", std::to_string(diff));
  EXPECT_NE(n.events.find("{\"type\":\"pos\""), std::string::npos);
}

TEST(EngineModule, BounceChunksAndRecycling) {
  Module m;
  if (!MARBULON_WASM_BUILT) GTEST_SKIP() << "built without the WebAssembly modules";
  ASSERT_TRUE(std::filesystem::exists(std::string(MARBULON_WASM_DIR) + "/engine.wasm")) << "engine.wasm missing";
  ASSERT_TRUE(m.load());
  ASSERT_TRUE(m.inst->Call("tv_init", {Value::F32(48000)}));
  // Goes through the path that deletes the old engine and keeps the effects.
  ASSERT_TRUE(m.inst->Call("tv_init", {Value::F32(48000)}));  // a fresh engine again
  // Two beats of 0.1 s: the song lasts as long as the range.
  m.msg({R"({"type":"load","tracks":[{"id":"a","program":16,"notes":[0,0.05,69,100]}],"clicks":[0,1,0.1,0]})", {}});
  // 0.2 s at 48 kHz is 9600 frames. A chunk holds 8192, so the bounce yields two chunks, the
  // second with the remaining 1408.
  m.msg({R"({"type":"bounce","fromSec":0,"toSec":0.2,"tail":0})", {}});
  EXPECT_EQ(m.i32("tv_bouncing"), 1);
  int guard = 0;
  // The guard stops a bounce that does not finish from hanging the test; the tv_bouncing check at
  // the end would then fail.
  while (m.i32("tv_bounce", {Value::I32(4)}) == 1 && guard++ < 100) {
  }
  std::string e = m.events();
  EXPECT_NE(e.find("{\"type\":\"cap\",\"bounce\":true,\"i\":0,\"frames\":8192,\"songTime\":0,\"dropped\":0}"),
            std::string::npos)
      << e;
  EXPECT_NE(e.find("{\"type\":\"bounced\",\"frames\":9600,\"chunks\":2,\"rate\":48000}"), std::string::npos) << e;
  int32_t c0 = m.i32("tv_cap_ptr", {Value::I32(0)});
  ASSERT_NE(c0, 0);
  // 8192 frames of two channels are 16384 floats.
  auto chunk = m.floats(c0, 16384);
  float pk = 0;
  for (float x : chunk) pk = std::max(pk, std::fabs(x));
  EXPECT_GT(pk, 0.05f);
  EXPECT_NE(m.i32("tv_cap_ptr", {Value::I32(1)}), 0);
  // Just past the two chunks, so the bounds check must answer 0.
  EXPECT_EQ(m.i32("tv_cap_ptr", {Value::I32(2)}), 0);
  // Releases both the text and the chunks, which the checks after it confirm.
  ASSERT_TRUE(m.inst->Call("tv_events_done", {}));
  EXPECT_EQ(m.i32("tv_events_len"), 0);
  EXPECT_EQ(m.i32("tv_cap_ptr", {Value::I32(0)}), 0);
  EXPECT_EQ(m.i32("tv_bouncing"), 0);
}

}  // namespace
}  // namespace marbulon::engine
