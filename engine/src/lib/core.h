// The engine core: the whole state of one running engine, driven from its
// one real-time thread. Messages are applied between blocks.
//
// Threads: whoever makes an EngineCore owns it and calls every method and
// touches every field from one thread: the audio output callback in
// marbulon-engine, the audio worklet in the page's engine module. Nothing
// here locks or waits. The native host parses messages on that same thread
// too: it hands each text to on_text between two blocks, never during one.
// read_msg (msg.h) touches no engine state, so a host that wants parsing off
// the audio thread may run it elsewhere and pass the result to handle().
//
// Each method says when it may run:
//  - per block: inside a block's work (process, bounce_step and what they
//    call); no allocation, no lock, no wait, except where the comment names
//    the one growth it allows;
//  - between blocks: allocates (messages, new tracks and instances); the
//    host runs it between two process calls, on the owning thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/src/bend/bend.h"
#include "engine/src/lib/attach.h"
#include "engine/src/lib/msg.h"
#include "engine/src/lib/numbers.h"
#include "engine/src/lib/plugins.h"
#include "engine/src/voices/sampler.h"
#include "engine/src/voices/synth.h"

namespace marbulon::engine {

inline constexpr uint32_t kMaxFrames = 2048;
inline constexpr size_t kSynthStart = 96, kSynthMax = 512;
inline constexpr size_t kSampleStart = 160, kSampleMax = 1024;
inline constexpr size_t kClipStart = 32;
inline constexpr size_t kChunkValues = 16384;  // 8192 interleaved stereo frames
inline constexpr size_t kChunkPool = 12;
inline constexpr size_t kRoom = 256;  // note events, note-offs, bend lists
inline constexpr size_t kSpareShifters = 8;
inline constexpr uint64_t kAfterFader = UINT64_MAX;

enum Source : uint32_t { kBuiltin = 0, kModule = 1, kHosted = 2 };

struct ModuleRef {
  uint32_t source = kBuiltin;
  uint32_t module = 0;
  uint8_t can_enable = 0, can_reset = 0, can_meter = 0;
};

struct ChainDevice {
  std::string id;
  std::string mod;
  uint32_t source = kBuiltin;
  uint32_t module = 0;
  uint8_t can_enable = 0, can_reset = 0, can_meter = 0;
  int32_t handle = 0;
  uint32_t kind = 0;
  uint8_t enabled = 0, user_enabled = 0;
  // Runs in a block when on, or when the module fades itself out.
  bool runs() const { return enabled || can_enable; }
};

struct EngineLayer {
  std::string hosted;
  std::string sf;
  double gain = 1.0;
  int32_t key_low = 0, key_high = 127, transpose = 0;
  uint8_t family = 0;
};

struct TrackSend {
  std::string id, to, tap;
  float gain = 1;
};

struct SendRoute {
  std::string id, tap;
  uint64_t target = 0;
  uint64_t tap_point = 0;
  float gain = 1, current = 1;
};

struct ChainSegment {
  uint64_t from = 0, to = 0, tap = 0;
};

struct AutoLane {
  uint8_t k = 0;
  std::string dev;
  uint32_t idx = 0;
  bool step = false;
  Array<double> pts;
  double last = 0;  // NaN when nothing applied yet
};

struct AudioAsset {
  Array<float> left;
  std::optional<Array<float>> right;
  // Frames both channels hold, so a short right channel is never read past.
  size_t frames() const { return right ? std::min(left.size(), right->size()) : left.size(); }
};

struct SampleData {
  Array<int16_t> data;
  double rate = 0, scale = 1;
};

struct CapChunk {
  std::vector<float> samples;
  uint64_t frames = 0;
  double song_time = 0;
  uint64_t dropped = 0;
};

struct BounceState {
  std::vector<float> chunk;
  double from = 0;
  uint64_t chunk_frames = 0, done = 0, range = 0, total = 0, quiet = 0, next_mark = 0;
  uint32_t chunks = 0;
};

using SampleVoice = ZoneVoice;

struct ClipPlayer {
  std::shared_ptr<const AudioAsset> asset;
  int64_t pos = 0, end = 0;
  uint32_t block_offset = 0;
  uint64_t played = 0;
  double gain = 1.0;
  uint32_t track = 0;
  int32_t shifter = -1;
  uint32_t fade_out = 0;
  bool active = false;
};

// A held live note whose preset has release-trigger zones.
struct ReleaseWait {
  uint32_t track = 0;
  std::shared_ptr<const std::vector<Zone>> preset;
  double velocity = 0, gain = 1;
  uint64_t frame = 0;
  int32_t key = 0, played_key = 0;
};

struct EngineTrack {
  std::optional<double> volume_auto, pan_auto;
  uint8_t output_kind = 1;  // 0 nowhere, 1 master, 2 a bus
  uint64_t output_bus = 0;
  std::string id;
  Array<float> notes, pedal, bends;
  std::vector<uint32_t> bend_index;
  std::vector<BendPoint> hosted_bend;
  std::vector<AudioMsg> clips;
  std::vector<float> buf_l, buf_r;
  std::vector<ChainDevice> chain;
  std::vector<EngineLayer> layers;
  std::vector<AutoLane> lanes;
  std::string output;
  std::vector<TrackSend> sends;
  std::vector<SendRoute> routes;
  std::vector<ChainSegment> segments;
  std::string hosted_id;
  std::vector<NoteEvent> note_events;
  std::vector<std::pair<uint64_t, int16_t>> note_offs;
  std::optional<std::vector<DevMsg>> pending_chain;
  double bend_range = 2.0;
  uint64_t hosted_bend_start = 0;
  uint64_t note_cursor = 0, clip_cursor = 0;
  double volume = 0.8, pan = 0;
  int64_t tail = 0;
  double gain_l = -1, gain_r = -1;
  float peak = 0;
  bool audible = true, sounded = false, bus = false;
  uint8_t family = 0;

