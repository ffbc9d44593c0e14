/*
 * Evaluates bend curves and reduces wheel samples to bend points. BendAt and FitBend both go
 * through segmentAt and slope, so a fit is judged on the same cubic that later draws it. FitBend
 * reads the stream through WheelAt and works in sample numbers until its last step; stretching
 * time does not change the shape of the curve, so the result still holds in the caller's unit.
 * ScaleBend relies on TidyBend to merge points that rounding has put on one tick.
 */
#include "internal/project/bend.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "internal/base/num.h"

namespace marbulon::project {

namespace {

struct knot {
  double t = 0;
  double v = 0;
};

// Steffen's tangent: level at the ends, at peaks, dips and flat steps, and
// never steep enough to overshoot a neighbour.
double slope(const std::vector<knot>& k, size_t i) {
  if (i == 0 || i + 1 >= k.size()) return 0;
  double h0 = k[i].t - k[i - 1].t, h1 = k[i + 1].t - k[i].t;
  // Written as negations so that a NaN width also stops here, before the divisions.
  if (!(h0 > 0) || !(h1 > 0)) return 0;
  double s0 = (k[i].v - k[i - 1].v) / h0, s1 = (k[i + 1].v - k[i].v) / h1;
  if (s0 * s1 <= 0) return 0;
  // For knots (0, 0), (10, 5), (500, 5.5): s0 is 0.5, s1 about 0.00102 and p about 0.49. The
  // smallest of 0.5, 0.00102 and 0.245 is s1, so the tangent is about 0.00204.
  double p = (s0 * h1 + s1 * h0) / (h0 + h1);
  double sign = s0 > 0 ? 1 : -1;
  return 2 * sign * std::min({std::fabs(s0), std::fabs(s1), 0.5 * std::fabs(p)});
}

// The curve's value at x, given the segment i that holds it.
double segmentAt(const std::vector<knot>& k, size_t i, double x) {
  double h = k[i + 1].t - k[i].t;
  // A segment without width would divide by zero below, so it takes the later knot's value.
  if (h <= 0) return k[i + 1].v;
  double m0 = slope(k, i), m1 = slope(k, i + 1);
  double u = (x - k[i].t) / h;
  double u2 = u * u, u3 = u2 * u;
  // The cubic Hermite form: u = 0 gives the left value and u = 1 the right one. The tangents are
  // per unit of t, so h scales them to the segment.
  return (2 * u3 - 3 * u2 + 1) * k[i].v + (u3 - 2 * u2 + u) * h * m0 + (-2 * u3 + 3 * u2) * k[i + 1].v +
         (u3 - u2) * h * m1;
}

// Evaluates the curve at rising positions, walking the segments forward
// instead of searching from the first knot each time (same segment choice).
class Curve {
 public:
  // Only a reference is kept: the knots must outlive the curve, stay unchanged while it is used
  // and hold at least one entry.
  explicit Curve(const std::vector<knot>& k) : k_(k) {}
  double At(double x) {
    if (x <= k_.front().t) return k_.front().v;
    if (x >= k_.back().t) return k_.back().v;
    // A step backwards restarts the walk from the first segment.
    if (x < k_[i_].t) i_ = 0;
    while (i_ + 2 < k_.size() && k_[i_ + 1].t <= x) ++i_;
    return segmentAt(k_, i_, x);
  }

 private:
  const std::vector<knot>& k_;
  size_t i_ = 0;
};

}  // namespace

int64_t WheelRange(const Track& t) { return t.BendRange > 0 ? t.BendRange : 2; }

bool Equal(const Note& a, const Note& b) {
  if (a.Tick != b.Tick || a.Dur != b.Dur || a.Pitch != b.Pitch || a.Vel != b.Vel) return false;
  if (a.Bend.size() != b.Bend.size()) return false;
  for (size_t i = 0; i < a.Bend.size(); ++i)
    if (a.Bend[i].T != b.Bend[i].T || !(a.Bend[i].D == b.Bend[i].D)) return false;
  return true;
}

bool NotesEqual(std::span<const Note> a, std::span<const Note> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!Equal(a[i], b[i])) return false;
  return true;
}

double BendAt(std::span<const BendPoint> points, double x) {
  if (points.empty()) return 0;
  std::vector<knot> k;
  k.reserve(points.size() + 1);
  // Without a point at the note start the curve begins at 0 there; a first point at tick 0 sets
  // the start value itself.
  if (points.front().T > 0) k.push_back({0, 0});
  for (const BendPoint& p : points) k.push_back({static_cast<double>(p.T), p.D});
  if (x <= k.front().t) return k.front().v;
  if (x >= k.back().t) return k.back().v;
  size_t i = 0;
  while (i + 2 < k.size() && k[i + 1].t <= x) ++i;
  return segmentAt(k, i, x);
}

