// The listener's shared state and the connections it keeps, for the
// transport sources: listener.cpp (binding, accepting, shutting down) and
// conn_plain.cpp / conn_tls*.cpp, which instantiate the HTTP and WebSocket
// connection templates (conn.h) for one kind of stream only, so no single
// file carries both transports.
//
// Ownership: the Listener owns the State; connections and the handlers
// queued for them hold a plain pointer to it. Tearing down stops the
// io_context, joins its threads, aborts every connection still registered
// (a WebSocket session leaves its hub then) and only then destroys the
// io_context, which destroys the handlers still queued and with them the
// connections, while the registry they remove themselves from still exists.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/server/listener.h"

namespace marbulon::server::transport {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// One connection, HTTP or WebSocket.
class Conn {
 public:
  virtual ~Conn() = default;
  // Closes the connection if it is an HTTP connection waiting for a request;
  // safe from any thread.
  virtual void CloseIfIdle() = 0;
  // Ends the connection at once; only while no thread runs the io_context.
  virtual void Abort() = 0;
};

struct State {
  State();
  ~State();

  std::optional<net::io_context> ioc;
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::ssl::context> tls;
  Handler handler;
  BodyLimitFn limit;
  std::vector<std::thread> threads;
  std::chrono::milliseconds headerTimeout{10000};
  std::chrono::milliseconds writeTimeout{5000};
  std::chrono::milliseconds bodyIdle{60000};

  std::mutex mu;
  std::condition_variable cv;
  int active = 0;  // requests between their header and their written reply
  bool shutting = false;
  std::map<Conn*, std::weak_ptr<Conn>> conns;

  // Runs a request's long work on a thread of its own; the listener waits
  // for every such thread before it goes.
  void runLater(std::function<void()> job);
  void waitLater();
  int later = 0;
  std::condition_variable laterCv;
  void accept();
  void begin();
  void finish();
  bool shuttingDown();
  void add(Conn* c, std::weak_ptr<Conn> w);
  void remove(Conn* c);
  // The live connections, for shutting down.
  std::vector<std::shared_ptr<Conn>> live();
};

// A complete plain-text reply that closes the connection.
std::string refusal(int status, std::string_view text);
// A server frame header (FIN set, unmasked) for a payload of n bytes.
std::string frameHeader(uint8_t opcode, size_t n);

// What a parsed client frame asks of the connection.
struct ClientFrame {
  enum Kind { NeedMore, Data, Ping, Pong, Close, Bad } kind = NeedMore;
  std::string payload;  // control frames: unmasked
  size_t size = 0;      // bytes the frame took from the input
};
ClientFrame parseClientFrame(std::string_view in);

// Starts serving one accepted socket.
void startPlain(State& st, tcp::socket sock);
void startTLS(State& st, tcp::socket sock);

}  // namespace marbulon::server::transport
