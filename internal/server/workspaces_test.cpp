/*
 * Tests the workspace routes over real HTTP and WebSocket connections to a server on a loopback
 * port. Srv starts the server with a scratch folder and a captured log and takes both down at the
 * end of a test; opened and historyBody convert between projects and request or reply text. The
 * tests look at replies and also at the scratch folder on disk, since a dropped or refused
 * workspace must leave nothing there. Those about age and eviction replace the server's clock with
 * a variable they set themselves.
 */
#include "internal/server/workspaces.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/base/json.h"
#include "internal/commands/command.h"
#include "internal/commands/entry.h"
#include "internal/project/codec.h"
#include "internal/project/ids.h"
#include "internal/server/listener.h"
#include "internal/server/testclient.h"
#include "internal/server/testserver.h"
#include "internal/store/dir.h"
#include "internal/store/testfiles.h"

namespace marbulon::server {
namespace {

namespace fs = std::filesystem;
namespace files = store::testing;
using testing::Reply;
using testing::request;

// Server threads append while the test thread searches, so both take the mutex.
struct Logged {
  std::mutex mu;
  std::vector<std::string> lines;
  bool has(std::string_view part) {
    std::lock_guard l(mu);
    for (const auto& s : lines)
      if (s.find(part) != std::string::npos) return true;
    return false;
  }
};

// A running server; `scratch` gets a scratch folder of its own.
struct Srv {
  std::shared_ptr<Server> srv;
  std::unique_ptr<Listener> l;
  std::string addr, scratch, token;
  std::shared_ptr<Logged> log = std::make_shared<Logged>();

  // The token is copied before o is moved into the server. The log callback captures its own
  // shared pointer instead of this, so the lines stay valid for as long as the server holds the
  // callback.
  explicit Srv(Options o, bool withScratch = true) {
    if (withScratch) {
      scratch = files::tempDir();
      o.Workspaces = scratch;
    }
    token = o.DesktopToken;
    auto lg = log;
    o.Log = [lg](std::string_view line) {
      std::lock_guard l(lg->mu);
      lg->lines.emplace_back(line);
    };
    srv = Server::New(std::move(o));
    l = testing::ServeOnLoopback(srv, addr);
  }
  // The listener is shut down before the scratch folder goes, so requests are not still working in
  // it when it is deleted.
  ~Srv() {
    (void)l->Shutdown(std::chrono::seconds(2));
    if (!scratch.empty()) fs::remove_all(scratch);
  }
  // On a desktop server the token goes along with each request made through call, so the tests
  // need not pass it.
  std::vector<std::string> headers(std::vector<std::string> more = {}) const {
    if (!token.empty()) more.push_back("X-Marbulon-Token: " + token);
    return more;
  }
  Reply call(const std::string& method, const std::string& target, const std::string& body = "",
             std::vector<std::string> hdrs = {}) const {
    return request(addr, method, target, body, headers(std::move(hdrs)));
  }
  Reply open(const std::string& body) const { return call("POST", "/api/workspaces", body); }
};

std::string field(const std::string& json, const std::string& key) {
  // The value of a top-level text field, enough for ids and names.
  std::string pat = "\"" + key + "\":\"";
  size_t at = json.find(pat);
  if (at == std::string::npos) return "";
  at += pat.size();
  // Reads up to the next quote, so a value containing an escaped quote would be cut short.
  return json.substr(at, json.find('"', at) - at);
}

struct Opened {
  std::string id;
  project::Project p;
};
// Takes the id and the project out of an open's reply. The project is cut out as text: it starts
// after the 10 characters of "project": and ends before the reply's last brace. With a folder in
// the reply that cut is too long, so the text is cut again before the folder key and parsed anew,
// and only the second result counts.
Opened opened(const Reply& r) {
  Opened o;
  EXPECT_EQ(r.status, 200) << r.body;
  struct reply {
    std::string id;
    project::Project project;
  };
  o.id = field(r.body, "id");
  size_t at = r.body.find("\"project\":");
  if (at == std::string::npos) return o;
  std::string_view rest = std::string_view(r.body).substr(at + 10);
  auto p = base::json::Unmarshal(rest.substr(0, rest.rfind('}')), o.p);
  if (r.body.find("\"folder\":") != std::string::npos) {
    // the folder follows the project
    auto cut = std::string(rest.substr(0, rest.rfind(",\"folder\"")));
    p = base::json::Unmarshal(cut, o.p);
  }
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
  return o;
}

std::string projectJSON(const project::Project& p) {
  // A project that cannot be encoded gives an empty string, so the request built from it is
  // malformed and the open fails visibly.
  auto t = base::json::Marshal(p);
  return t ? *t : "";
}

// Each history line is itself JSON and travels as a string, hence the quoting. extra lands inside
// the outer object after the history, so it has to begin with a comma.
std::string historyBody(const project::Project& p, const std::vector<std::string>& lines, std::string extra = "") {
  std::string h = "[";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) h += ",";
    base::json::AppendQuoted(h, lines[i]);
  }
  h += "]";
  return R"({"project":)" + projectJSON(p) + R"(,"history":)" + h + extra + "}";
}

