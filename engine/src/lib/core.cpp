/*
 * Sets up and tears down the engine's state, with helpers for instrument families, JSON text and
 * device lookup. The constructor sizes buffers and pools, registers the two starting modules and
 * stocks spare pitch shifters. The destructor hands each device and shifter back to its maker, the
 * built-in effects or the plugin host, before the host itself goes.
 */
#include "engine/src/lib/core.h"

#include <charconv>
#include <cmath>

namespace marbulon::engine {

EngineTrack::EngineTrack(std::string track_id)
    : id(std::move(track_id)), buf_l(kMaxFrames, 0.0f), buf_r(kMaxFrames, 0.0f) {
  // Up to kRoom entries then fit in each list without an allocation.
  hosted_bend.reserve(kRoom);
  note_events.reserve(kRoom);
  note_offs.reserve(kRoom);
}

// The tests run in rising order, so each range starts where the last one ended: 40 to 55 are
// strings, 56 to 87 wind. Negative numbers and those from 96 up both give piano.
uint8_t family_of_program(int32_t p) {
  if (p < 8) return kFamilyPiano;
  if (p < 16) return kFamilyBell;
  if (p < 24) return kFamilyOrgan;
  if (p < 32) return kFamilyPluck;
  if (p < 40) return kFamilyBass;
  if (p < 56) return kFamilyStrings;
  if (p < 88) return kFamilyWind;
  if (p < 96) return kFamilyPad;
  return kFamilyPiano;
}

uint8_t family_of(std::string_view role, int32_t program) {
  return role == "drums" ? kFamilyDrums : family_of_program(program);
}

void write_json_string(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    // char may be signed; without the cast a byte of 0x80 or more would be negative and pass for a
    // control character. Such bytes go out unchanged.
    unsigned char c = (unsigned char)ch;
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c < 0x20) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  out += '"';
}

void write_json_number(std::string& out, double x) {
  // JSON has no NaN or infinity, so they are written as 0; the zero test also turns -0 into a
  // plain 0.
  if (!std::isfinite(x) || x == 0) {
    out += '0';
    return;
  }
  // Fixed notation has no exponent, so tiny values run long: 5e-324 takes 326 characters.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  if (r.ec != std::errc()) {
    out += '0';
    return;
  }
  out.append(buf, size_t(r.ptr - buf));
}

namespace {
uint64_t cadence(double rate) {
  // A rate of 48000 gives 1440. Negative and NaN results become 0, and the upper limit, which as a
  // double is 2 to the 64th, stops a cast that would not fit.
  double c = std::round(0.03 * rate);
  if (!(c >= 0)) return 0;
  if (c >= 18446744073709551615.0) return UINT64_MAX;
  return uint64_t(c);
}
}  // namespace

EngineCore::EngineCore(double rate, std::unique_ptr<PluginHost> h, BuiltinEffects* effects)
    : sample_rate(rate), master_track("master"), host(std::move(h)), fx(effects) {
  // 1. voice pools, with room for their largest sizes so growth never moves them
  synth_voices.reserve(kSynthMax);
  synth_voices.resize(kSynthStart);
  sample_voices.reserve(kSampleMax);
  sample_voices.resize(kSampleStart);
  clip_players.resize(kClipStart);
  // 3. block buffers, the chunk pool and the event text
  in_l.assign(kMaxFrames, 0.0f);
  in_r.assign(kMaxFrames, 0.0f);
  out_l.assign(kMaxFrames, 0.0f);
  out_r.assign(kMaxFrames, 0.0f);
  trackless_l.assign(kMaxFrames, 0.0f);
  trackless_r.assign(kMaxFrames, 0.0f);
  scratch_l.assign(kMaxFrames, 0.0f);
  scratch_r.assign(kMaxFrames, 0.0f);
  // Room for twice the chunks made below, so the pool can take as many again before its storage
  // moves.
  cap_pool.reserve(kChunkPool * 2);
  captured.reserve(kChunkPool * 2);
  release_waits.reserve(kRoom);
  for (size_t i = 0; i < kChunkPool; i++) cap_pool.emplace_back(kChunkValues, 0.0f);
  events.reserve(8192);
  bend_points.reserve(kRoom);
  sustained.reserve(128);
  // 4. clocks
  pos_cadence = cadence(rate);
  // 5. modules
  module_map[""] = ModuleRef{kBuiltin, 0, 1, 1, 1};
  module_map["hosted"] = ModuleRef{kHosted, 0, 0, 0, 0};
  // 6. meter kinds of the built-in registry
  for (uint32_t k = 0; k < fx->kind_count(); k++) {
    // The key is a colon and the kind's number, such as :3 for kind 3.
    if (fx->kind_has_meters(k)) meter_kinds.push_back(":" + decimal(k));
  }
  // 7. spare pitch shifters for audio clips
  if (shift_kind != kBadHandle) {
    for (size_t i = 0; i < kSpareShifters; i++) {
      uint32_t h = fx->create(shift_kind, float(rate));
      // A failed create ends the stocking early, leaving a smaller pool; shifters_made counts just
      // those that exist.
      if (h == kBadHandle) break;
      shift_pool.push_back(h);
      shifters_made++;
    }
  }
}

void EngineCore::destroy_device(const ChainDevice& d) {
  if (d.source == kBuiltin) fx->destroy(uint32_t(d.handle));
  else if (d.source == kModule) host->destroy(d.module, d.handle);
}

EngineCore::~EngineCore() {
  // Instances go before the host that made them.
  for (auto& t : track_slots) {
    if (!t) continue;
    for (auto& d : t->chain) destroy_device(d);
    t->chain.clear();
  }
  for (auto& d : master_track.chain) destroy_device(d);
  master_track.chain.clear();
  for (auto& p : clip_players) {
    // A negative shifter means the player has none. Players and the spare pool are emptied
    // separately, so a handle must sit in only one of them or it would be destroyed twice.
    if (p.shifter >= 0) fx->destroy(uint32_t(p.shifter));
    p.shifter = -1;
  }
  for (uint32_t h : shift_pool) fx->destroy(h);
  shift_pool.clear();
  host.reset();
  hosted.clear();
}

// Searches the tracks in slot order, then the master, and returns the first match. owner may be
// null and is written only on a match. The result points into the chain itself, so it is no use
// once that device is removed.
ChainDevice* EngineCore::find_device(const std::string& id, EngineTrack** owner) {
  for (auto& t : track_slots) {
    if (!t) continue;
    for (auto& d : t->chain) {
      if (d.id == id) {
        if (owner) *owner = t.get();
        return &d;
      }
    }
  }
  for (auto& d : master_track.chain) {
    if (d.id == id) {
      if (owner) *owner = &master_track;
      return &d;
    }
  }
  return nullptr;
}

void EngineCore::hand_song_to_effects() {
  // Built-in effects and the plugin host get the same tempo and key together, so the two stay in
  // step.
  fx->set_tempo(float(song_bpm));
  fx->set_key(song_tonic, song_scale);
  host->song(float(song_bpm), song_tonic, song_scale);
}

}  // namespace marbulon::engine
