// Pitch Correct: a detector that finds the sung pitch, snaps it to the
// nearest note of a key and scale, and retunes through the shifter.
#include "dsp/effect.h"
#include "dsp/src/kinds.h"
#include "dsp/src/lanes.h"
#include "dsp/src/pitch.h"
#include "dsp/src/util.h"

namespace marbulon::dsp {

namespace {

class PitchCorrect final : public Effect {
 public:
  explicit PitchCorrect(float fs)
      : sh_(mx::maxf(0.025f * fs, 64.0f)), fs_(fs), retune_(smoothing_coef(0.01f, fs)) {
    uint32_t d = mx::sat_u32(mx::nearest_f(fs / 12000.0f));
    D_ = d < 1 ? 1 : d;
  }
  void set_param(size_t index, float value) override {
    if (index < 6) p_[index] = value;
    const float speed = p_[4];
    retune_ = speed <= 0.5f ? 1.0f : smoothing_coef(speed / 3.0f * 0.001f, fs_);
  }
  void set_key(uint32_t tonic, uint32_t scale) override {
    song_tonic_ = tonic % 12;
    song_scale_ = scale;
  }
  void reset() override {
    sh_.clear();
    smoothed_ = 0.0f;
    target_shift_ = 0.0f;
  }
  void walk_state(StateWalk& w) const override {
    sh_.walk(w);
    walk(w, lp_);
    walk(w, group_);
    walk(w, ring_);
    walk(w, smoothed_);
  }
  float meter(size_t index) override {
    if (index == 0) return detected_;
    if (index == 1) return detected_ > 0.0f ? target_note_ : 0.0f;
    if (index == 2) return smoothed_;
    return 0.0f;
  }
  void process(std::span<float> left, std::span<float> right) override {
    const float k = 1.0f - mx::exp_f(-18849.557f / fs_);
    const float mix = p_[5];
    // In runs: the detector and the retuning glide frame by frame, the
    // ratios of the run's shifts, then the shifter.
    constexpr size_t kRun = PitchShifter::kRun;
    for (size_t at = 0; at < left.size(); at += kRun) {
      const size_t n = left.size() - at < kRun ? left.size() - at : kRun;
      float* L = left.data() + at;
      float* R = right.data() + at;
      float shift[kRun], ratio[kRun], yl[kRun], yr[kRun];
      bool moved = false;
      for (size_t i = 0; i < n; ++i) {
        detect(L[i], R[i], k);
        smoothed_ = glide(smoothed_, target_shift_, retune_);
        shift[i] = smoothed_;
        moved = moved || !(smoothed_ == ratio_of_);
      }
      // A settled shift keeps its ratio; one that moved gets 2^(shift / 12)
      // on every frame (the same where it did not move).
      if (moved) {
        size_t i = 0;
        for (; i + 2 <= n; i += 2) {
          const D2 e = __builtin_convertvector((F2{shift[i], shift[i + 1]} / 12.0f), D2) * 0.69314718055994530942;
          const F2 r = __builtin_convertvector(exp_d2(e), F2);
          ratio[i] = r[0];
          ratio[i + 1] = r[1];
        }
        if (i < n) ratio[i] = mx::exp2_f(shift[i] / 12.0f);
        ratio_of_ = shift[n - 1];
        ratio_ = ratio[n - 1];
      } else {
        for (size_t i = 0; i < n; ++i) ratio[i] = ratio_;
      }
      sh_.run(L, R, ratio, n, yl, yr);
      for (size_t i = 0; i < n; ++i) {
        L[i] = yl[i] * mix + L[i] * (1.0f - mix);
        R[i] = yr[i] * mix + R[i] * (1.0f - mix);
      }
    }
  }

 private:
  // One frame into the detector: its low-pass, the decimation into the
  // analysis ring, and an analysis every 64 decimated samples.
  void detect(float l, float r, float k) {
    const float m = (l + r) * 0.5f;
    lp_ = smooth(lp_, m, k);
    group_ += lp_;
    if (++count_ >= D_) {
      ring_[write_] = group_ / static_cast<float>(D_);
      write_ = (write_ + 1) & 511;
      group_ = 0.0f;
      count_ = 0;
      if (++hop_ > 63) {
        hop_ = 0;
        analyse();
      }
    }
  }