  explicit EngineTrack(std::string track_id);
};

// Built-in synth family of a role and a General MIDI program.
uint8_t family_of(std::string_view role, int32_t program);
uint8_t family_of_program(int32_t program);

// Appends s as a JSON string literal.
void write_json_string(std::string& out, std::string_view s);
// Appends x in plain decimal: shortest round trip, no exponent, 0 for non-finite.
void write_json_number(std::string& out, double x);

class EngineCore {
 public:
  // Between blocks. fx is the built-in effects table; it must outlive the
  // core. Makes every per-block buffer and the voice pools up front.
  EngineCore(double sample_rate, std::unique_ptr<PluginHost> host, BuiltinEffects* fx);
  // Between blocks: destroys every instance through its host, then the host.
  ~EngineCore();
  EngineCore(const EngineCore&) = delete;
  EngineCore& operator=(const EngineCore&) = delete;

  // ---- messages ----
  // Between blocks: reads one message text and applies it whole, or writes
  // one error event and changes nothing. Attachments are taken or released.
  void on_text(std::string_view text, Attachments atts);
  // Between blocks: applies a message already read.
  void handle(Msg m, Attachments& atts);
  // Per block: closes the capture chunk being filled and reports it.
  void flush_capture();
  // Per block (the loop wraps inside process): moves the schedule's cursors
  // to `time`; may start clips, with start_clip_at's growth.
  void relocate(double time, double earliest, bool start_clips);
  // Per block (a bounce ends inside bounce_step): releases what the
  // schedule started and clears automation overrides.
  void stop_playback();
  // Between blocks: drops a running bounce and its chunk.
  void cancel_bounce();

  // ---- tracks ----
  // Between blocks: the slot of the track with this id, made when new.
  uint32_t track_for_id(const std::string& id);
  // owner: a slot index, or kMasterOwner for the master.
  static constexpr uint32_t kMasterOwner = 0xFFFFFFFFu;
  // Between blocks: makes, reuses and frees the owner's device instances.
  void sync_chain(uint32_t owner, const std::vector<DevMsg>& devices);
  // Between blocks: retries chains that waited for a module.
  void replay_pending_chains();
  // Between blocks: resolves outputs and sends into the mix order.
  void rebuild_routing();
  // Per block.
  EngineTrack* track_at(uint32_t slot) {
    return slot < track_slots.size() && track_slots[slot] ? track_slots[slot].get() : nullptr;
  }
  // Per block.
  EngineTrack& owner_track(uint32_t owner) { return owner == kMasterOwner ? master_track : *track_slots[owner]; }
  // Per block: the first device with this id (track chains in slot order,
  // then the master).
  ChainDevice* find_device(const std::string& id, EngineTrack** owner);

  // ---- notes ----
  // Per block: plays a note on the track's layers. Allocates only when a
  // voice pool grows past the voices made at construction (one voice's own
  // lines, up to the pool's reserved size).
  void note_on(uint32_t track, int32_t key, double velocity, double duration, uint32_t offset, bool live);
  // Per block: starts a synth voice and returns its index (note_on's growth).
  size_t start_synth(const SynthStart& s);
  // Per block: renders every synth voice into its track's buffers (or the
  // trackless ones); live_st is the live pitch wheel in semitones.
  void render_synth_voices(uint32_t n, double live_st);
  // Per block: clears the block buffers the voices add into.
  void clear_voice_buffers(uint32_t n);
  // Per block.
  size_t active_synth_voices() const;

  // ---- extension points of the schedule, live input, sampler and clips ----
  // Between blocks: takes over a schedule and makes the clip players and
  // pitch shifters it needs, so its blocks need none.
  void handle_load(msg::Load& m, Attachments& atts);
  // Between blocks: song seconds at which the loaded schedule ends: the
  // latest end of a scheduled note, pedal or clip, or of the beat the last
  // click starts; 0 with nothing loaded. A bounce renders no range past it.
  double song_end() const;
  // Between blocks: the live and preview messages.
  void handle_live(Msg& m);
  // Per block: starts zone voices for a note; false when none started
  // (note_on's growth).
  bool start_zone_voices(uint32_t track, const EngineLayer& layer, int32_t key, double velocity,
                         double duration, uint32_t offset, bool live);
  // Per block.
  void release_sample_voice(SampleVoice& v);
  // Per block: starts clip `clip` of the track, `into` seconds in, at a
  // frame of the block. Allocates only when no player is idle or no spare
  // pitch shifter is left, which a schedule's load message rules out.
  void start_clip(uint32_t slot, size_t clip, double into) { start_clip_at(slot, clip, into, 0); }
  void start_clip_at(uint32_t slot, size_t clip, double into, uint32_t offset);
  // Per block: frees the player and returns its shifter to the pool. May
  // drop the last reference to an asset a message has since replaced.
  void stop_clip(ClipPlayer& p);

