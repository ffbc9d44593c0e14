/*
 * Serves the HTTP routes that let the desktop app keep projects in ordinary folders: asking about
 * a folder, creating or opening a project there, saving an open one elsewhere, and writing a
 * single exported file. Request paths pass through cleanFolder first. Create and save-as both
 * write through createFolder and finish in openFolder, so a fresh folder is loaded back just as an
 * old one is. openFolder holds openMu_ throughout and takes mu_ inside it to search the open
 * workspaces. Copied assets and uploads share writeReplacing, which swaps a finished temporary
 * file into place.
 */
#include <sys/stat.h>

#include <filesystem>
#include <random>

#include "internal/base/format.h"
#include "internal/commands/entry.h"
#include "internal/fixture/fixture.h"
#include "internal/project/codec.h"
#include "internal/project/ids.h"
#include "internal/project/validate.h"
#include "internal/server/workspaces.h"
#include "internal/store/dir.h"

namespace marbulon::server {

namespace json = base::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDesktopOnly = "project folders are for the desktop app";
constexpr uint64_t kSaveAsBody = kMiB;
// The cast comes before the shift because 4 << 30 does not fit in a 32-bit int; the result is
// 4294967296 bytes.
constexpr uint64_t kFileLimit = uint64_t{4} << 30;

void plainErr(Response& res, int status, std::string text, std::string kind = {}) {
  writeJSON(res, status, apiError{std::move(text), std::move(kind), 0});
}

// A non-empty absolute path, cleaned lexically.
Result<std::string> cleanFolder(std::string_view text) {
  // A NUL is refused because system calls take the path as a C string and would stop there, acting
  // on a shorter path than the one given.
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string_view::npos)
    return base::Fail("not a full folder path: " + base::Quote(text));
  // Works on the text alone, so a link before ".." is not followed: "/a/link/../b" becomes "/a/b".
  // "/music//song/./" normalizes to "/music/song/" and the loop then drops the last slash; the
  // size check keeps "/" itself.
  std::string p = fs::path(text).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// None when the folder may receive a new project.
Status usable(const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A missing folder is usable, since creating the project makes it. Other failures, such as a
  // path that names a plain file, are errors.
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return base::Fail(folder + ": " + ec.message());
  for (const auto& d : it) {
    // Hidden entries don't count, so a folder holding just .git or .DS_Store can still take a new
    // project.
    if (d.path().filename().string().starts_with(".")) continue;
    std::error_code ec2;
    // The first visible entry settles the answer. The project file is looked up by name, not
    // compared with this entry, so the message does not depend on listing order.
    if (fs::exists(fs::path(folder) / store::ProjectFile, ec2))
      return base::Fail(folder + " is already a Marbulon project (open it instead)");
    return base::Fail(folder + " isn't empty: choose a new or empty folder");
  }
  return {};
}

// Lines that are not one JSON value are skipped; the rest are written only
// when they replay over the project, since a log that does not replay
// leaves a folder that cannot be opened.
Status createFolder(const Server& s, const std::string& folder, const project::Project& p,
                    const std::vector<std::string>& history) {
  if (auto u = usable(folder); !u) return u;
  // Checked before anything is written, so a refused project leaves the folder as it was.
  if (auto v = project::Validate(p); !v) return base::Fail(base::Wrap("not a valid project", v.error()));
  std::vector<std::string> lines;
  for (const auto& l : history)
    if (json::Valid(l) && l.find('\n') == std::string::npos) lines.push_back(l);
  if (!lines.empty()) {
    std::shared_ptr<project::IDSource> ids(project::NewRandomIDGen());
    // This engine has no sink, so the replay stays in memory. It is all or nothing: one line that
    // fails drops the whole history, and the project is still created.
    auto trial = commands::NewEngine(p, ids, commands::SystemClock());
    if (auto r = trial->Recover(lines); !r) {
      s.logf("folder " + folder + ": history not written: " + r.error().message());
      lines.clear();
    }
  }
  auto dir = store::Dir::Create(folder, p);
  if (!dir) return base::Fail(dir.error());
  for (const auto& l : lines)
    if (auto st = dir->AppendLine(l); !st) return st;
  return {};
}

// Copies the regular files directly inside one folder; subfolders and links are left out. It stops
// at the first failure.
Status copyDir(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  // With no source folder there is nothing to copy, and the target is not made either.
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return base::Fail(from + ": " + ec.message());
  std::vector<fs::path> files;
  for (const auto& d : it) {
    std::error_code ec2;
    // is_regular_file follows links, so a link to a file would pass without the second test.
    if (d.is_regular_file(ec2) && !d.is_symlink(ec2)) files.push_back(d.path());
  }
  // Directory order is unspecified; sorting makes the copy order, and so which failure is reported
  // first, repeatable.
  std::sort(files.begin(), files.end());
  if (auto st = store::OSFS().MkdirAll(to, 0755); !st) return st;
  for (const auto& f : files) {
    auto bytes = store::OSFS().ReadFile(f.string());
    if (!bytes) return base::Fail(bytes.error());
    auto n = writeReplacing(store::OSFS(), (fs::path(to) / f.filename()).string(), 0644, onePiece(std::move(*bytes)));
    if (!n) return base::Fail(n.error());
  }
  return {};
}

struct saveAsReq {
  std::string folder, name;
};
// The pointer only selects this overload by type and is never read. The record is built once, on
// first use.
const json::Record<saveAsReq>& JsonRecord(const saveAsReq*) {
  static const json::Record<saveAsReq> r("server.saveAsReq", {
      json::F<&saveAsReq::folder>("folder"),
      json::F<&saveAsReq::name>("name"),
  });
  return r;
}

// Decodes the body leniently; the error is the decoder's own message.
Status decodeLenient(const Request& req, auto& target) {
  std::string_view value;
  auto st = readJSONBody(req, value);
  // Runs only if the body could be read, so st holds the first failure of the two steps.
  if (st) st = json::Unmarshal(value, target, json::Lenient);
  if (st) return {};
  std::string msg = st.error().message();
  // The prefix is cut so the caller gets the bare reason: "bad request body: EOF" becomes "EOF".
  constexpr std::string_view pre = "bad request body: ";
  if (msg.starts_with(pre)) msg.erase(0, pre.size());
  return base::Fail(msg);
}

}  // namespace

