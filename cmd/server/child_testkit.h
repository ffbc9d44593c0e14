// marbulon-server as a child process, for the tests that run the binary:
// started with its own arguments, its log read from standard error, killed
// by pid when the test ends however it ends.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/project/codec.h"
#include "internal/server/testclient.h"

namespace marbulon::servercmd::testing {

namespace fs = std::filesystem;

struct Child {
  pid_t pid = -1;
  int in = -1, err = -1;
  std::string log;

  // `program` is marbulon-server unless given (a script that execs it).
  explicit Child(const std::vector<std::string>& args, const std::string& program = MARBULON_SERVER_BIN) {
    int pin[2], perr[2];
    EXPECT_EQ(pipe(pin), 0);
    EXPECT_EQ(pipe(perr), 0);
    pid = fork();
    if (pid == 0) {
      dup2(pin[0], 0);
      dup2(perr[1], 2);
      close(pin[1]);
      close(perr[0]);
      std::vector<char*> argv;
      std::string bin = program;
      argv.push_back(bin.data());
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
    close(pin[0]);
    close(perr[1]);
    in = pin[1];
    err = perr[0];
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (in >= 0) close(in);
    if (err >= 0) close(err);
  }
  // Reads the log until it holds `text` (or the child ends).
  bool waitFor(const std::string& text, int ms = 60000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (log.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      if (!server::testing::readSome(err, log, 200)) {
        pollfd p{err, POLLIN, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) && !(p.revents & POLLIN)) return false;
      }
    }
    return true;
  }
  std::string addr() {
    if (!waitFor("Marbulon on ")) return {};
    size_t p = log.find("://", log.find("Marbulon on ")) + 3;
    return log.substr(p, log.find('\n', p) - p);
  }
  // The exit status, or -1 when it did not end in time.
  int wait(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        std::string rest;
        while (server::testing::readSome(err, rest, 100)) {
        }
        log += rest;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
};

// The body of POST /api/commands on the current revision.
inline std::string post(const std::string& type, const std::string& cmd) {
  return R"({"baseRev":-1,"type":")" + type + R"(","cmd":)" + cmd + "}";
}

// The project of a GET /api/project reply.
inline project::Project projectOf(const std::string& reply) {
  const std::string head = R"({"project":)";
  EXPECT_TRUE(reply.starts_with(head)) << reply.substr(0, 80);
  auto p = project::Decode(reply.substr(head.size(), reply.find(R"(,"timing":)") - head.size()));
  EXPECT_TRUE(p) << p.error().message();
  return p ? *p : project::Project{};
}

inline std::string slurp(const fs::path& f) {
  std::ifstream in(f, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline fs::path tempFolder(const std::string& name) {
  fs::path p = fs::temp_directory_path() / (name + "-" + std::to_string(getpid()));
  fs::remove_all(p);
  return p;
}

// Posts commands from `clients` threads and kills the server with SIGKILL
// once `enough` of them have been answered 200 (or a minute has passed, so
// a server that answers nothing cannot hang the test): the kill lands while
// every client still has a command in flight, however fast the machine is.
// `body(t, i)` is client t's i-th command and `acked(rev, t, i)` runs, under
// one lock, for each one answered 200. Returns once every client has stopped
// and the child is reaped.
inline void BurstThenKill(Child& c, const std::string& addr, int clients, int enough,
                          const std::function<std::string(int, int)>& body,
                          const std::function<void(int64_t, int, int)>& acked) {
  std::mutex mu;
  std::condition_variable cv;
  int answered = 0;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        auto rep = server::testing::request(addr, "POST", "/api/commands", body(t, i));
        if (rep.status != 200) continue;
        int64_t rev = std::stoll(rep.body.substr(7));
        std::lock_guard l(mu);
        acked(rev, t, i);
        if (++answered >= enough) cv.notify_one();
      }
    });
  {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::minutes(1), [&] { return answered >= enough; });
  }
  kill(c.pid, SIGKILL);
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.wait(60000), 128 + SIGKILL);
}

}  // namespace marbulon::servercmd::testing
