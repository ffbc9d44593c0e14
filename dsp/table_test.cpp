// Properties every kind must have, run over the whole kind table: the same
// audio whatever the block size, finite and bounded output at the corners of
// the parameter ranges, exact silence after a signal, and the same bits from
// the native library and from dsp.wasm.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include "dsp/effect.h"
#include "dsp/testkit.h"

namespace marbulon::dsp {
namespace {

using testkit::Stereo;

// Settings that put every path of a kind to work.
const std::map<std::string, std::vector<std::pair<const char*, float>>>& busy() {
  static const std::map<std::string, std::vector<std::pair<const char*, float>>> m = {
      {"eq", {{"lowcut", 80}, {"lowGain", 6}, {"midGain", -4}, {"midQ", 2}, {"highGain", 3}, {"output", -3}}},
      {"compressor", {{"threshold", -30}, {"ratio", 6}, {"attack", 1}, {"release", 50}, {"makeup", 6}}},
      {"reverb", {{"mix", 0.5f}, {"predelay", 3}}},
      {"delay", {{"time", 20}, {"feedback", 0.6f}, {"mix", 0.5f}}},
      {"tdelay", {{"lsync", 0}, {"ltime", 15}, {"rsync", 0}, {"rtime", 23}, {"feedback", 0.6f}, {"pingpong", 1}}},
      {"saturator", {{"drive", 18}, {"type", 2}}},
      {"filter", {{"lfoRate", 5}, {"lfoDepth", 2}, {"resonance", 4}, {"type", 2}}},
      {"gate", {{"threshold", -20}, {"hold", 5}, {"release", 20}}},
      {"limiter", {{"ceiling", -6}, {"gain", 12}}},
      {"utility", {{"pan", 0.3f}, {"width", 1.5f}, {"gain", 3}}},
      {"deesser", {{"threshold", -40}, {"freq", 4000}}},
      {"transient", {{"attack", 80}, {"sustain", -50}}},
      {"multiband", {{"lowThreshold", -30}, {"midThreshold", -30}, {"highThreshold", -30}, {"highGain", 4}}},
      {"lofi", {{"bits", 6}, {"rate", 7000}, {"tone", 5000}}},
      {"curveeq", {{"low", 4}, {"n1on", 1}, {"n1f", 300}, {"n1g", -6}, {"n2on", 1}, {"n2f", 3000}, {"n2g", 5},
                   {"n2s", 0}, {"output", -2}}},
      {"pitchshift", {{"semitones", 5}, {"cents", 30}, {"mix", 0.8f}}},
      {"pitchcorrect", {{"followSong", 0}, {"key", 2}, {"scale", 8}, {"speed", 10}}},
      {"amp", {{"model", 3}, {"gain", 7}, {"pedal", 4}, {"gate", -60}, {"cab", 4}, {"treble", 7}}},
      {"chorus", {{"voices", 3}, {"rate", 3}, {"depth", 1}}},
      {"flanger", {{"feedback", -0.8f}, {"rate", 2}}},
      {"phaser", {{"stages", 4}, {"feedback", 0.8f}, {"rate", 3}}},
      {"tremolo", {{"mode", 1}, {"shape", 1}, {"depth", 1}, {"sync", 4}}},
  };
  return m;
}

std::vector<uint32_t> built_kinds() {
  std::vector<uint32_t> out;
  for (uint32_t k = 0; k < kNumKinds; ++k)
    if (DEVICE_KINDS[k].create) out.push_back(k);
  return out;
}

uint32_t param_index(uint32_t kind, const char* name) {
  const DeviceKind& d = DEVICE_KINDS[kind];
  for (uint32_t i = 0; i < d.param_count; ++i)
    if (std::string(d.params[i].name) == name) return i;
  ADD_FAILURE() << d.id << " has no " << name;
  return 0;
}

uint32_t make_busy(testkit::Host& host, uint32_t kind, float rate) {
  uint32_t h = host.create(kind, rate);
  auto it = busy().find(DEVICE_KINDS[kind].id);
  if (it != busy().end())
    for (auto& [name, v] : it->second) host.set_param(h, param_index(kind, name), v);
  host.reset(h);
  return h;
}

// Noise bursts between quiet and silent stretches, so dynamics kinds open,
// close and release inside the test.
Stereo program(size_t n, float a = 0.6f) {
  Stereo s = testkit::noise(n, a, 7);
  for (size_t i = 0; i < n; ++i) {
    size_t seg = (i / 1500) % 4;
    float g = seg == 0 ? 1.0f : seg == 1 ? 0.02f : seg == 2 ? 0.3f : 0.0f;
    s.l[i] *= g;
    s.r[i] *= g * 0.7f;
  }
  return s;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b, size_t* where) {
  for (size_t i = 0; i < a.size(); ++i) {
    bool both_nan = std::isnan(a[i]) && std::isnan(b[i]);
    if (!both_nan && std::memcmp(&a[i], &b[i], 4) != 0) {
      *where = i;
      return false;
    }
  }
  return true;
}

TEST(AllKinds, BuiltKindsAreTheOnesOfThisLibrary) {
  std::vector<std::string> ids;
  for (uint32_t k : built_kinds()) ids.push_back(DEVICE_KINDS[k].id);
  EXPECT_EQ(ids.size(), 22u);
  for (auto& [id, _] : busy()) EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
}

TEST(AllKinds, BlockSizeDoesNotChangeTheAudio) {
  testkit::NativeHost host;
  const Stereo in = program(9000);
  for (uint32_t kind : built_kinds()) {
    std::vector<Stereo> outs;
    for (size_t block : {1, 7, 128, 1000, 4096}) {
      uint32_t h = make_busy(host, kind, 48000);
      // The Curve EQ designs its filter when enough samples have passed,
      // counted per call; let it do so in one call before the signal.
      if (std::string(DEVICE_KINDS[kind].id) == "curveeq") {
        Stereo prime(1024);
        host.run(h, prime, 1024);
      }
      Stereo s = in;
      host.run(h, s, block);
      host.destroy(h);
      outs.push_back(std::move(s));
    }
    for (size_t b = 1; b < outs.size(); ++b) {
      size_t at = 0;
      EXPECT_TRUE(same_bits(outs[0].l, outs[b].l, &at)) << DEVICE_KINDS[kind].id << " block #" << b << " frame " << at;
      EXPECT_TRUE(same_bits(outs[0].r, outs[b].r, &at)) << DEVICE_KINDS[kind].id << " block #" << b << " frame " << at;
    }
  }
}

TEST(AllKinds, CornersGiveFiniteBoundedOutput) {
  testkit::NativeHost host;
  const Stereo in = program(6000, 1.0f);
  for (uint32_t kind : built_kinds()) {
    const DeviceKind& d = DEVICE_KINDS[kind];
    // Each parameter alone at its minimum and maximum, then all at once.
    std::vector<std::vector<std::pair<uint32_t, float>>> configs;
    std::vector<std::pair<uint32_t, float>> all_min, all_max;
    for (uint32_t i = 0; i < d.param_count; ++i) {
      configs.push_back({{i, d.params[i].min}});
      configs.push_back({{i, d.params[i].max}});
      all_min.push_back({i, d.params[i].min});
      all_max.push_back({i, d.params[i].max});
    }
    configs.push_back(all_min);
    configs.push_back(all_max);
    for (float rate : {8000.0f, 48000.0f, 384000.0f}) {
      for (size_t c = 0; c < configs.size(); ++c) {
        uint32_t h = host.create(kind, rate);
        for (auto [i, v] : configs[c]) host.set_param(h, i, v);
        Stereo s = in;
        host.run(h, s, 1024);
        host.destroy(h);
        double peak = 0;
        bool finite = true;
        for (size_t i = 0; i < s.size(); ++i) {
          finite = finite && std::isfinite(s.l[i]) && std::isfinite(s.r[i]);
          peak = std::max({peak, double(std::fabs(s.l[i])), double(std::fabs(s.r[i]))});
        }
        EXPECT_TRUE(finite) << d.id << " config " << c << " at " << rate;
        EXPECT_LT(peak, 1000.0) << d.id << " config " << c << " at " << rate;
      }
    }
  }
}

// Parameters far outside the schema give finite output; non-finite values
// are dropped by the module, so the instance sounds as if never given them.
TEST(AllKinds, WildParameterValuesStayFinite) {
  testkit::NativeHost host;
  const Stereo in = program(3000, 1.0f);
  for (uint32_t kind : built_kinds()) {
    const DeviceKind& d = DEVICE_KINDS[kind];
    uint32_t ref = host.create(kind, 48000);
    Stereo plain = in;
    host.run(ref, plain, 1000);
    host.destroy(ref);
    for (uint32_t i = 0; i < d.param_count; ++i) {
      for (float v : {-1e6f, 1e6f, NAN, INFINITY, -INFINITY}) {
        uint32_t h = host.create(kind, 48000);
        host.set_param(h, i, v);
        Stereo s = in;
        host.run(h, s, 1000);
        host.destroy(h);
        bool finite = true;
        for (size_t j = 0; j < s.size(); ++j) finite = finite && std::isfinite(s.l[j]) && std::isfinite(s.r[j]);
        EXPECT_TRUE(finite) << d.id << " " << d.params[i].name << " = " << v;
        if (!std::isfinite(v)) {
          size_t at = 0;
          EXPECT_TRUE(same_bits(s.l, plain.l, &at)) << d.id << " " << d.params[i].name << " = " << v;
        }
      }
    }
  }
}

// Out-of-range values act as the bound (or fallback) the kinds hold them to.
TEST(AllKinds, OutOfRangeValuesAreClamped) {
  struct Case {
    const char* id;
    const char* param;
    float wild, same_as;
    bool plain = false;  // defaults instead of the busy settings
  };
  const Case cases[] = {
      {"eq", "midGain", 40, 15},          {"eq", "output", -100, -24},       {"eq", "midQ", -5, 0.05f},
      {"eq", "lowcut", 5, 20},            {"eq", "highFreq", 30000, 23520},  {"compressor", "ratio", 0.5f, 1},
      {"compressor", "makeup", 50, 24},   {"limiter", "gain", 40, 24},       {"gate", "range", -200, -80},
      {"delay", "feedback", 5, 0.97f},    {"delay", "feedback", -1, 0},      {"delay", "time", 9000, 5000},
      {"delay", "sync", 9, 0},            {"tdelay", "lmult", 20, 16},       {"reverb", "size", 3, 1},
      {"reverb", "damping", -2, 0},       {"reverb", "width", 4, 1},         {"saturator", "drive", 100, 36},
      {"saturator", "output", 20, 6},     {"saturator", "type", 9, 0},       {"filter", "type", 5, 0},
      {"filter", "resonance", 0.01f, 0.05f}, {"filter", "cutoff", 1e5f, 23520, true}, {"utility", "pan", 7, 1},
      {"utility", "gain", 100, 36},       {"transient", "attack", 300, 100}, {"transient", "output", 50, 12},
      {"deesser", "amount", -5, 0},       {"multiband", "lowGain", 40, 12},  {"multiband", "lowX", 5, 20},
      {"lofi", "bits", 40, 16},           {"lofi", "bits", -3, 1},           {"lofi", "rate", 1e6f, 48000},
  };
  testkit::NativeHost host;
  const Stereo in = program(6000, 0.8f);
  for (const auto& c : cases) {
    uint32_t kind = testkit::kind_index(c.id);
    uint32_t i = param_index(kind, c.param);
    Stereo a = in, b = in;
    uint32_t ha = c.plain ? host.create(kind, 48000) : make_busy(host, kind, 48000);
    uint32_t hb = c.plain ? host.create(kind, 48000) : make_busy(host, kind, 48000);
    if (std::string(c.id) == "tdelay") {  // multiplier applies to a synced time
      host.set_param(ha, 0, 6);
      host.set_param(hb, 0, 6);
    }
    host.set_param(ha, i, c.wild);
    host.set_param(hb, i, c.same_as);
    host.reset(ha);
    host.reset(hb);
    host.run(ha, a, 1000);
    host.run(hb, b, 1000);
    host.destroy(ha);
    host.destroy(hb);
    size_t at = 0;
    EXPECT_TRUE(same_bits(a.l, b.l, &at)) << c.id << " " << c.param << " " << c.wild << " vs " << c.same_as;
  }
}

size_t subnormals(const std::vector<float>& v, size_t from = 0, size_t to = SIZE_MAX) {
  size_t n = 0;
  for (size_t i = from; i < std::min(to, v.size()); ++i) n += std::fpclassify(v[i]) == FP_SUBNORMAL;
  return n;
}

// Runs `quiet.size() / B` blocks of silence after a signal and returns the
// first block from which the output stays exactly zero (SIZE_MAX if it does
// not). No output sample and no state value may be subnormal on the way: the
// flushes keep decaying state out of the range where arithmetic turns slow
// (bench/dsp_silence_bench.cpp measures that cost).
size_t quiet_tail(testkit::Host& host, uint32_t h, Stereo& quiet, size_t B, const std::string& id) {
  size_t zero_from = SIZE_MAX, bad_samples = 0, bad_state = 0, first_bad_block = SIZE_MAX;
  for (size_t b = 0; b * B < quiet.size(); ++b) {
    host.process(h, quiet, b * B, B);
    size_t s = subnormals(quiet.l, b * B, (b + 1) * B) + subnormals(quiet.r, b * B, (b + 1) * B);
    size_t t = subnormals(host.state(h));
    if ((s || t) && first_bad_block == SIZE_MAX) first_bad_block = b;
    bad_samples += s;
    bad_state = std::max(bad_state, t);
    bool all_zero = testkit::peak_abs(quiet.l, b * B, (b + 1) * B) == 0 && testkit::peak_abs(quiet.r, b * B, (b + 1) * B) == 0;
    if (!all_zero) zero_from = SIZE_MAX;
    else if (zero_from == SIZE_MAX) zero_from = b;
  }
  EXPECT_EQ(bad_samples, 0u) << id << ": subnormal output samples, first in block " << first_bad_block;
  EXPECT_EQ(bad_state, 0u) << id << ": subnormal state values, first in block " << first_bad_block;
  return zero_from;
}

TEST(AllKinds, SilenceAfterSignalEndsOnExactZeros) {
  testkit::NativeHost host;
  const size_t B = 1024;
  for (uint32_t kind : built_kinds()) {
    const std::string id = DEVICE_KINDS[kind].id;
    uint32_t h = host.create(kind, 8000);
    Stereo sig = testkit::noise(16 * B, 0.8f, 3);
    host.run(h, sig, B);
    EXPECT_GT(testkit::peak_abs(host.state(h)), 0.0) << id << ": the state walk sees nothing of the signal";
    // Up to 60 s of silence at 8 kHz covers the longest default tails.
    Stereo quiet(480 * B);
    EXPECT_NE(quiet_tail(host, h, quiet, B, id), SIZE_MAX) << id << " never reaches exact silence";
    host.destroy(h);
  }
}

// A host that skips a device whenever Table::passes says so, and hands it
// the block to read where Table::watch takes it, must hear and leave behind
// exactly what a host that always calls process does: the same audio after
// every block and the same signal state. Each case is a list of steps
// (settings, on flag, blocks), played on two tables side by side.
struct SkipStep {
  std::vector<std::pair<const char*, float>> params;
  bool on = true;
  int blocks = 4;
};
struct SkipCase {
  const char* name;
  std::vector<SkipStep> steps;
  bool skips;  // whether some block must be skipped
  bool watches = false;  // whether some block must be watched
};

std::vector<float> state_of(Table& t, uint32_t h) {
  struct Copy final : StateWalk {
    std::vector<float> out;
    void floats(const float* values, size_t count) override { out.insert(out.end(), values, values + count); }
  } copy;
  t.live_slot(h)->effect->walk_state(copy);
  return std::move(copy.out);
}

void play_skipping(uint32_t kind, const SkipCase& c) {
  const std::string id = std::string(DEVICE_KINDS[kind].id) + " " + c.name;
  Table always, skipping;
  const uint32_t a = always.create(kind, 48000), b = skipping.create(kind, 48000);
  always.reset(a);
  skipping.reset(b);
  const size_t n = 128;
  int block = 0, skipped = 0, watched = 0;
  bool on = true;
  for (const SkipStep& st : c.steps) {
    for (auto& [name, v] : st.params) {
      always.set_param(a, param_index(kind, name), v);
      skipping.set_param(b, param_index(kind, name), v);
    }
    // Only a change of the flag, so nothing but the settings' own change
    // can end a rest.
    if (st.on != on) {
      always.set_enabled(a, st.on);
      skipping.set_enabled(b, st.on);
      on = st.on;
    }
    for (int k = 0; k < st.blocks; ++k, ++block) {
      // Bursts and silence, so levels rise and tails decay.
      const Stereo in = testkit::noise(n, block % 3 == 2 ? 0.0f : 0.7f, 11 + block);
      float* ia = always.io_ptr();
      float* ib = skipping.io_ptr();
      std::copy(in.l.begin(), in.l.end(), ia);
      std::copy(in.r.begin(), in.r.end(), ia + kMaxBlock);
      std::copy(in.l.begin(), in.l.end(), ib);
      std::copy(in.r.begin(), in.r.end(), ib + kMaxBlock);
      always.process(a, n);
      if (skipping.passes(b)) {
        ++skipped;
      } else if (skipping.watch(b, in.l.data(), in.r.data(), n)) {
        ++watched;  // the block stays in io as it came
      } else {
        skipping.process(b, n);
      }
      ASSERT_EQ(std::memcmp(ia, ib, 4 * n), 0) << id << ": left differs after block " << block;
      ASSERT_EQ(std::memcmp(ia + kMaxBlock, ib + kMaxBlock, 4 * n), 0) << id << ": right differs after block " << block;
      const std::vector<float> sa = state_of(always, a), sb = state_of(skipping, b);
      ASSERT_EQ(sa.size(), sb.size()) << id;
      ASSERT_EQ(std::memcmp(sa.data(), sb.data(), 4 * sa.size()), 0) << id << ": state differs after block " << block;
    }
  }
  if (c.skips) {
    EXPECT_GT(skipped, 0) << id << ": a pass-through that was never skipped";
  }
  if (c.watches) {
    EXPECT_GT(watched, 0) << id << ": a block that was only kept was never watched";
  }
}

TEST(AllKinds, SkippingPassThroughBlocksChangesNoBit) {
  for (uint32_t kind : built_kinds()) {
    const std::string id = DEVICE_KINDS[kind].id;
    std::vector<std::pair<const char*, float>> moved;
    auto it = busy().find(id);
    if (it != busy().end()) moved = it->second;
    const bool idle = id == "eq" || id == "pitchshift";
    const std::vector<SkipCase> cases = {
        {"at defaults", {{{}, true, 12}}, idle, id == "curveeq"},
        {"busy", {{moved, true, 12}}, false},
        // Off: skipped once faded out (256 samples), called while fading.
        {"switched off", {{moved, true, 3}, {{}, false, 1}, {{}, false, 8}}, true},
        {"off and on again", {{moved, false, 4}, {{}, true, 6}}, true},
    };
    for (const SkipCase& c : cases) play_skipping(kind, c);
  }
  // Settings next to the pass-through ones, and on their way back to it.
  const std::vector<std::pair<const char*, SkipCase>> near = {
      // Both glides end exactly on unity: skipped from there, never while
      // they move.
      {"eq", {"output gain gliding back to 0 dB", {{{{"output", 6}}, true, 2}, {{{"output", 0}}, true, 300}}, true}},
      {"eq", {"low cut just above its off end", {{{{"lowcut", 21}}, true, 8}}, false}},
      {"eq", {"shelf gains below 0.01 dB", {{{{"lowGain", 0.005f}, {"highGain", -0.005f}}, true, 8}}, true}},
      {"eq", {"a small mid gain", {{{{"midGain", 0.02f}}, true, 8}}, false}},
      {"eq", {"output at -0.001 dB", {{{{"output", -0.001f}}, true, 8}}, false}},
      {"pitchshift", {"a fifth, then back to unison", {{{{"semitones", 7}}, true, 3}, {{{"semitones", 0}}, true, 300}}, true}},
      {"pitchshift", {"one cent", {{{{"cents", 1}}, true, 8}}, false}},
      {"pitchshift", {"dry only, shifted", {{{{"semitones", 5}, {"mix", 0}}, true, 8}}, false}},
      // A curve designed and set back to flat: the unit impulse again once
      // its crossfade is over, the windows kept all along.
      {"curveeq", {"a node moved, then off again", {{{{"n1on", 1}, {"n1g", 6}}, true, 10}, {{{"n1on", 0}}, true, 12}}, false, true}},
  };
  for (auto& [id, c] : near) play_skipping(testkit::kind_index(id), c);
}

// A smoothed setting moved and set back ends exactly on its old value (the
// one a settled instance starts from), not a rounding step short of it: eq
// and pitch shift then rest again (and a block through them changes no
// bit), and the other glides hold their exact value.
TEST(AllKinds, GlidesBackEndExactlyOnTheirTarget) {
  struct Case {
    const char* kind;
    const char* param;
    float away;
    size_t from_end;  // the smoothed value's place in the state walk, from its end
    bool rests;
  };
  const Case cases[] = {
      {"eq", "output", 6, 1, true},
      {"eq", "output", -0.5f, 1, true},
      {"pitchshift", "semitones", 7, 1, true},
      {"pitchshift", "cents", -30, 1, true},
      {"utility", "gain", 6, 3, false},
      {"utility", "width", 1.5f, 1, false},
      {"transient", "output", -6, 1, false},
      {"reverb", "mix", 0.9f, 1, false},
      {"amp", "gain", 9, 2, false},
      {"amp", "output", -6, 1, false},
  };
  const size_t n = 128;
  for (const Case& c : cases) {
    const std::string id = std::string(c.kind) + " " + c.param + " from " + std::to_string(c.away);
    const uint32_t kind = testkit::kind_index(c.kind), p = param_index(kind, c.param);
    Table t;
    const uint32_t h = t.create(kind, 48000);
    t.reset(h);
    float* io = t.io_ptr();
    int block = 0;
    auto play = [&](int blocks) {
      for (int k = 0; k < blocks; ++k, ++block) {
        const Stereo in = testkit::noise(n, 0.5f, 40 + block);
        std::copy(in.l.begin(), in.l.end(), io);
        std::copy(in.r.begin(), in.r.end(), io + kMaxBlock);
        t.process(h, n);
      }
    };
    t.set_param(h, p, c.away);
    play(4);
    EXPECT_FALSE(t.passes(h)) << id;
    t.set_param(h, p, DEVICE_KINDS[kind].params[p].def);
    // Some 40 time constants of the slowest of these glides (30 ms).
    play(450);
    const std::vector<float> st = state_of(t, h);
    ASSERT_GE(st.size(), c.from_end) << id;
    const uint32_t settled = t.create(kind, 48000);
    t.settle(settled);
    const std::vector<float> want = state_of(t, settled);
    ASSERT_EQ(want.size(), st.size()) << id;
    EXPECT_EQ(st[st.size() - c.from_end], want[want.size() - c.from_end]) << id << ": the glide stopped short of its target";
    EXPECT_EQ(t.passes(h), c.rests) << id;
    if (!c.rests) continue;
    const Stereo in = testkit::noise(n, 0.5f, 3);
    std::copy(in.l.begin(), in.l.end(), io);
    std::copy(in.r.begin(), in.r.end(), io + kMaxBlock);
    t.process(h, n);
    EXPECT_EQ(std::memcmp(io, in.l.data(), 4 * n), 0) << id << ": a resting device changed the left channel";
    EXPECT_EQ(std::memcmp(io + kMaxBlock, in.r.data(), 4 * n), 0) << id << ": a resting device changed the right channel";
    EXPECT_EQ(state_of(t, h), st) << id << ": a resting device changed its state";
  }
}

// ------------------------------------------------------------- dsp.wasm

TEST(Module, ImportsNothingAndExportsTheInterface) {
  auto wasm = testkit::WasmHost::Load();
  ASSERT_TRUE(wasm) << "dsp.wasm not found in " << MARBULON_WASM_DIR;
  EXPECT_TRUE(wasm->instance().ImportNames().empty());
  std::vector<std::string> names;
  for (const auto& e : wasm->instance().Exports()) {
    names.push_back(e.name);
    if (e.name == "memory") {
      EXPECT_EQ(e.kind, wasmrt::ExportInfo::Memory);
    } else {
      EXPECT_EQ(e.kind, wasmrt::ExportInfo::Func) << e.name;
    }
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"create", "destroy", "io_ptr", "max_block", "memory", "meter", "process",
                                             "reset", "schema_len", "schema_ptr", "set_enabled", "set_key",
                                             "set_param", "set_tempo"}));
  EXPECT_EQ(wasm->i32("max_block", {}), 4096);
  EXPECT_EQ(wasm->i32("create", {wasmrt::Value::I32(22), wasmrt::Value::F32(48000)}), -1);
  // The module's schema text is the native one.
  int32_t ptr = wasm->i32("schema_ptr", {}), len = wasm->i32("schema_len", {});
  auto mem = wasm->instance().Memory();
  ASSERT_LE(size_t(ptr) + size_t(len), mem.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mem.data()) + ptr, len), std::string(schema_ptr(), schema_len()));
}

