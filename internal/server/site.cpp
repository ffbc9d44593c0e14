#include "internal/server/site.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <kainjow/mustache.hpp>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/server/router.h"
#include "internal/server/static.h"

namespace marbulon::server {

namespace json = base::json;
namespace mustache = kainjow::mustache;
using base::Fail;

const json::Record<ManifestFile>& JsonRecord(const ManifestFile*) {
  static const json::Record<ManifestFile> r("server.ManifestFile", {
                                                                        json::F<&ManifestFile::os>("os"),
                                                                        json::F<&ManifestFile::arch>("arch"),
                                                                        json::F<&ManifestFile::kind>("kind"),
                                                                        json::F<&ManifestFile::file>("file"),
                                                                        json::F<&ManifestFile::url>("url", json::OmitEmpty),
                                                                        json::F<&ManifestFile::size>("size"),
                                                                        json::F<&ManifestFile::sha256>("sha256"),
                                                                    });
  return r;
}
const json::Record<Manifest>& JsonRecord(const Manifest*) {
  static const json::Record<Manifest> r("server.Manifest", {
                                                                json::F<&Manifest::version>("version"),
                                                                json::F<&Manifest::date>("date", json::OmitEmpty),
                                                                json::F<&Manifest::files>("files"),
                                                            });
  return r;
}

namespace {

// A regular file (after links), never opened: opening a FIFO would block.
bool regularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// A link path element: bytes outside the unreserved and sub-delimiter
// characters are percent-encoded, so a name holding "#", "?" or "%" still
// reaches its file.
std::string escapeSegment(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string archLabel(const std::string& os, const std::string& arch) {
  if (arch == "arm64") return "Apple silicon";
  if (arch == "x64") return os == "mac" ? "Intel" : "64-bit";
  if (arch == "universal") return "Apple silicon and Intel";
  return "";
}

std::string kindLabel(const std::string& kind) {
  if (kind == "dmg") return "Download .dmg";
  if (kind == "zip") return "Download .zip";
  if (kind == "installer") return "Download installer";
  if (kind == "portable") return "Portable .zip";
  return "Download";
}

int twoDigits(std::string_view s) {
  if (s.size() != 2 || !std::isdigit(static_cast<unsigned char>(s[0])) || !std::isdigit(static_cast<unsigned char>(s[1])))
    return -1;
  return (s[0] - '0') * 10 + (s[1] - '0');
}

}  // namespace

std::string longDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return "";
  int year = 0;
  for (char c : s.substr(0, 4)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return "";
    year = year * 10 + (c - '0');
  }
  int month = twoDigits(s.substr(5, 2)), day = twoDigits(s.substr(8, 2));
  if (month < 1 || month > 12 || day < 1) return "";
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > days[month - 1] + (month == 2 && leap ? 1 : 0)) return "";
  static const char* names[] = {"January", "February", "March",     "April",   "May",      "June",
                                "July",    "August",   "September", "October", "November", "December"};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s %d, %04d", names[month - 1], day, year);
  return buf;
}

std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  if (p.empty()) return "/";
  size_t sep = p.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? p : p.substr(sep + 1));
}

