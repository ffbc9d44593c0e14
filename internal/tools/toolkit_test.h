// The small song every tool test works on, in a real command engine.
#pragma once

#include <memory>

#include "internal/commands/engine.h"
#include "internal/commands/kinds_testkit.h"
#include "internal/tools/handlers.h"

namespace marbulon::tools::testing {

inline Env SongEnv(project::Project p = commands::kindkit::Song()) {
  Env env;
  env.Engine = std::shared_ptr<commands::Engine>(commands::NewEngine(
      std::move(p), std::make_shared<commands::testkit::CountingIDs>(),
      commands::testkit::ClockOf(std::make_shared<commands::testkit::FakeTime>())));
  env.Turn = "turn-1-1";
  return env;
}

// Runs the tool of that name as the turn loop does.
inline Result<std::string> Call(Env& env, std::string_view name, std::string_view input) {
  for (auto& t : All())
    if (t.Def.Name == name) return t.Run({}, env, input);
  return base::Fail("no tool " + std::string(name));
}

inline std::string ErrOf(const Result<std::string>& r) { return r ? "ok: " + *r : r.error().message(); }

}  // namespace marbulon::tools::testing
