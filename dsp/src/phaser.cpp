// Phaser: a chain of first-order all-passes swept by an LFO, with feedback.
#include "dsp/effect.h"
#include "dsp/src/kinds.h"
#include "dsp/src/lfo.h"
#include "dsp/src/util.h"

namespace marbulon::dsp {

namespace {

// Sweeps a chain of all-passes with an LFO and blends the result with the input, which puts moving
// notches in the sound. process reads the parameters once per block, refreshes both channels'
// coefficients every eighth frame from the LFO phase, and passes each sample to run, which keeps
// the stage memory in st_ and the last chain output in fbs_. The stages parameter indexes this
// table, so its order must match the registry's choice names: index 1 gives 4 stages.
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
    const uint32_t nst = kPhaserStages[s < 4 ? s : 4];
    // The all-pass chain has unity gain, so a feedback factor of at most 0.9 lets the loop die
    // away.
    const float fb = mx::minf(mx::maxf(p_[4], 0.0f), 0.9f);
    const float inc = p_[0] / fs_;
    const float offset = p_[5] * 0.25f;
    const float mix = p_[6];
    const float dry = 1.0f - mix;
    for (size_t i = 0; i < left.size(); ++i) {
      if (countdown_ == 0) {
        const float top = 0.45f * fs_;
        const float span = mx::clampf(p_[1], 0.0f, 1.0f) * 2.0f;
        const float phi[2] = {phase_, frac(phase_ + offset)};
        for (int c = 0; c < 2; ++c) {
          float u = lfo_sine(phi[c]);
          // With center 800 and depth 0.8, span is 1.6 octaves: u = 0 gives about 264 Hz and u = 1
          // about 2425 Hz. The cap at 0.45 of the sample rate keeps the tangent below its pole at
          // half the rate.
          float f = mx::minf(mx::maxf(p_[3] * mx::exp2_f((2.0f * u - 1.0f) * span), 20.0f), top);
          float t = mx::tan_f(3.1415927f * f / fs_);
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
    float v = fbs_[c] * fb + x;
    float y = v;
    for (uint32_t k = 0; k < nst; ++k) {
      Stage& s = st_[c][k];
      y = a * v + s.x1 - a * s.y1;
      s.x1 = v;
      s.y1 = flush_denormal(y);
      v = y;
    }
    // The feedback loop is recursive too: keep it out of subnormals.
    fbs_[c] = flush_denormal(y);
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

}  // namespace

Effect* create_phaser(float fs) { return new Phaser(fs); }

}  // namespace marbulon::dsp