  // ---- rendering ----
  // Per block: renders n frames (at most kMaxFrames) into out_l/out_r.
  void process(uint32_t n, double ctx_time);
  // Per block, in place of process while bouncing: runs `steps` 128-frame
  // bounce steps; false once the bounce is over.
  bool bounce_step(uint32_t steps);
  // Per block or between blocks: a live key released (note_on's growth for
  // release-trigger zones).
  void live_note_off(int32_t pitch);
  // Per block.
  SamplerCtx sampler_ctx();
  // Per block.
  size_t active_sample_voices() const;
  // Per block.
  size_t active_clip_players() const;
  std::vector<ReleaseWait> release_waits;

  // ---- state: read and written by the owning thread only ----
  double sample_rate;
  uint64_t frame_clock = 0;
  uint64_t pos_cadence = 0;
  uint32_t rng_state = 22222;
  uint32_t round_robin_counter = 0;

  EngineTrack master_track;
  std::vector<std::unique_ptr<EngineTrack>> track_slots;
  std::unordered_map<std::string, uint32_t> track_index;
  std::vector<uint32_t> scheduled;
  std::vector<uint32_t> mix_order;

  std::vector<SynthVoice> synth_voices;
  std::vector<SampleVoice> sample_voices;
  std::vector<ClipPlayer> clip_players;
  uint32_t shift_kind = kPitchShiftKind;
  std::vector<uint32_t> shift_pool;
  uint64_t shifters_made = 0;
  std::vector<BendPoint> bend_points;

  std::unordered_map<std::string, ModuleRef> module_map;
  std::vector<std::string> announced_modules;
  std::vector<std::string> meter_kinds;  // a set, kept in insertion order
  std::unordered_map<std::string, std::shared_ptr<const std::vector<Zone>>> presets;
  std::unordered_map<std::string, std::shared_ptr<const SampleData>> samples;
  std::unordered_map<std::string, std::shared_ptr<const AudioAsset>> assets;
  std::unique_ptr<PluginHost> host;
  std::unordered_map<std::string, std::unique_ptr<HostedPlugin>> hosted;
  BuiltinEffects* fx;

  Array<float> clicks;
  uint64_t click_cursor = 0;
  std::vector<double> keys;
  int64_t key_entry = -1;

  double position = 0, loop_start = 0, loop_end = 0;
  bool loop_on = false, playing = false, metronome = false;
  double song_bpm = 120;
  uint32_t song_tonic = 0, song_scale = 0;

  std::string armed;
  std::vector<std::pair<uint8_t, uint8_t>> midi_buttons;
  std::vector<uint32_t> sustained;
  bool pedal_down = false;
  uint32_t note_pedal = 0, note_end_pedal = 0;
  double bend = 0;

  bool capturing = false;
  std::optional<std::vector<float>> cap_chunk;
  uint64_t cap_frames = 0;
  double cap_song_time = 0;
  uint64_t cap_dropped = 0;
  std::vector<std::vector<float>> cap_pool;
  std::vector<CapChunk> captured;
  std::optional<BounceState> bounce;

  std::vector<float> in_l, in_r;
  uint64_t input_channels = 0;
  std::vector<float> out_l, out_r;
  std::string events;
  double busy_ms = 0;
  float input_peak = 0;
  uint64_t frames_since_pos = 0, blocks_since_pos = 0;
  double load = 0;
  uint64_t steals = 0;
  uint32_t meter_count = 0;
  std::vector<float> trackless_l, trackless_r, scratch_l, scratch_r;

 private:
  void schedule_block(uint32_t n);
  void run_automation();
  void render_clips(uint32_t n);
  void render_hosted(uint32_t n, double live_st);
  void mix_track(uint32_t slot, uint32_t n);
  void run_chain(EngineTrack& t, uint64_t from, uint64_t to, uint32_t n);
  void mix_routes(EngineTrack& t, uint64_t tap, uint32_t n);
  void write_reports(uint32_t n, double ctx_time);
  void capture_input(uint32_t n);
  void close_bounce_chunk();
  void hand_song_to_effects();
  void destroy_device(const ChainDevice& d);
  void handle_modules(msg::Modules& m);
  void handle_tracks(msg::Tracks& m);
  void remove_track(uint32_t slot);
  void silence_slot(uint32_t slot);
  uint64_t next_voice_id_ = 0;
};

}  // namespace marbulon::engine
