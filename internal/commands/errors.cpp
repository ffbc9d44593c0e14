/*
 * Gives each error kind one shared Error object and ties the detailed errors to it. The two typed
 * records answer Is by comparing the target with their kind's object, while the builder functions
 * put that object into the chain they return. Message texts can therefore carry details without
 * callers having to parse them.
 */
#include "internal/commands/errors.h"

#include "internal/base/format.h"

namespace marbulon::commands {

// The function-local static is built once, on the first call, even with several threads, so the
// returned reference stays valid and does not depend on initialisation order between source files.
#define MARBULON_SENTINEL(fn, text)        \
  const Error& fn() {                      \
    static const Error e = Error::New(text); \
    return e;                              \
  }
MARBULON_SENTINEL(ErrStaleRevision, "stale revision")
MARBULON_SENTINEL(ErrProtected, "protected material")
MARBULON_SENTINEL(ErrNotFound, "not found")
MARBULON_SENTINEL(ErrInvalidCommand, "invalid command")
MARBULON_SENTINEL(ErrNothingToUndo, "nothing to undo")
MARBULON_SENTINEL(ErrNothingToRedo, "nothing to redo")
MARBULON_SENTINEL(ErrHistoryTooShort, "the history doesn't go back that far")
MARBULON_SENTINEL(ErrUndoOutsideEngine, "undo/redo must be submitted through an Engine")
#undef MARBULON_SENTINEL

std::string StaleRevisionError::Message() const {
  return fmt::format("stale revision: command based on rev {} but project is at rev {}", BaseRev, Current);
}
bool StaleRevisionError::Is(const Error& target) const { return target.SameAs(ErrStaleRevision()); }

std::string ProtectedError::Message() const {
  return fmt::format("protected: actor {} cannot modify clip {} ({}); stage variants instead", base::QuoteShort(Actor),
                     ClipID, Reason);
}
bool ProtectedError::Is(const Error& target) const { return target.SameAs(ErrProtected()); }

Error notFound(std::string_view what, std::string_view id) {
  // The text is already complete; the kind is passed along for Is and is not added to the message.
  return Error::Wrap(fmt::format("not found: {} {}", what, base::QuoteShort(id)), {ErrNotFound()});
}

Error invalidText(std::string message) {
  return Error::Wrap("invalid command: " + message, {ErrInvalidCommand()});
}

Error wrapKind(std::string_view prefix, const Error& kind, const Error& err) { return base::Wrap2(prefix, kind, err); }

}  // namespace marbulon::commands
