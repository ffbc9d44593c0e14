// The history routes through the running marbulon-server over a project
// folder, with the history made through /api/commands: the list and the
// raw log lines, restore to a revision, revert of chosen changes, their
// refusals (which change nothing and tell /ws nothing), and the same
// history after kill -9 and a restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "cmd/server/child_testkit.h"
#include "internal/base/json_value.h"
#include "internal/commands/engine.h"
#include "internal/commands/history.h"
#include "internal/project/codec.h"
#include "internal/server/history.h"

namespace marbulon::servercmd {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using json::Value;
using project::Project;
using server::testing::Reply;
using server::testing::request;
using testing::Child;
using testing::post;
using testing::projectOf;
using testing::slurp;
using testing::tempFolder;

// Bad JSON fails the test without stopping it, and the caller goes on with whatever was read, so
// later checks on the value may fail as well.
Value parse(const std::string& text) {
  Value v;
  auto st = json::Unmarshal(text, v);
  EXPECT_TRUE(st) << text.substr(0, 200);
  return v;
}

// A missing member reads as "", the same as an empty string. A check against "" therefore also
// accepts a reply without that member, which is how the "nothing to revert" refusals are checked
// for their kind.
std::string str(const Value& v) { return v.IsString() ? v.Str() : std::string(); }
// A missing or non-numeric member gives -999, which can't be mistaken for revision 0 or for the -1
// used as a request value.
int64_t num(const Value& v) { return v.IsNumber() ? v.Num().i : -999; }

// The project's bytes with the revision left out of the comparison.
std::string sameBut(Project p, int64_t rev) {
  // The project is passed by value, so the caller's copy keeps its revision. Undo and restore
  // bring content back under a higher revision, and the plain encodings would differ for that
  // reason alone.
  p.Rev = rev;
  return *project::Encode(p);
}

// One project folder and the server running over it.
struct Song {
  // The project sits one level below the temporary folder, so the destructor removes the parent to
  // take both away.
  fs::path dir;
  std::unique_ptr<Child> child;
  std::string addr;

  explicit Song(const std::string& name) : dir(tempFolder(name) / "Song") { start(); }
  ~Song() { fs::remove_all(dir.parent_path()); }

