// Tremolo / Auto-pan: an LFO on the level, or on a constant-power pan.
#include "dsp/effect.h"
#include "dsp/src/kinds.h"
#include "dsp/src/lanes.h"
#include "dsp/src/lfo.h"
#include "dsp/src/util.h"

namespace marbulon::dsp {

namespace {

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
    const float freq = (s >= 1 && s <= 5) ? tempo_ / 60.0f / kTremoloSyncBeats[s] : p_[0];
    const float inc = freq / fs_;
    const uint32_t shape = mx::sat_u32(p_[3]);
    const float d = mx::clampf(p_[2], 0.0f, 1.0f);
    const float w = mx::clampf(p_[5], 0.0f, 1.0f);
    const float a = smoothing_coef(0.002f, fs_);
    const bool pan = p_[4] >= 0.5f;
    // The run's state in locals, written back once: the audio cannot alias it.
    float* __restrict l = left.data();
    float* __restrict r = right.data();
    float gl = gl_, gr = gr_, phase = phase_;
    for (size_t i = 0; i < left.size(); ++i) {
      const float phi = phase;
      float u;
      if (shape == 1) {
        u = 1.0f - mx::fabs_f(2.0f * phi - 1.0f);
      } else if (shape == 2) {
        u = phi < 0.5f ? 1.0f : 0.0f;
      } else {
        u = lfo_sine(phi);
      }
      float tl, tr;
      if (pan) {
        float p = mx::clampf(2.0f * (u - 0.5f) * d * w + 0.5f, 0.0f, 1.0f);
#if defined(__wasm__)
        // The module takes both sines at once, on two lanes; natively the
        // two scalar calls are faster.
        const F2 t = sin_f2(F2{(1.0f - p) * 1.5707964f, p * 1.5707964f});
        tl = 1.4142135f * t[0];
        tr = 1.4142135f * t[1];
#else
        tl = 1.4142135f * mx::sin_f((1.0f - p) * 1.5707964f);
        tr = 1.4142135f * mx::sin_f(p * 1.5707964f);
#endif
      } else {
        tl = tr = 1.0f - (1.0f - u) * d;
      }
      // The gains may glide towards 0: flush so they never sit in subnormals.
      gl = smooth(gl, tl, a);
      gr = smooth(gr, tr, a);
      phase = advance(phase, inc);
      l[i] *= gl;
      r[i] *= gr;
    }
    gl_ = gl;
    gr_ = gr;
    phase_ = phase;
  }

 private:
  float p_[6] = {5, 0, 0.5f, 0, 0, 1};
  float gl_ = 1.0f, gr_ = 1.0f;
  float fs_;
  float phase_ = 0.0f;
  float tempo_ = 120.0f;
};

}  // namespace

Effect* create_tremolo(float fs) { return new Tremolo(fs); }

}  // namespace marbulon::dsp
