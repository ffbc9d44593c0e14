/*
 * Plays synthesizer voices through an EngineCore and measures the samples that come out: pitch by
 * scanning for the strongest frequency, loudness by peak, endings by the last nonzero sample. On
 * the usual path the fixture registers a track with a JSON message, note_on starts voices in
 * core.synth_voices, and render collects the track's left buffer block by block. Voices and tracks
 * pile up in the shared core during a test, so voices are switched off by hand between
 * measurements that must not mix. The closing comparison bypasses the core and runs synth_start
 * and synth_render against DirectVoice, which works only while both draw the same random numbers.
 */
#include "engine/src/voices/synth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "dsp/alloc_count_for_test.h"
#include "engine/src/lib/core.h"
#include "engine/src/lib/fakes_for_test.h"

namespace marbulon::engine {
namespace {

constexpr double kRate = 48000;
// One block lasts 128 / 48000 s, about 2.67 ms, and stays within the kStringCells limit of
// synth_render.
constexpr uint32_t kBlock = 128;

double midi_hz(double key) { return 440.0 * std::pow(2.0, (key - 69) / 12); }

// Signal power at the single frequency f, by the Goertzel recurrence. It needs n of at least 2, as
// the window divides by n - 1, and from + n within x. The result is not normalised, so only values
// taken with the same n can be compared.
double goertzel(const std::vector<float>& x, size_t from, size_t n, double f) {
  double w = 2 * std::numbers::pi * f / kRate, c = 2 * std::cos(w), s1 = 0, s2 = 0;
  for (size_t i = from; i < from + n; i++) {
    // Hann window against leakage.
    double win = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i - from) / double(n - 1));
    double s = x[i] * win + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  // The squared magnitude follows from the last two states alone, so no complex arithmetic is
  // needed.
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// The strongest frequency between lo and hi Hz in x[from, from + n).
double peak_hz(const std::vector<float>& x, size_t from, size_t n, double lo, double hi) {
  // A coarse scan, then a fine one around its best.
  double best = lo, best_p = -1;
  // A 2 Hz step cannot jump over a peak: with 16384 frames a bin is 48000 / 16384 = 2.93 Hz wide,
  // and a Hann window spreads a tone over about four bins.
  for (double f = lo; f <= hi; f += 2.0) {
    double p = goertzel(x, from, n, f);
    if (p > best_p) {
      best_p = p;
      best = f;
    }
  }
  // The centre is copied because best moves during the fine scan and would otherwise shift the
  // loop's upper limit.
  double centre = best;
  for (double f = centre - 2; f <= centre + 2; f += 0.1) {
    double p = goertzel(x, from, n, f);
    if (p > best_p) {
      best_p = p;
      best = f;
    }
  }
  return best;
}

class Voices : public ::testing::Test {
 protected:
  // Declared before core, whose constructor takes its address: members are built in this order and
  // destroyed in reverse.
  testing::FakeEffects fx;
  EngineCore core{kRate, std::make_unique<NoPluginHost>(), &fx};

  // Registers one more track and returns its slot. The argument is raw JSON placed straight after
  // the id, so it is either empty or starts with a comma.
  uint32_t track(const std::string& json_layers) {
    std::string id = "t" + decimal(core.track_index.size());
    // The message repeats the tracks made so far and adds the new one, so earlier tracks remain in
    // the list the core receives.
    core.on_text("{\"type\":\"tracks\",\"tracks\":[" + tracks_ + (tracks_.empty() ? "" : ",") + "{\"id\":\"" + id +
                     "\"" + json_layers + "}]}",
                 {});
    tracks_ += (tracks_.empty() ? "" : ",") + std::string("{\"id\":\"") + id + "\"" + json_layers + "}";
    EXPECT_EQ(core.events, "");
    return core.track_index.at(id);
  }
  // Renders blocks and returns the left output of one track (or the trackless bus).
  std::vector<float> render(double seconds, int64_t slot, double live_st = 0) {
    std::vector<float> out;
    // Rounds up to whole blocks: 0.01 s is 480 frames or 3.75 blocks, so 4 blocks and 512 frames
    // come back.
    size_t blocks = size_t(std::ceil(seconds * kRate / kBlock));
    for (size_t b = 0; b < blocks; b++) {
      // Voices add into the buffers, so without this each block would still contain the one
      // before.
      core.clear_voice_buffers(kBlock);
      core.render_synth_voices(kBlock, live_st);
      const float* l = slot < 0 ? core.trackless_l.data() : core.track_at(uint32_t(slot))->buf_l.data();
      out.insert(out.end(), l, l + kBlock);
    }
    return out;
  }
  // Time in seconds of the last sample that is not exactly zero, or -1 for silence or an empty
  // vector.
  static double last_sound(const std::vector<float>& x) {
    // The test comes before the decrement, so index 0 is still visited and the unsigned counter
    // ends the loop without wrapping into it.
    for (size_t i = x.size(); i-- > 0;)
      if (x[i] != 0) return double(i) / kRate;
    return -1;
  }
  static float peak(const std::vector<float>& x) {
    float p = 0;
    for (float v : x) p = std::max(p, std::fabs(v));
    return p;
  }

