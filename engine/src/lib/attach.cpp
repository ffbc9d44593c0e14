/*
 * Turns a number field into an owned typed array, from inline numbers or a referenced attachment.
 * A block of the wanted kind moves over with its release function; other supported kinds are
 * converted into a new array, and the block is then released. An unsupported kind is released too
 * and gives an empty array. Either way the attachment ends as Taken, so a second take of it finds
 * nothing.
 */
#include "engine/src/lib/attach.h"

#include <cmath>
#include <cstring>

namespace marbulon::engine {
namespace {

size_t elem_size(AttKind k) {
  switch (k) {
    case AttKind::F32: return 4;
    case AttKind::F64: return 8;
    case AttKind::I16: return 2;
    case AttKind::Bytes: return 1;
    default: return 0;
  }
}

int16_t clamp_i16(double v) {
  // The negated test also catches NaN, which fails every comparison; v != v then tells it from a
  // value that is too low.
  if (!(v >= -32768.0)) return v != v ? 0 : -32768;
  if (v > 32767.0) return 32767;
  return int16_t(v);  // cuts toward zero
}

int16_t scale_i16(float f) {
  // 0.5 gives 16383.5 and rounds to 16384; -1 gives -32767, so -32768 needs an input below -1.
  double v = double(f) * 32767.0;
  if (v != v) return 0;
  v = std::round(v);  // halves away from zero
  if (v < -32768.0) return -32768;
  if (v > 32767.0) return 32767;
  return int16_t(v);
}

Attachment* ref_of(Nums& n, Attachments& atts) {
  // Compared before the cast, so a 64-bit index cannot shrink into a valid one where size_t is
  // narrower.
  if (n.ref >= atts.size()) return nullptr;
  return &atts[size_t(n.ref)];
}

}  // namespace

Attachment::Attachment(AttKind kind, void* p, size_t bytes, BlockFree f, void* ctx)
    : kind_(kind), p_(p), bytes_(bytes), free_(f), ctx_(ctx) {
  if (kind_ == AttKind::Taken || elements() == 0) {
    release();
    // release() has set the kind to Taken, so the given kind is put back: three bytes of F32 stay
    // F32 with no elements.
    kind_ = kind == AttKind::Taken ? AttKind::Taken : kind;
  }
}

size_t Attachment::elements() const {
  size_t e = elem_size(kind_);
  return e ? bytes_ / e : 0;
}

void Attachment::release() {
  if (p_ && free_) free_(p_, bytes_, ctx_);
  p_ = nullptr;
  free_ = nullptr;
  ctx_ = nullptr;
  bytes_ = 0;
  kind_ = AttKind::Taken;
}

Array<float> take_f32(Nums& n, Attachments& atts) {
  if (!n.is_ref) {
    Array<float> out(n.vals.size());
    for (size_t i = 0; i < n.vals.size(); i++) out[i] = float(n.vals[i]);
    n.vals.clear();
    return out;
  }
  Attachment* a = ref_of(n, atts);
  if (!a) return {};
  Array<float> out;
  switch (a->kind()) {
    case AttKind::F32:
      // Returns past the release below, since the block now belongs to the array.
      return a->move_out<float>();
    case AttKind::F64: {
      const double* s = static_cast<const double*>(a->data());
      out = Array<float>(a->elements());
      for (size_t i = 0; i < out.size(); i++) out[i] = float(s[i]);
      break;
    }
    case AttKind::I16: {
      const int16_t* s = static_cast<const int16_t*>(a->data());
      out = Array<float>(a->elements());
      // Samples keep their integer scale: 1000 becomes 1000.0, not a fraction of full scale.
      for (size_t i = 0; i < out.size(); i++) out[i] = float(s[i]);
      break;
    }
    default:
      break;
  }
  a->release();
  return out;
}

Array<double> take_f64(Nums& n, Attachments& atts) {
  if (!n.is_ref) {
    Array<double> out = Array<double>::From(n.vals);
    n.vals.clear();
    return out;
  }
  Attachment* a = ref_of(n, atts);
  if (!a) return {};
  Array<double> out;
  switch (a->kind()) {
    case AttKind::F64:
      return a->move_out<double>();
    case AttKind::F32: {
      const float* s = static_cast<const float*>(a->data());
      out = Array<double>(a->elements());
      for (size_t i = 0; i < out.size(); i++) out[i] = double(s[i]);
      break;
    }
    default:
      break;
  }
  a->release();
  return out;
}

Array<int16_t> take_i16(Nums& n, Attachments& atts) {
  if (!n.is_ref) {
    Array<int16_t> out(n.vals.size());
    // Inline numbers count as sample values already, so 0.5 is cut to 0, while 0.5 in an F32 block
    // becomes 16384.
    for (size_t i = 0; i < n.vals.size(); i++) out[i] = clamp_i16(n.vals[i]);
    n.vals.clear();
    return out;
  }
  Attachment* a = ref_of(n, atts);
  if (!a) return {};
  Array<int16_t> out;
  switch (a->kind()) {
    case AttKind::I16:
      return a->move_out<int16_t>();
    case AttKind::F32: {
      const float* s = static_cast<const float*>(a->data());
      out = Array<int16_t>(a->elements());
      for (size_t i = 0; i < out.size(); i++) out[i] = scale_i16(s[i]);
      break;
    }
    default:
      break;
  }
  a->release();
  return out;
}

}  // namespace marbulon::engine
