// The core's two ways out to effects that are not its own code: the
// built-in effects (one shared instance table) and the plug-in host for
// effect modules, plus hosted native instruments and effects.
#pragma once

#include <cstdint>

namespace marbulon::engine {

inline constexpr uint32_t kBadHandle = 0xFFFFFFFFu;
inline constexpr uint32_t kFxIoRight = 4096;  // float index of the right block in io()

// The built-in effects as the core drives them. The production table sits
// over dsp's instance table; tests use their own.
class BuiltinEffects {
 public:
  virtual ~BuiltinEffects() = default;
  // kBadHandle when the kind does not exist.
  virtual uint32_t create(uint32_t kind, float rate) = 0;
  virtual void destroy(uint32_t handle) = 0;
  // Ignores values that are not finite and handles that name nothing.
  virtual void set_param(uint32_t handle, uint32_t index, float value) = 0;
  virtual void set_enabled(uint32_t handle, bool on) = 0;
  virtual void set_tempo(float bpm) = 0;
  virtual void set_key(uint32_t tonic, uint32_t scale) = 0;
  // Effect::reset and Effect::settle of a live instance.
  virtual void reset(uint32_t handle) = 0;
  virtual void settle(uint32_t handle) = 0;
  virtual float meter(uint32_t handle, uint32_t index) = 0;
  // n frames in place in io(): left at 0, right at kFxIoRight.
  virtual void process(uint32_t handle, uint32_t n) = 0;
  // True when process(handle, n) would change neither the audio nor the
  // instance, so the chain need not call it nor copy the audio for it.
  virtual bool passes(uint32_t handle) { return false; }
  // For a device that does not pass: lets it read n frames that are not in
  // io (dsp::Table::watch). True when it took them and leaves them as they
  // are; false when nothing happened and they must go through process.
  virtual bool watch(uint32_t handle, const float* left, const float* right, uint32_t n) { return false; }
  virtual float* io() = 0;
  // The kind registry: how many kinds, which declare meters.
  virtual uint32_t kind_count() const = 0;
  virtual bool kind_has_meters(uint32_t kind) const = 0;
};

struct NoteEvent {
  int32_t offset = 0;     // frame in the block
  float velocity = 0;     // 0..1, 0 for a note-off
  int16_t key = 0;
  uint8_t on = 0;         // 1 note-on, 0 note-off
};

// Effect modules that are not built in; module numbers and handles are
// those of the modules message and create. Slot order matters to the hosts.
class PluginHost {
 public:
  virtual ~PluginHost() = default;
  virtual int32_t create(uint32_t module, uint32_t kind, float rate) = 0;
  virtual void destroy(uint32_t module, int32_t handle) = 0;
  virtual void set_param(uint32_t module, int32_t handle, uint32_t index, float value) = 0;
  virtual void set_enabled(uint32_t module, int32_t handle, bool on) = 0;
  virtual void reset(uint32_t module, int32_t handle) = 0;
  virtual float meter(uint32_t module, int32_t handle, uint32_t index) = 0;
  virtual void process(uint32_t module, int32_t handle, float* left, float* right, uint32_t n) = 0;
  virtual void song(float bpm, uint32_t tonic, uint32_t scale) = 0;
  // Native host only: takes newly made module instances. The core never calls it.
  virtual void add_modules(void* payload) {}
};

// A host that has no modules: every create fails.
class NoPluginHost final : public PluginHost {
 public:
  int32_t create(uint32_t, uint32_t, float) override { return -1; }
  void destroy(uint32_t, int32_t) override {}
  void set_param(uint32_t, int32_t, uint32_t, float) override {}
  void set_enabled(uint32_t, int32_t, bool) override {}
  void reset(uint32_t, int32_t) override {}
  float meter(uint32_t, int32_t, uint32_t) override { return 0; }
  void process(uint32_t, int32_t, float*, float*, uint32_t) override {}
  void song(float, uint32_t, uint32_t) override {}
};

// A hosted native plug-in instance.
class HostedPlugin {
 public:
  virtual ~HostedPlugin() = default;
  virtual void process(float* left, float* right, uint32_t n, const NoteEvent* events, uint32_t count,
                       bool playing, double tempo, double position, float bend) = 0;
};

}  // namespace marbulon::engine
