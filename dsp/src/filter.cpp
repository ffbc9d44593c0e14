// Auto Filter: one filter of four types whose cutoff an LFO sweeps.
#include "dsp/effect.h"
#include "dsp/src/kinds.h"
#include "dsp/src/util.h"

namespace marbulon::dsp {

namespace {

class AutoFilter final : public Effect {
 public:
  explicit AutoFilter(float fs) : fs_(fs) {}
  void set_param(size_t i, float x) override {
    if (p_.store(i, x)) countdown_ = 0;
  }
  void process(std::span<float> l, std::span<float> r) override {
    float mix = p_[5];
    float inc = p_[3] / fs_;
    for (size_t i = 0; i < l.size(); ++i) {
      if (countdown_ == 0) {
        float f = p_[1] * mx::exp2_f(p_[4] * mx::sin_f(6.2831855f * phase_));
        int32_t t = mx::sat_i32(mx::trunc_f(p_[0]));
        if (t < 0 || t >= 4) t = 0;
        Biquad::design(bq_, static_cast<uint8_t>(t), fs_, f, p_[2], 0.0f);
        countdown_ = 32;
      }
      --countdown_;
      phase_ += inc;
      if (phase_ >= 1.0f) phase_ -= 1.0f;
      // Keeps the phase in [0, 1) also for rates outside the schema.
      if (!(phase_ >= 0.0f && phase_ < 1.0f)) phase_ -= mx::floor_f(phase_);
      if (!(phase_ >= 0.0f && phase_ < 1.0f)) phase_ = 0.0f;
      float xl = l[i], xr = r[i];
      l[i] = (1 - mix) * xl + mix * bq_.process(0, xl);
      r[i] = (1 - mix) * xr + mix * bq_.process(1, xr);
    }
  }
  void reset() override {
    bq_.clear();
    phase_ = 0.0f;
  }
  void walk_state(StateWalk& w) const override {
    bq_.walk(w);
    walk(w, phase_);
  }

 private:
  Params<6> p_{{0, 1000, 0.9f, 0, 0, 1}};
  uint32_t countdown_ = 0;
  float fs_;
  float phase_ = 0.0f;
  Biquad bq_;
};

}  // namespace

Effect* create_filter(float fs) { return new AutoFilter(fs); }

}  // namespace marbulon::dsp
