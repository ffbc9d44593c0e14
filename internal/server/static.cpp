/*
 * Serves the browser client's files from a FileTree and single files from disk. For the client,
 * ServeHTTP cleans the request path, strips an optional /v/<version>/ prefix and asks load for the
 * bytes, their type, ETag and gzip form, which load keeps in a cache shared by request threads
 * under a mutex. The version is a hash over the tree taken when the handler is built, and
 * versionRefs writes it into the links of index.html, so those addresses can be cached for a year.
 * ServeFile is separate: it opens a file on each call and answers conditional and range requests
 * from its size and modification time.
 */
#include "internal/server/static.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/server/router.h"

namespace marbulon::server {

namespace fs = std::filesystem;
using base::Fail;

namespace {

// Depth-first order with each folder's names sorted: compare element by
// element, so "a/z" comes before "a.js" exactly when "a" < "a.js".
bool walkLess(std::string_view a, std::string_view b) {
  while (true) {
    size_t ia = a.find('/'), ib = b.find('/');
    std::string_view ea = a.substr(0, ia), eb = b.substr(0, ib);
    if (ea != eb) return ea < eb;
    // The elements are equal here and at least one path has ended. A path that ends first sorts
    // first, and two equal paths give false, as std::sort requires of its comparison.
    if (ia == std::string_view::npos || ib == std::string_view::npos) return ia == std::string_view::npos && ib != std::string_view::npos;
    a.remove_prefix(ia + 1);
    b.remove_prefix(ib + 1);
  }
}

class dirTree : public FileTree {
 public:
  explicit dirTree(std::string root) : root_(std::move(root)) {}
  std::vector<std::string> List() const override {
    std::vector<std::string> out;
    std::error_code ec;
    fs::recursive_directory_iterator it(root_, fs::directory_options::skip_permission_denied, ec), end;
    // Errors are not reported: a root that cannot be opened gives an empty list, and a failing
    // step ends the walk with what was found so far.
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      if (it->is_directory(e2)) continue;
      out.push_back(fs::relative(it->path(), root_, e2).generic_string());
    }
    // Directory iteration has no fixed order, and buildHash depends on the order, so the list is
    // sorted.
    std::sort(out.begin(), out.end(), walkLess);
    return out;
  }
  base::Result<std::string> Read(std::string_view path) const override {
    std::string full = root_ + "/" + std::string(path);
    std::error_code ec;
    // Refuses directories, pipes and missing names before opening; the test follows symlinks.
    if (!fs::is_regular_file(full, ec)) return Fail("open " + std::string(path) + ": not a file");
    std::ifstream in(full, std::ios::binary);
    if (!in) return Fail("open " + std::string(path) + ": unreadable");
    std::ostringstream ss;
    ss << in.rdbuf();
    // Only the input stream is checked. Copying an empty file sets the fail bit on ss, yet
    // ss.str() is still the right empty string.
    if (in.bad()) return Fail("read " + std::string(path));
    return ss.str();
  }

 private:
  std::string root_;
};

// Holds views, not copies: whoever calls MemoryTree must keep the bytes alive as long as the tree
// is read. Read itself returns a copy.
class memTree : public FileTree {
 public:
  explicit memTree(std::map<std::string, std::string_view> f) : files_(std::move(f)) {}
  std::vector<std::string> List() const override {
    std::vector<std::string> out;
    for (const auto& [k, v] : files_) out.push_back(k);
    // The map's plain string order is not walk order: '.' sorts before '/', so it puts "a.js"
    // ahead of "a/z", while walkLess puts "a/z" first.
    std::sort(out.begin(), out.end(), walkLess);
    return out;
  }
  base::Result<std::string> Read(std::string_view path) const override {
    auto it = files_.find(std::string(path));
    if (it == files_.end()) return Fail("open " + std::string(path) + ": file does not exist");
    return std::string(it->second);
  }

