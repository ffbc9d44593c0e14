// Engine core: message reading and handling cost between blocks, and synth
// voice cost per block.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

#include "engine/src/lib/core.h"
#include "engine/src/lib/pass_effects.h"

using namespace marbulon::engine;

namespace {

// 64 tracks with 16 devices of 12 parameters each, layers and sends.
std::string big_tracks() {
  std::string s = R"({"type":"tracks","tracks":[)";
  for (int t = 0; t < 64; t++) {
    if (t) s += ",";
    s += R"({"id":"track)" + std::to_string(t) + R"(","program":)" + std::to_string(t) +
         R"(,"volume":0.8,"pan":-0.25,"chain":[)";
    for (int d = 0; d < 16; d++) {
      if (d) s += ",";
      // Both indexes go into the id, so track 3's device 2 is "d3_2" and no two devices in the
      // message share one.
      s += R"({"id":"d)" + std::to_string(t) + "_" + std::to_string(d) + R"(","kind":)" + std::to_string(d % 22) +
           R"(,"enabled":true,"params":[)";
      // The std::string around "[" makes the additions string concatenation; two bare literals
      // would not add. The row starts [0,0.375],[1,0.375].
      for (int p = 0; p < 12; p++) s += (p ? "," : "") + std::string("[") + std::to_string(p) + ",0.375]";
      s += "]}";
    }
    s += R"(],"sends":[{"id":"s","to":"bus","tap":"fader","gain":0.5}],"layers":[{"program":1,"gainDb":-3}]})";
  }
  // The bus follows the 64 tracks, so its leading comma is valid, and its id is the one that each
  // track's send names.
  s += R"(,{"id":"bus","bus":true}],"song":{"bpm":128,"tonic":2,"scale":1}})";
  return s;
}

void BM_ReadTracksMessage(benchmark::State& state) {
  std::string text = big_tracks();
  for (auto _ : state) {
    // A fresh message each pass keeps earlier results out and puts its construction and
    // destruction in the measured time.
    Msg m;
    std::string err;
    benchmark::DoNotOptimize(read_msg(text, m, err));
  }
  state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadTracksMessage)->Unit(benchmark::kMicrosecond);

void BM_HandleTracksMessage(benchmark::State& state) {
  PassEffects fx;
  // fx is declared before core, so it is destroyed after the engine that was given its address.
  EngineCore core(48000, std::make_unique<NoPluginHost>(), &fx);
  std::string text = big_tracks();
  core.on_text(text, {});
  for (auto _ : state) core.on_text(text, {});  // every instance is reused
}
BENCHMARK(BM_HandleTracksMessage)->Unit(benchmark::kMicrosecond);

// 64 sounding voices of one family, one 128-frame block per iteration.
void BM_SynthVoices(benchmark::State& state) {
  PassEffects fx;
  EngineCore core(48000, std::make_unique<NoPluginHost>(), &fx);
  uint8_t family = uint8_t(state.range(0));
  core.on_text(R"({"type":"tracks","tracks":[{"id":"a"}]})", {});
  const int voices = 64;
  core.synth_voices.resize(voices);
  for (int i = 0; i < voices; i++) {
    // The second value runs from 36 to 59 and wraps: voice 24 gets 36 again.
    SynthStart s{family, 36 + (i % 24), 100, INFINITY, 0, true, true, 0, 1.0};
    core.start_synth(s);
  }
  int64_t blocks = 0;
  for (auto _ : state) {
    core.clear_voice_buffers(128);
    core.render_synth_voices(128, 0.25);
    // 500 blocks of 128 frames are 64000 frames, about 1.33 s at 48000 Hz, so the reset comes well
    // before 2.5 s.
    if (++blocks % 500 == 0) {  // keep every voice sounding (drums end at 2.5 s)
      for (auto& v : core.synth_voices) {
        v.active = true;
        v.counter = 0;
        v.env = 1;
      }
    }
  }
  // Each iteration counts 64 * 128 = 8192 voice frames; inverting the rate gives seconds per voice
  // frame, so 2e-9 reads as 2 ns.
  state.counters["ns_per_voice_frame"] = benchmark::Counter(
      double(state.iterations()) * voices * 128, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SynthVoices)->DenseRange(0, 8)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
