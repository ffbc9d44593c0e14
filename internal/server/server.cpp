/*
 * Routes each HTTP request to one open project. handler() runs the host, origin, NUL and token
 * checks before the router, and with() or shared() then finds the workspace for the route's
 * function. Edits reach the engine through workspace::submit; the subscriber set in newWorkspace
 * answers each change by invalidating the analysis cache and broadcasting to the hub that serveWS
 * takes its sessions from. mu_ guards the map of opened workspaces and is held here just long
 * enough to look up, copy or count. Host checking takes effect once SetListenAddr has been given a
 * loopback address.
 */
#include "internal/server/server.h"
#include "internal/server/devices.h"
#include "internal/server/generate.h"
#include "internal/server/audio.h"
#include "internal/server/history.h"
#include "internal/server/midiroutes.h"
#include "internal/server/instruments.h"
#include "internal/server/export.h"
#include "internal/server/static.h"
#include "internal/server/chat.h"
#include "internal/server/site.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>

#include "internal/base/format.h"
#include "internal/commands/errors.h"
#include "internal/project/codec.h"

namespace marbulon::server {

namespace json = base::json;

// The whole line is put together first and leaves in one fwrite, since stdio locks the stream per
// call and several writes could mix with another thread's line.
Logger StderrLogger() {
  return [](std::string_view line) {
    std::string out = base::FormatLogTime(std::chrono::system_clock::now());
    out += ' ';
    out += line;
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
  };
}

// The unnamed pointer only selects the overload by type. With OmitEmpty an error without a
// revision encodes as error and kind alone.
const json::Record<apiError>& JsonRecord(const apiError*) {
  static const json::Record<apiError> r("server.apiError", {
                                                               json::F<&apiError::error>("error"),
                                                               json::F<&apiError::kind>("kind", json::OmitEmpty),
                                                               json::F<&apiError::currentRev>("currentRev", json::OmitEmpty),
                                                           });
  return r;
}

void writeJSONText(Response& res, int status, std::string text) {
  // A route that wants its reply cached sets Cache-Control before calling; otherwise nothing may
  // store it.
  if (!res.header.Has("Cache-Control")) res.header.Set("Cache-Control", "no-store");
  res.header.Set("Content-Type", "application/json");
  res.status = status;
  text.push_back('\n');
  res.body = std::move(text);
}

// Picks the status from the kind of error. A command based on revision 7 that the engine refuses
// as stale at revision 9 gives 409 with currentRev 9, so the client can catch up and retry. Errors
// of no known kind, a malformed body among them, end as 400 "invalid".
void writeErr(Response& res, const Error& err) {
  apiError e{err.message(), {}, 0};
  int status = 400;
  if (const auto* stale = err.As<commands::StaleRevisionError>()) {
    status = 409;
    e.kind = "stale";
    e.currentRev = stale->Current;
  } else if (err.Is(commands::ErrProtected())) {
    status = 403;
    e.kind = "protected";
  } else if (err.Is(commands::ErrNotFound())) {
    status = 404;
    e.kind = "not_found";
  } else {
    e.kind = "invalid";
  }
  writeJSON(res, status, e);
}

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The extent of the first JSON value of `s` (after white space): a decoder
// reading a stream stops there, so whatever follows is never looked at. A
// value that does not end gives the rest of the text, and the parser then
// reports what is wrong with it.
std::string_view firstValue(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  size_t start = i;
  if (i >= s.size()) return {};
  char c = s[i];
  // Both bracket kinds share one depth count, so a mismatch such as "[}" is left for the parser to
  // report. In {"a":[1]} x the depth goes 1, 2, 1, 0 and the value ends at the last brace.
  if (c == '{' || c == '[') {
    int depth = 0;
    bool str = false;
    for (; i < s.size(); ++i) {
      char d = s[i];
      // Brackets inside a string do not count. A backslash skips the next character, so an escaped
      // quote does not end the string.
      if (str) {
        if (d == '\\') ++i;
        else if (d == '"') str = false;
        continue;
      }
      if (d == '"') str = true;
      else if (d == '{' || d == '[') ++depth;
      else if (d == '}' || d == ']') {
        if (--depth == 0) return s.substr(start, i + 1 - start);
      }
    }
    return s.substr(start);
  }
  if (c == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') ++i;
      else if (s[i] == '"') return s.substr(start, i + 1 - start);
    }
    return s.substr(start);
  }
  // A number or a literal has no closing mark, so it runs up to white space or a structural
  // character: "12,3" gives "12".
  while (i < s.size() && !isSpace(s[i]) && s[i] != '{' && s[i] != '[' && s[i] != '"' && s[i] != ',' && s[i] != '}' &&
         s[i] != ']')
    ++i;
  return s.substr(start, i - start);
}
}  // namespace

