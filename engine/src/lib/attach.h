// Owned typed arrays that travel beside an engine message. A block may come
// from the engine's own heap or from a host (the module glue's allocator, a
// socket frame), so it carries its own release function and can be moved
// into the engine state without a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/lib/numbers.h"

namespace marbulon::engine {

// Releases a block of `bytes` bytes at `p`; `ctx` is the owner's.
using BlockFree = void (*)(void* p, size_t bytes, void* ctx);

template <class T>
class Array {
 public:
  Array() = default;
  explicit Array(size_t n) : p_(n ? new T[n]() : nullptr), n_(n), free_(n ? &del : nullptr) {}
  // Takes over n elements at p, released through f.
  static Array Adopt(T* p, size_t n, size_t bytes, BlockFree f, void* ctx) {
    Array a;
    a.p_ = p;
    a.n_ = n;
    a.bytes_ = bytes;
    a.free_ = f;
    a.ctx_ = ctx;
    return a;
  }
  static Array From(const std::vector<T>& v) {
    Array a(v.size());
    for (size_t i = 0; i < v.size(); i++) a.p_[i] = v[i];
    return a;
  }
  Array(Array&& o) noexcept { swap(o); }
  Array& operator=(Array&& o) noexcept {
    if (this != &o) {
      release();
      swap(o);
    }
    return *this;
  }
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;
  ~Array() { release(); }

  T* data() { return p_; }
  const T* data() const { return p_; }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  T& operator[](size_t i) { return p_[i]; }
  const T& operator[](size_t i) const { return p_[i]; }
  T* begin() { return p_; }
  T* end() { return p_ + n_; }
  const T* begin() const { return p_; }
  const T* end() const { return p_ + n_; }

  void release() {
    if (p_ && free_) free_(p_, bytes_, ctx_);
    p_ = nullptr;
    n_ = 0;
    bytes_ = 0;
    free_ = nullptr;
    ctx_ = nullptr;
  }

 private:
  static void del(void* p, size_t, void*) { delete[] static_cast<T*>(p); }
  void swap(Array& o) {
    std::swap(p_, o.p_);
    std::swap(n_, o.n_);
    std::swap(bytes_, o.bytes_);
    std::swap(free_, o.free_);
    std::swap(ctx_, o.ctx_);
  }
  T* p_ = nullptr;
  size_t n_ = 0;
  size_t bytes_ = 0;
  BlockFree free_ = nullptr;
  void* ctx_ = nullptr;
};

enum class AttKind : uint8_t { F32, F64, I16, Bytes, Taken };

// The element kind a host's kind code names; any unknown code is bytes.
inline AttKind att_kind_of_code(uint32_t code) {
  switch (code) {
    case kAttF32: return AttKind::F32;
    case kAttF64: return AttKind::F64;
    case kAttI16: return AttKind::I16;
    default: return AttKind::Bytes;
  }
}
// Alignment of a block of that code's elements.
inline size_t att_align_of_code(uint32_t code) {
  switch (code) {
    case kAttF32: return 4;
    case kAttF64: return 8;
    case kAttI16: return 2;
    default: return 1;
  }
}

// One attachment: a raw owned block and its element kind.
class Attachment {
 public:
  Attachment() = default;
  // Takes over `bytes` bytes at p; a block shorter than one element is
  // released at once and the attachment is empty.
  Attachment(AttKind kind, void* p, size_t bytes, BlockFree f, void* ctx);
  template <class T>
  static Attachment Of(AttKind kind, const std::vector<T>& v) {
    T* p = new T[v.empty() ? 1 : v.size()];
    for (size_t i = 0; i < v.size(); i++) p[i] = v[i];
    return Attachment(kind, p, v.size() * sizeof(T), &del_array<T>, nullptr);
  }
  Attachment(Attachment&& o) noexcept { swap(o); }
  Attachment& operator=(Attachment&& o) noexcept {
    if (this != &o) {
      release();
      swap(o);
    }
    return *this;
  }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  ~Attachment() { release(); }

  AttKind kind() const { return kind_; }
  size_t bytes() const { return bytes_; }
  size_t elements() const;
  const void* data() const { return p_; }
  // Hands the block over as an Array<T> (kind must match T) and marks the
  // attachment taken.
  template <class T>
  Array<T> move_out() {
    Array<T> a = Array<T>::Adopt(static_cast<T*>(p_), elements(), bytes_, free_, ctx_);
    p_ = nullptr;
    free_ = nullptr;
    kind_ = AttKind::Taken;
    bytes_ = 0;
    return a;
  }
  void release();  // frees the block and marks the attachment taken

 private:
  template <class T>
  static void del_array(void* p, size_t, void*) { delete[] static_cast<T*>(p); }
  void swap(Attachment& o) {
    std::swap(kind_, o.kind_);
    std::swap(p_, o.p_);
    std::swap(bytes_, o.bytes_);
    std::swap(free_, o.free_);
    std::swap(ctx_, o.ctx_);
  }
  AttKind kind_ = AttKind::Taken;
  void* p_ = nullptr;
  size_t bytes_ = 0;
  BlockFree free_ = nullptr;
  void* ctx_ = nullptr;
};

using Attachments = std::vector<Attachment>;

// Unsigned decimal text (std::to_string drags stdio into the module build).
inline std::string decimal(uint64_t v) {
  char b[24];
  int i = 24;
  do {
    b[--i] = char('0' + v % 10);
    v /= 10;
  } while (v);
  return std::string(b + i, size_t(24 - i));
}

// A number-array field: an attachment reference or inline numbers.
struct Nums {
  bool is_ref = false;
  uint64_t ref = 0;
  std::vector<double> vals;
};

// The three ways of taking a Nums; none fails, unusable input gives an
// empty array, and a referenced attachment is marked taken either way.
Array<float> take_f32(Nums& n, Attachments& atts);
Array<double> take_f64(Nums& n, Attachments& atts);
Array<int16_t> take_i16(Nums& n, Attachments& atts);

}  // namespace marbulon::engine
