/*
 * Starts a child with posix_spawnp, then waits in one poll loop on its output pipes and a
 * descriptor that reports its end, until the child is reaped, the deadline passes or the cancel
 * fires. The last two, like a failing poll, lead to a kill of the whole process group and a
 * blocking reap. Output is copied during the wait and once more after it, through Sink entries
 * that point into the result. The PATH lookup stands apart: starting a program leaves the search
 * to posix_spawnp.
 */
#include "internal/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace marbulon::base {

namespace {

// How often a wait looks at the cancel flag.
constexpr int kCancelTickMs = 20;

// Owns one descriptor, with -1 for none. A copy would close the same number twice, and the second
// close could hit a descriptor opened in between.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  // Setting -1 makes a repeated call harmless and also takes a finished pipe out of the wait,
  // since poll skips negative descriptors.
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool MakePipe(Fd& readEnd, Fd& writeEnd) {
  int p[2];
  // Close-on-exec is set as the pipe is created, so a child spawned by another thread at that
  // moment cannot inherit either end.
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  readEnd.fd = p[0];
  writeEnd.fd = p[1];
  // Only our end is non-blocking; the child's end stays as programs expect.
  ::fcntl(p[0], F_SETFL, ::fcntl(p[0], F_GETFL) | O_NONBLOCK);
  return true;
}

struct Sink {
  Fd* fd;
  std::string* text;
  size_t limit;
  bool* truncated;
};

// Reads what is there without blocking; closes the pipe at end of file.
void Drain(Sink& s, int maxReads) {
  char buf[65536];
  for (int i = 0; i < maxReads && s.fd->fd >= 0; i++) {
    const ssize_t n = ::read(s.fd->fd, buf, sizeof buf);
    if (n > 0) {
      // With a limit of 1000, 900 bytes held and 300 read, room is 100: 100 bytes are kept, 200
      // dropped and the flag set. Output that fills the limit exactly does not count as truncated.
      const size_t room = s.limit > s.text->size() ? s.limit - s.text->size() : 0;
      const size_t keep = std::min(room, static_cast<size_t>(n));
      s.text->append(buf, keep);
      if (keep < static_cast<size_t>(n)) *s.truncated = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    s.fd->Close();  // end of file or a read error: nothing more will come
  }
}

int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  return -1;
}

// False means either "still running" under WNOHANG or a waitpid error; status is meaningful only
// on true.
bool Reap(pid_t pid, int flags, int& status) {
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, flags);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace

Result<ProcessResult> RunProcess(const ProcessOptions& opts) {
  if (opts.argv.empty() || opts.argv[0].empty()) return Fail("start: no program named");
  ProcessResult res;
  if (opts.cancel && opts.cancel->Fired()) {
    res.cancelled = true;
    return res;
  }

  Fd outR, outW, errR, errW;
  if ((opts.captureStdout && !MakePipe(outR, outW)) || !MakePipe(errR, errW))
    return Fail(Errorf("start " + opts.argv[0] + ": " + std::strerror(errno)));

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (opts.captureStdout)
    posix_spawn_file_actions_adddup2(&fa, outW.fd, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, errW.fd, 2);
  // The child starts with default signal handling and nothing blocked, whatever
  // this process ignores (SIGPIPE above all), and in its own process group so a
  // kill reaches whatever it started.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  // Each attribute set above takes effect only through its flag. Group 0 makes the child's pid its
  // group id, which the kill of -pid below relies on.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  args.reserve(opts.argv.size() + 1);
  for (const auto& a : opts.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (opts.env) {
    envp.reserve(opts.env->size() + 1);
    for (const auto& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  // The error number is the return value, not errno. The argument pointers borrow from opts, which
  // must stay unchanged until this returns.
  const int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), opts.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // While this process held a write end, the matching read end could never reach end of file.
  outW.Close();
  errW.Close();
  if (rc != 0) return Fail(Errorf("start " + opts.argv[0] + ": " + std::strerror(rc)));

  Fd pidFd(OpenPidFd(pid));
  Sink sinks[2] = {{&outR, &res.out, opts.stdoutLimit, &res.outTruncated},
                   {&errR, &res.err, opts.stderrLimit, &res.errTruncated}};
  int status = 0;
  bool reaped = false, kill = false;
  for (;;) {
    if (opts.cancel && opts.cancel->Fired()) {
      res.cancelled = kill = true;
      break;
    }
    int timeout = -1;
    if (opts.deadline) {
      // Rounding up turns 0.4 ms left into 1; rounding down would give 0 and report the deadline
      // too early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*opts.deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        res.timedOut = kill = true;
        break;
      }
      timeout = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    // Without a process descriptor the child's end is found by looking now and then.
    if (opts.cancel || pidFd.fd < 0) timeout = timeout < 0 ? kCancelTickMs : std::min(timeout, kCancelTickMs);
    pollfd p[3] = {{outR.fd, POLLIN, 0}, {errR.fd, POLLIN, 0}, {pidFd.fd, POLLIN, 0}};
    const int n = ::poll(p, 3, timeout);
    if (n < 0 && errno != EINTR) {
      kill = true;  // cannot wait any more: do not leave the child behind
      break;
    }
    for (int i = 0; i < 2; i++)
      if (p[i].revents) Drain(sinks[i], 4);
    // The loop ends with the child, not with end of file on the pipes.
    if (pidFd.fd < 0 || (p[2].revents & POLLIN)) {
      if (Reap(pid, WNOHANG, status)) {
        reaped = true;
        break;
      }
    }
  }
  // The child is not reaped yet, so its pid cannot have been reused for another process.
  if (kill) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  if (!reaped) reaped = Reap(pid, 0, status);
  // What the child wrote before it ended is still in the pipes. A process it
  // left behind may hold them open, so read only what is there now.
  for (auto& s : sinks) Drain(s, 1024);
  if (reaped && !kill) {
    if (WIFEXITED(status)) {
      res.exited = true;
      res.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      res.signal = WTERMSIG(status);
    }
  } else if (reaped && WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
  }
  return res;
}

std::string ProcessResult::Outcome() const {
  // A killed child usually carries SIGKILL as well, so the two causes must be tested before the
  // signal.
  if (cancelled) return "cancelled";
  if (timedOut) return "time limit exceeded";
  if (exited) return "exit status " + std::to_string(exitCode);
  return "signal " + std::to_string(signal);
}

Result<std::string> LookPath(const std::string& name) {
  auto runnable = [](const std::string& path) {
    struct stat st {};
    // Folders can pass the X_OK test too, hence the check for a regular file.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (name.empty()) return Fail("look up: no program named");
  if (name.find('/') != std::string::npos) {
    if (runnable(name)) return name;
    return Fail(Errorf(name + ": not an executable file"));
  }
  const char* env = std::getenv("PATH");
  // An unset PATH becomes a single empty entry, which is skipped, so the lookup ends in "not
  // found".
  std::string_view rest = env ? env : "";
  while (true) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string path(dir);
      if (path.back() != '/') path += '/';
      path += name;
      if (runnable(path)) return path;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return Fail(Errorf(name + ": not found on PATH"));
}

}  // namespace marbulon::base
