// The Standard MIDI File routes: POST /api/import/midi adds a file's tracks
// to the workspace's project; GET /api/export/midi hands the arrangement
// (or one track) out as a file. Both act on the request's workspace.
#pragma once

#include "internal/server/server.h"

namespace marbulon::server {

// The most file bytes the import reads; a longer body is refused whole.
inline constexpr uint64_t kMIDIImportLimit = 16 * kMiB;

void midiRoutes(Router& r, Server& s);

}  // namespace marbulon::server
