// marbulon-engine's developer tools. Results go to standard output; an
// error comes back for the entry to print.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dsp/effect.h"

#include "engine/src/io/audio.h"
#include "engine/src/native/cli.h"

namespace marbulon::engine::probe {

// Feeds a file of engine messages to a device-less 48 kHz core and renders
// `seconds` of it as fast as it goes.
base::Status render_command(const native::Words& words);
base::Status run_render(const std::string& path, double seconds);

// Lists the layer's output devices with their default formats.
base::Status devices_command(const native::Words& words);
base::Status list_devices(io::AudioLayer& layer, std::string& out);

// A fixed, half-away-from-zero rounding for report figures.
std::string fixed(double v, int decimals);
// Pads to a width in characters (not bytes: the reports hold × – µ · →).
std::string pad_right(const std::string& s, size_t width);
std::string pad_left(const std::string& s, size_t width);

// Where a tool's report lines go; standard output outside the tests.
using Print = std::function<void(const std::string&)>;
void print_stdout(const std::string& text);

// bench: each device kind natively and inside the effects module at
// `path`, over the same noise. block is clamped to 16..4096 frames.
base::Status bench_command(const native::Words& words);
base::Status run_bench(double seconds, uint64_t block, const std::string& path, const Print& print);
uint32_t bench_block(uint64_t block);
// seconds × 48000 frames, rounded down to whole blocks.
uint64_t bench_frames(double seconds, uint32_t block);
// `frames` values of the benchmark's noise after skipping `skip`.
std::vector<float> bench_noise(uint64_t frames, uint64_t skip);

// play: the figures the callback leaves for the report; all atomic, so the
// callback never waits.
struct PlayStats {
  std::atomic<uint64_t> callbacks{0}, total_ns{0}, worst_ns{0};
  std::atomic<uint64_t> fewest{std::numeric_limits<uint64_t>::max()}, most{0};
  std::atomic<uint64_t> late{0};
  std::atomic<uint64_t> latency_us{0};  // 0 until the device reports one
};

// Seconds on a monotonic clock; tests pass their own.
using Clock = double (*)();

// Everything the callback owns, made before the stream so that the callback
// allocates nothing.
struct PlayState {
  struct Voice {
    float phase = 0, frequency = 0, amplitude = 0;
  };
  PlayState(uint64_t chains, float rate, bool silent, std::shared_ptr<PlayStats> stats, Clock clock);
  std::array<float, dsp::kMaxBlock> in_l{}, in_r{}, mix_l{}, mix_r{};
  dsp::Table table;
  std::vector<uint32_t> handles;  // six per chain, in chain order
  uint32_t channels = 2;
  bool started = false;
  double previous_start = 0;
  uint64_t counter = 0;
  std::array<Voice, 6> voices{};
  size_t next_voice = 0;
  float rate;
  float gain;
  bool silent;
  std::shared_ptr<PlayStats> stats;
  Clock clock;
};

struct PlayOptions {
  uint32_t buffer = 128;
  uint64_t chains = 1;  // 0 still runs one
  bool silent = false;
  Clock clock = io::monotonic_seconds;
};

base::Status play_command(const native::Words& words);
// Refuses what cannot be slept for: negative, not a number, or past a day.
base::Status check_play_seconds(double seconds);
// Sets up the stream, prints the banner, starts it, calls wait, drops the
// stream and prints the report.
base::Status run_play(io::AudioLayer& layer, const PlayOptions& o, const Print& print,
                      const std::function<void()>& wait);
void play_callback(PlayState& s, float* out, size_t samples, const io::OutputTimes& t);
std::string play_report(const PlayStats& st, double rate);

}  // namespace marbulon::engine::probe
