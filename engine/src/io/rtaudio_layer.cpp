// The audio layer over RtAudio. RtAudio opens one stream per object, so
// each stream owns an RtAudio of its own. It has no playback or capture
// timestamps: the playback instant is the callback instant plus the
// stream's latency, and capture latency is that latency alone.
#include <dlfcn.h>
#include <sys/stat.h>

#include <RtAudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "engine/src/io/audio.h"

namespace marbulon::engine::io {

const char* format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "?";
}

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

namespace {

void quiet_jack(const char*) {}
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

// libjack and libasound print to standard error on their own (a missing
// JACK server, a missing sound card); route that to nothing.
void silence_libraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    using JackFn = void (*)(void (*)(const char*));
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
      if (auto f = reinterpret_cast<JackFn>(dlsym(RTLD_DEFAULT, name))) f(quiet_jack);
    }
    using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
    using AlsaSet = int (*)(AlsaHandler);
    if (auto f = reinterpret_cast<AlsaSet>(dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler"))) f(quiet_alsa);
  });
}

bool pulse_may_run() {
  if (const char* s = std::getenv("PULSE_SERVER"); s && *s) return true;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (!run || !*run) return false;
  struct stat st;
  return ::stat((std::string(run) + "/pulse/native").c_str(), &st) == 0;
}

// The first interface that has devices: JACK when a server runs, then ALSA,
// then PulseAudio. Asked one by one, so no interface is probed (and no
// warning printed) before its own warnings are switched off.
RtAudio::Api pick_api() {
  static const RtAudio::Api order[] = {RtAudio::UNIX_JACK, RtAudio::LINUX_ALSA, RtAudio::LINUX_PULSE};
  std::vector<RtAudio::Api> compiled;
  RtAudio::getCompiledApi(compiled);
  for (auto api : order) {
    if (std::find(compiled.begin(), compiled.end(), api) == compiled.end()) continue;
    // RtAudio's PulseAudio probe prints to standard error when no server
    // answers; ask it only when one may be there.
    if (api == RtAudio::LINUX_PULSE && !pulse_may_run()) continue;
    try {
      RtAudio probe(api);
      probe.showWarnings(false);
      if (probe.getDeviceCount() > 0) return api;
    } catch (...) {
    }
  }
  return RtAudio::LINUX_ALSA;  // no device anywhere: an interface with none
}

std::unique_ptr<RtAudio> make_rt() {
  silence_libraries();
  static const RtAudio::Api api = pick_api();
  auto rt = std::make_unique<RtAudio>(api);
  rt->showWarnings(false);
  return rt;
}

// RtAudio's error callback carries no context; one slot per stream kind.
std::atomic<ErrorFn> g_output_error{nullptr}, g_input_error{nullptr};
void on_output_error(RtAudioError::Type type, const std::string& text) {
  if (type == RtAudioError::WARNING || type == RtAudioError::DEBUG_WARNING) return;
  if (auto f = g_output_error.load()) f(text);
}
void on_input_error(RtAudioError::Type type, const std::string& text) {
  if (type == RtAudioError::WARNING || type == RtAudioError::DEBUG_WARNING) return;
  if (auto f = g_input_error.load()) f(text);
}

struct RtStream final : Stream {
  std::unique_ptr<RtAudio> rt;
  OutputFn out;
  CaptureFn in;
  uint32_t channels = 2;
  double rate = 48000;
  std::atomic<double> latency_s{0};

  ~RtStream() override {
    try {
      if (rt->isStreamRunning()) rt->stopStream();
      if (rt->isStreamOpen()) rt->closeStream();
    } catch (...) {
    }
  }
  base::Status start() override {
    try {
      rt->startStream();
      latency_s.store(double(rt->getStreamLatency()) / rate);
    } catch (const std::exception& e) {
      return base::Fail(e.what());
    }
    return {};
  }
  static int callback(void* out_buf, void* in_buf, unsigned frames, double, RtAudioStreamStatus, void* user) {
    auto* s = static_cast<RtStream*>(user);
    double now = monotonic_seconds();
    double lat = s->latency_s.load(std::memory_order_relaxed);
    if (s->out) s->out(static_cast<float*>(out_buf), size_t(frames) * s->channels, OutputTimes{now, now + lat});
    if (s->in) s->in(static_cast<const float*>(in_buf), size_t(frames) * s->channels, CaptureTimes{now - lat, now});
    return 0;
  }
};

class RtLayer final : public AudioLayer {
 public:
  RtLayer() : rt_(make_rt()) {}

  std::string api_name() override { return RtAudio::getApiDisplayName(rt_->getCurrentApi()); }

  std::optional<Device> default_output() override { return pick_default(true); }
  std::optional<Device> default_input() override { return pick_default(false); }

  base::Result<std::vector<Device>> output_devices() override { return list(true); }
  base::Result<std::vector<Device>> input_devices() override { return list(false); }

  base::Result<StreamConfig> default_output_config(const Device& d) override { return default_config(d, true); }
  base::Result<StreamConfig> default_input_config(const Device& d) override { return default_config(d, false); }

  std::optional<std::pair<uint32_t, uint32_t>> buffer_range(const Device&) override { return std::nullopt; }

  std::vector<RangeConfig> capture_configs(const Device& d) override {
    auto info = probe(d.id);
    if (!info || info->inputChannels == 0 || info->sampleRates.empty()) return {};
    auto [lo, hi] = std::minmax_element(info->sampleRates.begin(), info->sampleRates.end());
    // RtAudio converts every native format to float for us.
    return {RangeConfig{info->inputChannels, double(*lo), double(*hi), SampleFormat::F32}};
  }

