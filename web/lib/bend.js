// A note's pitch bend: the smooth curve through its points, computed as the
// project model and the engine play it (monotone cubic, level at the ends
// and at every peak and valley), and the form in which bends are stored.
// Points are {t (ticks from the note's start), d (semitones)}.

export const MAX_POINTS = 256;
export const MAX_ST = 48;

// The curve's knots: a note starts unbent unless a point says otherwise.
export function knots(points) {
  if (!points || !points.length) return [];
  const out = points[0].t > 0 ? [{ t: 0, d: 0 }] : [];
  for (const p of points) out.push({ t: p.t, d: p.d });
  return out;
}

// Steffen's slope at knot i: 0 at the ends, at extremes and beside an
// interval of no length, so the curve never overshoots.
function slope(k, i) {
  if (i <= 0 || i >= k.length - 1) return 0;
  const h0 = k[i].t - k[i - 1].t;
  const h1 = k[i + 1].t - k[i].t;
  if (!(h0 > 0) || !(h1 > 0)) return 0;
  const s0 = (k[i].d - k[i - 1].d) / h0;
  const s1 = (k[i + 1].d - k[i].d) / h1;
  if (s0 * s1 <= 0) return 0;
  const p = (s0 * h1 + s1 * h0) / (h0 + h1);
  const m = Math.min(Math.abs(s0), Math.abs(s1), 0.5 * Math.abs(p));
  return s0 > 0 ? 2 * m : -2 * m;
}

// Semitones at t ticks into the note; 0 without points.
export function bendAt(points, t) {
  if (!points || !points.length) return 0;
  const k = knots(points);
  const last = k.length - 1;
  if (t <= k[0].t) return k[0].d;
  if (t >= k[last].t) return k[last].d;
  // The last knot at or before t starts the segment.
  let lo = 0;
  let hi = last;
  while (hi - lo > 1) {
    const mid = (lo + hi) >> 1;
    if (k[mid].t <= t) lo = mid;
    else hi = mid;
  }
  const a = k[lo];
  const b = k[lo + 1];
  const h = b.t - a.t;
  if (!(h > 0)) return b.d;
  const u = (t - a.t) / h;
  const u2 = u * u;
  const u3 = u2 * u;
  const m0 = slope(k, lo) * h;
  const m1 = slope(k, lo + 1) * h;
  return (2 * u3 - 3 * u2 + 1) * a.d + (u3 - 2 * u2 + u) * m0 + (-2 * u3 + 3 * u2) * b.d + (u3 - u2) * m1;
}

// The stored form: sorted, whole non-negative ticks, ±48 semitones to the
// thousandth, one point per tick (the later wins), at most 256 points, and
// nothing at all for a bend that stays at zero.
export function tidy(points) {
  if (!points || !points.length) return [];
  const sorted = points
    .map((p, i) => ({ t: Math.max(0, Math.round(p.t)), d: Math.round(Math.max(-MAX_ST, Math.min(MAX_ST, p.d)) * 1000) / 1000, i }))
    .filter((p) => Number.isFinite(p.t) && Number.isFinite(p.d))
    .sort((a, b) => a.t - b.t || a.i - b.i);
  const out = [];
  for (const p of sorted) {
    if (out.length && out[out.length - 1].t === p.t) out[out.length - 1] = { t: p.t, d: p.d };
    else out.push({ t: p.t, d: p.d });
  }
  if (out.every((p) => Math.abs(p.d) < 0.0001)) return [];
  return out.slice(0, MAX_POINTS);
}
