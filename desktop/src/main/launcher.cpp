/*
 * Turns an environment snapshot and a configuration into a page address, a token and the running
 * child processes behind that page. A given URL is used as it stands and starts nothing; otherwise
 * an optional engine and then a required server are found on disk, spawned and probed on loopback
 * ports until they answer. Each child is held by a handle owning its pid and the write end of a
 * pipe, and dropping the handle stops the process, so an early error return cleans up what was
 * already started. Both ports are probed before spawning, since a foreign listener would otherwise
 * pass for the child.
 */
#include "desktop/src/main/launcher.h"

#include "desktop/src/main/bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace marbulon::desktop {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

Environment Environment::FromProcess() {
  std::vector<std::string> e;
  for (char** p = environ; p && *p; ++p) e.emplace_back(*p);
  return Environment(std::move(e));
}

// The '=' must come right after the name, so asking for MARBULON_ENGINE does not match
// MARBULON_ENGINE_URL=x. The first match wins, and a variable set to nothing gives "" rather than
// nullopt.
std::optional<std::string> Environment::Get(std::string_view name) const {
  for (const auto& e : entries_)
    if (e.size() > name.size() && e[name.size()] == '=' && std::string_view(e).starts_with(name))
      return e.substr(name.size() + 1);
  return std::nullopt;
}

// A value that is not well-formed UTF-8 is reported as if the variable were unset, so callers fall
// back to their default.
std::optional<std::string> Environment::Text(std::string_view name) const {
  auto v = Get(name);
  if (v && !ValidUTF8(*v)) return std::nullopt;
  return v;
}

// Builds a new environment and leaves this one alone. Every old entry of that name is dropped
// before the new one is appended, so the child cannot pick up a stale duplicate.
Environment Environment::With(std::string_view name, std::string_view value) const {
  std::vector<std::string> e;
  for (const auto& x : entries_)
    if (!(x.size() > name.size() && x[name.size()] == '=' && std::string_view(x).starts_with(name))) e.push_back(x);
  e.push_back(std::string(name) + "=" + std::string(value));
  return Environment(std::move(e));
}

