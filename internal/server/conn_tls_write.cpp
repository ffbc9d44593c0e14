// The connections over TLS: writing replies (see conn_tls.cpp).
#include <boost/beast/ssl.hpp>

#include "internal/server/conn.h"

namespace marbulon::server::transport {

using TLSStream = beast::ssl_stream<beast::tcp_stream>;
extern template void HttpConn<TLSStream>::read();
template void HttpConn<TLSStream>::send(std::shared_ptr<Response>, bool, unsigned, bool);

}  // namespace marbulon::server::transport
