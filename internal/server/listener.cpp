// The only translation unit that includes the network library: Beast and
// Asio are slow to compile, so everything else talks to them through
// http.h and listener.h.
#include "internal/server/listener.h"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace marbulon::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Closes the connection if it is waiting for a request.
  virtual void CloseIfIdle() = 0;
};

struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<ssl::context> tls;
  Handler handler;
  BodyLimitFn limit;
  std::vector<std::thread> threads;
  std::chrono::milliseconds headerTimeout{10000};

  std::mutex mu;
  std::condition_variable cv;
  int active = 0;  // requests between their header and their written reply
  bool shutting = false;
  std::map<SessionBase*, std::weak_ptr<SessionBase>> sessions;

  void accept();
  void begin() {
    std::lock_guard l(mu);
    ++active;
  }
  void finish() {
    std::lock_guard l(mu);
    if (--active == 0) cv.notify_all();
  }
  bool shuttingDown() {
    std::lock_guard l(mu);
    return shutting;
  }
};

namespace {

Request toRequest(http::request<http::string_body>&& r) {
  Request req;
  req.method = std::string(r.method_string());
  req.target = std::string(r.target());
  std::string_view t = req.target;
  size_t q = t.find('?');
  std::string_view rawPath = t.substr(0, q);
  if (q != std::string_view::npos) req.rawQuery = std::string(t.substr(q + 1));
  if (!Unescape(rawPath, false, req.path)) req.path = std::string(rawPath);
  for (const auto& f : r) req.header.Add(std::string(f.name_string()), std::string(f.value()));
  req.body = std::move(r.body());
  return req;
}

// ---------------------------------------------------------------------------
// WebSocket connections

template <class Stream>
class WsConn : public std::enable_shared_from_this<WsConn<Stream>> {
 public:
  WsConn(Stream&& s, std::shared_ptr<WSSession> app)
      : ws_(std::move(s)), app_(std::move(app)), ping_(ws_.get_executor()), pong_(ws_.get_executor()),
        writeTimer_(ws_.get_executor()) {}

