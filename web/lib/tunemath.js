// The arithmetic of vocal tuning: from a take's pitch analysis and its tune
// (notes and sounds with their edits) the pitch change of every analysis
// frame and the time map of moved edges. The server's renderer applies a
// tune with the same steps in the same order, so what the vocal editor draws
// is what plays; a shared fixture holds the two to each other. Pure: results
// depend on the arguments alone, and nothing but the scratch arrays kept
// between calls is written outside them.

export const MIN_GAP = 0.008;

const voiced = (midi, i) => midi[i] > 0;

// A note's frames [f0, f1) of an analysis with n frames.
export function frames(note, hop, n) {
  return [Math.max(0, Math.round(note.start / hop)), Math.min(n, Math.round(note.end / hop))];
}

// The voiced contour without the detector's frame-to-frame jitter: a 5-frame
// median, then a 5-frame mean of those, over voiced frames only; unvoiced
// frames hold the last voiced value (the first one before any).
export function steadyContour(midi) {
  const n = midi.length;
  const med = new Float64Array(n), out = new Float64Array(n);
  const near = [];
  for (let i = 0; i < n; i++) {
    if (!voiced(midi, i)) continue;
    near.length = 0;
    for (let j = Math.max(0, i - 2); j <= Math.min(n - 1, i + 2); j++) if (voiced(midi, j)) near.push(midi[j]);
    near.sort((a, b) => a - b);
    med[i] = near[near.length >> 1];
  }
  for (let i = 0; i < n; i++) {
    if (!voiced(midi, i)) continue;
    let sum = 0, cnt = 0;
    for (let j = Math.max(0, i - 2); j <= Math.min(n - 1, i + 2); j++) {
      if (voiced(midi, j)) { sum += med[j]; cnt++; }
    }
    out[i] = sum / cnt;
  }
  let prev = 0;
  for (let i = 0; i < n; i++) if (out[i] > 0) { prev = out[i]; break; }
  for (let i = 0; i < n; i++) {
    if (out[i] > 0) prev = out[i];
    else out[i] = prev;
  }
  return out;
}

// What a note's edits ask of its trend line and vibrato; flatten is the older
// single control for both.
export function shape(note) {
  if (note.flatten && !note.line && !note.mod && !note.drift) {
    return { line: null, lineScale: 1 - note.flatten, width: 1 - note.flatten };
  }
  return { line: note.line || null, lineScale: 1, width: 1 + (note.mod || 0) };
}

// Least-squares line through the voiced steady pitch of [f0, f1) relative to
// centre, valued at the note's start and end.
export function fitLine(midi, steady, f0, f1, centre) {
  let n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  const span = Math.max(1, f1 - f0);
  for (let i = Math.max(0, f0); i < f1 && i < midi.length; i++) {
    if (!(midi[i] > 0)) continue;
    const x = (i - f0) / span, y = steady[i] - centre;
    n += 1; sx += x; sy += y; sxx += x * x; sxy += x * y;
  }
  if (n === 0) return [0, 0];
  if (n === 1) return [sy, sy];
  const den = n * sxx - sx * sx;
  if (Math.abs(den) < 1e-12) return [sy / n, sy / n];
  const slope = (n * sxy - sx * sy) / den;
  const icpt = (sy - sx * slope) / n;
  return [icpt, icpt + slope];
}

// A note's fitted line and its reach: the distance from that line that 90 %
// of its voiced frames stay within.
export function noteShape(analysis, steady, note) {
  const midi = analysis.midi;
  const [f0, f1] = frames(note, analysis.hop, midi.length);
  const line = fitLine(midi, steady, f0, f1, note.pitch);
  const span = Math.max(1, f1 - f0);
  const dist = [];
  for (let i = f0; i < f1; i++) {
    if (!voiced(midi, i)) continue;
    const x = (i - f0) / span;
    dist.push(Math.abs(steady[i] - note.pitch - (line[0] + (line[1] - line[0]) * x)));
  }
  if (!dist.length) return { line, reach: 0 };
  dist.sort((a, b) => a - b);
  return { line, reach: dist[Math.min(dist.length - 1, Math.floor(dist.length * 0.9))] };
}

