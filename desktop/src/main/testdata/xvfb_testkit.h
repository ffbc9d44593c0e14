// For the window's tests: an Xvfb of their own (its display number from
// -displayfd), the environment WebKitGTK needs under it (software GL, no
// DMA-BUF buffers: the harness sets it, never the program), and a loopback
// HTTP server of fixed pages.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace marbulon::desktop::testing {

// The display server, in a process group of its own, killed by pid when the
// tests end (and by the kernel should the test program die first).
struct Xvfb {
  pid_t pid = -1;
  std::string display;

  bool Start() {
    int p[2];
    if (pipe(p) != 0) return false;
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(p[0]);
      int dn = open("/dev/null", O_RDWR);
      dup2(dn, 1);
      dup2(dn, 2);
      std::string fd = std::to_string(p[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1200x24", "-nolisten", "tcp", nullptr);
      _exit(127);
    }
    close(p[1]);
    std::string num;
    char c;
    while (read(p[0], &c, 1) == 1 && c != '\n') num += c;
    close(p[0]);
    if (num.empty()) return false;
    display = ":" + num;
    return true;
  }
  void Stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
};

// What WebKitGTK needs to draw under Xvfb.
inline void SetSoftwareRendering() {
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GTK_USE_PORTAL", "0", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
}

// A home of the test program's own, named after it and its pid, with the
// XDG folders under it, so that no state of the user's is read or left.
inline std::filesystem::path MakeTestHome(const std::string& name) {
  namespace fs = std::filesystem;
  fs::path home = fs::temp_directory_path() / (name + "-" + std::to_string(getpid()));
  fs::remove_all(home);
  for (const char* d : {"config", "share", "cache", "runtime"}) fs::create_directories(home / d);
  fs::permissions(home / "runtime", fs::perms::owner_all);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "share").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
  return home;
}

// Pages by path; every request is recorded.
class PageServer {
 public:
  PageServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 32);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~PageServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  void Page(const std::string& path, const std::string& html) {
    std::lock_guard l(mu_);
    pages_[path] = html;
  }
  std::vector<std::string> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  void Loop() {
    while (!stop_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string path = req.substr(req.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      std::string body, status = "200 OK";
      {
        std::lock_guard l(mu_);
        requests_.push_back(req.substr(0, req.find("\r\n\r\n")));
        std::string key = path.substr(0, path.find('?'));
        if (auto it = pages_.find(key); it != pages_.end()) body = it->second;
        else status = "404 Not Found";
      }
      std::string rep = "HTTP/1.1 " + status + "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)!write(c, rep.data(), rep.size());
      close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> pages_;
  std::vector<std::string> requests_;
};

}  // namespace marbulon::desktop::testing
