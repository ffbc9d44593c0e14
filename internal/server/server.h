// marbulon-server's HTTP layer: the Server with its Options, the
// workspaces (open projects) requests act on, the JSON reply and error
// conventions every route follows, and the guards in front of the router.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/analysis/cache.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/commands/engine.h"
#include "internal/midi/gm.h"
#include "internal/project/model.h"
#include "internal/render/render.h"
#include "internal/server/http.h"
#include "internal/server/hub.h"
#include "internal/server/router.h"
#include "internal/sfont/library.h"
#include "internal/store/fs.h"

namespace marbulon::server {

using base::Error;
using base::Result;
using base::Status;

// Writes one log line; the default writer prefixes the local date and time.
using Logger = std::function<void(std::string_view line)>;
Logger StderrLogger();

class FileTree;
class Website;
struct chatSetup;
struct chatState;

struct Options {
  // The project opened at start-up; when set, New makes the default workspace.
  std::shared_ptr<commands::Engine> Engine;
  Logger Log;  // none: lines are discarded
  std::string ExportRoot;
  std::string AssetsDir;
  // This server's own scratch folder; non-empty: projects are opened on request.
  std::string Workspaces;
  std::string Version = "0.1.0";
  // Non-empty: desktop mode; every /api/ request and /ws needs this token.
  std::string DesktopToken;
  std::string NativeEngine;
  // Server projects browsers may open a copy of; empty: none.
  std::string ProjectsDir;
  // The website (its templates parsed); set: the site's routes are
  // served and GET /api/config reports "site".
  std::shared_ptr<const Website> Site;
  // The website's folder of installers and manifest.json; "": none.
  std::string Downloads;
  // Open workspaces at most (0 or less: 64) and how long an idle one is
  // kept (0 or less: 6 hours).
  int MaxWorkspaces = 0;
  std::chrono::seconds IdleTimeout{0};
  // The current Unix time in seconds; tests inject one. Default: the system's.
  std::function<int64_t()> Now;
  // The files POST /api/files writes through (tests inject failures) and
  // the most bytes it takes (0: 4 GiB).
  store::FS* Files = nullptr;
  uint64_t MaxFileBytes = 0;
  // The most bytes PUT /api/assets/{id} takes (0: 512 MiB).
  uint64_t MaxAssetBytes = 0;
  // The browser client's files; when set, GET / serves them.
  std::shared_ptr<const FileTree> Web;
  bool DevWeb = false;  // Web is a folder on disk: no version, no cache
  // The AI producer of every workspace with an engine; none: chat is off.
  std::shared_ptr<chatSetup> Chat;
  // The offline renderer; none: no stems and no rendered mix estimate.
  std::shared_ptr<const render::Renderer> Renderer;
  // The instrument library all workspaces share; none: no instruments.
  std::shared_ptr<sfont::Library> Instruments;
  // Tests: runs where an uploaded take is decoded, just before it is; a
  // test holds it there to show what the server does meanwhile.
  std::function<void()> BeforeTakeDecode;
};

class Server;

// One open project.
struct workspace {
  Server* srv = nullptr;
  std::string id;  // "local", "" (bare) or the id it was opened under
  std::shared_ptr<commands::Engine> e;
  std::shared_ptr<server::hub> hub;
  std::shared_ptr<chatState> chat;  // none: no producer
  std::string assetsDir;
  std::string temp;
  std::string folder;
  // The folder's device and inode: one workspace per folder, however it
  // is spelled.
  std::pair<uint64_t, uint64_t> folderID{0, 0};
  std::atomic<int64_t> used{0};
  // Cleared by the engine's subscriber on every change, before "changed".
  std::shared_ptr<analysis::Cache> analysis = analysis::NewCache();
  struct {
    std::string root;
    std::shared_ptr<const render::Renderer> renderer;
    // The instrument library's SoundFont paths by id; none: every part
    // plays through the renderer's own font.
    std::function<std::pair<std::string, bool>(std::string_view id)> fonts;
    // One export at a time; shared with a running export, which outlives
    // a workspace closed under it.
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  } exports;

  // Hands a command to the engine as `actor`; a negative base revision
  // means the current one.
  Result<commands::EntryRef> submit(const commands::Actor& actor, int64_t base, std::shared_ptr<commands::Command> cmd);

  // The encoded reply of GET /api/project for one revision; touched only
  // under the engine's lock (inside View).
  int64_t projectRev = -1;
  std::shared_ptr<const std::string> projectReply;

