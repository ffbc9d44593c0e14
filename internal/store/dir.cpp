/*
 * Keeps a project folder on disk so that an interrupted write does not damage what was there. The
 * project file is replaced through a temporary file that is flushed and then renamed over it,
 * while the change log is appended in place and cut back when an append fails. Before its first
 * append a Dir repairs the log's tail, and it remembers a cut that failed so that the next append
 * must finish it first. Reading and repairing share one rule for an unterminated last line: a
 * whole JSON value counts, anything else is dropped. File access goes through FS, apart from the
 * directory walk in RemoveLeftovers.
 */
#include "internal/store/dir.h"

#include <filesystem>
#include <random>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace marbulon::store {

namespace {

// An empty folder yields the bare name, which keeps the path relative instead of turning it into
// "/name".
std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// The result is a folder that can be flushed: "a" gives ".", "/a" gives "/" and "x/a" gives "x".
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string Dir::ProjectPath() const { return join(Path, ProjectFile); }
std::string Dir::LogPath() const { return join(Path, LogFile); }

base::Result<Dir> Dir::Open(const std::string& path, FS* fs) {
  Dir d(path, fs);
  if (auto st = d.fs_->Stat(d.ProjectPath()); !st)
    return base::Fail(base::Wrap("open project " + path, st.error()));
  return d;
}

base::Result<Dir> Dir::Prepare(const std::string& path, FS* fs) {
  Dir d(path, fs);
  // Checked before any folder is made, so a refused project is left untouched.
  if (d.fs_->Stat(d.ProjectPath()))
    return base::Fail("create project: " + path + " already contains " + std::string(ProjectFile));
  if (auto st = d.fs_->MkdirAll(join(path, AssetsDir), 0755); !st)
    return base::Fail(base::Wrap("create project", st.error()));
  return d;
}

int Dir::RemoveLeftovers() const {
  int n = 0;
  for (const std::string& folder : {Path, join(Path, AssetsDir)}) {
    // Names are gathered first and removed after the walk, because deleting entries during it can
    // affect what the iterator returns. A folder that cannot be listed sets ec and adds nothing.
    std::vector<std::string> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code e2;
      if (name.starts_with(".tmp-") && it->is_regular_file(e2)) found.push_back(join(folder, name));
    }
    for (const std::string& f : found)
      if (fs_->Remove(f)) n++;
  }
  return n;
}

base::Status Dir::SaveBytes(std::string_view bytes) const { return writeAtomic(*fs_, ProjectPath(), bytes); }

base::Result<std::string> Dir::LoadBytes() const {
  auto data = fs_->ReadFile(ProjectPath());
  if (!data) return base::Fail(base::Wrap("load project", data.error()));
  return data;
}

base::Status writeAtomic(FS& fs, const std::string& target, std::string_view bytes, unsigned mode) {
  auto fail = [&](const base::Error& e) { return base::Fail(base::Wrap("write " + target, e)); };
  const std::string dir = dirOf(target);
  // The temporary file sits in the target's folder so the rename stays within one file system and
  // can be atomic.
  const std::string prefix = join(dir, ".tmp-" + baseOf(target) + "-");

  // A fresh name: retry on a clash, as a random suffix may repeat.
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::string tmp;
  std::unique_ptr<File> f;
  for (int attempt = 0;; ++attempt) {
    tmp = prefix + std::to_string(rng());
    auto made = fs.CreateNew(tmp, mode);
    if (made) {
      f = std::move(*made);
      break;
    }
    // Only a name clash is worth another try; other errors would repeat, and the attempt limit
    // ends a run of clashes.
    if (!made.error().Is(ErrExist()) || attempt >= 10000) return fail(made.error());
  }

  // For failures while the file is still open; after Close has been tried, the later steps only
  // remove it.
  auto discard = [&](const base::Error& e) {
    (void)f->Close();
    (void)fs.Remove(tmp);
    return fail(e);
  };
  // The bytes must be flushed before the rename, or a power loss could leave the target's name on
  // incomplete content.
  if (auto st = f->Write(bytes); !st) return discard(st.error());
  if (auto st = f->Sync(); !st) return discard(st.error());
  if (auto st = f->Close(); !st) {
    (void)fs.Remove(tmp);
    return fail(st.error());
  }
  // From here on the target holds the new bytes, even if flushing the folder fails and an error is
  // returned.
  if (auto st = fs.Rename(tmp, target); !st) {
    (void)fs.Remove(tmp);
    return fail(st.error());
  }
  // The rename itself must reach the disk for the new content to survive
  // a power loss.
  if (auto st = fs.SyncDir(dir); !st) return fail(st.error());
  return {};
}

