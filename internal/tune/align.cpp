/*
 * Moves the edges of a take's notes and sounds onto a reference recording's timing. Both
 * recordings are sampled on one 10 ms grid of song time, a cost table over voicing, level and
 * level rise is filled, and its cheapest path is walked backwards to give each take frame a
 * reference time. Align reads its shifts from that map, then runs once over the edges in time
 * order so that none overtakes the one before. The lists come back untouched when either recording
 * has no frames or the two lie more than 0.6 s apart.
 */
#include "internal/tune/align.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace marbulon::tune {

double round4(double x) { return std::round(x * 10000) / 10000; }

std::vector<feat> features(double lo, double hi, const Placed& rec) {
  // An inverted range gives a negative count; it is held at 0 so the result is empty.
  const auto n = std::max<int64_t>(0, static_cast<int64_t>(std::floor((hi - lo) / 0.01)));
  const auto& a = rec.Analysis;
  const auto N = static_cast<int64_t>(std::min(a.MIDI.size(), a.Level.size()));
  // The tiny floor keeps a silent recording from dividing by zero.
  double peak = 1e-9;
  for (float v : a.Level) peak = std::max(peak, static_cast<double>(v));
  auto level = [&](int64_t k) {
    if (k < 0 || k >= N) return -60.0;
    // Adding 1e-9 keeps log10 away from zero: silence comes to about −180 dB and is then held at
    // −60, while a hundredth of the peak gives −40.
    return std::max(-60.0, 20 * std::log10(a.Level[static_cast<size_t>(k)] / peak + 1e-9));
  };
  std::vector<feat> out(static_cast<size_t>(n));
  for (int64_t j = 0; j < n; ++j) {
    // Grid time becomes the recording's own frame number, which may fall outside it: with lo 2.6
    // and Start 3.0, j = 40 is frame 0 and smaller j are negative, read as unvoiced silence.
    const int64_t k = std::llround((static_cast<double>(j) * 0.01 + lo - rec.Start) / a.Hop);
    auto& f = out[static_cast<size_t>(j)];
    f.voiced = k >= 0 && k < N && a.MIDI[static_cast<size_t>(k)] > 0 ? 1 : 0;
    f.level = level(k);
    f.rise = f.level - level(k - 4);
  }
  return out;
}

std::vector<double> AlignMap(double lo, double hi, const Placed& take, const Placed& ref) {
  const std::vector<feat> ft = features(lo, hi, take), fr = features(lo, hi, ref);
  const auto n = static_cast<int64_t>(std::min(ft.size(), fr.size()));
  if (n == 0) return {};
  // The path may stray 40 frames (0.4 s) from equal time, the same bound Align clamps to, and the
  // table needs n × 81 cells instead of n × n.
  constexpr int64_t kBand = 40, kW = 2 * kBand + 1;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // One row of band cells per take frame: cell b holds j = i + b − 40.
  std::vector<double> C(static_cast<size_t>(n * kW), kInf);
  enum : uint8_t { kNone, kDiag, kUp, kLeft };
  std::vector<uint8_t> step(static_cast<size_t>(n * kW), kNone);
  auto cell = [&](int64_t i, int64_t j) -> double* {
    if (i < 0 || j < 0 || i >= n || j >= n || std::abs(i - j) > kBand) return nullptr;
    return &C[static_cast<size_t>(i * kW + (j - i + kBand))];
  };
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = std::max<int64_t>(0, i - kBand); j <= std::min(n - 1, i + kBand); ++j) {
      const feat &a = ft[static_cast<size_t>(i)], &b = fr[static_cast<size_t>(j)];
      // A voicing mismatch costs 0.6, as much as 7.2 dB of level or 3.6 dB of rise.
      const double d = 0.6 * std::fabs(a.voiced - b.voiced) + std::fabs(a.level - b.level) / 12 +
                       std::fabs(a.rise - b.rise) / 6;
      double* c = cell(i, j);
      uint8_t s = kNone;
      if (i == 0 && j == 0) {
        *c = d;
      } else {
        double best = kInf;
        // A step in one recording alone costs 1.4 times the frame's difference, so the path
        // prefers an even pace. Neighbours outside the band are null and skipped, and the strict
        // comparison lets a tie go to the diagonal.
        if (const double* p = cell(i - 1, j - 1); p && *p + d < best) best = *p + d, s = kDiag;
        if (const double* p = cell(i - 1, j); p && *p + 1.4 * d < best) best = *p + 1.4 * d, s = kUp;
        if (const double* p = cell(i, j - 1); p && *p + 1.4 * d < best) best = *p + 1.4 * d, s = kLeft;
        *c = best;
      }
      step[static_cast<size_t>(c - C.data())] = s;
    }
  }
  // One take frame can meet several reference frames; their mean is used, so 7, 8 and 9 give 8.
  std::vector<double> sum(static_cast<size_t>(n), 0.0), cnt(static_cast<size_t>(n), 0.0);
  for (int64_t i = n - 1, j = n - 1;;) {
    sum[static_cast<size_t>(i)] += static_cast<double>(j);
    cnt[static_cast<size_t>(i)] += 1;
    if (i == 0 && j == 0) break;
    const uint8_t s = step[static_cast<size_t>(cell(i, j) - C.data())];
    if (s == kDiag) --i, --j;
    else if (s == kUp) --i;
    else if (s == kLeft) --j;
    else break;  // unreachable cell: the band always joins the corners
  }
  std::vector<double> t(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    const auto k = static_cast<size_t>(i);
    t[k] = (cnt[k] > 0 ? sum[k] / cnt[k] : static_cast<double>(i)) * 0.01 + lo;
  }
  std::vector<double> out(t.size());
  for (int64_t i = 0; i < n; ++i) {
    double s = 0;
    int c = 0;
    // The mean over three frames shrinks to two at the ends, so c counts what was really added.
    for (int64_t j = std::max<int64_t>(0, i - 1); j <= std::min(n - 1, i + 1); ++j, ++c) s += t[static_cast<size_t>(j)];
    out[static_cast<size_t>(i)] = s / c;
  }
  for (size_t i = 1; i < out.size(); ++i) out[i] = std::max(out[i], out[i - 1]);
  return out;
}

