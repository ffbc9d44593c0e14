// Reverb: eight combs and four all-passes per channel after a predelay.
#include "dsp/effect.h"
#include "dsp/src/kinds.h"
#include "dsp/src/util.h"

namespace marbulon::dsp {

namespace {

class Reverb final : public Effect {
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
    float room = size * 0.28f + 0.7f;
    float damp = damping * 0.4f;
    float wet1 = width * 0.5f + 0.5f;
    float wet2 = (1 - width) * 0.5f;
    bool use_pre = p_[3] > 0.5f;
    float pd = maxf(p_[3] * 0.001f * fs_, 1.0f);
    const LoopConsts kc = loop_consts;
    const float tiny = kc.tiny, half = kc.half;
    const float damp1 = 1 - damp;
    const float w1 = wet1 * 3, w2 = wet2 * 3;
    // Each comb and all-pass hears the same input for the whole run, so
    // they take the run one after the other, each with its state in
    // locals: the same sums in the same order as frame by frame.
    float* __restrict pl = l.data();
    float* __restrict pr = r.data();
    for (size_t at = 0; at < l.size(); at += kRun) {
      const size_t n = l.size() - at < kRun ? l.size() - at : kRun;
      float in[kRun], wet[2][kRun];
      for (size_t i = 0; i < n; ++i) in[i] = (pl[at + i] + pr[at + i]) * 0.015f;
      for (int ch = 0; ch < 2; ++ch) {
        float x[kRun];
        {
          DelayLine& p = pre_[ch];
          float* __restrict buf = p.data();
          const uint32_t S = p.size();
          uint32_t pos = p.pos();
          for (size_t i = 0; i < n; ++i) {
            buf[pos] = in[i];
            pos = ring_next(pos, S);
            x[i] = use_pre ? DelayLine::read_in(buf, S, pos, pd) : in[i];
          }
          p.set_pos(pos);
        }
        float* __restrict y = wet[ch];
        for (size_t i = 0; i < n; ++i) y[i] = 0.0f;
        // The eight combs in step, so their feedback paths run side by side.
        run_combs(&comb_[ch][0], x, y, n, room, damp, damp1, tiny);
        for (auto& a : all_[ch]) {
          float* __restrict buf = a.line.data();
          const uint32_t S = a.line.size(), d = a.d;
          uint32_t pos = a.line.pos();
          for (size_t i = 0; i < n; ++i) {
            const float b = DelayLine::tap_in(buf, S, pos, d);
            buf[pos] = flush_below(y[i] + half * b, tiny);
            pos = ring_next(pos, S);
            y[i] = b - y[i];
          }
          a.line.set_pos(pos);
        }
        lowcut_.run(static_cast<unsigned>(ch), y, n);
      }
      float mix = mix_;
      const float tgt = mix_tgt_, k = k_;
      for (size_t i = 0; i < n; ++i) {
        mix = glide(mix, tgt, k);
        const float m = mix;
        const float dl = pl[at + i], dr = pr[at + i];
        pl[at + i] = (1 - m) * dl + m * (w1 * wet[0][i] + w2 * wet[1][i]);
        pr[at + i] = (1 - m) * dr + m * (w2 * wet[0][i] + w1 * wet[1][i]);
      }
      mix_ = mix;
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
  // kG combs in step over n frames: each adds its output to y (in the
  // order of the combs) and writes x plus its damped feedback. The frames
  // go in stretches in which no line's write or read position wraps.
  static constexpr size_t kG = 8;
  static void run_combs(Comb* c, const float* x, float* y, size_t n, float room, float damp, float damp1,
                        float tiny) {
    float* b[kG];
    uint32_t S[kG], w[kG], rd[kG];
    float mem[kG];
    for (size_t g = 0; g < kG; ++g) {
      b[g] = c[g].line.data();
      S[g] = c[g].line.size();
      w[g] = c[g].line.pos();
      rd[g] = (w[g] + S[g] - c[g].d) % S[g];
      mem[g] = c[g].mem;
    }
    size_t i = 0;
    while (i < n) {
      size_t seg = n - i;
      for (size_t g = 0; g < kG; ++g) {
        if (seg > S[g] - w[g]) seg = S[g] - w[g];
        if (seg > S[g] - rd[g]) seg = S[g] - rd[g];
      }
      float* wp[kG];
      const float* rp[kG];
      for (size_t g = 0; g < kG; ++g) {
        wp[g] = b[g] + w[g];
        rp[g] = b[g] + rd[g];
      }
      const float* xs = x + i;
      float* ys = y + i;
      for (size_t j = 0; j < seg; ++j) {
        float acc = ys[j];
        const float xj = xs[j];
        for (size_t g = 0; g < kG; ++g) {
          const float out = rp[g][j];
          mem[g] = one_pole(mem[g], out, damp, damp1, tiny);
          wp[g][j] = xj + room * mem[g];
          acc += out;
        }
        ys[j] = acc;
      }
      for (size_t g = 0; g < kG; ++g) {
        w[g] += static_cast<uint32_t>(seg);
        if (w[g] == S[g]) w[g] = 0;
        rd[g] += static_cast<uint32_t>(seg);
        if (rd[g] == S[g]) rd[g] = 0;
      }
      i += seg;
    }
    for (size_t g = 0; g < kG; ++g) {
      c[g].mem = mem[g];
      c[g].line.set_pos(w[g]);
    }
  }
  static constexpr size_t kRun = 128;  // frames taken per pass of the combs
  Comb comb_[2][kG];
  AllPass all_[2][4];
  DelayLine pre_[2];
  Biquad lowcut_;
  float fs_;
  Params<6> p_{{0.6f, 0.5f, 1, 10, 150, 0.25f}};
  float mix_ = 0.25f, mix_tgt_ = 0.25f, k_;
  bool dirty_ = true;
};

}  // namespace

Effect* create_reverb(float fs) { return new Reverb(fs); }

}  // namespace marbulon::dsp
