/*
 * Checks that an error keeps its kind, its typed record and its exact text while callers wrap it
 * with more context. Errors are made the ways the engine code makes them, from typed records, from
 * the invalid and notFound helpers and by requireUser, and are then tested with Is, As and
 * message.
 */
#include "internal/commands/errors.h"

#include <gtest/gtest.h>

#include "internal/commands/shared.h"

namespace marbulon::commands {
namespace {

TEST(Errors, SentinelTexts) {
  EXPECT_EQ(ErrStaleRevision().message(), "stale revision");
  EXPECT_EQ(ErrProtected().message(), "protected material");
  EXPECT_EQ(ErrNotFound().message(), "not found");
  EXPECT_EQ(ErrInvalidCommand().message(), "invalid command");
  EXPECT_EQ(ErrNothingToUndo().message(), "nothing to undo");
  EXPECT_EQ(ErrNothingToRedo().message(), "nothing to redo");
  EXPECT_EQ(ErrHistoryTooShort().message(), "the history doesn't go back that far");
  EXPECT_EQ(ErrUndoOutsideEngine().message(), "undo/redo must be submitted through an Engine");
}

TEST(Errors, KindsSurviveWrapping) {
  Error stale = Error::Typed(StaleRevisionError{4, 9});
  // Two layers of wrapping put their prefixes in front, outermost first; Is and As still reach the
  // record at the bottom.
  Error wrapped = base::Wrap("persist SetMix", base::Wrap("SetMix", stale));
  EXPECT_EQ(wrapped.message(), "persist SetMix: SetMix: stale revision: command based on rev 4 but project is at rev 9");
  EXPECT_TRUE(wrapped.Is(ErrStaleRevision()));
  ASSERT_NE(wrapped.As<StaleRevisionError>(), nullptr);
  EXPECT_EQ(wrapped.As<StaleRevisionError>()->Current, 9);
  // A match on one kind must not spill over to another, so each error is also tested against a
  // kind it does not have.
  EXPECT_FALSE(wrapped.Is(ErrInvalidCommand()));

  Error prot = base::Wrap("AddClip", Error::Typed(ProtectedError{"c1", "llm", "clip is locked"}));
  EXPECT_EQ(prot.message(),
            "AddClip: protected: actor \"llm\" cannot modify clip c1 (clip is locked); stage variants instead");
  EXPECT_TRUE(prot.Is(ErrProtected()));
  EXPECT_FALSE(prot.Is(ErrInvalidCommand()));
  EXPECT_FALSE(prot.Is(ErrStaleRevision()));

  // The helper formats its arguments before adding the kind's prefix, so -5 ends up inside the
  // final text.
  Error inv = base::Wrap("MoveClip", invalid("clip start {} is negative", -5));
  EXPECT_EQ(inv.message(), "MoveClip: invalid command: clip start -5 is negative");
  EXPECT_TRUE(inv.Is(ErrInvalidCommand()));
  EXPECT_FALSE(inv.Is(ErrNotFound()));

  Error nf = base::Wrap("persist x", base::Wrap("DeleteClip", notFound("track", "t1")));
  EXPECT_EQ(notFound("track", "t1").message(), "not found: track \"t1\"");
  EXPECT_TRUE(nf.Is(ErrNotFound()));
  EXPECT_FALSE(nf.Is(ErrInvalidCommand()));
}

TEST(Errors, UserOnlyRefusalHasNoClip) {
  // A refusal that concerns no clip reuses ProtectedError with an empty ClipID, which is why the
  // expected text has two spaces after "clip".
  auto st = requireUser(kGenerator, "recording");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "protected: actor \"generator\" cannot modify clip  (recording is reserved for the user); stage variants "
            "instead");
  ASSERT_NE(st.error().As<ProtectedError>(), nullptr);
  EXPECT_EQ(st.error().As<ProtectedError>()->ClipID, "");
  EXPECT_TRUE(requireUser(kUser, "recording"));
}

}  // namespace
}  // namespace marbulon::commands
