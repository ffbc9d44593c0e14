// VST3 bundles: the standard folders, the walk of one folder, every bundle
// sorted and without duplicates, and the scan that has each bundle
// examined by a child copy of this program (`vst3 scan BUNDLE`), so a
// bundle that crashes or hangs cannot take the engine down. The last scan
// stays in a process-wide cache.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace marbulon::engine {

// MARBULON_VST3_PATH split at ":" (empty entries kept) when it is set and
// valid UTF-8; otherwise /usr/lib/vst3, /usr/local/lib/vst3 and, when HOME
// is set, ~/.vst3.
std::vector<std::string> vst3_search_paths();
// Appends the bundles under folder (up to three levels below it) in the
// order the file system lists them; a bundle is never descended into.
void find_bundles(const std::string& folder, std::vector<std::string>& out, int depth = 0);
// The bundles of the standard folders, then of `extra`: sorted by path
// components, each once.
std::vector<std::string> list_bundles(const std::vector<std::string>& extra);

struct ScanOptions {
  std::string program;  // the child; empty: this program's own executable
  std::chrono::milliseconds limit{30000};
};

// One pluginList request, on a thread of its own: the cached entries when
// the folders equal the last scan's and rescan is false, else a scan of
// every bundle, one child at a time. The reply (JSON and "\n") goes to
// `reply` when there is one.
void scan_plugins(const std::function<void(std::string)>& reply, const std::vector<std::string>& folders, bool rescan,
                  const ScanOptions& opts = {});

}  // namespace marbulon::engine
