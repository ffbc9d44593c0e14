/*
 * Runs a small HTTP server on the loopback address that answers requests from a script, and builds
 * reply bodies in the Anthropic event-stream and OpenAI chat-completion forms. Push queues
 * replies; worker threads accept connections, and serveOne records a request, takes the next reply
 * and sends it with the scripted delays, pieces or stall. The mutex guards the script, the
 * recorded requests, the counters and the thread list. The condition variable announces both new
 * requests and the stop, so its waiters test their own condition.
 */
#include "internal/llm/fakemodel/fakemodel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "internal/base/json.h"

namespace marbulon::llm::fakemodel {

namespace json = base::json;

// The port is left at zero, so the system picks a free one and getsockname reads it back. Returns
// null when binding or listening fails; no thread has been started by then.
std::unique_ptr<Server> Server::Start() {
  std::unique_ptr<Server> s(new Server());
  s->listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(s->listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s->listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s->listen_, 64) != 0) return nullptr;
  socklen_t len = sizeof a;
  getsockname(s->listen_, reinterpret_cast<sockaddr*>(&a), &len);
  s->port_ = ntohs(a.sin_port);
  {
    // The new worker may itself append to conns_ as soon as it accepts, so even this first append
    // needs the lock.
    std::lock_guard l(s->mu_);
    s->conns_.emplace_back([p = s.get()] { p->worker(); });
  }
  return s;
}

// The order matters: stopping_ is set first so that woken threads see it, then scripted delays and
// accept are interrupted, then the threads are joined. The listening socket is closed last, when
// no thread can still be using its descriptor.
Server::~Server() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Wakes every thread waiting in accept.
  shutdown(listen_, SHUT_RDWR);
  // The threads are joined outside the lock because they need it to finish. The list is complete
  // here: workers add to it only under the lock while stopping_ is false.
  std::vector<std::thread> conns;
  {
    std::lock_guard l(mu_);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  close(listen_);
}

std::string Server::Addr() const { return "127.0.0.1:" + std::to_string(port_); }
std::string Server::BaseURL() const { return "http://" + Addr(); }

// Replies are used up in order, one per request, whichever connection the request comes on.
void Server::Push(Reply r) {
  std::lock_guard l(mu_);
  script_.push_back(std::move(r));
}

// Counts accepted connections, not requests, so a test can tell whether a client reused a kept
// connection.
int Server::Connections() {
  std::lock_guard l(mu_);
  return connections_;
}

// Returns a copy, since serving threads go on appending and stamping entries. An Answered time set
// later doesn't show in it.
std::vector<Request> Server::Requests() {
  std::lock_guard l(mu_);
  return got_;
}

// True once n requests have been recorded, which happens before their replies go out; false when
// the time runs out first.
bool Server::WaitRequests(size_t n, std::chrono::milliseconds within) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, within, [&] { return got_.size() >= n; });
}

// Each connection is taken by a thread already waiting in accept, one
// spare always there, so that a reply's timing includes neither starting a
// thread nor handing the connection from one to another.
void Server::worker() {
  // A scripted delay ends when it is due, not up to the kernel's default
  // slack of 50 µs later.
  prctl(PR_SET_TIMERSLACK, 1UL);
  for (;;) {
    {
      std::lock_guard l(mu_);
      if (stopping_) return;
      ++spare_;
    }
    int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    {
      std::lock_guard l(mu_);
      --spare_;
      if (stopping_) {
        if (fd >= 0) close(fd);
        return;
      }
      // spare_ counts the threads in or about to enter accept. When the last one takes a
      // connection, the count drops from 1 to 0 and a successor is started before serving begins.
      // Workers return to accept afterwards, so a later connection may find a spare and start
      // none.
      if (fd >= 0 && spare_ == 0) conns_.emplace_back([this] { worker(); });
    }
    if (fd < 0) continue;
    {
      std::lock_guard l(mu_);
      ++connections_;
    }
    // Each write goes out at once, as a service streaming events sends it.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    serve(fd);
  }
}