 private:
  std::map<std::string, std::string_view> files_;
};

std::string hexOf(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // High four bits first, so the byte 0x3f gives "3f".
    out.push_back(d[p[i] >> 4]);
    out.push_back(d[p[i] & 15]);
  }
  return out;
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  return hexOf(md, n);
}

std::shared_ptr<const std::string> gzipBest(std::string_view in) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format, matching the Content-Encoding that ServeHTTP sends.
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return nullptr;
  // deflateBound gives the worst-case size, so the single deflate call with Z_FINISH can complete
  // without growing the buffer.
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  size_t n = z.total_out;
  deflateEnd(&z);
  // A null result is not an error for the caller: load stores it and ServeHTTP then sends the raw
  // bytes.
  if (rc != Z_STREAM_END) return nullptr;
  out.resize(n);
  return std::make_shared<const std::string>(std::move(out));
}

// The path cleaning of a rooted URL path: no ".", no "..", no empty
// elements; the result begins with "/".
std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes p.size() so that the text after the last slash is handled too.
  // "/a//./b/../c" collects a, then b, drops b at "..", adds c and gives "/a/c"; a ".." with
  // nothing left to drop is ignored.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    if (e == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!e.empty() && e != ".") {
      parts.push_back(e);
    }
    i = j + 1;
  }
  std::string out = "/";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out;
}

bool hasToken(std::string_view list, std::string_view token) { return list.find(token) != std::string_view::npos; }

}  // namespace

std::shared_ptr<const FileTree> DirTree(std::string root) { return std::make_shared<dirTree>(std::move(root)); }

std::shared_ptr<const FileTree> MemoryTree(std::map<std::string, std::string_view> files) {
  return std::make_shared<memTree>(std::move(files));
}

std::string contentType(std::string_view path) {
  // Only the last path element is searched for a dot, so a folder such as "a.b/" does not lend its
  // dot to a file without an extension.
  std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(last.substr(dot));
  // Lower-casing lets "LOGO.PNG" find ".png" in the table.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static const std::map<std::string, std::string, std::less<>> table = {
      {".js", "text/javascript; charset=utf-8"},  {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},        {".html", "text/html; charset=utf-8"},
      {".wasm", "application/wasm"},              {".sf2", "application/octet-stream"},
      {".json", "application/json"},              {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},                  {".png", "image/png"},
      {".jpg", "image/jpeg"},                     {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                      {".ico", "image/vnd.microsoft.icon"},
      {".webp", "image/webp"},                    {".woff2", "font/woff2"},
      {".wav", "audio/wav"},                      {".mp3", "audio/mpeg"},
      {".flac", "audio/flac"},                    {".ogg", "audio/ogg"},
      {".aif", "audio/aiff"},                     {".aiff", "audio/aiff"},
      {".m4a", "audio/mp4"},                      {".mid", "audio/midi"},
      {".midi", "audio/midi"},                    {".zip", "application/zip"},
      {".pdf", "application/pdf"},                {".xml", "text/xml; charset=utf-8"},
  };
  auto it = table.find(ext);
  return it == table.end() ? "application/octet-stream" : it->second;
}

bool compressible(std::string_view ctype) {
  return ctype.starts_with("text/") || ctype.find("javascript") != std::string_view::npos ||
         ctype.find("json") != std::string_view::npos || ctype == "application/wasm";
}

// Hashes names and contents, so renaming a file changes the version as well as editing it. It
// relies on List returning a stable order. Twelve hex digits of the digest are kept.
std::string buildHash(const FileTree& tree) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (const auto& p : tree.List()) {
    // ServeHTTP refuses this folder, so changes in it need not give clients a new version.
    if (p.starts_with("test/")) continue;
    auto bytes = tree.Read(p);
    if (!bytes) continue;
    EVP_DigestUpdate(ctx, p.data(), p.size());
    EVP_DigestUpdate(ctx, bytes->data(), bytes->size());
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  return hexOf(md, n).substr(0, 12);
}

