// The packaged General MIDI fonts: presets as fluidsynth lists them, zone
// invariants, and every sample's bytes usable (PCM range, or an Ogg Vorbis
// stream that decodes to at least its loop end).
#include <gtest/gtest.h>
#include <vorbis/vorbisfile.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "internal/base/run_testkit.h"
#include "internal/sfont/font.h"

namespace marbulon::sfont {
namespace {

namespace fs = std::filesystem;

const char* kFonts[] = {"/usr/share/sounds/sf2/FluidR3_GM.sf2", "/usr/share/sounds/sf2/TimGM6mb.sf2",
                        "/usr/share/sounds/sf3/MuseScore_General_Lite.sf3"};

std::set<std::tuple<int64_t, int64_t, std::string>> FluidSynthPresets(const std::string& font) {
  const fs::path cmds = fs::temp_directory_path() / ("sfont-cmds-" + std::to_string(getpid()));
  { std::ofstream(cmds) << "inst 1\n"; }
  auto r = testkit::RunProgram({"/usr/bin/fluidsynth", "-n", "-i", "-q", "-a", "file", "-o", "audio.file.name=/dev/null", "-f", cmds.string(), font}, 120000);
  fs::remove(cmds);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::set<std::tuple<int64_t, int64_t, std::string>> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.size() < 8 || line[3] != '-') continue;
    std::string name = line.substr(8);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    out.insert({std::stoll(line.substr(0, 3)), std::stoll(line.substr(4, 3)), name});
  }
  return out;
}

struct memFile {
  const std::string* data;
  size_t pos = 0;
};
size_t readMem(void* ptr, size_t size, size_t n, void* src) {
  auto* m = static_cast<memFile*>(src);
  const size_t want = std::min(size * n, m->data->size() - m->pos);
  std::memcpy(ptr, m->data->data() + m->pos, want);
  m->pos += want;
  return size ? want / size : 0;
}

// Frames of an Ogg Vorbis stream decoded by libvorbis; -1 when it does not open.
int64_t DecodedFrames(const std::string& ogg) {
  memFile m{&ogg};
  OggVorbis_File vf;
  ov_callbacks cb{readMem, nullptr, nullptr, nullptr};
  if (ov_open_callbacks(&m, &vf, nullptr, 0, cb) != 0) return -1;
  int64_t frames = 0;
  char buf[8192];
  int section = 0;
  const int channels = ov_info(&vf, -1)->channels;
  for (;;) {
    const long n = ov_read(&vf, buf, sizeof buf, 0, 2, 1, &section);
    if (n <= 0) break;
    frames += n / (2 * channels);
  }
  ov_clear(&vf);
  return frames;
}

TEST(RealFonts, PresetsZonesAndSamples) {
  for (const char* path : kFonts) {
    if (!fs::exists(path)) {
      ADD_FAILURE() << path << " missing (scripts/install-deps.sh installs it)";
      continue;
    }
    auto f = Open(path);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    EXPECT_FALSE(f->Presets.empty()) << path;

    if (testkit::HaveProgram("/usr/bin/fluidsynth")) {
      std::set<std::tuple<int64_t, int64_t, std::string>> ours;
      for (const auto& p : f->Presets) ours.insert({p.Bank, p.Program, p.Name});
      EXPECT_EQ(ours, FluidSynthPresets(path)) << path;
    }

    std::set<int64_t> used;
    for (const auto& p : f->Presets)
      for (const Zone& z : p.Zones) {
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
          EXPECT_EQ(z.End, -1);
        }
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
        EXPECT_EQ(static_cast<int64_t>(data->size()), 2 * s.Frames) << s.Name;
      } else {
        const int64_t frames = DecodedFrames(*data);
        EXPECT_GE(frames, s.LoopEnd) << path << " sample " << i << " " << s.Name;
      }
      checked++;
    }
    EXPECT_GT(checked, 0);
  }
}

}  // namespace
}  // namespace marbulon::sfont
