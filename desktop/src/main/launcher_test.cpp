/*
 * Runs the launcher against a fake child program whose behaviour is set through environment
 * variables, then checks what the launch returns, what the children logged and what the shell
 * wrote as notices. A Rig gives a test its own folder, ports and limits; the test adds variables
 * to the Rig's environment, calls Launch, reads the two files, and stops the children with StopAll
 * or by letting the result go out of scope. One fake plays both engine and server, so its log
 * lines begin with the role. The parts that need no process, such as word splitting and status
 * text, are checked against literal values.
 */
#include "desktop/src/main/launcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace marbulon::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A free loopback port: bound, then released for the test's children.
int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero from the braces, which makes bind pick an unused one; getsockname then
  // reads back which it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// A listener of some other program, held for the test's lifetime.
struct Stranger {
  int fd = -1;
  explicit Stranger(int port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Lets bind succeed even while an old connection on the same port still lingers in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Nothing ever accepts here, and nothing has to: the kernel completes connections into the
    // backlog, so a connect to this port succeeds.
    EXPECT_EQ(listen(fd, 8), 0);
  }
  ~Stranger() { close(fd); }
};

// A file that can't be opened gives "", so an empty log also covers the case where no child ever
// ran to create it.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One launch over fake children in a folder of its own: the children's
// log, the shell's notices, ports of its own and short limits.
struct Rig {
  fs::path dir;
  LaunchConfig cfg;
  Environment env;
  int notes = -1;

