// Cost of each built-in effect kind: ns per stereo frame at 48 kHz with
// blocks of 128 and 2048 frames, natively and in dsp.wasm under wabt's
// interpreter. The counter "ns_per_frame" is the figure to compare; a table
// of wasm/native ratios is printed at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dsp/effect.h"
#include "internal/wasmrt/wasmrt.h"

namespace {

namespace dsp = marbulon::dsp;
namespace wasm = marbulon::wasmrt;
using V = wasm::Value;

std::vector<float> noise(size_t n, uint32_t seed) {
  std::vector<float> v(n);
  uint32_t x = seed;
  for (auto& s : v) {
    x = x * 1664525u + 1013904223u;
    s = (static_cast<float>(x >> 8) / 8388608.0f - 1.0f) * 0.5f;
  }
  return v;
}

std::map<std::string, double> g_ns;  // "id/block/native|wasm" -> ns per frame

void record(benchmark::State& state, const std::string& key, double frames) {
  state.counters["ns_per_frame"] = benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(static_cast<int64_t>(frames));
}

void BM_Native(benchmark::State& state, uint32_t kind, uint32_t block) {
  uint32_t h = dsp::create(kind, 48000);
  std::vector<float> l = noise(block, 1), r = noise(block, 2);
  float* io = dsp::io_ptr();
  double frames = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::memcpy(io, l.data(), block * 4);
    std::memcpy(io + dsp::kMaxBlock, r.data(), block * 4);
    dsp::process(h, block);
    benchmark::DoNotOptimize(io[0]);
    frames += block;
  }
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  g_ns[std::string(dsp::DEVICE_KINDS[kind].id) + "/" + std::to_string(block) + "/native"] = ns / frames;
  record(state, "", frames);
  dsp::destroy(h);
}

std::unique_ptr<wasm::Instance> g_module;

wasm::Instance* module() {
  if (!g_module) {
    auto bytes = wasm::ReadFile(std::string(MARBULON_WASM_DIR) + "/dsp.wasm");
    if (!bytes) return nullptr;
    auto inst = wasm::Instance::Load(*bytes);
    if (!inst) return nullptr;
    g_module = std::move(*inst);
  }
  return g_module.get();
}

void BM_Wasm(benchmark::State& state, uint32_t kind, uint32_t block) {
  wasm::Instance* m = module();
  if (!m) {
    state.SkipWithError("dsp.wasm not found");
    return;
  }
  auto h = m->CallI32("create", {V::I32(static_cast<int32_t>(kind)), V::F32(48000)});
  auto io = m->CallI32("io_ptr");
  if (!h || !io || *h < 0) {
    state.SkipWithError("create failed");
    return;
  }
  std::vector<float> l = noise(block, 1), r = noise(block, 2);
  double frames = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto mem = m->Memory();
    std::memcpy(mem.data() + *io, l.data(), block * 4);
    std::memcpy(mem.data() + *io + 4 * dsp::kMaxBlock, r.data(), block * 4);
    auto res = m->Call("process", {V::I32(*h), V::I32(static_cast<int32_t>(block))});
    if (!res) {
      state.SkipWithError("process trapped");
      break;
    }
    frames += block;
  }
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  g_ns[std::string(dsp::DEVICE_KINDS[kind].id) + "/" + std::to_string(block) + "/wasm"] = ns / frames;
  record(state, "", frames);
  (void)m->Call("destroy", {V::I32(*h)});
}

}  // namespace

int main(int argc, char** argv) {
  for (uint32_t k = 0; k < dsp::kNumKinds; ++k) {
    if (!dsp::DEVICE_KINDS[k].create) continue;
    std::string id = dsp::DEVICE_KINDS[k].id;
    for (uint32_t block : {128u, 2048u}) {
      benchmark::RegisterBenchmark(("native/" + id + "/" + std::to_string(block)).c_str(), BM_Native, k, block);
      benchmark::RegisterBenchmark(("wasm/" + id + "/" + std::to_string(block)).c_str(), BM_Wasm, k, block)
          ->MinTime(0.2);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%-12s %6s %14s %14s %10s\n", "kind", "block", "native ns/fr", "wasm ns/fr", "wasm/nat");
  for (uint32_t k = 0; k < dsp::kNumKinds; ++k) {
    if (!dsp::DEVICE_KINDS[k].create) continue;
    std::string id = dsp::DEVICE_KINDS[k].id;
    for (int block : {128, 2048}) {
      std::string key = id + "/" + std::to_string(block);
      if (!g_ns.count(key + "/native") || !g_ns.count(key + "/wasm")) continue;
      double n = g_ns[key + "/native"], w = g_ns[key + "/wasm"];
      std::printf("%-12s %6d %14.1f %14.1f %10.0f\n", id.c_str(), block, n, w, w / n);
    }
  }
  return 0;
}
