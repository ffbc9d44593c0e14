// Serving a Server in a test: a fresh loopback port, each route's body
// limit, and the server told the address it listens on.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/server/listener.h"
#include "internal/server/server.h"

namespace marbulon::server::testing {

inline std::unique_ptr<Listener> ServeOnLoopback(const std::shared_ptr<Server>& srv, std::string& addr) {
  auto r = Listener::Listen("127.0.0.1:0");
  EXPECT_TRUE(r.has_value());
  std::unique_ptr<Listener> l = std::move(*r);
  addr = l->Addr();
  srv->SetListenAddr(addr);
  auto s = srv;
  l->Serve(srv->handler(), [s](std::string_view m, std::string_view p) { return s->bodyLimit(m, p); }, 4);
  return l;
}

}  // namespace marbulon::server::testing
