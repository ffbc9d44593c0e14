/*
 * Runs real shell scripts through RunProcess and checks what comes back: exit status, captured
 * streams, start errors, kills and signal state, plus the PATH lookup. Each test gets its own
 * temporary folder from the fixture, writes its scripts there and usually starts them through
 * Exec, which turns a failed start into a test failure. Tests about stray processes have the
 * script write a pid to a file and look that process up afterwards. Some tests change the
 * environment, signal handling or working folder of the whole test process and undo it before they
 * end.
 */
#include "internal/base/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace marbulon::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder of small shell-script programs standing in for real ones.
class Fakes : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/process_test.XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable array and not a string
    // literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary and is closed at the end of this statement, before the script can
    // be run; executing a file still open for writing fails.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  std::string dir_;
};

ProcessResult Exec(ProcessOptions o) {
  auto r = RunProcess(o);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  // After a failed start the default result lets the caller's remaining checks run instead of
  // reading an absent value.
  return r ? *r : ProcessResult{};
}

// True once `pid` is gone or only a zombie waiting for its new parent.
bool Gone(pid_t pid) {
  for (int i = 0; i < 250; i++) {
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(st, line)) return true;
    // The program name in parentheses may itself hold spaces or a ')', so the last one is searched
    // for. In "42 (sh) Z 1" it is at index 6 and the state letter at index 8.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// True when this process holds `fd` open on `target` without close-on-exec.
bool InheritedOpen(int fd, const std::string& target) {
  std::error_code ec;
  // The number alone proves nothing, as it may have been reused; the link target, which names the
  // individual pipe, must match too.
  if (fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string() != target || ec) return false;
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  // The file holds pairs such as "pos: 0", and the flags value is written in octal, hence base 8
  // below.
  std::string key, flags;
  while (info >> key >> flags)
    if (key == "flags:") return (std::strtoul(flags.c_str(), nullptr, 8) & O_CLOEXEC) == 0;
  return false;
}

TEST_F(Fakes, ExitStatusAndStreams) {
  struct Case {
    std::string body;
    int code;
    std::string out, err;
  } cases[] = {
      {"echo hello; echo oops >&2; exit 0", 0, "hello\n", "oops\n"},
      {"echo partial; echo 'bad input' >&2; exit 3", 3, "partial\n", "bad input\n"},
      {"exit 255", 255, "", ""},
  };
  // 255 is the largest status an exit can report, and the empty streams of that case must come
  // back as empty strings.
  for (const auto& c : cases) {
    const auto r = Exec({.argv = {Script("prog", c.body)}, .captureStdout = true});
    EXPECT_TRUE(r.exited) << c.body;
    EXPECT_EQ(r.exitCode, c.code) << c.body;
    EXPECT_EQ(r.Success(), c.code == 0) << c.body;
    EXPECT_EQ(r.out, c.out) << c.body;
    EXPECT_EQ(r.err, c.err) << c.body;
    EXPECT_FALSE(r.timedOut || r.cancelled) << c.body;
  }
}

TEST_F(Fakes, ArgumentsReachTheProgramWordForWord) {
  // No shell between us and the program: quotes, spaces and $ stay as given.
  const auto prog = Script("args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done");
  // The empty argument must survive as well; it shows up as "[]" in the expected output.
  const auto r = Exec({.argv = {prog, "two words", "$HOME", "a;b", "", "'q'"}, .captureStdout = true});
  EXPECT_EQ(r.out, "[two words][$HOME][a;b][]['q']");
}

TEST_F(Fakes, BareNameFoundOnPath) {
  const auto r = Exec({.argv = {"sh", "-c", "echo via-path"}, .captureStdout = true});
  EXPECT_TRUE(r.Success());
  EXPECT_EQ(r.out, "via-path\n");
}

TEST_F(Fakes, EnvironmentGivenIsTheWholeEnvironment) {
  setenv("PROCESS_TEST_LEAK", "parent", 1);
  const auto prog = Script("env", "printf '%s|%s|%s' \"$ONLY\" \"${PROCESS_TEST_LEAK-unset}\" \"${HOME-unset}\"");
  // ${NAME-unset} prints "unset" only for a variable that does not exist, so an empty value would
  // not pass for a missing one.
  EXPECT_EQ(Exec({.argv = {prog}, .captureStdout = true, .env = std::vector<std::string>{"ONLY=one"}}).out,
            "one|unset|unset");
  // Without env the child inherits: ONLY is empty and the leaked variable is "parent", which makes
  // exactly the 8 characters "|parent|". HOME after them depends on the machine and is cut off.
  EXPECT_EQ(Exec({.argv = {prog}, .captureStdout = true}).out.substr(0, 8), "|parent|");
  unsetenv("PROCESS_TEST_LEAK");
}

TEST_F(Fakes, StdoutDiscardedUnlessAsked) {
  const auto r = Exec({.argv = {Script("talk", "echo out; echo err >&2")}});
  EXPECT_TRUE(r.Success());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "err\n");
}

