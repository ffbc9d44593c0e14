// A plain WebSocket client for the tests: raw requests, masked frames,
// bounded waits.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

namespace marbulon::engine::native::testing {

// Talks to a server on the loopback address at the level of raw bytes. The constructor connects,
// upgrade sends the HTTP request and takes the reply head, then frame writes masked frames and
// next takes frames from the server. Reads go through read_until, which appends to in; upgrade and
// next remove only what they return, so bytes that came early wait there for a later call.
struct WsClient {
  int fd = -1;
  std::string in;
  bool closed = false;

  explicit WsClient(int port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect leaves fd at -1, which a test can check; the destructor then closes
    // nothing.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~WsClient() {
    if (fd >= 0) close(fd);
  }
  void send_raw(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += size_t(n);
    }
  }
  // Reads until `until` returns true or ms pass; false on time-out or EOF.
  template <class F>
  bool read_until(F until, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The condition is tested before the clock and the socket, so data already in the buffer
    // counts even with no time left or after the end.
    while (!until()) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0 || closed) return false;
      pollfd p{fd, POLLIN, 0};
      // Time-outs and interrupted polls both go round again, and the next turn works out the time
      // left.
      if (poll(&p, 1, left) <= 0) continue;
      char buf[65536];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        return until();
      }
      in.append(buf, size_t(n));
    }
    return true;
  }
  std::string upgrade(const std::string& extra = "") {
    // extra goes in as whole header lines, each with its own line end; the blank line that ends
    // the request is added after it.
    send_raw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
             extra + "\r\n");
    read_until([&] { return in.find("\r\n\r\n") != std::string::npos; }, 5000);
    size_t e = in.find("\r\n\r\n");
    if (e == std::string::npos) return in;
    std::string head = in.substr(0, e + 4);
    in.erase(0, e + 4);
    return head;
  }
  void frame(uint8_t op, const std::string& payload, bool fin = true) {
    std::string f;
    // fin = false with op 0x1 starts a fragmented message, to be continued with op 0x0.
    f += char((fin ? 0x80 : 0) | op);
    size_t n = payload.size();
    if (n < 126) f += char(0x80 | n);
    else if (n <= 0xFFFF) f += char(0x80 | 126), f += char(n >> 8), f += char(n & 0xFF);
    else {
      f += char(0x80 | 127);
      for (int i = 7; i >= 0; i--) f += char((uint64_t(n) >> (8 * i)) & 0xFF);
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(mask, 4);
    for (size_t i = 0; i < n; i++) f += char(payload[i] ^ mask[i & 3]);
    send_raw(f);
  }
  void text(const std::string& s) { frame(0x1, s); }
  void binary(const std::string& s) { frame(0x2, s); }
  // One frame from the server: opcode and payload; opcode -1 on time-out.
  std::pair<int, std::string> next(int ms = 3000) {
    // Server frames carry no mask, so the payload follows the length directly. Once this returns
    // true the whole frame is buffered, and the code below can read the header again without size
    // checks.
    auto whole = [&] {
      if (in.size() < 2) return false;
      size_t len = uint8_t(in[1]) & 0x7F, h = 2;
      if (len == 126) {
        if (in.size() < 4) return false;
        len = size_t(uint8_t(in[2])) << 8 | uint8_t(in[3]);
        h = 4;
      } else if (len == 127) {
        if (in.size() < 10) return false;
        len = 0;
        for (int i = 0; i < 8; i++) len = len << 8 | uint8_t(in[2 + i]);
        h = 10;
      }
      return in.size() >= h + len;
    };
    if (!read_until(whole, ms)) return {-1, ""};
    int op = uint8_t(in[0]) & 0x0F;
    size_t len = uint8_t(in[1]) & 0x7F, h = 2;
    if (len == 126) len = size_t(uint8_t(in[2])) << 8 | uint8_t(in[3]), h = 4;
    else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; i++) len = len << 8 | uint8_t(in[2 + i]);
      h = 10;
    }
    std::string p = in.substr(h, len);
    in.erase(0, h + len);
    return {op, p};
  }
  // The next text frame containing `part`, skipping others; "" on time-out.
  std::string text_with(const std::string& part, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Waits in slices of 50 ms, so the deadline is looked at between frames. Frames without the
    // wanted part are gone for later calls of next.
    while (std::chrono::steady_clock::now() < end) {
      auto [op, p] = next(50);
      if (op == 1 && p.find(part) != std::string::npos) return p;
      if (op == -1 && closed) return "";
    }
    return "";
  }
};

}  // namespace marbulon::engine::native::testing
