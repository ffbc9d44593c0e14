// Guitar Amp: gate, tight high-pass, 4x oversampled pedal, preamp stages and
// power stage, then tone stack, cabinet, DC blocker and a compensated level.
#include "dsp/effect.h"
#include "dsp/src/amp.h"
#include "dsp/src/kinds.h"
#include "dsp/src/lanes.h"
#include "dsp/src/util.h"

namespace marbulon::dsp {

// ---------------------------------------------------------- oversampler

namespace {

double bessel_i0(double z) {
  double sum = 1.0, term = 1.0;
  for (int k = 1;; ++k) {
    const double q = z / (2.0 * k);
    term = term * q * q;
    sum += term;
    if (!(term > 1e-12 * sum)) break;
  }
  return sum;
}

}  // namespace

void Oversampler4x::design() {
  constexpr double kPi = 3.14159265358979323846;
  constexpr double kBeta = 6.8;
  const double i0b = bessel_i0(kBeta);
  float raw[112];
  double total = 0.0;
  for (int n = 0; n < 112; ++n) {
    const double t = n - 55.5;
    const double s = mx::sin_d(t * kPi / 4.0) / (t * kPi);
    const double r = t / 55.5;
    const double one = 1.0 - r * r;
    const double z = kBeta * mx::sqrt_d(one > 0.0 ? one : 0.0);
    const double prod = s * (bessel_i0(z) / i0b);
    raw[n] = static_cast<float>(prod);
    total += prod;
  }
  for (int n = 0; n < 112; ++n) h[n] = static_cast<float>(static_cast<double>(raw[n]) / total);
  for (int p = 0; p < 4; ++p)
    for (int k = 0; k < 28; ++k) E[p][k] = 4.0f * h[4 * k + p];
}

void Oversampler4x::clear(Channel& c) {
  for (auto& v : c.dec) v = 0.0f;
  for (auto& v : c.interp) v = 0.0f;
  c.ipos = 0;
  c.dpos = 0;
}

void Oversampler4x::interpolate(Channel& c, float x, float* u) const {
  c.ipos = c.ipos == 0 ? 27 : c.ipos - 1;
  c.interp[c.ipos] = x;
  c.interp[c.ipos + 28] = x;
  const float* win = c.interp + c.ipos;
  // The four phases' sums side by side: each still adds its terms in tap
  // order, but the four chains of additions overlap instead of waiting on
  // each other.
  float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
  for (int k = 0; k < 28; ++k) {
    const float x = win[k];
    a0 += E[0][k] * x;
    a1 += E[1][k] * x;
    a2 += E[2][k] * x;
    a3 += E[3][k] * x;
  }
  u[0] = a0;
  u[1] = a1;
  u[2] = a2;
  u[3] = a3;
}

void Oversampler4x::push(Channel& c, const float* w) {
  for (int j = 0; j < 4; ++j) {
    c.dpos = c.dpos == 0 ? 111 : c.dpos - 1;
    c.dec[c.dpos] = w[j];
    c.dec[c.dpos + 112] = w[j];
  }
}

float Oversampler4x::sum(const Channel& c) const {
  const float* win = c.dec + c.dpos;
  float acc = 0.0f;
  for (int k = 0; k < 112; ++k) acc += h[k] * win[k];
  return acc;
}

void Oversampler4x::interpolate_run(Channel& c, const float* x, size_t n, float* u) const {
  // xs[27 + i] is x[i]; below it the 27 inputs before the run, from the ring
  // (interp[ipos + k] is the k-th newest).
  float xs[27 + kRun];
  for (int k = 0; k < 27; ++k) xs[26 - k] = c.interp[c.ipos + k];
  for (size_t i = 0; i < n; ++i) xs[27 + i] = x[i];
  float ph[4][kRun];
  for (int p = 0; p < 4; ++p) dot_lanes<28>(E[p], [&](int k) { return xs + 27 - k; }, ph[p], n);
  for (size_t i = 0; i < n; ++i)
    for (int p = 0; p < 4; ++p) u[4 * i + p] = ph[p][i];
  c.ipos = static_cast<uint32_t>((c.ipos + 3 * 28 - n) % 28);
  for (size_t k = 0; k < 28; ++k) {
    const float v = xs[27 + n - 1 - k];
    const size_t at = c.ipos + k < 28 ? c.ipos + k : c.ipos + k - 28;
    c.interp[at] = v;
    c.interp[at + 28] = v;
  }
}

void Oversampler4x::decimate_run(Channel& c, const float* w, size_t n, float* y) const {
  // The oversampled stream by phase: q[r][m] is sample 4m + r − 112 of the
  // run (the 112 before it come from the ring, dec[dpos + k] the k-th
  // newest), so output i reads tap k = 4a + b at q[3 − b][i + 28 − a].
  float q[4][28 + kRun];
  for (int t = 0; t < 112; ++t) q[t & 3][t >> 2] = c.dec[c.dpos + 111 - t];
  for (size_t t = 0; t < 4 * n; ++t) q[t & 3][28 + (t >> 2)] = w[t];
  dot_lanes_quads<112>(h, [&]<int B>(int a) { return q[3 - B] + 28 - a; }, y, n);
  c.dpos = static_cast<uint32_t>((c.dpos + 3 * 112 - 4 * n) % 112);
  for (size_t k = 0; k < 112; ++k) {
    const size_t t = 112 + 4 * n - 1 - k;
    const float v = q[t & 3][t >> 2];
    const size_t at = c.dpos + k < 112 ? c.dpos + k : c.dpos + k - 112;
    c.dec[at] = v;
    c.dec[at + 112] = v;
  }
}

// ------------------------------------------------ tone stack and cabinet

namespace {

struct CabBand {
  float hz, q;
  uint8_t kind;
  float gain_db;
};
struct CabModel {
  CabBand bands[5];
  uint32_t band_count;
  float hp_hz, hp_q, lp_hz, lp_q;
};

constexpr uint8_t kLowpass = static_cast<uint8_t>(BiquadKind::Lowpass);
constexpr uint8_t kHighpass = static_cast<uint8_t>(BiquadKind::Highpass);
constexpr uint8_t kPeak = static_cast<uint8_t>(BiquadKind::Peak);
constexpr uint8_t kLowShelf = static_cast<uint8_t>(BiquadKind::LowShelf);
constexpr uint8_t kHighShelf = static_cast<uint8_t>(BiquadKind::HighShelf);

constexpr CabModel kCabs[4] = {
    {{{130, 1.0f, kPeak, 2}, {2200, 1.4f, kPeak, 3}, {4200, 3.0f, kPeak, -4}}, 3, 85, 0.7f, 6200, 0.75f},
    {{{150, 1.0f, kPeak, 3}, {1600, 1.2f, kPeak, 1.5f}, {3000, 2.0f, kPeak, 3.5f}}, 3, 80, 0.8f, 5400, 0.75f},
    {{{110, 1.2f, kPeak, 5}, {400, 1.0f, kPeak, -3}, {2800, 1.8f, kPeak, 4}}, 3, 70, 1.0f, 4800, 0.8f},
    {{{100, 1.2f, kPeak, 4}, {700, 1.0f, kPeak, -2.5f}, {2500, 2.0f, kPeak, 5}, {4200, 3.0f, kPeak, 2}},
     4, 75, 1.1f, 5600, 0.8f},
};

float tone_db(float v, float per_unit) { return (mx::clampf(v, 0.0f, 10.0f) - 5.0f) * per_unit; }

}  // namespace

void ToneCab::design(float fs, float bass, float mid, float treble, float presence, float mid_hz, float cab) {
  Biquad::design(tone[0], kLowShelf, fs, 110, 0.6f, tone_db(bass, 2.4f));
  Biquad::design(tone[1], kPeak, fs, mid_hz, 0.7f, tone_db(mid, 2.4f));
  Biquad::design(tone[2], kHighShelf, fs, 2400, 0.6f, tone_db(treble, 2.4f));
  Biquad::design(tone[3], kHighShelf, fs, 3800, 0.7f, tone_db(presence, 1.8f));
  const uint32_t c = mx::sat_u32(cab);
  if (c == 0) {
    cab_count = 0;
    return;
  }
  const CabModel& m = kCabs[c - 1 < 3 ? c - 1 : 3];
  Biquad::design(this->cab[0], kHighpass, fs, m.hp_hz, m.hp_q, 0);
  for (uint32_t b = 0; b < m.band_count; ++b) {
    const CabBand& band = m.bands[b];
    Biquad::design(this->cab[1 + b], band.kind, fs, band.hz, band.q, band.gain_db);
  }
  Biquad::design(this->cab[m.band_count + 1], kLowpass, fs, m.lp_hz, m.lp_q, 0);
  Biquad::design(this->cab[m.band_count + 2], kLowpass, fs, m.lp_hz, 0.6f, 0);
  cab_count = m.band_count + 3;
}

// ----------------------------------------------------------------- amp

namespace {

struct AmpStage {
  float gain_db, bias, hp_hz, lp_hz;
};
struct AmpModel {
  uint32_t stages;
  float gain_min_db, gain_max_db, mid_hz, drive, trim_db, comp;
  AmpStage st[4];
};

// The first stage's gain is the pre-gain (its gain_db is unused).
constexpr AmpModel kModels[5] = {
    {1, -6, 16, 500, 0.8f, 5.3f, 0.6f, {{0, 0.12f, 25, 14000}}},
    {2, 4, 26, 700, 1.0f, -7.6f, 0.5f, {{0, 0.2f, 40, 11000}, {6, 0.25f, 80, 9000}}},
    {2, 10, 32, 800, 1.2f, -13.4f, 0.4f, {{0, 0.22f, 60, 9000}, {10, 0.3f, 120, 7500}}},
    {3, 10, 34, 650, 1.2f, -14.8f, 0.2f, {{0, 0.2f, 60, 10000}, {12, 0.3f, 140, 8000}, {8, 0.25f, 160, 7000}}},
    {4, 12, 36, 500, 1.3f, -15.5f, 0.1f,
     {{0, 0.18f, 120, 12000}, {12, 0.3f, 220, 9000}, {10, 0.28f, 180, 8000}, {6, 0.2f, 120, 7000}}},
};

// One-pole filters. Their states are flushed like every recursive path, so
// a decaying chain ends on exact zeros instead of subnormals.
struct HighPass1 {
  float c, y, xp;
  float run(float x) {
    y = flush_denormal(c * (y + x - xp));
    xp = x;
    return y;
  }
  void walk(StateWalk& w) const {
    dsp::walk(w, y);
    dsp::walk(w, xp);
  }
};
struct LowPass1 {
  float c, y;
  float run(float x) {
    y = flush_denormal(x + c * (y - x));
    return y;
  }
  void walk(StateWalk& w) const { dsp::walk(w, y); }
};

// The one-poles and soft_clip on vectors of lanes, each lane as the scalar
// form computes it. The clip's branches become a clamp to [-3, 3] first:
// the curve gives exactly ±1 there (±108/108), so a lane beyond the bend
// ends where the branch would, and a NaN stays NaN (each clamp keeps x
// when a compare with it fails: one min and one max instruction).
inline V4 soft_clip4(V4 x) {
  x = max_keep4(V4{} - 3.0f, min_keep4(V4{} + 3.0f, x));
  const V4 x2 = x * x;
  return x * (27.0f + x2) / (27.0f + 9.0f * x2);
}
struct VHigh {
  V4 c, y, xp;
  V4 run(V4 x MARBULON_FLUSH_LANES(const FlushLanes& k)) {
    y = MARBULON_FLUSH4(c * (y + x - xp), k);
    xp = x;
    return y;
  }
};
struct VLow {
  V4 c, y;
  V4 run(V4 x MARBULON_FLUSH_LANES(const FlushLanes& k)) {
    y = MARBULON_FLUSH4(x + c * (y - x), k);
    return y;
  }
};

// Only floats: compared and copied bitwise by the mono shortcut.
struct Poles {
  HighPass1 stage_hp[4];
  LowPass1 stage_lp[4];
  HighPass1 pedal_hp;
  LowPass1 pedal_lp;
  HighPass1 dc;
};

struct ChannelChain {
  Poles poles;
  Biquad tight;  // run as channel 0
};

float corner(float hz, float rate) { return mx::exp_f(-6.2831855f * hz / rate); }

// Bitwise equality of float/u32 records (no padding); no libc in the module.
bool same_bits(const void* a, const void* b, size_t n) {
  const uint32_t* x = static_cast<const uint32_t*>(a);
  const uint32_t* y = static_cast<const uint32_t*>(b);
  for (size_t i = 0; i < n / 4; ++i)
    if (x[i] != y[i]) return false;
  return true;
}

class Amp final : public Effect {
 public:
  explicit Amp(float fs) : fs_(fs), k_(smoothing_coef(0.03f, fs)) {
    os_.design();
    for (auto& c : osc_) Oversampler4x::clear(c);
    for (auto& c : chain_) c = ChannelChain{};
    for (auto& g : stage_gain_) g = 1.0f;
  }

