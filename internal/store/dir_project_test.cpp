/*
 * Tests the project document together with its folder: creating, saving, loading and logging real
 * model values on the actual file system. They pin down the exact bytes and error messages as well
 * as the results, and show that validation runs before project.json is touched. Each test works in
 * its own temporary folder and removes it at the end.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/project/codec.h"
#include "internal/project/ops.h"
#include "internal/project/testsong.h"
#include "internal/project/validate.h"
#include "internal/store/dir.h"
#include "internal/store/testfiles.h"

namespace marbulon::store {
namespace {

namespace fs = std::filesystem;

using testing::readAll;
using testing::tempDir;
using testing::writeAll;

TEST(ProjectFolder, CreateSaveLoadRoundTrip) {
  std::string base = tempDir();
  // Neither "songs" nor "first" exists yet, so Create has to make the parents as well.
  std::string d = base + "/songs/first";
  project::Project p = project::testsong::SmallSong();
  auto made = Dir::Create(d, p);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(fs::is_directory(d + "/assets"));
  EXPECT_TRUE(fs::exists(d + "/project.json"));
  EXPECT_FALSE(fs::exists(d + "/commands.jsonl"));
  auto back = made->Load();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, p);
  // The file is the encoder's text and nothing more, with no header or added newline.
  EXPECT_EQ(readAll(d + "/project.json"), project::Encode(p).value());

  p.Name = "renamed";
  p.Rev = 43;
  ASSERT_TRUE(made->Save(p));
  EXPECT_EQ(made->Load().value().Name, "renamed");

  auto again = Dir::Create(d, p);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "create project: " + d + " already contains project.json");
  fs::remove_all(base);
}

TEST(ProjectFolder, InvalidProjectIsNotWritten) {
  std::string d = tempDir() + "/new";
  project::Project bad = project::New("x");
  // A tempo of zero makes an otherwise new project fail validation.
  bad.TempoMap->at(0).BPM = 0;
  auto made = Dir::Create(d, bad);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().message().starts_with("save project: invalid project")) << made.error().message();
  // Wrapping adds text in front but keeps the error's identity for callers that test it.
  EXPECT_TRUE(made.error().Is(project::ErrInvalidProject()));
  // The folders were made before the check; no project.json was.
  EXPECT_TRUE(fs::is_directory(d + "/assets"));
  EXPECT_FALSE(fs::exists(d + "/project.json"));

  // Saving an invalid project over a good one keeps the good one.
  project::Project good = project::New("good");
  ASSERT_TRUE(Dir(d).Save(good));
  // Comparing bytes shows that the refused save did not rewrite the file even with equal content.
  std::string before = readAll(d + "/project.json");
  EXPECT_FALSE(Dir(d).Save(bad));
  EXPECT_EQ(readAll(d + "/project.json"), before);
  fs::remove_all(fs::path(d).parent_path());
}

TEST(ProjectFolder, OpenThenLoadShowsABrokenFile) {
  std::string d = tempDir();
  std::ofstream(d + "/project.json") << "{\"schema\": 1, \"name\": ";
  auto dir = Dir::Open(d);
  ASSERT_TRUE(dir);  // nothing is read on open
  auto p = dir->Load();
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().message().starts_with("load " + d + "/project.json: parse project: "))
      << p.error().message();
  // The Dir holds no open file or cached text, so the next Load notices the removal.
  fs::remove(d + "/project.json");
  auto gone = dir->Load();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "load project: open " + d + "/project.json: no such file or directory");
  fs::remove_all(d);
}

TEST(ProjectFolder, AppendLogWritesCompactJSON) {
  std::string d = tempDir();
  Dir dir(d);
  // The angle brackets test escaping, and EndOfSong tests that the largest 64-bit integer is
  // written in full digits.
  project::Region r{"trk <1>", 0, project::EndOfSong};
  ASSERT_TRUE(dir.AppendLog(r));
  project::Note n{10, 20, 60, 100, {{0, 0.5}}};
  ASSERT_TRUE(dir.AppendLog(n));
  // Field order and spacing are part of the expectation: one value per line, no blanks between
  // tokens.
  EXPECT_EQ(readAll(d + "/commands.jsonl"),
            "{\"trackId\":\"trk \\u003c1\\u003e\",\"startTick\":0,\"endTick\":9223372036854775807}\n"
            "{\"tick\":10,\"dur\":20,\"pitch\":60,\"vel\":100,\"bend\":[{\"t\":0,\"d\":0.5}]}\n");
  fs::remove_all(d);
}

}  // namespace
}  // namespace marbulon::store
