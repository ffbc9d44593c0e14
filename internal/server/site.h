// The optional website: a landing page and a download page rendered from
// the site tree's mustache templates, the tree's own static files under
// /site/, the browser client under /studio and, with a downloads folder,
// the installers themselves. Only a build that packs a site tree has these
// routes; the download page reads the folder's manifest.json on every
// request, so a new release shows without a restart.
//
// Threads: LoadSite runs once at start-up; everything else may run on any
// request thread at once. A loaded Website is immutable; rendering works on a
// copy of the parsed template, so requests share nothing mutable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/server/http.h"

namespace marbulon::server {

class FileTree;
class Router;

// manifest.json of the downloads folder.
struct ManifestFile {
  std::string os;    // "mac", "windows" or "linux"
  std::string arch;  // "arm64", "x64", "universal", ...
  std::string kind;  // "dmg", "zip", "installer", "portable", ...
  std::string file;  // the installer's path inside the downloads folder
  std::string url;   // non-empty: linked instead of the file
  int64_t size = 0;  // bytes
  std::string sha256;
};
struct Manifest {
  std::string version;
  std::string date;  // year-month-day
  std::vector<ManifestFile> files;
};

// The download page's template data.
struct dlFile {
  std::string Label, URL, Size, SHA256;
  bool Primary = false;
};
struct dlPlatform {
  std::string Name, Requires;
  std::vector<dlFile> Files;
};
struct downloadData {
  std::string Version;
  std::string Date;                      // "March 5, 2026", or empty
  std::vector<dlPlatform> Platforms;     // empty: none to offer
};

// The manifest of a downloads folder; none without a folder, without the
// file, or when it does not decode (unknown keys are ignored).
std::optional<Manifest> manifest(const std::string& downloads);
// The download page's data for the folder's manifest; `version` stands in
// when there is no manifest or it names none.
downloadData downloadPage(const std::string& downloads, const std::string& version);

// "2026-03-05" as "March 5, 2026"; "" when it is not a real calendar date.
std::string longDate(std::string_view ymd);
// The last element of a slash- or backslash-separated path, trailing
// separators ignored: "" gives "." and a path of separators "/".
std::string baseName(std::string_view path);
// A name /downloads/{file} may serve: a bare name, not ".", "..", a dot
// file or the manifest.
bool downloadable(std::string_view name);
// The Content-Disposition of a download: the name %q-quoted.
std::string attachment(std::string_view name);

// The site tree with every template parsed.
class Website {
 public:
  virtual ~Website() = default;
  // "index.html" or "download.html" rendered with `data`; an error when
  // rendering fails (the page is never sent in part).
  virtual base::Result<std::string> renderIndex(const std::string& version) const = 0;
  virtual base::Result<std::string> renderDownload(const downloadData& data) const = 0;
  // The bytes of a file of the tree; null when it has none of that name.
  virtual std::shared_ptr<const std::string> file(std::string_view name) const = 0;
};

// Parses every "*.html" at the top of the tree; "site <file>: <error>" for
// the first that does not parse, or when index.html or download.html is
// missing.
base::Result<std::shared_ptr<const Website>> LoadSite(const FileTree& tree);

struct siteOptions {
  std::shared_ptr<const Website> site;
  std::string downloads;  // "": no installer route
  std::string version;
  std::function<void(std::string_view)> log;
  // The client's files, handed GET /studio as GET /.
  std::shared_ptr<const FileTree> web;
  bool devWeb = false;
};
// GET /{$}, /download, /site/{file}, /studio and, with a downloads folder,
// /downloads/{file}.
void siteRoutes(Router& r, siteOptions o);

}  // namespace marbulon::server