  void set_param(size_t index, float value) override {
    if (index > 10) return;
    if (index == 0 && mx::sat_u32(value) != mx::sat_u32(p_[0]))
      for (auto& c : chain_) c = ChannelChain{};
    p_[index] = value;
    dirty_ = true;
  }

  void reset() override {
    for (auto& c : osc_) Oversampler4x::clear(c);
    for (auto& c : chain_) {
      Poles& p = c.poles;
      for (auto& f : p.stage_hp) f.y = f.xp = 0.0f;
      for (auto& f : p.stage_lp) f.y = 0.0f;
      p.pedal_hp.y = p.pedal_hp.xp = 0.0f;
      p.pedal_lp.y = 0.0f;
      p.dc.y = p.dc.xp = 0.0f;
      c.tight.clear();
    }
    tc_.clear();
    env_ = 0.0f;
    gate_gain_ = 1.0f;
    hold_ = 0;
    gate_open_ = false;
  }

  void settle() override {
    redesign();
    pre_ = pre_target_;
    out_ = out_target_;
  }

  void walk_state(StateWalk& w) const override {
    for (const auto& c : osc_) Oversampler4x::walk(w, c);
    for (const auto& c : chain_) {
      const Poles& p = c.poles;
      for (const auto& f : p.stage_hp) f.walk(w);
      for (const auto& f : p.stage_lp) f.walk(w);
      p.pedal_hp.walk(w);
      p.pedal_lp.walk(w);
      p.dc.walk(w);
      c.tight.walk(w);
    }
    tc_.walk(w);
    walk(w, env_);
    walk(w, gate_gain_);
    walk(w, pre_);
    walk(w, out_);
  }