  void no_pitch() {
    detected_ = 0.0f;
    target_shift_ = 0.0f;
  }
  void analyse() {
    float energy = 0.0f;
    for (uint32_t j = 0; j < 512; ++j) energy += ring_[j] * ring_[j];
    if (energy / 512.0f < 1e-6f) return no_pitch();
    const float r = fs_ / static_cast<float>(D_);
    uint32_t max_lag = mx::sat_u32(mx::floor_f(r / 70.0f));
    if (max_lag > 255) max_lag = 255;
    if (max_lag == 0) return no_pitch();
    const uint32_t min_lag = mx::sat_u32(mx::floor_f(r / 1000.0f));
    for (uint32_t j = 0; j < 512; ++j) x_[j] = ring_[(write_ + j) & 511];
    const uint32_t terms = 511 - max_lag;
    q_[0] = 1.0f;
    float running = 0.0f;
    uint32_t L = 0;
    bool found = false;
    // The differences of 16 lags at a time, side by side as vector lanes,
    // each summed in j order; the lags past the one found go unused.
    float diff[16];
    for (uint32_t tau = 1; tau <= max_lag; ++tau) {
      if ((tau - 1) % 16 == 0) lag_sums(tau, terms, diff);
      const float d = diff[(tau - 1) % 16];
      running += d;
      q_[tau] = running > 0.0f ? d * static_cast<float>(tau) / running : 1.0f;
      if (tau >= min_lag + 1 && q_[tau - 1] < 0.12f && q_[tau] >= q_[tau - 1]) {
        L = tau - 1;
        found = true;
        break;
      }
    }
    if (!found) return no_pitch();
    if (L < (min_lag > 2 ? min_lag : 2)) return no_pitch();
    const float den = q_[L - 1] - 2.0f * q_[L] + q_[L + 1];
    float offset = mx::fabs_f(den) > 1e-9f ? (q_[L - 1] - q_[L + 1]) * 0.5f / den : 0.0f;
    offset = mx::clampf(offset, -1.0f, 1.0f);
    const float f = r / (static_cast<float>(L) + offset);
    if (!(f > 0.0f)) return no_pitch();
    const float J = 12.0f * mx::log2_f(f / 440.0f) + 69.0f;

    uint32_t tonic, scale;
    if (p_[2] > 0.5f) {
      tonic = song_tonic_;
      scale = song_scale_ < 10 ? song_scale_ : 10;
    } else {
      scale = mx::sat_u32(p_[1]);
      if (scale > 10) scale = 10;
      tonic = mx::sat_u32(p_[0]) % 12;
    }
    const uint32_t mask = kScaleMasks[scale];
    const int32_t M = mx::sat_i32(mx::nearest_f(J));
    float N = static_cast<float>(M);
    float best = mx::kInfF;
    for (int32_t o = -6; o <= 6; ++o) {
      const int32_t c = M + o;
      int32_t pc = (c - static_cast<int32_t>(tonic)) % 12;
      if (pc < 0) pc += 12;
      if (!((mask >> pc) & 1u)) continue;
      const float dist = mx::fabs_f(static_cast<float>(c) - J);
      if (dist < best) {
        best = dist;
        N = static_cast<float>(c);
      }
    }
    detected_ = J;
    target_note_ = N;
    // The amount is held to its range so a wild value cannot overflow the ratio.
    target_shift_ = (N - J) * mx::clampf(p_[3], 0.0f, 1.0f);
  }

  // diff[i] = the sum over j < terms of (x[j] − x[j + tau + i])² for
  // i < 16, in j order. x_ holds 512 + 16 floats, so every lag up to 255 +
  // 15 stays inside it.
  void lag_sums(uint32_t tau, uint32_t terms, float* diff) const {
    V4 a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (uint32_t j = 0; j < terms; ++j) {
      const V4 x = splat4(x_[j]);
      const float* y = x_ + j + tau;
      const V4 e0 = x - load4(y), e1 = x - load4(y + 4), e2 = x - load4(y + 8), e3 = x - load4(y + 12);
      a0 += e0 * e0;
      a1 += e1 * e1;
      a2 += e2 * e2;
      a3 += e3 * e3;
    }
    store4(diff, a0);
    store4(diff + 4, a1);
    store4(diff + 8, a2);
    store4(diff + 12, a3);
  }

  PitchShifter sh_;
  float q_[256] = {};
  float p_[6] = {0, 1, 1, 1, 30, 1};
  uint32_t song_tonic_ = 0;
  uint32_t song_scale_ = 0;
  uint32_t D_ = 1;
  uint32_t count_ = 0;
  float ring_[512] = {};
  uint32_t write_ = 0;
  uint32_t hop_ = 0;
  float fs_;
  float group_ = 0.0f;
  float lp_ = 0.0f;
  float smoothed_ = 0.0f;
  float target_shift_ = 0.0f;
  float ratio_of_ = 0.0f, ratio_ = 1.0f;  // ratio_ = 2^(ratio_of_ / 12)
  float retune_;
  float detected_ = 0.0f;
  float target_note_ = 0.0f;
  float x_[512 + 16] = {};  // analysis scratch: the ring in time order
};

}  // namespace

Effect* create_pitchcorrect(float fs) { return new PitchCorrect(fs); }

}  // namespace marbulon::dsp