const char* kUndo = R"({"baseRev":-1,"type":"Undo","cmd":{}})";

// One row for each storage mode, plus a desktop server that was also given a project: there the
// token decides, and the mode is "files". The body is compared as a whole, so key order and the
// closing newline are part of what is checked.
TEST(Workspaces, ConfigPerStorageMode) {
  auto withProject = [] {
    Options o;
    std::shared_ptr<project::IDSource> ids(project::NewRandomIDGen());
    o.Engine = std::shared_ptr<commands::Engine>(commands::NewEngine(newProject("P"), ids, commands::SystemClock()));
    return o;
  };
  struct Row {
    std::string name;
    Options o;
    bool scratch;
    std::string want;
  };
  Options desktopWithProject = withProject();
  desktopWithProject.DesktopToken = "tok";
  Options desktop;
  desktop.DesktopToken = "tok";
  Options browser;
  browser.NativeEngine = "ws://127.0.0.1:9/engine";
  std::vector<Row> rows;
  rows.push_back({"folder", withProject(), false,
                  R"({"storage":"folder","workspaces":false,"serverProjects":false,"engine":"","site":false})"});
  rows.push_back({"browser", browser, true,
                  R"({"storage":"browser","workspaces":true,"serverProjects":false,"engine":"ws://127.0.0.1:9/engine","site":false})"});
  rows.push_back({"desktop", desktop, true,
                  R"({"storage":"files","workspaces":true,"serverProjects":false,"engine":"","site":false})"});
  rows.push_back({"desktop with a project", desktopWithProject, false,
                  R"({"storage":"files","workspaces":false,"serverProjects":false,"engine":"","site":false})"});
  for (auto& row : rows) {
    // Each row gets a server of its own, shut down at the end of the loop step.
    Srv s(row.o, row.scratch);
    Reply r = s.call("GET", "/api/config");
    EXPECT_EQ(r.status, 200) << row.name;
    EXPECT_EQ(r.body, row.want + "\n") << row.name;
  }
  // With one project in a folder, nothing else can be opened.
  Srv folder(withProject(), false);
  Reply r = folder.open("{}");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"error\":\"this server keeps one project in a folder; browser storage is off\"}\n");
}

TEST(Workspaces, WhichProjectOpens) {
  // The projects folder is separate from the scratch folder, so Srv does not remove it and the
  // test does so at its end.
  const std::string servers = files::tempDir();
  project::Project srvProject = newProject("On the server");
  ASSERT_TRUE(store::Dir::Create(servers + "/s", srvProject).has_value());
  Options o;
  o.ProjectsDir = servers;
  Srv s(o);
  project::Project mine = newProject("Mine");
  struct Row {
    std::string body;
    int status;
    std::string name;  // of the opened project, or the start of the error
  };
  // Several bodies name more than one source to pin the order: a sent project beats the demo and
  // the name, the demo beats a server project, and that beats the name. Unknown keys are ignored.
  // The last row is well-formed JSON with a tempo of 2000 BPM, so it gets past parsing and is
  // refused by validation.
  const std::vector<Row> rows = {
      {"", 200, "Untitled"},
      {"{}", 200, "Untitled"},
      {R"({"name":"X"})", 200, "X"},
      {R"({"project":)" + projectJSON(mine) + R"(,"demo":true,"name":"X"})", 200, "Mine"},
      {R"({"demo":true,"server":"s"})", 200, "Marbulon Demo"},
      {R"({"server":"s","name":"X"})", 200, "On the server"},
      {R"({"name":"X","surprise":{"a":1}})", 200, "X"},
      {R"({"server":".."})", 400, "no such server project"},
      {R"({"server":"a/b"})", 400, "no such server project"},
      {R"({"server":"."})", 400, "no such server project"},
      {R"({"server":"missing"})", 400, ""},
      {R"({"name":)", 400, "open project: "},
      {R"({"project":{"schema":1,"name":"Bad","tempoMap":[{"tick":0,"bpm":2000}],"meterMap":[{"tick":0,"num":4,"den":4}]}})",
       400, "not a valid project: "},
  };
  for (const auto& row : rows) {
    Reply r = s.open(row.body);
    // An assertion rather than an expectation, as the checks below would read the wrong kind of
    // body.
    ASSERT_EQ(r.status, row.status) << row.body << "\n" << r.body;
    if (row.status == 200) {
      EXPECT_EQ(opened(r).p.Name, row.name) << row.body;
      const auto& p = opened(r).p;
      if (row.name == "Untitled" || row.name == "X") {
        ASSERT_TRUE(p.TempoMap && p.MeterMap);
        EXPECT_EQ(p.TempoMap->at(0).BPM, 120);
        EXPECT_EQ(p.MeterMap->at(0).Num, 4);
      }
    } else {
      // rfind with position 0 matches only at the start, so this is a prefix test. The empty text
      // of the "missing" row matches whatever message comes.
      EXPECT_EQ(field(r.body, "error").rfind(row.name, 0), 0u) << r.body;
      EXPECT_NE(r.body.find("\"kind\":\"invalid\""), std::string::npos) << r.body;
    }
  }
  // Refused opens leave no folder behind; each open has one.
  size_t folders = 0;
  // Seven of the rows succeed, well under the default limit of 64, so no eviction lowers the
  // number of folders.
  for (const auto& d : fs::directory_iterator(s.scratch)) folders += d.is_directory();
  size_t ok = 0;
  for (const auto& row : rows) ok += row.status == 200;
  EXPECT_EQ(folders, ok);
  fs::remove_all(servers);
}

TEST(Workspaces, ScratchFolderRemovedUnderTheServer) {
  // Something cleaned the temporary folder: the next open makes it again.
  Srv s(Options{});
  // With the parent gone both plain mkdir calls fail, which leads makeScratch to MkdirAll.
  fs::remove_all(s.scratch);
  Reply r = s.open("{}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(fs::is_directory(s.scratch + "/" + opened(r).id + "/assets"));
  // A scratch folder that cannot be made is the open's error.
  fs::remove_all(s.scratch);
  // A file at that path makes the mkdir calls and MkdirAll fail alike, so the error reaches the
  // client.
  files::writeAll(s.scratch, "a file where the folder was");
  Reply bad = s.open("{}");
  EXPECT_EQ(bad.status, 400) << bad.body;
  fs::remove(s.scratch);
}

TEST(Workspaces, HistoryComesBackAndUndoes) {
  Srv s(Options{});
  project::Project p = newProject("Kept");
  // p stays as it was at revision 0; the reopening below sends this old state together with the
  // log lines and not the edited project.
  const std::string first = opened(s.open(R"({"project":)" + projectJSON(p) + "}")).id;
  // Each command replaces the project's snapshot by one with a new name, so the two steps can be
  // told apart by name after replay and undo.
  for (const char* name : {"First", "Second"}) {
    Reply r = s.call("POST", "/api/commands",
                     std::string(R"({"baseRev":-1,"type":"ApplySnapshot","cmd":{"snapshot":{"name":")") + name +
                         R"("},"kind":"restore"}})",
                     {"X-Marbulon-Workspace: " + first});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // What the browser keeps: the lines of the whole log.
  Reply log = s.call("GET", "/api/history/log?since=-1", "", {"X-Marbulon-Workspace: " + first});
  ASSERT_EQ(log.status, 200) << log.body;
  std::vector<std::string> lines;
  {
    // Decoded in layers: the entries stay raw at first, then each entry's line is read as a string
    // whose content is the JSON text the open route expects back.
    std::map<std::string, base::json::Raw> top;
    ASSERT_TRUE(base::json::Unmarshal(log.body, top).has_value());
    std::vector<std::map<std::string, base::json::Raw>> entries;
    ASSERT_TRUE(base::json::Unmarshal(top["entries"].bytes, entries).has_value());
    for (auto& e : entries) {
      std::string text;
      ASSERT_TRUE(base::json::Unmarshal(e["line"].bytes, text).has_value());
      lines.push_back(text);
    }
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(s.call("POST", "/api/workspaces/" + first + "/close").status, 204);

  // Replaying two lines on revision 0 gives revision 2 and the second name. That the undo then
  // gives "First" shows that the steps themselves were restored and not merely the final state.
  Opened o = opened(s.open(historyBody(p, lines)));
  EXPECT_NE(o.id, first);
  EXPECT_EQ(o.p.Rev, 2);
  EXPECT_EQ(o.p.Name, "Second");
  Reply u = s.call("POST", "/api/commands", kUndo, {"X-Marbulon-Workspace: " + o.id});
  ASSERT_EQ(u.status, 200) << u.body;
  Reply now = s.call("GET", "/api/project", "", {"X-Marbulon-Workspace: " + o.id});
  EXPECT_NE(now.body.find("\"name\":\"First\""), std::string::npos) << now.body;

  // Lines that do not replay: the project opens at its own revision.
  Opened bad = opened(s.open(historyBody(p, {R"({"rev":7,"nothing":true})"})));
  // The line is valid JSON but no usable log entry. The open still succeeds with the sent project,
  // and the reason appears only in the server's log, under the new workspace's id.
  EXPECT_EQ(bad.p.Rev, 0);
  EXPECT_EQ(bad.p.Name, "Kept");
  EXPECT_TRUE(s.log->has("workspace " + bad.id + ": history not loaded: "));
}

