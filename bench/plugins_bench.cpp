// Plug-in hosting in marbulon-engine: an effect module's cost per
// 128-frame block in the interpreter (fixtures and every dsp.wasm kind),
// compiled to native code (every kind of dsp_scalar.wasm, the build without
// SIMD that Debian's wasm2c takes, with and without its fuel counting, and
// the time to compile it cold and from the cache) beside the same kinds
// native, the host's own share of a block, a VST3
// block through the host side with a scripted plug-in, and a cached
// pluginList. Node's V8 figures for the same bytes: bench/plugins_v8.mjs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "engine/src/dspfx/dsp_effects.h"
#include "engine/src/plugins/discovery.h"
#include "engine/src/plugins/module_host.h"
#include "engine/src/vst3host/fake_plugin_for_test.h"

using namespace marbulon::engine;
namespace base = marbulon::base;

namespace {

// The sources: __FILE__ is relative to the build folder, two levels above
// this program.
std::string source_root() {
  namespace fs = std::filesystem;
  fs::path file(__FILE__);
  if (file.is_relative()) file = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / file;
  return fs::weakly_canonical(file).parent_path().parent_path().string();
}
const std::string kSource = source_root();

// A fixture assembled on the spot by wat2wasm.
std::vector<uint8_t> wat(const std::string& name) {
  std::string in = kSource + "/engine/src/plugins/testdata/" + name + ".wat";
  std::string out = "/tmp/marbulon-bench-" + name + ".wasm";
  if (std::system(("wat2wasm " + in + " -o " + out).c_str()) != 0) return {};
  auto b = marbulon::wasmrt::ReadFile(out);
  return b ? *b : std::vector<uint8_t>{};
}

std::vector<uint8_t> dsp_wasm(const char* file = "dsp.wasm") {
  auto b = marbulon::wasmrt::ReadFile(std::string(MARBULON_WASM_DIR) + "/" + file);
  return b ? *b : std::vector<uint8_t>{};
}

struct Hosted {
  ModuleHost host{48000};
  int32_t handle = -1;
  bool ok = false;
  Hosted(const std::vector<uint8_t>& bytes, uint32_t kind) {
    auto m = load_module(std::make_shared<marbulon::wasmrt::Runtime>(kModulePages), bytes);
    if (!m) return;
    ModuleBatch b;
    b.instances.push_back(std::move(*m));
    host.add_modules(&b);
    host.song(120, 0, 0);
    handle = host.create(0, kind, 48000);
    ok = handle >= 0;
  }
};

void run_blocks(benchmark::State& state, Hosted& h) {
  if (!h.ok) return state.SkipWithError("module did not load");
  float l[128], r[128];
  for (int i = 0; i < 128; i++) l[i] = r[i] = 0.25f * float((i * 7) % 11) - 1.0f;
  for (auto _ : state) {
    h.host.process(0, h.handle, l, r, 128);
    benchmark::DoNotOptimize(l[0]);
  }
}

void BM_ModuleFixture(benchmark::State& state, const char* name) {
  Hosted h(wat(name), 0);
  run_blocks(state, h);
}
BENCHMARK_CAPTURE(BM_ModuleFixture, gain, "gain");
BENCHMARK_CAPTURE(BM_ModuleFixture, biquad, "biquad");
// A process that returns at once: what the host itself costs per block.
BENCHMARK_CAPTURE(BM_ModuleFixture, host_only, "minimal");

// The interpreter's own cost for a kind: its bound process called with no
// deadline (the host's 2 × 2.67 ms would cut the heaviest kinds off), the
// io area filled and read as the host does.
void run_kind(benchmark::State& state, base::Result<ModuleInstance> m) {
  if (!m) return state.SkipWithError(m.error().message().c_str());
  auto& sb = *m->sandbox;
  float rate = 48000;
  uint32_t rbits;
  std::memcpy(&rbits, &rate, 4);
  uint64_t args[2] = {uint64_t(state.range(0)), rbits}, out[1] = {0};
  if (sb.Invoke(m->create, args, out, 0) != marbulon::wasmrt::Invoked::Ok || int32_t(out[0]) < 0)
    return state.SkipWithError("create refused");
  uint64_t pargs[2] = {out[0], 128};
  float l[128], r[128];
  // The same block every time, as the native and V8 runs get it (the
  // output fed back would decay to other values, at another cost).
  float in[128];
  for (int i = 0; i < 128; i++) in[i] = 0.25f * float((i * 7) % 11) - 1.0f;
  for (auto _ : state) {
    std::memcpy(l, in, sizeof l);
    std::memcpy(r, in, sizeof r);
    uint8_t* io = sb.Memory().data() + m->io_ptr;
    std::memcpy(io, l, sizeof l);
    std::memcpy(io + 4 * m->max_block, r, sizeof r);
    sb.Invoke(m->process, pargs, out, 0);
    io = sb.Memory().data() + m->io_ptr;
    std::memcpy(l, io, sizeof l);
    std::memcpy(r, io + 4 * m->max_block, sizeof r);
    benchmark::DoNotOptimize(l[0]);
  }
  state.counters["ns/frame"] = benchmark::Counter(double(state.iterations()) * 128,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_DspKindInterpreted(benchmark::State& state) {
  static std::vector<uint8_t> bytes = dsp_wasm();
  if (bytes.empty()) return state.SkipWithError("dsp.wasm not built");
  marbulon::wasmrt::SetLog([](const std::string&) {});
  run_kind(state, load_module(std::make_shared<marbulon::wasmrt::Runtime>(kModulePages), bytes));
}

// Compiled once per process (the first run of a kind), with or without the
// fuel counting; each Compile after that finds it loaded.
void BM_DspKindCompiled(benchmark::State& state, bool fuel) {
  static std::vector<uint8_t> bytes = dsp_wasm("dsp_scalar.wasm");
  if (bytes.empty()) return state.SkipWithError("dsp_scalar.wasm not built");
  if (!marbulon::wasmrt::FindToolchain().ok) return state.SkipWithError("no wasm2c or C compiler");
  marbulon::wasmrt::SetLog([](const std::string& l) { std::fprintf(stderr, "%s\n", l.c_str()); });
  marbulon::wasmrt::SetFuelForBench(fuel);
  auto m = load_module(std::make_shared<marbulon::wasmrt::Runtime>(kModulePages), bytes);
  marbulon::wasmrt::SetFuelForBench(true);
  run_kind(state, std::move(m));
}

// Compiling dsp_scalar.wasm: cold (an empty cache folder of its own) and
// from the cache (loaded afresh in this process).
void BM_DspCompile(benchmark::State& state, bool warm) {
  static std::vector<uint8_t> bytes = dsp_wasm("dsp_scalar.wasm");
  if (bytes.empty()) return state.SkipWithError("dsp_scalar.wasm not built");
  std::string dir = "/tmp/marbulon-bench-aot-cache";
  setenv("XDG_CACHE_HOME", dir.c_str(), 1);
  marbulon::wasmrt::SetLog([](const std::string&) {});
  for (auto _ : state) {
    state.PauseTiming();
    marbulon::wasmrt::ForgetLoadedForTest();
    if (!warm) std::filesystem::remove_all(dir);
    state.ResumeTiming();
    auto c = marbulon::wasmrt::Compiled::Compile(bytes, marbulon::wasmrt::Backend::Compiled);
    if (!c) return state.SkipWithError(c.error().message().c_str());
  }
}
BENCHMARK_CAPTURE(BM_DspCompile, cold, false)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_DspCompile, warm, true)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DspKindNative(benchmark::State& state) {
  DspEffects fx;
  uint32_t handle = fx.create(uint32_t(state.range(0)), 48000);
  if (handle == kBadHandle) return state.SkipWithError("no such kind");
  float* io = fx.io();
  for (auto _ : state) {
    for (int i = 0; i < 128; i++) io[i] = io[kFxIoRight + i] = 0.25f * float((i * 7) % 11) - 1.0f;
    fx.process(handle, 128);
    benchmark::DoNotOptimize(io[0]);
  }
  fx.destroy(handle);
  state.counters["ns/frame"] = benchmark::Counter(double(state.iterations()) * 128,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void kinds(benchmark::internal::Benchmark* b) {
  DspEffects fx;
  for (uint32_t k = 0; k < fx.kind_count(); k++) b->Arg(int64_t(k));
}
BENCHMARK(BM_DspKindInterpreted)->Apply(kinds);

// create and destroy of a kind in the interpreter, with no deadline: the
// audio thread allows create 5 ms.
void BM_DspCreateInterpreted(benchmark::State& state) {
  static std::vector<uint8_t> bytes = dsp_wasm();
  if (bytes.empty()) return state.SkipWithError("dsp.wasm not built");
  auto m = load_module(std::make_shared<marbulon::wasmrt::Runtime>(kModulePages), bytes);
  if (!m) return state.SkipWithError(m.error().message().c_str());
  float rate = 48000;
  uint32_t rbits;
  std::memcpy(&rbits, &rate, 4);
  uint64_t args[2] = {uint64_t(state.range(0)), rbits}, out[1] = {0};
  for (auto _ : state) {
    m->sandbox->Invoke(m->create, args, out, 0);
    uint64_t h[1] = {out[0]};
    m->sandbox->Invoke(m->destroy, h, out, 0);
  }
}
BENCHMARK(BM_DspCreateInterpreted)->Apply(kinds)->Unit(benchmark::kMicrosecond);
// Each kind natively, then compiled with its fuel and without, before the
// next kind: a kind's three figures are taken within a second, so that the
// load of a shared machine, which changes over a run, skews their ratios
// far less than when every kind ran compiled first and natively last.
const bool kinds_registered = [] {
  DspEffects fx;
  for (uint32_t k = 0; k < fx.kind_count(); k++) {
    benchmark::RegisterBenchmark("BM_DspKindNative", BM_DspKindNative)->Arg(int64_t(k));
    benchmark::RegisterBenchmark("BM_DspKindCompiled/fuel", BM_DspKindCompiled, true)->Arg(int64_t(k));
    benchmark::RegisterBenchmark("BM_DspKindCompiled/nofuel", BM_DspKindCompiled, false)->Arg(int64_t(k));
  }
  return true;
}();

// One 128-frame block through the VST3 host side with a plug-in that does
// next to nothing itself: 256 notes, 64 queued edits and a moving bend.
void BM_Vst3Block(benchmark::State& state) {
  vst3::testing::Script s;
  s.midi_mapping = true;
  s.bend_param = 9;
  auto made = vst3::Vst3Instance::instantiate(vst3::testing::fake_bundle(&s), "00112233445566778899AABBCCDDEEFF",
                                              48000, 128);
  if (!made) return state.SkipWithError(made.error().message().c_str());
  auto& in = *made;
  std::vector<NoteEvent> notes(256);
  for (int i = 0; i < 256; i++) notes[size_t(i)] = NoteEvent{i % 128, 0.5f, int16_t(40 + i % 40), uint8_t(i & 1)};
  auto q = in->edit_queue();
  q->edits.reserve(64);
  float l[128] = {}, r[128] = {};
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (vst3::ParamID p = 0; p < 64; p++) q->edits.push_back({p, 0.5});
    state.ResumeTiming();
    in->process(l, r, 128, notes.data(), 256, true, 120, n * 0.00267, float(n % 100) / 100.0f);
    n++;
  }
}
BENCHMARK(BM_Vst3Block);

void BM_PluginListCached(benchmark::State& state) {
  std::string dir = "/tmp/marbulon-bench-vst3";
  std::filesystem::create_directories(dir);
  setenv("MARBULON_VST3_PATH", "/tmp/marbulon-bench-vst3-none", 1);
  std::string reply;
  scan_plugins([&](std::string r) { reply = std::move(r); }, {dir}, true);
  for (auto _ : state) scan_plugins([&](std::string r) { reply = std::move(r); }, {dir}, false);
  benchmark::DoNotOptimize(reply.size());
}
BENCHMARK(BM_PluginListCached)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
