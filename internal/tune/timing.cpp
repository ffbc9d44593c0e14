/*
 * Re-times a recording along moved note edges. Anchors filters the edges into a list whose At
 * values strictly rise for a positive duration, which warpTime needs because it divides by their
 * differences. For each pair of neighbouring anchors warpTime copies a whole-sample shift or calls
 * wsola, which goes back through Warp and sort3 to find what to read. The segments add into one
 * zeroed buffer, so each is weighted before it is written.
 */
#include "internal/tune/timing.h"

#include <algorithm>
#include <cmath>

namespace marbulon::tune {

std::vector<Anchor> Anchors(const project::Tune& t, double duration) {
  std::vector<Anchor> cand;
  auto add = [&](const TuneNote& n) {
    cand.push_back({n.Start, n.Start + n.DStart});
    cand.push_back({n.End, n.End + n.DEnd});
  };
  for (const auto& n : project::Items(t.Notes)) add(n);
  for (const auto& n : t.Sounds) add(n);
  // Stability decides ties: at equal At a note edge stays ahead of a sound edge, and below the
  // earlier one survives unless the later shift is larger.
  std::stable_sort(cand.begin(), cand.end(), [](const Anchor& x, const Anchor& y) { return x.At < y.At; });

  std::vector<Anchor> list{{0, 0}};
  for (const auto& c : cand) {
    if (c.At <= 0 || c.At >= duration) continue;
    Anchor& prev = list.back();
    if (c.At - prev.At < 0.008) {
      // The size check protects the fixed {0, 0}, which a close edge must not replace.
      if (std::fabs(c.To - c.At) > std::fabs(prev.To - prev.At) && list.size() > 1) prev = c;
      continue;
    }
    if (c.To - prev.To < 0.008 || c.To > duration - 0.008) continue;
    list.push_back(c);
  }
  list.push_back({duration, duration});

  std::vector<Anchor> out{list.front()};
  // Drops an anchor whose shift equals both the last kept one and the next: edges at 0.5, 1, 1.5
  // and 2, all shifted by 0.1, leave only 0.5 and 2.
  for (size_t i = 1; i + 1 < list.size(); ++i) {
    const double s = list[i].To - list[i].At;
    const double kept = out.back().To - out.back().At;
    const double next = list[i + 1].To - list[i + 1].At;
    if (std::fabs(s - kept) <= 1e-9 && std::fabs(s - next) <= 1e-9) continue;
    out.push_back(list[i]);
  }
  out.push_back(list.back());
  return out;
}

size_t sort3(std::span<const Anchor> a, double t) {
  if (a.size() < 2) return 0;
  auto it = std::find_if(a.begin(), a.end(), [&](const Anchor& x) { return x.To >= t; });
  // A time exactly on an anchor belongs to the segment ending there. The clamp sends times outside
  // the list to the outer segments and keeps i + 1 a valid index in Warp.
  const auto idx = static_cast<int64_t>(it - a.begin()) - 1;
  return static_cast<size_t>(std::clamp<int64_t>(idx, 0, static_cast<int64_t>(a.size()) - 2));
}

double Warp(std::span<const Anchor> a, double t) {
  if (a.size() < 2) return t;
  const size_t i = sort3(a, t);
  const Anchor &A = a[i], &B = a[i + 1];
  if (A.To >= B.To) return A.At;
  return A.At + (t - A.To) * (B.At - A.At) / (B.To - A.To);
}

std::vector<double> wsola(const PCM& in, std::span<const float> mono, const std::function<double(double)>& src,
                          int64_t a, int64_t b) {
  const int64_t ch = std::max<int64_t>(1, in.Channels);
  const int64_t frames = in.Frames();
  const double rate = static_cast<double>(in.Rate);
  // 24 ms, made even so that hop is exactly half: 528 and 264 at 22050 Hz. Overlapping halves of
  // the Hann window below then add up to one, so the sum needs no normalising.
  const int64_t n = static_cast<int64_t>(std::floor(0.024 * rate)) & ~int64_t{1};
  std::vector<double> out(static_cast<size_t>(std::max<int64_t>(0, b - a) * ch), 0.0);
  if (n < 2 || b <= a) return out;
  std::vector<double> w(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) w[static_cast<size_t>(i)] = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / static_cast<double>(n));
  const int64_t hop = n / 2;
  const auto F = static_cast<int64_t>(std::floor(0.006 * rate));
  const int64_t stride = std::max<int64_t>(1, n / 256);
  const int64_t mlen = static_cast<int64_t>(mono.size());
  auto M = [&](int64_t i) { return i >= 0 && i < mlen ? static_cast<double>(mono[static_cast<size_t>(i)]) : 0.0; };