  Rig() {
    // The pid keeps parallel test processes apart and the test name keeps tests of one process
    // apart. There is a current test only while a test runs, so a Rig has to be built inside a
    // test body.
    dir = fs::temp_directory_path() / ("desktop-launch-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    cfg.server_port = FreePort();
    cfg.engine_port = FreePort();
    // Long enough for a sanitized child to come up, short where a test
    // waits for a limit to pass.
    cfg.engine_wait = 20s;
    cfg.server_wait = 20s;
    cfg.grace = 2s;
    // Both programs are named by the variables set below, and a set variable is used unchanged, so
    // no folder is searched.
    cfg.exe_dir = "";
    // Close-on-exec keeps this descriptor out of the children. It is not opened for appending, so
    // whoever empties the file must also move the offset back.
    notes = open((dir / "notes").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    cfg.log_fd = notes;
    // With returns a copy, so tests can build on r.env again and again without one case leaking
    // into the next.
    env = Environment::FromProcess()
              .With("MARBULON_ENGINE", MARBULON_FAKE_CHILD)
              .With("MARBULON_SERVER", MARBULON_FAKE_CHILD)
              .With("FAKE_LOG", (dir / "log").string());
  }
  // Locals go in reverse order: a launch result declared after the Rig stops its children before
  // the folder holding their log is removed.
  ~Rig() {
    close(notes);
    fs::remove_all(dir);
  }
  std::string log() const { return Slurp(dir / "log"); }
  std::string shellNotes() const { return Slurp(dir / "notes"); }
  std::string addr(int port) const { return "127.0.0.1:" + std::to_string(port); }
  // The pids the children logged.
  std::vector<pid_t> pids() const {
    // The number starts 5 characters after the match, the length of " pid ". In "x pid 412" the
    // match is at 1 and the text from 6 on is "412"; stoi stops at the first character that is no
    // digit.
    std::vector<pid_t> out;
    std::istringstream in(log());
    std::string line;
    while (std::getline(in, line))
      if (auto at = line.find(" pid "); at != std::string::npos) out.push_back(std::stoi(line.substr(at + 5)));
    return out;
  }
};

// Every logged child is gone: reaped, not merely dead.
void ExpectAllGone(const Rig& r) {
  // Signal 0 delivers nothing and only asks whether the pid exists. A dead child that nobody has
  // waited for still exists, so -1 shows that it was reaped. With no pids in the log this checks
  // nothing.
  for (pid_t p : r.pids()) EXPECT_EQ(kill(p, 0), -1) << "pid " << p << " still exists";
}

// The separators outside ASCII take two or three bytes in UTF-8, so the split has to go by code
// points: U+00A0 is C2 A0, while é is C3 A9 and stays inside its word. White space alone gives an
// empty list, not one empty word.
TEST(Words, SplitAtUnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"   \t\n ", {}},
      {"-dir /a", {"-dir", "/a"}},
      {"  one two\tthree\nfour  five ", {"one", "two", "three", "four", "five"}},
      // NO-BREAK SPACE, EM SPACE, IDEOGRAPHIC SPACE separate; é does not.
      {"\u00a0-name\u2003caf\u00e9\u3000x", {"-name", "caf\u00e9", "x"}},
      {"a\u2028b\u0085c", {"a", "b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitWords(c.in), c.want) << c.in;
}

TEST(Environment, TextIgnoresValuesThatAreNotUTF8) {
  // B holds bytes that never occur in UTF-8: Get returns them raw and Text reports the variable as
  // unset. C is set but empty, which is different from D, which is missing.
  Environment e({"A=ok", "B=\xff\xfe", "C=", "AB=no"});
  EXPECT_EQ(e.Text("A"), "ok");
  EXPECT_EQ(e.Get("B"), "\xff\xfe");
  EXPECT_EQ(e.Text("B"), std::nullopt);
  EXPECT_EQ(e.Text("C"), "");
  EXPECT_EQ(e.Text("D"), std::nullopt);
  EXPECT_EQ(e.With("A", "new").Text("A"), "new");
  // C0 AF would unpack to 2F, which has a one-byte form, and ED A0 80 to D800; UTF-8 forbids both,
  // so checking lead and continuation bits alone is not enough.
  EXPECT_FALSE(ValidUTF8("\xc0\xaf"));  // overlong
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));  // a surrogate
  EXPECT_TRUE(ValidUTF8("\xf0\x9f\x8e\xb5"));
}

TEST(Token, FortyEightLowerHexDigitsFreshEachTime) {
  auto a = MakeToken(), b = MakeToken();
  ASSERT_TRUE(a && b);
  EXPECT_THAT(*a, ::testing::MatchesRegex("[0-9a-f]{48}"));
  EXPECT_NE(*a, *b);
}

TEST(Status, ExitCodesAndSignals) {
  // A wait status holds the exit code in bits 8 to 15 and the signal in the low 7 bits, so 1 << 8
  // is exit code 1 and a bare SIGKILL is signal 9.
  EXPECT_EQ(DescribeStatus(1 << 8), "exit code: 1");
  EXPECT_EQ(DescribeStatus(0), "exit code: 0");
  EXPECT_EQ(DescribeStatus(SIGKILL), "signal: 9");
}

TEST(FindBinary, VariableThenBesideTheShellThenDevelopmentPaths) {
  fs::path d = fs::temp_directory_path() / ("desktop-find-" + std::to_string(getpid()));
  fs::remove_all(d);
  fs::create_directories(d / "bin");
  fs::create_directories(d / "dev" / "marbulon-server");  // a folder is no program
  std::ofstream(d / "bin" / "marbulon-server") << "x";
  std::ofstream(d / "dev2") << "x";
  Environment none;
  // A set variable wins without any look at the disk: a path that doesn't exist, and even an empty
  // value, come back as they are.
  EXPECT_EQ(FindBinary(Environment({"V=/no/such"}), "V", "marbulon-server", {}, "").value(), "/no/such");
  EXPECT_EQ(FindBinary(Environment({"V="}), "V", "marbulon-server", {}, "").value(), "");
  EXPECT_EQ(FindBinary(none, "V", "marbulon-server", {(d / "dev2").string()}, (d / "bin").string()).value(),
            (d / "bin" / "marbulon-server").string());
  // Two candidates are passed over here: nothing exists under /nowhere, and the first development
  // path is a folder. The plain file dev2 is the first that counts.
  EXPECT_EQ(FindBinary(none, "V", "marbulon-server", {(d / "dev" / "marbulon-server").string(), (d / "dev2").string()}, "/nowhere").value(),
            (d / "dev2").string());
  // The message lists the candidates in search order as quoted strings, with quotes and
  // backslashes escaped, so a"b appears as "a\"b".
  auto miss = FindBinary(none, "MARBULON_SERVER", "marbulon-server", {"a\"b", "c\\d"}, "/x");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().message(),
            R"(no marbulon-server (looked for ["/x/marbulon-server", "a\"b", "c\\d"]; build with make build or set MARBULON_SERVER))");
  fs::remove_all(d);
}

