// The one HTTP client of the providers (libcurl) and the reader of
// server-sent events. A call ends on its own after a time without a byte,
// after an overall time or past a size, so a stalled service can never keep
// a turn waiting for good. Redirects are never followed and certificates
// are always checked: a key must not travel anywhere but to the host it
// was meant for.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace marbulon::llm {

struct HTTPLimits {
  std::chrono::milliseconds Idle{120000};   // waiting for the service without a byte received
  std::chrono::milliseconds Total{600000};  // the whole call
  uint64_t MaxBytes = 16u << 20;            // of the reply body
};

struct HTTPRequest {
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;  // sent with POST
  HTTPLimits Limits;
  std::stop_token Cancel;
};

struct HTTPReply {
  long Status = 0;
  std::string Body;  // the body, unless it was streamed to the reader
  bool Truncated = false;  // MaxBytes reached: the body is cut there
};

// One POST driven from the caller's thread: nothing is read from the
// service between two calls of Pump, so a reader that has no room for more
// just stops calling and the bytes wait in the socket. No thread is
// started and none is woken; a stop request on Cancel wakes a Pump that
// waits for the service.
//
// Streamed, the body of a 200 reply goes to the reader of Pump; other
// statuses, and every body when not streamed, are kept in the reply up to
// MaxBytes (then Truncated is set and the call ends normally).
class Transfer {
 public:
  Transfer(HTTPRequest req, bool streamed);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Offers body bytes to `take`, which returns how many of them it used;
  // the ones it leaves are offered first at the next call. Waits for the
  // service only when none are left over, and returns once bytes have been
  // offered (one or more pieces) or the call has ended.
  void Pump(const std::function<size_t(std::string_view)>& take);
  // The call is over and every byte of the body has been taken.
  bool Ended() const;
  // How the call ended, once Ended: the reply, or an error whose text names
  // the cause (transport failures, time-outs, the size limit on a streamed
  // body, a stop request).
  base::Result<HTTPReply> Outcome();

  struct state;

 private:
  std::unique_ptr<state> st_;
};

// Sends the POST and keeps every body, up to MaxBytes.
base::Result<HTTPReply> Post(const HTTPRequest& req);

// One server-sent event.
struct SSEEvent {
  std::string Event;  // the "event:" field, empty when none was given
  std::string Data;   // the "data:" lines joined with line feeds
};

// Splits a byte stream into events however it is cut: lines end in LF, CR
// or CRLF, one blank after the colon is dropped, comments and unknown
// fields are skipped, an event is dispatched at a blank line.
class SSEReader {
 public:
  void Feed(std::string_view bytes, const std::function<void(SSEEvent&&)>& emit);
  // The same, but it stops after an event for which emit returns false and
  // returns how many bytes it read up to there (all of them otherwise); the
  // rest is to be fed again.
  size_t FeedSome(std::string_view bytes, const std::function<bool(SSEEvent&&)>& emit);

 private:
  bool line(std::string_view l, const std::function<bool(SSEEvent&&)>& emit);
  std::string partial_;
  bool lastCR_ = false;
  bool hasData_ = false;
  SSEEvent cur_;
};

}  // namespace marbulon::llm
