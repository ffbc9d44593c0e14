// Bringing outside material in as new tracks and clips: the converted
// tracks of a MIDI file, and one audio file with its clip.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/commands/command.h"
#include "internal/commands/kind_ops.h"
#include "internal/project/model.h"

namespace marbulon::commands {

// One imported track with its one clip.
struct ImportedTrack {
  std::string TrackID;
  std::string ClipID;
  std::string Name;
  project::Role Role;
  project::InstrumentRef Instrument;
  int64_t Start = 0;
  int64_t Len = 0;
  std::vector<project::Note> Notes;
  std::vector<project::Span> Pedal;
  int64_t BendRange = 0;
  friend bool operator==(const ImportedTrack&, const ImportedTrack&) = default;
};

class ImportMIDI : public Kind<ImportMIDI> {
 public:
  std::vector<ImportedTrack> Tracks;
  // Present in the body (even empty): the song-wide region is reported.
  std::optional<std::vector<project::TempoEvent>> TempoMap;
  std::optional<std::vector<project::MeterEvent>> MeterMap;
  project::Origin Origin;
  std::string SourceAssetID;
  MARBULON_KIND_OPS(false)
};

class ImportAudio : public Kind<ImportAudio> {
 public:
  project::Asset Asset;
  std::string TrackID;
  std::string NewTrackID;
  std::string TrackName;
  std::string ClipID;
  int64_t Start = 0;
  int64_t Len = 0;
  MARBULON_KIND_OPS(false)
  const std::string& targetTrack() const { return TrackID.empty() ? NewTrackID : TrackID; }
};

const json::Record<ImportedTrack>& JsonRecord(const ImportedTrack*);
const json::Record<ImportMIDI>& JsonRecord(const ImportMIDI*);
const json::Record<ImportAudio>& JsonRecord(const ImportAudio*);

}  // namespace marbulon::commands
