// The HTTP/1.1 and WebSocket transport, plain or TLS (1.2 and newer). It
// reads a request's header within 10 s and sets no other time limit, reads
// at most the route's body limit, runs the handler, and turns an accepted
// WebSocket upgrade into a running WSSession (pings every 30 s with a 5 s
// pong deadline, a 5 s deadline per write, close 1008 on a data frame).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/server/http.h"

namespace marbulon::server {

// The body limit of the route a request goes to, known from its header.
using BodyLimitFn = std::function<uint64_t(std::string_view method, std::string_view path)>;

class Listener {
 public:
  // Binds the TCP address ("127.0.0.1:8080", ":8080", "[::1]:0",
  // "localhost:0"); port 0 takes any free port.
  static base::Result<std::unique_ptr<Listener>> Listen(const std::string& addr);
  ~Listener();

  // The bound address, with the port actually chosen: "127.0.0.1:41234".
  std::string Addr() const;
  // Serve TLS with this PEM certificate chain and private key.
  base::Status UseTLS(const std::string& certPEM, const std::string& keyPEM);
  bool TLS() const;

  // Starts serving on `threads` worker threads and returns at once.
  void Serve(Handler handler, BodyLimitFn limit, int threads);

  // Stops accepting, closes idle connections and waits up to `timeout` for
  // running requests (WebSocket connections are not waited for). The
  // error "context deadline exceeded" when they did not all finish.
  base::Status Shutdown(std::chrono::milliseconds timeout);

  // The time allowed for reading a request's header (10 s; tests shorten it).
  void SetHeaderTimeout(std::chrono::milliseconds t);

  struct Impl;

 private:
  explicit Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace marbulon::server
