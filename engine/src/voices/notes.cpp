// Notes reaching a track's layers, and the synth voice pool.
#include <algorithm>
#include <cmath>

#include "engine/src/lib/core.h"

namespace marbulon::engine {

size_t EngineCore::start_synth(const SynthStart& s) {
  size_t idx = synth_voices.size();
  for (size_t i = 0; i < synth_voices.size(); i++) {
    if (!synth_voices[i].active) {
      idx = i;
      break;
    }
  }
  if (idx == synth_voices.size()) {
    if (synth_voices.size() < kSynthMax) {
      synth_voices.emplace_back();  // room was reserved; only the voice's own lines are allocated
    } else {
      int64_t best = INT64_MIN;
      for (size_t i = 0; i < synth_voices.size(); i++) {
        if (synth_voices[i].counter > best) {
          best = synth_voices[i].counter;
          idx = i;
        }
      }
      steals++;
    }
  }
  SynthVoice& v = synth_voices[idx];
  synth_start(v, s, bend_points.data(), bend_points.size(), sample_rate, rng_state);
  v.id = next_voice_id_++;
  return idx;
}

void EngineCore::note_on(uint32_t track, int32_t key, double velocity, double duration, uint32_t offset,
                         bool live) {
  EngineTrack* t = track_at(track);
  if (!t) return;
  for (const EngineLayer& layer : t->layers) {
    if (key < layer.key_low || key > layer.key_high) continue;
    int64_t k = int64_t(key) + int64_t(layer.transpose);
    if (k < 0 || k > 127) continue;
    int32_t K = int32_t(k);
    bool is_hosted = !layer.hosted.empty();
    if (!is_hosted && !layer.sf.empty() && presets.count(layer.sf)) {
      if (start_zone_voices(track, layer, K, velocity, duration, offset, live)) continue;
    }
    if (!is_hosted) {
      SynthStart s;
      s.family = layer.family;
      s.key = K;
      s.velocity = velocity;
      s.duration = duration;
      s.offset = offset;
      s.live = live;
      s.has_track = true;
      s.track = track;
      s.gain = layer.gain;
      size_t i = start_synth(s);
      synth_voices[i].live_key = key;
      continue;
    }
    // A hosted instrument gets note events instead of a voice.
    int64_t due = -1;
    for (size_t i = 0; i < t->note_offs.size();) {
      if (t->note_offs[i].second == K) {
        int64_t off = int64_t(t->note_offs[i].first) - int64_t(frame_clock);
        if (off < 0) off = 0;
        if (due < 0 || off < due) due = off;
        t->note_offs.erase(t->note_offs.begin() + ptrdiff_t(i));
      } else {
        i++;
      }
    }
    if (due >= 0 && t->note_events.size() < kRoom) {
      int64_t at = std::min<int64_t>(due, offset);
      t->note_events.push_back(NoteEvent{int32_t(at), 0.0f, int16_t(K), 0});
    }
    if (t->note_events.size() < kRoom) {
      float vel = float(std::clamp(velocity / 127.0, 0.0, 1.0));
      t->note_events.push_back(NoteEvent{int32_t(offset), vel, int16_t(K), 1});
    }
    if (!live) {
      uint64_t start = uint64_t(offset) + frame_clock;
      if (start != t->hosted_bend_start || !bend_points.empty() || t->hosted_bend.empty()) {
        t->hosted_bend.assign(bend_points.begin(), bend_points.end());
        t->hosted_bend_start = start;
      }
    }
    if (std::isfinite(duration) && t->note_offs.size() < kRoom) {
      double fr = std::trunc(sample_rate * duration);
      uint64_t len = fr >= 1 ? (fr >= 9.2e18 ? uint64_t(9.2e18) : uint64_t(fr)) : 1;
      t->note_offs.emplace_back(uint64_t(offset) + frame_clock + len, int16_t(K));
    }
  }
}

void EngineCore::clear_voice_buffers(uint32_t n) {
  if (n > kMaxFrames) n = kMaxFrames;
  for (auto& t : track_slots) {
    if (!t) continue;
    std::fill_n(t->buf_l.begin(), n, 0.0f);
    std::fill_n(t->buf_r.begin(), n, 0.0f);
  }
  std::fill_n(trackless_l.begin(), n, 0.0f);
  std::fill_n(trackless_r.begin(), n, 0.0f);
}

void EngineCore::render_synth_voices(uint32_t n, double live_st) {
  static_assert(kMaxFrames <= kStringCells, "drum noise is drawn into the delay line");
  static_assert(kSynthMax <= 65536, "runs keep pool indices in 16 bits");
  if (n > kMaxFrames) n = kMaxFrames;
  if (n == 0) return;
  // The noise first, drawn in pool order as if each voice rendered in turn;
  // after that the order of rendering touches only the buffers' sums.
  for (auto& v : synth_voices) {
    if (v.active && v.family == kFamilyDrums && (!v.has_track || track_at(v.track)))
      synth_draw_noise(v, n, sample_rate, rng_state);
  }
  // A buffer's sum keeps pool order as long as each buffer's voices render
  // in that order: consecutive voices of one buffer and one family render
  // together, and a voice that cannot join first renders what waits.
  SynthRun trackless;
  auto flush = [&](SynthRun& run, float* l, float* r) {
    if (run.n == 0) return;
    SynthVoice* vs[kSynthGroup];
    for (uint32_t k = 0; k < run.n; k++) vs[k] = &synth_voices[run.idx[k]];
    synth_render_group(vs, run.n, l, r, n, sample_rate, live_st);
    run.n = 0;
  };
  for (size_t i = 0; i < synth_voices.size(); i++) {
    SynthVoice& v = synth_voices[i];
    if (!v.active) continue;
    float* l = trackless_l.data();
    float* r = trackless_r.data();
    SynthRun* run = &trackless;
    if (v.has_track) {
      EngineTrack* t = track_at(v.track);
      if (!t) continue;  // a freed slot: skipped without advancing
      l = t->buf_l.data();
      r = t->buf_r.data();
      t->sounded = true;
      run = &t->synth_run;
    }
    if (run->n > 0 && synth_sound(synth_voices[run->idx[0]]) != synth_sound(v)) flush(*run, l, r);
    if (v.counter < 0) {  // starts inside the block: alone
      flush(*run, l, r);
      SynthVoice* one = &v;
      synth_render_group(&one, 1, l, r, n, sample_rate, live_st);
      continue;
    }
    run->idx[run->n++] = uint16_t(i);
    if (run->n == kSynthGroup) flush(*run, l, r);
  }
  flush(trackless, trackless_l.data(), trackless_r.data());
  for (auto& t : track_slots)
    if (t) flush(t->synth_run, t->buf_l.data(), t->buf_r.data());
}

size_t EngineCore::active_synth_voices() const {
  size_t n = 0;
  for (auto& v : synth_voices) n += v.active ? 1 : 0;
  return n;
}

}  // namespace marbulon::engine