TEST(Workspaces, EvictionAndLimit) {
  Options o;
  o.MaxWorkspaces = 2;
  // Atomic because server threads read it while the test sets it. It is declared before s, so it
  // outlives the server whose callback refers to it.
  std::atomic<int64_t> clock{1000};
  o.Now = [&clock] { return clock.load(); };
  Srv s(o);
  std::string a = opened(s.open("{}")).id;
  clock = 1001;
  std::string b = opened(s.open("{}")).id;
  clock = 1002;
  // b is used again later than a, so a is the one to go.
  EXPECT_EQ(s.call("GET", "/api/project", "", {"X-Marbulon-Workspace: " + b}).status, 200);
  // The limit is 2. By now a was last used at 1000 and b at 1002, so this third open evicts a,
  // although b would be next if the order of opening reversed the times of use.
  std::string c = opened(s.open("{}")).id;
  EXPECT_FALSE(fs::exists(s.scratch + "/" + a));
  // 410 and not 404 is what a client gets for a workspace that has been dropped.
  EXPECT_EQ(s.call("GET", "/api/project?ws=" + a).status, 410);
  EXPECT_EQ(s.call("GET", "/api/project?ws=" + b).status, 200);

  // Every open workspace has a client: nothing can go.
  testing::WS wb, wc;
  ASSERT_EQ(wb.Open(s.addr, "/ws?ws=" + b).status, 101);
  ASSERT_EQ(wc.Open(s.addr, "/ws?ws=" + c).status, 101);
  // A client is counted before its handshake's reply goes out.
  size_t before = std::distance(fs::directory_iterator(s.scratch), fs::directory_iterator());
  // Both workspaces have a socket, so admit finds no candidate. The entry count taken before must
  // still hold afterwards: the refused open had made its folder already and has to remove it.
  Reply full = s.open("{}");
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, "{\"error\":\"the server has too many projects open right now; try again later\"}\n");
  EXPECT_EQ(size_t(std::distance(fs::directory_iterator(s.scratch), fs::directory_iterator())), before);

  // Closing is always 204; a closed workspace's folder and id are gone.
  for (std::string id : {std::string("unknown"), std::string("local"), c}) {
    // The ids are one never opened, the fixed name "local", and c, which is open and has a client.
    // No client name is given, so c closes despite its socket.
    Reply r = s.call("POST", "/api/workspaces/" + id + "/close");
    EXPECT_EQ(r.status, 204) << id;
    EXPECT_EQ(r.body, "");
  }
  // Opcode 8 is the WebSocket close frame.
  EXPECT_EQ(wc.Read().opcode, 8);  // its client is told
  EXPECT_FALSE(fs::exists(s.scratch + "/" + c));
  EXPECT_EQ(s.call("GET", "/api/project?ws=" + b).status, 200);
}

