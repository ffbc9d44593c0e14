// Pitch Shift, and the delay-line shifter with two crossfaded taps that it
// shares with Pitch Correct.
#include "dsp/effect.h"
#include "dsp/src/kinds.h"
#include "dsp/src/lanes.h"
#include "dsp/src/pitch.h"
#include "dsp/src/util.h"

namespace marbulon::dsp {

namespace {

uint32_t line_length(float w) {
  uint32_t n = mx::sat_u32(mx::trunc_f(w)) + 8;
  return n < 4 ? 4 : n;
}

}  // namespace

PitchShifter::PitchShifter(float w) : left(line_length(w)), right(line_length(w)), W(w) {}

void PitchShifter::tick(float xl, float xr, float ratio, float& yl, float& yr) {
  left.write(xl);
  right.write(xr);
  phase = frac(phase + (1.0f - ratio) / W);
  const float da = frac(phase + 0.5f) * W + 1.0f;
  const float db = phase * W + 1.0f;
  const float gb = 0.5f - 0.5f * mx::cos_f(6.2831855f * phase);
  const float ga = 1.0f - gb;
  yl = left.read(da) * ga + left.read(db) * gb;
  yr = right.read(da) * ga + right.read(db) * gb;
}

void PitchShifter::run(const float* xl, const float* xr, const float* ratio, size_t n, float* yl, float* yr) {
  // The phases first, then their cosines two at a time, then the lines.
  float ph[kRun], gb[kRun];
  const float w = W;
  float p = phase;
  for (size_t i = 0; i < n; ++i) {
    p = frac(p + (1.0f - ratio[i]) / w);
    ph[i] = p;
  }
  phase = p;
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const F2 c = cos_f2(F2{6.2831855f * ph[i], 6.2831855f * ph[i + 1]});
    gb[i] = 0.5f - 0.5f * c[0];
    gb[i + 1] = 0.5f - 0.5f * c[1];
  }
  if (i < n) gb[i] = 0.5f - 0.5f * mx::cos_f(6.2831855f * ph[i]);
  // The lines in locals. Both have one length and are written together, so
  // they share their position and each read's index and fraction.
  float* bl = left.data();
  float* br = right.data();
  const uint32_t L = left.size();
  uint32_t pos = left.pos();
  auto read = [&](float delay, float& a, float& b) __attribute__((always_inline)) {
    // DelayLine::read_in on both lines.
    const float d = mx::clampf(delay, 1.0f, static_cast<float>(L - 2));
    const uint32_t k = static_cast<uint32_t>(d);
    uint32_t i0 = pos + L - k;
    if (i0 >= L) i0 -= L;
    uint32_t i1 = pos + L - (k + 1);
    if (i1 >= L) i1 -= L;
    const float f = d - static_cast<float>(k);
    a = bl[i0] + f * (bl[i1] - bl[i0]);
    b = br[i0] + f * (br[i1] - br[i0]);
  };
  for (i = 0; i < n; ++i) {
    bl[pos] = xl[i];
    br[pos] = xr[i];
    if (++pos == L) pos = 0;
    const float da = frac(ph[i] + 0.5f) * w + 1.0f;
    const float db = ph[i] * w + 1.0f;
    const float ga = 1.0f - gb[i];
    float al, ar, bl2, br2;
    read(da, al, ar);
    read(db, bl2, br2);
    yl[i] = al * ga + bl2 * gb[i];
    yr[i] = ar * ga + br2 * gb[i];
  }
  left.set_pos(pos);
  right.set_pos(pos);
}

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
    constexpr size_t kRun = PitchShifter::kRun;
    for (size_t at = 0; at < left.size(); at += kRun) {
      const size_t n = left.size() - at < kRun ? left.size() - at : kRun;
      float* L = left.data() + at;
      float* R = right.data() + at;
      float ratio[kRun], yl[kRun], yr[kRun];
      for (size_t i = 0; i < n; ++i) {
        current_ = glide(current_, target_, coef_);
        ratio[i] = current_;
      }
      sh_.run(L, R, ratio, n, yl, yr);
      for (size_t i = 0; i < n; ++i) {
        L[i] = yl[i] * mix + L[i] * (1.0f - mix);
        R[i] = yr[i] * mix + R[i] * (1.0f - mix);
      }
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
