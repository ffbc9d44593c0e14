// Chorus and Flanger: modulated delay lines sharing one record.
#include "dsp/effect.h"
#include "dsp/src/kinds.h"
#include "dsp/src/lfo.h"
#include "dsp/src/util.h"

namespace marbulon::dsp {

namespace {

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
    uint32_t V = mx::sat_u32(mx::nearest_f(p_[3]));
    if (V > 3) V = 3;
    if (V == 0) V = 1;
    const float fv = static_cast<float>(V);
    const float sweep = mx::clampf(p_[1], 0.0f, 1.0f) * 0.004f * fs_;
    const float base = p_[2] * 0.001f * fs_;
    const float offset = p_[4] * 0.25f;
    const float g = 1.0f / mx::sqrt_f(fv);
    const float mix = p_[5];
    const float inc = p_[0] / fs_;
    // The voice count as a constant, so the voices' loop unrolls.
    if (V == 1) run<1>(left, right, sweep, base, offset, g, mix, inc);
    else if (V == 2) run<2>(left, right, sweep, base, offset, g, mix, inc);
    else run<3>(left, right, sweep, base, offset, g, mix, inc);
  }

 private:
  template <uint32_t V>
  void run(std::span<float> left, std::span<float> right, float sweep, float base, float offset, float g,
           float mix, float inc) {
    const float fv = static_cast<float>(V);
    // The sweep does not depend on the audio: every voice's distances
    // first, a run at a time (the phases, then their sines in one loop),
    // then the lines.
    constexpr size_t kRun = 128;
    float pls[V][kRun], prs[V][kRun], dls[V][kRun], drs[V][kRun];
    for (size_t at = 0; at < left.size(); at += kRun) {
      const size_t n = left.size() - at < kRun ? left.size() - at : kRun;
      for (size_t j = 0; j < n; ++j) {
        for (uint32_t k = 0; k < V; ++k) {
          float pl = frac(phase_ + static_cast<float>(k) / fv);
          pls[k][j] = pl;
          prs[k][j] = frac(pl + offset);
        }
        phase_ = advance(phase_, inc);
      }
      for (uint32_t k = 0; k < V; ++k) {
        lfo_sines(pls[k], dls[k], n);
        lfo_sines(prs[k], drs[k], n);
        for (size_t j = 0; j < n; ++j) {
          dls[k][j] = clamp_distance(dls[k][j] * sweep + base);
          drs[k][j] = clamp_distance(drs[k][j] * sweep + base);
        }
      }
      for (size_t j = 0; j < n; ++j) {
        const size_t i = at + j;
        const float xl = left[i], xr = right[i];
        left_.write(xl);
        right_.write(xr);
        float sl = 0.0f, sr = 0.0f;
        for (uint32_t k = 0; k < V; ++k) {
          sl += left_.read(dls[k][j]);
          sr += right_.read(drs[k][j]);
        }
        left[i] = sl * g * mix + xl * (1.0f - mix);
        right[i] = sr * g * mix + xr * (1.0f - mix);
      }
    }
  }
};

class Flanger final : public ModDelay {
 public:
  explicit Flanger(float fs) : ModDelay(fs, 0.03f, kFlangerDefaults) {}
  void process(std::span<float> left, std::span<float> right) override {
    const float fb = mx::clampf(p_[3], -0.95f, 0.95f);
    const float w = 1.0f - 0.5f * mx::fabs_f(fb);
    const float base = mx::maxf(p_[2] * 0.001f * fs_, 1.0f);
    const float sweep = mx::clampf(p_[1], 0.0f, 1.0f) * 0.007f * fs_;
    const float offset = p_[4] * 0.25f;
    const float mix = p_[5];
    const float inc = p_[0] / fs_;
    // The sweep does not depend on the audio: its distances first, a run at
    // a time (the phases, then their sines in one loop), then the lines.
    constexpr size_t kRun = 128;
    float pls[kRun], prs[kRun], dls[kRun], drs[kRun];
    uint32_t ils[kRun], irs[kRun];
    for (size_t at = 0; at < left.size(); at += kRun) {
      const size_t n = left.size() - at < kRun ? left.size() - at : kRun;
      for (size_t j = 0; j < n; ++j) {
        pls[j] = phase_;
        prs[j] = frac(phase_ + offset);
        phase_ = advance(phase_, inc);
      }
      lfo_sines(pls, dls, n);
      lfo_sines(prs, drs, n);
      // The distances, clamped, split into whole frames and a fraction
      // here, so the lines' loop only reads (DelayLine::read's arithmetic;
      // its clamp leaves a clamped distance as it is).
      for (size_t j = 0; j < n; ++j) {
        dls[j] = clamp_distance(dls[j] * sweep + base);
        drs[j] = clamp_distance(drs[j] * sweep + base);
        ils[j] = static_cast<uint32_t>(dls[j]);
        irs[j] = static_cast<uint32_t>(drs[j]);
        dls[j] -= static_cast<float>(ils[j]);
        drs[j] -= static_cast<float>(irs[j]);
      }
      const float dry = 1.0f - mix;
      // The lines (the same length, written together, so at one position)
      // in locals for the run, their position written back once. A tap is
      // at least one write back, so it never reads the frame being written.
      const float tiny = loop_consts.tiny;
      const uint32_t L = left_.size();
      float* __restrict bl = left_.data();
      float* __restrict br = right_.data();
      float* __restrict pl = left.data() + at;
      float* __restrict pr = right.data() + at;
      uint32_t pos = left_.pos();
      for (size_t j = 0; j < n; ++j) {
        const float xl = pl[j], xr = pr[j];
        const float al = DelayLine::tap_in(bl, L, pos, ils[j]), bl1 = DelayLine::tap_in(bl, L, pos, ils[j] + 1);
        const float tl = al + dls[j] * (bl1 - al);
        bl[pos] = flush_below(fb * tl + xl, tiny);
        const float ar = DelayLine::tap_in(br, L, pos, irs[j]), br1 = DelayLine::tap_in(br, L, pos, irs[j] + 1);
        const float tr = ar + drs[j] * (br1 - ar);
        br[pos] = flush_below(fb * tr + xr, tiny);
        pos = ring_next(pos, L);
        pl[j] = tl * w * mix + xl * dry;
        pr[j] = tr * w * mix + xr * dry;
      }
      left_.set_pos(pos);
      right_.set_pos(pos);
    }
  }
};

}  // namespace

Effect* create_chorus(float fs) { return new Chorus(fs); }
Effect* create_flanger(float fs) { return new Flanger(fs); }

}  // namespace marbulon::dsp
