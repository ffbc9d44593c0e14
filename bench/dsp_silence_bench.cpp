// Cost of silence after a signal, per kind: thread CPU time of a block of
// noise against a block of silence once the tail has died away, natively and
// in dsp.wasm under wabt's interpreter. Decaying state that lingered as
// subnormal values would make the silent blocks cost more than the signal
// blocks; the flushes keep them at most as dear. 8 kHz, blocks of 1024
// frames, after 60 s of silence (the longest default tail). A table of
// silence/signal ratios is printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <ctime>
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

constexpr float kRate = 8000;
constexpr uint32_t kBlock = 1024;
constexpr uint32_t kTailBlocks = 480;

double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::vector<float> noise(size_t n, uint32_t seed) {
  std::vector<float> v(n);
  uint32_t x = seed;
  for (auto& s : v) {
    x = x * 1664525u + 1013904223u;
    s = (static_cast<float>(x >> 8) / 8388608.0f - 1.0f) * 0.8f;
  }
  return v;
}

std::map<std::string, double> g_us;  // "where/id/signal|silence" -> µs per block

// One way to run a block: natively or through the module.
struct Runner {
  virtual ~Runner() = default;
  virtual bool ok() const = 0;
  virtual void block(const float* l, const float* r) = 0;
};

struct Native final : Runner {
  uint32_t h;
  explicit Native(uint32_t kind) : h(dsp::create(kind, kRate)) {}
  ~Native() override { dsp::destroy(h); }
  bool ok() const override { return h != dsp::kNoHandle; }
  void block(const float* l, const float* r) override {
    float* io = dsp::io_ptr();
    std::memcpy(io, l, kBlock * 4);
    std::memcpy(io + dsp::kMaxBlock, r, kBlock * 4);
    dsp::process(h, kBlock);
    benchmark::DoNotOptimize(io[0]);
  }
};

wasm::Instance* module() {
  static std::unique_ptr<wasm::Instance> m;
  if (!m) {
    auto bytes = wasm::ReadFile(std::string(MARBULON_WASM_DIR) + "/dsp.wasm");
    if (!bytes) return nullptr;
    auto inst = wasm::Instance::Load(*bytes);
    if (!inst) return nullptr;
    m = std::move(*inst);
  }
  return m.get();
}

struct Module final : Runner {
  wasm::Instance* m = module();
  int32_t h = -1, io = 0;
  explicit Module(uint32_t kind) {
    if (!m) return;
    auto hh = m->CallI32("create", {V::I32(static_cast<int32_t>(kind)), V::F32(kRate)});
    auto p = m->CallI32("io_ptr");
    if (hh && p) {
      h = *hh;
      io = *p;
    }
  }
  ~Module() override {
    if (m && h >= 0) (void)m->Call("destroy", {V::I32(h)});
  }
  bool ok() const override { return m && h >= 0; }
  void block(const float* l, const float* r) override {
    auto mem = m->Memory();
    std::memcpy(mem.data() + io, l, kBlock * 4);
    std::memcpy(mem.data() + io + 4 * dsp::kMaxBlock, r, kBlock * 4);
    (void)m->Call("process", {V::I32(h), V::I32(static_cast<int32_t>(kBlock))});
  }
};

template <class R>
void BM_Tail(benchmark::State& state, const char* where, uint32_t kind, bool silence) {
  R run(kind);
  if (!run.ok()) {
    state.SkipWithError("no instance (is dsp.wasm built?)");
    return;
  }
  const std::vector<float> l = noise(kBlock, 1), r = noise(kBlock, 2), zero(kBlock, 0.0f);
  // Signal first, then (for the silence figure) the whole tail, untimed.
  for (int i = 0; i < 16; ++i) run.block(l.data(), r.data());
  if (silence)
    for (uint32_t i = 0; i < kTailBlocks; ++i) run.block(zero.data(), zero.data());
  const float* in_l = silence ? zero.data() : l.data();
  const float* in_r = silence ? zero.data() : r.data();
  double total = 0;
  uint64_t blocks = 0;
  for (auto _ : state) {
    const double t0 = cpu_seconds();
    run.block(in_l, in_r);
    const double t = cpu_seconds() - t0;
    state.SetIterationTime(t);
    total += t;
    ++blocks;
  }
  const double us = total / static_cast<double>(blocks) * 1e6;
  state.counters["us_per_block"] = us;
  g_us[std::string(where) + "/" + dsp::DEVICE_KINDS[kind].id + (silence ? "/silence" : "/signal")] = us;
}

}  // namespace

int main(int argc, char** argv) {
  for (uint32_t k = 0; k < dsp::kNumKinds; ++k) {
    if (!dsp::DEVICE_KINDS[k].create) continue;
    const std::string id = dsp::DEVICE_KINDS[k].id;
    for (bool silence : {false, true}) {
      const std::string what = silence ? "/silence" : "/signal";
      benchmark::RegisterBenchmark(("native/" + id + what).c_str(), BM_Tail<Native>, "native", k, silence)
          ->UseManualTime();
      benchmark::RegisterBenchmark(("wasm/" + id + what).c_str(), BM_Tail<Module>, "wasm", k, silence)
          ->UseManualTime()
          ->Iterations(20);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%-12s %-7s %12s %12s %9s\n", "kind", "where", "signal us", "silence us", "sil/sig");
  for (uint32_t k = 0; k < dsp::kNumKinds; ++k) {
    if (!dsp::DEVICE_KINDS[k].create) continue;
    const std::string id = dsp::DEVICE_KINDS[k].id;
    for (const char* where : {"native", "wasm"}) {
      const std::string key = std::string(where) + "/" + id;
      if (!g_us.count(key + "/signal") || !g_us.count(key + "/silence")) continue;
      const double a = g_us[key + "/signal"], b = g_us[key + "/silence"];
      std::printf("%-12s %-7s %12.1f %12.1f %9.2f\n", id.c_str(), where, a, b, b / a);
    }
  }
  return 0;
}
