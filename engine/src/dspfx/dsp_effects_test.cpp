// The core over the real built-in effects.
#include "engine/src/dspfx/dsp_effects.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dsp/effect.h"
#include "engine/src/lib/core.h"

namespace marbulon::engine {
namespace {

size_t live_instances() {
  dsp::ModuleState& st = dsp::ensure_state();
  size_t n = 0;
  for (uint32_t i = 0; i < st.instance_count; i++) n += st.instances[i].live() ? 1 : 0;
  return n;
}

// The core's names for registry rows must match the registry itself.
TEST(DspEffects, SharedNumbersMatchTheRegistry) {
  ASSERT_EQ(kBuiltinKindCount, dsp::kNumKinds);
  EXPECT_STREQ(dsp::DEVICE_KINDS[kPitchShiftKind].id, "pitchshift");
  std::vector<uint32_t> metered;
  for (uint32_t k = 0; k < dsp::kNumKinds; k++)
    if (dsp::DEVICE_KINDS[k].meter_count > 0) metered.push_back(k);
  EXPECT_EQ(metered, std::vector<uint32_t>(std::begin(kMeteredKinds), std::end(kMeteredKinds)));
}

TEST(DspEffects, CoreBuildsAndTearsDownRealChains) {
  DspEffects fx;
  size_t before = live_instances();
  {
    EngineCore core(48000, std::make_unique<NoPluginHost>(), &fx);
    EXPECT_EQ(core.meter_kinds, (std::vector<std::string>{":2", ":9", ":12", ":18", ":20"}));
    size_t shifters = core.shift_pool.size();
    EXPECT_EQ(live_instances(), before + shifters);
    core.on_text(R"({"type":"tracks","tracks":[{"id":"a","chain":[{"id":"x","kind":2,"enabled":true},
        {"id":"y","kind":99}]}],"master":[{"id":"m","kind":9,"enabled":true,"params":[[0,0.5]]}]})",
                 {});
    EXPECT_EQ(core.events, "");
    size_t made = core.track_slots[0]->chain.size() + core.master_track.chain.size();
    for (auto& d : core.track_slots[0]->chain) EXPECT_NE(d.id, "y");  // kind 99 does not exist
    EXPECT_EQ(live_instances(), before + shifters + made);
  }
  EXPECT_EQ(live_instances(), before);
}

// The real effects with the core's skip of devices that would change nothing
// allowed or not; counts the devices skipped.
class Skippable final : public BuiltinEffects {
 public:
  explicit Skippable(bool allow) : allow_(allow) {}
  uint32_t create(uint32_t kind, float rate) override { return fx_.create(kind, rate); }
  void destroy(uint32_t h) override { fx_.destroy(h); }
  void set_param(uint32_t h, uint32_t i, float v) override { fx_.set_param(h, i, v); }
  void set_enabled(uint32_t h, bool on) override { fx_.set_enabled(h, on); }
  void set_tempo(float bpm) override { fx_.set_tempo(bpm); }
  void set_key(uint32_t tonic, uint32_t scale) override { fx_.set_key(tonic, scale); }
  void reset(uint32_t h) override { fx_.reset(h); }
  void settle(uint32_t h) override { fx_.settle(h); }
  float meter(uint32_t h, uint32_t i) override { return fx_.meter(h, i); }
  void process(uint32_t h, uint32_t n) override { fx_.process(h, n); }
  bool passes(uint32_t h) override {
    const bool p = allow_ && fx_.passes(h);
    skipped += p;
    return p;
  }
  bool watch(uint32_t h, const float* l, const float* r, uint32_t n) override {
    const bool w = allow_ && fx_.watch(h, l, r, n);
    watched += w;
    return w;
  }
  float* io() override { return fx_.io(); }
  uint32_t kind_count() const override { return fx_.kind_count(); }
  bool kind_has_meters(uint32_t k) const override { return fx_.kind_has_meters(k); }
  bool rests(uint32_t h) { return fx_.passes(h); }
  size_t skipped = 0, watched = 0;

