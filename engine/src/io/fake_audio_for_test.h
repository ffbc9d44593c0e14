// A scripted audio layer: devices, configurations and refusals as a test
// sets them; streams whose callbacks the test calls itself.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "engine/src/io/audio.h"

namespace marbulon::engine::io::testing {

// One scripted device. Its position in FakeLayer::devices becomes its id, so reordering the list
// changes which device an id means.
struct FakeDevice {
  std::optional<std::string> name;
  bool output = true, input = false;
  std::optional<StreamConfig> out_config, in_config;  // absent: the query fails
  std::string config_error = "The requested device is no longer available.";
  std::vector<RangeConfig> capture;
  std::optional<std::pair<uint32_t, uint32_t>> buffers;
  // build_error refuses the stream when it is built; start_error lets the build succeed and fails
  // start() instead.
  std::string build_error, start_error;  // non-empty: refused
};

// Answers queries from the public fields and records what was last built. A test fills `devices`,
// builds a stream, then calls out_fn or in_fn itself, as no thread runs here. The layer must
// outlive its streams, which write back to it.
class FakeLayer final : public AudioLayer {
  template <class T>
  using Result = base::Result<T>;

 public:
  std::vector<FakeDevice> devices;
  // Indices into `devices`; a negative or too large one means there is no default.
  int default_out = -1, default_in = -1;
  std::string list_error;
  // What the last build was asked for, and its callbacks.
  StreamConfig built;
  uint32_t built_buffer = 0;
  OutputFn out_fn;
  CaptureFn in_fn;
  bool started = false;
  // Streams built and not yet dropped, so a test can check that its subject let go of them.
  int live_streams = 0;

  std::string api_name() override { return "FakeAPI"; }
  std::optional<Device> default_output() override { return pick(default_out); }
  std::optional<Device> default_input() override { return pick(default_in); }
  Result<std::vector<Device>> output_devices() override { return list(true); }
  Result<std::vector<Device>> input_devices() override { return list(false); }
  Result<StreamConfig> default_output_config(const Device& d) override {
    // An id outside the list throws from at() rather than returning a failed Result.
    auto& f = devices.at(d.id);
    if (!f.out_config) return base::Fail(f.config_error);
    return *f.out_config;
  }
  Result<StreamConfig> default_input_config(const Device& d) override {
    auto& f = devices.at(d.id);
    if (!f.in_config) return base::Fail(f.config_error);
    return *f.in_config;
  }
  std::optional<std::pair<uint32_t, uint32_t>> buffer_range(const Device& d) override { return devices.at(d.id).buffers; }
  std::vector<RangeConfig> capture_configs(const Device& d) override { return devices.at(d.id).capture; }
  Result<std::unique_ptr<Stream>> build_output(const Device& d, const StreamConfig& c, uint32_t b, OutputFn fn,
                                               ErrorFn) override {
    // Stored before build() can refuse, so even a failed build replaces the previous callback. The
    // error callback is not kept.
    out_fn = std::move(fn);
    return build(d, c, b);
  }
  Result<std::unique_ptr<Stream>> build_input(const Device& d, const StreamConfig& c, uint32_t b, CaptureFn fn,
                                              ErrorFn) override {
    in_fn = std::move(fn);
    return build(d, c, b);
  }

 private:
  // Reports its life to the layer: building counts it, dropping it uncounts it and clears
  // `started`.
  struct FakeStream final : Stream {
    FakeLayer* layer;
    std::string start_error;
    // The error text is the stream's own copy, so editing the device after the build does not
    // change how start() ends.
    explicit FakeStream(FakeLayer* l, std::string e) : layer(l), start_error(std::move(e)) { layer->live_streams++; }
    ~FakeStream() override {
      layer->live_streams--;
      layer->started = false;
    }
    base::Status start() override {
      if (!start_error.empty()) return base::Fail(start_error);
      layer->started = true;
      return {};
    }
  };
  Result<std::unique_ptr<Stream>> build(const Device& d, const StreamConfig& c, uint32_t b) {
    auto& f = devices.at(d.id);
    // Refusal comes before the record, so `built` and `built_buffer` still describe the last build
    // that succeeded.
    if (!f.build_error.empty()) return base::Fail(f.build_error);
    built = c;
    built_buffer = b;
    return std::unique_ptr<Stream>(new FakeStream(this, f.start_error));
  }
  // With two devices, 1 gives the second with id 1, while -1 and 2 give nothing.
  std::optional<Device> pick(int i) {
    if (i < 0 || size_t(i) >= devices.size()) return std::nullopt;
    return Device{uint32_t(i), devices[size_t(i)].name};
  }
  Result<std::vector<Device>> list(bool output) {
    if (!list_error.empty()) return base::Fail(list_error);
    std::vector<Device> out;
    // Ids are positions in the full list, not in the filtered one: if only devices 0 and 2 take
    // input, the result holds ids 0 and 2, which the other queries can look up directly.
    for (size_t i = 0; i < devices.size(); i++)
      if (output ? devices[i].output : devices[i].input) out.push_back(Device{uint32_t(i), devices[i].name});
    return out;
  }
};

}  // namespace marbulon::engine::io::testing
