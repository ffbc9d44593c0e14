// Limiter: a look-ahead peak limiter with a hard ceiling.
#include "dsp/effect.h"
#include "dsp/src/kinds.h"
#include "dsp/src/util.h"

namespace marbulon::dsp {

namespace {

class Limiter final : public Effect {
 public:
  explicit Limiter(float fs)
      : L_(maxu(mx::sat_u32(mx::floor_f(0.003f * fs)), 8)),
        left_(L_ + 4),
        right_(L_ + 4),
        cur_(L_ + 1),
        suf_(L_ + 2),
        fs_(fs) {
    refill_window();
  }
  void set_param(size_t i, float x) override { p_.store(i, x); }
  void process(std::span<float> l, std::span<float> r) override {
    float ceil = db_to_gain(p_[0]);
    float in = db_to_gain(clampf(p_[1], 0, 24));
    float rel = pole_ms(p_[2], fs_);
    float ta = 1000.0f * static_cast<float>(L_) / fs_ / 3.0f;
    float att = pole_ms(ta, fs_);
    float d = static_cast<float>(L_);
    float m = 1.0f;
    const uint32_t W = L_ + 1;
    float* cur = cur_.data();
    const float* suf = suf_.data();
    float G = G_, pre = pre_;
    uint32_t k = k_;
    const size_t n = l.size();
    size_t i = 0;
    while (i < n) {
      // Up to the end of the current segment of W frames, no branch per frame.
      size_t run = W - k;
      if (run > n - i) run = n - i;
      for (size_t e = i + run; i < e; ++i, ++k) {
        float xl = l[i] * in, xr = r[i] * in;
        float peak = maxf(fabs_f(xl), fabs_f(xr));
        float v = peak > ceil ? ceil / peak : 1.0f;
        cur[k] = v;
        pre = v < pre ? v : pre;
        float s = suf[k + 1];
        float need = s < pre ? s : pre;
        G = follow_reduction(G, need, att, rel);
        left_.write(xl);
        right_.write(xr);
        l[i] = clampf(left_.read(d) * G, -ceil, ceil);
        r[i] = clampf(right_.read(d) * G, -ceil, ceil);
        m = minf(m, G);
      }
      if (k == W) {
        close_segment();
        k = 0;
        pre = 1.0f;
      }
    }
    G_ = G;
    pre_ = pre;
    k_ = k;
    meter_ = db_floor(m);
  }
  void reset() override {
    left_.clear();
    right_.clear();
    refill_window();
    G_ = 1.0f;
  }
  float meter(size_t i) override { return i == 0 ? meter_ : 0.0f; }
  void walk_state(StateWalk& w) const override {
    left_.walk(w);
    right_.walk(w);
    w.floats(cur_.data(), cur_.size());
    w.floats(suf_.data(), suf_.size());
    walk(w, G_);
    walk(w, pre_);
  }

 private:
  static uint32_t maxu(uint32_t a, uint32_t b) { return a > b ? a : b; }
  // The needed gain is the minimum of 1.0 and the last W gains (the frame's
  // own and the W - 1 before it). Time runs in segments of W frames; the
  // window at offset k of a segment is the segment's first k + 1 gains
  // (their running minimum `pre_`) and the last W - 1 - k gains of the
  // segment before (the minimum of its entries k + 1 onwards, `suf_`, made
  // once per segment). The same value as scanning the window each frame.
  void close_segment() {
    const uint32_t W = L_ + 1;
    float* suf = suf_.data();
    const float* cur = cur_.data();
    float s = 1.0f;
    suf[W] = s;
    for (uint32_t j = W; j-- > 0;) {
      s = cur[j] < s ? cur[j] : s;
      suf[j] = s;
    }
  }
  // The window all 1.0, its position kept.
  void refill_window() {
    cur_.fill(1.0f);
    suf_.fill(1.0f);
    pre_ = 1.0f;
  }
  uint32_t L_;
  DelayLine left_, right_;
  // The gain window, a ring of W gains whose position k_ is also the offset
  // in the current segment: entries before k_ are this segment's, the rest
  // the previous segment's.
  Buf cur_;
  Buf suf_;  // suffix minima of the previous segment, 1.0 past its end
  uint32_t k_ = 0;
  float fs_;
  Params<3> p_{{-1, 0, 60}};
  float G_ = 1.0f, pre_ = 1.0f, meter_ = 0.0f;
};

}  // namespace

Effect* create_limiter(float fs) { return new Limiter(fs); }

}  // namespace marbulon::dsp
