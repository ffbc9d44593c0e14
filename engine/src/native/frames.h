// Binary frames on the engine link. In: a kind byte (1 f32, 2 f64, 3 i16,
// anything else bytes) and little-endian elements, decoded into an
// attachment of the next text message. Out: a capture chunk's samples as
// little-endian f32, no header.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/src/lib/attach.h"

namespace marbulon::engine::native {

Attachment decode_frame(std::string_view bytes);
// The first 2 × frames samples, 8 × frames bytes.
void encode_capture(const std::vector<float>& samples, uint64_t frames, std::string& out);

}  // namespace marbulon::engine::native
