// marbulon-desktop as a user starts it: the real shell, server and engine
// from this build, on an Xvfb of the test's own with a window manager and a
// session bus, on the fixed ports (the tests that take them share a lock).
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "desktop/src/main/testdata/xvfb_testkit.h"
#include "internal/base/process.h"

extern char** environ;

namespace marbulon::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

fs::path home;
std::string display;

bool WaitFor(const std::function<bool()>& done, int seconds = 90) {
  auto until = Clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A program the test starts in a process group of its own, its standard
// error collected; the group is killed when the record goes.
struct Proc {
  pid_t pid = -1;
  int err = -1;
  std::string log;
  std::thread reader;
  std::mutex mu;
  int status = -1;

  Proc(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    // Everything the child needs is made before the fork: only
    // async-signal-safe calls after it.
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      bool replaced = false;
      for (const auto& o : env)
        if (v.substr(0, v.find('=') + 1) == std::string_view(o).substr(0, o.find('=') + 1)) replaced = true;
      if (!replaced) envs.emplace_back(v);
    }
    for (const auto& o : env) envs.push_back(o);
    std::vector<std::string> args = argv;
    std::vector<char*> a, ev;
    for (auto& x : args) a.push_back(x.data());
    a.push_back(nullptr);
    for (auto& x : envs) ev.push_back(x.data());
    ev.push_back(nullptr);
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    int dn = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      dup2(p[1], 2);
      dup2(dn, 0);
      dup2(dn, 1);
      close(p[0]);
      close(p[1]);
      execvpe(a[0], a.data(), ev.data());
      _exit(127);
    }
    close(dn);
    setpgid(pid, pid);
    group = pid;
    close(p[1]);
    err = p[0];
    reader = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = read(err, buf, sizeof buf)) > 0) {
        std::lock_guard l(mu);
        log.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~Proc() {
    // The group is the one it was started in: whatever it still holds goes
    // (children of a shell killed hard included).
    if (group > 0) kill(-group, SIGKILL);
    if (pid > 0) waitpid(pid, nullptr, 0);
    if (reader.joinable()) reader.join();
    close(err);
  }
  std::string text() {
    std::lock_guard l(mu);
    return log;
  }
  bool Says(const std::string& s, int seconds = 90) {
    return WaitFor([&] { return text().find(s) != std::string::npos; }, seconds);
  }
  // The exit status once it ended within the bound, else -1.
  int Wait(int seconds = 60) {
    int st = 0;
    bool ended = WaitFor([&] { return waitpid(pid, &st, WNOHANG) == pid; }, seconds);
    if (!ended) return -1;
    pid = -1;
    status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status;
  }
  // The pids of its children.
  std::vector<pid_t> Children() const {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream in(t.path() / "children");
      pid_t c;
      while (in >> c) out.push_back(c);
    }
    return out;
  }
  pid_t group = -1;
};

bool Alive(pid_t p) {
  std::ifstream st("/proc/" + std::to_string(p) + "/stat");
  std::string s;
  std::getline(st, s);
  if (s.empty()) return false;
  auto close = s.rfind(')');
  return close != std::string::npos && s.size() > close + 2 && s[close + 2] != 'Z';
}

// Sends one whole request to the server on the loopback port and returns
// everything it answers until it closes ("" when nothing listens).
std::string Exchange(int port, const std::string& req) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "";
  }
  (void)!write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

std::string Get(int port, const std::string& path, const std::string& header = "") {
  return Exchange(port, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + header + "\r\n");
}

// One request with a body; the reply's status (0 when nothing answered)
// and body.
struct Reply {
  int status = 0;
  std::string body;
};
Reply Send(int port, const std::string& method, const std::string& path, const std::string& body,
           const std::vector<std::string>& headers) {
  std::string h;
  for (const auto& x : headers) h += x + "\r\n";
  h += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  std::string out = Exchange(port, method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + h + "\r\n" + body);
  Reply r;
  if (out.starts_with("HTTP/1.") && out.size() > 12) r.status = std::atoi(out.c_str() + 9);
  if (auto at = out.find("\r\n\r\n"); at != std::string::npos) r.body = out.substr(at + 4);
  return r;
}

// The desktop token the shell gave its server.
std::string TokenOf(pid_t server) {
  std::ifstream envf("/proc/" + std::to_string(server) + "/environ");
  std::string envs((std::istreambuf_iterator<char>(envf)), {});
  auto at = envs.find("MARBULON_DESKTOP_TOKEN=");
  if (at == std::string::npos) return "";
  at += 23;
  return envs.substr(at, envs.find('\0', at) - at);
}