// Two page windows share one workspace: the one leaving may not close it
// under the other, whose socket is still on it; the last one closes it.
TEST(Workspaces, CloseByAWindowLeavesItToTheOthers) {
  Srv s(Options{});
  std::string id = opened(s.open("{}")).id;
  // A workspace is taken to be open if its project can be read; a dropped one answers otherwise.
  auto alive = [&] { return s.call("GET", "/api/project?ws=" + id).status == 200; };
  // Leaves the parameter out altogether for an empty name.
  auto closeAs = [&](const std::string& client) {
    return s.call("POST", "/api/workspaces/" + id + "/close" + (client.empty() ? "" : "?client=" + client)).status;
  };
  // Held by pointer so that a single socket can be ended in the middle of the test with reset.
  auto a = std::make_unique<testing::WS>();
  auto a2 = std::make_unique<testing::WS>();
  auto b = std::make_unique<testing::WS>();
  ASSERT_EQ(a->Open(s.addr, "/ws?ws=" + id + "&client=wa").status, 101);
  ASSERT_EQ(a2->Open(s.addr, "/ws?ws=" + id + "&client=wa").status, 101);  // a reconnect's leftover
  ASSERT_EQ(b->Open(s.addr, "/ws?ws=" + id + "&client=wb").status, 101);

  // The reply is 204 although nothing was closed, so only alive can tell the difference.
  EXPECT_EQ(closeAs("wa"), 204);
  EXPECT_TRUE(alive()) << "closed under the other window";

  // A client that names no window counts as another one.
  b.reset();
  auto plain = std::make_unique<testing::WS>();
  ASSERT_EQ(plain->Open(s.addr, "/ws?ws=" + id).status, 101);
  EXPECT_EQ(closeAs("wa"), 204);
  EXPECT_TRUE(alive());

  // Once only the leaving window's own sockets are left, its close goes
  // through (the server notices the others' ends in its own time).
  plain.reset();
  bool closed = false;
  // Up to 500 tries with 10 ms between them, so about five seconds before the test gives up. The
  // close itself is repeated because one sent while the server still counts another window's
  // socket has no effect.
  for (int i = 0; i < 500 && !closed; ++i) {
    EXPECT_EQ(closeAs("wa"), 204);
    closed = !alive();
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(closed);
  // Window wa still had its socket when its own close went through, and that socket receives the
  // close frame.
  EXPECT_EQ(a->Read().opcode, 8);
  EXPECT_FALSE(fs::exists(s.scratch + "/" + id));

  // A close that names no window closes at once, whoever is on it.
  std::string other = opened(s.open("{}")).id;
  testing::WS w;
  ASSERT_EQ(w.Open(s.addr, "/ws?ws=" + other + "&client=wb").status, 101);
  // The socket belongs to wb, which a close naming another window would have respected.
  EXPECT_EQ(s.call("POST", "/api/workspaces/" + other + "/close").status, 204);
  EXPECT_EQ(s.call("GET", "/api/project?ws=" + other).status, 410);
  EXPECT_EQ(w.Read().opcode, 8);
}

TEST(Workspaces, SweepAtTheCutoff) {
  Options o;
  std::atomic<int64_t> clock{5000};
  o.Now = [&clock] { return clock.load(); };
  Srv s(o);
  // Opened at 5000, which is its first time of use.
  std::string id = opened(s.open("{}")).id;
  clock = 5100;
  // The cutoff is 5100 - 100 = 5000, and the comparison is strict.
  s.srv->sweep(std::chrono::seconds(100));  // used exactly at the cutoff: stays
  EXPECT_EQ(s.call("GET", "/api/project?ws=" + id).status, 200);  // stamps 5100
  clock = 5201;
  // The cutoff is now 5101, one second past the use at 5100, so the workspace goes along with its
  // folder.
  s.srv->sweep(std::chrono::seconds(100));
  EXPECT_EQ(s.call("GET", "/api/project?ws=" + id).status, 410);
  EXPECT_FALSE(fs::exists(s.scratch + "/" + id));
}

// On the desktop an unsaved project exists only in its scratch workspace,
// so neither age nor the limit may drop it.
TEST(Workspaces, DesktopKeepsUnsavedProjects) {
  Options o;
  o.DesktopToken = "tok";
  // With room for one workspace only, the second open has to evict the first or fail.
  o.MaxWorkspaces = 1;
  std::atomic<int64_t> clock{100};
  o.Now = [&clock] { return clock.load(); };
  Srv s(o);
  std::string id = opened(s.open("{}")).id;
  // Seven hours later the time is 25300 and the six-hour cutoff 3700, far past the use at 100. No
  // client is connected either, so age and sockets alone would let this workspace go.
  clock = 100 + 7 * 3600;
  s.srv->sweep(std::chrono::hours(6));
  Reply second = s.open("{}");
  // The desktop rule also takes the workspace out of the eviction candidates, so the open is
  // refused instead.
  EXPECT_EQ(second.status, 503) << second.body;
  EXPECT_EQ(s.call("GET", "/api/project?ws=" + id).status, 200);
  EXPECT_TRUE(fs::exists(s.scratch + "/" + id));
}

TEST(Workspaces, AssetUpload) {
  Srv s(Options{});
  project::Project p = newProject("Takes");
  // An upload is accepted only for an asset the project lists, and the file name comes from the
  // asset's path, not from its id.
  p.Assets["a1"] = project::Asset{"a1", "audio", "assets/a1.wav", "a1", 48000, 1, 1};
  std::string id = opened(s.open(R"({"project":)" + projectJSON(p) + "}")).id;
  const std::string file = s.scratch + "/" + id + "/assets/a1.wav";
  auto put = [&](const std::string& target, const std::string& body) {
    return s.call("PUT", target, body, {"X-Marbulon-Workspace: " + id});
  };
  EXPECT_EQ(put("/api/assets/a1", "first take").status, 204);
  EXPECT_EQ(files::readAll(file), "first take");
  // Shorter than the first take, so a leftover tail would show if the file were overwritten in
  // place.
  EXPECT_EQ(put("/api/assets/a1", "second").status, 204);
  EXPECT_EQ(files::readAll(file), "second");
  Reply unknown = put("/api/assets/zz", "x");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "{\"error\":\"the project has no asset zz\",\"kind\":\"not_found\"}\n");

  // A broken upload leaves the last good take, and no temporary file.
  int fd = testing::dial(s.addr);
  ASSERT_GE(fd, 0);
  // Announces 100000 bytes, sends 7 and hangs up, so the body never becomes complete.
  testing::sendAll(fd, "PUT /api/assets/a1 HTTP/1.1\r\nHost: " + s.addr + "\r\nX-Marbulon-Workspace: " + id +
                           "\r\nContent-Length: 100000\r\n\r\npartial");
  close(fd);
  // The same connection cannot tell when the server gave up on it; a later
  // request on the same workspace is served after it either way.
  EXPECT_EQ(put("/api/assets/a1", "third").status, 204);
  EXPECT_EQ(files::readAll(file), "third");
  // A temporary file of an abandoned write would still lie beside the target.
  for (const auto& d : fs::directory_iterator(fs::path(file).parent_path()))
    EXPECT_EQ(d.path().filename().string().rfind(".tmp-", 0), std::string::npos) << d.path();
}

