// The connections over TLS.
#include <boost/beast/ssl.hpp>

#include "internal/server/conn.h"

namespace marbulon::server::transport {

using TLSStream = beast::ssl_stream<beast::tcp_stream>;

void startTLS(State& st, tcp::socket sock) {
  auto c = std::make_shared<HttpConn<TLSStream>>(TLSStream(beast::tcp_stream(std::move(sock)), *st.tls), &st);
  c->Start([](TLSStream& s, auto done) { s.async_handshake(net::ssl::stream_base::server, std::move(done)); });
}

}  // namespace marbulon::server::transport