// The slow wandering of a note's pitch (a masked mean over ±sf frames, taken
// twice) and the rest; both indexed from f0, 0 on unvoiced frames.
export function slowFast(midi, steady, f0, f1, centre, sf = 20) {
  const len = Math.max(0, f1 - f0);
  const y = new Float64Array(len), mask = new Uint8Array(len);
  for (let k = 0; k < len; k++) {
    const i = f0 + k;
    if (i >= 0 && i < midi.length && midi[i] > 0) { mask[k] = 1; y[k] = steady[i] - centre; }
  }
  const pass = (v) => {
    const sum = new Float64Array(len + 1), cnt = new Float64Array(len + 1);
    for (let k = 0; k < len; k++) {
      sum[k + 1] = sum[k] + (mask[k] ? v[k] : 0);
      cnt[k + 1] = cnt[k] + mask[k];
    }
    const out = new Float64Array(len);
    for (let k = 0; k < len; k++) {
      if (!mask[k]) continue;
      const lo = Math.max(0, k - sf), hi = Math.min(len, k + sf + 1);
      out[k] = (sum[hi] - sum[lo]) / (cnt[hi] - cnt[lo]);
    }
    return out;
  };
  const slow = pass(pass(y));
  const fast = new Float64Array(len);
  for (let k = 0; k < len; k++) if (mask[k]) fast[k] = y[k] - slow[k];
  return { slow, fast };
}

// A vocal bend at t (seconds): half-cosine steps between the note's points,
// starting and ending at 0 on the note's edges; 0 outside the note.
export function bendAt(note, t) {
  const bends = note.bends;
  if (!bends || !bends.length || t < note.start || t > note.end) return 0;
  let tp = note.start, dp = 0, tn = note.end, dn = 0;
  for (const b of bends) if (b.t <= t) { tp = b.t; dp = b.d; }
  for (const b of bends) if (b.t > t) { tn = b.t; dn = b.d; break; }
  if (tp >= tn) return dn;
  return dp + (dn - dp) * (0.5 - 0.5 * Math.cos(Math.PI * (t - tp) / (tn - tp)));
}

// The pitch change per frame in semitones. Without bends it gives the curve
// under them, which hand-drawn bends are measured against.
export function pitchDelta(analysis, steady, notes, bends = true) {
  const out = new Float64Array(analysis.midi.length);
  deltaInto(out, true, analysis, steady, notes, 0, out.length, bends);
  return out;
}

// pitchDelta's values for frames [lo, hi) only, written into out: a drag
// that changes one note works out again only the frames that note reaches
// (its own and the ±4 of the smoothing), with the same arithmetic in the
// same order as the whole take's.
export function pitchDeltaInto(out, analysis, steady, notes, lo, hi, bends = true) {
  deltaInto(out, false, analysis, steady, notes, lo, hi, bends);
}

// A whole take's recompute runs this over hundreds of notes, so it
// allocates no typed arrays per call (in Chromium each one costs
// microseconds): it works in planes kept between calls. They are all 0
// at rest; the frame ranges a call writes are noted before it writes them
// and cleared at the start of the next call, so nothing an earlier call left
// (even one that threw) reaches the results.
const SHIFT = 0, LINE = 1, WIDTH = 2, DRIFT = 3, BEND = 4, RESID = 5, SLOW = 6;
const SSHIFT = 7, SLINE = 8, SWIDTH = 9, SDRIFT = 10, PLANES = 11;
let planes = new Float64Array(0), cap = 0;
// Frame ranges written: of the notes' planes, and of the smoothed ones.
const dirtyNotes = [], dirtySmooth = [];
// The slow part's scratch for one note: masked values, prefix sums, passes.
let work = new Float64Array(0), mask = new Uint8Array(0);

