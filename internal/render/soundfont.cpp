/*
 * Lists the places to look for the default SoundFont without checking that any exists; the
 * overload without arguments gathers the environment value and executable path and passes them to
 * the other, which only joins paths.
 */
#include "internal/render/soundfont.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace marbulon::render {

namespace fs = std::filesystem;

std::vector<std::string> SoundFontCandidates(const std::string& env, const std::string& exe) {
  const fs::path rel = fs::path("assets") / "instruments" / "MuseScore_General.sf3";
  std::vector<std::string> out;
  if (!env.empty()) out.push_back(env);
  out.push_back(rel.string());
  if (!exe.empty()) {
    const fs::path dir = fs::path(exe).parent_path();
    // Normalising is purely textual: /opt/app/bin/../assets becomes /opt/app/assets, whether or
    // not the folders exist.
    out.push_back((dir / rel).lexically_normal().string());
    out.push_back((dir / ".." / rel).lexically_normal().string());
    out.push_back((dir / ".." / "Resources" / rel).lexically_normal().string());
  }
  return out;
}

std::vector<std::string> SoundFontCandidates() {
  const char* env = std::getenv("MARBULON_SOUNDFONT");
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return SoundFontCandidates(env ? env : "", ec ? std::string() : exe.string());
}

}  // namespace marbulon::render
