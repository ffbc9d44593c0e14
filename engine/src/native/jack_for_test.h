// A JACK dummy server of the test's own (no sound card, no realtime
// rights needed), under a name no other test uses, stopped by its pid.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/src/native/proc_for_test.h"

namespace marbulon::engine::native::testing {

class JackServer {
 public:
  explicit JackServer(const std::string& tag, int rate = 48000, int period = 128)
      : name_("mbe-" + tag + "-" + std::to_string(getpid())),
        // Its chatter goes nowhere: an undrained pipe that fills would block
        // jackd, and a jackd that cannot end on SIGTERM leaves its registry
        // entry behind (a machine takes only a few). -t: on a loaded machine a
        // client may miss jackd's default half-second answer time.
        proc_("sh", {"-c", "exec jackd --no-realtime -t 2000 -n " + name_ + " -d dummy -r " + std::to_string(rate) + " -p " +
                               std::to_string(period) + " >/dev/null 2>&1"}) {
    Proc wait("jack_wait", {"-w", "-s", name_, "-t", "10"});
    ok_ = wait.finish(15000) == 0;
  }
  // jackd drops a client that died (an engine ended by its lifeline never
  // closes its own) only once it notices; asked to stop while it still
  // holds one, it ends without clearing its registry slot. So it is
  // stopped once no client but its own ports is left, waiting at most 10 s.
  ~JackServer() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ok_ && !proc_.exited(0) && std::chrono::steady_clock::now() < until) {
      std::string ports;
      if (tool("jack_lsp", {}, &ports, 5000) == 0 && only_system_ports(ports)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    proc_.terminate(15000);
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // The environment entry that points JACK clients at this server.
  std::string env() const { return "JACK_DEFAULT_SERVER=" + name_; }
  // Runs a JACK tool against this server and returns its status.
  int tool(const std::string& bin, const std::vector<std::string>& args, std::string* out = nullptr,
           int ms = 15000) {
    Proc p(bin, args, {env()});
    int st = p.finish(ms);
    if (out) *out = p.out_text + p.err_text;
    return st;
  }

 private:
  std::string name_;
  Proc proc_;
  bool ok_ = false;

  static bool only_system_ports(const std::string& lsp) {
    size_t at = 0;
    while (at < lsp.size()) {
      size_t end = lsp.find('\n', at);
      if (end == std::string::npos) end = lsp.size();
      if (end > at && lsp.compare(at, 7, "system:") != 0) return false;
      at = end + 1;
    }
    return true;
  }
};

// One server for the whole test program: JACK's registry of servers is
// small, and starting one per test wears it out.
inline JackServer& shared_jack() {
  static JackServer server("tests");
  return server;
}

}  // namespace marbulon::engine::native::testing
