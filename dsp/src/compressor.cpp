// Compressor: peak detection with a soft knee, makeup and dry/wet.
#include "dsp/effect.h"
#include "dsp/src/kinds.h"
#include "dsp/src/util.h"

namespace marbulon::dsp {

namespace {

class Compressor final : public Effect {
 public:
  explicit Compressor(float fs) : fs_(fs) { coefs(); }
  void set_param(size_t i, float x) override {
    p_.store(i, x);
    coefs();  // whatever the index
  }
  void process(std::span<float> l, std::span<float> r) override {
    float thr = p_[0], knee = p_[4], makeup = clampf(p_[5], 0, 24), mix = p_[6];
    float slope = 1.0f / maxf(p_[1], 1.0f) - 1.0f;
    float low = 0.0f;
    // In runs, step by step: the targets (no frame waits on another's), the
    // follower, then the gains. Each value is computed as in one
    // frame-by-frame loop.
    constexpr size_t kRun = 128;
    float gr[kRun];
    for (size_t at = 0; at < l.size(); at += kRun) {
      const size_t n = l.size() - at < kRun ? l.size() - at : kRun;
      float* L = l.data() + at;
      float* R = r.data() + at;
      for (size_t i = 0; i < n; ++i) {
        float peak = maxf(fabs_f(L[i]), fabs_f(R[i]));
        float over = db_floor(peak) - thr;
        float target;
        if (2 * over < -knee) {
          target = 0.0f;
        } else if (knee > 0 && 2 * fabs_f(over) <= knee) {
          float t = over + knee / 2;
          target = slope * t * t / (2 * knee);
        } else {
          target = slope * over;
        }
        gr[i] = target;
      }
      for (size_t i = 0; i < n; ++i) {
        gr_ = follow_reduction(gr_, gr[i], att_, rel_);
        low = minf(low, gr_);
        gr[i] = gr_;
      }
      for (size_t i = 0; i < n; ++i) {
        float g = db_to_gain(makeup + gr[i]);
        L[i] = L[i] * g * mix + (1 - mix) * L[i];
        R[i] = R[i] * g * mix + (1 - mix) * R[i];
      }
    }
    meter_ = low;
  }
  void reset() override { gr_ = 0.0f; }
  float meter(size_t i) override { return i == 0 ? meter_ : 0.0f; }
  void walk_state(StateWalk& w) const override { walk(w, gr_); }

 private:
  void coefs() {
    att_ = pole_ms(p_[2], fs_);
    rel_ = pole_ms(p_[3], fs_);
  }
  float fs_;
  Params<7> p_{{-18, 4, 10, 120, 6, 0, 1}};
  float gr_ = 0.0f, att_ = 0, rel_ = 0, meter_ = 0.0f;
};

}  // namespace

Effect* create_compressor(float fs) { return new Compressor(fs); }

}  // namespace marbulon::dsp