  void process(std::span<float> left, std::span<float> right) override {
    if (dirty_) redesign();
    const size_t n = left.size();
    bool mono = right.size() == n;
    for (size_t i = 0; mono && i < n; ++i) mono = left[i] == right[i];
    // Channel 1 may only follow channel 0 while both chains are in the same
    // state; otherwise its tail would be cut off and the audio would depend
    // on where the blocks fall. Then it is caught up at the block's end.
    mono = mono && chains_in_step();
    if (n == 0) return;
    // In runs of frames, stage by stage: each stage sees the samples it
    // would see frame by frame, so the result is the same.
    for (size_t at = 0; at < n; at += Oversampler4x::kRun) {
      const size_t m = n - at < Oversampler4x::kRun ? n - at : Oversampler4x::kRun;
      if (mono) {
        run<1>(left.data() + at, right.data() + at, m);
      } else {
        run<2>(left.data() + at, right.data() + at, m);
      }
    }
    if (mono) catch_up();
  }

 private:
  bool chains_in_step() const {
    if (!same_bits(&chain_[0].poles, &chain_[1].poles, sizeof(Poles))) return false;
    const Biquad& a = chain_[0].tight;
    const Biquad& b = chain_[1].tight;
    if (!same_bits(&a.s1[0], &b.s1[0], 4) || !same_bits(&a.s2[0], &b.s2[0], 4)) return false;
    if (!same_bits(&osc_[0], &osc_[1], sizeof(Oversampler4x::Channel))) return false;
    for (const auto& s : tc_.tone)
      if (!same_bits(&s.s1[0], &s.s1[1], 4) || !same_bits(&s.s2[0], &s.s2[1], 4)) return false;
    for (const auto& s : tc_.cab)
      if (!same_bits(&s.s1[0], &s.s1[1], 4) || !same_bits(&s.s2[0], &s.s2[1], 4)) return false;
    return true;
  }
  void catch_up() {
    chain_[1].poles = chain_[0].poles;
    chain_[1].tight.s1[0] = chain_[0].tight.s1[0];
    chain_[1].tight.s2[0] = chain_[0].tight.s2[0];
    osc_[1] = osc_[0];
    for (auto& s : tc_.tone) {
      s.s1[1] = s.s1[0];
      s.s2[1] = s.s2[0];
    }
    for (auto& s : tc_.cab) {
      s.s1[1] = s.s1[0];
      s.s2[1] = s.s2[0];
    }
  }

