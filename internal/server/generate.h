// The routes that read the project for the client's AI features or turn a
// take or a choice into one command: GET /api/context (the plain-text
// summary of a selection), GET /api/generators (the part generators and
// their parameter schemas), POST /api/generate (staged variants), POST
// /api/record (a MIDI take) and POST /api/quantize.
//
// Each request runs on its own thread. Generate and record work on a deep
// copy taken before they submit at the then current revision; the context
// route reads a copy too, through the workspace's analysis cache, which the
// engine's subscriber clears on every change.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/commands/clip_kinds.h"
#include "internal/server/history.h"
#include "internal/server/server.h"

namespace marbulon::server {

// One registry for all of the server's workspaces, made here.
void generateRoutes(Router& r, const std::function<Handler(WorkspaceHandler)>& with,
                    const std::function<Handler(WorkspaceHandler)>& shared);

struct RecordedNote {
  double t = 0;  // seconds from the take's start
  double dur = 0;
  int64_t pitch = 0;
  int64_t vel = 0;
};

struct WheelMove {
  double t = 0;
  double v = 0;  // -1 full wheel down .. 1 full wheel up
};

struct recordReq {
  std::string trackId;
  int64_t startTick = 0;
  std::vector<RecordedNote> notes;
  std::vector<RecordedNote> pedal;  // only t and dur are read
  std::vector<WheelMove> wheel;
  int64_t quantize = 0;
  double length = 0;  // seconds; 0: no length given
  std::string mode;
};

const base::json::Record<RecordedNote>& JsonRecord(const RecordedNote*);
const base::json::Record<WheelMove>& JsonRecord(const WheelMove*);
const base::json::Record<recordReq>& JsonRecord(const recordReq*);

// The clip of a take: whole bars around its notes, bends fitted to the
// wheel, optionally quantized. Times must be finite and within a day of the
// take's start, and the start tick within kRecordTickLimit of 0, so that no
// tick computed from them wraps.
base::Result<std::shared_ptr<commands::RecordClip>> RecordCommand(const project::Project& p, const recordReq& req);
inline constexpr double kRecordSecondsLimit = 86400;
inline constexpr int64_t kRecordTickLimit = int64_t{1} << 40;

// The seed of a generate request that gave none: FNV-1a of
// "<rev> {<track> <start> <end>}", shifted right by one.
int64_t derivedSeed(int64_t rev, const project::Slot& slot);

}  // namespace marbulon::server
