/*
 * Finds VST3 bundles on disk, has each one scanned by a child process and answers with one line of
 * JSON. scan_plugins takes the entries from a process-wide cache when the last scan had the same
 * extra folders; otherwise list_bundles gathers the paths and scan_one runs for one bundle after
 * another. A bundle whose scan fails becomes an entry with an error, so the rest of the list still
 * comes through.
 */
#include "engine/src/plugins/discovery.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "engine/src/lib/attach.h"
#include "engine/src/lib/core.h"
#include "internal/base/json_value.h"
#include "internal/base/process.h"
#include "internal/base/text.h"

namespace marbulon::engine {

namespace fs = std::filesystem;
using base::json::Value;

std::vector<std::string> vst3_search_paths() {
  const char* env = std::getenv("MARBULON_VST3_PATH");
  // The variable replaces the standard folders and the one under HOME. "/a::/b" gives "/a", "" and
  // "/b", and find_bundles skips the empty one. A value that is not UTF-8 is ignored.
  if (env && base::ValidUTF8(env)) {
    std::vector<std::string> out;
    std::string_view v(env);
    size_t start = 0;
    for (;;) {
      size_t colon = v.find(':', start);
      out.emplace_back(v.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    return out;
  }
  std::vector<std::string> out = {"/usr/lib/vst3", "/usr/local/lib/vst3"};
  if (const char* home = std::getenv("HOME")) {
    std::string h = home;
    out.push_back(h + (h.empty() || h.back() == '/' ? "" : "/") + ".vst3");
  }
  return out;
}

void find_bundles(const std::string& folder, std::vector<std::string>& out, int depth) {
  if (folder.empty()) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that is missing or unreadable adds nothing and raises no error.
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& p = it->path();
    if (p.extension() == ".vst3") {  // ".vst3" alone is a name without one
      // A bundle may itself be a folder; it is taken whole and not searched for more.
      out.push_back(p.string());
      continue;
    }
    std::error_code dec;
    // is_directory follows symbolic links, so the depth limit is also what ends a loop of links.
    if (depth != 3 && it->is_directory(dec)) find_bundles(p.string(), out, depth + 1);
  }
}

std::vector<std::string> list_bundles(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (const auto& f : vst3_search_paths()) find_bundles(f, out);
  for (const auto& f : extra) find_bundles(f, out);
  std::vector<fs::path> paths(out.begin(), out.end());
  // unique removes only neighbours, so the sort must come first. Paths compare by component:
  // "/a//b.vst3" and "/a/b.vst3" are one, and the stable sort keeps the spelling found first.
  std::stable_sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  out.clear();
  for (auto& p : paths) out.push_back(p.string());
  return out;
}

namespace {

// The result of the last finished scan, held for the life of the process. mu guards the other
// fields; folders is the key that entries belong to.
struct ScanCache {
  std::mutex mu;
  bool filled = false;
  std::vector<std::string> folders;
  std::vector<Value> entries;
};
ScanCache& cache() {
  static ScanCache c;
  return c;
}

// A path's components, without the empty one a trailing "/" leaves.
std::vector<fs::path> components(const std::string& p) {
  std::vector<fs::path> out;
  for (const auto& c : fs::path(p))
    if (!c.empty()) out.push_back(c);
  return out;
}

// Order counts, spare slashes do not: "/a/b/" matches "/a//b", but the same folders in another
// order mean a new scan.
bool same_folders(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (components(a[i]) != components(b[i])) return false;
  return true;
}

std::string own_program() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink writes no terminating zero, so the length has to come from n.
  if (n > 0) return std::string(buf, size_t(n));
  return "marbulon-engine";
}

void write_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case base::json::Kind::Null: out += "null"; break;
    case base::json::Kind::Bool: out += v.Bool() ? "true" : "false"; break;
    case base::json::Kind::Number:
      if (v.Num().exact) {
        if (v.Num().i < 0) out += '-';
        // Negated as unsigned, because the most negative integer has no positive counterpart in
        // its signed type.
        out += decimal(v.Num().i < 0 ? uint64_t(0) - uint64_t(v.Num().i) : uint64_t(v.Num().i));
      } else {
        write_json_number(out, v.Num().d);
      }
      break;
    case base::json::Kind::String: write_json_string(out, v.Str()); break;
    case base::json::Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.Arr()) {
        if (!first) out += ',';
        first = false;
        write_value(out, e);
      }
      out += ']';
      break;
    }
    case base::json::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.Obj()) {  // the map keeps keys in byte order
        if (!first) out += ',';
        first = false;
        write_json_string(out, k);
        out += ':';
        write_value(out, e);
      }
      out += '}';
      break;
    }
  }
}

