// Analyses and tuned renders kept as files in the assets folder's "cache"
// folder, so the vocal editor, playback and export do not recompute them.
// A tuned render is named by its tuned id, so a change of the edits gives a
// new file and a stale render is never served.
//
// Every file is written under a temporary name, flushed and renamed: a
// crash or a full disk never leaves a short file that would later pass for
// a finished one. Writers of one file are serialised process-wide, since
// each request makes its own Cache.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/project/model.h"
#include "internal/store/fs.h"
#include "internal/tune/tune.h"

namespace marbulon::tune {

class Cache {
 public:
  // dir: the workspace's assets folder, where the recordings lie. When the
  // cancel fires, analyses and renders still to come fail with
  // "cancelled" and nothing unfinished is stored.
  explicit Cache(std::string dir, store::FS* fs = nullptr, const base::Cancel* cancel = nullptr);

  const std::string& Dir() const { return dir_; }

  // The recording's analysis, from the cache file when it holds a usable
  // one, else computed and stored (a failure to store is ignored).
  base::Result<tune::Analysis> Analysis(const project::Project& p, std::string_view asset_id);
  // The path of the render named by the tuned id, rendered on first use.
  base::Result<std::string> Tuned(const project::Project& p, std::string_view tuned_id);
  // The same when the render is stored already, "" when it is still to be
  // made: a quick look that neither analyses nor renders.
  base::Result<std::string> Rendered(const project::Project& p, std::string_view tuned_id) const;
  // The clip's audio with its edits applied, or the plain recording.
  base::Result<tune::PCM> PCM(const project::Project& p, const project::Clip& c);

  // The recording of an asset, read by the base name of its path.
  base::Result<tune::PCM> load(const project::Project& p, std::string_view asset_id);
  base::Result<std::string> cacheDir();
  // Analyze under the cache's cancel.
  base::Result<tune::Analysis> analyze(const tune::PCM& pcm) const;
  bool cancelled() const { return cancel_ && cancel_->Fired(); }

 private:
  std::string dir_;
  store::FS* fs_;
  const base::Cancel* cancel_;
  std::mutex mu_;
};

// The last element of a stored path; "/" and "\" both separate, since a
// project written on Windows may hold either.
std::string BaseName(std::string_view path);

}  // namespace marbulon::tune
