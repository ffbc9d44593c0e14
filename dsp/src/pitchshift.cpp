// Pitch Shift, and the delay-line shifter with two crossfaded taps that it
// shares with Pitch Correct.
#include "dsp/effect.h"
#include "dsp/src/kinds.h"
#include "dsp/src/pitch.h"
#include "dsp/src/util.h"

namespace marbulon::dsp {

namespace {

uint32_t line_length(float w) {
  uint32_t n = mx::sat_u32(mx::trunc_f(w)) + 8;
  return n < 4 ? 4 : n;
}

// PitchShifter::tick, inline for Pitch Shift's loop: called per sample with
// its outputs in memory, it cost the module a call and their stores and
// loads each time.
[[gnu::always_inline]] inline void shift(PitchShifter& s, float xl, float xr, float ratio, float& yl, float& yr) {
  s.left.write(xl);
  s.right.write(xr);
  s.phase = frac(s.phase + (1.0f - ratio) / s.W);
  const float da = frac(s.phase + 0.5f) * s.W + 1.0f;
  const float db = s.phase * s.W + 1.0f;
  const float gb = 0.5f - 0.5f * mx::cos_f(6.2831855f * s.phase);
  const float ga = 1.0f - gb;
  yl = s.left.read(da) * ga + s.left.read(db) * gb;
  yr = s.right.read(da) * ga + s.right.read(db) * gb;
}

}  // namespace

PitchShifter::PitchShifter(float w) : left(line_length(w)), right(line_length(w)), W(w) {}

void PitchShifter::tick(float xl, float xr, float ratio, float& yl, float& yr) { shift(*this, xl, xr, ratio, yl, yr); }

void PitchShifter::clear() {
  left.clear();
  right.clear();
  phase = 0.0f;
}

namespace {

class PitchShift final : public Effect {
 public:
  explicit PitchShift(float fs)
      : sh_(mx::maxf(0.04f * fs, 64.0f)), coef_(smoothing_coef(0.03f, fs)) {}
  void set_param(size_t index, float value) override {
    if (index < 3) p_[index] = value;
    // Held to the schema's range: a wild value would overflow the ratio and
    // leave the shifter producing NaN for good.
    float st = mx::clampf(p_[0], -24.0f, 24.0f);
    float ct = mx::clampf(p_[1], -100.0f, 100.0f);
    target_ = mx::exp2_f((ct / 100.0f + st) / 12.0f);
  }
  void process(std::span<float> left, std::span<float> right) override {
    if (mx::fabs_f(target_ - 1.0f) < 1e-5f && (left.empty() || mx::fabs_f(current_ - 1.0f) < 1e-5f)) return;
    if (left.empty()) return;
    const float mix = p_[2];
    for (size_t i = 0; i < left.size(); ++i) {
      current_ = glide(current_, target_, coef_);
      float yl, yr;
      shift(sh_, left[i], right[i], current_, yl, yr);
      left[i] = yl * mix + left[i] * (1.0f - mix);
      right[i] = yr * mix + right[i] * (1.0f - mix);
    }
  }
  // The ratio is unity and has settled there: process returns at once.
  bool passes_through() override {
    return mx::fabs_f(target_ - 1.0f) < 1e-5f && mx::fabs_f(current_ - 1.0f) < 1e-5f;
  }
  void reset() override { sh_.clear(); }
  void settle() override { current_ = target_; }
  void walk_state(StateWalk& w) const override {
    sh_.walk(w);
    walk(w, current_);
  }

 private:
  PitchShifter sh_;
  float p_[3] = {0, 0, 1};
  float current_ = 1.0f;
  float target_ = 1.0f;
  float coef_;
};

}  // namespace

Effect* create_pitchshift(float fs) { return new PitchShift(fs); }

}  // namespace marbulon::dsp
