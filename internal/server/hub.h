// The event hub of one workspace: a one-way fan-out of JSON messages to the
// project's WebSocket clients. Each client has a queue of at most 256
// encoded messages; a full queue loses the new message for that client only.
// broadcast never waits, because the engine's subscriber calls it under the
// engine's lock.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "internal/server/http.h"

namespace marbulon::server {

inline constexpr size_t kClientQueue = 256;

class hub : public std::enable_shared_from_this<hub> {
 public:
  // Queues the encoded message (one JSON object) for every client.
  void broadcast(std::shared_ptr<const std::string> msg);
  void broadcast(std::string msg) { broadcast(std::make_shared<const std::string>(std::move(msg))); }
  size_t count();
  // Clients that do not carry `tag` (an untagged client always counts):
  // whether anyone but the window asking still uses the workspace.
  size_t countOthers(std::string_view tag);
  // Ends every client with 1001 "workspace closed"; later calls do nothing.
  void closeAll();
  bool closed() const { return done_.load(); }

  // The session the transport runs for one accepted client; `tag` names
  // the page window it serves ("" when the client gave none).
  std::shared_ptr<WSSession> newSession(std::string tag = "");

 private:
  struct client {
    std::deque<std::shared_ptr<const std::string>> queue;
    std::function<void()> wake;
    std::string tag;
  };
  class session;

  std::mutex mu_;
  std::set<std::shared_ptr<client>> clients_;
  std::atomic<bool> done_{false};
  std::once_flag once_;
};

// The WebSocket origin rule: no Origin, an Origin whose host equals Host
// (letter case ignored), or one whose host:port matches "localhost:*" or
// "127.0.0.1:*".
bool originAllowed(std::string_view origin, std::string_view host);

// Whether a comma-separated header (over all its fields) holds the token,
// letter case ignored.
bool headerHasToken(const Headers& h, std::string_view name, std::string_view token);
// A Sec-WebSocket-Key must be 16 bytes in base64.
bool validWSKey(std::string_view key);
// The Sec-WebSocket-Accept value answering a key.
std::string wsAccept(std::string_view key);

}  // namespace marbulon::server
