// Costs of the music-theory primitives as the analysis and the part
// generators call them: chord symbols read per chord event, keys read per
// key event, pitches spelled per note, and one voicing searched per chord.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/theory/theory.h"

namespace {

using namespace marbulon::theory;

const std::vector<std::string> kSymbols = {"C",       "Am7",   "Dm7/C", "G7",        "F\xCE\x94" "7", "Bb-7/Ab",
                                           "E\xC3\xB8", "A7b9", "N.C.", " C#m7b5 ", "Ebmaj13",        "Gsus"};

void BM_ParseChord(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& s : kSymbols) benchmark::DoNotOptimize(ParseChord(s));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kSymbols.size()));
}
BENCHMARK(BM_ParseChord);

void BM_ParseChordRefused(benchmark::State& state) {
  const std::vector<std::string> bad = {"H7", "Cadd11", "C/X", "", "c"};
  for (auto _ : state)
    for (const auto& s : bad) benchmark::DoNotOptimize(ParseChord(s));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(bad.size()));
}
BENCHMARK(BM_ParseChordRefused);

void BM_ParseKeyAndFifths(benchmark::State& state) {
  for (auto _ : state) {
    auto k = ParseKey("Db", "minor");
    benchmark::DoNotOptimize(k->Fifths());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseKeyAndFifths);

void BM_SpellTwelve(benchmark::State& state) {
  const Key k = *ParseKey("Eb", "major");
  for (auto _ : state)
    for (int64_t pc = 0; pc < 12; ++pc) benchmark::DoNotOptimize(k.Spell(pc));
  state.SetItemsProcessed(state.iterations() * 12);
}
BENCHMARK(BM_SpellTwelve);

// A pad's progression: voices over G3-G5 with a spread of 19, each chord
// led from the one before.
void BM_VoiceLeadPad(benchmark::State& state) {
  const int64_t voices = state.range(0);
  std::vector<Chord> chords;
  for (const char* s : {"C", "Am7", "Dm7", "G7", "Fmaj7", "Em", "A7", "Dm9"}) chords.push_back(*ParseChord(s));
  for (auto _ : state) {
    std::vector<int64_t> prev;
    for (const auto& c : chords) prev = VoiceLead(prev, c, voices, 55, 79, 19);
    benchmark::DoNotOptimize(prev);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(chords.size()));
}
BENCHMARK(BM_VoiceLeadPad)->Arg(3)->Arg(4)->Arg(5);

// The guitar's fallback: four voices from a fourth above the bass to E5,
// spread at most 14, no previous voicing.
void BM_VoiceLeadGuitarFallback(benchmark::State& state) {
  const Chord c = *ParseChord("C#m7b5");
  for (auto _ : state) benchmark::DoNotOptimize(VoiceLead({}, c, 4, 49 + 5, 76, 14));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VoiceLeadGuitarFallback);

}  // namespace

BENCHMARK_MAIN();