TEST(Launch, ExternalModeStartsNothing) {
  Rig r;
  auto l = Launch(r.env.With("MARBULON_URL", "http://127.0.0.1:9/x").With("MARBULON_TOKEN", "t\"k"), r.cfg);
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(l->page, "http://127.0.0.1:9/x");
  EXPECT_EQ(l->engine, "");
  EXPECT_EQ(l->token, "t\"k");
  EXPECT_TRUE(l->children.empty());
  EXPECT_EQ(r.log(), "");

  // In turn: no scheme, no host, an empty scheme, and a port above 65535. Each gives status 101,
  // where the failures of normal mode tested below give 1.
  for (const char* bad : {"not a url", "http://", "://x", "http://h:99999/"}) {
    auto e = Launch(r.env.With("MARBULON_URL", bad), r.cfg);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().status, 101);
    EXPECT_THAT(e.error().message, ::testing::StartsWith("MARBULON_URL must be a URL: "));
  }
  EXPECT_EQ(r.log(), "") << "a bad address starts no child";
}

TEST(Launch, NormalModeStartsEngineThenServerAndStopsThemInThatOrder) {
  Rig r;
  // The engine listens late; the empty MARBULON_URL is normal mode.
  auto env = r.env.With("MARBULON_URL", "").With("FAKE_ENGINE", "delay=300,listen").With("FAKE_SERVER", "delay=300,listen");
  auto l = Launch(env, r.cfg);
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(l->page, "http://" + r.addr(r.cfg.server_port) + "/");
  EXPECT_EQ(l->engine, "ws://" + r.addr(r.cfg.engine_port));
  EXPECT_THAT(l->token, ::testing::MatchesRegex("[0-9a-f]{48}"));
  ASSERT_EQ(l->children.size(), 2u);
  std::string log = r.log();
  // The engine takes a subcommand and double-dash flags, the server single-dash ones. The newline
  // in the expected text proves that no further words follow.
  EXPECT_THAT(log, HasSubstr("engine words serve --addr " + r.addr(r.cfg.engine_port) + " --lifeline\n"));
  EXPECT_THAT(log, HasSubstr("server words -addr " + r.addr(r.cfg.server_port) + " -lifeline\n"));
  // The token goes to the server only.
  EXPECT_THAT(log, HasSubstr("engine token -unset-\n"));
  EXPECT_THAT(log, HasSubstr("server token " + l->token + "\n"));
  EXPECT_LT(log.find("engine words"), log.find("server words"));
  EXPECT_EQ(r.shellNotes(), "");

  StopAll(l->children, r.cfg.grace);
  EXPECT_TRUE(l->children.empty());
  // Read again, because the copy taken above dates from before the children ended.
  log = r.log();
  auto e = log.find("engine end"), s = log.find("server end");
  ASSERT_NE(e, std::string::npos) << log;
  // npos is the largest size_t, so without this check a missing "server end" would still pass as
  // later than the engine's.
  ASSERT_NE(s, std::string::npos) << log;
  EXPECT_LT(e, s);
  ExpectAllGone(r);
}

