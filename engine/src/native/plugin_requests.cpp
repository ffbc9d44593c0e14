#include "engine/src/native/plugin_requests.h"

#include "engine/src/native/cli.h"
#include "engine/src/native/session.h"

namespace marbulon::engine::native {

namespace {
void post_error(const std::string& id, const char* error) {
  post_text_to_ui("{\"error\":" + json_string(error) + ",\"id\":" + json_string(id) + ",\"type\":\"pluginError\"}\n");
}
}  // namespace

void load_plugin(const std::string& id, const std::string&, const std::string&, const std::string&, CmdSender,
                 double) {
  post_error(id, kMacOnly);
}

void open_editor(const std::string& id, const std::string&) { post_error(id, "that plugin isn't loaded"); }

void unload_plugin(const std::string&) {}

void release_plugins() {}

}  // namespace marbulon::engine::native