function deltaInto(out, fresh, analysis, steady, notes, lo, hi, bends) {
  const midi = analysis.midi, hop = analysis.hop, N = midi.length;
  lo = Math.max(0, lo); hi = Math.min(N, hi);
  if (hi <= lo) return;
  const sf = analysis.slowFrames ?? 20;
  const a = Math.max(0, lo - 4), b = Math.min(N, hi + 4), len = b - a;
  if (cap < len) {
    cap = len;
    planes = new Float64Array(PLANES * cap);
    dirtyNotes.length = dirtySmooth.length = 0;
  }
  const P = planes, C = cap;
  clear(P, C, dirtyNotes, SHIFT, SLOW);
  clear(P, C, dirtySmooth, SSHIFT, SDRIFT);
  // Frames [a, b) each edited note covers (all), and those where it leaves
  // something other than 0 in each smoothed plane; a frame more than 4 from
  // every such span smooths to exactly 0.
  const all = [], sp = [[], [], [], []];
  for (let q = 0; q < notes.length; q++) noteInto(P, C, a, b, notes[q], midi, steady, hop, sf, bends, all, sp);
  // Mean over ±4 frames, fewer at the ends of the take: edits fade in and
  // out over ~40 ms. Every smoothed span lies within these.
  const at = covered(all, lo, hi);
  for (let q = 0; q < at.length; q += 2) dirtySmooth.push(at[q] - a, at[q + 1] - a);
  for (let p = 0; p < 4; p++) {
    const ps = covered(sp[p], lo, hi);
    for (let q = 0; q < ps.length; q += 2) smooth(P, p * C, (SSHIFT + p) * C, a, N, ps[q], ps[q + 1]);
  }
  combine(out, fresh, P, C, a, midi, at, lo, hi);
}

function clear(P, C, ranges, p0, p1) {
  for (let q = 0; q < ranges.length; q += 2) {
    for (let p = p0; p <= p1; p++) P.fill(0, p * C + ranges[q], p * C + ranges[q + 1]);
  }
  ranges.length = 0;
}

// One note's part of the planes over its frames within [a, b), when it has
// any edit.
function noteInto(P, C, a, b, n, midi, steady, hop, sf, bends, all, sp) {
  const N = midi.length;
  const start = n.start, end = n.end;
  const i0 = Math.max(0, Math.round(start / hop)), i1 = Math.min(N, Math.round(end / hop));
  if (i1 <= a || i0 >= b) return;
  const form = shape(n);
  const line = form.line, lineScale = form.lineScale, width = form.width;
  const nb = n.bends;
  const hasBends = bends && nb && nb.length > 0;
  const nShift = n.shift || 0, nDrift = n.drift || 0;
  if (nShift === 0 && nDrift === 0 && !line && lineScale === 1 && width === 1 && !hasBends) return;
  const j0 = Math.max(i0, a), j1 = Math.min(i1, b);
  if (!(j1 > j0)) return;
  const pitch = n.pitch;
  const fit = fitLine(midi, steady, i0, i1, pitch), p0 = fit[0], p1 = fit[1];
  const L0 = line ? line[0] : 0, L1 = line ? line[1] : 0;
  // Slow part of the whole note (its window may reach past [a, b)), at
  // work[slowAt + f - i0].
  const slowAt = nDrift !== 0 ? slowPart(midi, steady, i0, i1, pitch, sf) : -1;
  const Wk = work;
  all.push(j0, j1);
  dirtyNotes.push(j0 - a, j1 - a);
  if (nShift !== 0) sp[0].push(j0, j1);
  if (line || lineScale !== 1 || !Number.isFinite(p0) || !Number.isFinite(p1)) sp[1].push(j0, j1);
  if (width !== 1) sp[2].push(j0, j1);
  if (nDrift !== 0) sp[3].push(j0, j1);
  if (hasBends) bendInto(P, BEND * C - a, n, nb, j0, j1, hop);
  const span = end - start;
  const W = width - 1;
  // Where frame i of each plane is: P[plane + i].
  const sh = SHIFT * C - a, ln = LINE * C - a, wd = WIDTH * C - a, dr = DRIFT * C - a, rs = RESID * C - a;
  const sl = SLOW * C - a, ws = slowAt - i0;
  for (let i = j0; i < j1; i++) {
    if (!(midi[i] > 0)) continue;
    const t = i * hop;
    const x = end > start ? (t - start) / span : 0;
    const fitted = p0 + (p1 - p0) * x;
    const want = line ? L0 + (L1 - L0) * x : fitted * lineScale;
    P[sh + i] = nShift;
    P[ln + i] = want - fitted;
    P[wd + i] = W;
    P[dr + i] = nDrift;
    P[rs + i] = steady[i] - pitch - fitted;
    if (slowAt >= 0) P[sl + i] = Wk[ws + i];
  }
}

