/*
 * Both detectors sort notes into twelve pitch-class bins and look for the pattern that fits best.
 * Key detection correlates bins weighted by duration and velocity with 24 rotated profiles, then
 * lets the bass settle a near tie between relative major and minor. Chord detection walks the
 * range window by window, has matchWindow score the chord shapes on each of twelve roots by cosine
 * similarity, and merges touching windows that got the same symbol. Sorting is done on copies or
 * index lists, so the caller's notes keep their order.
 */
#include "internal/analysis/detect.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "internal/base/num.h"
#include "internal/project/lookup.h"
#include "internal/theory/pitch.h"

namespace marbulon::analysis {

namespace {

using Hist = std::array<double, 12>;

constexpr Hist kMajor = {6.35, 2.23, 3.48, 2.33, 4.38, 4.09, 2.52, 5.19, 2.39, 3.66, 2.29, 2.88};
constexpr Hist kMinor = {6.33, 2.68, 3.52, 5.38, 2.60, 3.53, 2.54, 4.75, 3.98, 2.69, 3.34, 3.17};

double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }

int64_t base_end(const project::Note& n) { return base::SaturatingAdd(n.Tick, n.Dur); }

struct Candidate {
  int64_t tonic;
  bool minor;
  double score;
};

// The duration of the lowest note of each onset, by pitch class: which
// tonic the bass dwells on.
Hist bassHistogram(std::span<const project::Note> notes) {
  std::vector<project::Note> sorted(notes.begin(), notes.end());
  // The first note of each run of equal ticks is taken as its lowest, so the loop relies on this
  // sort putting lower pitches first within a tick.
  project::SortNotes(sorted);
  Hist b{};
  for (size_t i = 0; i < sorted.size();) {
    b[theory::Mod12(sorted[i].Pitch)] += static_cast<double>(sorted[i].Dur);
    size_t j = i + 1;
    while (j < sorted.size() && sorted[j].Tick == sorted[i].Tick) ++j;
    i = j;
  }
  return b;
}

// ivs lists semitones above the root, of which only the first n count. The penalty comes off the
// cosine score, so a four-note shape must fit better than a plain triad by more than 0.04 to win.
struct Template {
  std::string_view quality;
  std::array<int, 4> ivs;
  int n;
  double penalty;
};

constexpr std::array<Template, 8> kTemplates = {{
    {"", {0, 4, 7}, 3, 0},
    {"m", {0, 3, 7}, 3, 0},
    {"7", {0, 4, 7, 10}, 4, 0.04},
    {"maj7", {0, 4, 7, 11}, 4, 0.04},
    {"m7", {0, 3, 7, 10}, 4, 0.04},
    {"dim", {0, 3, 6}, 3, 0.05},
    {"sus4", {0, 5, 7}, 3, 0.06},
    {"5", {0, 7}, 2, 0.08},
}};

std::string rootName(int64_t pc, const std::optional<theory::Key>& key) {
  if (key) return key->Spell(pc).String();
  if (pc == 6) return "F#";
  return std::string(theory::PCName(pc, true));
}

// The chord of one window from its overlapping notes (given in input order).
std::optional<DetectedChord> matchWindow(std::span<const project::Note> notes, std::span<const size_t> overlapping,
                                         int64_t s, int64_t e, const std::optional<theory::Key>& key) {
  if (overlapping.empty()) return std::nullopt;
  Hist h{};
  int64_t lowest = 128;
  for (size_t i : overlapping) {
    const project::Note& n = notes[i];
    int64_t a = std::max(n.Tick, s);
    int64_t b = std::min(base_end(n), e);
    // Only the part inside the window counts: a note from 0 to 3840 at velocity 127 adds 1920 to
    // the window 1920 to 3840.
    h[theory::Mod12(n.Pitch)] += static_cast<double>(b - a) * static_cast<double>(n.Vel) / 127;
    if (n.Pitch < lowest) lowest = n.Pitch;
  }
  const int64_t bass = theory::Mod12(lowest);
  double total = 0;
  for (double v : h) total += v;
  // The bass bin gains 15 % of the weight, but total stays as it was for the 5 % test below. C, E
  // and G at weight 1 each over a bass C become 1.45, 1, 1: cosine 0.983, plus 0.02 for the root
  // in the bass, clamped to 1 at the end.
  h[bass] += 0.15 * total;

  double best = -1, runnerUp = -1;
  int64_t bestRoot = 0;
  std::string_view bestQuality;
  for (int64_t r = 0; r < 12; ++r) {
    for (const Template& t : kTemplates) {
      // A bare fifth is considered only when both the minor and the major third above the root are
      // nearly absent.
      if (t.quality == "5" && !(h[(r + 3) % 12] <= 0.05 * total && h[(r + 4) % 12] <= 0.05 * total)) continue;
      Hist tv{};
      for (int k = 0; k < t.n; ++k) tv[(r + t.ivs[k]) % 12] = 1;
      double dot = 0, hh = 0, tt = 0;
      for (int k = 0; k < 12; ++k) {
        dot += h[k] * tv[k];
        hh += h[k] * h[k];
        tt += tv[k] * tv[k];
      }
      // Notes of velocity 0 leave the bins empty; without this guard the score would be NaN and
      // lose every comparison.
      double score = (hh == 0 || tt == 0) ? 0 : dot / std::sqrt(hh * tt);
      score -= t.penalty;
      if (r == bass) score += 0.02;
      if (score > best) {
        if (bestRoot != r) runnerUp = best;  // a better quality on one root is no rival
        best = score;
        bestRoot = r;
        bestQuality = t.quality;
      } else if (score > runnerUp && r != bestRoot) {
        runnerUp = score;
      }
    }
  }
  DetectedChord c;
  c.Tick = s;
  c.Dur = e - s;
  c.Symbol = rootName(bestRoot, key) + std::string(bestQuality);
  c.Confidence = clamp01(best);
  // A chord is doubtful when the fit is weak or when another root comes within 0.05 of it.
  c.Low = c.Confidence < 0.8 || (best - runnerUp) < 0.05;
  return c;
}

}  // namespace