bool downloadable(std::string_view name) {
  if (name.empty() || name.front() == '.' || name == "manifest.json") return false;
  return name.find_first_of("/\\") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string attachment(std::string_view name) { return "attachment; filename=" + base::Quote(name); }

std::optional<Manifest> manifest(const std::string& downloads) {
  if (downloads.empty()) return std::nullopt;
  // Opened without waiting, then checked: a FIFO in its place must not
  // block the request, and anything but a regular file is no manifest.
  const int fd = ::open(joinPath(downloads, "manifest.json").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    text.resize(static_cast<size_t>(st.st_size) + 1);
    size_t got = 0;
    for (;;) {
      if (got == text.size()) text.resize(text.size() * 2);
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      got += static_cast<size_t>(n);
      if (got < text.size()) break;  // a regular file's short read is its end
    }
    text.resize(got);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  Manifest m;
  if (!json::Unmarshal(text, m, json::Lenient)) return std::nullopt;
  return m;
}

downloadData downloadPage(const std::string& downloads, const std::string& version) {
  downloadData d;
  d.Version = version;
  auto m = manifest(downloads);
  if (!m) return d;
  if (!m->version.empty()) d.Version = m->version;
  if (!m->date.empty()) d.Date = longDate(m->date);
  struct platform {
    const char *os, *name, *needs;
  };
  static const platform platforms[] = {
      {"mac", "macOS", "macOS 12 or later"},
      {"windows", "Windows", "Windows 10 or 11, 64-bit"},
      {"linux", "Linux", ""},
  };
  // Which entries' files are regular files, from one reading of the
  // folder rather than a lookup per entry: a name the folder lists as a
  // regular file is one; a link, or a name whose kind the file system does
  // not tell, is looked up after its links.
  std::set<std::string, std::less<>> wanted, regular;
  for (const auto& f : m->files)
    if (f.url.empty()) wanted.insert(baseName(f.file));
  if (DIR* dir = wanted.empty() ? nullptr : ::opendir(downloads.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      if (!wanted.contains(std::string_view(e->d_name))) continue;
      struct stat st {};
      if (e->d_type == DT_REG ||
          ((e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) && ::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0 &&
           S_ISREG(st.st_mode)))
        regular.insert(e->d_name);
    }
    ::closedir(dir);
  }
  for (const auto& p : platforms) {
    dlPlatform out{p.name, p.needs, {}};
    for (const auto& f : m->files) {
      if (f.os != p.os) continue;
      dlFile file;
      if (!f.url.empty()) {
        file.URL = f.url;
      } else {
        // Listed only when its link serves it: the link names the last
        // element, which /downloads/ looks for at the folder's top, so a
        // file that exists only in a subfolder would be a dead link (or
        // another installer of that name).
        const std::string name = baseName(f.file);
        if (!downloadable(name) || !regular.contains(name)) continue;
        file.URL = "/downloads/" + escapeSegment(name);
      }
      file.Label = kindLabel(f.kind);
      if (auto a = archLabel(f.os, f.arch); !a.empty()) file.Label += " (" + a + ")";
      if (f.size > 0) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.0f MB", static_cast<double>(f.size) / 1e6);
        file.Size = buf;
      }
      file.SHA256 = f.sha256;
      file.Primary = f.kind == "dmg" || f.kind == "installer";
      out.Files.push_back(std::move(file));
    }
    std::stable_sort(out.Files.begin(), out.Files.end(),
                     [](const dlFile& a, const dlFile& b) { return a.Primary && !b.Primary; });
    if (!out.Files.empty()) d.Platforms.push_back(std::move(out));
  }
  return d;
}

// ---------------------------------------------------------------------------
// Templates

namespace {

// Empty texts are left out, so that a section such as {{#Date}} shows only
// when there is one (to mustache an empty string is still a value).
void setText(mustache::data& obj, const std::string& key, const std::string& value) {
  if (!value.empty()) obj[key] = mustache::data(value);
}

// The template library's set and push_back copy a value whole; the values
// are moved into place instead, so that a list is not copied once per level.
mustache::data& addItem(mustache::data& list) {
  list.push_back(mustache::data(mustache::data::type::object));
  return const_cast<mustache::data&>(list.list_value().back());
}

mustache::data downloadValues(const downloadData& d) {
  mustache::data root{mustache::data::type::object};
  setText(root, "Version", d.Version);
  setText(root, "Date", d.Date);
  if (!d.Platforms.empty()) {
    mustache::data list{mustache::data::type::list};
    for (const auto& p : d.Platforms) {
      mustache::data& pd = addItem(list);
      setText(pd, "Name", p.Name);
      setText(pd, "Requires", p.Requires);
      mustache::data files{mustache::data::type::list};
      for (const auto& f : p.Files) {
        mustache::data& fd = addItem(files);
        setText(fd, "Label", f.Label);
        setText(fd, "URL", f.URL);
        setText(fd, "Size", f.Size);
        setText(fd, "SHA256", f.SHA256);
        fd["Primary"] = mustache::data(f.Primary);
      }
      pd["Files"] = std::move(files);
    }
    root["Platforms"] = std::move(list);
  }
  return root;
}

// A template's text with its partials written in, so that a page is parsed
// once when the site loads: the template library parses a partial afresh
// each time a page meets it. A partial is rendered in the including page's
// context exactly as if its text stood there, so the output is the same.
// Left as tags, to be resolved as the page renders: a name that is no
// template of the tree, and a partial that would include itself again.
// Text that changes the delimiters is not inlined at all (whole is false):
// the tags after the change no longer read as written.
struct inlinedText {
  std::string text;
  bool whole = true;  // no partial tag of the tree's templates is left
};

inlinedText inlinePartials(const std::string& name,
                           const std::map<std::string, std::shared_ptr<const std::string>, std::less<>>& files,
                           std::vector<std::string>& within) {
  const std::string& text = *files.find(name)->second;
  inlinedText out;
  out.text.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    size_t open = text.find("{{", at);
    if (open == std::string::npos) break;
    const bool triple = text.compare(open, 3, "{{{") == 0;
    size_t close = text.find(triple ? "}}}" : "}}", open + 2);
    if (close == std::string::npos) break;
    close += triple ? 3 : 2;
    std::string_view contents(text.data() + open + 2, close - open - (triple ? 5 : 4));
    while (!contents.empty() && contents.front() == ' ') contents.remove_prefix(1);
    if (!triple && !contents.empty() && contents.front() == '=') return {text, false};
    out.text.append(text, at, open - at);
    at = close;
    std::string tag(text, open, close - open);
    if (triple || contents.empty() || contents.front() != '>') {
      out.text += tag;
      continue;
    }
    contents.remove_prefix(1);
    while (!contents.empty() && (contents.front() == ' ' || contents.back() == ' '))
      contents.front() == ' ' ? contents.remove_prefix(1) : contents.remove_suffix(1);
    const std::string file = std::string(contents) + ".html";
    if (!files.contains(file) || file.find('/') != std::string::npos) {
      out.text += tag;
      continue;
    }
    if (std::find(within.begin(), within.end(), file) != within.end()) {
      out.text += tag;
      out.whole = false;
      continue;
    }
    within.push_back(file);
    inlinedText inner = inlinePartials(file, files, within);
    within.pop_back();
    if (!inner.whole) return {text, false};
    out.text += inner.text;
  }
  out.text.append(text, at);
  return out;
}

class loadedSite : public Website {
 public:
  base::Result<std::string> renderIndex(const std::string& version) const override {
    mustache::data d{mustache::data::type::object};
    setText(d, "Version", version);
    return render("index.html", std::move(d));
  }
  base::Result<std::string> renderDownload(const downloadData& data) const override {
    return render("download.html", downloadValues(data));
  }
  std::shared_ptr<const std::string> file(std::string_view name) const override {
    auto it = files_.find(name);
    return it == files_.end() ? nullptr : it->second;
  }

  struct page {
    mustache::mustache tmpl;
    bool whole;  // its partials are written in; none is left to resolve
  };
  std::map<std::string, page, std::less<>> templates_;
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> files_;

 private:
  base::Result<std::string> render(const std::string& name, mustache::data d) const {
    auto it = templates_.find(name);
    if (it == templates_.end()) return Fail(name + ": missing from the site's files");
    // The partials left as tags: every template of the tree by its name
    // without ".html".
    if (!it->second.whole) {
      for (const auto& [tname, t] : templates_) {
        std::string stem = tname.substr(0, tname.size() - 5);
        auto text = files_.find(tname)->second;
        d.set(stem, mustache::partial([text] { return *text; }));
      }
    }
    // Rendering records its errors in the template object, so threads never
    // share one: each keeps its own copy, made on its first page of this
    // site and again after a failure.
    thread_local std::map<std::pair<uint64_t, std::string>, mustache::mustache, std::less<>> copies;
    if (copies.size() > 64) copies.clear();  // of sites long gone, in a process that loads many
    auto key = std::make_pair(serial_, name);
    auto c = copies.find(key);
    if (c == copies.end()) c = copies.emplace(key, it->second.tmpl).first;
    std::string out;
    out.reserve(8192);
    c->second.render(d, [&out](const std::string& piece) { out += piece; });
    if (!c->second.is_valid()) {
      std::string err = c->second.error_message();
      copies.erase(c);
      return Fail(err);
    }
    return out;
  }

  const uint64_t serial_ = nextSerial();
  static uint64_t nextSerial() {
    static std::atomic<uint64_t> n{0};
    return ++n;
  }
};

void htmlReply(Response& res, std::string body) {
  res.status = 200;
  res.header.Set("Content-Type", "text/html; charset=utf-8");
  res.header.Set("Cache-Control", "no-cache");
  res.body = std::move(body);
}

void failedPage(Response& res, const siteOptions& o, std::string_view name, const base::Error& err) {
  if (o.log) o.log("site " + std::string(name) + ": " + err.message());
  res.status = 500;
  res.header.Set("Content-Type", "text/plain; charset=utf-8");
  res.body = "Internal Server Error\n";
}

}  // namespace