  void Run(http::request<http::string_body> req) {
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout{30s, websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "marbulon"); }));
    ws_.read_message_max(1 << 20);
    // One message, one text frame.
    ws_.auto_fragment(false);
    auto self = this->shared_from_this();
    ws_.control_callback([w = std::weak_ptr<WsConn>(self)](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      if (auto s = w.lock()) {
        s->awaitingPong_ = false;
        s->pong_.cancel();
      }
    });
    ws_.async_accept(req, [self](beast::error_code ec) { self->onAccept(ec); });
  }

 private:
  void onAccept(beast::error_code ec) {
    if (ec) {
      // The handshake never completed: the application never saw it start.
      ended_ = true;
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      return;
    }
    started_ = true;
    // The hub may outlive the io_context at shutdown, so its wake callback
    // holds only a weak reference (never the executor itself).
    auto weak = std::weak_ptr<WsConn>(this->shared_from_this());
    app_->Start([weak] {
      if (auto s = weak.lock())
        net::post(s->ws_.get_executor(), [weak] {
          if (auto c = weak.lock()) c->pump();
        });
    });
    read();
    tick();
    pump();
  }

  void read() {
    auto self = this->shared_from_this();
    ws_.async_read(rbuf_, [self](beast::error_code ec, size_t) {
      if (self->ended_) return;
      if (ec) return self->end();
      // The server never reads data: a client that sends some is told so.
      self->rbuf_.consume(self->rbuf_.size());
      self->closeCode_ = websocket::close_code::policy_error;
      self->closeReason_ = "unexpected data message";
      self->pump();
    });
  }

  void tick() {
    ping_.expires_after(30s);
    auto self = this->shared_from_this();
    ping_.async_wait([self](beast::error_code ec) {
      if (ec || self->ended_) return;
      self->pingDue_ = true;
      self->pump();
      self->tick();
    });
  }

  void armWrite() {
    writing_ = true;
    writeTimer_.expires_after(5s);
    auto self = this->shared_from_this();
    writeTimer_.async_wait([self](beast::error_code ec) {
      if (!ec && !self->ended_) self->end();
    });
  }

  void pump() {
    if (ended_ || writing_ || closed_) return;
    if (closeCode_) {
      closed_ = true;
      armWrite();
      auto self = this->shared_from_this();
      ws_.async_close(websocket::close_reason(*closeCode_, closeReason_), [self](beast::error_code) { self->end(); });
      return;
    }
    if (pingDue_) {
      pingDue_ = false;
      armWrite();
      auto self = this->shared_from_this();
      ws_.async_ping({}, [self](beast::error_code ec) {
        self->writing_ = false;
        self->writeTimer_.cancel();
        if (self->ended_) return;
        if (ec) return self->end();
        self->awaitingPong_ = true;
        self->pong_.expires_after(5s);
        self->pong_.async_wait([self](beast::error_code ec2) {
          if (!ec2 && self->awaitingPong_ && !self->ended_) self->end();
        });
        self->pump();
      });
      return;
    }
    bool closing = false;
    auto msg = app_->Next(closing);
    if (closing) {
      closeCode_ = websocket::close_code::going_away;
      closeReason_ = "workspace closed";
      return pump();
    }
    if (!msg) return;
    cur_ = std::move(msg);
    armWrite();
    ws_.text(true);
    auto self = this->shared_from_this();
    ws_.async_write(net::buffer(*cur_), [self](beast::error_code ec, size_t) {
      self->writing_ = false;
      self->writeTimer_.cancel();
      self->cur_.reset();
      if (self->ended_) return;
      if (ec) return self->end();
      self->pump();
    });
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    ping_.cancel();
    pong_.cancel();
    writeTimer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
    if (started_) app_->End();
  }

  websocket::stream<Stream> ws_;
  std::shared_ptr<WSSession> app_;
  net::steady_timer ping_, pong_, writeTimer_;
  beast::flat_buffer rbuf_;
  std::shared_ptr<const std::string> cur_;
  std::optional<websocket::close_code> closeCode_;
  std::string closeReason_;
  bool writing_ = false, closed_ = false, ended_ = false, started_ = false, pingDue_ = false, awaitingPong_ = false;
};

// ---------------------------------------------------------------------------
// HTTP connections

template <class Stream>
class HttpConn : public SessionBase, public std::enable_shared_from_this<HttpConn<Stream>> {
 public:
  HttpConn(Stream&& s, std::shared_ptr<Listener::Impl> impl) : stream_(std::move(s)), impl_(std::move(impl)) {}
  ~HttpConn() override {
    std::lock_guard l(impl_->mu);
    impl_->sessions.erase(this);
  }

