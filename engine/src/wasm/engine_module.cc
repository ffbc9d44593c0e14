// engine.wasm: the engine core for the browser's audio worklet. One engine
// slot, the tv_* exports, the eight `host` imports as its plug-in host, and
// the built-in effects' own exports over the same instance table.
//
// A trap carries no text, so "no engine yet" is reported by trapping alone.
#include <cstdlib>
#include <cstring>
#include <new>

#include "dsp/effect.h"
#include "engine/src/dspfx/dsp_effects.h"
#include "engine/src/lib/core.h"

using namespace marbulon::engine;

// The attributes make the function a WebAssembly import named host.<name>, to be supplied when the
// module is instantiated.
#define IMPORT(name) extern "C" __attribute__((import_module("host"), import_name(#name)))
IMPORT(plug_create) int32_t plug_create(int32_t module, int32_t kind, float rate);
IMPORT(plug_destroy) void plug_destroy(int32_t module, int32_t handle);
IMPORT(plug_set_param) void plug_set_param(int32_t module, int32_t handle, int32_t index, float value);
IMPORT(plug_set_enabled) void plug_set_enabled(int32_t module, int32_t handle, int32_t on);
IMPORT(plug_reset) void plug_reset(int32_t module, int32_t handle);
IMPORT(plug_meter) float plug_meter(int32_t module, int32_t handle, int32_t index);
// left and right are byte addresses in this module's linear memory, and n is a count of frames.
IMPORT(plug_process) void plug_process(int32_t module, int32_t handle, int32_t left, int32_t right, int32_t n);
IMPORT(plug_song) void plug_song(float bpm, int32_t tonic, int32_t scale);

namespace {

// Addresses are 32 bits wide here, so one at or above 2 GiB comes out negative: 0x80000000 becomes
// -2147483648. The exports that take an address go through uint32_t to undo this.
int32_t addr(const void* p) { return int32_t(reinterpret_cast<uintptr_t>(p)); }

// Forwards the engine's plug-in calls to the imports. It holds no state, so tv_init can give a new
// one to each engine.
class ImportHost final : public PluginHost {
 public:
  int32_t create(uint32_t m, uint32_t k, float r) override { return plug_create(int32_t(m), int32_t(k), r); }
  void destroy(uint32_t m, int32_t h) override { plug_destroy(int32_t(m), h); }
  void set_param(uint32_t m, int32_t h, uint32_t i, float v) override { plug_set_param(int32_t(m), h, int32_t(i), v); }
  void set_enabled(uint32_t m, int32_t h, bool on) override { plug_set_enabled(int32_t(m), h, on ? 1 : 0); }
  void reset(uint32_t m, int32_t h) override { plug_reset(int32_t(m), h); }
  float meter(uint32_t m, int32_t h, uint32_t i) override { return plug_meter(int32_t(m), h, int32_t(i)); }
  void process(uint32_t m, int32_t h, float* l, float* r, uint32_t n) override {
    plug_process(int32_t(m), h, addr(l), addr(r), int32_t(n));
  }
  void song(float bpm, uint32_t tonic, uint32_t scale) override { plug_song(bpm, int32_t(tonic), int32_t(scale)); }
};

// Made once by the first tv_init and kept when the engine is replaced. The engine gets it as a
// bare pointer, so it must outlive g_core.
DspEffects* g_fx;
EngineCore* g_core;

EngineCore& core() {
  if (!g_core) __builtin_trap();  // tv_init first
  return *g_core;
}

void* alloc_block(size_t len, size_t align) {
  // malloc(0) may return null, which would be taken for exhausted memory and trap. aligned_alloc
  // wants a multiple of the alignment, so 10 bytes at alignment 4 are rounded up to 12.
  if (len == 0) len = 1;
  void* p = align > 1 ? std::aligned_alloc(align, (len + align - 1) / align * align) : std::malloc(len);
  if (!p) __builtin_trap();
  return p;
}

void free_block(void* p, size_t, void*) { std::free(p); }

}  // namespace

#define EXPORT(name) extern "C" __attribute__((export_name(#name)))

EXPORT(tv_init) void tv_init(float rate) {
  delete g_core;
  g_core = nullptr;
  if (!g_fx) g_fx = new DspEffects();
  g_core = new EngineCore(double(rate), std::make_unique<ImportHost>(), g_fx);
}

// kind is an attachment kind code and only selects the alignment. The block belongs to the caller
// until it is passed to tv_free or tv_msg.
EXPORT(tv_alloc) int32_t tv_alloc(int32_t len, int32_t kind) {
  return addr(alloc_block(size_t(uint32_t(len)), att_align_of_code(uint32_t(kind))));
}

// Length and kind are ignored, since free takes blocks from both malloc and aligned_alloc.
EXPORT(tv_free) void tv_free(int32_t a, int32_t, int32_t) { std::free(reinterpret_cast<void*>(uintptr_t(uint32_t(a)))); }