namespace {

// The next code point of well-formed UTF-8 at s[i], advancing i; -1 when
// the bytes there are not well formed.
int32_t NextCodePoint(std::string_view s, size_t& i) {
  // Plain char may be signed, which would make bytes from 0x80 up negative and pass the ASCII test
  // below.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int n = 0;
  int32_t cp = 0, min = 0;
  // The lead byte gives the number of continuation bytes, its own payload bits and the smallest
  // value that length may encode. For E2 82 AC: n = 2, cp starts at 2, and the loop makes it 0x82,
  // then 0x20AC.
  if ((c & 0xE0) == 0xC0) n = 1, cp = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0) n = 2, cp = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0) n = 3, cp = c & 0x07, min = 0x10000;
  else return -1;
  for (int k = 1; k <= n; ++k) {
    if (i + k >= s.size() || (b(i + k) & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms (C0 80 decodes to 0, below the minimum 0x80), values past the Unicode
  // range and surrogates. On every failure i stays where it was, so the caller decides how far to
  // skip.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += n + 1;
  return cp;
}

bool IsSpace(int32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string Quoted(const std::string& p) {
  std::string out = "\"";
  for (char c : p) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A loopback socket connected within `timeout`, or -1.
int Connect(int port, std::chrono::milliseconds timeout) {
  // Non-blocking, so that poll below can bound the connect. The descriptor is returned still in
  // that mode.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (r < 0 && errno == EINPROGRESS) {
    // A refused connect makes the socket ready as well, so readiness alone proves nothing:
    // SO_ERROR tells whether it succeeded. A timeout or an interrupted poll counts as failure.
    pollfd p{fd, POLLOUT, 0};
    r = poll(&p, 1, static_cast<int>(timeout.count()));
    int err = 0;
    socklen_t len = sizeof err;
    if (r == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) r = 0;
    else r = -1;
  }
  if (r < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();)
    if (NextCodePoint(s, i) < 0) return false;
  return true;
}

// Splits at runs of Unicode white space without making empty words: "  -a   b " gives "-a" and
// "b". Quotes and backslashes have no special meaning, so a word cannot contain a space.
std::vector<std::string> SplitWords(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    int32_t c = NextCodePoint(s, i);
    if (c < 0) {  // not text: kept as it is, never a separator
      cur += s[at];
      i = at + 1;
      continue;
    }
    if (IsSpace(c)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      // A moved-from string has no specified content, so it is emptied before the next word is
      // collected.
      cur.clear();
    } else {
      cur.append(s.substr(at, i - at));
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// 24 random bytes become 48 lowercase hex digits, two per byte with the high half first: 0x3f
// gives "3f".
Result<std::string> MakeToken() {
  uint8_t bytes[24];
  size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so it is called until the
  // buffer is full.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail(std::string("getrandom: ") + std::strerror(errno));
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string t;
  for (uint8_t b : bytes) {
    t += hex[b >> 4];
    t += hex[b & 15];
  }
  return t;
}

// Takes the raw status from waitpid, not an exit code: a process ended by SIGKILL gives "signal:
// 9", one that returned 1 gives "exit code: 1".
std::string DescribeStatus(int st) {
  if (WIFSIGNALED(st)) return fmt::format("signal: {}", WTERMSIG(st));
  uint32_t code = static_cast<uint32_t>(WEXITSTATUS(st));
  if (code & 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
  return fmt::format("exit code: {}", code);
}

// The source is left with -1 in both fields, so its destructor neither signals the process nor
// closes the pipe that now belong here.
Child::Child(Child&& o) noexcept : pid_(o.pid_), lifeline_(o.lifeline_) {
  o.pid_ = -1;
  o.lifeline_ = -1;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // The process held so far is stopped before its pid is overwritten, which can block for the
    // whole grace period.
    Stop(std::chrono::milliseconds(6000));
    pid_ = o.pid_;
    lifeline_ = o.lifeline_;
    o.pid_ = -1;
    o.lifeline_ = -1;
  }
  return *this;
}

Child::~Child() { Stop(std::chrono::milliseconds(6000)); }

// Resetting to -1 makes a second call harmless; the number may by then belong to another open
// file.
void Child::CloseLifeline() {
  if (lifeline_ >= 0) close(lifeline_);
  lifeline_ = -1;
}

// Hands out the exit status once. The call that reaps the process clears the pid, so later calls
// give nullopt and no signal can reach a process that has since taken over the number.
std::optional<int> Child::Poll() {
  if (pid_ <= 0) return std::nullopt;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return st;
  }
  // A failure to ask counts as still running.
  return std::nullopt;
}

// Asks with SIGTERM and the closed pipe, looks every 10 ms until the grace period is over, then
// kills. Gives nullopt when there was no process to stop or its status was collected elsewhere.
std::optional<int> Child::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) {
    CloseLifeline();
    return std::nullopt;
  }
  kill(pid_, SIGTERM);
  CloseLifeline();
  auto until = Clock::now() + grace;
  int st = 0;
  while (Clock::now() < until) {
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      pid_ = -1;
      return r == pid_ || r > 0 ? std::optional<int>(st) : std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  // SIGKILL cannot be caught or ignored, so this wait has no time limit; it is repeated when a
  // signal interrupts it.
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return st;
}

// The path is used as given, without a PATH search, and becomes argv[0], so args holds just the
// words after it. The child sees exactly env, not the shell's current environment.
Result<Child> Spawn(const std::string& path, const std::vector<std::string>& args, const Environment& env) {
  auto fail = [&](int err) { return base::Fail(fmt::format("couldn't start {}: {}", path, std::strerror(err))); };
  // posix_spawn reports a missing program, but a folder or a file that is
  // not executable only after the fork on some C libraries: ask first.
  struct stat sb {};
  if (path.empty()) return fail(ENOENT);
  if (stat(path.c_str(), &sb) != 0) return fail(errno);
  if (S_ISDIR(sb.st_mode)) return fail(EISDIR);
  if (access(path.c_str(), X_OK) != 0) return fail(errno);
  int p[2];
  // Both ends close on exec: the child gets its read end as fd 0 through
  // dup2, and no other child inherits this one's write end (which would
  // keep its lifeline open after the shell is gone).
  if (pipe2(p, O_CLOEXEC) != 0) return fail(errno);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[0], 0);
  // Nothing else of the shell's (its display connection, web processes'
  // pipes, other children's lifelines) reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // posix_spawn wants arrays of writable char pointers ending in null. The string copies own that
  // memory and must stay unchanged until the call returns.
  std::vector<std::string> argv_s = args;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env.entries();
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The shell may ignore or block signals; the children start with defaults.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int r = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The read end now belongs to the child alone. The write end stays open in the returned handle,
  // and the child reads end of file once it closes.
  close(p[0]);
  if (r != 0) {
    close(p[1]);
    return fail(r);
  }
  return Child(pid, p[1]);
}

// Tells that something accepts connections on the port, not what it is; nothing is sent.
bool Answers(int port, std::chrono::milliseconds timeout) {
  int fd = Connect(port, timeout);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool Healthy(int port, std::chrono::milliseconds connect_timeout, std::chrono::milliseconds receive_timeout) {
  int fd = Connect(port, connect_timeout);
  if (fd < 0) return false;
  // Blocking again for the send and the one receive.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
  timeval tv{static_cast<time_t>(receive_timeout.count() / 1000),
             static_cast<suseconds_t>((receive_timeout.count() % 1000) * 1000)};
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  static constexpr std::string_view req = "GET /healthz HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  size_t sent = 0;
  bool ok = true;
  while (sent < req.size()) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error here instead of a SIGPIPE,
    // which by default ends the process.
    ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    sent += static_cast<size_t>(n);
  }
  char buf[16];
  ssize_t got = -1;
  if (ok) {
    do got = recv(fd, buf, sizeof buf, 0);
    while (got < 0 && errno == EINTR);
  }
  close(fd);
  // In "HTTP/1.0 200" the status digits are at offsets 9 to 11, so 12 bytes are enough. A shorter
  // first receive counts as not healthy, and the polling caller tries again.
  return ok && got >= 12 && buf[9] == '2' && buf[10] == '0' && buf[11] == '0';
}

Result<std::string> FindBinary(const Environment& env, std::string_view var, std::string_view name,
                               const std::vector<std::string>& dev_paths, const std::string& exe_dir) {
  // A set variable wins without a check that the file exists; Spawn reports a bad path, an empty
  // one included.
  if (auto v = env.Text(var)) return *v;
  std::vector<std::string> candidates;
  // The folder of the executable comes before the development paths, which are relative to the
  // working directory.
  if (!exe_dir.empty()) candidates.push_back((fs::path(exe_dir) / name).string());
  for (const auto& d : dev_paths) candidates.push_back(d);
  for (const auto& c : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(c, ec)) return c;
  }
  std::string list;
  for (const auto& c : candidates) list += (list.empty() ? "" : ", ") + Quoted(c);
  return base::Fail(fmt::format("no {} (looked for [{}]; build with make build or set {})", name, list, var));
}

std::string ExecutableDir() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return "";
  return p.parent_path().string();
}