std::vector<BendPoint> TidyBend(std::span<const BendPoint> points) {
  if (points.empty()) return {};
  std::vector<BendPoint> sorted(points.begin(), points.end());
  // The sort must be stable: for equal t the merge below keeps the last one seen, which has to be
  // the later one in the input.
  std::stable_sort(sorted.begin(), sorted.end(), [](const BendPoint& a, const BendPoint& b) { return a.T < b.T; });
  std::vector<BendPoint> out;
  out.reserve(sorted.size());
  bool bent = false;
  for (BendPoint p : sorted) {
    // Clamping after the sort makes negative ticks meet at 0 in time order: (-3, 1) and (-5, 2)
    // become (0, 1).
    if (p.T < 0) p.T = 0;
    if (p.D > 48) p.D = 48;
    if (p.D < -48) p.D = -48;
    // Noted before the merge, so a bent point counts even if a later one replaces it: (5, 3), (5,
    // 0) gives (5, 0), not an empty list.
    if (std::fabs(p.D) > 0.0001) bent = true;
    if (!out.empty() && out.back().T == p.T)
      out.back().D = p.D;
    else
      out.push_back(p);
  }
  if (!bent) return {};
  // The points are in time order, so the latest ones are dropped.
  if (out.size() > 256) out.resize(256);
  return out;
}

std::vector<BendPoint> ScaleBend(std::span<const BendPoint> points, double factor) {
  if (points.empty()) return {};
  std::vector<BendPoint> scaled(points.begin(), points.end());
  for (BendPoint& p : scaled) p.T = base::RoundToInt64(static_cast<double>(p.T) * factor);
  return TidyBend(scaled);
}

double WheelAt(std::span<const WheelPoint> points, double time, double ramp) {
  // Finds the first sample after the time, so the one before it is in force, and of several
  // samples at one time the last counts. The points must be sorted by T.
  auto it = std::upper_bound(points.begin(), points.end(), time,
                             [](double t, const WheelPoint& p) { return t < p.T; });
  size_t n = static_cast<size_t>(it - points.begin());
  if (n == 0) return 0;
  const WheelPoint& a = points[n - 1];
  if (n >= points.size() || !(ramp > 0)) return a.V;
  const WheelPoint& b = points[n];
  double gap = b.T - a.T;
  // With samples (0, 0) and (10, 1), time 5 gives 0.5 for a ramp of 10 or more and holds 0 for a
  // ramp of 5.
  if (ramp >= gap && gap > 0) return a.V + (b.V - a.V) * (time - a.T) / gap;
  return a.V;
}

std::vector<FitPoint> FitBend(std::span<const WheelPoint> points, double start, double end, double step,
                              double ramp, double tolerance) {
  if (!(start < end) || !(step > 0)) return {};
  // The end itself is not sampled: 0 to 960 by 10 gives 95, so samples 0 to 95 with the last at
  // 950.
  double count = std::ceil((end - start) / step) - 1;
  int64_t n;
  if (!(count <= 20000)) {  // also catches an infinite span
    n = 20000;
    step = (end - start) / 20001;
  } else {
    n = count < 0 ? 0 : static_cast<int64_t>(count);
  }
  std::vector<double> s(static_cast<size_t>(n) + 1);
  bool any = false;
  for (int64_t i = 0; i <= n; ++i) {
    s[i] = WheelAt(points, start + static_cast<double>(i) * step, ramp);
    if (std::fabs(s[i]) > tolerance) any = true;
  }
  if (!any) return {};

  // Samples after the start of the final flat run add nothing.
  int64_t last = n;
  while (last > 0 && std::fabs(s[last] - s[last - 1]) < 1e-9) --last;

  // Starts from both ends and the turning points. The set keeps indexes unique and rising, as the
  // knots need.
  std::set<int64_t> set = {0, last};
  for (int64_t i = 1; i < last; ++i)
    if ((s[i + 1] - s[i]) * (s[i] - s[i - 1]) < 0) set.insert(i);

  std::vector<knot> k;
  // Each round draws the curve through the chosen samples and adds the one it misses most, until
  // none is off by more than the tolerance. More than 256 turning points skip the loop and are all
  // kept.
  while (set.size() < 256) {
    k.clear();
    for (int64_t i : set) k.push_back({static_cast<double>(i), s[i]});
    Curve curve(k);
    int64_t worst = -1;
    double worstErr = tolerance;
    for (int64_t i = 0; i <= last; ++i) {
      double err = std::fabs(curve.At(static_cast<double>(i)) - s[i]);
      if (err > worstErr) {
        worstErr = err;
        worst = i;
      }
    }
    // A sample that is already a knot cannot improve the fit, so the loop ends instead of
    // repeating itself.
    if (worst < 0 || !set.insert(worst).second) break;
  }

  std::vector<FitPoint> out;
  out.reserve(set.size());
  for (int64_t i : set) {
    // BendAt supplies the zero at the start by itself.
    if (i == 0 && std::fabs(s[0]) < 1e-9) continue;
    out.push_back({static_cast<double>(i) * step, s[i]});
  }
  return out;
}

}  // namespace marbulon::project
