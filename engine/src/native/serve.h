// serve: the engine of one browser client at a time. Start-up opens the
// default output device, starts the output stream that drives the engine
// core, binds the listen address only then (a client that connects finds
// audio running) and parks; the process ends by its lifeline, a kill or a
// crash, never by tearing down.
#pragma once

#include <cstdint>
#include <string>

#include "engine/src/io/audio.h"
#include "engine/src/native/cli.h"

namespace marbulon::engine::native {

struct ServeOptions {
  std::string addr = "127.0.0.1:47822";
  uint32_t buffer = 128;
  bool silent = false, test_input = false, test_midi = false, lifeline = false;
};

ServeOptions serve_options(const Words& words);
// "+"? digits, at most 4294967295; anything else is 128.
uint32_t parse_buffer(std::string_view text);

// Binds a TCP listener to the first address of `addr` (host:port) that
// binds; returns its socket.
base::Result<int> bind_listener(const std::string& addr);

base::Status serve_command(const Words& words);

}  // namespace marbulon::engine::native
