// The connections' helpers that are not templates.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/server/transport.h"

namespace marbulon::server::transport {

namespace http = boost::beast::http;

// Turns Beast's parsed request into the server's own Request, and handles the raw bytes of
// refusals and WebSocket frames for the connection templates. No state is kept between calls. The
// caller owns the input buffer, passes it again as it grows, and drops as many bytes as a parsed
// frame's size reports.
Request toRequest(http::request<http::string_body>&& r) {
  Request req;
  req.method = std::string(r.method_string());
  req.target = std::string(r.target());
  req.version = r.version();
  std::string_view t = req.target;
  size_t q = t.find('?');
  std::string_view rawPath = t.substr(0, q);
  if (q != std::string_view::npos) req.rawQuery = std::string(t.substr(q + 1));
  // A path that cannot be unescaped is kept raw, so the request still reaches the handler.
  if (!Unescape(rawPath, false, req.path)) req.path = std::string(rawPath);
  for (const auto& f : r) req.header.Add(std::string(f.name_string()), std::string(f.value()));
  req.body = std::move(r.body());
  return req;
}

// The text is the body and also gives the reason phrase, so it must open with a three-digit status
// and a space; "501 Not Implemented: unsupported" yields "Not Implemented".
std::string refusal(int status, std::string_view text) {
  std::string reason(text.substr(4, text.find(':') == std::string_view::npos ? std::string_view::npos : text.find(':') - 4));
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n";
  out += "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n";
  out += text;
  return out;
}

std::string frameHeader(uint8_t opcode, size_t n) {
  std::string h;
  // The top bit marks the frame as final, since messages are never fragmented here.
  h.push_back(char(0x80 | opcode));
  if (n < 126) {
    h.push_back(char(n));
  } else if (n < 65536) {
    // Big-endian: 300 bytes are announced as 126, 1, 44.
    h.push_back(char(126));
    h.push_back(char(n >> 8));
    h.push_back(char(n & 0xff));
  } else {
    h.push_back(char(127));
    for (int i = 7; i >= 0; --i) h.push_back(char((uint64_t(n) >> (8 * i)) & 0xff));
  }
  return h;
}

ClientFrame parseClientFrame(std::string_view in) {
  ClientFrame f;
  if (in.size() < 2) return f;
  const uint8_t b0 = uint8_t(in[0]), b1 = uint8_t(in[1]);
  const uint8_t op = b0 & 0x0f;
  // A data frame ends the connection from its first two bytes on: its
  // length and payload are never looked at.
  if (op < 0x8) {
    f.kind = ClientFrame::Data;
    // Claiming the whole input empties the caller's buffer.
    f.size = in.size();
    return f;
  }
  const size_t len = b1 & 0x7f;
  // Reserved bits and opcodes, fragmented, unmasked or long control frames.
  if ((b0 & 0x70) || op > 0xA || !(b0 & 0x80) || !(b1 & 0x80) || len > 125) {
    f.kind = ClientFrame::Bad;
    f.size = in.size();
    return f;
  }
  // Two header bytes and a four-byte mask precede the payload; nothing is consumed until all of it
  // has arrived.
  if (in.size() < 6 + len) return f;
  f.payload.resize(len);
  for (size_t i = 0; i < len; ++i) f.payload[i] = char(in[6 + i] ^ in[2 + i % 4]);
  f.size = 6 + len;
  f.kind = op == 0x8 ? ClientFrame::Close : op == 0x9 ? ClientFrame::Ping : ClientFrame::Pong;
  return f;
}

}  // namespace marbulon::server::transport
