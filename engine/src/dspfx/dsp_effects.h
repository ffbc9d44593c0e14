// The built-in effects table of the engine core over dsp's one shared
// instance table.
#pragma once

#include "engine/src/lib/plugins.h"

namespace marbulon::engine {

// Holds no fields, so handles belong to dsp and not to the object that made them: another
// DspEffects can use them, and dropping this one frees no instance. Whoever calls create() must
// call destroy(). Tempo and key take no handle because they are set for the module as a whole.
class DspEffects final : public BuiltinEffects {
 public:
  uint32_t create(uint32_t kind, float rate) override;
  void destroy(uint32_t handle) override;
  void set_param(uint32_t handle, uint32_t index, float value) override;
  void set_enabled(uint32_t handle, bool on) override;
  void set_tempo(float bpm) override;
  void set_key(uint32_t tonic, uint32_t scale) override;
  void reset(uint32_t handle) override;
  void settle(uint32_t handle) override;
  float meter(uint32_t handle, uint32_t index) override;
  void process(uint32_t handle, uint32_t n) override;
  bool passes(uint32_t handle) override;
  bool watch(uint32_t handle, const float* left, const float* right, uint32_t n) override;
  float* io() override;
  uint32_t kind_count() const override;
  bool kind_has_meters(uint32_t kind) const override;
};

}  // namespace marbulon::engine