// Puts the version into root-relative src and href values: with version "abc", src="/app.js"
// becomes src="/v/abc/app.js". Only double-quoted attributes with no space around "=" are
// recognised, and everything else is copied unchanged.
std::string versionRefs(std::string_view page, std::string_view version) {
  std::string out;
  out.reserve(page.size() + 256);
  size_t i = 0;
  while (i < page.size()) {
    // An attribute name ends right before `="`: src or href, not part of a
    // longer name such as data-src.
    size_t at = std::string_view::npos;
    size_t nameLen = 0;
    for (size_t k = i; k + 2 < page.size(); ++k) {
      if (page[k] != '=' || page[k + 1] != '"') continue;
      for (std::string_view name : {std::string_view("src"), std::string_view("href")}) {
        // Without this test the subtraction below would wrap around for a match near the start of
        // the page.
        if (k < name.size()) continue;
        size_t s = k - name.size();
        if (page.substr(s, name.size()) != name) continue;
        if (s > 0) {
          unsigned char c = page[s - 1];
          if (std::isalnum(c) || c == '-' || c == '_' || c == ':') continue;
        }
        at = s;
        nameLen = name.size();
        break;
      }
      if (at != std::string_view::npos) break;
    }
    if (at == std::string_view::npos) {
      out.append(page.substr(i));
      break;
    }
    size_t value = at + nameLen + 2;
    out.append(page.substr(i, value - i));
    std::string_view rest = page.substr(value);
    // Left alone are relative links, "//host" links, the bare "/" and paths under /api/ or already
    // under /v/.
    if (rest.size() >= 2 && rest[0] == '/' && rest[1] != '/' && rest[1] != '"' && !rest.substr(1).starts_with("api/") &&
        !rest.substr(1).starts_with("v/")) {
      out += "/v/";
      out += version;
      out += "/";
      // Skips the original slash, because the inserted prefix already ends with one.
      i = value + 1;
    } else {
      i = value;
    }
  }
  return out;
}

// Members are initialised in declaration order, so fsys_ must be declared before version_, whose
// hash reads it; tree itself is empty after the move. In dev mode the version stays empty and
// nothing is cached, so an edited file shows on the next request.
staticHandler::staticHandler(std::shared_ptr<const FileTree> tree, bool dev)
    : fsys_(std::move(tree)), cache_(!dev), version_(dev ? "" : buildHash(*fsys_)) {}

// Returns the file ready to send, from the cache when it is there. The lock is not held while
// reading and compressing, so two first requests may both do the work; they store equal results.
// Failures are not cached.
base::Result<staticFile> staticHandler::load(const std::string& path) {
  if (cache_) {
    std::lock_guard l(mu_);
    auto it = files_.find(path);
    if (it != files_.end()) return it->second;
  }
  auto bytes = fsys_->Read(path);
  if (!bytes) return Fail(bytes.error());
  staticFile f;
  if (path == "index.html" && !version_.empty()) *bytes = versionRefs(*bytes, version_);
  // The tag is taken after the links are rewritten, so a new version also gives index.html a new
  // tag and browsers fetch it again.
  f.etag = "\"" + sha256Hex(*bytes).substr(0, 16) + "\"";
  f.ctype = contentType(path);
  f.raw = std::make_shared<const std::string>(std::move(*bytes));
  if (compressible(f.ctype)) f.gz = gzipBest(*f.raw);
  if (cache_) {
    std::lock_guard l(mu_);
    files_[path] = f;
  }
  return f;
}

