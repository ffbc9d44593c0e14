// File helpers shared by the folder tests.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace marbulon::store::testing {

// Makes unique folders under /tmp and moves whole files in and out as raw bytes, aborting when no
// folder can be made.
inline std::string tempDir() {
  char tmpl[] = "/tmp/store-test-XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  return tmpl;
}

// A file that cannot be opened reads as an empty string.
inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeAll(const std::string& path, const std::string& s) { std::ofstream(path, std::ios::binary) << s; }

}  // namespace marbulon::store::testing
