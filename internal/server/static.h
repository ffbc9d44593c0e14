// Serving files: the browser client's tree (from memory, versioned, gzip
// compressed once) and single files from disk (streamed, with
// Last-Modified, conditional requests and byte ranges), which other routes
// reuse for assets and exports.
//
// Threads: every function here may run on any request thread at once; the
// static handler's cache is guarded by its own mutex, and reading, hashing
// and compressing happen outside it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/server/http.h"

namespace marbulon::server {

// A read-only tree of files addressed by slash-separated relative paths.
class FileTree {
 public:
  virtual ~FileTree() = default;
  // Every file (not folder), depth first with the names of each folder in
  // lexical order.
  virtual std::vector<std::string> List() const = 0;
  virtual base::Result<std::string> Read(std::string_view path) const = 0;
};

// The files below a folder on disk, read afresh on every call.
std::shared_ptr<const FileTree> DirTree(std::string root);

// A tree held in memory (the carried client, and tests).
std::shared_ptr<const FileTree> MemoryTree(std::map<std::string, std::string_view> files);

// The content type by the path's extension.
std::string contentType(std::string_view path);
bool compressible(std::string_view ctype);

// The version of a tree: 12 hex digits of a digest over every path and its
// bytes, files under "test/" left out.
std::string buildHash(const FileTree& tree);
// The page's root-relative src and href references under "/v/<version>/".
std::string versionRefs(std::string_view page, std::string_view version);

struct staticFile {
  std::shared_ptr<const std::string> raw;
  std::shared_ptr<const std::string> gz;  // null when not compressible
  std::string etag;
  std::string ctype;
};

class staticHandler {
 public:
  // dev: the tree is a development folder (no version, no cache).
  staticHandler(std::shared_ptr<const FileTree> tree, bool dev);
  const std::string& version() const { return version_; }
  base::Result<staticFile> load(const std::string& path);
  void ServeHTTP(Response& res, const Request& req);

 private:
  std::shared_ptr<const FileTree> fsys_;
  bool cache_;
  std::string version_;
  std::mutex mu_;
  std::map<std::string, staticFile, std::less<>> files_;
};

class Router;
// GET / (every GET no other route takes): the client's files.
void staticRoutes(Router& r, std::shared_ptr<const FileTree> tree, bool dev);

// Serves one file from disk: 200 with the whole file, 206 for one
// satisfiable byte range (several ranges get the whole file), 416 for an
// unsatisfiable one, 304 when If-Modified-Since is not older than the file;
// Last-Modified and Accept-Ranges always. The body is streamed, never held
// in memory. ctype "" takes the type from the extension. False (and nothing
// written) when the file cannot be opened or is not a regular file.
bool ServeFile(const Request& req, Response& res, const std::string& file, std::string ctype = "");

// HTTP dates ("Tue, 15 Dec 2026 11:23:05 GMT"); -1 when unreadable.
std::string httpDate(int64_t unixSeconds);
int64_t parseHTTPDate(std::string_view text);

}  // namespace marbulon::server
