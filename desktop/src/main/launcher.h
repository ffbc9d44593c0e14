// The launcher: everything marbulon-desktop decides and starts before any
// window exists. In normal mode it makes the per-launch token, starts
// marbulon-engine (when it is wanted and the engine port is free) and
// marbulon-server, each with a lifeline pipe on its standard input, and
// waits until each answers on its loopback port; in external mode (a page
// address in MARBULON_URL) it starts nothing. No GTK here: the window takes
// the launch values and the children from this library.
//
// Threads: all of it runs on the caller's thread and blocks it during the
// two readiness waits. The ports, limits and pauses are parameters so that
// the tests run on ports of their own with short limits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace marbulon::desktop {

using base::Result;
using namespace std::chrono_literals;

// The process environment as "NAME=value" entries: read by the launcher and
// given whole to the children (the server gets one more variable).
class Environment {
 public:
  Environment() = default;
  explicit Environment(std::vector<std::string> entries) : entries_(std::move(entries)) {}
  static Environment FromProcess();

  // The value when set (it may be empty, and it may not be valid UTF-8).
  std::optional<std::string> Get(std::string_view name) const;
  // The value when set and valid UTF-8; "not valid text" counts as unset.
  std::optional<std::string> Text(std::string_view name) const;
  // A copy with `name` set to `value`, replacing an earlier entry.
  Environment With(std::string_view name, std::string_view value) const;
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
};

// Whether the bytes are well-formed UTF-8.
bool ValidUTF8(std::string_view s);

// Splits at runs of Unicode white space; leading and trailing white space
// give no words. The text is UTF-8.
std::vector<std::string> SplitWords(std::string_view s);

// 24 bytes of the system's random source as 48 lower-case hex digits.
Result<std::string> MakeToken();

// "exit code: n" (hexadecimal with "0x" when the top bit is set) or
// "signal: n", from a waitpid status.
std::string DescribeStatus(int wait_status);

// A started child: its pid and the write end of its lifeline pipe, which
// nobody writes; closing it (or the shell's end) tells the child to go.
class Child {
 public:
  Child() = default;
  Child(pid_t pid, int lifeline) : pid_(pid), lifeline_(lifeline) {}
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Stops the child if it still runs.
  ~Child();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // The waitpid status when it has ended (it is then reaped), else nothing.
  std::optional<int> Poll();

  // SIGTERM (the server finishes running requests, as on its lifeline),
  // then the lifeline closes, then SIGKILL after `grace`; reaped either way.
  // Returns the waitpid status, or nothing when it was already reaped.
  std::optional<int> Stop(std::chrono::milliseconds grace);

 private:
  void CloseLifeline();
  pid_t pid_ = -1;
  int lifeline_ = -1;
};

// Starts `path` with `args` (argv[0] is the path), the environment given,
// standard input a new pipe whose write end only the shell holds, standard
// output and error inherited. Errors read "couldn't start <path>: <reason>".
Result<Child> Spawn(const std::string& path, const std::vector<std::string>& args, const Environment& env);

// One TCP connect to 127.0.0.1:port within `timeout`, closed at once.
bool Answers(int port, std::chrono::milliseconds timeout);

// The health probe: one GET /healthz HTTP/1.0, one receive of at most 16
// bytes, ready when bytes 9..11 read "200".
bool Healthy(int port, std::chrono::milliseconds connect_timeout, std::chrono::milliseconds receive_timeout);

// The program's path: the variable's value when set (used unchanged, may be
// empty), else the first existing file among the running executable's folder
// joined with `name` and the development paths.
Result<std::string> FindBinary(const Environment& env, std::string_view var, std::string_view name,
                               const std::vector<std::string>& dev_paths, const std::string& exe_dir);

struct LaunchConfig {
  int server_port = 47821;
  int engine_port = 47822;
  std::chrono::milliseconds engine_wait = 10s;
  std::chrono::milliseconds engine_connect = 100ms;
  std::chrono::milliseconds engine_pause = 30ms;
  std::chrono::milliseconds port_check = 200ms;
  std::chrono::milliseconds server_wait = 20s;
  std::chrono::milliseconds server_connect = 200ms;
  std::chrono::milliseconds server_receive = 2s;
  std::chrono::milliseconds server_pause = 50ms;
  // How long a terminated child may take before it is killed.
  std::chrono::milliseconds grace = 6s;
  // The folder of the running executable ("" when unknown).
  std::string exe_dir;
  // Where the engine line and other notices go (standard error).
  int log_fd = 2;
};

// What the window gets.
struct Launched {
  std::string page;    // the page address
  std::string engine;  // the native engine's address, or ""
  std::string token;   // the desktop token, or ""
  // In start order: the engine (when it answered), then the server.
  std::vector<Child> children;
};

// A failed launch: the line after "marbulon: " and the exit status.
struct LaunchError {
  std::string message;
  int status = 1;
};

// The launch from the environment, up to the point where the window opens.
// On failure a child already started is stopped and reaped as its record
// goes, so a failed launch leaves nothing running.
std::expected<Launched, LaunchError> Launch(const Environment& env, const LaunchConfig& cfg);

// Stops the children in list order (engine first, then the server), each
// terminated and reaped before the next.
void StopAll(std::vector<Child>& children, std::chrono::milliseconds grace);

// The folder holding the running executable, or "".
std::string ExecutableDir();

}  // namespace marbulon::desktop
