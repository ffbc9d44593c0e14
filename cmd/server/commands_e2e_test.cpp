// The command kinds through the running marbulon-server: each posted to
// /api/commands answers with its logged body (ids and seeds filled) and
// tells /ws what changed; a kill -9 during a burst of whole-song edits
// loses no acknowledged change, Undo after the restart takes back the last
// one, and every file the server wrote parses in Node.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "cmd/server/child_testkit.h"
#include "internal/commands/entry.h"
#include "internal/commands/snapshot.h"
#include "internal/project/codec.h"

namespace marbulon::servercmd {
namespace {

namespace fs = std::filesystem;
using server::testing::request;
using testing::Child;
using testing::post;
using testing::projectOf;
using testing::slurp;
using testing::tempFolder;
using project::Project;

// Node's JSON.parse over project.json and every line of the change log.
void parsesInNode(const fs::path& dir) {
  // The script goes beside the song folder, not into it, so the server's folder holds nothing of
  // the test's and the caller's remove_all of the parent takes it along.
  const fs::path script = dir.parent_path() / "parse.js";
  // The stream is a temporary that closes at the end of this statement, so the script is complete
  // on disk before node starts. Splitting on newlines leaves an empty piece after the last one,
  // which is skipped; a log without a single entry exits with 3, so an empty log does not pass as
  // a readable one.
  std::ofstream(script) << R"(const fs = require('fs');
const dir = process.argv[2];
JSON.parse(fs.readFileSync(dir + '/project.json', 'utf8'));
let n = 0;
for (const line of fs.readFileSync(dir + '/commands.jsonl', 'utf8').split('\n')) {
  if (line === '') continue;
  JSON.parse(line);
  n++;
}
if (n === 0) process.exit(3);
)";
  const std::string cmd = "timeout 60 node " + script.string() + " " + dir.string();
  // A JSON.parse that throws, the exit with 3 and a run cut off by timeout all give a nonzero
  // status.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// One command to post with what its two echoes must show. Empty `regions` leaves the message's
// regions unchecked, while "[]" is a real expectation: the command must report no region at all.
struct Row {
  std::string type, cmd;
  std::vector<std::string> reply;  // parts the logged body must hold
  std::string regions;             // the "changed" message's regions
};

// Runs one server through a fixed sequence of commands, so each row depends on the state the rows
// before it left behind.
TEST(CommandKinds, EachKindThroughTheServer) {
  // tempFolder removes the folder but does not make it, so the server starts on a path that does
  // not exist yet.
  fs::path dir = tempFolder("kinds-e2e") / "Song";
  Child c({"-dir", dir.string(), "-addr", "127.0.0.1:0"});
  const std::string addr = c.addr();
  ASSERT_FALSE(addr.empty()) << c.log;
  server::testing::WS ws;
  ASSERT_EQ(ws.Open(addr, "/ws").status, 101);
  // The session joins the hub shortly after the upgrade: wait for the first notice.
  bool joined = false;
  // Each round posts a harmless rename and waits up to 200 ms for its notice, so joining gets
  // about ten seconds at most. A command posted before the session is in the hub would have no
  // message for `run` to read.
  for (int i = 0; i < 50 && !joined; ++i) {
    ASSERT_EQ(request(addr, "POST", "/api/commands", post("SetProjectName", R"({"name":"Song"})")).status, 200);
    joined = ws.Text(200).has_value();
  }
  ASSERT_TRUE(joined);
  // The ids are given here so that the later rows can name them. Regions are left empty and so
  // unchecked, but the reply and the message must still name the command.
  const std::vector<Row> setup = {
      {"AddTrack", R"({"id":"A","name":"Keys","role":"keys"})", {}, ""},
      {"AddTrack", R"({"id":"B","name":"Bass","role":"bass"})", {}, ""},
      {"AddTrack", R"({"id":"V","name":"Vox","role":"vocal"})", {}, ""},
      {"AddTrack", R"({"id":"S","name":"Synth","role":"lead"})", {}, ""},
      {"AddClip", R"({"trackId":"A","clip":{"id":"a1","start":0,"len":3840,"origin":"human"}})", {}, ""},
      {"AddClip", R"({"trackId":"B","clip":{"id":"b1","start":3840,"len":960,"origin":"human"}})", {}, ""},
      {"AddClip", R"({"trackId":"S","clip":{"id":"s1c","start":0,"len":960,"origin":"human"}})", {}, ""},
      {"AddSection", R"({"id":"s1","name":"Verse","startTick":0,"endTick":7680})", {}, ""},
  };
  // The open end of a region that runs to the end of the song: the largest int64 tick. InsertTime
  // at 3840 thus expects [{"startTick":3840,"endTick":9223372036854775807}], closed by the "]"
  // each row adds.
  const std::string song = R"(,"endTick":9223372036854775807})";
  // Order matters: b1 is deleted before the time edits, and dl comes in through `more`, is moved,
  // switched off and automated, then removed. Expected regions cover old and new places: MoveRange
  // of 0 to 960 by 7680 reports 0 to 960 and 7680 to 8640, and stretching s1c by 2 reports 0 to
  // 960 and 0 to 1920. Ids and seeds the server makes up are matched by the text just before them.
  // A device added without a trackId reports a region without one.
  const std::vector<Row> rows = {
      {"ImportMIDI",
       R"({"tracks":[{"name":"Piano","role":"keys","instrument":{"program":0},"start":0,"len":3840,"notes":[{"tick":0,"dur":480,"pitch":60,"vel":90}]}]})",
       {R"({"tracks":[{"trackId":")", R"(","clipId":")"},
       R"([{"trackId":")"},
      {"ImportAudio", R"({"asset":{"path":"take.wav"},"trackId":"V","start":0,"len":3840})",
       {R"({"asset":{"id":")", R"(,"clipId":")"},
       R"([{"trackId":"V","startTick":0,"endTick":3840}])"},
      {"ClearRange", R"({"trackIds":["A"],"start":960,"end":1920})", {R"(,"seed":")"},
       R"([{"trackId":"A","startTick":960,"endTick":1920}])"},
      {"MoveRange", R"({"trackIds":["A"],"start":0,"end":960,"delta":7680})", {R"(,"seed":")"},
       R"([{"trackId":"A","startTick":0,"endTick":960},{"trackId":"A","startTick":7680,"endTick":8640}])"},
      {"PasteClips",
       R"({"at":11520,"len":960,"tracks":[{"trackId":"B","clips":[{"id":"p","start":0,"len":960,"origin":"human"}]}]})",
       {R"(,"seed":")"}, R"([{"trackId":"B","startTick":11520,"endTick":12480}])"},
      {"DeleteClips", R"({"clipIds":["b1"]})", {R"({"clipIds":["b1"]})"},
       R"([{"trackId":"B","startTick":3840,"endTick":4800}])"},
      {"InsertTime", R"({"at":3840,"bars":1})", {R"(,"seed":")"}, R"([{"startTick":3840)" + song + "]"},
      {"DeleteTime", R"({"startTick":3840,"endTick":7680})", {R"(,"seed":")"}, R"([{"startTick":3840)" + song + "]"},
      {"DuplicateSection", R"({"sectionId":"s1"})", {R"(,"newId":")", R"(,"seed":")"},
       R"([{"startTick":0)" + song + "]"},
      {"SetSectionColor", R"({"id":"s1","color":" #AABBCC"})", {R"({"id":"s1","color":"#aabbcc"})"}, "[]"},
      {"AddDevice", R"({"trackId":"A","device":{"kind":"eq","enabled":true},"index":-1,"more":[{"id":"dl","kind":"delay","enabled":true}]})",
       {R"({"trackId":"A","device":{"id":")"}, R"([{"trackId":"A","startTick":0)" + song + "]"},
      {"AddDevice", R"({"device":{"id":"pl","kind":"plugin","enabled":true,"plugin":{"format":"vst3","path":"/p/w.vst3","id":"w","name":"Warm"}},"index":0})",
       {}, R"([{"startTick":0)" + song + "]"},
      {"MoveDevice", R"({"deviceId":"dl","index":0})", {}, R"([{"trackId":"A","startTick":0)" + song + "]"},
      {"SetDevice", R"({"deviceId":"dl","enabled":false})", {R"({"deviceId":"dl","enabled":false})"},
       R"([{"trackId":"A","startTick":0)" + song + "]"},
      {"SetPluginState", R"({"deviceId":"pl","state":"AAEC"})", {}, R"([{"startTick":0)" + song + "]"},
      {"SetAutomation", R"({"trackId":"A","lane":{"target":"dl:on","points":[{"tick":0,"value":1}]}})",
       {R"({"trackId":"A","lane":{"id":")"}, R"([{"trackId":"A","startTick":0)" + song + "]"},
      {"RemoveDevice", R"({"deviceId":"dl"})", {}, R"([{"trackId":"A","startTick":0)" + song + "]"},
      {"StretchClips", R"({"clipIds":["s1c"],"factor":2})", {R"({"clipIds":["s1c"],"factor":2})"},
       R"([{"trackId":"S","startTick":0,"endTick":960},{"trackId":"S","startTick":0,"endTick":1920}])"},
      {"StageVariants",
       R"({"slot":{"trackId":"S","startTick":7680,"endTick":8640},"variants":[{"id":"v1","label":"x","notes":[],"provenance":{"generator":"arp","version":"1"}},{"label":"y","notes":[],"provenance":{"generator":"arp","version":"1"}}]})",
       {R"(,"pendingClipId":")", R"({"id":")"}, R"([{"trackId":"S","startTick":7680,"endTick":8640}])"},
      {"DiscardVariants", R"({"slot":{"trackId":"S","startTick":7680,"endTick":8640},"variantIds":["v1"]})", {},
       R"([{"trackId":"S","startTick":7680,"endTick":8640}])"},
  };
  // A failed ASSERT leaves this lambda, not the test, so the rows after it still run. The reply is
  // checked before the socket is read, so a refused command does not wait for a message.
  auto run = [&](const Row& row) {
    SCOPED_TRACE(row.type + " " + row.cmd);
    auto rep = request(addr, "POST", "/api/commands", post(row.type, row.cmd));
    ASSERT_EQ(rep.status, 200) << rep.body;
    EXPECT_NE(rep.body.find(R"(,"type":")" + row.type + R"(","cmd":)"), std::string::npos) << rep.body;
    for (const auto& part : row.reply) EXPECT_NE(rep.body.find(part), std::string::npos) << part << " in " << rep.body;
    // One message is read per command, which keeps replies and messages in step; an extra message
    // from one row would be taken for the next row's.
    auto msg = ws.Text();
    ASSERT_TRUE(msg.has_value());
    EXPECT_NE(msg->find(R"("command":")" + row.type + "\""), std::string::npos) << *msg;
    // The text is matched from the start of the array, so a row may give a mere beginning, as
    // ImportMIDI does because its trackId is made by the server.
    if (!row.regions.empty()) {
      EXPECT_NE(msg->find(R"("regions":)" + row.regions), std::string::npos) << *msg;
    }
  };
  for (const auto& row : setup) run(row);
  for (const auto& row : rows) run(row);
  // The variant still staged is kept.
  auto proj = projectOf(request(addr, "GET", "/api/project").body);
  // StageVariants gave v1 an id and left the second variant without one. With v1 discarded, the
  // survivor's id is known to the server alone and has to be read from the project before it can
  // be committed.
  std::string left;
  for (const auto& t : proj.Tracks)
    for (const auto& cl : t.Clips)
      if (!cl.Variants.empty()) left = cl.Variants[0].ID;
  ASSERT_FALSE(left.empty());
  run({"CommitVariant", R"({"slot":{"trackId":"S","startTick":7680,"endTick":8640},"variantId":")" + left + "\"}",
       {}, R"([{"trackId":"S","startTick":7680,"endTick":8640}])"});
  parsesInNode(dir);
  fs::remove_all(dir.parent_path());
}

// Kills the server in the middle of a burst, starts a second one on the same folder and compares
// what it serves with the acknowledged revisions and with the log.
TEST(CommandKinds, KillDuringTimeEditsKeepsAcknowledgedChanges) {
  fs::path dir = tempFolder("kinds-kill9") / "Song";
  // Both outlive the inner block, which ends the first child before the second opens the folder.
  int64_t maxRev = 0;
  int acked = 0;
  {
    Child c({"-dir", dir.string(), "-addr", "127.0.0.1:0"});
    const std::string addr = c.addr();
    ASSERT_FALSE(addr.empty()) << c.log;
    ASSERT_EQ(request(addr, "POST", "/api/commands", post("AddTrack", R"({"id":"A","name":"Keys","role":"keys"})")).status, 200);
    // The clip spans 1920 to 5760, so deleting 0 to 3840 cuts through it rather than removing or
    // shifting it whole.
    ASSERT_EQ(request(addr, "POST", "/api/commands",
                      post("AddClip", R"({"trackId":"A","clip":{"id":"a1","start":1920,"len":3840,"origin":"human"}})"))
                  .status,
              200);
    ASSERT_EQ(request(addr, "POST", "/api/commands",
                      post("AddSection", R"({"id":"s1","name":"Verse","startTick":0,"endTick":3840})"))
                  .status,
              200);
    const std::vector<std::pair<std::string, std::string>> edits = {
        {"InsertTime", R"({"at":0,"bars":1})"},
        {"DuplicateSection", R"({"sectionId":"s1"})"},
        {"DeleteTime", R"({"startTick":0,"endTick":3840})"},
    };
    // Three clients post until eight commands have been answered 200; other answers are not
    // counted and the client goes on to its next edit.
    testing::BurstThenKill(
        c, addr, 3, 8,
        [&](int t, int i) {
          // Clients start at different edits and then rotate: client 1 posts DuplicateSection,
          // DeleteTime, InsertTime and so on, so different kinds are in flight together.
          const auto& [type, cmd] = edits[(t + i) % edits.size()];
          return post(type, cmd);
        },
        [&](int64_t rev, int, int) {
          // Plain variables are enough, since BurstThenKill calls this under its lock and joins
          // the threads before it returns. Answers can arrive out of revision order, hence the
          // maximum and not the last one.
          ++acked;
          maxRev = std::max(maxRev, rev);
        });
  }
  // BurstThenKill also gives up after a minute, so a burst that hardly got going must fail here
  // instead of passing on next to no changes.
  ASSERT_GT(acked, 3);
  Child again({"-dir", dir.string(), "-addr", "127.0.0.1:0"});
  const std::string addr = again.addr();
  ASSERT_FALSE(addr.empty()) << again.log;
  Project before = projectOf(request(addr, "GET", "/api/project").body);
  // An acknowledged change that was lost would show as a lower revision. Each client waits for its
  // answer before posting again, so three clients leave at most three unanswered: with maxRev 20,
  // anything from 20 to 23 is right.
  EXPECT_GE(before.Rev, maxRev);
  EXPECT_LE(before.Rev, maxRev + 3);  // only changes logged but not yet answered
  // Undo takes back the last logged change: the project is that entry's
  // before snapshot written over what the restart found.
  std::string log = slurp(dir / "commands.jsonl");
  ASSERT_FALSE(log.empty());
  // Dropping the final newline makes rfind stop at the one before the last entry; with a single
  // entry it finds none, and npos + 1 wraps to 0, the start of the log. The log was read before
  // Undo is posted, so this is the entry Undo has to take back.
  log.pop_back();
  auto last = commands::UnmarshalEntry(log.substr(log.rfind('\n') + 1));
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->Rev, before.Rev);
  auto rep = request(addr, "POST", "/api/commands", post("Undo", "{}"));
  ASSERT_EQ(rep.status, 200) << rep.body;
  Project undone = projectOf(request(addr, "GET", "/api/project").body);
  // Builds the expected project from the restarted server's own state, so anything outside the
  // entry's snapshot must come through Undo unchanged.
  commands::restore(before, *last->Before);
  // The revision is taken from the reply, which leaves it out of the comparison of the encoded
  // projects below.
  before.Rev = undone.Rev;
  EXPECT_EQ(*project::Encode(undone), *project::Encode(before));
  parsesInNode(dir);
  fs::remove_all(dir.parent_path());
}

}  // namespace
}  // namespace marbulon::servercmd
