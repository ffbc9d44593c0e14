/*
 * Keeps a folder of SoundFont and SFZ instruments and hands out parsed fonts by id. ids() scans
 * the folders anew on each call and maps ids to paths; Path, Font and List start from that map,
 * and open() parses a file or reuses the cached result. Import and BuildFrom check their input and
 * then share save(), which writes a temporary file and claims a free name for it. Link records an
 * outside SFZ folder in linked.json, which later scans read. One mutex guards the cache, another
 * the update of that list.
 */
#include "internal/sfont/library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/sfont/sfz.h"

namespace marbulon::sfont {

namespace {

using base::Fail;
using base::Result;
using base::Status;
namespace fs = std::filesystem;

// findSFZ and the covers check in Link both use this and must agree, or Link could take a folder
// as already searched that no scan reaches. Link's last message spells the number out.
constexpr int kSFZDepth = 3;  // folder levels searched below a starting folder
constexpr std::string_view kNoFolder = "no instruments folder configured";

// Gives the extension in lower case with its dot, "Piano.SF2" to ".sf2", or nothing without a dot.
// It doesn't look for slashes, so pass a last element.
std::string extOf(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : base::ToLower(std::string_view(name).substr(dot));
}

bool isFontName(const std::string& name) {
  const std::string e = extOf(name);
  return e == ".sf2" || e == ".sf3";
}

// The last element of a name that may use either slash.
std::string lastElement(const std::string& name) {
  const size_t at = name.find_last_of("/\\");
  return at == std::string::npos ? name : name.substr(at + 1);
}

// Entry names of a folder in byte order; none when it cannot be listed.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code forms end the loop on a failure instead of throwing; names read up to then are
  // kept.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  // Directory order is unspecified, and ids() gives an id to the first file that asks for it, so
  // sorting keeps ids the same from scan to scan.
  std::sort(out.begin(), out.end());
  return out;
}

// The starting folder is depth 0, so root/a/b/c/x.sfz is found and a file one folder deeper is
// not. The limit also ends the walk when a link points back to a parent folder.
void findSFZ(const fs::path& dir, int depth, std::vector<std::string>& out) {
  for (const std::string& name : entries(dir)) {
    if (name.starts_with(".")) continue;
    const fs::path p = dir / name;
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      if (depth < kSFZDepth) findSFZ(p, depth + 1, out);
    } else if (IsSFZ(name)) {
      out.push_back(p.string());
    }
  }
}

// Writes bytes to a fresh temporary file in dir (mode rw-r--r--), flushed
// to disk; its path.
Result<std::string> writeTemp(const std::string& dir, std::string_view bytes) {
  // Must be in the destination folder, because link and rename can't cross file systems. The name
  // has no instrument extension, so scans pass over it.
  std::string tmpl = (fs::path(dir) / ".incoming-XXXXXX").string();
  const int fd = mkstemp(tmpl.data());
  if (fd < 0) return Fail(fmt::format("create {}: {}", tmpl, std::strerror(errno)));
  auto fail = [&](const char* op) {
    // The message is made first, since close and unlink may change errno.
    auto e = base::Errorf(fmt::format("{} {}: {}", op, tmpl, std::strerror(errno)));
    ::close(fd);
    ::unlink(tmpl.c_str());
    return e;
  };
  // mkstemp creates the file readable by its owner alone; fchmod sets the mode regardless of the
  // umask.
  if (fchmod(fd, 0644) != 0) return Fail(fail("chmod"));
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the bytes, so the loop goes on from done, and it retries when a
    // signal interrupts.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fail("write"));
    }
    done += static_cast<size_t>(n);
  }
  // Flushed before the caller gives the file its final name, so that a crash doesn't leave that
  // name on missing contents.
  if (fsync(fd) != 0) return Fail(fail("sync"));
  // Doesn't use fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    ::unlink(tmpl.c_str());
    return Fail(fmt::format("close {}: {}", tmpl, std::strerror(errno)));
  }
  return tmpl;
}

// The file an instrument is stored as: no NUL (the system would cut the name
// there) and short enough that a numbered copy (" 12") still fits the file
// system's limit on a name.
constexpr size_t kMaxFileName = 240;
// The longest number save() adds, " 10000", brings 240 bytes to 246, still under the usual limit
// of 255.
Status checkFileName(std::string_view file) {
  if (file.find('\0') != std::string_view::npos) return Fail("instrument name must not contain a NUL byte");
  if (file.size() > kMaxFileName)
    return Fail(fmt::format("instrument name is too long: {} bytes as a file name (at most {})", file.size(), kMaxFileName));
  return {};
}

