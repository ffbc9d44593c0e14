// SoundFont 2 and 3 files reduced to flat zone lists: every instrument zone
// a preset zone reaches, with preset and instrument generators combined and
// converted to plain units. Opening reads headers and preset data only;
// sample bytes stay on disk until one is asked for.
//
// A Font is immutable once built and may be read from any thread; each
// SampleData call opens its own file handle.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace marbulon::sfont {

struct Sample {
  std::string Name;
  int64_t Rate = 0;
  int64_t Frames = 0;  // 0 when unknown
  bool Ogg = false;    // compressed: start and end count bytes
  std::string Format;  // SFZ samples only
  int64_t Channel = 0;
  // Not sent to clients.
  int64_t Start = 0, End = 0, LoopStart = 0, LoopEnd = 0;
  int64_t Pitch = 0;       // recorded MIDI key
  int64_t Correction = 0;  // cents
  int64_t Type = 0;
  std::string File;  // SFZ: the sample's own file
};

struct Zone {
  int64_t KeyLo = 0, KeyHi = 127, VelLo = 0, VelHi = 127;
  int64_t Sample = 0;
  int64_t Root = 60;
  double Tune = 0;
  double ScaleTune = 100;
  int64_t Loop = 0;
  int64_t Start = 0, End = 0;  // frames; End −1: the whole decoded sample
  int64_t LoopStart = 0, LoopEnd = 0;
  double AttenDb = 0, Pan = 0;
  double Delay = 0, Attack = 0, Hold = 0, Decay = 0;
  double SustainDb = 0, Release = 0;
  double KeyToHold = 0, KeyToDecay = 0;
  double FilterHz = 0, FilterQdB = 0;  // FilterHz 0: no filter
  int64_t Exclusive = 0;
  int64_t OffBy = 0;
  double VelFlat = 0;
  bool OneShot = false, OnRelease = false;
  double RtDecay = 0;
  int64_t SeqLen = 0, SeqPos = 0;
  double RandLo = 0, RandHi = 0;
  int64_t PedalLo = 0, PedalHi = 0;
};

struct Preset {
  std::string Name;
  int64_t Bank = 0;
  int64_t Program = 0;
  std::vector<Zone> Zones;
};

// Resolving zones multiplies preset zones by instrument zones; a font that
// asks for more than this many is refused.
inline constexpr size_t kMaxZones = 1000000;

// Where a sample's bytes lie: length bytes of a file from offset.
struct SampleSpan {
  std::string Path;
  int64_t Offset = 0, Length = 0;
};

class Font {
 public:
  std::string Name;
  std::string Path;
  std::vector<sfont::Preset> Presets;
  std::vector<sfont::Sample> Samples;
  int64_t DataOffset = 0, DataLen = 0;  // the sample data within the file
  bool SFZ = false;  // samples are whole files of their own

  // The first preset bank:program, else 128:0 for a drum bank, else
  // 0:program, else null.
  const sfont::Preset* Preset(int64_t bank, int64_t program) const;

  // Raw sample bytes: 16-bit little-endian PCM, or the Ogg Vorbis stream of
  // a compressed sample.
  // For an SFZ font, the sample's whole file.
  base::Result<std::string> SampleData(int64_t index) const;
  // The bytes SampleData returns, as a place on disk, for sending them
  // without holding them in memory. An SFZ sample's file has no size limit.
  base::Result<SampleSpan> SampleRange(int64_t index) const;
};

// Opens and parses a SoundFont file; parse errors read "<path>: <why>".
base::Result<Font> Open(const std::string& path);

// Parses a font held in memory (the sample data is not kept).
base::Result<Font> Parse(std::string_view data);

// The document a client plays one preset from: name, bank, program, zones
// and the samples the zones use, keyed by their decimal index.
base::Result<std::string> PresetDocument(const Font& f, const Preset& p);
// One zone's JSON object; the sixteen keys from "keyToHold" on are left out
// when zero or false (the players' defaults).
void WriteZone(std::string& out, const Zone& z);

}  // namespace marbulon::sfont
