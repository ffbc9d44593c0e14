// EQ: low cut, low shelf, mid peak, high shelf and output gain.
#include "dsp/effect.h"
#include "dsp/src/kinds.h"
#include "dsp/src/lanes.h"
#include "dsp/src/util.h"

namespace marbulon::dsp {

namespace {

class Eq final : public Effect {
 public:
  explicit Eq(float fs) : fs_(fs), k_(smoothing_coef(0.02f, fs)) {}
  void set_param(size_t i, float x) override {
    if (p_.store(i, x)) dirty_ = true;
  }
  void process(std::span<float> l, std::span<float> r) override {
    if (dirty_) design();
    const size_t n = l.size();
    int act[4], na = 0;
    for (int s = 0; s < 4; ++s)
      if (sec_[s].active) act[na++] = s;
    switch (na) {
      case 0: break;
      case 1: cascade<1>(act, l.data(), r.data(), n); break;
      case 2: cascade<2>(act, l.data(), r.data(), n); break;
      case 3: cascade<3>(act, l.data(), r.data(), n); break;
      default: cascade<4>(act, l.data(), r.data(), n); break;
    }
    float g = gain_;
    if (g == target_) {
      // A settled gain stays put; at unity there is nothing to do.
      if (g != 1.0f) {
        for (size_t i = 0; i < n; ++i) {
          l[i] *= g;
          r[i] *= g;
        }
      }
      return;
    }
    const float t = target_, k = k_;
    for (size_t i = 0; i < n; ++i) {
      g = glide(g, t, k);
      l[i] *= g;
      r[i] *= g;
    }
    gain_ = g;
  }
  void reset() override {
    for (auto& s : sec_) s.clear();
  }
  // No section on and the gain settled at unity: process returns at once.
  bool passes_through() override {
    if (dirty_) design();
    for (const auto& s : sec_)
      if (s.active) return false;
    return gain_ == target_ && gain_ == 1.0f;
  }
  void settle() override {
    design();
    gain_ = target_;
  }
  void walk_state(StateWalk& w) const override {
    for (const auto& s : sec_) s.walk(w);
    walk(w, gain_);
  }

 private:
  // The active sections in order, the two channels as vector lanes; each
  // lane does what Biquad::process does (the module flushes through
  // flush_lanes4, see lanes.h). Two or more sections run as two
  // halves side by side (biquad_halves) over runs long enough for it.
  template <int N>
  void cascade(const int* act, float* l, float* r, size_t n) {
    if constexpr (N >= 2) {
      auto section = [&](uint32_t j) -> Biquad& { return sec_[act[j]]; };
      while (l != r && n >= kHalvesSkew) {
        const size_t m = n < kHalvesRun ? n : kHalvesRun;
        biquad_halves<N>(section, l, r, m MARBULON_FLUSH_LANES(FlushLanes(flush_lanes)));
        l += m;
        r += m;
        n -= m;
      }
    }
    BiquadLanes q[N];
    for (int k = 0; k < N; ++k) q[k].load(sec_[act[k]]);
    [[maybe_unused]] const FlushLanes kf = flush_lanes;
    for (size_t i = 0; i < n; ++i) {
      V4 x = {l[i], r[i], 0.0f, 0.0f};
      for (int k = 0; k < N; ++k) x = q[k].run(x MARBULON_FLUSH_LANES(kf));
      l[i] = x[0];
      r[i] = x[1];
    }
    for (int k = 0; k < N; ++k) q[k].store(sec_[act[k]]);
  }
  void design() {
    if (p_[0] > 20.5f) {
      sec_[0].highpass(fs_, p_[0]);
    } else {
      sec_[0].active = false;
    }
    // Gains are held to their ranges: a value far outside would overflow.
    float lo = clampf(p_[2], -15, 15), mid = clampf(p_[4], -15, 15), hi = clampf(p_[7], -15, 15);
    sec_[1].low_shelf(fs_, p_[1], lo);
    sec_[1].active = fabs_f(lo) > 0.01f;
    sec_[2].peak(fs_, p_[3], maxf(p_[5], 0.05f), mid);
    sec_[2].active = fabs_f(mid) > 0.01f;
    sec_[3].high_shelf(fs_, p_[6], hi);
    sec_[3].active = fabs_f(hi) > 0.01f;
    target_ = db_to_gain(clampf(p_[8], -24, 24));
    dirty_ = false;
  }
  float fs_;
  Params<9> p_{{20, 120, 0, 1000, 0, 1, 8000, 0, 0}};
  float gain_ = 1.0f, target_ = 1.0f, k_;
  Biquad sec_[4];
  bool dirty_ = true;
};

}  // namespace

Effect* create_eq(float fs) { return new Eq(fs); }

}  // namespace marbulon::dsp
