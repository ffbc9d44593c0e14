// A scripted model service for tests, on 127.0.0.1 at a port of its own. It
// answers POST /v1/messages and POST .../chat/completions alike with the
// next scripted reply (streamed events or one JSON body, any status), cut
// into chunks at any byte, dripped slowly, stalled or dropped on request,
// and records every request it got. Plain sockets, so a test needs nothing
// but this header.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/llm/llm.h"

namespace marbulon::llm::fakemodel {

struct Reply {
  int Status = 200;
  std::string ContentType = "text/event-stream";
  std::string Body;
  size_t Chunk = 0;                         // bytes per write; 0: all at once
  std::chrono::milliseconds ChunkDelay{0};  // pause between writes
  std::chrono::milliseconds Delay{0};       // before the status line
  bool Stall = false;          // after the body, hold the connection open until the client goes
  int64_t DeclaredLength = -1;  // a Content-Length to announce; -1: none, the body ends at close
  bool EchoHeaders = false;    // the body is the request's header lines
  // The body's length is announced and the connection stays open for the
  // next request, as a real service keeps it (not with Stall or
  // DeclaredLength).
  bool KeepAlive = false;
};

struct Request {
  std::string Method, Path;
  std::map<std::string, std::string> Header;  // lower-case names
  std::string Body;
  // When the request had come in whole, and when the reply's first bytes
  // went out: what the service itself took, Delay included.
  std::chrono::steady_clock::time_point Received, Answered;
};

class Server {
 public:
  static std::unique_ptr<Server> Start();
  ~Server();

  std::string Addr() const;     // "127.0.0.1:PORT"
  std::string BaseURL() const;  // "http://127.0.0.1:PORT"
  void Push(Reply r);
  std::vector<Request> Requests();
  int Connections();  // accepted so far
  // Waits until n requests came in (or the time is up).
  bool WaitRequests(size_t n, std::chrono::milliseconds within);

 private:
  Server() = default;
  void worker();
  void serve(int fd);
  // One request and its reply; true when the connection stays open.
  bool serveOne(int fd, std::string& buf, bool kept);

  int listen_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<Reply> script_;
  std::vector<Request> got_;
  int spare_ = 0;  // threads waiting in accept
  int connections_ = 0;
  std::vector<std::thread> conns_;
};

// One scripted model turn.
struct Call {
  std::string ID, Name, Input;  // Input: the raw JSON arguments
};
struct Turn {
  std::string Model = "claude-sonnet-5-5";
  std::vector<std::string> Text;  // text pieces, in order
  std::vector<Call> Calls;
  std::string StopReason;  // empty: "tool_use" with calls, else "end_turn"
  Usage Use{10, 0, 0, 5};
};

// The Messages API's event stream for a turn: message_start, a text block
// with one delta per piece, one tool_use block per call (its input in
// pieces of at most 7 bytes), message_delta, message_stop.
std::string AnthropicEvents(const Turn& t);
Reply Anthropic(const Turn& t);
// One chat-completions reply body.
std::string OpenAIBody(const Turn& t);
Reply OpenAI(const Turn& t);
Reply Status(int status, std::string body, std::string contentType = "application/json");

}  // namespace marbulon::llm::fakemodel
