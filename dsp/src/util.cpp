// The two-pole section's designs: the fixed-slope cookbook forms and the
// design by response kind.
#include "dsp/src/util.h"

namespace marbulon::dsp {

namespace {
// The fixed slope: twice it is the 1.414 of the cookbook forms, exactly.
constexpr float kSlopeQ = 0.707f;
static_assert(2 * kSlopeQ == 1.414f);
constexpr uint8_t as_byte(BiquadKind k) { return static_cast<uint8_t>(k); }
}  // namespace

void Biquad::lowpass(float fs, float f) { design(*this, as_byte(BiquadKind::Lowpass), fs, f, kSlopeQ, 0); }
void Biquad::highpass(float fs, float f) { design(*this, as_byte(BiquadKind::Highpass), fs, f, kSlopeQ, 0); }
void Biquad::peak(float fs, float f, float q, float gain_db) { design(*this, as_byte(BiquadKind::Peak), fs, f, q, gain_db); }
void Biquad::low_shelf(float fs, float f, float gain_db) {
  design(*this, as_byte(BiquadKind::LowShelf), fs, f, kSlopeQ, gain_db);
}
void Biquad::high_shelf(float fs, float f, float gain_db) {
  design(*this, as_byte(BiquadKind::HighShelf), fs, f, kSlopeQ, gain_db);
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
