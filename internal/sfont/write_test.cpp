/*
 * Checks the SoundFont writer by reading its output back, through the project's own parser for key
 * ranges, names and sample positions, and through the raw bytes for PCM values and padding. The
 * last test hands a font to the fluidsynth program, so that a mistake shared by writer and parser
 * would still show. Small helpers build the samples and collect the file, and expected numbers
 * follow from the 46 silent frames after a sample and the 32767 scale.
 */
#include "internal/sfont/write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "internal/base/run_testkit.h"
#include "internal/sfont/font.h"

namespace marbulon::sfont {
namespace {

// Collects the file through a sink that appends. A failed Build is recorded as a test failure but
// still returns, so the caller then parses an empty string.
std::string Built(std::string_view name, std::vector<SampleIn> in) {
  std::string out;
  auto st = Build([&](std::string_view b) -> base::Status {
    out += b;
    return {};
  }, name, std::move(in));
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
  return out;
}

// The constant 0.25 gives audio that differs from the silence between samples.
SampleIn In(std::string name, int64_t root, size_t frames = 10, double cents = 0) {
  return {std::move(name), 44100, root, cents, std::vector<float>(frames, 0.25f)};
}

// Joins two little-endian bytes into a signed value; `at` counts frames from the start of the
// pool, not of a sample.
int16_t Frame(const std::string& file, const Font& f, int64_t at) {
  const size_t p = static_cast<size_t>(f.DataOffset + 2 * at);
  return static_cast<int16_t>(uint8_t(file[p]) | (uint8_t(file[p + 1]) << 8));
}

TEST(Write, KeySplitAndReadBack) {
  struct Case {
    std::vector<int64_t> roots;
    std::vector<std::tuple<int64_t, int64_t, int64_t>> want;  // keyLo, keyHi, root in sorted order
  } cases[] = {
      {{60}, {{0, 127, 60}}},
      {{64, 48, 72}, {{0, 56, 48}, {57, 68, 64}, {69, 127, 72}}},
      {{60, 60}, {{0, 60, 60}, {61, 127, 60}}},
      // Roots past the keyboard still split it within 0..127.
      {{-10, 200}, {{0, 95, 0}, {96, 127, 60}}},
  };
  // Roots are passed in the order listed, so 64, 48, 72 also proves the sort: the midpoints 56 and
  // 68 come from 48, 64, 72.
  for (const Case& c : cases) {
    std::vector<SampleIn> in;
    for (int64_t r : c.roots) in.push_back(In("s" + std::to_string(r), r));
    auto f = Parse(Built("Inst", in));
    ASSERT_TRUE(f.has_value()) << f.error().message();
    ASSERT_EQ(f->Presets.size(), 1u);
    const Preset& p = f->Presets[0];
    EXPECT_EQ(p.Bank, 0);
    EXPECT_EQ(p.Program, 0);
    ASSERT_EQ(p.Zones.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); i++) {
      const Zone& z = p.Zones[i];
      EXPECT_EQ(std::make_tuple(z.KeyLo, z.KeyHi, z.Root), c.want[i]) << c.roots.size() << " zone " << i;
      EXPECT_EQ(z.Sample, static_cast<int64_t>(i));
      EXPECT_DOUBLE_EQ(z.Release, 0.25);
      // End is relative to the sample's own start, since later samples begin further into the pool
      // yet still end at 10.
      EXPECT_EQ(z.End, 10);
    }
  }
}

TEST(Write, SampleDataAndHeaders) {
  SampleIn a = In("first", 60, 4, 20);
  // One value for each conversion path: clipped, negative full scale, rounded half and NaN.
  a.Samples = {1.5f, -1.0f, 0.5f, NAN};
  SampleIn b = In("second", 62, 3, 150);
  // Handed over in reverse root order, so the positions below hold only if Build sorts first.
  const std::string file = Built("A name of twenty-five b", {b, a});
  auto f = Parse(file);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->Name, "A name of twenty-fi");
  EXPECT_EQ(f->Presets[0].Name, "A name of twenty-fi");
  ASSERT_EQ(f->Samples.size(), 2u);
  // Sorted by root: "first" is sample 0, then 46 frames of silence.
  EXPECT_EQ(f->Samples[0].Name, "first");
  EXPECT_EQ(f->Samples[0].Start, 0);
  EXPECT_EQ(f->Samples[0].End, 4);
  EXPECT_EQ(f->Samples[1].Start, 50);
  EXPECT_EQ(f->Samples[1].End, 53);
  EXPECT_EQ(f->Samples[0].Correction, -20);
  // 150 cents is limited to 99 before the sign is turned.
  EXPECT_EQ(f->Samples[1].Correction, -99);
  EXPECT_EQ(f->DataLen, 2 * (4 + 46 + 3 + 46));
  EXPECT_EQ(Frame(file, *f, 0), 32767);
  EXPECT_EQ(Frame(file, *f, 1), -32767);
  // 0.5 * 32767 is 16383.5, which std::round takes away from zero.
  EXPECT_EQ(Frame(file, *f, 2), 16384);
  EXPECT_EQ(Frame(file, *f, 3), 0);
  for (int64_t i = 4; i < 50; i++) EXPECT_EQ(Frame(file, *f, i), 0) << i;
  EXPECT_EQ(Frame(file, *f, 50), 8192);  // 0.25
  // INFO texts keep an even size (a second NUL) for readers that insist.
  EXPECT_NE(file.find(std::string("ISFT") + '\x0A' + std::string(3, '\0') + "Marbulon" + std::string(2, '\0')),
            std::string::npos);
}

