// What marbulon-engine's threads hand each other, and what the plug-in
// hosting code shares with the program around it:
//  - AudioCmd, the items of the command queue into the output callback;
//  - UiOut, the items of the event queue out to the connected page;
//  - the process-wide slot holding a sender of that event queue;
//  - ModuleInstance (plugins/module_host.h), one effect module compiled on
//    the session thread and owned by the module host on the audio thread.
//
// Every payload moves through a queue and belongs to the receiver.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/src/io/input_ring.h"
#include "engine/src/lib/attach.h"
#include "engine/src/lib/plugins.h"
#include "engine/src/native/queue.h"
#include "engine/src/plugins/module_host.h"
#include "internal/wasmrt/wasmrt.h"

namespace marbulon::engine::native {

namespace cmd {
struct Reset {};
// One engine message, its bytes as received, and its attachments.
struct Text {
  std::string text;
  Attachments attachments;
};
// New module instances and the "modules" message naming them.
struct Modules {
  std::vector<ModuleInstance> instances;
  std::string text;
};
// A capture buffer coming back from the session.
struct Recycle {
  std::vector<float> samples;
};
// Attaches a recorded input, or detaches it (reader empty).
struct Input {
  std::unique_ptr<io::InputReader> reader;
};
// One MIDI message stamped with the wall clock (seconds since 1970).
struct Midi {
  double wall = 0;
  uint8_t bytes[3] = {0, 0, 0};
};
// A hosted plug-in under its id (a device id, or "inst:" and a track id).
struct PluginAdd {
  std::string id;
  std::unique_ptr<HostedPlugin> plugin;
};
struct PluginRemove {
  std::string id;
};
}  // namespace cmd

using AudioCmd = std::variant<cmd::Reset, cmd::Text, cmd::Modules, cmd::Recycle, cmd::Input, cmd::Midi,
                              cmd::PluginAdd, cmd::PluginRemove>;

namespace ui {
// One or more JSON events, each ended by "\n".
struct Text {
  std::string text;
};
// A finished capture or bounce chunk: interleaved stereo, at least 2 × frames.
struct Capture {
  std::vector<float> samples;
  uint64_t frames = 0;
};
}  // namespace ui

using UiOut = std::variant<ui::Text, ui::Capture>;

using CmdSender = Sender<AudioCmd>;
using CmdReceiver = Receiver<AudioCmd>;
using UiSender = Sender<UiOut>;
using UiReceiver = Receiver<UiOut>;

// The process-wide sender slot. Start-up fills it once; any thread may copy
// the sender out (empty before start-up).
void set_ui_sender(UiSender s);
std::optional<UiSender> ui_sender();
// Queues one text (a JSON value and "\n") through the slot; dropped when
// the slot is empty, no page is reading, or the queue is gone.
void post_text_to_ui(std::string text);

}  // namespace marbulon::engine::native
