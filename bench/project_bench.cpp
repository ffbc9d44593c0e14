// The project file's costs on a 12-track song of 10,000 notes: decoding with
// the strict reader plus the whole-project check (what every load does),
// encoding (what every save does) and a whole-project deep copy (what every
// reader's snapshot and command capture does). The encoded file is written
// to /tmp/bench-project.json so that other readers can be timed on it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>

#include "internal/project/clone.h"
#include "internal/project/codec.h"
#include "internal/project/ops.h"
#include "internal/project/validate.h"

namespace {

using namespace marbulon::project;

// Feeds four benchmarks from one fixed song through two cached steps: the song is built and
// checked once, then encoded once, and both results live in function-local constants. Each
// benchmark fetches what it needs before its timing loop, so this preparation stays out of the
// measured time. Running a single benchmark still works, because asking for the text also prepares
// the song. The fixed random seed makes every run measure the same notes.
Project BigSong() {
  std::mt19937_64 rng(20251119);
  Project p = New("Benchmark song");
  p.TempoMap = std::vector<TempoEvent>{{0, 120, false}, {3840 * 32, 96, true}, {3840 * 48, 128, false}};
  p.MeterMap = std::vector<MeterEvent>{{0, 4, 4}, {3840 * 64, 3, 4}};
  p.Keys = {{0, "C", "major", "user"}, {3840 * 32, "A", "minor", "detected"}};
  for (int s = 0; s < 8; s++)
    p.Sections.push_back({"sec" + std::to_string(s), "Section " + std::to_string(s), s * 3840 * 8, (s + 1) * 3840 * 8, ""});
  for (int c = 0; c < 64; c++) p.Chords.push_back({c * 3840, 3840, c % 2 ? "G7" : "Cmaj7", "user"});
  const int tracks = 12, clipsPerTrack = 8, notesTotal = 10000;
  // The division drops a remainder, which the very last clip takes up through notesLeft: 95 clips
  // of 104 notes use 9,880, so the last one holds 120 and the total stays exactly 10,000.
  const int notesPerClip = notesTotal / (tracks * clipsPerTrack);  // 104
  int notesLeft = notesTotal;
  for (int t = 0; t < tracks; t++) {
    Track tr;
    tr.ID = "01JD3Z8W" + std::to_string(100000 + t) + "TRACK0000";
    tr.Name = "Track " + std::to_string(t);
    tr.Role = t == 0 ? "drums" : "keys";
    tr.Instrument = DefaultInstrument(tr.Role);
    tr.Mix = {0.8, (t % 3 - 1) * 0.25, false, false};
    tr.Feel = {0.1, 0, 0.05};
    tr.Chain = {Device{.ID = tr.ID + "-eq", .Kind = "eq", .Enabled = true, .Params = {{"gain", 1.5}, {"freq", 800 + t}}},
                Device{.ID = tr.ID + "-comp", .Kind = "compressor", .Enabled = true, .Params = {{"ratio", 4}, {"threshold", -18}}}};
    AutomationLane lane{.ID = tr.ID + "-vol", .Target = "volume", .Points = std::vector<AutoPoint>{}};
    // Half plus half a sine keeps each value within 0 to 1; the last point lies at tick 63 * 960 =
    // 60480.
    for (int k = 0; k < 64; k++) lane.Points->push_back({k * 960, 0.5 + 0.5 * std::sin(k * 0.3)});
    tr.Automation = {lane};
    for (int c = 0; c < clipsPerTrack; c++) {
      Clip clip;
      clip.ID = tr.ID + "-clip" + std::to_string(c);
      clip.Start = int64_t(c) * 3840 * 8;
      clip.Len = 3840 * 8;
      clip.Origin = c % 2 ? "generated" : "human";
      if (c % 2) clip.Provenance = Provenance{.Generator = "arp", .Version = "1.0", .Params = {{"density", 0.5}}, .Seed = c};
      int n = (t == tracks - 1 && c == clipsPerTrack - 1) ? notesLeft : notesPerClip;
      notesLeft -= n;
      // Rounding down keeps the notes inside the clip: 30720 / 104 gives 295, so note 103 starts
      // at 30385 and, 285 long, ends at 30670.
      int64_t step = clip.Len / n;
      for (int k = 0; k < n; k++) {
        // Braced initializers run left to right, so pitch takes its random number before velocity;
        // another order would give a different song. Pitches fall in 36 to 95, velocities in 1 to
        // 127.
        Note note{.Tick = k * step, .Dur = std::max<int64_t>(1, step - 10), .Pitch = int64_t(36 + rng() % 60), .Vel = int64_t(1 + rng() % 127)};
        if (k % 16 == 0) note.Bend = {{0, 0}, {30, 0.75}, {60, -0.5}};
        clip.Notes.push_back(std::move(note));
      }
      tr.Clips.push_back(std::move(clip));
    }
    p.Tracks.push_back(std::move(tr));
  }
  return p;
}

// A song that fails the check ends the program, so no times are reported for an input the project
// code refuses.
const Project& Song() {
  static const Project p = [] {
    Project s = BigSong();
    auto st = Validate(s);
    if (!st) {
      std::fprintf(stderr, "benchmark song is invalid: %s\n", st.error().message().c_str());
      std::abort();
    }
    return s;
  }();
  return p;
}

const std::string& SongText() {
  static const std::string text = [] {
    auto t = Encode(Song());
    if (!t) std::abort();
    // A failed open is ignored, because the benchmarks here use the text in memory and not the
    // file.
    if (FILE* f = std::fopen("/tmp/bench-project.json", "wb")) {
      std::fwrite(t->data(), 1, t->size(), f);
      std::fclose(f);
    }
    return *t;
  }();
  return text;
}

void BM_DecodeValidate(benchmark::State& state) {
  const std::string& text = SongText();
  for (auto _ : state) {
    auto p = Decode(text);
    if (!p) state.SkipWithError(p.error().message().c_str());
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_DecodeValidate)->Unit(benchmark::kMillisecond);

void BM_Validate(benchmark::State& state) {
  const Project& p = Song();
  for (auto _ : state) benchmark::DoNotOptimize(Validate(p));
}
BENCHMARK(BM_Validate)->Unit(benchmark::kMillisecond);

void BM_Encode(benchmark::State& state) {
  const Project& p = Song();
  // The size comes from the text encoded beforehand, so counting bytes adds nothing to the loop.
  size_t bytes = SongText().size();
  for (auto _ : state) benchmark::DoNotOptimize(Encode(p));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

void BM_Clone(benchmark::State& state) {
  const Project& p = Song();
  for (auto _ : state) benchmark::DoNotOptimize(Clone(&p));
}
BENCHMARK(BM_Clone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
