// Building blocks shared by the effect kinds: delay line, two-pole section
// with its designs, level conversions, smoothing and flushing of tiny values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/effect.h"
#include "dsp/src/mathx.h"

namespace marbulon::dsp {

// Used unqualified by every kind.
using mx::clampf;
using mx::fabs_f;
using mx::maxf;
using mx::minf;

// Magnitudes below this are written back as exact zeros in recursive paths,
// so decaying state never lingers as (slow) subnormals.
inline float flush_denormal(float x) { return mx::fabs_f(x) < 1e-20f ? 0.0f : x; }

// Constants a per-frame loop reads once into locals, from memory in the
// module (see MARBULON_MEMORY_CONSTS).
struct LoopConsts {
  float one = 1.0f, tiny = 1e-20f, half = 0.5f;
};
MARBULON_MEMORY_CONSTS(LoopConsts, loop_consts);
// flush_denormal with its bound in a local.
inline float flush_below(float x, float tiny) { return mx::fabs_f(x) < tiny ? 0.0f : x; }
// clampf(x, lo, hi) for bounds that are not NaN: two plain selects, the
// same result (a NaN x gives lo).
inline float clamp_plain(float x, float lo, float hi) {
  const float y = x > lo ? x : lo;
  return y < hi ? y : hi;
}
// Index i + 1 of a ring of n, without a branch.
inline uint32_t ring_next(uint32_t i, uint32_t n) { return i + 1 == n ? 0 : i + 1; }

// Hands single values and fixed arrays of signal state to a walk.
inline void walk(StateWalk& w, const float& x) { w.floats(&x, 1); }
template <size_t N>
inline void walk(StateWalk& w, const float (&a)[N]) {
  w.floats(a, N);
}

// The fractional part, in [0, 1) for finite v (1 only where v is a tiny
// negative whose sum with 1 rounds up).
inline float frac(float v) { return v - mx::floor_f(v); }

// One step of a one-pole low-pass of x: (1 - c)·x + c·y, flushed, with c a
// pole_ms coefficient (0 jumps to x). Envelopes and gain reductions move so.
inline float one_pole(float y, float x, float c) { return flush_denormal((1 - c) * x + c * y); }
// The same step for a per-frame loop that makes c1 = 1 - c once and keeps
// the flush bound in a local.
inline float one_pole(float y, float x, float c, float c1, float tiny) { return flush_below(c1 * x + c * y, tiny); }
// An envelope follower: the `rise` pole while x is above y, `fall` otherwise.
inline float follow(float y, float x, float rise, float fall) { return one_pole(y, x, x > y ? rise : fall); }
// A gain reduction (in dB, or as a gain) takes the `attack` pole while its
// target lies below it (more reduction), `release` otherwise.
inline float follow_reduction(float y, float target, float attack, float release) {
  return one_pole(y, target, target < y ? attack : release);
}
// The same step for a per-frame loop that makes the poles' complements
// (1 - attack, 1 - release) once and keeps the flush bound in a local.
inline float follow_reduction(float y, float target, float attack, float release, float attack1, float release1,
                              float tiny) {
  const bool down = target < y;
  return one_pole(y, target, down ? attack : release, down ? attack1 : release1, tiny);
}
// A peak envelope: jumps up to x, falls with the `fall` pole.
inline float follow_peak(float y, float x, float fall) { return x > y ? x : one_pole(y, x, fall); }
// One step of a one-pole follower of a target that moves (a signal, an
// LFO's gain): y moves by k (a smoothing_coef) of its distance to it,
// flushed.
inline float smooth(float y, float target, float k) { return flush_denormal(y + (target - y) * k); }
// One step of a smoothed setting on its way to a target that stays put:
// smooth's step, except that a step that would leave y where it is (the
// distance times k too small to change y's last place, so the sum rounds
// back to y) takes the target itself. Without that the value stalls
// short of its target for good (a gain just under unity, a pitch ratio of
// 1.00008); with it each glide ends exactly on its target, and until that
// last step it moves as smooth does.
inline float glide(float y, float target, float k) {
  const float next = smooth(y, target, k);
  return next == y ? target : next;
}
// The same glide for a value that is never flushed (a gain, a delay time).
inline float glide_unflushed(float y, float target, float k) {
  const float next = y + (target - y) * k;
  return next == y ? target : next;
}

inline float db_to_gain(float db) { return mx::exp_f(db * 0.11512925f); }
inline float gain_to_db(float x) { return mx::log_f(x) * 8.685889f; }
// Level in dB with a floor, so silence reads as a finite value.
inline float db_floor(float x) { return gain_to_db(mx::maxf(x, 1e-9f)); }

// Parameter values, stored unclamped; an index past the list is ignored.
template <uint32_t N>
struct Params {
  float v[N] = {};
  bool store(size_t i, float x) {
    if (i >= N) return false;
    v[i] = x;
    return true;
  }
  float operator[](uint32_t i) const { return v[i]; }
};
// Per-sample step of a one-pole glide with time constant t seconds; 1 (an
// instant jump) for t <= 0.
inline float smoothing_coef(float t, float fs) {
  float tf = t * fs;
  if (!(tf > 0.0f)) return 1.0f;
  return 1.0f - mx::exp_f(-1.0f / tf);
}
// One-pole coefficient e^(−1/(t·0.001·fs)) for t ms; 0 (instant) for t <= 0.
inline float pole_ms(float t_ms, float fs) {
  if (!(t_ms > 0.0f)) return 0.0f;
  return mx::exp_f(-1.0f / (t_ms * 0.001f * fs));
}

// A zeroed float array owned by its holder; allocated once at creation.
class Buf {
 public:
  Buf() = default;
  explicit Buf(uint32_t n) : data_(new float[n]()), size_(n) {}
  ~Buf() { delete[] data_; }
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
  Buf(Buf&& o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr; o.size_ = 0; }
  Buf& operator=(Buf&& o) noexcept {
    if (this != &o) {
      delete[] data_;
      data_ = o.data_;
      size_ = o.size_;
      o.data_ = nullptr;
      o.size_ = 0;
    }
    return *this;
  }
  float* data() { return data_; }
  const float* data() const { return data_; }
  uint32_t size() const { return size_; }
  float& operator[](uint32_t i) { return data_[i]; }
  float operator[](uint32_t i) const { return data_[i]; }
  void fill(float v) {
    for (uint32_t i = 0; i < size_; ++i) data_[i] = v;
  }