Status mkdirs(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(fmt::format("mkdir {}: {}", dir, ec.message()));
  return {};
}

}  // namespace

const base::json::Record<PresetInfo>& JsonRecord(const PresetInfo*) {
  static const base::json::Record<PresetInfo> r("sfont.PresetInfo", {
                                                                        base::json::F<&PresetInfo::name>("name"),
                                                                        base::json::F<&PresetInfo::bank>("bank"),
                                                                        base::json::F<&PresetInfo::program>("program"),
                                                                    });
  return r;
}

const base::json::Record<Info>& JsonRecord(const Info*) {
  static const base::json::Record<Info> r("sfont.Info", {
                                                            base::json::F<&Info::id>("id"),
                                                            base::json::F<&Info::name>("name"),
                                                            base::json::F<&Info::file>("file"),
                                                            base::json::F<&Info::builtin>("builtin", base::json::OmitEmpty),
                                                            base::json::F<&Info::presets>("presets", base::json::OmitEmpty),
                                                            base::json::F<&Info::error>("error", base::json::OmitEmpty),
                                                        });
  return r;
}

// Runs of anything but ASCII letters and digits become one dash, written only when another letter
// or digit follows, so none leads or trails: "Big Piano (v2).sf2" gives "big-piano-v2". Different
// files can get the same id, which ids() and save() have to deal with.
std::string IDFor(const std::string& path) {
  std::string name = lastElement(path);
  if (const size_t dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  std::string id;
  bool dash = false;
  for (char c : base::ToLower(name)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (dash && !id.empty()) id.push_back('-');
      dash = false;
      id.push_back(c);
    } else {
      dash = true;
    }
  }
  // "gm" is reserved for the built-in font, so a file GM.sf2 becomes "font-gm". A name with no
  // usable character gives "font-".
  if (id.empty() || id == "gm") id = "font-" + id;
  return id;
}

// Either argument may be empty: without gmPath there is no "gm" entry, and without dir nothing
// else is found and nothing can be added. No file is read here.
Library::Library(std::string dir, std::string gmPath) : dir_(std::move(dir)), gm_(std::move(gmPath)) {}

// A list that is missing or doesn't parse counts as empty. Relative entries are dropped, as they
// would depend on the working directory.
std::vector<std::string> Library::linked() const {
  std::vector<std::string> out;
  std::ifstream in(fs::path(dir_) / "linked.json", std::ios::binary);
  if (!in) return out;
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<std::string> got;
  if (!base::json::Unmarshal(ss.str(), got)) return out;
  for (std::string& p : got)
    if (fs::path(p).is_absolute()) out.push_back(std::move(p));
  return out;
}

// The first file to claim an id keeps it, so order matters: the built-in font, font files directly
// in dir_, SFZ files below dir_, then linked folders in list order. A second font file with the
// same id is left out.
std::map<std::string, Library::place> Library::ids() const {
  std::map<std::string, place> m;
  if (!gm_.empty()) m["gm"] = {gm_, ""};
  if (dir_.empty()) return m;
  for (const std::string& name : entries(dir_)) {
    const fs::path p = fs::path(dir_) / name;
    std::error_code ec;
    if (!isFontName(name) || fs::is_directory(p, ec)) continue;
    m.try_emplace(IDFor(name), place{p.string(), ""});
  }
  std::vector<std::string> roots{dir_};
  for (std::string& l : linked()) roots.push_back(std::move(l));
  for (const std::string& root : roots) {
    std::vector<std::string> found;
    findSFZ(root, 0, found);
    for (const std::string& path : found) {
      const fs::path p(path);
      // On a clash the folder's name goes in front: with Organ/main.sfz and Piano/main.sfz the
      // first gets "main" and the second "piano-main". If that is taken as well, the file is left
      // out.
      if (m.try_emplace(IDFor(path), place{path, root}).second) continue;
      m.try_emplace(IDFor(p.parent_path().filename().string() + "-" + p.filename().string()), place{path, root});
    }
  }
  return m;
}

std::optional<std::string> Library::Path(const std::string& id) const {
  auto m = ids();
  auto it = m.find(id);
  if (it == m.end()) return std::nullopt;
  return it->second.path;
}

