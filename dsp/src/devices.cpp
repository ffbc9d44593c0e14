// EQ, Compressor, Limiter, Gate, Delay, Tempo Delay, Reverb, Auto Filter,
// Saturator and Utility.
#include "dsp/effect.h"
#include "dsp/src/kinds.h"
#include "dsp/src/tables.h"
#include "dsp/src/util.h"

namespace marbulon::dsp {

using mx::clampf;
using mx::fabs_f;
using mx::maxf;
using mx::minf;

namespace {

// ---------------------------------------------------------------- EQ (0)

class Eq final : public Effect {
 public:
  // Four biquads in series (low cut, low shelf, peak, high shelf) followed by an output gain.
  // Filter changes take hold at the next block, while the gain glides to target_ frame by frame
  // with k_.
  explicit Eq(float fs) : fs_(fs), k_(smoothing_coef(0.02f, fs)) {}
  void set_param(size_t i, float x) override {
    if (p_.store(i, x)) dirty_ = true;
  }
  void process(std::span<float> l, std::span<float> r) override {
    if (dirty_) design();
    // Read after design(), which sets these flags. A section that is off is skipped, so its
    // history stands still until it is on again.
    bool on[4] = {sec_[0].active, sec_[1].active, sec_[2].active, sec_[3].active};
    for (size_t i = 0; i < l.size(); ++i) {
      float xl = l[i], xr = r[i];
      for (int s = 0; s < 4; ++s) {
        if (!on[s]) continue;
        xl = sec_[s].process(0, xl);
        xr = sec_[s].process(1, xr);
      }
      gain_ = flush_denormal(gain_ + (target_ - gain_) * k_);
      l[i] = xl * gain_;
      r[i] = xr * gain_;
    }
  }
  void reset() override {
    for (auto& s : sec_) s.clear();
  }
  // design() runs even when nothing is marked, so target_ matches the parameters before gain_
  // jumps to it.
  void settle() override {
    design();
    gain_ = target_;
  }
  void walk_state(StateWalk& w) const override {
    for (const auto& s : sec_) s.walk(w);
    walk(w, gain_);
  }

