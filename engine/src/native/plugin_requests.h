// The plug-in requests of the page over the session thread's plug-in
// table (plugins/plugin_table.h). No VST3 bundle ever loads on this build,
// so the table of loaded plug-ins stays empty. Replies go out through the
// sender slot.
//
// Threads: the session's thread.
#pragma once

#include <string>

#include "engine/src/native/link.h"

namespace marbulon::engine::native {

void load_plugin(const std::string& id, const std::string& path, const std::string& plugin,
                 const std::string& state, CmdSender commands, double rate);
void open_editor(const std::string& id, const std::string& title);
// After the PluginRemove went out: releases the id's entry, if loaded.
void unload_plugin(const std::string& id);
// Releases what the previous session left loaded.
void release_plugins();

}  // namespace marbulon::engine::native