Result<std::shared_ptr<const sfont::Font>> Library::open(const std::string& id, const place& p) {
  struct stat st {};
  if (::stat(p.path.c_str(), &st) != 0) return Fail(fmt::format("stat {}: {}", p.path, std::strerror(errno)));
  const int64_t mtime = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  // Held through the parse, so two callers never parse the same file twice, though a slow file
  // makes requests for other fonts wait.
  std::lock_guard lock(mu_);
  if (auto it = cache_.find(id); it != cache_.end()) {
    const entry& e = it->second;
    // The path is compared too, because an id can pass to another file when files come or go.
    if (e.path == p.path && e.mtime == mtime && e.size == st.st_size) {
      if (e.err) return Fail(*e.err);
      return e.font;
    }
  }
  entry e{p.path, mtime, static_cast<int64_t>(st.st_size), nullptr, std::nullopt};
  auto f = IsSFZ(p.path) ? OpenSFZ(p.path, p.root) : Open(p.path);
  if (f)
    e.font = std::make_shared<const sfont::Font>(std::move(*f));
  else
    e.err = f.error();
  // Failures are stored as well, so a broken file isn't parsed again on each List until it
  // changes. Fonts are shared pointers, so replacing an entry leaves those already handed out
  // valid.
  cache_[id] = e;
  if (e.err) return Fail(*e.err);
  return e.font;
}

Result<std::shared_ptr<const sfont::Font>> Library::Font(const std::string& id) {
  auto m = ids();
  auto it = m.find(id);
  if (it == m.end()) return Fail("no instrument library " + base::Quote(id));
  return open(id, it->second);
}

std::vector<Info> Library::List() {
  std::vector<Info> out;
  for (const auto& [id, p] : ids()) {
    Info info;
    info.id = id;
    info.file = fs::path(p.path).filename().string();
    info.builtin = id == "gm";
    auto f = open(id, p);
    // A font that fails to open stays in the list with its error and its file name as name.
    if (!f) {
      info.error = f.error().message();
      info.name = info.file;
    } else {
      info.name = (*f)->Name.empty() ? fs::path(p.path).stem().string() : (*f)->Name;
      for (const Preset& pr : (*f)->Presets) info.presets.push_back({pr.Name, pr.Bank, pr.Program});
      // Stable, so presets with the same bank and program keep the file's order.
      std::stable_sort(info.presets.begin(), info.presets.end(), [](const PresetInfo& a, const PresetInfo& b) {
        return std::tie(a.bank, a.program) < std::tie(b.bank, b.program);
      });
    }
    // File names and font names can hold arbitrary bytes, while JSON text must be valid UTF-8.
    info.name = base::RepairUTF8(info.name);
    info.file = base::RepairUTF8(info.file);
    out.push_back(std::move(info));
  }
  // The built-in font comes first, then names regardless of case; equal names keep the id order of
  // the map.
  std::stable_sort(out.begin(), out.end(), [](const Info& a, const Info& b) {
    if (a.builtin != b.builtin) return a.builtin;
    return base::ToLower(a.name) < base::ToLower(b.name);
  });
  return out;
}

Result<std::string> Library::save(const std::string& name, std::string_view bytes) {
  if (auto st = mkdirs(dir_); !st) return Fail(st.error());
  // Folders in the given name are dropped, so the file lands directly in dir_.
  const std::string base = lastElement(name);
  const size_t dot = base.rfind('.');
  const std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : base::ToLower(base.substr(dot));
  if (auto st = checkFileName(stem + ext); !st) return Fail(st.error());
  auto tmp = writeTemp(dir_, bytes);
  if (!tmp) return Fail(tmp.error());
  const auto taken = ids();
  // The name is claimed by a hard link, which fails when the name exists:
  // choosing a free name and taking it are one step. Only a name that is
  // taken moves on to the next number; any other failure ends the search.
  constexpr int kMaxCopies = 10000;
  for (int n = 1; n <= kMaxCopies; n++) {
    const std::string cand = n == 1 ? stem + ext : fmt::format("{} {}{}", stem, n, ext);
    const fs::path target = fs::path(dir_) / cand;
    // A free file name isn't enough: with my-piano.sf2 present, "My Piano.sf2" would share its id
    // and be hidden by ids(). It is stored as "My Piano 2.sf2" instead, with id "my-piano-2".
    if (taken.count(IDFor(cand))) continue;
    struct stat st {};
    // lstat, not stat, so a link that points nowhere also counts as a taken name.
    if (::lstat(target.c_str(), &st) == 0) continue;
    int err = errno;
    if (err == ENOENT) {
      // The file is complete by now, so a scan sees the whole font or none. Unlinking then removes
      // only the temporary name.
      if (::link(tmp->c_str(), target.c_str()) == 0) {
        ::unlink(tmp->c_str());
        return IDFor(cand);
      }
      err = errno;
      if (err == EEXIST) continue;
    }
    auto e = fmt::format("save {}: {}", target.filename().string(), std::strerror(err));
    ::unlink(tmp->c_str());
    return Fail(e);
  }
  ::unlink(tmp->c_str());
  return Fail(fmt::format("save {}: no free name after {} copies", stem + ext, kMaxCopies));
}

