/*
 * Exercises the folder and file routes over real loopback connections, then checks both the
 * replies and what is left on disk. Desk gives most tests a running server with its own scratch
 * and root directories; small helpers build JSON, pick fields out of replies and look for leftover
 * temporary files. The Folders tests cover creating, opening and saving projects, with undo
 * carried across servers and copies. The Files tests cover uploads, chiefly that a failed one
 * keeps the old file, using refused renames, oversized bodies, lost clients and stalled ones over
 * plain TCP and TLS.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "internal/base/json.h"
#include "internal/commands/command.h"
#include "internal/commands/entry.h"
#include "internal/fixture/fixture.h"
#include "internal/project/codec.h"
#include "internal/project/ids.h"
#include "internal/server/listener.h"
#include "internal/server/testclient.h"
#include "internal/server/testserver.h"
#include "internal/server/workspaces.h"
#include "internal/store/dir.h"
#include "internal/store/testfiles.h"
#include "internal/tlsutil/tlsutil.h"

namespace marbulon::server {
namespace {

namespace fs = std::filesystem;
namespace files = store::testing;
using testing::Reply;
using testing::request;

constexpr const char* kToken = "desk-token";

// The system's files, with renames refused on demand.
class RenameFails : public store::FS {
 public:
  // Atomic because the test flips it while the server's own threads read it.
  std::atomic<bool> fail{false};
  store::FS& os = store::OSFS();
  base::Result<std::unique_ptr<store::File>> CreateNew(const std::string& p, unsigned m) override { return os.CreateNew(p, m); }
  base::Result<std::unique_ptr<store::File>> OpenAppend(const std::string& p, unsigned m, bool* c) override {
    return os.OpenAppend(p, m, c);
  }
  base::Result<std::string> ReadFile(const std::string& p) override { return os.ReadFile(p); }
  base::Status Stat(const std::string& p) override { return os.Stat(p); }
  // Fails before touching anything. The other calls go to the real system, so by then a complete
  // temporary file exists and must be cleaned up.
  base::Status Rename(const std::string& from, const std::string& to) override {
    if (fail) return base::Fail("rename " + from + ": injected failure");
    return os.Rename(from, to);
  }
  base::Status Remove(const std::string& p) override { return os.Remove(p); }
  base::Status Truncate(const std::string& p, int64_t n) override { return os.Truncate(p, n); }
  base::Status SyncDir(const std::string& p) override { return os.SyncDir(p); }
  base::Status MkdirAll(const std::string& p, unsigned m) override { return os.MkdirAll(p, m); }
};

// A server on a loopback port with its own directories: scratch for workspaces without a folder,
// root for the folders a test makes. Both are created by the member initializers, before the
// constructor body uses them.
struct Desk {
  std::shared_ptr<Server> srv;
  std::unique_ptr<Listener> l;
  std::string addr, scratch = files::tempDir(), root = files::tempDir();
  std::vector<std::string> logged;
  std::mutex logMu;

  explicit Desk(Options o = {}, bool desktop = true) {
    // Without the token the server is not in desktop mode, and the folder and file routes answer
    // 404.
    if (desktop) o.DesktopToken = kToken;
    o.Workspaces = scratch;
    o.Log = [this](std::string_view line) {
      // Log lines can arrive from server threads while the test reads them, so both sides take
      // logMu.
      std::lock_guard g(logMu);
      logged.emplace_back(line);
    };
    srv = Server::New(std::move(o));
    l = testing::ServeOnLoopback(srv, addr);
  }
  // The server is stopped first, so that no request is still writing into the directories being
  // removed.
  ~Desk() {
    (void)l->Shutdown(std::chrono::seconds(2));
    fs::remove_all(scratch);
    fs::remove_all(root);
  }
  Reply call(const std::string& method, const std::string& target, const std::string& body = "",
             std::vector<std::string> h = {}) {
    // Sent even to a server that was given no token, so the 404 checks don't depend on leaving it
    // out.
    h.push_back(std::string("X-Marbulon-Token: ") + kToken);
    return request(addr, method, target, body, h);
  }
  // The path goes into the query unescaped, so it must not hold spaces or other characters that
  // need escaping.
  Reply folder(const std::string& path) { return call("GET", "/api/folder?path=" + path); }
  Reply open(const std::string& body) { return call("POST", "/api/workspaces", body); }
  bool logHas(std::string_view part) {
    std::lock_guard g(logMu);
    for (const auto& s : logged)
      if (s.find(part) != std::string::npos) return true;
    return false;
  }
};

// Quotes and escapes a string for JSON, so paths and whole log lines can be placed in a request
// body.
std::string str(std::string_view s) {
  std::string out;
  base::json::AppendQuoted(out, s);
  return out;
}
// Finds the first string value under a key by text search; an absent or non-string value gives "".
// With {"id":"ab"} and id, the pattern starts at 1 and is 6 long, so the value runs from 7 to the
// quote at 9. Escapes are not undone, and a value with an escaped quote is cut there.
std::string field(const std::string& json, const std::string& key) {
  std::string pat = "\"" + key + "\":\"";
  size_t at = json.find(pat);
  if (at == std::string::npos) return "";
  at += pat.size();
  return json.substr(at, json.find('"', at) - at);
}

// Lists what writeReplacing would leave behind, going by the prefix it gives its temporary files.
std::vector<std::string> tmpFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& d : fs::directory_iterator(dir))
    if (d.path().filename().string().starts_with(".tmp-")) out.push_back(d.path().string());
  return out;
}

// Covers the states a folder can be in. A plain file is neither an existing folder nor usable, and
// a project is reported as such even when its file cannot be parsed.
TEST(Folders, WhatIsThere) {
  Desk d;
  const std::string r = d.root;
  fs::create_directories(r + "/hidden-only/.git");
  files::writeAll(r + "/hidden-only/.DS_Store", "x");
  fs::create_directories(r + "/one-file");
  files::writeAll(r + "/one-file/notes.txt", "x");
  ASSERT_TRUE(store::Dir::Create(r + "/song", newProject("Song")).has_value());
  files::writeAll(r + "/plain-file", "x");
  fs::create_directories(r + "/broken");
  // A lone brace is not valid JSON, so the project file is found but Load fails and the reply
  // carries no name.
  files::writeAll(r + "/broken/project.json", "{");
  struct Row {
    std::string path;
    std::string want;  // the reply without "modified"
  };
  const std::vector<Row> rows = {
      {r + "/nothing", R"({"path":")" + r + R"(/nothing","exists":false,"project":false,"usable":true})"},
      {r + "/hidden-only", R"({"path":")" + r + R"(/hidden-only","exists":true,"project":false,"usable":true})"},
      {r + "/one-file", R"({"path":")" + r + R"(/one-file","exists":true,"project":false,"usable":false})"},
      {r + "//song/./", R"({"path":")" + r + R"(/song","exists":true,"project":true,"usable":false,"name":"Song")"},
      {r + "/broken", R"({"path":")" + r + R"(/broken","exists":true,"project":true,"usable":false)"},
      {r + "/plain-file", R"({"path":")" + r + R"(/plain-file","exists":false,"project":false,"usable":false})"},
  };
  for (const auto& row : rows) {
    Reply rep = d.folder(row.path);
    EXPECT_EQ(rep.status, 200) << row.path;
    // Compared as a prefix, because the modification time that may follow differs on each run.
    EXPECT_EQ(rep.body.substr(0, row.want.size()), row.want) << row.path;
    // A want that ends in a brace is the whole object; one left open is a project row, which must
    // go on with a modified time.
    if (row.want.back() != '}') {
      EXPECT_NE(rep.body.find(",\"modified\":\""), std::string::npos) << rep.body;
    }
  }
  for (std::string bad : {"", "relative/path", "./x"}) {
    Reply rep = d.folder(bad);
    EXPECT_EQ(rep.status, 400) << bad;
    EXPECT_EQ(field(rep.body, "kind"), "invalid");
    // The message quotes the path and is itself inside a JSON string, so its quotes arrive with
    // backslashes.
    EXPECT_NE(rep.body.find("not a full folder path: \\\"" + bad + "\\\""), std::string::npos) << rep.body;
  }
  Desk browser({}, false);
  Reply off = browser.call("GET", "/api/folder?path=/tmp");
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(off.body, "{\"error\":\"project folders are for the desktop app\"}\n");
}

// Follows a history made outside the server into a new folder, through a second server and back
// one step by undo. It then checks the refusals and how a new project gets its name and contents.
TEST(Folders, CreateThenOpenElsewhereWithUndo) {
  Desk d;
  project::Project p = newProject("Demo");
  // Two renames made over the project, as a browser would bring them.
  std::shared_ptr<project::IDSource> ids(project::NewRandomIDGen());
  // No sink here: the changes exist only in this engine until they are posted as history.
  auto e = commands::NewEngine(p, ids, commands::SystemClock());
  for (const char* name : {"One", "Two"}) {
    auto cmd = commands::DecodeCommand("ApplySnapshot", std::string(R"({"snapshot":{"name":")") + name + R"("},"kind":"restore"})");
    // Each change is based on the engine's current revision, so the second builds on the first.
    ASSERT_TRUE(e->Submit("", e->Rev(), commands::kUser, std::shared_ptr<commands::Command>(std::move(*cmd)), name).has_value());
  }
  // The history is a JSON array of strings, each holding one log line, so every entry is encoded
  // twice. The first is deliberately not JSON.
  std::string history = "[" + str("not json at all");
  for (const auto& en : e->Log(-1)) history += "," + str(*commands::MarshalEntry(*en));
  history += "]";
  const std::string folder = d.root + "/new-song";
  Reply made = d.open(R"({"folder":)" + str(folder) + R"(,"create":true,"project":)" + *base::json::Marshal(p) +
                      R"(,"history":)" + history + "}");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(field(made.body, "folder"), folder);
  // The project was sent as it stood before the renames, named "Demo", so "Two" can only come from
  // replaying both lines.
  EXPECT_NE(made.body.find("\"name\":\"Two\""), std::string::npos);
  auto lines = store::Dir(folder).ReadLog();
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(lines->size(), 2u);  // the line that was not JSON is left out

  // Another server opens the folder and undoes the last change made before.
  d.call("POST", "/api/workspaces/" + field(made.body, "id") + "/close");
  // A second server has none of the first one's memory, so undo can work only from what the folder
  // holds.
  Desk other;
  Reply again = other.open(R"({"folder":)" + str(folder) + "}");
  ASSERT_EQ(again.status, 200) << again.body;
  const std::string id = field(again.body, "id");
  Reply u = other.call("POST", "/api/commands", R"({"baseRev":-1,"type":"Undo","cmd":{}})", {"X-Marbulon-Workspace: " + id});
  EXPECT_EQ(u.status, 200) << u.body;
  // Read straight from the folder, which shows that the undo was saved and not just applied in
  // memory.
  auto onDisk = store::Dir(folder).Load();
  ASSERT_TRUE(onDisk.has_value());
  EXPECT_EQ(onDisk->Name, "One");

  // Creating where a project is already, or into a non-empty folder.
  Reply exists = other.open(R"({"folder":)" + str(folder) + R"(,"create":true})");
  EXPECT_EQ(exists.status, 409);
  EXPECT_EQ(field(exists.body, "error"), folder + " is already a Marbulon project (open it instead)");
  fs::create_directories(d.root + "/full");
  files::writeAll(d.root + "/full/x", "x");
  Reply full = other.open(R"({"folder":)" + str(d.root + "/full") + R"(,"create":true})");
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(field(full.body, "error"), d.root + "/full isn't empty: choose a new or empty folder");
  // Without create, a missing folder is an error and is not made.
  Reply none = other.open(R"({"folder":)" + str(d.root + "/nowhere") + "}");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(field(none.body, "error"), d.root + "/nowhere isn't a Marbulon project (no project.json)");

  // No name: the folder names the project.
  Reply named = other.open(R"({"folder":)" + str(d.root + "/Night Drive") + R"(,"create":true})");
  ASSERT_EQ(named.status, 200) << named.body;
  EXPECT_NE(named.body.find("\"name\":\"Night Drive\""), std::string::npos);

  // The demo, made into a new folder: the showcase as its project.json.
  Reply demo = other.open(R"({"folder":)" + str(d.root + "/Show") + R"(,"create":true,"demo":true,"name":"X"})");
  ASSERT_EQ(demo.status, 200) << demo.body;
  // The posted name "X" has no effect: the file matches the encoded showcase byte for byte.
  EXPECT_EQ(files::readAll(d.root + "/Show/project.json"), *project::Encode(fixture::Showcase()));
}

// History that does not replay would leave a folder no open accepts; the
// project is written without it.
TEST(Folders, UnreplayableHistoryIsNotWritten) {
  Desk d;
  const std::string folder = d.root + "/fresh";
  // The history line is valid JSON on one line, so it passes the first filter and is stopped by
  // the trial replay.
  Reply made = d.open(R"({"folder":)" + str(folder) + R"(,"create":true,"name":"F","history":[)" +
                      str(R"({"rev":9,"nonsense":true})") + "]}");
  ASSERT_EQ(made.status, 200) << made.body;
  auto lines = store::Dir(folder).ReadLog();
  ASSERT_TRUE(lines.has_value());
  // The request still succeeds; the dropped history shows only in the empty log file and in the
  // server's log.
  EXPECT_TRUE(lines->empty());
  EXPECT_TRUE(d.logHas("folder " + folder + ": history not written: "));
}

// Five requests race to open one folder under three spellings: the plain path, a symbolic link,
// and a path with "." and a trailing slash. Cleaning the text settles the last, but only the
// device and inode key can match the link.
TEST(Folders, OneWorkspacePerFolder) {
  Desk d;
  const std::string folder = d.root + "/song";
  ASSERT_TRUE(store::Dir::Create(folder, newProject("Song")).has_value());
  fs::create_directory_symlink(folder, d.root + "/link");
  // Each open runs on its own thread, so several can reach the server before the first has
  // finished.
  std::vector<std::future<Reply>> opens;
  for (std::string spelling : {folder, d.root + "/link", d.root + "/./song/", folder, d.root + "/link"})
    opens.push_back(std::async(std::launch::async, [&d, spelling] { return d.open(R"({"folder":)" + str(spelling) + "}"); }));
  std::set<std::string> ids;
  for (auto& f : opens) {
    Reply r = f.get();
    ASSERT_EQ(r.status, 200) << r.body;
    ids.insert(field(r.body, "id"));
  }
  // A second id would mean two engines writing to the same project file and log.
  EXPECT_EQ(ids.size(), 1u);
}

// Saves a scratch project into a folder, checks that name, history and audio came along and that
// the scratch copy is gone, then saves the folder project again.
TEST(Folders, SaveAs) {
  Desk d;
  // An unsaved project with one change and one take.
  project::Project p = newProject("Draft");
  p.Assets["t1"] = project::Asset{"t1", "audio", "assets/t1.wav", "t1", 48000, 1, 1};
  // No folder in the body, so this opens a scratch workspace under the server's own directory.
  Reply scratch = d.open(R"({"project":)" + *base::json::Marshal(p) + "}");
  ASSERT_EQ(scratch.status, 200);
  const std::string sid = field(scratch.body, "id");
  ASSERT_EQ(d.call("PUT", "/api/assets/t1", "take bytes", {"X-Marbulon-Workspace: " + sid}).status, 204);
  ASSERT_EQ(d.call("POST", "/api/commands",
                   R"({"baseRev":-1,"type":"ApplySnapshot","cmd":{"snapshot":{"name":"Changed"},"kind":"restore"}})",
                   {"X-Marbulon-Workspace: " + sid})
                .status,
            200);

  const std::string target = d.root + "/saved";
  // The current name is "Changed" here; the name in the request replaces it in the saved copy.
  Reply saved = d.call("POST", "/api/workspaces/" + sid + "/save-as", R"({"folder":)" + str(target) + R"(,"name":"Kept"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string fid = field(saved.body, "id");
  EXPECT_NE(fid, sid);
  auto onDisk = store::Dir(target).Load();
  ASSERT_TRUE(onDisk.has_value());
  EXPECT_EQ(onDisk->Name, "Kept");
  // One command was submitted, and setting the name during the save does not count as another
  // change.
  EXPECT_EQ(onDisk->Rev, 1);
  EXPECT_EQ(files::readAll(target + "/assets/t1.wav"), "take bytes");
  // The old id stops working once the save has succeeded, and its directory goes with it.
  EXPECT_EQ(d.call("GET", "/api/project?ws=" + sid).status, 410);
  EXPECT_FALSE(fs::exists(d.scratch + "/" + sid));
  // Undo continues across the save.
  Reply u = d.call("POST", "/api/commands", R"({"baseRev":-1,"type":"Undo","cmd":{}})", {"X-Marbulon-Workspace: " + fid});
  EXPECT_EQ(u.status, 200) << u.body;
  // The undo reverses the logged rename, so the name returns to the one before it, "Draft", and
  // not to "Changed".
  EXPECT_EQ(store::Dir(target).Load()->Name, "Draft");

  // A folder workspace saved as another stays open beside its copy.
  Reply copy = d.call("POST", "/api/workspaces/" + fid + "/save-as", R"({"folder":)" + str(d.root + "/copy") + "}");
  // No name was given, so the copy keeps the project's own. The source has a folder, so it is not
  // dropped.
  ASSERT_EQ(copy.status, 200) << copy.body;
  EXPECT_EQ(d.call("GET", "/api/project?ws=" + fid).status, 200);
  EXPECT_EQ(d.call("GET", "/api/project?ws=" + field(copy.body, "id")).status, 200);

  struct Row {
    std::string id, body;
    int status;
    std::string error;
  };
  // The second row has a usable body, so its 410 comes from the unknown id alone; the id is looked
  // up before the body is read. The third has an empty body, and its error is the decoder's bare
  // message.
  const std::vector<Row> rows = {
      {fid, R"({"folder":)" + str(target) + "}", 409, target + " is already a Marbulon project (open it instead)"},
      {"gone", R"({"folder":"/x"})", 410, "that project isn't open any more"},
      {fid, "", 400, "EOF"},
      {fid, R"({"folder":"rel"})", 400, "not a full folder path: \"rel\""},
  };
  for (const auto& row : rows) {
    Reply r = d.call("POST", "/api/workspaces/" + row.id + "/save-as", row.body);
    EXPECT_EQ(r.status, row.status) << row.body << r.body;
    // rfind from position 0 can match only at the start, so this tests how the body begins and
    // leaves the rest, such as the kind, open.
    EXPECT_EQ(r.body.rfind("{\"error\":" + str(row.error), 0), 0u) << r.body;
  }
}

TEST(Files, ExtensionsAndBytes) {
  Desk d;
  struct Row {
    std::string name;
    int status;
  };
  // Case does not matter and the last dot decides, so "a.tar.zip" passes while "a.zip.txt" and the
  // dotless "zip" do not.
  const std::vector<Row> rows = {
      {"song.marbulon", 200}, {"SONG.MARBULON", 200}, {"a.tar.zip", 200}, {"mix.wav", 200}, {"mix.AIFF", 200},
      {"mix.aif", 200},       {"mix.flac", 200},      {"mix.mp3", 200},   {"notes.txt", 400}, {"zip", 400},
      {"a.zip.txt", 400},
  };
  for (const auto& row : rows) {
    const std::string path = d.root + "/" + row.name;
    Reply r = d.call("POST", "/api/files?path=" + path, "content of " + row.name);
    ASSERT_EQ(r.status, row.status) << row.name << r.body;
    if (row.status == 200) {
      // "content of " is 11 bytes and the file name follows it, so "mix.wav" gives 11 + 7 = 18.
      EXPECT_EQ(r.body, R"({"path":)" + str(path) + R"(,"bytes":)" + std::to_string(11 + row.name.size()) + "}\n");
      EXPECT_EQ(files::readAll(path), "content of " + row.name);
    } else {
      EXPECT_EQ(field(r.body, "error"), "only .marbulon, .zip and audio files can be saved this way");
      // The extension is checked before any file is created, so a refusal leaves nothing at the
      // path.
      EXPECT_FALSE(fs::exists(path));
    }
  }
  // The extension is allowed here, so the refusal comes from the relative path.
  EXPECT_EQ(d.call("POST", "/api/files?path=rel.zip", "x").status, 400);
  Desk browser({}, false);
  Reply off = browser.call("POST", "/api/files?path=" + d.root + "/x.zip", "x");
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(off.body, "{\"error\":\"saving files is for the desktop app\"}\n");
}

// Whatever goes wrong, the saved file is the old one and no temporary file
// is left: a failed rename, a body over the limit (declared or counted in
// chunks) and a client that goes away mid-way.
TEST(Files, FailuresKeepTheOldFile) {
  // Declared before the Desk, so it is destroyed after the server that holds a pointer to it.
  RenameFails fsys;
  Options o;
  o.Files = &fsys;
  // A small limit lets a few hundred bytes reach both sides of the boundary.
  o.MaxFileBytes = 1000;
  Desk d(o);
  const std::string path = d.root + "/song.marbulon";
  ASSERT_EQ(d.call("POST", "/api/files?path=" + path, "old").status, 200);

  fsys.fail = true;
  Reply r = d.call("POST", "/api/files?path=" + path, "new content");
  // The upload itself was complete and only the last step failed, yet the client must not be told
  // that the file was saved.
  EXPECT_EQ(r.status, 400) << r.body;
  fsys.fail = false;
  EXPECT_EQ(files::readAll(path), "old");
  EXPECT_TRUE(tmpFiles(d.root).empty());

  EXPECT_EQ(d.call("POST", "/api/files?path=" + path, std::string(1000, 'a')).status, 200);  // exactly the limit
  EXPECT_EQ(files::readAll(path).size(), 1000u);
  // Puts the short content back, so the next check can tell an untouched file from a replaced one.
  ASSERT_EQ(d.call("POST", "/api/files?path=" + path, "old").status, 200);
  // The length is declared in the header, so the server can refuse it without counting: 1001 is
  // one over.
  EXPECT_EQ(d.call("POST", "/api/files?path=" + path, std::string(1001, 'a')).status, 400);
  EXPECT_EQ(files::readAll(path), "old");

  // Counted: chunks that add up to one byte over the limit.
  auto chunked = [&](const std::vector<size_t>& sizes, bool finish) {
    int fd = testing::dial(d.addr);
    // Written by hand because the request must carry no Content-Length; the server learns the size
    // only by counting chunks.
    std::string req = "POST /api/files?path=" + path + " HTTP/1.1\r\nHost: " + d.addr +
                      "\r\nX-Marbulon-Token: " + kToken + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t n : sizes) {
      char len[32];
      // Chunk sizes are hexadecimal: 600 is sent as 258 and 401 as 191.
      snprintf(len, sizeof len, "%zx\r\n", n);
      req += len + std::string(n, 'c') + "\r\n";
    }
    // The zero-length chunk marks the end of the body; a reply is awaited only after it has been
    // sent.
    if (finish) req += "0\r\n\r\n";
    testing::sendAll(fd, req);
    Reply rep;
    if (finish) {
      std::string buf;
      rep = testing::readReply(fd, buf);
    }
    close(fd);
    return rep;
  };
  // 600 + 400 is exactly 1000, which is still allowed.
  EXPECT_EQ(chunked({600, 400}, true).status, 200);
  EXPECT_EQ(files::readAll(path), std::string(1000, 'c'));
  ASSERT_EQ(d.call("POST", "/api/files?path=" + path, "old").status, 200);
  // 600 + 401 is 1001. The first chunk alone is within the limit, so the excess shows only once
  // part of the body has been accepted.
  EXPECT_EQ(chunked({600, 401}, true).status, 400);
  EXPECT_EQ(files::readAll(path), "old");

  // The client goes away half-way through a declared body.
  int fd = testing::dial(d.addr);
  // Declares 900 bytes, under the limit, and sends 300, so the server has to start writing and
  // then wait for the rest.
  testing::sendAll(fd, "POST /api/files?path=" + path + " HTTP/1.1\r\nHost: " + d.addr + "\r\nX-Marbulon-Token: " +
                           kToken + "\r\nContent-Length: 900\r\n\r\n" + std::string(300, 'p'));
  // The piece is on its way into the temporary file before the client leaves.
  for (int i = 0; i < 500 && tmpFiles(d.root).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  close(fd);
  // The server notices the closed connection in its own time, so this waits up to five seconds
  // (500 × 10 ms) for the temporary file to go.
  for (int i = 0; i < 500 && !tmpFiles(d.root).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(tmpFiles(d.root).empty());
  EXPECT_EQ(files::readAll(path), "old");
}

// A client that stops sending half-way through a body is dropped after the
// idle time, over TLS as over plain TCP, and the old file stays; a whole
// body of many TLS records is read to its end.
TEST(Files, StalledUploadsEnd) {
  const std::string certDir = files::tempDir();
  auto cert = tlsutil::SelfSigned(certDir, {});
  ASSERT_TRUE(cert.has_value()) << cert.error().message();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  ASSERT_TRUE(ctx);
  // The certificate is self-signed and no authority vouches for it, so the client skips
  // verification.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);

  // One connection, plain or TLS.
  struct Link {
    int fd = -1;
    SSL* ssl = nullptr;
    // SSL_free leaves a descriptor set with SSL_set_fd open, so it is closed separately, and after
    // the SSL object that uses it.
    ~Link() {
      if (ssl) SSL_free(ssl);
      if (fd >= 0) close(fd);
    }
    bool send(const std::string& b) {
      if (!ssl) return testing::sendAll(fd, b);
      // On a blocking socket SSL_write by default returns only when everything is written or an
      // error occurs, so a shorter count means failure.
      return SSL_write(ssl, b.data(), static_cast<int>(b.size())) == static_cast<int>(b.size());
    }
    // Everything until the server ends the connection; false when it was
    // still open after a minute.
    bool untilEnd(std::string& got) {
      char tmp[4096];
      for (;;) {
        // Bytes already decrypted wait inside the SSL object and no longer show on the socket.
        // Polling then could time out with data at hand, so poll runs only when nothing is
        // pending.
        if (!ssl || SSL_pending(ssl) == 0) {
          pollfd p{fd, POLLIN, 0};
          if (poll(&p, 1, 60000) <= 0) return false;
        }
        int n = ssl ? SSL_read(ssl, tmp, sizeof tmp) : static_cast<int>(read(fd, tmp, sizeof tmp));
        if (n <= 0) {
          // The socket can become readable for a TLS message that carries no application data;
          // that is not the end, so the loop polls again.
          if (ssl && SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ) continue;
          // An orderly close and a broken connection both count as ended; the caller only asks
          // whether the server let go.
          return true;
        }
        got.append(tmp, static_cast<size_t>(n));
      }
    }
  };

  // Both passes run the same checks, since a stalled read has to be noticed beneath TLS as well as
  // on a bare socket.
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Options o;
    o.DesktopToken = kToken;
    const std::string root = files::tempDir();
    auto srv = Server::New(std::move(o));
    auto l = Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    if (tls) ASSERT_TRUE((*l)->UseTLS(cert->CertPEM, cert->KeyPEM).has_value());
    (*l)->SetBodyIdleTimeout(std::chrono::milliseconds(300));
    const std::string addr = (*l)->Addr();
    // Port 0 lets the system pick a free port, so the address is known only after listening and is
    // passed on before serving starts.
    srv->SetListenAddr(addr);
    (*l)->Serve(srv->handler(), [srv](std::string_view m, std::string_view p) { return srv->bodyLimit(m, p); }, 2);
    auto dialed = [&](Link& k) {
      k.fd = testing::dial(addr);
      // For plain TCP a connected socket is enough; TLS needs the handshake below as well.
      if (k.fd < 0 || !tls) return k.fd >= 0;
      k.ssl = SSL_new(ctx.get());
      SSL_set_fd(k.ssl, k.fd);
      return SSL_connect(k.ssl) == 1;
    };
    const std::string path = root + "/take.wav";
    // Connection: close makes the server hang up after its reply, which is the end that untilEnd
    // waits for.
    auto head = [&](size_t length) {
      return "POST /api/files?path=" + path + " HTTP/1.1\r\nHost: " + addr + "\r\nX-Marbulon-Token: " + kToken +
             "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
    };
    // A TLS record carries at most 16384 bytes, so 300000 bytes need at least 19 of them.
    const std::string whole(300000, 'w');
    {
      Link k;
      ASSERT_TRUE(dialed(k));
      ASSERT_TRUE(k.send(head(whole.size()) + whole));
      std::string got;
      ASSERT_TRUE(k.untilEnd(got));
      EXPECT_NE(got.find("\"bytes\":300000"), std::string::npos) << got.substr(0, 300);
      EXPECT_EQ(files::readAll(path), whole);
    }
    {
      Link k;
      ASSERT_TRUE(dialed(k));
      // Sends 100 of the 1000 bytes promised and then stays silent with the connection open, so
      // only the 300 ms idle limit can end it.
      ASSERT_TRUE(k.send(head(1000) + std::string(100, 's')));
      std::string got;
      EXPECT_TRUE(k.untilEnd(got)) << "the server kept a stalled upload open";
      // An error reply or a bare hang-up is accepted, but never a success.
      EXPECT_EQ(got.find(" 200 "), std::string::npos) << got;
    }
    // The stalled upload aimed at the same path, so the earlier 300000 bytes must still be there.
    EXPECT_EQ(files::readAll(path), whole);
    EXPECT_TRUE(tmpFiles(root).empty());
    (void)(*l)->Shutdown(std::chrono::seconds(2));
    // Removed after the shutdown, when the server has no more use for the directory.
    fs::remove_all(root);
  }
  fs::remove_all(certDir);
}

}  // namespace
}  // namespace marbulon::server
