// The core over the real built-in effects.
#include "engine/src/dspfx/dsp_effects.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace marbulon::engine
