/*
 * Opens, keeps and drops workspaces, and registers the HTTP routes for them. An open makes a
 * scratch folder, picks a project, builds an engine for it and passes the workspace to admit,
 * which may evict another to make room. Eviction, expiry and the close route share dropLocked,
 * which runs under mu_ and hands back the folder for removeScratch to delete once the lock is
 * released. The janitor loop calls sweep at intervals to expire unused workspaces. Uploads and
 * copies of server projects put their audio in the workspace's assets folder.
 */
#include "internal/server/workspaces.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "internal/base/format.h"
#include "internal/commands/errors.h"
#include "internal/fixture/fixture.h"
#include "internal/project/codec.h"
#include "internal/project/ids.h"
#include "internal/project/validate.h"
#include "internal/server/history.h"
#include "internal/store/dir.h"

namespace marbulon::server {

namespace json = base::json;
namespace fs = std::filesystem;

const json::Record<workspaceReq>& JsonRecord(const workspaceReq*) {
  // Built on the first call and shared by later ones. A key absent from the body leaves its field
  // at the default, which the open route reads as not asked for.
  static const json::Record<workspaceReq> r("server.workspaceReq", {
      json::F<&workspaceReq::Project>("project", json::OmitEmpty),
      json::F<&workspaceReq::Demo>("demo", json::OmitEmpty),
      json::F<&workspaceReq::Server>("server", json::OmitEmpty),
      json::F<&workspaceReq::Name>("name", json::OmitEmpty),
      json::F<&workspaceReq::History>("history", json::OmitEmpty),
      json::F<&workspaceReq::Folder>("folder", json::OmitEmpty),
      json::F<&workspaceReq::Create>("create", json::OmitEmpty),
  });
  return r;
}

namespace {

constexpr std::string_view kTooMany = "the server has too many projects open right now; try again later";
constexpr uint64_t kWorkspaceBody = 64 * kMiB;
constexpr uint64_t kAssetBody = 512 * kMiB;

void writePlainErr(Response& res, int status, std::string text) {
  writeJSON(res, status, apiError{std::move(text), {}, 0});
}

// Each engine gets a random ID source of its own and the system clock.
std::shared_ptr<commands::Engine> freshEngine(project::Project p) {
  std::shared_ptr<project::IDSource> ids(project::NewRandomIDGen());
  return std::shared_ptr<commands::Engine>(commands::NewEngine(std::move(p), ids, commands::SystemClock()));
}

// A single path element: no separator, not "." or "..".
bool plainName(std::string_view n) {
  // An empty name would join to the projects folder itself, and a NUL would cut the path short in
  // a system call.
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
         n.find('\\') == std::string_view::npos && n.find('\0') == std::string_view::npos;
}

// A scratch workspace's folder and its assets folder. The scratch folder is
// there already, so only these two are made: making each folder of the
// path anew (as MkdirAll does) locks every parent up to the root in turn,
// and all opens, with every other program on the machine, queue there.
Status makeScratch(const std::string& temp, const std::string& assets) {
  // The parent must come first. Any failure here, also of the second mkdir, falls through to
  // MkdirAll, whose result is the one reported.
  if (::mkdir(temp.c_str(), 0755) == 0 && ::mkdir(assets.c_str(), 0755) == 0) return {};
  return store::OSFS().MkdirAll(assets, 0755);  // the scratch folder is gone: made again, or its error
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> modifiedTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Seconds and nanoseconds are added before the cast, so the fraction survives as far as the
  // system clock's resolution allows.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

std::string lastElement(std::string_view path) {
  // "assets/a1.wav" gives "a1.wav"; a path without a separator comes back whole, and one ending in
  // a separator gives an empty string.
  size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

PieceFn onePiece(std::string bytes) {
  // The bytes are moved out on the first call, so the function serves one write only. An empty
  // string still counts as one piece, which is how an empty file gets written.
  return [bytes = std::move(bytes), done = false](std::string& piece) mutable -> Result<bool> {
    if (done) return false;
    piece = std::move(bytes);
    done = true;
    return true;
  };
}

project::Project newProject(std::string name) {
  project::Project p;
  p.Schema = 1;
  p.Name = std::move(name);
  // Both maps start at tick 0: 120 BPM without a ramp, and 4/4.
  p.TempoMap = std::vector<project::TempoEvent>{{0, 120, false}};
  p.MeterMap = std::vector<project::MeterEvent>{{0, 4, 4}};
  return p;
}

void writeOpened(Response& res, workspace& ws, const std::string& folder) {
  // The reply is built from one snapshot and in full before anything goes into res, so an encoding
  // failure can still be answered as an error instead of half an object.
  const project::Project p = ws.e->Snapshot();
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("id");
  w.String(ws.id);
  w.Key("project");
  json::Encode(w, p);
  if (!folder.empty()) {
    w.Key("folder");
    w.String(folder);
  }
  w.EndObject();
  if (auto st = w.status(); !st) return writeErr(res, st.error());
  writeJSONText(res, 200, std::move(out));
}

std::string Server::newWorkspaceID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The system's random source failing is not expected; a seeded
    // generator still gives ids no client can guess from another.
    std::random_device rd;
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char c : b) {
    // High four bits first: the byte 0x3f becomes "3f", and 16 bytes become 32 characters. The id
    // also names the scratch folder, and hex digits need no escaping in a path or a URL.
    id += hex[c >> 4];
    id += hex[c & 15];
  }
  return id;
}

// The order matters: a desktop server that was also given a project reports "files", not "folder".
std::string_view Server::storage() const {
  if (!o_.DesktopToken.empty()) return "files";
  if (def_) return "folder";
  return "browser";
}

// In desktop mode an unsaved project lives only in its scratch workspace,
// and only the window's shown project holds a socket: such a workspace is
// never expired or evicted.
static bool keptForGood(const Options& o, const workspace& ws) {
  return !o.DesktopToken.empty() && !ws.temp.empty();
}

// Registers ws, evicting at most one workspace when the limit is reached. Candidates have no
// client on their hub and are not kept for good; the one with the oldest use goes. Without a
// candidate it fails and ws stays unregistered, so the caller must remove the scratch folder it
// made.
Status Server::admit(std::shared_ptr<workspace> ws) {
  const size_t limit = o_.MaxWorkspaces > 0 ? static_cast<size_t>(o_.MaxWorkspaces) : 64;
  std::vector<std::string> remove;
  {
    std::lock_guard l(mu_);
    if (spaces_.size() >= limit) {
      workspace* pick = nullptr;
      for (auto& [id, w] : spaces_) {
        if (keptForGood(o_, *w) || w->hub->count() != 0) continue;
        if (!pick || w->used.load() < pick->used.load()) pick = w.get();
      }
      if (!pick) return base::Fail(std::string(kTooMany));
      remove.push_back(dropLocked(*pick));
    }
    // std::move is only a cast here, so ws->id is still readable when the key is looked up; ws is
    // emptied by the assignment itself.
    spaces_[ws->id] = std::move(ws);
  }
  removeScratch(remove);
  return {};
}

// The caller holds mu_. The pointer is compared as well as the id, so a different workspace
// registered under the same id is not erased. held keeps ws alive through closeAll and the copy of
// temp, since the map may own the last other reference. The returned folder is empty for a
// workspace without scratch storage, and removeScratch skips that.
std::string Server::dropLocked(workspace& ws) {
  auto keep = spaces_.find(ws.id);
  std::shared_ptr<workspace> held;
  if (keep != spaces_.end() && keep->second.get() == &ws) {
    held = keep->second;
    spaces_.erase(keep);
  }
  ws.hub->closeAll();
  return ws.temp;
}

void Server::removeScratch(const std::vector<std::string>& folders) {
  for (const auto& f : folders) {
    if (f.empty()) continue;
    // The last folder goes from the scratch folder, whose lock every open
    // and drop of this server takes. Removing a folder frees its blocks,
    // which can wait on the disk for milliseconds (online discard); held
    // open, the folder is freed when this handle closes, after that lock
    // is released, so other opens need not queue behind the disk.
    const int held = ::open(f.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::error_code ec;
    fs::remove_all(f, ec);  // what is left goes at the next start-up
    if (held >= 0) ::close(held);
  }
}

void Server::sweep(std::chrono::seconds idle) {
  // A workspace goes only if its last use lies before the cutoff: at time 5100 with 100 seconds
  // allowed, one used at 5000 stays and one used at 4999 goes.
  const int64_t cutoff = now() - idle.count();
  std::vector<std::string> remove;
  {
    std::lock_guard l(mu_);
    // Collected first and dropped afterwards, because dropLocked erases from spaces_ and would
    // invalidate the iterator of the loop above it.
    std::vector<workspace*> idleOnes;
    for (auto& [id, w] : spaces_)
      if (w->used.load() < cutoff && !keptForGood(o_, *w) && w->hub->count() == 0) idleOnes.push_back(w.get());
    for (auto* w : idleOnes) remove.push_back(dropLocked(*w));
  }
  removeScratch(remove);
}

void Server::janitor() {
  const std::chrono::seconds idle = o_.IdleTimeout.count() > 0 ? o_.IdleTimeout : std::chrono::hours(6);
  // Six hours idle gives a sweep every ten minutes, 60 seconds one every 31. The added second
  // keeps the period above zero when idle is one second, where the halving rounds down to 0.
  const auto period = std::min<std::chrono::seconds>(idle / 2 + std::chrono::seconds(1), std::chrono::minutes(10));
  std::unique_lock l(janitorMu_);
  while (!janitorCv_.wait_for(l, period, [this] { return stopping_; })) {
    // Sweeping waits on mu_ and on the disk, so janitorMu_ is let go meanwhile. wait_for tests
    // stopping_ before it sleeps, so a stop set during the sweep ends the loop without another
    // period.
    l.unlock();
    sweep(idle);
    l.lock();
  }
}

namespace {

// Loads the saved project, replays its log in a temporary engine and returns the resulting
// snapshot, so edits that are only in the log are included. The audio goes into assets, which must
// exist already. An unreadable source file is skipped, but a failed write fails the whole copy.
Result<project::Project> copyServerProject(const Options& o, const std::string& name, const std::string& assets) {
  if (o.ProjectsDir.empty() || !plainName(name)) return base::Fail("no such server project");
  const std::string folder = (fs::path(o.ProjectsDir) / name).string();
  auto dir = store::Dir::Open(folder);
  if (!dir) return base::Fail(dir.error());
  auto p = dir->Load();
  if (!p) return base::Fail(p.error());
  auto lines = dir->ReadLog();
  if (!lines) return base::Fail(lines.error());
  auto e = freshEngine(std::move(*p));
  if (auto r = e->Recover(*lines); !r) return base::Fail(r.error());
  project::Project snap = e->Snapshot();
  for (const auto& [id, a] : snap.Assets) {
    // Folders in the stored path are ignored: "assets/t1.wav" is read from the project's assets
    // folder and written under the same name in the new one.
    const std::string file = lastElement(a.Path);
    auto bytes = store::OSFS().ReadFile((fs::path(folder) / store::AssetsDir / file).string());
    if (!bytes) continue;  // a missing take plays silent
    auto n = writeReplacing(store::OSFS(), (fs::path(assets) / file).string(), 0644, onePiece(std::move(*bytes)));
    if (!n) return base::Fail(n.error());
  }
  return snap;
}

}  // namespace

void Server::workspaceRoutes() {
  router_.Handle("GET /api/config", [this](Request&, Response& res) {
    std::string out;
    json::Writer w(out);
    w.BeginObject();
    w.Key("storage");
    w.String(storage());
    w.Key("workspaces");
    w.Bool(!o_.Workspaces.empty());
    w.Key("serverProjects");
    w.Bool(!o_.ProjectsDir.empty());
    w.Key("engine");
    w.String(o_.NativeEngine);
    w.Key("site");
    w.Bool(o_.Site != nullptr);
    w.EndObject();
    writeJSONText(res, 200, std::move(out));
  });

  router_.Handle(
      "POST /api/workspaces",
      [this](Request& req, Response& res) {
        // Scratch storage is checked twice. Outside desktop mode its absence refuses the request
        // before the body is read; in desktop mode the body may name a folder, which needs no
        // scratch storage, so the second check waits until that is ruled out.
        const bool desktop = !o_.DesktopToken.empty();
        if (!desktop && o_.Workspaces.empty())
          return writePlainErr(res, 404, "this server keeps one project in a folder; browser storage is off");
        workspaceReq body;
        std::string_view value;
        auto st = readJSONBody(req, value);
        // bodyTooLarge is tested so that an oversized body is not mistaken for an empty one and
        // answered with an untitled project.
        if (!st && !req.bodyTooLarge && value.empty()) st = {};  // an empty body asks for nothing
        if (st && !value.empty()) st = json::Unmarshal(value, body, json::Lenient);
        if (!st) {
          std::string msg = st.error().message();
          constexpr std::string_view pre = "bad request body: ";
          // The reader's own prefix is cut so that the message starts with "open project: " and
          // does not carry two prefixes.
          if (msg.starts_with(pre)) msg.erase(0, pre.size());
          return writeErr(res, base::Wrap("open project", base::Errorf(msg)));
        }
        if (desktop && !body.Folder.empty()) return postFolderWorkspace(*this, body, res);
        if (o_.Workspaces.empty())
          return writePlainErr(res, 404, "this server keeps one project in a folder; browser storage is off");

        const std::string id = newWorkspaceID();
        const std::string temp = (fs::path(o_.Workspaces) / id).string();
        const std::string assets = (fs::path(temp) / store::AssetsDir).string();
        if (auto made = makeScratch(temp, assets); !made) return writeErr(res, made.error());
        // From here on, each refusal has to call this before it returns, or the folder just made
        // stays behind with no workspace owning it.
        auto discard = [&] { removeScratch({temp}); };

        project::Project p;
        // The first source present wins: a project in the body, then the demo, then a server
        // project. The name is used only when a new project is made.
        if (body.Project) p = std::move(*body.Project);
        else if (body.Demo) p = fixture::Showcase();
        else if (!body.Server.empty()) {
          auto copy = copyServerProject(o_, body.Server, assets);
          if (!copy) {
            discard();
            return writeErr(res, copy.error());
          }
          p = std::move(*copy);
        } else p = newProject(body.Name.empty() ? "Untitled" : body.Name);
        if (auto v = project::Validate(p); !v) {
          discard();
          return writeJSON(res, 400, apiError{"not a valid project: " + v.error().message(), "invalid", 0});
        }
        // p is copied, not moved: if the history fails to replay, the engine is thrown away and a
        // second one starts from the untouched project. A bad history thus costs the undo steps,
        // not the open.
        auto e = freshEngine(p);
        if (auto r = recoverHistory(*e, body.History); !r) {
          logf("workspace " + id + ": history not loaded: " + r.error().message());
          e = freshEngine(std::move(p));
        }
        // The exports folder lies inside temp like the assets, so removing temp clears both. A
        // non-empty temp is also what marks the workspace as scratch for uploads and keptForGood.
        auto ws = newWorkspace(id, e, assets, (fs::path(temp) / "exports").string(), temp);
        // The map gets its own reference; ws here keeps the workspace alive for writeOpened even
        // if another request drops it in between.
        if (auto a = admit(ws); !a) {
          discard();
          return writePlainErr(res, 503, a.error().message());
        }
        writeOpened(res, *ws, "");
      },
      kWorkspaceBody);

  // A page window leaving names itself (`client`, as on its event socket):
  // while another window's socket is still on the workspace, that window
  // works on in it, and the last one to leave closes it.
  router_.Handle("POST /api/workspaces/{id}/close", [this](Request& req, Response& res) {
    const std::string client = req.Query("client");
    std::string drop;
    {
      std::lock_guard l(mu_);
      auto it = spaces_.find(req.PathValue("id"));
      // Counting and dropping happen under one hold of mu_. Without a client name the workspace is
      // dropped whoever is connected.
      if (it != spaces_.end() && (client.empty() || it->second->hub->countOthers(client) == 0)) {
        auto ws = it->second;
        drop = dropLocked(*ws);
      }
    }
    // drop is empty if the id was unknown or the workspace stays, and then nothing is removed; the
    // reply is 204 in each case.
    removeScratch({drop});
    res.status = 204;
  });

  router_.Handle(
      "PUT /api/assets/{id}", with([](workspace& ws, Request& req, Response& res) {
        const std::string id(req.PathValue("id"));
        std::string path;
        bool known = false;
        // The path is copied out inside the callback, so the file is written after the view of the
        // project has ended.
        ws.e->View([&](const project::Project& p) {
          if (auto it = p.Assets.find(id); it != p.Assets.end()) {
            known = true;
            path = it->second.Path;
          }
        });
        if (!known)
          return writeJSON(res, 404, apiError{"the project has no asset " + id, "not_found", 0});
        // An empty temp means the workspace does not run from a scratch folder, so its audio is
        // not replaced by uploads.
        if (ws.temp.empty()) return writePlainErr(res, 409, "this project's audio lives on the server already");
        if (req.bodyTooLarge) return writeErr(res, base::Errorf("asset " + id + ": too large or unreadable"));
        // A broken upload must not leave a cut-off take behind, which would
        // then be served as the asset: the old file stays until the new
        // one is complete.
        auto n = writeReplacing(store::OSFS(), (fs::path(ws.assetsDir) / lastElement(path)).string(), 0644,
                                onePiece(std::move(req.body)));
        if (!n) return writeErr(res, n.error());
        res.status = 204;
      }),
      o_.MaxAssetBytes ? o_.MaxAssetBytes : kAssetBody);

  router_.Handle("GET /api/server-projects", [this](Request&, Response& res) {
    // modified is the text sent to the client; at keeps the time itself for sorting.
    struct entry {
      std::string folder, name, modified;
      std::chrono::system_clock::time_point at;
    };
    std::vector<entry> list;
    std::error_code ec;
    // With ec given, a projects folder that cannot be opened yields no entries, so the reply is an
    // empty list. A folder that does not open or load as a project is left out without failing the
    // rest.
    if (!o_.ProjectsDir.empty())
      for (const auto& d : fs::directory_iterator(o_.ProjectsDir, ec)) {
        std::error_code ec2;
        if (!d.is_directory(ec2)) continue;
        auto dir = store::Dir::Open(d.path().string());
        if (!dir) continue;
        auto p = dir->Load();
        if (!p) continue;
        auto at = modifiedTime(dir->ProjectPath());
        if (!at) continue;
        list.push_back({d.path().filename().string(), p->Name, base::FormatRFC3339Local(*at), *at});
      }
    // Newest first.
    std::sort(list.begin(), list.end(), [](const entry& a, const entry& b) { return a.at > b.at; });
    std::string out;
    json::Writer w(out);
    w.BeginArray();
    for (const auto& e : list) {
      w.BeginObject();
      w.Key("folder");
      w.String(e.folder);
      w.Key("name");
      w.String(e.name);
      w.Key("modified");
      w.String(e.modified);
      w.EndObject();
    }
    w.EndArray();
    writeJSONText(res, 200, std::move(out));
  });
}

}  // namespace marbulon::server
