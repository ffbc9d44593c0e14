// SFZ instruments: a text of headers and opcodes beside a folder of sample
// files, read into the same Font shape as a SoundFont (one preset at 0:0,
// one Sample per channel of each sample file) so that nothing downstream
// needs an SFZ path of its own. Sample files are only probed here (format,
// rate, channels, length, loop, root); clients fetch and decode them whole.
//
// Every path an instrument names (includes, default_path, samples) must
// stay inside the folder the instrument was found under: a library shared
// from the internet must not make the server read or serve other files.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/sfont/font.h"

namespace marbulon::sfont {

// Prepared text (includes and definitions expanded) is refused past this.
inline constexpr int64_t kMaxSFZText = 64 * 1024 * 1024;

// The files an instrument reads; the disk, or memory for tests and fuzzing.
class SFZFiles {
 public:
  virtual ~SFZFiles() = default;
  // Up to n bytes at off, fewer at the end of the file.
  virtual base::Result<std::string> Read(const std::string& path, int64_t off, int64_t n) const = 0;
};
const SFZFiles& DiskFiles();

// The last path element's extension is ".sfz" in any letter case.
bool IsSFZ(const std::string& path);

// Reads the instrument at path; root is the folder its files must stay in
// (empty: the instrument's own folder).
base::Result<Font> OpenSFZ(const std::string& path, const std::string& root = "");
base::Result<Font> OpenSFZ(const std::string& path, const std::string& root, const SFZFiles& files);

// A sample file's header as the instrument needs it.
struct Probe {
  std::string Format;  // "wav", "flac" or "ogg"
  int64_t Rate = 0, Channels = 0, Frames = 0;  // Frames 0: unknown
  int64_t LoopStart = 0, LoopEnd = 0;          // end exclusive; equal: none
  int64_t Root = -1;                           // −1: none
};
base::Result<Probe> ProbeSample(const std::string& path, const SFZFiles& files);

// An SFZ key: a whole number as it is, or a note name (c4 = 60, c-1 = 0);
// def for an empty or unreadable value.
int64_t SFZKey(std::string_view value, int64_t def);

}  // namespace marbulon::sfont
