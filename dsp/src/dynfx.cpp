// Transient Shaper, De-esser, Multiband Compressor and Lo-Fi.
#include "dsp/effect.h"
#include "dsp/src/kinds.h"
#include "dsp/src/util.h"

namespace marbulon::dsp {

using mx::clampf;
using mx::fabs_f;
using mx::maxf;
using mx::minf;

namespace {

// A one-pole follower with separate rise and fall coefficients.
inline float follow(float f, float x, float up, float down) {
  // The coefficient is the share of the old value kept per sample, so one nearer 1 moves more
  // slowly: from 0 towards 1 with up = 0.9 the first step gives 0.1.
  float c = x > f ? up : down;
  return flush_denormal((1 - c) * x + c * f);
}

// ------------------------------------------------- Transient Shaper (19)

class Transient final : public Effect {
 public:
  explicit Transient(float fs) : fs_(fs), k_(smoothing_coef(0.02f, fs)) {}
  void set_param(size_t i, float x) override { p_.store(i, x); }
  void process(std::span<float> l, std::span<float> r) override {
    out_t_ = db_to_gain(clampf(p_[2], -24, 12));
    float c1 = pole_ms(1, fs_), c25 = pole_ms(25, fs_), c30 = pole_ms(30, fs_), c50 = pole_ms(50, fs_),
          c300 = pole_ms(300, fs_);
    float a = clampf(p_[0], -100, 100) / 100;
    float s = clampf(p_[1], -100, 100) / 100;
    for (size_t i = 0; i < l.size(); ++i) {
      float peak = maxf(fabs_f(l[i]), fabs_f(r[i]));
      // fast_ and slow_ fall alike but rise at different speeds, so they part only at an onset.
      // short_ and long_ rise alike but fall differently, so they part only while a sound decays.
      fast_ = follow(fast_, peak, c1, c50);
      slow_ = follow(slow_, peak, c25, c50);
      short_ = follow(short_, peak, c1, c30);
      long_ = follow(long_, peak, c1, c300);
      float onset = 0, tail = 0;
      // Below 1e-4 (-80 dB) the envelopes are near silence, where their ratio would steer the gain
      // by noise, so both differences stay 0.
      if (!(fast_ < 1e-4f)) {
        onset = maxf(db_floor(fast_) - db_floor(slow_), 0.0f);
        tail = maxf(db_floor(long_) - db_floor(short_), 0.0f);
      }
      out_ = flush_denormal(out_ + (out_t_ - out_) * k_);
      // Both differences are in dB. With attack at 100 and sustain at -100, an onset of 6 and a
      // tail of 10 give 9 - 6 = 3 dB.
      float g = clampf(s * tail * 0.6f + a * onset * 1.5f, -24.0f, 18.0f);
      shape_ = flush_denormal(shape_ + (1 - c1) * (g - shape_));
      float gain = out_ * db_to_gain(shape_);
      l[i] *= gain;
      r[i] *= gain;
    }
  }
  // The output gain is left alone because it follows a parameter, not the signal; settle() is what
  // makes it jump to its target.
  void reset() override { fast_ = slow_ = short_ = long_ = shape_ = 0.0f; }
  // The target is worked out here again, since process() may not have run since the parameter was
  // set.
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

// --------------------------------------------------------- De-esser (18)

class Deesser final : public Effect {
 public:
  explicit Deesser(float fs) : fs_(fs) {}
  void set_param(size_t i, float x) override {
    if (p_.store(i, x)) dirty_ = true;
  }
  void process(std::span<float> l, std::span<float> r) override {
    if (dirty_) {
      float f = clampf(p_[0], 10.0f, 0.49f * fs_);
      det_.highpass(fs_, f);
      // The same design as the detector, but with its own state: det_ runs on the mono sum,
      // listen_ on the two channels.
      listen_.highpass(fs_, f);
      // Makes the first sample of this block set the shelf, which also depends on the frequency
      // just changed.
      countdown_ = 0;
      dirty_ = false;
    }
    float ea = pole_ms(0.5f, fs_), er = pole_ms(60, fs_), ra = pole_ms(1, fs_), rr = pole_ms(50, fs_);
    if (l.empty()) {
      meter_ = 0.0f;
      return;
    }
    // The shelf's corner sits below the detector's, so that the cut is well under way at the
    // detected frequencies: 6500 Hz gives 4550 Hz.
    float fsh = clampf(0.7f * p_[0], 10.0f, 0.49f * fs_);
    float w = fsh * 6.2831855f / fs_;
    float cs = mx::cos_f(w);
    float alpha = mx::sin_f(w) / 1.6f;
    float maxcut = maxf(p_[2], 0.0f);
    float thr = p_[1];
    bool highs = p_[3] < 0.5f;
    bool listen = p_[4] >= 0.5f;
    float low = 0.0f;
    for (size_t i = 0; i < l.size(); ++i) {
      float y = det_.process(0, (l[i] + r[i]) * 0.5f);
      env_ = follow(env_, fabs_f(y), ea, er);
      float over = db_floor(env_) - thr;
      // Three quarters of the excess is removed, a 4:1 ratio: 8 dB over gives -6 dB. With a limit
      // of 10, 20 dB over gives -10 instead of -15.
      float target = over > 0 ? -minf(0.75f * over, maxcut) : 0.0f;
      // Reduction is negative, so a target below red_ means more cut and takes the fast
      // coefficient. follow() would choose the other way round.
      float c = target < red_ ? ra : rr;
      red_ = flush_denormal((1 - c) * target + c * red_);
      low = minf(low, red_);
      // The shelf's power and root are worked out once in 16 samples, while red_ itself moves on
      // every sample. The countdown carries over from block to block.
      if (highs && countdown_ == 0) {
        // A is the square root of the shelf's gain, hence 40 and not 20: at -10 dB A is about
        // 0.562 and the highs are scaled by A * A, about 0.316.
        float A = mx::pow10_f(red_ / 40);
        float ba = 2 * mx::sqrt_f(A) * alpha;
        shelf_.set(A * ((A + 1) + (A - 1) * cs + ba), -2 * A * ((A - 1) + (A + 1) * cs),
                   A * ((A + 1) + (A - 1) * cs - ba), (A + 1) - (A - 1) * cs + ba, 2 * ((A - 1) - (A + 1) * cs),
                   (A + 1) - (A - 1) * cs - ba);
        countdown_ = 16;
      }
      if (countdown_ > 0) --countdown_;
      // Listening replaces the cut, but the detector above has already run, so the meter goes on
      // showing the reduction.
      if (listen) {
        l[i] = listen_.process(0, l[i]);
        r[i] = listen_.process(1, r[i]);
      } else if (highs) {
        l[i] = shelf_.process(0, l[i]);
        r[i] = shelf_.process(1, r[i]);
      } else {
        float g = db_to_gain(red_);
        l[i] *= g;
        r[i] *= g;
      }
    }
    // The meter holds the deepest reduction of the block, as zero or a negative number of dB.
    meter_ = low;
  }
  void reset() override {
    env_ = red_ = 0.0f;
    det_.clear();
    shelf_.clear();
    listen_.clear();
  }
  float meter(size_t) override { return meter_; }
  void walk_state(StateWalk& w) const override {
    walk(w, env_);
    walk(w, red_);
    det_.walk(w);
    shelf_.walk(w);
    listen_.walk(w);
  }