  const AmpModel& model() const {
    uint32_t m = mx::sat_u32(p_[0]);
    return kModels[m < 4 ? m : 4];
  }

  void redesign() {
    const AmpModel& M = model();
    const float pre_db = M.gain_min_db + (M.gain_max_db - M.gain_min_db) * mx::clampf(p_[1], 0.0f, 10.0f) / 10.0f;
    pre_target_ = db_to_gain(pre_db);
    const float ft = 20.0f * mx::pow_f(15.0f, mx::clampf(p_[7], 0.0f, 10.0f) / 10.0f);
    const float os_rate = 4.0f * fs_;
    for (uint32_t i = 0; i < M.stages; ++i) {
      stage_gain_[i] = db_to_gain(M.st[i].gain_db);
      stage_bias_clip_[i] = soft_clip(M.st[i].bias);
    }
    for (auto& c : chain_) {
      Biquad::design(c.tight, kHighpass, fs_, mx::clampf(ft, 10.0f, 0.49f * fs_), 0.6f, 0);
      Poles& pl = c.poles;
      for (uint32_t i = 0; i < M.stages; ++i) {
        pl.stage_hp[i] = {corner(M.st[i].hp_hz, os_rate), 0.0f, 0.0f};
        pl.stage_lp[i] = {corner(M.st[i].lp_hz, os_rate), 0.0f};
      }
      pl.pedal_hp = {corner(720.0f, os_rate), 0.0f, 0.0f};
      pl.pedal_lp = {corner(5000.0f, os_rate), 0.0f};
      pl.dc = {corner(15.0f, fs_), 0.0f, 0.0f};
    }
    tc_.design(fs_, p_[2], p_[3], p_[4], p_[5], M.mid_hz, p_[9]);
    // The output level is held to its range: a wild value would overflow the
    // gain and turn silence into NaN.
    const float out_db = mx::clampf(p_[10], -24.0f, 12.0f);
    out_target_ = db_to_gain(out_db + M.trim_db - M.comp * (pre_db - (M.gain_min_db + M.gain_max_db) / 2.0f));
    dirty_ = false;
  }

