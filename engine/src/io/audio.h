// The audio device layer marbulon-engine talks to: devices, their default
// and supported configurations, and streams with a data callback and an
// error callback. The production layer sits over RtAudio (ALSA, PulseAudio
// or JACK here); tests drive the callbacks through a fake.
//
// Threads: devices are listed and streams built on the caller's thread; a
// stream's data callback runs on the layer's own real-time thread and its
// error callback on whichever thread meets the error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace marbulon::engine::io {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };
const char* format_name(SampleFormat f);

struct Device {
  uint32_t id = 0;
  std::optional<std::string> name;  // empty when the layer cannot tell
};

struct StreamConfig {
  uint32_t channels = 2;
  double rate = 48000;
  SampleFormat format = SampleFormat::F32;
};

// One supported capture configuration: a channel count, a rate range, a format.
struct RangeConfig {
  uint32_t channels = 2;
  double min_rate = 0, max_rate = 0;
  SampleFormat format = SampleFormat::F32;
};

// Two instants of the layer's monotonic clock, in seconds.
struct OutputTimes {
  double callback = 0;
  double playback = 0;
};
struct CaptureTimes {
  double capture = 0;
  double delivery = 0;
};

// Per buffer on the layer's thread: interleaved samples, their count.
using OutputFn = std::function<void(float* data, size_t samples, const OutputTimes& t)>;
using CaptureFn = std::function<void(const float* data, size_t samples, const CaptureTimes& t)>;
using ErrorFn = void (*)(const std::string& text);

// A built stream; dropping it stops it.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual base::Status start() = 0;
};

class AudioLayer {
 public:
  virtual ~AudioLayer() = default;
  // The platform interface's display name ("JACK", "ALSA", ...).
  virtual std::string api_name() = 0;
  virtual std::optional<Device> default_output() = 0;
  virtual base::Result<std::vector<Device>> output_devices() = 0;
  virtual base::Result<StreamConfig> default_output_config(const Device& d) = 0;
  // The supported buffer range in frames, when the layer knows it.
  virtual std::optional<std::pair<uint32_t, uint32_t>> buffer_range(const Device& d) = 0;
  virtual base::Result<std::unique_ptr<Stream>> build_output(const Device& d, const StreamConfig& c,
                                                             uint32_t buffer_frames, OutputFn data,
                                                             ErrorFn error) = 0;

  virtual std::optional<Device> default_input() = 0;
  // Capture endpoints with at least one input configuration, in order.
  virtual base::Result<std::vector<Device>> input_devices() = 0;
  virtual std::vector<RangeConfig> capture_configs(const Device& d) = 0;
  virtual base::Result<StreamConfig> default_input_config(const Device& d) = 0;
  virtual base::Result<std::unique_ptr<Stream>> build_input(const Device& d, const StreamConfig& c,
                                                            uint32_t buffer_frames, CaptureFn data,
                                                            ErrorFn error) = 0;
};

// The machine's layer. Its libraries' own console chatter is silenced, so
// standard error carries only the program's lines.
std::unique_ptr<AudioLayer> system_audio();

// Seconds on the monotonic clock the layers use.
double monotonic_seconds();

}  // namespace marbulon::engine::io
