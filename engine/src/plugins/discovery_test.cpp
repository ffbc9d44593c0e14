#include "engine/src/plugins/discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace marbulon::engine {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary one, removed at the end.
struct Tree {
  fs::path root;
  Tree() {
    char tmpl[] = "/tmp/mbe-vst3-XXXXXX";
    root = mkdtemp(tmpl);
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string dir(const std::string& rel) {
    fs::create_directories(root / rel);
    return (root / rel).string();
  }
  std::string file(const std::string& rel, const std::string& text = "", bool exec = false) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
    if (exec) chmod((root / rel).c_str(), 0755);
    return (root / rel).string();
  }
  std::string p(const std::string& rel) const { return (root / rel).string(); }
};

// MARBULON_VST3_PATH for one test.
struct Env {
  explicit Env(const char* v) {
    if (v) setenv("MARBULON_VST3_PATH", v, 1);
    else unsetenv("MARBULON_VST3_PATH");
  }
  ~Env() { unsetenv("MARBULON_VST3_PATH"); }
};

TEST(Vst3Paths, StandardFoldersAndTheVariable) {
  {
    Env e(nullptr);
    auto p = vst3_search_paths();
    ASSERT_GE(p.size(), 2u);
    EXPECT_EQ(p[0], "/usr/lib/vst3");
    EXPECT_EQ(p[1], "/usr/local/lib/vst3");
    if (const char* home = getenv("HOME")) {
      EXPECT_EQ(p.at(2), std::string(home) + "/.vst3");
    }
  }
  struct Case {
    const char* value;
    std::vector<std::string> paths;
  } cases[] = {{"", {""}}, {"/a:/b", {"/a", "/b"}}, {"/a::/b:", {"/a", "", "/b", ""}}};
  for (auto& c : cases) {
    Env e(c.value);
    EXPECT_EQ(vst3_search_paths(), c.paths) << c.value;
  }
  Env bad("/a\xff");  // not UTF-8: as if unset
  EXPECT_EQ(vst3_search_paths()[0], "/usr/lib/vst3");
}

TEST(Vst3Bundles, DepthExtensionsDuplicatesAndOrder) {
  Tree t;
  Env e(t.p("std").c_str());
  t.dir("std/One.vst3/Contents");        // a folder bundle, not descended
  t.file("std/One.vst3/Contents/In.vst3");
  t.file("std/a/b/c/Deep.vst3");         // three levels below the root: found
  t.file("std/a/b/c/d/Deeper.vst3");     // four: not
  t.dir("std/Upper.VST3");               // not a bundle, descended
  t.file("std/Upper.VST3/Inner.vst3");
  t.file("std/.vst3");                   // a name without an extension
  t.file("std/x/In.vst3");
  t.file("std/x y.vst3");
  t.file("std/notes.txt");
  auto got = list_bundles({t.p("std/x"), t.p("gone")});  // inside a standard folder: each once
  EXPECT_EQ(got, (std::vector<std::string>{t.p("std/One.vst3"), t.p("std/Upper.VST3/Inner.vst3"),
                                           t.p("std/a/b/c/Deep.vst3"), t.p("std/x/In.vst3"),
                                           t.p("std/x y.vst3")}));
}

const char* kChild = R"sh(#!/bin/sh
# A stand-in for `marbulon-engine vst3 scan BUNDLE`, steered by the name.
echo "$3" >> "$(dirname "$0")/runs"
case "$(basename "$3")" in
  empty.vst3) echo "[]" ;;
  two.vst3) printf '[{"name":"Two","id":"AB","format":"vst3","instrument":true,"path":"%s"},3]' "$3" ;;
  badutf.vst3) printf '[\377]' ;;
  silent.vst3) ;;
  exit1.vst3) echo "oops" >&2; exit 1 ;;
  signal.vst3) kill -9 $$ ;;
  hang.vst3) sleep 20 ;;
  big.vst3) printf '["'; head -c 1048576 /dev/zero | tr '\0' 'a'; printf '"]' ;;
esac
)sh";