// destroy hands the memory back: repeating a create/destroy pattern does not
// grow the module's memory after the first round.
TEST(Module, FreedInstancesMemoryIsReused) {
  auto wasm = testkit::WasmHost::Load();
  ASSERT_TRUE(wasm);
  size_t after_first = 0;
  for (int round = 0; round < 6; ++round) {
    uint32_t a = wasm->create(4, 8000);   // delay: two 2.6 s lines
    uint32_t b = wasm->create(3, 8000);   // reverb: many small lines
    uint32_t c = wasm->create(9, 16000);  // limiter
    EXPECT_EQ(a, 0u);
    wasm->destroy(a);
    wasm->destroy(c);
    uint32_t d = wasm->create(5, 8000);  // tempo delay: larger than what was freed
    wasm->destroy(b);
    wasm->destroy(d);
    if (round == 0) after_first = wasm->instance().Memory().size();
  }
  EXPECT_EQ(wasm->instance().Memory().size(), after_first);
}

TEST(AllKinds, NativeAndModuleGiveTheSameBits) {
  auto wasm = testkit::WasmHost::Load();
  ASSERT_TRUE(wasm);
  testkit::NativeHost native;
  for (float rate : {48000.0f, 8000.0f}) {
    const Stereo in = program(1536, 0.8f);
    for (uint32_t kind : built_kinds()) {
      Stereo a = in, b = in;
      uint32_t hn = make_busy(native, kind, rate);
      uint32_t hw = make_busy(*wasm, kind, rate);
      // A disable/enable in the middle runs the crossfade in both.
      native.process(hn, a, 0, 512);
      wasm->process(hw, b, 0, 512);
      native.set_enabled(hn, 0);
      wasm->set_enabled(hw, 0);
      native.process(hn, a, 512, 128);
      wasm->process(hw, b, 512, 128);
      native.set_enabled(hn, 1);
      wasm->set_enabled(hw, 1);
      native.process(hn, a, 640, 896);
      wasm->process(hw, b, 640, 896);
      size_t at = 0;
      EXPECT_TRUE(same_bits(a.l, b.l, &at)) << DEVICE_KINDS[kind].id << " at " << rate << " frame " << at << ": "
                                            << a.l[at] << " vs " << b.l[at];
      EXPECT_TRUE(same_bits(a.r, b.r, &at)) << DEVICE_KINDS[kind].id << " at " << rate << " frame " << at;
      for (uint32_t m = 0; m < 3; ++m) EXPECT_EQ(native.meter(hn, m), wasm->meter(hw, m)) << DEVICE_KINDS[kind].id;
      native.destroy(hn);
      wasm->destroy(hw);
    }
  }
}