// Calls next until it returns false, writing each piece, and returns the number of bytes written.
// An error from next abandons the write before the target is touched, which is how a caller
// cancels half-way.
Result<uint64_t> writeReplacing(store::FS& files, const std::string& target, unsigned mode, const PieceFn& next) {
  // The temporary file sits beside the target because a rename cannot cross file systems.
  const std::string dir = fs::path(target).parent_path().string();
  const std::string prefix = (fs::path(dir) / (".tmp-" + lastElement(target) + "-")).string();
  // One generator per thread, so concurrent writers need no lock around it.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp;
  std::unique_ptr<store::File> f;
  for (int attempt = 0;; ++attempt) {
    tmp = prefix + std::to_string(rng());
    auto made = files.CreateNew(tmp, mode);
    if (made) {
      f = std::move(*made);
      break;
    }
    // Only a name clash is worth another random name; other errors would repeat. After the first
    // try there are up to 100 more.
    if (!made.error().Is(store::ErrExist()) || attempt >= 100) return base::Fail(made.error());
  }
  auto discard = [&](const base::Error& e) -> Result<uint64_t> {
    (void)f->Close();  // already failing; the removal below is what matters
    (void)files.Remove(tmp);
    return base::Fail(e);
  };
  uint64_t n = 0;
  std::string piece;
  while (true) {
    auto more = next(piece);
    if (!more) return discard(more.error());
    if (!*more) break;
    if (auto st = f->Write(piece); !st) return discard(st.error());
    n += piece.size();
  }
  // The contents must be on disk before the rename, or a power loss could leave the target's name
  // on an incomplete file.
  if (auto st = f->Sync(); !st) return discard(st.error());
  if (auto st = f->Close(); !st) return discard(st.error());
  // The file is closed by now, so this removes it directly instead of going through discard, which
  // would close it again.
  if (auto st = files.Rename(tmp, target); !st) {
    (void)files.Remove(tmp);
    return base::Fail(st.error());
  }
  // The rename must reach the disk too, or a power loss brings back the old file.
  if (auto st = files.SyncDir(dir); !st) return base::Fail(st.error());
  return n;
}