Result<std::string> Library::Import(const std::string& name, std::string_view bytes) {
  if (dir_.empty()) return Fail(std::string(kNoFolder));
  if (IsSFZ(name))
    return Fail(
        "an SFZ instrument plays its samples from its own folder, so it can't be uploaded on its own: in the desktop "
        "app, Import SoundFont… links it where it is; here, put its library folder in the server's instruments folder");
  if (!isFontName(lastElement(name))) return Fail("not a SoundFont (.sf2, .sf3) or SFZ instrument (.sfz)");
  if (auto st = checkFileName(lastElement(name)); !st) return Fail(st.error());
  // Parsed before anything is written, so bytes that aren't a readable font leave no file behind.
  if (auto f = Parse(bytes); !f) return Fail(base::Wrap(name, f.error()));
  return save(name, bytes);
}

Result<std::string> Library::BuildFrom(const std::string& name, std::vector<SampleIn> samples) {
  if (dir_.empty()) return Fail(std::string(kNoFolder));
  // Checked before the build so that a bad name fails without the work; save() checks again.
  if (auto st = checkFileName(lastElement(name) + ".sf2"); !st) return Fail(st.error());
  std::string bytes;
  auto st = Build(
      [&](std::string_view b) -> Status {
        // assign replaces what was there, so this relies on Build handing over the whole file in
        // one call.
        bytes.assign(b);
        return {};
      },
      name, std::move(samples));
  if (!st) return Fail(st.error());
  return save(lastElement(name) + ".sf2", bytes);
}

Result<std::string> Library::Link(const std::string& path) {
  if (dir_.empty()) return Fail(std::string(kNoFolder));
  if (!fs::path(path).is_absolute() || !IsSFZ(path)) return Fail("not an SFZ instrument (.sfz)");
  // Removes "." and ".." by text alone, so that the path can be compared with those ids() returns.
  const fs::path clean = fs::path(path).lexically_normal();
  const std::string file = clean.filename().string();
  if (auto f = OpenSFZ(clean.string()); !f) return Fail(base::Wrap(file, f.error()));
  const fs::path folder = clean.parent_path();
  // True when a scan from root already reaches the folder. Relative path "a/b/c" has two slashes
  // and is three levels down, so it is covered; "a/b/c/d" has three and is not. The root itself
  // gives "." and is covered.
  auto covers = [&](const std::string& root) {
    const fs::path rel = folder.lexically_relative(fs::path(root).lexically_normal());
    const std::string r = rel.string();
    if (r.empty() || r == ".." || r.starts_with("../")) return false;
    return std::count(r.begin(), r.end(), '/') < kSFZDepth;
  };
  {
    // Held from reading the list to replacing it, or two links at once could each write a list
    // without the other's folder.
    std::lock_guard lock(linkMu_);
    std::vector<std::string> list = linked();
    bool covered = covers(dir_);
    for (const std::string& l : list) covered = covered || covers(l);
    if (!covered) {
      if (auto st = mkdirs(dir_); !st) return Fail(st.error());
      list.push_back(folder.string());
      auto text = base::json::MarshalIndent(list);
      if (!text) return Fail(text.error());
      auto tmp = writeTemp(dir_, *text);
      if (!tmp) return Fail(tmp.error());
      const fs::path target = fs::path(dir_) / "linked.json";
      // rename swaps the list in one step, so linked(), which takes no lock, reads either the old
      // list or the new one.
      if (::rename(tmp->c_str(), target.c_str()) != 0) {
        auto e = fmt::format("rename {}: {}", target.string(), std::strerror(errno));
        ::unlink(tmp->c_str());
        return Fail(e);
      }
    }
  }
  // The id is looked up by path instead of made with IDFor, because ids() may have put the
  // folder's name in front.
  for (const auto& [id, p] : ids())
    if (p.path == clean.string()) return id;
  return Fail(file + ": linked, but not found (more than three folders down?)");
}

}  // namespace marbulon::sfont
