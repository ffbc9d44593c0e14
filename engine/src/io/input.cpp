/*
 * Opens a recording source and joins it to a new InputRing, from which the returned reader takes
 * stereo frames at the requested rate. The source is a generated tone on its own thread, or a
 * capture stream whose callback maps channels to left and right and interpolates when the rates
 * differ. Source and reader share the ring through shared pointers. Dropping the returned handle
 * stops the source, so it must be kept while input is wanted.
 */
#include "engine/src/io/input.h"

#include <cmath>
#include <cstdio>
#include <thread>

namespace marbulon::engine::io {

namespace {

struct ToneHandle final : InputHandle {
  std::shared_ptr<std::atomic<bool>> stop;
  // Raises the flag without joining: the tone thread holds its own references to flag and ring, so
  // it can finish a last batch after the handle is gone.
  ~ToneHandle() override { stop->store(true); }
};

struct StreamHandle final : InputHandle {
  std::unique_ptr<Stream> stream;
};

// The capture callback's own state; it allocates nothing per packet.
struct CaptureState {
  std::shared_ptr<LatencyCell> latency;
  std::shared_ptr<InputRing> ring;
  uint32_t channels = 1;
  double step = 1, phase = 0;
  float prev_l = 0, prev_r = 0;
  bool resample = false;

  void packet(const float* data, size_t samples, const CaptureTimes& t) {
    // A delivery stamped before its capture leaves the previous latency in place, so no negative
    // value is stored.
    if (t.delivery >= t.capture) latency->seconds.store(t.delivery - t.capture, std::memory_order_relaxed);
    size_t frames = channels ? samples / channels : 0;
    for (size_t f = 0; f < frames; f++) {
      float l = data[f * channels];
      float r = channels > 1 ? data[f * channels + 1] : l;
      if (!resample) {
        ring->push_frame(l, r);
        continue;
      }
      // phase places the next output frame between the previous and the current input frame. From
      // 48000 to 44100 step is about 1.088, so an input frame yields one output or none; a step
      // below 1 can yield several.
      while (phase < 1.0) {
        float p = float(phase);
        ring->push_frame((l - prev_l) * p + prev_l, (r - prev_r) * p + prev_r);
        phase += step;
      }
      phase -= 1.0;
      prev_l = l;
      prev_r = r;
    }
  }
};

void input_error(const std::string& text) { std::fprintf(stderr, "marbulon-engine: input: %s\n", text.c_str()); }

void test_tone(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<InputRing> ring, double rate) {
  auto start = std::chrono::steady_clock::now();
  uint64_t k = 0;
  while (!stop->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The count comes from the time since the start, not from the sleeps, so a late wake-up is
    // made up in the next batch.
    uint64_t n = uint64_t(elapsed * rate);
    for (uint64_t i = k; i < n; i++) {
      double t = double(i) / rate;
      float v = 0.0f;
      if (t - std::trunc(t) < 0.2) v = float(std::sin(t * 660.0 * 2.0 * M_PI)) * 0.5f;
      ring->push_frame(v, v);
    }
    if (n > k) k = n;
  }
}

}  // namespace

base::Result<OpenedInput> open_input(AudioLayer& layer, const std::string& device, double rate,
                                     uint32_t buffer_frames, bool test) {
  // One second of stereo: a rate of 48000 gives 96000 samples, and the doubling keeps the capacity
  // even.
  auto ring = std::make_shared<InputRing>(2 * size_t(std::trunc(rate > 0 ? rate : 0)));
  auto latency = std::make_shared<LatencyCell>();
  auto reader = std::make_unique<InputReader>();
  reader->ring = ring;
  reader->latency = latency;

  if (test && (device.empty() || device == "test")) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread(test_tone, stop, ring, rate).detach();
    auto h = std::make_unique<ToneHandle>();
    h->stop = stop;
    reader->channels = 1;
    return OpenedInput{std::move(h), "Test tone", std::move(reader), 1, rate};
  }

  std::optional<Device> dev;
  if (!device.empty()) {
    if (auto list = layer.input_devices()) {
      for (auto& d : *list)
        if (d.name && *d.name == device) {
          dev = d;
          break;
        }
    }
  }
  // An unlisted name or a failed listing also falls back to the default input.
  if (!dev) dev = layer.default_input();
  if (!dev) return base::Fail("no audio input device");
  std::string name = dev->name.value_or("");

  std::optional<RangeConfig> chosen;
  for (auto& c : layer.capture_configs(*dev)) {
    if (c.format != SampleFormat::F32 || c.min_rate > rate || rate > c.max_rate) continue;
    // The first fitting range stands unless a later one has exactly two channels: mono then stereo
    // picks stereo, six channels alone stays six.
    if (!chosen || (c.channels == 2 && chosen->channels != 2)) chosen = c;
  }
  StreamConfig cfg;
  if (chosen) {
    cfg = StreamConfig{chosen->channels, double(uint32_t(std::trunc(rate))), SampleFormat::F32};
  } else {
    // With no F32 range covering the rate, the device's default is used and packet() converts if
    // its rate differs.
    auto d = layer.default_input_config(*dev);
    if (!d) return base::Fail(d.error().message());
    if (d->format != SampleFormat::F32)
      return base::Fail(name + " delivers " + format_name(d->format) + " samples; only f32 is supported so far");
    cfg = *d;
  }
  auto state = std::make_shared<CaptureState>();
  state->latency = latency;
  state->ring = ring;
  state->channels = cfg.channels;
  state->step = cfg.rate / rate;
  state->resample = std::fabs(cfg.rate - rate) > 0.5;
  auto stream = layer.build_input(
      *dev, cfg, buffer_frames,
      [state](const float* data, size_t samples, const CaptureTimes& t) { state->packet(data, samples, t); },
      input_error);
  if (!stream) return base::Fail(name + ": " + stream.error().message());
  if (auto st = (*stream)->start(); !st) return base::Fail(name + ": " + st.error().message());
  auto h = std::make_unique<StreamHandle>();
  h->stream = std::move(*stream);
  uint32_t ch = std::min<uint32_t>(cfg.channels, 2);
  reader->channels = ch;
  return OpenedInput{std::move(h), name, std::move(reader), ch, cfg.rate};
}

}  // namespace marbulon::engine::io