// On success value points into req.body, so the request must outlive it. A body of nothing but
// white space fails with EOF.
Status readJSONBody(const Request& req, std::string_view& value) {
  if (req.bodyTooLarge) return base::Fail("bad request body: http: request body too large");
  value = firstValue(req.body);
  if (value.empty()) return base::Fail("bad request body: EOF");
  return {};
}

// Splits "[::1]:8080" into "::1" and "8080": the bracket closes at index 4 and the port starts at
// 6. The port may be empty and is not checked to be a number. On false, host may already have been
// overwritten, so callers must not rely on its old value.
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = std::string(addr.substr(1, close - 1));
    port = std::string(addr.substr(close + 2));
    return true;
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(addr.substr(0, colon));
  if (host.find(':') != std::string::npos) return false;  // an IPv6 address needs brackets
  port = std::string(addr.substr(colon + 1));
  return true;
}

// Looks at the text alone and resolves no names, so a name other than localhost gives false even
// if it points to this machine.
bool isLoopbackHost(std::string_view host) {
  if (EqualFold(host, "localhost")) return true;
  std::string h(host);
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127;
  }
  return false;
}

// ---------------------------------------------------------------------------

Result<commands::EntryRef> workspace::submit(const commands::Actor& actor, int64_t base,
                                             std::shared_ptr<commands::Command> cmd) {
  // A base of 0 is passed on as revision 0, not as the current one. The workspace must have an
  // engine, which the bare one lacks.
  if (base < 0) base = e->Rev();
  return e->Submit("", base, actor, std::move(cmd), "");
}

Server::Server(Options o) : o_(std::move(o)) {}

// The options must be in o_ before a workspace is made, because newWorkspace reads the renderer,
// instruments, chat and clock from there. Without an engine def_ stays null, and requests that
// name no workspace then get 410 from with(). The bare workspace is made in either case, as
// shared() falls back on it.
std::shared_ptr<Server> Server::New(Options o) {
  auto s = std::shared_ptr<Server>(new Server(std::move(o)));
  if (s->o_.Engine) s->def_ = s->newWorkspace("local", s->o_.Engine, s->o_.AssetsDir, s->o_.ExportRoot, "");
  s->bare_ = s->newWorkspace("", nullptr, "", "", "");
  s->routes();
  // The thread gets a raw pointer: a shared one would keep the server alive, and the destructor
  // that stops the thread would never run. It starts last, when the workspaces and routes are in
  // place.
  if (!s->o_.Workspaces.empty()) s->janitor_ = std::thread([raw = s.get()] { raw->janitor(); });
  return s;
}

Server::~Server() {
  {
    // Setting the flag under the mutex means a waiter that tests it under the same mutex cannot
    // miss the notification. The join comes before the members go away, since the thread uses
    // them; without a Workspaces folder there is no thread to join.
    std::lock_guard l(janitorMu_);
    stopping_ = true;
  }
  janitorCv_.notify_all();
  if (janitor_.joinable()) janitor_.join();
}

int64_t Server::now() const {
  if (o_.Now) return o_.Now();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void Server::logf(std::string_view line) const {
  if (o_.Log) o_.Log(line);
}

// A malformed address, or one without a host such as ":8080", counts as not loopback, and
// hostAllowed then accepts every Host. The fields are read without a lock, so set the address
// before requests are served.
void Server::SetListenAddr(std::string addr) {
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) host.clear();
  listenHost_ = host;
  listenLoopback_ = !host.empty() && isLoopbackHost(host);
}

namespace {
// "type" names the kind of message, so the command's own type goes under "command".
void encodeChanged(json::Writer& w, const commands::ProjectChanged& c) {
  w.BeginObject();
  w.Key("type");
  w.String("changed");
  w.Key("rev");
  w.Int(c.Rev);
  w.Key("commandId");
  w.String(c.CommandID);
  w.Key("command");
  w.String(c.Type);
  w.Key("regions");
  json::Encode(w, c.AffectedRegions);
  w.EndObject();
}
}  // namespace