 private:
  std::string tracks_;
};

// The general tolerance of 0.25% is about 4 cents, far below the 5.9% between neighbouring keys.
TEST_F(Voices, EveryFamilyPlaysItsPitch) {
  // Programs choosing families 0 piano, 7 bell, 1 organ, 3 string, 2 bass, 4 strings, 6 wind, 5 pad.
  const int programs[] = {0, 8, 16, 24, 32, 40, 56, 88};
  const int keys[] = {69, 57, 45, 40, 60, 64};
  for (int program : programs) {
    for (int key : keys) {
      EngineCore fresh(kRate, std::make_unique<NoPluginHost>(), &fx);
      // Only the voice pool is exchanged. The tracks stay in core, and the previous round's voices
      // go away with fresh at the end of this one.
      std::swap(core.synth_voices, fresh.synth_voices);  // reuse this core with idle voices
      uint32_t slot = track(",\"program\":" + decimal(uint64_t(program)));
      core.note_on(slot, key, 100, 2.0, 0, false);
      std::vector<float> x = render(0.8, slot);
      // Key 69 needs 48000 / 440 = 109.09 cells and gets 109. Averaging each cell with the next
      // one shortens the loop by half a cell, giving 48000 / 108.5 = 442.4 Hz, about 0.5% sharp
      // and outside the general tolerance.
      double want = midi_hz(key);
      // A plucked string tunes to its whole-cell delay line.
      double tol = program == 24 ? 0.02 : 0.0025;
      size_t n = 16384;
      // The window starts about 0.46 s in, after the slowest attack, the pad's 0.35 s. The range
      // from 0.6 to 1.6 times the wanted pitch leaves out both neighbouring octaves, so a strong
      // second partial cannot be taken for the note.
      double got = peak_hz(x, x.size() - n - 1, n, want * 0.6, want * 1.6);
      EXPECT_NEAR(got / want, 1.0, tol) << "program " << program << " key " << key;
      for (auto& v : core.synth_voices) v.active = false;
    }
  }
}

TEST_F(Voices, LoudnessFollowsVelocity) {
  // The click (no track) peaks near 0.4 * (110/127)^2.
  SynthStart click{9, 96, 110, 0.03, 0, false, false, 0, 1.0};
  core.start_synth(click);
  std::vector<float> x = render(0.1, -1);
  EXPECT_NEAR(peak(x), 0.4 * std::pow(110.0 / 127, 2), 0.01);
  EXPECT_NEAR(last_sound(x), 0.05, 0.001);  // a 50 ms click
  // 2400 frames are exactly the 50 ms of the click. Bins are 20 Hz wide at this length, hence the
  // loose tolerance.
  EXPECT_NEAR(peak_hz(x, 0, 2400, 1000, 3000), 2000, 25);
  // The click does not use the equal-tempered pitch of its key: key 84 would be 1046.5 Hz and key
  // 96 would be 2093 Hz.
  core.start_synth(SynthStart{9, 84, 110, 0.03, 0, false, false, 0, 1.0});
  EXPECT_NEAR(peak_hz(render(0.1, -1), 0, 2400, 1000, 3000), 1500, 25);

  uint32_t slot = track(",\"program\":16");
  core.note_on(slot, 69, 127, 0.5, 0, false);
  // Rendering 0.4 s of a 0.5 s note keeps the release out of the measurement.
  float loud = peak(render(0.4, slot));
  for (auto& v : core.synth_voices) v.active = false;
  core.note_on(slot, 69, 64, 0.5, 0, false);
  float soft = peak(render(0.4, slot));
  EXPECT_NEAR(soft / loud, std::pow(64.0 / 127, 2), 0.01);  // square law: 0.4 -> ~0.102

  uint32_t drums = track(",\"role\":\"drums\"");
  for (auto& v : core.synth_voices) v.active = false;
  core.note_on(drums, 41, 127, 0.5, 0, false);
  float dl = peak(render(0.3, drums));
  for (auto& v : core.synth_voices) v.active = false;
  core.note_on(drums, 41, 64, 0.5, 0, false);
  float ds = peak(render(0.3, drums));
  // The expected ratio is 0.504. A square law would give 0.254, well outside the tolerance.
  EXPECT_NEAR(ds / dl, 64.0 / 127, 0.01);  // drums are linear in velocity
}

TEST_F(Voices, EnvelopesEndWhereTheyShould) {
  uint32_t organ = track(",\"program\":16");
  core.note_on(organ, 69, 100, 0.5, 0, false);
  // Held 0.5 s, then a 0.12 s release down to 0.0005: ln(2000) * 0.12 s later.
  EXPECT_NEAR(last_sound(render(2.0, organ)), 0.5 + std::log(2000.0) * 0.12, 0.002);
  EXPECT_EQ(core.active_synth_voices(), 0u);

  uint32_t piano = track("");
  // The 10 s length is far beyond the expected end at 6.908 / 1.933 = 3.57 s, so the length cannot
  // be what stops the note.
  core.note_on(piano, 69, 100, 10.0, 0, false);
  // The piano's own decay ends it: exp(-(440/600 + 1.2) t) < 0.001.
  EXPECT_NEAR(last_sound(render(5.0, piano)), std::log(1000.0) / (440.0 / 600 + 1.2), 0.003);

  uint32_t held = track(",\"program\":16");
  core.note_on(held, 60, 100, INFINITY, 0, true);
  std::vector<float> h = render(4.0, held);
  // The last 4800 frames are the final 0.1 s of the render: an infinite duration must still sound
  // there at full strength, with no release begun.
  EXPECT_GT(peak(std::vector<float>(h.end() - 4800, h.end())), 0.05f);
  EXPECT_EQ(core.active_synth_voices(), 1u);
  for (auto& v : core.synth_voices) v.active = false;

  // Every drum ignores its length and is over at 2.5 s.
  uint32_t drums = track(",\"role\":\"drums\"");
  for (int key = 34; key <= 61; key++) {
    core.note_on(drums, key, 120, 0.01, 0, false);
    std::vector<float> d = render(3.0, drums);
    EXPECT_GT(peak(d), 0.001f) << key;
    EXPECT_LT(peak(d), 2.0f) << key;
    // One frame of slack, because the frame at exactly 2.5 s may still sound.
    EXPECT_LE(last_sound(d), 2.5 + 1.0 / kRate) << key;
    EXPECT_EQ(core.active_synth_voices(), 0u) << key;
  }

  // A voice starting at a block offset is silent before it.
  core.note_on(organ, 69, 100, 0.2, 77, false);
  std::vector<float> o = render(0.01, organ);
  // Frame 77 itself is included: it is the voice's first frame, where time is 0 and the attack
  // ramp multiplies by 0.
  for (int i = 0; i <= 77; i++) EXPECT_EQ(o[size_t(i)], 0.0f) << i;
  EXPECT_NE(o[100], 0.0f);
}

TEST_F(Voices, PluckedStringLength) {
  SynthVoice v;
  uint32_t rng = 22222;
  synth_start(v, SynthStart{3, 40, 100, 1, 0, false, false, 0, 1}, nullptr, 0, kRate, rng);
  // Key 40 is 82.41 Hz, and 48000 / 82.41 = 582.5 cells, just under the half (582.47), so it
  // rounds down.
  EXPECT_EQ(v.string_len, 582u);
  synth_start(v, SynthStart{3, 140, 100, 1, 0, false, false, 0, 1}, nullptr, 0, kRate, rng);
  // Key 140 is about 26580 Hz, or 1.8 cells, which rounds to 2.
  EXPECT_EQ(v.string_len, 2u);
  synth_start(v, SynthStart{3, -40, 100, 1, 0, false, false, 0, 1}, nullptr, 0, kRate, rng);
  // Key -40 is about 0.81 Hz and would need some 59000 cells, so the length stops at kStringCells.
  EXPECT_EQ(v.string_len, 2048u);
  // Starting a plucked string fills its delay line with noise, which advances the caller's
  // generator.
  EXPECT_NE(rng, 22222u);
}

TEST_F(Voices, BendsMoveThePitch) {
  uint32_t slot = track(",\"program\":16");
  // Each point is a time in seconds and a shift in semitones. The list must be set before note_on,
  // which gives the new note the curve held at that moment.
  core.bend_points = {{0.0f, 12.0f}};
  core.note_on(slot, 69, 100, 2, 0, false);
  std::vector<float> up = render(0.5, slot);
  EXPECT_NEAR(peak_hz(up, 4096, 16384, 600, 1200), 880, 2);
  for (auto& v : core.synth_voices) v.active = false;

  // A rise of two semitones over 0.5 s arrives and stays.
  core.bend_points = {{0.0f, 0.0f}, {0.5f, 2.0f}};
  core.note_on(slot, 69, 100, 2, 0, false);
  std::vector<float> rise = render(1.0, slot);
  EXPECT_NEAR(peak_hz(rise, 0, 4096, 300, 600), 440, 3);  // still near the start
  // The last 16384 frames begin at about 0.66 s, after the rise has ended at 0.5 s.
  EXPECT_NEAR(peak_hz(rise, rise.size() - 16384, 16384, 300, 600), midi_hz(71), 2);
  for (auto& v : core.synth_voices) v.active = false;

  // The plucked string keeps the pitch of its delay line.
  core.bend_points = {{0.0f, 12.0f}};
  uint32_t guitar = track(",\"program\":24");
  core.note_on(guitar, 57, 100, 2, 0, false);
  std::vector<float> g = render(0.5, guitar);
  // The search range holds both 220 Hz and the bent 440 Hz, so a string that followed the bend
  // would show up as a ratio near 2.
  EXPECT_NEAR(peak_hz(g, 4096, 16384, 150, 600) / 220, 1.0, 0.02);
  for (auto& v : core.synth_voices) v.active = false;
  core.bend_points.clear();

  // The live wheel moves live voices only.
  core.note_on(slot, 69, 100, INFINITY, 0, true);
  EXPECT_NEAR(peak_hz(render(0.5, slot, 12.0), 4096, 16384, 600, 1200), 880, 2);
  for (auto& v : core.synth_voices) v.active = false;
  core.note_on(slot, 69, 100, 2, 0, false);
  // The wheel is still at 12 semitones here, and the range includes 880 Hz, so a note that wrongly
  // followed it would be found there.
  EXPECT_NEAR(peak_hz(render(0.5, slot, 12.0), 4096, 16384, 300, 1200), 440, 2);
}

TEST_F(Voices, LayersChooseWhatPlays) {
  uint32_t t = track(R"(,"layers":[{"program":16,"transpose":12},{"program":16,"keyLow":60}])");
  core.note_on(t, 120, 100, 1, 0, false);  // 132 on the first layer: nothing; the second plays 120
  EXPECT_EQ(core.active_synth_voices(), 1u);
  core.note_on(t, 59, 100, 1, 0, false);  // only the first layer (as 71)
  EXPECT_EQ(core.active_synth_voices(), 2u);
  int keys = 0;
  for (auto& v : core.synth_voices) {
    if (!v.active) continue;
    keys += v.key;
    if (v.key == 71) {
      // key holds the transposed pitch, while live_key keeps the key as it was played.
      EXPECT_EQ(v.live_key, 59);
    }
  }
  // Summing the keys identifies both voices without depending on their places in the pool.
  EXPECT_EQ(keys, 120 + 71);
  // An empty layer list means silence, unlike a track that names no layers, which plays the
  // default synth voice.
  uint32_t silent = track(R"(,"layers":[])");
  core.note_on(silent, 60, 100, 1, 0, false);
  EXPECT_EQ(core.active_synth_voices(), 2u);
}

TEST_F(Voices, HostedLayersGetNoteEvents) {
  uint32_t t = track(R"(,"layers":[{"hosted":"inst:x","transpose":-12},{"program":0}])");
  // A nonzero clock shows that note-offs are queued at absolute frames: 1000 + 10 + 0.5 * 48000 =
  // 25010.
  core.frame_clock = 1000;
  core.bend_points = {{0.0f, 1.0f}};
  core.note_on(t, 60, 127, 0.5, 10, false);
  EngineTrack& tr = *core.track_at(t);
  ASSERT_EQ(tr.note_events.size(), 1u);
  EXPECT_EQ(tr.note_events[0].key, 48);
  EXPECT_EQ(tr.note_events[0].on, 1);
  EXPECT_FLOAT_EQ(tr.note_events[0].velocity, 1.0f);
  ASSERT_EQ(tr.note_offs.size(), 1u);
  EXPECT_EQ(tr.note_offs[0].first, 1000u + 10 + 24000);
  EXPECT_EQ(tr.hosted_bend.size(), 1u);
  EXPECT_EQ(core.active_synth_voices(), 1u);  // the second layer is the synth
  // The same key again: its queued note-off is sent first, at the earlier offset.
  core.bend_points.clear();
  core.note_on(t, 60, 64, 0.25, 20, false);
  // The three events are the first start, the early note-off and the second start, in that order,
  // so the key is released before it sounds again.
  ASSERT_EQ(tr.note_events.size(), 3u);
  EXPECT_EQ(tr.note_events[1].on, 0);
  EXPECT_EQ(tr.note_events[1].offset, 20);
  EXPECT_EQ(tr.note_events[2].on, 1);
  // The second start replaces the queued note-off. Had the old one stayed, it would cut the new
  // note at the wrong time.
  ASSERT_EQ(tr.note_offs.size(), 1u);
  EXPECT_EQ(tr.note_offs[0].first, 1000u + 20 + 12000);
  EXPECT_TRUE(tr.hosted_bend.empty());  // a new start without bends replaces the curve
  // The lists are bounded.
  for (int i = 0; i < 400; i++) core.note_on(t, i % 100, 100, 1, 0, false);
  // A repeated key queues an off as well as an on, so 400 starts over 100 keys would push an
  // unbounded list past 400 events.
  EXPECT_LE(tr.note_events.size(), kRoom);
  EXPECT_LE(tr.note_offs.size(), kRoom);
}

TEST_F(Voices, PoolGrowsToItsLimitThenSteals) {
  uint32_t t = track(",\"program\":16");
  for (int i = 0; i < 256; i++) core.note_on(t, 40 + i % 40, 100, INFINITY, 0, true);
  // Gives the first 256 voices a head start of 4 blocks, so they have played longer than the
  // second batch when stealing begins.
  render(0.01, t);
  for (int i = 0; i < 256; i++) core.note_on(t, 40 + i % 40, 100, INFINITY, 0, true);
  EXPECT_EQ(core.synth_voices.size(), 512u);
  EXPECT_EQ(core.steals, 0u);
  render(0.01, t);
  // Ids follow start order, so a changed id at the same index proves that the slot was reused.
  uint64_t oldest0 = core.synth_voices[0].id, oldest1 = core.synth_voices[1].id;
  core.note_on(t, 100, 100, INFINITY, 0, true);
  // Voice 0 has just restarted and is now among the youngest, so the choice moves on to index 1.
  core.note_on(t, 101, 100, INFINITY, 0, true);
  EXPECT_EQ(core.steals, 2u);
  EXPECT_EQ(core.synth_voices.size(), 512u);
  // The longest-playing voices went, lowest index first.
  EXPECT_NE(core.synth_voices[0].id, oldest0);
  EXPECT_NE(core.synth_voices[1].id, oldest1);
  EXPECT_EQ(core.synth_voices[0].key, 100);
  EXPECT_EQ(core.synth_voices[1].key, 101);
  EXPECT_EQ(core.active_synth_voices(), 512u);
}

TEST_F(Voices, SameMessagesRenderTheSame) {
  // Each run builds its own core, so the random state starts afresh and the noise of the drum and
  // the string repeats exactly.
  auto run = [&]() {
    testing::FakeEffects fx2;
    EngineCore c(kRate, std::make_unique<NoPluginHost>(), &fx2);
    c.on_text(R"({"type":"tracks","tracks":[{"id":"d","role":"drums"},{"id":"g","program":25}]})", {});
    c.note_on(0, 38, 100, 1, 0, false);
    c.note_on(1, 52, 100, 1, 5, false);
    std::vector<float> out;
    for (int b = 0; b < 40; b++) {
      c.clear_voice_buffers(kBlock);
      c.render_synth_voices(kBlock, 0);
      out.insert(out.end(), c.track_at(0)->buf_l.begin(), c.track_at(0)->buf_l.begin() + kBlock);
      out.insert(out.end(), c.track_at(1)->buf_l.begin(), c.track_at(1)->buf_l.begin() + kBlock);
    }
    return out;
  };
  std::vector<float> a = run(), b = run();
  EXPECT_EQ(a, b);
  // Two silent runs would also compare equal, so this checks that something sounded.
  EXPECT_GT(peak(a), 0.01f);
}

// Notes and rendering inside the made pool, with bends up to the most a
// note carries, allocate nothing.
TEST_F(Voices, AudioPathDoesNotAllocate) {
  uint32_t t = track(",\"program\":16");
  uint32_t d = track(",\"role\":\"drums\"");
  uint32_t h = track(R"(,"layers":[{"hosted":"inst:h"}])");
  std::vector<BendPoint> bends;
  for (size_t i = 0; i < kMaxBendPoints; i++) bends.push_back({float(i) * 0.01f, float(i % 5)});
  // Anything the first render has to set up happens before the count is taken.
  render(0.01, t);
  size_t before = alloc::count();
  for (int round = 0; round < 20; round++) {
    core.bend_points.assign(bends.begin(), bends.end());
    for (int i = 0; i < 4; i++) core.note_on(t, 50 + i + round % 7, 90, 0.2, uint32_t(i * 3), false);
    core.bend_points.clear();
    core.note_on(d, 35 + round % 25, 90, 0.2, 0, false);
    core.note_on(h, 60, 90, 0.1, 0, false);
    // Nothing in this loop consumes the hosted events, so they are emptied by hand. Clearing a
    // vector keeps its capacity.
    core.track_at(h)->note_events.clear();
    // 100 blocks are 0.27 s. The organ notes last about 1.1 s with their release and drums up to
    // 2.5 s, so rounds overlap, with at most about 30 voices at once, well within the pool of 96.
    for (int b = 0; b < 100; b++) {
      core.clear_voice_buffers(kBlock);
      core.render_synth_voices(kBlock, 0.5);
    }
  }
  EXPECT_EQ(alloc::count() - before, 0u);
  EXPECT_GT(core.active_synth_voices(), 0u);
  EXPECT_EQ(core.synth_voices.size(), 96u);
}

// The family table's formulas evaluated directly, frame by frame, in double
// with the C library's sin and exp: what the voice's cheaper closed forms
// (rotations, decay factors, multiple angles) must reproduce.
struct DirectVoice {
  uint8_t family;
  int32_t key;
  double freq, amp, release, env = 1, phase = 0, phase2 = 0, lfo = 0, lp1 = 0, lp2 = 0, prev = 0, prev_diff = 0;
  int64_t counter = 0, length;
  std::vector<double> string;  // the plucked string's delay line
  size_t pos = 0;
  // Set on the frame that ends the voice; that frame already returns 0, and the caller must stop
  // there.
  bool done = false;

