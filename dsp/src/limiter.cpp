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
        q_val_(L_ + 1),
        q_idx_(new uint32_t[L_ + 1]()),
        fs_(fs) {}
  ~Limiter() override { delete[] q_idx_; }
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
    for (size_t i = 0; i < l.size(); ++i) {
      float xl = l[i] * in, xr = r[i] * in;
      float peak = maxf(fabs_f(xl), fabs_f(xr));
      float need = push_window(peak > ceil ? ceil / peak : 1.0f, W);
      G_ = follow_reduction(G_, need, att, rel);
      left_.write(xl);
      right_.write(xr);
      l[i] = clampf(left_.read(d) * G_, -ceil, ceil);
      r[i] = clampf(right_.read(d) * G_, -ceil, ceil);
      m = minf(m, G_);
    }
    meter_ = db_floor(m);
  }
  void reset() override {
    left_.clear();
    right_.clear();
    q_head_ = q_len_ = 0;  // an empty window reads as all 1.0
    G_ = 1.0f;
  }
  float meter(size_t i) override { return i == 0 ? meter_ : 0.0f; }
  void walk_state(StateWalk& w) const override {
    left_.walk(w);
    right_.walk(w);
    w.floats(q_val_.data(), q_val_.size());
    walk(w, G_);
  }

 private:
  static uint32_t maxu(uint32_t a, uint32_t b) { return a > b ? a : b; }
  // Minimum of 1.0 and the last W gains. A monotonic queue gives the same
  // value as scanning the whole window, in constant time per frame: an entry
  // that is no smaller than a newer one can never be the minimum again.
  float push_window(float v, uint32_t W) {
    const uint32_t cap = q_val_.size();
    while (q_len_ > 0) {
      uint32_t back = q_head_ + q_len_ - 1;
      if (back >= cap) back -= cap;
      if (q_val_[back] >= v) {
        --q_len_;
      } else {
        break;
      }
    }
    uint32_t at = q_head_ + q_len_;
    if (at >= cap) at -= cap;
    q_val_[at] = v;
    q_idx_[at] = count_;
    ++q_len_;
    // Drop what has left the window (written W or more frames ago).
    while (count_ - q_idx_[q_head_] >= W) {
      if (++q_head_ == cap) q_head_ = 0;
      --q_len_;
    }
    ++count_;
    return minf(1.0f, q_val_[q_head_]);
  }
  uint32_t L_;
  DelayLine left_, right_;
  Buf q_val_;
  uint32_t* q_idx_;
  uint32_t q_head_ = 0, q_len_ = 0, count_ = 0;
  float fs_;
  Params<3> p_{{-1, 0, 60}};
  float G_ = 1.0f, meter_ = 0.0f;
};

}  // namespace

Effect* create_limiter(float fs) { return new Limiter(fs); }

}  // namespace marbulon::dsp
