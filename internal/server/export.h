// The full export routes: GET /api/export/info, POST /api/export and
// GET /api/export/zip/{id}. The quick MIDI file of GET /api/export/midi
// lives with the other MIDI routes.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/export/export.h"
#include "internal/server/server.h"

namespace marbulon::server {

void exportRoutes(Router& r, Server& s);

// "YYYYMMDD-HHMMSS" with an optional "-N".
bool validExportID(std::string_view id);
// The first free id under root: the time `now` gives, then, while a folder
// of that name exists, the time read again with "-2", "-3", ... appended.
// A root that cannot be looked into ends the search with an error.
base::Result<std::string> exportID(const std::string& root, const std::function<std::string()>& now);

}  // namespace marbulon::server
