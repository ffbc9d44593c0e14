// The full export routes: whether and where exports can be made, the export
// itself (run off the I/O threads, one at a time per workspace, cancelled
// when the client goes away) and the download of its archive.
#include "internal/server/export.h"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/server/static.h"

namespace marbulon::server {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

struct exportInfo {
  bool enabled = false;
  std::string root;
  std::string renderer;
};
const json::Record<exportInfo>& JsonRecord(const exportInfo*) {
  static const json::Record<exportInfo> r("server.exportInfo", {
      json::F<&exportInfo::enabled>("enabled"),
      json::F<&exportInfo::root>("root"),
      json::F<&exportInfo::renderer>("renderer"),
  });
  return r;
}

struct exportReply {
  std::string id;
  std::string dir;
  std::vector<std::string> files;
  std::optional<std::vector<std::string>> warnings;  // null when none
  double seconds = 0;
  std::string zipUrl;
};
const json::Record<exportReply>& JsonRecord(const exportReply*) {
  static const json::Record<exportReply> r("server.exportReply", {
      json::F<&exportReply::id>("id"),
      json::F<&exportReply::dir>("dir"),
      json::F<&exportReply::files>("files"),
      json::F<&exportReply::warnings>("warnings"),
      json::F<&exportReply::seconds>("seconds"),
      json::F<&exportReply::zipUrl>("zipUrl", json::OmitEmpty),
  });
  return r;
}

std::string localStamp() {
  const time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 come out as 2026 and 12. The result
  // has the 15 characters that validExportID expects.
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Empty when there is no renderer or its check fails, so the info route can answer without one.
std::string rendererText(const workspace& ws) {
  const auto& r = ws.exports.renderer;
  if (!r || !r->Check()) return "";
  return r->Describe();
}

// `enabled` follows from the root alone: a root without a usable renderer still reports true, with
// an empty renderer text.
void getExportInfo(workspace& ws, Request&, Response& res) {
  writeJSON(res, 200, exportInfo{!ws.exports.root.empty(), ws.exports.root, rendererText(ws)});
}

// What an export needs of its workspace, held by the job itself: the
// workspace may be closed while the export runs.
struct exportJob {
  std::shared_ptr<commands::Engine> engine;
  std::string root, assetsDir;
  std::shared_ptr<const render::Renderer> renderer;
  std::function<std::pair<std::string, bool>(std::string_view)> fonts;
  std::shared_ptr<std::mutex> mu;
  exports::Options opts;
};

// The lock is held from the choice of the id to the reply. exportID only looks for a free name and
// creates nothing, so two exports running at once in one workspace could otherwise settle on the
// same folder.
void runExport(exportJob job, const base::Cancel& cancel, Response& res) {
  std::lock_guard lock(*job.mu);
  auto id = exportID(job.root, localStamp);
  if (!id) return writeErr(res, id.error());
  job.opts.AssetsDir = job.assetsDir;
  job.opts.SoundFonts = job.fonts;
  // Read after the wait for the lock, so the export holds the project as it is when its turn
  // comes, not as it was when the request arrived.
  const project::Project p = job.engine->Snapshot();
  auto built =
      exports::Build(&cancel, p, (fs::path(job.root) / *id).string(), job.renderer.get(), std::move(job.opts));
  if (!built) return writeErr(res, built.error());
  exportReply reply{*id, built->Dir, built->Files, std::nullopt, built->Seconds, ""};
  if (!built->Warnings.empty()) reply.warnings = built->Warnings;
  if (!built->Zip.empty()) reply.zipUrl = "/api/export/zip/" + *id;
  writeJSON(res, 200, reply);
}

void postExport(workspace& ws, Request& req, Response& res) {
  if (ws.exports.root.empty()) return writeJSONText(res, 503, R"({"error":"export is not configured"})");
  // These parts are made when the body does not mention them: {} asks for all four,
  // {"stems":false} for the other three.
  exports::Options opts{.MIDI = true, .Stems = true, .Mixdown = true, .Chart = true};
  if (auto st = readJSON(req, opts); !st) return writeErr(res, st.error());
  if (auto st = exports::CheckSampleRate(opts.SampleRate); !st) return writeErr(res, st.error());
  exportJob job{ws.e, ws.exports.root, ws.assetsDir, ws.exports.renderer, ws.exports.fonts, ws.exports.mu,
                std::move(opts)};
  // Rendering takes long: it runs on a thread of its own, where waiting for
  // another export of this workspace holds no I/O thread either.
  res.later = [job = std::move(job)](const base::Cancel& cancel, Response& out) { runExport(job, cancel, out); };
}

void getExportZip(workspace& ws, Request& req, Response& res) {
  const std::string id(req.PathValue("id"));
  // The id is checked before the path is built: what passes is digits and dashes, so the path
  // names an entry directly under the root.
  if (!validExportID(id) || ws.exports.root.empty()) return NotFound(res);
  const fs::path dir = fs::path(ws.exports.root) / id;
  std::error_code ec;
  std::string found;
  int n = 0;
  // A missing folder sets `ec` and the loop does not run; an error midway ends it. Both lead to
  // the 404 below rather than to an exception.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 4 && name.ends_with(".zip")) {
      found = it->path().string();
      ++n;
    }
  }
  if (ec || n != 1) return NotFound(res);
  res.header.Set("Content-Disposition", "attachment; filename=\"" + fs::path(found).filename().string() + "\"");
  if (!ServeFile(req, res, found, "application/zip")) {
    // Starts from a fresh response so that the download header set above does not go out with the
    // 404.
    res = Response{};
    NotFound(res);
  }
}

}  // namespace

// Checks the form, not the calendar: "20261215-101010" and "20261215-101010-2" pass, and so does
// "99999999-999999". After a trailing dash the counter is empty, which `digits` refuses.
bool validExportID(std::string_view id) {
  auto digits = [](std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  };
  if (id.size() < 15 || !digits(id.substr(0, 8)) || id[8] != '-' || !digits(id.substr(9, 6))) return false;
  if (id.size() == 15) return true;
  return id[15] == '-' && digits(id.substr(16));
}

base::Result<std::string> exportID(const std::string& root, const std::function<std::string()>& now) {
  // Only ENOENT means free, which also covers a root that is not there yet. A failure such as a
  // plain file in place of the root would meet each new name too, so it must end the search.
  auto taken = [&](const std::string& id) -> base::Result<bool> {
    struct stat st {};
    const std::string path = (fs::path(root) / id).string();
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return base::Fail(fmt::format("export: stat {}: {}", path, std::strerror(errno)));
  };
  std::string id = now();
  for (int n = 2;; ++n) {
    auto t = taken(id);
    if (!t) return base::Fail(t.error());
    if (!*t) return id;
    // If the second has passed meanwhile, the id has the new time and still a counter:
    // "20261215-101010" taken may lead to "20261215-101011-2".
    id = now() + "-" + std::to_string(n);
  }
}

void exportRoutes(Router& r, Server& s) {
  r.Handle("GET /api/export/info", s.with(getExportInfo));
  r.Handle("POST /api/export", s.with(postExport));
  r.Handle("GET /api/export/zip/{id}", s.with(getExportZip));
}

}  // namespace marbulon::server
