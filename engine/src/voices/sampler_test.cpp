/*
 * Plays small synthetic samples through the sampler and checks both the sound that comes out and
 * the state of the voices. Each case fills a Fixture's sample map, starts notes with note(), which
 * hands the fixture's shared pool, map and counters to start_zone_note, then moves time forward
 * with render(). Samples have to be in the map before the note that uses them. Pool, round robin
 * position and steal count carry over between calls on one Fixture, so cases that need a fresh
 * start build a new one.
 */
#include "engine/src/voices/sampler.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "engine/src/lib/core.h"

namespace marbulon::engine {
namespace {

// The output rate. A sample stored at this rate and played at its root key advances one sample
// frame per output frame, which keeps the frame counts below easy to work out.
constexpr double kRate = 48000;

std::shared_ptr<const SampleData> sine(double freq, double rate, size_t frames, double amp = 16000) {
  std::vector<int16_t> d(frames);
  // amp has to stay within 32767, or the cast to 16 bits no longer holds the rounded value. The
  // default of 16000 comes out at 16000/32768, about 0.49 of full scale, before the voice's gain.
  for (size_t i = 0; i < frames; i++) d[i] = int16_t(std::lround(amp * std::sin(2 * M_PI * freq * double(i) / rate)));
  auto s = std::make_shared<SampleData>();
  s->data = Array<int16_t>::From(d);
  s->rate = rate;
  return s;
}

// A flat sample: its level never moves, so a change in the output comes from the envelope, the
// gain or the sample running out.
std::shared_ptr<const SampleData> constant(int16_t value, size_t frames) {
  auto s = std::make_shared<SampleData>();
  s->data = Array<int16_t>::From(std::vector<int16_t>(frames, value));
  s->rate = kRate;
  return s;
}

// Covers every key at root 60, so a test narrows only what it is about. The id has to match a key
// in Fixture::samples for the zone to sound.
Zone zone(const std::string& id, double velLo = 0, double velHi = 127) {
  Zone z;
  z.id = id;
  z.keyLo = 0;
  z.keyHi = 127;
  z.velLo = velLo;
  z.velHi = velHi;
  z.root = 60;
  z.scaleTune = 100;
  return z;
}

// Owns all that SamplerCtx points to. cx holds addresses of this object's own members, so a copied
// Fixture would go on using the original's pool and counters.
struct Fixture {
  std::vector<ZoneVoice> voices;
  SampleMap samples;
  uint32_t rng = 22222, rr = 0;
  uint64_t steals = 0;
  SamplerCtx cx;
  Fixture() {
    // Reserving the full limit first means the pool can grow from 160 to kSampleVoiceMax without
    // moving, so ZoneVoice pointers from active() stay valid across later notes.
    voices.reserve(kSampleVoiceMax);
    voices.resize(160);
    cx.voices = &voices;
    cx.samples = &samples;
    cx.rng = &rng;
    cx.round_robin = &rr;
    cx.steals = &steals;
    cx.rate = kRate;
  }
  bool note(const std::vector<Zone>& zones, int32_t key, double vel, double dur, uint32_t track = 0,
            bool live = false) {
    ZoneNote n;
    n.key = n.live_key = key;
    n.velocity = vel;
    n.duration = dur;
    n.has_track = true;
    n.track = track;
    n.live = live;
    return start_zone_note(cx, zones, n, 0, 0);
  }
  std::vector<ZoneVoice*> active() {
    std::vector<ZoneVoice*> out;
    for (auto& v : voices)
      if (v.active) out.push_back(&v);
    return out;
  }
  // Renders every active voice for n frames (mono sum of left).
  std::vector<float> render(size_t n, std::vector<float>* right = nullptr) {
    // Voices add into these buses, so they start at zero. The voices keep their positions between
    // calls: a second render() carries on where the first stopped.
    std::vector<float> l(n, 0), r(n, 0);
    for (size_t at = 0; at < n; at += 128) {
      uint32_t m = uint32_t(std::min<size_t>(128, n - at));
      for (auto& v : voices) zone_voice_render(v, l.data() + at, r.data() + at, m, kRate, 0);
    }
    if (right) *right = r;
    return l;
  }
};

// Frequency from upward zero crossings over a stretch of steady signal.
double frequency(const std::vector<float>& x, size_t from, size_t to) {
  // n crossings enclose n - 1 periods, so the rate is (count - 1) periods over the frames from
  // first to last. Fewer than two crossings enclose none and give 0, which also avoids dividing by
  // zero. The caller keeps `to` within x.
  size_t first = 0, last = 0, count = 0;
  for (size_t i = from + 1; i < to; i++) {
    if (x[i - 1] <= 0 && x[i] > 0) {
      if (count == 0) first = i;
      last = i;
      count++;
    }
  }
  return count < 2 ? 0 : kRate * double(count - 1) / double(last - first);
}

double peak(const std::vector<float>& x, size_t from, size_t to) {
  double p = 0;
  for (size_t i = from; i < to && i < x.size(); i++) p = std::max(p, double(std::fabs(x[i])));
  return p;
}

// Measures the played pitch of a 44.1 kHz sample on a 48 kHz output. Twelve keys double or halve
// 441 Hz, and a tune of 100 cents gives 441 × 2^(1/12), about 467.2.
TEST(Sampler, PitchFollowsKeyRootAndSampleRate) {
  Fixture f;
  f.samples["s"] = sine(441, 44100, 44100);
  Zone z = zone("s");
  z.loop = 1;
  z.loopStart = 0;
  z.loopEnd = 44100;  // whole periods of 441 Hz
  struct Case { int32_t key; double tune, want; } cases[] = {{60, 0, 441}, {72, 0, 882}, {48, 0, 220.5}, {60, 100, 467.2}};
  for (auto c : cases) {
    Fixture g;
    // Assigning the map's contents leaves g.cx.samples valid, as it points to g's map and not to
    // f's.
    g.samples = f.samples;
    Zone zz = z;
    zz.tune = c.tune;
    ASSERT_TRUE(g.note({zz}, c.key, 100, INFINITY));
    auto out = g.render(24000);
    EXPECT_NEAR(frequency(out, 2000, 24000), c.want, c.want * 0.003) << "key " << c.key;
  }
}

// The first two cases sit on either side of a shared border. The last two fall in the gap between
// 40 and 90: 60 is 20 from the lower layer and 30 from the upper, so the lower wins; 70 is the
// reverse.
TEST(Sampler, VelocityLayersPickNearest) {
  struct Case { double lo1, hi1, lo2, hi2, vel; int want; } cases[] = {
      {1, 63, 64, 127, 64, 1}, {1, 63, 64, 127, 63, 0}, {1, 40, 90, 127, 60, 0}, {1, 40, 90, 127, 70, 1}};
  for (auto c : cases) {
    Fixture f;
    f.samples["a"] = constant(1000, 1000);
    f.samples["b"] = constant(2000, 1000);
    std::vector<Zone> zs = {zone("a", c.lo1, c.hi1), zone("b", c.lo2, c.hi2)};
    ASSERT_TRUE(f.note(zs, 60, c.vel, INFINITY));
    auto act = f.active();
    ASSERT_EQ(act.size(), 1u) << c.vel;
    EXPECT_EQ(act[0]->sample.get(), f.samples[c.want ? "b" : "a"].get()) << c.vel;
  }
}

TEST(Sampler, NoLoadedSampleOrKeyMeansNoVoice) {
  Fixture f;
  Zone z = zone("missing");
  EXPECT_FALSE(f.note({z}, 60, 100, 1));
  // This zone's sample is loaded, so only its key range, which starts at 70, can refuse key 60.
  f.samples["s"] = constant(1000, 100);
  Zone k = zone("s");
  k.keyLo = 70;
  EXPECT_FALSE(f.note({k}, 60, 100, 1));
  EXPECT_TRUE(f.active().empty());
}

// Requires three different samples in a row and then the same order again, without fixing which
// zone comes first.
TEST(Sampler, RoundRobinCyclesThroughSequence) {
  Fixture f;
  std::vector<Zone> zs;
  for (int i = 1; i <= 3; i++) {
    std::string id = "s" + std::to_string(i);
    f.samples[id] = constant(int16_t(1000 * i), 1000);
    Zone z = zone(id);
    z.seqLen = 3;
    z.seqPos = i;
    zs.push_back(z);
  }
  std::vector<const SampleData*> seen;
  for (int n = 0; n < 6; n++) {
    // Frees the slots by hand so that act holds just the new note. The round robin counter is left
    // alone, or the cycle would start over.
    for (auto& v : f.voices) v.active = false;
    ASSERT_TRUE(f.note(zs, 60, 100, 0.1));
    auto act = f.active();
    ASSERT_EQ(act.size(), 1u);
    seen.push_back(act[0]->sample.get());
  }
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(seen[1], seen[2]);
  EXPECT_NE(seen[0], seen[2]);
  EXPECT_EQ(seen[0], seen[3]);
  EXPECT_EQ(seen[1], seen[4]);
}

TEST(Sampler, LoopUntilReleaseThenPlaysToEnd) {
  Fixture f;
  f.samples["s"] = constant(8000, 4800);  // 0.1 s
  Zone z = zone("s");
  z.loop = 3;
  z.loopStart = 1000;
  z.loopEnd = 2000;
  z.release = 5;  // slow release, so the sample end is what stops it
  // The note ends at 0.5 × 48000 = frame 24000, so the first render stops 200 frames into the
  // release.
  ASSERT_TRUE(f.note({z}, 60, 127, 0.5));
  auto out = f.render(24200);  // the held half second is 5× the sample
  EXPECT_GT(peak(out, 23000, 24000), 0.1);
  ASSERT_EQ(f.active().size(), 1u);
  EXPECT_TRUE(f.active()[0]->released);
  // At release the position is inside the loop, at 1000 or later, so at most 3800 of the 4800
  // sample frames remain. These 4800 frames are enough to reach the end, while the 5 s release is
  // far from done.
  out = f.render(4800);
  EXPECT_TRUE(f.active().empty()) << "release should play on past the loop to the end";
}

TEST(Sampler, ReleaseTriggerQuieterTheLongerHeld) {
  Fixture f;
  f.samples["s"] = constant(1000, 1000);
  f.samples["r"] = constant(1000, 1000);
  Zone body = zone("s");
  Zone rel = zone("r");
  rel.onRelease = true;
  rel.rtDecay = 3;
  // Held for 2 s at 3 dB a second, the release zone starts 6 dB below the body, a ratio of about
  // 0.5. Both voices are taken at once, the release one waiting with a negative counter of 96000
  // frames.
  ASSERT_TRUE(f.note({body, rel}, 60, 100, 2.0));
  auto act = f.active();
  ASSERT_EQ(act.size(), 2u);
  // Tells the voices apart by sample, so the test doesn't depend on their order in the pool.
  ZoneVoice* b = act[0]->sample == f.samples["s"] ? act[0] : act[1];
  ZoneVoice* r = act[0] == b ? act[1] : act[0];
  EXPECT_NEAR(r->gain_l / b->gain_l, std::pow(10.0, -6.0 / 20.0), 1e-9);
  EXPECT_EQ(r->counter, -int64_t(2 * kRate));  // starts where the note ends
  EXPECT_EQ(r->release_at, INT64_MAX);
}

TEST(Sampler, ExclusiveClassCutsOtherNotesNotItsOwnZones) {
  Fixture f;
  f.samples["l"] = constant(8000, 48000);
  f.samples["r"] = constant(8000, 48000);
  Zone left = zone("l"), right = zone("r");
  left.exclusive = right.exclusive = 1;
  left.pan = -1;
  right.pan = 1;
  ASSERT_TRUE(f.note({left, right}, 42, 100, INFINITY));
  f.render(1000);
  ASSERT_EQ(f.active().size(), 2u) << "a stereo pair must not cut itself";
  for (auto* v : f.active()) EXPECT_FALSE(v->released);
  ASSERT_TRUE(f.note({left, right}, 46, 100, INFINITY));
  // The cut voices are still active here: they fade out briefly instead of stopping at once, which
  // is why the count drops to 2 only after the next render.
  EXPECT_EQ(f.active().size(), 4u);
  f.render(200);  // 4 ms
  EXPECT_EQ(f.active().size(), 2u);
  // A voice on another track is left alone.
  ASSERT_TRUE(f.note({left}, 42, 100, INFINITY, 1));
  EXPECT_EQ(f.active().size(), 3u);
  for (auto* v : f.active()) EXPECT_FALSE(v->released);
}

TEST(Sampler, OneSilentFrameThenFullLevelWithoutAttack) {
  Fixture f;
  f.samples["s"] = constant(16384, 1000);
  ASSERT_TRUE(f.note({zone("s")}, 60, 127, INFINITY));
  auto out = f.render(4);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_NEAR(out[1], 0.5 * 0.8, 1e-6);  // 16384/32768 × gain 0.8 at centre
  EXPECT_NEAR(out[2], out[1], 1e-6);
}

TEST(Sampler, FilterOnlyBelowLimit) {
  // 0 and 0.45 of the rate have to leave the tone at full level; 500 Hz has to all but remove it.
  // A 6 kHz tone has 8 frames a period at this rate, so a frame lands on its crest and the peak
  // reads the true 0.39.
  for (double hz : {0.0, 0.45 * kRate, 500.0}) {
    Fixture f;
    f.samples["s"] = sine(6000, kRate, 48000);
    Zone z = zone("s");
    z.filterHz = hz;
    ASSERT_TRUE(f.note({z}, 60, 127, INFINITY));
    auto out = f.render(4800);
    double p = peak(out, 2000, 4800);
    if (hz == 500) EXPECT_LT(p, 0.01);
    else EXPECT_NEAR(p, 16000.0 / 32768 * 0.8, 0.01);
  }
}

TEST(Sampler, BadLoopPointsNeverReadOutside) {
  // loop bounds: negative, empty, backwards, past the end; each must either
  // loop inside the sample or not loop at all.
  struct Case { double ls, le; bool loops; } cases[] = {
      {0, 0, false}, {-50, -10, false}, {-100, 500, true}, {400, 300, false}, {900, 5000, true}, {998, 999, false}};
  for (auto c : cases) {
    Fixture f;
    f.samples["s"] = constant(4000, 1000);
    Zone z = zone("s");
    z.loop = 1;
    z.loopStart = c.ls;
    z.loopEnd = c.le;
    ASSERT_TRUE(f.note({z}, 60, 127, INFINITY));
    // The reference points into the pool, so it outlives the temporary vector that active()
    // returns.
    ZoneVoice& v = *f.active()[0];
    EXPECT_GE(v.loop_start, 0);
    EXPECT_LE(v.loop_end, 999);
    EXPECT_LE(v.loop_start, v.loop_end);
    EXPECT_EQ(v.loop_mode != 0, c.loops) << c.ls << " " << c.le;
    // Three times the sample's length: a voice that doesn't loop has ended by then, and a looping
    // one is still active.
    auto out = f.render(3000);
    EXPECT_EQ(!f.active().empty(), c.loops) << c.ls << " " << c.le;
    // All sample values are 4000, so a frame above that level times the gain could only come from
    // data outside the sample.
    for (float x : out) ASSERT_LE(std::fabs(x), 4000.0 / 32768 * 0.8 + 1e-6);
  }
}

TEST(Sampler, StealsReleasedBeforeHeld) {
  Fixture f;
  f.samples["s"] = constant(1000, 100000);
  // Fills the pool to its limit with held notes on a sample long enough that none ends by itself.
  for (size_t i = 0; i < kSampleVoiceMax; i++) ASSERT_TRUE(f.note({zone("s")}, 60, 100, INFINITY));
  EXPECT_EQ(f.voices.size(), kSampleVoiceMax);
  f.render(10);
  // The next note has to take this slot, and reusing a released voice doesn't count as a steal.
  // After that only held voices remain, so the note on key 62 counts one.
  zone_voice_release(f.voices[500]);
  ASSERT_TRUE(f.note({zone("s")}, 61, 100, INFINITY));
  EXPECT_EQ(f.steals, 0u);
  EXPECT_EQ(f.voices[500].live_key, 61);
  ASSERT_TRUE(f.note({zone("s")}, 62, 100, INFINITY));
  EXPECT_EQ(f.steals, 1u);
  EXPECT_EQ(f.voices.size(), kSampleVoiceMax);
}

// Voices rendered together give the bits of rendering one block after
// the other, into one shared bus or into two (or the left shared and the
// right not), while voices start late in a
// block, end in the middle of one (released, past the sample's end) or play
// on looped, filtered or not, bent, under the live wheel, with loops shorter
// than their step.
TEST(Sampler, GroupedVoicesRenderAsOneAfterTheOther) {
  const BendPoint bend[] = {{0.0f, 0.0f}, {0.04f, 2.0f}, {0.08f, -1.5f}};
  Zone looped = zone("loop");
  looped.loop = 1;
  looped.loopStart = 1000;
  looped.loopEnd = 40000;
  looped.filterHz = 3000;
  looped.attack = 0.01;
  looped.decay = 0.2;
  looped.sustainDb = 6;
  looped.release = 0.02;
  Zone once = zone("short");  // plays to its end, 1/16 s
  once.filterHz = 1500;
  Zone plain = zone("short");  // a short loop, no filter, held until its release
  plain.loop = 3;
  plain.loopStart = 100;
  plain.loopEnd = 400;
  plain.sustainDb = 3;
  plain.release = 0.05;
  Zone tight = plain;  // a loop of three frames, passed by a step of eight
  tight.loop = 1;
  tight.loopEnd = 103;
  // The mix covers voices that end and voices that last. For example, `once` at key 67 runs
  // through its 3000 frames in about 2000, while at key 50 it needs about 5350, past the 5120
  // rendered. The 0.003 s note is released during its 0.01 s attack.
  const struct {
    const Zone* z;
    int32_t key;
    double dur;
    // Frames into the first block before the voice sounds; 127 leaves it only the block's last
    // frame.
    uint32_t offset;
    bool bent, live;
  } notes[] = {{&looped, 60, 0.05, 0, false, false},     {&once, 67, 1.0, 37, false, false},
               {&plain, 62, 0.09, 3, true, false},       {&once, 72, 0.01, 5, false, false},
               {&looped, 48, 1.0, 100, false, false},    {&tight, 96, 0.3, 20, false, false},
               {&plain, 57, INFINITY, 0, false, true},   {&looped, 55, 0.2, 64, true, false},
               {&looped, 64, 0.003, 0, false, false},    {&once, 50, 1.0, 127, false, false},
               {&plain, 69, 0.5, 90, false, false}};
  // Gives both fixtures the same notes in the same order from the same random seed, so equal slots
  // hold equal voices and can be compared by index.
  auto start = [&](Fixture& f) {
    f.samples["loop"] = sine(220, kRate, 48000);
    f.samples["short"] = sine(440, kRate, 3000);
    for (const auto& n : notes) {
      ZoneNote z;
      z.key = z.live_key = n.key;
      z.velocity = 100;
      z.duration = n.dur;
      z.offset = n.offset;
      z.has_track = true;
      z.live = n.live;
      if (n.bent) {
        z.bends = bend;
        z.nbends = std::size(bend);
      }
      ASSERT_TRUE(start_zone_note(f.cx, {*n.z}, z, 0, 0));
    }
  };
  const double wheel = 0.7;  // semitones, for the live voice
  enum Buses { kOne, kEach, kLeftOne };
  const char* const names[] = {"one bus", "a bus each", "the left one, the right each"};
  for (auto [buses, group] :
       {std::pair{kOne, 2u}, {kEach, 2u}, {kOne, 4u}, {kEach, 4u}, {kLeftOne, 4u}, {kOne, 3u}}) {
    SCOPED_TRACE(std::string(names[buses]) + ", groups of " + std::to_string(group));
    Fixture one, two;
    start(one);
    start(two);
    // 40 × 128 frames is about 0.107 s, long enough to pass the last bend point at 0.08 s.
    const size_t blocks = 40;
    // Room for two buses of one block each, back to back; voices on the second write from frame
    // 128.
    std::vector<float> l1(2 * 128), r1(2 * 128), l2(2 * 128), r2(2 * 128);
    for (size_t b = 0; b < blocks; b++) {
      std::fill(l1.begin(), l1.end(), 0.0f);
      std::fill(r1.begin(), r1.end(), 0.0f);
      std::fill(l2.begin(), l2.end(), 0.0f);
      std::fill(r2.begin(), r2.end(), 0.0f);
      // Picks the bus from the voice's index in the pool: shared, or by even and odd index.
      auto bus = [&](std::vector<float>& x, size_t i, bool left) {
        const bool one = buses == kOne || (buses == kLeftOne && left);
        return x.data() + (one ? 0 : 128 * (i % 2));
      };
      for (size_t i = 0; i < one.voices.size(); i++)
        zone_voice_render(one.voices[i], bus(l1, i, true), bus(r1, i, false), 128, kRate, wheel);
      // In groups of `group`, the last one short.
      for (size_t i = 0; i < two.voices.size(); i += group) {
        // The group sizes tried above must not exceed kZoneGroup, the length of these arrays.
        ZoneVoice* vs[kZoneGroup];
        float* ls[kZoneGroup];
        float* rs[kZoneGroup];
        uint32_t m = 0;
        for (size_t k = i; k < i + group && k < two.voices.size(); k++, m++) {
          vs[m] = &two.voices[k];
          // Uses the pool index k and not the place in the group m. In groups of three, voice 3
          // comes first in its group but still belongs on the second bus, as in the one by one
          // rendering.
          ls[m] = bus(l2, k, true);
          rs[m] = bus(r2, k, false);
        }
        zone_voices_render(vs, ls, rs, m, 128, kRate, wheel);
      }
      for (size_t j = 0; j < l1.size(); j++) {
        // Compares bits, so even the sign of a zero has to match. Float sums depend on their
        // order, so a group has to add its voices in the order of the single calls.
        ASSERT_EQ(std::bit_cast<uint32_t>(l1[j]), std::bit_cast<uint32_t>(l2[j])) << "block " << b << " frame " << j;
        ASSERT_EQ(std::bit_cast<uint32_t>(r1[j]), std::bit_cast<uint32_t>(r2[j])) << "block " << b << " frame " << j;
      }
      for (size_t i = 0; i < one.voices.size(); i++) {
        ASSERT_EQ(one.voices[i].active, two.voices[i].active) << "voice " << i << " block " << b;
        // Positions are compared exactly as well, which shows a drift in a voice's state before it
        // is heard.
        ASSERT_EQ(one.voices[i].pos, two.voices[i].pos) << "voice " << i << " block " << b;
      }
    }
    // Together with the next check, makes sure the run held both voices that ended and voices
    // still playing.
    EXPECT_LT(one.active().size(), std::size(notes)) << "some voices should have ended";
    EXPECT_FALSE(one.active().empty());
  }
}

}  // namespace
}  // namespace marbulon::engine