// The child of the shell whose command line names `program`.
pid_t ChildRunning(Proc& shell, const std::string& program) {
  for (pid_t k : shell.Children()) {
    std::ifstream in("/proc/" + std::to_string(k) + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), {});
    if (cmd.find(program) != std::string::npos) return k;
  }
  return -1;
}

std::string Capture(const std::vector<std::string>& argv) {
  base::ProcessOptions o;
  o.argv = argv;
  o.captureStdout = true;
  o.deadline = Clock::now() + std::chrono::seconds(30);
  auto r = base::RunProcess(o);
  return r ? r->out : "";
}

bool Succeeds(const std::vector<std::string>& argv) {
  base::ProcessOptions o;
  o.argv = argv;
  o.deadline = Clock::now() + std::chrono::seconds(30);
  auto r = base::RunProcess(o);
  return r && r->Success();
}

std::vector<std::string> Env(bool with_display = true) {
  std::vector<std::string> e = {"MARBULON_ENGINE=web", "MARBULON_URL="};
  if (!with_display) e.push_back("DISPLAY=");
  return e;
}

std::string MainWindow() {
  std::istringstream in(Capture({"wmctrl", "-l"}));
  std::string line;
  while (std::getline(in, line))
    if (line.ends_with(" Marbulon")) return line.substr(0, line.find(' '));
  return "";
}

// The mean brightness (0..1) of the page's part of the window: the page's
// dark style once it has drawn, GTK's light grey or white before.
double PageBrightness(const std::string& win, const fs::path& shot) {
  Capture({"import", "-window", win, shot.string()});
  std::string m = Capture({"convert", shot.string(), "-crop", "1200x700+100+100", "-format", "%[fx:mean]", "info:"});
  return m.empty() ? 1.0 : std::stod(m);
}

// A JACK dummy server of the test's own, under its own name; jackd must get
// SIGTERM (not its group's SIGKILL), or its slot in JACK's registry stays
// taken.
struct Jack {
  std::string name = "mbd-e2e-" + std::to_string(getpid());
  Proc proc{{"jackd", "--no-realtime", "-t", "2000", "-n", name, "-d", "dummy", "-r", "48000", "-p", "256"}, {}};
  bool ok = Succeeds({"jack_wait", "-w", "-s", name, "-t", "10"});
  ~Jack() {
    // Asked to stop while it still holds a client that died, jackd ends
    // without clearing its slot: wait (bounded) until it has dropped it.
    WaitFor([&] {
      std::istringstream ports(Capture({"env", "JACK_DEFAULT_SERVER=" + name, "jack_lsp"}));
      std::string p;
      while (std::getline(ports, p))
        if (!p.empty() && !p.starts_with("system:")) return false;
      return true;
    }, 10);
    kill(proc.pid, SIGTERM);
    proc.Wait(15);
  }
  // The output ports of the clients other than JACK's own.
  std::vector<std::string> OutPorts() {
    std::istringstream in(Capture({"env", "JACK_DEFAULT_SERVER=" + name, "jack_lsp", "-p"}));
    std::vector<std::string> out;
    std::string port, props;
    while (std::getline(in, port) && std::getline(in, props))
      if (!port.starts_with("system:") && props.find("output") != std::string::npos) out.push_back(port);
    return out;
  }
  // The loudest sample of the left output over `seconds` (the engine's
  // unless other ports are named); 0 with no port to record.
  double HeardPeak(const fs::path& wav, int seconds,
                   std::vector<std::string> ports = {"marbulon-engine:outport 0", "marbulon-engine:outport 1"}) {
    if (ports.empty()) return 0;
    std::vector<std::string> rec = {"env", "JACK_DEFAULT_SERVER=" + name, "jack_rec", "-f", wav.string(), "-d",
                                    std::to_string(seconds)};
    rec.insert(rec.end(), ports.begin(), ports.end());
    Capture(rec);
    base::ProcessOptions o;
    o.argv = {"sox", wav.string(), "-n", "remix", "1", "stat"};
    o.deadline = Clock::now() + std::chrono::seconds(30);
    auto r = base::RunProcess(o);
    if (!r) return -1;
    auto at = r->err.find("Maximum amplitude:");
    return at == std::string::npos ? -1 : std::stod(r->err.substr(at + 18));
  }
};

// Keys typed into the window, as the user types them.
void Type(const std::string& win, const std::string& keys) {
  Capture({"xdotool", "windowactivate", "--sync", win});
  Capture({"xdotool", "key", "--clearmodifiers", keys});
}

