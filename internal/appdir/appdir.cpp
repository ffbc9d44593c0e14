#include "internal/appdir/appdir.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace marbulon::appdir {

namespace fs = std::filesystem;

namespace {

// Joins like a path cleaner: an empty base gives the bare name, and a
// trailing separator on the base does not double up.
std::string join(const std::string& base, const std::string& name) {
  if (base.empty()) return fs::path(name).lexically_normal().string();
  return (fs::path(base) / name).lexically_normal().string();
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);  // follows links, like a stat
}

}  // namespace

std::string HomeDir() {
#ifdef _WIN32
  const char* h = std::getenv("USERPROFILE");
#else
  const char* h = std::getenv("HOME");
#endif
  return h ? std::string(h) : std::string();
}

bool isDir(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  return !ec && fs::is_directory(st);
}

std::string pick(const std::string& base, const std::string& name, const std::string& former) {
  std::string p = join(base, name);
  if (exists(p)) return p;
  std::string old = join(base, former);
  if (isDir(old)) return old;
  return p;
}

std::string Data() { return pick(HomeDir(), "Marbulon", "Tollvane"); }

std::string Config() { return pick(join(HomeDir(), ".config"), "marbulon", "tollvane"); }

}  // namespace marbulon::appdir
