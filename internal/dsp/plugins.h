// The user's effect plug-ins: the folder of *.wasm files, the checks every
// file must pass (self-contained, a valid schema, a smoke test within a
// real-time budget) and the installed list that the catalogue and hosts read.
//
// Thread safety: the installed list sits behind one process-wide read-write
// lock. LoadPlugins is its only writer and holds the lock only to swap the
// list; reading, compiling and testing the files happen before, closing the
// replaced plug-ins' runtimes after. Records are never changed once made, so
// what a reader got stays valid after the lock is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dsp/catalog.h"

namespace marbulon::dsp::host {

class Module;
class Context;

struct Plugin {
  std::string Name;  // file name without its extension, lower case
  std::string File;  // as found on disk
  int64_t Size = 0;  // 0 when the file was not read
  std::vector<Kind> Kinds;  // empty when rejected
  std::string Error;        // empty when accepted
  std::shared_ptr<Module> mod;                          // null when rejected
  std::shared_ptr<const std::vector<uint8_t>> wasm;     // kept only when accepted
  bool accepted() const { return mod != nullptr; }
};

using PluginPtr = std::shared_ptr<const Plugin>;

// Limits every plug-in is held to.
inline constexpr int64_t kMaxPluginBytes = 8 * 1024 * 1024;
inline constexpr uint32_t kPluginPages = 1024;
inline constexpr size_t kMaxPluginKinds = 32;
inline constexpr size_t kMaxPluginParams = 48;
inline constexpr size_t kMaxPluginMeters = 8;
inline constexpr size_t kMaxKindName = 40;

// Loads every *.wasm file of the folder (extension case ignored; a missing
// folder is empty), installs the new list sorted by name, closes the
// replaced plug-ins and returns the new list. Only an unreadable folder
// fails ("plugins: ..."), leaving the installed list as it was.
Result<std::vector<PluginPtr>> LoadPlugins(const std::string& folder);

std::string PluginDir();
std::vector<PluginPtr> Plugins();
PluginPtr pluginByName(std::string_view name);
// The file's bytes for an accepted plug-in of exactly that name.
std::shared_ptr<const std::vector<uint8_t>> PluginWasm(std::string_view name);
// The kinds of every accepted plug-in, in list order.
std::vector<Kind> pluginKinds();

// The checks of one file; `now` is the clock the smoke test's budget reads
// (tests inject one). Always returns a record; a failure is its Error.
using Clock = std::function<std::chrono::steady_clock::time_point()>;
Plugin loadPlugin(const std::string& path, const Clock& now = {});
Result<std::vector<Kind>> checkPlugin(const Context& ctx, const std::shared_ptr<Module>& mod, const std::string& name,
                                      const Clock& now = {});
Status smokeTest(const Context& ctx, const std::shared_ptr<Module>& mod, const Kind& kind, const Clock& now = {});

// Tests only: installs a list as LoadPlugins would (closing the replaced
// one) without reading a folder.
void installPluginsForTest(std::vector<PluginPtr> list, std::string folder);

}  // namespace marbulon::dsp::host
