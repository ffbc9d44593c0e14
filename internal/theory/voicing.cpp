#include "internal/theory/voicing.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace marbulon::theory {
namespace {

using Wide = __int128;  // ranges and spans of any two 64-bit pitches fit

// Which tones an n-voice chord keeps first: the third (or the suspended
// second or fourth) says most about the chord, the perfect fifth least.
int VoicePriority(const Interval& iv) {
  const int64_t d = iv.Degree;
  if (d == 2 || d == 3 || d == 4) return 0;
  if (d == 6 || d == 7 || (d == 5 && iv.Semis != 7)) return 1;
  if (d == 1) return 2;
  if (d >= 9) return 3;
  return 4;
}

}  // namespace

std::vector<int64_t> Chord::VoicingPCs(int64_t n) const {
  std::vector<int64_t> out;
  if (n < 1 || Intervals.empty()) return out;
  std::vector<Interval> sorted = Intervals;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Interval& a, const Interval& b) { return VoicePriority(a) < VoicePriority(b); });
  const int64_t root = Root.PC();
  const auto count = static_cast<std::size_t>(n);
  out.reserve(count);
  for (std::size_t i = 0; i < sorted.size() && i < count; ++i) out.push_back(Mod12(root + Mod12(sorted[i].Semis)));
  std::vector<int64_t> fillers = {root, FifthPC()};
  if (Intervals.size() >= 2) fillers.push_back(Mod12(root + Mod12(Intervals[1].Semis)));
  for (std::size_t k = 0; out.size() < count; ++k) out.push_back(fillers[k % fillers.size()]);
  return out;
}

std::vector<int64_t> Chord::PitchesInRange(int64_t lo, int64_t hi) const {
  std::vector<int64_t> out;
  for (int64_t p = std::max<int64_t>(lo, 0); p <= std::min<int64_t>(hi, 127); ++p)
    if (HasPC(p)) out.push_back(p);
  return out;
}

double voicingScore(std::span<const int64_t> previous, std::span<const int64_t> candidate, double centre) {
  if (candidate.empty()) return std::numeric_limits<double>::infinity();
  const double span = static_cast<double>(candidate.back()) - static_cast<double>(candidate.front());
  if (!previous.empty()) {
    const std::size_t m = previous.size();
    const std::size_t k = candidate.size();
    double movement = 0;
    for (std::size_t i = 0; i < k; ++i) {
      const std::size_t j = m == k ? i : std::min(m - 1, i * m / k);
      movement += std::abs(static_cast<double>(candidate[i]) - static_cast<double>(previous[j]));
    }
    return movement + 0.05 * span;
  }
  double sum = 0;
  for (int64_t p : candidate) sum += static_cast<double>(p);
  const double mean = sum / static_cast<double>(candidate.size());
  return std::abs(mean - centre) + 0.1 * span;
}

std::vector<int64_t> VoiceLead(std::span<const int64_t> previous, const Chord& chord, int64_t voices, int64_t lo,
                               int64_t hi, int64_t maxSpan) {
  if (voices < 1 || chord.Intervals.empty()) return {};
  const Wide range = Wide(hi) - Wide(lo);
  if (range < 12) return {};
  // Distinct whole pitches: n voices need at least n - 1 semitones of span
  // and of range. Checked before the pitch classes are listed, so an
  // impossible request costs nothing however many voices it asks for.
  if (Wide(voices) - 1 > Wide(maxSpan) || Wide(voices) - 1 > range) return {};

  const std::vector<int64_t> pcs = chord.VoicingPCs(voices);
  const std::size_t n = pcs.size();
  std::vector<int64_t> prev(previous.begin(), previous.end());
  std::sort(prev.begin(), prev.end());
  const double centre = (static_cast<double>(lo) + static_cast<double>(hi)) / 2;

  // Depth first over one pitch per voice, the last voice changing fastest.
  // A voice only visits pitches that keep the voicing within the span and
  // skips pitches already taken: every combination left out that way would
  // be refused whole anyway, and the winner does not depend on the order in
  // which the survivors are met.
  std::vector<int64_t> pick(n);
  std::vector<Wide> next(n), last(n);  // per voice: next pitch to try, last allowed
  std::vector<int64_t> lowest(n), highest(n);  // of voices 0..i
  std::vector<int64_t> sorted(n);
  std::vector<int64_t> best;
  double bestScore = 0;

  const auto enter = [&](std::size_t i) {
    Wide from = lo, to = hi;
    if (i > 0) {
      from = std::max<Wide>(from, Wide(highest[i - 1]) - maxSpan);
      to = std::min<Wide>(to, Wide(lowest[i - 1]) + maxSpan);
    }
    const Wide offset = Mod12(pcs[i] - Mod12(static_cast<int64_t>(from % 12)));
    next[i] = from + offset;
    last[i] = to;
  };

  std::size_t i = 0;
  enter(0);
  while (true) {
    if (next[i] > last[i]) {
      if (i == 0) break;
      --i;
      continue;
    }
    const auto p = static_cast<int64_t>(next[i]);
    next[i] += 12;
    if (std::find(pick.begin(), pick.begin() + static_cast<std::ptrdiff_t>(i), p) !=
        pick.begin() + static_cast<std::ptrdiff_t>(i))
      continue;
    pick[i] = p;
    lowest[i] = i == 0 ? p : std::min(lowest[i - 1], p);
    highest[i] = i == 0 ? p : std::max(highest[i - 1], p);
    if (i + 1 < n) {
      ++i;
      enter(i);
      continue;
    }
    std::copy(pick.begin(), pick.end(), sorted.begin());
    std::sort(sorted.begin(), sorted.end());
    const double score = voicingScore(prev, sorted, centre);
    if (best.empty() || score < bestScore || (score == bestScore && sorted < best)) {
      best = sorted;
      bestScore = score;
    }
  }
  return best;
}

}  // namespace marbulon::theory
