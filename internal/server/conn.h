// The HTTP/1.1 and WebSocket connection templates. Included only by the
// transport files, which instantiate them for one stream type each
// (conn_plain.cpp; conn_tls.cpp, conn_tls_write.cpp and conn_tls_ws.cpp):
// the Beast templates are what makes this code slow to build.
//
// The WebSocket side is our own framing over the stream: the hub never
// reads from its clients, so every data frame, whatever its payload or its
// declared length, ends the connection with 1008 as soon as its header is
// seen; a general WebSocket reader would first judge the payload (1007 for
// bad UTF-8, 1009 for a long message). Only control frames are read.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <poll.h>
#include <sys/eventfd.h>

#include <array>
#include <atomic>
#include <thread>
#include <deque>
#include <unistd.h>
#include <vector>
#include <string>

#include "internal/server/router.h"
#include "internal/server/transport.h"

namespace marbulon::server::transport {

namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

Request toRequest(http::request<http::string_body>&& r);
template <class Stream>
tcp::socket& socketOf(Stream& s) {
  return beast::get_lowest_layer(s).socket();
}

template <class Stream>
class WsConn : public Conn, public std::enable_shared_from_this<WsConn<Stream>> {
 public:
  WsConn(Stream&& s, State* st, std::shared_ptr<WSSession> app, std::string handshake)
      : stream_(std::move(s)), st_(st), app_(std::move(app)), handshake_(std::move(handshake)),
        ping_(stream_.get_executor()), pong_(stream_.get_executor()), writeTimer_(stream_.get_executor()) {}
  ~WsConn() override { st_->remove(this); }

  void Run() {
    auto self = this->shared_from_this();
    st_->add(this, self);
    beast::get_lowest_layer(stream_).expires_never();
    // The client joins the hub before it sees the handshake's reply, so a
    // message sent after that reply reaches it.
    std::weak_ptr<WsConn> weak = self;
    auto ex = stream_.get_executor();
    started_ = true;
    app_->Start([weak, ex] {
      net::post(ex, [weak] {
        if (auto c = weak.lock()) c->pump();
      });
    });
    armWrite();
    net::async_write(stream_, net::buffer(handshake_), [self](beast::error_code ec, size_t) {
      self->doneWriting();
      if (self->ended_) return;
      if (ec) return self->end();
      self->handshake_.clear();
      self->read();
      self->tick();
      self->pump();
    });
  }

  void CloseIfIdle() override {}
  void Abort() override { end(); }

 private:
  void read() {
    auto self = this->shared_from_this();
    stream_.async_read_some(net::buffer(rbuf_), [self](beast::error_code ec, size_t n) {
      if (self->ended_) return;
      if (ec) return self->end();
      // After our close frame only the peer's end is awaited.
      if (self->closed_) return self->read();
      self->in_.append(self->rbuf_.data(), n);
      while (!self->closeCode_) {
        ClientFrame f = parseClientFrame(self->in_);
        if (f.kind == ClientFrame::NeedMore) break;
        self->in_.erase(0, f.size);
        switch (f.kind) {
          case ClientFrame::Data:
            self->closeWith(1008, "unexpected data message");
            break;
          case ClientFrame::Bad:
            self->closeWith(1002, "protocol error");
            break;
          case ClientFrame::Ping:
            self->pongs_.push_back(std::move(f.payload));
            break;
          case ClientFrame::Pong:
            self->awaitingPong_ = false;
            self->pong_.cancel();
            break;
          case ClientFrame::Close: {
            // Echo the peer's code, then end once it is written.
            uint16_t code = f.payload.size() >= 2 ? uint16_t((uint8_t(f.payload[0]) << 8) | uint8_t(f.payload[1])) : 0;
            self->closeWith(code, "");
            self->endAfterClose_ = true;
            break;
          }
          case ClientFrame::NeedMore:
            break;
        }
      }
      if (self->closeCode_) self->in_.clear();
      self->pump();
      self->read();
    });
  }

  void closeWith(uint16_t code, std::string reason) {
    if (closeCode_) return;
    closeCode_ = code;
    closeReason_ = std::move(reason);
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
    writeTimer_.expires_after(st_->writeTimeout);
    auto self = this->shared_from_this();
    writeTimer_.async_wait([self](beast::error_code ec) {
      if (!ec && !self->ended_) self->end();
    });
  }
  void doneWriting() {
    writing_ = false;
    writeTimer_.cancel();
  }

