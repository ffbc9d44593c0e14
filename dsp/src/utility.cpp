// Utility: gain, constant-power pan, stereo width and mono.
#include <bit>
#include <cstdint>

#include "dsp/effect.h"
#include "dsp/src/kinds.h"
#include "dsp/src/util.h"

namespace marbulon::dsp {

namespace {

class Utility final : public Effect {
 public:
  explicit Utility(float fs) : k_(smoothing_coef(0.02f, fs)) {}
  void set_param(size_t i, float x) override {
    p_.store(i, x);
    gain_t_ = db_to_gain(clampf(p_[0], -36, 36));
    pan_t_ = p_[1];
    width_t_ = p_[3] > 0.5f ? 0.0f : p_[2];
  }
  void process(std::span<float> l, std::span<float> r) override {
    // The pan law's cosine and sine, taken again only when the angle moved
    // (a settled pan keeps it, bit for bit).
    uint32_t th_bits = ~0u;  // a NaN, which the angle never is
    float cs = 0, sn = 0;
    for (size_t i = 0; i < l.size(); ++i) {
      pan_ = glide(pan_, pan_t_, k_);
      width_ = glide(width_, width_t_, k_);
      gain_ = glide(gain_, gain_t_, k_);
      float th = (clampf(pan_, -1.0f, 1.0f) + 1) * 0.78539819f;
      if (std::bit_cast<uint32_t>(th) != th_bits) {
        th_bits = std::bit_cast<uint32_t>(th);
        cs = mx::cos_f(th);
        sn = mx::sin_f(th);
      }
      float mid = (l[i] + r[i]) * 0.5f;
      float side = width_ * (l[i] - r[i]) * 0.5f;
      l[i] = 1.4142135f * cs * gain_ * (mid + side);
      r[i] = 1.4142135f * sn * gain_ * (mid - side);
    }
  }
  void reset() override {}
  void settle() override {
    gain_ = gain_t_;
    pan_ = pan_t_;
    width_ = width_t_;
  }
  void walk_state(StateWalk& w) const override {
    walk(w, gain_);
    walk(w, pan_);
    walk(w, width_);
  }

 private:
  Params<4> p_{{0, 0, 1, 0}};
  float k_;
  float gain_ = 1, gain_t_ = 1, pan_ = 0, pan_t_ = 0, width_ = 1, width_t_ = 1;
};

}  // namespace

Effect* create_utility(float fs) { return new Utility(fs); }

}  // namespace marbulon::dsp