  // The last encoded schedule and the revision, range and variant it is
  // for; the client fetches the same one again and again while playing.
  std::mutex scheduleMu;
  std::string scheduleKey;
  std::shared_ptr<const std::string> scheduleReply;
};

class Server {
 public:
  static std::shared_ptr<Server> New(Options o);
  ~Server();

  // The handler start-up serves: the guards, then the router.
  Handler handler();
  // The body limit of the route a request goes to.
  uint64_t bodyLimit(std::string_view method, std::string_view path) const;
  // The address the listener is bound to; requests to a loopback listener
  // must name a loopback host or this address.
  void SetListenAddr(std::string addr);

  // The message to every open workspace's hub (not the bare one).
  void broadcastAll(std::string msg);

  std::shared_ptr<workspace> newWorkspace(std::string id, std::shared_ptr<commands::Engine> e, std::string assetsDir,
                                          std::string exportRoot, std::string temp);
  // The workspace a request names, or null.
  std::shared_ptr<workspace> space(const Request& req);

  void logf(std::string_view line) const;

  // A route handler over the request's workspace; 410 when none resolves.
  Handler with(std::function<void(workspace&, Request&, Response&)> h);
  // As with, but a request that names no open workspace gets the bare one.
  Handler shared(std::function<void(workspace&, Request&, Response&)> h);
  // Registers a new workspace, evicting the least recently used one that
  // has no client when the limit is reached.
  Status admit(std::shared_ptr<workspace> ws);
  // One expiry pass: drops idle workspaces without clients.
  void sweep(std::chrono::seconds idle);
  static std::string newWorkspaceID();
  int64_t now() const;
  // "files", "folder" or "browser".
  std::string_view storage() const;
  // The workspace of a project folder: the open one when the folder is
  // open already (however it is spelled), else a new one.
  Result<std::shared_ptr<workspace>> openFolder(const std::string& folder);

 private:
  explicit Server(Options o);
  void routes();
  bool hostAllowed(std::string_view host) const;

  void health(Request&, Response&);
  void getProject(workspace&, Request&, Response&);
  void postCommand(workspace&, Request&, Response&);
  void serveWS(Request&, Response&);
  void scheduleRoutes();
  void workspaceRoutes();
  void folderRoutes();
  // Takes a workspace out of `spaces` (mu held) and closes its clients;
  // returns its scratch folder, which the caller removes after releasing
  // mu, since removing a big folder takes long and every request needs mu.
  std::string dropLocked(workspace& ws);
  static void removeScratch(const std::vector<std::string>& folders);
  void janitor();
  void chatRoutes();

  Options o_;
  Router router_;
  std::shared_ptr<workspace> def_;
  std::shared_ptr<workspace> bare_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<workspace>, std::less<>> spaces_;
  std::string listenHost_;
  bool listenLoopback_ = false;
  // Folder opens run one at a time, so the search for an open workspace
  // and its registration are one step for every other open.
  std::mutex openMu_;
  std::mutex janitorMu_;
  std::condition_variable janitorCv_;
  bool stopping_ = false;
  std::thread janitor_;
};

// JSON replies.
void writeJSONText(Response& res, int status, std::string json);
template <class T>
void writeJSON(Response& res, int status, const T& v) {
  auto text = base::json::Marshal(v);
  if (!text) {
    res.status = 500;
    res.header.Set("Content-Type", "text/plain; charset=utf-8");
    res.body = text.error().message() + "\n";
    return;
  }
  writeJSONText(res, status, std::move(*text));
}
// {error, kind?, currentRev?}
struct apiError {
  std::string error;
  std::string kind;
  int64_t currentRev = 0;
};
const base::json::Record<apiError>& JsonRecord(const apiError*);
void writeErr(Response& res, const Error& err);

// Decodes the first JSON value of the body into `target` (keys it does not
// declare refused when strict); "bad request body: %w" on failure.
template <class T>
Status readJSON(const Request& req, T& target, base::json::Mode mode = base::json::Strict);
Status readJSONBody(const Request& req, std::string_view& value);

// "host:port" split as a dialer would; false when malformed.
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port);
// "localhost" or a loopback IP address.
bool isLoopbackHost(std::string_view host);

using midi::ProgramName;

// The time grid sent with the project.
void writeTiming(base::json::Writer& w, const project::Project& p);

template <class T>
Status readJSON(const Request& req, T& target, base::json::Mode mode) {
  std::string_view value;
  if (auto st = readJSONBody(req, value); !st) return st;
  if (auto st = base::json::Unmarshal(value, target, mode); !st)
    return base::Fail(base::Wrap("bad request body", st.error()));
  return {};
}

}  // namespace marbulon::server