 private:
  void design() {
    // The default of 20 lies below this limit and leaves the low cut out of the chain.
    if (p_[0] > 20.5f) {
      sec_[0].highpass(fs_, p_[0]);
    } else {
      sec_[0].active = false;
    }
    // Gains are held to their ranges: a value far outside would overflow.
    float lo = clampf(p_[2], -15, 15), mid = clampf(p_[4], -15, 15), hi = clampf(p_[7], -15, 15);
    sec_[1].low_shelf(fs_, p_[1], lo);
    // Set after the design call so that this test decides. A gain within 0.01 dB of zero counts as
    // flat, and the section is skipped.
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

// -------------------------------------------------------- Compressor (2)

class Compressor final : public Effect {
 public:
  explicit Compressor(float fs) : fs_(fs) { coefs(); }
  void set_param(size_t i, float x) override {
    p_.store(i, x);
    coefs();  // whatever the index
  }
  void process(std::span<float> l, std::span<float> r) override {
    float thr = p_[0], knee = p_[4], makeup = clampf(p_[5], 0, 24), mix = p_[6];
    // The gain change in dB for each dB over the threshold: a ratio of 4 gives 1/4 - 1 = -0.75.
    // Ratios under 1 count as 1, giving 0, so the curve does not expand.
    float slope = 1.0f / maxf(p_[1], 1.0f) - 1.0f;
    float low = 0.0f;
    for (size_t i = 0; i < l.size(); ++i) {
      float peak = maxf(fabs_f(l[i]), fabs_f(r[i]));
      float over = db_floor(peak) - thr;
      float target;
      if (2 * over < -knee) {
        target = 0.0f;
      } else if (knee > 0 && 2 * fabs_f(over) <= knee) {
        // The quadratic meets both straight parts at the knee's edges. With a slope of -0.75 and a
        // knee of 6, over = -3 gives 0, over = 0 gives -0.75 * 9 / 12 = -0.5625 and over = 3 gives
        // -2.25, the same as slope * over. Testing knee > 0 first keeps a hard knee from dividing
        // by zero.
        float t = over + knee / 2;
        target = slope * t * t / (2 * knee);
      } else {
        target = slope * over;
      }
      // gr_ is in dB and falls as the compressor acts, so a lower target means attack.
      float c = target < gr_ ? att_ : rel_;
      gr_ = flush_denormal((1 - c) * target + c * gr_);
      // One gain from the louder channel serves both, which keeps the stereo balance. Makeup is
      // added after gr_ is smoothed, so the meter shows reduction alone.
      float g = db_to_gain(makeup + gr_);
      l[i] = l[i] * g * mix + (1 - mix) * l[i];
      r[i] = r[i] * g * mix + (1 - mix) * r[i];
      low = minf(low, gr_);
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

// ----------------------------------------------------------- Limiter (9)

class Limiter final : public Effect {
 public:
  // L_ is the look-ahead in frames, 3 ms but at least 8: 144 at 48 kHz. The audio waits in the
  // lines for that long while the gain is worked out from the undelayed input.
  explicit Limiter(float fs)
      : L_(maxu(mx::sat_u32(mx::floor_f(0.003f * fs)), 8)),
        left_(L_ + 4),
        right_(L_ + 4),
        q_val_(L_ + 1),
        q_idx_(new uint32_t[L_ + 1]()),
        fs_(fs) {}
  ~Limiter() override { delete[] q_idx_; }
  void set_param(size_t i, float x) override { p_.store(i, x); }
  void process(std::span<float> l, std::span<float> r) override {
    float ceil = db_to_gain(p_[0]);
    float in = db_to_gain(clampf(p_[1], 0, 24));
    float rel = pole_ms(p_[2], fs_);
    // The look-ahead in ms divided by three, 1 ms at 48 kHz, so the gain is well on its way down
    // when the peak leaves the line.
    float ta = 1000.0f * static_cast<float>(L_) / fs_ / 3.0f;
    float att = pole_ms(ta, fs_);
    float d = static_cast<float>(L_);
    float m = 1.0f;
    // One more than the delay, so the gain a peak asks for still counts on the frame L_ later,
    // when that peak comes out.
    const uint32_t W = L_ + 1;
    for (size_t i = 0; i < l.size(); ++i) {
      float xl = l[i] * in, xr = r[i] * in;
      float peak = maxf(fabs_f(xl), fabs_f(xr));
      // The gain that would bring this peak to the ceiling: a ceiling of 0.8 and a peak of 1.6
      // need 0.5. The test also keeps silence from dividing by zero.
      float need = push_window(peak > ceil ? ceil / peak : 1.0f, W);
      float c = need < G_ ? att : rel;
      G_ = flush_denormal((1 - c) * need + c * G_);
      left_.write(xl);
      right_.write(xr);
      // G_ is smoothed and may still be above what the peak needs, so the clamp holds the output
      // to the ceiling.
      l[i] = clampf(left_.read(d) * G_, -ceil, ceil);
      r[i] = clampf(right_.read(d) * G_, -ceil, ceil);
      m = minf(m, G_);
    }
    meter_ = db_floor(m);
  }
  void reset() override {
    left_.clear();
    right_.clear();
    q_head_ = q_len_ = 0;  // an empty window reads as all 1.0
    G_ = 1.0f;
  }
  float meter(size_t i) override { return i == 0 ? meter_ : 0.0f; }
  void walk_state(StateWalk& w) const override {
    left_.walk(w);
    right_.walk(w);
    w.floats(q_val_.data(), q_val_.size());
    walk(w, G_);
  }

 private:
  static uint32_t maxu(uint32_t a, uint32_t b) { return a > b ? a : b; }
  // Minimum of 1.0 and the last W gains. A monotonic queue gives the same
  // value as scanning the whole window, in constant time per frame: an entry
  // that is no smaller than a newer one can never be the minimum again.
  float push_window(float v, uint32_t W) {
    const uint32_t cap = q_val_.size();
    while (q_len_ > 0) {
      uint32_t back = q_head_ + q_len_ - 1;
      if (back >= cap) back -= cap;
      // After gains of 0.9, 0.5 and 0.7 the queue holds 0.5 and 0.7: 0.5 pushed 0.9 out, and 0.7
      // waits to take over once 0.5 has left the window. An equal gain is dropped too, since the
      // newer one outlasts it.
      if (q_val_[back] >= v) {
        --q_len_;
      } else {
        break;
      }
    }
    uint32_t at = q_head_ + q_len_;
    if (at >= cap) at -= cap;
    q_val_[at] = v;
    q_idx_[at] = count_;
    ++q_len_;
    // Drop what has left the window (written W or more frames ago).
    while (count_ - q_idx_[q_head_] >= W) {
      if (++q_head_ == cap) q_head_ = 0;
      --q_len_;
    }
    // Only unsigned differences of this count are used, so it may wrap around and reset() can
    // leave it alone.
    ++count_;
    return minf(1.0f, q_val_[q_head_]);
  }
  uint32_t L_;
  DelayLine left_, right_;
  Buf q_val_;
  uint32_t* q_idx_;
  uint32_t q_head_ = 0, q_len_ = 0, count_ = 0;
  float fs_;
  Params<3> p_{{-1, 0, 60}};
  float G_ = 1.0f, meter_ = 0.0f;
};

// -------------------------------------------------------------- Gate (8)

class Gate final : public Effect {
 public:
  // The louder channel's peak drives an envelope, the envelope opens or closes the gate against
  // the threshold, and gain_ glides between 0 and 1 for both channels alike.
  explicit Gate(float fs) : fs_(fs) {}
  void set_param(size_t i, float x) override { p_.store(i, x); }
  void process(std::span<float> l, std::span<float> r) override {
    float thr = db_to_gain(p_[0]);
    float att = pole_ms(p_[1], fs_);
    float rel = pole_ms(p_[3], fs_);
    float floor = db_to_gain(clampf(p_[4], -80, 0));
    // Rises are taken at once and falls follow with a 0.5 ms time constant, about 0.959 per frame
    // at 48 kHz, so the envelope doesn't drop to zero at each zero crossing of the wave.
    float er = mx::exp_f(-1.0f / (0.0005f * fs_));
    uint32_t H = mx::sat_u32(p_[2] * 0.001f * fs_);
    for (size_t i = 0; i < l.size(); ++i) {
      float peak = maxf(fabs_f(l[i]), fabs_f(r[i]));
      if (peak > env_) {
        env_ = peak;
      } else {
        env_ = flush_denormal(er * env_ + (1 - er) * peak);
      }
      float target;
      if (env_ > thr) {
        // Each frame over the threshold restarts the hold, so it counts from the last loud one: 50
        // ms at 48 kHz is 2400 frames.
        hold_ = H;
        target = 1.0f;
      } else if (hold_ > 0) {
        --hold_;
        target = 1.0f;
      } else {
        target = 0.0f;
      }
      float c = target > gain_ ? att : rel;
      gain_ = flush_denormal((1 - c) * target + c * gain_);
      // A closed gate passes the floor rather than silence: at -80 dB, gain_ = 0 gives 0.0001, and
      // gain_ = 1 gives 1.
      float g = floor + (1 - floor) * gain_;
      l[i] *= g;
      r[i] *= g;
    }
  }
  void reset() override {
    gain_ = env_ = 0.0f;
    hold_ = 0;
  }
  void walk_state(StateWalk& w) const override {
    walk(w, env_);
    walk(w, gain_);
  }

 private:
  uint32_t hold_ = 0;
  float fs_;
  Params<5> p_{{-45, 1, 50, 150, -80}};
  float gain_ = 0.0f, env_ = 0.0f;
};

// ------------------------------------------- Delay (4) and Tempo Delay (5)

template <bool Tempo>
class DelayFx final : public Effect {
  // Tempo has a sync choice, time and multiplier for each channel plus a link switch; the plain
  // form has one time and sync for both. Feedback, ping-pong, mix and the filters follow at other
  // indices.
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
    for (size_t i = 0; i < l.size(); ++i) {
      cur_[0] = glide(cur_[0], tgt_[0]);
      if constexpr (Tempo) {
        cur_[1] = glide(cur_[1], tgt_[1]);
      } else {
        cur_[1] = cur_[0];
      }
      float tl = left_.read(cur_[0]);
      float tr = right_.read(cur_[1]);
      float fbl = fb * lp_.process(0, hp_.process(0, tl));
      float fbr = fb * lp_.process(1, hp_.process(1, tr));
      float il = l[i], ir = r[i];
      // With ping-pong on, fbr goes left and fbl goes right, so a repeat changes side each time
      // round.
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
  // One glide step. In float the step rounds to nothing while the delay is
  // still short of its target by up to half an ulp / k (6 frames at 48 kHz,
  // thousands at high rates and long times); then the target is taken, so
  // the echo lands on the time that was asked for.
  float glide(float cur, float tgt) const {
    float next = cur + (tgt - cur) * k_;
    return next == cur ? tgt : next;
  }
  static uint32_t line_len(float fs) {
    uint32_t n = Tempo ? mx::sat_u32(mx::floor_f(8.0f * fs)) + 8 : mx::sat_u32(mx::floor_f(2.6f * fs));
    return n < 4 ? 4 : n;
  }
  float synced(const float* beats, uint32_t count, float sync, float time, float mult, bool round) {
    int32_t s = round ? mx::sat_i32(mx::nearest_f(sync)) : mx::sat_i32(mx::trunc_f(sync));
    float bpm = maxf(tempo_, 20.0f);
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
    // A synced time can outgrow the line, as 1 beat times 16 at 20 bpm lasts 48 s, so targets are
    // held to its length less 4 frames.
    float hi = static_cast<float>(N_ - 4);
    for (int c = 0; c < 2; ++c) {
      tgt_[c] = clampf(sec[c] * fs_, 1.0f, hi);
      if (!placed_) cur_[c] = tgt_[c];
    }
    placed_ = true;
    constexpr uint32_t LC = Tempo ? 9 : 4, HC = Tempo ? 10 : 5;
    hp_.highpass(fs_, p_[LC]);
    lp_.lowpass(fs_, p_[HC]);
    dirty_ = false;
  }
  static Params<NP> defaults() {
    // The sync entries 9 and 11 win over 250 and 375 ms, which apply once sync is 0.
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

// ------------------------------------------------------------ Reverb (3)

class Reverb final : public Effect {
  // A delay of d frames whose output goes back in through a one-pole low-pass held in mem, so the
  // highs die away sooner than the lows.
  struct Comb {
    DelayLine line;
    uint32_t d = 0;
    float mem = 0.0f;
  };
  struct AllPass {
    DelayLine line;
    uint32_t d = 0;
  };

 public:
  explicit Reverb(float fs)
      : pre_{DelayLine(mx::sat_u32(mx::floor_f(0.21f * fs)) + 4), DelayLine(mx::sat_u32(mx::floor_f(0.21f * fs)) + 4)},
        fs_(fs),
        k_(smoothing_coef(0.03f, fs)) {
    // Lengths in frames at 44.1 kHz, scaled to fs; at 48 kHz 1116 becomes 1215. The right
    // channel's are 23 longer before scaling, so the two tails differ though both are fed the same
    // mono input.
    static constexpr float kCombs[8] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
    static constexpr float kAll[4] = {556, 441, 341, 225};
    float s = fs / 44100.0f;
    for (int ch = 0; ch < 2; ++ch) {
      float extra = ch ? 23.0f : 0.0f;
      for (int i = 0; i < 8; ++i) {
        uint32_t d = mx::sat_u32(mx::nearest_f(s * (kCombs[i] + extra)));
        comb_[ch][i].line = DelayLine(d + 4);
        comb_[ch][i].d = d < 1 ? 1 : d;
      }
      for (int i = 0; i < 4; ++i) {
        uint32_t d = mx::sat_u32(mx::nearest_f(s * (kAll[i] + extra)));
        all_[ch][i].line = DelayLine(d + 4);
        all_[ch][i].d = d < 1 ? 1 : d;
      }
    }
  }
  void set_param(size_t i, float x) override {
    if (p_.store(i, x)) dirty_ = true;
  }
  void process(std::span<float> l, std::span<float> r) override {
    if (dirty_) {
      lowcut_.highpass(fs_, p_[4]);
      mix_tgt_ = p_[5];
      dirty_ = false;
    }
    // Size, damping and width are held to 0..1: beyond them the combs no
    // longer decay (size above about 1.07) or the damping filter turns unstable.
    float size = clampf(p_[0], 0, 1), damping = clampf(p_[1], 0, 1), width = clampf(p_[2], 0, 1);
    // The feedback runs from 0.7 to 0.98, and the low-pass passes steady levels unchanged, so each
    // loop decays.
    float room = size * 0.28f + 0.7f;
    float damp = damping * 0.4f;
    // wet1 and wet2 add up to 1. Width 1 gives 1 and 0, keeping the tails apart; width 0 gives 0.5
    // and 0.5, the same wet sound on both sides.
    float wet1 = width * 0.5f + 0.5f;
    float wet2 = (1 - width) * 0.5f;
    bool use_pre = p_[3] > 0.5f;
    float pd = maxf(p_[3] * 0.001f * fs_, 1.0f);
    for (size_t i = 0; i < l.size(); ++i) {
      float in = (l[i] + r[i]) * 0.015f;
      float wet[2];
      for (int ch = 0; ch < 2; ++ch) {
        // Written even when the pre-delay is bypassed, so switching it on finds recent input in
        // the line.
        pre_[ch].write(in);
        float x = use_pre ? pre_[ch].read(pd) : in;
        float sum = 0.0f;
        for (auto& c : comb_[ch]) {
          float out = c.line.tap(c.d);
          c.mem = flush_denormal((1 - damp) * out + damp * c.mem);
          c.line.write(x + room * c.mem);
          sum += out;
        }
        float y = sum;
        for (auto& a : all_[ch]) {
          float b = a.line.tap(a.d);
          // The write needs the incoming y, so it must come before y is replaced by the stage's
          // output.
          a.line.write(flush_denormal(y + 0.5f * b));
          y = b - y;
        }
        wet[ch] = lowcut_.process(static_cast<unsigned>(ch), y);
      }
      mix_ = flush_denormal(mix_ + (mix_tgt_ - mix_) * k_);
      float m = mix_;
      float dl = l[i], dr = r[i];
      l[i] = (1 - m) * dl + m * (wet1 * 3 * wet[0] + wet2 * 3 * wet[1]);
      r[i] = (1 - m) * dr + m * (wet2 * 3 * wet[0] + wet1 * 3 * wet[1]);
    }
  }
  void reset() override {
    for (int ch = 0; ch < 2; ++ch) {
      for (auto& c : comb_[ch]) {
        c.line.clear();
        c.mem = 0.0f;
      }
      for (auto& a : all_[ch]) a.line.clear();
      pre_[ch].clear();
    }
    lowcut_.clear();
  }
  // Takes the parameter itself, since process() renews mix_tgt_ only at its next block.
  void settle() override { mix_ = mix_tgt_ = p_[5]; }
  void walk_state(StateWalk& w) const override {
    for (int ch = 0; ch < 2; ++ch) {
      for (const auto& c : comb_[ch]) {
        c.line.walk(w);
        walk(w, c.mem);
      }
      for (const auto& a : all_[ch]) a.line.walk(w);
      pre_[ch].walk(w);
    }
    lowcut_.walk(w);
    walk(w, mix_);
  }

 private:
  Comb comb_[2][8];
  AllPass all_[2][4];
  DelayLine pre_[2];
  Biquad lowcut_;
  float fs_;
  Params<6> p_{{0.6f, 0.5f, 1, 10, 150, 0.25f}};
  float mix_ = 0.25f, mix_tgt_ = 0.25f, k_;
  bool dirty_ = true;
};

// ------------------------------------------------------- Auto Filter (7)

class AutoFilter final : public Effect {
 public:
  explicit AutoFilter(float fs) : fs_(fs) {}
  void set_param(size_t i, float x) override {
    // Zero makes the next frame redesign the filter at once instead of waiting out the 32.
    if (p_.store(i, x)) countdown_ = 0;
  }
  void process(std::span<float> l, std::span<float> r) override {
    float mix = p_[5];
    float inc = p_[3] / fs_;
    for (size_t i = 0; i < l.size(); ++i) {
      if (countdown_ == 0) {
        // The filter is redesigned every 32 frames, so the sweep moves in small steps. p_[4]
        // counts octaves each way: 1 around 1000 Hz sweeps between 500 and 2000 Hz.
        float f = p_[1] * mx::exp2_f(p_[4] * mx::sin_f(6.2831855f * phase_));
        int32_t t = mx::sat_i32(mx::trunc_f(p_[0]));
        if (t < 0 || t >= 4) t = 0;
        Biquad::design(bq_, static_cast<uint8_t>(t), fs_, f, p_[2], 0.0f);
        countdown_ = 32;
      }
      --countdown_;
      phase_ += inc;
      if (phase_ >= 1.0f) phase_ -= 1.0f;
      // Keeps the phase in [0, 1) also for rates outside the schema.
      if (!(phase_ >= 0.0f && phase_ < 1.0f)) phase_ -= mx::floor_f(phase_);
      // Catches what the floor can't mend: a tiny negative phase rounds up to 1.0 when 1 is added,
      // and NaN fails both comparisons.
      if (!(phase_ >= 0.0f && phase_ < 1.0f)) phase_ = 0.0f;
      float xl = l[i], xr = r[i];
      l[i] = (1 - mix) * xl + mix * bq_.process(0, xl);
      r[i] = (1 - mix) * xr + mix * bq_.process(1, xr);
    }
  }
  void reset() override {
    bq_.clear();
    phase_ = 0.0f;
  }
  void walk_state(StateWalk& w) const override {
    bq_.walk(w);
    walk(w, phase_);
  }

 private:
  Params<6> p_{{0, 1000, 0.9f, 0, 0, 1}};
  uint32_t countdown_ = 0;
  float fs_;
  float phase_ = 0.0f;
  Biquad bq_;
};

// --------------------------------------------------------- Saturator (6)

class Saturator final : public Effect {
 public:
  explicit Saturator(float fs) : fs_(fs) {}
  void set_param(size_t i, float x) override {
    if (p_.store(i, x)) dirty_ = true;
  }
  void process(std::span<float> l, std::span<float> r) override {
    if (dirty_) {
      tone_.lowpass(fs_, p_[2]);
      dirty_ = false;
    }
    float g = db_to_gain(clampf(p_[0], 0, 36));
    // Takes back part of the level that the drive adds: 6 dB gives g near 2 and c near 1.35.
    float c = minf(1 + 0.35f * (g - 1), g);
    float post = db_to_gain(clampf(p_[3], -24, 6)) / c;
    int32_t type = mx::sat_i32(mx::trunc_f(p_[1]));
    float mix = p_[4];
    for (size_t i = 0; i < l.size(); ++i) {
      float in[2] = {l[i], r[i]};
      float out[2];
      for (unsigned ch = 0; ch < 2; ++ch) {
        float x = g * in[ch];
        float s;
        if (type == 1) {
          s = clampf(x, -1.0f, 1.0f);
        } else if (type == 2) {
          // The offset of 0.25 makes the curve uneven around zero. 0.24491866 is tanh(0.25), so
          // silence stays at 0, and 0.94001484 is the curve's slope there, so small signals keep
          // their level.
          s = (mx::tanh_f(x + 0.25f) - 0.24491866f) / 0.94001484f;
        } else {
          s = mx::tanh_f(x);
        }
        float y = tone_.process(ch, s);
        out[ch] = (1 - mix) * in[ch] + mix * post * y;
      }
      l[i] = out[0];
      r[i] = out[1];
    }
  }
  void reset() override { tone_.clear(); }
  void walk_state(StateWalk& w) const override { tone_.walk(w); }

 private:
  float fs_;
  Params<5> p_{{6, 0, 12000, 0, 1}};
  Biquad tone_;
  bool dirty_ = true;
};

// ---------------------------------------------------------- Utility (10)

class Utility final : public Effect {
 public:
  explicit Utility(float fs) : k_(smoothing_coef(0.02f, fs)) {}
  void set_param(size_t i, float x) override {
    p_.store(i, x);
    gain_t_ = db_to_gain(clampf(p_[0], -36, 36));
    pan_t_ = p_[1];
    // The mono switch overrides the width: 0 leaves only the mid signal.
    width_t_ = p_[3] > 0.5f ? 0.0f : p_[2];
  }
  void process(std::span<float> l, std::span<float> r) override {
    for (size_t i = 0; i < l.size(); ++i) {
      pan_ = flush_denormal(pan_ + (pan_t_ - pan_) * k_);
      width_ = flush_denormal(width_ + (width_t_ - width_) * k_);
      gain_ = flush_denormal(gain_ + (gain_t_ - gain_) * k_);
      // Maps pan -1..1 to an angle of 0 to 90 degrees. In the middle cosine and sine are both
      // 0.7071, which 1.4142 brings back to 1; hard left gives about 1.414 and 0, so the power is
      // the same throughout.
      float th = (clampf(pan_, -1.0f, 1.0f) + 1) * 0.78539819f;
      float mid = (l[i] + r[i]) * 0.5f;
      float side = width_ * (l[i] - r[i]) * 0.5f;
      l[i] = 1.4142135f * mx::cos_f(th) * gain_ * (mid + side);
      r[i] = 1.4142135f * mx::sin_f(th) * gain_ * (mid - side);
    }
  }
  // No audio is remembered between frames, so there is nothing to clear; the gliding values stay
  // as they are.
  void reset() override {}
  void settle() override {
    gain_ = gain_t_;
    pan_ = pan_t_;
    width_ = width_t_;
  }
  void walk_state(StateWalk& w) const override {
    walk(w, gain_);
    walk(w, pan_);
    walk(w, width_);
  }

 private:
  Params<4> p_{{0, 0, 1, 0}};
  float k_;
  float gain_ = 1, gain_t_ = 1, pan_ = 0, pan_t_ = 0, width_ = 1, width_t_ = 1;
};

}  // namespace

// Each of these hands a new object to the caller, who must delete it.
Effect* create_eq(float fs) { return new Eq(fs); }
Effect* create_compressor(float fs) { return new Compressor(fs); }
Effect* create_limiter(float fs) { return new Limiter(fs); }
Effect* create_gate(float fs) { return new Gate(fs); }
Effect* create_delay(float fs) { return new DelayFx<false>(fs); }
Effect* create_tdelay(float fs) { return new DelayFx<true>(fs); }
Effect* create_reverb(float fs) { return new Reverb(fs); }
Effect* create_filter(float fs) { return new AutoFilter(fs); }
Effect* create_saturator(float fs) { return new Saturator(fs); }
Effect* create_utility(float fs) { return new Utility(fs); }

}  // namespace marbulon::dsp
