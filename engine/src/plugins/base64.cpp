/*
 * Encodes bytes to padded Base64 and decodes it strictly, so that one byte sequence has exactly
 * one accepted text. base64_decode runs its checks first, in the order that decides which error is
 * reported, and builds the output only after they pass.
 */
#include "engine/src/plugins/base64.h"

#include "engine/src/lib/attach.h"

namespace marbulon::engine {

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

base::Status symbol_error(const char* what, uint8_t byte, size_t offset) {
  return base::Fail(std::string(what) + decimal(byte) + ", offset " + decimal(offset) + ".");
}
}  // namespace

std::string base64_encode(const uint8_t* data, size_t n) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t(data[i]) << 16;
    if (i + 1 < n) v |= uint32_t(data[i + 1]) << 8;
    if (i + 2 < n) v |= data[i + 2];
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += i + 1 < n ? kAlphabet[v >> 6 & 63] : '=';
    out += i + 2 < n ? kAlphabet[v & 63] : '=';
  }
  return out;
}

base::Result<std::vector<uint8_t>> base64_decode(std::string_view text) {
  size_t data = 0;
  while (data < text.size() && text[data] != '=') {
    uint8_t c = uint8_t(text[data]);
    if (value_of(c) < 0) return base::Fail(symbol_error("Invalid symbol ", c, data).error());
    data++;
  }
  // Reports the first "=", not the stray byte after it: "TQ=a" gives symbol 61 at offset 2.
  for (size_t i = data; i < text.size(); i++)
    if (text[i] != '=') return base::Fail(symbol_error("Invalid symbol ", uint8_t('='), data).error());
  if (data % 4 == 1) return base::Fail("Invalid input length: " + decimal(text.size()));
  size_t pad = text.size() - data;
  if (pad != (4 - data % 4) % 4) return base::Fail("Invalid padding");
  if (data % 4 != 0) {
    uint8_t last = uint8_t(text[data - 1]);
    // Two symbols carry 12 bits for one byte, three carry 18 for two, leaving 4 or 2 bits over. In
    // "TR==" the R is 17, and 17 & 0x0F is 1, so it fails; "TQ==" passes with 16.
    int unused = data % 4 == 2 ? 0x0F : 0x03;
    if (value_of(last) & unused) return base::Fail(symbol_error("Invalid last symbol ", last, data - 1).error());
  }
  std::vector<uint8_t> out;
  out.reserve(data * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data; i++) {
    acc = acc << 6 | uint32_t(value_of(uint8_t(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Bits already written stay in acc and are cut off by the cast.
      out.push_back(uint8_t(acc >> bits));
    }
  }
  return out;
}

}  // namespace marbulon::engine
