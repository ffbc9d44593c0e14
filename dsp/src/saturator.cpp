// Saturator: soft, hard or tube curve, tone low-pass and compensated level.
#include "dsp/effect.h"
#include "dsp/src/kinds.h"
#include "dsp/src/util.h"

namespace marbulon::dsp {

namespace {

class Saturator final : public Effect {
 public:
  explicit Saturator(float fs) : fs_(fs) {}
  void set_param(size_t i, float x) override {
    if (p_.store(i, x)) dirty_ = true;
  }
  void process(std::span<float> l, std::span<float> r) override {
    if (dirty_) {
      tone_.lowpass(fs_, p_[2]);
      dirty_ = false;
    }
    float g = db_to_gain(clampf(p_[0], 0, 36));
    float c = minf(1 + 0.35f * (g - 1), g);
    float post = db_to_gain(clampf(p_[3], -24, 6)) / c;
    int32_t type = mx::sat_i32(mx::trunc_f(p_[1]));
    float mix = p_[4];
    // The curve chosen once for the block.
    if (type == 1) run<1>(l, r, g, post, mix);
    else if (type == 2) run<2>(l, r, g, post, mix);
    else run<0>(l, r, g, post, mix);
  }
  void reset() override { tone_.clear(); }
  void walk_state(StateWalk& w) const override { tone_.walk(w); }

 private:
  template <int Type>
  void run(std::span<float> l, std::span<float> r, float g, float post, float mix) {
    if constexpr (Type != 1) {
      // The tanh curves: the filter's state stays in the record, which
      // the module runs faster here than with it in locals.
      for (size_t i = 0; i < l.size(); ++i) {
        float in[2] = {l[i], r[i]};
        float out[2];
        for (unsigned ch = 0; ch < 2; ++ch) {
          float x = g * in[ch];
          float s;
          if (Type == 2) {
            s = (mx::tanh_f(x + 0.25f) - 0.24491866f) / 0.94001484f;
          } else {
            s = mx::tanh_f(x);
          }
          float y = tone_.process(ch, s);
          out[ch] = (1 - mix) * in[ch] + mix * post * y;
        }
        l[i] = out[0];
        r[i] = out[1];
      }
    } else {
      // The hard clip: the tone filter's state in locals for the block,
      // written back once.
      const LoopConsts kc = loop_consts;
      const float tiny = kc.tiny;
      const float dry = 1 - mix, wet = mix * post;
      BiquadRegs q(tone_);
      float* __restrict pl = l.data();
      float* __restrict pr = r.data();
      const size_t n = l.size();
      for (size_t i = 0; i < n; ++i) {
        const float xl = pl[i], xr = pr[i];
        const float yl = q.left(clamp_plain(g * xl, -1.0f, 1.0f), tiny);
        const float yr = q.right(clamp_plain(g * xr, -1.0f, 1.0f), tiny);
        pl[i] = dry * xl + wet * yl;
        pr[i] = dry * xr + wet * yr;
      }
      q.save(tone_);
    }
  }
  float fs_;
  Params<5> p_{{6, 0, 12000, 0, 1}};
  Biquad tone_;
  bool dirty_ = true;
};

}  // namespace

Effect* create_saturator(float fs) { return new Saturator(fs); }

}  // namespace marbulon::dsp
