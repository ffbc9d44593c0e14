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
      // The maps' events are held to the same bar.
      {"SetTempo", R"({"tick":9223372036854775807,"bpm":100})"},
      {"SetTempo", R"({"tick":768007680,"bpm":100})"},
      {"SetMeter", R"({"tick":1920000000000,"num":3,"den":4})"},
      {"SetKey", R"({"tick":9223372036854775807,"tonic":"D","mode":"minor"})"},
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

// Ids and names from a body have one bound wherever they are stored, and
// the refusal names the value by a short prefix.
TEST(ContentEnd, OversizedIDsAndNamesAreRefused) {
  const std::string huge(1 << 20, 'h');
  struct Row {
    std::string type, body, want;
  };
  const Row rows[] = {
      {"AddTrack", R"({"id":")" + huge + R"(","name":"x"})", "must be 1-64 bytes"},
      {"AddSection", R"({"id":")" + huge + R"(","name":"A","startTick":15360,"endTick":19200})", "must be 1-64 bytes"},
      {"AddSection", R"({"id":"s3","name":")" + huge + R"(","startTick":15360,"endTick":19200})",
       "name must be 1-80 characters"},
      {"AddClip", R"({"trackId":"t2","clip":{"id":")" + huge + R"(","start":19200,"len":1920,"origin":"human"}})",
       "must be 1-64 bytes"},
      {"ImportAudio",
       R"({"asset":{"id":"as9","kind":"audio","path":"as9.wav","name":")" + huge +
           R"("},"trackName":"Take","clipId":"c9","start":0,"len":1920})",
       "name must be 1-80 characters"},
      {"ImportAudio",
       R"({"asset":{"id":"as9","kind":"audio","path":"as9.wav"},"trackName":")" + huge +
           R"(","clipId":"c9","start":0,"len":1920})",
       "name must be 1-80 characters"},
      {"RenameTrack", R"({"trackId":")" + huge + R"(","name":"y"})", "not found: track \"hhh"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.type + " " + row.want);
    Project p = Song();
    const std::string before = testkit::Bytes(p);
    auto r = Exec(p, row.type, row.body);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), testing::HasSubstr(row.want));
    EXPECT_LT(r.error().message().size(), 600u);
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
