// The server end of one WebSocket connection (RFC 6455), small and of our
// own so that a receive can wait a few milliseconds, keep a half-read
// frame and pick it up on the next pass.
//
// Threads: one thread (the session's) uses a connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace marbulon::engine::native {

struct WsLimits {
  uint64_t frame = uint64_t(1) << 30;    // payload bytes of one frame
  uint64_t message = uint64_t(1) << 30;  // bytes of one reassembled message
  size_t write_buffer = 128 * 1024;      // written out when it fills, or on flush
};

enum class Handshake { Ok, Failed, Forbidden };

// True for an Origin a page on this machine sends: http or https on a
// loopback host (127.0.0.0/8, localhost, [::1]).
bool loopback_origin(std::string_view origin);

// Sec-WebSocket-Accept for a key.
std::string accept_key(std::string_view key);

class WsConn {
 public:
  enum class Kind { None, Text, Binary, Close };
  struct Message {
    Kind kind = Kind::None;
    std::string data;
  };

  explicit WsConn(int fd, WsLimits limits = {}) : fd_(fd), limits_(limits) {}
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  // Reads the upgrade request within deadline_ms and answers it. Failed:
  // nothing was sent. Forbidden: a 403 went out (a page of another origin).
  Handshake handshake(int deadline_ms, std::string* refused_origin);

  // One message, or Kind::None when timeout_ms pass without new data (-1:
  // no limit) or wake_fd (when not -1) becomes readable first; a frame read
  // halfway stays for the next call. Pings are answered and pongs ignored
  // here; with a wake_fd, a pong queued ends the call. An error ends the
  // connection; `ended_cleanly` tells the end after a closing handshake
  // apart from a failure.
  base::Result<Message> receive(int timeout_ms, int wake_fd = -1);
  bool ended_cleanly() const { return ended_cleanly_; }

  base::Status write_text(std::string_view text);
  base::Status write_binary(const void* data, size_t bytes);
  base::Status flush();
  bool close_received() const { return close_received_; }

 private:
  base::Status write_frame(uint8_t opcode, const void* data, size_t bytes, bool control);
  base::Status write_out(bool all);
  // Parses what is buffered: a whole message into out (true), or false.
  base::Result<bool> parse(Message& out);

  int fd_;
  WsLimits limits_;
  std::string in_;
  size_t in_pos_ = 0;
  std::string out_;
  std::string partial_;  // fragments of a message being assembled
  uint8_t partial_op_ = 0;
  bool in_message_ = false;
  bool close_received_ = false;
  bool ended_cleanly_ = false;
};

}  // namespace marbulon::engine::native
