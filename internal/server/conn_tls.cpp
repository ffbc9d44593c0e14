// The connections over TLS. Their instantiations are split over three files
// that build in parallel: this one reads, answers and refuses requests,
// conn_tls_write.cpp writes replies, conn_tls_ws.cpp serves WebSockets.
// Each names what it leaves to the others as `extern template`.
#include <boost/beast/ssl.hpp>

#include "internal/server/conn.h"

namespace marbulon::server::transport {

using TLSStream = beast::ssl_stream<beast::tcp_stream>;
extern template void startWs(TLSStream&&, State*, std::shared_ptr<WSSession>, std::string);
extern template void HttpConn<TLSStream>::send(std::shared_ptr<Response>, bool, unsigned, bool);
template void HttpConn<TLSStream>::read();

void startTLS(State& st, tcp::socket sock) {
  auto c = std::make_shared<HttpConn<TLSStream>>(TLSStream(beast::tcp_stream(std::move(sock)), *st.tls), &st);
  c->Start([](TLSStream& s, auto done) { s.async_handshake(net::ssl::stream_base::server, std::move(done)); });
}

}  // namespace marbulon::server::transport