// Builds the workspace but does not add it to spaces_. With a null engine it gets no subscription
// and no chat. It keeps a raw pointer to the server, which must outlive it.
std::shared_ptr<workspace> Server::newWorkspace(std::string id, std::shared_ptr<commands::Engine> e,
                                                std::string assetsDir, std::string exportRoot, std::string temp) {
  auto ws = std::make_shared<workspace>();
  ws->srv = this;
  ws->id = std::move(id);
  ws->e = std::move(e);
  ws->hub = std::make_shared<server::hub>();
  ws->assetsDir = std::move(assetsDir);
  ws->exports.root = std::move(exportRoot);
  ws->exports.renderer = o_.Renderer;
  // The function holds its own reference to the library, so it stays usable for as long as a copy
  // of it exists. An unknown id gives an empty path and false.
  if (o_.Instruments)
    ws->exports.fonts = [lib = o_.Instruments](std::string_view id) -> std::pair<std::string, bool> {
      auto path = lib->Path(std::string(id));
      return path ? std::pair{*path, true} : std::pair{std::string(), false};
    };
  ws->temp = std::move(temp);
  ws->used.store(now());
  if (ws->e) {
    // The engine may keep the subscriber longer than the workspace lives. The weak reference lets
    // the hub go with the workspace, and later changes then find none to send to.
    std::weak_ptr<server::hub> h = ws->hub;
    ws->e->Subscribe([h, cache = ws->analysis](const commands::ProjectChanged& c) {
      // Invalidating comes before the broadcast, so a client that asks for an analysis as soon as
      // it hears "changed" does not get one from before the change.
      cache->Invalidate(c.Rev, c.AffectedRegions);
      auto hb = h.lock();
      if (!hb) return;
      std::string out;
      json::Writer w(out);
      encodeChanged(w, c);
      if (!w.ok()) return;
      hb->broadcast(std::move(out));
    });
    if (o_.Chat) ws->chat = newChat(*o_.Chat, *ws);
  }
  return ws;
}

// All hubs share one copy of the text. The workspaces are copied out under mu_ and sent to after
// its release, so a slow broadcast does not hold up lookups, and the copied pointers keep a
// workspace alive that is closed meanwhile. The default one is not in spaces_ and is added
// separately.
void Server::broadcastAll(std::string msg) {
  auto m = std::make_shared<const std::string>(std::move(msg));
  std::vector<std::shared_ptr<workspace>> all;
  {
    std::lock_guard l(mu_);
    for (auto& [id, ws] : spaces_) all.push_back(ws);
  }
  if (def_) all.push_back(def_);
  for (auto& ws : all) ws->hub->broadcast(m);
}

// The header wins over the "ws" query value, which serves browser WebSockets, as these cannot set
// headers. An unknown id gives null and never the default workspace, so a client of a closed
// project cannot end up editing another one.
std::shared_ptr<workspace> Server::space(const Request& req) {
  std::string id(req.header.Get("X-Marbulon-Workspace"));
  if (id.empty()) id = req.Query("ws");
  if (id.empty()) return def_;
  std::shared_ptr<workspace> ws;
  {
    std::lock_guard l(mu_);
    auto it = spaces_.find(id);
    if (it == spaces_.end()) return nullptr;
    ws = it->second;
  }
  // Idle time counts from the last request that named the workspace. The field is atomic because
  // mu_ is already released here.
  ws->used.store(now());
  return ws;
}

Handler Server::with(std::function<void(workspace&, Request&, Response&)> h) {
  return [this, h = std::move(h)](Request& req, Response& res) {
    // Replies of one URL differ by this header, so a cache must keep them apart.
    res.header.Set("Vary", "X-Marbulon-Workspace");
    // This local reference keeps the workspace alive until the handler returns, even if it is
    // taken out of spaces_ meanwhile.
    auto ws = space(req);
    if (!ws) {
      writeJSON(res, 410, apiError{"no open project here (it was closed or expired): reopen it", "no_workspace", 0});
      return;
    }
    h(*ws, req, res);
  };
}

Handler Server::shared(std::function<void(workspace&, Request&, Response&)> h) {
  return [this, h = std::move(h)](Request& req, Response& res) {
    res.header.Set("Vary", "X-Marbulon-Workspace");
    auto ws = space(req);
    // The bare workspace has a null engine and no chat, so handlers registered through shared()
    // must test for these before use.
    h(ws ? *ws : *bare_, req, res);
  };
}

uint64_t Server::bodyLimit(std::string_view method, std::string_view path) const {
  return router_.Find(method, path).bodyLimit;
}

