// The zone sampler: voices that play 16-bit samples of a SoundFont or SFZ
// preset with pitch, loop, six-stage envelope, low-pass filter, round robin
// and release triggers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/src/bend/bend.h"
#include "engine/src/lib/msg.h"

namespace marbulon::engine {

struct SampleData;  // engine state: 16-bit mono frames, rate, loop scale

inline constexpr size_t kZoneBendRoom = 16;

struct ZoneVoice {
  std::shared_ptr<const SampleData> sample;
  std::vector<BendPoint> bends;
  double pos = 0, step = 0, end = 0, loop_start = 0, loop_end = 0;
  double gain_l = 0, gain_r = 0;
  int64_t counter = 0, release_at = 0, stage_count = 0, hold_frames = 0;
  double env = 0, attack_inc = 0, decay_mul = 0, sustain = 0, release_mul = 0;
  double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0, s1 = 0, s2 = 0;
  double ratio = 0;
  uint32_t track = 0;
  int32_t live_key = 0, cut_class = 0;
  uint8_t loop_mode = 0, stage = 0;
  bool active = false, live = false, has_track = false, released = false, one_shot = false, filter_on = false;

  ZoneVoice() { bends.reserve(kZoneBendRoom); }
};

using SampleMap = std::unordered_map<std::string, std::shared_ptr<const SampleData>>;

// What the sampler reaches of the engine: its voice pool, generator and counters.
struct SamplerCtx {
  std::vector<ZoneVoice>* voices = nullptr;  // reserved to kSampleVoiceMax
  const SampleMap* samples = nullptr;
  uint32_t* rng = nullptr;
  uint32_t* round_robin = nullptr;
  uint64_t* steals = nullptr;
  double rate = 48000;
};

inline constexpr size_t kSampleVoiceMax = 1024;

struct ZoneNote {
  int32_t key = 0;       // played (transposed) key
  int32_t live_key = 0;  // untransposed key, matched by live note-offs
  double velocity = 0;   // 0..127
  double duration = 0;   // seconds; infinity = held
  uint32_t offset = 0;   // frame in the block
  double gain = 1;       // layer gain, linear
  bool live = false, has_track = false;
  uint32_t track = 0;
  const BendPoint* bends = nullptr;
  size_t nbends = 0;
};

// Starts the zones chosen for a note-on; pedal is the note's pedal value at
// its start, end_pedal the one at its (pedal-held) end. False when no voice
// started, so the caller plays the synth instead.
bool start_zone_note(SamplerCtx& cx, const std::vector<Zone>& zones, const ZoneNote& note, uint32_t pedal,
                     uint32_t end_pedal);

// Starts the release-trigger zones of a note that was held `note.duration`
// seconds, at note.offset; seq is the note's round-robin number.
void start_release_zones(SamplerCtx& cx, const std::vector<Zone>& zones, const ZoneNote& note, uint32_t seq,
                         uint32_t pedal);

// Whether any release-trigger zone covers key.
bool has_release_zones(const std::vector<Zone>& zones, int32_t key);

// Moves a voice into its release (a note-off); loop mode 3 stops looping.
void zone_voice_release(ZoneVoice& v);

// Adds n frames of v into l and r; live_st is the live pitch wheel in
// semitones (live voices only). Ends the voice when it is done.
void zone_voice_render(ZoneVoice& v, float* l, float* r, uint32_t n, double rate, double live_st);
// The blocks of m voices (in ls[i] and rs[i]) at once, with the result of
// rendering each block in turn (also where they share buffers); faster, as
// the voices' frames overlap. Up to kZoneGroup voices go together.
inline constexpr uint32_t kZoneGroup = 4;
void zone_voices_render(ZoneVoice* const* vs, float* const* ls, float* const* rs, uint32_t m, uint32_t n,
                        double rate, double live_st);

}  // namespace marbulon::engine