  // Writes one frame; `after` runs once it is written.
  template <class After>
  void send(uint8_t opcode, std::shared_ptr<const std::string> payload, After after) {
    hdr_ = frameHeader(opcode, payload->size());
    cur_ = std::move(payload);
    armWrite();
    auto self = this->shared_from_this();
    std::array<net::const_buffer, 2> bufs{net::buffer(hdr_), net::buffer(*cur_)};
    net::async_write(stream_, bufs, [self, after](beast::error_code ec, size_t) {
      self->doneWriting();
      self->cur_.reset();
      if (self->ended_) return;
      if (ec) return self->end();
      after();
    });
  }

  void pump() {
    if (ended_ || writing_ || closed_ || !handshake_.empty()) return;
    auto self = this->shared_from_this();
    if (!closeCode_) {
      bool closing = false;
      if (pongs_.empty() && !pingDue_) {
        auto msg = app_->Next(closing);
        if (closing) {
          closeWith(1001, "workspace closed");
        } else if (msg) {
          return send(0x1, std::move(msg), [self] { self->pump(); });
        } else {
          return;
        }
      }
    }
    if (closeCode_) {
      closed_ = true;
      std::string body;
      if (*closeCode_ != 0) {
        body.push_back(char(*closeCode_ >> 8));
        body.push_back(char(*closeCode_ & 0xff));
        body += closeReason_;
      }
      return send(0x8, std::make_shared<const std::string>(std::move(body)), [self] {
        if (self->endAfterClose_) return self->end();
        // Give the peer the time of one write to answer before dropping it.
        self->armWrite();
      });
    }
    if (!pongs_.empty()) {
      auto p = std::make_shared<const std::string>(std::move(pongs_.front()));
      pongs_.pop_front();
      return send(0xA, std::move(p), [self] { self->pump(); });
    }
    if (pingDue_) {
      pingDue_ = false;
      return send(0x9, std::make_shared<const std::string>(), [self] {
        self->awaitingPong_ = true;
        self->pong_.expires_after(self->st_->writeTimeout);
        self->pong_.async_wait([self](beast::error_code ec) {
          if (!ec && self->awaitingPong_ && !self->ended_) self->end();
        });
        self->pump();
      });
    }
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    ping_.cancel();
    pong_.cancel();
    writeTimer_.cancel();
    beast::error_code ignored;
    socketOf(stream_).shutdown(tcp::socket::shutdown_both, ignored);
    socketOf(stream_).close(ignored);
    if (started_) app_->End();
  }

  Stream stream_;
  State* st_;
  std::shared_ptr<WSSession> app_;
  std::string handshake_;
  net::steady_timer ping_, pong_, writeTimer_;
  std::array<char, 4096> rbuf_{};
  std::string in_;
  std::string hdr_;
  std::shared_ptr<const std::string> cur_;
  std::deque<std::string> pongs_;
  std::optional<uint16_t> closeCode_;
  std::string closeReason_;
  bool writing_ = false, closed_ = false, ended_ = false, started_ = false, pingDue_ = false, awaitingPong_ = false,
       endAfterClose_ = false;
};

// Serves an upgraded connection as a WebSocket once the handshake's reply is
// written. Each stream type instantiates it in a file of its own
// (conn_*_ws.cpp), declared there as `extern template` to the file with the
// HTTP side, so the two halves of one transport build in parallel.
template <class Stream>
void startWs(Stream&& s, State* st, std::shared_ptr<WSSession> app, std::string handshake) {
  std::make_shared<WsConn<Stream>>(std::move(s), st, std::move(app), std::move(handshake))->Run();
}

template <class Stream>
class HttpConn : public Conn, public std::enable_shared_from_this<HttpConn<Stream>> {
 public:
  HttpConn(Stream&& s, State* st) : stream_(std::move(s)), st_(st) {}
  ~HttpConn() override { st_->remove(this); }

  // `handshake` runs the TLS handshake first (a no-op for plain streams).
  template <class Handshake>
  void Start(Handshake handshake) {
    auto self = this->shared_from_this();
    st_->add(this, self);
    beast::get_lowest_layer(stream_).expires_after(st_->headerTimeout);
    handshake(stream_, [self](beast::error_code ec) {
      if (ec) return self->close();
      self->read();
    });
  }