TEST(Workspaces, AssetLimit) {
  // The limit lowered, so that its edge can be tried byte by byte.
  Options o;
  o.MaxAssetBytes = 16;
  Srv s(o);
  project::Project p = newProject("Takes");
  p.Assets["a1"] = project::Asset{"a1", "audio", "assets/a1.wav", "a1", 48000, 1, 1};
  std::string id = opened(s.open(R"({"project":)" + projectJSON(p) + "}")).id;
  const std::string file = s.scratch + "/" + id + "/assets/a1.wav";
  const std::string head = "PUT /api/assets/a1 HTTP/1.1\r\nHost: " + s.addr + "\r\nX-Marbulon-Workspace: " + id + "\r\n";
  const std::string atLimit(16, 'k'), over(17, 'x');
  // Exactly 16 bytes are accepted. This take also serves as the old file that the refused uploads
  // below must leave unchanged.
  ASSERT_EQ(s.call("PUT", "/api/assets/a1", atLimit, {"X-Marbulon-Workspace: " + id}).status, 204);
  ASSERT_EQ(files::readAll(file), atLimit);

  // Both bodies are 17 bytes, one over the limit. The first declares its length; the second comes
  // as chunks of 8 and 9 bytes, each within the limit by itself, so only their sum exceeds it.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      // Refused from the header alone.
      {"declared", head + "Content-Length: 17\r\n\r\n" + over},
      // Only counting the chunks finds it.
      {"counted", head + "Transfer-Encoding: chunked\r\n\r\n8\r\n" + over.substr(0, 8) + "\r\n9\r\n" + over.substr(8) +
                      "\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = testing::exchange(s.addr, c.bytes, false);
    EXPECT_EQ(got.reply.status, 400);
    // Both ways of exceeding the limit reach the handler through bodyTooLarge and so get the same
    // message.
    EXPECT_EQ(got.reply.body, "{\"error\":\"asset a1: too large or unreadable\",\"kind\":\"invalid\"}\n");
    EXPECT_EQ(files::readAll(file), atLimit);
    // The accepted file must be the only entry, so a temporary file under whatever name would be
    // noticed.
    for (const auto& d : fs::directory_iterator(fs::path(file).parent_path()))
      EXPECT_EQ(d.path().filename().string(), "a1.wav");
  }
}

