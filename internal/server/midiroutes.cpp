/*
 * Turns a posted MIDI file into one ImportMIDI command for the workspace, and a snapshot of the
 * project back into a MIDI file. Both handlers stop at the first step that fails and answer with
 * its error, so a file that cannot be read or converted never reaches submit.
 */
#include "internal/server/midiroutes.h"

#include "internal/base/json.h"
#include "internal/midi/convert.h"
#include "internal/midi/song.h"

namespace marbulon::server {

namespace {

void postImportMIDI(workspace& ws, Request& req, Response& res) {
  // Reading only a prefix would import a cut-off song as if it were whole.
  if (req.bodyTooLarge) return writeErr(res, base::Errorf("read midi: file is larger than 16 MiB"));
  auto song = midi::Read(req.body);
  if (!song) return writeErr(res, song.error());
  auto cmd = midi::ToImport(*song, req.Query("maps") == "1");
  if (!cmd) return writeErr(res, cmd.error());
  // Counted now, since the command is moved from in the next statement.
  const int64_t tracks = static_cast<int64_t>(cmd->Tracks.size());
  auto entry = ws.submit(commands::kUser, -1, std::make_shared<commands::ImportMIDI>(std::move(*cmd)));
  if (!entry) return writeErr(res, entry.error());
  std::string out;
  base::json::Writer w(out);
  w.BeginObject();
  w.Key("rev");
  w.Int((*entry)->Rev);
  w.Key("tracks");
  w.Int(tracks);
  w.EndObject();
  writeJSONText(res, 200, std::move(out));
}

void getExportMIDI(workspace& ws, Request& req, Response& res) {
  const project::Project p = ws.e->Snapshot();
  midi::ExportOptions opts;
  opts.BakeFeel = req.Query("bake") == "1";
  const std::string track = req.Query("track");
  // Without a track in the query the whole arrangement goes out; an unknown id comes back as an
  // error.
  auto song = track.empty() ? midi::FromProject(p, opts) : midi::TrackFromProject(p, track, opts);
  if (!song) return writeErr(res, song.error());
  auto bytes = midi::Bytes(*song);
  if (!bytes) return writeErr(res, bytes.error());
  // Set only once the bytes exist, so a failure above leaves the whole response to writeErr.
  res.status = 200;
  res.header.Set("Content-Type", "audio/midi");
  res.header.Set("Content-Disposition", "attachment; filename=\"arrangement.mid\"");
  res.body = std::move(*bytes);
}

}  // namespace

void midiRoutes(Router& r, Server& s) {
  r.Handle("POST /api/import/midi", s.with(postImportMIDI), kMIDIImportLimit);
  r.Handle("GET /api/export/midi", s.with(getExportMIDI));
}

}  // namespace marbulon::server