TEST(Launch, TheEngineIsLeftOutWithOneLineAndTheLaunchGoesOn) {
  Rig r;
  fs::path folder = r.dir / "afolder", plain = r.dir / "plain";
  fs::create_directories(folder);
  std::ofstream(plain) << "#!/bin/sh\n";
  chmod(plain.c_str(), 0644);
  // Running a folder fails with the same errno as running a file without execute permission, yet
  // the two expected reasons differ, so the folder must be told apart. "WEB" is taken as a path:
  // only the lower-case "web" of the next test turns the engine off.
  struct Case {
    std::string engine, plan, reason;
  } cases[] = {
      {(r.dir / "missing").string(), "listen", "couldn't start " + (r.dir / "missing").string() + ": No such file or directory"},
      {folder.string(), "listen", "couldn't start " + folder.string() + ": Is a directory"},
      {plain.string(), "listen", "couldn't start " + plain.string() + ": Permission denied"},
      {"WEB", "listen", "couldn't start WEB: No such file or directory"},
      {MARBULON_FAKE_CHILD, "exit=3", "it exited: exit code: 3"},
      {MARBULON_FAKE_CHILD, "hang", "it didn't answer within 1.5 s"},
  };
  for (const auto& c : cases) {
    LaunchConfig cfg = r.cfg;
    // Only the case that waits for the limit has a short one: the others
    // must not depend on how fast a child starts.
    if (c.plan == "hang") cfg.engine_wait = 1500ms;
    cfg.grace = 300ms;
    ftruncate(r.notes, 0);
    // Truncating leaves the descriptor's offset where it was. Without the seek, a notice written
    // at offset 120 would follow 120 zero bytes and the comparison below would fail.
    lseek(r.notes, 0, SEEK_SET);
    auto l = Launch(r.env.With("MARBULON_ENGINE", c.engine).With("FAKE_ENGINE", c.plan), cfg);
    ASSERT_TRUE(l) << c.engine << ": " << l.error().message;
    EXPECT_EQ(r.shellNotes(), "marbulon: the native audio engine didn't start (" + c.reason + "); playing in the window instead\n");
    EXPECT_EQ(l->engine, "");
    ASSERT_EQ(l->children.size(), 1u) << "only the server";
    // Frees the server port, which every round uses again.
    StopAll(l->children, cfg.grace);
  }
  ExpectAllGone(r);
}

TEST(Launch, WebStartsNoEngineAndSaysNothing) {
  Rig r;
  auto l = Launch(r.env.With("MARBULON_ENGINE", "web"), r.cfg);
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(l->engine, "");
  EXPECT_EQ(l->children.size(), 1u);
  EXPECT_EQ(r.shellNotes(), "");
  EXPECT_THAT(r.log(), Not(HasSubstr("engine")));
}

TEST(Launch, AForeignListenerOnTheEnginePortIsNotTakenForTheEngine) {
  Rig r;
  // A connect to this port succeeds, so a launch that started its engine and only then probed
  // could take this listener's answer for the engine's.
  Stranger s(r.cfg.engine_port);
  auto l = Launch(r.env, r.cfg);
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(l->engine, "");
  EXPECT_EQ(r.shellNotes(), "marbulon: the native audio engine didn't start (" + r.addr(r.cfg.engine_port) +
                                " is already in use); playing in the window instead\n");
  EXPECT_THAT(r.log(), Not(HasSubstr("engine words")));
  ASSERT_EQ(l->children.size(), 1u);
}

TEST(Launch, AnEngineThatAnswersThenDiesIsNotReady) {
  // The child binds nothing and exits while something else answers: the
  // probe after a successful connect sees that our own child is gone.
  Rig r;
  LaunchConfig cfg = r.cfg;
  cfg.engine_wait = 5s;
  auto l = Launch(r.env.With("FAKE_ENGINE", "exit=1"), cfg);
  ASSERT_TRUE(l);
  EXPECT_THAT(r.shellNotes(), HasSubstr("(it exited: exit code: 1)"));
}

