// The loaded schedule, audio clip players, the zone sampler's place in the
// core, and live input.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/src/lib/core.h"

namespace marbulon::engine {
namespace {

// Seconds times rate to a frame number that is never negative. The negated test also sends NaN to
// 0, and the upper limit saturates because converting a double beyond int64_t is undefined.
int64_t round_frames(double x) {
  double r = std::round(x);
  if (!(r > 0)) return 0;
  if (r >= 9.2e18) return INT64_MAX;
  return int64_t(r);
}

// Total order of doubles: -NaN < -inf < ... < -0 < +0 < ... < +inf < NaN.
int64_t order_key(double x) {
  // The raw bits of positive doubles already sort as integers. For negative ones a larger
  // magnitude has larger bits, so all but the sign bit are flipped to reverse their order.
  int64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b < 0 ? b ^ INT64_MAX : b;
}

// Drops the fraction, so 2.9 becomes 2, and maps negatives and NaN to 0. The limit literal rounds
// to 2^32 as a float, so what lies below it fits the conversion.
uint32_t index_of(float x) {
  if (!(x > 0)) return 0;
  if (x >= 4294967295.0f) return UINT32_MAX;
  return uint32_t(x);
}

AutoLane lane_of(AutoMsg& a, Attachments& atts) {
  AutoLane l;
  l.k = a.k;
  l.dev = std::move(a.dev);
  l.idx = a.idx;
  l.step = a.step;
  l.pts = take_f64(a.pts, atts);
  // Takes the points out of the message or its attachments; together with the moved dev this uses
  // up a, so call it once per lane.
  l.last = NAN;
  return l;
}

}  // namespace

// Replaces the schedule. Tracks not named in the message keep their data but drop out of
// scheduled. The new data goes in first, then the pools are sized for it, device switches are
// restored, old clips are stopped, and relocate runs last so that it sees the finished state.
void EngineCore::handle_load(msg::Load& m, Attachments& atts) {
  std::vector<uint32_t> loaded;
  for (LoadTrack& lt : m.tracks) {
    uint32_t slot = track_for_id(lt.id);
    EngineTrack& t = *track_slots[slot];
    Array<float> notes = take_f32(lt.notes, atts);
    Array<float> pedal = take_f32(lt.pedal, atts);
    Array<float> bends = take_f32(lt.bends, atts);
    std::vector<AutoLane> lanes;
    for (AutoMsg& a : lt.autos) lanes.push_back(lane_of(a, atts));
    t.family = family_of(lt.role, lt.program);
    // Only a track without layers gets this default one; layers set earlier by other messages stay
    // as they are.
    if (t.layers.empty()) {
      EngineLayer l;
      l.family = t.family;
      t.layers.push_back(l);
    }
    // Whole groups only: a trailing partial group is ignored everywhere.
    size_t nn = notes.size() / 4, nb = bends.size() / 3;
    // Start positions into the bend triples: note i owns those from bi[i] up to bi[i + 1], which
    // is why there is one extra entry. Bends must arrive ordered by note index, since the cursor
    // only moves forward. Owners 0, 0, 1 with two notes give 0, 2, 3.
    std::vector<uint32_t> bi(nn + 1);
    size_t at = 0;
    for (size_t i = 0; i < nn; i++) {
      bi[i] = uint32_t(at);
      while (at < nb && index_of(bends[at * 3]) <= i) at++;
    }
    // Triples that name a note past the last one are never stepped over, so they fall outside
    // every note's range.
    bi[nn] = uint32_t(at);
    t.notes = std::move(notes);
    t.pedal = std::move(pedal);
    t.bends = std::move(bends);
    t.bend_index = std::move(bi);
    t.clips = std::move(lt.audio);
    t.lanes = std::move(lanes);
    t.volume = lt.volume;
    t.pan = lt.pan;
    t.audible = lt.audible;
    // An id listed twice is scheduled once, with the later entry's data, so its clips are not
    // counted twice below.
    if (std::find(loaded.begin(), loaded.end(), slot) == loaded.end()) loaded.push_back(slot);
  }
  scheduled = std::move(loaded);
  master_track.lanes.clear();
  for (AutoMsg& a : m.masterAuto) master_track.lanes.push_back(lane_of(a, atts));
  keys = std::move(m.keys);
  key_entry = -1;
  rebuild_routing();
  clicks = take_f32(m.clicks, atts);

  // Players and shifters for the largest overlap of clips, made now rather
  // than while rendering.
  struct Ev { double t; int32_t d, p; };
  // Each clip gives two events, +1 at its start and -1 at its end, with p doing the same for
  // pitched clips alone. The running sums are then the number of clips sounding at that moment.
  std::vector<Ev> evs;
  for (uint32_t slot : scheduled) {
    for (const AudioMsg& a : track_slots[slot]->clips) {
      int32_t p = a.pitch != 0 ? 1 : 0;
      evs.push_back({a.start, 1, p});
      evs.push_back({a.start + a.dur, -1, -p});
    }
  }
  // At equal times ends sort before starts, so clips at 0 to 2 and 2 to 4 s peak at one, not two.
  // The integer key keeps the order valid even with NaN times, where comparing doubles directly
  // would break what std::sort requires.
  std::sort(evs.begin(), evs.end(), [](const Ev& a, const Ev& b) {
    int64_t ka = order_key(a.t), kb = order_key(b.t);
    return ka != kb ? ka < kb : a.d < b.d;
  });
  // The peaks start at 0 and never go below it, even if a negative length makes the running sums
  // dip, so the unsigned conversions below are sound.
  int64_t c = 0, p = 0, M = 0, P = 0;
  for (const Ev& e : evs) {
    c += e.d;
    p += e.p;
    M = std::max(M, c);
    P = std::max(P, p);
  }
  // Twice the peak leaves room for old clips still fading while new ones start. The pool grows and
  // is not shrunk here.
  size_t players = size_t(2 * M + 4);
  while (clip_players.size() < players || clip_players.size() < kClipStart) clip_players.emplace_back();
  // Compares with the number ever made, not the pool's size, because shifters in use by players
  // are absent from the pool. A failed create ends the loop, and playback goes on with fewer.
  while (shifters_made < uint64_t(2 * P) && shift_kind != kBadHandle) {
    uint32_t h = fx->create(shift_kind, float(sample_rate));
    if (h == kBadHandle) break;
    shift_pool.push_back(h);
    shifters_made++;
  }

  // Puts a device back to the user's own switch setting when automation had changed it and the new
  // schedule has no on/off lane for it. With such a lane, the device is left for the automation to
  // set.
  auto restore = [&](EngineTrack& owner) {
    for (ChainDevice& d : owner.chain) {
      if (d.enabled == d.user_enabled) continue;
      bool automated = false;
      for (const AutoLane& l : owner.lanes) automated |= l.k == kLaneOnOff && l.dev == d.id;
      if (automated) continue;
      d.enabled = d.user_enabled;
      // The stored flag is already corrected here; only the call to the effect or host is skipped.
      if (!d.can_enable) continue;
      if (d.source == kBuiltin) fx->set_enabled(uint32_t(d.handle), d.enabled != 0);
      else if (d.source == kModule) host->set_enabled(d.module, d.handle, d.enabled != 0);
    }
  };
  for (auto& t : track_slots)
    if (t) restore(*t);
  restore(master_track);
  for (auto& cp : clip_players)
    if (cp.active) stop_clip(cp);
  relocate(position, position, playing);
}

// The latest moment, in seconds, at which a scheduled note, pedal span, clip or click beat ends; 0
// for an empty schedule.
double EngineCore::song_end() const {
  double end = 0;
  auto later = [&end](double t) {
    // NaN fails the comparison and infinity fails isfinite, so one bad value cannot make the song
    // endless.
    if (t > end && std::isfinite(t)) end = t;
  };
  for (uint32_t slot : scheduled) {
    const EngineTrack* t = slot < track_slots.size() ? track_slots[slot].get() : nullptr;
    if (!t) continue;
    // fmax returns its other argument for NaN, so a note with a NaN or negative length still
    // counts, ending at its start.
    for (size_t i = 0; i + 4 <= t->notes.size(); i += 4) later(double(t->notes[i]) + std::fmax(t->notes[i + 1], 0.0));
    for (size_t i = 0; i + 2 <= t->pedal.size(); i += 2) later(t->pedal[i + 1]);
    for (const AudioMsg& a : t->clips) later(a.start + std::fmax(a.dur, 0.0));
  }
  // The clicks mark the scheduled beats, so a silent last bar still counts.
  if (size_t n = clicks.size() / 2) {
    const double last = clicks[(n - 1) * 2];
    // The last beat is taken to be as long as the one before it: clicks at 0 and 0.6 end at 1.2. A
    // single click uses the tempo, 0.5 s at 120, or adds nothing if there is none.
    const double beat = n > 1 ? last - clicks[(n - 2) * 2] : song_bpm > 0 ? 60.0 / song_bpm : 0;
    later(last + std::fmax(beat, 0.0));
  }
  return end;
}

// Starts a clip from `into` seconds after its beginning, at frame `offset` of the next rendered
// block. An unknown track, clip or asset leaves everything untouched.
void EngineCore::start_clip_at(uint32_t slot, size_t clip, double into, uint32_t offset) {
  EngineTrack* t = track_at(slot);
  if (!t || clip >= t->clips.size()) return;
  const AudioMsg& a = t->clips[clip];
  auto it = assets.find(a.asset);
  if (it == assets.end() || !it->second) return;
  ClipPlayer* p = nullptr;
  for (auto& cp : clip_players)
    if (!cp.active) {
      p = &cp;
      break;
    }
  // Normally an idle player exists because loading sized the pool; growing here is the fallback.
  if (!p) p = &clip_players.emplace_back();
  int32_t sh = -1;
  if (a.pitch != 0) {  // NaN too
    // Takes a pooled shifter first and creates one only when the pool is empty. If that fails, sh
    // stays -1 and the clip plays at its original pitch.
    if (!shift_pool.empty()) {
      sh = int32_t(shift_pool.back());
      shift_pool.pop_back();
    } else if (shift_kind != kBadHandle) {
      uint32_t h = fx->create(shift_kind, float(sample_rate));
      if (h != kBadHandle) {
        sh = int32_t(h);
        shifters_made++;
      }
    }
  }
  const double R = sample_rate;
  p->asset = it->second;
  p->active = true;
  // A position in the asset, not in the clip: 0.5 s into a clip with an offset of 1 s starts at
  // frame 72000 at 48 kHz.
  p->pos = round_frames((into + a.offset) * R);
  // Capped at the asset's length, so a clip longer than its audio ends with the audio and the
  // render loop does not read past it.
  p->end = std::min<int64_t>(round_frames((a.dur + a.offset) * R), int64_t(it->second->frames()));
  p->block_offset = offset;
  p->gain = a.gain;
  p->track = slot;
  // Counts from this start even when entering mid-clip, so the fade-in also covers a jump into the
  // middle.
  p->played = 0;
  p->fade_out = 0;
  p->shifter = sh;
  if (sh >= 0) {
    // The new ratio goes in before settling, so a reused shifter starts at
    // the clip's pitch instead of gliding there from its last one.
    uint32_t h = uint32_t(sh);
    fx->reset(h);
    // Truncating toward zero gives both parts the same sign: 2.25 becomes 2 semitones and 25
    // cents, -2.25 becomes -2 and -25. A part that is not finite is not sent.
    double semis = std::trunc(a.pitch);
    double cents = std::round((a.pitch - semis) * 100);
    if (std::isfinite(semis)) fx->set_param(h, 0, float(semis));
    if (std::isfinite(cents)) fx->set_param(h, 1, float(cents));
    fx->settle(h);
  }
}

// Mixes each active clip into its track's buffers. Plain clips add straight to them; pitched ones
// are first written to scratch, run through their shifter, and then added.
void EngineCore::render_clips(uint32_t n) {
  for (auto& p : clip_players) {
    if (!p.active) continue;
    EngineTrack* t = track_at(p.track);
    if (!t || !p.asset) {
      stop_clip(p);
      continue;
    }
    const bool shifted = p.shifter >= 0;
    float* l = shifted ? scratch_l.data() : t->buf_l.data();
    float* r = shifted ? scratch_r.data() : t->buf_r.data();
    if (shifted) {
      // The loop adds to the buffer and may leave frames untouched before the clip's start or
      // after its end, so the previous contents must go first.
      std::fill_n(scratch_l.begin(), n, 0.0f);
      std::fill_n(scratch_r.begin(), n, 0.0f);
    }
    const float* al = p.asset->left.data();
    // A mono asset feeds both sides from its left data.
    const float* ar = p.asset->right && !p.asset->right->empty() ? p.asset->right->data() : al;
    bool ended = false;
    for (uint32_t j = std::min(p.block_offset, n); j < n; j++) {
      if (p.pos >= p.end) {
        ended = true;
        break;
      }
      // Ramps over 64 frames at both ends, taking the lower gain where they overlap, so that very
      // short clips still rise from and fall toward silence.
      double v = std::min(1.0, double(p.played) / 64.0);
      int64_t remaining = p.end - p.pos;
      if (remaining < 64) v = std::min(v, double(remaining) / 64.0);
      // An early stop counts down on top of the normal ramps: from 64 it plays 63 more frames, at
      // 64/64 down to 2/64, and ends the clip on reaching 1.
      if (p.fade_out > 0) {
        if (p.fade_out == 1) {
          ended = true;
          break;
        }
        v *= double(p.fade_out) / 64.0;
        p.fade_out--;
      }
      size_t i = size_t(p.pos);
      l[j] += float(al[i] * p.gain * v);
      r[j] += float(ar[i] * p.gain * v);
      p.pos++;
      p.played++;
    }
    // The offset holds for the first block only; later blocks start at frame 0.
    p.block_offset = 0;
    t->sounded = true;
    if (shifted) {
      // The effects share one buffer, with the right side at kFxIoRight, and the result replaces
      // the input there. It has to be mixed out before the next clip reuses it.
      float* io = fx->io();
      std::copy_n(scratch_l.begin(), n, io);
      std::copy_n(scratch_r.begin(), n, io + kFxIoRight);
      fx->process(uint32_t(p.shifter), n);
      for (uint32_t j = 0; j < n; j++) {
        t->buf_l[j] += io[j];
        t->buf_r[j] += io[kFxIoRight + j];
      }
    }
    // Waits until the shifter has run and been mixed, so the clip's last frames are still heard.
    if (ended) stop_clip(p);
  }
}

size_t EngineCore::active_clip_players() const {
  size_t c = 0;
  for (auto& p : clip_players) c += p.active ? 1 : 0;
  return c;
}

// ---- the sampler ----

SamplerCtx EngineCore::sampler_ctx() {
  // Holds pointers to the core's own voices, samples and counters, so changes made through it
  // reach the core. Build one for each use rather than keeping it.
  SamplerCtx cx;
  cx.voices = &sample_voices;
  cx.samples = &samples;
  cx.rng = &rng_state;
  cx.round_robin = &round_robin_counter;
  cx.steals = &steals;
  cx.rate = sample_rate;
  return cx;
}

// Returns false when the layer's preset is not loaded or no zone started, which tells the caller
// that nothing sounds yet.
bool EngineCore::start_zone_voices(uint32_t track, const EngineLayer& layer, int32_t key, double velocity,
                                   double duration, uint32_t offset, bool live) {
  auto it = presets.find(layer.sf);
  if (it == presets.end() || !it->second) return false;
  SamplerCtx cx = sampler_ctx();
  ZoneNote nt;
  nt.key = key;
  // The key as it was pressed, before transposing, because that is what the note-off message will
  // name.
  nt.live_key = key - layer.transpose;
  nt.velocity = velocity;
  nt.duration = duration;
  nt.offset = offset;
  nt.gain = layer.gain;
  nt.live = live;
  nt.has_track = track != kMasterOwner;
  nt.track = track;
  nt.bends = bend_points.data();
  nt.nbends = bend_points.size();
  if (!start_zone_note(cx, *it->second, nt, note_pedal, note_end_pedal)) return false;
  // Zones that sound on release need the real holding time, known only at note-off, so the note is
  // remembered with its start frame. Notes of fixed length are not, and the list is bounded by
  // kRoom.
  if (live && std::isinf(duration) && has_release_zones(*it->second, key) && release_waits.size() < kRoom) {
    release_waits.push_back(ReleaseWait{track, it->second, velocity, layer.gain, frame_clock, nt.live_key, key});
  }
  return true;
}

void EngineCore::release_sample_voice(SampleVoice& v) { zone_voice_release(v); }

size_t EngineCore::active_sample_voices() const {
  size_t c = 0;
  for (auto& v : sample_voices) c += v.active ? 1 : 0;
  return c;
}

// ---- live input and preview ----

void EngineCore::live_note_off(int32_t pitch) {
  // A note-off names no track, so every track's hosted layers get it, each with its own
  // transposition: key 60 with a transpose of 12 sends 72. Keys outside 0 to 127 are skipped.
  for (auto& tp : track_slots) {
    if (!tp) continue;
    for (const EngineLayer& l : tp->layers) {
      if (l.hosted.empty()) continue;
      int64_t k = int64_t(pitch) + l.transpose;
      if (k < 0 || k > 127 || tp->note_events.size() >= kRoom) continue;
      tp->note_events.push_back(NoteEvent{0, 0.0f, int16_t(k), 0});
    }
  }
  for (auto& v : synth_voices) {
    // Sets the length to the frames already played, so the release begins now; a voice that has
    // not started yet gets 0. Only open-ended live voices match, leaving scheduled notes alone.
    if (v.active && v.live && v.live_key == pitch && v.length == kForever) v.length = v.counter > 0 ? v.counter : 0;
  }
  for (auto& v : sample_voices) {
    if (v.active && v.live && v.live_key == pitch && !v.released && !v.one_shot) zone_voice_release(v);
  }
  SamplerCtx cx = sampler_ctx();
  // Erasing moves the next entry into place i, so the index advances only when nothing was
  // removed.
  for (size_t i = 0; i < release_waits.size();) {
    ReleaseWait& w = release_waits[i];
    if (w.key != pitch) {
      i++;
      continue;
    }
    ZoneNote nt;
    nt.key = w.played_key;
    nt.live_key = w.key;
    nt.velocity = w.velocity;
    // How long the key was held: 24000 frames at 48 kHz is 0.5 s.
    nt.duration = double(frame_clock - w.frame) / sample_rate;
    nt.gain = w.gain;
    nt.has_track = track_at(w.track) != nullptr;
    nt.track = w.track;
    if (nt.has_track) start_release_zones(cx, *w.preset, nt, round_robin_counter, 0);
    release_waits.erase(release_waits.begin() + ptrdiff_t(i));
  }
}

void EngineCore::handle_live(Msg& m) {
  // The case numbers are positions in the Msg variant and must match each std::get; reordering its
  // alternatives means changing both.
  switch (m.index()) {
    case 16: {
      auto& l = std::get<16>(m);
      auto it = track_index.find(l.trackId);
      if (it == track_index.end()) break;
      // Pressing a key that only the pedal still holds releases the old note first, so it does not
      // pile up under the new one. Order in the list does not matter, hence the swap with the last
      // entry.
      auto s = std::find(sustained.begin(), sustained.end(), uint32_t(l.pitch));
      if (s != sustained.end()) {
        *s = sustained.back();
        sustained.pop_back();
        live_note_off(l.pitch);
      }
      // Carries the pedal state into voices started by this one call, then returns to 0 so that
      // notes started later do not inherit it.
      note_pedal = pedal_down ? 127 : 0;
      note_on(it->second, l.pitch, l.vel, INFINITY, 0, true);
      note_pedal = 0;
      break;
    }
    case 17: {
      int32_t p = std::get<17>(m).pitch;
      if (pedal_down) {
        // Each key is kept once, however often it is struck and let go while the pedal is down.
        if (sustained.size() < 128 && std::find(sustained.begin(), sustained.end(), uint32_t(p)) == sustained.end())
          sustained.push_back(uint32_t(p));
      } else {
        live_note_off(p);
      }
      break;
    }
    case 18: {
      bool down = std::get<18>(m).down;
      pedal_down = down;
      if (!down) {
        while (!sustained.empty()) {
          uint32_t p = sustained.back();
          sustained.pop_back();
          live_note_off(int32_t(p));
        }
      }
      break;
    }
    case 19: midi_buttons = std::move(std::get<19>(m).notes); break;
    case 20: {
      double v = std::get<20>(m).value;
      // NaN is the only value unequal to itself and becomes 0, the centre; others are held to -1
      // to 1.
      bend = v != v ? 0 : v < -1 ? -1 : v > 1 ? 1 : v;
      break;
    }
    case 21: armed = std::move(std::get<21>(m).trackId); break;
    case 22: {
      auto& pv = std::get<22>(m);
      uint8_t fam = pv.drums ? kFamilyDrums : family_of_program(pv.program);
      auto pit = pv.sf.empty() ? presets.end() : presets.find(pv.sf);
      for (auto& [key, sec] : pv.notes) {
        if (key < 0 || key > 127) continue;
        double off = std::round(sec * sample_rate);
        // Negative and NaN times become 0 and huge ones saturate, since converting them directly
        // would be undefined; 0.25 s at 48 kHz gives 12000.
        uint32_t offset = off > 0 ? (off >= 4294967295.0 ? UINT32_MAX : uint32_t(off)) : 0;
        bool started = false;
        if (pit != presets.end() && pit->second) {
          SamplerCtx cx = sampler_ctx();
          ZoneNote nt;
          nt.key = nt.live_key = key;
          nt.velocity = 100;
          nt.duration = 0.5;
          nt.offset = offset;
          nt.gain = 1.6;
          started = start_zone_note(cx, *pit->second, nt, 0, 0);
        }
        // Without a matching preset or zone, the same key, velocity and length go to the built-in
        // synth, so the preview still sounds.
        if (!started) {
          SynthStart s;
          s.family = fam;
          s.key = key;
          s.velocity = 100;
          s.duration = 0.5;
          s.offset = offset;
          start_synth(s);
        }
      }
      break;
    }
    default: break;
  }
}

}  // namespace marbulon::engine