  void start() {
    // Port 0 lets the system pick a free port. The address must be read back from the child after
    // every start, and it can differ after a restart, so a Watch opened earlier does not follow
    // the new server.
    child = std::make_unique<Child>(std::vector<std::string>{"-dir", dir.string(), "-addr", "127.0.0.1:0"});
    addr = child->addr();
    EXPECT_FALSE(addr.empty()) << child->log;
  }
  void kill9() {
    // SIGKILL can't be caught, so the server gets no chance to save on the way out and a restart
    // sees just what was already on disk. The expected status is 128 + 9 = 137.
    kill(child->pid, SIGKILL);
    EXPECT_EQ(child->wait(60000), 128 + SIGKILL);
    child.reset();
  }
  // Gives the raw reply whatever its status; run() is the variant for commands that must succeed.
  Reply send(const std::string& type, const std::string& cmd) {
    return request(addr, "POST", "/api/commands", post(type, cmd));
  }
  // The id of the logged change, or "" (and a failure) when refused.
  std::string run(const std::string& type, const std::string& cmd) {
    Reply r = send(type, cmd);
    EXPECT_EQ(r.status, 200) << type << " " << cmd << ": " << r.body;
    return str(parse(r.body)["id"]);
  }
  Reply postTo(const std::string& path, const std::string& body) { return request(addr, "POST", path, body); }
  Reply get(const std::string& path) { return request(addr, "GET", path); }
  Project project() { return projectOf(get("/api/project").body); }
  std::string history() { return get("/api/history").body; }
  // Reads the file itself instead of asking the server, so it also works between kill9() and
  // start().
  std::string log() { return slurp(dir / "commands.jsonl"); }
};

// A /ws session that has joined the hub: it has seen one notice.
struct Watch {
  server::testing::WS ws;
  // The 101 reply shows that the socket is open, not that notices already reach it. The
  // constructor therefore sends renames until one is heard. The number of renames varies, so tests
  // with a Watch can't assume fixed revision numbers.
  explicit Watch(Song& s) {
    EXPECT_EQ(ws.Open(s.addr, "/ws").status, 101);
    std::optional<std::string> m;
    std::string last;
    // At most 50 waits of 200 ms, about ten seconds, before the session counts as deaf.
    for (int i = 0; i < 50 && !m; ++i) {
      // Overwritten on every try, so it ends as the id of the newest rename, the one whose notice
      // the loop below reads up to.
      last = s.run("SetProjectName", R"({"name":"Song"})");
      m = ws.Text(200);
    }
    EXPECT_TRUE(m.has_value());
    // A slow first notice may have made the loop send again: the session
    // has caught up once it has heard of the last of them.
    while (m && str(parse(*m)["commandId"]) != last) m = ws.Text(5000);
    EXPECT_TRUE(m.has_value());
  }
  // The command of the next "changed" notice, or "" when none comes.
  std::string next(int ms = 5000) {
    // Takes one notice off the socket. Every command that succeeds leaves one behind, so a test
    // must read them in step or a later call returns an old command.
    auto m = ws.Text(ms);
    if (!m) return "";
    Value v = parse(*m);
    EXPECT_EQ(str(v["type"]), "changed");
    return str(v["command"]);
  }
};

// A refused request: the project, its revision, both stacks (the history
// rows carry "undone") and the log stay as they were, and /ws hears nothing.
void expectRefused(Song& s, Watch& w, const std::string& path, const std::string& body, int status,
                   const std::string& error, const std::string& kind) {
  SCOPED_TRACE(path + " " + body);
  // Taken before the request, as the later comparisons are byte for byte. The Watch must have no
  // unread notices here, or the silence check at the end would pick up an old one.
  const std::string hist = s.history(), log = s.log(), proj = s.get("/api/project").body;
  Reply r = s.postTo(path, body);
  EXPECT_EQ(r.status, status) << r.body;
  Value v = parse(r.body);
  // An expected error ending in ": " is matched as a prefix, for messages whose tail is the
  // decoder's own wording. Other errors must match in full.
  if (error.ends_with(": ")) EXPECT_TRUE(str(v["error"]).starts_with(error)) << r.body;
  else EXPECT_EQ(str(v["error"]), error) << r.body;
  EXPECT_EQ(str(v["kind"]), kind) << r.body;
  EXPECT_EQ(s.history(), hist);
  EXPECT_EQ(s.log(), log);
  EXPECT_EQ(s.get("/api/project").body, proj);
  // Silence can't be observed directly, so 300 ms without a notice counts as none.
  EXPECT_EQ(w.next(300), "");
}

// Uses no Watch, whose renames would take up revisions. The numbers are therefore exact: AddTrack
// 1, SetMix 2 and 3, AddSection 4, Undo 5, Redo 6.
TEST(History, ListAndLogSurviveKillAndReplay) {
  Song s("history-list");
  EXPECT_EQ(s.history(), "{\"rev\":0,\"oldest\":0,\"items\":[]}\n");
  EXPECT_EQ(s.get("/api/history/log?since=-1").body, "{\"rev\":0,\"entries\":[]}\n");
  // Kept as the starting point for the replay further down; the log lines only make sense on top
  // of the project they began from.
  const Project first = s.project();

  const std::string track = s.run("AddTrack", R"({"id":"B","name":"Bass","role":"bass"})");
  // Two quick volume moves fold into one row whose "since" is the first.
  s.run("SetMix", R"({"trackId":"B","volume":0.5})");
  const std::string vol = s.run("SetMix", R"({"trackId":"B","volume":0.4})");
  const std::string sec = s.run("AddSection", R"({"id":"s1","name":"Chorus","startTick":0,"endTick":3840})");
  const std::string undo = s.run("Undo", "{}");

  Value h = parse(s.history());
  EXPECT_EQ(num(h["rev"]), 5);
  EXPECT_EQ(num(h["oldest"]), 0);
  const auto& items = h["items"].Arr();
  // Five commands give four rows, newest first: the undo, the section, the folded volume moves and
  // the track.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(str(items[0]["id"]), undo);
  EXPECT_EQ(str(items[0]["type"]), "Undo");
  // An undo row names the change it took back, while that change keeps its own row and is flagged
  // as undone.
  EXPECT_EQ(str(items[0]["target"]), sec);
  EXPECT_EQ(str(items[0]["summary"]), "Undid: Added section \"Chorus\"");
  EXPECT_EQ(str(items[1]["id"]), sec);
  EXPECT_EQ(items[1]["undone"], Value(true));
  EXPECT_EQ(str(items[2]["id"]), vol);
  // The folded row carries the id and revision of the last move, 3, and revision 2 has no row of
  // its own.
  EXPECT_EQ(num(items[2]["rev"]), 3);
  EXPECT_TRUE(items[2]["since"].IsString());
  EXPECT_LT(str(items[2]["since"]), str(items[2]["at"]));
  EXPECT_EQ(str(items[3]["id"]), track);
  EXPECT_EQ(str(items[3]["summary"]), "Added track \"Bass\"");
  // Starts at 1 because row 0 is the undo, the one row here that has a target.
  for (size_t i = 1; i < items.size(); ++i) EXPECT_TRUE(items[i]["target"].IsNull());

  s.run("Redo", "{}");
  h = parse(s.history());
  EXPECT_EQ(str(h["items"].Arr()[0]["type"]), "Redo");
  EXPECT_EQ(str(h["items"].Arr()[0]["summary"]), "Redid: Added section \"Chorus\"");
  // The redo added a row on top, so the section has moved from index 1 to index 2. Its flag is now
  // absent, not false.
  EXPECT_TRUE(h["items"].Arr()[2]["undone"].IsNull());

  // Each line is its change-log line byte for byte; the entry replaced by
  // the fold is only in the file.
  std::set<std::string> fileLines;
  {
    std::istringstream in(s.log());
    for (std::string l; std::getline(in, l);) fileLines.insert(l);
  }
  Value all = parse(s.get("/api/history/log?since=-1").body);
  EXPECT_EQ(num(all["rev"]), 6);
  const auto& entries = all["entries"].Arr();
  // The log file also holds the first volume move, but the route leaves it out because the second
  // replaced it. That gives revisions 1, 3, 4, 5 and 6.
  ASSERT_EQ(entries.size(), 5u);
  std::vector<int64_t> revs;
  std::vector<std::string> lines;
  for (const auto& e : entries) {
    revs.push_back(num(e["rev"]));
    lines.push_back(str(e["line"]));
    EXPECT_EQ(fileLines.count(str(e["line"])), 1u) << str(e["line"]).substr(0, 120);
    // The revision beside the line must agree with the one inside it, since a client may use
    // either.
    EXPECT_EQ(num(parse(str(e["line"]))["rev"]), num(e["rev"]));
  }
  EXPECT_EQ(revs, (std::vector<int64_t>{1, 3, 4, 5, 6}));
  // The folded entry leads from revision 1 straight to 3, and "replaces" marks that it stands in
  // for an earlier line.
  EXPECT_EQ(num(entries[1]["from"]), 1);
  EXPECT_FALSE(str(entries[1]["replaces"]).empty());
  EXPECT_TRUE(entries[0]["replaces"].IsNull());

  struct Since {
    std::string q;
    size_t n;
  };
  // The bound is exclusive: since=4 gives revisions 5 and 6. Text that is not a whole number
  // counts as no bound and gives all five. Numbers too large for 64 bits still act by their sign,
  // so the huge positive one gives nothing and the huge negative one everything.
  for (const auto& c : std::vector<Since>{{"", 5},
                                          {"?since=4", 2},
                                          {"?since=6", 0},
                                          {"?since=x1", 5},
                                          {"?since=3.5", 5},
                                          {"?since=99999999999999999999", 0},
                                          {"?since=-99999999999999999999", 5}})
    EXPECT_EQ(parse(s.get("/api/history/log" + c.q).body)["entries"].Arr().size(), c.n) << c.q;

  // The browser's round trip: the lines replayed into a fresh engine over
  // the first project give the same list, sentences and flags included.
  auto e = commands::NewEngine(first, std::shared_ptr<project::IDSource>(project::NewRandomIDGen()),
                               commands::SystemClock());
  ASSERT_TRUE(server::recoverHistory(*e, lines));
  EXPECT_TRUE(server::recoverHistory(*e, {}));  // no lines: nothing happens
  // Written with the encoder for history items and compared as parsed values, so spacing and the
  // surrounding object don't matter.
  std::string rebuilt;
  json::Writer w(rebuilt);
  w.BeginArray();
  for (const auto& it : e->History()) commands::EncodeHistoryItem(w, it);
  w.EndArray();
  const std::string before = s.history();
  EXPECT_EQ(parse(rebuilt), parse(before)["items"]);
  // A line cut off in the middle makes recovery report failure.
  EXPECT_FALSE(server::recoverHistory(*e, {"{\"rev\":"}));

  s.kill9();
  s.start();
  EXPECT_EQ(s.history(), before);
  EXPECT_EQ(parse(s.get("/api/history/log?since=-1").body)["entries"], all["entries"]);
  // Restore and revert over the rebuilt log.
  Reply r = s.postTo("/api/history/revert", R"({"baseRev":-1,"ids":[")" + sec + "\"]}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(parse(r.body)["conflicts"].IsNull());
  EXPECT_TRUE(s.project().Sections.empty());
  // Revision 3 lies after the folded volume moves and before the section, so the track must be
  // there at volume 0.4 with no section.
  r = s.postTo("/api/history/restore", R"({"baseRev":-1,"rev":3})");
  ASSERT_EQ(r.status, 200) << r.body;
  Project p = s.project();
  ASSERT_EQ(p.Tracks.size(), 1u);
  // This value comes from the folded entry, so it shows that the replaced line is not needed after
  // a restart.
  EXPECT_EQ(p.Tracks[0].Mix.Volume, 0.4);
  EXPECT_TRUE(p.Sections.empty());
}

// The time zone that shows `t` as 9:05PM.
std::string zoneShowing905PM(commands::Time t) {
  // Minutes into the UTC day, 0 to 1439 for times since 1970.
  int64_t utcMin = std::chrono::duration_cast<std::chrono::minutes>(t.time_since_epoch()).count() % 1440;
  // 9:05PM is minute 1265. For 14:00 UTC (840) the offset is 425. For 23:20 UTC (1400) the
  // difference is -135, and adding 1440 before the second remainder makes it 1305 instead of a
  // negative number.
  int64_t off = ((21 * 60 + 5 - utcMin) % 1440 + 1440) % 1440;
  // Keeps the offset within twelve hours either way: 1305 becomes -135, so 23:20 UTC is shown as
  // 21:05.
  if (off > 720) off -= 1440;
  // POSIX zones give the offset west of UTC.
  char sign = off >= 0 ? '-' : '+';
  int64_t a = off >= 0 ? off : -off;
  // An offset of 425 gives XYZ-7:05 and one of -135 gives XYZ+2:15. The minutes are padded to two
  // digits, the hours are not.
  return fmt::format("XYZ{}{}:{:02}", sign, a / 60, a % 60);
}

// Records the project after every step, then restores to chosen revisions and compares against the
// recorded copies.
TEST(History, RestoreToEachRevision) {
  Song s("history-restore");
  const Project p0 = s.project();
  Watch w(s);
  // The renames made by the Watch have already moved the revision on by an unknown amount, so the
  // present state is stored under the number the server reports, beside revision 0.
  std::map<int64_t, Project> at{{0, p0}, {s.project().Rev, s.project()}};
  // Reading the notice inside the step keeps the socket drained for the silence checks later on.
  auto step = [&](const std::string& type, const std::string& cmd) {
    s.run(type, cmd);
    Project p = s.project();
    at[p.Rev] = p;
    EXPECT_EQ(w.next(), type);
  };
  step("AddTrack", R"({"id":"A","name":"Keys","role":"keys"})");
  step("AddTrack", R"({"id":"B","name":"Bass","role":"bass"})");
  step("AddSection", R"({"id":"s1","name":"Chorus","startTick":0,"endTick":3840})");
  // The base for the case table. The two volume moves are chorus + 1 and + 2, removing the bass is
  // + 3 and adding the vocal track is + 4.
  const int64_t chorus = s.project().Rev;
  step("SetMix", R"({"trackId":"A","volume":0.5})");
  step("SetMix", R"({"trackId":"A","volume":0.4})");  // folds into the one before
  step("RemoveTrack", R"({"trackId":"B"})");
  step("AddTrack", R"({"id":"C","name":"Vox","role":"vocal"})");

  struct Case {
    int64_t rev;
    int64_t state;  // the revision whose project it gives
    std::string label;
  };
  // The folded entry runs from chorus to chorus + 2, so the state at chorus + 1 is no longer held
  // and a restore there lands on chorus. No row ends at that revision, so the label falls back to
  // the bare number.
  const std::vector<Case> cases = {
      {chorus, chorus, ""},           // labelled after the change's sentence
      {chorus + 1, chorus, "revision " + std::to_string(chorus + 1)},  // inside the folded run
      {0, 0, "revision 0"},                                            // older than every row
      {chorus + 3, chorus + 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rev);
    const Project now = s.project();
    Reply r = s.postTo("/api/history/restore", R"({"baseRev":-1,"rev":)" + std::to_string(c.rev) + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    // A restore is a new change on top of the history, not a rewind, so the revision goes up by
    // one.
    EXPECT_EQ(num(parse(r.body)["rev"]), now.Rev + 1);
    EXPECT_EQ(w.next(), "ApplySnapshot");
    // Revisions are evened out on both sides, because the restored project carries a new number.
    EXPECT_EQ(sameBut(s.project(), 0), sameBut(at[c.state], 0));
    Value top = parse(s.history())["items"].Arr()[0];
    EXPECT_EQ(str(top["id"]), str(parse(r.body)["id"]));
    if (!c.label.empty()) EXPECT_EQ(str(top["summary"]), "Restored the project to " + c.label);
    else EXPECT_TRUE(str(top["summary"]).starts_with("Restored the project to just after \u201c")) << str(top["summary"]);
    // Undoing puts the content back, so every case starts from the same project although the
    // revision has risen by two.
    s.run("Undo", "{}");
    EXPECT_EQ(w.next(), "Undo");
    EXPECT_EQ(sameBut(s.project(), 0), sameBut(now, 0));
  }
  // Tracks removed since come back in their old place.
  ASSERT_EQ(at[chorus].Tracks.size(), 2u);
  EXPECT_EQ(at[chorus].Tracks[1].ID, "B");

  // The current revision changes nothing and logs nothing.
  const std::string log = s.log();
  const int64_t now = s.project().Rev;
  Reply r = s.postTo("/api/history/restore", R"({"baseRev":-1,"rev":)" + std::to_string(now) + "}");
  EXPECT_EQ(r.status, 200);
  // The reply has no id, since no change was logged; a client must look at "unchanged" first.
  EXPECT_EQ(r.body, "{\"rev\":" + std::to_string(now) + ",\"unchanged\":true}\n");
  EXPECT_EQ(s.log(), log);
  EXPECT_EQ(w.next(300), "");

  const std::string n = std::to_string(now);
  // One past the current revision is the nearest number that does not exist yet; -1 covers the
  // other end.
  expectRefused(s, w, "/api/history/restore", R"({"baseRev":-1,"rev":)" + std::to_string(now + 1) + "}", 400,
                "invalid command: no revision " + std::to_string(now + 1) + " (the project is at " + n + ")",
                "invalid");
  expectRefused(s, w, "/api/history/restore", R"({"baseRev":-1,"rev":-1})", 400,
                "invalid command: no revision -1 (the project is at " + n + ")", "invalid");
  // Unknown members are refused, even one such as force that the revert route accepts.
  expectRefused(s, w, "/api/history/restore", R"({"baseRev":-1,"rev":1,"force":true})", 400,
                "bad request body: ", "invalid");
  expectRefused(s, w, "/api/history/restore", R"({"baseRev":-1,"rev":"1"})", 400, "bad request body: ",
                "invalid");
  // Revision 1 exists and could be restored, so the old baseRev is what causes this refusal.
  expectRefused(s, w, "/api/history/restore", R"({"baseRev":1,"rev":1})", 409,
                "stale revision: command based on rev 1 but project is at rev " + n, "stale");
  // The stale reply also carries the present revision, so a client can catch up without another
  // request.
  EXPECT_EQ(num(parse(s.postTo("/api/history/restore", R"({"baseRev":1,"rev":1})").body)["currentRev"]), now);

  // The label's clock time is the server's local time: restart in a zone
  // that shows the chorus change at 9:05PM.
  Value row;
  const Value hist = parse(s.history());
  for (const auto& it : hist["items"].Arr())
    if (num(it["rev"]) == chorus) row = it;
  auto t = commands::ParseTime(str(row["at"]));
  ASSERT_TRUE(t);
  // The child takes its time zone from the environment it is started with, so the server must be
  // stopped and started again for the new zone to count.
  s.kill9();
  const char* oldTZ = getenv("TZ");
  // Copied before setenv, which may change or free what the getenv pointer refers to. After that
  // the pointer serves only to tell a set variable from an unset one.
  std::string saved = oldTZ ? oldTZ : "";
  setenv("TZ", zoneShowing905PM(*t).c_str(), 1);
  s.start();
  // The child already has its own copy of the environment, so the test process can go back to its
  // old zone right after the start.
  if (oldTZ) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  r = s.postTo("/api/history/restore", R"({"baseRev":-1,"rev":)" + std::to_string(chorus) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(str(parse(s.history())["items"].Arr()[0]["summary"]),
            "Restored the project to just after \u201cAdded section \"Chorus\"\u201d (9:05PM)");
  EXPECT_EQ(sameBut(s.project(), 0), sameBut(at[chorus], 0));
}

// Shortens the log on disk and checks the boundary: revision 4 can still be restored, 3 can't.
TEST(History, RestoreStopsWhereTheLogBegins) {
  fs::path dir;
  std::string kept;
  {
    Song s("history-short");
    for (int i = 1; i <= 6; ++i) s.run("SetProjectName", R"({"name":"n)" + std::to_string(i) + "\"}");
    // The server is stopped first so that nothing is appended during the rewrite, and so that the
    // shortened log is read afresh at the next start.
    s.kill9();
    // Keep the lines from revision 5 on: the oldest entry starts from 4.
    std::istringstream in(s.log());
    for (std::string l; std::getline(in, l);)
      if (num(parse(l)["rev"]) >= 5) kept += l + "\n";
    // The unnamed stream closes at the end of the statement, so the whole file is written before
    // the server starts.
    std::ofstream(s.dir / "commands.jsonl", std::ios::trunc) << kept;
    s.start();
    // The first kept line is revision 5, which leads on from 4, so 4 is the earliest state the log
    // can give.
    EXPECT_EQ(num(parse(s.history())["oldest"]), 4);
    Watch w(s);
    expectRefused(s, w, "/api/history/restore", R"({"baseRev":-1,"rev":3})", 400,
                  "the history doesn't go back that far (revision 3)", "invalid");
    Reply r = s.postTo("/api/history/restore", R"({"baseRev":-1,"rev":4})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(s.project().Name, "n4");
    // The line that made revision 4 is gone, so there is no sentence to quote and the label uses
    // the number.
    EXPECT_EQ(str(parse(s.history())["items"].Arr()[0]["summary"]), "Restored the project to revision 4");
  }
}

struct Step {
  std::string type, cmd;
  bool revert = false;  // one of the changes reverted
};

struct RevertCase {
  std::string name;
  std::vector<Step> steps;
  bool force = false;
  int status = 200;
  // The expected conflict parts, in reply order. A forced revert succeeds and still lists them, so
  // this can be filled when the status is 200.
  std::vector<std::string> conflicts;
  std::function<void(const Project&)> check;  // the project afterwards
};

// A reply without a conflicts list gives an empty vector, so it matches a case that expects none.
std::vector<std::string> partsOf(const Value& v) {
  std::vector<std::string> out;
  if (v.IsArray())
    for (const auto& c : v.Arr()) out.push_back(str(c["part"]));
  return out;
}

const Step bass{"AddTrack", R"({"id":"B","name":"Bass","role":"bass"})"};
const Step other{"SetProjectName", R"({"name":"Other"})"};  // ends a run of folded edits

// Works on any list whose elements have an ID; here it serves clips, devices and sections.
std::vector<std::string> ids(const auto& list) {
  std::vector<std::string> out;
  for (const auto& x : list) out.push_back(x.ID);
  return out;
}

// Every case runs on its own folder and server, so one case's history can't affect the next.
TEST(History, RevertCases) {
  auto clip = [](std::string id, int start) {
    return Step{"AddClip", R"({"trackId":"B","clip":{"id":")" + id + R"(","start":)" + std::to_string(start) +
                               R"(,"len":960,"origin":"human"}})"};
  };
  // Index -1 appends, so devices end up in the chain in the order of the steps.
  auto device = [](std::string id, std::string kind) {
    return Step{"AddDevice",
                R"({"trackId":"B","device":{"id":")" + id + R"(","kind":")" + kind + R"(","enabled":true},"index":-1})"};
  };
  const std::string tv = R"(track "Bass": volume/pan: volume)";
  const std::vector<RevertCase> cases = {
      {"an added track is removed", {{bass.type, bass.cmd, true}}, false, 200, {},
       [](const Project& p) { EXPECT_TRUE(p.Tracks.empty()); }},
      {"volume back, later pan kept",
       {bass, {"SetMix", R"({"trackId":"B","volume":0.5})", true}, other, {"SetMix", R"({"trackId":"B","pan":0.3})"}},
       false, 200, {},
       [](const Project& p) {
         // 1 is the volume a new track starts with, the value the reverted change had replaced.
         EXPECT_EQ(p.Tracks[0].Mix.Volume, 1);
         EXPECT_EQ(p.Tracks[0].Mix.Pan, 0.3);
       }},
      {"a later volume conflicts",
       {bass, {"SetMix", R"({"trackId":"B","volume":0.5})", true}, other, {"SetMix", R"({"trackId":"B","volume":0.6})"}},
       false, 409, {tv}, [](const Project& p) { EXPECT_EQ(p.Tracks[0].Mix.Volume, 0.6); }},
      {"forced: the volume before the change, same conflicts",
       {bass, {"SetMix", R"({"trackId":"B","volume":0.5})", true}, other, {"SetMix", R"({"trackId":"B","volume":0.6})"}},
       true, 200, {tv}, [](const Project& p) { EXPECT_EQ(p.Tracks[0].Mix.Volume, 1); }},
      {"a deleted clip back in start order",
       {bass, clip("c1", 0), clip("c2", 3840), clip("c3", 7680), {"DeleteClip", R"({"clipId":"c2"})", true},
        clip("c4", 1920)},
       false, 200, {},
       [](const Project& p) { EXPECT_EQ(ids(p.Tracks[0].Clips), (std::vector<std::string>{"c1", "c4", "c2", "c3"})); }},
      {"the tempo map is one value",
       {{"SetTempo", R"({"tick":0,"bpm":100})", true}, other, {"SetTempo", R"({"tick":0,"bpm":110})"}}, false, 409,
       {"tempo"}, nullptr},
      {"two changes undone newest first",
       {bass, {"SetMix", R"({"trackId":"B","volume":0.5})", true}, {"SetTempo", R"({"tick":0,"bpm":100})", true},
        {"SetMix", R"({"trackId":"B","volume":0.6})"}, {"SetTempo", R"({"tick":0,"bpm":110})"}},
       true, 200, {"tempo", tv}, [](const Project& p) { EXPECT_EQ(p.Tracks[0].Mix.Volume, 1); }},
      {"a section's old name at its new place",
       {{"AddSection", R"({"id":"s1","name":"Verse","startTick":0,"endTick":3840})"},
        {"RenameSection", R"({"id":"s1","name":"Intro"})", true},
        {"ResizeSection", R"({"id":"s1","startTick":3840,"endTick":7680})"}},
       false, 200, {},
       [](const Project& p) {
         ASSERT_EQ(p.Sections.size(), 1u);
         EXPECT_EQ(p.Sections[0].Name, "Verse");
         // The name goes back while the later resize stays, because the two changes touched
         // different fields of the section.
         EXPECT_EQ(p.Sections[0].StartTick, 3840);
       }},
      {"a deleted first section back first after the other's rename",
       {{"AddSection", R"({"id":"s1","name":"Verse","startTick":0,"endTick":3840})"},
        {"AddSection", R"({"id":"s2","name":"Chorus","startTick":3840,"endTick":7680})"},
        {"DeleteSection", R"({"id":"s1"})", true}, {"RenameSection", R"({"id":"s2","name":"Hook"})"}},
       false, 200, {},
       [](const Project& p) {
         ASSERT_EQ(p.Sections.size(), 2u);
         EXPECT_EQ(p.Sections[0].Name, "Verse");
         EXPECT_EQ(p.Sections[1].Name, "Hook");
       }},
      {"a removed device back in its place in the chain",
       {bass, device("d1", "eq"), device("d2", "compressor"), device("d3", "delay"),
        {"RemoveDevice", R"({"deviceId":"d1"})", true}, {"SetDevice", R"({"deviceId":"d3","enabled":false})"}},
       false, 200, {},
       [](const Project& p) {
         // The device returns to the front although the chain was shorter when d3 was edited, and
         // that later edit is kept.
         EXPECT_EQ(ids(p.Tracks[0].Chain), (std::vector<std::string>{"d1", "d2", "d3"}));
         EXPECT_FALSE(p.Tracks[0].Chain[2].Enabled);
       }},
      {"an added mix-view position is gone",
       {bass, {"SetMixLayout", R"({"positions":{"B":{"x":0.5,"y":0.2}}})", true}}, false, 200, {},
       [](const Project& p) { EXPECT_TRUE(p.MixLayout.empty()); }},
      {"mix-view positions merge node by node",
       {bass, {"SetMixLayout", R"({"positions":{"master":{"x":0.1,"y":0.2}}})"}, other,
        {"SetMixLayout", R"({"positions":{"B":{"x":0.5,"y":0.2}}})", true}, other,
        {"SetMixLayout", R"({"positions":{"bus":{"x":-0.3,"y":0.4}}})"}},
       false, 200, {},
       [](const Project& p) {
         // Only the node set by the reverted change disappears; the positions set before and after
         // it remain.
         EXPECT_EQ(p.MixLayout, (std::map<std::string, project::MixPos, std::less<>>{
                                    {"bus", {-0.3, 0.4}}, {"master", {0.1, 0.2}}}));
       }},
      {"a moved mix-view position moved again later conflicts",
       {bass, {"SetMixLayout", R"({"positions":{"B":{"x":0.5,"y":0.2}}})"}, other,
        {"SetMixLayout", R"({"positions":{"B":{"x":0.7,"y":0.2}}})", true}, other,
        {"SetMixLayout", R"({"positions":{"B":{"x":0.9,"y":0.2}}})"}},
       false, 409, {"mix view layout: B: x"},
       [](const Project& p) { EXPECT_EQ(p.MixLayout.at("B").X, 0.9); }},
      {"a merged project that fails validation",
       {{"AddSection", R"({"id":"s1","name":"Verse","startTick":0,"endTick":3840})"},
        {"DeleteSection", R"({"id":"s1"})", true},
        {"AddSection", R"({"id":"s3","name":"Intro","startTick":0,"endTick":3840})"}},
       false, 400, {}, [](const Project& p) { EXPECT_EQ(ids(p.Sections), std::vector<std::string>{"s3"}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Song s("history-revert");
    Watch w(s);
    std::vector<std::string> chosen;
    for (const auto& st : c.steps) {
      std::string id = s.run(st.type, st.cmd);
      EXPECT_EQ(w.next(), st.type);
      // The ids are collected oldest first, while the history lists newest first.
      if (st.revert) chosen.push_back(id);
    }
    std::string body = R"({"baseRev":-1,"ids":[)";
    // Two ids give "ids":["a","b"]; the comma goes before each id but the first.
    for (size_t i = 0; i < chosen.size(); ++i) body += (i ? ",\"" : "\"") + chosen[i] + "\"";
    body += std::string("]") + (c.force ? R"(,"force":true})" : "}");
    const std::string hist = s.history(), log = s.log();
    Reply r = s.postTo("/api/history/revert", body);
    EXPECT_EQ(r.status, c.status) << r.body;
    Value v = parse(r.body);
    // Checked for every status. With two reverted changes the newer one, the tempo, is undone
    // first, so its conflict is listed before the volume's.
    EXPECT_EQ(partsOf(v["conflicts"]), c.conflicts) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(w.next(), "ApplySnapshot");
      if (c.conflicts.empty()) EXPECT_TRUE(v["conflicts"].IsNull()) << r.body;
      // One undoable change, its sentence made from the reverted ones.
      Value items = parse(s.history())["items"];
      std::vector<std::string> sentences;
      for (const auto& it : items.Arr())
        for (const auto& id : chosen)
          if (str(it["id"]) == id) sentences.push_back(str(it["summary"]));
      // A later edit that folded into a chosen change would take over its row and the id would not
      // be found. This is why the steps put an unrelated change between two edits of the same
      // kind.
      ASSERT_EQ(sentences.size(), chosen.size());
      // The sentences are newest first, so back() is the oldest: two changes give "2 changes (",
      // the older sentence, and the ellipsis.
      std::string label = sentences.size() == 1
                              ? sentences[0]
                              : std::to_string(sentences.size()) + " changes (" + sentences.back() + ", \u2026)";
      EXPECT_EQ(str(items.Arr()[0]["summary"]), "Reverted: " + label);
    } else {
      if (c.status == 409) {
        EXPECT_EQ(str(v["error"]), "later changes edited the same things");
        EXPECT_EQ(str(v["kind"]), "conflict");
      } else {
        // Here no later change edited the same thing, yet bringing s1 back puts it on ticks 0 to
        // 3840, where s3 now lies, and the merged project is refused as invalid.
        EXPECT_EQ(str(v["kind"]), "invalid");
      }
      EXPECT_EQ(s.history(), hist);
      EXPECT_EQ(s.log(), log);
      EXPECT_EQ(w.next(300), "");
    }
    // Runs before the undo below, so it sees the merged project, or the unchanged one after a
    // refusal.
    if (c.check) c.check(s.project());
    if (c.status == 200) {
      s.run("Undo", "{}");
      // Row 0 is the undo itself and row 1 the revert it took back, which shows that a revert of
      // several changes is undone in one go.
      EXPECT_EQ(parse(s.history())["items"].Arr()[1]["undone"], Value(true));
    }
  }
}

TEST(History, RevertRefusals) {
  Song s("history-revert-refusals");
  Watch w(s);
  const std::string track = s.run("AddTrack", R"({"id":"B","name":"Bass","role":"bass"})");
  const std::string undo = s.run("Undo", "{}");
  s.run("Redo", "{}");
  // Drops the notices of the three commands above; otherwise the first refusal check would read
  // one of them and take it for its own.
  w.next();
  w.next();
  w.next();
  const std::string n = std::to_string(s.project().Rev);
  const std::string path = "/api/history/revert";
  // This refusal has no kind, and an absent list of ids is treated like an empty one.
  expectRefused(s, w, path, R"({"baseRev":-1,"ids":[]})", 400, "nothing to revert", "");
  expectRefused(s, w, path, R"({"baseRev":-1})", 400, "nothing to revert", "");
  expectRefused(s, w, path, R"({"baseRev":-1,"ids":["nope"]})", 404, "not found: history entry \"nope\"",
                "not_found");
  // The undo has a row and an id like other changes, so it is found and then refused by its type,
  // not reported as missing.
  expectRefused(s, w, path, R"({"baseRev":-1,"ids":[")" + undo + "\"]}", 400,
                "invalid command: undo/redo entries can't be reverted; revert the change itself", "invalid");
  // From here on the id is a valid one, so the refusal comes from the rest of the body: an extra
  // member, a string in place of the list, an old baseRev.
  expectRefused(s, w, path, R"({"baseRev":-1,"ids":[")" + track + "\"],\"extra\":1}", 400, "bad request body: ",
                "invalid");
  expectRefused(s, w, path, R"({"baseRev":-1,"ids":")" + track + "\"}", 400, "bad request body: ", "invalid");
  expectRefused(s, w, path, R"({"baseRev":1,"ids":[")" + track + "\"]}", 409,
                "stale revision: command based on rev 1 but project is at rev " + n, "stale");
  // Compares the whole reply, which the helper can't do: an absent kind and an empty one look the
  // same to it.
  EXPECT_EQ(parse(s.postTo(path, R"({"ids":[]})").body), parse(R"({"error":"nothing to revert"})"));
}

}  // namespace
}  // namespace marbulon::servercmd