Value failed(const std::string& path, std::string error) {
  Value::Object o;
  o["error"] = Value(std::move(error));
  o["format"] = Value("vst3");
  // File names may hold any bytes, but the reply has to be valid UTF-8.
  o["path"] = Value(base::RepairUTF8(path));
  return Value(std::move(o));
}

// Runs one child for one bundle; its entries, or its one failed entry.
void scan_one(const std::string& program, const std::string& bundle, const ScanOptions& opts,
              std::vector<Value>& into) {
  base::ProcessOptions po;
  // The bundle is handled in the child, so a crash there ends as an error entry here. The deadline
  // counts for this bundle alone.
  po.argv = {program, "vst3", "scan", bundle};
  po.captureStdout = true;
  po.deadline = std::chrono::steady_clock::now() + opts.limit;
  // A name without a slash, such as the fallback of own_program, is looked up in PATH; a path must
  // be executable.
  if (program.find('/') == std::string::npos ? !base::LookPath(program) : access(program.c_str(), X_OK) != 0) {
    into.push_back(failed(bundle, "program not found"));
    return;
  }
  auto r = base::RunProcess(po);
  if (!r) {
    into.push_back(failed(bundle, r.error().message()));
    return;
  }
  // Tested before the exit state, so a run cut off at the deadline is reported as slow and not as
  // a crash.
  if (r->timedOut) {
    into.push_back(failed(bundle, "it took over " + decimal(uint64_t(opts.limit.count() / 1000)) + " s to load"));
    return;
  }
  if (!base::ValidUTF8(r->out)) {
    into.push_back(failed(bundle, "stream did not contain valid UTF-8"));
    return;
  }
  if (!r->exited) {
    into.push_back(failed(bundle, "it failed to load (signal: " + decimal(uint64_t(r->signal)) + ")"));
    return;
  }
  if (r->exitCode != 0) {
    into.push_back(failed(bundle, "it failed to load (exit code: " + decimal(uint64_t(r->exitCode)) + ")"));
    return;
  }
  Value list;
  if (auto st = base::json::Unmarshal(r->out, list); !st) {
    into.push_back(failed(bundle, st.error().message()));
    return;
  }
  if (!list.IsArray()) {
    into.push_back(failed(bundle, "the scan did not print a list"));
    return;
  }
  for (auto& e : list.Arr()) into.push_back(std::move(e));
}

void strings(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); i++) {
    if (i) out += ',';
    write_json_string(out, base::RepairUTF8(list[i]));
  }
  out += ']';
}

}  // namespace

void scan_plugins(const std::function<void(std::string)>& reply, const std::vector<std::string>& folders, bool rescan,
                  const ScanOptions& opts) {
  std::vector<Value> entries;
  bool cached = false;
  if (!rescan) {
    ScanCache& c = cache();
    // The lock covers only the lookup and the copy, not the scan, which can take long. Two calls
    // may therefore scan at once, and the later one to finish fills the cache.
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.filled && same_folders(c.folders, folders)) {
      entries = c.entries;
      cached = true;
    }
  }
  if (!cached) {
    std::string program = opts.program.empty() ? own_program() : opts.program;
    for (const auto& b : list_bundles(folders)) scan_one(program, b, opts, entries);
    ScanCache& c = cache();
    std::lock_guard<std::mutex> lock(c.mu);
    // Failed entries are kept too, so a repaired or newly installed plugin shows up only after a
    // rescan or a scan with other folders.
    c.filled = true;
    c.folders = folders;
    c.entries = entries;
  }
  std::vector<std::string> missing;
  for (const auto& f : folders) {
    std::error_code ec;
    if (!fs::is_directory(f, ec)) missing.push_back(f);
  }
  // Keys are written by hand in byte order, as write_value does for the entries. The missing and
  // standard lists are worked out anew even when the entries are cached.
  std::string out = "{\"folders\":{\"extra\":";
  strings(out, folders);
  out += ",\"missing\":";
  strings(out, missing);
  out += ",\"standard\":";
  strings(out, vst3_search_paths());
  out += "},\"plugins\":[";
  for (size_t i = 0; i < entries.size(); i++) {
    if (i) out += ',';
    write_value(out, entries[i]);
  }
  out += "],\"type\":\"pluginList\"}\n";
  if (reply) reply(std::move(out));
}

}  // namespace marbulon::engine
