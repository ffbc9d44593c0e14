// Tracks, device chains and routing.
#include <algorithm>
#include <cmath>

#include "engine/src/lib/core.h"

namespace marbulon::engine {

// Returns the slot of a known id, or creates the track in the lowest empty slot. Slots emptied by
// remove_track are refilled before the vector grows, so with slots 0 and 2 taken a new id gets
// slot 1. A slot number is therefore fixed for a track's life, but can mean another track
// afterwards.
uint32_t EngineCore::track_for_id(const std::string& id) {
  auto it = track_index.find(id);
  if (it != track_index.end()) return it->second;
  uint32_t slot = 0;
  while (slot < track_slots.size() && track_slots[slot]) slot++;
  auto t = std::make_unique<EngineTrack>(id);
  if (slot == track_slots.size()) track_slots.push_back(std::move(t));
  else track_slots[slot] = std::move(t);
  track_index[id] = slot;
  return slot;
}

// Treats the message as the full set of tracks: listed ones are created or updated, then the
// unlisted ones are removed. Routing is rebuilt after both steps because it reads the ids, bus
// flags and chains of all tracks.
void EngineCore::handle_tracks(msg::Tracks& m) {
  std::vector<std::string> seen;
  seen.reserve(m.tracks.size());
  for (TrackMsg& tm : m.tracks) {
    uint32_t slot = track_for_id(tm.id);
    EngineTrack& t = *track_slots[slot];
    t.family = family_of(tm.role, tm.program);
    t.layers.clear();
    // Without a layer list the track gets one default layer of its own family. A list whose layers
    // are all off leaves it with no layers.
    if (!tm.layers) {
      EngineLayer l;
      l.family = t.family;
      t.layers.push_back(std::move(l));
    } else {
      for (LayerMsg& lm : *tm.layers) {
        if (lm.off) continue;
        EngineLayer l;
        l.hosted = lm.hosted;
        l.sf = lm.sf;
        // Decibels become an amplitude factor: 0 dB gives 1, -20 dB gives 0.1.
        l.gain = std::pow(10.0, lm.gainDb / 20.0);
        l.key_low = lm.keyLow.value_or(0);
        l.key_high = lm.keyHigh.value_or(127);
        l.transpose = lm.transpose;
        l.family = lm.drums ? kFamilyDrums : family_of_program(lm.program);
        t.layers.push_back(std::move(l));
      }
    }
    t.hosted_id.clear();
    for (auto& l : t.layers) {
      if (!l.hosted.empty()) {
        t.hosted_id = l.hosted;
        break;
      }
    }
    t.volume = tm.volume;
    t.pan = tm.pan;
    t.audible = tm.audible;
    t.bus = tm.bus;
    t.bend_range = tm.bendRange > 0 ? double(tm.bendRange) : 2.0;
    t.output = tm.output;
    t.sends.clear();
    for (auto& s : tm.sends) t.sends.push_back(TrackSend{s.id, s.to, s.tap, float(s.gain)});
    seen.push_back(tm.id);
    sync_chain(slot, tm.chain);
  }
  std::sort(seen.begin(), seen.end());
  std::vector<uint32_t> gone;
  for (uint32_t slot = 0; slot < track_slots.size(); slot++) {
    if (track_slots[slot] && !std::binary_search(seen.begin(), seen.end(), track_slots[slot]->id))
      gone.push_back(slot);
  }
  for (uint32_t slot : gone) remove_track(slot);
  sync_chain(kMasterOwner, m.master);
  rebuild_routing();
  if (m.song) {
    song_bpm = m.song->bpm;
    song_tonic = m.song->tonic;
    song_scale = m.song->scale;
    hand_song_to_effects();
  }
}

// Voices and clip players name their track by slot number. Any left active after a removal would
// carry on in whichever new track takes the slot next.
void EngineCore::silence_slot(uint32_t slot) {
  for (auto& v : synth_voices) {
    if (v.active && v.has_track && v.track == slot) v.active = false;
  }
  for (auto& v : sample_voices) {
    if (v.active && v.has_track && v.track == slot) v.active = false;
  }
  for (auto& p : clip_players) {
    if (p.active && p.track == slot) stop_clip(p);
  }
}

// The chain is emptied first, while the track still exists, so that its devices are destroyed. The
// index entry goes before the reset because its key is read from the track.
void EngineCore::remove_track(uint32_t slot) {
  sync_chain(slot, {});
  track_index.erase(track_slots[slot]->id);
  track_slots[slot].reset();
  scheduled.erase(std::remove(scheduled.begin(), scheduled.end(), slot), scheduled.end());
  silence_slot(slot);
}

void EngineCore::stop_clip(ClipPlayer& p) {
  p.active = false;
  p.asset.reset();
  // The shifter goes back to the pool once; setting -1 keeps a second call from returning the same
  // index again.
  if (p.shifter >= 0) {
    shift_pool.push_back(uint32_t(p.shifter));
    p.shifter = -1;
  }
}

// Brings the owner's chain in line with the list, in list order. An old device that still matches
// is moved over with its running state, others are created, and whatever remains in the old chain
// is destroyed at the end. A device whose creation fails is left out.
void EngineCore::sync_chain(uint32_t owner, const std::vector<DevMsg>& devices) {
  EngineTrack& t = owner_track(owner);
  std::vector<ChainDevice> old = std::move(t.chain);
  t.chain.clear();
  bool missing = false;
  std::vector<ChainDevice> fresh;
  fresh.reserve(devices.size());
  const float rate = float(sample_rate);
  for (const DevMsg& dm : devices) {
    auto mit = module_map.find(dm.mod);
    if (mit == module_map.end()) {
      missing = true;
      continue;
    }
    const ModuleRef& ref = mit->second;
    ChainDevice d;
    bool reused = false;
    auto oit = std::find_if(old.begin(), old.end(), [&](const ChainDevice& o) { return o.id == dm.id; });
    // The id alone is not enough: a device of another kind, source or module needs a new instance.
    // The module is compared only for module devices.
    if (oit != old.end() && oit->kind == dm.kind && oit->source == ref.source &&
        (ref.source != kModule || oit->module == ref.module)) {
      d = std::move(*oit);
      // Taking the entry out of the old list spares it from the destruction below, and lets each
      // old instance be claimed only once even if an id is repeated.
      old.erase(oit);
      reused = true;
    }
    if (!reused) {
      d.source = ref.source;
      d.module = ref.module;
      d.can_enable = ref.can_enable;
      d.can_reset = ref.can_reset;
      d.can_meter = ref.can_meter;
      if (ref.source == kBuiltin) {
        uint32_t h = fx->create(dm.kind, rate);
        // The built-in failure value is mapped to -1, so the one negative check below covers both
        // sources.
        d.handle = h == kBadHandle ? -1 : int32_t(h);
      } else if (ref.source == kModule) {
        d.handle = host->create(ref.module, dm.kind, rate);
      } else {
        d.handle = 0;
      }
      if (d.handle < 0) continue;
    }
    d.id = dm.id;
    d.mod = dm.mod;
    d.kind = dm.kind;
    for (auto& [idx, value] : dm.params) {
      if (d.source == kBuiltin) {
        if (std::isfinite(value)) fx->set_param(uint32_t(d.handle), idx, value);
      } else if (d.source == kModule) {
        host->set_param(d.module, d.handle, idx, value);
      }
    }
    // Only new devices are reset, after their parameters are set. Resetting a reused one would
    // discard its running state on each edit.
    if (!reused && d.can_reset) {
      if (d.source == kBuiltin) {
        fx->reset(uint32_t(d.handle));
        fx->settle(uint32_t(d.handle));
      } else if (d.source == kModule) {
        host->reset(d.module, d.handle);
      }
    }
    if (d.can_enable) {
      if (d.source == kBuiltin) fx->set_enabled(uint32_t(d.handle), dm.enabled);
      else if (d.source == kModule) host->set_enabled(d.module, d.handle, dm.enabled);
    }
    d.enabled = d.user_enabled = dm.enabled ? 1 : 0;
    fresh.push_back(std::move(d));
  }
  for (auto& d : old) destroy_device(d);
  // Ten seconds counted in blocks of 128 frames, rounded up: 3750 at 48000 Hz, 3446 at 44100 Hz.
  if (!fresh.empty()) t.tail = int64_t(std::ceil(10.0 * sample_rate / 128.0));
  t.chain = std::move(fresh);
  // The whole list is kept, not just the unknown devices, so a replay can put late devices in
  // their proper places while reusing those already running.
  if (missing) t.pending_chain = devices;
  else t.pending_chain.reset();
}

// Retries the chains that named unknown modules. The lists are moved out first because sync_chain
// writes pending_chain itself, storing the list again if a module is still unknown.
void EngineCore::replay_pending_chains() {
  std::vector<std::pair<uint32_t, std::vector<DevMsg>>> work;
  if (master_track.pending_chain) {
    work.emplace_back(kMasterOwner, std::move(*master_track.pending_chain));
    master_track.pending_chain.reset();
  }
  for (uint32_t s = 0; s < track_slots.size(); s++) {
    if (track_slots[s] && track_slots[s]->pending_chain) {
      work.emplace_back(s, std::move(*track_slots[s]->pending_chain));
      track_slots[s]->pending_chain.reset();
    }
  }
  for (auto& [owner, list] : work) sync_chain(owner, list);
}

// Turns the textual outputs and sends into slot numbers and tap positions, cuts each chain into
// segments at its taps, then orders the tracks for mixing. It must run again when tracks, bus
// flags or chains change.
void EngineCore::rebuild_routing() {
  auto bus_slot = [&](const std::string& id, uint32_t& slot) {
    auto it = track_index.find(id);
    if (it == track_index.end() || !track_slots[it->second]->bus) return false;
    slot = it->second;
    return true;
  };
  for (uint32_t s = 0; s < track_slots.size(); s++) {
    EngineTrack* t = track_slots[s].get();
    if (!t) continue;
    uint32_t b;
    if (t->output == "none") {
      t->output_kind = 0;
    } else if (t->output.empty()) {
      t->output_kind = 1;
    } else if (bus_slot(t->output, b)) {
      t->output_kind = 2;
      t->output_bus = b;
    } else {
      // An output naming an unknown track or one that is not a bus is treated like an empty
      // output.
      t->output_kind = 1;
    }
    std::vector<SendRoute> routes;
    const uint64_t ndev = t->chain.size();
    for (const TrackSend& snd : t->sends) {
      // Sends to anything but a bus, or back to the track itself, are dropped.
      if (!bus_slot(snd.to, b) || b == s) continue;
      SendRoute r;
      r.id = snd.id;
      r.tap = snd.tap;
      r.target = b;
      r.gain = snd.gain;
      if (snd.tap.empty()) {
        r.tap_point = 0;
      } else if (snd.tap == "fader") {
        r.tap_point = kAfterFader;
      } else {
        // A tap point counts the devices already passed, so a tap on the device at index 1 gives
        // 2. A device id not found in the chain means the end of the chain.
        r.tap_point = ndev;
        for (uint64_t k = 0; k < ndev; k++) {
          if (t->chain[k].id == snd.tap) {
            r.tap_point = k + 1;
            break;
          }
        }
      }
      // A route that existed before with the same target and tap keeps its current gain, so a
      // rebuild does not make it jump to the new value.
      r.current = r.gain;
      for (const SendRoute& o : t->routes) {
        if (o.target == r.target && o.tap == r.tap) {
          r.current = o.current;
          break;
        }
      }
      routes.push_back(std::move(r));
    }
    t->routes = std::move(routes);
    std::vector<uint64_t> points;
    for (auto& r : t->routes) {
      // Only taps strictly inside the chain cut it. With five devices and taps at 2 and 4, the
      // points become 2, 4, 5 and the segments run 0 to 2, 2 to 4 and 4 to 5.
      if (r.tap_point > 0 && r.tap_point < ndev) points.push_back(r.tap_point);
    }
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    if (ndev > 0) points.push_back(ndev);
    t->segments.clear();
    uint64_t from = 0;
    for (uint64_t p : points) {
      t->segments.push_back(ChainSegment{from, p, p});
      from = p;
    }
  }
  // Mix order: plain tracks first, then each bus once nothing unplaced feeds it.
  mix_order.clear();
  std::vector<uint32_t> buses;
  for (uint32_t s = 0; s < track_slots.size(); s++) {
    if (!track_slots[s]) continue;
    if (track_slots[s]->bus) buses.push_back(s);
    else mix_order.push_back(s);
  }
  auto feeds = [&](uint32_t from, uint32_t to) {
    const EngineTrack& t = *track_slots[from];
    if (t.output_kind == 2 && t.output_bus == to) return true;
    for (auto& r : t.routes)
      if (r.target == to) return true;
    return false;
  };
  std::vector<bool> placed(buses.size(), false);
  // Each round places one bus. If slot 3 is fed by slot 6, slot 6 is picked first although it
  // comes later in the list.
  for (size_t round = 0; round < buses.size(); round++) {
    size_t pick = buses.size();
    for (size_t i = 0; i < buses.size() && pick == buses.size(); i++) {
      if (placed[i]) continue;
      bool fed = false;
      for (size_t j = 0; j < buses.size() && !fed; j++) {
        if (j != i && !placed[j] && feeds(buses[j], buses[i])) fed = true;
      }
      if (!fed) pick = i;
    }
    // Every unplaced bus is fed by another one, so there is a loop. Taking the first unplaced bus
    // breaks it and ensures that each round places one.
    if (pick == buses.size()) {
      for (size_t i = 0; i < buses.size(); i++) {
        if (!placed[i]) {
          pick = i;
          break;
        }
      }
    }
    placed[pick] = true;
    mix_order.push_back(buses[pick]);
  }
}

}  // namespace marbulon::engine
