#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "internal/export/export.h"
#include "internal/export/exporttest.h"

namespace marbulon::exports {
namespace {

using namespace testkit;

// Each file's own bytes, so that an entry holding another's shows.
const std::vector<std::pair<std::string, std::string>>& treeFiles() {
  static const std::vector<std::pair<std::string, std::string>> files = {
      {"README.txt", "read me\n"},
      {"chart.md", "# chart\n"},
      {"project.json", std::string(100000, '{')},
      {"midi/full-arrangement.mid", "MThd full"},
      {"midi/01-a.mid", "MThd a"},
      {"stems/mixdown.wav", "RIFF mix"},
      {"stems/01-a.wav", "RIFF a"},
      {"stems/B.wav", "RIFF B"},
  };
  return files;
}

void MakeTree(const std::string& root) {
  std::filesystem::create_directories(root + "/stems");
  std::filesystem::create_directories(root + "/midi");
  std::filesystem::create_directories(root + "/empty");
  for (const auto& [rel, bytes] : treeFiles()) WriteFile(root + "/" + rel, bytes);
}

TEST(ZipDir, EntriesInLexicalOrderAndRepeatable) {
  if (!Have("unzip")) GTEST_SKIP() << "unzip is not installed (scripts/install-deps.sh)";
  TempDir dir;
  MakeTree(dir / "my-song");
  ASSERT_TRUE(zipDir(dir / "my-song", dir / "my-song.zip"));
  auto test = Shell("unzip -t " + (dir / "my-song.zip"));
  EXPECT_EQ(test.status, 0) << test.out;
  auto list = Shell("unzip -Z1 " + (dir / "my-song.zip"));
  ASSERT_EQ(list.status, 0) << list.out;
  EXPECT_EQ(list.out,
            "my-song/README.txt\n"
            "my-song/chart.md\n"
            "my-song/midi/01-a.mid\n"
            "my-song/midi/full-arrangement.mid\n"
            "my-song/project.json\n"
            "my-song/stems/01-a.wav\n"
            "my-song/stems/B.wav\n"
            "my-song/stems/mixdown.wav\n");
  auto verbose = Shell("unzip -Zv " + (dir / "my-song.zip") + " my-song/project.json");
  EXPECT_NE(verbose.out.find("compression method:                             deflated"), std::string::npos)
      << verbose.out;
  // No time is stored: the same folder gives the same bytes later.
  const std::string first = ReadFile(dir / "my-song.zip");
  ::utimensat(AT_FDCWD, (dir / "my-song/README.txt").c_str(), nullptr, 0);
  ASSERT_TRUE(zipDir(dir / "my-song", dir / "again.zip"));
  EXPECT_EQ(ReadFile(dir / "again.zip"), first);
  EXPECT_LT(first.size(), 5000u) << "project.json compressed";

  for (const auto& [rel, bytes] : treeFiles()) {
    auto out = Shell("unzip -p " + (dir / "my-song.zip") + " my-song/" + rel);
    EXPECT_EQ(out.status, 0) << rel;
    EXPECT_EQ(out.out, bytes) << rel;
  }
}

TEST(ZipDir, Failures) {
  TempDir dir;
  MakeTree(dir / "s");
  auto st = zipDir(dir / "s", dir / "missing/s.zip");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("open ")) << st.error().message();

  if (::geteuid() != 0) {
    ::chmod((dir / "s/chart.md").c_str(), 0);
    auto unreadable = zipDir(dir / "s", dir / "s.zip");
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().message().starts_with("export zip: ")) << unreadable.error().message();
  }
  auto nofolder = zipDir(dir / "nope", dir / "n.zip");
  ASSERT_FALSE(nofolder);
  EXPECT_TRUE(nofolder.error().message().starts_with("export zip: ")) << nofolder.error().message();
}

}  // namespace
}  // namespace marbulon::exports
