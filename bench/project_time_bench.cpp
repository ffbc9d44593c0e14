// Time map queries, bend fitting, quantize, mix order and the project
// folder's flushed writes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>

#include "internal/project/bend.h"
#include "internal/project/codec.h"
#include "internal/project/lookup.h"
#include "internal/project/ops.h"
#include "internal/project/routing.h"
#include "internal/project/timemap.h"
#include "internal/store/dir.h"

using namespace marbulon;
using namespace marbulon::project;

namespace {

// Times project calculations on synthetic inputs, then writes to a real folder. The three time map
// benchmarks share this map, dense with tempo and meter changes, and move their query point on
// each pass so that no single segment is favoured. The others build their input before the loop
// and reuse it unchanged. The two folder benchmarks each work in a fresh temporary directory and
// remove it after the loop.
TimeMap busyMap() {
  std::vector<TempoEvent> t;
  for (int i = 0; i < 16; ++i) t.push_back({i * 7680, 90.0 + 5 * i, i % 2 == 0});
  // Each meter change falls on a bar line: 15360 is four 4/4 bars of 3840 ticks, and 2880 * 8 is
  // eight 3/4 bars, which puts the 7/8 at tick 38400.
  std::vector<MeterEvent> m = {{0, 4, 4}, {15360, 3, 4}, {15360 + 2880 * 8, 7, 8}};
  return NewTimeMap(t, m).value();
}

void BM_Seconds(benchmark::State& st) {
  TimeMap tm = busyMap();
  int64_t t = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(tm.Seconds(t));
    // 997 shares no factor with 130000, so the queries reach every tick in the range before
    // repeating, including those past the last tempo event at 115200.
    t = (t + 997) % 130000;
  }
}
BENCHMARK(BM_Seconds);

void BM_Tick(benchmark::State& st) {
  TimeMap tm = busyMap();
  double s = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(tm.Tick(s));
    s = s + 0.37 > 60 ? 0 : s + 0.37;
  }
}
BENCHMARK(BM_Tick);

void BM_Position(benchmark::State& st) {
  TimeMap tm = busyMap();
  int64_t t = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(tm.Position(t));
    t = (t + 997) % 130000;
  }
}
BENCHMARK(BM_Position);

void BM_FitBendVibrato(benchmark::State& st) {
  std::vector<WheelPoint> w;
  for (int i = 0; i <= 2000; ++i) w.push_back({i * 5.0, 0.8 * std::sin(i * 0.05)});
  for (auto _ : st) benchmark::DoNotOptimize(FitBend(w, 0, 10000, 10, 60, 0.05));
}
BENCHMARK(BM_FitBendVibrato);

void BM_FitBendLongNote(benchmark::State& st) {
  // The worst case: 20001 samples and many refinement passes.
  std::vector<WheelPoint> w;
  for (int i = 0; i <= 20000; ++i) w.push_back({i * 10.0, 2 * std::sin(i * 0.013) + std::sin(i * 0.0021)});
  for (auto _ : st) benchmark::DoNotOptimize(FitBend(w, 0, 200000, 10, 60, 0.05));
}
BENCHMARK(BM_FitBendLongNote)->Unit(benchmark::kMillisecond);

void BM_Quantize1000(benchmark::State& st) {
  std::vector<Note> notes;
  // Starts lie 37 ticks apart, up to 36963. Only five of them (i = 0, 240, 480, 720, 960) are
  // already multiples of 240.
  for (int i = 0; i < 1000; ++i) notes.push_back({i * 37 % 38000, 100, 40 + i % 40, 100, {}});
  for (auto _ : st) benchmark::DoNotOptimize(Quantize(notes, 240, 38400, 0.75));
}
BENCHMARK(BM_Quantize1000);

void BM_MixOrder64(benchmark::State& st) {
  Project p;
  // Three tracks feed each of the 16 buses, and the buses form a chain, so the longest path runs
  // from t0 through b0 to b15: 17 tracks deep.
  for (int i = 0; i < 48; ++i) p.Tracks.push_back(Track{.ID = "t" + std::to_string(i), .Output = "b" + std::to_string(i % 16)});
  for (int i = 0; i < 16; ++i)
    p.Tracks.push_back(Track{.ID = "b" + std::to_string(i), .Input = "bus", .Output = i < 15 ? "b" + std::to_string(i + 1) : ""});
  for (auto _ : st) benchmark::DoNotOptimize(MixOrder(std::as_const(p)));
}
BENCHMARK(BM_MixOrder64);

std::string benchDir() {
  // mkdtemp overwrites the X's in place, so this must be a writable array, not a pointer to a
  // literal.
  char tmpl[] = "/tmp/store-bench-XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  return tmpl;
}

void BM_AppendLogLine(benchmark::State& st) {
  std::string d = benchDir();
  store::Dir dir(d);
  std::string line = R"({"rev":1,"env":{"id":"01HZZ","actor":"user","type":"SetMix","cmd":{"trackId":"t1","volume":0.8}}})";
  for (auto _ : st)
    if (!dir.AppendLine(line)) st.SkipWithError("append failed");
  std::filesystem::remove_all(d);
}
BENCHMARK(BM_AppendLogLine)->Unit(benchmark::kMicrosecond);

void BM_SaveProject(benchmark::State& st) {
  std::string d = benchDir();
  Project p = New("bench");
  for (int i = 0; i < 8; ++i) {
    Track t{.ID = "t" + std::to_string(i), .Name = "Track", .Mix = {1, 0}};
    Clip c{.ID = "c" + std::to_string(i), .Len = 38400, .Origin = "human"};
    // The last note starts at 399 * 96 = 38304 and ends at 38394, just inside the clip's 38400
    // ticks.
    for (int k = 0; k < 400; ++k) c.Notes.push_back({k * 96, 90, 40 + k % 40, 100, {}});
    t.Clips.push_back(c);
    p.Tracks.push_back(t);
  }
  store::Dir dir(d);
  for (auto _ : st)
    if (!dir.Save(p)) st.SkipWithError("save failed");
  st.counters["bytes"] = static_cast<double>(project::Encode(p).value().size());
  std::filesystem::remove_all(d);
}
BENCHMARK(BM_SaveProject)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