base::Result<std::shared_ptr<const Website>> LoadSite(const FileTree& tree) {
  auto s = std::make_shared<loadedSite>();
  for (const std::string& path : tree.List()) {
    auto bytes = tree.Read(path);
    if (!bytes) return Fail("site " + path + ": " + bytes.error().message());
    auto text = std::make_shared<const std::string>(std::move(*bytes));
    // Templates are the top level's "*.html"; /site/ serves single names.
    if (path.find('/') == std::string::npos && path.size() > 5 && path.ends_with(".html")) {
      mustache::mustache t(*text);
      if (!t.is_valid()) return Fail("site " + path + ": " + t.error_message());
    }
    s->files_.emplace(path, std::move(text));
  }
  // Each template checked on its own above; now parsed once more with its
  // partials written in.
  for (const auto& [path, text] : s->files_) {
    if (path.find('/') != std::string::npos || path.size() <= 5 || !path.ends_with(".html")) continue;
    std::vector<std::string> within{path};
    inlinedText in = inlinePartials(path, s->files_, within);
    mustache::mustache t(in.text);
    if (!t.is_valid()) {
      in = {*text, false};
      t = mustache::mustache(*text);
    }
    s->templates_.emplace(path, loadedSite::page{std::move(t), in.whole});
  }
  for (const char* need : {"index.html", "download.html"})
    if (!s->templates_.contains(need)) return Fail(std::string("site ") + need + ": missing from the site's files");
  return std::shared_ptr<const Website>(std::move(s));
}

