/*
 * Wraps errors and checks that kinds and payloads can still be found underneath. Stale stands in
 * for a typed record: it carries two revision numbers and claims to match its own sentinel kind.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace marbulon::base {
namespace {

struct Stale {
  int64_t base_rev, current;
  static const Error& Kind() {
    // Created once on first use. A new Error on each call would have a new identity and never
    // match.
    static const Error k = Error::New("stale revision");
    return k;
  }
  std::string Message() const {
    return "stale revision: command based on rev " + std::to_string(base_rev) + " but project is at rev " +
           std::to_string(current);
  }
  bool Is(const Error& e) const { return e.SameAs(Kind()); }
};

TEST(Error, KindsSurviveWrapping) {
  const Error not_found = Error::New("not found");
  const Error invalid = Error::New("invalid command");
  // Two prefixes lie above the record, so Is and As must both search down the chain.
  Error e = Wrap("persist MoveClip", Wrap("MoveClip", Error::Typed(Stale{3, 7})));
  EXPECT_EQ(e.message(), "persist MoveClip: MoveClip: stale revision: command based on rev 3 but project is at rev 7");
  EXPECT_TRUE(e.Is(Stale::Kind()));
  EXPECT_FALSE(e.Is(not_found));
  ASSERT_NE(e.As<Stale>(), nullptr);
  EXPECT_EQ(e.As<Stale>()->current, 7);

  Error both = Wrap2("AddClip", invalid, Errorf("clip overlaps"));
  EXPECT_EQ(both.message(), "AddClip: invalid command: clip overlaps");
  EXPECT_TRUE(both.Is(invalid));
  EXPECT_FALSE(both.Is(not_found));
  EXPECT_EQ(both.As<Stale>(), nullptr);
}

TEST(Error, IdentityNotText) {
  // Equal texts, but two separate nodes.
  const Error a = Error::New("not found");
  const Error b = Error::New("not found");
  EXPECT_TRUE(Wrap("x", a).Is(a));
  EXPECT_FALSE(Wrap("x", a).Is(b));
}

}  // namespace
}  // namespace marbulon::base