void Server::routes() {
  router_.Handle("GET /healthz", [this](Request& q, Response& r) { health(q, r); });
  router_.Handle("GET /api/project", with([this](workspace& w, Request& q, Response& r) { getProject(w, q, r); }));
  router_.Handle("POST /api/commands", with([this](workspace& w, Request& q, Response& r) { postCommand(w, q, r); }));
  // Registered without with(), because serveWS finds the workspace itself and answers 410 in plain
  // text.
  router_.Handle("GET /ws", [this](Request& q, Response& r) { serveWS(q, r); });
  deviceRoutes(router_);
  scheduleRoutes();
  historyRoutes(router_, [this](WorkspaceHandler h) { return with(std::move(h)); });
  midiRoutes(router_, *this);
  instrumentRoutes(router_, *this, o_.Instruments, !o_.DesktopToken.empty());
  exportRoutes(router_, *this);
  workspaceRoutes();
  folderRoutes();
  generateRoutes(router_, [this](WorkspaceHandler h) { return with(std::move(h)); },
                 [this](WorkspaceHandler h) { return shared(std::move(h)); });
  chatRoutes();
  audioRoutes(router_, [this](AudioHandler h) { return with(std::move(h)); }, o_.BeforeTakeDecode);
  if (o_.Site) siteRoutes(router_, {o_.Site, o_.Downloads, o_.Version, o_.Log, o_.Web, o_.DevWeb});
  if (o_.Web) staticRoutes(router_, o_.Web, o_.DevWeb);
}

