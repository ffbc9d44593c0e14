// The modulation kinds: Chorus, Flanger, Phaser and Tremolo / Auto-pan.
#include "dsp/effect.h"
#include "dsp/src/kinds.h"
#include "dsp/src/util.h"

namespace marbulon::dsp {

namespace {

// Four stereo effects driven by a phase that cycles from 0 to 1 and is kept between blocks. Chorus
// and flanger turn it into a moving delay distance, the phaser into the corner frequency of an
// all-pass chain, and the tremolo into channel gains. Setters only store values; process derives
// its working values from them and overwrites its input with the output. In the first three, the
// right channel reads the same phase at an offset, so one advance per frame serves both sides.
constexpr float kTwoPi = 6.2831855f;

inline float frac(float v) { return v - mx::floor_f(v); }

// One LFO step. Within the schema the increment is far below one cycle, so
// a single subtraction wraps; wild rates (or negative ones) fall back to the
// fractional part so the phase never runs away.
inline float advance(float phase, float inc) {
  phase += inc;
  if (phase >= 1.0f) phase -= 1.0f;
  if (!(phase >= 0.0f && phase < 1.0f)) phase = frac(phase);
  if (phase >= 1.0f) phase = 0.0f;  // frac of a tiny negative rounds to 1
  return phase;
}

// The sine is scaled to 0..1: phase 0 gives 0.5, 0.25 gives 1 and 0.75 gives 0. A delay of base
// plus this times sweep therefore never drops below its base.
inline float lfo_sine(float phi) { return mx::sin_f(kTwoPi * phi) * 0.5f + 0.5f; }

// Chorus and Flanger share this record, set_param and reset.
class ModDelay : public Effect {
 public:
  ModDelay(float fs, float line_seconds, const float (&defaults)[6])
      : left_(mx::sat_u32(line_seconds * fs)), right_(mx::sat_u32(line_seconds * fs)), fs_(fs) {
    for (int i = 0; i < 6; ++i) p_[i] = defaults[i];
  }
  void set_param(size_t index, float value) override {
    if (index < 6) p_[index] = value;
  }
  void reset() override {
    left_.clear();
    right_.clear();
    phase_ = 0.0f;
  }
  void walk_state(StateWalk& w) const override {
    left_.walk(w);
    right_.walk(w);
    walk(w, phase_);
  }