  bool first = true;
  int64_t prevStart = 0;
  // Starting one hop before a gives the first output frames their second window; without it they
  // would fade in.
  for (int64_t m = a - hop; m < b; m += hop) {
    const int64_t ideal = std::llround(src(static_cast<double>(m + hop))) - hop;
    int64_t start = ideal;
    if (!first) {
      // Pick the offset that best continues what the previous frame played.
      const int64_t q = prevStart + hop;
      double best = -INFINITY;
      for (int64_t o = -F; o <= F; ++o) {
        double score = 0;
        // The score uses the channel mean and one start serves every channel, so the channels stay
        // aligned with each other. On a tie the lowest offset wins.
        for (int64_t s = 0; s < n; s += stride) score += M(q + s) * M(ideal + o + s);
        if (score > best) {
          best = score;
          start = ideal + o;
        }
      }
    }
    first = false;
    prevStart = start;
    const int64_t i0 = std::max<int64_t>({0, a - m, -start}), i1 = std::min({n, b - m, frames - start});
    for (int64_t i = i0; i < i1; ++i) {
      const float* s = in.Samples.data() + (start + i) * ch;
      double* o = out.data() + (m + i - a) * ch;
      for (int64_t c = 0; c < ch; ++c) o[c] += w[static_cast<size_t>(i)] * s[c];
    }
  }
  return out;
}

PCM warpTime(const PCM& in, std::span<const Anchor> a) {
  PCM out{in.Rate, in.Channels, std::vector<float>(in.Samples.size(), 0.0f)};
  if (a.size() < 2) return PCM(in);
  const int64_t ch = std::max<int64_t>(1, in.Channels);
  const int64_t frames = in.Frames();
  const double rate = static_cast<double>(in.Rate);
  const std::vector<float> m = mono(in);
  auto src = [&](double x) { return Warp(a, x / rate) * rate; };
  const size_t last = a.size() - 2;
  for (size_t i = 0; i <= last; ++i) {
    const double b = a[i].To * rate, e = a[i + 1].To * rate, c = 0.004 * rate;
    // Inner edges reach 4 ms past their anchor, so both neighbours render the zone where they
    // cross-fade; at the anchor itself each weighs 0.5.
    const int64_t f0 = i == 0 ? 0 : std::max<int64_t>(0, static_cast<int64_t>(std::floor(b - c)));
    const int64_t f1 = i == last ? frames : std::min<int64_t>(static_cast<int64_t>(std::ceil(e + c)), frames);
    if (f1 <= f0) continue;
    // Neighbouring segments cross-fade linearly over 8 ms around each inner anchor.
    auto weight = [&](int64_t x) {
      double wt = 1;
      if (i > 0) wt = std::min(wt, std::clamp((static_cast<double>(x) - (b - c)) / (2 * c), 0.0, 1.0));
      if (i < last) wt = std::min(wt, std::clamp((e + c - static_cast<double>(x)) / (2 * c), 0.0, 1.0));
      return wt;
    };
    const double slope = (a[i + 1].To - a[i].To) / (a[i + 1].At - a[i].At);
    if (std::fabs(slope - 1) < 1e-6) {
      // Rounding to whole samples keeps the copy free of interpolation: 0.1 s at 22050 Hz is 2205
      // frames. The loop bounds keep j - shift inside the recording.
      const int64_t shift = std::llround((a[i].To - a[i].At) * rate);
      for (int64_t j = std::max(f0, shift); j < std::min(f1, frames + shift); ++j) {
        const auto wt = static_cast<float>(weight(j));
        const float* s = in.Samples.data() + (j - shift) * ch;
        float* o = out.Samples.data() + j * ch;
        for (int64_t k = 0; k < ch; ++k) o[k] += s[k] * wt;
      }
      continue;
    }
    const std::vector<double> seg = wsola(in, m, src, f0, f1);
    for (int64_t k = f0; k < f1; ++k) {
      const double wt = weight(k);
      const double* s = seg.data() + (k - f0) * ch;
      float* o = out.Samples.data() + k * ch;
      for (int64_t q = 0; q < ch; ++q) o[q] += static_cast<float>(s[q] * wt);
    }
  }
  return out;
}

}  // namespace marbulon::tune
