// Multiband Compressor: three Linkwitz-Riley bands, each with its own compressor.
#include "dsp/effect.h"
#include "dsp/src/kinds.h"
#include "dsp/src/lanes.h"
#include "dsp/src/util.h"

namespace marbulon::dsp {

namespace {

// Splits a stereo signal into low, mid and high bands, compresses each and sums them with makeup
// gain and a dry mix. The first crossover's high side is split again into mid and high; its low
// side passes through a matching split whose halves are added back, giving the low band the same
// phase shift so that the bands recombine evenly. Each band's reduction follows the louder channel
// and is applied to both, which keeps the stereo image steady. Filter and follower state carries
// over between blocks.
class Multiband final : public Effect {
 public:
  explicit Multiband(float fs) : fs_(fs) {}
  void set_param(size_t i, float x) override {
    if (p_.store(i, x)) dirty_ = true;
  }
  void process(std::span<float> l, std::span<float> r) override {
    if (dirty_) {
      float fl = clampf(p_[0], 20.0f, 0.4f * fs_);
      // The upper limit wins when the two conflict: with fl at 0.4 of the sample rate, fh becomes
      // 0.45 of it, still above fl.
      float fh = clampf(p_[1], 1.5f * fl, 0.45f * fs_);
      design(sec_[0], fl);
      design(sec_[1], fh);
      design(sec_[2], fh);
      dirty_ = false;
    }
    float att = pole_ms(p_[11], fs_), rel = pole_ms(p_[12], fs_);
    float slope[3], thr[3], gain[3], low[3] = {0, 0, 0};
    for (int b = 0; b < 3; ++b) {
      thr[b] = p_[2 + 3 * b];
      // Reduction in dB per dB over the threshold: a ratio of 3 gives -0.667, so 12 dB over asks
      // for -8 dB. Ratios below 1 count as 1, which means no reduction.
      slope[b] = 1.0f / maxf(p_[3 + 3 * b], 1.0f) - 1.0f;
      gain[b] = db_to_gain(clampf(p_[4 + 3 * b], -12, 12));
    }
    float mix = p_[13];
    // The crossovers' sections as vector lanes {low-pass left, right,
    // high-pass left, right}: each lane runs its section's arithmetic.
    BiquadLanes q[3][2];
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 2; ++k) q[c][k].load(sec_[c][k], sec_[c][k + 2]);
    // In runs, step by step: the bands, their reduction targets (no frame
    // waits on another's), the followers, then the mix. Each value is
    // computed as in one frame-by-frame loop.
    constexpr size_t kRun = 128;
    float band[3][2][kRun], red[3][kRun];
    for (size_t at = 0; at < l.size(); at += kRun) {
      // The last run may be shorter: 300 frames go as 128, 128 and 44.
      const size_t n = l.size() - at < kRun ? l.size() - at : kRun;
      float* L = l.data() + at;
      float* R = r.data() + at;
      for (size_t i = 0; i < n; ++i) {
        const V4 ab = q[0][1].run(q[0][0].run(V4{L[i], R[i], L[i], R[i]}));
        const V4 hi = q[1][1].run(q[1][0].run(V4{ab[2], ab[3], ab[2], ab[3]}));
        const V4 lo = q[2][1].run(q[2][0].run(V4{ab[0], ab[1], ab[0], ab[1]}));
        for (unsigned ch = 0; ch < 2; ++ch) {
          band[1][ch][i] = hi[ch];
          band[2][ch][i] = hi[ch + 2];
          band[0][ch][i] = lo[ch] + lo[ch + 2];
        }
      }
      float lv[kRun];
      for (int b = 0; b < 3; ++b) {
        // The band's level in dB (db_floor), two frames at a time.
        for (size_t i = 0; i < n; ++i) lv[i] = maxf(maxf(fabs_f(band[b][0][i]), fabs_f(band[b][1][i])), 1e-9f);
        logs_f(lv, n);
        for (size_t i = 0; i < n; ++i) {
          // 8.685889 is 20 / ln 10, which turns a natural logarithm into dB.
          float over = lv[i] * 8.685889f - thr[b];
          float target;
          if (over <= -3) {
            target = 0.0f;
          } else if (over >= 3) {
            target = slope[b] * over;
          } else {
            // A quadratic knee 6 dB wide joins both straight parts without a jump: it gives 0 at
            // -3 and slope times 3 at +3. At the threshold, a ratio of 3 gives -0.5 dB.
            target = slope[b] * (over + 3) * (over + 3) / 12;
          }
          red[b][i] = target;
        }
        // Each follower step needs the previous one's result, so this pass goes frame by frame and
        // in order.
        for (size_t i = 0; i < n; ++i) {
          red_[b] = follow_reduction(red_[b], red[b][i], att, rel);
          // Reductions are negative, so the minimum is the block's deepest one, kept for the
          // meter.
          low[b] = minf(low[b], red_[b]);
          red[b][i] = red_[b];
        }
      }
      // The reductions as gains (db_to_gain), two frames at a time.
      for (int b = 0; b < 3; ++b) {
        // ln 10 / 20 turns dB into a natural exponent: -6 dB becomes -0.69, a gain of about 0.5.
        // From here on red holds gains.
        for (size_t i = 0; i < n; ++i) red[b][i] *= 0.11512925f;
        exps_f(red[b], n);
      }
      for (size_t i = 0; i < n; ++i) {
        const float g[3] = {red[0][i], red[1][i], red[2][i]};
        const float x[2] = {L[i], R[i]};
        for (unsigned ch = 0; ch < 2; ++ch) {
          float wet = band[0][ch][i] * gain[0] * g[0] + band[1][ch][i] * gain[1] * g[1] +
                      band[2][ch][i] * gain[2] * g[2];
          float out = (1 - mix) * x[ch] + mix * wet;
          if (ch == 0) {
            L[i] = out;
          } else {
            R[i] = out;
          }
        }
      }
    }
    // The lanes are local to this call, so the filters' state must go back to the sections for the
    // next block to continue from.
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 2; ++k) q[c][k].store(sec_[c][k], sec_[c][k + 2]);
    for (int b = 0; b < 3; ++b) meter_[b] = low[b];
  }
  void reset() override {
    for (auto& s : sec_)
      for (auto& q : s) q.clear();
    red_[0] = red_[1] = red_[2] = 0.0f;
  }
  float meter(size_t i) override { return i < 3 ? meter_[i] : 0.0f; }
  void walk_state(StateWalk& w) const override {
    for (const auto& s : sec_)
      for (const auto& q : s) q.walk(w);
    walk(w, red_);
  }