 protected:
  // Both lines have the same length, so the left one's size bounds reads from either. A NaN
  // distance becomes 1, because clampf ignores a NaN operand.
  float clamp_distance(float d) const { return mx::clampf(d, 1.0f, static_cast<float>(left_.size() - 2)); }
  DelayLine left_, right_;
  float p_[6] = {};
  float fs_;
  float phase_ = 0.0f;
};

constexpr float kChorusDefaults[6] = {0.8f, 0.5f, 12, 2, 1, 0.5f};
constexpr float kFlangerDefaults[6] = {0.3f, 0.7f, 1, 0.5f, 0.5f, 0.5f};

class Chorus final : public ModDelay {
 public:
  explicit Chorus(float fs) : ModDelay(fs, 0.06f, kChorusDefaults) {}
  void process(std::span<float> left, std::span<float> right) override {
    // The voice count is rounded and held to 1..3; negative or NaN values saturate to 0 and so
    // become one voice.
    uint32_t V = mx::sat_u32(mx::nearest_f(p_[3]));
    if (V > 3) V = 3;
    if (V == 0) V = 1;
    const float fv = static_cast<float>(V);
    const float sweep = mx::clampf(p_[1], 0.0f, 1.0f) * 0.004f * fs_;
    const float base = p_[2] * 0.001f * fs_;
    const float offset = p_[4] * 0.25f;
    // Dividing by the root of the voice count keeps the level of loosely related voices roughly
    // even: two voices are scaled by 0.707.
    const float g = 1.0f / mx::sqrt_f(fv);
    const float mix = p_[5];
    const float inc = p_[0] / fs_;
    for (size_t i = 0; i < left.size(); ++i) {
      const float xl = left[i], xr = right[i];
      left_.write(xl);
      right_.write(xr);
      float sl = 0.0f, sr = 0.0f;
      for (uint32_t k = 0; k < V; ++k) {
        // Voices are spread evenly over the cycle, so three of them sit at 0, 1/3 and 2/3 and
        // their delays move apart.
        float pl = frac(phase_ + static_cast<float>(k) / fv);
        float pr = frac(pl + offset);
        sl += left_.read(clamp_distance(lfo_sine(pl) * sweep + base));
        sr += right_.read(clamp_distance(lfo_sine(pr) * sweep + base));
      }
      phase_ = advance(phase_, inc);
      left[i] = sl * g * mix + xl * (1.0f - mix);
      right[i] = sr * g * mix + xr * (1.0f - mix);
    }
  }
};

class Flanger final : public ModDelay {
 public:
  explicit Flanger(float fs) : ModDelay(fs, 0.03f, kFlangerDefaults) {}
  void process(std::span<float> left, std::span<float> right) override {
    // The loop gain must stay below 1 in magnitude, or the recirculating signal would grow instead
    // of dying away.
    const float fb = mx::clampf(p_[3], -0.95f, 0.95f);
    // Lowers the wet level as feedback builds up resonance: a feedback of 0.5 gives 0.75, and the
    // sign makes no difference.
    const float w = 1.0f - 0.5f * mx::fabs_f(fb);
    const float base = mx::maxf(p_[2] * 0.001f * fs_, 1.0f);
    const float sweep = mx::clampf(p_[1], 0.0f, 1.0f) * 0.007f * fs_;
    const float offset = p_[4] * 0.25f;
    const float mix = p_[5];
    const float inc = p_[0] / fs_;
    for (size_t i = 0; i < left.size(); ++i) {
      const float xl = left[i], xr = right[i];
      float dl = clamp_distance(lfo_sine(phase_) * sweep + base);
      float dr = clamp_distance(lfo_sine(frac(phase_ + offset)) * sweep + base);
      // The tap is read before the write because the sample written contains that tap times the
      // feedback.
      float tl = left_.read(dl);
      left_.write(flush_denormal(fb * tl + xl));
      float tr = right_.read(dr);
      right_.write(flush_denormal(fb * tr + xr));
      phase_ = advance(phase_, inc);
      left[i] = tl * w * mix + xl * (1.0f - mix);
      right[i] = tr * w * mix + xr * (1.0f - mix);
    }
  }
};

constexpr uint32_t kPhaserStages[5] = {2, 4, 6, 8, 12};

class Phaser final : public Effect {
 public:
  explicit Phaser(float fs) : fs_(fs) {}
  void set_param(size_t index, float value) override {
    if (index < 7) p_[index] = value;
  }
  void reset() override {
    for (auto& side : st_)
      for (auto& s : side) s = Stage{};
    fbs_[0] = fbs_[1] = 0.0f;
    phase_ = 0.0f;
  }
  void walk_state(StateWalk& w) const override {
    for (const auto& side : st_)
      for (const auto& s : side) {
        walk(w, s.x1);
        walk(w, s.y1);
      }
    walk(w, fbs_);
    walk(w, phase_);
  }
  void process(std::span<float> left, std::span<float> right) override {
    uint32_t s = mx::sat_u32(p_[2]);
    // Choices past the table's end use its last entry. That entry, 12, is also the size of each
    // channel's stage array, so a longer chain needs both changed.
    const uint32_t nst = kPhaserStages[s < 4 ? s : 4];
    const float fb = mx::minf(mx::maxf(p_[4], 0.0f), 0.9f);
    const float inc = p_[0] / fs_;
    const float offset = p_[5] * 0.25f;
    const float mix = p_[6];
    const float dry = 1.0f - mix;
    for (size_t i = 0; i < left.size(); ++i) {
      // The tangent and exponential are costly, so coefficients are renewed every 8 frames. The
      // countdown is a member, which keeps that spacing across block boundaries.
      if (countdown_ == 0) {
        // Capping the corner below half the sample rate keeps the tangent's argument under pi/2,
        // where it is finite and positive.
        const float top = 0.45f * fs_;
        const float span = mx::clampf(p_[1], 0.0f, 1.0f) * 2.0f;
        const float phi[2] = {phase_, frac(phase_ + offset)};
        for (int c = 0; c < 2; ++c) {
          float u = lfo_sine(phi[c]);
          // The sweep is symmetric in octaves around the centre: at full depth, 800 Hz moves
          // between 200 and 3200 Hz.
          float f = mx::minf(mx::maxf(p_[3] * mx::exp2_f((2.0f * u - 1.0f) * span), 20.0f), top);
          float t = mx::tan_f(3.1415927f * f / fs_);
          // First-order all-pass coefficient. A corner at a quarter of the sample rate gives t = 1
          // and so 0; for positive t the result stays between -1 and 1, which keeps each stage
          // stable.
          coef_[c] = (t - 1.0f) / (t + 1.0f);
        }
        countdown_ = 8;
      }
      countdown_ -= 1;
      phase_ = advance(phase_, inc);
      left[i] = run(0, left[i], nst, fb, mix, dry);
      right[i] = run(1, right[i], nst, fb, mix, dry);
    }
  }

