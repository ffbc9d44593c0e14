// The producer's conversation for one workspace. Each turn checks the spend
// meter, folds a long history into a summary, routes the message to the
// planner or the fast model, frames it with the project summary and lets
// the model work in up to MaxSteps calls, running the tools it asks for
// between them.
//
// Threads: not locked. One turn at a time per orchestrator is the caller's
// duty; model calls, hooks and tools all run on the turn's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/llm/llm.h"
#include "internal/llm/meter.h"
#include "internal/tools/tools.h"

namespace marbulon::orchestrator {

using base::Error;
using base::Result;

struct Config {
  std::string PlannerModel = "claude-sonnet-5-5";
  std::string FastModel = "claude-haiku-5-5";
  std::string PlannerEffort = "medium";
  std::string FastEffort = "low";
  int64_t MaxSteps = 6;
  int64_t MaxOutputTokens = 8192;
  int64_t SummarizeAfter = 12;
  std::string ForceRole;
};
Config DefaultConfig();

struct Hooks {
  std::function<void(std::string_view text)> OnText;
  std::function<void(std::string_view name, std::string_view input)> OnToolCall;
  std::function<void(std::string_view name, std::string_view result, bool isError)> OnToolDone;
};

struct TurnResult {
  std::string Text;
  std::string Role;
  std::string Model;
  int64_t Steps = 0;
  int64_t ToolCalls = 0;
  llm::Usage Usage;
  double CostUSD = 0;
  std::string Warning;
};

// The text every model call of a turn carries as its system prompt.
const std::string& SystemPrompt();

class Orchestrator {
 public:
  std::shared_ptr<llm::Provider> Provider;
  Config Cfg;
  std::shared_ptr<tools::Env> Env;
  std::shared_ptr<llm::Meter> Meter;
  orchestrator::Hooks Hooks;

  std::string Route(std::string_view message) const;
  // On an error the result holds what the turn did, or is absent when it
  // failed before the message joined the history.
  std::pair<std::optional<TurnResult>, std::optional<Error>> Turn(std::stop_token ctx, const std::string& message);

  const std::vector<llm::Message>& history() const { return history_; }
  const std::string& summary() const { return summary_; }

 private:
  friend std::unique_ptr<Orchestrator> New(std::shared_ptr<llm::Provider>, std::shared_ptr<tools::Env>,
                                           std::shared_ptr<llm::Meter>, Config);
  std::vector<llm::ToolResult> runTools(std::stop_token ctx, const std::vector<llm::ToolCall>& calls, bool truncated);
  std::optional<Error> compact(std::stop_token ctx);
  void appendUser(std::string text);

  std::vector<tools::Tool> tools_;
  std::vector<llm::ToolDef> defs_;
  std::vector<llm::Message> history_;
  std::string summary_;
  int64_t userTurns_ = 0;
  int64_t turnSeq_ = 0;
};

std::unique_ptr<Orchestrator> New(std::shared_ptr<llm::Provider> provider, std::shared_ptr<tools::Env> env,
                                  std::shared_ptr<llm::Meter> meter, Config cfg);

}  // namespace marbulon::orchestrator
