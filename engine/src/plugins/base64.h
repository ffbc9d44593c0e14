// Standard Base64 (RFC 4648 alphabet, canonical "=" padding). What makes
// a decode fail, and its text:
//   a byte outside the alphabet, or "=" with data after it
//       "Invalid symbol B, offset P."  (B the byte's value, P its position)
//   a data length that leaves one symbol over (4k + 1 symbols)
//       "Invalid input length: N"      (N the input's length)
//   padding that is missing or of the wrong length
//       "Invalid padding"
//   a last symbol whose unused bits are not zero
//       "Invalid last symbol B, offset P."
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace marbulon::engine {

std::string base64_encode(const uint8_t* data, size_t n);
base::Result<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace marbulon::engine