TEST_F(Fakes, EndedBySignal) {
  // $$ is the script's own shell, so the signal hits the direct child; the sleep keeps it from
  // exiting normally first.
  const auto r = Exec({.argv = {Script("die", "kill -TERM $$; sleep 5")}});
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_FALSE(r.Success());
}

TEST_F(Fakes, StartFailures) {
  EXPECT_FALSE(RunProcess({.argv = {dir_ + "/missing"}}).has_value());
  EXPECT_FALSE(RunProcess({.argv = {"no-such-program-anywhere-here"}}).has_value());
  EXPECT_FALSE(RunProcess({.argv = {}}).has_value());
  const std::string plain = dir_ + "/plain";
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  // Without an execute bit the file exists but cannot be started, and the error must name it.
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  const auto r = RunProcess({.argv = {plain}});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find(plain), std::string::npos);
}

TEST_F(Fakes, LargeOutputDrainedWhileWaiting) {
  // Far more than a pipe holds on both streams at once: a wait that read only
  // at the end would deadlock with the child blocked on a full pipe.
  const auto prog = Script("flood", "head -c 5000000 /dev/zero; head -c 3000000 /dev/zero >&2; exit 7");
  // Standard output stays below its default limit and standard error exceeds 1000 bytes, so one
  // run covers both truncation flags. The deadline turns a deadlock into a failed check instead of
  // a stuck test.
  const auto r = Exec({.argv = {prog}, .captureStdout = true, .stderrLimit = 1000,
                      .deadline = std::chrono::steady_clock::now() + 60s});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_EQ(r.out.size(), 5000000u);
  EXPECT_FALSE(r.outTruncated);
  EXPECT_EQ(r.err.size(), 1000u);
  EXPECT_TRUE(r.errTruncated);

  // Without capture the output goes to /dev/null, so the same flood must still end with status 7.
  const auto quiet = Exec({.argv = {prog}, .deadline = std::chrono::steady_clock::now() + 60s});
  EXPECT_EQ(quiet.exitCode, 7);
  EXPECT_EQ(quiet.out, "");
}

TEST_F(Fakes, HangKilledOnCancelWithWhatItStarted) {
  const std::string pidFile = dir_ + "/sleeper";
  const auto prog = Script("hang", "echo started >&2; sleep 300 & echo $! > " + pidFile + "; wait");
  Cancel cancel;
  std::thread firer([&] {
    // The shell creates the file before echo writes the pid into it, hence the further 50 ms
    // before the cancel. The count limits the wait to about 5 seconds if the file never appears.
    for (int i = 0; i < 500 && !fs::exists(pidFile); i++) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    cancel.Fire();
  });
  const auto r = Exec({.argv = {prog}, .deadline = std::chrono::steady_clock::now() + 120s, .cancel = &cancel});
  firer.join();
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timedOut);
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.err, "started\n");
  std::ifstream in(pidFile);
  pid_t sleeper = 0;
  ASSERT_TRUE(in >> sleeper);
  // The sleeper is a grandchild in the same process group, so only a kill of the whole group
  // reaches it.
  EXPECT_TRUE(Gone(sleeper)) << "the program's own child was left running";
}

TEST_F(Fakes, CancelFiredBeforeStartRunsNothing) {
  Cancel cancel;
  cancel.Fire();
  const std::string mark = dir_ + "/ran";
  const auto r = Exec({.argv = {Script("mark", "touch " + mark)}, .cancel = &cancel});
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(fs::exists(mark));
}