void staticHandler::ServeHTTP(Response& res, const Request& req) {
  // ".." is refused before cleaning too: cleaning would quietly turn
  // "/a/../b" into "/b", and no file of ours needs such an address.
  if (req.path.find("..") != std::string::npos) return NotFound(res);
  // A NUL would end the file name early: "/style.css%00.html" is no file.
  if (req.path.find('\0') != std::string::npos) return NotFound(res);
  std::string p = cleanPath(req.path).substr(1);
  bool current = false;
  if (p.starts_with("v/")) {
    std::string rest = p.substr(2);
    size_t slash = rest.find('/');
    std::string asked = rest.substr(0, slash);
    // "/v/abc/js/a.js" leaves "js/a.js" with "abc" as the asked version, and "/v/abc" alone leaves
    // "", which becomes the index page. An outdated version still gets today's file, but current
    // stays false, so it is not cached for long.
    p = slash == std::string::npos ? "" : rest.substr(slash + 1);
    current = !version_.empty() && asked == version_;
  }
  if (p.empty()) p = "index.html";
  // This has to come after the prefix is stripped, or "/v/x/test/a.js" would reach the test
  // folder.
  if (p.find("..") != std::string::npos || p.starts_with("test/")) return NotFound(res);
  auto f = load(p);
  if (!f) return NotFound(res);
  res.header.Set("Content-Type", f->ctype);
  // index.html is excluded because it carries the versioned links: a browser holding it for a year
  // would never learn of a new build.
  res.header.Set("Cache-Control",
                 current && p != "index.html" ? "public, max-age=31536000, immutable" : "no-cache");
  res.header.Set("ETag", f->etag);
  // One address has a gzip and a plain body, so shared caches must keep them apart by this header.
  res.header.Set("Vary", "Accept-Encoding");
  if (req.header.Has("If-None-Match") && req.header.Get("If-None-Match") == f->etag) {
    res.status = 304;
    return;
  }
  res.status = 200;
  if (f->gz && hasToken(req.header.Get("Accept-Encoding"), "gzip")) {
    res.header.Set("Content-Encoding", "gzip");
    res.shared = f->gz;
  } else {
    res.shared = f->raw;
  }
}

void staticRoutes(Router& r, std::shared_ptr<const FileTree> tree, bool dev) {
  // The route's closure shares ownership of the handler, so one cache and one version serve all
  // requests. The tree is hashed here, at registration, unless dev is set.
  auto h = std::make_shared<staticHandler>(std::move(tree), dev);
  r.Handle("GET /", [h](Request& req, Response& res) { h->ServeHTTP(res, req); });
}

// ---------------------------------------------------------------------------
// Files from disk

std::string httpDate(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // Fixed English names, since HTTP dates must not follow the locale. Time 0 gives "Thu, 01 Jan
  // 1970 00:00:00 GMT".
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

int64_t parseHTTPDate(std::string_view text) {
  std::string s(text);
  std::tm tm{};
  // The preferred form, then the two obsolete ones a client may still send.
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    // Cleared for each format, because a failed attempt may have filled some fields.
    tm = {};
    const char* end = strptime(s.c_str(), fmt, &tm);
    // The whole text must match, not just its beginning. timegm reads the fields as UTC, where
    // mktime would apply the local time zone.
    if (end && *end == '\0') return static_cast<int64_t>(timegm(&tm));
  }
  return -1;
}

