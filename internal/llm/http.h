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
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace marbulon::llm {

struct HTTPLimits {
  std::chrono::milliseconds Idle{120000};   // without a byte received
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
  std::string Body;  // the body, unless it went to a stream sink
  bool Truncated = false;  // MaxBytes reached: the body is cut there
};

// Sends the POST. With onData, the body of a 200 reply goes to it piece by
// piece as it arrives (a false return ends the call with an error); other
// statuses keep their body in the reply. Without onData every body is
// kept, up to MaxBytes (then Truncated is set and the call ends normally).
// Transport failures, time-outs, the size limit on a streamed body and a
// stop request come back as errors whose text names the cause.
base::Result<HTTPReply> Post(const HTTPRequest& req, const std::function<bool(std::string_view)>& onData = {});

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

 private:
  void line(std::string_view l, const std::function<void(SSEEvent&&)>& emit);
  std::string partial_;
  bool lastCR_ = false;
  bool hasData_ = false;
  SSEEvent cur_;
};

}  // namespace marbulon::llm