  void Start() {
    {
      std::lock_guard l(impl_->mu);
      impl_->sessions[this] = this->shared_from_this();
    }
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      read();
    } else {
      beast::get_lowest_layer(stream_).expires_after(impl_->headerTimeout);
      auto self = this->shared_from_this();
      stream_.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
        if (ec) return self->close();
        self->read();
      });
    }
  }

  void CloseIfIdle() override {
    auto self = this->shared_from_this();
    net::post(beast::get_lowest_layer(stream_).get_executor(), [self] {
      if (!self->busy_) self->close();
    });
  }

 private:
  void read() {
    if (impl_->shuttingDown()) return close();
    parser_.emplace();
    parser_->header_limit(1 << 20);
    parser_->body_limit(boost::none);
    beast::get_lowest_layer(stream_).expires_after(impl_->headerTimeout);
    auto self = this->shared_from_this();
    http::async_read_header(stream_, buf_, *parser_, [self](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return close();
    busy_ = true;
    impl_->begin();
    beast::get_lowest_layer(stream_).expires_never();
    auto& msg = parser_->get();
    std::string_view target = msg.target();
    std::string path(target.substr(0, target.find('?')));
    std::string decoded;
    if (Unescape(path, false, decoded)) path = decoded;
    uint64_t limit = impl_->limit ? impl_->limit(msg.method_string(), path) : 32u << 20;
    auto len = parser_->content_length();
    if (len && *len > limit) return respond(true);
    if (parser_->chunked()) parser_->body_limit(limit);
    if (parser_->is_done()) return respond(false);
    auto self = this->shared_from_this();
    if (beast::iequals(msg[http::field::expect], "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, msg.version());
      http::async_write(stream_, *cont, [self, cont](beast::error_code ec2, size_t) {
        if (ec2) return self->done(true);
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    auto self = this->shared_from_this();
    http::async_read(stream_, buf_, *parser_, [self](beast::error_code ec, size_t) {
      if (ec == http::error::body_limit) return self->respond(true);
      if (ec) return self->done(true);
      self->respond(false);
    });
  }

  void respond(bool tooLarge) {
    auto beastReq = parser_->release();
    const bool head = beastReq.method() == http::verb::head;
    const unsigned version = beastReq.version();
    bool keep = beastReq.keep_alive() && !tooLarge;
    const bool upgrade = websocket::is_upgrade(beastReq);
    http::request<http::string_body> wsReq;
    if (upgrade) {
      wsReq.base() = beastReq.base();
    }
    Request req = toRequest(std::move(beastReq));
    req.bodyTooLarge = tooLarge;
    if (tooLarge) req.body.clear();
    auto res = std::make_shared<Response>();
    try {
      impl_->handler(req, *res);
    } catch (const std::exception&) {
      *res = Response{};
      res->status = 500;
      res->header.Set("Content-Type", "text/plain; charset=utf-8");
      res->body = "internal server error\n";
    }
    if (res->ws && upgrade) {
      busy_ = false;
      impl_->finish();
      {
        std::lock_guard l(impl_->mu);
        impl_->sessions.erase(this);
      }
      auto conn = std::make_shared<WsConn<Stream>>(std::move(stream_), res->ws);
      conn->Run(std::move(wsReq));
      return;
    }
    auto out = std::make_shared<http::response<http::span_body<const char>>>();
    out->version(version);
    out->result(static_cast<unsigned>(res->status));
    for (const auto& [k, v] : res->header.All()) out->insert(k, v);
    std::string_view body = res->Body();
    if (head) {
      out->body() = {};
      out->set(http::field::content_length, std::to_string(body.size()));
    } else {
      out->body() = {body.data(), body.size()};
      out->prepare_payload();
    }
    if (impl_->shuttingDown()) keep = false;
    out->keep_alive(keep);
    auto self = this->shared_from_this();
    http::async_write(stream_, *out, [self, out, res, keep](beast::error_code ec, size_t) { self->done(ec || !keep); });
  }

  void done(bool closeAfter) {
    busy_ = false;
    impl_->finish();
    if (closeAfter || impl_->shuttingDown()) return close();
    read();
  }

  void close() {
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(stream_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  Stream stream_;
  std::shared_ptr<Listener::Impl> impl_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool busy_ = false;
};

}  // namespace

void Listener::Impl::accept() {
  auto self = shared_from_this();
  acceptor.async_accept(net::make_strand(ioc), [self](beast::error_code ec, tcp::socket sock) {
    if (ec) {
      if (ec == net::error::operation_aborted || !self->acceptor.is_open()) return;
      // Out of descriptors and the like: try again shortly.
      auto t = std::make_shared<net::steady_timer>(self->ioc, 50ms);
      t->async_wait([self, t](beast::error_code) {
        if (self->acceptor.is_open()) self->accept();
      });
      return;
    }
    sock.set_option(tcp::no_delay(true));
    if (self->tls) {
      auto c = std::make_shared<HttpConn<beast::ssl_stream<beast::tcp_stream>>>(
          beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(sock)), *self->tls), self);
      c->Start();
    } else {
      auto c = std::make_shared<HttpConn<beast::tcp_stream>>(beast::tcp_stream(std::move(sock)), self);
      c->Start();
    }
    self->accept();
  });
}

base::Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& addr) {
  auto impl = std::make_shared<Impl>();
  std::string host, port;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return base::Fail(base::Errorf("listen tcp " + addr + ": address " + addr + ": missing port in address"));
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos)
      return base::Fail(base::Errorf("listen tcp " + addr + ": address " + addr + ": missing port in address"));
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), 0);
  } else {
    tcp::resolver res(impl->ioc);
    auto results = res.resolve(host, port.empty() ? "0" : port, ec);
    if (ec || results.empty())
      return base::Fail(base::Errorf("listen tcp " + addr + ": " + (ec ? ec.message() : "no such host")));
    ep = results.begin()->endpoint();
  }
  if (host.empty()) {
    char* endp = nullptr;
    long p = std::strtol(port.c_str(), &endp, 10);
    if (port.empty() || *endp != '\0' || p < 0 || p > 65535)
      return base::Fail(base::Errorf("listen tcp " + addr + ": unknown port"));
    ep.port(static_cast<unsigned short>(p));
  }
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec && ep.address().is_v6() && host.empty()) impl->acceptor.set_option(net::ip::v6_only(false), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(base::Errorf("listen tcp " + addr + ": " + ec.message()));
  return std::unique_ptr<Listener>(new Listener(impl));
}