namespace {
// One range of "bytes=…" against a size: 1 = satisfiable (start, length
// set), 0 = serve the whole file (no usable single range), -1 = none of it
// can be satisfied.
int parseRange(std::string_view h, uint64_t size, uint64_t& start, uint64_t& length) {
  if (!h.starts_with("bytes=")) return 0;
  std::string_view spec = h.substr(6);
  // A list of several ranges is answered with the whole file.
  if (spec.find(',') != std::string_view::npos) return 0;
  while (!spec.empty() && spec.front() == ' ') spec.remove_prefix(1);
  while (!spec.empty() && spec.back() == ' ') spec.remove_suffix(1);
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return 0;
  // Positions are 64-bit signed numbers: a run of digits past that range
  // is a range no file can satisfy, not a request for the whole file.
  bool tooBig = false;
  auto num = [&tooBig](std::string_view d, uint64_t& v) {
    if (d.empty()) return false;
    v = 0;
    for (char c : d) {
      if (c < '0' || c > '9') return false;
      // Tests before multiplying, so v never exceeds INT64_MAX: 922337203685477580 may still take
      // a 7 but not an 8. The flag tells callers an oversized number from a malformed one, as both
      // return false.
      if (v > (uint64_t(INT64_MAX) - uint64_t(c - '0')) / 10) {
        tooBig = true;
        return false;
      }
      v = v * 10 + uint64_t(c - '0');
    }
    return true;
  };
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  uint64_t x = 0, y = 0;
  if (a.empty()) {  // the last y bytes
    if (!num(b, y)) return tooBig ? -1 : 0;
    if (y == 0 || size == 0) return -1;
    // Asking for more than there is gives the whole file. For 1000 bytes, "bytes=-200" gives start
    // 800 and length 200.
    y = std::min(y, size);
    start = size - y;
    length = y;
    return 1;
  }
  if (!num(a, x)) return tooBig ? -1 : 0;
  // An empty file always stops here, so size - 1 below cannot wrap around.
  if (x >= size) return -1;
  if (b.empty()) {
    y = size - 1;
  } else {
    if (!num(b, y)) return tooBig ? -1 : 0;
    if (y < x) return 0;
    // An end past the file is cut to the last byte: for 1000 bytes, "900-5000" gives start 900 and
    // length 100.
    y = std::min(y, size - 1);
  }
  start = x;
  // Both ends are inclusive, hence the one: "0-99" is 100 bytes.
  length = y - x + 1;
  return 1;
}
}  // namespace

// False means there is no such regular file and the response is untouched, so the caller can still
// answer. True means the response is complete, be it 200, 206, 304 or 416. An empty ctype is
// filled in from the file name.
bool ServeFile(const Request& req, Response& res, const std::string& file, std::string ctype) {
  // The system would open the file named up to the NUL.
  if (file.find('\0') != std::string::npos) return false;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto body = std::make_shared<FileBody>();
  body->fd = fd;
  struct stat st {};
  // Looks at the open descriptor, not the name, so type, size and time belong to the file that
  // will be sent even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const int64_t mtime = static_cast<int64_t>(st.st_mtime);
  if (ctype.empty()) ctype = contentType(file);
  const std::string modified = httpDate(mtime);
  res.header.Set("Last-Modified", modified);
  res.header.Set("Accept-Ranges", "bytes");
  // If-None-Match takes precedence over the date in HTTP, so when both are sent the date is
  // ignored.
  if (req.header.Has("If-Modified-Since") && !req.header.Has("If-None-Match")) {
    int64_t since = parseHTTPDate(req.header.Get("If-Modified-Since"));
    // Both sides are whole seconds, so a client returning our Last-Modified text gets 304. An
    // unreadable date is -1 and counts as no condition.
    if (since >= 0 && mtime <= since) {
      res.status = 304;
      return true;
    }
  }
  res.header.Set("Content-Type", ctype);
  uint64_t start = 0, length = size;
  int ranged = 0;
  if (req.header.Has("Range")) {
    // A range is only honoured for the version it was asked against.
    bool fresh = !req.header.Has("If-Range") || req.header.Get("If-Range") == modified;
    if (fresh) ranged = parseRange(req.header.Get("Range"), size, start, length);
  }
  if (ranged < 0) {
    res.status = 416;
    res.header.Set("Content-Range", "bytes */" + std::to_string(size));
    res.header.Set("Content-Type", "text/plain; charset=utf-8");
    res.body = "invalid range: failed to overlap\n";
    return true;
  }
  if (ranged > 0) {
    res.status = 206;
    // The last position is inclusive: start 800 with length 200 of 1000 gives "bytes
    // 800-999/1000".
    res.header.Set("Content-Range",
                   "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size));
  } else {
    res.status = 200;
    start = 0;
    length = size;
  }
  body->offset = start;
  body->length = length;
  // Only the 200 and 206 answers get here; 304 and 416 return earlier without attaching the file.
  res.file = std::move(body);
  return true;
}

}  // namespace marbulon::server
