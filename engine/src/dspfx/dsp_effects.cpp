/*
 * Forwards each call of the engine's effects interface to the dsp module's free functions, adding
 * only small conversions and guards. Handles come from create() and name instances kept by dsp, so
 * they stay usable until destroy(). Samples travel apart from the calls: process() receives just a
 * handle and a frame count, while io() exposes dsp's buffer.
 */
#include "engine/src/dspfx/dsp_effects.h"

#include "dsp/effect.h"

namespace marbulon::engine {

uint32_t DspEffects::create(uint32_t kind, float rate) { return dsp::create(kind, rate); }
void DspEffects::destroy(uint32_t handle) { dsp::destroy(handle); }
void DspEffects::set_param(uint32_t handle, uint32_t index, float value) { dsp::set_param(handle, index, value); }
void DspEffects::set_enabled(uint32_t handle, bool on) { dsp::set_enabled(handle, on ? 1u : 0u); }
void DspEffects::set_tempo(float bpm) { dsp::set_tempo(bpm); }
void DspEffects::set_key(uint32_t tonic, uint32_t scale) { dsp::set_key(tonic, scale); }
void DspEffects::reset(uint32_t handle) { dsp::clear(handle); }
void DspEffects::settle(uint32_t handle) { dsp::settle(handle); }
float DspEffects::meter(uint32_t handle, uint32_t index) {
  // A handle with no live slot reads as 0 instead of dereferencing null.
  dsp::InstanceSlot* s = dsp::live_slot(handle);
  return s ? s->effect->meter(index) : 0.0f;
}
void DspEffects::process(uint32_t handle, uint32_t n) { dsp::process(handle, n); }
bool DspEffects::passes(uint32_t handle) { return dsp::passes(handle); }
bool DspEffects::watch(uint32_t handle, const float* left, const float* right, uint32_t n) {
  return dsp::watch(handle, left, right, n);
}
float* DspEffects::io() { return dsp::io_ptr(); }
uint32_t DspEffects::kind_count() const { return dsp::kNumKinds; }
bool DspEffects::kind_has_meters(uint32_t kind) const {
  // The range test must come first, since it keeps an unknown kind from indexing past the table.
  return kind < dsp::kNumKinds && dsp::DEVICE_KINDS[kind].meter_count > 0;
}

}  // namespace marbulon::engine