 private:
  uint32_t countdown_ = 0;
  float fs_;
  Params<5> p_{{6500, -30, 10, 0, 0}};
  float env_ = 0, red_ = 0, meter_ = 0;
  Biquad det_, shelf_, listen_;
  bool dirty_ = true;
};

// ---------------------------------------------- Multiband Compressor (20)

class Multiband final : public Effect {
 public:
  explicit Multiband(float fs) : fs_(fs) {}
  void set_param(size_t i, float x) override {
    if (p_.store(i, x)) dirty_ = true;
  }
  void process(std::span<float> l, std::span<float> r) override {
    if (dirty_) {
      float fl = clampf(p_[0], 20.0f, 0.4f * fs_);
      // Keeps the middle band from closing up: with the low crossover at 200 Hz, a high one set to
      // 250 becomes 300.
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
      // The dB of gain per dB over the threshold: ratio 3 gives -2/3, so 9 dB over is cut by 6.
      // Ratios below 1 count as 1 and do nothing.
      slope[b] = 1.0f / maxf(p_[3 + 3 * b], 1.0f) - 1.0f;
      gain[b] = db_to_gain(clampf(p_[4 + 3 * b], -12, 12));
    }
    float mix = p_[13];
    for (size_t i = 0; i < l.size(); ++i) {
      float x[2] = {l[i], r[i]};
      float band[3][2];
      for (unsigned ch = 0; ch < 2; ++ch) {
        float a = run(sec_[0], 0, ch, x[ch]);
        float b = run(sec_[0], 2, ch, x[ch]);
        band[1][ch] = run(sec_[1], 0, ch, b);
        band[2][ch] = run(sec_[1], 2, ch, b);
        // The low band is split at the high crossover and summed again. That leaves its level
        // alone but gives it the phase shift the other two bands get from sec_[1], without which
        // the bands would not add up flat.
        band[0][ch] = run(sec_[2], 0, ch, a) + run(sec_[2], 2, ch, a);
      }
      float g[3];
      for (int b = 0; b < 3; ++b) {
        // The louder channel sets one gain for both, so the stereo image does not shift. The level
        // is not smoothed here; attack and release act on the reduction below.
        float over = db_floor(maxf(fabs_f(band[b][0]), fabs_f(band[b][1]))) - thr[b];
        float target;
        if (over <= -3) {
          target = 0.0f;
        } else if (over >= 3) {
          target = slope[b] * over;
        } else {
          // A soft knee 6 dB wide that meets both neighbours: 0 at -3, and slope * 36 / 12 = slope
          // * 3 at +3. At the threshold itself ratio 3 gives -0.5 dB.
          target = slope[b] * (over + 3) * (over + 3) / 12;
        }
        float c = target < red_[b] ? att : rel;
        red_[b] = flush_denormal((1 - c) * target + c * red_[b]);
        low[b] = minf(low[b], red_[b]);
        g[b] = db_to_gain(red_[b]);
      }
      for (unsigned ch = 0; ch < 2; ++ch) {
        float wet = band[0][ch] * gain[0] * g[0] + band[1][ch] * gain[1] * g[1] + band[2][ch] * gain[2] * g[2];
        float out = (1 - mix) * x[ch] + mix * wet;
        if (ch == 0) {
          l[i] = out;
        } else {
          r[i] = out;
        }
      }
    }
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
    // Two equal Butterworth sections in series are 6 dB down at the crossover, so low and high add
    // up to a flat level there. All four share one denominator.
    for (int i = 0; i < 2; ++i) s[i].set((1 - cs) / 2, 1 - cs, (1 - cs) / 2, a0, -2 * cs, 1 - alpha);
    for (int i = 2; i < 4; ++i) s[i].set((1 + cs) / 2, -(1 + cs), (1 + cs) / 2, a0, -2 * cs, 1 - alpha);
  }
  static float run(Biquad (&s)[4], int first, unsigned ch, float x) {
    // Each call advances the filter state, so a pair must run just once per sample and channel;
    // first is 0 for low-pass or 2 for high-pass.
    return s[first + 1].process(ch, s[first].process(ch, x));
  }
  // The two crossovers, then threshold, ratio and gain for the low, middle and high band, then
  // attack, release and mix.
  Params<14> p_{{200, 3000, -20, 3, 0, -20, 3, 0, -20, 3, 0, 10, 150, 1}};
  float fs_;
  float red_[3] = {0, 0, 0};
  float meter_[3] = {0, 0, 0};
  Biquad sec_[3][4];
  bool dirty_ = true;
};

// ------------------------------------------------------------- Lo-Fi (21)

class Lofi final : public Effect {
 public:
  explicit Lofi(float fs) : fs_(fs) {}
  void set_param(size_t i, float x) override {
    if (p_.store(i, x)) dirty_ = true;
  }
  void process(std::span<float> l, std::span<float> r) override {
    if (dirty_) {
      tone_.lowpass(fs_, p_[2]);
      dirty_ = false;
    }
    // Steps per unit of amplitude: 8 bits give 128, so 0.3 becomes 38 / 128 = 0.296875. One bit
    // leaves -1, 0 and 1.
    float levels = mx::exp2_f(clampf(p_[0], 1.0f, 16.0f) - 1);
    // The share of a held sample that passes per frame: 12000 at a rate of 48000 is 0.25, a new
    // sample every fourth frame. Rates above fs_ take every frame.
    float step = clampf(p_[1] / fs_, 0.0f, 1.0f);
    bool filter = !(p_[2] >= 19900.0f);
    float mix = p_[3];
    for (size_t i = 0; i < l.size(); ++i) {
      phase_ += step;
      if (phase_ >= 1.0f) {
        // The remainder is kept, so that a rate which does not divide fs_ evenly is still right on
        // average.
        phase_ -= 1.0f;
        held_[0] = l[i];
        held_[1] = r[i];
      }
      float in[2] = {l[i], r[i]};
      for (unsigned ch = 0; ch < 2; ++ch) {
        float q = mx::nearest_f(levels * clampf(held_[ch], -1.0f, 1.0f)) / levels;
        float y = filter ? tone_.process(ch, q) : q;
        float out = mix * y + (1 - mix) * in[ch];
        if (ch == 0) {
          l[i] = out;
        } else {
          r[i] = out;
        }
      }
    }
  }
  void reset() override {
    tone_.clear();
    held_[0] = held_[1] = 0.0f;
    // Starting at 1 makes the next frame take a sample at once instead of playing the cleared
    // zeros.
    phase_ = 1.0f;
  }
  void walk_state(StateWalk& w) const override {
    tone_.walk(w);
    walk(w, held_);
    walk(w, phase_);
  }

 private:
  Params<4> p_{{8, 12000, 20000, 1}};
  float held_[2] = {0, 0};
  float fs_;
  float phase_ = 1.0f;
  Biquad tone_;
  bool dirty_ = true;
};

}  // namespace

// The caller owns the new object that each of these functions returns.
Effect* create_transient(float fs) { return new Transient(fs); }
Effect* create_deesser(float fs) { return new Deesser(fs); }
Effect* create_multiband(float fs) { return new Multiband(fs); }
Effect* create_lofi(float fs) { return new Lofi(fs); }

}  // namespace marbulon::dsp
