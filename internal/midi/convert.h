// Between projects and MIDI songs: export flattens clips onto the song
// timeline with one MIDI track and channel per instrument layer; import
// turns a read file into the command that adds its tracks.
#pragma once

#include <functional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/commands/import_kinds.h"
#include "internal/midi/song.h"
#include "internal/project/model.h"

namespace marbulon::midi {

struct ExportOptions {
  bool BakeFeel = false;       // apply each track's swing and humanize
  bool IncludeMuted = false;   // also tracks whose mix is muted
  bool Mix = false;            // write volume and pan
  bool DescriptiveNames = false;  // name tracks after their instrument as well
  int64_t EndTick = 0;         // the song's EndAt
  // Which instruments of a track become MIDI tracks; empty: all.
  std::function<bool(const project::InstrumentRef&)> Layer;
};

// "drums" on channel index 9, else the program's family.
project::Role RoleForProgram(int64_t channel, int64_t program);

// Every track of the project (muted ones only with IncludeMuted).
base::Result<Song> FromProject(const project::Project& p, const ExportOptions& opts);
// One track, muted or not.
base::Result<Song> TrackFromProject(const project::Project& p, std::string_view trackID, ExportOptions opts);

// The import command of a read song; takeTiming carries its tempo and meter maps.
base::Result<commands::ImportMIDI> ToImport(const Song& song, bool takeTiming);

}  // namespace marbulon::midi
