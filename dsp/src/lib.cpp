// The instance table and the flat module functions over the default one.
#include "dsp/effect.h"

#if !defined(__wasm__)
#include <cstring>
#endif

#include "dsp/src/lanes.h"
#include "dsp/src/mathx.h"

namespace marbulon::dsp {

// constinit makes the compiler insist that the table needs no constructor run at start-up. Its
// buffers and schema text come later, when the first call that reaches Table::state() builds them.
constinit detail::DefaultTable detail::g_default_table;

namespace {

// The mix moves by this much a frame, so a full fade takes 256 frames. As a power of two it adds
// up without rounding, and the mix lands exactly on 0 and 1, which the equality tests on it count
// on.
constexpr float kStep = 1.0f / 256.0f;

}  // namespace

// The instances go before the array that holds their pointers. built_ is still true here, so
// destroy finds the existing state instead of building one; empty slots are skipped there.
Table::~Table() {
  if (!built_) return;
  for (uint32_t h = 0; h < s_.instance_count; ++h) destroy(h);
  delete[] s_.instances;
  delete[] s_.io;
  delete[] s_.schema;
}

// Builds the state on first use. The io buffer holds the left channel in its first kMaxBlock
// floats and the right in the rest. schema_json runs twice: once without a buffer for the length,
// then to fill the text.
ModuleState& Table::state() {
  if (built_) return s_;
  s_.io = new float[2 * kMaxBlock]();
  size_t len = schema_json(nullptr, 0);
  char* text = new char[len];
  schema_json(text, len);
  s_.schema = text;
  s_.schema_len = static_cast<uint32_t>(len);
  s_.instances = nullptr;
  s_.instance_count = 0;
  s_.instance_cap = 0;
  s_.tonic = 0;
  s_.scale = 0;
  s_.tempo = 120.0f;
  built_ = true;
  return s_;
}

// The pointer holds only until create grows the array. A handle is a plain index, so after destroy
// and a new create the same number can mean another instance.
InstanceSlot* Table::live_slot(uint32_t handle) {
  ModuleState& s = state();
  if (handle >= s.instance_count) return nullptr;
  InstanceSlot* slot = &s.instances[handle];
  return slot->live() ? slot : nullptr;
}

// The new instance takes the lowest empty slot, and only if there is none is one added at the end.
// It starts enabled at mix 1, so without a fade-in.
uint32_t Table::create(uint32_t kind, float sample_rate) {
  if (kind >= kNumKinds) return kNoHandle;
  const DeviceKind& k = DEVICE_KINDS[kind];
  // A kind listed in the schema but not built into this library.
  if (k.create == nullptr) return kNoHandle;
  float rate = mx::minf(mx::maxf(sample_rate, 8000.0f), 384000.0f);
  Effect* fx = k.create(rate);
  for (uint32_t i = 0; i < k.param_count; ++i) fx->set_param(i, k.params[i].def);
  ModuleState& s = state();
  fx->set_tempo(s.tempo);
  fx->set_key(s.tonic, s.scale);
  InstanceSlot slot;
  slot.effect = fx;
  slot.dry_left = new float[kMaxBlock]();
  slot.dry_right = new float[kMaxBlock]();
  slot.mix = 1.0f;
  slot.enabled = true;
  slot.kind = kind;
  recheck(slot);
  for (uint32_t h = 0; h < s.instance_count; ++h) {
    if (!s.instances[h].live()) {
      s.instances[h] = slot;
      return h;
    }
  }
  if (s.instance_count == s.instance_cap) {
    // Capacity runs 0, 8, 16, 32. The slots are copied with their pointers, so effects and dry
    // buffers stay where they are.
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

// The slot is emptied but stays in the array, so the other handles keep their numbers.
void Table::destroy(uint32_t handle) {
  InstanceSlot* slot = live_slot(handle);
  if (!slot) return;
  delete slot->effect;
  delete[] slot->dry_left;
  delete[] slot->dry_right;
  *slot = InstanceSlot{};
  slot->effect = nullptr;
}

void Table::set_param(uint32_t handle, uint32_t index, float value) {
  InstanceSlot* slot = live_slot(handle);
  if (!slot || !mx::is_finite(value)) return;
  slot->effect->set_param(index, value);
  // A faded-out device still does nothing; a running one is asked again
  // after its next block (asking now could mean a filter design per
  // parameter where processing makes one per block).
  slot->rests = !slot->enabled && slot->mix == 0.0f;
  slot->watches = false;
}

// While enabled at mix 1, the effect itself decides whether the slot rests. During a fade either
// way it neither rests nor watches, and once disabled it rests only when the mix has reached 0.
void Table::recheck(InstanceSlot& slot) {
  const bool on = slot.enabled && slot.mix == 1.0f;
  slot.rests = slot.enabled ? on && slot.effect->passes_through() : slot.mix == 0.0f;
  slot.watches = on && !slot.rests && slot.effect->watches();
}

void Table::set_enabled(uint32_t handle, uint32_t on) {
  InstanceSlot* slot = live_slot(handle);
  if (!slot) return;
  // The mix is left alone here; process moves it towards the new target over the following blocks.
  slot->enabled = on != 0;
  recheck(*slot);
}

void Table::reset(uint32_t handle) {
  InstanceSlot* slot = live_slot(handle);
  if (!slot) return;
  slot->effect->reset();
  slot->effect->settle();
  recheck(*slot);
}

// Unlike reset, this leaves out the effect's settle step.
void Table::clear(uint32_t handle) {
  InstanceSlot* slot = live_slot(handle);
  if (!slot) return;
  slot->effect->reset();
  recheck(*slot);
}

void Table::settle(uint32_t handle) {
  InstanceSlot* slot = live_slot(handle);
  if (!slot) return;
  slot->effect->settle();
  recheck(*slot);
}

float Table::meter(uint32_t handle, uint32_t index) {
  InstanceSlot* slot = live_slot(handle);
  return slot ? slot->effect->meter(index) : 0.0f;
}

void Table::set_tempo(float bpm) {
  ModuleState& s = state();
  float t = bpm;
  // Both comparisons are false for NaN, which therefore reaches the test below them. 5 becomes 20
  // and 2000 becomes 999.
  if (t < 20.0f) t = 20.0f;
  if (t > 999.0f) t = 999.0f;
  if (t != t) t = 120.0f;  // not specified for callers; keep a sane tempo
  s.tempo = t;
  for (uint32_t h = 0; h < s.instance_count; ++h) {
    if (!s.instances[h].live()) continue;
    s.instances[h].effect->set_tempo(s.tempo);
    recheck(s.instances[h]);
  }
}

void Table::set_key(uint32_t tonic, uint32_t scale) {
  ModuleState& s = state();
  s.tonic = tonic % 12;
  // Scales 0 to 9 pass as they are; anything larger becomes 10.
  s.scale = scale < 10 ? scale : 10;
  for (uint32_t h = 0; h < s.instance_count; ++h) {
    if (!s.instances[h].live()) continue;
    s.instances[h].effect->set_key(s.tonic, s.scale);
    recheck(s.instances[h]);
  }
}

void Table::process(uint32_t handle, uint32_t frames) {
  uint32_t n = frames < kMaxBlock ? frames : kMaxBlock;
  InstanceSlot* slot = live_slot(handle);
  if (!slot) return;
  ModuleState& s = state();
  float* left = s.io;
  float* right = s.io + kMaxBlock;
  float t = slot->enabled ? 1.0f : 0.0f;
  // Fully faded out: the io buffer is left as it is, so the input is the output.
  if (slot->mix == 0.0f && t == 0.0f) return;
  if (slot->mix == 1.0f && slot->enabled) {
    slot->effect->process(std::span<float>(left, n), std::span<float>(right, n));
    slot->rests = slot->effect->passes_through();
    slot->watches = !slot->rests && slot->effect->watches();
    return;
  }
  // The effect works in place, so the dry signal has to be saved before it runs.
  for (uint32_t i = 0; i < n; ++i) {
    slot->dry_left[i] = left[i];
    slot->dry_right[i] = right[i];
  }
  slot->effect->process(std::span<float>(left, n), std::span<float>(right, n));
  float mix = slot->mix;
  for (uint32_t i = 0; i < n; ++i) {
    // The mix steps before it is used: the first frame of a fade-out is at 255/256, and a block of
    // 128 frames ends at 0.5, where the next block picks up.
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
  // At mix 0 the effect stops being run, so its state is reset now; otherwise enabling it again
  // would bring back old sound.
  if (mix == 0.0f) slot->effect->reset();
  recheck(*slot);
}

ModuleState& ensure_state() { return default_table().state(); }
InstanceSlot* live_slot(uint32_t handle) { return default_table().live_slot(handle); }
uint32_t create(uint32_t kind, float sample_rate) { return default_table().create(kind, sample_rate); }
void destroy(uint32_t handle) { default_table().destroy(handle); }
void set_param(uint32_t handle, uint32_t index, float value) { default_table().set_param(handle, index, value); }
void set_enabled(uint32_t handle, uint32_t on) { default_table().set_enabled(handle, on); }
void reset(uint32_t handle) { default_table().reset(handle); }
void clear(uint32_t handle) { default_table().clear(handle); }
void settle(uint32_t handle) { default_table().settle(handle); }
float meter(uint32_t handle, uint32_t index) { return default_table().meter(handle, index); }
void set_tempo(float bpm) { default_table().set_tempo(bpm); }
void set_key(uint32_t tonic, uint32_t scale) { default_table().set_key(tonic, scale); }
void process(uint32_t handle, uint32_t frames) { default_table().process(handle, frames); }
uint32_t max_block() { return kMaxBlock; }
const char* schema_ptr() { return default_table().schema_ptr(); }
uint32_t schema_len() { return default_table().schema_len(); }

}  // namespace marbulon::dsp
