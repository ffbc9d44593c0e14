// The producer's tools: the only way it reads and changes the project. Each
// tool is a definition the model sees (name, description, input schema)
// and a handler that decodes its input strictly, reads one snapshot of the
// project and submits each change as the actor "llm" in the turn's group.
// Changes the user has to ask for pass the consent test on the user's
// latest message first.
//
// Threads: handlers run on the turn's own thread, one call after another.
// The chord options are the one thing the server's request threads read
// while a turn may append to them, so they sit behind their own lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/analysis/cache.h"
#include "internal/analysis/stats.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/commands/engine.h"
#include "internal/generators/generator.h"
#include "internal/llm/llm.h"
#include "internal/project/model.h"
#include "internal/project/timemap.h"

namespace re2 {
class RE2;
}

namespace marbulon::tools {

using base::Error;
using base::Result;
using base::Status;

// A staged chord progression; its JSON form goes to the client.
struct ChordOption {
  std::string ID;  // "c1", "c2", ... in staging order
  std::string Label;
  int64_t StartBar = 0;
  int64_t EndBar = 0;
  std::vector<std::string> Bars;  // one normalised chord text per bar
  std::string Rationale;
  bool operator==(const ChordOption&) const = default;
};
const base::json::Record<ChordOption>& JsonRecord(const ChordOption*);

// The staged options of one producer: only ever grows. Readers get copies.
class ChordBook {
 public:
  std::vector<ChordOption> List() const;
  std::optional<ChordOption> Find(std::string_view id) const;
  // Numbers and appends the options in one step, so ids never repeat.
  std::vector<ChordOption> Stage(std::vector<ChordOption> options);

 private:
  mutable std::mutex mu_;
  std::vector<ChordOption> list_;
};

// Aligns one recorded clip to a reference track.
using AlignFunc = std::function<Result<project::Tune>(const std::string& clipID, const std::string& refTrackID)>;

struct Env {
  std::shared_ptr<commands::Engine> Engine;
  std::shared_ptr<generators::Registry> Registry;
  std::shared_ptr<analysis::Cache> Cache;
  project::Selection Selection;
  std::string LastUserMessage;
  std::string Turn;
  std::function<int64_t()> Seed;  // may be absent
  std::shared_ptr<ChordBook> ChordOptions = std::make_shared<ChordBook>();
  std::shared_ptr<const analysis::MixEstimator> Mix;  // absent: the note estimate
  AlignFunc Align;  // absent: alignment is not available

  // Submits at the current revision as "llm" in the turn's group.
  Result<commands::EntryRef> submit(std::shared_ptr<commands::Command> cmd);
};

using RunFunc = std::function<Result<std::string>(std::stop_token ctx, Env& env, std::string_view input)>;

struct Tool {
  llm::ToolDef Def;
  RunFunc Run;
};

// The 23 tools in the order the model is offered them, freshly built.
std::vector<Tool> All();
std::vector<llm::ToolDef> Defs(const std::vector<Tool>& tools);

// Shared routines of the handlers.

// Decodes the input (empty means {}) into a record; undeclared names and
// wrong types fail with "invalid tool input: ...".
template <class T>
Status decode(std::string_view input, T& out) {
  if (base::TrimSpace(input).empty()) input = "{}";
  if (auto st = base::json::Unmarshal(input, out, base::json::Strict); !st)
    return base::Fail(base::Wrap("invalid tool input", st.error()));
  return {};
}

project::TimeMap timeMap(const project::Project& p);
// Ticks [start of bar a, start of bar b+1) for 1 <= a <= b <= 999.
Result<std::pair<int64_t, int64_t>> barRange(const project::Project& p, int64_t a, int64_t b);
// "bars A-B" of a tick range.
std::string barsOf(const project::Project& p, int64_t start, int64_t end);
Result<const project::Track*> findTrack(const project::Project& p, std::string_view query);
// Whether the message gives consent: one of the phrases as a whole word, or
// the consent pattern, not negated in its clause.
bool confirmed(std::string_view message, const std::vector<std::string>& phrases);
// Whether the lower-cased pattern matches the message somewhere that no
// negation precedes in its clause.
bool asked(std::string_view message, const re2::RE2& words);
bool matchesUnnegated(std::string_view lower, const re2::RE2& re);
// True when a match at [at, at+len) of the lower-cased message is preceded
// in its clause by no, not, don't, dont, never, won't or "do not".
bool negated(std::string_view lower, size_t at);
// The start tick of 1-based bar n (0 is bar 1), with checked arithmetic.
Result<int64_t> atBar(const project::Project& p, int64_t bar);

// Bars separated by "|", each one or more chord symbols (or the hold marks
// "%" and "-"), white space normalised to single blanks.
Result<std::vector<std::string>> parseBars(std::string_view text);
// The SetChords command that writes an option's bars over its range.
Result<std::shared_ptr<commands::Command>> ChordCommand(const project::Project& p, ChordOption opt);

// The answer of a tool whose part of the system is missing here.
inline constexpr std::string_view kNotInBuild = "is not in this build yet";

}  // namespace marbulon::tools
