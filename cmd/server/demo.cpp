#include "cmd/server/demo.h"

#include <filesystem>
#include <system_error>

#include "internal/fixture/fixture.h"
#include "internal/project/ids.h"
#include "internal/store/dir.h"

namespace marbulon::servercmd {

namespace fs = std::filesystem;

base::Status prepareFixture(const std::string& dir) {
  std::error_code ec;
  // Anything named project.json, even a dangling link, is the folder's
  // project: it is opened (or fails to load), never replaced.
  if (fs::exists(fs::symlink_status(fs::path(dir) / store::ProjectFile, ec))) return {};
  auto made = store::Dir::Create(dir, fixture::DMinor().first);
  if (!made) return base::Fail(made.error());
  return {};
}

Synthetic openSynthetic(const std::string& tempDir) {
  std::shared_ptr<project::IDSource> ids(project::NewRandomIDGen());
  Synthetic s;
  s.engine = commands::NewEngine(fixture::Synthetic(12, 10000), ids, commands::SystemClock());
  s.exportRoot = (fs::path(tempDir) / "marbulon-exports").string();
  s.assetsDir = (fs::path(tempDir) / "marbulon-synthetic-assets").string();
  return s;
}

}  // namespace marbulon::servercmd