double pearson(std::span<const double, 12> x, std::span<const double, 12> y) {
  double mx = 0, my = 0;
  for (int i = 0; i < 12; ++i) {
    mx += x[i];
    my += y[i];
  }
  mx /= 12;
  my /= 12;
  double sxy = 0, sxx = 0, syy = 0;
  for (int i = 0; i < 12; ++i) {
    double dx = x[i] - mx, dy = y[i] - my;
    sxy += dx * dy;
    sxx += dx * dx;
    syy += dy * dy;
  }
  // A flat histogram has no variance to correlate, so it counts as no match instead of dividing by
  // zero.
  if (sxx == 0 || syy == 0) return 0;
  return sxy / std::sqrt(sxx * syy);
}

theory::Key keyFor(int64_t pc, const std::string& mode) {
  auto sharp = theory::ParseKey(theory::PCName(pc, false), mode);
  auto flat = theory::ParseKey(theory::PCName(pc, true), mode);
  // Pitch class 1 in major has seven sharps as C# but five flats as Db, so the flat wins; six
  // against six keeps the sharp.
  if (flat && sharp && std::abs(flat->Fifths()) < std::abs(sharp->Fifths())) return *flat;
  return sharp ? *sharp : theory::Key{};
}

std::pair<KeyResult, bool> DetectKey(std::span<const project::Note> notes) {
  if (notes.empty()) return {KeyResult{}, false};
  Hist h{};
  for (const project::Note& n : notes)
    h[theory::Mod12(n.Pitch)] += static_cast<double>(n.Dur) * static_cast<double>(n.Vel) / 127;

  std::vector<Candidate> cands;
  cands.reserve(24);
  for (int64_t t = 0; t < 12; ++t) {
    for (bool minor : {false, true}) {
      const Hist& prof = minor ? kMinor : kMajor;
      Hist rot{};
      // Slot 0 of a profile is its tonic, so the shift by t puts that weight on the candidate's
      // own tonic.
      for (int k = 0; k < 12; ++k) rot[(t + k) % 12] = prof[k];
      cands.push_back({t, minor, pearson(h, rot)});
    }
  }
  // Stable, so equal scores keep the order of construction: lower tonic first, major before minor.
  std::stable_sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  Candidate top = cands[0], second = cands[1];
  // A correlation of 0.5 or less gives no confidence and 0.9 or more gives full; 0.7 gives one
  // half. This stays the original leader's fit even if the bass swaps the finalists below.
  const double fit = clamp01((top.score - 0.5) / 0.4);
  double sep = clamp01((top.score - second.score) / 0.1);

  // Relative keys share their notes; the bass decides between them.
  if (top.minor != second.minor) {
    const Candidate& maj = top.minor ? second : top;
    const Candidate& min = top.minor ? top : second;
    // A relative minor's tonic lies nine semitones above its major's: A is 9 and C is 0, while C
    // minor and Eb major give 0 - 3, again 9 modulo 12.
    if (theory::Mod12(min.tonic - maj.tonic) == 9 && top.score - second.score < 0.05) {
      Hist b = bassHistogram(notes);
      double c = b[top.tonic];
      double d = c + b[second.tonic];
      if (d != 0) {
        double share = c / d;
        if (share >= 0.5) {
          // An even split gives 0 and three quarters of the bass gives 1: 1920 ticks against 640
          // is a share of 0.75.
          sep = clamp01(4 * (share - 0.5));
        } else {
          std::swap(top, second);
          sep = clamp01(4 * ((1 - share) - 0.5));
        }
      }
    }
  }
  KeyResult r;
  r.Key = keyFor(top.tonic, top.minor ? "minor" : "major");
  r.RunnerUp = keyFor(second.tonic, second.minor ? "minor" : "major");
  r.Score = top.score;
  // After a swap top has the lower correlation, hence the absolute value.
  r.Margin = std::abs(top.score - second.score);
  r.Confidence = sep * fit;
  return {r, true};
}

