// Engine messages and the records they carry, and their reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine/src/lib/attach.h"

namespace marbulon::engine {

struct ModInfo {
  std::string name;
  uint32_t id = 0;
  bool enable = false, reset = false, meter = false;
};

struct DevMsg {
  std::string id;
  uint32_t kind = 0;
  std::string mod;
  bool enabled = false;
  // The reader takes an entry of params as a two-element array, so [2] on its own fails with a
  // length error.
  std::vector<std::pair<uint32_t, float>> params;
};

struct SendMsg {
  std::string id;
  std::string to;
  std::string tap;
  double gain = 1.0;
};

struct LayerMsg {
  int32_t program = 0;
  bool drums = false;
  double gainDb = 0;
  // Empty means that the layer gave no bound, which differs from a bound of 0.
  std::optional<int32_t> keyLow, keyHigh;
  int32_t transpose = 0;
  bool off = false;
  std::string sf;
  std::string hosted;
};

struct TrackMsg {
  std::string id;
  std::string role;
  int32_t program = 0;
  double volume = 0.8;
  double pan = 0;
  bool audible = true;
  std::vector<DevMsg> chain;
  bool bus = false;
  std::string output;
  std::vector<SendMsg> sends;
  // A missing or null list leaves this empty, while [] gives a list that is present but has no
  // layers. Code that tests only for emptiness would lose that difference.
  std::optional<std::vector<LayerMsg>> layers;
  int32_t bendRange = 0;
};

// The defaults work field by field, so a song sent as {} is still present, with a bpm of 120.
struct Song {
  double bpm = 120;
  uint32_t tonic = 0, scale = 0;
};

struct AudioMsg {
  std::string asset;
  double start = 0, dur = 0, offset = 0, gain = 1.0, pitch = 0;
};

struct AutoMsg {
  uint8_t k = 0;
  std::string dev;
  uint32_t idx = 0;
  bool step = false;
  Nums pts;
};

struct LoadTrack {
  std::string id;
  std::string role;
  int32_t program = 0;
  double volume = 0.8, pan = 0;
  bool audible = true;
  Nums notes, pedal, bends;
  std::vector<AudioMsg> audio;
  std::vector<AutoMsg> autos;  // the "auto" key
};

// The 0 for start is not a fallback for the reader: a span that leaves start out, or gives it as
// null, is refused.
struct Span {
  double start = 0, end = 0;
};

// A zone sent as {} is accepted and keeps these defaults, with an empty id. The integer keyLo
// refuses 60.5, while root takes it as a double.
struct Zone {
  std::string id;
  int32_t keyLo = 0, keyHi = 0;
  double velLo = 0, velHi = 0, root = 0, tune = 0, scaleTune = 0;
  int32_t loop = 0;
  double start = 0, end = 0, loopStart = 0, loopEnd = 0, attenDb = 0, pan = 0;
  double delay = 0, attack = 0, hold = 0, decay = 0, sustainDb = 0, release = 0;
  double keyToHold = 0, keyToDecay = 0, filterHz = 0, filterQdB = 0;
  int32_t exclusive = 0, offBy = 0;
  double velFlat = 0;
  bool oneShot = false, onRelease = false;
  double rtDecay = 0;
  int32_t seqLen = 0, seqPos = 0;
  double randLo = 0, randHi = 0;
  // The upper bound starts at 127 so that a zone silent about the pedal keeps 0 to 127. One that
  // sends only pedalHi 63 gets 0 to 63.
  int32_t pedalLo = 0, pedalHi = 127;
};

namespace msg {
struct Modules { std::vector<ModInfo> list; std::vector<std::string> meterKinds; bool replace = false; };
struct Tracks { std::vector<TrackMsg> tracks; std::vector<DevMsg> master; std::optional<Song> song; };
// Unlike notes or clicks, keys is a plain list, so the {"$bin":0} form is refused for it.
struct Load { std::vector<LoadTrack> tracks; Nums clicks; std::vector<AutoMsg> masterAuto; std::vector<double> keys; };
struct Param { std::string id; uint32_t idx = 0; float value = 0; };
struct Enable { std::string id; bool on = false; };
struct Asset { std::string id; std::vector<Nums> chans; };
struct SfPreset { std::string key; std::vector<Zone> zones; };
struct SfSample { std::string id; Nums data; double rate = 0; double scale = 1; };
struct Capture { bool on = false; };
// With no fields, the variant index says it all; extra keys in the text, such as buf, are skipped.
struct Recycle {};
struct Play { double fromSec = 0; std::optional<double> seekSec; std::optional<Span> loop; bool metronome = false; };
struct Stop {};
struct Bounce { double fromSec = 0, toSec = 0, tail = 0; };
struct Mix { std::string id; double volume = 0, pan = 0; bool audible = false; };
struct SetLoop { std::optional<Span> loop; };
struct Metronome { bool on = false; };
struct Live { std::string trackId; int32_t pitch = 0; double vel = 0; };
struct LiveOff { int32_t pitch = 0; };
struct LivePedal { bool down = false; };
// Both halves must fit a byte: 255 is read, and 256 is refused instead of wrapping to 0.
struct MidiButtons { std::vector<std::pair<uint8_t, uint8_t>> notes; };
struct LiveBend { double value = 0; };
struct Arm { std::string trackId; };
struct Preview { int32_t program = 0; bool drums = false; std::vector<std::pair<int32_t, double>> notes; std::string sf; };
}  // namespace msg

// The 23 kinds; the variant index is the kind number.
using Msg = std::variant<msg::Modules, msg::Tracks, msg::Load, msg::Param, msg::Enable, msg::Asset,
                         msg::SfPreset, msg::SfSample, msg::Capture, msg::Recycle, msg::Play, msg::Stop,
                         msg::Bounce, msg::Mix, msg::SetLoop, msg::Metronome, msg::Live, msg::LiveOff,
                         msg::LivePedal, msg::MidiButtons, msg::LiveBend, msg::Arm, msg::Preview>;

// Must match the number of alternatives in Msg, because it sets the length of kMsgNames. Adding an
// alternative means raising this too, and inserting one before the end renumbers those after it.
inline constexpr int kMsgKinds = 23;

// The kind number of message type M: its index in Msg.
template <class M>
inline constexpr size_t kMsgKind = [] {
  // The null pointer only lets the compiler deduce Ts; it is never dereferenced.
  return []<class... Ts>(std::variant<Ts...>*) {
    // Counts the types passed before M. For msg::Load, Modules and Tracks each add one, and the
    // match then ends the fold with i at 2. A type outside Msg passes all 23 and yields 23, one
    // beyond the last index.
    size_t i = 0;
    (void)((std::is_same_v<M, Ts> ? true : (++i, false)) || ...);
    return i;
  }(static_cast<Msg*>(nullptr));
}();
extern const char* const kMsgNames[kMsgKinds];

// Reads one message text. On failure returns false and err holds the
// reader's description (without the "bad message: " prefix).
bool read_msg(std::string_view text, Msg& out, std::string& err);

}  // namespace marbulon::engine