// Returns the workspace that already has the folder, or loads one. openMu_ is held to the end, so
// two requests for one folder cannot both miss the lookup and load it twice.
Result<std::shared_ptr<workspace>> Server::openFolder(const std::string& folder) {
  std::lock_guard opening(openMu_);
  struct stat st {};
  const bool there = ::stat(folder.c_str(), &st) == 0;
  // Device and inode identify the folder itself, so a symbolic link and the real path give the
  // same key. The zero key of a missing folder is never looked up and fails below.
  const std::pair<uint64_t, uint64_t> key{there ? uint64_t(st.st_dev) : 0, there ? uint64_t(st.st_ino) : 0};
  if (there) {
    std::lock_guard l(mu_);
    for (auto& [id, w] : spaces_)
      if (!w->folder.empty() && w->folderID == key) return w;
  }
  auto dir = std::make_shared<store::Dir>(folder);
  auto opened = store::Dir::Open(folder);
  if (!there || !opened || !store::OSFS().Stat(dir->ProjectPath()))
    return base::Fail(folder + " isn't a Marbulon project (no " + std::string(store::ProjectFile) + ")");
  // No workspace has this folder open (looked up above, under openMu_), so
  // a temporary file in it belongs to a write that can never finish.
  dir->RemoveLeftovers();
  auto p = dir->Load();
  if (!p) return base::Fail(p.error());
  auto lines = dir->ReadLog();
  if (!lines) return base::Fail(lines.error());
  if (auto made = store::OSFS().MkdirAll((fs::path(folder) / store::AssetsDir).string(), 0755); !made)
    return base::Fail(made.error());
  std::shared_ptr<project::IDSource> ids(project::NewRandomIDGen());
  auto e = std::shared_ptr<commands::Engine>(
      commands::NewEngine(std::move(*p), ids, commands::SystemClock(), commands::WithSink(commands::FolderSink(dir))));
  // Replays the log over the loaded project; a log that fails to replay makes the whole open fail.
  if (auto r = e->Recover(*lines); !r) return base::Fail(base::Wrap(folder + ": its change log", r.error()));
  auto ws = newWorkspace(newWorkspaceID(), e, (fs::path(folder) / store::AssetsDir).string(),
                         (fs::path(folder) / "exports").string(), "");
  // Set before admit, so that a workspace others can find already carries its key.
  ws->folder = folder;
  ws->folderID = key;
  if (auto a = admit(ws); !a) return base::Fail(a.error());
  return ws;
}

void postFolderWorkspace(Server& s, const workspaceReq& body, Response& res) {
  if (s.storage() != "files") return plainErr(res, 404, std::string(kDesktopOnly));
  auto folder = cleanFolder(body.Folder);
  if (!folder) return plainErr(res, 400, folder.error().message(), "invalid");
  if (body.Create) {
    project::Project p;
    // A project sent in the body wins over the demo, and the demo ignores Name. Otherwise a new
    // project is made, named after the folder's last element when Name is empty.
    if (body.Project) p = *body.Project;
    else if (body.Demo) p = fixture::Showcase();
    else p = newProject(body.Name.empty() ? lastElement(*folder) : body.Name);
    if (auto st = createFolder(s, *folder, p, body.History); !st)
      return plainErr(res, 409, st.error().message(), "exists");
  }
  auto ws = s.openFolder(*folder);
  if (!ws) return plainErr(res, 400, ws.error().message(), "invalid");
  writeOpened(res, **ws, *folder);
}

