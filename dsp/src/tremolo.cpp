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

// The LFO's triangle and square at phase phi (the sine is lfo_sine), each
// between 0 and 1.
inline float triangle(float phi) { return 1.0f - mx::fabs_f(2.0f * phi - 1.0f); }
inline float square(float phi) { return phi < 0.5f ? 1.0f : 0.0f; }
// Tremolo's gain for LFO value u at depth d.
inline float level_gain(float u, float d) { return 1.0f - (1.0f - u) * d; }
// Auto-pan's position (0 left, 1 right) for LFO value u at depth d and
// width w; each side's gain is √2 · sin of its quarter turn.
inline float pan_point(float u, float d, float w) { return mx::clampf(2.0f * (u - 0.5f) * d * w + 0.5f, 0.0f, 1.0f); }
constexpr float kQuarterTurn = 1.5707964f, kSqrt2 = 1.4142135f;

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
#if defined(__wasm__)
    // The module takes a part's sines first, in vector runs (lfo.h): the
    // LFO's, and the pan's two angles, each a run of its own. Natively the
    // scalar calls in the frame loop are faster.
    constexpr size_t kPart = 128;
    float ph[kPart], u[kPart], tl[kPart], tr[kPart];
    for (size_t at = 0; at < left.size(); at += kPart) {
      const size_t m = left.size() - at < kPart ? left.size() - at : kPart;
      for (size_t j = 0; j < m; ++j) {
        ph[j] = phase;
        phase = advance(phase, inc);
      }
      if (shape == 1) {
        for (size_t j = 0; j < m; ++j) u[j] = triangle(ph[j]);
      } else if (shape == 2) {
        for (size_t j = 0; j < m; ++j) u[j] = square(ph[j]);
      } else {
        sine_runs<true>(ph, u, m);
      }
      if (pan) {
        // The two angles (in place of the phases and the LFO), then their sines.
        for (size_t j = 0; j < m; ++j) {
          const float p = pan_point(u[j], d, w);
          ph[j] = (1.0f - p) * kQuarterTurn;
          u[j] = p * kQuarterTurn;
        }
        sine_runs<false>(ph, tl, m);
        sine_runs<false>(u, tr, m);
        for (size_t j = 0; j < m; ++j) {
          tl[j] = kSqrt2 * tl[j];
          tr[j] = kSqrt2 * tr[j];
        }
      } else {
        for (size_t j = 0; j < m; ++j) tl[j] = tr[j] = level_gain(u[j], d);
      }
      float* __restrict pl = l + at;
      float* __restrict pr = r + at;
      for (size_t j = 0; j < m; ++j) {
        gl = smooth(gl, tl[j], a);
        gr = smooth(gr, tr[j], a);
        pl[j] *= gl;
        pr[j] *= gr;
      }
    }
#else
    for (size_t i = 0; i < left.size(); ++i) {
      const float phi = phase;
      float u;
      if (shape == 1) {
        u = triangle(phi);
      } else if (shape == 2) {
        u = square(phi);
      } else {
        u = lfo_sine(phi);
      }
      float tl, tr;
      if (pan) {
        const float p = pan_point(u, d, w);
        tl = kSqrt2 * mx::sin_f((1.0f - p) * kQuarterTurn);
        tr = kSqrt2 * mx::sin_f(p * kQuarterTurn);
      } else {
        tl = tr = level_gain(u, d);
      }
      // The gains may glide towards 0: flush so they never sit in subnormals.
      gl = smooth(gl, tl, a);
      gr = smooth(gr, tr, a);
      phase = advance(phase, inc);
      l[i] *= gl;
      r[i] *= gr;
    }
#endif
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
