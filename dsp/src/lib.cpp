// The process-wide instance table and the flat module functions.
#include "dsp/effect.h"
#include "dsp/src/mathx.h"

namespace marbulon::dsp {

namespace {

// Constant-initialised: the WebAssembly module has no constructor hook.
ModuleState g_state;
bool g_built = false;

constexpr float kStep = 1.0f / 256.0f;

}  // namespace

ModuleState& ensure_state() {
  if (g_built) return g_state;
  g_state.io = new float[2 * kMaxBlock]();
  size_t len = schema_json(nullptr, 0);
  char* text = new char[len];
  schema_json(text, len);
  g_state.schema = text;
  g_state.schema_len = static_cast<uint32_t>(len);
  g_state.instances = nullptr;
  g_state.instance_count = 0;
  g_state.instance_cap = 0;
  g_state.tonic = 0;
  g_state.scale = 0;
  g_state.tempo = 120.0f;
  g_built = true;
  return g_state;
}

InstanceSlot* live_slot(uint32_t handle) {
  ModuleState& s = ensure_state();
  if (handle >= s.instance_count) return nullptr;
  InstanceSlot* slot = &s.instances[handle];
  return slot->live() ? slot : nullptr;
}

uint32_t create(uint32_t kind, float sample_rate) {
  if (kind >= kNumKinds) return kNoHandle;
  const DeviceKind& k = DEVICE_KINDS[kind];
  // A kind listed in the schema but not built into this library.
  if (k.create == nullptr) return kNoHandle;
  float rate = mx::minf(mx::maxf(sample_rate, 8000.0f), 384000.0f);
  Effect* fx = k.create(rate);
  for (uint32_t i = 0; i < k.param_count; ++i) fx->set_param(i, k.params[i].def);
  ModuleState& s = ensure_state();
  fx->set_tempo(s.tempo);
  fx->set_key(s.tonic, s.scale);
  InstanceSlot slot;
  slot.effect = fx;
  slot.dry_left = new float[kMaxBlock]();
  slot.dry_right = new float[kMaxBlock]();
  slot.mix = 1.0f;
  slot.enabled = true;
  slot.kind = kind;
  for (uint32_t h = 0; h < s.instance_count; ++h) {
    if (!s.instances[h].live()) {
      s.instances[h] = slot;
      return h;
    }
  }
  if (s.instance_count == s.instance_cap) {
    uint32_t cap = s.instance_cap ? s.instance_cap * 2 : 8;
    InstanceSlot* grown = new InstanceSlot[cap];
    for (uint32_t h = 0; h < s.instance_count; ++h) grown[h] = s.instances[h];
    delete[] s.instances;
    s.instances = grown;
    s.instance_cap = cap;
  }
  s.instances[s.instance_count] = slot;
  return s.instance_count++;
}

void destroy(uint32_t handle) {
  InstanceSlot* slot = live_slot(handle);
  if (!slot) return;
  delete slot->effect;
  delete[] slot->dry_left;
  delete[] slot->dry_right;
  *slot = InstanceSlot{};
  slot->effect = nullptr;
}

void set_param(uint32_t handle, uint32_t index, float value) {
  InstanceSlot* slot = live_slot(handle);
  if (!slot || !mx::is_finite(value)) return;
  slot->effect->set_param(index, value);
}

void set_enabled(uint32_t handle, uint32_t on) {
  InstanceSlot* slot = live_slot(handle);
  if (slot) slot->enabled = on != 0;
}

void reset(uint32_t handle) {
  InstanceSlot* slot = live_slot(handle);
  if (!slot) return;
  slot->effect->reset();
  slot->effect->settle();
}

float meter(uint32_t handle, uint32_t index) {
  InstanceSlot* slot = live_slot(handle);
  return slot ? slot->effect->meter(index) : 0.0f;
}

void set_tempo(float bpm) {
  ModuleState& s = ensure_state();
  float t = bpm;
  if (t < 20.0f) t = 20.0f;
  if (t > 999.0f) t = 999.0f;
  if (t != t) t = 120.0f;  // not specified for callers; keep a sane tempo
  s.tempo = t;
  for (uint32_t h = 0; h < s.instance_count; ++h)
    if (s.instances[h].live()) s.instances[h].effect->set_tempo(s.tempo);
}

void set_key(uint32_t tonic, uint32_t scale) {
  ModuleState& s = ensure_state();
  s.tonic = tonic % 12;
  s.scale = scale < 10 ? scale : 10;
  for (uint32_t h = 0; h < s.instance_count; ++h)
    if (s.instances[h].live()) s.instances[h].effect->set_key(s.tonic, s.scale);
}

void process(uint32_t handle, uint32_t frames) {
  uint32_t n = frames < kMaxBlock ? frames : kMaxBlock;
  InstanceSlot* slot = live_slot(handle);
  if (!slot) return;
  ModuleState& s = g_state;
  float* left = s.io;
  float* right = s.io + kMaxBlock;
  float t = slot->enabled ? 1.0f : 0.0f;
  if (slot->mix == 0.0f && t == 0.0f) return;
  if (slot->mix == 1.0f && slot->enabled) {
    slot->effect->process(std::span<float>(left, n), std::span<float>(right, n));
    return;
  }
  for (uint32_t i = 0; i < n; ++i) {
    slot->dry_left[i] = left[i];
    slot->dry_right[i] = right[i];
  }
  slot->effect->process(std::span<float>(left, n), std::span<float>(right, n));
  float mix = slot->mix;
  for (uint32_t i = 0; i < n; ++i) {
    if (mix < t) {
      mix = mix + kStep;
      if (mix > 1.0f) mix = 1.0f;
    } else if (mix > t) {
      mix = mix - kStep;
      if (mix < 0.0f) mix = 0.0f;
    }
    left[i] = left[i] * mix + slot->dry_left[i] * (1.0f - mix);
    right[i] = right[i] * mix + slot->dry_right[i] * (1.0f - mix);
  }
  slot->mix = mix;
  if (mix == 0.0f) slot->effect->reset();
}

float* io_ptr() { return ensure_state().io; }
uint32_t max_block() { return kMaxBlock; }
const char* schema_ptr() { return ensure_state().schema; }
uint32_t schema_len() { return ensure_state().schema_len; }

}  // namespace marbulon::dsp
