// Child processes for the tests that run real programs: marbulon-engine
// itself, jackd and the JACK tools. Each is stopped by its pid when the
// test lets go of it, however the test ends, and every wait is bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace marbulon::engine::native::testing {

struct Proc {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
  std::string out_text, err_text;
  int status = -1;  // exit status once reaped, 128+signal for a signal

  Proc(const std::string& bin, const std::vector<std::string>& args, const std::vector<std::string>& env = {})
      : bin_(bin), args_(args), env_(env) {
    spawn();
  }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;
  ~Proc() {
    stop();
    release();
  }
  // Starts the program again with other arguments.
  void respawn(std::vector<std::string> args) {
    args_ = std::move(args);
    respawn();
  }
  // Starts the same program again, once the last run has ended.
  void respawn() {
    stop();
    release();
    pid = -1;
    status = -1;
    out_text.clear();
    err_text.clear();
    spawn();
  }
  void spawn() {
    const std::string& bin = bin_;
    const std::vector<std::string>& args = args_;
    const std::vector<std::string>& env = env_;
    int pin[2], pout[2], perr[2];
    if (pipe2(pin, O_CLOEXEC) || pipe2(pout, O_CLOEXEC) || pipe2(perr, O_CLOEXEC)) return;
    pid = fork();
    if (pid == 0) {
      dup2(pin[0], 0);
      dup2(pout[1], 1);
      dup2(perr[1], 2);
      for (auto& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(bin.c_str()));
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execvp(bin.c_str(), argv.data());
      _exit(127);
    }
    close(pin[0]);
    close(pout[1]);
    close(perr[1]);
    in = pin[1];
    out = pout[0];
    err = perr[0];
    fcntl(out, F_SETFL, O_NONBLOCK);
    fcntl(err, F_SETFL, O_NONBLOCK);
  }
  void release() {
    for (int* fd : {&in, &out, &err}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }
  void close_stdin() {
    if (in >= 0) close(in);
    in = -1;
  }
  // Reads what is there on both pipes, waiting at most ms for something.
  void pump(int ms) {
    pollfd p[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    if (poll(p, 2, ms) <= 0) return;
    char buf[65536];
    for (int i = 0; i < 2; i++) {
      if (p[i].fd < 0) continue;
      ssize_t n;
      while ((n = read(p[i].fd, buf, sizeof buf)) > 0) (i ? err_text : out_text).append(buf, size_t(n));
    }
  }
  bool wait_err(const std::string& text, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (err_text.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until || exited(0)) {
        pump(0);
        return err_text.find(text) != std::string::npos;
      }
      pump(20);
    }
    return true;
  }
  // True once the process has ended (reaps it).
  bool exited(int ms) {
    if (status >= 0) return true;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int st = 0;
      pid_t r = waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        pump(0);
        return true;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      pump(10);
    }
  }
  // Waits for the end, collecting output; kills it after ms.
  int finish(int ms = 20000) {
    if (!exited(ms)) stop();
    return status;
  }
  // finish(), run again (at most three runs in all) while it failed because
  // a loaded machine's JACK server refused its start-up probe.
  int finish_under_jack(int ms) {
    for (int run = 1;; run++) {
      int rc = finish(ms);
      if (rc == 0 || !jack_refused() || run == 3) return rc;
      respawn();
    }
  }
  // Whether its run ended because a loaded JACK server refused or dropped
  // the client it opened for its device.
  bool jack_refused() const {
    for (const char* t : {"no output device", "no audio output device", "The requested device is no longer available",
                          "output device parameter value is invalid",
                          "Jack server not found or connection error"})
      if (err_text.find(t) != std::string::npos) return true;
    return false;
  }
  // Asks it to end (SIGTERM), then kills it after ms. jackd must end this
  // way: killed outright it leaves its entry in JACK's shared registry,
  // and a machine takes only a few such servers.
  void terminate(int ms) {
    if (pid > 0 && status < 0) {
      kill(pid, SIGTERM);
      if (!exited(ms)) stop();
    }
  }
  void stop() {
    if (pid > 0 && status < 0) {
      kill(pid, SIGKILL);
      int st = 0;
      waitpid(pid, &st, 0);
      status = 128 + SIGKILL;
      pump(0);
    }
  }

 private:
  std::string bin_;
  std::vector<std::string> args_, env_;
};

inline std::string engine_bin() { return MARBULON_ENGINE_BIN; }

}  // namespace marbulon::engine::native::testing
