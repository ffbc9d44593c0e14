// Reverb: eight combs and four all-passes per channel after a predelay.
#include "dsp/effect.h"
#include "dsp/src/kinds.h"
#include "dsp/src/util.h"

namespace marbulon::dsp {

namespace {

class Reverb final : public Effect {
  struct Comb {
    DelayLine line;
    uint32_t d = 0;
    float mem = 0.0f;
  };
  struct AllPass {
    DelayLine line;
    uint32_t d = 0;
  };

 public:
  explicit Reverb(float fs)
      : pre_{DelayLine(mx::sat_u32(mx::floor_f(0.21f * fs)) + 4), DelayLine(mx::sat_u32(mx::floor_f(0.21f * fs)) + 4)},
        fs_(fs),
        k_(smoothing_coef(0.03f, fs)) {
    static constexpr float kCombs[8] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
    static constexpr float kAll[4] = {556, 441, 341, 225};
    float s = fs / 44100.0f;
    for (int ch = 0; ch < 2; ++ch) {
      float extra = ch ? 23.0f : 0.0f;
      for (int i = 0; i < 8; ++i) {
        uint32_t d = mx::sat_u32(mx::nearest_f(s * (kCombs[i] + extra)));
        comb_[ch][i].line = DelayLine(d + 4);
        comb_[ch][i].d = d < 1 ? 1 : d;
      }
      for (int i = 0; i < 4; ++i) {
        uint32_t d = mx::sat_u32(mx::nearest_f(s * (kAll[i] + extra)));
        all_[ch][i].line = DelayLine(d + 4);
        all_[ch][i].d = d < 1 ? 1 : d;
      }
    }
  }
  void set_param(size_t i, float x) override {
    if (p_.store(i, x)) dirty_ = true;
  }
  void process(std::span<float> l, std::span<float> r) override {
    if (dirty_) {
      lowcut_.highpass(fs_, p_[4]);
      mix_tgt_ = p_[5];
      dirty_ = false;
    }
    // Size, damping and width are held to 0..1: beyond them the combs no
    // longer decay (size above about 1.07) or the damping filter turns unstable.
    float size = clampf(p_[0], 0, 1), damping = clampf(p_[1], 0, 1), width = clampf(p_[2], 0, 1);
    float room = size * 0.28f + 0.7f;
    float damp = damping * 0.4f;
    float wet1 = width * 0.5f + 0.5f;
    float wet2 = (1 - width) * 0.5f;
    bool use_pre = p_[3] > 0.5f;
    float pd = maxf(p_[3] * 0.001f * fs_, 1.0f);
    for (size_t i = 0; i < l.size(); ++i) {
      float in = (l[i] + r[i]) * 0.015f;
      float wet[2];
      for (int ch = 0; ch < 2; ++ch) {
        pre_[ch].write(in);
        float x = use_pre ? pre_[ch].read(pd) : in;
        float sum = 0.0f;
        for (auto& c : comb_[ch]) {
          float out = c.line.tap(c.d);
          c.mem = one_pole(c.mem, out, damp);
          c.line.write(x + room * c.mem);
          sum += out;
        }
        float y = sum;
        for (auto& a : all_[ch]) {
          float b = a.line.tap(a.d);
          a.line.write(flush_denormal(y + 0.5f * b));
          y = b - y;
        }
        wet[ch] = lowcut_.process(static_cast<unsigned>(ch), y);
      }
      mix_ = glide(mix_, mix_tgt_, k_);
      float m = mix_;
      float dl = l[i], dr = r[i];
      l[i] = (1 - m) * dl + m * (wet1 * 3 * wet[0] + wet2 * 3 * wet[1]);
      r[i] = (1 - m) * dr + m * (wet2 * 3 * wet[0] + wet1 * 3 * wet[1]);
    }
  }
  void reset() override {
    for (int ch = 0; ch < 2; ++ch) {
      for (auto& c : comb_[ch]) {
        c.line.clear();
        c.mem = 0.0f;
      }
      for (auto& a : all_[ch]) a.line.clear();
      pre_[ch].clear();
    }
    lowcut_.clear();
  }
  void settle() override { mix_ = mix_tgt_ = p_[5]; }
  void walk_state(StateWalk& w) const override {
    for (int ch = 0; ch < 2; ++ch) {
      for (const auto& c : comb_[ch]) {
        c.line.walk(w);
        walk(w, c.mem);
      }
      for (const auto& a : all_[ch]) a.line.walk(w);
      pre_[ch].walk(w);
    }
    lowcut_.walk(w);
    walk(w, mix_);
  }

 private:
  Comb comb_[2][8];
  AllPass all_[2][4];
  DelayLine pre_[2];
  Biquad lowcut_;
  float fs_;
  Params<6> p_{{0.6f, 0.5f, 1, 10, 150, 0.25f}};
  float mix_ = 0.25f, mix_tgt_ = 0.25f, k_;
  bool dirty_ = true;
};

}  // namespace

Effect* create_reverb(float fs) { return new Reverb(fs); }

}  // namespace marbulon::dsp
