// Binding, accepting and shutting down; the connections themselves live in
// conn_plain.cpp and conn_tls.cpp (see transport.h).
#include "internal/server/listener.h"

#include <openssl/ssl.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <future>

#include "internal/server/transport.h"

namespace marbulon::server {

using namespace std::chrono_literals;
using transport::net::ip::tcp;
namespace net = transport::net;
namespace ssl = net::ssl;

namespace transport {

// The acceptor is built on the io_context, so the context has to exist first; the destructor takes
// the two down in reverse.
State::State() {
  ioc.emplace();
  acceptor.emplace(*ioc);
}

State::~State() {
  acceptor.reset();
  // Destroys the handlers still queued, and the connections they hold,
  // while the registry below is still there for them.
  ioc.reset();
}

// Runs a job on a thread of its own. The thread is detached, so the count in `later` is the only
// trace of it and waitLater() the only way to wait for it. The job must not throw: nothing in the
// thread catches it, and the process would end.
void State::runLater(std::function<void()> job) {
  {
    // Counted before the thread starts, or waitLater() could see 0 while a job is about to run.
    std::lock_guard l(mu);
    ++later;
  }
  std::thread([this, job = std::move(job)]() mutable {
    job();
    job = nullptr;  // what it holds goes before the listener may
    // Notifying with mu held keeps waitLater() from returning, and the State from being destroyed,
    // before notify_all is done.
    std::lock_guard l(mu);
    if (--later == 0) laterCv.notify_all();
  }).detach();
}

void State::waitLater() {
  std::unique_lock l(mu);
  laterCv.wait(l, [&] { return later == 0; });
}

// Every begin() needs its finish(): Shutdown waits on cv until `active` is back at 0, and a missed
// one makes it run into its deadline.
void State::begin() {
  std::lock_guard l(mu);
  ++active;
}
void State::finish() {
  std::lock_guard l(mu);
  if (--active == 0) cv.notify_all();
}
bool State::shuttingDown() {
  std::lock_guard l(mu);
  return shutting;
}
// The registry holds weak pointers, so being listed does not keep a connection alive; live() skips
// those already gone.
void State::add(Conn* c, std::weak_ptr<Conn> w) {
  std::lock_guard l(mu);
  conns[c] = std::move(w);
}
void State::remove(Conn* c) {
  std::lock_guard l(mu);
  conns.erase(c);
}
// Callers work on these strong pointers after mu is released, so a connection can call remove()
// meanwhile without disturbing their loop.
std::vector<std::shared_ptr<Conn>> State::live() {
  std::vector<std::shared_ptr<Conn>> out;
  std::lock_guard l(mu);
  for (auto& [p, w] : conns)
    if (auto s = w.lock()) out.push_back(std::move(s));
  return out;
}

// Keeps one accept pending: the handler hands the socket on and calls accept() again. Each socket
// gets a strand of its own, so handlers run through it do not overlap although several threads run
// the io_context.
void State::accept() {
  acceptor->async_accept(net::make_strand(*ioc), [this](boost::system::error_code ec, tcp::socket sock) {
    if (ec) {
      // Closing the acceptor aborts the pending accept; returning without a new one ends the
      // chain.
      if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
      // Out of descriptors and the like: try again shortly.
      auto t = std::make_shared<net::steady_timer>(*ioc, 50ms);
      // The handler holds the timer, which would otherwise be destroyed on return and cancel its
      // wait.
      t->async_wait([this, t](boost::system::error_code) {
        // The acceptor may have been closed during the 50 ms.
        if (acceptor->is_open()) accept();
      });
      return;
    }
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    if (tls) startTLS(*this, std::move(sock));
    else startPlain(*this, std::move(sock));
    accept();
  });
}

}  // namespace transport

namespace {
base::Error listenErr(const std::string& addr, const std::string& what) {
  return base::Errorf("listen tcp " + addr + ": " + what);
}
}  // namespace

Listener::Listener(std::unique_ptr<transport::State> st) : st_(std::move(st)) {}

// Until the last line the local `st` owns everything, so an early return also closes a socket
// already opened.
base::Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& addr) {
  auto st = std::make_unique<transport::State>();
  std::string host, port;
  if (!addr.empty() && addr.front() == '[') {
    // For "[::1]:0" `close` is 4, the host the 3 characters from 1, "::1", and the port what
    // follows from 6, "0".
    size_t close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return base::Fail(listenErr(addr, "address " + addr + ": missing port in address"));
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    // The last colon splits, so "::1:80" without brackets gives host "::1" and port "80".
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return base::Fail(listenErr(addr, "address " + addr + ": missing port in address"));
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  // A numeric port is ours to check: the resolver would take 99999 modulo
  // 65536 and listen somewhere nobody asked for.
  const bool numeric = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
  // The length is tested first, so stol never sees a run of digits too long for it. "00080" passes
  // as 80, while "000080" is refused for its six digits.
  if (numeric && (port.size() > 5 || std::stol(port) > 65535))
    return base::Fail(listenErr(addr, "address " + port + ": invalid port"));
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    // Without a host the resolver is not asked, so a service name as in ":http" is refused here;
    // "localhost:http" goes to the resolver.
    if (!port.empty() && !numeric) return base::Fail(listenErr(addr, "unknown port"));
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port.empty() ? 0 : std::stol(port)));
  } else {
    tcp::resolver res(*st->ioc);
    auto results = res.resolve(host, port.empty() ? "0" : port, ec);
    if (ec || results.empty()) return base::Fail(listenErr(addr, ec ? ec.message() : "no such host"));
    ep = results.begin()->endpoint();
  }
  auto& a = *st->acceptor;
  // Each step runs only if the one before succeeded, so `ec` keeps the first error. The options
  // come before bind, which is where they take effect.
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
  // With no host the socket is an IPv6 one; turning v6_only off lets it take IPv4 clients too.
  if (!ec && ep.address().is_v6() && host.empty()) a.set_option(net::ip::v6_only(false), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(listenErr(addr, ec.message()));
  // The constructor is private, out of make_unique's reach.
  return std::unique_ptr<Listener>(new Listener(std::move(st)));
}