// Kinds whose module runs loops of its own, in the settings those loops
// branch on, at a rate where the limiter's taps are short and in blocks that
// end inside its parts: the native bits still.
TEST(AllKinds, ModuleLoopsGiveTheNativeBitsInEachSetting) {
  auto wasm = testkit::WasmHost::Load();
  ASSERT_TRUE(wasm);
  testkit::NativeHost native;
  struct Case {
    const char* kind;
    std::vector<std::pair<const char*, float>> params;
  };
  const Case cases[] = {
      {"tremolo", {}},                                        // a sine on the level
      {"tremolo", {{"mode", 1}, {"depth", 1}}},               // a sine on the pan
      {"tremolo", {{"mode", 1}, {"shape", 2}, {"width", 0.4f}}},  // a square on the pan
      {"tremolo", {{"shape", 1}, {"rate", 20}}},              // a triangle on the level
      {"limiter", {}},
      {"limiter", {{"gain", 24}, {"release", 1}}},
      {"limiter", {{"ceiling", std::nanf("")}, {"gain", 12}}},  // the clamp for a ceiling that is not a number
  };
  const size_t blocks[] = {1, 37, 128, 300, 64, 1030};
  for (float rate : {48000.0f, 1000.0f}) {
    const Stereo in = program(1560, 0.8f);
    for (const Case& c : cases) {
      const uint32_t kind = testkit::kind_index(c.kind);
      Stereo a = in, b = in;
      const uint32_t hn = native.create(kind, rate), hw = wasm->create(kind, rate);
      for (auto& [name, v] : c.params) {
        native.set_param(hn, param_index(kind, name), v);
        wasm->set_param(hw, param_index(kind, name), v);
      }
      size_t at = 0;
      for (size_t n : blocks) {
        native.process(hn, a, at, n);
        wasm->process(hw, b, at, n);
        at += n;
      }
      ASSERT_EQ(at, in.l.size());
      EXPECT_TRUE(same_bits(a.l, b.l, &at)) << c.kind << " case " << (&c - cases) << " at " << rate << " frame " << at;
      EXPECT_TRUE(same_bits(a.r, b.r, &at)) << c.kind << " case " << (&c - cases) << " at " << rate << " frame " << at;
      EXPECT_EQ(native.meter(hn, 0), wasm->meter(hw, 0)) << c.kind << " case " << (&c - cases);
      native.destroy(hn);
      wasm->destroy(hw);
    }
  }
}

