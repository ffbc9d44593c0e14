#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "dsp/effect.h"
#include "dsp/testkit.h"

namespace marbulon::dsp {
namespace {

using testkit::Stereo;

// Destroys every live instance so each test starts with an empty table.
void clear_table() {
  ModuleState& s = ensure_state();
  for (uint32_t h = 0; h < s.instance_count; ++h) destroy(h);
}

TEST(Module, CreateRefusesUnknownAndUnbuiltKinds) {
  clear_table();
  EXPECT_EQ(create(22, 48000), kNoHandle);
  EXPECT_EQ(create(0xFFFFFFFFu, 48000), kNoHandle);
  ModuleState& st = ensure_state();
  for (uint32_t h = 0; h < st.instance_count; ++h) EXPECT_FALSE(st.instances[h].live());
}

TEST(Module, HandlesReuseTheLowestFreeSlot) {
  clear_table();
  uint32_t a = create(0, 48000), b = create(2, 48000);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 1u);
  destroy(0);
  destroy(5);  // out of range: nothing happens
  EXPECT_EQ(create(9, 48000), 0u);
  EXPECT_EQ(create(9, 48000), 2u);
  // The table grows past its first allocation and keeps earlier slots.
  std::set<uint32_t> seen;
  for (int i = 0; i < 20; ++i) seen.insert(create(10, 48000));
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_NE(live_slot(1), nullptr);
  EXPECT_EQ(live_slot(1)->kind, 2u);
  clear_table();
  EXPECT_EQ(live_slot(1), nullptr);
}

TEST(Module, FreeOrUnknownHandlesAreIgnored) {
  clear_table();
  float* io = io_ptr();
  for (uint32_t i = 0; i < 2 * kMaxBlock; ++i) io[i] = 0.25f;
  process(3, 128);
  set_param(3, 0, 1.0f);
  set_enabled(3, 0);
  reset(3);
  EXPECT_EQ(meter(3, 0), 0.0f);
  for (uint32_t i = 0; i < 2 * kMaxBlock; ++i) ASSERT_EQ(io[i], 0.25f);
  EXPECT_EQ(max_block(), 4096u);
  EXPECT_EQ(io_ptr(), io);  // never moves
}

TEST(Module, RateIsClampedAndTempoAndKeyAreStored) {
  clear_table();
  set_tempo(5);
  EXPECT_EQ(ensure_state().tempo, 20.0f);
  set_tempo(2000);
  EXPECT_EQ(ensure_state().tempo, 999.0f);
  set_key(14, 12);
  EXPECT_EQ(ensure_state().tonic, 2u);
  EXPECT_EQ(ensure_state().scale, 10u);
  set_key(0, 0);

  // A limiter made at 1000 Hz runs at 8000 Hz: its latency is 24 − 1 frames.
  set_tempo(120);
  uint32_t h = create(9, 1000);
  float* io = io_ptr();
  std::fill(io, io + 2 * kMaxBlock, 0.0f);
  io[0] = io[kMaxBlock] = 0.5f;
  process(h, 64);
  int at = -1;
  for (int i = 0; i < 64; ++i)
    if (io[i] != 0.0f && at < 0) at = i;
  EXPECT_EQ(at, 23);
  destroy(h);
}

TEST(Module, NewInstanceUsesTheCurrentTempo) {
  clear_table();
  set_tempo(60);
  // Delay synced to 1/4: one beat at 60 bpm is 8000 frames at 8 kHz.
  uint32_t h = create(4, 8000);
  set_param(h, 1, 4);     // sync 1/4
  set_param(h, 6, 1.0f);  // fully wet
  set_param(h, 2, 0.0f);  // no feedback
  reset(h);
  Stereo s = testkit::impulse(12000);
  testkit::NativeHost host;
  host.run(h, s, 4096);
  size_t at = std::max_element(s.l.begin(), s.l.end()) - s.l.begin();
  EXPECT_EQ(at, 8000u);
  set_tempo(120);
  destroy(h);
}

TEST(Module, NonFiniteAndOutOfListParametersChangeNothing) {
  clear_table();
  testkit::NativeHost host;
  uint32_t h = create(10, 48000);  // utility: passes audio unchanged at its defaults
  set_param(h, 0, NAN);
  set_param(h, 0, INFINITY);
  set_param(h, 0, -INFINITY);
  set_param(h, 99, 12.0f);
  reset(h);
  Stereo in = testkit::noise(1000);
  Stereo out = in;
  host.run(h, out, 1000);
  for (size_t i = 0; i < in.size(); ++i) {
    ASSERT_NEAR(out.l[i], in.l[i], 1e-6f);
    ASSERT_NEAR(out.r[i], in.r[i], 1e-6f);
  }
  destroy(h);
}

TEST(Module, ProcessClampsTheFrameCount) {
  clear_table();
  uint32_t h = create(10, 48000);
  set_param(h, 0, -6.0206f);
  reset(h);  // settles the gain at 0.5
  float* io = io_ptr();
  std::fill(io, io + 2 * kMaxBlock, 1.0f);
  process(h, 0);
  EXPECT_EQ(io[0], 1.0f);
  process(h, 5000);
  EXPECT_NEAR(io[0], 0.5f, 1e-6);
  EXPECT_NEAR(io[4095], 0.5f, 1e-6);
  EXPECT_NEAR(io[kMaxBlock + 4095], 0.5f, 1e-6);
  destroy(h);
}

// The enable crossfade moves 1/256 per frame, resets the effect at the end
// of a fade-out and leaves the buffer untouched while fully off.
TEST(Module, EnableCrossfade) {
  clear_table();
  uint32_t h = create(10, 48000);
  set_param(h, 0, -6.0206f);  // wet = 0.5 · dry
  reset(h);
  float* io = io_ptr();
  auto fill = [&](float v) { std::fill(io, io + 2 * kMaxBlock, v); };

  set_enabled(h, 0);
  fill(1.0f);
  process(h, 100);
  // Frame i has mix 1 − (i+1)/256: out = 0.5·mix + (1 − mix).
  for (int i = 0; i < 100; ++i) {
    float mix = 1.0f - (i + 1) / 256.0f;
    ASSERT_NEAR(io[i], 0.5f * mix + (1 - mix), 1e-6) << i;
  }
  fill(1.0f);
  process(h, 156);
  EXPECT_EQ(live_slot(h)->mix, 0.0f);
  EXPECT_EQ(io[155], 1.0f);
  fill(0.75f);
  process(h, 4096);
  for (uint32_t i = 0; i < 2 * kMaxBlock; ++i) ASSERT_EQ(io[i], 0.75f);

  // Switching on: the first frame is 1/256 wet.
  set_enabled(h, 1);
  fill(1.0f);
  process(h, 128);
  EXPECT_NEAR(io[0], 0.5f / 256 + 255.0f / 256, 1e-6);
  // Reversal halfway: back down from mix 0.5.
  set_enabled(h, 0);
  fill(1.0f);
  process(h, 1);
  EXPECT_NEAR(live_slot(h)->mix, 127.0f / 256, 1e-7);
  set_enabled(h, 1);
  fill(1.0f);
  process(h, 129);
  EXPECT_EQ(live_slot(h)->mix, 1.0f);
  fill(1.0f);
  process(h, 16);
  EXPECT_NEAR(io[0], 0.5f, 1e-6);  // direct path
  destroy(h);
}

// A crossfade over a continuous signal has no step: neighbouring output
// frames differ by no more than the input's own slope allows.
TEST(Module, CrossfadeDoesNotClick) {
  clear_table();
  testkit::NativeHost host;
  uint32_t h = create(0, 48000);  // EQ with a deep cut, so wet and dry differ
  set_param(h, 8, -24.0f);
  reset(h);
  Stereo s = testkit::sine(4096, 100, 48000, 0.9f);
  host.process(h, s, 0, 1024);
  set_enabled(h, 0);
  host.process(h, s, 1024, 1024);
  set_enabled(h, 1);
  host.process(h, s, 2048, 2048);
  double max_step = 0;
  for (size_t i = 1; i < s.size(); ++i) max_step = std::max(max_step, std::fabs(double(s.l[i]) - s.l[i - 1]));
  // A 100 Hz sine at 0.9 moves at most 0.0118 per frame.
  EXPECT_LT(max_step, 0.013);
  destroy(h);
}

}  // namespace
}  // namespace marbulon::dsp
