// A JACK dummy server of the test's own (no sound card, no realtime
// rights needed), under a name no other test uses, stopped by its pid.
#pragma once

#include <unistd.h>

#include <atomic>
#include <string>

#include "engine/src/native/proc_for_test.h"

namespace marbulon::engine::native::testing {

class JackServer {
 public:
  explicit JackServer(const std::string& tag, int rate = 48000, int period = 128)
      : name_("mbe-" + tag + "-" + std::to_string(getpid())),
        // Its chatter goes nowhere: an undrained pipe that fills would block
        // jackd, and a jackd that cannot end on SIGTERM leaves its registry
        // entry behind (a machine takes only a few).
        proc_("sh", {"-c", "exec jackd --no-realtime -n " + name_ + " -d dummy -r " + std::to_string(rate) + " -p " +
                               std::to_string(period) + " >/dev/null 2>&1"}) {
    Proc wait("jack_wait", {"-w", "-s", name_, "-t", "10"});
    ok_ = wait.finish(15000) == 0;
  }
  ~JackServer() { proc_.terminate(15000); }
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
};

// One server for the whole test program: JACK's registry of servers is
// small, and starting one per test wears it out.
inline JackServer& shared_jack() {
  static JackServer server("tests");
  return server;
}

}  // namespace marbulon::engine::native::testing