// Must not run on a worker thread, which would try to join itself, nor inside a runLater job,
// which waitLater() would wait for forever.
Listener::~Listener() {
  {
    std::lock_guard l(st_->mu);
    st_->shutting = true;
  }
  // The pending accept keeps run() from returning by itself, so without stop() the joins below
  // would hang.
  st_->ioc->stop();
  for (auto& t : st_->threads)
    if (t.joinable()) t.join();
  // No handler runs now: end every connection from here (WebSocket
  // sessions leave their hubs), then drop what is queued.
  boost::system::error_code ignored;
  st_->acceptor->close(ignored);
  for (auto& c : st_->live()) c->Abort();
  // Aborted connections cancel their long work; it ends before the
  // io_context it posts its reply to.
  st_->waitLater();
  st_.reset();
}

// Gives an empty string when the acceptor has no local endpoint, as after it was closed.
std::string Listener::Addr() const {
  boost::system::error_code ec;
  auto ep = st_->acceptor->local_endpoint(ec);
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

// Call it before Serve: accept() reads `tls` on the worker threads without a lock. The context is
// built aside and stored only when complete, so a failed call leaves the former setting in place.
base::Status Listener::UseTLS(const std::string& certPEM, const std::string& keyPEM) {
  ssl::context ctx(ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  ctx.use_certificate_chain(net::buffer(certPEM), ec);
  if (!ec) ctx.use_private_key(net::buffer(keyPEM), ssl::context::pem, ec);
  if (ec) return base::Fail(base::Errorf(ec.message()));
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) return base::Fail("private key does not match public key");
  st_->tls.emplace(std::move(ctx));
  return {};
}

bool Listener::TLS() const { return st_->tls.has_value(); }

void Listener::SetHeaderTimeout(std::chrono::milliseconds t) { st_->headerTimeout = t; }
void Listener::SetWriteTimeout(std::chrono::milliseconds t) { st_->writeTimeout = t; }
void Listener::SetBodyIdleTimeout(std::chrono::milliseconds t) { st_->bodyIdle = t; }

void Listener::Serve(Handler handler, BodyLimitFn limit, int threads) {
  st_->handler = std::move(handler);
  st_->limit = std::move(limit);
  // Handler and limit are in place before the first accept, and the accept is pending before the
  // threads start: run() returns at once when it has no work.
  st_->accept();
  if (threads < 1) threads = 1;
  // The raw pointer holds because the destructor joins these threads before it frees the State.
  for (int i = 0; i < threads; ++i) st_->threads.emplace_back([st = st_.get()] { st->ioc->run(); });
}

// Needs the threads Serve starts: one of them has to run the posted close, or the first wait times
// out.
base::Status Listener::Shutdown(std::chrono::milliseconds timeout) {
  auto* st = st_.get();
  // Shared with the posted handler, which may still run after this function gave up waiting and
  // returned.
  auto closed = std::make_shared<std::promise<void>>();
  auto fut = closed->get_future();
  net::post(*st->ioc, [st, closed] {
    boost::system::error_code ignored;
    st->acceptor->close(ignored);
    closed->set_value();
  });
  if (fut.wait_for(timeout) != std::future_status::ready) return base::Fail("context deadline exceeded");
  {
    std::lock_guard l(st->mu);
    // Set before the sweep below, so a connection that is busy during it can already learn of the
    // shutdown from shuttingDown().
    st->shutting = true;
  }
  for (auto& c : st->live()) c->CloseIfIdle();
  std::unique_lock l(st->mu);
  if (!st->cv.wait_for(l, timeout, [&] { return st->active == 0; })) return base::Fail("context deadline exceeded");
  return {};
}

}  // namespace marbulon::server