  // Frames l[0..n) and r[0..n), n <= kRun, through the chain: both
  // channels, or with C = 1 channel 0 alone, copied to the right.
  template <unsigned C>
  void run(float* l, float* r, size_t n) {
    constexpr size_t kRun = Oversampler4x::kRun;
    float g[kRun], pre[kRun], out[kRun];
    gate_and_glides(l, r, n, g, pre, out);
    float x[C][kRun], u[C][4 * kRun], w[C][4 * kRun], y[C][kRun];
    if constexpr (C == 1) {
      Biquad& tight = chain_[0].tight;
      for (size_t i = 0; i < n; ++i) x[0][i] = tight.process(0, l[i] * g[i]);
    } else {
      // Both channels' tight high-passes as lanes 0 and 1 of one section.
      Biquad& t0 = chain_[0].tight;
      Biquad& t1 = chain_[1].tight;
      BiquadLanes q;
      q.b0 = V4{t0.b0, t1.b0, 0.0f, 0.0f};
      q.b1 = V4{t0.b1, t1.b1, 0.0f, 0.0f};
      q.b2 = V4{t0.b2, t1.b2, 0.0f, 0.0f};
      q.a1 = V4{t0.a1, t1.a1, 0.0f, 0.0f};
      q.a2 = V4{t0.a2, t1.a2, 0.0f, 0.0f};
      q.s1 = V4{t0.s1[0], t1.s1[0], 0.0f, 0.0f};
      q.s2 = V4{t0.s2[0], t1.s2[0], 0.0f, 0.0f};
      [[maybe_unused]] const FlushLanes kf = flush_lanes;
      for (size_t i = 0; i < n; ++i) {
        const V4 v = q.run(V4{l[i] * g[i], r[i] * g[i], 0.0f, 0.0f} MARBULON_FLUSH_LANES(kf));
        x[0][i] = v[0];
        x[1][i] = v[1];
      }
      t0.s1[0] = q.s1[0], t0.s2[0] = q.s2[0];
      t1.s1[0] = q.s1[1], t1.s2[0] = q.s2[1];
    }
    for (unsigned ch = 0; ch < C; ++ch) os_.interpolate_run(osc_[ch], x[ch], n, u[ch]);
    stages<C>(u, pre, n, w);
    for (unsigned ch = 0; ch < C; ++ch) os_.decimate_run(osc_[ch], w[ch], n, y[ch]);
    // The cabinets have none or six or seven sections.
    switch (tc_.cab_count) {
      case 0: tone_cab<C, 0>(y, n); break;
      case 6: tone_cab<C, 6>(y, n); break;
      default: tone_cab<C, 7>(y, n); break;
    }
    HighPass1* dc[2] = {&chain_[0].poles.dc, &chain_[1].poles.dc};
    for (size_t i = 0; i < n; ++i) {
      if (C == 1) {
        const float v = flush_denormal(dc[0]->run(y[0][i])) * out[i];
        l[i] = v;
        r[i] = v;
        continue;
      }
      const float y0 = dc[0]->run(y[0][i]);
      const float y1 = dc[1]->run(y[C - 1][i]);
      l[i] = flush_denormal(y0) * out[i];
      r[i] = flush_denormal(y1) * out[i];
    }
  }

  // The tone stack and the cabinet's K sections over the run, in place,
  // frame by frame with the channels as vector lanes (with C = 1 lane 1
  // repeats lane 0; the mono shortcut's catch-up copies it anyway).
  template <unsigned C, uint32_t K>
  void tone_cab(float (*y)[Oversampler4x::kRun], size_t n) {
    // Enough frames of two channels: the chain in two halves side by side.
    if constexpr (C == 2) {
      if (n >= kHalvesSkew) {
        return biquad_halves<4 + K>([&](uint32_t j) -> Biquad& { return j < 4 ? tc_.tone[j] : tc_.cab[j - 4]; },
                                    y[0], y[1], n MARBULON_FLUSH_LANES(FlushLanes(flush_lanes)));
      }
    }
    [[maybe_unused]] const FlushLanes kf = flush_lanes;
    BiquadLanes q[4 + K];
    for (int k = 0; k < 4; ++k) q[k].load(tc_.tone[k]);
    for (uint32_t k = 0; k < K; ++k) q[4 + k].load(tc_.cab[k]);
    for (size_t i = 0; i < n; ++i) {
      V4 x = {y[0][i], y[C - 1][i], 0.0f, 0.0f};
      for (uint32_t k = 0; k < 4 + K; ++k) x = q[k].run(x MARBULON_FLUSH_LANES(kf));
      y[0][i] = x[0];
      y[C - 1][i] = x[C - 1];
    }
    for (int k = 0; k < 4; ++k) q[k].store(tc_.tone[k]);
    for (uint32_t k = 0; k < K; ++k) q[4 + k].store(tc_.cab[k]);
  }

