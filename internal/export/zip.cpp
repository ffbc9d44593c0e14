// The export's archive. One folder always gives the same bytes: entries in
// lexical order, no times, no folder entries, one fixed Deflate level.
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "internal/export/export.h"
#include "internal/export/stems.h"

namespace marbulon::exports {

namespace fs = std::filesystem;

namespace {

// The level `zip -r` uses by default: a fair speed for big WAV stems.
constexpr zip_uint32_t kDeflateLevel = 6;

std::string zipError(zip_t* za) { return zip_strerror(za); }

std::string openError(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string msg = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return msg;
}

struct entry {
  std::string name;  // in the archive
  std::string path;  // on disk
};

// Lists every file below dir (each folder's entries in name order, folders
// walked where they sort) as prefix/relative path.
base::Status listTree(const fs::path& dir, const std::string& prefix, std::vector<entry>& out) {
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
      if (auto st = listTree(e.path(), name, out); !st) return st;
      continue;
    }
    const std::string path = e.path().string();
    // Opened now, so a file that cannot be read stops the walk here and
    // not later while compressing.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
    ::close(fd);
    out.push_back({std::move(name), path});
  }
  return {};
}

// Adds one file to an archive as a Deflate entry without a time.
base::Status addFile(zip_t* za, const entry& e) {
  zip_source_t* src = zip_source_file(za, e.path.c_str(), 0, -1);
  if (!src) return base::Fail(fmt::format("{}: {}", e.path, zipError(za)));
  const zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(src);
    return base::Fail(fmt::format("{}: {}", e.name, zipError(za)));
  }
  if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, kDeflateLevel) < 0 ||
      zip_file_set_dostime(za, static_cast<zip_uint64_t>(idx), 0, 0, 0) < 0)
    return base::Fail(fmt::format("{}: {}", e.name, zipError(za)));
  return {};
}

// Compresses one file into an archive of its own at path.
base::Status compressAlone(const entry& e, const std::string& path) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) return base::Fail(fmt::format("{}: {}", path, openError(err)));
  if (auto st = addFile(za, e); !st) {
    zip_discard(za);
    return st;
  }
  if (zip_close(za) < 0) {
    std::string msg = zipError(za);
    zip_discard(za);
    return base::Fail(fmt::format("{}: {}", e.path, msg));
  }
  return {};
}

// The archives of single files, closed when this goes.
struct parts {
  std::vector<zip_t*> open;
  ~parts() {
    for (zip_t* za : open)
      if (za) zip_discard(za);
  }
};

}  // namespace

base::Status zipDir(const std::string& dir, const std::string& zipPath) {
  {
    const int fd = ::open(zipPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return base::Fail(fmt::format("open {}: {}", zipPath, std::strerror(errno)));
    ::close(fd);
  }
  const fs::path root(dir);
  std::string base = root.filename().string();
  if (base.empty()) base = root.parent_path().filename().string();
  std::vector<entry> entries;
  if (auto st = listTree(root, base, entries); !st) return base::Fail(base::Wrap("export zip", st.error()));

  // Deflate is the whole cost of a folder of stems, and entries compress
  // independently: each file goes into an archive of its own on a worker,
  // and the archive copies their compressed data unchanged, in order. The
  // bytes are those of compressing one entry after the other.
  scratchDir scratch;
  if (auto st = scratch.make("marbulon-zip-"); !st) return base::Fail(base::Wrap("export zip", st.error()));
  std::vector<std::optional<base::Error>> errs(entries.size());
  {
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i; (i = next++) < entries.size();)
        if (auto st = compressAlone(entries[i], fmt::format("{}/{}.zip", scratch.path, i)); !st) errs[i] = st.error();
    };
    const size_t n = std::min<size_t>(entries.size(), static_cast<size_t>(rendersAtOnce(processorsAvailable())));
    std::vector<std::thread> workers;
    for (size_t w = 1; w < n; ++w) workers.emplace_back(work);
    work();
    for (auto& t : workers) t.join();
  }
  for (const auto& e : errs)
    if (e) return base::Fail(base::Wrap("export zip", *e));

  int err = 0;
  zip_t* za = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) return base::Fail(fmt::format("export zip: {}: {}", zipPath, openError(err)));
  parts in;
  auto copyIn = [&](size_t i) -> base::Status {
    const std::string path = fmt::format("{}/{}.zip", scratch.path, i);
    int perr = 0;
    zip_t* part = zip_open(path.c_str(), ZIP_RDONLY, &perr);
    if (!part) return base::Fail(fmt::format("{}: {}", path, openError(perr)));
    in.open.push_back(part);
    // Start 0 and length -1: the compressed data as it is.
    zip_source_t* src = zip_source_zip(za, part, 0, ZIP_FL_COMPRESSED, 0, -1);
    if (!src) return base::Fail(fmt::format("{}: {}", entries[i].name, zipError(za)));
    const zip_int64_t idx = zip_file_add(za, entries[i].name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      return base::Fail(fmt::format("{}: {}", entries[i].name, zipError(za)));
    }
    if (zip_file_set_dostime(za, static_cast<zip_uint64_t>(idx), 0, 0, 0) < 0)
      return base::Fail(fmt::format("{}: {}", entries[i].name, zipError(za)));
    return {};
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    if (auto st = copyIn(i); !st) {
      zip_discard(za);
      return base::Fail(base::Wrap("export zip", st.error()));
    }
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
