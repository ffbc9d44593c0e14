// The connections over plain TCP.
#include "internal/server/conn.h"

namespace marbulon::server::transport {

void startPlain(State& st, tcp::socket sock) {
  auto c = std::make_shared<HttpConn<beast::tcp_stream>>(beast::tcp_stream(std::move(sock)), &st);
  c->Start([](beast::tcp_stream&, auto done) { done(beast::error_code{}); });
}

}  // namespace marbulon::server::transport
