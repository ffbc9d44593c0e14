// The HTTP types the routes see. They hold no transport types, so the route
// code and its tests compile without the (slow) network library headers;
// listener.cpp is the one place that turns sockets into these.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/process.h"

namespace marbulon::server {

// Header fields in arrival order; names compare ignoring ASCII case.
class Headers {
 public:
  // The first value of the field, "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // the target before "?", percent-decoded
  std::string rawQuery;
  unsigned version = 11;  // 10: HTTP/1.0, 11: HTTP/1.1
  Headers header;
  std::string body;
  // The body was longer than the route's limit; `body` holds nothing of it.
  bool bodyTooLarge = false;
  // Routes that stream their body (a limit marked kStreamed) get an empty
  // `body` and read it here, piece by piece, after the header has been
  // routed: Data puts the next piece into `chunk` (replacing what it held),
  // End follows the last piece, TooLarge means the body passed the route's
  // limit and Failed that the client went away or broke the framing. The
  // connection is closed after the reply unless the body was read to End.
  enum class BodyRead { Data, End, TooLarge, Failed };
  std::function<BodyRead(std::string& chunk)> readBody;
  // Set by the router: the values of the pattern's {name} segments.
  std::vector<std::pair<std::string, std::string>> params;

  // The first value of a query parameter ("" when absent), decoded.
  std::string Query(std::string_view name) const;
  // Every value of a query name, in order.
  std::vector<std::string> QueryAll(std::string_view name) const;
  // The value of a cookie, "" when absent.
  std::string Cookie(std::string_view name) const;
  std::string_view PathValue(std::string_view name) const;
};

// One WebSocket client as the application sees it once the handshake is
// done. The transport calls these from the connection's own strand.
class WSSession {
 public:
  virtual ~WSSession() = default;
  // Called once after the handshake with a function that makes the
  // transport call Next soon; it may be called from any thread and never
  // blocks.
  virtual void Start(std::function<void()> wake) = 0;
  // The next message to send as one text frame (null when none is
  // waiting). Sets `closing` when the connection is to be closed with 1001.
  virtual std::shared_ptr<const std::string> Next(bool& closing) = 0;
  // Called once when the connection has ended, from either side.
  virtual void End() = 0;
};

// A body read from an open file while it is sent, so large files never sit
// in memory. The transport owns the descriptor once it is set.
struct FileBody {
  int fd = -1;
  uint64_t offset = 0;
  uint64_t length = 0;
  FileBody() = default;
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  ~FileBody();
};

struct Response {
  int status = 200;
  Headers header;
  std::string body;
  // A body shared with a cache; when set it is sent instead of `body`.
  std::shared_ptr<const std::string> shared;
  // Set by a handler that accepts a WebSocket upgrade: the transport
  // completes the handshake and then runs this session.
  std::shared_ptr<WSSession> ws;
  // When set, the body is these bytes of a file instead of `body`.
  std::shared_ptr<FileBody> file;

  // Set by a handler whose work takes long (an export): the transport runs
  // it on a thread of its own instead of an I/O thread, fires the cancel
  // when the client goes away meanwhile, then sends the response as the
  // work left it.
  std::function<void(const base::Cancel& cancel, Response& res)> later;
  std::string_view Body() const { return shared ? std::string_view(*shared) : std::string_view(body); }
};

using Handler = std::function<void(Request&, Response&)>;

// Percent-decoding of a path or query component ("+" is a blank only in
// queries). False when an escape is malformed.
bool Unescape(std::string_view in, bool query, std::string& out);

// Constant-time comparison; unequal lengths fail.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace marbulon::server
