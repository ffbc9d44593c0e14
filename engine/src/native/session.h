// One UI session: the page's WebSocket on the listener thread. It greets
// the page, then runs passes of receive (until a message arrives or an
// item is queued for the page; 4 ms at most on a queue without a
// doorbell), drain the event queue, flush, until the page closes or an
// error ends it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/io/audio.h"
#include "engine/src/io/input.h"
#include "engine/src/native/link.h"
#include "internal/wasmrt/wasmrt.h"

namespace marbulon::engine::native {

// The names of the open MIDI inputs, sorted; the MIDI watcher writes them.
struct MidiNames {
  std::mutex mu;
  std::vector<std::string> names;
  std::vector<std::string> copy() {
    std::lock_guard<std::mutex> lock(mu);
    return names;
  }
};

struct SessionCtx {
  CmdSender commands;
  std::unique_ptr<io::InputHandle> audio_input;
  std::vector<std::string> module_names;
  std::shared_ptr<wasmrt::Runtime> wasm;
  std::shared_ptr<MidiNames> midi_names;
  double sample_rate = 48000;
  double output_latency = 0;
  uint32_t buffer_frames = 128;
  bool test_input = false;
  bool test_midi = false;
  io::AudioLayer* audio = nullptr;  // for opening inputs and listing them
};

// The shared receiving end of the event queue; a session holds the lock
// for its whole life, and empties the queue when it ends, so a page that
// left holds nothing.
struct EventReceiver {
  std::mutex mu;
  UiReceiver rx;
};

// Items waiting for the page, at most. A page that stops reading blocks the
// session's write until the socket's send time-out drops it; meanwhile the
// queue fills to this and producers are refused (the output callback holds
// its group back, a bounce held back too long is cancelled), so memory stays
// bounded: a bounce chunk is 64 KiB, so this is at most some 64 MiB of audio.
inline constexpr size_t kUiQueueLimit = 1024;

// The program's UI event queue: detached (nobody reads until a session
// attaches), bounded by kUiQueueLimit, with a doorbell for the session.
std::pair<UiSender, UiReceiver> make_ui_queue();

inline constexpr int kHandshakeMs = 5000;
inline constexpr int kReceiveMs = 4;
// All attachments waiting for one text message together.
inline constexpr uint64_t kPendingLimit = uint64_t(2) << 30;

// Runs one session on an accepted socket; closes it. A failed handshake is
// a silent success.
base::Status serve_ui(int fd, SessionCtx& ctx, EventReceiver& events);

// "addr:port", IPv6 in brackets with "%scope" when it has one.
std::string peer_text(int fd);

// JSON helpers for the fixed-format replies.
std::string json_float(double v);  // 48000.0; null when not finite
std::string json_string(std::string_view s);

}  // namespace marbulon::engine::native