// Before the first append, the log must end at a line boundary: a line torn
// by an interrupted append would otherwise fuse with the next one. A torn
// piece that is still one whole JSON value was already read back as a line
// by ReadLog, so it gets its newline; anything else is cut off.
base::Status Dir::mendTail() {
  const std::string path = LogPath();
  // A cut left over from a failed append comes first, and cutTo_ is cleared only on success, so a
  // failure here blocks this append and is retried by the next.
  if (cutTo_) {
    if (auto st = fs_->Truncate(path, *cutTo_); !st) return st;
    cutTo_.reset();
  }
  auto data = fs_->ReadFile(path);
  if (!data) {
    if (data.error().Is(ErrNotExist())) return {};
    return base::Fail(data.error());
  }
  const std::string& s = *data;
  // end becomes the offset just past the last newline, or 0 without one: an 8-byte line followed
  // by a torn piece gives 8.
  size_t end = s.rfind('\n');
  end = end == std::string::npos ? 0 : end + 1;
  if (end == s.size()) return {};
  std::string_view tail = base::TrimSpace(std::string_view(s).substr(end));
  if (!tail.empty() && base::json::Valid(tail)) {
    bool created = false;
    auto f = fs_->OpenAppend(path, 0644, &created);
    if (!f) return base::Fail(f.error());
    if (auto st = (*f)->Write("\n"); !st) {
      (void)(*f)->Close();
      (void)fs_->Truncate(path, static_cast<int64_t>(s.size()));
      return st;
    }
    if (auto st = (*f)->Sync(); !st) return st;
    return (*f)->Close();
  }
  if (auto st = fs_->Truncate(path, static_cast<int64_t>(end)); !st) return st;
  return {};
}

base::Status Dir::AppendLine(std::string_view json) {
  auto fail = [](const base::Error& e) { return base::Fail(base::Wrap("append log", e)); };
  // Line breaks need their own test because JSON allows them as white space between tokens, where
  // they would split the record in two.
  if (json.find('\n') != std::string_view::npos || json.find('\r') != std::string_view::npos ||
      !base::json::Valid(json))
    return fail(base::Errorf("value is not one line of JSON"));
  return AppendWrittenLine(json);
}

base::Status Dir::AppendWrittenLine(std::string_view json) {
  auto fail = [](const base::Error& e) { return base::Fail(base::Wrap("append log", e)); };
  // The tail is read once per Dir, and again only while a cut is pending. The flag is set after
  // success, so a failed repair is repeated.
  if (!tailChecked_ || cutTo_) {
    if (auto st = mendTail(); !st) return fail(st.error());
    tailChecked_ = true;
  }

  const std::string path = LogPath();
  bool created = false;
  auto opened = fs_->OpenAppend(path, 0644, &created);
  if (!opened) return fail(opened.error());
  File& f = **opened;
  // The size before the write is the point that undo cuts back to.
  auto size = f.Size();
  if (!size) {
    (void)f.Close();
    return fail(size.error());
  }
  // Whatever part of the line got out is cut again, so a failed append
  // leaves nothing behind that a later reader would take for a change.
  auto undo = [&](const base::Error& e) {
    (void)f.Close();
    // If the cut fails too, the size is kept for mendTail to use before the next line.
    if (!fs_->Truncate(path, *size)) cutTo_ = *size;
    return fail(e);
  };
  std::string line;
  line.reserve(json.size() + 1);
  line.append(json);
  line.push_back('\n');
  if (auto st = f.Write(line); !st) return undo(st.error());
  if (auto st = f.Sync(); !st) return undo(st.error());
  if (auto st = f.Close(); !st) return undo(st.error());
  // A new file's folder entry needs its own flush to survive a power loss.
  if (created) {
    if (auto st = fs_->SyncDir(Path.empty() ? "." : Path); !st) return fail(st.error());
  }
  return {};
}

base::Result<std::vector<std::string>> Dir::ReadLog() const {
  auto data = fs_->ReadFile(LogPath());
  if (!data) {
    if (data.error().Is(ErrNotExist())) return std::vector<std::string>{};
    return base::Fail(base::Wrap("read log", data.error()));
  }
  std::vector<std::string> out;
  std::string_view rest = *data;
  for (int64_t number = 1;; ++number) {
    size_t nl = rest.find('\n');
    bool last = nl == std::string_view::npos;
    std::string_view piece = last ? rest : rest.substr(0, nl);
    std::string_view text = base::TrimSpace(piece);
    if (!text.empty()) {
      if (!base::json::Valid(text)) {
        // Without a newline after it, a broken piece is an append that never finished; the same
        // text with a newline is an error.
        if (last) break;
        return base::Fail("read log: line " + std::to_string(number) + " is not valid JSON");
      }
      out.emplace_back(text);
    }
    if (last) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace marbulon::store
