/*
 * Turns a connected socket into the server side of a WebSocket: a bounded HTTP upgrade first, then
 * frames both ways. Received bytes gather in in_, where parse unmasks them frame by frame and
 * joins fragments in partial_; receive calls parse before it waits on the socket. Outgoing frames
 * queue in out_ and leave through write_out, when the buffer fills or on flush. handshake has to
 * run first, since it also seeds in_ with bytes that followed the request.
 */
#include "engine/src/native/websocket.h"

#include <arpa/inet.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "internal/base/text.h"

namespace marbulon::engine::native {

namespace {

std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return o;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Compares whole comma-separated items, so "keep-alive, Upgrade" holds "upgrade" but "upgrade-x"
// does not. Only the list is lowered; the token must be given in lower case.
bool has_token(std::string_view list, std::string_view token) {
  std::string l = lower(list);
  size_t start = 0;
  while (start <= l.size()) {
    size_t end = l.find(',', start);
    if (end == std::string::npos) end = l.size();
    if (trim(std::string_view(l).substr(start, end - start)) == token) return true;
    start = end + 1;
  }
  return false;
}

std::string base64(const unsigned char* p, size_t n) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string o;
  for (size_t i = 0; i < n; i += 3) {
    // Missing bytes of the last group count as zero and their symbols become "=". A 20-byte digest
    // is six full groups and two bytes over: 28 characters, the last one "=".
    uint32_t v = uint32_t(p[i]) << 16 | (i + 1 < n ? uint32_t(p[i + 1]) << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
    o += t[v >> 18 & 63];
    o += t[v >> 12 & 63];
    o += i + 1 < n ? t[v >> 6 & 63] : '=';
    o += i + 2 < n ? t[v & 63] : '=';
  }
  return o;
}

base::Error sys_error() { return base::Errorf(std::strerror(errno)); }

}  // namespace

std::string accept_key(std::string_view key) {
  std::string s(key);
  // The suffix is fixed by RFC 6455; the client computes the same hash and fails the connection
  // when the answer differs.
  s += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return base64(d, sizeof d);
}

bool loopback_origin(std::string_view origin) {
  std::string o = lower(origin);
  std::string_view rest;
  if (o.rfind("http://", 0) == 0) rest = std::string_view(o).substr(7);
  else if (o.rfind("https://", 0) == 0) rest = std::string_view(o).substr(8);
  else return false;
  // An Origin is only scheme, host and port, so a path, even a lone trailing slash, or a user part
  // is refused.
  if (rest.find('/') != std::string_view::npos || rest.find('@') != std::string_view::npos) return false;
  std::string_view host = rest, port;
  // An IPv6 host contains colons itself, so its port is sought after the bracket: "[::1]:8080"
  // splits into "[::1]" and ":8080".
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(0, close + 1);
    port = rest.substr(close + 1);
  } else if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon);
  }
  if (!port.empty()) {
    if (port.size() < 2 || port[0] != ':') return false;
    for (char c : port.substr(1))
      if (c < '0' || c > '9') return false;
  }
  if (host == "localhost" || host == "[::1]") return true;
  in_addr a{};
  if (inet_pton(AF_INET, std::string(host).c_str(), &a) == 1) return (ntohl(a.s_addr) >> 24) == 127;
  return false;
}

