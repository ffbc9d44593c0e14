// A built-in effects table whose instances leave audio unchanged: for tests,
// benchmarks and the core's wasm32 check module, where the core must run
// without the real effects. Kinds and metered kinds are the real registry's.
#pragma once

#include <vector>

#include "engine/src/lib/numbers.h"
#include "engine/src/lib/plugins.h"

namespace marbulon::engine {

class PassEffects : public BuiltinEffects {
 public:
  // The lowest free handle, as the real table hands them out.
  uint32_t create(uint32_t kind, float) override {
    if (kind >= kBuiltinKindCount) return kBadHandle;
    for (uint32_t h = 0; h < live.size(); h++) {
      if (!live[h]) {
        live[h] = true;
        return h;
      }
    }
    live.push_back(true);
    return uint32_t(live.size() - 1);
  }
  void destroy(uint32_t h) override {
    if (h < live.size()) live[h] = false;
  }
  void set_param(uint32_t, uint32_t, float) override {}
  void set_enabled(uint32_t, bool) override {}
  void set_tempo(float) override {}
  void set_key(uint32_t, uint32_t) override {}
  void reset(uint32_t) override {}
  void settle(uint32_t) override {}
  float meter(uint32_t, uint32_t) override { return 0; }
  void process(uint32_t, uint32_t) override {}
  float* io() override { return io_; }
  uint32_t kind_count() const override { return kBuiltinKindCount; }
  bool kind_has_meters(uint32_t k) const override {
    for (uint32_t m : kMeteredKinds)
      if (m == k) return true;
    return false;
  }
  size_t live_count() const {
    size_t n = 0;
    for (bool b : live) n += b;
    return n;
  }

  std::vector<bool> live;  // by handle

 private:
  float io_[2 * kFxIoRight] = {};
};

}  // namespace marbulon::engine
