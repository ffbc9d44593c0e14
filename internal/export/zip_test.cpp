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

// Pseudo-random bytes (hardly compressible) and a long repeated run, so
// that both a stored-like and a well compressed stream are read back.
std::string noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

// Every way an entry can be written: 64-bit sizes, offsets and count,
// files streamed rather than deflated whole, an empty file, a name beyond
// ASCII. unzip reads each back byte for byte.
TEST(ZipDir, LayoutsReadBack) {
  if (!Have("unzip")) GTEST_SKIP() << "unzip is not installed (scripts/install-deps.sh)";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", std::string(3 << 20, 'a') + noise(100000, 3)},  // streamed in several pieces
      {"empty", ""},
      {"noise.wav", noise(200000, 7)},
      {"sub/caf\xc3\xa9.md", "caf\xc3\xa9\n"},
  };
  struct layout {
    const char* what;
    zipLimits limits;
    const char* needs;  // "minimum software version required to extract" of a.txt
  };
  const std::vector<layout> layouts = {
      {"plain", {}, "2.0"},
      {"64-bit sizes and offsets", {.field = 1000}, "4.5"},
      {"64-bit count", {.entries = 2}, "2.0"},
      {"streamed", {.wholeBuffer = 4096}, "2.0"},
  };
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.what);
    TempDir dir;
    for (const auto& [rel, bytes] : files) {
      std::filesystem::create_directories(std::filesystem::path(dir / ("t/" + rel)).parent_path());
      WriteFile(dir / ("t/" + rel), bytes);
    }
    ASSERT_TRUE(archiver(dir / "t", l.limits).write(dir / "t.zip"));
    auto test = Shell("unzip -t " + (dir / "t.zip"));
    EXPECT_EQ(test.status, 0) << test.out;
    auto list = Shell("unzip -Z1 " + (dir / "t.zip"));
    EXPECT_EQ(list.out, "t/a.txt\nt/empty\nt/noise.wav\nt/sub/caf\xc3\xa9.md\n");
    for (const auto& [rel, bytes] : files) {
      auto out = Shell("unzip -p " + (dir / "t.zip") + " 't/" + rel + "'");
      EXPECT_EQ(out.status, 0) << rel;
      EXPECT_EQ(out.out, bytes) << rel;
    }
    auto verbose = Shell("unzip -Zv " + (dir / "t.zip") + " t/a.txt");
    EXPECT_NE(verbose.out.find(std::string("minimum software version required to extract:   ") + l.needs),
              std::string::npos)
        << verbose.out;
  }
}

// Files handed over while the folder is written are compressed early; the
// archive is the same as one made afterwards, and a file changed after it
// was handed over goes in as it is now.
TEST(ZipDir, EarlyEntriesMatchTheFolder) {
  if (!Have("unzip")) GTEST_SKIP() << "unzip is not installed (scripts/install-deps.sh)";
  TempDir dir;
  MakeTree(dir / "my-song");
  {
    archiver early(dir / "my-song");
    for (const auto& [rel, bytes] : treeFiles()) early.written(rel);
    ASSERT_TRUE(early.write(dir / "early.zip"));
  }
  ASSERT_TRUE(zipDir(dir / "my-song", dir / "after.zip"));
  EXPECT_EQ(ReadFile(dir / "early.zip"), ReadFile(dir / "after.zip"));

  archiver stale(dir / "my-song");
  stale.written("stems/01-a.wav");
  stale.written("project.json");
  ASSERT_TRUE(stale.write(dir / "first.zip"));  // both compressed by now
  // Same size, later time: as when something rewrote it meanwhile.
  WriteFile(dir / "my-song/stems/01-a.wav", "RIFF b");
  const struct timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
  ::utimensat(AT_FDCWD, (dir / "my-song/stems/01-a.wav").c_str(), later, 0);
  WriteFile(dir / "my-song/project.json", "{}");
  ASSERT_TRUE(stale.write(dir / "stale.zip"));
  EXPECT_EQ(Shell("unzip -p " + (dir / "stale.zip") + " my-song/stems/01-a.wav").out, "RIFF b");
  EXPECT_EQ(Shell("unzip -p " + (dir / "stale.zip") + " my-song/project.json").out, "{}");
  ASSERT_TRUE(zipDir(dir / "my-song", dir / "fresh.zip"));
  EXPECT_EQ(ReadFile(dir / "stale.zip"), ReadFile(dir / "fresh.zip"));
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