Handshake WsConn::handshake(int deadline_ms, std::string* refused_origin) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers the whole request; each poll gets only what is left of it, so a slow
  // sender cannot extend it.
  auto until = Clock::now() + std::chrono::milliseconds(deadline_ms);
  std::string req;
  int reads = 0;
  size_t end = std::string::npos;
  while ((end = req.find("\r\n\r\n")) == std::string::npos) {
    // Refuse requests that are too long, too fragmented or too slow.
    if (req.size() > 65536 || reads >= 512 || (reads > 64 && req.size() < size_t(reads) * 128))
      return Handshake::Failed;
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    if (left <= 0) return Handshake::Failed;
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, left);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return Handshake::Failed;
    }
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return Handshake::Failed;
    req.append(buf, size_t(n));
    reads++;
  }
  // The last read can carry req past the limit by up to 4096 bytes and still complete the headers,
  // so the size is tested again.
  if (end + 4 > 65536) return Handshake::Failed;
  // Bytes after the request are the client's first frames.
  in_ = req.substr(end + 4);
  // Cut only after in_ has its copy. The views in lines point into req from here on, so it must
  // not change again.
  req.resize(end);

  std::vector<std::string_view> lines;
  size_t start = 0;
  std::string_view all(req);
  while (start <= all.size()) {
    size_t e = all.find("\r\n", start);
    if (e == std::string_view::npos) e = all.size();
    lines.push_back(all.substr(start, e - start));
    start = e + 2;
  }
  if (lines.empty() || lines.size() - 1 > 124) return Handshake::Failed;
  std::string_view rl = lines[0];
  // 13 is the length of "GET " plus " HTTP/1.1"; the test keeps the two from overlapping and the
  // substr position from wrapping below zero.
  if (rl.rfind("GET ", 0) != 0 || rl.size() < 13 || rl.substr(rl.size() - 9) != " HTTP/1.1") return Handshake::Failed;
  std::string connection, upgrade, version, key, origin;
  bool has_key = false, has_origin = false;
  for (size_t i = 1; i < lines.size(); i++) {
    size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos || colon == 0) return Handshake::Failed;
    std::string name = lower(lines[i].substr(0, colon));
    std::string_view value = trim(lines[i].substr(colon + 1));
    // Connection may come in several header lines, so their values are joined into one list; of
    // the other headers the last one wins.
    if (name == "connection") connection += std::string(value) + ",";
    else if (name == "upgrade") upgrade = std::string(value);
    else if (name == "sec-websocket-version") version = std::string(value);
    else if (name == "sec-websocket-key") key = std::string(value), has_key = true;
    else if (name == "origin") origin = std::string(value), has_origin = true;
  }
  // Tested before the origin, so a malformed request gets no answer at all, whatever its origin.
  if (!has_token(connection, "upgrade") || lower(upgrade) != "websocket" || version != "13" || !has_key || key.empty())
    return Handshake::Failed;
  if (has_origin && !loopback_origin(origin)) {
    // Any web page could otherwise drive the engine: its microphone, code on
    // the audio thread. Pages of this machine's own origins pass.
    static const char kForbidden[] =
        "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    send(fd_, kForbidden, sizeof kForbidden - 1, MSG_NOSIGNAL);
    if (refused_origin) *refused_origin = origin;
    return Handshake::Forbidden;
  }
  std::string resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: " +
                     accept_key(key) + "\r\n\r\n";
  out_ = resp;
  if (!write_out(true)) return Handshake::Failed;
  return Handshake::Ok;
}

base::Result<bool> WsConn::parse(Message& out) {
  for (;;) {
    // Nothing is consumed until a whole frame is here: returning false leaves in_pos_ at the
    // frame's start, and the next call reads the header again.
    size_t avail = in_.size() - in_pos_;
    const auto* p = reinterpret_cast<const unsigned char*>(in_.data() + in_pos_);
    if (avail < 2) return false;
    bool fin = p[0] & 0x80;
    if (p[0] & 0x70) return base::Fail("websocket: reserved bits set");
    uint8_t op = p[0] & 0x0F;
    if (!(p[1] & 0x80)) return base::Fail("websocket: unmasked frame from the client");
    // Up to 125 this is the length itself; 126 and 127 announce 2 or 8 length bytes in network
    // order. 126, 0x01, 0x2C means 300 bytes and a 4-byte header.
    uint64_t len = p[1] & 0x7F;
    size_t hdr = 2;
    if (len == 126) {
      if (avail < 4) return false;
      len = uint64_t(p[2]) << 8 | p[3];
      hdr = 4;
    } else if (len == 127) {
      if (avail < 10) return false;
      len = 0;
      for (int i = 0; i < 8; i++) len = len << 8 | p[2 + i];
      if (len >> 63) return base::Fail("websocket: bad frame length");
      hdr = 10;
    }
    bool control = op & 0x8;
    // Control frames may arrive between the fragments of a message; being short and whole, they
    // need only data and leave partial_ alone.
    if (control && (len > 125 || !fin)) return base::Fail("websocket: bad control frame");
    // Checked from the header alone, before any payload is buffered.
    if (len > limits_.frame) return base::Fail("websocket: message too big");
    if (!control && in_message_ && partial_.size() + len > limits_.message)
      return base::Fail("websocket: message too big");
    if (avail < hdr + 4 + len) return false;
    const unsigned char* mask = p + hdr;
    const unsigned char* payload = mask + 4;
    std::string data(size_t(len), '\0');
    for (uint64_t i = 0; i < len; i++) data[i] = char(payload[i] ^ mask[i & 3]);
    in_pos_ += hdr + 4 + size_t(len);
    // data already holds a copy, so the buffer may move now. Consumed bytes go at once when
    // nothing follows, otherwise only past 1 MiB, so that a run of small frames does not shift the
    // buffer each time.
    if (in_pos_ == in_.size()) {
      in_.clear();
      in_pos_ = 0;
    } else if (in_pos_ > (1u << 20)) {
      in_.erase(0, in_pos_);
      in_pos_ = 0;
    }
    switch (op) {
      case 0x9:  // ping
        if (!close_received_) {
          if (auto st = write_frame(0xA, data.data(), data.size(), true); !st) return base::Fail(st.error());
        }
        continue;
      case 0xA: continue;  // pong
      case 0x8: {
        if (!close_received_) {
          // From here on write_frame refuses data frames. The echo below is only queued, so it
          // leaves with the next flush after the caller gets Kind::Close.
          close_received_ = true;
          // Echo the status code, as the closing handshake asks.
          size_t n = data.size() >= 2 ? 2 : 0;
          out_ += char(0x88);
          out_ += char(n);
          out_.append(data.data(), n);
        }
        out.kind = Kind::Close;
        return true;
      }
      case 0x0:
        if (!in_message_) return base::Fail("websocket: continuation without a message");
        partial_ += data;
        break;
      case 0x1:
      case 0x2:
        if (in_message_) return base::Fail("websocket: new message inside a fragmented one");
        in_message_ = true;
        partial_op_ = op;
        partial_ = std::move(data);
        break;
      default: return base::Fail("websocket: bad opcode");
    }
    if (!fin) continue;
    in_message_ = false;
    out.kind = partial_op_ == 0x1 ? Kind::Text : Kind::Binary;
    out.data = std::move(partial_);
    partial_.clear();
    // Checked on the joined message, as the bytes of one character may be split between two
    // fragments.
    if (out.kind == Kind::Text && !base::ValidUTF8(out.data)) return base::Fail("websocket: text is not valid UTF-8");
    return true;
  }
}

