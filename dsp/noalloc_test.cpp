// Processing never allocates: the test program's global operator new counts
// its calls (alloc_count_test.cpp), and every kind is driven through
// redesigns, automation and crossfades while the count is watched.
#include <gtest/gtest.h>

#include "dsp/alloc_count_for_test.h"
#include "dsp/effect.h"
#include "dsp/testkit.h"

namespace marbulon::dsp {
namespace {

TEST(AllKinds, ProcessingNeverAllocates) {
  const float* io = io_ptr();
  (void)io;
  for (uint32_t kind = 0; kind < kNumKinds; ++kind) {
    const DeviceKind& d = DEVICE_KINDS[kind];
    ASSERT_NE(d.create, nullptr) << d.id;
    size_t at_create = alloc::count();
    uint32_t h = create(kind, 48000);
    EXPECT_GT(alloc::count(), at_create) << "the counter must see create's allocations";
    float* buf = io_ptr();
    size_t before = alloc::count();
    for (int block = 0; block < 40; ++block) {
      // A parameter moving every block: redesigns (the Curve EQ every 512
      // samples with a crossfade), automation, and the enable crossfade.
      for (uint32_t p = 0; p < d.param_count; ++p) {
        const ParamSpec& s = d.params[p];
        float t = (block % 5) / 4.0f;
        set_param(h, p, s.min + (s.max - s.min) * (p % 3 == 0 ? t : 1 - t));
      }
      if (block == 20) set_enabled(h, 0);
      if (block == 22) set_enabled(h, 1);
      for (uint32_t i = 0; i < 2 * kMaxBlock; ++i) buf[i] = ((i * 2654435761u) >> 16) / 65536.0f - 0.5f;
      process(h, block % 3 == 0 ? 4096 : 128 * (block % 7) + 1);
      meter(h, 0);
    }
    reset(h);
    EXPECT_EQ(alloc::count() - before, 0u) << d.id;
    destroy(h);
  }
}

}  // namespace
}  // namespace marbulon::dsp
