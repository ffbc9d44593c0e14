// The device catalogue and plug-in routes: GET /api/devices, GET
// /api/plugins, POST /api/plugins/rescan and GET /plugins/{file}. None of
// them needs a workspace; the plug-in list has its own lock.
#pragma once

#include <string>

#include "internal/server/server.h"

namespace marbulon::server {

void deviceRoutes(Router& r);

// Loads the plug-in folder at start-up and logs one line per plug-in (or
// the failure).
void loadPluginsAtStart(const std::string& folder, const Logger& log);

}  // namespace marbulon::server
