// The built-in effects: the interface every effect kind implements, the kind
// registry, the instance table and the flat module functions over the
// default table. The same functions are the exports of dsp.wasm.
//
// Everything here is single-threaded: one caller at a time (the engine's audio
// thread, a tool's thread, or the module's host). Nothing locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "dsp/copy.h"

namespace marbulon::dsp {

// Frames per block at most; also the float index of the right channel in io.
inline constexpr uint32_t kMaxBlock = 4096;
inline constexpr uint32_t kNumKinds = 22;
// Returned by create for an unknown (or not yet available) kind.
inline constexpr uint32_t kNoHandle = 0xFFFFFFFFu;

// Receives an instance's signal state, one run of contiguous floats at a time.
class StateWalk {
 public:
  virtual void floats(const float* values, size_t count) = 0;

 protected:
  ~StateWalk() = default;
};

// A running effect. Audio is planar stereo 32-bit float, processed in place.
// Method order matters for the module's dispatch table: keep it.
class Effect {
 public:
  virtual ~Effect() = default;
  // Stores the value unclamped (each kind clamps where it uses it); an index
  // past the kind's parameter list is ignored. Callers drop non-finite values.
  virtual void set_param(size_t index, float value) = 0;
  // Both spans have the same length, 0..kMaxBlock frames.
  virtual void process(std::span<float> left, std::span<float> right) = 0;
  // Clears signal state (lines, filter memories, envelopes); parameters stay.
  virtual void reset() = 0;
  // Moves every smoothed value to its target at once.
  virtual void settle() {}
  virtual float meter(size_t index) { return 0.0f; }
  virtual void set_tempo(float bpm) {}
  virtual void set_key(uint32_t tonic, uint32_t scale) {}
  // Hands every float that processing writes and reads back later to `walk`:
  // lines, filter memories, envelopes, smoothed values and LFO phases (not
  // parameters, coefficients or meters). For checks between blocks, such as
  // that decaying state ends on exact zeros; processing never calls it.
  virtual void walk_state(StateWalk& walk) const = 0;
  // True when processing a block now would leave both the audio and every
  // state exactly as they are (the settings make the kind a pass-through and
  // nothing is still moving towards them), so a host may skip the call and
  // the copies around it. May do what process would do first with new
  // settings (a filter design); false whenever in doubt.
  virtual bool passes_through() { return false; }
  // True when the next block would leave the audio as it is while the kind
  // still keeps it (the curve EQ with nothing to filter keeps its recent
  // input for a filter set later), so a host may hand it the block to read
  // with watch instead of copying it into io and back. False when in doubt.
  virtual bool watches() { return false; }
  // Does what process would do with a block that it leaves unchanged, only
  // reading left and right. False, with nothing changed, when process would
  // change a sample of it or do more than keep it; the host then processes
  // the block. After a block it took, watches() still holds and
  // passes_through() does not.
  virtual bool watch(const float* left, const float* right, size_t n) { return false; }
};

// One parameter of a kind, in the order the schema writes its fields.
struct ParamSpec {
  const char* name;
  const char* label;
  float min;
  float max;
  float def;  // "default"
  const char* unit;
  bool log;
  float step;
  const char* const* choices = nullptr;  // null-terminated list, or null
  bool off_at_min = false;
  const char* when = "";
  const char* sync = "";
  const char* mult = "";
  const float* beats = nullptr;  // beats_count values, or null
  uint32_t beats_count = 0;
};

using CreateFn = Effect* (*)(float sample_rate);

struct DeviceKind {
  const char* id;
  const char* label;
  const char* category;
  const ParamSpec* params;
  uint32_t param_count;
  const char* const* meters;  // meter_count labels
  uint32_t meter_count;
  // Builds an instance owned by the caller (delete it); null when this build
  // does not contain the kind yet.
  CreateFn create;
};

// Row k describes kind k.
extern const DeviceKind DEVICE_KINDS[kNumKinds];

// The device schema text (compact JSON), built on each call; ensure_state
// keeps one copy. Returns the number of bytes written into out (if out is
// non-null and cap is large enough) — call with null to learn the length.
size_t schema_json(char* out, size_t cap);

struct InstanceSlot {
  Effect* effect = nullptr;  // owned; null = free slot
  float* dry_left = nullptr;   // kMaxBlock floats, owned
  float* dry_right = nullptr;  // kMaxBlock floats, owned
  float mix = 1.0f;            // current wet share of the enable crossfade
  bool enabled = true;         // crossfade target
  // Table::passes: a block processed now would change nothing. The table
  // sets it wherever that can change (a block processed, a setting, the on
  // flag, tempo or key, a reset or settle) so asking costs one load. A free
  // slot rests.
  bool rests = true;
  // Table::watch may take the next block: Effect::watches held when last
  // asked, the device fully on and no parameter set since.
  bool watches = false;
  uint32_t kind = 0;
  bool live() const { return effect != nullptr; }
};

struct ModuleState {
  float* io = nullptr;  // 2 * kMaxBlock floats; never moves
  InstanceSlot* instances = nullptr;
  uint32_t instance_count = 0;  // table length (live and free slots)
  uint32_t instance_cap = 0;
  const char* schema = nullptr;  // schema text, no terminator
  uint32_t schema_len = 0;
  uint32_t tonic = 0;
  uint32_t scale = 0;
  float tempo = 120.0f;
};

// One instance table: its io buffer, instances, tempo and key. dsp.wasm and
// the engine core use the one default table through the flat functions
// below; a native host makes a table of its own per module instance, so
// hosts on different threads share nothing. A table is used by one thread at
// a time. Its methods are the flat functions' contracts.
class Table {
 public:
  constexpr Table() = default;
  ~Table();  // destroys every live instance
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Builds the state on first use.
  ModuleState& state();
  InstanceSlot* live_slot(uint32_t handle);
  uint32_t create(uint32_t kind, float sample_rate);
  void destroy(uint32_t handle);
  void set_param(uint32_t handle, uint32_t index, float value);
  void set_enabled(uint32_t handle, uint32_t on);
  void reset(uint32_t handle);
  // Effect::reset alone (signal state cleared, smoothed values kept), and
  // Effect::settle alone.
  void clear(uint32_t handle);
  void settle(uint32_t handle);
  float meter(uint32_t handle, uint32_t index);
  void set_tempo(float bpm);
  void set_key(uint32_t tonic, uint32_t scale);
  void process(uint32_t handle, uint32_t frames);
  // True when process(handle, n) would change nothing for any n: a handle
  // that names nothing, a device faded out, or a running one whose
  // Effect::passes_through held when last asked (after its last block, or
  // after a change other than a parameter; a parameter set makes a running
  // device work at least one block before it is asked again).
  bool passes(uint32_t handle) const { return handle >= s_.instance_count || s_.instances[handle].rests; }
  // For a device that does not pass: hands it a block that is not in io,
  // to read (Effect::watch). True when it took the block, which it leaves
  // as it is; false when nothing happened and the block must go through
  // process.
  bool watch(uint32_t handle, const float* left, const float* right, uint32_t frames) {
    if (handle >= s_.instance_count || !s_.instances[handle].watches) return false;
    // A block taken leaves both flags as they are (Effect::watch).
    return s_.instances[handle].effect->watch(left, right, frames < kMaxBlock ? frames : kMaxBlock);
  }
  float* io_ptr() { return built_ ? s_.io : state().io; }
  uint32_t max_block() const { return kMaxBlock; }
  const char* schema_ptr() { return state().schema; }
  uint32_t schema_len() { return state().schema_len; }

