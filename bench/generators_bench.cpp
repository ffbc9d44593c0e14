// The part generators and the project summary.
//
// Generators: a 256-bar chord chart, the four generators one variant each
// (what bench/generators_mma.sh sets beside Debian's mma on the same chart),
// count 8 per generator, and the worst case of the variant loop: a constant
// rationale makes every later variant re-roll eight times (nine attempts).
//
// Summary: no packaged program detects keys and chords from notes, so the
// yardstick is our own load path: the 12-track, 10,000-note song rendered
// whole with an empty cache beside decoding and validating its
// project.json; and one section with its comparisons, cold and warm.
//
// `bench_generators --agree FILE` reads the notes a script extracted from
// an mma file (lines "tick dur pitch vel", after a header line "key TONIC
// MODE bars N chords SYM..."), and prints the detected key and, per bar
// downbeat, whether the detected chord's root and third match the chart's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "bench/bigsong.h"
#include "internal/analysis/detect.h"
#include "internal/analysis/summary.h"
#include "internal/generators/parts.h"
#include "internal/project/codec.h"
#include "internal/project/lookup.h"
#include "internal/project/ops.h"
#include "internal/project/validate.h"

namespace {

using namespace marbulon;
constexpr int64_t kBar = 3840;

project::Project Chart(int64_t bars) {
  project::Project p = project::New("Chart");
  p.Keys = {{0, "C", "major", "user"}};
  const char* chords[] = {"C", "Am7", "Dm7", "G7", "Em", "F", "Fmaj7", "G/B"};
  for (int64_t b = 0; b < bars; ++b) p.Chords.push_back({b * kBar, kBar, chords[b % 8], "user"});
  for (const char* role : {"drums", "bass", "guitar", "pad"}) {
    project::Track t;
    t.ID = role;
    t.Name = role;
    t.Role = role;
    t.Instrument = project::DefaultInstrument(role);
    p.Tracks.push_back(t);
  }
  return p;
}

const char* kNames[] = {"drums/pattern", "bass/line", "guitar/rhythm", "pad/strings"};
const char* kTracks[] = {"drums", "bass", "guitar", "pad"};

void BM_FourGenerators256Bars(benchmark::State& st) {
  const project::Project p = Chart(256);
  auto reg = generators::NewRegistry();
  for (auto _ : st)
    for (int g = 0; g < 4; ++g) {
      auto cmd = reg->Propose({}, p, {kTracks[g], 0, 256 * kBar}, kNames[g], {}, 7, 1);
      if (!cmd) st.SkipWithError(cmd.error().message().c_str());
      benchmark::DoNotOptimize(cmd);
    }
}
BENCHMARK(BM_FourGenerators256Bars)->Unit(benchmark::kMillisecond);

// One 1-bar chart: the fixed cost next to mma's start-up.
void BM_FourGenerators1Bar(benchmark::State& st) {
  const project::Project p = Chart(1);
  auto reg = generators::NewRegistry();
  for (auto _ : st)
    for (int g = 0; g < 4; ++g) benchmark::DoNotOptimize(reg->Propose({}, p, {kTracks[g], 0, kBar}, kNames[g], {}, 7, 1));
}
BENCHMARK(BM_FourGenerators1Bar)->Unit(benchmark::kMicrosecond);

void BM_Count8(benchmark::State& st) {
  const int g = static_cast<int>(st.range(0));
  const project::Project p = Chart(256);
  auto reg = generators::NewRegistry();
  st.SetLabel(kNames[g]);
  for (auto _ : st) benchmark::DoNotOptimize(reg->Propose({}, p, {kTracks[g], 0, 256 * kBar}, kNames[g], {}, 7, 8));
}
BENCHMARK(BM_Count8)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// A fixed pattern and shape: every variant has the first one's rationale, so
// variants 1-7 each take nine attempts (64 in all).
void BM_NineAttemptsWorstCase(benchmark::State& st) {
  const project::Project p = Chart(256);
  auto reg = generators::NewRegistry();
  const generators::RawParams raw = {{"pattern", "pop16"}, {"voicing", "barre"}};
  for (auto _ : st) benchmark::DoNotOptimize(reg->Propose({}, p, {"guitar", 0, 256 * kBar}, "guitar/rhythm", raw, 7, 8));
}
BENCHMARK(BM_NineAttemptsWorstCase)->Unit(benchmark::kMillisecond);

void BM_DecodeValidateBigSong(benchmark::State& st) {
  const std::string text = *project::Encode(bench::BigSong());
  for (auto _ : st) {
    auto p = project::Decode(text);
    benchmark::DoNotOptimize(project::Validate(*p));
  }
}
BENCHMARK(BM_DecodeValidateBigSong)->Unit(benchmark::kMillisecond);

void BM_RenderContextWholeSongCold(benchmark::State& st) {
  const project::Project p = bench::BigSong();
  for (auto _ : st) {
    analysis::Cache cache;
    analysis::ContextOptions o;
    o.Cache = &cache;
    benchmark::DoNotOptimize(analysis::RenderContext(p, {}, o));
  }
}
BENCHMARK(BM_RenderContextWholeSongCold)->Unit(benchmark::kMillisecond);

// The second chorus, all tracks: its focus compares it with the first.
project::Selection Chorus(const project::Project& p) { return {{}, p.Sections[4].StartTick, p.Sections[4].EndTick, {}}; }

void BM_RenderContextSectionCold(benchmark::State& st) {
  const project::Project p = bench::BigSong();
  for (auto _ : st) {
    analysis::Cache cache;
    analysis::ContextOptions o;
    o.Cache = &cache;
    benchmark::DoNotOptimize(analysis::RenderContext(p, Chorus(p), o));
  }
}
BENCHMARK(BM_RenderContextSectionCold)->Unit(benchmark::kMillisecond);

void BM_RenderContextSectionWarm(benchmark::State& st) {
  const project::Project p = bench::BigSong();
  analysis::Cache cache;
  analysis::ContextOptions o;
  o.Cache = &cache;
  (void)analysis::RenderContext(p, Chorus(p), o);
  for (auto _ : st) benchmark::DoNotOptimize(analysis::RenderContext(p, Chorus(p), o));
}
BENCHMARK(BM_RenderContextSectionWarm)->Unit(benchmark::kMillisecond);

// --agree: detection on notes another program wrote.
int agree(const char* path) {
  std::ifstream in(path);
  std::string word, tonic, mode;
  int64_t bars = 0;
  in >> word >> tonic >> mode >> word >> bars >> word;
  std::vector<std::string> chart(static_cast<size_t>(bars));
  for (auto& c : chart) in >> c;
  std::vector<project::Note> notes;
  for (project::Note n; in >> n.Tick >> n.Dur >> n.Pitch >> n.Vel;) notes.push_back(n);
  project::SortNotes(notes);
  auto tm = project::NewTimeMap({{0, 120, false}}, {{0, 4, 4}});
  auto [key, found] = analysis::DetectKey(notes);
  const auto chords = analysis::DetectChords(notes, *tm, 0, bars * kBar, 2, key.Key);
  int64_t rootThird = 0, exact = 0;
  for (int64_t b = 0; b < bars; ++b) {
    const int64_t t = b * kBar;
    const analysis::DetectedChord* at = nullptr;
    for (const auto& c : chords)
      if (c.Tick <= t && t < c.Tick + c.Dur) at = &c;
    auto want = theory::ParseChord(chart[b]);
    if (!at || !want) continue;
    auto got = theory::ParseChord(at->Symbol);
    if (!got || got->NoChord) continue;
    const auto third = [](const theory::Chord& c) {
      for (const auto& i : c.Intervals)
        if (i.Degree == 3) return theory::Mod12(c.Root.PC() + i.Semis);
      return int64_t{-1};
    };
    if (got->Root.PC() == want->Root.PC() && third(*got) == third(*want)) ++rootThird;
    // The same chord whatever its spelling: root, quality and bass.
    if (got->Root.PC() == want->Root.PC() && got->Quality == want->Quality && got->BassPC() == want->BassPC()) ++exact;
  }
  auto chartKey = theory::ParseKey(tonic, mode);
  const bool same = found && chartKey && chartKey->Tonic.PC() == key.Key.Tonic.PC() && chartKey->Mode == key.Key.Mode;
  std::printf("key %s %s detected %s %s match %d root+third %lld/%lld exact %lld/%lld\n", tonic.c_str(), mode.c_str(),
              found ? key.Key.Tonic.String().c_str() : "-", found ? key.Key.Mode.c_str() : "-", same ? 1 : 0,
              static_cast<long long>(rootThird), static_cast<long long>(bars), static_cast<long long>(exact),
              static_cast<long long>(bars));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--agree") return agree(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