// The table has n rows of three 32-bit words: address, length in bytes, kind code. Eight floats
// make a row of address, 32, 1. With n at 0 the table address is not looked at, so 0 may be
// passed.
EXPORT(tv_msg) void tv_msg(int32_t text_addr, int32_t text_len, int32_t table_addr, int32_t n) {
  // Every block is ours from here on, whatever happens next.
  char* text = reinterpret_cast<char*>(uintptr_t(uint32_t(text_addr)));
  std::string copy(text, size_t(uint32_t(text_len)));
  std::free(text);
  Attachments atts;
  if (n > 0) {
    uint32_t* table = reinterpret_cast<uint32_t*>(uintptr_t(uint32_t(table_addr)));
    atts.reserve(size_t(n));
    for (int32_t i = 0; i < n; i++) {
      void* p = reinterpret_cast<void*>(uintptr_t(table[i * 3]));
      // The data is not copied here: the attachment gets the block itself, with free_block as the
      // way to return it.
      atts.emplace_back(att_kind_of_code(table[i * 3 + 2]), p, size_t(table[i * 3 + 1]), &free_block, nullptr);
    }
    std::free(table);
  }
  core().on_text(copy, std::move(atts));
}

EXPORT(tv_process) void tv_process(int32_t n, double ctx_time, int32_t channels) {
  EngineCore& c = core();
  // Going through uint32_t first avoids sign extension into the 64-bit field.
  c.input_channels = uint64_t(uint32_t(channels));
  c.process(uint32_t(n < 0 ? 0 : n), ctx_time);
}

EXPORT(tv_bouncing) int32_t tv_bouncing() { return core().bounce ? 1 : 0; }
// The caller repeats this while it returns 1; a negative step count is taken as 0.
EXPORT(tv_bounce) int32_t tv_bounce(int32_t steps) { return core().bounce_step(uint32_t(steps < 0 ? 0 : steps)) ? 1 : 0; }
EXPORT(tv_busy) void tv_busy(double ms) { core().busy_ms += ms; }
EXPORT(tv_in_l) int32_t tv_in_l() { return addr(core().in_l.data()); }
EXPORT(tv_in_r) int32_t tv_in_r() { return addr(core().in_r.data()); }
EXPORT(tv_out_l) int32_t tv_out_l() { return addr(core().out_l.data()); }
EXPORT(tv_out_r) int32_t tv_out_r() { return addr(core().out_r.data()); }
EXPORT(tv_max_block) int32_t tv_max_block() { return int32_t(kMaxFrames); }
EXPORT(tv_shift_pool) int32_t tv_shift_pool() { return int32_t(core().shift_pool.size()); }
// Read the address and length together and copy the text before calling the engine again, as a
// growing string can move.
EXPORT(tv_events_ptr) int32_t tv_events_ptr() { return addr(core().events.data()); }
EXPORT(tv_events_len) int32_t tv_events_len() { return int32_t(core().events.size()); }
EXPORT(tv_cap_ptr) int32_t tv_cap_ptr(int32_t i) {
  EngineCore& c = core();
  // Index 0 upwards can be tried until 0 comes back, so no separate count is needed.
  if (i < 0 || size_t(i) >= c.captured.size()) return 0;
  return addr(c.captured[size_t(i)].samples.data());
}
// Called once the host has copied the events and chunks, as it invalidates both. Buffers go back
// to cap_pool at full length and zeroed until it holds kChunkPool; the rest are freed by the
// clear.
EXPORT(tv_events_done) void tv_events_done() {
  EngineCore& c = core();
  c.events.clear();
  for (CapChunk& ch : c.captured) {
    if (c.cap_pool.size() < kChunkPool) {
      ch.samples.assign(kChunkValues, 0.0f);
      c.cap_pool.push_back(std::move(ch.samples));
    }
  }
  c.captured.clear();
}

// The built-in effects module's own exports, on the engine's instance table.
namespace dsp = marbulon::dsp;
// The x_ prefix keeps the C symbols apart from other functions of these plain names, while the
// exported names go without it.
EXPORT(io_ptr) int32_t x_io_ptr() { return addr(dsp::io_ptr()); }
EXPORT(max_block) int32_t x_max_block() { return int32_t(dsp::max_block()); }
EXPORT(create) int32_t x_create(int32_t kind, float rate) { return int32_t(dsp::create(uint32_t(kind), rate)); }
EXPORT(destroy) void x_destroy(int32_t h) { dsp::destroy(uint32_t(h)); }
EXPORT(set_param) void x_set_param(int32_t h, int32_t index, float value) {
  dsp::set_param(uint32_t(h), uint32_t(index), value);
}
EXPORT(set_enabled) void x_set_enabled(int32_t h, int32_t on) { dsp::set_enabled(uint32_t(h), uint32_t(on)); }
EXPORT(reset) void x_reset(int32_t h) { dsp::reset(uint32_t(h)); }
EXPORT(meter) float x_meter(int32_t h, int32_t index) { return dsp::meter(uint32_t(h), uint32_t(index)); }
EXPORT(set_tempo) void x_set_tempo(float bpm) { dsp::set_tempo(bpm); }
EXPORT(set_key) void x_set_key(int32_t tonic, int32_t scale) { dsp::set_key(uint32_t(tonic), uint32_t(scale)); }
EXPORT(process) void x_process(int32_t h, int32_t frames) { dsp::process(uint32_t(h), uint32_t(frames)); }
EXPORT(schema_ptr) int32_t x_schema_ptr() { return addr(dsp::schema_ptr()); }
EXPORT(schema_len) int32_t x_schema_len() { return int32_t(dsp::schema_len()); }