TEST(Desktop, TheDemoOpensInItsWindowAndClosingEndsEverything) {
  // The page's own engine sounds through WebKit's GStreamer sink, sent to a
  // JACK server of the test's where it can be heard.
  Jack jack;
  ASSERT_TRUE(jack.ok) << jack.proc.text();
  std::vector<std::string> env = Env();
  env.push_back("JACK_DEFAULT_SERVER=" + jack.name);
  env.push_back("GST_PLUGIN_FEATURE_RANK=jackaudiosink:MAX");
  Proc shell({MARBULON_DESKTOP_BIN}, env);
  ASSERT_TRUE(shell.Says("Marbulon on http://127.0.0.1:47821")) << shell.text();
  EXPECT_THAT(shell.text(), ::testing::Not(HasSubstr("native audio engine")));
  std::vector<pid_t> kids = shell.Children();
  ASSERT_EQ(kids.size(), 1u) << "the server only";
  std::string win;
  ASSERT_TRUE(WaitFor([&] { return !(win = MainWindow()).empty(); })) << shell.text();
  fs::path shot = fs::path(MARBULON_BUILD_DIR) / "desktop-demo.png";
  ASSERT_TRUE(WaitFor([&] { return PageBrightness(win, shot) < 0.3; })) << "the page never drew";
  // The size hints the window manager got.
  std::string hints = Capture({"xprop", "-id", win, "WM_NORMAL_HINTS"});
  EXPECT_THAT(hints, ::testing::ContainsRegex("minimum size: 960 by 6[0-9][0-9]"));
  // The server answers its own window only.
  std::string bare = Get(47821, "/api/config");
  EXPECT_THAT(bare, HasSubstr(" 403 "));
  EXPECT_THAT(bare, HasSubstr(R"({"error":"this Marbulon server only answers its own desktop window",)"));
  std::ifstream envf("/proc/" + std::to_string(kids[0]) + "/environ");
  std::string envs((std::istreambuf_iterator<char>(envf)), {});
  auto at = envs.find("MARBULON_DESKTOP_TOKEN=");
  ASSERT_NE(at, std::string::npos);
  std::string token = envs.substr(at + 23, 48);
  EXPECT_THAT(Get(47821, "/api/config", "X-Marbulon-Token: " + token + "\r\n"), HasSubstr(" 200 "));

  // Space plays in the page: its output reaches the sound server, and the
  // second Space makes it quiet again.
  fs::path wav = home / "heard-web.wav";
  EXPECT_EQ(jack.HeardPeak(wav, 1, jack.OutPorts()), 0.0) << "silent before Space";
  Type(win, "space");
  double peak = 0;
  ASSERT_TRUE(WaitFor([&] { return (peak = jack.HeardPeak(wav, 1, jack.OutPorts())) > 0.01; }, 240))
      << "peak " << peak << shell.text();
  Type(win, "space");
  EXPECT_TRUE(WaitFor([&] { return jack.HeardPeak(wav, 1, jack.OutPorts()) < 0.001; }, 30))
      << "still sounding after the second Space";
  // As the close button does.
  Capture({"wmctrl", "-c", "Marbulon"});
  EXPECT_EQ(shell.Wait(), 0) << shell.text();
  EXPECT_THAT(shell.text(), HasSubstr("shutting down"));
  for (pid_t k : kids) EXPECT_FALSE(Alive(k));
}

// The windows on the screen other than the main one (the close question).
std::string OtherWindow(const std::string& main) {
  std::istringstream in(Capture({"wmctrl", "-l"}));
  std::string line;
  while (std::getline(in, line)) {
    std::string id = line.substr(0, line.find(' '));
    if (!id.empty() && id != main) return id;
  }
  return "";
}

