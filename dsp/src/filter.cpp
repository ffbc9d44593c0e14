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
    const LoopConsts kc = loop_consts;
    const float one = kc.one, tiny = kc.tiny;
    const float mix = p_[5];
    const float dry = 1 - mix;
    const float inc = p_[3] / fs_;
    float* __restrict pl = l.data();
    float* __restrict pr = r.data();
    // The phase, the countdown and the section's state in locals for the
    // block (Biquad::process's arithmetic, both channels), written back once.
    float phase = phase_;
    uint32_t countdown = countdown_;
    const size_t n = l.size();
    size_t i = 0;
    while (i < n) {
      if (countdown == 0) {
        float f = p_[1] * mx::exp2_f(p_[4] * mx::sin_f(6.2831855f * phase));
        int32_t t = mx::sat_i32(mx::trunc_f(p_[0]));
        if (t < 0 || t >= 4) t = 0;
        Biquad::design(bq_, static_cast<uint8_t>(t), fs_, f, p_[2], 0.0f);
        countdown = 32;
      }
      // The frames up to the next design.
      size_t seg = countdown;
      if (seg > n - i) seg = n - i;
      countdown -= static_cast<uint32_t>(seg);
      BiquadRegs q(bq_);
      for (size_t e = i + seg; i < e; ++i) {
        phase += inc;
        if (phase >= one) phase -= one;
        // Keeps the phase in [0, 1) also for rates outside the schema.
        if (!(phase >= 0.0f && phase < one)) [[unlikely]] {
          phase -= mx::floor_f(phase);
          if (!(phase >= 0.0f && phase < one)) phase = 0.0f;
        }
        const float xl = pl[i], xr = pr[i];
        const float yl = q.left(xl, tiny), yr = q.right(xr, tiny);
        pl[i] = dry * xl + mix * yl;
        pr[i] = dry * xr + mix * yr;
      }
      q.save(bq_);
    }
    phase_ = phase;
    countdown_ = countdown;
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