  base::Result<std::unique_ptr<Stream>> build_output(const Device& d, const StreamConfig& c, uint32_t buffer,
                                                     OutputFn data, ErrorFn error) override {
    g_output_error.store(error);
    return build(d, c, buffer, std::move(data), nullptr);
  }
  base::Result<std::unique_ptr<Stream>> build_input(const Device& d, const StreamConfig& c, uint32_t buffer,
                                                    CaptureFn data, ErrorFn error) override {
    g_input_error.store(error);
    return build(d, c, buffer, nullptr, std::move(data));
  }

 private:
  // RtAudio's JACK interface opens a client of the server for every count
  // and every device it describes, each a round trip that a loaded server
  // answers slowly: the list is read once and kept for a second, so that
  // choosing the devices and their settings as the engine starts reads it
  // once, not a dozen times.
  struct Devices {
    std::chrono::steady_clock::time_point read;
    std::vector<std::optional<RtAudio::DeviceInfo>> info;
    uint32_t default_out = 0, default_in = 0;
    std::string error;  // the interface could not be asked
  };
  const Devices& devices() {
    auto now = std::chrono::steady_clock::now();
    if (devices_ && now - devices_->read < std::chrono::seconds(1)) return *devices_;
    Devices d;
    try {
      // The defaults come from the descriptions: RtAudio's own default
      // query describes every device again.
      bool out_found = false, in_found = false;
      unsigned n = rt_->getDeviceCount();
      for (unsigned i = 0; i < n; i++) {
        try {
          auto info = rt_->getDeviceInfo(i);
          if (!info.probed) {
            d.info.emplace_back();
            continue;
          }
          if (info.isDefaultOutput && !out_found) d.default_out = i, out_found = true;
          if (info.isDefaultInput && !in_found) d.default_in = i, in_found = true;
          d.info.emplace_back(std::move(info));
        } catch (...) {
          d.info.emplace_back();
        }
      }
    } catch (const std::exception& e) {
      d.error = e.what();
    } catch (...) {
      d.error = "the audio interface could not be asked for its devices";
    }
    d.read = std::chrono::steady_clock::now();
    devices_ = std::move(d);
    return *devices_;
  }
  std::optional<RtAudio::DeviceInfo> probe(uint32_t id) {
    std::lock_guard lock(mu_);
    const Devices& d = devices();
    if (id >= d.info.size()) return std::nullopt;
    return d.info[id];
  }
  std::optional<Device> pick_default(bool output) {
    std::lock_guard lock(mu_);
    const Devices& d = devices();
    if (d.info.empty()) return std::nullopt;
    auto fits = [&](uint32_t i) {
      return i < d.info.size() && d.info[i] && (output ? d.info[i]->outputChannels : d.info[i]->inputChannels) > 0;
    };
    uint32_t id = output ? d.default_out : d.default_in;
    if (fits(id)) return Device{id, d.info[id]->name};
    // The default may be the other direction's device; take the first that fits.
    for (uint32_t i = 0; i < d.info.size(); i++)
      if (fits(i)) return Device{i, d.info[i]->name};
    return std::nullopt;
  }
  base::Result<std::vector<Device>> list(bool output) {
    std::lock_guard lock(mu_);
    const Devices& d = devices();
    if (!d.error.empty()) return base::Fail(d.error);
    std::vector<Device> out;
    for (uint32_t i = 0; i < d.info.size(); i++) {
      if (!d.info[i] || (output ? d.info[i]->outputChannels : d.info[i]->inputChannels) == 0) continue;
      out.push_back(Device{i, d.info[i]->name});
    }
    return out;
  }
  base::Result<StreamConfig> default_config(const Device& d, bool output) {
    auto info = probe(d.id);
    if (!info) return base::Fail("The requested device is no longer available.");
    unsigned ch = output ? info->outputChannels : info->inputChannels;
    if (ch == 0) return base::Fail("The requested stream type is not supported by the device.");
    unsigned rate = info->preferredSampleRate;
    if (!rate && !info->sampleRates.empty()) rate = info->sampleRates.back();
    if (!rate) rate = 48000;
    return StreamConfig{std::min(ch, 2u), double(rate), SampleFormat::F32};
  }
  base::Result<std::unique_ptr<Stream>> build(const Device& d, const StreamConfig& c, uint32_t buffer, OutputFn out,
                                              CaptureFn in) {
    auto s = std::make_unique<RtStream>();
    s->rt = make_rt();
    s->out = std::move(out);
    s->in = std::move(in);
    s->channels = c.channels;
    s->rate = c.rate;
    RtAudio::StreamParameters p;
    p.deviceId = d.id;
    p.nChannels = c.channels;
    RtAudio::StreamOptions opts;
    opts.streamName = s->in ? "marbulon-engine-input" : "marbulon-engine";
    opts.flags = RTAUDIO_SCHEDULE_REALTIME;
    unsigned frames = buffer;
    try {
      s->rt->openStream(s->out ? &p : nullptr, s->in ? &p : nullptr, RTAUDIO_FLOAT32, unsigned(c.rate), &frames,
                        &RtStream::callback, s.get(), &opts, s->out ? on_output_error : on_input_error);
    } catch (const std::exception& e) {
      return base::Fail(e.what());
    }
    return std::unique_ptr<Stream>(std::move(s));
  }

  std::unique_ptr<RtAudio> rt_;
  std::mutex mu_;
  std::optional<Devices> devices_;
};

}  // namespace

std::unique_ptr<AudioLayer> system_audio() { return std::make_unique<RtLayer>(); }

}  // namespace marbulon::engine::io