Listener::~Listener() {
  impl_->ioc.stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
}

std::string Listener::Addr() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  if (ec) return {};
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  std::string host = a.to_string();
  if (a.is_v6()) {
    if (a.is_unspecified()) host = "::";
    host = "[" + host + "]";
  }
  return host + ":" + std::to_string(ep.port());
}

base::Status Listener::UseTLS(const std::string& certPEM, const std::string& keyPEM) {
  ssl::context ctx(ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  ctx.use_certificate_chain(net::buffer(certPEM), ec);
  if (!ec) ctx.use_private_key(net::buffer(keyPEM), ssl::context::pem, ec);
  if (ec) return base::Fail(base::Errorf(ec.message()));
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1)
    return base::Fail("private key does not match public key");
  impl_->tls.emplace(std::move(ctx));
  return {};
}

bool Listener::TLS() const { return impl_->tls.has_value(); }

void Listener::SetHeaderTimeout(std::chrono::milliseconds t) { impl_->headerTimeout = t; }

void Listener::Serve(Handler handler, BodyLimitFn limit, int threads) {
  impl_->handler = std::move(handler);
  impl_->limit = std::move(limit);
  impl_->accept();
  if (threads < 1) threads = 1;
  for (int i = 0; i < threads; ++i) impl_->threads.emplace_back([impl = impl_] { impl->ioc.run(); });
}

base::Status Listener::Shutdown(std::chrono::milliseconds timeout) {
  auto impl = impl_;
  std::promise<void> closed;
  auto fut = closed.get_future();
  net::post(impl->ioc, [impl, &closed] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    closed.set_value();
  });
  if (fut.wait_for(timeout) != std::future_status::ready) return base::Fail("context deadline exceeded");
  std::vector<std::shared_ptr<SessionBase>> idle;
  {
    std::lock_guard l(impl->mu);
    impl->shutting = true;
    for (auto& [p, w] : impl->sessions)
      if (auto s = w.lock()) idle.push_back(std::move(s));
  }
  for (auto& s : idle) s->CloseIfIdle();
  idle.clear();
  std::unique_lock l(impl->mu);
  if (!impl->cv.wait_for(l, timeout, [&] { return impl->active == 0; })) return base::Fail("context deadline exceeded");
  return {};
}

}  // namespace marbulon::server
