// Child processes: start a program from an argument vector (never through a
// shell), drain its output while it runs, and wait for it with an optional
// deadline and cancellation. A child that overruns or is cancelled is killed
// and reaped before the call returns, so nothing is left running.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace marbulon::base {

// A cancellation flag: fired once from any thread, observed by the work that
// holds it. A std::stop_token can drive one through std::stop_callback.
class Cancel {
 public:
  void Fire() { fired_.store(true, std::memory_order_release); }
  bool Fired() const { return fired_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> fired_{false};
};

struct ProcessOptions {
  // argv[0] is the program: a path, or a bare name looked up on PATH.
  std::vector<std::string> argv{};
  // Standard output is kept only when asked for; otherwise it goes to
  // /dev/null. Standard input is always /dev/null.
  bool captureStdout = false;
  // At most this many bytes of each captured stream are kept; the rest is
  // read and dropped, so a chatty child never blocks on a full pipe.
  size_t stdoutLimit = size_t{64} << 20;
  size_t stderrLimit = size_t{64} << 10;
  std::optional<std::chrono::steady_clock::time_point> deadline{};
  const Cancel* cancel = nullptr;
  // The child's whole environment, "NAME=value" each; unset: this process's.
  std::optional<std::vector<std::string>> env{};
};

struct ProcessResult {
  bool exited = false;    // ended by itself through exit()
  int exitCode = -1;      // its exit status when exited
  int signal = 0;         // the signal that ended it, when not exited
  bool timedOut = false;  // killed at the deadline
  bool cancelled = false; // killed because the cancel fired
  std::string out;        // captured standard output (when asked for)
  std::string err;        // captured standard error
  bool outTruncated = false;
  bool errTruncated = false;

  bool Success() const { return exited && exitCode == 0; }
  // How it ended, for messages: "exit status 3", "signal 11", "cancelled",
  // "time limit exceeded".
  std::string Outcome() const;
};

// Runs the program to its end (or until the deadline or the cancel). An
// error only when it could not be started (not found, not executable, no
// resources); everything after the start is in the result.
Result<ProcessResult> RunProcess(const ProcessOptions& opts);

// The full path of an executable regular file called `name` in the folders
// of PATH (relative entries are skipped: a program is never taken from
// wherever the process happens to stand). A name with a slash is checked as
// it is.
Result<std::string> LookPath(const std::string& name);

}  // namespace marbulon::base