 private:
  DspEffects fx_;
  bool allow_;
};

// Chains that mix devices at rest (eq and pitch shift at unity, a device
// switched off) with working ones sound the same whether the core skips the
// resting devices or calls every one. Two resting devices are moved for a
// while and set back: they work meanwhile and rest again once their glides
// are home. A flat curve EQ that comes before every working device reads
// the block where it lies; it is moved and set back too.
TEST(DspEffects, SkippingRestingDevicesKeepsEveryBit) {
  Skippable calls(false), skips(true);
  EngineCore a(48000, std::make_unique<NoPluginHost>(), &calls);
  EngineCore b(48000, std::make_unique<NoPluginHost>(), &skips);
  std::string notes;
  for (int i = 0; i < 24; i++) notes += (i ? "," : "") + std::to_string(i * 0.05) + ",0.2," + std::to_string(48 + i % 19) + ",100";
  const std::string script[] = {
      R"({"type":"tracks","tracks":[{"id":"a","program":0,"chain":[{"id":"q","kind":1,"enabled":true},{"id":"e0","kind":0,"enabled":true},
          {"id":"p0","kind":11,"enabled":true},{"id":"c","kind":2,"enabled":true},
          {"id":"e1","kind":0,"enabled":true,"params":[[2,6]]},{"id":"p1","kind":11,"enabled":true,"params":[[0,3]]},
          {"id":"r","kind":3,"enabled":false},{"id":"e2","kind":0,"enabled":true}]}],
          "master":[{"id":"m0","kind":0,"enabled":true},{"id":"mq","kind":1,"enabled":true},{"id":"m1","kind":9,"enabled":true}]})",
      R"({"type":"load","tracks":[{"id":"a","program":0,"notes":[)" + notes + R"(]}]})",
      R"({"type":"play","fromSec":0})",
  };
  for (const std::string& m : script) {
    a.on_text(m, {});
    b.on_text(m, {});
  }
  auto both = [&](std::initializer_list<const char*> msgs) {
    for (const char* m : msgs) {
      a.on_text(m, {});
      b.on_text(m, {});
    }
  };
  bool sounded = false;
  for (int blk = 0; blk < 600; blk++) {
    // e0's output gain, p0's semitones and q's output.
    if (blk == 150)
      both({R"({"type":"param","id":"e0","idx":8,"value":4})", R"({"type":"param","id":"p0","idx":0,"value":2})",
            R"({"type":"param","id":"q","idx":2,"value":3})"});
    if (blk == 250)
      both({R"({"type":"param","id":"e0","idx":8,"value":0})", R"({"type":"param","id":"p0","idx":0,"value":0})",
            R"({"type":"param","id":"q","idx":2,"value":0})"});
    a.process(128, 0);
    b.process(128, 0);
    ASSERT_EQ(std::memcmp(a.out_l.data(), b.out_l.data(), 128 * 4), 0) << "left differs in block " << blk;
    ASSERT_EQ(std::memcmp(a.out_r.data(), b.out_r.data(), 128 * 4), 0) << "right differs in block " << blk;
    for (int j = 0; j < 128; j++) sounded |= a.out_l[j] != 0.0f;
  }
  EXPECT_TRUE(sounded);
  EXPECT_EQ(calls.skipped, 0u);
  EXPECT_EQ(calls.watched, 0u);
  // q before it moves and after its flat filter is back, mq in most blocks
  // (not where the block holds a -0).
  EXPECT_GT(skips.watched, 300u);
  // e2 and m0 in every block, r once faded out, e0 and p0 before they move.
  EXPECT_GT(skips.skipped, 2u * 600 + 590 + 2 * 150);
  for (const ChainDevice& d : b.track_slots[0]->chain)
    if (d.id == "e0" || d.id == "p0") {
      EXPECT_TRUE(skips.rests(uint32_t(d.handle))) << d.id << " does not rest again";
    }
}

}  // namespace
}  // namespace marbulon::engine
