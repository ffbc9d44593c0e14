// A small module over the engine core, proving that the core builds and
// runs for wasm32: it reads messages, keeps tracks and plays synth voices.
#include <cstdlib>
#include <new>

#include "engine/src/lib/core.h"

using namespace marbulon::engine;

namespace {

// Pass-through effects: instances exist but leave audio unchanged.
class PassEffects final : public BuiltinEffects {
 public:
  uint32_t create(uint32_t kind, float) override { return kind > 21 ? kBadHandle : next_++; }
  void destroy(uint32_t) override {}
  void set_param(uint32_t, uint32_t, float) override {}
  void set_enabled(uint32_t, bool) override {}
  void set_tempo(float) override {}
  void set_key(uint32_t, uint32_t) override {}
  void reset(uint32_t) override {}
  void settle(uint32_t) override {}
  float meter(uint32_t, uint32_t) override { return 0; }
  void process(uint32_t, uint32_t) override {}
  float* io() override { return io_; }
  uint32_t kind_count() const override { return 22; }
  bool kind_has_meters(uint32_t k) const override { return k == 2 || k == 9 || k == 12 || k == 18 || k == 20; }

 private:
  uint32_t next_ = 0;
  float io_[8192] = {};
};

PassEffects* effects;
EngineCore* core;
char text[4096];

}  // namespace

extern "C" {

__attribute__((export_name("check_init"))) int check_init(float rate) {
  if (!effects) effects = new PassEffects();
  delete core;
  core = new EngineCore(double(rate), std::make_unique<NoPluginHost>(), effects);
  return int(core->shift_pool.size());
}

__attribute__((export_name("check_text"))) char* check_text() { return text; }

// Hands the first len bytes of the text buffer to the engine; returns the
// length of the event text it wrote.
__attribute__((export_name("check_msg"))) int check_msg(int len) {
  core->events.clear();
  core->on_text(std::string_view(text, size_t(len)), {});
  return int(core->events.size());
}

__attribute__((export_name("check_note"))) int check_note(int track_slot, int key, float seconds) {
  core->note_on(uint32_t(track_slot), key, 127, double(seconds), 0, false);
  return int(core->active_synth_voices());
}

// Renders n frames of synth voices and returns the peak of trackless plus
// track 0's left buffer, in millionths.
__attribute__((export_name("check_render"))) int check_render(int n) {
  core->clear_voice_buffers(uint32_t(n));
  core->render_synth_voices(uint32_t(n), 0);
  float peak = 0;
  EngineTrack* t = core->track_at(0);
  for (int i = 0; i < n && t; i++) peak = t->buf_l[size_t(i)] > peak ? t->buf_l[size_t(i)] : peak;
  return int(peak * 1e6f);
}

__attribute__((export_name("check_tracks"))) int check_tracks() { return int(core->track_index.size()); }
}