  // rng as the voice's start finds it (the string draws its excitation).
  DirectVoice(uint8_t fam, int32_t k, double vel, double seconds, uint32_t rng)
      : family(fam), key(k), freq(440.0 * std::pow(2.0, (k - 69.0) / 12.0)), length(int64_t(seconds * kRate)) {
    // Release time constants in seconds. The level falls to 1/e in that time and reaches the
    // 0.0005 cut-off after 7.6 of them, so a pad rings for about 4.6 s.
    double rt = fam == kFamilyBass      ? 0.06
                : fam == kFamilyPluck   ? 0.08
                : fam == kFamilyStrings ? 0.25
                : fam == kFamilyPad     ? 0.6
                                        : 0.12;
    release = std::exp(-1.0 / (kRate * rt));
    amp = fam == kFamilyDrums ? 0.4 * vel / 127 : 0.4 * (vel / 127) * (vel / 127);
    // A drum never reaches its release, so its end comes from the 2.5 s limit in frame.
    if (fam == kFamilyDrums) length = kForever;
    if (fam == kFamilyPluck) {
      string.resize(size_t(std::round(kRate / freq)));
      // One draw per cell, in order. rng is a copy, so the caller's generator does not move.
      for (double& x : string) x = double(noise(rng));
    }
  }
  // Computes one sample at the already bent frequency f. Time is read before the counter advances,
  // so the first frame has t = 0.
  float frame(double f, uint32_t& rng) {
    const double tau = 2 * std::numbers::pi, t = double(counter) / kRate;
    // The release factor applies only from frame number length onward, because the left side of
    // the condition guards the multiplication.
    if (counter++ >= length && (env *= release) < 0.0005) done = true;
    double w = 0;
    switch (family) {
      case kFamilyPiano: {
        phase += tau * f / kRate;
        // The decay rate depends on pitch: key 84 falls to 0.001 in about 2.3 s, key 36 in about
        // 5.3 s. A bend rescales the decay over the whole elapsed time, not just from now on.
        double d = std::exp(-(f / 600 + 1.2) * t);
        w = std::min(400 * t, 1.0) * d *
            (std::sin(phase) + 0.2 * std::sin(3 * phase) * std::exp(-6 * t) +
             0.45 * std::sin(2 * phase) * std::exp(-3 * t));
        if (d < 0.001) done = true;
        break;
      }
      case kFamilyOrgan:
        phase += tau * f / kRate;
        w = std::min(200 * t, 1.0) * 0.55 * (std::sin(phase) + 0.5 * std::sin(2 * phase) + 0.25 * std::sin(4 * phase));
        break;
      case kFamilyBass:
        phase2 += f / kRate;
        if (phase2 >= 1) phase2 -= std::floor(phase2);
        // A one-pole low-pass over a sawtooth. Its coefficient slides from 0.27 towards 0.02, so
        // the note starts bright and turns dull.
        lp1 += (2 * phase2 - 1 - lp1) * (0.25 * std::exp(-8 * t) + 0.02);
        phase += tau * f / kRate;
        w = (0.6 * std::sin(phase) + 0.7 * lp1) * std::min(300 * t, 1.0) * (0.25 * std::exp(-4 * t) + 0.75);
        break;
      case kFamilyPluck: {
        double x = string[pos];
        // The average of two neighbouring cells, slightly reduced: a pass keeps 0.997 of the level
        // while held and 0.96 after the end. The counter has already advanced, so <= still means
        // the frames before length. The result is rounded to float before it is stored.
        string[pos] = double(float((string[(pos + 1) % string.size()] + x) * (counter <= length ? 0.4985 : 0.48)));
        pos = (pos + 1) % string.size();
        lp1 += (x - lp1) * 0.5;
        w = 0.9 * lp1;
        break;
      }
      case kFamilyStrings:
      case kFamilyPad: {
        double k = family == kFamilyStrings ? 0.08 : 0.04, a = family == kFamilyStrings ? 0.12 : 0.35;
        phase += f * 1.003 / kRate;
        if (phase >= 1) phase -= std::floor(phase);
        phase2 += f * 0.997 / kRate;
        if (phase2 >= 1) phase2 -= std::floor(phase2);
        // The sum is the mean of two sawtooths tuned 0.3% above and below the note. At key 55 (196
        // Hz) they beat about 1.2 times a second.
        lp1 += (phase + phase2 - 1 - lp1) * k;
        lp2 += (lp1 - lp2) * k;
        w = 1.1 * lp2 * std::min(t / a, 1.0);
        break;
      }
      case kFamilyWind:
        lfo += tau * 5 / kRate;
        // A 5 Hz vibrato of 0.4% in pitch, which fades in over the first half second.
        phase += f * (1 + 0.004 * std::sin(lfo) * std::min(2 * t, 1.0)) / kRate;
        if (phase >= 1) phase -= std::floor(phase);
        lp1 += ((phase < 0.5 ? 1.0 : -1.0) - lp1) * 0.12;
        w = 0.45 * lp1 * std::min(150 * t, 1.0);
        break;
      case kFamilyBell:
        // The phase is not wrapped: the overtone runs at 3.5 times the phase, so dropping one full
        // turn would shift it by 7 pi and flip its sign.
        phase += tau * f / kRate;
        w = std::min(500 * t, 1.0) * std::exp(-2.2 * t) *
            (std::sin(phase) + 0.5 * std::sin(3.5 * phase) * std::exp(-4 * t));
        break;
      case kFamilyDrums: {
        if (t > 2.5) {
          done = true;
          break;
        }
        // A draw is taken on each sounding frame, even for drums that use no noise. The first and
        // second differences weaken low frequencies, the second more strongly.
        double nv = double(noise(rng)), d1 = nv - prev, d2 = d1 - prev_diff;
        prev = nv;
        prev_diff = d1;
        if (key == 36) {
          // The pitch drops from 158 Hz towards 48 Hz.
          phase += tau * (110 * std::exp(-28 * t) + 48) / kRate;
          w = 1.4 * std::exp(-7 * t) * std::sin(phase);
        } else if (key == 38) {
          phase += tau * 185 / kRate;
          w = 0.9 * (0.5 * std::sin(phase) * std::exp(-22 * t) + 0.55 * d1 * std::exp(-16 * t));
        } else if (key == 42) {
          w = 0.28 * std::exp(-45 * t) * d2;
        } else if (key == 51) {
          phase += tau * 3100 / kRate;
          w = std::exp(-3.5 * t) * (0.08 * std::sin(phase) + 0.12 * d2);
        } else if (key == 45) {
          phase += tau * (70 + 14 * double(key - 41)) * (1 + 0.5 * std::exp(-20 * t)) / kRate;
          w = std::exp(-8 * t) * std::sin(phase);
        } else if (key == 37) {
          w = 0.8 * std::exp(-70 * t) * d1;
        } else if (key == 39) {
          // For the first 30 ms the envelope restarts every 10 ms, which makes three short bursts,
          // each falling to about 0.04; a single longer tail follows.
          double e = t < 0.03 ? std::exp(-std::fmod(t * 1000, 10.0) / 3) : std::exp(-18 * (t - 0.03));
          w = 0.6 * d1 * e;
        } else if (key == 46) {
          w = 0.28 * std::exp(-6 * t) * d2;
        } else if (key == 49) {
          w = 0.22 * std::exp(-1.8 * t) * d2;
        } else {  // any key without a model of its own
          w = 0.4 * std::exp(-30 * t) * d1;
        }
        break;
      }
    }
    return done ? 0.0f : float(env * w * amp);
  }
};

TEST(SynthFormulas, TenSecondNotesMatchTheDirectFormulas) {
  struct Case {
    uint8_t family;
    int32_t key;
    double wheel;  // live wheel swing in semitones; nonzero bends every block
    // The wheel instead holds still for 300 blocks, then jumps by `wheel`:
    // steady stretches at new pitches, whose decay and rotor factors are
    // new (a voice keeps the last ones while their inputs stay the same).
    bool held = false;
  };
  // A held case steps the wheel through -wheel, 0 and +wheel, staying 0.8 s at each. The swinging
  // cases change pitch on each block instead.
  const Case cases[] = {{kFamilyPiano, 36, 0},  {kFamilyPiano, 84, 0}, {kFamilyPiano, 48, 2}, {kFamilyOrgan, 60, 0},
                        {kFamilyOrgan, 60, 1},  {kFamilyBass, 40, 0},  {kFamilyWind, 67, 0},  {kFamilyWind, 67, 1},
                        {kFamilyBell, 72, 0},   {kFamilyBell, 72, 1},  {kFamilyDrums, 36, 0}, {kFamilyDrums, 38, 0},
                        {kFamilyDrums, 42, 0},  {kFamilyDrums, 51, 0}, {kFamilyDrums, 45, 0}, {kFamilyDrums, 60, 0},
                        {kFamilyDrums, 37, 0},  {kFamilyDrums, 39, 0}, {kFamilyDrums, 46, 0}, {kFamilyDrums, 49, 0},
                        {kFamilyStrings, 55, 0}, {kFamilyStrings, 55, 1}, {kFamilyPad, 43, 0}, {kFamilyPad, 43, 2},
                        {kFamilyPluck, 52, 0},  {kFamilyPiano, 48, 2, true}, {kFamilyBell, 72, 1, true},
                        {kFamilyBass, 40, 2, true}, {kFamilyOrgan, 60, 1, true}};
  for (const Case& k : cases) {
    const double seconds = 10;
    SynthVoice v;
    uint32_t rng = 12345, ref_rng = 12345;
    // Only live voices follow the wheel, so a case that moves it must start a live one.
    SynthStart st{k.family, k.key, 100, seconds, 0, k.wheel != 0, false, 0, 1.0};
    // Must come before synth_start, which advances rng: both strings have to be filled from the
    // same state.
    DirectVoice ref(k.family, k.key, 100, seconds, rng);
    synth_start(v, st, nullptr, 0, kRate, rng);
    // From here both sides draw frame noise from the state that the start left behind.
    ref_rng = rng;
    double ratio = 0;
    double worst = 0, loudest = 0;
    int64_t frames = 0;
    std::vector<float> l(kBlock), r(kBlock);
    // Ten seconds are 3750 blocks. The extra 4000, about 10.7 s, leave room for the longest
    // release; normally ref.done ends the loop.
    for (int b = 0; b < int(seconds * kRate / kBlock) + 4000 && !ref.done; b++) {
      // The wheel swings slowly, so each block ramps the pitch.
      double wheel = k.held ? k.wheel * double((b / 300) % 3 - 1) : k.wheel * std::sin(b * 0.01);
      std::fill(l.begin(), l.end(), 0.0f);
      RatioRamp ramp = bend_ramp(nullptr, 0, ratio, ref.counter, kBlock, kRate, wheel);
      synth_render(v, l.data(), r.data(), kBlock, kRate, wheel, rng);
      // The ratio moves in equal steps from r0, and r1 is reached only at the first frame of the
      // next block.
      double dr = (ramp.r1 - ramp.r0) / kBlock;
      for (uint32_t j = 0; j < kBlock && !ref.done; j++, frames++) {
        float want = ref.frame((ramp.r0 + dr * j) * ref.freq, ref_rng);
        worst = std::max(worst, std::fabs(double(l[j]) - double(want)));
        loudest = std::max(loudest, std::fabs(double(want)));
      }
    }
    SCOPED_TRACE("family " + std::to_string(k.family) + " key " + std::to_string(k.key) +
                 " wheel " + std::to_string(k.wheel));
    EXPECT_LE(worst, 1e-6);
    // Together with the frame count below, this keeps a silent or very short run from passing as a
    // match.
    EXPECT_GT(loudest, 0.01);
    EXPECT_GT(frames, int64_t(kRate / 4));
    EXPECT_FALSE(v.active && ref.done) << "the voice outlived its formula";
  }
}

}  // namespace
}  // namespace marbulon::engine
