/*
 * Evaluates a bend curve at a moment and turns it into pitch ratios for one audio block. bend_at
 * finds the segment around x and blends its ends with a cubic whose tangents come from slope().
 * bend_ramp samples that curve, adds the live wheel and passes its end ratio on through `ratio`,
 * so a voice's blocks must be computed in order.
 */
#include "engine/src/bend/bend.h"

#include <cmath>

namespace marbulon::engine {
namespace {

// Point i of the list with an implicit (0, 0) in front when `lead`.
struct Pts {
  const BendPoint* p;
  size_t n;
  bool lead;
  size_t size() const { return n + (lead ? 1 : 0); }
  double t(size_t i) const { return lead ? (i == 0 ? 0.0 : double(p[i - 1].t)) : double(p[i].t); }
  double d(size_t i) const { return lead ? (i == 0 ? 0.0 : double(p[i - 1].d)) : double(p[i].d); }
};

// Zero at the ends, at a turn and beside points that share a time. Elsewhere the weighted mean of
// both secants is capped at twice the flatter one, which prevents overshoot: evenly spaced secants
// 1 and 5 average 3, capped to 2.
double slope(const Pts& q, size_t i) {
  size_t m = q.size();
  if (i == 0 || i + 1 >= m) return 0;
  double hl = q.t(i) - q.t(i - 1), hr = q.t(i + 1) - q.t(i);
  if (!(hl > 0) || !(hr > 0)) return 0;
  double sl = (q.d(i) - q.d(i - 1)) / hl, sr = (q.d(i + 1) - q.d(i)) / hr;
  if (sl * sr <= 0) return 0;
  double p = (sl * hr + sr * hl) / (hl + hr);
  double lim = 2 * std::fmin(std::fabs(sl), std::fabs(sr));
  double m_ = std::fmin(std::fabs(p), lim);
  return sl < 0 ? -m_ : m_;
}

double ratio_of(double st) { return st == 0 ? 1.0 : std::pow(2.0, st / 12.0); }

}  // namespace

RatioRamp bend_ramp(const BendPoint* pts, size_t n_pts, double& ratio, int64_t counter, uint32_t n, double rate,
                    double st_live) {
  RatioRamp r;
  if (n_pts == 0 && st_live == 0 && (ratio == 0 || ratio == 1)) return r;
  r.r1 = ratio_of(bend_at(pts, n_pts, double(counter + int64_t(n)) / rate) + st_live);
  // A carried ratio wins over the curve, so a wheel jump glides across this block instead of
  // stepping at its start.
  r.r0 = ratio != 0 ? ratio : ratio_of(bend_at(pts, n_pts, double(counter) / rate) + st_live);
  ratio = r.r1;
  return r;
}

double bend_at(const BendPoint* pts, size_t n, double x) {
  if (n == 0) return 0;
  Pts q{pts, n, pts[0].t > 0};
  size_t m = q.size();
  if (q.lead && x <= 0) return 0;
  if (x >= q.t(m - 1)) return q.d(m - 1);
  if (x < q.t(0)) return q.d(0);
  // Last point at or before x.
  size_t lo = 0, hi = m - 1;
  // Keeps q.t(lo) <= x < q.t(hi), so among points at one time the last starts the segment.
  while (hi - lo > 1) {
    size_t mid = lo + (hi - lo) / 2;
    if (q.t(mid) <= x) lo = mid;
    else hi = mid;
  }
  size_t k = lo;
  double h = q.t(k + 1) - q.t(k);
  if (!(h > 0)) return q.d(k + 1);
  double u = (x - q.t(k)) / h, u2 = u * u, u3 = u2 * u;
  double mk = slope(q, k), mk1 = slope(q, k + 1);
  return q.d(k) * (2 * u3 - 3 * u2 + 1) + q.d(k + 1) * (3 * u2 - 2 * u3) + mk * h * (u3 - 2 * u2 + u) +
         mk1 * h * (u3 - u2);
}

}  // namespace marbulon::engine