// bendAt over frames [j0, j1) into P[at + frame]. Points in time order are
// walked once; any others go through bendAt.
function bendInto(P, at, n, nb, j0, j1, hop) {
  let walk = hop > 0;
  for (let j = 0; j < nb.length && walk; j++) {
    if (typeof nb[j].t !== 'number' || (j > 0 && !(nb[j].t >= nb[j - 1].t))) walk = false;
  }
  if (!walk) {
    for (let i = j0; i < j1; i++) P[at + i] = bendAt(n, i * hop);
    return;
  }
  const start = n.start, end = n.end, m = nb.length;
  let bp = 0;
  for (let i = j0; i < j1; i++) {
    const t = i * hop;
    if (t < start || t > end) { P[at + i] = 0; continue; }
    while (bp < m && nb[bp].t <= t) bp++;
    const tp = bp > 0 ? nb[bp - 1].t : start, dp = bp > 0 ? nb[bp - 1].d : 0;
    const tn = bp < m ? nb[bp].t : end, dn = bp < m ? nb[bp].d : 0;
    P[at + i] = tp >= tn ? dn : dp + (dn - dp) * (0.5 - 0.5 * Math.cos(Math.PI * (t - tp) / (tn - tp)));
  }
}

// delta = shift + bend + line offset, and on voiced frames + width change ×
// residual − drift × slow part, over the spans `at`; 0 elsewhere in [lo, hi).
function combine(out, fresh, P, C, a, midi, at, lo, hi) {
  const sh = SSHIFT * C - a, bd = BEND * C - a, ln = SLINE * C - a, rs = RESID * C - a, wd = SWIDTH * C - a;
  const sl = SLOW * C - a, dr = SDRIFT * C - a;
  let next = lo;
  for (let q = 0; q < at.length; q += 2) {
    const from = at[q], to = at[q + 1];
    if (!fresh) out.fill(0, next, from);
    for (let i = from; i < to; i++) {
      let d = P[sh + i] + P[bd + i] + P[ln + i];
      if (midi[i] > 0) d += P[rs + i] * P[wd + i] - P[sl + i] * P[dr + i];
      out[i] = d;
    }
    next = to;
  }
  if (!fresh) out.fill(0, next, hi);
}

// The ±4-frame mean of plane `src` into plane `dst` for frames [from, to)
// of a take of N frames, the planes holding frames from a on.
function smooth(P, src, dst, a, N, from, to) {
  for (let i = from; i < to; i++) {
    const k = i - a;
    if (i >= 4 && i + 4 < N) {
      const j = src + k;
      P[dst + k] = (0 + P[j - 4] + P[j - 3] + P[j - 2] + P[j - 1] + P[j] + P[j + 1] + P[j + 2] + P[j + 3] + P[j + 4]) / 9;
    } else {
      const l = Math.max(0, i - 4) - a, h = Math.min(N - 1, i + 4) - a;
      let s = 0;
      for (let j = l; j <= h; j++) s += P[src + j];
      P[dst + k] = s / (h - l + 1);
    }
  }
}

// slowFast's slow part of frames [f0, f1) in `work`; returns where it starts.
// The same sums in the same order, without its arrays.
function slowPart(midi, steady, f0, f1, centre, sf) {
  const len = Math.max(0, f1 - f0);
  if (work.length < 5 * len + 2) work = new Float64Array(2 * (5 * len + 2));
  if (mask.length < len) mask = new Uint8Array(2 * len);
  const W = work, M = mask;
  // y at 0, sums at len, counts at 2len + 1, first pass at 3len + 2, slow at 4len + 2.
  const Y = 0, S = len, K = 2 * len + 1, O = 3 * len + 2, R = 4 * len + 2;
  for (let k = 0; k < len; k++) {
    const i = f0 + k;
    if (i >= 0 && i < midi.length && midi[i] > 0) { M[k] = 1; W[Y + k] = steady[i] - centre; } else M[k] = 0;
  }
  meanPass(W, M, Y, O, S, K, len, sf);
  meanPass(W, M, O, R, S, K, len, sf);
  return R;
}

// One masked moving mean over ±sf frames by prefix sums; only masked frames
// are read or written.
function meanPass(W, M, src, dst, S, K, len, sf) {
  W[S] = 0; W[K] = 0;
  for (let k = 0; k < len; k++) {
    W[S + k + 1] = W[S + k] + (M[k] ? W[src + k] : 0);
    W[K + k + 1] = W[K + k] + M[k];
  }
  for (let k = 0; k < len; k++) {
    if (!M[k]) continue;
    const lo = Math.max(0, k - sf), hi = Math.min(len, k + sf + 1);
    W[dst + k] = (W[S + hi] - W[S + lo]) / (W[K + hi] - W[K + lo]);
  }
}

