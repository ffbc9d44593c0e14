// Notes reaching a track's layers, and the synth voice pool.
#include <algorithm>
#include <cmath>

#include "engine/src/lib/core.h"

namespace marbulon::engine {

// Takes the first idle slot, else adds one, else steals a sounding voice, so a note always gets a
// voice. The index returned is the slot now in use.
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
      // With the pool full, the voice with the highest counter is replaced; on a tie the lowest
      // slot goes.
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
    // The layer's range is tested on the key as played, before transposing. The sum is 64-bit so
    // that a large transpose cannot overflow before the 0..127 check.
    if (key < layer.key_low || key > layer.key_high) continue;
    int64_t k = int64_t(key) + int64_t(layer.transpose);
    if (k < 0 || k > 127) continue;
    int32_t K = int32_t(k);
    bool is_hosted = !layer.hosted.empty();
    if (!is_hosted && !layer.sf.empty() && presets.count(layer.sf)) {
      // If no zone voice starts, the note falls through to the synth below.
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
    // Withdraws the pending note-offs for this key, which would otherwise cut the new note short,
    // and keeps the earliest. With frame_clock 1000, offs at 1100 and 1300 give due = 100; at
    // offset 64 the off is sent at 64, ahead of the new note-on.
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
      // Notes of a chord share a start, so one without bend points must not wipe the curve another
      // has just set.
      if (start != t->hosted_bend_start || !bend_points.empty() || t->hosted_bend.empty()) {
        t->hosted_bend.assign(bend_points.begin(), bend_points.end());
        t->hosted_bend_start = start;
      }
    }
    // An endless note gets no note-off. Others last at least one frame, and the cap keeps the
    // conversion to an integer in range.
    if (std::isfinite(duration) && t->note_offs.size() < kRoom) {
      double fr = std::trunc(sample_rate * duration);
      uint64_t len = fr >= 1 ? (fr >= 9.2e18 ? uint64_t(9.2e18) : uint64_t(fr)) : 1;
      t->note_offs.emplace_back(uint64_t(offset) + frame_clock + len, int16_t(K));
    }
  }
}

// Must run before render_synth_voices in a block, since it zeroes the same buffers that the voices
// are rendered into.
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
  if (n > kMaxFrames) n = kMaxFrames;
  for (auto& v : synth_voices) {
    if (!v.active) continue;
    float* l = trackless_l.data();
    float* r = trackless_r.data();
    if (v.has_track) {
      EngineTrack* t = track_at(v.track);
      if (!t) continue;  // a freed slot: skipped without advancing
      l = t->buf_l.data();
      r = t->buf_r.data();
      t->sounded = true;
    }
    synth_render(v, l, r, n, sample_rate, live_st, rng_state);
  }
}

size_t EngineCore::active_synth_voices() const {
  size_t n = 0;
  for (auto& v : synth_voices) n += v.active ? 1 : 0;
  return n;
}

}  // namespace marbulon::engine
