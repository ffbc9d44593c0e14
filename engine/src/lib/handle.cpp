// Applying engine messages to the engine state.
#include <algorithm>
#include <cmath>

#include "engine/src/lib/core.h"

namespace marbulon::engine {
namespace {

// Rounds to the nearest frame and clamps. The negated test catches NaN as well as negatives, and
// the upper bound is tested before the cast because converting an out-of-range double is
// undefined.
uint64_t whole_frames(double x) {
  double r = std::round(x);
  if (!(r >= 0)) return 0;
  if (r >= 18446744073709551615.0) return UINT64_MAX;
  return uint64_t(r);
}

// Number of groups of `group` values starting before e (values in start order).
uint64_t count_before(const float* v, size_t n, size_t group, double e) {
  // Binary search over the first value of each group. With starts 0, 1, 2 and e = 1.5 the result
  // is 2; a group starting exactly at e is not counted.
  size_t lo = 0, hi = n / group;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (double(v[mid * group]) < e) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

}  // namespace

// A message that cannot be read changes nothing but the events text. Otherwise handle borrows
// atts, so that the kinds carrying arrays can take theirs out of it.
void EngineCore::on_text(std::string_view text, Attachments atts) {
  Msg m;
  std::string err;
  if (!read_msg(text, m, err)) {
    events += "{\"type\":\"error\",\"message\":";
    write_json_string(events, "bad message: " + err);
    events += "}\n";
    return;  // atts released here
  }
  handle(std::move(m), atts);
}

// The case numbers are positions in the Msg variant, so a kind inserted in the middle shifts all
// those after it.
void EngineCore::handle(Msg m, Attachments& atts) {
  switch (m.index()) {
    case 0: handle_modules(std::get<0>(m)); break;
    case 1: handle_tracks(std::get<1>(m)); break;
    case 2: handle_load(std::get<2>(m), atts); break;
    case 3: {
      auto& p = std::get<3>(m);
      ChainDevice* d = find_device(p.id, nullptr);
      if (!d) break;
      if (d->source == kBuiltin) {
        // A number such as 1e400 is read as infinity, so the value is tested before it reaches a
        // built-in effect.
        if (std::isfinite(p.value)) fx->set_param(uint32_t(d->handle), p.idx, p.value);
      } else if (d->source == kModule) {
        host->set_param(d->module, d->handle, p.idx, p.value);
      }
      break;
    }
    case 4: {
      auto& e = std::get<4>(m);
      EngineTrack* owner = nullptr;
      ChainDevice* d = find_device(e.id, &owner);
      if (!d) break;
      for (auto& lane : owner->lanes) {
        // NaN equals nothing, so a comparison with last cannot find the lane unchanged after a
        // manual switch.
        if (lane.k == kLaneOnOff && lane.dev == e.id) lane.last = std::nan("");
      }
      // Both flags are set even if the device cannot be switched; then only the call to the effect
      // is left out.
      d->enabled = d->user_enabled = e.on ? 1 : 0;
      if (d->can_enable) {
        if (d->source == kBuiltin) fx->set_enabled(uint32_t(d->handle), e.on);
        else if (d->source == kModule) host->set_enabled(d->module, d->handle, e.on);
      }
      break;
    }
    case 5: {
      auto& a = std::get<5>(m);
      auto asset = std::make_shared<AudioAsset>();
      // One channel fills left alone, and channels past the second are ignored. The asset is built
      // fresh, so holders of the old shared pointer keep the old data.
      if (!a.chans.empty()) asset->left = take_f32(a.chans[0], atts);
      if (a.chans.size() > 1) asset->right = take_f32(a.chans[1], atts);
      assets[a.id] = std::move(asset);
      break;
    }
    case 6: {
      auto& p = std::get<6>(m);
      presets[p.key] = std::make_shared<const std::vector<Zone>>(std::move(p.zones));
      break;
    }
    case 7: {
      auto& s = std::get<7>(m);
      auto data = std::make_shared<SampleData>();
      data->data = take_i16(s.data, atts);
      data->rate = s.rate;
      data->scale = s.scale;
      samples[s.id] = std::move(data);
      break;
    }
    case 8:
      capturing = std::get<8>(m).on;
      if (!capturing) flush_capture();
      break;
    case 9: break;  // the hosts recycle chunk buffers themselves
    case 10: {
      auto& p = std::get<10>(m);
      cancel_bounce();
      // A capture chunk carries a single song time, so the open one is closed before the position
      // jumps.
      flush_capture();
      position = p.fromSec;
      loop_start = p.loop ? p.loop->start : 0;
      loop_end = p.loop ? p.loop->end : 0;
      double seek = p.seekSec ? *p.seekSec : p.fromSec;
      // No loop becomes 0 to 0, which fails the first test. A loop from 4 to 8 is on for a seek to
      // 2 or 5 but off for a seek to 9.
      loop_on = loop_start < loop_end && seek < loop_end;
      metronome = p.metronome;
      // Clips still running from before would otherwise sound twice.
      for (auto& c : clip_players) {
        // This must come before relocate, which may start new clips that should not fade. A clip
        // already fading keeps its own countdown.
        if (c.active && c.fade_out == 0) c.fade_out = 64;
      }
      // With fromSec 2 and seekSec 4, notes and clips are placed at 4 and clips already running
      // there are not started; the clicks are then placed again from 2, so they cover the run-up.
      relocate(seek, seek, p.fromSec >= seek);
      if (p.fromSec < seek) click_cursor = count_before(clicks.data(), clicks.size(), 2, p.fromSec - 0.0005);
      playing = true;
      break;
    }
    case 11:
      cancel_bounce();
      stop_playback();
      break;
    case 12: {
      auto& b = std::get<12>(m);
      cancel_bounce();
      flush_capture();
      capturing = false;
      stop_playback();
      // stop_playback only shortens or releases voices and leaves live ones alone; here all are
      // cut at once so that no old sound gets into the render.
      for (auto& v : synth_voices) v.active = false;
      for (auto& v : sample_voices) v.active = false;
      for (auto& c : clip_players) {
        if (c.active) stop_clip(c);
      }
      position = b.fromSec;
      loop_on = false;
      metronome = false;
      loop_start = loop_end = 0;
      relocate(b.fromSec, b.fromSec, true);
      playing = true;
      BounceState st;
      // Past the song's end there is only silence to render, and a range
      // far beyond it would run for good: the range ends with the song.
      const double song = std::fmax(b.fromSec, song_end());
      // For a song of 60 s, 0 to 1000 becomes 0 to 60. A start at 70 raises the limit to 70, and
      // the range is empty.
      const double to = b.toSec > song ? song : b.toSec;
      st.range = whole_frames(std::fmax(to - b.fromSec, 0.0) * sample_rate);
      uint64_t tail = whole_frames(std::fmax(b.tail, 0.0) * sample_rate);
      // Saturates where the sum would wrap around to a small total.
      st.total = st.range > UINT64_MAX - tail ? UINT64_MAX : st.range + tail;
      if (!cap_pool.empty()) {
        st.chunk = std::move(cap_pool.back());
        cap_pool.pop_back();
      } else {
        st.chunk.assign(kChunkValues, 0.0f);
      }
      st.from = b.fromSec;
      st.next_mark = whole_frames(sample_rate);
      bounce = std::move(st);
      break;
    }
    case 13: {
      auto& x = std::get<13>(m);
      auto it = track_index.find(x.id);
      if (it == track_index.end()) break;
      EngineTrack& t = *track_slots[it->second];
      t.volume = x.volume;
      t.pan = x.pan;
      t.audible = x.audible;
      break;
    }
    case 14: {
      auto& l = std::get<14>(m);
      loop_start = l.loop ? l.loop->start : 0;
      loop_end = l.loop ? l.loop->end : 0;
      // Judged by the current position: a loop set behind it stays off.
      loop_on = loop_start < loop_end && position < loop_end;
      break;
    }
    case 15: metronome = std::get<15>(m).on; break;
    default: handle_live(m); break;
  }
}

void EngineCore::handle_modules(msg::Modules& m) {
  // Only names announced by earlier messages are removed, so other entries of module_map survive.
  // Without replace the list adds to the map or overwrites entries.
  if (m.replace) {
    for (auto& name : announced_modules) {
      if (!name.empty()) module_map.erase(name);
    }
    announced_modules.clear();
  }
  for (auto& info : m.list) {
    module_map[info.name] = ModuleRef{kModule, info.id, uint8_t(info.enable), uint8_t(info.reset),
                                      uint8_t(info.meter)};
    if (std::find(announced_modules.begin(), announced_modules.end(), info.name) == announced_modules.end())
      announced_modules.push_back(info.name);
  }
  // An empty list means no change, so it cannot clear the kinds. Repeated names keep their first
  // place.
  if (!m.meterKinds.empty()) {
    meter_kinds.clear();
    for (auto& k : m.meterKinds) {
      if (std::find(meter_kinds.begin(), meter_kinds.end(), k) == meter_kinds.end()) meter_kinds.push_back(k);
    }
  }
  hand_song_to_effects();
  replay_pending_chains();
  rebuild_routing();
}

// Does nothing without a running bounce, so callers need not check, and a bounce is reported as
// cancelled at most once.
void EngineCore::cancel_bounce() {
  if (!bounce) return;
  bounce.reset();
  events += "{\"type\":\"bounced\",\"cancelled\":true}\n";
}

void EngineCore::flush_capture() {
  if (!cap_chunk) return;
  std::vector<float> chunk = std::move(*cap_chunk);
  cap_chunk.reset();
  // JSON has no NaN or infinity, so the event says 0 while the stored chunk keeps the raw time.
  double t = std::isfinite(cap_song_time) ? cap_song_time : 0;
  events += "{\"type\":\"cap\",\"i\":";
  // The size before the push is the index the chunk is about to get.
  write_json_number(events, double(captured.size()));
  events += ",\"frames\":";
  events += decimal(cap_frames);
  events += ",\"songTime\":";
  write_json_number(events, t);
  events += ",\"dropped\":";
  events += decimal(cap_dropped);
  events += "}\n";
  captured.push_back(CapChunk{std::move(chunk), cap_frames, cap_song_time, cap_dropped});
  cap_frames = 0;
}

void EngineCore::relocate(double time, double earliest, bool start_clips) {
  // The half millisecond of margin keeps a note that rounding put just early: for time 4, one at
  // 3.9998 is still ahead of the cursor.
  double e = (std::isnan(earliest) ? time : std::fmin(time, earliest)) - 0.0005;
  for (uint32_t slot : scheduled) {
    EngineTrack* t = track_at(slot);
    if (!t) continue;
    t->note_cursor = count_before(t->notes.data(), t->notes.size(), 4, e);
    if (t->clips.empty()) t->clip_cursor = 0;
    size_t c = 0;
    // Clips get no margin. One starting at 3 and lasting 4 s is entered 2 s in when time is 5; one
    // starting exactly at time is left to the cursor. The list must be sorted by start.
    while (c < t->clips.size() && t->clips[c].start < time) {
      const AudioMsg& a = t->clips[c];
      if (start_clips && time < a.start + a.dur) start_clip(slot, c, time - a.start);
      c++;
    }
    t->clip_cursor = c;
  }
  click_cursor = count_before(clicks.data(), clicks.size(), 2, e);
}

void EngineCore::stop_playback() {
  playing = false;
  for (auto& t : track_slots) {
    if (!t) continue;
    // Pending note-offs become events now, since their own times will not come once playback has
    // stopped. kRoom limits the queue.
    for (size_t i = t->note_offs.size(); i-- > 0;) {
      if (t->note_events.size() >= kRoom) break;
      t->note_events.push_back(NoteEvent{0, 0.0f, t->note_offs[i].second, 0});
    }
    t->note_offs.clear();
  }
  for (auto& t : track_slots) {
    if (!t) continue;
    t->volume_auto.reset();
    t->pan_auto.reset();
  }
  master_track.volume_auto.reset();
  master_track.pan_auto.reset();
  if (key_entry > 0) hand_song_to_effects();
  key_entry = -1;
  for (auto& v : synth_voices) {
    if (!v.active || v.live) continue;
    // A negative counter counts as nothing played, so that voice gets length 0. At counter 500 a
    // length of 2000 becomes 500, while a length of 300 stays.
    int64_t played = v.counter > 0 ? v.counter : 0;
    if (played < v.length) v.length = played;
  }
  for (auto& v : sample_voices) {
    if (v.active && !v.live) release_sample_voice(v);
  }
  for (auto& c : clip_players) {
    if (c.active && c.fade_out == 0) c.fade_out = 64;
  }
}

}  // namespace marbulon::engine