TEST(Desktop, SpacePlaysThroughTheNativeEngineAndAnEditAsksBeforeQuitting) {
  Jack jack;
  ASSERT_TRUE(jack.ok) << jack.proc.text();
  Proc shell({MARBULON_DESKTOP_BIN}, {"MARBULON_URL=", "JACK_DEFAULT_SERVER=" + jack.name});
  ASSERT_TRUE(shell.Says("Marbulon on http://127.0.0.1:47821")) << shell.text();
  pid_t server = ChildRunning(shell, "marbulon-server");
  pid_t engine = ChildRunning(shell, "marbulon-engine");
  ASSERT_GT(server, 0) << shell.text();
  ASSERT_GT(engine, 0) << shell.text();
  std::string win;
  ASSERT_TRUE(WaitFor([&] { return !(win = MainWindow()).empty(); })) << shell.text();
  fs::path shot = fs::path(MARBULON_BUILD_DIR) / "desktop-native.png";
  ASSERT_TRUE(WaitFor([&] { return PageBrightness(win, shot) < 0.3; })) << "the page never drew";
  // The page reaches the engine as it starts.
  ASSERT_TRUE(shell.Says("marbulon-engine: UI connected (127.0.0.1:")) << shell.text();
  fs::path wav = home / "heard.wav";
  EXPECT_EQ(jack.HeardPeak(wav, 1), 0.0) << "silent before Space";
  Type(win, "space");
  // Playing waits for the instruments' samples, which a busy machine loads
  // slowly: the recording is retried until it hears something, within a
  // bound.
  double peak = 0;
  ASSERT_TRUE(WaitFor([&] { return (peak = jack.HeardPeak(wav, 1)) > 0.01; }, 240)) << "peak " << peak << shell.text();
  Type(win, "space");

  // Stopped, the engine goes quiet again.
  EXPECT_TRUE(WaitFor([&] { return jack.HeardPeak(wav, 1) < 0.001; }, 30)) << "still sounding after the second Space";

  // An edit by hand (the first track renamed), then the close button: the
  // window asks, and Cancel keeps everything running.
  const std::string token = "X-Marbulon-Token: " + TokenOf(server);
  // The page's project is a workspace in the server's scratch space, a
  // folder named by its id.
  std::string space;
  ASSERT_TRUE(WaitFor([&] {
    std::error_code ec;
    for (const auto& run : fs::directory_iterator(fs::temp_directory_path() / "marbulon-workspaces", ec))
      for (const auto& w : fs::directory_iterator(run.path(), ec))
        if (w.is_directory() && !w.path().filename().string().starts_with(".")) space = w.path().filename().string();
    return !space.empty();
  }, 30));
  space = "X-Marbulon-Workspace: " + space;
  auto rev = [&] {
    std::string body = Send(47821, "GET", "/api/project", "", {token, space}).body;
    auto at = body.find("\"rev\":");
    return at == std::string::npos ? int64_t{-1} : std::stoll(body.substr(at + 6));
  };
  const int64_t before = rev();
  ASSERT_GE(before, 0);
  Capture({"xdotool", "mousemove", "--window", win, "68", "205", "click", "--repeat", "2", "1"});
  Type(win, "ctrl+a");
  Capture({"xdotool", "type", "--delay", "50", "Beat"});
  Capture({"xdotool", "key", "Return"});
  ASSERT_TRUE(WaitFor([&] { return rev() > before; }, 30)) << "the rename made no change";
  Capture({"wmctrl", "-c", "Marbulon"});
  std::string ask;
  ASSERT_TRUE(WaitFor([&] { return !(ask = OtherWindow(win)).empty(); }, 30)) << "the window did not ask: " << shell.text();
  Capture({"xdotool", "windowactivate", "--sync", ask});
  Capture({"xdotool", "key", "--clearmodifiers", "Escape"});
  ASSERT_TRUE(WaitFor([&] { return OtherWindow(win).empty(); }, 30));
  EXPECT_EQ(shell.Wait(2), -1) << "Cancel ended the shell: " << shell.text();
  EXPECT_TRUE(Alive(server));
  EXPECT_TRUE(Alive(engine));
  // Asked again, Quit ends the engine, then the server, then the shell.
  Capture({"wmctrl", "-c", "Marbulon"});
  ASSERT_TRUE(WaitFor([&] { return !(ask = OtherWindow(win)).empty(); }, 30)) << "the window did not ask again";
  Capture({"xdotool", "windowactivate", "--sync", ask});
  Capture({"xdotool", "key", "--clearmodifiers", "alt+q"});
  EXPECT_EQ(shell.Wait(), 0) << shell.text();
  EXPECT_THAT(shell.text(), HasSubstr("shutting down"));
  EXPECT_FALSE(Alive(server));
  EXPECT_FALSE(Alive(engine));
}

