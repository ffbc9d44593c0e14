// The history routes of a workspace: GET /api/history (the list the history
// panel shows), GET /api/history/log (the raw change-log lines a browser
// keeps), POST /api/history/restore and POST /api/history/revert (each ends
// as one undoable ApplySnapshot submitted as the user), and recoverHistory,
// which replays kept lines into a fresh engine. Every route reaches the
// project only through the engine's operations, each of which locks.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/server/server.h"

namespace marbulon::server {

using WorkspaceHandler = std::function<void(workspace&, Request&, Response&)>;

// `with` resolves the request's workspace before the handler runs.
void historyRoutes(Router& r, const std::function<Handler(WorkspaceHandler)>& with);

// Replays change-log lines (each one JSON value, handed over unchanged) into
// the engine; no lines: nothing happens.
Status recoverHistory(commands::Engine& e, const std::vector<std::string>& lines);

// A query integer: missing or malformed is 0, beyond int64 the nearest limit.
int64_t queryInt(std::string_view s);

// The clock time of a history label in local time: "9:05PM".
std::string kitchenTime(commands::Time t);

}  // namespace marbulon::server