 private:
  // Linkwitz-Riley section: biquads 0,1 low-pass, 2,3 high-pass (exact √2).
  void design(Biquad (&s)[4], float f) {
    float fc = clampf(f, 10.0f, 0.49f * fs_);
    float w = fc * 6.2831855f / fs_;
    float cs = mx::cos_f(w);
    float alpha = mx::sin_f(w) / 1.4142135f;
    float a0 = 1 + alpha;
    // Two equal Butterworth biquads in series form one fourth-order slope, 6 dB down at the
    // crossover.
    for (int i = 0; i < 2; ++i) s[i].set((1 - cs) / 2, 1 - cs, (1 - cs) / 2, a0, -2 * cs, 1 - alpha);
    for (int i = 2; i < 4; ++i) s[i].set((1 + cs) / 2, -(1 + cs), (1 + cs) / 2, a0, -2 * cs, 1 - alpha);
  }
  Params<14> p_{{200, 3000, -20, 3, 0, -20, 3, 0, -20, 3, 0, 10, 150, 1}};
  float fs_;
  float red_[3] = {0, 0, 0};
  float meter_[3] = {0, 0, 0};
  Biquad sec_[3][4];
  bool dirty_ = true;
};

}  // namespace

Effect* create_multiband(float fs) { return new Multiband(fs); }

}  // namespace marbulon::dsp