std::vector<DetectedChord> DetectChords(std::span<const project::Note> notes, const project::TimeMap& tm,
                                        int64_t start, int64_t end, int window,
                                        const std::optional<theory::Key>& key) {
  std::vector<DetectedChord> out;
  if (start >= end || notes.empty()) return out;
  // Notes by start tick, so that each window only looks at the notes that
  // overlap it: those started before its end and still sounding.
  std::vector<size_t> order(notes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return notes[a].Tick < notes[b].Tick; });
  size_t next = 0;
  std::vector<size_t> active, overlapping;

  for (int64_t s = start; s < end;) {
    project::MeterEvent m = tm.MeterAt(s);
    int64_t beat = project::BeatTicks(m.Den);
    int64_t len;
    if (window == WindowHalfBar) {
      len = m.Num * beat;
      if (m.Num % 2 == 0) len /= 2;
    } else if (window == WindowBar) {
      len = m.Num * beat;
    } else {
      len = beat;
    }
    if (len <= 0) len = 1;  // a map that passed validation never has one
    // Comparing the remaining length avoids adding past the integer range near end, and cuts the
    // last window short.
    const int64_t e = (end - s > len) ? s + len : end;

    while (next < order.size() && notes[order[next]].Tick < e) active.push_back(order[next++]);
    // Windows only move forward, so a note that has ended by s can be dropped for good.
    std::erase_if(active, [&](size_t i) { return base_end(notes[i]) <= s; });
    overlapping.assign(active.begin(), active.end());
    // Sums run in the caller's note order so every build adds alike.
    std::sort(overlapping.begin(), overlapping.end());

    if (auto c = matchWindow(notes, overlapping, s, e, key)) {
      if (!out.empty() && out.back().Symbol == c->Symbol && out.back().Tick + out.back().Dur == c->Tick) {
        DetectedChord& last = out.back();
        double sd = static_cast<double>(last.Dur), nd = static_cast<double>(c->Dur);
        // Weighted by the length before this window is added: 1920 ticks at 1.0 and 1920 at 0.98
        // give 0.99.
        last.Confidence = (sd * last.Confidence + nd * c->Confidence) / (sd + nd);
        last.Dur += c->Dur;
        // One confident window is enough to clear the flag for the whole run.
        last.Low = last.Low && c->Low;
      } else {
        out.push_back(std::move(*c));
      }
    }
    s = e;
  }
  return out;
}

}  // namespace marbulon::analysis
