/*
 * Checks the order of the SoundFont candidates, first with given inputs and then with the real
 * environment and this test's own executable.
 */
#include "internal/render/soundfont.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace marbulon::render {
namespace {

// With neither input known, the path relative to the working folder is all that remains.
TEST(SoundFontCandidates, Order) {
  struct Case {
    std::string env, exe;
    std::vector<std::string> want;
  } cases[] = {
      {"", "", {"assets/instruments/MuseScore_General.sf3"}},
      {"/fonts/gm.sf2",
       "/opt/marbulon/bin/marbulon-server",
       {"/fonts/gm.sf2", "assets/instruments/MuseScore_General.sf3",
        "/opt/marbulon/bin/assets/instruments/MuseScore_General.sf3",
        "/opt/marbulon/assets/instruments/MuseScore_General.sf3",
        "/opt/marbulon/Resources/assets/instruments/MuseScore_General.sf3"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SoundFontCandidates(c.env, c.exe), c.want) << c.env;
}

TEST(SoundFontCandidates, FromTheEnvironmentAndThisProgram) {
  setenv("MARBULON_SOUNDFONT", "/x/font.sf3", 1);
  auto got = SoundFontCandidates();
  // Five entries: the variable's value, the relative path and three derived from the executable.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "/x/font.sf3");
  // This test program sits in the build's internal/render folder.
  EXPECT_TRUE(got[2].ends_with("/internal/render/assets/instruments/MuseScore_General.sf3")) << got[2];
  EXPECT_TRUE(got[3].ends_with("/internal/assets/instruments/MuseScore_General.sf3")) << got[3];
  unsetenv("MARBULON_SOUNDFONT");
  // Without the variable its entry is dropped, not left empty, so the count falls to four.
  EXPECT_EQ(SoundFontCandidates().size(), 4u);
}

}  // namespace
}  // namespace marbulon::render