base::Result<WsConn::Message> WsConn::receive(int timeout_ms, int wake_fd) {
  Message m;
  for (;;) {
    // Buffered bytes come first: they may hold a whole message, and poll would wait for data that
    // has already arrived.
    auto got = parse(m);
    if (!got) return base::Fail(got.error());
    if (*got) return m;
    // A waiter with no time limit would hold back the pong it just queued:
    // the pass ends, and its flush sends it.
    if (wake_fd >= 0 && !out_.empty()) return Message{};
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int r = poll(p, wake_fd >= 0 ? 2 : 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Fail(sys_error());
    if (r == 0) return Message{};
    if (p[0].revents == 0) return Message{};  // woken, no data
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return base::Fail(sys_error());
    }
    if (n == 0) {
      // The end is an error in both cases; ended_cleanly_ tells the caller that a close frame came
      // first.
      if (close_received_) {
        ended_cleanly_ = true;
        return base::Fail("websocket: connection closed");
      }
      return base::Fail("websocket: the peer ended the connection without a closing handshake");
    }
    in_.append(buf, size_t(n));
  }
}

base::Status WsConn::write_frame(uint8_t opcode, const void* data, size_t bytes, bool control) {
  if (close_received_ && !control) return base::Fail("websocket: sending after close");
  // The high bit marks a final frame: each message goes out as one unfragmented frame, without a
  // mask, as a server must send it.
  out_ += char(0x80 | opcode);
  if (bytes < 126) {
    out_ += char(bytes);
  } else if (bytes <= 0xFFFF) {
    out_ += char(126);
    out_ += char(bytes >> 8);
    out_ += char(bytes & 0xFF);
  } else {
    out_ += char(127);
    for (int i = 7; i >= 0; i--) out_ += char((uint64_t(bytes) >> (8 * i)) & 0xFF);
  }
  out_.append(static_cast<const char*>(data), bytes);
  // Below this limit success means only queued; the bytes leave at a later write or flush.
  if (out_.size() >= limits_.write_buffer) return write_out(true);
  return {};
}

base::Status WsConn::write_text(std::string_view text) { return write_frame(0x1, text.data(), text.size(), false); }
base::Status WsConn::write_binary(const void* data, size_t bytes) { return write_frame(0x2, data, bytes, false); }
base::Status WsConn::flush() { return write_out(true); }

base::Status WsConn::write_out(bool) {
  size_t off = 0;
  while (off < out_.size()) {
    ssize_t n = send(fd_, out_.data() + off, out_.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Drops what was sent, so out_ starts at the first unsent byte, possibly in the middle of
        // a frame.
        out_.erase(0, off);
        return base::Fail("websocket: the peer stopped reading");
      }
      out_.erase(0, off);
      return base::Fail(sys_error());
    }
    off += size_t(n);
  }
  out_.clear();
  return {};
}

}  // namespace marbulon::engine::native
