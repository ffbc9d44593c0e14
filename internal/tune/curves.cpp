/*
 * Turns note edits into one pitch offset per analysis frame. The raw pitch is first smoothed into
 * a steady contour; within a note that contour is split into a fitted line, what is left around
 * it, and a slow part. PitchDelta writes each edited note's amounts into frame arrays, fades them
 * at the borders and adds them up. The arrays share the frame index of the analysis, so steady
 * must be as long as MIDI. A pitch of 0 or less means unvoiced throughout.
 */
#include "internal/tune/curves.h"

#include <algorithm>
#include <cmath>

#include "internal/project/ops.h"

namespace marbulon::tune {

// A median over five frames drops single outliers, then a mean over five evens out the rest. A 72
// with two 60s on either side has a median of 60. Unvoiced neighbours are left out of both, so
// they cannot pull the pitch down.
std::vector<double> steadyContour(std::span<const float> pitch) {
  const int64_t n = static_cast<int64_t>(pitch.size());
  auto voiced = [&](int64_t i) { return pitch[static_cast<size_t>(i)] > 0; };
  std::vector<double> med(static_cast<size_t>(n), 0.0), out(static_cast<size_t>(n), 0.0);
  std::vector<float> near;
  for (int64_t i = 0; i < n; ++i) {
    if (!voiced(i)) continue;
    near.clear();
    for (int64_t j = std::max<int64_t>(0, i - 2); j <= std::min(n - 1, i + 2); ++j)
      if (voiced(j)) near.push_back(pitch[static_cast<size_t>(j)]);
    med[static_cast<size_t>(i)] = median(near);
  }
  for (int64_t i = 0; i < n; ++i) {
    if (!voiced(i)) continue;
    double sum = 0;
    int cnt = 0;
    for (int64_t j = std::max<int64_t>(0, i - 2); j <= std::min(n - 1, i + 2); ++j)
      if (voiced(j)) {
        sum += med[static_cast<size_t>(j)];
        ++cnt;
      }
    // cnt is at least 1, as frame i itself is voiced.
    out[static_cast<size_t>(i)] = sum / cnt;
  }
  // Gaps hold the last voiced value and the opening takes the first one: 0, 0, 60, 0, 62 becomes
  // 60, 60, 60, 60, 62. With no voiced frame everything stays 0.
  double first = 0;
  for (double v : out)
    if (v > 0) {
      first = v;
      break;
    }
  double prev = first;
  for (double& v : out) {
    if (v > 0)
      prev = v;
    else
      v = prev;
  }
  return out;
}

// Least squares over the voiced frames, with x running from 0 at start to 1 at end. Returns the
// line's height above ref at both ends: frames 0 to 4 with steady 60, 61, 62, 63 and ref 60 give
// {0, 4}.
std::pair<double, double> FitLine(std::span<const float> pitch, std::span<const double> steady, int64_t start,
                                  int64_t end, double ref) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  const double span = static_cast<double>(std::max<int64_t>(1, end - start));
  // The loop is clamped to the recording, but x still counts from the given start, so a note
  // beginning before frame 0 keeps its slope.
  for (int64_t i = std::max<int64_t>(0, start); i < end && i < static_cast<int64_t>(pitch.size()); ++i) {
    if (pitch[static_cast<size_t>(i)] <= 0) continue;
    const double x = static_cast<double>(i - start) / span, y = steady[static_cast<size_t>(i)] - ref;
    n += 1;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  if (n == 0) return {0, 0};
  if (n == 1) return {sy, sy};
  const double den = n * sxx - sx * sx;
  // Without spread in x there is no slope, so the line is flat at the mean.
  if (std::fabs(den) < 1e-12) return {sy / n, sy / n};
  const double slope = (n * sxy - sx * sy) / den;
  const double icpt = (sy - sx * slope) / n;
  return {icpt, icpt + slope};
}

// Splits the contour around ref so that slow + fast gives it back on voiced frames. Unvoiced
// frames and those outside the recording are 0 in both.
std::pair<std::vector<double>, std::vector<double>> SlowFast(std::span<const float> pitch,
                                                             std::span<const double> steady, int64_t start,
                                                             int64_t end, double ref) {
  const int64_t len = std::max<int64_t>(0, end - start);
  std::vector<double> y(static_cast<size_t>(len), 0.0);
  std::vector<char> mask(static_cast<size_t>(len), 0);
  for (int64_t k = 0; k < len; ++k) {
    const int64_t i = start + k;
    if (i >= 0 && i < static_cast<int64_t>(pitch.size()) && pitch[static_cast<size_t>(i)] > 0) {
      mask[static_cast<size_t>(k)] = 1;
      y[static_cast<size_t>(k)] = steady[static_cast<size_t>(i)] - ref;
    }
  }
  // A masked moving mean over ±20 frames, with prefix sums.
  auto pass = [&](const std::vector<double>& in) {
    // Entry k holds the total of the first k frames, so a window costs one subtraction. At k = 5
    // it is cut to frames 0 to 25. The divisor is at least 1 because frame k is voiced.
    std::vector<double> sum(static_cast<size_t>(len + 1), 0.0), cnt(static_cast<size_t>(len + 1), 0.0);
    for (int64_t k = 0; k < len; ++k) {
      sum[static_cast<size_t>(k + 1)] = sum[static_cast<size_t>(k)] + (mask[static_cast<size_t>(k)] ? in[static_cast<size_t>(k)] : 0);
      cnt[static_cast<size_t>(k + 1)] = cnt[static_cast<size_t>(k)] + mask[static_cast<size_t>(k)];
    }
    std::vector<double> out(static_cast<size_t>(len), 0.0);
    for (int64_t k = 0; k < len; ++k) {
      if (!mask[static_cast<size_t>(k)]) continue;
      const auto lo = static_cast<size_t>(std::max<int64_t>(0, k - 20)), hi = static_cast<size_t>(std::min(len, k + 21));
      out[static_cast<size_t>(k)] = (sum[hi] - sum[lo]) / (cnt[hi] - cnt[lo]);
    }
    return out;
  };
  std::vector<double> slow = pass(pass(y));
  std::vector<double> fast(static_cast<size_t>(len), 0.0);
  for (int64_t k = 0; k < len; ++k)
    if (mask[static_cast<size_t>(k)]) fast[static_cast<size_t>(k)] = y[static_cast<size_t>(k)] - slow[static_cast<size_t>(k)];
  return {std::move(slow), std::move(fast)};
}

// Eases from one bend point to the next along a half cosine, with 0 at the note's start and end.
// With a point of 2 at 1 s in a note starting at 0, the value at 0.5 s is 1. Points must be in
// time order, as the two searches take the last one up to t and the first one after it.
double BendAt(const TuneNote& n, double t) {
  if (n.Bends.empty() || t < n.Start || t > n.End) return 0;
  double tp = n.Start, dp = 0, tn = n.End, dn = 0;
  for (const auto& b : n.Bends)
    if (b.T <= t) {
      tp = b.T;
      dp = b.D;
    }
  for (const auto& b : n.Bends)
    if (b.T > t) {
      tn = b.T;
      dn = b.D;
      break;
    }
  // Reached at the very end when a point lies there or the note has no length; dn is then the
  // end's 0, and the division below is avoided.
  if (tp >= tn) return dn;
  return dp + (dn - dp) * (0.5 - 0.5 * std::cos(M_PI * (t - tp) / (tn - tp)));
}

namespace {

// Mean over ±4 frames, clamped at the ends: edits fade over about 40 ms.
std::vector<double> smooth(const std::vector<double>& v) {
  const int64_t n = static_cast<int64_t>(v.size());
  std::vector<double> out(v.size());
  for (int64_t i = 0; i < n; ++i) {
    double sum = 0;
    const int64_t lo = std::max<int64_t>(0, i - 4), hi = std::min(n - 1, i + 4);
    for (int64_t j = lo; j <= hi; ++j) sum += v[static_cast<size_t>(j)];
    out[static_cast<size_t>(i)] = sum / static_cast<double>(hi - lo + 1);
  }
  return out;
}

}  // namespace

PitchCurves PitchDelta(std::span<const double> steady, std::span<const TuneNote> notes, const Analysis& a) {
  const int64_t N = static_cast<int64_t>(a.MIDI.size());
  const auto sz = static_cast<size_t>(N);
  std::vector<double> shift(sz, 0.0), line(sz, 0.0), mod(sz, 0.0), resid(sz, 0.0), drift(sz, 0.0), slow(sz, 0.0),
      bend(sz, 0.0);
  auto voiced = [&](int64_t i) { return a.MIDI[static_cast<size_t>(i)] > 0; };
  for (const auto& n : notes) {
    const auto sh = project::Shape(n);
    const double A = sh.LineFactor, B = sh.ModFactor;
    // Unedited notes leave their frames at 0, the neutral value in every array.
    if (n.Shift == 0 && n.Drift == 0 && !sh.Line && A == 1 && B == 1 && n.Bends.empty()) continue;
    const int64_t i0 = std::max<int64_t>(0, std::llround(n.Start / a.Hop));
    const int64_t i1 = std::min<int64_t>(std::llround(n.End / a.Hop), N);
    auto [p0, p1] = FitLine(a.MIDI, steady, i0, i1, n.Pitch);
    std::vector<double> s;
    if (n.Drift != 0) s = SlowFast(a.MIDI, steady, i0, i1, n.Pitch).first;
    for (int64_t i = i0; i < i1; ++i) {
      const auto k = static_cast<size_t>(i);
      const double t = static_cast<double>(i) * a.Hop;
      // Set before the voicing check, so a bend runs on through unvoiced frames inside the note.
      bend[k] = BendAt(n, t);
      if (!voiced(i)) continue;
      const double D = n.End > n.Start ? (t - n.Start) / (n.End - n.Start) : 0;
      const double E = p0 + (p1 - p0) * D;
      // The wanted line is either given by its two ends or is the fitted one scaled by A. Where
      // the fit stands at 0.2, A = 0 flattens it and line becomes −0.2.
      const double F = sh.Line ? (*sh.Line)[0] + ((*sh.Line)[1] - (*sh.Line)[0]) * D : E * A;
      shift[k] = n.Shift;
      line[k] = F - E;
      // Kept as a change, so a factor of 1 adds nothing and 0 takes the whole residual away.
      mod[k] = B - 1;
      resid[k] = steady[k] - n.Pitch - E;
      drift[k] = n.Drift;
      if (n.Drift != 0) slow[k] = s[static_cast<size_t>(i - i0)];
    }
  }
  // Only the amounts of the edits are faded. resid and slow are the sung movement itself and must
  // stay exact to cancel it, and bend is already eased.
  shift = smooth(shift);
  line = smooth(line);
  mod = smooth(mod);
  drift = smooth(drift);
  PitchCurves c{std::vector<double>(sz, 0.0), std::vector<double>(sz, 0.0)};
  for (int64_t i = 0; i < N; ++i) {
    const auto k = static_cast<size_t>(i);
    double d = shift[k] + bend[k] + line[k];
    // With mod −1 a residual of 0.3 gives −0.3; with drift 0.5 a slow part of 0.4 gives −0.2.
    // Unvoiced frames have no measured movement to correct, but still get the faded shift.
    if (voiced(i)) d += resid[k] * mod[k] - slow[k] * drift[k];
    c.delta[k] = d;
    // Sums sizes and not signed values, so an edit shows even where offsets cancel: a shift of 1
    // with a bend of −1 has delta 0 but act 2.
    c.act[k] = std::fabs(shift[k]) + std::fabs(line[k]) + std::fabs(mod[k]) + drift[k] + std::fabs(bend[k]);
  }
  return c;
}

}  // namespace marbulon::tune
