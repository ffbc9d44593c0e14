// The packaged General MIDI fonts: presets as fluidsynth lists them, zone
// invariants, and every sample's bytes usable (PCM range, or an Ogg Vorbis
// stream that decodes to at least its loop end).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "internal/base/run_testkit.h"
#include "internal/sfont/font.h"
#include "internal/sfont/realfonts.h"

namespace marbulon::sfont {
namespace {

using namespace realfonts;
namespace fs = std::filesystem;

TEST(RealFonts, PresetsZonesAndSamples) {
  for (const char* path : kFonts) {
    if (!fs::exists(path)) {
      // A missing font fails the test instead of skipping it, so a machine without the fonts can't
      // pass unnoticed; the remaining fonts are still checked.
      ADD_FAILURE() << path << " missing (scripts/install-deps.sh installs it)";
      continue;
    }
    auto f = Open(path);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    EXPECT_FALSE(f->Presets.empty()) << path;

    // The comparison runs only where fluidsynth is installed. Both sides are sets, so the order of
    // the presets doesn't matter.
    if (testkit::HaveProgram("/usr/bin/fluidsynth")) {
      std::set<std::tuple<int64_t, int64_t, std::string>> ours;
      for (const auto& p : f->Presets) ours.insert({p.Bank, p.Program, p.Name});
      EXPECT_EQ(ours, FluidSynthPresets(path)) << path;
    }

    std::set<int64_t> used;
    for (const auto& p : f->Presets)
      for (const Zone& z : p.Zones) {
        // These two must hold before going on, since the number indexes the samples just below;
        // the other zone checks only record a failure.
        ASSERT_GE(z.Sample, 0);
        ASSERT_LT(static_cast<size_t>(z.Sample), f->Samples.size()) << p.Name;
        EXPECT_LE(z.KeyLo, z.KeyHi) << p.Name;
        EXPECT_LE(z.VelLo, z.VelHi) << p.Name;
        EXPECT_LE(z.KeyHi, 127);
        EXPECT_LE(z.VelHi, 127);
        const Sample& s = f->Samples[z.Sample];
        if (!s.Ogg) {
          EXPECT_LE(0, z.Start);
          EXPECT_LE(z.Start, z.End);
          EXPECT_LE(z.End, s.Frames);
          EXPECT_LE(0, z.LoopStart);
          EXPECT_LE(z.LoopEnd, s.Frames);
        } else {
          // A compressed sample's zone leaves its end open as -1 instead of giving a frame
          // position.
          EXPECT_EQ(z.End, -1);
        }
        // A looping zone needs at least two frames between its loop points.
        if (z.Loop != 0) EXPECT_GE(z.LoopEnd - z.LoopStart, 2) << p.Name;
        used.insert(z.Sample);
      }
    // Sample bytes of every sample a zone names.
    int64_t checked = 0;
    for (int64_t i : used) {
      const Sample& s = f->Samples[i];
      auto data = f->SampleData(i);
      ASSERT_TRUE(data.has_value()) << path << " sample " << i << ": " << data.error().message();
      if (!s.Ogg) {
        // PCM samples are 16-bit mono, two bytes a frame: 1000 frames must come back as 2000
        // bytes.
        EXPECT_EQ(static_cast<int64_t>(data->size()), 2 * s.Frames) << s.Name;
      } else {
        const int64_t frames = DecodedFrames(*data);
        // The loop end counts decoded frames, so a stream that stops sooner could not play its
        // loop.
        EXPECT_GE(frames, s.LoopEnd) << path << " sample " << i << " " << s.Name;
      }
      checked++;
    }
    // Without this, a font whose zones name no sample would pass with nothing checked.
    EXPECT_GT(checked, 0);
  }
}

}  // namespace
}  // namespace marbulon::sfont