TEST_F(Fakes, HangKilledAtDeadline) {
  // exec replaces the shell with sleep, so the process killed at the deadline is the sleeping one
  // itself.
  const auto r = Exec({.argv = {Script("hang", "exec sleep 300")},
                      .deadline = std::chrono::steady_clock::now() + 200ms});
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST_F(Fakes, ChildLeftBehindDoesNotHoldTheWait) {
  // The program exits but a process it started keeps the pipes open: the
  // wait ends with the program, not with the stray.
  const std::string pidFile = dir_ + "/stray";
  const auto prog = Script("leave", "sleep 300 & echo $! > " + pidFile + "; echo bye >&2; exit 4");
  // The deadline is shorter than the stray's 300 seconds: a wait for end of file on the pipes
  // would show up as timedOut.
  const auto r = Exec({.argv = {prog}, .deadline = std::chrono::steady_clock::now() + 100s});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.err, "bye\n");
  std::ifstream in(pidFile);
  pid_t stray = 0;
  // The check for a positive pid matters because kill with 0 or a negative number signals a whole
  // group.
  if (in >> stray && stray > 0) ::kill(stray, SIGKILL);  // the test's own leftover
}

TEST_F(Fakes, ChildGetsDefaultSignalsAndNoOtherChildsPipes) {
  // This process ignores SIGPIPE (as a server does); the child must not
  // inherit that. Another child is running meanwhile: its pipes must not
  // leak into this one (a leaked write end keeps a reader waiting).
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  Cancel stopOther;
  std::thread other([&] { Exec({.argv = {Script("other", "exec sleep 300")}, .captureStdout = true, .cancel = &stopOther}); });
  // Gives the other thread time to open its pipes and start its child before the next spawn.
  std::this_thread::sleep_for(100ms);
  // Prints the SigIgn line, then a descriptor number and its link target per line; "gone" keeps
  // the pairs aligned when a link cannot be read.
  const auto prog = Script("look", "grep SigIgn /proc/$$/status; for f in /proc/$$/fd/*; do printf '%s ' \"${f##*/}\"; readlink \"$f\" || echo gone; done");
  const auto r = Exec({.argv = {prog}, .captureStdout = true});
  stopOther.Fire();
  other.join();
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(r.Success()) << r.err;
  std::istringstream lines(r.out);
  std::string ignLine;
  std::getline(lines, ignLine);
  // The mask is hexadecimal with signal n at bit n - 1, so SIGPIPE, number 13, is bit 12 or
  // 0x1000.
  const auto mask = std::strtoull(ignLine.substr(ignLine.find(':') + 1).c_str(), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << ignLine;
  int fd;
  std::string target;
  int seen = 0;
  while (lines >> fd >> target) {
    seen++;
    // Descriptors this test program itself inherited without close-on-exec
    // pass on legitimately; any other pipe came from us.
    if (fd > 2 && target.rfind("pipe:", 0) == 0) {
      // Both runs have ended and closed their pipes here, so a pipe leaked from either no longer
      // matches an open descriptor and fails the check.
      EXPECT_TRUE(InheritedOpen(fd, target)) << "descriptor " << fd << " leaked: " << r.out;
    }
  }
  // Descriptors 0, 1 and 2 must at least be listed; an empty listing would otherwise pass without
  // checking anything.
  EXPECT_GE(seen, 3) << r.out;
}

TEST_F(Fakes, LookPathTakesTheFirstExecutableInAbsoluteFolders) {
  const std::string a = dir_ + "/a", b = dir_ + "/b";
  fs::create_directories(a);
  fs::create_directories(b);
  std::ofstream(a + "/tool") << "not executable";
  fs::create_directories(a + "/dirtool");
  const auto real = Script("b/tool", "exit 0");
  Script("b/dirtool", "exit 0");
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  // The entries are a relative folder, a, an empty one, and b with a trailing slash. Both names
  // exist in a, but as a file without execute permission and as a folder, so the search must go on
  // to b.
  setenv("PATH", ("relative:" + a + "::" + b + "/").c_str(), 1);
  auto found = LookPath("tool");
  auto dirtool = LookPath("dirtool");
  auto none = LookPath("absent-tool");
  // A program in the working folder is not picked up through "relative".
  fs::create_directories("relative");
  std::ofstream("relative/cwdtool") << "#!/bin/sh\n";
  fs::permissions("relative/cwdtool", fs::perms::owner_all);
  auto cwd = LookPath("cwdtool");
  fs::remove_all("relative");
  // PATH is restored before the assertions, since a failing ASSERT leaves the test at once.
  setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, real);
  ASSERT_TRUE(dirtool.has_value());
  EXPECT_EQ(*dirtool, b + "/dirtool");
  EXPECT_FALSE(none.has_value());
  EXPECT_FALSE(cwd.has_value());
  EXPECT_TRUE(LookPath(real).has_value());
  EXPECT_FALSE(LookPath(a + "/tool").has_value());
}

}  // namespace
}  // namespace marbulon::base
