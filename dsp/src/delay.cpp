// Delay and Tempo Delay: one stereo feedback delay in two parameter forms.
#include "dsp/effect.h"
#include "dsp/src/kinds.h"
#include "dsp/src/tables.h"
#include "dsp/src/util.h"

namespace marbulon::dsp {

namespace {

// Runs two delay lines whose outputs are filtered, scaled and fed back, with a time per channel in
// the Tempo form and one shared time in the other. Setters only mark a change; design() then works
// out target times and filters at the start of the next block, and process() glides the read
// positions there. The parameter order differs between the two forms, so each index is chosen by
// Tempo.
template <bool Tempo>
class DelayFx final : public Effect {
  static constexpr uint32_t NP = Tempo ? 12 : 7;

 public:
  explicit DelayFx(float fs)
      : N_(line_len(fs)), left_(N_), right_(N_), fs_(fs), k_(smoothing_coef(0.06f, fs)) {
    cur_[0] = tgt_[0] = (Tempo ? 0.25f : 0.375f) * fs;
    cur_[1] = tgt_[1] = 0.375f * fs;
  }
  void set_param(size_t i, float x) override {
    if (p_.store(i, x)) dirty_ = true;
  }
  void set_tempo(float bpm) override {
    tempo_ = bpm;
    dirty_ = true;
  }
  void process(std::span<float> l, std::span<float> r) override {
    if (dirty_) design();
    constexpr uint32_t FB = Tempo ? 7 : 2, PP = Tempo ? 8 : 3, MIX = Tempo ? 11 : 6;
    float fb = clampf(p_[FB], 0.0f, 0.97f);
    bool ping = p_[PP] > 0.5f;
    float mix = p_[MIX];
    // The times glide onto their targets exactly, so each echo lands on the
    // time that was asked for.
    for (size_t i = 0; i < l.size(); ++i) {
      cur_[0] = glide_unflushed(cur_[0], tgt_[0], k_);
      if constexpr (Tempo) {
        cur_[1] = glide_unflushed(cur_[1], tgt_[1], k_);
      } else {
        cur_[1] = cur_[0];
      }
      float tl = left_.read(cur_[0]);
      float tr = right_.read(cur_[1]);
      float fbl = fb * lp_.process(0, hp_.process(0, tl));
      float fbr = fb * lp_.process(1, hp_.process(1, tr));
      float il = l[i], ir = r[i];
      // The mono sum enters the left line alone and each line feeds the other, so with 375 ms on
      // both sides the echoes come left at 375 ms, right at 750 and left at 1125.
      if (ping) {
        left_.write(flush_denormal((il + ir) * 0.5f + fbr));
        right_.write(flush_denormal(fbl));
      } else {
        left_.write(flush_denormal(il + fbl));
        right_.write(flush_denormal(ir + fbr));
      }
      l[i] = mix * tl + (1 - mix) * il;
      r[i] = mix * tr + (1 - mix) * ir;
    }
  }
  // cur_ and placed_ stay, so after a reset the times go on from where they are.
  void reset() override {
    left_.clear();
    right_.clear();
    hp_.clear();
    lp_.clear();
  }
  void walk_state(StateWalk& w) const override {
    left_.walk(w);
    right_.walk(w);
    hp_.walk(w);
    lp_.walk(w);
    walk(w, cur_);
  }

 private:
  static uint32_t line_len(float fs) {
    uint32_t n = Tempo ? mx::sat_u32(mx::floor_f(8.0f * fs)) + 8 : mx::sat_u32(mx::floor_f(2.6f * fs));
    // At least 4, or the unsigned N_ - 4 in design() would wrap around.
    return n < 4 ? 4 : n;
  }
  float synced(const float* beats, uint32_t count, float sync, float time, float mult, bool round) {
    int32_t s = round ? mx::sat_i32(mx::nearest_f(sync)) : mx::sat_i32(mx::trunc_f(sync));
    float bpm = maxf(tempo_, 20.0f);
    // Zero or an index outside the table falls through to the free time in ms. Otherwise an entry
    // of 1 beat with a multiplier of 3 at 120 bpm gives 1 * 3 * 60 / 120 = 1.5 s.
    if (s >= 1 && s < static_cast<int32_t>(count)) {
      if (round) {
        float m = clampf(mx::nearest_f(mult), 1.0f, 16.0f);
        return beats[s] * m * 60.0f / bpm;
      }
      return beats[s] * 60.0f / bpm;
    }
    return time * 0.001f;
  }
  void design() {
    float sec[2];
    if constexpr (Tempo) {
      sec[0] = synced(kTDelaySyncBeats, 19, p_[0], p_[1], p_[2], true);
      sec[1] = p_[3] > 0.5f ? sec[0] : synced(kTDelaySyncBeats, 19, p_[4], p_[5], p_[6], true);
    } else {
      sec[0] = sec[1] = synced(kDelaySyncBeats, 8, p_[1], p_[0], 1.0f, false);
    }
    float hi = static_cast<float>(N_ - 4);
    for (int c = 0; c < 2; ++c) {
      tgt_[c] = clampf(sec[c] * fs_, 1.0f, hi);
      // The first design sets the times outright, so no glide is heard from the constructor's
      // values; later ones glide.
      if (!placed_) cur_[c] = tgt_[c];
    }
    placed_ = true;
    constexpr uint32_t LC = Tempo ? 9 : 4, HC = Tempo ? 10 : 5;
    hp_.highpass(fs_, p_[LC]);
    lp_.lowpass(fs_, p_[HC]);
    dirty_ = false;
  }
  static Params<NP> defaults() {
    if constexpr (Tempo) {
      return Params<NP>{{9, 250, 1, 0, 11, 375, 1, 0.35f, 0, 120, 9000, 0.3f}};
    } else {
      return Params<NP>{{375, 0, 0.35f, 0, 120, 9000, 0.25f}};
    }
  }
  uint32_t N_;
  DelayLine left_, right_;
  Biquad hp_, lp_;
  float fs_;
  Params<NP> p_ = defaults();
  float cur_[2], tgt_[2], k_;
  float tempo_ = 120.0f;
  bool dirty_ = true, placed_ = false;
};

}  // namespace

Effect* create_delay(float fs) { return new DelayFx<false>(fs); }
Effect* create_tdelay(float fs) { return new DelayFx<true>(fs); }

}  // namespace marbulon::dsp
