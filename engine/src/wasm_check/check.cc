// A small module over the engine core, proving that the core builds and
// runs for wasm32: it reads messages, keeps tracks and plays synth voices.
#include <cstdlib>
#include <new>

#include "engine/src/lib/core.h"
#include "engine/src/lib/pass_effects.h"

using namespace marbulon::engine;

namespace {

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
