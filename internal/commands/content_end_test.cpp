// Content past the last bar, or past the int64 range, is refused as an
// invalid command and leaves the project as it was: every walk over bars
// (the timing grid, schedules, exports) runs to the end of the content.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/commands/kinds_testkit.h"

namespace marbulon::commands {
namespace {

using kindkit::Exec;
using kindkit::Song;

TEST(ContentEnd, FarTicksAreRefusedAndChangeNothing) {
  struct Row {
    const char* type;
    const char* body;
  };
  const Row rows[] = {
      {"AddSection", R"({"id":"s","name":"A","startTick":15360,"endTick":9223372036854775807})"},
      {"AddClip", R"({"trackId":"t2","clip":{"id":"x","start":4000000000000000000,"len":1920,"origin":"human"}})"},
      {"AddClip", R"({"trackId":"t2","clip":{"id":"x","start":10000000000,"len":1920,"origin":"human"}})"},
      {"AddClip", R"({"trackId":"t2","clip":{"id":"x","start":9223372036854775807,"len":1,"origin":"human"}})"},
      // k1 is 3840 ticks long: its end would be 2^63.
      {"MoveClip", R"({"clipId":"k1","start":9223372036854771968})"},
      // a1 starts at 1920: its end would pass 2^63.
      {"ResizeClip", R"({"clipId":"a1","len":9223372036854775807})"},
      {"ResizeClip", R"({"clipId":"k1","len":9223372036854775807})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.type) + " " + row.body);
    Project p = Song();
    const std::string before = testkit::Bytes(p);
    auto r = Exec(p, row.type, row.body);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrInvalidCommand())) << r.error().message();
    EXPECT_THAT(r.error().message(), testing::HasSubstr("past the last bar 100000"));
    EXPECT_EQ(testkit::Bytes(p), before);
  }
}

TEST(ContentEnd, AClipEndingOnTheLastBarIsTaken) {
  // The song is in 4/4: 100000 bars end at tick 384000000.
  Project p = Song();
  auto r = Exec(p, "AddClip", R"({"trackId":"t2","clip":{"id":"x","start":383996160,"len":3840,"origin":"human"}})");
  ASSERT_TRUE(r) << r.error().message();
  Project q = Song();
  r = Exec(q, "AddClip", R"({"trackId":"t2","clip":{"id":"x","start":383996160,"len":3841,"origin":"human"}})");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), testing::HasSubstr("content ends at bar 100001, past the last bar 100000"));
}

}  // namespace
}  // namespace marbulon::commands