std::pair<std::vector<TuneNote>, std::vector<TuneNote>> Align(std::vector<TuneNote> notes,
                                                              std::vector<TuneNote> sounds, const Keep& keep,
                                                              const Placed& take, const Placed& ref) {
  const auto& ta = take.Analysis;
  const auto& ra = ref.Analysis;
  if (ta.MIDI.empty() || ra.MIDI.empty()) return {std::move(notes), std::move(sounds)};
  const double lo = std::max(take.Start, ref.Start) - 0.4;
  const double hi = std::min(take.Start + static_cast<double>(ta.MIDI.size()) * ta.Hop,
                             ref.Start + static_cast<double>(ra.MIDI.size()) * ra.Hop) +
                    0.4;
  if (hi - lo < 0.2) return {std::move(notes), std::move(sounds)};
  const std::vector<double> map = AlignMap(lo, hi, take, ref);
  // Item times count from the take's own start, so they are moved to song time before the nearest
  // map frame is read. Times off the map get no shift.
  auto shift = [&](double x) {
    const double t = x + take.Start;
    const int64_t k = std::llround((t - lo) / 0.01);
    if (k < 0 || k >= static_cast<int64_t>(map.size())) return 0.0;
    const double d = std::clamp(map[static_cast<size_t>(k)] - t, -0.4, 0.4);
    // A shift under 12 ms, barely more than one grid step, becomes exactly zero, so rounding to
    // the grid leaves no stray edits.
    return std::fabs(d) < 0.012 ? 0.0 : d;
  };
  auto apply = [&](std::vector<TuneNote>& items, bool isSound) {
    for (size_t i = 0; i < items.size(); ++i) {
      if (keep && !keep(isSound, i)) continue;
      items[i].DStart = round4(shift(items[i].Start));
      items[i].DEnd = round4(shift(items[i].End));
    }
  };
  apply(notes, false);
  apply(sounds, true);

  // Keep every start and end at least 10 ms after the one before it, so
  // notes and sounds keep their order and cannot collapse.
  struct edge {
    // Points into notes and sounds, so neither list may grow or be moved while edges are in use.
    TuneNote* n;
    bool start;
    double time() const { return start ? n->Start : n->End; }
    double& shift() const { return start ? n->DStart : n->DEnd; }
  };
  std::vector<edge> edges;
  for (auto* list : {&notes, &sounds})
    for (auto& n : *list) {
      edges.push_back({&n, true});
      edges.push_back({&n, false});
    }
  // Order comes from the unedited times. Stability keeps an item's start before its end when both
  // are equal.
  std::stable_sort(edges.begin(), edges.end(), [](const edge& a, const edge& b) { return a.time() < b.time(); });
  std::optional<double> p;
  for (const auto& e : edges) {
    double target = e.time() + e.shift();
    // With the previous edge landing at 1.20, an edge at 1.18 without a shift gets 0.03 and lands
    // at 1.21. The next edge is measured from that unrounded target, so one push can pass along
    // and rounding does not add up.
    if (p && target < *p + 0.01) {
      e.shift() = round4(*p + 0.01 - e.time());
      target = *p + 0.01;
    }
    p = target;
  }
  return {std::move(notes), std::move(sounds)};
}

}  // namespace marbulon::tune
