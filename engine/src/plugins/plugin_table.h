// The page's hosted plug-ins on the session thread: the table of loaded
// bundles and loaded plug-ins, loading one (instantiate, saved state, the
// audio thread's own handle), the editor request, and the release that
// leaves the teardown to this thread once the audio side has let go.
//
// No bundle is ever put into `bundles` on this build, so every load is
// answered "VST3 hosting is macOS-only so far"; the rest runs once one is.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "engine/src/lib/plugins.h"
#include "engine/src/vst3host/instance.h"

namespace marbulon::engine {

inline constexpr const char* kVst3MacOnly = "VST3 hosting is macOS-only so far";

struct LoadedPlugin {
  std::string title;
  std::shared_ptr<std::atomic<bool>> alive;
  std::shared_ptr<vst3::Vst3Instance> instance;
};

// The audio side's handle on a loaded plug-in.
class HostedVst3 final : public HostedPlugin {
 public:
  HostedVst3(std::shared_ptr<vst3::Vst3Instance> instance, std::shared_ptr<std::atomic<bool>> alive)
      : instance_(std::move(instance)), alive_(std::move(alive)) {}
  // Lets go of the instance first and only then clears `alive`: the page's
  // thread, which waits for the flag, then holds the last share and tears
  // the plug-in down itself, never the audio thread.
  ~HostedVst3() override;
  // At most the first 256 note events are passed on.
  void process(float* left, float* right, uint32_t n, const NoteEvent* events, uint32_t count, bool playing,
               double tempo, double position, float bend) override;

 private:
  std::shared_ptr<vst3::Vst3Instance> instance_;
  std::shared_ptr<std::atomic<bool>> alive_;
};

// Bundle paths compare component by component.
struct PathLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return std::filesystem::path(a) < std::filesystem::path(b);
  }
};

struct PluginTable {
  std::map<std::string, std::shared_ptr<vst3::BundleModule>, PathLess> bundles;
  std::map<std::string, LoadedPlugin> loaded;
};

// The session thread's table, kept across connections.
PluginTable& plugin_table();

// How the requests reach the rest of the program.
struct PluginIo {
  // One reply: JSON text ended by "\n".
  std::function<void(std::string)> post;
  // Hands the audio thread its handle; false when the audio side has gone
  // (the handle is then dropped here).
  std::function<bool(std::string id, std::unique_ptr<HostedPlugin>)> add;
  std::chrono::milliseconds settle{100};  // after a command, before a release
  std::chrono::milliseconds wait{2000};   // the longest a release waits
};

void load_plugin(PluginTable& t, const PluginIo& io, const std::string& id, const std::string& path,
                 const std::string& plugin, const std::string& state, double rate);
void open_editor(PluginTable& t, const PluginIo& io, const std::string& id, const std::string& title);
// Waits (up to io.wait) for the audio side to let go, then drops the
// record's share; when the audio side still holds it, the share is given
// up without a teardown.
void release_plugin(LoadedPlugin rec, std::chrono::milliseconds wait);
// After the PluginRemove went out: the id's record, if any, settled and released.
void unload_plugin(PluginTable& t, const PluginIo& io, const std::string& id);
// At a connection's start, after the Reset went out: every record, one by one.
void release_all(PluginTable& t, const PluginIo& io);

}  // namespace marbulon::engine
