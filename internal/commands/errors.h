// The error kinds of the command engine and the two error records. Every
// refusal a command or the engine produces carries one of the kinds inside
// its chain, so callers test the kind (Is) and never the text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/base/error.h"

namespace marbulon::commands {

using base::Error;

const Error& ErrStaleRevision();      // "stale revision"
const Error& ErrProtected();          // "protected material"
const Error& ErrNotFound();           // "not found"
const Error& ErrInvalidCommand();     // "invalid command"
const Error& ErrNothingToUndo();      // "nothing to undo"
const Error& ErrNothingToRedo();      // "nothing to redo"
const Error& ErrHistoryTooShort();    // "the history doesn't go back that far"
const Error& ErrUndoOutsideEngine();  // "undo/redo must be submitted through an Engine"

struct StaleRevisionError {
  int64_t BaseRev = 0;
  int64_t Current = 0;
  std::string Message() const;
  bool Is(const Error& target) const;
};

struct ProtectedError {
  std::string ClipID;
  std::string Actor;
  std::string Reason;
  std::string Message() const;
  bool Is(const Error& target) const;
};

// "not found: <what> \"<id>\"", of the not-found kind.
Error notFound(std::string_view what, std::string_view id);

// "invalid command: <message>", of the invalid-command kind.
Error invalidText(std::string message);
template <class... A>
Error invalid(fmt::format_string<A...> format, A&&... args) {
  return invalidText(fmt::format(format, std::forward<A>(args)...));
}

// "<prefix>: <kind's text>: <err>" wrapping both (the "%s: %w: %w" form).
Error wrapKind(std::string_view prefix, const Error& kind, const Error& err);

}  // namespace marbulon::commands
