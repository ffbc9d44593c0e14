// The history the client shows: one row per logged change, newest first,
// with the sentence that says what it did and whether it is undone now.
// The engine's History, Log and RestoreSnapshot (engine.h) build on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/commands/entry.h"

namespace marbulon::commands {

struct HistoryItem {
  std::string ID;
  int64_t Rev = 0;
  Time At{};
  std::optional<Time> Since;  // a merged run of edits: when it began
  commands::Actor Actor;
  std::string Group;
  std::string Type;
  std::string Summary;
  bool Undone = false;  // on the redo stack
  std::string Target;   // Undo and Redo: the entry they acted on
};

// {"id","rev","at","since"?,"actor","group"?,"type","summary","undone"?,"target"?}
void EncodeHistoryItem(json::Writer& w, const HistoryItem& it);

}  // namespace marbulon::commands