bool Server::hostAllowed(std::string_view hostHeader) const {
  // A server listening on other addresses can be reached under names it does not know, so Host is
  // compared for loopback listeners only. There, a page whose own name resolves to this machine
  // still sends that name and is refused.
  if (!listenLoopback_ || hostHeader.empty()) return true;
  std::string host, port;
  // A Host without a port does not split, so all of it is the host. "[::1]" loses its brackets
  // because inet_pton does not take them.
  if (!SplitHostPort(hostHeader, host, port)) {
    host = std::string(hostHeader);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  return isLoopbackHost(host) || EqualFold(host, listenHost_);
}

namespace {
bool safeMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

// A state-changing request from a page of another site: browsers send an
// Origin with it, and a page we did not serve has no business here.
bool crossSite(const Request& req) {
  // Requests without an Origin pass, as clients other than browsers usually send none. A WebSocket
  // handshake is a GET and passes too; serveWS checks its origin itself.
  std::string_view origin = req.header.Get("Origin");
  if (!req.header.Has("Origin") || safeMethod(req.method)) return false;
  size_t sep = origin.find("://");
  // Browsers send the Origin "null" for pages without a usable one, such as sandboxed frames; it
  // has no "://" and counts as another site.
  if (sep == std::string_view::npos) return true;
  std::string_view rest = origin.substr(sep + 3);
  std::string_view hostport = rest.substr(0, rest.find_first_of("/?#"));
  // Host and port are compared together, so the same name on another port is not yet a match.
  if (EqualFold(hostport, req.header.Get("Host"))) return false;
  std::string host, port;
  if (!SplitHostPort(hostport, host, port)) {
    host = std::string(hostport);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  return !isLoopbackHost(host);
}

// Decides both where the desktop token is required and whether a NUL in the path is answered with
// a JSON error or a plain 404.
bool guarded(std::string_view path) { return path.starts_with("/api/") || path == "/ws"; }

// A query that decodes to a NUL anywhere: "%00", or the byte itself.
bool hasNUL(std::string_view rawQuery) {
  if (rawQuery.find('\0') != std::string_view::npos) return true;
  // Each percent sign is judged by the two characters after it. "%2500" is accepted: its one sign
  // is followed by "25", and it decodes to the text "%00", not to a NUL.
  for (size_t at = rawQuery.find('%'); at != std::string_view::npos; at = rawQuery.find('%', at + 1))
    if (rawQuery.substr(at + 1, 2) == "00") return true;
  return false;
}
}  // namespace

Handler Server::handler() {
  // The first check that fails writes the reply and returns, so routes see only requests that
  // passed them all. The handler uses the server through a plain pointer, so the server must
  // outlive it.
  return [this](Request& req, Response& res) {
    if (!hostAllowed(req.header.Get("Host"))) {
      writeJSON(res, 403, apiError{"this server only answers requests addressed to it", "forbidden", 0});
      return;
    }
    if (crossSite(req)) {
      writeJSON(res, 403, apiError{"cross-site requests are refused", "forbidden", 0});
      return;
    }
    // A NUL ends a name where the system reads it, so a path or a query
    // value holding one would name something other than what it says.
    if (req.path.find('\0') != std::string::npos) {
      if (!guarded(req.path)) {
        res.status = 404;
        res.header.Set("Content-Type", "text/plain; charset=utf-8");
        res.body = "404 page not found\n";
      } else {
        writeJSON(res, 400, apiError{"the request path must not contain a NUL byte", "invalid", 0});
      }
      return;
    }
    if (hasNUL(req.rawQuery)) {
      writeJSON(res, 400, apiError{"query values must not contain a NUL byte", "invalid", 0});
      return;
    }
    if (!o_.DesktopToken.empty() && guarded(req.path)) {
      std::string token(req.header.Get("X-Marbulon-Token"));
      // The cookie stands in where a page cannot set a header, as when it opens a WebSocket.
      if (token.empty()) token = req.Cookie("marbulon_token");
      // The time this takes does not show how much of the token matched.
      if (!ConstantTimeEqual(token, o_.DesktopToken)) {
        writeJSON(res, 403, apiError{"this Marbulon server only answers its own desktop window", "forbidden", 0});
        return;
      }
    }
    router_.Serve(req, res);
  };
}

// ---------------------------------------------------------------------------
// Routes

void Server::health(Request&, Response& res) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("ok");
  w.Bool(true);
  if (def_) {
    w.Key("rev");
    w.Int(def_->e->Rev());
  }
  // Counts the opened workspaces only; the default and the bare one are not in spaces_.
  size_t n;
  {
    std::lock_guard l(mu_);
    n = spaces_.size();
  }
  w.Key("workspaces");
  w.Int(static_cast<int64_t>(n));
  w.EndObject();
  writeJSONText(res, 200, std::move(out));
}

void Server::getProject(workspace& ws, Request&, Response& res) {
  std::shared_ptr<const std::string> reply;
  std::optional<Error> failed;
  const bool chat = ws.chat != nullptr;
  ws.e->View([&](const project::Project& p) {
    // The reply for one revision never changes: encode it once.
    if (ws.projectReply && ws.projectRev == p.Rev) {
      // Taking a reference keeps this text alive while it is sent, even if a newer revision
      // replaces projectReply meanwhile.
      reply = ws.projectReply;
      return;
    }
    std::string out;
    // Successive revisions are mostly alike in size, so the last reply plus 4 KiB usually avoids
    // regrowing the buffer. The first one starts at 64 KiB.
    out.reserve(ws.projectReply ? ws.projectReply->size() + 4096 : 1 << 16);
    json::Writer w(out);
    w.BeginObject();
    w.Key("project");
    json::Encode(w, p);
    w.Key("timing");
    writeTiming(w, p);
    w.Key("chatEnabled");
    w.Bool(chat);
    w.Key("gm");
    w.BeginArray();
    for (int i = 0; i < 128; ++i) w.String(ProgramName(i));
    w.EndArray();
    w.EndObject();
    // A failed encoding leaves the stored reply and its revision untouched, so the next request
    // tries again. The error is carried out of the callback and answered after View returns.
    if (auto st = w.status(); !st) {
      failed = st.error();
      return;
    }
    reply = std::make_shared<const std::string>(std::move(out));
    ws.projectRev = p.Rev;
    ws.projectReply = reply;
  });
  if (failed) {
    res.status = 500;
    res.header.Set("Content-Type", "text/plain; charset=utf-8");
    res.body = "encode project: " + failed->message() + "\n";
    return;
  }
  res.status = 200;
  res.header.Set("Content-Type", "application/json");
  res.shared = std::move(reply);
}

namespace {
// cmd stays raw JSON because its shape depends on type; DecodeCommand reads it once type is known.
// A negative baseRev means the current revision, as in submit.
struct commandReq {
  int64_t baseRev = 0;
  std::string type;
  json::Raw cmd;
};
const json::Record<commandReq>& JsonRecord(const commandReq*) {
  static const json::Record<commandReq> r("server.commandReq", {
                                                                   json::F<&commandReq::baseRev>("baseRev"),
                                                                   json::F<&commandReq::type>("type"),
                                                                   json::F<&commandReq::cmd>("cmd"),
                                                               });
  return r;
}
}  // namespace

void Server::postCommand(workspace& ws, Request& req, Response& res) {
  commandReq body;
  if (auto st = readJSON(req, body); !st) return writeErr(res, st.error());
  auto cmd = commands::DecodeCommand(body.type, body.cmd.bytes);
  if (!cmd) return writeErr(res, cmd.error());
  auto entry = ws.submit(commands::kUser, body.baseRev, std::shared_ptr<commands::Command>(std::move(*cmd)));
  if (!entry) return writeErr(res, entry.error());
  // This refers into the entry, which has to stay in scope until the reply is encoded.
  const commands::Entry& e = **entry;
  // The reply encodes the command held by the entry and does not echo the request text.
  auto cmdJSON = commands::BodyJSON(*e.Env.Cmd);
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("rev");
  w.Int(e.Rev);
  w.Key("id");
  w.String(e.Env.ID);
  w.Key("type");
  w.String(e.Env.Cmd->Type());
  w.Key("cmd");
  // The command has been applied by now, so a failure to encode it gives null and not an error
  // status, which would suggest the edit was refused.
  if (cmdJSON) w.RawValue(*cmdJSON);
  else w.Null();
  w.EndObject();
  writeJSONText(res, 200, std::move(out));
}

void Server::serveWS(Request& req, Response& res) {
  auto ws = space(req);
  if (!ws) {
    res.status = 410;
    res.header.Set("Content-Type", "text/plain; charset=utf-8");
    res.body = "no such workspace\n";
    return;
  }
  auto refuse = [&](int status, std::string text) {
    res.status = status;
    res.header.Set("Content-Type", "text/plain; charset=utf-8");
    res.body = "WebSocket protocol violation: " + text + "\n";
  };
  // The version is ten times the major number plus the minor one: 11 is HTTP/1.1, and 9 would
  // print as HTTP/0.9.
  if (req.version < 11)
    return refuse(426, "handshake request must be at least HTTP/1.1: " +
                           base::Quote(req.version == 10 ? "HTTP/1.0" : "HTTP/" + std::to_string(req.version / 10) + "." +
                                                                             std::to_string(req.version % 10)));
  if (!headerHasToken(req.header, "Connection", "upgrade")) {
    // A 426 reply names the wanted protocol in Upgrade, and Connection lists that header because
    // it applies to this hop only. Both are set before refuse, which fills in the status, content
    // type and body.
    res.header.Set("Connection", "Upgrade");
    res.header.Set("Upgrade", "websocket");
    return refuse(426, "Connection header " + base::Quote(req.header.Get("Connection")) + " does not contain Upgrade");
  }
  if (!headerHasToken(req.header, "Upgrade", "websocket")) {
    res.header.Set("Connection", "Upgrade");
    res.header.Set("Upgrade", "websocket");
    return refuse(426, "Upgrade header " + base::Quote(req.header.Get("Upgrade")) + " does not contain websocket");
  }
  if (req.method != "GET") return refuse(405, "handshake request method is not GET but " + base::Quote(req.method));
  if (req.header.Get("Sec-WebSocket-Version") != "13") {
    res.header.Set("Sec-WebSocket-Version", "13");
    return refuse(400, "unsupported WebSocket version (only 13 is supported): " +
                           base::Quote(req.header.Get("Sec-WebSocket-Version")));
  }
  // Get yields a single value, so repeated key headers show up only by counting. Two of them are
  // refused even when the one read is valid.
  int keys = 0;
  for (const auto& [k, v] : req.header.All()) keys += EqualFold(k, "Sec-WebSocket-Key");
  std::string_view key = req.header.Get("Sec-WebSocket-Key");
  if (keys != 1 || !validWSKey(key))
    return refuse(400, "invalid Sec-WebSocket-Key " + base::Quote(key) + ", must be a 16 byte base64 encoded string");
  // Browsers let any page open a WebSocket to any host, so the origin is checked here although the
  // request is a GET.
  if (!originAllowed(req.header.Get("Origin"), req.header.Get("Host"))) {
    res.status = 403;
    res.header.Set("Content-Type", "text/plain; charset=utf-8");
    res.body = "request Origin " + base::Quote(req.header.Get("Origin")) + " is not authorized\n";
    return;
  }
  res.header.Set("Upgrade", "websocket");
  res.header.Set("Connection", "Upgrade");
  // The accept value is derived from the client's key, which lets the client see that its own
  // handshake was answered.
  res.header.Set("Sec-WebSocket-Accept", wsAccept(key));
  res.status = 101;
  res.ws = ws->hub->newSession(req.Query("client"));
}

}  // namespace marbulon::server
