/*
 * Checks open_input against a fake audio layer: which device and configuration it picks, how
 * packets become stereo frames, which errors it returns, and how the test tone sounds and stops.
 * The capture tests call the fake's stored callback by hand and then drain the ring on the same
 * thread, so their results need no waiting. The tone test uses the real thread and clock, and
 * therefore polls and sleeps.
 */
#include "engine/src/io/input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "engine/src/io/fake_audio_for_test.h"

namespace marbulon::engine::io {
namespace {

using testing::FakeDevice;
using testing::FakeLayer;

FakeDevice mic(const char* name, std::vector<RangeConfig> configs) {
  FakeDevice d;
  d.name = name;
  d.output = false;
  d.input = true;
  d.capture = std::move(configs);
  return d;
}

// Reads single frames until less than a left-right pair is left, which keeps within the limit
// read_frames sets.
std::vector<std::pair<float, float>> drain(InputReader& r) {
  std::vector<std::pair<float, float>> out;
  while (r.ring->available() >= 2) {
    float l, rr;
    r.ring->read_frames(&l, &rr, 1);
    out.push_back({l, rr});
  }
  return out;
}

TEST(Input, ConfigChoiceAndChannelMapping) {
  FakeLayer l;
  l.devices = {mic("Mono", {{1, 8000, 96000, SampleFormat::F32}}),
               mic("Six", {{6, 48000, 48000, SampleFormat::F32}}),
               mic("Both", {{1, 44100, 48000, SampleFormat::F32}, {2, 44100, 48000, SampleFormat::F32}})};
  l.default_in = 0;
  struct Case {
    const char* device;
    uint32_t stream_ch, ch;
    // An unknown name and an empty one both end at the default input, Mono.
    std::string name;
  } cases[] = {{"Mono", 1, 1, "Mono"}, {"Six", 6, 2, "Six"}, {"Both", 2, 2, "Both"}, {"nothing", 1, 1, "Mono"}, {"", 1, 1, "Mono"}};
  for (auto& c : cases) {
    auto o = open_input(l, c.device, 48000, 128, false);
    ASSERT_TRUE(o) << c.device << ": " << o.error().message();
    EXPECT_EQ(o->name, c.name);
    EXPECT_EQ(o->channels, c.ch);
    EXPECT_EQ(o->reader->channels, c.ch);
    EXPECT_EQ(l.built.channels, c.stream_ch);
    EXPECT_EQ(o->device_rate, 48000);
    EXPECT_EQ(o->reader->ring->capacity(), 96000u);
    EXPECT_TRUE(l.started);
    // Two frames numbered from 1: with six channels the second frame starts at 7, so left is 7 and
    // right is 8; with one channel both sides are 2.
    std::vector<float> pkt(c.stream_ch * 2);
    for (size_t i = 0; i < pkt.size(); i++) pkt[i] = float(i + 1);
    l.in_fn(pkt.data(), pkt.size(), CaptureTimes{1.0, 1.25});
    auto got = drain(*o->reader);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].first, float(c.stream_ch + 1));
    EXPECT_EQ(got[1].second, c.stream_ch > 1 ? float(c.stream_ch + 2) : float(c.stream_ch + 1));
    EXPECT_EQ(o->reader->latency->seconds.load(), 0.25);
  }
  EXPECT_EQ(l.live_streams, 0) << "each handle closes its stream";
}

TEST(Input, Refusals) {
  FakeLayer l;
  auto none = open_input(l, "", 48000, 128, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no audio input device");

  // Neither its ranges nor its default is F32, so the search finds nothing and the default's
  // format is refused.
  FakeDevice i16 = mic("Old", {{2, 8000, 96000, SampleFormat::I16}});
  i16.in_config = StreamConfig{2, 48000, SampleFormat::I16};
  FakeDevice broken = mic("Broken", {{2, 8000, 96000, SampleFormat::F32}});
  broken.build_error = "The requested stream configuration is not supported by the device.";
  FakeDevice gone = mic("Gone", {});
  l.devices = {i16, broken, gone};
  auto a = open_input(l, "Old", 48000, 128, false);
  EXPECT_EQ(a.error().message(), "Old delivers I16 samples; only f32 is supported so far");
  auto b = open_input(l, "Broken", 48000, 128, false);
  EXPECT_EQ(b.error().message(), "Broken: The requested stream configuration is not supported by the device.");
  // With no capture ranges the default configuration is asked for, and its error comes back
  // without the device name in front.
  auto c = open_input(l, "Gone", 48000, 128, false);
  EXPECT_EQ(c.error().message(), "The requested device is no longer available.");
}

TEST(Input, A48kDeviceFeedsA44kOutputByInterpolation) {
  FakeLayer l;
  FakeDevice d = mic("Only48", {{2, 48000, 48000, SampleFormat::F32}});
  // 44100 lies outside the only range, so this default is what gets opened, and the callback has
  // to resample.
  d.in_config = StreamConfig{2, 48000, SampleFormat::F32};
  l.devices = {d};
  auto o = open_input(l, "Only48", 44100, 128, false);
  ASSERT_TRUE(o);
  EXPECT_EQ(l.built.rate, 48000);
  EXPECT_EQ(o->device_rate, 48000);
  // 4800 frames at 48000 last a tenth of a second, which is 4410 frames at 44100; the tolerance of
  // one allows for where the phase ends.
  std::vector<float> pkt(2 * 4800, 1.0f);
  l.in_fn(pkt.data(), pkt.size(), {});
  auto got = drain(*o->reader);
  EXPECT_NEAR(double(got.size()), 4410, 1);
  EXPECT_EQ(got[0].first, 0.0f) << "the first frame interpolates from silence";
  EXPECT_EQ(got.back().first, 1.0f);
}

TEST(Input, TheTestToneBeepsAt660HzForAFifthOfEachSecond) {
  FakeLayer l;
  auto o = open_input(l, "test", 48000, 128, true);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->name, "Test tone");
  EXPECT_EQ(o->channels, 1u);
  EXPECT_EQ(o->device_rate, 48000);
  while (o->reader->ring->available() < 2 * 12000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // 12000 frames are a quarter of a second: the 9600 of the beep and 2400 of the silence after it.
  std::vector<float> L(12000), R(12000);
  o->reader->ring->read_frames(L.data(), R.data(), 12000);
  EXPECT_EQ(L, R);
  // 9599 is the last sample of the beep, as 9600 / 48000 is exactly 0.2. Exact equality holds
  // because the expected value repeats the tone's own arithmetic.
  for (int i : {1, 100, 9599}) {
    double t = i / 48000.0;
    EXPECT_EQ(L[size_t(i)], float(std::sin(t * 660.0 * 2.0 * M_PI)) * 0.5f) << i;
  }
  for (int i = 9600; i < 12000; i++) ASSERT_EQ(L[size_t(i)], 0.0f) << i;
  auto ring = o->reader->ring;
  o->handle.reset();  // the stop flag ends the thread
  // The tone thread checks the flag about every 3 ms, so this pause lets it push its last batch
  // before the fill is compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  uint64_t before = ring->available();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(ring->available(), before);
  // Without the test flag "test" names a device like any other.
  EXPECT_FALSE(open_input(l, "test", 48000, 128, false));
}

}  // namespace
}  // namespace marbulon::engine::io
