// Worst block time of the kinds whose cost comes in bursts: the Curve EQ
// redesigning while a parameter moves every block, Pitch Correct's analysis
// frames, and the amp redesigning under automation. Blocks of 128 frames at
// 48 kHz (the real-time budget of one block is 2.67 ms). Counters: mean and
// worst microseconds per block, in thread CPU time so that preemption by
// other programs does not pass for a burst.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "dsp/effect.h"

namespace {

namespace dsp = marbulon::dsp;

double cpu_us() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

uint32_t kind_of(const char* id) {
  for (uint32_t k = 0; k < dsp::kNumKinds; ++k)
    if (std::string(dsp::DEVICE_KINDS[k].id) == id) return k;
  return 0;
}

uint32_t param_of(uint32_t kind, const char* name) {
  const dsp::DeviceKind& d = dsp::DEVICE_KINDS[kind];
  for (uint32_t i = 0; i < d.param_count; ++i)
    if (std::string(d.params[i].name) == name) return i;
  return 0;
}

// `moving` names a parameter changed before every block ("" for none).
void BM_Bursts(benchmark::State& state, const char* id, const char* moving, float lo, float hi) {
  const uint32_t kind = kind_of(id);
  const uint32_t block = static_cast<uint32_t>(state.range(0));
  uint32_t h = dsp::create(kind, 48000);
  if (std::string(id) == "curveeq") {
    dsp::set_param(h, param_of(kind, "n1on"), 1);
    dsp::set_param(h, param_of(kind, "n1g"), 6);
  }
  const uint32_t p = moving[0] ? param_of(kind, moving) : 0;
  float* io = dsp::io_ptr();
  std::vector<float> sig(2 * dsp::kMaxBlock);
  for (size_t i = 0; i < sig.size(); ++i) sig[i] = 0.3f * __builtin_sinf(static_cast<float>(i) * 0.0589f);
  std::vector<double> times;
  times.reserve(1 << 20);
  double total = 0;
  uint64_t blocks = 0;
  for (auto _ : state) {
    if (moving[0]) dsp::set_param(h, p, (blocks & 1) ? lo : hi);
    std::memcpy(io, sig.data(), block * 4);
    std::memcpy(io + dsp::kMaxBlock, sig.data() + dsp::kMaxBlock, block * 4);
    const double t0 = cpu_us();
    dsp::process(h, block);
    const double us = cpu_us() - t0;
    benchmark::DoNotOptimize(io[0]);
    // The first blocks touch fresh memory; leave them out of the spread.
    if (blocks >= 16) times.push_back(us);
    total += us;
    ++blocks;
  }
  state.counters["mean_us"] = total / static_cast<double>(blocks);
  if (!times.empty()) {
    std::sort(times.begin(), times.end());
    state.counters["p99_us"] = times[times.size() * 99 / 100];
    state.counters["worst_us"] = times.back();
  }
  dsp::destroy(h);
}

BENCHMARK_CAPTURE(BM_Bursts, curveeq_moving, "curveeq", "n1f", 500, 2000)->Arg(128)->Arg(2048);
BENCHMARK_CAPTURE(BM_Bursts, curveeq_still, "curveeq", "", 0, 0)->Arg(128)->Arg(2048);
BENCHMARK_CAPTURE(BM_Bursts, pitchcorrect, "pitchcorrect", "", 0, 0)->Arg(128)->Arg(2048);
BENCHMARK_CAPTURE(BM_Bursts, amp_moving, "amp", "gain", 4, 6)->Arg(128)->Arg(2048);
BENCHMARK_CAPTURE(BM_Bursts, amp_still, "amp", "", 0, 0)->Arg(128)->Arg(2048);

}  // namespace

BENCHMARK_MAIN();