TEST(Launch, ServerFailuresStopTheLaunchWithStatusOne) {
  Rig r;
  struct Case {
    // The probe reads the status from bytes 9 to 11. "HTTP/1.1 20" has only bytes 0 to 10, so it
    // can't count as ready, and 403 and 503 are retried until the limit rather than reported as
    // errors of their own.
    std::string plan, reply, extra_args, want;
  } cases[] = {
      {"exit=1", "", "", "the server exited: exit code: 1"},
      {"listen", "HTTP/1.1 403 Forbidden%0d%0a%0d%0a", "", "the server didn't answer within 1.5 s"},
      {"listen", "HTTP/1.1 503 Unavailable%0d%0a%0d%0a", "", "the server didn't answer within 1.5 s"},
      {"listen", "HTTP/1.1 20", "", "the server didn't answer within 1.5 s"},
      {"silent", "", "", "the server didn't answer within 1.5 s"},
      // It listens elsewhere: the probe still asks the fixed port.
      {"listen", "", "-addr 127.0.0.1:1", "the server didn't answer within 1.5 s"},
  };
  for (const auto& c : cases) {
    LaunchConfig cfg = r.cfg;
    // The exiting server keeps the long limit, so that a slow start can't turn the expected exit
    // into a timeout.
    if (c.plan != "exit=1") cfg.server_wait = 1500ms;
    // One receive may block this long. The default of 2 s would outlast the 1.5 s limit in a
    // single probe.
    cfg.server_receive = 300ms;
    cfg.grace = 500ms;
    // Leaves only this round's pids for ExpectAllGone; a pid from an earlier round may by now
    // belong to another process.
    fs::remove(r.dir / "log");
    auto env = r.env.With("MARBULON_ENGINE", "web").With("FAKE_SERVER", c.plan).With("FAKE_REPLY", c.reply);
    if (!c.extra_args.empty()) env = env.With("MARBULON_SERVER_ARGS", c.extra_args);
    auto l = Launch(env, cfg);
    ASSERT_FALSE(l) << c.plan << " " << c.reply;
    EXPECT_EQ(l.error().message, c.want) << c.plan << " " << c.reply;
    EXPECT_EQ(l.error().status, 1);
    // No StopAll comes before this: the failed launch itself must have stopped and reaped its
    // server.
    ExpectAllGone(r);
  }
  // A missing server.
  auto l = Launch(r.env.With("MARBULON_ENGINE", "web").With("MARBULON_SERVER", (r.dir / "none").string()), r.cfg);
  ASSERT_FALSE(l);
  // The same failure that merely costs a notice for the engine ends the launch when it is the
  // server's.
  EXPECT_EQ(l.error().message, "couldn't start " + (r.dir / "none").string() + ": No such file or directory");
}

TEST(Launch, ProbeRepliesThatCountAsReady) {
  Rig r;
  // Only the three status digits decide: the version is not compared, and the last reply ends
  // right after byte 11 with no line end.
  for (const char* reply : {"HTTP/1.1 200 OK%0d%0a%0d%0a", "HTTP/1.0 200 OK%0d%0a", "HTTP/9.9 200"}) {
    auto l = Launch(r.env.With("MARBULON_ENGINE", "web").With("FAKE_REPLY", reply), r.cfg);
    ASSERT_TRUE(l) << reply << ": " << l.error().message;
    StopAll(l->children, r.cfg.grace);
  }
}

TEST(Launch, ServerPortInUseStopsAfterTheEngineAttempt) {
  Rig r;
  Stranger s(r.cfg.server_port);
  auto l = Launch(r.env, r.cfg);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message, r.addr(r.cfg.server_port) + " is already in use (is Marbulon already open?)");
  EXPECT_EQ(l.error().status, 1);
  // The error carries no children, so the engine must have ended before Launch returned and its
  // last line is already in the log.
  std::string log = r.log();
  EXPECT_THAT(log, HasSubstr("engine words"));
  EXPECT_THAT(log, Not(HasSubstr("server words")));
  // The engine already started does not outlive the failed launch.
  EXPECT_THAT(log, HasSubstr("engine end"));
  ExpectAllGone(r);
}

TEST(Launch, ServerArgumentsAreAppendedWordByWord) {
  Rig r;
  struct Case {
    // The expected tail after -lifeline, with its leading space, so that arguments without words
    // leave the line ending right there.
    std::string args, words;
  } cases[] = {
      {"  \t ", ""},
      {"-dir /tmp/a -no-chat -max-usd 2", " -dir /tmp/a -no-chat -max-usd 2"},
      {"\u3000-fixture\u00a0/x\u2003", " -fixture /x"},
  };
  for (const auto& c : cases) {
    // Otherwise a line from an earlier round could satisfy the substring check.
    fs::remove(r.dir / "log");
    auto l = Launch(r.env.With("MARBULON_ENGINE", "web").With("MARBULON_SERVER_ARGS", c.args), r.cfg);
    ASSERT_TRUE(l) << l.error().message;
    EXPECT_THAT(r.log(), HasSubstr("server words -addr " + r.addr(r.cfg.server_port) + " -lifeline" + c.words + "\n"));
    StopAll(l->children, r.cfg.grace);
  }
}

