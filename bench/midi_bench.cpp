// MIDI files and SoundFonts: reading and writing a 12-track 10,000-note
// song with wheel curves, and opening and listing the packaged GM fonts.
// bench/midi_peers.sh times mido and fluidsynth on the same inputs.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "internal/midi/convert.h"
#include "internal/midi/song.h"
#include "internal/sfont/font.h"

namespace {

using namespace marbulon;

midi::Song BigSong() {
  midi::Song s;
  s.Name = "Bench";
  s.TempoMap = {{0, 120, false}};
  s.MeterMap = {{0, 4, 4}};
  for (int t = 0; t < 12; t++) {
    midi::SongTrack tr;
    tr.Name = "Track " + std::to_string(t);
    // Steps over channel 9, counted from zero, which General MIDI keeps for percussion: track 8
    // gets 8, track 9 gets 10.
    tr.Channel = t < 9 ? t : t + 1;
    tr.Program = t * 8;
    tr.BendRange = 2;
    // Integer division gives 833 notes a track, 9,996 in all. A length of 220 in steps of 240
    // leaves a gap of 20, so notes within a track never overlap.
    for (int i = 0; i < 10000 / 12; i++) {
      project::Note n;
      n.Tick = i * 240;
      n.Dur = 220;
      n.Pitch = 40 + (i * 7 + t) % 48;
      n.Vel = 60 + i % 60;
      // The peak stays within 1 either way, inside the BendRange of 2, and the curve returns to 0
      // at the note's end.
      if (i % 4 == 0) n.Bend = {{0, 0}, {110, 1.0 * std::sin(i)}, {220, 0}};
      tr.Notes.push_back(n);
    }
    s.Tracks.push_back(tr);
  }
  return s;
}

const std::string& BigFile() {
  static const std::string f = *midi::Bytes(BigSong());
  return f;
}

void BM_Read(benchmark::State& st) {
  const std::string& f = BigFile();
  for (auto _ : st) benchmark::DoNotOptimize(midi::Read(f));
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(f.size()));
}
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond);

// The read is timed as well; the difference from BM_Read is the cost of the conversion.
void BM_ReadToImport(benchmark::State& st) {
  const std::string& f = BigFile();
  for (auto _ : st) {
    auto s = midi::Read(f);
    benchmark::DoNotOptimize(midi::ToImport(*s, true));
  }
}
BENCHMARK(BM_ReadToImport)->Unit(benchmark::kMillisecond);

void BM_Write(benchmark::State& st) {
  const midi::Song s = BigSong();
  for (auto _ : st) benchmark::DoNotOptimize(midi::Bytes(s));
}
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond);

void BM_OpenList(benchmark::State& st, const char* path) {
  // Checked first because the loop uses the opened font without testing the result.
  if (!std::ifstream(path)) {
    st.SkipWithError("font missing");
    return;
  }
  for (auto _ : st) {
    // f is destroyed in each pass, so releasing the font is counted too.
    auto f = sfont::Open(path);
    benchmark::DoNotOptimize(f->Presets.size());
  }
}
BENCHMARK_CAPTURE(BM_OpenList, FluidR3, "/usr/share/sounds/sf2/FluidR3_GM.sf2")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenList, TimGM6mb, "/usr/share/sounds/sf2/TimGM6mb.sf2")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenList, MuseScoreLite, "/usr/share/sounds/sf3/MuseScore_General_Lite.sf3")
    ->Unit(benchmark::kMillisecond);

// Writes the benchmark's SMF for the peer script.
struct dump {
  // Runs before main. BigFile keeps its text in a function-local static, so it is ready here
  // whatever the order of initialization.
  dump() {
    if (const char* p = std::getenv("MARBULON_BENCH_SMF")) std::ofstream(p, std::ios::binary) << BigFile();
  }
} dumpOnce;

}  // namespace

BENCHMARK_MAIN();
