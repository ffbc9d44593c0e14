// Opening and dropping workspaces: the storage modes, scratch workspaces
// opened on request (from a project the client sends, the demo, a copy of
// a server project or a new one), admission under a limit with eviction of
// the least recently used, closing, expiry, the upload of a scratch
// workspace's audio, and the desktop's project folders and file saving.
//
// Lock order: the server's mu before a hub's; folder opens take openMu
// before mu. Scratch folders are removed after mu is released.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/project/model.h"
#include "internal/server/server.h"

namespace marbulon::server {

// The body of POST /api/workspaces.
struct workspaceReq {
  std::optional<project::Project> Project;
  bool Demo = false;
  std::string Server;
  std::string Name;
  std::vector<std::string> History;
  std::string Folder;
  bool Create = false;
};
const base::json::Record<workspaceReq>& JsonRecord(const workspaceReq*);

// A new project with one tempo and one meter.
project::Project newProject(std::string name);

// The file's modification time, when it can be read.
std::optional<std::chrono::system_clock::time_point> modifiedTime(const std::string& path);

// {"id", "project"[, "folder"]} for an opened workspace.
void writeOpened(Response& res, workspace& ws, const std::string& folder);

// The workspace route for a body that names a folder (desktop mode).
void postFolderWorkspace(Server& s, const workspaceReq& body, Response& res);

// Replaces `target` with what `next` hands out, piece by piece: a temporary
// file beside it, flushed, renamed over it, the folder flushed after. The
// target is either untouched or complete; no temporary file is left behind
// on failure. `next` fills in the next piece and returns true, false after
// the last one, or an error that abandons the write. Returns the bytes
// written.
using PieceFn = std::function<Result<bool>(std::string& piece)>;
Result<uint64_t> writeReplacing(store::FS& fs, const std::string& target, unsigned mode, const PieceFn& next);
// A PieceFn handing out the bytes as one piece.
PieceFn onePiece(std::string bytes);

// The last element of a slash- or backslash-separated path.
std::string lastElement(std::string_view path);

}  // namespace marbulon::server