namespace {
// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that hung up
// into a false result instead of a signal that would end the process.
bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

void Server::serve(int fd) {
  // Kept across requests: bytes read beyond one request are the start of the next.
  std::string buf;
  bool kept = false;
  while (serveOne(fd, buf, kept)) kept = true;
  shutdown(fd, SHUT_WR);
  close(fd);
}

// Handles one request and returns true only if the connection can carry another. A false result
// makes serve close it.
bool Server::serveOne(int fd, std::string& buf, bool kept) {
  char tmp[65536];
  auto readMore = [&](int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    ssize_t n = read(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  };
  // A kept connection waits for its next request until the client hangs
  // up, ten seconds pass or the server stops.
  size_t end;
  // A kept connection is polled in slices of 50 ms so that a stop is noticed soon; waited adds up
  // the slices. The first request instead waits up to ten seconds for each read.
  for (int waited = 0; (end = buf.find("\r\n\r\n")) == std::string::npos; waited += 50) {
    if (!kept) {
      if (!readMore(10000)) return false;
      continue;
    }
    {
      std::lock_guard l(mu_);
      if (stopping_ || waited >= 10000) return false;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) > 0 && !readMore(0)) return false;
  }
  Request req;
  std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);
  size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  // For "POST /v1/messages HTTP/1.1" the spaces are at 4 and 17, so the path is the 17 - 4 - 1 =
  // 12 characters from 5.
  size_t sp1 = first.find(' '), sp2 = first.find(' ', sp1 + 1);
  req.Method = first.substr(0, sp1);
  req.Path = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string headerLines = lineEnd == std::string::npos ? "" : head.substr(lineEnd + 2);
  size_t at = 0;
  while (at < headerLines.size()) {
    size_t e = headerLines.find("\r\n", at);
    // The head was cut before the blank line, so the last header has no line end of its own and
    // runs to the end of the string.
    if (e == std::string::npos) e = headerLines.size();
    std::string l = headerLines.substr(at, e - at);
    at = e + 2;
    size_t colon = l.find(':');
    if (colon == std::string::npos) continue;
    std::string v = l.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    // Names are stored in lower case because HTTP ignores their case; lookups must use that form.
    // A repeated header keeps its last value.
    req.Header[lower(l.substr(0, colon))] = v;
  }
  size_t want = 0;
  if (auto it = req.Header.find("content-length"); it != req.Header.end()) want = std::stoul(it->second);
  // If the client stops sending early, the request is still recorded, with the part of the body
  // that came.
  while (buf.size() < want)
    if (!readMore(10000)) break;
  req.Body = buf.substr(0, want);
  buf.erase(0, want);
  req.Received = std::chrono::steady_clock::now();
  Reply r;
  size_t index;
  {
    std::lock_guard l(mu_);
    // Other connections may append while this reply is sent, which can move the vector's elements,
    // so the entry is found again by index. Taking the reply under the same lock pairs the nth
    // recorded request with the nth scripted reply.
    index = got_.size();
    got_.push_back(req);
    if (script_.empty()) {
      r = Status(500, R"({"type":"error","error":{"type":"api_error","message":"no scripted reply"}})");
    } else {
      r = std::move(script_.front());
      script_.pop_front();
    }
  }
  cv_.notify_all();
  // Sleeps for the given time but returns true at once when the server stops, so a long scripted
  // delay doesn't hold up the destructor.
  auto stopped = [&](std::chrono::milliseconds d) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, d, [&] { return stopping_; });
  };
  if (r.Delay.count() > 0 && stopped(r.Delay)) return false;
  if (r.EchoHeaders) r.Body = headerLines;
  // Reuse needs a length the client can rely on. A stalled reply, or one with a declared length
  // that may differ from the body, therefore ends with the connection.
  const bool keep = r.KeepAlive && !r.Stall && r.DeclaredLength < 0;
  std::string out = "HTTP/1.1 " + std::to_string(r.Status) + " Scripted\r\nContent-Type: " + r.ContentType + "\r\n";
  if (keep)
    out += "Content-Length: " + std::to_string(r.Body.size()) + "\r\n";
  else
    out += "Connection: close\r\n";
  if (r.DeclaredLength >= 0) out += "Content-Length: " + std::to_string(r.DeclaredLength) + "\r\n";
  out += "\r\n";
  std::string_view body = r.Body;
  // Zero sends the body in one piece. With 10 bytes and a chunk of 4, the head goes out with 4
  // bytes, then 4 and 2 follow, with ChunkDelay between the pieces but not after the last.
  size_t chunk = r.Chunk == 0 ? body.size() : r.Chunk;
  // The head goes out with the first piece of the body.
  const size_t lead = std::min(chunk, body.size());
  out.append(body.substr(0, lead));
  body.remove_prefix(lead);
  {
    std::lock_guard l(mu_);
    // Stamped before sending, so that the time is never later than the client's receipt of the
    // first byte.
    got_[index].Answered = std::chrono::steady_clock::now();
  }
  bool ok = sendAll(fd, out);
  if (ok && !body.empty() && r.ChunkDelay.count() > 0 && stopped(r.ChunkDelay)) ok = false;
  while (ok && !body.empty()) {
    size_t n = std::min(chunk, body.size());
    ok = sendAll(fd, body.substr(0, n));
    body.remove_prefix(n);
    if (!body.empty() && r.ChunkDelay.count() > 0 && stopped(r.ChunkDelay)) ok = false;
  }
  // The body has gone out but the connection stays open and silent, as a stream that never ends.
  // Input is read and dropped only to notice a hang-up.
  if (ok && r.Stall) {
    // Until the client hangs up or the server stops.
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      int n = poll(&p, 1, 50);
      if (n > 0) {
        ssize_t got = read(fd, tmp, sizeof tmp);
        if (got <= 0) break;
      }
      std::lock_guard l(mu_);
      if (stopping_) break;
    }
  }
  return ok && keep;
}