  // The gate's gain and the two glides, frame by frame.
  void gate_and_glides(const float* l, const float* r, size_t n, float* g, float* pre, float* out) {
    const bool gate_on = p_[8] > -89.5f;
    const float thr = db_to_gain(p_[8]);
    const float half = 0.5f * thr;
    const float c_env = pole_ms(30.0f, fs_);
    const float c_open = pole_ms(0.5f, fs_);
    const float c_close = pole_ms(120.0f, fs_);
    const uint64_t H = mx::sat_u32(0.1f * fs_);
    for (size_t i = 0; i < n; ++i) {
      g[i] = 1.0f;
      if (gate_on) {
        const float peak = mx::maxf(mx::fabs_f(l[i]), mx::fabs_f(r[i]));
        env_ = follow_peak(env_, peak, c_env);
        bool open;
        if (hold_ > 0) {
          hold_ = env_ > half ? H : hold_ - 1;
          open = true;
        } else if (env_ > thr || (gate_open_ && env_ > half)) {
          hold_ = H;
          open = true;
        } else {
          open = false;
        }
        gate_open_ = open;
        gate_gain_ = one_pole(gate_gain_, open ? 1.0f : 0.0f, open ? c_open : c_close);
        g[i] = gate_gain_;
      }
      pre_ = glide_unflushed(pre_, pre_target_, k_);
      out_ = glide_unflushed(out_, out_target_, k_);
      pre[i] = pre_;
      out[i] = out_;
    }
  }