// The caller's list is emptied before the first wait. Children are stopped one after another in
// list order, each with its own grace period, so the total can reach the sum of them.
void StopAll(std::vector<Child>& children, std::chrono::milliseconds grace) {
  std::vector<Child> taken = std::move(children);
  children.clear();
  for (auto& c : taken) c.Stop(grace);
}

namespace {

// Short writes are continued; any other failure drops the rest of the message silently, as there
// is nowhere else to report it.
void Line(int fd, const std::string& text) {
  std::string l = "marbulon: " + text + "\n";
  size_t off = 0;
  while (off < l.size()) {
    ssize_t n = write(fd, l.data() + off, l.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string Addr(int port) { return fmt::format("127.0.0.1:{}", port); }

// The engine, started and answering, or the reason it is left out.
Result<Child> StartEngine(const Environment& env, const LaunchConfig& cfg) {
  // Something else on the port would answer the probe in the child's place.
  if (Answers(cfg.engine_port, cfg.port_check)) return base::Fail(Addr(cfg.engine_port) + " is already in use");
  auto path = FindBinary(env, "MARBULON_ENGINE", "marbulon-engine",
                         {"build/release/bin/marbulon-engine", "../build/release/bin/marbulon-engine"}, cfg.exe_dir);
  if (!path) return base::Fail(path.error());
  auto child = Spawn(*path, {"serve", "--addr", Addr(cfg.engine_port), "--lifeline"}, env);
  if (!child) return base::Fail(child.error());
  auto start = Clock::now();
  for (;;) {
    // The time limit is tested before each probe, so a child that keeps running without listening
    // is stopped rather than waited for endlessly.
    if (Clock::now() - start >= cfg.engine_wait) {
      child->Stop(cfg.grace);
      return base::Fail(fmt::format("it didn't answer within {} s", cfg.engine_wait.count() / 1000.0));
    }
    if (auto st = child->Poll()) return base::Fail("it exited: " + DescribeStatus(*st));
    if (Answers(cfg.engine_port, cfg.engine_connect)) {
      // Ready only while our child still runs: a child that failed to bind
      // has not answered for itself.
      if (auto st = child->Poll()) return base::Fail("it exited: " + DescribeStatus(*st));
      return std::move(*child);
    }
    std::this_thread::sleep_for(cfg.engine_pause);
  }
}

}  // namespace

// Errors carry the message and the exit code: 101 for a bad URL or missing randomness, 1 for
// trouble with the server. Returning one destroys `out`, which stops an engine already started.
std::expected<Launched, LaunchError> Launch(const Environment& env, const LaunchConfig& cfg) {
  Launched out;
  // An empty MARBULON_URL counts as unset and leads to the local start below.
  if (auto url = env.Text("MARBULON_URL"); url && !url->empty()) {
    auto parsed = ParseURL(*url);
    if (!parsed) return std::unexpected(LaunchError{"MARBULON_URL must be a URL: " + parsed.error().message(), 101});
    out.page = *url;
    out.engine = env.Text("MARBULON_ENGINE_URL").value_or("");
    out.token = env.Text("MARBULON_TOKEN").value_or("");
    return out;
  }
  auto token = MakeToken();
  if (!token) return std::unexpected(LaunchError{"no randomness: " + token.error().message(), 101});
  out.token = *token;

  // Just the exact value "web" skips the engine; any other valid text is taken by FindBinary as
  // the engine's path.
  if (env.Get("MARBULON_ENGINE") != std::optional<std::string>("web")) {
    auto engine = StartEngine(env, cfg);
    if (engine) {
      out.children.push_back(std::move(*engine));
      out.engine = "ws://" + Addr(cfg.engine_port);
    } else {
      // A missing engine is not fatal: `out.engine` stays unset and the launch goes on.
      Line(cfg.log_fd, "the native audio engine didn't start (" + engine.error().message() + "); playing in the window instead");
    }
  }

  if (Answers(cfg.server_port, cfg.port_check))
    return std::unexpected(LaunchError{Addr(cfg.server_port) + " is already in use (is Marbulon already open?)", 1});
  auto path = FindBinary(env, "MARBULON_SERVER", "marbulon-server",
                         {"build/release/bin/marbulon-server", "../build/release/bin/marbulon-server"}, cfg.exe_dir);
  if (!path) return std::unexpected(LaunchError{path.error().message(), 1});
  std::vector<std::string> words = {"-addr", Addr(cfg.server_port), "-lifeline"};
  // The extra words follow the fixed arguments, split at white space.
  if (auto extra = env.Text("MARBULON_SERVER_ARGS"))
    for (auto& w : SplitWords(*extra)) words.push_back(std::move(w));
  // The token travels in the environment, as a command line can be read by other users of the
  // machine. It is added to the server's copy only; the engine was started without it.
  auto server = Spawn(*path, words, env.With("MARBULON_DESKTOP_TOKEN", out.token));
  if (!server) return std::unexpected(LaunchError{server.error().message(), 1});
  auto start = Clock::now();
  for (;;) {
    if (Clock::now() - start >= cfg.server_wait) {
      server->Stop(cfg.grace);
      return std::unexpected(LaunchError{fmt::format("the server didn't answer within {} s", cfg.server_wait.count() / 1000.0), 1});
    }
    if (auto st = server->Poll()) return std::unexpected(LaunchError{"the server exited: " + DescribeStatus(*st), 1});
    // An open port is not enough here: the page is loaded from this server, so it must answer a
    // request with 200 first.
    if (Healthy(cfg.server_port, cfg.server_connect, cfg.server_receive)) break;
    std::this_thread::sleep_for(cfg.server_pause);
  }
  // The server goes in after the engine, so StopAll ends the engine first.
  out.children.push_back(std::move(*server));
  out.page = fmt::format("http://{}/", Addr(cfg.server_port));
  return out;
}

}  // namespace marbulon::desktop
