// The engine core's real-time headroom: how many voices one 128-frame block
// renders within its 2.67 ms budget at 48 kHz (native and engine.wasm in the
// wabt interpreter), and the offline render speed of a 12-track song.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/src/dspfx/dsp_effects.h"
#include "engine/src/lib/core.h"
#include "internal/wasmrt/wasmrt.h"

using namespace marbulon::engine;
namespace wasm = marbulon::wasmrt;
using wasm::Value;

namespace {

constexpr double kRate = 48000;
constexpr double kBudgetNs = 128.0 / kRate * 1e9;

const std::string kTracksSynth = R"({"type":"tracks","tracks":[{"id":"a","program":0}]})";
const std::string kTracksSampler = R"({"type":"tracks","tracks":[{"id":"a","layers":[{"sf":"p"}]}]})";
const std::string kPreset =
    R"({"type":"sfPreset","key":"p","zones":[{"id":"s","keyLo":0,"keyHi":127,"velLo":0,"velHi":127,"root":60,
        "scaleTune":100,"loop":1,"loopStart":1000,"loopEnd":40000,"filterHz":3000,"sustainDb":6}]})";

std::vector<float> sample_data() {
  std::vector<float> d(48000);
  for (size_t i = 0; i < d.size(); i++) d[i] = float(0.4 * std::sin(double(i) * 0.0576));
  return d;
}

std::string live(int i) {
  return R"({"type":"live","trackId":"a","pitch":)" + std::to_string(40 + i % 48) + R"(,"vel":100})";
}

// Native: mean ns of one 128-frame block with `voices` held voices.
double native_block_ns(bool sampler, int voices) {
  static DspEffects fx;
  EngineCore core(kRate, std::make_unique<NoPluginHost>(), &fx);
  if (sampler) {
    Attachments a;
    a.push_back(Attachment::Of(AttKind::F32, sample_data()));
    core.on_text(R"({"type":"sfSample","id":"s","data":{"$bin":0},"rate":48000})", std::move(a));
    core.on_text(kPreset, {});
  }
  core.on_text(sampler ? kTracksSampler : kTracksSynth, {});
  for (int i = 0; i < voices; i++) core.on_text(live(i), {});
  for (int b = 0; b < 8; b++) core.process(128, 0);
  const int blocks = 60;
  auto t0 = std::chrono::steady_clock::now();
  for (int b = 0; b < blocks; b++) core.process(128, 0);
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / blocks;
}

struct ModuleEngine {
  std::unique_ptr<wasm::Instance> inst;
  bool ok = false;
  ModuleEngine() {
    auto bytes = wasm::ReadFile(std::string(MARBULON_WASM_DIR) + "/engine.wasm");
    if (!bytes) return;
    wasm::Options o;
    auto none = [](std::vector<Value> out) {
      return [out](std::span<const Value>) -> marbulon::base::Result<std::vector<Value>> { return out; };
    };
    o.imports = {{"host", "plug_create", none({Value::I32(-1)})}, {"host", "plug_destroy", none({})},
                 {"host", "plug_set_param", none({})},          {"host", "plug_set_enabled", none({})},
                 {"host", "plug_reset", none({})},              {"host", "plug_meter", none({Value::F32(0)})},
                 {"host", "plug_process", none({})},            {"host", "plug_song", none({})}};
    auto i = wasm::Instance::Load(*bytes, std::move(o));
    if (!i) return;
    inst = std::move(*i);
    ok = bool(inst->Call("tv_init", {Value::F32(float(kRate))}));
  }
  int32_t put(const void* p, size_t n, int32_t kind) {
    int32_t at = *inst->CallI32("tv_alloc", {Value::I32(int32_t(n)), Value::I32(kind)});
    std::memcpy(inst->Memory().data() + at, p, n);
    return at;
  }
  void msg(const std::string& text, const std::vector<float>* att = nullptr) {
    int32_t tab = 0, n = 0;
    if (att) {
      uint32_t row[3] = {uint32_t(put(att->data(), att->size() * 4, 1)), uint32_t(att->size() * 4), 1};
      tab = put(row, sizeof row, 1);
      n = 1;
    }
    int32_t t = put(text.data(), text.size(), 0);
    (void)inst->Call("tv_msg", {Value::I32(t), Value::I32(int32_t(text.size())), Value::I32(tab), Value::I32(n)});
    (void)inst->Call("tv_events_done", {});
  }
  void block() { (void)inst->Call("tv_process", {Value::I32(128), Value::F64(0), Value::I32(0)}); }
};