 private:
  float* data_ = nullptr;
  uint32_t size_ = 0;
};

class DelayLine {
 public:
  DelayLine() = default;
  explicit DelayLine(uint32_t len) : buf_(len < 4 ? 4 : len) {}
  uint32_t size() const { return buf_.size(); }
  uint32_t pos() const { return pos_; }
  // For a kind that runs its own loop over the line: the samples, and the
  // position it has moved the writes on to.
  float* data() { return buf_.data(); }
  void set_pos(uint32_t p) { pos_ = p; }
  void write(float x) {
    buf_[pos_] = x;
    if (++pos_ == buf_.size()) pos_ = 0;
  }
  // The sample written `delay` writes ago, 1..L.
  float tap(uint32_t delay) const { return tap_in(buf_.data(), buf_.size(), pos_, delay); }
  float read(float delay) const { return read_in(buf_.data(), buf_.size(), pos_, delay); }
  // tap and read on a line's samples and position held in locals.
  static float tap_in(const float* buf, uint32_t L, uint32_t pos, uint32_t delay) {
    uint32_t i = pos + L - delay;
    if (i >= L) i -= L;
    return buf[i];
  }
  static float read_in(const float* buf, uint32_t L, uint32_t pos, float delay) {
    float d = mx::clampf(delay, 1.0f, static_cast<float>(L - 2));
    uint32_t i = static_cast<uint32_t>(d);
    float a = tap_in(buf, L, pos, i);
    float b = tap_in(buf, L, pos, i + 1);
    return a + (d - static_cast<float>(i)) * (b - a);
  }
  void clear() { buf_.fill(0.0f); }
  void walk(StateWalk& w) const { w.floats(buf_.data(), buf_.size()); }