 private:
  struct Stage {
    float x1 = 0, y1 = 0;
  };
  float run(int c, float x, uint32_t nst, float fb, float mix, float dry) {
    const float a = coef_[c];
    // Feedback uses the chain's output from the previous frame, since this frame's is not known
    // yet.
    float v = fbs_[c] * fb + x;
    float y = v;
    for (uint32_t k = 0; k < nst; ++k) {
      Stage& s = st_[c][k];
      y = a * v + s.x1 - a * s.y1;
      // The stage's input must be stored before v is overwritten with the output that feeds the
      // next stage.
      s.x1 = v;
      s.y1 = flush_denormal(y);
      v = y;
    }
    // The feedback loop is recursive too: keep it out of subnormals.
    fbs_[c] = flush_denormal(y);
    // The all-pass chain changes phase, not level; the notches appear only where its output
    // cancels the input in this sum.
    return (y + x) * 0.5f * mix * 1.4f + x * dry;
  }

  Stage st_[2][12];
  float coef_[2] = {0, 0};
  float fbs_[2] = {0, 0};
  uint32_t countdown_ = 0;
  float fs_;
  float p_[7] = {0.5f, 0.8f, 1, 800, 0.5f, 0.5f, 0.5f};
  float phase_ = 0.0f;
};

// LFO period in quarter notes by sync choice (0 = free rate).
constexpr float kTremoloSyncBeats[6] = {0, 1, 0.5f, 1.0f / 3.0f, 0.25f, 2};

class Tremolo final : public Effect {
 public:
  explicit Tremolo(float fs) : fs_(fs) {}
  void set_param(size_t index, float value) override {
    if (index < 6) p_[index] = value;
  }
  void set_tempo(float bpm) override { tempo_ = bpm; }
  void reset() override { phase_ = 0.0f; }
  void walk_state(StateWalk& w) const override {
    walk(w, gl_);
    walk(w, gr_);
    walk(w, phase_);
  }
  void process(std::span<float> left, std::span<float> right) override {
    const uint32_t s = mx::sat_u32(p_[1]);
    // Beats per second divided by beats per cycle: at 120 bpm, choice 2 (half a beat) gives 4 Hz.
    // Choices outside 1..5 use the free rate.
    const float freq = (s >= 1 && s <= 5) ? tempo_ / 60.0f / kTremoloSyncBeats[s] : p_[0];
    const float inc = freq / fs_;
    const uint32_t shape = mx::sat_u32(p_[3]);
    const float d = mx::clampf(p_[2], 0.0f, 1.0f);
    const float w = mx::clampf(p_[5], 0.0f, 1.0f);
    const float a = smoothing_coef(0.002f, fs_);
    const bool pan = p_[4] >= 0.5f;
    for (size_t i = 0; i < left.size(); ++i) {
      const float phi = phase_;
      float u;
      if (shape == 1) {
        // Triangle: 0 at phase 0, 1 at phase 0.5, then back down.
        u = 1.0f - mx::fabs_f(2.0f * phi - 1.0f);
      } else if (shape == 2) {
        u = phi < 0.5f ? 1.0f : 0.0f;
      } else {
        u = lfo_sine(phi);
      }
      float tl, tr;
      if (pan) {
        // Depth and width both scale the swing around the centre, so either at 0 leaves p at 0.5.
        float p = mx::clampf(2.0f * (u - 0.5f) * d * w + 0.5f, 0.0f, 1.0f);
        // Equal-power pan scaled by the root of 2, so the centre gives unity on both sides and p =
        // 1 gives 0 left and 1.414 right.
        tl = 1.4142135f * mx::sin_f((1.0f - p) * 1.5707964f);
        tr = 1.4142135f * mx::sin_f(p * 1.5707964f);
      } else {
        // Depth sets how far the gain dips below unity: at 0.5 it moves between 0.5 and 1.
        tl = tr = 1.0f - (1.0f - u) * d;
      }
      // The gains may glide towards 0: flush so they never sit in subnormals.
      gl_ = flush_denormal(gl_ + (tl - gl_) * a);
      gr_ = flush_denormal(gr_ + (tr - gr_) * a);
      phase_ = advance(phase_, inc);
      left[i] *= gl_;
      right[i] *= gr_;
    }
  }

 private:
  float p_[6] = {5, 0, 0.5f, 0, 0, 1};
  float gl_ = 1.0f, gr_ = 1.0f;
  float fs_;
  float phase_ = 0.0f;
  float tempo_ = 120.0f;
};

}  // namespace

Effect* create_chorus(float fs) { return new Chorus(fs); }
Effect* create_flanger(float fs) { return new Flanger(fs); }
Effect* create_phaser(float fs) { return new Phaser(fs); }
Effect* create_tremolo(float fs) { return new Tremolo(fs); }

}  // namespace marbulon::dsp
