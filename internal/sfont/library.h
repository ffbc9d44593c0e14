// The instrument library: the built-in General MIDI SoundFont, the
// SoundFonts in the instruments folder (uploaded, or built from samples)
// and the SFZ instruments found there or in folders linked to it. Each has
// a short id made from its file name; "gm" is always the General MIDI font.
//
// Safe for concurrent use. The id map is made afresh by every operation
// from the folders, so files added or removed by hand show up at once; the
// lock guards only the cache of opened fonts (and is held while one opens).
// Files are written through a temporary file and then given a name that no
// other file has, so a crash leaves no half font and two same-name imports
// make two files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/sfont/font.h"
#include "internal/sfont/write.h"

namespace marbulon::sfont {

struct PresetInfo {
  std::string name;
  int64_t bank = 0, program = 0;
};
const base::json::Record<PresetInfo>& JsonRecord(const PresetInfo*);

// One instrument as listed.
struct Info {
  std::string id, name, file;
  bool builtin = false;
  std::vector<PresetInfo> presets;
  std::string error;
};
const base::json::Record<Info>& JsonRecord(const Info*);

// The file's base name without its extension, lower-cased, runs of other
// characters than a-z and 0-9 made "-", trimmed of "-"; "font-" before an
// empty result or "gm".
std::string IDFor(const std::string& path);

class Library {
 public:
  // dir: the instruments folder (empty: none); gmPath: the General MIDI
  // SoundFont (empty: none).
  Library(std::string dir, std::string gmPath);

  const std::string& Dir() const { return dir_; }
  const std::string& GMPath() const { return gm_; }

  // Every instrument, the built-in first, then by lower-cased name; one
  // that fails to open carries its error.
  std::vector<Info> List();
  // The opened instrument, cached by path and modification time (errors
  // too); "no instrument library %q" for an unknown id.
  base::Result<std::shared_ptr<const sfont::Font>> Font(const std::string& id);
  // The instrument's file.
  std::optional<std::string> Path(const std::string& id) const;
  // Stores an uploaded SoundFont under its name (a taken name gets " 2",
  // " 3", …); the new id.
  base::Result<std::string> Import(const std::string& name, std::string_view bytes);
  // Makes the SFZ instrument at an absolute path available where it lies,
  // adding its folder to linked.json unless a listed folder covers it.
  base::Result<std::string> Link(const std::string& path);
  // Writes a sampler instrument made from the samples as name + ".sf2".
  base::Result<std::string> BuildFrom(const std::string& name, std::vector<SampleIn> samples);

 private:
  struct place {
    std::string path;
    std::string root;  // SFZ: the folder it was found under
  };
  // Id → file, made afresh from the folders.
  std::map<std::string, place> ids() const;
  std::vector<std::string> linked() const;
  base::Result<std::string> save(const std::string& name, std::string_view bytes);
  base::Result<std::shared_ptr<const sfont::Font>> open(const std::string& id, const place& p);

  std::string dir_, gm_;
  struct entry {
    std::string path;
    int64_t mtime = 0, size = 0;
    std::shared_ptr<const sfont::Font> font;
    std::optional<base::Error> err;
  };
  std::mutex mu_;
  std::map<std::string, entry> cache_;
  // linked.json is read, changed and replaced under this lock.
  std::mutex linkMu_;
};

}  // namespace marbulon::sfont
