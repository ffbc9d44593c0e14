/*
 * Tests the command line at two levels. The parsing and conversion helpers are called directly,
 * while the failure texts and the bundle listing are checked by running the engine binary as a
 * child process and comparing its exit status and both output streams or the listing alone.
 */
#include "engine/src/native/cli.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "engine/src/native/proc_for_test.h"

namespace marbulon::engine::native {
namespace {

// The accepted cases cover signs, a missing digit group on one side of the point, exponents and
// infinity in mixed case. The rejected ones include forms strtod would read at least in part, such
// as "0x10", " 1" and "1e".
TEST(Cli, DecimalTextIsReadStrictly) {
  struct Case {
    const char* text;
    bool ok;
    double v;
  } cases[] = {
      {"10", true, 10},     {"1e1", true, 10},   {"+2.5", true, 2.5}, {"-5", true, -5},  {".5", true, 0.5},
      {"5.", true, 5},      {"2E-1", true, 0.2}, {"INF", true, INFINITY}, {"-Infinity", true, -INFINITY},
      {"abc", false, 0},    {"", false, 0},      {"1e", false, 0},    {"0x10", false, 0}, {" 1", false, 0},
      {"1 ", false, 0},     {"--silent", false, 0}, {"+", false, 0},  {".", false, 0},  {"nan(1)", false, 0},
  };
  for (auto& c : cases) {
    double v = 0;
    EXPECT_EQ(parse_decimal(c.text, v), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(v, c.v) << c.text;
  }
  double v = 0;
  // NaN is tested apart from the table because it never equals itself.
  EXPECT_TRUE(parse_decimal("nAn", v));
  EXPECT_TRUE(std::isnan(v));
}

TEST(Cli, FlagValueTakesTheFirstOccurrenceAndFallsBack) {
  EXPECT_EQ(flag_value({"bench", "--seconds", "2", "--seconds", "3"}, "--seconds", 20), 2);
  EXPECT_EQ(flag_value({"render", "x", "--seconds"}, "--seconds", 60), 60);
  EXPECT_EQ(flag_value({"render", "x", "--seconds", "abc"}, "--seconds", 60), 60);
  // The word after the option is another option, which does not parse as a number, so the default
  // 4 is returned.
  EXPECT_EQ(flag_value({"play", "--seconds", "--silent"}, "--seconds", 4), 4);
  EXPECT_EQ(flag_value({"play"}, "--seconds", 4), 4);
}

TEST(Cli, CountsSaturate) {
  EXPECT_EQ(to_count(-5), 0u);
  EXPECT_EQ(to_count(NAN), 0u);
  EXPECT_EQ(to_count(3.9), 3u);
  // 1e30 lies far above the uint64_t limit of about 1.8e19.
  EXPECT_EQ(to_count(1e30), UINT64_MAX);
  EXPECT_EQ(to_count(INFINITY), UINT64_MAX);
  EXPECT_EQ(to_u32(99999999999.0), 4294967295u);
  EXPECT_EQ(to_u32(-1), 0u);
  EXPECT_EQ(to_u32(NAN), 0u);
  EXPECT_EQ(to_u32(127.9), 127u);
}

// Each case must give exactly one line on standard error and nothing on standard output. "Serve"
// shows that subcommands are case-sensitive, and the vst3 cases cover both the missing and the
// present argument.
TEST(Cli, FailuresAreOneLineAndStatusOne) {
  const std::string usage = std::string("marbulon-engine: ") + kUsage + "\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, usage},
      {{"Serve"}, usage},
      {{"help"}, usage},
      {{"midi-send", "x"}, "marbulon-engine: virtual MIDI ports need macOS or Linux\n"},
      {{"vst3"}, std::string("marbulon-engine: ") + kVst3Usage + "\n"},
      {{"vst3", "remove"}, std::string("marbulon-engine: ") + kVst3Usage + "\n"},
      {{"vst3", "scan"}, "marbulon-engine: vst3 scan BUNDLE\n"},
      {{"vst3", "scan", "/x/Thing.vst3"}, "marbulon-engine: VST3 hosting is macOS-only so far\n"},
      {{"vst3", "probe"}, "marbulon-engine: vst3 probe BUNDLE [CLASS_ID]\n"},
      {{"vst3", "wheel", "/x/Thing.vst3"}, "marbulon-engine: VST3 hosting is macOS-only so far\n"},
      {{"vst3", "wheel"}, "marbulon-engine: vst3 wheel BUNDLE CLASS_ID [STATE_FILE]\n"},
  };
  for (auto& c : cases) {
    testing::Proc p(testing::engine_bin(), c.args);
    EXPECT_EQ(p.finish(), 1);
    EXPECT_EQ(p.err_text, c.err);
    EXPECT_EQ(p.out_text, "") << "a scan child's standard output must stay empty";
  }
}

TEST(Cli, Vst3ListNamesEveryBundleFoundAsFailed) {
  char tmpl[] = "/tmp/mbe-list-XXXXXX";
  // mkdtemp fills in the template in place, so it has to be a writable array.
  std::string root = mkdtemp(tmpl);
  std::string a = root + "/A.vst3", b = root + "/sub/B.vst3";
  mkdir(a.c_str(), 0755);
  mkdir((root + "/sub").c_str(), 0755);
  // B.vst3 is a plain file while A.vst3 is a directory; the listing is expected to name both.
  close(open(b.c_str(), O_CREAT | O_WRONLY, 0644));
  testing::Proc p(testing::engine_bin(), {"vst3", "list"}, {"MARBULON_VST3_PATH=" + root + ":" + root + "/sub"});
  EXPECT_EQ(p.finish(), 0);
  EXPECT_EQ(p.out_text, "(failed) " + a + ": VST3 hosting is macOS-only so far\n(failed) " + b +
                            ": VST3 hosting is macOS-only so far\n");
  // Removal goes from the inside out, since rmdir only removes empty directories.
  unlink(b.c_str());
  rmdir((root + "/sub").c_str());
  rmdir(a.c_str());
  rmdir(root.c_str());
}

}  // namespace
}  // namespace marbulon::engine::native
