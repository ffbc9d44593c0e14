// Cost of each built-in effect kind, natively and in the effects module in
// Node's V8: ns per stereo frame at 48 kHz with blocks of 128, at the
// defaults and with every parameter moved off its default, each kind alone
// and all 22 in series. Each block is played as the engine core plays a
// track's built-in devices (bench/dsp_chain.h): devices that would change
// nothing skipped, those that only keep the block reading it where it lies,
// the block copied into the io buffer before the first device that changes
// it and out after the last, all inside the module on its side
// (dsp_chain_bench.wasm: dsp.wasm's code and flags plus that runner), as in
// the page's engine. Both sides process the same noise and must hash the
// same output.
// Each run times the median of short chunks after a warm-up, in CPU time
// (bench/stats.h, and the driver likewise); figures are the median of
// alternating runs (BENCH_RUNS, default 3); the module side runs in
// Chromium's audio worklet instead with
// MARBULON_WASM_DRIVER=$PWD/web/tools/worklet_driver.mjs (one call into
// the module a quantum, as a page makes: a kind that passes its blocks on
// costs that call there). Pin it:
//   taskset -c 3 build/bench/bench/bench_dsp
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bench/dsp_chain.h"
#include "bench/stats.h"
#include "bench/wasm_node.h"
#include "dsp/effect.h"

namespace {

namespace dsp = marbulon::dsp;
namespace mb = marbulon::bench;

constexpr uint32_t kBlock = 128;
constexpr uint32_t kHashFrames = 48000;
constexpr uint32_t kTimeFrames = 48000 * 4;

struct Stage {
  uint32_t kind;
  std::vector<std::pair<uint32_t, float>> params;
};
using Chain = std::vector<Stage>;

using marbulon::bench::median;
using marbulon::bench::runs;

// Every parameter off its default: a choice moves to the next one, a number
// halfway towards its far end. Switches that turn a section on at their
// minimum move up, so each kind does its full work.
std::vector<std::pair<uint32_t, float>> moved(uint32_t kind) {
  const dsp::DeviceKind& k = dsp::DEVICE_KINDS[kind];
  std::vector<std::pair<uint32_t, float>> out;
  for (uint32_t i = 0; i < k.param_count; i++) {
    const dsp::ParamSpec& p = k.params[i];
    float v;
    if (p.choices && p.choices[0]) {
      uint32_t n = 0;
      while (p.choices[n]) n++;
      v = float((uint32_t(p.def) + 1) % n);
    } else {
      float far = p.max - p.def >= p.def - p.min ? p.max : p.min;
      v = p.def + 0.5f * (far - p.def);
      if (p.step > 0) v = p.min + std::round((v - p.min) / p.step) * p.step;
    }
    out.push_back({i, v});
  }
  return out;
}

struct Timed {
  double ns = -1;
  uint32_t hash = 0;
  bool ok = false;
};

Timed native_chain(const Chain& c) {
  mb::NativeChain chain(kBlock);
  for (const Stage& s : c) {
    const uint32_t h = chain.add(s.kind);
    for (auto [i, v] : s.params) dsp::set_param(h, i, v);
  }
  Timed t;
  t.hash = chain.play(kHashFrames, true);
  constexpr uint32_t per = (kTimeFrames / 15 + kBlock - 1) / kBlock * kBlock;
  t.ns = mb::steady_ns([&](double frames) { chain.play(uint32_t(frames), false); }, per, 15, 150, true);
  t.ok = true;
  return t;
}

Timed module_chain(const Chain& c) {
  std::string j = "{\"module\":\"dsp\",\"wasm\":";
  mb::json_string(j, std::string(MARBULON_WASM_DIR) + "/dsp_chain_bench.wasm");
  j += ",\"block\":" + std::to_string(kBlock) + ",\"hashFrames\":" + std::to_string(kHashFrames) +
       ",\"timeFrames\":" + std::to_string(kTimeFrames) + ",\"chain\":[";
  for (size_t s = 0; s < c.size(); s++) {
    j += (s ? ",{\"kind\":" : "{\"kind\":") + std::to_string(c[s].kind) + ",\"params\":[";
    char b[64];
    for (size_t i = 0; i < c[s].params.size(); i++) {
      std::snprintf(b, sizeof b, "%s[%u,%.9g]", i ? "," : "", c[s].params[i].first, double(c[s].params[i].second));
      j += b;
    }
    j += "]}";
  }
  j += "]}";
  Timed t;
  auto reply = mb::run_node_job(j);
  if (!reply) return t;
  auto ns = mb::reply_number(*reply, "nsPerFrame");
  auto h = mb::reply_number(*reply, "hash");
  if (!ns || !h) return t;
  t.ns = *ns;
  t.hash = uint32_t(*h);
  t.ok = true;
  return t;
}

struct Row {
  std::string name;
  double native, module;
  bool same;
  uint32_t hash;  // of the native output, to compare builds
};

Row measure(const std::string& name, const Chain& c) {
  std::vector<double> n, m;
  bool same = true;
  uint32_t hash = 0;
  for (int r = 0; r < runs(); r++) {
    Timed a = native_chain(c), b = module_chain(c);
    hash = a.hash;
    n.push_back(a.ns);
    if (b.ok) m.push_back(b.ns);
    same = same && b.ok && a.hash == b.hash;
  }
  return {name, median(n), m.empty() ? -1 : median(m), same, hash};
}

void print(const std::vector<Row>& rows, const char* title) {
  std::printf("\n%s (ns per stereo frame, block %u)\n", title, kBlock);
  std::printf("%-14s %10s %10s %9s  %s\n", "kind", "native", "V8", "V8/nat", "output, its hash");
  double logsum = 0;
  int n = 0;
  for (const Row& r : rows) {
    double ratio = r.module > 0 ? r.module / r.native : 0;
    std::printf("%-14s %10.3f %10.3f %9.2f  %s %08x\n", r.name.c_str(), r.native, r.module, ratio,
                r.same ? "identical" : "DIFFERS", r.hash);
    if (ratio > 0 && r.name.find('+') == std::string::npos) {
      logsum += std::log(ratio);
      n++;
    }
  }
  if (n) std::printf("geometric mean of V8/native over the kinds: %.2f\n", std::exp(logsum / n));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Row> set, defaults;
  Chain all_set, all_def;
  // `bench_dsp series` times only the kinds in series; `bench_dsp <id>` only
  // that kind.
  const std::string only = argc > 1 ? argv[1] : "";
  for (uint32_t k = 0; k < dsp::kNumKinds; ++k) {
    if (!dsp::DEVICE_KINDS[k].create) continue;
    std::string id = dsp::DEVICE_KINDS[k].id;
    if (!only.empty() && only != "series" && id != only) continue;
    Stage def{k, {}}, mv{k, moved(k)};
    all_def.push_back(def);
    all_set.push_back(mv);
    if (only == "series") continue;
    defaults.push_back(measure(id, {def}));
    set.push_back(measure(id, {mv}));
  }
  if (all_set.size() > 1) {
    defaults.push_back(measure("all+series", all_def));
    set.push_back(measure("all+series", all_set));
  }
  print(defaults, "each kind at its defaults");
  print(set, "each kind with every parameter off its default");
  for (const Row& r : set)
    if (r.name == "all+series")
      std::printf("the %zu kinds in series: %.1f%% of a core native, %.1f%% in V8 (48 kHz stereo)\n", all_set.size(),
                  r.native * 48000 / 1e7, r.module * 48000 / 1e7);
  return 0;
}
