/*
 * Checks start-up at two levels: argument parsing, address checks and scratch-folder clean-up are
 * called in this process, while the Binary tests start the real program as a child and judge it by
 * its log, exit status and network replies. Servers meant to come up listen on port 0, so their
 * real address has to be read back with addr() before a request can go out, and an empty one
 * counts as a failed start. The kill test runs two servers in turn on one project folder: the
 * first has to be gone before the second opens it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "cmd/server/child_testkit.h"
#include "cmd/server/run.h"
#include "internal/server/testclient.h"

namespace marbulon::servercmd {
namespace {

namespace fs = std::filesystem;
using server::testing::request;
using testing::Child;
using testing::tempFolder;

TEST(Flags, Table) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string check;
  };
  int code = 0;
  std::string usage;
  // Mixes the accepted spellings: one dash or two, a value after "=" or as the next argument, and
  // a boolean with or without a value.
  Flags f = ParseFlags({"--dir=/x", "-addr", ":0", "-lifeline", "-no-chat=false", "-max-usd", "2.5", "rest", "-site"},
                       code, usage);
  EXPECT_EQ(code, -1);
  EXPECT_EQ(f.dir, "/x");
  EXPECT_EQ(f.addr, ":0");
  EXPECT_TRUE(f.lifeline);
  EXPECT_FALSE(f.noChat);
  EXPECT_DOUBLE_EQ(f.maxUSD, 2.5);
  EXPECT_FALSE(f.site);  // parsing stopped at "rest"
  const std::vector<Case> cases = {
      {{"-h"}, 0, "Usage of marbulon-server"},
      {{"-help"}, 0, "-tls-self-signed"},
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-dir"}, 2, "flag needs an argument: -dir"},
      {{"-max-usd", "lots"}, 2, "invalid value \"lots\" for flag -max-usd"},
      {{"-lifeline=maybe"}, 2, "invalid boolean value"},
  };
  for (const auto& c : cases) {
    // The cases share one buffer, so it is emptied first: text left by an earlier case could
    // otherwise satisfy this one's search.
    usage.clear();
    ParseFlags(c.args, code, usage);
    EXPECT_EQ(code, c.exit) << c.args[0];
    EXPECT_NE(usage.find(c.check), std::string::npos) << usage;
  }
  // The desktop token's value never appears in the usage listing.
  setenv("MARBULON_DESKTOP_TOKEN", "tok-secret-value", 1);
  f = ParseFlags({"-h"}, code, usage);
  // Unset before the checks, so later tests and the children they start don't inherit the token.
  unsetenv("MARBULON_DESKTOP_TOKEN");
  EXPECT_EQ(f.desktopToken, "tok-secret-value");
  EXPECT_EQ(usage.find("tok-secret-value"), std::string::npos);
}

TEST(Start, LoopbackAndHosts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {":8080", false},          {"localhost:1", true}, {"[::1]:1", true},     {"127.0.0.1:80", true},
      {"127.9.9.9:80", true},    {"0.0.0.0:80", false}, {"example.com:80", false}, {"nonsense", false},
      {"192.168.1.2:8080", false},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(isLoopback(addr), want) << addr;
  // Four commas make five pieces; after trimming, three of them are empty and two remain.
  EXPECT_EQ(splitHosts(" a.example , ,10.0.0.1,, "), (std::vector<std::string>{"a.example", "10.0.0.1"}));
  EXPECT_TRUE(splitHosts("").empty());
}

TEST(Start, ScratchRemovesOnlyMarkedFoldersOfGoneProcesses) {
  // The pid keeps parallel runs apart, and the removal clears what an earlier run with the same
  // pid may have left.
  fs::path root = fs::temp_directory_path() / ("scratch-test-" + std::to_string(getpid()));
  fs::remove_all(root);
  // Has no marker file, so it must survive whatever its name or contents.
  fs::create_directories(root / "user-files");
  std::ofstream(root / "user-files" / "song.wav") << "keep";
  fs::create_directories(root / "dead");
  // A pid far above any the kernel hands out.
  std::ofstream(root / "dead" / ".marbulon-scratch") << "2147483000\n";
  fs::create_directories(root / "alive");
  // This test's own pid is certain to be running while prepareScratch looks at it.
  std::ofstream(root / "alive" / ".marbulon-scratch") << getpid() << "\n";
  auto own = prepareScratch(root.string());
  ASSERT_TRUE(own.has_value()) << own.error().message();
  EXPECT_TRUE(fs::exists(root / "user-files" / "song.wav"));
  EXPECT_FALSE(fs::exists(root / "dead"));
  EXPECT_TRUE(fs::exists(root / "alive"));
  // Without its own marker, this folder could not be recognised and removed by a later start.
  EXPECT_TRUE(fs::exists(fs::path(*own) / ".marbulon-scratch"));
  EXPECT_EQ(fs::path(*own).parent_path(), root);
  fs::remove_all(root);
}

// Builds the body of a command that sets the project's name. The name is pasted in unescaped, so
// it must hold no quotes or backslashes; the "n2-7" style used below fits.
std::string rename(const std::string& name) {
  return R"({"baseRev":-1,"type":"ApplySnapshot","cmd":{"snapshot":{"name":")" + name + R"("},"kind":"restore"}})";
}

TEST(Binary, KillDuringBurstKeepsEveryAcknowledgedChange) {
  fs::path dir = tempFolder("kill9") / "Song";
  int64_t maxRev = 0;
  std::string maxName;
  int acked = 0;
  {
    Child c({"-dir", dir.string(), "-addr", "127.0.0.1:0"});
    std::string addr = c.addr();
    ASSERT_FALSE(addr.empty()) << c.log;
    testing::BurstThenKill(
        c, addr, 4, 12,
        [](int t, int i) { return rename("n" + std::to_string(t) + "-" + std::to_string(i)); },
        [&](int64_t rev, int t, int i) {
          ++acked;
          // Keeps the highest acknowledged revision and the name sent with it, so the order in
          // which acknowledgements arrive doesn't matter.
          if (rev > maxRev) {
            maxRev = rev;
            maxName = "n" + std::to_string(t) + "-" + std::to_string(i);
          }
        });
  }
  // With hardly any acknowledged change, the checks after the restart would prove nothing.
  ASSERT_GT(acked, 5);
  // A new process on the same folder: what it reports can only come from what the killed one had
  // stored.
  Child again({"-dir", dir.string(), "-addr", "127.0.0.1:0"});
  std::string addr = again.addr();
  ASSERT_FALSE(addr.empty()) << again.log;
  auto rep = request(addr, "GET", "/api/project");
  ASSERT_EQ(rep.status, 200);
  // The key with its quotes and colon is 6 characters long, so p lands on the number, and stoll
  // stops at the first character that isn't a digit.
  size_t p = rep.body.find("\"rev\":") + 6;
  int64_t rev = std::stoll(rep.body.substr(p));
  EXPECT_GE(rev, maxRev);
  // Only a change that was logged but not yet answered may lie beyond.
  EXPECT_LE(rev, maxRev + 4);
  // The name can be compared only at exactly maxRev. With maxRev 20 and rev 22, an unanswered
  // change has already replaced it.
  if (rev == maxRev) {
    EXPECT_NE(rep.body.find("\"name\":\"" + maxName + "\""), std::string::npos);
  }
  fs::remove_all(dir.parent_path());
}

TEST(Binary, HealthcheckLifelineSignalsAndRefusals) {
  fs::path dir = tempFolder("health") / "Demo";
  Child c({"-dir", dir.string(), "-addr", "127.0.0.1:0", "-lifeline"});
  std::string addr = c.addr();
  ASSERT_FALSE(addr.empty()) << c.log;
  EXPECT_TRUE(fs::exists(dir / "project.json"));
  EXPECT_TRUE(fs::exists(dir / "assets"));
  // http:// tries https first, which fails at the handshake; then plain http.
  {
    Child h({"-healthcheck", "http://" + addr + "/healthz"});
    EXPECT_EQ(h.wait(60000), 0) << h.log;
    Child bad({"-healthcheck", "http://" + addr + "/missing"});
    EXPECT_EQ(bad.wait(60000), 1);
    EXPECT_NE(bad.log.find("server: health check: 404 Not Found"), std::string::npos) << bad.log;
  }
  // The lifeline: closing standard input ends the server.
  server::testing::WS ws;
  ASSERT_EQ(ws.Open(addr, "/ws").status, 101);
  // The bounds below only guard against a hang. Status 0 is the claim: a
  // shutdown that waited for the open WebSocket would run out its grace and
  // end with status 1 ("context deadline exceeded").
  close(c.in);
  // Forgotten at once, because the system may give the same descriptor number to something opened
  // later.
  c.in = -1;
  EXPECT_EQ(c.wait(60000), 0) << c.log;
  EXPECT_NE(c.log.find("shutting down"), std::string::npos);
  // Fatal errors are logged behind "server: ", as the refusals below show, so its absence means
  // the shutdown reported none.
  EXPECT_EQ(c.log.find("server: "), std::string::npos) << c.log;

  // SIGTERM with an open WebSocket.
  Child d({"-dir", dir.string(), "-addr", "127.0.0.1:0"});
  addr = d.addr();
  ASSERT_FALSE(addr.empty());
  server::testing::WS ws2;
  ASSERT_EQ(ws2.Open(addr, "/ws").status, 101);
  kill(d.pid, SIGTERM);
  EXPECT_EQ(d.wait(60000), 0) << d.log;
  EXPECT_EQ(d.log.find("server: "), std::string::npos) << d.log;

  struct Refusal {
    std::vector<std::string> args;
    std::string text;
  };
  const std::vector<Refusal> refusals = {
#if !MARBULON_SITE_BUILT
      {{"-site"}, "server: -site: this server was built without the website"},
#endif
      {{"-provider", "acme"}, "server: unknown provider \"acme\""},
      // A port past 65535 is refused, not wrapped.
      {{"-dir", dir.string(), "-addr", "127.0.0.1:99999"}, "server: listen tcp 127.0.0.1:99999: address 99999: invalid port"},
      {{"-dir", dir.string(), "-addr", "127.0.0.1:65536"}, "server: listen tcp 127.0.0.1:65536: address 65536: invalid port"},
      {{"-dir", dir.string(), "-addr", "127.0.0.1:0", "-tls-cert", "/nonexistent.crt", "-tls-key", "/nonexistent.key"},
       "server: tls: "},
  };
  for (const auto& r : refusals) {
    Child x(r.args);
    // A refused start ends with 1, whereas a command line that can't be parsed ends with 2, as
    // checked after the loop.
    EXPECT_EQ(x.wait(60000), 1) << r.args[0];
    EXPECT_NE(x.log.find(r.text), std::string::npos) << x.log;
  }
  Child bad({"-nope"});
  EXPECT_EQ(bad.wait(60000), 2);
  fs::remove_all(dir.parent_path());
}

TEST(Binary, OfflineRendererStartLines) {
  fs::path base = tempFolder("renderer");
  fs::create_directories(base / "bin");
  fs::create_directories(base / "nothing");
  const fs::path fake = base / "bin" / "fluidsynth";
  // The script names its shell by full path and uses just echo, a shell builtin, so it still runs
  // when PATH holds nothing but its own folder.
  std::ofstream(fake) << "#!/bin/sh\necho 'FluidSynth runtime version 0.0.1'\n";
  fs::permissions(fake, fs::perms::owner_all);
  const char* oldPath = std::getenv("PATH");
  const std::string saved = oldPath ? oldPath : "";
  struct Case {
    fs::path path;
    std::string line;
  } cases[] = {
      {base / "bin", "stems: FluidSynth with " + (base / "font.sf2").string() + "\n"},
      {base / "nothing", "stems disabled: offline renderer unavailable: fluidsynth not found on PATH ("},
  };
  for (const auto& c : cases) {
    setenv("PATH", c.path.c_str(), 1);
    Child x({"-dir", (base / "p").string(), "-addr", "127.0.0.1:0", "-no-chat", "-soundfont",
             (base / "font.sf2").string()});
    // Restored before the assertions: a failing ASSERT leaves the test at once and would keep the
    // narrowed PATH for the tests after it.
    setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(x.addr().empty()) << x.log;
    EXPECT_NE(x.log.find(c.line), std::string::npos) << x.log;
  }
  fs::remove_all(base);
}

TEST(Binary, SelfSignedTLS) {
  fs::path base = tempFolder("tls");
  Child c({"-dir", (base / "p").string(), "-addr", "127.0.0.1:0", "-tls-self-signed", (base / "tls").string(),
           "-tls-hosts", "marbulon.example"});
  ASSERT_TRUE(c.waitFor("Marbulon on https://")) << c.log;
  EXPECT_NE(c.log.find("tls: self-signed (Marbulon ("), std::string::npos) << c.log;
  EXPECT_NE(c.log.find("marbulon.example"), std::string::npos);
  std::string addr = c.addr();
  // Exactly mode 0600: the private key may be read and written by its owner and by nobody else.
  EXPECT_EQ(fs::status(base / "tls" / "tls.key").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  Child h({"-healthcheck", "http://" + addr + "/healthz"});
  EXPECT_EQ(h.wait(60000), 0) << h.log;
  fs::remove_all(base);
}

}  // namespace
}  // namespace marbulon::servercmd
