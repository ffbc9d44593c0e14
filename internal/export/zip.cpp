// The export's archive. One folder always gives the same bytes: entries in
// lexical order, no times, no folder entries, one fixed Deflate level.
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "internal/export/export.h"

namespace marbulon::exports {

namespace fs = std::filesystem;

namespace {

// The level `zip -r` uses by default: a fair speed for big WAV stems.
constexpr zip_uint32_t kDeflateLevel = 6;

std::string zipError(zip_t* za) { return zip_strerror(za); }

// Adds every file below dir (folders first walked in name order) as
// prefix/relative path. Files are read when the archive is closed.
base::Status addTree(zip_t* za, const fs::path& dir, const std::string& prefix) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return base::Fail(fmt::format("open {}: {}", dir.string(), ec.message()));
  std::sort(entries.begin(), entries.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) {
              return a.path().filename().string() < b.path().filename().string();
            });
  for (const auto& e : entries) {
    std::string name = prefix + "/" + e.path().filename().string();
    std::replace(name.begin(), name.end(), '\\', '/');
    if (e.is_directory(ec)) {
      if (auto st = addTree(za, e.path(), name); !st) return st;
      continue;
    }
    const std::string path = e.path().string();
    // Opened now, so a file that cannot be read stops the walk here and
    // not later at the close.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
    ::close(fd);
    zip_source_t* src = zip_source_file(za, path.c_str(), 0, -1);
    if (!src) return base::Fail(fmt::format("{}: {}", path, zipError(za)));
    const zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      return base::Fail(fmt::format("{}: {}", name, zipError(za)));
    }
    if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, kDeflateLevel) < 0 ||
        zip_file_set_dostime(za, static_cast<zip_uint64_t>(idx), 0, 0, 0) < 0)
      return base::Fail(fmt::format("{}: {}", name, zipError(za)));
  }
  return {};
}

}  // namespace

base::Status zipDir(const std::string& dir, const std::string& zipPath) {
  {
    const int fd = ::open(zipPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return base::Fail(fmt::format("open {}: {}", zipPath, std::strerror(errno)));
    ::close(fd);
  }
  int err = 0;
  zip_t* za = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return base::Fail(fmt::format("export zip: {}: {}", zipPath, msg));
  }
  const fs::path root(dir);
  std::string base = root.filename().string();
  if (base.empty()) base = root.parent_path().filename().string();
  auto walked = addTree(za, root, base);
  if (!walked) {
    zip_discard(za);
    return base::Fail(base::Wrap("export zip", walked.error()));
  }
  // Writes the entries and the central directory to a temporary file that
  // replaces the archive only when all of it was written.
  if (zip_close(za) < 0) {
    std::string msg = zipError(za);
    zip_discard(za);
    return base::Fail(fmt::format("export zip: {}", msg));
  }
  return {};
}

}  // namespace marbulon::exports