TEST(Workspaces, AssetOnTheServerAlready) {
  Options o;
  project::Project p = newProject("Folder");
  p.Assets["a1"] = project::Asset{"a1", "audio", "assets/a1.wav", "a1", 48000, 1, 1};
  std::shared_ptr<project::IDSource> ids(project::NewRandomIDGen());
  o.Engine = std::shared_ptr<commands::Engine>(commands::NewEngine(p, ids, commands::SystemClock()));
  // No scratch folder: the server runs on the engine it was given, and the requests below name no
  // workspace.
  Srv s(o, false);
  Reply r = s.call("PUT", "/api/assets/a1", "bytes");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "{\"error\":\"this project's audio lives on the server already\"}\n");
  // The asset is looked up before the storage is checked, so an unknown id gives 404 here too, not
  // 409.
  EXPECT_EQ(s.call("PUT", "/api/assets/zz", "bytes").status, 404);
}

TEST(Workspaces, ServerProjects) {
  const std::string servers = files::tempDir();
  project::Project a = newProject("Alpha");
  a.Assets["t1"] = project::Asset{"t1", "audio", "assets/t1.wav", "t1", 48000, 1, 1};
  ASSERT_TRUE(store::Dir::Create(servers + "/alpha", a).has_value());
  files::writeAll(servers + "/alpha/assets/t1.wav", "RIFF take");
  ASSERT_TRUE(store::Dir::Create(servers + "/beta", newProject("Beta")).has_value());
  // Next to the two good projects lie a folder without a project file, one whose project file is
  // not JSON, and a plain file. The list has to pass over them without failing.
  fs::create_directories(servers + "/no-project");
  fs::create_directories(servers + "/broken");
  files::writeAll(servers + "/broken/project.json", "{not json");
  files::writeAll(servers + "/a-file", "x");
  // Beta is the newer one.
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  // Sets alpha's project file to 1000000000 seconds after the epoch, which is 2001-09-09 01:46:40
  // UTC; the list takes its time from this file.
  utimensat(AT_FDCWD, (servers + "/alpha/project.json").c_str(), old, 0);

  Options o;
  o.ProjectsDir = servers;
  Srv s(o);
  Reply list = s.call("GET", "/api/server-projects");
  ASSERT_EQ(list.status, 200);
  size_t beta = list.body.find("\"folder\":\"beta\""), alpha = list.body.find("\"folder\":\"alpha\"");
  ASSERT_NE(beta, std::string::npos) << list.body;
  ASSERT_NE(alpha, std::string::npos) << list.body;
  // The position in the text shows the order, newest first.
  EXPECT_LT(beta, alpha);
  EXPECT_EQ(list.body.find("broken"), std::string::npos);
  EXPECT_EQ(list.body.find("no-project"), std::string::npos);
  EXPECT_NE(list.body.find("\"name\":\"Alpha\",\"modified\":\"2001-09-09T"), std::string::npos) << list.body;

  // The take has to arrive in the new workspace's own assets folder, since that is where a scratch
  // workspace keeps its audio.
  std::string id = opened(s.open(R"({"server":"alpha"})")).id;
  EXPECT_EQ(files::readAll(s.scratch + "/" + id + "/assets/t1.wav"), "RIFF take");
  fs::remove_all(servers);

  // Without a projects folder the route still answers, with an empty list instead of an error.
  Srv none(Options{});
  EXPECT_EQ(none.call("GET", "/api/server-projects").body, "[]\n");
}

}  // namespace
}  // namespace marbulon::server
