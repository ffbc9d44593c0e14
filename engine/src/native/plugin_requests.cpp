/*
 * Binds the page's plug-in requests to the shared table functions, passing each the same table and
 * a newly built set of callbacks.
 */
#include "engine/src/native/plugin_requests.h"

#include "engine/src/plugins/plugin_table.h"

namespace marbulon::engine::native {

namespace {
PluginIo io_with(CmdSender commands) {
  PluginIo io;
  io.post = [](std::string text) { post_text_to_ui(std::move(text)); };
  // A command the closed queue hands back is dropped here, with its handle.
  io.add = [commands](std::string id, std::unique_ptr<HostedPlugin> p) {
    // The captured sender shares ownership of the queue, so it outlives this callback; false means
    // the command was not queued.
    return commands.send(AudioCmd{cmd::PluginAdd{std::move(id), std::move(p)}});
  };
  return io;
}
}  // namespace

void load_plugin(const std::string& id, const std::string& path, const std::string& plugin,
                 const std::string& state, CmdSender commands, double rate) {
  engine::load_plugin(plugin_table(), io_with(std::move(commands)), id, path, plugin, state, rate);
}

void open_editor(const std::string& id, const std::string& title) {
  // The empty sender has no queue, so add would return false here, while post still works.
  engine::open_editor(plugin_table(), io_with({}), id, title);
}

void unload_plugin(const std::string& id) { engine::unload_plugin(plugin_table(), io_with({}), id); }

void release_plugins() { release_all(plugin_table(), io_with({})); }

}  // namespace marbulon::engine::native