  void CloseIfIdle() override {
    auto self = this->shared_from_this();
    net::post(beast::get_lowest_layer(stream_).get_executor(), [self] {
      if (!self->busy_) self->close();
    });
  }
  void Abort() override { close(); }

 private:
  void read();

  // A framing error of the parser (not the peer going away) is answered.
  static bool malformed(const beast::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
  }

  void onHeader(beast::error_code ec) {
    if (ec == http::error::header_limit) return refuse(431, "431 Request Header Fields Too Large");
    if (malformed(ec)) return refuse(400, "400 Bad Request");
    if (ec) return close();
    beast::get_lowest_layer(stream_).expires_never();
    auto& msg = parser_->get();
    // A body framed any other way than by length or chunks cannot be found
    // reliably, and reading on would take it for the next request.
    if (msg.find(http::field::transfer_encoding) != msg.end()) {
      std::string te;
      auto [from, to] = msg.equal_range(http::field::transfer_encoding);
      for (auto it = from; it != to; ++it) te += (te.empty() ? "" : ",") + std::string(it->value());
      std::string_view t = te;
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      if (!beast::iequals(t, "chunked")) return refuse(501, "501 Not Implemented: unsupported transfer encoding");
    }
    if (msg.version() >= 11 && msg.find(http::field::host) == msg.end())
      return refuse(400, "400 Bad Request: missing required Host header");
    busy_ = true;
    st_->begin();
    std::string_view target = msg.target();
    std::string path(target.substr(0, target.find('?')));
    std::string decoded;
    if (Unescape(path, false, decoded)) path = decoded;
    uint64_t limit = st_->limit ? st_->limit(msg.method_string(), path) : 32u << 20;
    const bool streamed = (limit & kStreamed) != 0;
    limit &= ~kStreamed;
    auto len = parser_->content_length();
    if (len && *len > limit) return respond(true);
    parser_->body_limit(limit);
    if (parser_->is_done()) return respond(false);
    if (streamed) return respond(false, true);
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

  // The body is fed to the parser here rather than by http::async_read, so
  // that each time it waits for more the waiting can be looked at: a
  // framing line that ended in a bare LF never gives the CRLF the parser
  // looks for, and it would wait for ever with the connection open.
  void readBody() {
    parser_->eager(true);
    while (buf_.size() > 0) {
      beast::error_code ec;
      const size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      if (ec == http::error::need_more) {
        if (bareLF()) return badBody();
        break;
      }
      if (ec == http::error::body_limit) return respond(true);
      if (malformed(ec)) return badBody();
      if (ec) return done(true);
      if (parser_->is_done()) return respond(false);
      if (used == 0) break;
    }
    auto self = this->shared_from_this();
    stream_.async_read_some(buf_.prepare(64 * 1024), [self](beast::error_code ec, size_t n) {
      self->buf_.commit(n);
      if (ec == net::error::eof) {
        beast::error_code end;
        self->parser_->put_eof(end);
        if (!end && self->parser_->is_done()) return self->respond(false);
        return self->done(true);
      }
      if (ec) return self->done(true);
      self->readBody();
    });
  }

  void badBody() {
    busy_ = false;
    st_->finish();
    refuse(400, "400 Bad Request");
  }

  // While the parser waits for more of a chunked body, what it holds is a
  // framing line (a chunk's size, or the last chunk and its trailers) that
  // has not ended yet: chunk data is taken as soon as it arrives. A LF in
  // it without a CR before it is a line end the parser does not accept.
  bool bareLF() const {
    if (!parser_->chunked()) return false;
    const auto d = buf_.data();
    const std::string_view held(static_cast<const char*>(d.data()), d.size());
    for (size_t at = held.find('\n'); at != std::string_view::npos; at = held.find('\n', at + 1))
      if (at == 0 || held[at - 1] != '\r') return true;
    return false;
  }

  // One piece of a streamed body, read on this (worker) thread. Each piece
  // is waited for at most bodyIdle, so a stalled client does not hold the
  // thread for ever. The socket is read without blocking: a TLS record
  // already taken in (or half of one) is only known to the TLS layer, which
  // reports that it would block exactly when it needs more from the socket.
  Request::BodyRead nextPiece(std::string& chunk, bool& continueSent) {
    using R = Request::BodyRead;
    auto& body = parser_->get().body();
    body.clear();
    if (!continueSent) {
      continueSent = true;
      if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
        beast::error_code ec;
        net::write(stream_, net::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
        if (ec) return R::Failed;
      }
    }
    auto& sock = socketOf(stream_);
    beast::error_code ec;
    sock.non_blocking(true, ec);
    if (ec) return R::Failed;
    struct Blocking {
      tcp::socket& s;
      ~Blocking() {
        beast::error_code ignored;
        s.non_blocking(false, ignored);
      }
    } restore{sock};
    while (body.empty()) {
      if (parser_->is_done()) return R::End;
      ec = {};
      http::read_some(stream_, buf_, *parser_, ec);
      if (ec == http::error::body_limit) return R::TooLarge;
      if (ec == http::error::need_buffer) ec = {};
      if (ec == net::error::would_block || ec == net::error::try_again) {
        if (!body.empty()) break;
        if (bareLF()) return R::Failed;
        pollfd p{sock.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(st_->bodyIdle.count())) <= 0) return R::Failed;
        continue;
      }
      if (ec) return R::Failed;
    }
    chunk.swap(body);
    return R::Data;
  }

