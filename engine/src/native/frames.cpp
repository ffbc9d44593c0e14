/*
 * Converts between binary link frames and sample memory. Incoming frames are split into a kind
 * byte and a payload, which is copied into a typed block that the attachment carries with its
 * matching deleter. Outgoing captures are copied as raw floats.
 */
#include "engine/src/native/frames.h"

#include <bit>
#include <cstring>

namespace marbulon::engine::native {

namespace {
template <class T>
void del(void* p, size_t, void*) {
  delete[] static_cast<T*>(p);
}
template <class T>
Attachment copy_out(AttKind kind, const char* p, size_t n) {
  // Bytes that do not fill a whole element are dropped: 10 payload bytes of f32 give 2 elements, 8
  // bytes.
  size_t count = n / sizeof(T);
  if (count == 0) return Attachment(kind, nullptr, 0, nullptr, nullptr);
  // Fresh, aligned storage: the payload may start at any byte.
  T* block = new T[count];
  std::memcpy(block, p, count * sizeof(T));
  return Attachment(kind, block, count * sizeof(T), &del<T>, nullptr);
}
}  // namespace

static_assert(std::endian::native == std::endian::little, "frames are little-endian as laid out in memory here");

Attachment decode_frame(std::string_view bytes) {
  if (bytes.empty()) return Attachment(AttKind::Bytes, nullptr, 0, nullptr, nullptr);
  const char* p = bytes.data() + 1;
  size_t n = bytes.size() - 1;
  switch (uint8_t(bytes[0])) {
    case 1: return copy_out<float>(AttKind::F32, p, n);
    case 2: return copy_out<double>(AttKind::F64, p, n);
    case 3: return copy_out<int16_t>(AttKind::I16, p, n);
    default: return copy_out<uint8_t>(AttKind::Bytes, p, n);
  }
}

void encode_capture(const std::vector<float>& samples, uint64_t frames, std::string& out) {
  size_t n = size_t(frames) * 2;
  // Keeps the copy within the vector: 100 frames ask for 200 samples, but if only 150 exist, 600
  // bytes are written.
  if (n > samples.size()) n = samples.size();
  out.resize(n * 4);
  if (n) std::memcpy(out.data(), samples.data(), n * 4);
}

}  // namespace marbulon::engine::native
