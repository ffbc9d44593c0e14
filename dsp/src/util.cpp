// The two-pole section's designs: the fixed-slope cookbook forms and the
// design by response kind.
#include "dsp/src/util.h"

namespace marbulon::dsp {

namespace {
struct Trig {
  float sn, cs;
};
Trig trig(float fs, float f) {
  float fc = clamp_design_freq(f, fs);
  float w = fc * 6.2831855f / fs;
  return {mx::sin_f(w), mx::cos_f(w)};
}
}  // namespace

void Biquad::lowpass(float fs, float f) {
  Trig t = trig(fs, f);
  float alpha = t.sn / 1.414f;
  set((1 - t.cs) / 2, 1 - t.cs, (1 - t.cs) / 2, 1 + alpha, -2 * t.cs, 1 - alpha);
}

void Biquad::highpass(float fs, float f) {
  Trig t = trig(fs, f);
  float alpha = t.sn / 1.414f;
  set((1 + t.cs) / 2, -(1 + t.cs), (1 + t.cs) / 2, 1 + alpha, -2 * t.cs, 1 - alpha);
}

void Biquad::peak(float fs, float f, float q, float gain_db) {
  Trig t = trig(fs, f);
  float alpha = t.sn / (2 * mx::maxf(q, 0.05f));
  float A = mx::pow10_f(gain_db / 40);
  set(1 + alpha * A, -2 * t.cs, 1 - alpha * A, 1 + alpha / A, -2 * t.cs, 1 - alpha / A);
}

void Biquad::low_shelf(float fs, float f, float gain_db) {
  Trig t = trig(fs, f);
  float alpha = t.sn / 1.414f;
  float A = mx::pow10_f(gain_db / 40);
  float beta = 2 * mx::sqrt_f(A) * alpha;
  float cs = t.cs;
  set(A * ((A + 1) - (A - 1) * cs + beta), 2 * A * ((A - 1) - (A + 1) * cs), A * ((A + 1) - (A - 1) * cs - beta),
      (A + 1) + (A - 1) * cs + beta, -2 * ((A - 1) + (A + 1) * cs), (A + 1) + (A - 1) * cs - beta);
}

void Biquad::high_shelf(float fs, float f, float gain_db) {
  Trig t = trig(fs, f);
  float alpha = t.sn / 1.414f;
  float A = mx::pow10_f(gain_db / 40);
  float beta = 2 * mx::sqrt_f(A) * alpha;
  float cs = t.cs;
  set(A * ((A + 1) + (A - 1) * cs + beta), -2 * A * ((A - 1) + (A + 1) * cs), A * ((A + 1) + (A - 1) * cs - beta),
      (A + 1) - (A - 1) * cs + beta, 2 * ((A - 1) - (A + 1) * cs), (A + 1) - (A - 1) * cs - beta);
}

// By response kind: the Auto Filter and the guitar amp's tone shaping.
void Biquad::design(Biquad& bq, uint8_t kind, float fs, float freq, float q, float gain_db) {
  float f = clamp_design_freq(freq, fs);
  float w = f * 6.2831855f / fs;
  float sn = mx::sin_f(w);
  float cs = mx::cos_f(w);
  float alpha = sn / (2 * mx::maxf(q, 0.05f));
  float A = mx::pow10_f(gain_db / 40);
  float ba = 2 * mx::sqrt_f(A) * alpha;
  switch (kind) {
    case 1:  // high-pass
      bq.set((1 + cs) / 2, -(1 + cs), (1 + cs) / 2, 1 + alpha, -2 * cs, 1 - alpha);
      break;
    case 2:  // band-pass, 0 dB peak
      bq.set(alpha, 0, -alpha, 1 + alpha, -2 * cs, 1 - alpha);
      break;
    case 3:  // notch
      bq.set(1, -2 * cs, 1, 1 + alpha, -2 * cs, 1 - alpha);
      break;
    case 4:  // peak
      bq.set(1 + alpha * A, -2 * cs, 1 - alpha * A, 1 + alpha / A, -2 * cs, 1 - alpha / A);
      break;
    case 5:  // low shelf
      bq.set(A * ((A + 1) - (A - 1) * cs + ba), 2 * A * ((A - 1) - (A + 1) * cs), A * ((A + 1) - (A - 1) * cs - ba),
             (A + 1) + (A - 1) * cs + ba, -2 * ((A - 1) + (A + 1) * cs), (A + 1) + (A - 1) * cs - ba);
      break;
    case 6:  // high shelf
      bq.set(A * ((A + 1) + (A - 1) * cs + ba), -2 * A * ((A - 1) + (A + 1) * cs), A * ((A + 1) + (A - 1) * cs - ba),
             (A + 1) - (A - 1) * cs + ba, 2 * ((A - 1) - (A + 1) * cs), (A + 1) - (A - 1) * cs - ba);
      break;
    default:  // low-pass
      bq.set((1 - cs) / 2, 1 - cs, (1 - cs) / 2, 1 + alpha, -2 * cs, 1 - alpha);
      break;
  }
}

}  // namespace marbulon::dsp
