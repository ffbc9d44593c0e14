// The output stream's data callback: the one owner of the engine core.
// Each call applies every queued command, renders the device buffer in
// blocks of at most 128 frames (feeding the recorded input, if any), and
// hands the core's events and finished capture chunks to the event queue.
//
// Threads: output_callback runs on the audio layer's output thread, one
// call at a time. It never waits or locks. It allocates only where an item
// brings or retires objects (Reset, Modules, PluginAdd/Remove, Recycle),
// where event text is written, and where the event queue links a node.
// Queueing rings the session's doorbell when the session sleeps: one
// non-blocking write to an eventfd, at most once per callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/src/io/input_ring.h"
#include "engine/src/lib/core.h"
#include "engine/src/native/link.h"

namespace marbulon::engine::native {

inline constexpr uint32_t kBlock = 128;
inline constexpr uint32_t kBounceStep = 4;
inline constexpr double kRenderAheadMs = 15.0;

// Makes the plug-in host of a new engine core (a module host in serve).
using HostFactory = std::function<std::unique_ptr<PluginHost>()>;

struct OutputState {
  std::unique_ptr<EngineCore> core;
  CmdReceiver commands;
  UiSender ui;
  std::unique_ptr<io::InputReader> input;
  std::shared_ptr<std::atomic<double>> latency_cell;  // output latency, seconds
  double rate = 48000;
  uint32_t channels = 2;
  uint64_t frames_since_report = 0;
  bool silent = false;
  HostFactory make_host;
  BuiltinEffects* fx = nullptr;
};

// A new engine core at the state's rate with a fresh host.
std::unique_ptr<EngineCore> new_core(OutputState& s);

// buffer holds samples interleaved over s.channels; callback and playback
// are the layer's monotonic instants for this buffer.
void output_callback(OutputState& s, float* buffer, size_t samples, double callback_time, double playback_time);

// Seconds since 1970 on the system clock, 0 before 1970.
double wall_clock();

// One queued command, applied between blocks (exposed for the tests).
void apply_command(OutputState& s, AudioCmd& c);

}  // namespace marbulon::engine::native
