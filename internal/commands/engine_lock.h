// The engine's lock, for the files that implement Engine's members.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "internal/commands/engine.h"

namespace marbulon::commands {

// The engine's lock. It is not re-entrant: a subscriber or View callback that
// calls back into its engine would wait on itself forever, so that is
// stopped loudly instead.
class Engine::Guard {
 public:
  explicit Guard(Engine& e) : e_(e) {
    if (e_.owner_ == std::this_thread::get_id()) {
      std::fputs("commands: engine called again from inside its own callback\n", stderr);
      std::abort();
    }
    e_.mu_.lock();
    e_.owner_ = std::this_thread::get_id();
  }
  ~Guard() {
    e_.owner_ = std::thread::id();
    e_.mu_.unlock();
  }

 private:
  Engine& e_;
};

}  // namespace marbulon::commands
