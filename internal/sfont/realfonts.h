// The packaged General MIDI fonts and what other programs make of them:
// fluidsynth's preset listing, and libvorbis decoding a compressed sample
// as a client would. For tests only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <vorbis/vorbisfile.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

#include "internal/base/run_testkit.h"

namespace marbulon::sfont::realfonts {

inline const char* kFonts[] = {"/usr/share/sounds/sf2/FluidR3_GM.sf2", "/usr/share/sounds/sf2/TimGM6mb.sf2",
                               "/usr/share/sounds/sf3/MuseScore_General_Lite.sf3"};

// Has fluidsynth run "inst 1", which lists the presets of the first loaded font, and parses its
// output into bank, program and name.
inline std::set<std::tuple<int64_t, int64_t, std::string>> FluidSynthPresets(const std::string& font) {
  const std::filesystem::path cmds = std::filesystem::temp_directory_path() / ("sfont-cmds-" + std::to_string(getpid()));
  { std::ofstream(cmds) << "inst 1\n"; }
  // The command file was closed by the block above, so its line is there to be read. Sound is
  // rendered to a file, so no audio device is needed.
  auto r = testkit::RunProgram({"/usr/bin/fluidsynth", "-n", "-i", "-q", "-a", "file", "-o", "audio.file.name=/dev/null", "-f", cmds.string(), font}, 120000);
  std::filesystem::remove(cmds);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::set<std::tuple<int64_t, int64_t, std::string>> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    // A preset line reads "000-005 Name": bank in columns 0 to 2, a dash, program in 4 to 6, the
    // name from 8. Other output is passed over.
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
// Follows fread's contract: returns whole items read, and 0 once the data is used up.
inline size_t readMem(void* ptr, size_t size, size_t n, void* src) {
  auto* m = static_cast<memFile*>(src);
  const size_t want = std::min(size * n, m->data->size() - m->pos);
  std::memcpy(ptr, m->data->data() + m->pos, want);
  m->pos += want;
  return size ? want / size : 0;
}

// Frames of an Ogg Vorbis stream decoded by libvorbis; -1 when it does not open.
inline int64_t DecodedFrames(const std::string& ogg) {
  memFile m{&ogg};
  OggVorbis_File vf;
  // Without a seek callback libvorbis reads the stream once from front to back; without a close
  // callback the string stays the caller's.
  ov_callbacks cb{readMem, nullptr, nullptr, nullptr};
  if (ov_open_callbacks(&m, &vf, nullptr, 0, cb) != 0) return -1;
  int64_t frames = 0;
  char buf[8192];
  int section = 0;
  const int channels = ov_info(&vf, -1)->channels;
  for (;;) {
    const long n = ov_read(&vf, buf, sizeof buf, 0, 2, 1, &section);
    if (n <= 0) break;
    // Two bytes per channel: 4096 bytes of stereo are 1024 frames.
    frames += n / (2 * channels);
  }
  ov_clear(&vf);
  return frames;
}

}  // namespace marbulon::sfont::realfonts
