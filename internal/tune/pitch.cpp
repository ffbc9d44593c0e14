/*
 * Turns note edits into new samples in a fixed order: pitch, then gain and mute, then time. Pitch
 * work reads the untouched recording and writes into a copy, one voiced stretch at a time, so no
 * stretch is built from another's output. The per-frame curves reach the overlap-add as functions
 * of sample position: period follows the recorded pitch, ratio the change, and active chooses
 * between new spacing and the recorded marks. Gain comes before the time warp because note times
 * refer to the recording's own timeline.
 */
#include "internal/tune/pitch.h"

#include <algorithm>
#include <cmath>

#include "internal/project/ops.h"
#include "internal/tune/curves.h"
#include "internal/tune/timing.h"
#include "internal/tune/tuned.h"

namespace marbulon::tune {

int64_t peakNear(std::span<const float> sig, int64_t centre, int64_t radius, int sign) {
  const int64_t n = static_cast<int64_t>(sig.size());
  if (n == 0) return 0;
  auto val = [&](int64_t i) {
    const float s = sig[static_cast<size_t>(i)];
    return sign != 0 ? s * static_cast<float>(sign) : std::fabs(s);
  };
  // A centre outside the signal can leave the search window empty, so the result starts from the
  // clamped centre: for 6 samples, centre 9 and radius 1 the loop runs from 8 to 5, not at all,
  // and 5 is returned.
  int64_t best = std::clamp<int64_t>(centre, 0, n - 1);
  const int64_t lo = std::max<int64_t>(0, centre - radius), hi = std::min(centre + radius, n - 1);
  for (int64_t i = lo; i <= hi; ++i)
    if (val(i) > val(best)) best = i;
  return best;
}

std::vector<int64_t> pitchMarks(std::span<const float> sig, int64_t a, int64_t b,
                                const std::function<double(double)>& period) {
  std::vector<int64_t> marks;
  const int64_t n = static_cast<int64_t>(sig.size());
  const double c = period(static_cast<double>(a));
  // Written as a negation so that NaN is refused along with 0 and tiny periods. The empty result
  // makes psola leave the range as it is.
  if (!(c > 2)) return marks;
  const auto h = static_cast<int64_t>(std::floor(c / 2));
  // Only the first mark is a peak, the highest sample in roughly the first period. The later ones
  // follow by correlation, which keeps them at the same point of the waveform even when another
  // peak grows taller.
  marks.push_back(peakNear(sig, a + h, h, +1));
  for (;;) {
    const int64_t e = marks.back();
    double P = period(static_cast<double>(e));
    if (!(P > 2)) P = c;
    // Lags from 0.85 to a little over 1.15 periods are tried, comparing half a period on either
    // side of the mark. For P = 90 that is lags 76 to 104 over 45 samples each way. The check
    // below keeps both windows inside the signal at the longest lag.
    const auto hi = static_cast<int64_t>(std::floor(1.15 * P));
    const auto half = static_cast<int64_t>(std::floor(0.5 * P));
    if (e + hi + half + 1 >= n || e - half < 0) break;
    int64_t lag = 0;
    double best = -INFINITY;
    for (auto j = static_cast<int64_t>(std::floor(0.85 * P)); j <= hi + 1; ++j) {
      double xy = 0, xx = 0, yy = 0;
      for (int64_t i = e - half; i < e + half; ++i) {
        const double x = sig[static_cast<size_t>(i)], y = sig[static_cast<size_t>(i + j)];
        xy += x * y;
        xx += x * x;
        yy += y * y;
      }
      // Normalising by the energy of both windows stops a louder neighbour from winning on level
      // alone; the tiny term makes silence score 0 instead of dividing by zero.
      const double r = xy / std::sqrt(xx * yy + 1e-20);
      if (r > best) {
        best = r;
        lag = j;
      }
    }
    if (lag <= 0) break;
    const int64_t next = e + lag;
    if (next >= b) break;
    marks.push_back(next);
  }
  return marks;
}

void psola(const PCM& rec, PCM& out, std::span<const float> mono, int64_t a, int64_t b, const Curves& cv) {
  const std::vector<int64_t> M = pitchMarks(mono, a, b, cv.period);
  // Four marks mean at least three whole periods. The count also guarantees that M[1] and the
  // neighbours read below exist.
  if (M.size() < 4 || b <= a) return;
  const int64_t ch = std::max<int64_t>(1, rec.Channels);
  const int64_t frames = rec.Frames();
  const size_t K = M.size();
  // Index of the mark closest to e. Halfway between two marks the later one wins: 150 between 100
  // and 200 gives 200.
  auto nearest = [&](double e) {
    auto it = std::lower_bound(M.begin(), M.end(), static_cast<int64_t>(e));
    if (it == M.end()) return K - 1;
    auto k = static_cast<size_t>(it - M.begin());
    if (k > 0 && std::fabs(e - static_cast<double>(M[k - 1])) < std::fabs(static_cast<double>(M[k]) - e)) --k;
    return k;
  };
  auto local = [&](size_t k) { return static_cast<double>(k + 1 < K ? M[k + 1] - M[k] : M[k] - M[k - 1]); };

  // Synthesis marks: spaced by the new period where an edit acts, drawn
  // back onto the recording's own marks elsewhere.
  std::vector<double> S;
  for (double e = static_cast<double>(M[0]); e < static_cast<double>(M.back());) {
    S.push_back(e);
    const size_t k = nearest(e);
    const double g = cv.ratio(e);
    double next;
    if (cv.active(e)) {
      const double p = cv.period(e);
      // A ratio of 2 puts marks 50 samples apart for a period of 100, so recorded periods are used
      // twice; 0.5 puts them 200 apart and skips some. Without a usable period the recorded
      // spacing stands in.
      next = p > 0 ? e + p / g : e + local(k) / g;
    } else {
      // Steps one recorded period ahead, then covers half the distance to the nearest recorded
      // mark. With even marks, an offset of 20 samples left by an edit becomes 10, then 5, so the
      // phase slides back without a jump.
      const double r = e + local(k);
      next = r + (static_cast<double>(M[nearest(r)]) - r) / 2;
    }
    // Advancing by at least one sample keeps S ascending and the loop finite, however large the
    // ratio.
    e = std::max(e + 1, next);
  }
  if (S.empty()) return;

  const int64_t len = b - a;
  std::vector<double> acc(static_cast<size_t>(len * ch), 0.0), wsum(static_cast<size_t>(len), 0.0);
  for (size_t j = 0; j < S.size(); ++j) {
    const double s = S[j];
    const size_t k = nearest(s);
    const int64_t m = M[k];
    const double leftP = static_cast<double>(k == 0 ? M[1] - M[0] : M[k] - M[k - 1]);
    const double rightP = local(k);
    // Each side of the grain is as long as the shorter of the recorded period and the distance to
    // the next grain, so raising the pitch narrows the windows instead of piling them up.
    const double left = j == 0 ? leftP : std::min(leftP, s - S[j - 1]);
    const double right = j + 1 == S.size() ? rightP : std::min(rightP, S[j + 1] - s);
    const auto L = static_cast<int64_t>(std::floor(left)), R = static_cast<int64_t>(std::floor(right));
    const int64_t centre = std::llround(s);
    const double r = cv.ratio(s);
    // Lowering the pitch spreads the grains out and loses energy, so they are boosted: a ratio of
    // 0.5 gives about 1.41.
    const double gain = r < 1 ? std::sqrt(1 / r) : 1;
    for (int64_t o = -L; o <= R; ++o) {
      if (m + o < 0 || m + o >= frames || centre + o < a || centre + o >= b) continue;
      // L needs no zero check since negative offsets exist only when L is at least 1; R does,
      // because offset 0 is always visited.
      const double w = o < 0 ? 0.5 + 0.5 * std::cos(M_PI * static_cast<double>(o) / static_cast<double>(L))
                             : (R == 0 ? 1.0 : 0.5 + 0.5 * std::cos(M_PI * static_cast<double>(o) / static_cast<double>(R)));
      const float* src = rec.Samples.data() + (m + o) * ch;
      double* dst = acc.data() + (centre + o - a) * ch;
      for (int64_t c = 0; c < ch; ++c) dst[c] += src[c] * w * gain;
      // Summed without the gain: it only tells how well a sample is covered and never divides acc.
      wsum[static_cast<size_t>(centre + o - a)] += w;
    }
  }

  const int64_t first = std::llround(S.front()), last = std::llround(S.back());
  // A 10 ms crossfade, 441 samples at 44.1 kHz, joins the result to the recording at both ends.
  // Samples that hardly any grain reaches fall back to the recording, which avoids holes between
  // widely spaced grains.
  const auto F = static_cast<double>(std::floor(0.01 * static_cast<double>(rec.Rate)));
  for (int64_t pos = std::max(a, first); pos < std::min(last, b); ++pos) {
    double t = 1;
    if (static_cast<double>(pos - first) < F) t = std::min(t, static_cast<double>(pos - first) / F);
    if (static_cast<double>(last - pos - 1) < F) t = std::min(t, static_cast<double>(last - pos - 1) / F);
    if (wsum[static_cast<size_t>(pos - a)] < 0.05) t = 0;
    const float* src = rec.Samples.data() + pos * ch;
    float* dst = out.Samples.data() + pos * ch;
    const double* ac = acc.data() + (pos - a) * ch;
    for (int64_t c = 0; c < ch; ++c) dst[c] = static_cast<float>(src[c] * (1 - t) + ac[c] * t);
  }
}

void renderPitch(const PCM& rec, PCM& out, std::span<const TuneNote> notes, const Analysis& a) {
  const int64_t N = static_cast<int64_t>(a.MIDI.size());
  if (N == 0 || rec.Rate <= 0) return;
  const std::vector<double> steady = steadyContour(a.MIDI);
  const PitchCurves pc = PitchDelta(steady, notes, a);
  const std::vector<float> m = mono(rec);
  const double rate = static_cast<double>(rec.Rate);
  const double hopS = a.Hop * rate;
  // Reads a per-frame curve at sample x by linear interpolation, holding the end values outside
  // it. At 1.25 hops the result is 0.75 of frame 1 plus 0.25 of frame 2.
  auto at = [&](const std::vector<double>& v, double x) {
    double pos = std::clamp(x / hopS, 0.0, static_cast<double>(N - 1));
    const auto i = static_cast<size_t>(pos);
    if (i + 1 >= v.size()) return v.back();
    const double f = pos - static_cast<double>(i);
    return v[i] * (1 - f) + v[i + 1] * f;
  };
  Curves cv;
  cv.ratio = [&](double x) { return std::pow(2.0, at(pc.delta, x) / 12); };
  cv.active = [&](double x) { return at(pc.act, x) > 0.001; };
  // Period in samples of the recorded pitch, not the edited one: 69 is 440 Hz, about 100.2 samples
  // at 44.1 kHz. It is 0 when no frame is voiced.
  cv.period = [&](double x) {
    const double s = at(steady, x);
    return s > 0 ? rate / (440 * std::pow(2.0, (s - 69) / 12)) : 0.0;
  };
  const int64_t frames = rec.Frames();
  for (int64_t i = 0; i < N;) {
    if (a.MIDI[static_cast<size_t>(i)] <= 0) {
      ++i;
      continue;
    }
    // A voiced run is rendered whole as soon as one of its frames changes, which leaves psola room
    // to settle back onto the recorded marks. Runs without a change keep the copied samples bit
    // for bit.
    int64_t j = i;
    bool changed = false;
    for (; j < N && a.MIDI[static_cast<size_t>(j)] > 0; ++j) changed = changed || std::fabs(pc.delta[static_cast<size_t>(j)]) > 1e-4;
    if (changed) {
      const int64_t s0 = std::llround(static_cast<double>(i) * hopS);
      const int64_t s1 = std::min<int64_t>(std::llround(static_cast<double>(j) * hopS), frames);
      if (s0 < s1) psola(rec, out, m, s0, s1, cv);
    }
    i = j;
  }
}

void applyGain(PCM& pcm, std::span<const TuneNote> items) {
  const int64_t ch = std::max<int64_t>(1, pcm.Channels);
  const int64_t frames = pcm.Frames();
  const double rate = static_cast<double>(pcm.Rate);
  for (const auto& n : items) {
    if (n.Gain == 0 && !n.Mute) continue;
    const double g = n.Mute ? 0 : std::pow(10.0, n.Gain / 20);
    // The 10 ms ramps are centred on the edges, 5 ms outside and 5 ms inside, so at Start the
    // factor is halfway between 1 and g. At -6 dB g is about 0.501, giving 0.75 there.
    const double lo = n.Start - 0.005, hi = n.End + 0.005;
    const int64_t f0 = std::max<int64_t>(0, static_cast<int64_t>(lo * rate));
    const int64_t f1 = std::min<int64_t>(static_cast<int64_t>(std::ceil(hi * rate)), frames);
    for (int64_t f = f0; f < f1; ++f) {
      const double t = static_cast<double>(f) / rate;
      const double w = std::min(std::clamp((t - lo) / 0.01, 0.0, 1.0), std::clamp((hi - t) / 0.01, 0.0, 1.0));
      const auto k = static_cast<float>((g - 1) * w + 1);
      float* s = pcm.Samples.data() + f * ch;
      for (int64_t c = 0; c < ch; ++c) s[c] *= k;
    }
  }
}

PCM RenderTune(const PCM& pcm, const project::Tune& t, const Analysis& a) {
  PCM out = pcm;
  if (!TuneEdited(&t) || a.MIDI.empty()) return out;
  const auto notes = project::Items(t.Notes);
  renderPitch(pcm, out, notes, a);
  // Sounds join only here: they take gain, mute and moves but no pitch change.
  std::vector<TuneNote> items(notes.begin(), notes.end());
  items.insert(items.end(), t.Sounds.begin(), t.Sounds.end());
  applyGain(out, items);
  bool moved = std::any_of(items.begin(), items.end(), [](const TuneNote& n) { return project::Moved(n); });
  if (moved) return warpTime(out, Anchors(t, out.Seconds()));
  return out;
}

}  // namespace marbulon::tune
