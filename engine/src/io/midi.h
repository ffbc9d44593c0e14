// MIDI input: a layer that lists inputs and opens them with a callback,
// and the watcher that keeps one connection per input name open.
//
// Threads: the watcher thread lists, opens and closes; each connection's
// callback runs on the MIDI layer's own thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace marbulon::engine::io {

// One complete message per call.
using MidiFn = std::function<void(const unsigned char* bytes, size_t n)>;

class MidiConnection {
 public:
  virtual ~MidiConnection() = default;  // dropping it closes the input
};

class MidiLayer {
 public:
  virtual ~MidiLayer() = default;
  // Input names by index; an input whose name cannot be read is left out.
  virtual std::vector<std::pair<uint32_t, std::string>> inputs() = 0;
  // Opens the input found again by name (and index), filtering timing
  // clock, time code and active sensing; system exclusive passes.
  virtual base::Result<std::unique_ptr<MidiConnection>> open(uint32_t index, const std::string& name, MidiFn fn) = 0;
};

// ALSA's sequencer when the machine has one, else JACK's MIDI ports, else
// a layer with no inputs.
std::unique_ptr<MidiLayer> system_midi();
// JACK's MIDI ports (the server's MIDI outputs) whatever else the machine
// has. A closed input's JACK client is kept for the next one, never closed
// while the layer lives.
std::unique_ptr<MidiLayer> jack_midi();

// The MIDI output ports of the JACK server (JACK_DEFAULT_SERVER's), full
// names in the server's order, read through a client that is opened on
// first use and never activated (so it takes no part in the server's
// cycles); empty while no server answers. One thread at a time.
class JackMidiPorts {
 public:
  explicit JackMidiPorts(std::string client_name) : name_(std::move(client_name)) {}
  ~JackMidiPorts();
  JackMidiPorts(const JackMidiPorts&) = delete;
  JackMidiPorts& operator=(const JackMidiPorts&) = delete;
  std::vector<std::string> outputs();

 private:
  void close();
  std::string name_;
  void* client_ = nullptr;  // jack_client_t
  std::atomic<bool> gone_{false};
};

}  // namespace marbulon::engine::io
