/*
 * Starts the real server on its demo projects and compares what it serves and what it leaves on
 * disk with the same fixtures built in the test process. Each test makes a temporary folder, reads
 * the address from the child's log, talks to it over HTTP and ends it with SIGTERM, expecting exit
 * status 0. Files that shutdown may still touch are read after that exit. The folder demo must be
 * written once and then only opened, the run script must serve the showcase as a workspace, and
 * the in-memory project must leave its folders untouched.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "cmd/server/child_testkit.h"
#include "cmd/server/demo.h"
#include "internal/fixture/fixture.h"
#include "internal/project/codec.h"
#include "internal/server/testclient.h"
#include "internal/store/testfiles.h"

namespace marbulon::servercmd {
namespace {

namespace fs = std::filesystem;
using server::testing::request;
using testing::Child;
using testing::projectOf;
using testing::tempFolder;

std::string slurp(const fs::path& p) { return store::testing::readAll(p.string()); }

// The project of a GET /api/project reply, read back strictly.
project::Project served(const std::string& addr) {
  // Stricter than projectOf: the status and both marks around the project are checked before
  // anything is cut out. On failure it returns an empty project, so the caller's own checks fail
  // instead of the test crashing.
  auto rep = request(addr, "GET", "/api/project");
  EXPECT_EQ(rep.status, 200) << rep.body.substr(0, 200);
  const std::string open = R"({"project":)";
  const size_t end = rep.body.find(R"(,"timing":)");
  // Without the opening text the offset could lie past the end of a short body and substr would
  // throw; without the timing mark the length would be meaningless.
  if (!rep.body.starts_with(open) || end == std::string::npos) {
    ADD_FAILURE() << rep.body.substr(0, 200);
    return {};
  }
  auto p = project::Decode(std::string_view(rep.body).substr(open.size(), end - open.size()));
  EXPECT_TRUE(p.has_value()) << p.error().message();
  return p ? *p : project::Project{};
}

// Sends no id, so the server has to make one. The name is pasted in unescaped and must not hold
// quotes or backslashes.
std::string addTrack(const std::string& name) {
  return R"({"baseRev":-1,"type":"AddTrack","cmd":{"name":")" + name + R"(","role":"lead"}})";
}

// Every file below a folder with its bytes.
std::map<std::string, std::string> contents(const fs::path& root) {
  std::map<std::string, std::string> out;
  // The iterator below throws on a folder that does not exist; an empty map stands for it instead.
  if (!fs::exists(root)) return out;
  // Folders are entered too, under a fixed marker, so even a new empty folder makes two snapshots
  // differ.
  for (const auto& e : fs::recursive_directory_iterator(root))
    out[fs::relative(e.path(), root).string()] = e.is_regular_file() ? slurp(e.path()) : "<dir>";
  return out;
}

TEST(Fixture, WritesTheDemoOnceAndOpensItAsAFolder) {
  const fs::path base = tempFolder("fixture");
  // "Missing" is deliberately not made, so the loop covers both a folder the server must create
  // and one that is merely empty.
  fs::create_directories(base / "Empty");
  const std::string demoBytes = *project::Encode(fixture::DMinor().first);
  for (const char* name : {"Missing", "Empty"}) {
    SCOPED_TRACE(name);
    const fs::path dir = base / name;
    std::string afterChange;
    {
      Child c({"-fixture", dir.string(), "-addr", "127.0.0.1:0"});
      const std::string addr = c.addr();
      ASSERT_FALSE(addr.empty()) << c.log;
      EXPECT_EQ(c.log.find("demo projects"), std::string::npos) << c.log;
      // Written through the store, byte for byte the demo.
      EXPECT_EQ(slurp(dir / "project.json"), demoBytes);
      EXPECT_TRUE(fs::is_directory(dir / "assets"));
      const project::Project p = served(addr);
      EXPECT_EQ(p.Name, "D Minor Demo");
      EXPECT_EQ(p.Rev, 412);
      EXPECT_TRUE(p == fixture::DMinor().first);
      auto rep = request(addr, "POST", "/api/commands", addTrack("Extra"));
      ASSERT_EQ(rep.status, 200) << rep.body;
      // The change must already be in the log when the 200 arrives, not just after shutdown.
      EXPECT_NE(slurp(dir / "commands.jsonl").find("\"Extra\""), std::string::npos);
      kill(c.pid, SIGTERM);
      EXPECT_EQ(c.wait(60000), 0) << c.log;
      // Read once the server has exited, so the bytes are final and can be held against the later
      // starts.
      afterChange = slurp(dir / "project.json");
    }
    // Started again, alone or beside -dir: the folder is opened, not rewritten.
    const fs::path other = base / (std::string(name) + "-dir");
    // The second round adds -dir with a folder that does not exist: -fixture must win, and the
    // other folder must not even be created.
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"-dir", other.string()}}) {
      std::vector<std::string> args = {"-fixture", dir.string(), "-addr", "127.0.0.1:0"};
      args.insert(args.end(), extra.begin(), extra.end());
      Child c(args);
      const std::string addr = c.addr();
      ASSERT_FALSE(addr.empty()) << c.log;
      const project::Project p = served(addr);
      // The demo's 412 plus the one AddTrack. Neither round posts a command, so both see the same
      // revision and the same file.
      EXPECT_EQ(p.Rev, 413);
      EXPECT_EQ(p.Tracks.back().Name, "Extra");
      EXPECT_EQ(slurp(dir / "project.json"), afterChange);
      EXPECT_FALSE(fs::exists(other));
    }
  }
  // A folder that cannot be made ends start-up.
  std::ofstream(base / "plain-file") << "x";
  // A path below a regular file cannot be created, whatever the user's rights.
  Child bad({"-fixture", (base / "plain-file" / "Demo").string(), "-addr", "127.0.0.1:0"});
  EXPECT_EQ(bad.wait(60000), 1);
  // wait() has drained standard error into the log by now. Searching backwards from position 0 can
  // match only at the very start, so the error must be the first thing logged.
  EXPECT_EQ(bad.log.rfind("server: ", 0), 0u) << bad.log;
  EXPECT_EQ(bad.log.find("Marbulon on"), std::string::npos);
  fs::remove_all(base);
}

TEST(Run, ServesTheShowcaseToAFirstVisit) {
  // scripts/run.sh as `make run` starts it, on a port of its own and with
  // the scratch folder in this test's temporary folder.
  const fs::path tmp = tempFolder("run");
  // tempFolder only clears the path, and TMPDIR has to name a folder that exists.
  fs::create_directories(tmp);
  const char* had = getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer getenv returned; afterwards `had` only tells
  // whether the variable was set.
  const std::string oldTmp = had ? had : "";
  setenv("MARBULON_RUN_ADDR", "127.0.0.1:0", 1);
  setenv("TMPDIR", tmp.c_str(), 1);
  // A value from the outer environment would otherwise reach the script.
  unsetenv("MARBULON_RUN_DIR");
  // The child gets its copy of the environment at the fork, so the variables are set before this
  // line and can be put back right after it. SIGTERM later goes to this pid, which is the server's
  // because the script execs it.
  Child c({MARBULON_BUILD_DIR}, MARBULON_RUN_SH);
  unsetenv("MARBULON_RUN_ADDR");
  if (had) setenv("TMPDIR", oldTmp.c_str(), 1);
  else unsetenv("TMPDIR");
  const std::string addr = c.addr();
  ASSERT_FALSE(addr.empty()) << c.log;
  EXPECT_NE(request(addr, "GET", "/api/config").body.find(R"("storage":"browser","workspaces":true)"),
            std::string::npos);

  auto opened = request(addr, "POST", "/api/workspaces", R"({"demo":true})");
  ASSERT_EQ(opened.status, 200) << opened.body.substr(0, 200);
  // {"id":"...","project":{...}}
  const std::string head = R"({"id":")";
  ASSERT_TRUE(opened.body.starts_with(head)) << opened.body.substr(0, 80);
  const std::string id = opened.body.substr(head.size(), 32);
  const std::string projectKey = R"(","project":)";
  // Finding the key exactly here also proves that the id is 32 characters long.
  ASSERT_EQ(opened.body.substr(head.size() + 32, projectKey.size()), projectKey);
  const size_t from = head.size() + 32 + projectKey.size();
  // The project starts at 7 + 32 + 12 = 51 and stops before the last brace, which closes the outer
  // object.
  auto p = project::Decode(std::string_view(opened.body).substr(from, opened.body.rfind('}') - from));
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->Name, "Marbulon Demo");
  EXPECT_EQ(p->Tracks.size(), 9u);
  EXPECT_TRUE(*p == fixture::Showcase());
  // Kept in the server's own scratch folder, under the temporary folder.
  bool kept = false;
  // The folder between the root and the workspace has a name the test does not know, so each one
  // is tried.
  for (const auto& e : fs::directory_iterator(tmp / "marbulon-workspaces"))
    kept = kept || fs::is_directory(e.path() / id / "assets");
  EXPECT_TRUE(kept);

  // The header picks the workspace; the project read back must equal the one handed out when it
  // was opened.
  auto back = request(addr, "GET", "/api/project", "", {"X-Marbulon-Workspace: " + id});
  ASSERT_EQ(back.status, 200);
  EXPECT_TRUE(projectOf(back.body) == *p);
  kill(c.pid, SIGTERM);
  EXPECT_EQ(c.wait(60000), 0) << c.log;
  fs::remove_all(tmp);
}

TEST(Synthetic, ServedFromMemoryWritingNothing) {
  const fs::path base = tempFolder("synthetic");
  const fs::path dir = base / "Song", fix = base / "Fixture";
  fs::create_directories(dir);
  std::ofstream(dir / "keep.txt") << "mine";
  // Holds Song and its keep.txt but no Fixture, so creating that folder would show as a difference
  // too.
  const auto before = contents(base);
  {
    // A provider that does not exist is not looked at: chat is off.
    Child c({"-synthetic", "-fixture", fix.string(), "-dir", dir.string(), "-provider", "acme", "-addr", "127.0.0.1:0"});
    const std::string addr = c.addr();
    ASSERT_FALSE(addr.empty()) << c.log;
    project::Project p = served(addr);
    ASSERT_EQ(p.Tracks.size(), 12u);
    size_t notes = 0;
    for (const auto& t : p.Tracks)
      for (const auto& cl : t.Clips) notes += cl.Notes.size();
    EXPECT_EQ(notes, 10000u);
    EXPECT_TRUE(p == fixture::Synthetic(12, 10000));
    EXPECT_NE(request(addr, "GET", "/api/project").body.find(R"("chatEnabled":false)"), std::string::npos);
    // Commands apply, with ids of their own time, not the demo's.
    auto rep = request(addr, "POST", "/api/commands", addTrack("Extra"));
    ASSERT_EQ(rep.status, 200) << rep.body;
    p = served(addr);
    ASSERT_EQ(p.Tracks.size(), 13u);
    EXPECT_EQ(p.Tracks.back().Name, "Extra");
    EXPECT_EQ(p.Tracks.back().ID.size(), 26u);
    EXPECT_FALSE(p.Tracks.back().ID.starts_with("01KACPJD00")) << p.Tracks.back().ID;
    kill(c.pid, SIGTERM);
    EXPECT_EQ(c.wait(60000), 0) << c.log;
  }
  // Compared after the server has ended, so a write made during shutdown would be noticed as well.
  EXPECT_EQ(contents(base), before);
  const Synthetic s = openSynthetic("/tmp/x");
  EXPECT_EQ(s.exportRoot, "/tmp/x/marbulon-exports");
  EXPECT_EQ(s.assetsDir, "/tmp/x/marbulon-synthetic-assets");
  fs::remove_all(base);
}

}  // namespace
}  // namespace marbulon::servercmd