void Server::folderRoutes() {
  router_.Handle("GET /api/folder", [this](Request& req, Response& res) {
    if (storage() != "files") return plainErr(res, 404, std::string(kDesktopOnly));
    auto folder = cleanFolder(req.Query("path"));
    if (!folder) return plainErr(res, 400, folder.error().message(), "invalid");
    std::error_code ec;
    const bool exists = fs::is_directory(*folder, ec);
    const std::string pj = (fs::path(*folder) / store::ProjectFile).string();
    // Tests that the project file is there, not that it can be read: a folder with a damaged one
    // is still a project, and the reply just lacks its name.
    const bool isProject = exists && store::Dir::Open(*folder).has_value() && store::OSFS().Stat(pj).has_value();
    std::string out;
    json::Writer w(out);
    w.BeginObject();
    w.Key("path");
    w.String(*folder);
    w.Key("exists");
    w.Bool(exists);
    w.Key("project");
    w.Bool(isProject);
    w.Key("usable");
    w.Bool(usable(*folder).has_value());
    if (isProject) {
      if (auto p = store::Dir(*folder).Load()) {
        w.Key("name");
        w.String(p->Name);
      }
      if (auto t = modifiedTime(pj)) {
        w.Key("modified");
        w.String(base::FormatRFC3339Local(*t));
      }
    }
    w.EndObject();
    writeJSONText(res, 200, std::move(out));
  });

  router_.Handle(
      "POST /api/workspaces/{id}/save-as",
      [this](Request& req, Response& res) {
        if (storage() != "files") return plainErr(res, 404, std::string(kDesktopOnly));
        std::shared_ptr<workspace> src;
        {
          // The shared pointer keeps the workspace alive once the lock is released, even if it is
          // closed meanwhile.
          std::lock_guard l(mu_);
          auto it = spaces_.find(req.PathValue("id"));
          if (it != spaces_.end()) src = it->second;
        }
        if (!src) return plainErr(res, 410, "that project isn't open any more", "not_found");
        saveAsReq body;
        if (auto d = decodeLenient(req, body); !d) return writeErr(res, d.error());
        auto folder = cleanFolder(body.folder);
        if (!folder) return plainErr(res, 400, folder.error().message(), "invalid");
        project::Project snap = src->e->Snapshot();
        if (!body.name.empty()) snap.Name = body.name;
        std::vector<std::string> lines;
        for (const auto& e : src->e->Log(-1))
          if (auto line = commands::EntryLine(*e)) lines.push_back(**line);
        if (auto c = createFolder(*this, *folder, snap, lines); !c)
          return plainErr(res, 409, c.error().message(), "exists");
        // Assets go in before the folder is opened, so the new workspace starts with its audio in
        // place.
        if (auto c = copyDir(src->assetsDir, (fs::path(*folder) / store::AssetsDir).string()); !c)
          return writeErr(res, base::Wrap("copy the project's audio", c.error()));
        auto ws = openFolder(*folder);
        if (!ws) return writeErr(res, ws.error());
        // A workspace without a folder was a scratch one, now replaced by the saved copy. It is
        // dropped only after the new one has opened, so an earlier failure leaves it open.
        if (src->folder.empty()) {
          std::string drop;
          {
            std::lock_guard l(mu_);
            drop = dropLocked(*src);
          }
          // Files are deleted after mu_ is released, so slow disk work does not hold up other
          // requests.
          removeScratch({drop});
        }
        writeOpened(res, **ws, *folder);
      },
      kSaveAsBody);

  const uint64_t fileLimit = o_.MaxFileBytes ? o_.MaxFileBytes : kFileLimit;
  router_.Handle(
      "POST /api/files",
      [this, fileLimit](Request& req, Response& res) {
        if (storage() != "files") return plainErr(res, 404, "saving files is for the desktop app");
        auto path = cleanFolder(req.Query("path"));
        if (!path) return plainErr(res, 400, path.error().message(), "invalid");
        const std::string last = lastElement(*path);
        const size_t dot = last.rfind('.');
        // Only the last dot counts: "a.tar.zip" gives ".zip", while "zip" has no dot, gives an
        // empty extension and is refused.
        std::string ext = dot == std::string::npos ? "" : last.substr(dot);
        // tolower is undefined for negative values, which a plain char can hold for non-ASCII
        // bytes.
        for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        static const std::vector<std::string> allowed = {".marbulon", ".zip", ".wav", ".aif", ".aiff", ".flac", ".mp3"};
        if (std::find(allowed.begin(), allowed.end(), ext) == allowed.end())
          return plainErr(res, 400, "only .marbulon, .zip and audio files can be saved this way", "invalid");
        // A body over the limit would leave a cut-off copy: it never
        // replaces the target, whether its length was declared or counted.
        const auto tooLarge = base::Errorf("write " + *path + ": the file is larger than " +
                                           std::to_string(fileLimit) + " bytes");
        if (req.bodyTooLarge) return writeErr(res, tooLarge);
        store::FS& files = o_.Files ? *o_.Files : store::OSFS();
        // Without a reader the body is already in memory: the first call hands it over as one
        // piece and the second ends the write.
        bool whole = !req.readBody;
        auto n = writeReplacing(files, *path, 0644, [&](std::string& piece) -> Result<bool> {
          if (whole) {
            whole = false;
            piece = std::move(req.body);
            return true;
          }
          if (!req.readBody) return false;
          switch (req.readBody(piece)) {
            case Request::BodyRead::Data: return true;
            case Request::BodyRead::End: return false;
            case Request::BodyRead::TooLarge: return base::Fail(tooLarge);
            case Request::BodyRead::Failed: break;
          }
          return base::Fail("write " + *path + ": the upload was cut off");
        });
        if (!n) return writeErr(res, n.error());
        std::string out;
        json::Writer w(out);
        w.BeginObject();
        w.Key("path");
        w.String(*path);
        w.Key("bytes");
        w.Uint(*n);
        w.EndObject();
        writeJSONText(res, 200, std::move(out));
      },
      fileLimit | kStreamed);
}

}  // namespace marbulon::server