 private:
  // Asks the slot's instance again whether it rests.
  static void recheck(InstanceSlot& slot);

  ModuleState s_{};
  bool built_ = false;
};

namespace detail {
// Never destroyed: the engine's threads may still use it while the process
// exits. Constant-initialised, as the WebAssembly module has no constructor
// hook. In the header so that a chain's check per device is a load.
union DefaultTable {
  Table t;
  constexpr DefaultTable() : t() {}
  ~DefaultTable() {}
};
extern DefaultTable g_default_table;
}  // namespace detail

// The default table; built on first use, never torn down.
inline Table& default_table() { return detail::g_default_table.t; }

// The default table's state.
ModuleState& ensure_state();

// The live slot for a handle, or null when out of range or free. Native
// callers (the engine core, tests) may read the Effect through it (meters,
// the state walk); whatever changes settings or state goes through the
// functions below, which keep the slot's `rests` true to it. The pointer is
// valid until the next create (the table may grow); the Effect it holds
// lives until destroy.
InstanceSlot* live_slot(uint32_t handle);

// copy_floats (dsp/copy.h): how a host moves a block into io and back.

// The flat module functions over the default table (the exports of dsp.wasm).
uint32_t create(uint32_t kind, float sample_rate);
void destroy(uint32_t handle);
void set_param(uint32_t handle, uint32_t index, float value);
void set_enabled(uint32_t handle, uint32_t on);
void reset(uint32_t handle);
void clear(uint32_t handle);
void settle(uint32_t handle);
float meter(uint32_t handle, uint32_t index);
void set_tempo(float bpm);
void set_key(uint32_t tonic, uint32_t scale);
void process(uint32_t handle, uint32_t frames);
inline bool passes(uint32_t handle) { return default_table().passes(handle); }
inline bool watch(uint32_t handle, const float* left, const float* right, uint32_t frames) {
  return default_table().watch(handle, left, right, frames);
}
inline float* io_ptr() { return default_table().io_ptr(); }
uint32_t max_block();
const char* schema_ptr();
uint32_t schema_len();

}  // namespace marbulon::dsp
