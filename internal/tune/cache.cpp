/*
 * Serves pitch analyses and tuned renders from files, computing them when no usable file is found.
 * A tuned id is first resolved to the clip edits it names; Tuned then returns a finished render at
 * once, or gets the analysis, renders and stores. Locks are taken in one order, the object's own
 * mutex and then the process-wide one of the file. Methods that lock the object's mutex must not
 * call one another while holding it, since it is not recursive.
 */
#include "internal/tune/cache.h"

#include <sys/stat.h>

#include <map>
#include <memory>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/project/codec.h"
#include "internal/render/wav.h"
#include "internal/store/dir.h"
#include "internal/tune/pitch.h"
#include "internal/tune/tuned.h"

namespace marbulon::tune {

namespace {

// One lock per cache file for the whole process: two requests for the
// same render wait for one another instead of rendering twice.
std::shared_ptr<std::mutex> fileLock(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<std::mutex>, std::less<>> locks;
  std::lock_guard g(mu);
  // A new path gets an empty entry here, whose lock() gives null and so leads to a fresh mutex.
  auto& w = locks[path];
  auto l = w.lock();
  if (!l) {
    l = std::make_shared<std::mutex>();
    w = l;
  }
  // Drop entries nobody holds any more.
  for (auto it = locks.begin(); it != locks.end();)
    it = it->second.expired() ? locks.erase(it) : std::next(it);
  // The local pointer keeps this path's entry alive through the sweep. Callers must hold the
  // returned pointer longer than their guard on it, or the mutex would be destroyed while locked.
  return l;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A stored analysis is trusted only when its frames line up; anything else
// (a foreign or older file) is recomputed rather than read out of bounds.
bool usable(const Analysis& a) { return a.Rate > 0 && a.Hop == kHop && a.MIDI.size() == a.Level.size(); }

}  // namespace

std::string BaseName(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  // An empty path, or one made of separators alone, gives ".".
  if (path.empty()) return ".";
  auto at = path.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

// Both pointers are borrowed and must outlive the cache; a null fs means the shared OS file
// system.
Cache::Cache(std::string dir, store::FS* fs, const base::Cancel* cancel)
    : dir_(std::move(dir)), fs_(fs ? fs : &store::OSFS()), cancel_(cancel) {}

base::Result<std::string> Cache::cacheDir() {
  std::string d = dir_ + "/cache";
  if (auto st = fs_->MkdirAll(d, 0755); !st) return base::Fail(st.error());
  return d;
}

// Takes no lock, so it can be called with mu_ held. A stored path of "assets\take.wav" is read as
// take.wav directly in dir_, whatever folder it names.
base::Result<tune::PCM> Cache::load(const project::Project& p, std::string_view asset_id) {
  auto it = p.Assets.find(asset_id);
  if (it == p.Assets.end()) return base::Fail("unknown audio asset " + base::Quote(asset_id));
  return render::ReadWAV(dir_ + "/" + BaseName(it->second.Path));
}

base::Result<tune::Analysis> Cache::analyze(const tune::PCM& pcm) const {
  if (cancel_) return Analyze(pcm, *cancel_);
  return Analyze(pcm);
}

base::Result<tune::Analysis> Cache::Analysis(const project::Project& p, std::string_view asset_id) {
  std::lock_guard g(mu_);
  auto dir = cacheDir();
  if (!dir) return base::Fail(dir.error());
  const std::string path = *dir + "/" + BaseName(asset_id) + ".pitch.json";
  // Another Cache in this process waits here, then finds the file the first one stored.
  auto lock = fileLock(path);
  std::lock_guard fg(*lock);
  if (auto text = fs_->ReadFile(path)) {
    tune::Analysis a;
    if (base::json::Unmarshal(*text, a) && usable(a)) return a;
  }
  // Checked only after the stored file was tried, so an analysis already on disk is served even
  // once the cancel has fired.
  if (cancelled()) return base::Fail("cancelled");
  auto pcm = load(p, asset_id);
  if (!pcm) return base::Fail(pcm.error());
  auto a = analyze(*pcm);
  if (!a) return base::Fail(a.error());
  if (auto text = base::json::Marshal(*a)) (void)store::writeAtomic(*fs_, path, *text, 0644);  // a cache miss next time
  return a;
}

namespace {

// tune points into the project given to findTuned, so it is valid only while that project's clips
// stay unchanged.
struct tunedTarget {
  std::string asset, file;  // the recording's asset id, the render's file name
  const project::Tune* tune = nullptr;
};

// The clip edits a tuned id names, and the file its render is kept in.
base::Result<tunedTarget> findTuned(const project::Project& p, std::string_view tuned_id) {
  std::string_view rest = tuned_id;
  if (rest.starts_with("tuned~")) rest.remove_prefix(6);
  // Exactly one "~" must be left: "aud1~x" passes, "abc" has none and "a~b~c" has two.
  const auto tilde = rest.find('~');
  if (tilde == std::string_view::npos || rest.find('~', tilde + 1) != std::string_view::npos)
    return base::Fail("bad tuned asset id " + base::Quote(tuned_id));
  tunedTarget t;
  t.asset = std::string(rest.substr(0, tilde));
  for (const auto& tr : p.Tracks)
    for (const auto& c : tr.Clips)
      if (c.AudioRef == t.asset && c.Tune && TunedID(t.asset, c.Tune) == tuned_id) t.tune = &*c.Tune;
  // The id is worked out again from each clip's present edits, so an id from before an edit finds
  // nothing. Clips sharing an id can stand for one another; the last match is kept.
  if (!t.tune) return base::Fail("no clip has the edits of " + base::Quote(tuned_id) + " (they changed?)");
  t.file = BaseName(tuned_id);
  for (char& ch : t.file)
    if (ch == '~') ch = '_';
  t.file += ".wav";
  return t;
}

}  // namespace

// Takes no lock and does not create the cache folder.
base::Result<std::string> Cache::Rendered(const project::Project& p, std::string_view tuned_id) const {
  auto t = findTuned(p, tuned_id);
  if (!t) return base::Fail(t.error());
  const std::string path = dir_ + "/cache/" + t->file;
  return exists(path) ? path : std::string();
}

base::Result<std::string> Cache::Tuned(const project::Project& p, std::string_view tuned_id) {
  auto t = findTuned(p, tuned_id);
  if (!t) return base::Fail(t.error());
  // A finished render appears whole, by a rename: no lock needed to see it.
  if (const std::string done = dir_ + "/cache/" + t->file; exists(done)) return done;
  // Must come before the guard below, because Analysis locks mu_ itself.
  auto a = Analysis(p, t->asset);
  if (!a) return base::Fail(a.error());
  std::lock_guard g(mu_);
  auto dir = cacheDir();
  if (!dir) return base::Fail(dir.error());
  const std::string path = *dir + "/" + t->file;
  auto lock = fileLock(path);
  std::lock_guard fg(*lock);
  // Looked up again under the file's lock: another request may have finished the render since the
  // first look.
  if (!exists(path)) {
    if (cancelled()) return base::Fail("cancelled");
    auto pcm = load(p, t->asset);
    if (!pcm) return base::Fail(pcm.error());
    auto bytes = render::EncodeWAV(RenderTune(*pcm, *t->tune, *a));
    if (!bytes) return base::Fail(bytes.error());
    // Unlike a failed store of an analysis, this is an error, since the caller gets a path and not
    // the samples.
    if (auto st = store::writeAtomic(*fs_, path, *bytes, 0666); !st) return base::Fail(st.error());
  }
  return path;
}

base::Result<tune::PCM> Cache::PCM(const project::Project& p, const project::Clip& c) {
  // Edits whose tuned id is empty count as none, and the recording is returned as it is.
  if (c.Tune && !TunedID(c.AudioRef, c.Tune).empty()) {
    auto path = Tuned(p, TunedID(c.AudioRef, c.Tune));
    if (!path) return base::Fail(path.error());
    return render::ReadWAV(*path);
  }
  return load(p, c.AudioRef);
}

}  // namespace marbulon::tune
