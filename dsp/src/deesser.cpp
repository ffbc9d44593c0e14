// De-esser: a high-passed detector driving a high shelf or the whole signal.
#include "dsp/effect.h"
#include "dsp/src/kinds.h"
#include "dsp/src/util.h"

namespace marbulon::dsp {

namespace {

// Follows the level of the high-passed mono sum and turns what lies above the threshold into a
// smoothed cut, red_, in dB. That cut drives a high shelf or a plain gain on both channels, while
// listen mode plays the high-passed input instead. set_param only marks a change, and process()
// redesigns the filters at the next block.
class Deesser final : public Effect {
 public:
  explicit Deesser(float fs) : fs_(fs) {}
  void set_param(size_t i, float x) override {
    if (p_.store(i, x)) dirty_ = true;
  }
  void process(std::span<float> l, std::span<float> r) override {
    if (dirty_) {
      float f = clampf(p_[0], 10.0f, 0.49f * fs_);
      det_.highpass(fs_, f);
      listen_.highpass(fs_, f);
      // Zero makes the first frame redesign the shelf too, as its corner follows the same
      // frequency.
      countdown_ = 0;
      dirty_ = false;
    }
    float ea = pole_ms(0.5f, fs_), er = pole_ms(60, fs_), ra = pole_ms(1, fs_), rr = pole_ms(50, fs_);
    if (l.empty()) {
      meter_ = 0.0f;
      return;
    }
    float fsh = clampf(0.7f * p_[0], 10.0f, 0.49f * fs_);
    float w = fsh * 6.2831855f / fs_;
    float cs = mx::cos_f(w);
    float alpha = mx::sin_f(w) / 1.6f;
    float maxcut = maxf(p_[2], 0.0f);
    float thr = p_[1];
    bool highs = p_[3] < 0.5f;
    bool listen = p_[4] >= 0.5f;
    float low = 0.0f;
    for (size_t i = 0; i < l.size(); ++i) {
      float y = det_.process(0, (l[i] + r[i]) * 0.5f);
      env_ = follow(env_, fabs_f(y), ea, er);
      float over = db_floor(env_) - thr;
      // Three quarters of the excess is taken off, up to maxcut: with a threshold of -30 and a
      // limit of 10, an envelope at -18 dB gives -9, and one at -10 dB gives -10 rather than -15.
      float target = over > 0 ? -minf(0.75f * over, maxcut) : 0.0f;
      red_ = follow_reduction(red_, target, ra, rr);
      low = minf(low, red_);
      if (highs && countdown_ == 0) {
        // A squared is the shelf's gain at the top, so dividing by 40 makes that gain red_ dB.
        float A = mx::pow10_f(red_ / 40);
        float ba = 2 * mx::sqrt_f(A) * alpha;
        shelf_.set(A * ((A + 1) + (A - 1) * cs + ba), -2 * A * ((A - 1) + (A + 1) * cs),
                   A * ((A + 1) + (A - 1) * cs - ba), (A + 1) - (A - 1) * cs + ba, 2 * ((A - 1) - (A + 1) * cs),
                   (A + 1) - (A - 1) * cs - ba);
        countdown_ = 16;
      }
      if (countdown_ > 0) --countdown_;
      if (listen) {
        l[i] = listen_.process(0, l[i]);
        r[i] = listen_.process(1, r[i]);
      } else if (highs) {
        l[i] = shelf_.process(0, l[i]);
        r[i] = shelf_.process(1, r[i]);
      } else {
        float g = db_to_gain(red_);
        l[i] *= g;
        r[i] *= g;
      }
    }
    meter_ = low;
  }
  void reset() override {
    env_ = red_ = 0.0f;
    det_.clear();
    shelf_.clear();
    listen_.clear();
  }
  float meter(size_t) override { return meter_; }
  void walk_state(StateWalk& w) const override {
    walk(w, env_);
    walk(w, red_);
    det_.walk(w);
    shelf_.walk(w);
    listen_.walk(w);
  }

 private:
  uint32_t countdown_ = 0;
  float fs_;
  Params<5> p_{{6500, -30, 10, 0, 0}};
  float env_ = 0, red_ = 0, meter_ = 0;
  Biquad det_, shelf_, listen_;
  bool dirty_ = true;
};

}  // namespace

Effect* create_deesser(float fs) { return new Deesser(fs); }

}  // namespace marbulon::dsp