void siteRoutes(Router& r, siteOptions opts) {
  auto o = std::make_shared<const siteOptions>(std::move(opts));
  r.Handle("GET /{$}", [o](Request&, Response& res) {
    std::string version = o->version;
    if (auto m = manifest(o->downloads); m && !m->version.empty()) version = m->version;
    auto page = o->site->renderIndex(version);
    if (!page) return failedPage(res, *o, "index.html", page.error());
    htmlReply(res, std::move(*page));
  });
  r.Handle("GET /download", [o](Request&, Response& res) {
    auto page = o->site->renderDownload(downloadPage(o->downloads, o->version));
    if (!page) return failedPage(res, *o, "download.html", page.error());
    htmlReply(res, std::move(*page));
  });
  r.Handle("GET /site/{file}", [o](Request& req, Response& res) {
    std::string_view name = req.PathValue("file");
    auto bytes = name.ends_with(".html") ? nullptr : o->site->file(name);
    if (!bytes) return NotFound(res);
    res.status = 200;
    res.header.Set("Content-Type", contentType(name));
    res.header.Set("Cache-Control", "public, max-age=3600");
    res.shared = std::move(bytes);
  });
  if (o->web) {
    auto client = std::make_shared<staticHandler>(o->web, o->devWeb);
    r.Handle("GET /studio", [client](Request& req, Response& res) {
      req.path = "/";
      client->ServeHTTP(res, req);
    });
  }
  if (!o->downloads.empty()) {
    r.Handle("GET /downloads/{file}", [o](Request& req, Response& res) {
      std::string name(req.PathValue("file"));
      const std::string path = joinPath(o->downloads, name);
      if (!downloadable(name) || !regularFile(path)) return NotFound(res);
      res.header.Set("Content-Disposition", attachment(name));
      if (!ServeFile(req, res, path)) {
        res.header = Headers();
        NotFound(res);
      }
    });
  }
}

}  // namespace marbulon::server
