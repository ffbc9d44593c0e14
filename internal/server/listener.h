// The HTTP/1.1 and WebSocket transport, plain or TLS (1.2 and newer). It
// reads a request's header within 10 s and sets no other time limit but
// 60 s for each piece of a body a route reads as it comes, reads
// at most the route's body limit, runs the handler, and turns an accepted
// WebSocket upgrade into a running WSSession (pings every 30 s with a 5 s
// pong deadline, a 5 s deadline per write, close 1008 on a data frame).
// Requests it cannot frame safely are refused and their connection closed
// before the handler sees them: 400 for malformed framing, an HTTP/1.1
// request without Host or another version than 1.0 and 1.1, 431 for a
// header block over 1 MiB, 501 for a transfer coding other than chunked.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/server/http.h"

namespace marbulon::server {

namespace transport {
struct State;
}

// The body limit of the route a request goes to, known from its header.
using BodyLimitFn = std::function<uint64_t(std::string_view method, std::string_view path)>;

class Listener {
 public:
  // Binds the TCP address ("127.0.0.1:8080", ":8080", "[::1]:0",
  // "localhost:0"); port 0 takes any free port.
  static base::Result<std::unique_ptr<Listener>> Listen(const std::string& addr);

  // The bound address, with the port actually chosen: "127.0.0.1:41234".
  std::string Addr() const;
  // Serve TLS with this PEM certificate chain and private key.
  base::Status UseTLS(const std::string& certPEM, const std::string& keyPEM);
  bool TLS() const;

  // Starts serving on `threads` worker threads and returns at once.
  void Serve(Handler handler, BodyLimitFn limit, int threads);

  // Destroying the listener ends everything at once: it stops accepting,
  // ends every connection, joins the worker threads and drops what is
  // still queued.
  ~Listener();

  // Stops accepting, closes idle connections and waits up to `timeout` for
  // running requests (WebSocket connections are not waited for). The
  // error "context deadline exceeded" when they did not all finish.
  base::Status Shutdown(std::chrono::milliseconds timeout);

  // The time allowed for reading a request's header (10 s; tests shorten it).
  void SetHeaderTimeout(std::chrono::milliseconds t);
  // The time allowed for one WebSocket write and for a pong (5 s; tests
  // lengthen it where a machine under load could be slower).
  void SetWriteTimeout(std::chrono::milliseconds t);
  // The longest wait for the next piece of a body a route reads as it
  // comes (60 s; tests shorten it).
  void SetBodyIdleTimeout(std::chrono::milliseconds t);

 private:
  explicit Listener(std::unique_ptr<transport::State> st);
  std::unique_ptr<transport::State> st_;
};

}  // namespace marbulon::server