// Flat [from, to, ...] spans widened by the smoothing's reach, clipped to
// [lo, hi), sorted and merged.
function covered(spans, lo, hi) {
  let sorted = true;
  for (let q = 2; q < spans.length && sorted; q += 2) if (spans[q] < spans[q - 2]) sorted = false;
  if (!sorted) {
    const pairs = [];
    for (let q = 0; q < spans.length; q += 2) pairs.push([spans[q], spans[q + 1]]);
    pairs.sort((x, y) => x[0] - y[0]);
    spans = pairs.flat();
  }
  const out = [];
  for (let q = 0; q < spans.length; q += 2) {
    const from = Math.max(lo, spans[q] - 4), to = Math.min(hi, spans[q + 1] + 4);
    if (!(to > from)) continue;
    if (out.length && from <= out[out.length - 1]) out[out.length - 1] = Math.max(out[out.length - 1], to);
    else out.push(from, to);
  }
  return out;
}

function edges(notes, sounds) {
  const out = [];
  const add = (n) => {
    out.push({ at: n.start, to: n.start + (n.dStart || 0) });
    out.push({ at: n.end, to: n.end + (n.dEnd || 0) });
  };
  for (const n of notes || []) add(n);
  for (const s of sounds || []) add(s);
  return out.sort((a, b) => a.at - b.at);
}

// The edges as numbers, for the time map and the order check without an
// object per edge: at and to in eAt/eTo, and their order by at as edges()
// sorts them (stable). null when some edge is not a pair of numbers with a
// finite time; edges() then decides.
let eAt = new Float64Array(0), eTo = new Float64Array(0), eOrd = new Int32Array(0), eTmp = new Int32Array(0);

function edgeTable(notes, sounds) {
  if ((notes && !Array.isArray(notes)) || (sounds && !Array.isArray(sounds))) return null;
  const nn = notes ? notes.length : 0, ns = sounds ? sounds.length : 0, m = 2 * (nn + ns);
  if (eAt.length < m) {
    eAt = new Float64Array(2 * m); eTo = new Float64Array(2 * m);
    eOrd = new Int32Array(2 * m); eTmp = new Int32Array(2 * m);
  }
  const A = eAt, B = eTo;
  let w = 0;
  for (let q = 0; q < nn + ns; q++) {
    const n = q < nn ? notes[q] : sounds[q - nn];
    const s = n.start, e = n.end, ts = s + (n.dStart || 0), te = e + (n.dEnd || 0);
    if (!Number.isFinite(s) || !Number.isFinite(e) || typeof ts !== 'number' || typeof te !== 'number') return null;
    A[w] = s; B[w++] = ts;
    A[w] = e; B[w++] = te;
  }
  return orderByAt(m);
}

// A stable sort of the edges by at, merging the runs already in order: a
// tune's notes and its sounds each come sorted, so a drag step costs a merge
// rather than a sort. Returns m and `ord`, the array holding the order.
function orderByAt(m) {
  const A = eAt;
  let src = eOrd, dst = eTmp;
  const bounds = [0];
  for (let i = 0; i < m; i++) {
    src[i] = i;
    if (i > 0 && A[i] < A[i - 1]) bounds.push(i);
  }
  bounds.push(m);
  let b = bounds;
  while (b.length > 2) {
    const next = [0];
    for (let r = 0; r + 1 < b.length; r += 2) {
      const lo = b[r], mid = b[r + 1], hi = r + 2 < b.length ? b[r + 2] : mid;
      let i = lo, j = mid, k = lo;
      while (i < mid && j < hi) dst[k++] = A[src[j]] < A[src[i]] ? src[j++] : src[i++];
      while (i < mid) dst[k++] = src[i++];
      while (j < hi) dst[k++] = src[j++];
      next.push(hi);
    }
    b = next;
    const t = src; src = dst; dst = t;
  }
  return { m, ord: src };
}

