// MIDI input in serve: every input of the system at once. The watcher
// opens inputs that appear, closes those that vanish and tells the page;
// each message becomes an AudioCmd Midi item.
#pragma once

#include <map>
#include <memory>

#include "engine/src/io/midi.h"
#include "engine/src/native/link.h"
#include "engine/src/native/session.h"

namespace marbulon::engine::native {

// A connection's callback: stamps, reduces to three bytes, queues.
struct MidiCallbackState {
  CmdSender commands;
  uint8_t running = 0;
};
void on_midi(MidiCallbackState& s, const unsigned char* b, size_t n);

class MidiWatcher {
 public:
  MidiWatcher(io::MidiLayer& layer, UiSender ui, CmdSender commands, std::shared_ptr<MidiNames> names)
      : layer_(layer), ui_(std::move(ui)), commands_(std::move(commands)), names_(std::move(names)) {}
  // One listing pass; queues midiDevices when the set changed.
  void pass();
  // Forever: a pass at once, then every 1.5 s.
  [[noreturn]] void run();

 private:
  io::MidiLayer& layer_;
  UiSender ui_;
  CmdSender commands_;
  std::shared_ptr<MidiNames> names_;
  std::map<std::string, std::unique_ptr<io::MidiConnection>> open_;
};

}  // namespace marbulon::engine::native