namespace {
std::string quoted(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}
}  // namespace

// Writes the turn as a full event stream: start, ping, an optional text block, one block per tool
// call, then the stop reason with the output token count. Each entry of Text becomes its own
// delta, so a test decides where the text is split.
std::string AnthropicEvents(const Turn& t) {
  std::string out;
  auto ev = [&](std::string_view name, const std::string& data) {
    out += "event: ";
    out += name;
    out += "\ndata: ";
    out += data;
    out += "\n\n";
  };
  ev("message_start", R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":)" +
                          quoted(t.Model) + R"(,"content":[],"stop_reason":null,"usage":{"input_tokens":)" +
                          std::to_string(t.Use.Input) + R"(,"cache_read_input_tokens":)" + std::to_string(t.Use.CacheRead) +
                          R"(,"cache_creation_input_tokens":)" + std::to_string(t.Use.CacheWrite) +
                          R"(,"output_tokens":1}}})");
  out += "event: ping\ndata: {\"type\":\"ping\"}\n\n";
  int idx = 0;
  if (!t.Text.empty()) {
    ev("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
    for (const auto& piece : t.Text)
      ev("content_block_delta",
         R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" + quoted(piece) + "}}");
    ev("content_block_stop", R"({"type":"content_block_stop","index":0})");
    idx = 1;
  }
  for (const auto& c : t.Calls) {
    // Block indexes must run on without gaps: the first call gets 1 after a text block and 0
    // without one.
    std::string i = std::to_string(idx++);
    ev("content_block_start", R"({"type":"content_block_start","index":)" + i +
                                  R"(,"content_block":{"type":"tool_use","id":)" + quoted(c.ID) + R"(,"name":)" +
                                  quoted(c.Name) + R"(,"input":{}}})");
    // Arguments are cut every 7 bytes, so the client has to join the pieces before parsing: 16
    // bytes arrive as 7, 7 and 2. Empty input sends no delta.
    for (size_t at = 0; at < c.Input.size(); at += 7)
      ev("content_block_delta", R"({"type":"content_block_delta","index":)" + i +
                                    R"(,"delta":{"type":"input_json_delta","partial_json":)" +
                                    quoted(c.Input.substr(at, 7)) + "}}");
    ev("content_block_stop", R"({"type":"content_block_stop","index":)" + i + "}");
  }
  // An explicit stop reason wins; otherwise it follows from whether there are calls.
  std::string stop = t.StopReason.empty() ? (t.Calls.empty() ? "end_turn" : "tool_use") : t.StopReason;
  ev("message_delta", R"({"type":"message_delta","delta":{"stop_reason":)" + quoted(stop) +
                          R"(,"stop_sequence":null},"usage":{"output_tokens":)" + std::to_string(t.Use.Output) + "}}");
  ev("message_stop", R"({"type":"message_stop"})");
  return out;
}

Reply Anthropic(const Turn& t) {
  Reply r;
  r.Body = AnthropicEvents(t);
  return r;
}

// Gives the whole reply as one JSON object, with the text pieces joined. Arguments are a string
// holding JSON, so they are quoted once more: {"a":1} goes out as "{\"a\":1}".
std::string OpenAIBody(const Turn& t) {
  std::string text;
  for (const auto& p : t.Text) text += p;
  std::string calls;
  for (const auto& c : t.Calls) {
    if (!calls.empty()) calls += ",";
    calls += R"({"id":)" + quoted(c.ID) + R"(,"type":"function","function":{"name":)" + quoted(c.Name) +
             R"(,"arguments":)" + quoted(c.Input) + "}}";
  }
  std::string finish = t.StopReason.empty() ? (t.Calls.empty() ? "stop" : "tool_calls") : t.StopReason;
  // A name starting with "claude" is replaced, so the same Turn can feed both reply forms.
  std::string model = t.Model.starts_with("claude") ? "qwen3:8b" : t.Model;
  return R"({"id":"chatcmpl-1","object":"chat.completion","model":)" + quoted(model) +
         R"(,"choices":[{"index":0,"message":{"role":"assistant","content":)" + quoted(text) +
         (calls.empty() ? "" : R"(,"tool_calls":[)" + calls + "]") + R"(},"finish_reason":)" + quoted(finish) +
         R"(}],"usage":{"prompt_tokens":)" + std::to_string(t.Use.Input) + R"(,"completion_tokens":)" +
         std::to_string(t.Use.Output) + "}}";
}

Reply OpenAI(const Turn& t) {
  Reply r;
  r.ContentType = "application/json";
  r.Body = OpenAIBody(t);
  return r;
}

// Also supplies the error that serveOne sends when the script is empty.
Reply Status(int status, std::string body, std::string contentType) {
  Reply r;
  r.Status = status;
  r.ContentType = std::move(contentType);
  r.Body = std::move(body);
  return r;
}

}  // namespace marbulon::llm::fakemodel