double module_block_ns(bool sampler, int voices) {
  ModuleEngine m;
  if (!m.ok) return -1;
  if (sampler) {
    auto d = sample_data();
    m.msg(R"({"type":"sfSample","id":"s","data":{"$bin":0},"rate":48000})", &d);
    m.msg(kPreset);
  }
  m.msg(sampler ? kTracksSampler : kTracksSynth);
  for (int i = 0; i < voices; i++) m.msg(live(i));
  m.block();
  const int blocks = 6;
  auto t0 = std::chrono::steady_clock::now();
  for (int b = 0; b < blocks; b++) m.block();
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / blocks;
}

// The largest voice count whose block fits the budget (binary search).
template <class F>
int most_voices(F block_ns, int hi) {
  if (block_ns(1) > kBudgetNs) return 0;
  int lo = 1;
  while (lo < hi) {
    int mid = (lo + hi + 1) / 2;
    if (block_ns(mid) <= kBudgetNs) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

void BM_MostVoicesNative(benchmark::State& st) {
  bool sampler = st.range(0) != 0;
  int most = 0;
  for (auto _ : st) most = most_voices([&](int v) { return native_block_ns(sampler, v); }, sampler ? 1024 : 512);
  st.counters["voices"] = most;
  st.counters["ns_per_voice_block"] = native_block_ns(sampler, 64) / 64;
  st.SetLabel(sampler ? "sampler (looped, filtered)" : "synth (piano)");
}
BENCHMARK(BM_MostVoicesNative)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_MostVoicesModule(benchmark::State& st) {
  bool sampler = st.range(0) != 0;
  int most = 0;
  for (auto _ : st) most = most_voices([&](int v) { return module_block_ns(sampler, v); }, sampler ? 1024 : 512);
  st.counters["voices"] = most;
  st.counters["ns_per_voice_block"] = module_block_ns(sampler, 8) / 8;
  st.SetLabel(sampler ? "engine.wasm in wabt: sampler" : "engine.wasm in wabt: synth");
}
BENCHMARK(BM_MostVoicesModule)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// 12 tracks, 10 000 notes over 120 s, bounced offline.
void BM_OfflineSong(benchmark::State& st) {
  static DspEffects fx;
  const double length = 120;
  std::string tracks = R"({"type":"tracks","tracks":[)";
  std::string load = R"({"type":"load","tracks":[)";
  std::vector<std::vector<float>> notes(12);
  for (int t = 0; t < 12; t++) {
    int program = (t * 11) % 96;
    std::string id = "t" + std::to_string(t);
    tracks += std::string(t ? "," : "") + R"({"id":")" + id + R"(","program":)" + std::to_string(program) +
              R"(,"chain":[{"id":"eq)" + id + R"(","kind":0,"enabled":true}]})";
    load += std::string(t ? "," : "") + R"({"id":")" + id + R"(","program":)" + std::to_string(program) +
            R"(,"notes":{"$bin":)" + std::to_string(t) + "}}";
  }
  for (int i = 0; i < 10000; i++) {
    int t = i % 12;
    float start = float(length * i / 10000.0);
    notes[t].insert(notes[t].end(), {start, 0.25f, float(36 + (i * 7) % 48), 90});
  }
  tracks += "]}";
  load += "]}";
  double seconds = 0, wall = 0;
  for (auto _ : st) {
    EngineCore core(kRate, std::make_unique<NoPluginHost>(), &fx);
    core.on_text(tracks, {});
    Attachments atts;
    for (auto& n : notes) atts.push_back(Attachment::Of(AttKind::F32, n));
    core.on_text(load, std::move(atts));
    core.on_text(R"({"type":"bounce","fromSec":0,"toSec":120,"tail":1})", {});
    auto t0 = std::chrono::steady_clock::now();
    while (core.bounce_step(32)) {
      core.events.clear();
      core.captured.clear();
    }
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    seconds += length;
  }
  st.counters["x_realtime"] = seconds / wall;
}
BENCHMARK(BM_OfflineSong)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
