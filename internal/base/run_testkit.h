// Runs an outside program for a test: fixed arguments, no shell, output
// collected, killed by its pid when it overruns its time.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace marbulon::testkit {

struct RunResult {
  int exitCode = -1;  // -1: did not finish (killed at the deadline) or could not start
  std::string out;    // standard output
  std::string err;    // standard error
};

inline bool HaveProgram(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// argv[0] must be a path, since execv does not search PATH. After a signal or the deadline
// exitCode stays -1, but out and err keep what was read.
inline RunResult RunProgram(const std::vector<std::string>& argv, int timeoutMs = 60000) {
  RunResult r;
  int po[2], pe[2];
  if (pipe(po) != 0) return r;
  if (pipe(pe) != 0) {
    close(po[0]);
    close(po[1]);
    return r;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(po[1], 1);
    dup2(pe[1], 2);
    close(po[0]);
    close(pe[0]);
    std::vector<char*> args;
    std::vector<std::string> copy = argv;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails, which the caller sees as exitCode 127. _exit skips the exit
    // handlers and stdio buffers inherited from the test process.
    _exit(127);
  }
  // While the parent holds a write end open, its reads never reach end of file.
  close(po[1]);
  close(pe[1]);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool openOut = true, openErr = true, late = false;
  while (openOut || openErr) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    // Watching both pipes together keeps the child from blocking on a full one while the other is
    // read. poll ignores an fd of -1, which drops a finished pipe.
    pollfd p[2] = {{openOut ? po[0] : -1, POLLIN, 0}, {openErr ? pe[0] : -1, POLLIN, 0}};
    if (poll(p, 2, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    for (int i = 0; i < 2; i++) {
      // A pipe closed with no data left may report only POLLHUP; the read of 0 bytes then ends it.
      if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        (i == 0 ? openOut : openErr) = false;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  if (late) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(po[0]);
  close(pe[0]);
  if (!late && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  return r;
}

}  // namespace marbulon::testkit
