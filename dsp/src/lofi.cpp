// Lo-Fi: sample-and-hold rate reduction, bit quantisation and a tone low-pass.
#include "dsp/effect.h"
#include "dsp/src/kinds.h"
#include "dsp/src/util.h"

namespace marbulon::dsp {

namespace {

// Holds one input frame over several samples, rounds it to a grid, filters it and blends it with
// the dry input. Setting a parameter only marks the filter stale; the next process call redesigns
// it before its loop. Both channels share one phase, so they are always sampled on the same frame.
class Lofi final : public Effect {
 public:
  explicit Lofi(float fs) : fs_(fs) {}
  void set_param(size_t i, float x) override {
    if (p_.store(i, x)) dirty_ = true;
  }
  void process(std::span<float> l, std::span<float> r) override {
    if (dirty_) {
      tone_.lowpass(fs_, p_[2]);
      dirty_ = false;
    }
    // With b bits there are 2^(b-1) steps per unit: 8 bits give 128, so held values round to
    // multiples of 1/128.
    float levels = mx::exp2_f(clampf(p_[0], 1.0f, 16.0f) - 1);
    float step = clampf(p_[1] / fs_, 0.0f, 1.0f);
    bool filter = !(p_[2] >= 19900.0f);
    float mix = p_[3];
    for (size_t i = 0; i < l.size(); ++i) {
      phase_ += step;
      if (phase_ >= 1.0f) {
        phase_ -= 1.0f;
        held_[0] = l[i];
        held_[1] = r[i];
      }
      float in[2] = {l[i], r[i]};
      for (unsigned ch = 0; ch < 2; ++ch) {
        float q = mx::nearest_f(levels * clampf(held_[ch], -1.0f, 1.0f)) / levels;
        float y = filter ? tone_.process(ch, q) : q;
        float out = mix * y + (1 - mix) * in[ch];
        if (ch == 0) {
          l[i] = out;
        } else {
          r[i] = out;
        }
      }
    }
  }
  void reset() override {
    tone_.clear();
    held_[0] = held_[1] = 0.0f;
    // Starting at 1 makes the first frame sample the input at once.
    phase_ = 1.0f;
  }
  void walk_state(StateWalk& w) const override {
    tone_.walk(w);
    walk(w, held_);
    walk(w, phase_);
  }

 private:
  Params<4> p_{{8, 12000, 20000, 1}};
  float held_[2] = {0, 0};
  float fs_;
  float phase_ = 1.0f;
  Biquad tone_;
  bool dirty_ = true;
};

}  // namespace

Effect* create_lofi(float fs) { return new Lofi(fs); }

}  // namespace marbulon::dsp
