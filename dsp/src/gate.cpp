// Gate: envelope, hold and release down to a floor (the range).
#include "dsp/effect.h"
#include "dsp/src/kinds.h"
#include "dsp/src/util.h"

namespace marbulon::dsp {

namespace {

// The envelope picks a target of open or closed, gain_ glides between them, and the floor is mixed
// in last, so attack and release take the same time whatever the range.
class Gate final : public Effect {
 public:
  explicit Gate(float fs) : fs_(fs) {}
  void set_param(size_t i, float x) override { p_.store(i, x); }
  void process(std::span<float> l, std::span<float> r) override {
    float thr = db_to_gain(p_[0]);
    float att = pole_ms(p_[1], fs_);
    float rel = pole_ms(p_[3], fs_);
    float floor = db_to_gain(clampf(p_[4], -80, 0));
    float er = mx::exp_f(-1.0f / (0.0005f * fs_));
    // Hold time in frames: 50 ms at 48000 is 2400.
    uint32_t H = mx::sat_u32(p_[2] * 0.001f * fs_);
    for (size_t i = 0; i < l.size(); ++i) {
      float peak = maxf(fabs_f(l[i]), fabs_f(r[i]));
      env_ = follow_peak(env_, peak, er);
      float target;
      if (env_ > thr) {
        // Reloaded on every frame above the threshold, so the hold counts from the last loud one.
        hold_ = H;
        target = 1.0f;
      } else if (hold_ > 0) {
        --hold_;
        target = 1.0f;
      } else {
        target = 0.0f;
      }
      gain_ = follow(gain_, target, att, rel);
      // Maps 0..1 onto floor..1: with a floor of 0.1, half open gives 0.55.
      float g = floor + (1 - floor) * gain_;
      l[i] *= g;
      r[i] *= g;
    }
  }
  void reset() override {
    gain_ = env_ = 0.0f;
    hold_ = 0;
  }
  void walk_state(StateWalk& w) const override {
    walk(w, env_);
    walk(w, gain_);
  }

 private:
  uint32_t hold_ = 0;
  float fs_;
  Params<5> p_{{-45, 1, 50, 150, -80}};
  float gain_ = 0.0f, env_ = 0.0f;
};

}  // namespace

Effect* create_gate(float fs) { return new Gate(fs); }

}  // namespace marbulon::dsp