TEST(Desktop, ClosedDuringABurstEveryAcknowledgedChangeIsInTheFolder) {
  Proc shell({MARBULON_DESKTOP_BIN}, Env());
  ASSERT_TRUE(shell.Says("Marbulon on http://127.0.0.1:47821")) << shell.text();
  pid_t server = ChildRunning(shell, "marbulon-server");
  ASSERT_GT(server, 0) << shell.text();
  const std::string token = "X-Marbulon-Token: " + TokenOf(server);
  fs::path folder = home / "Burst song";
  std::string quoted = "\"" + folder.string() + "\"";
  Reply opened = Send(47821, "POST", "/api/workspaces", R"({"folder":)" + quoted + R"(,"create":true})", {token});
  ASSERT_EQ(opened.status, 200) << opened.body;
  auto at = opened.body.find("\"id\":\"");
  ASSERT_NE(at, std::string::npos) << opened.body;
  at += 6;
  const std::string space = "X-Marbulon-Workspace: " + opened.body.substr(at, opened.body.find('"', at) - at);
  std::string win;
  ASSERT_TRUE(WaitFor([&] { return !(win = MainWindow()).empty(); })) << shell.text();

  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> acked;
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int t = 0; t < 3; ++t)
    clients.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        std::string name = "n" + std::to_string(t) + "-" + std::to_string(i);
        Reply r = Send(47821, "POST", "/api/commands",
                       R"({"baseRev":-1,"type":"ApplySnapshot","cmd":{"snapshot":{"name":")" + name +
                           R"("},"kind":"restore"}})",
                       {token, space});
        if (r.status == 0) return;  // the server is gone
        if (r.status != 200) continue;
        std::lock_guard l(mu);
        acked.push_back(std::stoll(r.body.substr(r.body.find("\"rev\":") + 6)));
        cv.notify_one();
      }
    });
  {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::minutes(1), [&] { return acked.size() >= 10; });
  }
  // The close button, while the clients still post.
  Capture({"wmctrl", "-c", "Marbulon"});
  EXPECT_EQ(shell.Wait(), 0) << shell.text();
  stop = true;
  for (auto& c : clients) c.join();
  ASSERT_GE(acked.size(), 10u);
  std::ifstream in(folder / "commands.jsonl");
  std::string log((std::istreambuf_iterator<char>(in)), {});
  for (int64_t rev : acked)
    EXPECT_THAT(log, HasSubstr("{\"rev\":" + std::to_string(rev) + ",")) << "acknowledged change " << rev << " lost";
}

TEST(Desktop, ASecondLaunchIsRefusedAndKillingTheShellEndsTheChildren) {
  Proc shell({MARBULON_DESKTOP_BIN}, {"MARBULON_URL="});
  ASSERT_TRUE(shell.Says("Marbulon on http://127.0.0.1:47821")) << shell.text();
  std::vector<pid_t> kids = shell.Children();
  ASSERT_GE(kids.size(), 1u);
  {
    Proc second({MARBULON_DESKTOP_BIN}, Env());
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_THAT(second.text(), HasSubstr("marbulon: 127.0.0.1:47821 is already in use (is Marbulon already open?)\n"));
  }
  kill(shell.pid, SIGKILL);
  EXPECT_EQ(shell.Wait(), 128 + SIGKILL);
  for (pid_t k : kids) EXPECT_TRUE(WaitFor([&] { return !Alive(k); }, 30)) << "child " << k << " outlived the shell";
}

TEST(Desktop, WithoutADisplayItStopsWith101AndTheChildrenEnd) {
  Proc shell({MARBULON_DESKTOP_BIN}, Env(false));
  EXPECT_EQ(shell.Wait(), 101) << shell.text();
  EXPECT_THAT(shell.text(), HasSubstr("marbulon: couldn't start the window: "));
  EXPECT_THAT(shell.text(), HasSubstr("shutting down"));
  EXPECT_EQ(Get(47821, "/healthz"), "") << "the server is gone";
}

}  // namespace
}  // namespace marbulon::desktop

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  namespace fs = std::filesystem;
  using namespace marbulon::desktop;
  home = marbulon::desktop::testing::MakeTestHome("desktop-e2e");
  marbulon::desktop::testing::SetSoftwareRendering();
  // The shell is a sanitized build too: GTK's and WebKit's allocations kept
  // until exit are let go as in the window's own tests.
  setenv("LSAN_OPTIONS", "suppressions=" MARBULON_LSAN_SUPP ":print_suppressions=0", 1);
  marbulon::desktop::testing::Xvfb x;
  if (!x.Start()) return 1;
  setenv("DISPLAY", x.display.c_str(), 1);
  display = x.display;
  int r = 1;
  {
    // A window manager (for the close button's message and size hints) and
    // a session bus, each in a group of its own.
    Proc wm({"openbox"}, {});
    Proc bus({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + (home / "runtime" / "bus").string()}, {});
    WaitFor([&] { return fs::exists(home / "runtime" / "bus"); }, 20);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "runtime" / "bus").string()).c_str(), 1);
    r = RUN_ALL_TESTS();
  }
  x.Stop();
  fs::remove_all(home);
  return r;
}
