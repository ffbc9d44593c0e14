// The connections over TLS: WebSockets (see conn_tls.cpp).
#include <boost/beast/ssl.hpp>

#include "internal/server/conn.h"

namespace marbulon::server::transport {

using TLSStream = beast::ssl_stream<beast::tcp_stream>;
template void startWs(TLSStream&&, State*, std::shared_ptr<WSSession>, std::string);

}  // namespace marbulon::server::transport
