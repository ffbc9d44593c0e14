// The audio routes of a workspace: POST /api/audio (a take becomes an asset
// and a clip in one command), GET /api/assets/{id} (a recording, or the
// render of a clip's tune edits), GET /api/clips/{id}/pitch (the analysis
// the vocal editor draws) and POST /api/clips/{id}/align (time edits that
// line a take up with a recording on another track; nothing is submitted).
// The project is read through a copy or snapshot, so decoding, analysis,
// rendering and alignment run without the engine's lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/commands/clip_kinds.h"
#include "internal/render/wav.h"
#include "internal/server/server.h"
#include "internal/tune/align.h"
#include "internal/tune/cache.h"

namespace marbulon::server {

using AudioHandler = std::function<void(workspace&, Request&, Response&)>;

// `with` resolves the request's workspace before the handler runs;
// beforeDecode, when set, runs just before an uploaded take is decoded.
void audioRoutes(Router& r, const std::function<Handler(AudioHandler)>& with, std::function<void()> beforeDecode = {});

// The RecordClip that places a decoded take at startTick on the track.
Result<std::shared_ptr<commands::RecordClip>> AudioClipCommand(const project::Project& p, std::string_view trackID,
                                                               int64_t startTick, std::string_view assetID,
                                                               std::string_view name, const render::PCM& audio);

// The clip's notes and sounds with time edits that follow the recording on
// the reference track under it. pick: which items (is a sound, index); none
// aligns all.
Result<std::pair<std::vector<project::TuneNote>, std::vector<project::TuneNote>>> AlignClip(
    const project::Project& p, tune::Cache& cache, std::string_view clipID, std::string_view refTrackID,
    const tune::Keep& pick);

// "aud" and 24 lower-case hex digits from the system's random source.
std::string newAssetID();

}  // namespace marbulon::server
