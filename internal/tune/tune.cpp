/*
 * Turns samples into a pitch and level contour and cuts it into notes and unpitched sounds. Both
 * Analyze overloads share one routine: it mixes to mono, low-passes and thins the signal, finds a
 * period per frame, zeroes the pitch of quiet frames, then runs cleanContour and segment. That
 * order matters: cleaning also removes short fragments the level gate leaves, and segment takes a
 * zero pitch as the end of a run. Sounds works on the finished Analysis and needs its Notes to
 * know which frames are taken.
 */
#include "internal/tune/tune.h"

#include <algorithm>
#include <cmath>

#include "internal/project/codec.h"

namespace marbulon::tune {

const base::json::Record<Analysis>& JsonRecord(const Analysis*) {
  namespace json = base::json;
  static const json::Record<Analysis> r("tune.Analysis", {
      json::F<&Analysis::Rate>("rate"),
      json::F<&Analysis::Hop>("hop"),
      json::F<&Analysis::MIDI>("midi"),
      json::F<&Analysis::Level>("level"),
      json::F<&Analysis::Notes>("notes"),
  });
  return r;
}

double round2(double x) { return std::round(x * 100) / 100; }
double round3(double x) { return std::round(x * 1000) / 1000; }

float median(std::span<const float> v) {
  if (v.empty()) return 0;
  // nth_element reorders its input, and segment passes views into the contour itself, so this
  // works on a copy.
  std::vector<float> c(v.begin(), v.end());
  auto mid = c.begin() + static_cast<std::ptrdiff_t>(c.size() / 2);
  std::nth_element(c.begin(), mid, c.end());
  return *mid;
}

std::vector<float> mono(const PCM& pcm) {
  const int64_t ch = pcm.Channels < 1 ? 1 : pcm.Channels;
  const int64_t frames = pcm.Frames();
  std::vector<float> m(static_cast<size_t>(frames));
  const float* s = pcm.Samples.data();
  if (ch == 1) {
    std::copy(s, s + frames, m.begin());
    return m;
  }
  for (int64_t i = 0; i < frames; ++i) {
    float sum = 0;
    for (int64_t c = 0; c < ch; ++c) sum += s[i * ch + c];
    m[static_cast<size_t>(i)] = sum / static_cast<float>(ch);
  }
  return m;
}

void cleanContour(std::vector<float>& pitch) {
  const int64_t n = static_cast<int64_t>(pitch.size());
  // Octave errors are judged against the untouched neighbourhood.
  std::vector<float> out = pitch;
  std::vector<float> near;
  for (int64_t i = 0; i < n; ++i) {
    const float v = pitch[static_cast<size_t>(i)];
    if (v <= 0) continue;
    near.clear();
    for (int64_t j = std::max<int64_t>(0, i - 4); j <= std::min(n - 1, i + 4); ++j)
      if (pitch[static_cast<size_t>(j)] > 0) near.push_back(pitch[static_cast<size_t>(j)]);
    const double med = median(near);
    // An octave move is taken only if it brings the value more than 6 semitones nearer: with a
    // median of 60, 72 folds to 60, but 67 would become 55, only 2 nearer, and stays.
    for (double k : {12.0, -12.0})
      if (std::fabs(v + k - med) < std::fabs(v - med) - 6) out[static_cast<size_t>(i)] = static_cast<float>(v + k);
  }
  pitch = std::move(out);
  // Voiced blips under 25 ms are noise, not singing.
  for (int64_t i = 0; i < n;) {
    if (pitch[static_cast<size_t>(i)] <= 0) {
      ++i;
      continue;
    }
    int64_t j = i;
    while (j < n && pitch[static_cast<size_t>(j)] > 0) ++j;
    if (j - i < 5) std::fill(pitch.begin() + i, pitch.begin() + j, 0.0f);
    i = j;
  }
}

std::vector<TuneNote> segment(std::span<const float> pitch, std::span<const float> level, double hop) {
  std::vector<TuneNote> notes;
  const int64_t n = static_cast<int64_t>(pitch.size());
  auto P = [&](int64_t k) { return pitch[static_cast<size_t>(k)]; };
  auto Lv = [&](int64_t k) { return k < static_cast<int64_t>(level.size()) ? level[static_cast<size_t>(k)] : 0.0f; };
  std::vector<int64_t> bounds;
  for (int64_t i = 0; i < n;) {
    if (P(i) <= 0) {
      ++i;
      continue;
    }
    int64_t l = i;
    while (l < n && P(l) > 0) ++l;
    bounds.assign(1, i);
    int64_t s = i;
    for (int64_t k = i + 1; k < l; ++k) {
      // A piece needs 12 frames before it can be cut. This gives the median something to rest on
      // and stops one level rise from cutting again on the frames after it.
      const bool longEnough = k - s >= 12;
      bool split = false;
      if (longEnough) {
        const float med = median(pitch.subspan(static_cast<size_t>(s), static_cast<size_t>(k - s)));
        // Cuts where 8 frames in a row lie over 0.8 semitones from the piece's median, so a
        // vibrato of 0.15 semitones does not split a note.
        int dev = 0;
        while (dev < 8 && k + dev < l && std::fabs(P(k + dev) - med) > 0.8f) ++dev;
        split = dev == 8;
        // Also cuts on a level rise of over 6 dB within 6 frames, as when the same pitch is sung
        // again: 0.1 to 0.5 is about 14 dB. The check for > 0 avoids dividing by zero.
        if (!split && Lv(k - 6) > 0) split = 20 * std::log10(static_cast<double>(Lv(k)) / Lv(k - 6)) > 6;
      }
      if (split) {
        bounds.push_back(k);
        s = k;
      }
    }
    bounds.push_back(l);
    for (size_t b = 0; b + 1 < bounds.size(); ++b) {
      const int64_t b0 = bounds[b], b1 = bounds[b + 1];
      const double t0 = static_cast<double>(b0) * hop, t1 = static_cast<double>(b1) * hop;
      // Only a run's last piece or a whole short run can be under 12 frames. It joins the previous
      // note if they touch, leaving that note's pitch as it was; after an unvoiced gap it stands
      // alone.
      if (b1 - b0 < 12 && !notes.empty() && notes.back().End >= t0 - 1e-9) {
        notes.back().End = t1;
        continue;
      }
      const int64_t L = b1 - b0;
      // The pitch comes from the middle three fifths, which leaves out glides at the edges: of 20
      // frames, 4 to 15.
      const int64_t lo = b0 + L / 5, hi = b1 - L / 5;
      TuneNote note;
      note.Start = t0;
      note.End = t1;
      note.Pitch = round2(median(pitch.subspan(static_cast<size_t>(lo), static_cast<size_t>(std::max<int64_t>(0, hi - lo)))));
      notes.push_back(note);
    }
    i = l;
  }
  return notes;
}

namespace {

// False when the cancel fired before the contour was done.
bool analyze(const PCM& pcm, Analysis& a, const base::Cancel* cancel) {
  a.Rate = pcm.Rate;
  a.Hop = kHop;
  if (pcm.Rate <= 0) return true;
  const std::vector<float> m = mono(pcm);
  const int64_t frames = static_cast<int64_t>(m.size());
  // Thins to about 12 kHz, which makes the lag search cheaper: 44100 Hz gives c = 4 and f = 11025,
  // 8000 Hz gives c = 1.
  const int64_t c = std::max<int64_t>(1, std::llround(static_cast<double>(pcm.Rate) / 12000));
  const double f = static_cast<double>(pcm.Rate) / static_cast<double>(c);

  // Two one-pole low-passes at 3 kHz, then keep every c-th sample.
  const double alpha = 1 - std::exp(-2 * M_PI * 3000 / static_cast<double>(pcm.Rate));
  std::vector<double> p;
  p.reserve(static_cast<size_t>(frames / c + 1));
  double s1 = 0, s2 = 0;
  for (int64_t i = 0; i < frames; ++i) {
    s1 += (m[static_cast<size_t>(i)] - s1) * alpha;
    s2 += (s1 - s2) * alpha;
    if (i % c == 0) p.push_back(s2);
  }

  const int64_t h = std::max<int64_t>(1, std::llround(kHop * static_cast<double>(pcm.Rate)));
  // h only sets the number of frames; their positions come from k * kHop, so the rounding of h
  // does not add up over time.
  const int64_t N = frames / h + 1;
  a.MIDI.assign(static_cast<size_t>(N), 0.0f);
  a.Level.assign(static_cast<size_t>(N), 0.0f);
  // Lags cover about 65 to 1000 Hz: 11 to 169 at f = 11025.
  const auto maxLag = static_cast<int64_t>(std::floor(f / 65));
  const auto minLag = static_cast<int64_t>(std::floor(f / 1000));
  const int64_t plen = static_cast<int64_t>(p.size());
  std::vector<double> dn(static_cast<size_t>(maxLag + 1));
  for (int64_t k = 0; k < N; ++k) {
    if (cancel && k % 200 == 0 && cancel->Fired()) return false;
    const int64_t centre = std::llround(static_cast<double>(k) * kHop * f);
    // Frames whose window or longest lag would leave the signal stay zero; at f = 11025 these are
    // frames 0 to 2 and some at the end.
    if (centre - 128 < 0 || centre + maxLag + 129 >= plen) continue;
    const double* w = p.data() + (centre - 128);
    double sq = 0;
    for (int i = 0; i < 256; ++i) sq += w[i] * w[i];
    a.Level[static_cast<size_t>(k)] = static_cast<float>(std::sqrt(sq / 256));

    dn[0] = 1;
    double run = 0;
    for (int64_t lag = 1; lag <= maxLag; ++lag) {
      double d = 0;
      const double* x = w + lag;
      for (int i = 0; i < 256; ++i) {
        const double e = w[i] - x[i];
        d += e * e;
      }
      run += d;
      // The difference at this lag relative to the mean of those up to it, as in the YIN method:
      // near 0 at a period. Silence gives 1 and so is not voiced.
      dn[static_cast<size_t>(lag)] = run > 0 ? d * static_cast<double>(lag) / run : 1;
    }
    int64_t tau = -1;
    for (int64_t lag = minLag + 2; lag <= maxLag; ++lag) {
      // Takes the first dip under 0.15, not the deepest, since multiples of the period dip as well
      // and would read as lower notes. tau stays below maxLag, so tau + 1 is a valid index.
      if (dn[static_cast<size_t>(lag - 1)] < 0.15 && dn[static_cast<size_t>(lag)] >= dn[static_cast<size_t>(lag - 1)]) {
        tau = lag - 1;
        break;
      }
    }
    if (tau < 1) continue;
    const double dm = dn[static_cast<size_t>(tau - 1)], d0 = dn[static_cast<size_t>(tau)],
                 dp = dn[static_cast<size_t>(tau + 1)];
    const double E = dm - 2 * d0 + dp;
    // A parabola through the three points places the dip between samples. For 220 Hz at f = 11025
    // the period is 50.11; a whole 50 would read 0.04 semitones sharp.
    const double delta = std::fabs(E) > 1e-12 ? std::clamp(0.5 * (dm - dp) / E, -1.0, 1.0) : 0.0;
    a.MIDI[static_cast<size_t>(k)] = static_cast<float>(69 + 12 * std::log2((f / (static_cast<double>(tau) + delta)) / 440));
  }

  // Frames over 40 dB under the loudest are too quiet to trust.
  float L = 0;
  for (float v : a.Level) L = std::max(L, v);
  const auto gate = static_cast<float>(static_cast<double>(L) * 0.01);
  for (size_t k = 0; k < a.Level.size(); ++k)
    if (a.Level[k] < gate) a.MIDI[k] = 0;
  cleanContour(a.MIDI);
  a.Notes = segment(a.MIDI, a.Level, kHop);
  return true;
}

}  // namespace

Analysis Analyze(const PCM& pcm) {
  Analysis a;
  analyze(pcm, a, nullptr);
  return a;
}

base::Result<Analysis> Analyze(const PCM& pcm, const base::Cancel& cancel) {
  Analysis a;
  if (!analyze(pcm, a, &cancel)) return base::Fail("cancelled");
  return a;
}

std::vector<TuneNote> Sounds(const Analysis& a) {
  std::vector<TuneNote> out;
  const int64_t N = static_cast<int64_t>(a.MIDI.size());
  if (N == 0 || a.Hop <= 0) return out;
  float L = 0;
  for (float v : a.Level) L = std::max(L, v);
  // 45 dB under the loudest frame, about 0.0056 of its level.
  const auto T = static_cast<float>(static_cast<double>(L) * std::pow(10.0, -2.25));
  std::vector<char> covered(static_cast<size_t>(N), 0);
  for (const auto& n : a.Notes) {
    // Rounds outward, so a frame partly under a note counts as covered.
    const double lo = std::max(0.0, std::floor(n.Start / a.Hop));
    const double hi = std::min(std::ceil(n.End / a.Hop), static_cast<double>(N));
    for (auto k = static_cast<int64_t>(lo); static_cast<double>(k) < hi; ++k) covered[static_cast<size_t>(k)] = 1;
  }
  auto q = [&](int64_t k) {
    return !covered[static_cast<size_t>(k)] && a.MIDI[static_cast<size_t>(k)] == 0 &&
           k < static_cast<int64_t>(a.Level.size()) && a.Level[static_cast<size_t>(k)] > T;
  };
  for (int64_t k = 0; k < N;) {
    if (!q(k)) {
      ++k;
      continue;
    }
    int64_t e = k;
    for (;;) {
      while (e < N && q(e)) ++e;
      // Bridge a gap of one or two frames unless a note or the end is near.
      int64_t next = -1;
      // With bursts of 3 frames at 10 and 15, e stops at 13, finds 15 and the run ends at 18.
      // After three quiet frames the next burst is out of reach.
      if (e < N && !covered[static_cast<size_t>(e)]) {
        for (int64_t j = e + 1; j <= e + 2; ++j) {
          if (j >= N || covered[static_cast<size_t>(j)]) break;
          if (q(j)) {
            next = j;
            break;
          }
        }
      }
      if (next < 0) break;
      e = next;
    }
    // Bridged frames count towards this minimum of 4.
    if (e - k >= 4) {
      TuneNote s;
      s.Start = round3(static_cast<double>(k) * a.Hop);
      s.End = round3(static_cast<double>(e) * a.Hop);
      out.push_back(s);
    }
    k = e;
  }
  return out;
}

}  // namespace marbulon::tune
