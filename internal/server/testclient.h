// A small blocking HTTP/1.1 and WebSocket client for the tests, over plain
// sockets, so that test programs need none of the network library headers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace marbulon::server::testing {

struct Reply {
  int status = 0;  // 0: no reply
  std::map<std::string, std::string> header;  // lower-case names
  std::string body;
};

inline int dial(const std::string& hostport, int rcvbuf = 0) {
  size_t colon = hostport.rfind(':');
  std::string host = hostport.substr(0, colon);
  int port = std::stoi(hostport.substr(colon + 1));
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until `pred` says the buffer is complete or the peer closes.
inline bool readSome(int fd, std::string& buf, int timeoutMs = 10000) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  char tmp[65536];
  ssize_t n = read(fd, tmp, sizeof tmp);
  if (n <= 0) return false;
  buf.append(tmp, static_cast<size_t>(n));
  return true;
}

inline std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Parses one reply from the front of buf (reading more as needed).
// timeoutMs bounds each wait for more bytes (a hang guard, not a speed check).
inline Reply readReply(int fd, std::string& buf, bool head = false, int timeoutMs = 10000) {
  Reply r;
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos)
    if (!readSome(fd, buf, timeoutMs)) return r;
  std::string hdr = buf.substr(0, end);
  buf.erase(0, end + 4);
  size_t lineEnd = hdr.find("\r\n");
  std::string status = hdr.substr(0, lineEnd);
  r.status = std::stoi(status.substr(status.find(' ') + 1, 3));
  size_t pos = lineEnd == std::string::npos ? hdr.size() : lineEnd + 2;
  while (pos < hdr.size()) {
    size_t e = hdr.find("\r\n", pos);
    if (e == std::string::npos) e = hdr.size();
    std::string line = hdr.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.header[lower(line.substr(0, colon))] = v;
    }
    pos = e + 2;
  }
  if (head || r.status == 101) return r;
  size_t len = 0;
  if (auto it = r.header.find("content-length"); it != r.header.end()) len = std::stoull(it->second);
  while (buf.size() < len)
    if (!readSome(fd, buf, timeoutMs)) break;
  r.body = buf.substr(0, len);
  buf.erase(0, std::min(len, buf.size()));
  return r;
}

// One request on a fresh connection.
inline Reply request(const std::string& addr, const std::string& method, const std::string& target,
                     const std::string& body = "", const std::vector<std::string>& headers = {},
                     int timeoutMs = 10000) {
  int fd = dial(addr);
  if (fd < 0) return {};
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  bool host = false;
  for (const auto& h : headers) {
    req += h + "\r\n";
    if (lower(h).starts_with("host:")) host = true;
  }
  if (!host) req += "Host: " + addr + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n";
  Reply r;
  if (sendAll(fd, req) && sendAll(fd, body)) {
    std::string buf;
    r = readReply(fd, buf, method == "HEAD", timeoutMs);
  } else {
    // The server may refuse before reading everything; its reply still counts.
    std::string buf;
    r = readReply(fd, buf, method == "HEAD", timeoutMs);
  }
  close(fd);
  return r;
}

// Sends raw bytes on a fresh connection and reads one reply; then, when
// asked, whether the server closed the connection (within 5 s) and what
// else it sent.
struct Exchange {
  Reply reply;
  bool closed = false;
  std::string rest;
};
inline Exchange exchange(const std::string& addr, const std::string& bytes, bool awaitClose = true) {
  Exchange x;
  int fd = dial(addr);
  if (fd < 0) return x;
  sendAll(fd, bytes);
  std::string buf;
  x.reply = readReply(fd, buf);
  x.rest = buf;
  while (awaitClose) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    char tmp[4096];
    ssize_t n = read(fd, tmp, sizeof tmp);
    if (n <= 0) {
      x.closed = true;
      break;
    }
    x.rest.append(tmp, static_cast<size_t>(n));
  }
  close(fd);
  return x;
}

// A WebSocket client: the handshake, then unmasked server frames in, masked frames out.
class WS {
 public:
  // Connects; the reply is the handshake's (101 when accepted).
  Reply Open(const std::string& addr, const std::string& target, const std::vector<std::string>& headers = {},
             int rcvbuf = 0) {
    fd_ = dial(addr, rcvbuf);
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + addr +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    req += "\r\n";
    sendAll(fd_, req);
    return readReply(fd_, buf_);
  }
  ~WS() {
    if (fd_ >= 0) close(fd_);
  }
  struct Frame {
    int opcode = -1;  // -1: none (timeout or closed)
    std::string payload;
    int closeCode() const {
      return payload.size() >= 2 ? (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]) : 0;
    }
  };
  Frame Read(int timeoutMs = 5000) {
    Frame f;
    while (true) {
      if (buf_.size() >= 2) {
        uint8_t b0 = static_cast<uint8_t>(buf_[0]), b1 = static_cast<uint8_t>(buf_[1]);
        size_t len = b1 & 0x7f, off = 2;
        if (len == 126) {
          if (buf_.size() < 4) goto more;
          len = (static_cast<uint8_t>(buf_[2]) << 8) | static_cast<uint8_t>(buf_[3]);
          off = 4;
        } else if (len == 127) {
          if (buf_.size() < 10) goto more;
          len = 0;
          for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<uint8_t>(buf_[2 + i]);
          off = 10;
        }
        if (buf_.size() >= off + len) {
          f.opcode = b0 & 0x0f;
          f.payload = buf_.substr(off, len);
          buf_.erase(0, off + len);
          return f;
        }
      }
    more:
      if (!readSome(fd_, buf_, timeoutMs)) return f;
    }
  }
  // The next text frame, skipping pings.
  std::optional<std::string> Text(int timeoutMs = 5000) {
    while (true) {
      Frame f = Read(timeoutMs);
      if (f.opcode == 1) return f.payload;
      if (f.opcode == 9) continue;
      return std::nullopt;
    }
  }
  void Send(int opcode, std::string_view payload) {
    std::string out;
    out.push_back(static_cast<char>(0x80 | opcode));
    out.push_back(static_cast<char>(0x80 | payload.size()));  // short payloads only
    const char mask[4] = {1, 2, 3, 4};
    out.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i) out.push_back(payload[i] ^ mask[i % 4]);
    sendAll(fd_, out);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buf_;
};

}  // namespace marbulon::server::testing
