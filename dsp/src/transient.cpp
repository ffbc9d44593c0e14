// Transient Shaper: onset and tail gains from four envelope followers.
#include "dsp/effect.h"
#include "dsp/src/kinds.h"
#include "dsp/src/util.h"

namespace marbulon::dsp {

namespace {

// Raises or lowers attacks and decays by comparing envelope followers of the louder channel's
// level. Two that fall alike but rise at different speeds part at an onset; two that rise alike
// but fall at different speeds part in a tail. process() turns these gaps into one gain for both
// channels, and its state carries over between blocks.
class Transient final : public Effect {
 public:
  explicit Transient(float fs) : fs_(fs), k_(smoothing_coef(0.02f, fs)) {}
  void set_param(size_t i, float x) override { p_.store(i, x); }
  void process(std::span<float> l, std::span<float> r) override {
    // Taken from the stored settings on each call, so set_param needs no dirty flag.
    out_t_ = db_to_gain(clampf(p_[2], -24, 12));
    float c1 = pole_ms(1, fs_), c25 = pole_ms(25, fs_), c30 = pole_ms(30, fs_), c50 = pole_ms(50, fs_),
          c300 = pole_ms(300, fs_);
    float a = clampf(p_[0], -100, 100) / 100;
    float s = clampf(p_[1], -100, 100) / 100;
    // In runs, step by step: the followers, then their levels in dB (no
    // frame waits on another's), the glides, then the gains. Each value is
    // computed as in one frame-by-frame loop.
    constexpr size_t kRun = 128;
    float env[4][kRun], g[kRun], outs[kRun];
    for (size_t at = 0; at < l.size(); at += kRun) {
      const size_t n = l.size() - at < kRun ? l.size() - at : kRun;
      float* L = l.data() + at;
      float* R = r.data() + at;
      for (size_t i = 0; i < n; ++i) {
        float peak = maxf(fabs_f(L[i]), fabs_f(R[i]));
        env[0][i] = fast_ = follow(fast_, peak, c1, c50);
        env[1][i] = slow_ = follow(slow_, peak, c25, c50);
        env[2][i] = short_ = follow(short_, peak, c1, c30);
        env[3][i] = long_ = follow(long_, peak, c1, c300);
      }
      for (size_t i = 0; i < n; ++i) {
        float onset = 0, tail = 0;
        // Below 1e-4 (-80 dB) both gaps stay 0, so near-silence is not shaped.
        if (!(env[0][i] < 1e-4f)) {
          onset = maxf(db_floor(env[0][i]) - db_floor(env[1][i]), 0.0f);
          tail = maxf(db_floor(env[3][i]) - db_floor(env[2][i]), 0.0f);
        }
        // With a = 1 a 12 dB onset gives +18 dB, the upper bound; with s = -1 a 10 dB tail gives
        // -6 dB.
        g[i] = clampf(s * tail * 0.6f + a * onset * 1.5f, -24.0f, 18.0f);
      }
      for (size_t i = 0; i < n; ++i) {
        outs[i] = out_ = glide(out_, out_t_, k_);
        // g turns from raw to smoothed dB in place. smooth takes a step fraction, hence 1 - c1 for
        // the 1 ms pole.
        g[i] = shape_ = smooth(shape_, g[i], 1 - c1);
      }
      for (size_t i = 0; i < n; ++i) {
        float gain = outs[i] * db_to_gain(g[i]);
        L[i] *= gain;
        R[i] *= gain;
      }
    }
  }
  // out_ stays, as it follows a setting and not the signal.
  void reset() override { fast_ = slow_ = short_ = long_ = shape_ = 0.0f; }
  // Skips the 20 ms glide; the clamp matches process(), so the next block starts on its target.
  void settle() override { out_ = out_t_ = db_to_gain(clampf(p_[2], -24, 12)); }
  void walk_state(StateWalk& w) const override {
    walk(w, fast_);
    walk(w, slow_);
    walk(w, short_);
    walk(w, long_);
    walk(w, shape_);
    walk(w, out_);
  }

 private:
  float fast_ = 0, slow_ = 0, short_ = 0, long_ = 0;
  float fs_;
  Params<3> p_{{0, 0, 0}};
  float shape_ = 0, out_ = 1, out_t_ = 1, k_;
};

}  // namespace

Effect* create_transient(float fs) { return new Transient(fs); }

}  // namespace marbulon::dsp
