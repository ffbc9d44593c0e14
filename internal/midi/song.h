// A Standard MIDI File in memory, always at 960 ticks per quarter whatever
// the file used: what the reader returns, what the writer serialises and
// what project export builds. Pitch-wheel movement lives on the notes as
// bend curves, since a channel has one wheel and the project bends notes.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/project/model.h"

namespace marbulon::midi {

struct KeySig {
  int64_t Tick = 0;
  int64_t Fifths = 0;  // flats negative, sharps positive
  bool Minor = false;
  friend bool operator==(const KeySig&, const KeySig&) = default;
};

// One channel's part.
struct SongTrack {
  std::string Name;
  int64_t Channel = 0;   // 0-15; 9 is the General MIDI drum channel
  int64_t Program = -1;  // -1: no program change
  std::vector<project::Note> Notes;  // song ticks, sorted by tick then pitch
  std::vector<project::Span> Pedal;
  bool Mix = false;  // Volume and Pan are written
  int64_t Volume = 0;
  int64_t Pan = 0;
  int64_t Bank = 0;       // 0: no bank select
  int64_t BendRange = 0;  // wheel range in semitones the bends use
  friend bool operator==(const SongTrack&, const SongTrack&) = default;
};

struct Song {
  std::string Name;
  std::vector<project::TempoEvent> TempoMap;
  std::vector<project::MeterEvent> MeterMap;
  std::optional<KeySig> Key;
  std::vector<SongTrack> Tracks;
  int64_t EndAt = 0;  // end of the conductor track when written; 0: its last event
  friend bool operator==(const Song&, const Song&) = default;
};

// Parses a whole Standard MIDI File (format 0 or 1, ticks per quarter
// timing). Fails with no partial song.
base::Result<Song> Read(std::string_view data);
base::Result<Song> Read(std::istream& in);

// Receives the written file in pieces; a failure is kept and reported once.
using ByteSink = std::function<base::Status(std::string_view)>;

// Writes the song as a format-1 file at 960 ticks per quarter: a conductor
// track, then one track per SongTrack. The sink gets blocks of 4096 bytes.
base::Status Write(const ByteSink& sink, const Song& song);
// The file's bytes.
base::Result<std::string> Bytes(const Song& song);

}  // namespace marbulon::midi