TEST(Write, NamesCutAtACharacterAndErrors) {
  // "é" is two bytes: 18 ASCII letters and it would need 20.
  const std::string name = std::string(18, 'x') + "\xC3\xA9";
  auto f = Parse(Built(name, {In("s", 60)}));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Name, std::string(18, 'x'));
  EXPECT_EQ(CutUTF8("ab\xC3\xA9", 3), "ab");
  EXPECT_EQ(CutUTF8("ab\xC3\xA9", 4), "ab\xC3\xA9");

  auto none = Build([](std::string_view) -> base::Status { return {}; }, "x", {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no samples");
  // The sink's message has to come back without a prefix.
  auto sinkFails = Build([](std::string_view) -> base::Status { return base::Fail("disk full"); }, "x", {In("s", 60)});
  ASSERT_FALSE(sinkFails.has_value());
  EXPECT_EQ(sinkFails.error().message(), "disk full");
}

TEST(Write, FluidSynthLoadsIt) {
  if (!testkit::HaveProgram("/usr/bin/fluidsynth")) GTEST_SKIP() << "fluidsynth missing (scripts/install-deps.sh installs it)";
  namespace fs = std::filesystem;
  // The process id keeps runs at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("sf2-write-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::vector<float> tone(22050);
  for (size_t i = 0; i < tone.size(); i++) tone[i] = 0.5f * std::sin(2 * M_PI * 440 * i / 44100.0);
  SampleIn s{"A4", 44100, 69, 0, tone};
  { std::ofstream(dir / "s.sf2", std::ios::binary) << Built("Sine", {s, In("low", 40, 1000)}); }
  { std::ofstream(dir / "cmds") << "inst 1\n"; }
  auto r = testkit::RunProgram({"/usr/bin/fluidsynth", "-n", "-i", "-q", "-a", "file", "-o",
                                "audio.file.name=/dev/null", "-f", (dir / "cmds").string(), (dir / "s.sf2").string()},
                               60000);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("000-000 Sine"), std::string::npos) << r.err;
  // Leaving off the first letter matches both "Error" and "error".
  EXPECT_EQ(r.err.find("rror"), std::string::npos) << r.err;
  // The one warning expected: a font without drums has nothing for channel 10.
  std::string err = r.err;
  // Erasing 20 characters removes the word "warning" itself, so the search below reacts to other
  // warnings alone.
  if (auto at = err.find("warning: No preset found on channel 9"); at != std::string::npos) err.erase(at, 20);
  EXPECT_EQ(err.find("arning"), std::string::npos) << r.err;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace marbulon::sfont