  // Pedal, preamp stages and power stage over the oversampled run. The
  // channels' chains are lanes of one vector (lane 0 channel 0, lane 1
  // channel 1; with C = 1 lane 1 repeats lane 0 and is dropped), their
  // states in locals: each lane does what the one-channel chain does.
  template <unsigned C>
  void stages(const float (*u)[4 * Oversampler4x::kRun], const float* pre, size_t n,
              float (*w)[4 * Oversampler4x::kRun]) {
    // The stage count and the pedal as constants, so the states stay in
    // registers.
    const bool pedal = mx::clampf(p_[6], 0.0f, 10.0f) / 10.0f > 0.0f;
    switch (model().stages) {
      case 1: return pedal ? stages<C, 1, true>(u, pre, n, w) : stages<C, 1, false>(u, pre, n, w);
      case 2: return pedal ? stages<C, 2, true>(u, pre, n, w) : stages<C, 2, false>(u, pre, n, w);
      case 3: return pedal ? stages<C, 3, true>(u, pre, n, w) : stages<C, 3, false>(u, pre, n, w);
      default: return pedal ? stages<C, 4, true>(u, pre, n, w) : stages<C, 4, false>(u, pre, n, w);
    }
  }
  template <unsigned C, uint32_t S, bool kPedal>
  void stages(const float (*u)[4 * Oversampler4x::kRun], const float* pre, size_t n,
              float (*w)[4 * Oversampler4x::kRun]) {
    const AmpModel& M = model();
    const float p = mx::clampf(p_[6], 0.0f, 10.0f) / 10.0f;
    const float pedal_drive = 2.0f * (1.0f + 40.0f * p);
    const float pedal_gain = 1.0f + p;
    const float b1 = M.st[0].bias;
    const float drive = M.drive;
    const float power_norm = mx::minf(drive, 1.0f);
    const Poles& p0 = chain_[0].poles;
    const Poles& p1 = chain_[C - 1].poles;
    [[maybe_unused]] const FlushLanes kf = flush_lanes;
    auto lanes = [](float a, float b) { return V4{a, b, 0.0f, 0.0f}; };
    VHigh hp[4], pedal_hp{lanes(p0.pedal_hp.c, p1.pedal_hp.c), lanes(p0.pedal_hp.y, p1.pedal_hp.y),
                         lanes(p0.pedal_hp.xp, p1.pedal_hp.xp)};
    VLow lp[4], pedal_lp{lanes(p0.pedal_lp.c, p1.pedal_lp.c), lanes(p0.pedal_lp.y, p1.pedal_lp.y)};
    for (uint32_t i = 0; i < S; ++i) {
      hp[i] = {lanes(p0.stage_hp[i].c, p1.stage_hp[i].c), lanes(p0.stage_hp[i].y, p1.stage_hp[i].y),
               lanes(p0.stage_hp[i].xp, p1.stage_hp[i].xp)};
      lp[i] = {lanes(p0.stage_lp[i].c, p1.stage_lp[i].c), lanes(p0.stage_lp[i].y, p1.stage_lp[i].y)};
    }
    // The chain in passes over the run, stages [A, B) in each (the pedal
    // with the first): a pass's work for one sample is short enough that
    // the processor overlaps many samples, as it cannot over the whole
    // chain. Between passes the lanes wait in buf.
    V4 buf[4 * Oversampler4x::kRun];
    auto pass = [&]<uint32_t A, uint32_t B>() {
      VHigh h[B - A];
      VLow lo[B - A];
      for (uint32_t k = 0; k < B - A; ++k) {
        h[k] = hp[A + k];
        lo[k] = lp[A + k];
      }
      VHigh ph = pedal_hp;
      VLow pl = pedal_lp;
      for (size_t t = 0; t < 4 * n; ++t) {
        V4 v;
        if constexpr (A == 0) {
          V4 uu = lanes(u[0][t], u[C - 1][t]);
          if constexpr (kPedal) {
            const V4 d = ph.run(uu MARBULON_FLUSH_LANES(kf));
            const V4 x = uu + soft_clip4(pedal_drive * d) / 2.0f;
            uu = pedal_gain * pl.run(x MARBULON_FLUSH_LANES(kf));
          }
          v = soft_clip4(pre[t >> 2] * uu + b1) - stage_bias_clip_[0];
        } else {
          v = soft_clip4(stage_gain_[A] * buf[t] + M.st[A].bias) - stage_bias_clip_[A];
        }
        for (uint32_t k = 0; k < B - A; ++k) {
          const uint32_t i = A + k;
          v = h[k].run(v MARBULON_FLUSH_LANES(kf));
          v = lo[k].run(v MARBULON_FLUSH_LANES(kf));
          if (i + 1 < B) v = soft_clip4(stage_gain_[i + 1] * v + M.st[i + 1].bias) - stage_bias_clip_[i + 1];
        }
        if constexpr (B == S) {
          v = soft_clip4(drive * v);
          // x / 1 is x: most models drive at 1 or more.
          if (power_norm != 1.0f) v = v / power_norm;
          w[0][t] = v[0];
          w[C - 1][t] = v[C - 1];
        } else {
          buf[t] = v;
        }
      }
      for (uint32_t k = 0; k < B - A; ++k) {
        hp[A + k] = h[k];
        lp[A + k] = lo[k];
      }
      if constexpr (A == 0) {
        pedal_hp = ph;
        pedal_lp = pl;
      }
    };
    // Two stages in one pass, A on lanes 0 and 1 and A + 1 on lanes 2 and 3
    // kSkew samples behind it: both stages' filters step in the same
    // instructions, so a pass costs what one stage's loop costs. The lag
    // keeps stage A + 1's lanes from waiting on the sample stage A has just
    // made. For kSkew samples at the start lanes 2 and 3, and at the end
    // lanes 0 and 1, run on zeros; their states are put back after.
    constexpr size_t kSkew = 8;
    V4 mid[4 * Oversampler4x::kRun + kSkew];
    auto pair = [&]<uint32_t A>() {
      constexpr bool kLast = A + 2 == S;
      const V4i low = {-1, -1, 0, 0};
      auto join = [](V4 a, V4 b) { return V4{a[0], a[1], b[0], b[1]}; };
      VHigh h{join(hp[A].c, hp[A + 1].c), join(hp[A].y, hp[A + 1].y), join(hp[A].xp, hp[A + 1].xp)};
      VLow lo{join(lp[A].c, lp[A + 1].c), join(lp[A].y, lp[A + 1].y)};
      VHigh ph = pedal_hp;
      VLow pl = pedal_lp;
      const float g1 = stage_gain_[A + 1];
      const V4 bias = {M.st[A].bias, M.st[A].bias, M.st[A + 1].bias, M.st[A + 1].bias};
      const V4 bclip = {stage_bias_clip_[A], stage_bias_clip_[A], stage_bias_clip_[A + 1], stage_bias_clip_[A + 1]};
      // Stage A's input at t in lanes 0 and 1 with its gain g0; the lanes
      // of stage A's output kSkew samples earlier, for stage A + 1.
      auto step = [&](V4 x, float g0, V4 behind) __attribute__((always_inline)) {
        if constexpr (A == 0 && kPedal) {
          const V4 d = ph.run(x MARBULON_FLUSH_LANES(kf));
          const V4 e = x + soft_clip4(pedal_drive * d) / 2.0f;
          x = pedal_gain * pl.run(e MARBULON_FLUSH_LANES(kf));
        }
        const V4 g = {g0, g0, g1, g1};
        V4 v = soft_clip4(g * V4{x[0], x[1], behind[0], behind[1]} + bias) - bclip;
        v = h.run(v MARBULON_FLUSH_LANES(kf));
        return lo.run(v MARBULON_FLUSH_LANES(kf));
      };
      auto input = [&](size_t t) __attribute__((always_inline)) {
        if constexpr (A == 0) return lanes(u[0][t], u[C - 1][t]);
        else return buf[t];
      };
      auto gain = [&](size_t t) __attribute__((always_inline)) {
        if constexpr (A == 0) return pre[t >> 2];
        else return stage_gain_[A];
      };
      // Stage A + 1's result for sample t.
      auto emit = [&](size_t t, V4 v) __attribute__((always_inline)) {
        if constexpr (kLast) {
          V4 o = soft_clip4(drive * v);
          if (power_norm != 1.0f) o = o / power_norm;
          w[0][t] = o[2];
          w[C - 1][t] = o[1 + C];
        } else {
          buf[t] = V4{v[2], v[3], 0.0f, 0.0f};
        }
      };
      const size_t T = 4 * n;
      const VHigh h0 = h;
      const VLow lo0 = lo;
      for (size_t t = 0; t < kSkew; ++t) mid[t] = step(input(t), gain(t), V4{});
      h.y = select4(low, h.y, h0.y);
      h.xp = select4(low, h.xp, h0.xp);
      lo.y = select4(low, lo.y, lo0.y);
      for (size_t t = kSkew; t < T; ++t) {
        const V4 v = step(input(t), gain(t), mid[t - kSkew]);
        mid[t] = v;
        emit(t - kSkew, v);
      }
      const VHigh h1 = h, ph1 = ph;
      const VLow lo1 = lo, pl1 = pl;
      for (size_t t = T; t < T + kSkew; ++t) emit(t - kSkew, step(V4{}, 0.0f, mid[t - kSkew]));
      h.y = select4(low, h1.y, h.y);
      h.xp = select4(low, h1.xp, h.xp);
      lo.y = select4(low, lo1.y, lo.y);
      hp[A].y = h.y;
      hp[A].xp = h.xp;
      lp[A].y = lo.y;
      hp[A + 1].y = V4{h.y[2], h.y[3], 0.0f, 0.0f};
      hp[A + 1].xp = V4{h.xp[2], h.xp[3], 0.0f, 0.0f};
      lp[A + 1].y = V4{lo.y[2], lo.y[3], 0.0f, 0.0f};
      if constexpr (A == 0) {
        pedal_hp = ph1;
        pedal_lp = pl1;
      }
    };
    if (4 * n < kSkew || S == 1) {
      pass.template operator()<0, 1>();
      if constexpr (1 < S) pass.template operator()<1, 2>();
      if constexpr (2 < S) pass.template operator()<2, 3>();
      if constexpr (3 < S) pass.template operator()<3, 4>();
    } else {
      if constexpr (S >= 2) pair.template operator()<0>();
      if constexpr (S == 3) pass.template operator()<2, 3>();
      if constexpr (S == 4) pair.template operator()<2>();
    }
    for (unsigned ch = 0; ch < C; ++ch) {
      Poles& pl = chain_[ch].poles;
      pl.pedal_hp.y = pedal_hp.y[ch];
      pl.pedal_hp.xp = pedal_hp.xp[ch];
      pl.pedal_lp.y = pedal_lp.y[ch];
      for (uint32_t i = 0; i < S; ++i) {
        pl.stage_hp[i].y = hp[i].y[ch];
        pl.stage_hp[i].xp = hp[i].xp[ch];
        pl.stage_lp[i].y = lp[i].y[ch];
      }
    }
  }

  Oversampler4x os_;
  Oversampler4x::Channel osc_[2];
  float stage_gain_[4];
  float stage_bias_clip_[4] = {0, 0, 0, 0};
  uint64_t hold_ = 0;
  float fs_;
  float p_[11] = {1, 5, 5, 5, 5, 5, 0, 3, -90, 3, 0};
  float pre_ = 1.0f, pre_target_ = 1.0f;
  float k_;
  float out_ = 1.0f, out_target_ = 1.0f;
  float env_ = 0.0f, gate_gain_ = 1.0f;
  ChannelChain chain_[2];
  ToneCab tc_;
  bool gate_open_ = false;
  bool dirty_ = true;
};

}  // namespace

Effect* create_amp(float fs) { return new Amp(fs); }

}  // namespace marbulon::dsp