  void respond(bool tooLarge, bool streamed = false) {
    Request req;
    bool head = false, keep = false;
    unsigned version = 11;
    bool continueSent = false;
    if (streamed) {
      // The parser stays alive for the handler to read the body through.
      auto& m = parser_->get();
      head = m.method() == http::verb::head;
      version = m.version();
      keep = m.keep_alive();
      http::request<http::string_body> shell(m.base());
      req = toRequest(std::move(shell));
      req.readBody = [this, &continueSent](std::string& chunk) { return nextPiece(chunk, continueSent); };
    } else {
      auto beastReq = parser_->release();
      head = beastReq.method() == http::verb::head;
      version = beastReq.version();
      keep = beastReq.keep_alive() && !tooLarge;
      req = toRequest(std::move(beastReq));
    }
    req.bodyTooLarge = tooLarge;
    if (tooLarge) req.body.clear();
    auto res = std::make_shared<Response>();
    try {
      st_->handler(req, *res);
    } catch (const std::exception&) {
      *res = Response{};
      res->status = 500;
      res->header.Set("Content-Type", "text/plain; charset=utf-8");
      res->body = "internal server error\n";
    }
    if (streamed) {
      req.readBody = nullptr;
      // A body the handler left unread would be taken for the next request.
      if (!parser_->is_done()) keep = false;
    }
    if (res->later) {
      // Long work leaves the I/O thread; the reply is sent from here again
      // once it is done.
      auto later = std::move(res->later);
      res->later = nullptr;
      auto self = this->shared_from_this();
      const int fd = socketOf(stream_).native_handle();
      auto ex = beast::get_lowest_layer(stream_).get_executor();
      st_->runLater([self, res, later = std::move(later), fd, ex, head, version, keep]() mutable {
        base::Cancel cancel;
        std::atomic<bool> finished{false};
        // Written when the work is done, so the reply goes out at once
        // rather than at the next look at the socket.
        const int done = ::eventfd(0, EFD_CLOEXEC);
        std::thread work([&] {
          try {
            later(cancel, *res);
          } catch (const std::exception&) {
            *res = Response{};
            res->status = 500;
            res->header.Set("Content-Type", "text/plain; charset=utf-8");
            res->body = "internal server error\n";
          }
          finished.store(true);
          const uint64_t one = 1;
          if (done >= 0) (void)!::write(done, &one, sizeof one);
        });
        // The client hanging up (or the connection being aborted) cancels
        // the work: its renders are killed rather than left running. Once
        // fired, only the end of the work is waited for.
        while (!finished.load()) {
          pollfd p[2] = {{cancel.Fired() ? -1 : fd, POLLRDHUP, 0}, {done, POLLIN, 0}};
          if (::poll(p, 2, done >= 0 ? 1000 : 50) > 0 &&
              (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)))
            cancel.Fire();
        }
        work.join();
        if (done >= 0) ::close(done);
        net::post(ex, [self, res, head, version, keep] { self->send(res, head, version, keep); });
      });
      return;
    }
    if (res->ws && res->status == 101 && !tooLarge && !streamed) {
      busy_ = false;
      st_->finish();
      std::string hs = "HTTP/1.1 101 Switching Protocols\r\n";
      for (const auto& [k, v] : res->header.All()) hs += k + ": " + v + "\r\n";
      hs += "\r\n";
      startWs(std::move(stream_), st_, res->ws, std::move(hs));
      return;
    }
    send(res, head, version, keep);
  }