 private:
  Buf buf_;
  uint32_t pos_ = 0;
};

enum class BiquadKind : uint8_t { Lowpass = 0, Highpass, Bandpass, Notch, Peak, LowShelf, HighShelf };

struct Biquad {
  float b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  float s1[2] = {0, 0};
  float s2[2] = {0, 0};
  bool active = false;

  // Transposed direct form II. The states are flushed so a decaying section
  // settles on exact zeros.
  float process(unsigned ch, float x) {
    float y = b0 * x + s1[ch];
    s1[ch] = flush_denormal(b1 * x - a1 * y + s2[ch]);
    s2[ch] = flush_denormal(b2 * x - a2 * y);
    return y;
  }
  // process() over a whole run of one channel, in place, the state in
  // locals: the same arithmetic in the same order.
  void run(unsigned ch, float* x, size_t n) {
    const float c0 = b0, c1 = b1, c2 = b2, d1 = a1, d2 = a2;
    float z1 = s1[ch], z2 = s2[ch];
    for (size_t i = 0; i < n; ++i) {
      const float in = x[i];
      const float y = c0 * in + z1;
      z1 = flush_denormal(c1 * in - d1 * y + z2);
      z2 = flush_denormal(c2 * in - d2 * y);
      x[i] = y;
    }
    s1[ch] = z1;
    s2[ch] = z2;
  }
  void clear() {
    s1[0] = s1[1] = s2[0] = s2[1] = 0.0f;
  }
  void walk(StateWalk& w) const {
    w.floats(s1, 2);
    w.floats(s2, 2);
  }
  void set(float rb0, float rb1, float rb2, float ra0, float ra1, float ra2) {
    b0 = rb0 / ra0;
    b1 = rb1 / ra0;
    b2 = rb2 / ra0;
    a1 = ra1 / ra0;
    a2 = ra2 / ra0;
    active = true;
  }

  // Cookbook designs with the fixed 1/1.414 slope (Q for the peak).
  void lowpass(float fs, float f);
  void highpass(float fs, float f);
  void peak(float fs, float f, float q, float gain_db);
  void low_shelf(float fs, float f, float gain_db);
  void high_shelf(float fs, float f, float gain_db);
  // Any of the seven responses with a free Q (shelves take their slope from
  // it). An unknown kind byte designs a low-pass.
  static void design(Biquad& bq, uint8_t kind, float fs, float freq, float q, float gain_db);
};

// A section's coefficients and both channels' state copied into locals for
// a block's loop (Biquad::process's arithmetic), stored back with save().
struct BiquadRegs {
  float b0, b1, b2, a1, a2, z1l, z2l, z1r, z2r;
  explicit BiquadRegs(const Biquad& q)
      : b0(q.b0), b1(q.b1), b2(q.b2), a1(q.a1), a2(q.a2),
        z1l(q.s1[0]), z2l(q.s2[0]), z1r(q.s1[1]), z2r(q.s2[1]) {}
  void save(Biquad& q) const {
    q.s1[0] = z1l;
    q.s2[0] = z2l;
    q.s1[1] = z1r;
    q.s2[1] = z2r;
  }
  float left(float x, float tiny) { return step(x, z1l, z2l, tiny); }
  float right(float x, float tiny) { return step(x, z1r, z2r, tiny); }
  float step(float x, float& z1, float& z2, float tiny) const {
    const float y = b0 * x + z1;
    z1 = flush_below(b1 * x - a1 * y + z2, tiny);
    z2 = flush_below(b2 * x - a2 * y, tiny);
    return y;
  }
};

// Clamp used by every design.
inline float clamp_design_freq(float f, float fs) { return mx::clampf(f, 10.0f, 0.49f * fs); }

}  // namespace marbulon::dsp
