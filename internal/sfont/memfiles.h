// An instrument's files held in memory, for tests and fuzzing.
#pragma once

#include <map>
#include <string>

#include "internal/sfont/sfz.h"

namespace marbulon::sfont {

// Looks files up by their exact path string, so keys must be spelled as the reader forms them,
// normalised.
class MemFiles final : public SFZFiles {
 public:
  std::map<std::string, std::string> files;
  base::Result<std::string> Read(const std::string& path, int64_t off, int64_t n) const override {
    auto it = files.find(path);
    if (it == files.end()) return base::Fail("open " + path + ": no such file or directory");
    const std::string& d = it->second;
    // An offset at or past the end gives an empty string, not an error, just as a file on disk
    // does.
    if (off < 0 || n < 0 || static_cast<size_t>(off) >= d.size()) return std::string();
    return d.substr(static_cast<size_t>(off), static_cast<size_t>(n));
  }
};

}  // namespace marbulon::sfont
