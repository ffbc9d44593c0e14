/*
 * Checks which folder names are chosen, using real folders in a temporary place. HomeTest gives
 * each test an empty HOME, so the tests create just the folders they need and compare full paths.
 * HOME and the working folder belong to the whole process, so these tests must not run in parallel
 * threads.
 */
#include "internal/appdir/appdir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace marbulon::appdir {
namespace {

namespace fs = std::filesystem;

// Points HOME at a fresh folder for one test and puts it back afterwards.
class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string at once, because the setenv below may invalidate the pointer from
    // getenv.
    if (const char* h = getenv("HOME")) old_ = h;
    // A writable array, not a literal: mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/appdir-home-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    // An unset HOME is restored as unset, which is not the same as empty.
    if (old_) setenv("HOME", old_->c_str(), 1); else unsetenv("HOME");
    fs::remove_all(home_);
  }
  std::string home_;
  std::optional<std::string> old_;
};

TEST_F(HomeTest, DataPrefersCurrentNameThenFormerFolder) {
  struct Case {
    bool current, former;
    std::string want;
  };
  // All four combinations; the former name wins only when it stands alone.
  for (const Case& c : {Case{false, false, "Marbulon"}, Case{false, true, "Tollvane"},
                        Case{true, true, "Marbulon"}, Case{true, false, "Marbulon"}}) {
    fs::remove_all(home_ + "/Marbulon");
    fs::remove_all(home_ + "/Tollvane");
    if (c.current) fs::create_directory(home_ + "/Marbulon");
    if (c.former) fs::create_directory(home_ + "/Tollvane");
    EXPECT_EQ(Data(), home_ + "/" + c.want) << "current=" << c.current << " former=" << c.former;
  }
  // Nothing was created by looking.
  fs::remove_all(home_ + "/Marbulon");
  fs::remove_all(home_ + "/Tollvane");
  Data();
  Config();
  EXPECT_TRUE(fs::is_empty(home_));
}

TEST_F(HomeTest, ConfigUsesDotConfigAndFormerName) {
  EXPECT_EQ(Config(), home_ + "/.config/marbulon");
  fs::create_directories(home_ + "/.config/tollvane");
  EXPECT_EQ(Config(), home_ + "/.config/tollvane");
  // A plain file under the current name counts as existing.
  std::ofstream(home_ + "/.config/marbulon") << "x";
  EXPECT_EQ(Config(), home_ + "/.config/marbulon");
}

TEST_F(HomeTest, FormerNameMustBeAFolder) {
  std::ofstream(home_ + "/Tollvane") << "not a folder";
  EXPECT_EQ(Data(), home_ + "/Marbulon");
}

TEST_F(HomeTest, TrailingSlashInHomeDoesNotDouble) {
  // HOME now ends in a separator, and the joined path must still hold just one.
  setenv("HOME", (home_ + "/").c_str(), 1);
  EXPECT_EQ(Data(), home_ + "/Marbulon");
}

TEST_F(HomeTest, NoHomeGivesRelativePaths) {
  unsetenv("HOME");
  EXPECT_EQ(Config(), ".config/marbulon");
  // Relative to the working folder, where a former-name folder is found too.
  char cwd[4096];
  // The old working folder is kept so that the last line can return to it before TearDown deletes
  // the temporary one.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(home_.c_str()), 0);
  EXPECT_EQ(Data(), "Marbulon");
  fs::create_directory("Tollvane");
  EXPECT_EQ(Data(), "Tollvane");
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(IsDir, FilesFoldersAndMissing) {
  char tmpl[] = "/tmp/appdir-isdir-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string d = tmpl;
  // The temporary stream closes at the end of this statement, so the file exists before the
  // checks.
  std::ofstream(d + "/f") << "x";
  EXPECT_TRUE(isDir(d));
  EXPECT_FALSE(isDir(d + "/f"));
  EXPECT_FALSE(isDir(d + "/missing"));
  fs::remove_all(d);
}

}  // namespace
}  // namespace marbulon::appdir