struct Scan : ::testing::Test {
  Tree t;
  std::unique_ptr<Env> env;
  ScanOptions opts;
  void SetUp() override {
    env = std::make_unique<Env>(t.p("none").c_str());
    opts.program = t.file("bin/child", kChild, true);
    opts.limit = std::chrono::milliseconds(1000);
  }
  std::string run(const std::vector<std::string>& folders, bool rescan = true) {
    std::string got;
    scan_plugins([&](std::string r) { got = std::move(r); }, folders, rescan, opts);
    return got;
  }
  int runs() {
    std::ifstream f(t.p("bin/runs"));
    int n = 0;
    for (std::string line; std::getline(f, line);) n++;
    return n;
  }
};

TEST_F(Scan, NoBundlesStillListsTheFolders) {
  std::string dir = t.dir("plugins");
  EXPECT_EQ(run({dir, t.p("gone")}), "{\"folders\":{\"extra\":[\"" + dir + "\",\"" + t.p("gone") +
                                         "\"],\"missing\":[\"" + t.p("gone") + "\"],\"standard\":[\"" + t.p("none") +
                                         "\"]},\"plugins\":[],\"type\":\"pluginList\"}\n");
}

TEST_F(Scan, EachChildsAnswerBecomesEntriesOrOneFailedEntry) {
  // A limit no child here comes near, however loaded the machine: a child
  // blocked on a full pipe would still reach it and leave its entry out.
  opts.limit = std::chrono::seconds(60);
  std::string dir = t.dir("p");
  for (const char* b : {"empty", "two", "badutf", "silent", "exit1", "signal", "big"}) t.file(std::string("p/") + b + ".vst3");
  std::string reply = run({dir});
  auto failed = [&](const char* name, const std::string& error) {
    return "{\"error\":\"" + error + "\",\"format\":\"vst3\",\"path\":\"" + t.p(std::string("p/") + name + ".vst3") +
           "\"}";
  };
  EXPECT_NE(reply.find(failed("badutf", "stream did not contain valid UTF-8")), std::string::npos) << reply;
  EXPECT_NE(reply.find(failed("silent", "unexpected end of JSON input")), std::string::npos) << reply;
  EXPECT_NE(reply.find(failed("exit1", "it failed to load (exit code: 1)")), std::string::npos) << reply;
  EXPECT_NE(reply.find(failed("signal", "it failed to load (signal: 9)")), std::string::npos) << reply;
  // Entries come out as printed, keys in byte order; "[]" leaves no trace.
  EXPECT_NE(reply.find("{\"format\":\"vst3\",\"id\":\"AB\",\"instrument\":true,\"name\":\"Two\",\"path\":\"" +
                       t.p("p/two.vst3") + "\"},3"),
            std::string::npos)
      << reply;
  EXPECT_EQ(reply.find("empty.vst3"), std::string::npos);
  // A megabyte of output is read while the child runs, not left to block it.
  EXPECT_NE(reply.find(std::string(1000, 'a')), std::string::npos);
}

TEST_F(Scan, AHangingChildIsEndedAtTheLimit) {
  std::string dir = t.dir("h");
  t.file("h/hang.vst3");
  EXPECT_NE(run({dir}).find("\"error\":\"it took over 1 s to load\""), std::string::npos);
}

TEST_F(Scan, TheCacheAnswersTheSameFoldersWithoutAChild) {
  std::string a = t.dir("a"), b = t.dir("b");
  t.file("a/exit1.vst3");
  std::string first = run({a, b});
  ASSERT_EQ(runs(), 1);
  // The same paths, by components: the cached entries; the folders echo the request.
  auto plugins = [](const std::string& r) { return r.substr(r.find("\"plugins\"")); };
  std::string again = run({a + "/", b}, false);
  EXPECT_EQ(plugins(again), plugins(first));
  EXPECT_NE(again.find(a + "/\""), std::string::npos);
  EXPECT_EQ(runs(), 1);
  run({b, a}, false);  // another order: a new scan
  EXPECT_EQ(runs(), 2);
  run({b, a}, true);  // rescan
  EXPECT_EQ(runs(), 3);
  opts.program = t.p("bin/nothing-here");
  std::string gone = run({a});
  EXPECT_NE(gone.find("\"error\":\"program not found\""), std::string::npos) << gone;
}

}  // namespace
}  // namespace marbulon::engine