  void send(std::shared_ptr<Response> res, bool head, unsigned version, bool keep);

  // Sends the file's range piece by piece; a read that fails or comes up
  // short (the file shrank) ends the connection, since the length is sent.
  void streamFile(std::shared_ptr<FileBody> f, bool keep) {
    if (f->length == 0) return done(!keep);
    fileBuf_.resize(std::min<uint64_t>(f->length, 64 * 1024));
    ssize_t n = ::pread(f->fd, fileBuf_.data(), fileBuf_.size(), static_cast<off_t>(f->offset));
    if (n <= 0) return done(true);
    f->offset += static_cast<uint64_t>(n);
    f->length -= static_cast<uint64_t>(n);
    auto self = this->shared_from_this();
    net::async_write(stream_, net::buffer(fileBuf_.data(), static_cast<size_t>(n)),
                     [self, f, keep](beast::error_code ec, size_t) {
                       if (ec) return self->done(true);
                       self->streamFile(f, keep);
                     });
  }

  void done(bool closeAfter) {
    busy_ = false;
    st_->finish();
    if (closeAfter || st_->shuttingDown()) return close();
    read();
  }

  // Writes the reply and closes: the send side first, then whatever the
  // client still sends is read and dropped for a moment, so the reply is
  // not lost to a reset.
  void refuse(int status, std::string_view text) {
    auto msg = std::make_shared<std::string>(refusal(status, text));
    auto self = this->shared_from_this();
    beast::get_lowest_layer(stream_).expires_after(1s);
    net::async_write(stream_, net::buffer(*msg), [self, msg](beast::error_code ec, size_t) {
      if (ec) return self->close();
      beast::error_code ignored;
      if constexpr (std::is_same_v<Stream, beast::tcp_stream>) socketOf(self->stream_).shutdown(tcp::socket::shutdown_send, ignored);
      self->drain();
    });
  }
  void drain() {
    auto self = this->shared_from_this();
    beast::get_lowest_layer(stream_).async_read_some(net::buffer(sink_), [self](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

  void close() {
    beast::error_code ignored;
    auto& sock = socketOf(stream_);
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  Stream stream_;
  State* st_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::array<char, 4096> sink_{};
  std::vector<char> fileBuf_;
  bool busy_ = false;
};

// Defined apart from the class, so that the files of one transport can
// split its instantiations here: reading, answering and refusing requests
// in one, writing replies in the other (see conn_tls.cpp).
template <class Stream>
void HttpConn<Stream>::read() {
  if (st_->shuttingDown()) return close();
  parser_.emplace();
  parser_->header_limit(1 << 20);
  parser_->body_limit(boost::none);
  beast::get_lowest_layer(stream_).expires_after(st_->headerTimeout);
  auto self = this->shared_from_this();
  http::async_read_header(stream_, buf_, *parser_, [self](beast::error_code ec, size_t) { self->onHeader(ec); });
}

template <class Stream>
void HttpConn<Stream>::send(std::shared_ptr<Response> res, bool head, unsigned version, bool keep) {
  if (res->status == 101) {
    // Only a WebSocket session may switch protocols.
    *res = Response{};
    res->status = 500;
    res->header.Set("Content-Type", "text/plain; charset=utf-8");
    res->body = "internal server error\n";
  }
  auto out = std::make_shared<http::response<http::span_body<const char>>>();
  out->version(version);
  out->result(static_cast<unsigned>(res->status));
  for (const auto& [k, v] : res->header.All()) out->insert(k, v);
  std::string_view body = res->Body();
  if (res->file) {
    // The header goes first; the file's bytes follow in pieces.
    out->body() = {};
    out->set(http::field::content_length, std::to_string(res->file->length));
  } else if (head) {
    out->body() = {};
    out->set(http::field::content_length, std::to_string(body.size()));
  } else {
    out->body() = {body.data(), body.size()};
    out->prepare_payload();
  }
  if (st_->shuttingDown()) keep = false;
  out->keep_alive(keep);
  auto self = this->shared_from_this();
  // One completion for both kinds of reply: each handler type costs the
  // whole chain of Beast's write operations once more to build.
  const bool file = res->file && !head;
  http::async_write(stream_, *out, [self, out, res, keep, file](beast::error_code ec, size_t) {
    if (ec) return self->done(true);
    if (file) return self->streamFile(res->file, keep);
    self->done(!keep);
  });
}

}  // namespace marbulon::server::transport