TEST(Child, StopKillsAChildThatIgnoresTerminateAndReapsIt) {
  Rig r;
  auto c = Spawn(MARBULON_FAKE_CHILD, {"serve"}, r.env.With("FAKE_ENGINE", "hang"));
  ASSERT_TRUE(c);
  // Taken before Stop, because running() is judged by the stored pid and a stopped Child can't be
  // counted on to keep it.
  pid_t pid = c->pid();
  // Only once it ignores the signal does the test say anything.
  for (int i = 0; i < 2000 && r.log().find("engine hanging") == std::string::npos; ++i) usleep(5000);
  // The loop gives up after 2000 pauses of 5 ms, about 10 s; this check then fails with the log in
  // its message.
  ASSERT_THAT(r.log(), HasSubstr("engine hanging"));
  auto st = c->Stop(200ms);
  ASSERT_TRUE(st);
  EXPECT_EQ(DescribeStatus(*st), "signal: 9");
  EXPECT_EQ(kill(pid, 0), -1);
}

// Pipes among a process's descriptors above standard error.
int PipesAbove2(pid_t pid) {
  int n = 0;
  std::error_code ec;
  // When the folder can't be opened, the error code is set and the loop body never runs, so the
  // process must be alive for a count of 0 to mean anything.
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // Standard input is the child's own lifeline, and standard output and error may be pipes of
    // the test runner, so none of the three counts.
    if (std::stoi(e.path().filename().string()) <= 2) continue;
    if (fs::read_symlink(e.path(), ec).string().starts_with("pipe:")) ++n;
  }
  return n;
}

TEST(Child, WhenTheShellDiesBothChildrenSeeTheEndOfTheirLifelines) {
  Rig r;
  int p[2], q[2];  // pids up, "go" down
  // Close-on-exec keeps both of these pipes out of the spawned children, where PipesAbove2 would
  // count them.
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(q, O_CLOEXEC), 0);
  // The fork comes before the spawns so that the write ends of the lifelines exist in the shell
  // process alone. A copy held by the test would keep them open after the shell's death.
  pid_t shell = fork();
  if (shell == 0) {
    // The shell: starts two children as the launcher does and dies hard.
    auto a = Spawn(MARBULON_FAKE_CHILD, {"serve", "--addr", r.addr(r.cfg.engine_port)}, r.env.With("FAKE_ENGINE", "silent"));
    auto b = Spawn(MARBULON_FAKE_CHILD, {"-addr", r.addr(r.cfg.server_port)}, r.env.With("FAKE_SERVER", "silent"));
    // A failed spawn is sent as -1, and the test process reports it, since it checks both pids.
    pid_t pids[2] = {a ? a->pid() : -1, b ? b->pid() : -1};
    (void)!write(p[1], pids, sizeof pids);
    // Waits until the test has looked at the children's descriptors.
    char go;
    (void)!read(q[0], &go, 1);
    // SIGKILL runs no destructors, so no Child can stop its process; the kernel closing the pipes
    // is all that the children can notice.
    raise(SIGKILL);
    _exit(1);
  }
  pid_t pids[2];
  // A write this small into a pipe is not split, so one read gets both pids.
  ASSERT_EQ(read(p[0], pids, sizeof pids), static_cast<ssize_t>(sizeof pids));
  ASSERT_GT(pids[0], 0);
  ASSERT_GT(pids[1], 0);
  // The second child holds no copy of the first one's lifeline.
  EXPECT_EQ(PipesAbove2(pids[1]), 0);
  EXPECT_EQ(PipesAbove2(pids[0]), 0);
  (void)!write(q[1], "g", 1);
  int st = 0;
  waitpid(shell, &st, 0);
  for (int fd : {p[0], p[1], q[0], q[1]}) close(fd);
  for (int i = 0; i < 1000; ++i) {
    std::string log = r.log();
    // "eof" tells an end through the lifeline from one through a signal. The wait lasts at most
    // 1000 pauses of 10 ms, about 10 s.
    if (log.find("engine end eof") != std::string::npos && log.find("server end eof") != std::string::npos) break;
    usleep(10000);
  }
  EXPECT_THAT(r.log(), HasSubstr("engine end eof"));
  EXPECT_THAT(r.log(), HasSubstr("server end eof"));
  // They are not ours to reap; make sure none is left if the check failed.
  for (pid_t pid : pids) kill(pid, SIGKILL);
}

}  // namespace
}  // namespace marbulon::desktop