// The time map of moved edges, from {0, 0} to {length, length}; an edge too
// close to the last kept one either takes its place (when it moves further)
// or is dropped.
export function anchors(notes, sounds, length) {
  const list = [{ at: 0, to: 0 }], last = { at: length, to: length };
  const tab = edgeTable(notes, sounds);
  if (tab) {
    const { m, ord } = tab, A = eAt, B = eTo;
    let pAt = 0, pTo = 0;
    for (let i = 0; i < m; i++) {
      const o = ord[i], at = A[o], to = B[o];
      if (at <= 0 || at >= length) continue;
      if (at - pAt < MIN_GAP) {
        if (Math.abs(to - at) > Math.abs(pTo - pAt) && list.length > 1) { list[list.length - 1] = { at, to }; pAt = at; pTo = to; }
        continue;
      }
      if (to - pTo < MIN_GAP || to > length - MIN_GAP) continue;
      list.push({ at, to });
      pAt = at; pTo = to;
    }
    list.push(last);
    return list;
  }
  for (const c of edges(notes, sounds)) {
    if (c.at <= 0 || c.at >= length) continue;
    const prev = list[list.length - 1];
    if (c.at - prev.at < MIN_GAP) {
      if (Math.abs(c.to - c.at) > Math.abs(prev.to - prev.at) && list.length > 1) list[list.length - 1] = c;
      continue;
    }
    if (c.to - prev.to < MIN_GAP || c.to > length - MIN_GAP) continue;
    list.push(c);
  }
  list.push(last);
  return list;
}

const unmoved = (a) => a.length === 2 && a[0].at === a[0].to && a[1].at === a[1].to;

// Both sides of the anchors rise strictly (by MIN_GAP at least), so either
// can be searched by halving.
function firstNotBelow(a, key, v) {
  let lo = 0, hi = a.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (a[mid][key] < v) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// Where recording time `at` plays.
export function played(a, at) {
  if (a.length < 2 || unmoved(a)) return at;
  const j = firstNotBelow(a, 'at', at);
  const i = Math.min(Math.max(j - 1, 0), a.length - 2);
  const A = a[i], B = a[i + 1];
  if (A.at >= B.at) return A.to;
  return A.to + (at - A.at) * (B.to - A.to) / (B.at - A.at);
}

// The recording time that plays at `to`.
export function recorded(a, to) {
  if (a.length < 2 || unmoved(a)) return to;
  const j = firstNotBelow(a, 'to', to);
  const i = Math.min(Math.max(j - 1, 0), a.length - 2);
  const A = a[i], B = a[i + 1];
  if (A.to >= B.to) return A.at;
  return A.at + (to - A.to) * (B.at - A.at) / (B.to - A.to);
}

// Whether timing edits keep every edge in order, as the server requires.
export function inOrder(notes, sounds) {
  const tab = edgeTable(notes, sounds);
  if (tab) {
    const { m, ord } = tab, A = eAt, B = eTo;
    for (let i = 0; i < m; i++) {
      const o = ord[i];
      if (B[o] < 0) return false;
      if (i > 0 && A[o] - A[ord[i - 1]] > 1e-9 && B[o] <= B[ord[i - 1]] + 0.004) return false;
    }
    return true;
  }
  const e = edges(notes, sounds);
  for (let i = 0; i < e.length; i++) {
    if (e[i].to < 0) return false;
    if (i > 0 && e[i].at - e[i - 1].at > 1e-9 && e[i].to <= e[i - 1].to + 0.004) return false;
  }
  return true;
}

// The peaks and valleys of a drawn curve over voiced frames of [f0, f1),
// alternating, with small wiggles (under 0.06 semitones) left out.
export function turningPoints(curve, midi, f0, f1) {
  const w = 4, out = [];
  let lastKind = 0;
  for (let i = f0 + w; i < f1 - w; i++) {
    if (!voiced(midi, i)) continue;
    let peak = true, valley = true;
    for (let j = i - w; j <= i + w; j++) {
      if (j === i || !voiced(midi, j)) continue;
      if (curve[j] > curve[i]) peak = false;
      if (curve[j] < curve[i]) valley = false;
    }
    if (peak === valley) continue;
    const kind = peak ? 1 : -1;
    if (out.length && kind === lastKind) {
      const last = out[out.length - 1];
      if (kind * (curve[i] - curve[last]) > 0) out[out.length - 1] = i;
      continue;
    }
    if (out.length && Math.abs(curve[i] - curve[out[out.length - 1]]) < 0.06) continue;
    out.push(i);
    lastKind = kind;
  }
  return out;
}