// In the module too decaying state ends on exact zeros, with no subnormal
// output or state on the way; the state is read where it lies in the
// module's memory, through the probe build of the same module.
TEST(AllKinds, ModuleSilenceAfterSignalEndsOnExactZeros) {
  auto wasm = testkit::WasmHost::Load("dsp_state_probe.wasm");
  ASSERT_TRUE(wasm) << "dsp_state_probe.wasm not found in " << MARBULON_WASM_DIR;
  const size_t B = 256;
  for (uint32_t kind : built_kinds()) {
    std::string id = DEVICE_KINDS[kind].id;
    uint32_t h = wasm->create(kind, 8000);
    // Short tails keep the interpreter run brief, and short releases bring
    // the envelopes down to where a missing flush would show within it.
    static const std::map<std::string, std::vector<std::pair<const char*, float>>> kShort = {
        {"reverb", {{"size", 0}, {"damping", 1}}},
        {"delay", {{"time", 5}, {"feedback", 0.2f}}},
        {"tdelay", {{"lsync", 0}, {"ltime", 5}, {"link", 1}, {"feedback", 0.2f}}},
        {"compressor", {{"release", 10}}},
        {"limiter", {{"release", 1}}},
        {"gate", {{"release", 5}}},
        {"multiband", {{"release", 10}}},
    };
    if (auto it = kShort.find(id); it != kShort.end())
      for (auto& [name, v] : it->second) wasm->set_param(h, param_index(kind, name), v);
    wasm->reset(h);
    Stereo sig = testkit::noise(8 * B, 0.8f, 5);
    wasm->run(h, sig, B);
    const size_t blocks = id == "reverb" ? 160 : 64;
    Stereo quiet(blocks * B);
    size_t zero_from = quiet_tail(*wasm, h, quiet, B, id);
    EXPECT_LE(zero_from, blocks - 4) << id;
    wasm->destroy(h);
  }
}

}  // namespace
}  // namespace marbulon::dsp
