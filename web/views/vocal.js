// The vocal editor: the Notes mode of an audio track in the track view. A
// take's analysed notes are blobs on the piano-roll grid with the pitch
// curve as it will play; the user retunes, moves and stretches them,
// reshapes their trend line and vibrato, redraws the curve, splits notes and
// mutes or moves breaths. Every change is the clip's tune saved with one
// SetTune; the server renders it with the same maths (lib/tunemath).
// The track view owns the canvas, geometry, analyses and the selection of
// tuned notes (`tsel`); this draws into them and reports through its actions.
import { clamp, el, noteName } from '../lib/util.js';
import * as T from '../lib/tunemath.js';

export const SOUND_H = 26;
const EDGE = 5;
const MIN_REACH_PX = 18;
const SNAP_PX = 5;
const FONT10 = '10px system-ui, sans-serif';
const FONT11 = '11px system-ui, sans-serif';
const FIELDS = ['shift', 'flatten', 'drift', 'mod', 'line', 'bends', 'gain', 'mute', 'dStart', 'dEnd'];
const LIMITS = { gentle: 0.6, natural: 0.4, tight: 0.12 };

// ------------------------------------------------------------ pure parts

const rnd = (x, k) => Math.round(x * k) / k;

export function edited(n) {
  return !!(n.shift || n.flatten || n.drift || n.mod || n.line || (n.bends && n.bends.length) || n.gain || n.mute || n.dStart || n.dEnd);
}

// Fields that round to nothing are left out: they would change nothing.
const put = (out, key, v) => {
  if (v) out[key] = v;
};

const timing = (out, n) => {
  if (n.gain) put(out, 'gain', rnd(n.gain, 10));
  if (n.mute) out.mute = true;
  if (n.dStart) put(out, 'dStart', rnd(n.dStart, 1e4));
  if (n.dEnd) put(out, 'dEnd', rnd(n.dEnd, 1e4));
  return out;
};

// A note as it is saved: where and what it is, plus only the edits it has.
export function storedNote(n) {
  const out = { start: n.start, end: n.end, pitch: n.pitch };
  if (n.shift) put(out, 'shift', rnd(n.shift, 1000));
  if (n.flatten) out.flatten = n.flatten;
  if (n.drift) out.drift = n.drift;
  if (n.line) out.line = n.line.map((v) => rnd(clamp(v, -12, 12), 1000));
  if (n.mod) put(out, 'mod', rnd(clamp(n.mod, -1, 2), 1000));
  if (n.bends && n.bends.length) out.bends = n.bends.map((b) => ({ t: rnd(b.t, 1000), d: rnd(clamp(b.d, -12, 12), 1000) }));
  return timing(out, n);
}

export function storedSound(s) {
  return timing({ start: s.start, end: s.end, pitch: 0 }, s);
}

// What SetTune carries for a clip: every note and sound when any is edited
// (or when asked, as after a split), else empty lists: back to as sung.
export function tunePayload(notes, sounds, force = false) {
  if (!force && !notes.some(edited) && !sounds.some(edited)) return { notes: [], sounds: [] };
  return { notes: notes.map(storedNote), sounds: sounds.map(storedSound) };
}

export function cleared(n) {
  const out = { ...n };
  for (const f of FIELDS) delete out[f];
  return out;
}

// The shift that puts a note on the nearest semitone of the scale (or on
// the nearest semitone without one); the lower on a tie.
export function keyShift(note, scale) {
  const cur = note.pitch + (note.shift || 0);
  let best = Math.round(cur);
  if (scale) {
    let bestD = Infinity;
    for (let p = Math.round(cur) - 6; p <= Math.round(cur) + 6; p++) {
      if (!(scale.mask & (1 << ((((p - scale.tonic) % 12) + 12) % 12)))) continue;
      const d = Math.abs(p - cur);
      if (d < bestD) { bestD = d; best = p; }
    }
  }
  return rnd(best - note.pitch, 1000);
}

// A suggested fix of one note: on the key, no drift, and for long notes a
// levelled line and, past the level's reach limit, a narrower vibrato.
export function suggested(note, fit, level, scale) {
  const out = { ...note, shift: keyShift(note, scale) };
  delete out.flatten; delete out.drift;
  if (note.end - note.start < 0.15) return out;
  out.line = level === 'gentle' ? [fit.line[0] / 2, fit.line[1] / 2] : [0, 0];
  const limit = LIMITS[level];
  const k = fit.reach > 0 ? limit / fit.reach - 1 : 0;
  if (fit.reach > limit && k < -0.001) out.mod = Math.round(k * 1000) / 1000;
  else delete out.mod;
  return out;
}

const median = (v) => {
  const s = v.slice().sort((a, b) => a - b);
  return s[s.length >> 1];
};

// Two halves of a note cut at recording time t, or null closer than 40 ms
// to an edge. `moved` is how far the cut plays from where it was sung.
export function splitNote(note, t, midi, hop, moved) {
  if (t - note.start < 0.04 || note.end - t < 0.04) return null;
  const pitchOf = (a, b) => {
    const v = [];
    for (let f = Math.max(0, Math.round(a / hop)); f < Math.min(midi.length, Math.round(b / hop)); f++) if (midi[f] > 0) v.push(midi[f]);
    return v.length ? rnd(median(v), 100) : note.pitch;
  };
  const left = { ...note, end: t, pitch: pitchOf(note.start, t) };
  const right = { ...note, start: t, pitch: pitchOf(t, note.end) };
  const bends = note.bends || [];
  if (bends.length) {
    left.bends = bends.filter((b) => b.t < t);
    right.bends = bends.filter((b) => b.t > t);
    if (!left.bends.length) delete left.bends;
    if (!right.bends.length) delete right.bends;
  }
  delete left.dEnd; delete right.dStart;
  if (Math.abs(moved) > 1e-9) { left.dEnd = moved; right.dStart = moved; }
  return [left, right];
}

const shortest = (list) => list.every((n) => n.end + (n.dEnd || 0) - (n.start + (n.dStart || 0)) >= 0.02);

// A time drag of the picked edges by dt seconds; while the result would
// leave a note or sound under 20 ms or out of order, dt shrinks by 0.6 (up
// to 14 times). `picks` per clip: {notes: Map(i → 'start'|'end'|'both'),
// sounds: likewise}; `from` per clip: the copies taken at the press. Null
// when no try is valid.
export function timeMove(from, picks, dt) {
  let d = dt;
  for (let k = 0; k <= 14; k++, d *= 0.6) {
    const out = new Map();
    let ok = true;
    for (const [id, base] of from) {
      const p = picks.get(id);
      if (!p) continue;
      const move = (list, pick) => list.map((n, i) => {
        const how = pick.get(i);
        if (!how) return n;
        const m = { ...n };
        if (how !== 'end') m.dStart = (n.dStart || 0) + d;
        if (how !== 'start') m.dEnd = (n.dEnd || 0) + d;
        return m;
      });
      const notes = move(base.notes, p.notes), sounds = move(base.sounds, p.sounds);
      if (!shortest(notes) || !shortest(sounds) || !T.inOrder(notes, sounds)) { ok = false; break; }
      out.set(id, { notes, sounds });
    }
    if (ok) return out;
  }
  return null;
}

// The width a grip at `dist` pixels from the trend line asks for, in units
// of the note's vibrato: snapped to a straight line near 0 and to as sung
// near 1 (unless Alt).
export function widthAt(dist, unit, alt) {
  if (dist < SNAP_PX) return 0;
  if (!alt && Math.abs(dist - unit) < SNAP_PX) return 1;
  return clamp(dist / unit, 0, 3);
}

export function st(v) {
  const sign = v > 0.005 ? '+' : v < -0.005 ? '−' : '';
  return sign + Math.abs(v).toFixed(2) + ' st';
}

const ms = (s) => {
  const v = Math.round(s * 1000);
  return (v > 0 ? '+' : v < 0 ? '−' : '') + Math.abs(v) + ' ms';
};

// The words above a selected or dragged note.
export function noteLabel(n, fit) {
  const sh = n.shift || 0;
  const parts = [noteName(Math.round(n.pitch + sh)) + (sh ? ' ' + st(sh) : '')];
  if (n.line || n.flatten) {
    const want = n.line || [fit.line[0] * (1 - n.flatten), fit.line[1] * (1 - n.flatten)];
    parts.push('drift ' + st(want[1] - want[0]) + ' (sung ' + st(fit.line[1] - fit.line[0]) + ')');
  }
  if (n.mod || n.flatten) parts.push('width ' + Math.round(T.shape(n).width * 100) + '%');
  if (n.mute) parts.push('muted');
  if (n.dStart || n.dEnd) parts.push('moved ' + ms(((n.dStart || 0) + (n.dEnd || 0)) / 2));
  return parts.join(' · ');
}

// The frame spans whose pitch change differs between two lists of the same
// notes (edited copies replace the notes they change), merged; null when
// the lists differ in length or too much changed to be worth it.
export function changedSpans(before, after, an, most = an.midi.length / 4) {
  if (before.length !== after.length) return null;
  const n = an.midi.length, spans = [];
  let total = 0;
  for (let i = 0; i < after.length; i++) {
    if (before[i] === after[i]) continue;
    const [a0, a1] = T.frames(before[i], an.hop, n), [b0, b1] = T.frames(after[i], an.hop, n);
    const lo = Math.min(a0, b0) - 4, hi = Math.max(a1, b1) + 4;
    spans.push([lo, hi]);
    total += hi - lo;
  }
  if (total > most) return null;
  spans.sort((x, y) => x[0] - y[0]);
  const out = [];
  for (const sp of spans) {
    const last = out[out.length - 1];
    if (last && sp[0] <= last[1]) last[1] = Math.max(last[1], sp[1]);
    else out.push(sp);
  }
  return out;
}

// Whether a model's notes and sounds have the same edges as these (the
// lists of the same length, edited copies in place of some notes).
function sameEdges(m, notes, sounds) {
  if (m.sounds !== sounds || m.notes.length !== notes.length) return false;
  for (let i = 0; i < notes.length; i++) {
    const a = m.notes[i], b = notes[i];
    if (a !== b && (a.start !== b.start || a.end !== b.end || (a.dStart || 0) !== (b.dStart || 0) || (a.dEnd || 0) !== (b.dEnd || 0))) return false;
  }
  return true;
}

// Spans [from, to] sorted and joined where they overlap.
function merged(spans) {
  const out = [];
  for (const sp of spans.slice().sort((a, b) => a[0] - b[0])) {
    const last = out[out.length - 1];
    if (last && sp[0] <= last[1]) last[1] = Math.max(last[1], sp[1]);
    else out.push([sp[0], sp[1]]);
  }
  return out;
}

// ------------------------------------------------------------ the editor

const isKey = (k) => typeof k === 'string' && k.includes('|');
const keyOf = (clipId, i, sound) => clipId + '|' + (sound ? 's' : '') + i;
function parseKey(k) {
  const at = k.lastIndexOf('|');
  const rest = k.slice(at + 1);
  const sound = rest.startsWith('s');
  return { clip: k.slice(0, at), sound, i: Number(sound ? rest.slice(1) : rest) };
}

export class Vocal {
  constructor(tv) {
    this.tv = tv;
    this.SOUND_H = SOUND_H;
    this.tool = 'notes';
    this.models = new Map();
    this.live = new Map();
    this.press = null;
    this.drag = null;
    this.hover = null;
    this.timers = new Set();
    // For drawing a drag step alone: the frames whose curves changed since
    // the last draw ([clip, lo, hi, …]), or `touchedAll` when more did; the
    // columns each note covered when last drawn; the dragged keys then.
    this.touched = [];
    this.touchedAll = true;
    this.ext = new Map();
    this.keysDrawn = null;
    // The extents a drag step gives the notes it changed, for its drawing.
    this.fresh = new Map();
    // Per clip, the canvas x of each analysis frame while the view and the
    // time map stay as they are: a drag step's curves are drawn from it.
    this.frameX = new Map();
  }

  reset() {
    this.models.clear();
    this.live.clear();
    this.press = null;
    this.drag = null;
    this.hover = null;
    this.touchedAll = true;
    this.frameX.clear();
  }

  get store() { return this.tv.store; }
  get actions() { return this.tv.actions; }
  redraw() { this.tv.invalidate ? this.tv.invalidate() : (this.tv.dirty = true); }
  // A drag step: only notes and curves changed, which the track view may
  // draw alone.
  redrawMoving() { this.tv.invalidateMoving ? this.tv.invalidateMoving() : this.redraw(); }

  audioClips() {
    return (this.tv.track?.clips || []).filter((c) => (c.raw || c).audioRef);
  }

  clipById(id) {
    return this.audioClips().find((c) => c.id === id) || null;
  }

  // ---------------------------------------------------------- the model

  analysisOf(c) {
    const a = this.tv.pitch.get(c.id);
    return a && a.rate > 0 && Array.isArray(a.midi) && a.hop > 0 ? a : null;
  }

  saved(c, a) {
    const tune = (c.raw || c).tune;
    const notes = tune && Array.isArray(tune.notes) && tune.notes.length ? tune.notes : a.notes || [];
    const sounds = tune && Array.isArray(tune.sounds) && tune.sounds.length ? tune.sounds : a.sounds || [];
    return { notes, sounds };
  }

  // The clip's notes, sounds and curves as drawn: the edit in progress when
  // there is one, else the saved tune, else the take as sung.
  model(c) {
    const a = this.analysisOf(c);
    if (!a) return null;
    const tune = (c.raw || c).tune || null;
    const old = this.models.get(c.id);
    let live = this.live.get(c.id);
    // The project is refetched whole after a change, so an unchanged tune is
    // the same object and its text need not be made again.
    const text = () => (old && old.tuneRef === tune ? old.tuneText : JSON.stringify(tune));
    // A project that never reaches the reply's revision (reopened from an
    // older copy) lets the edit go after ten seconds.
    const since = performance.now() - live?.at;
    if (live && live.key !== undefined && (live.refused || since > 10000 || (live.rev !== undefined ? (this.store.rev ?? 0) >= live.rev : since > 3000))) {
      this.live.delete(c.id);
      live = null;
    }
    if (!live && old && old.analysis === a && old.tuneRef === tune && old.key === old.tuneText) return old;
    const tuneText = text();
    // While an edit is in progress the model follows that edit's object.
    const key = live || tuneText;
    if (old && old.analysis === a && old.key === key) {
      old.tuneRef = tune;
      old.tuneText = tuneText;
      return old;
    }
    let an, steady, shapes, labels;
    if (old && old.analysis === a) ({ an, steady, shapes, labels } = old);
    else {
      const midi = Float32Array.from(a.midi);
      an = { midi, hop: a.hop, slowFrames: a.slowFrames ?? 20, duration: a.duration > 0 ? a.duration : midi.length * a.hop };
      steady = T.steadyContour(midi);
      shapes = new Map();
      labels = new WeakMap();
    }
    const { notes, sounds } = live || this.saved(c, a);
    const same = !!old && old.analysis === a;
    const spans = same ? changedSpans(old.notes, notes, an) : null;
    const edgesKept = same && sameEdges(old, notes, sounds);
    const m = {
      analysis: a, an, steady, shapes, labels, key, notes, sounds, tuneRef: tune, tuneText,
      delta: null,
      // A retune leaves every edge where it was, and so the time map.
      anchors: spans && edgesKept ? old.anchors : T.anchors(notes, sounds, an.duration),
      _base: null,
    };
    if (spans) {
      // A drag step: only the frames the changed notes reach are new. The
      // model it replaces hands over its arrays, written in place: copying a
      // whole take's frames costs more than the step itself.
      m.delta = old.delta;
      m._base = old._base;
      m._curve = old._curve;
      for (const [lo, hi] of spans) {
        T.pitchDeltaInto(m.delta, an, steady, notes, lo, hi, true);
        if (m._base) T.pitchDeltaInto(m._base, an, steady, notes, lo, hi, false);
        if (m._curve) for (let i = Math.max(0, lo); i < Math.min(hi, steady.length); i++) m._curve[i] = steady[i] + m.delta[i];
      }
    } else m.delta = T.pitchDelta(an, steady, notes, true);
    // With every edge kept, only the changed notes' frames look different.
    const redrawn = edgesKept ? spans || changedSpans(old.notes, notes, an, Infinity) : null;
    if (redrawn) for (const [lo, hi] of redrawn) this.touched.push(c.id, lo, hi);
    else this.touchedAll = true;
    Object.defineProperty(m, 'base', { get: () => (m._base ??= T.pitchDelta(an, steady, notes, false)) });
    Object.defineProperty(m, 'curve', { get: () => (m._curve ??= steady.map((v, i) => v + m.delta[i])) });
    this.models.set(c.id, m);
    return m;
  }

  shapeOf(m, n) {
    const k = n.start + '|' + n.end + '|' + n.pitch;
    let s = m.shapes.get(k);
    if (!s) {
      s = T.noteShape(m.an, m.steady, n);
      if (m.shapes.size > 4096) m.shapes.clear();
      m.shapes.set(k, s);
    }
    return s;
  }

  // A note's label, made once per note and analysis: a drag step asks for
  // the dragged notes' several times.
  labelOf(m, n) {
    let s = m.labels.get(n);
    if (s === undefined) m.labels.set(n, (s = noteLabel(n, this.shapeOf(m, n))));
    return s;
  }

  // ---------------------------------------------------------- positions

  clipSec(c) { return this.store.tickToSec(c.start); }
  offset(c) { return (c.raw || c).audioOffset || 0; }
  // Song seconds (fractional ticks kept) to a canvas x.
  xOfSec(sec) { return this.tv.vp.x(this.secTick(sec)); }
  secTick(sec) {
    // The store's secToTick rounds; interpolate between whole ticks so
    // curves stay smooth when zoomed in.
    const s = this.store;
    const t = s.secToTick(sec);
    const s0 = s.tickToSec(t);
    const s1 = s.tickToSec(t + 1);
    return s1 > s0 ? t + (sec - s0) / (s1 - s0) : t;
  }
  xAt(c, m, rec) { return this.xOfSec(this.clipSec(c) + T.played(m.anchors, rec) - this.offset(c)); }
  recAt(c, m, x) { return T.recorded(m.anchors, this.store.tickToSec(this.tv.vp.tick(x)) - this.clipSec(c) + this.offset(c)); }
  recordedAt(c, seconds) {
    const m = this.model(c);
    return m ? T.recorded(m.anchors, seconds) : seconds;
  }
  yOf(p, g) { return g.gridTop + (this.tv.topPitch + 0.5 - p) * this.tv.keyH; }
  clipX(c) { return [this.tv.vp.x(c.start), this.tv.vp.x(c.end)]; }

  shows(c, m, n) {
    const [xa, xb] = this.clipX(c);
    return this.xAt(c, m, n.start) < xb && this.xAt(c, m, n.end) > xa;
  }

  // The recording times that play within the clip's part of the canvas and
  // 4 pixels beyond (a box is at least 3 wide): a quick test before the
  // exact one, so a long take's notes out of view cost a comparison each.
  inView(c, m) {
    const [xa, xb] = this.clipX(c);
    const lo = Math.max(xa, this.tv.vp.x0), hi = Math.min(xb, this.tv.b.width);
    if (!(hi > lo)) return [0, -1];
    return [this.recAt(c, m, lo - 4), this.recAt(c, m, hi + 4)];
  }

  // ---------------------------------------------------------- drawing

  // cols: only the notes that reach canvas columns [from, to], for a drag
  // step drawn alone (the sounds lane is not part of one).
  draw(g, t0, t1, cols = null) {
    const tv = this.tv, b = tv.b, ctx = b.ctx;
    const top = g.gridTop - 16;
    if (!cols) {
      this.ext.clear();
      b.rect(tv.vp.x0, g.sndTop, b.width - tv.vp.x0, SOUND_H, '#121418');
    }
    for (const c of this.audioClips()) {
      if (c.end < t0 || c.start > t1) continue;
      const [xa, xb] = this.clipX(c);
      const state = tv.pitch.get(c.id);
      if (state && state.loading) {
        b.text('analysing pitch…', xa + 6, g.gridTop + 24, '#8b93a1', FONT11);
        continue;
      }
      const m = this.model(c);
      if (!m) continue;
      b.clip(xa, top, xb - xa, g.gridBottom - top, () => this.drawNotes(c, m, g, ctx, cols));
      if (!cols) b.clip(xa, g.sndTop, xb - xa, SOUND_H, () => this.drawSounds(c, m, g));
    }
    if (!cols) b.rect(tv.vp.x0, g.sndTop, b.width - tv.vp.x0, 1, '#2a2f38');
  }

  // After every draw: what the canvas now shows is the starting point of
  // the next drag step.
  drawn() {
    this.fresh.clear();
    this.touched.length = 0;
    this.touchedAll = false;
    this.keysDrawn = this.drag ? new Set(this.drag.keys) : null;
  }

  // The canvas columns a drag step changes, merged, or null when the step
  // needs a whole frame: the time map moved (and with it the waveform),
  // too much changed, or other notes than before are dragged.
  moving(g, t0, t1) {
    const d = this.drag;
    if (!d || !this.keysDrawn || d.keys.size !== this.keysDrawn.size || [...d.keys].some((k) => !this.keysDrawn.has(k))) return null;
    for (const c of this.audioClips()) {
      if (c.end < t0 || c.start > t1) continue;
      const state = this.tv.pitch.get(c.id);
      if (state && state.loading) return null;
      this.model(c);
    }
    if (this.touchedAll) return null;
    if (!this.touched.length) return [];
    const cols = [], fresh = new Map();
    for (let q = 0; q < this.touched.length; q += 3) {
      const c = this.clipById(this.touched[q]);
      const m = c && this.models.get(c.id);
      if (!m) return null;
      const lo = this.touched[q + 1], hi = this.touched[q + 2], hop = m.an.hop;
      cols.push([this.xAt(c, m, lo * hop) - 2, this.xAt(c, m, hi * hop) + 2]);
      // Every note whose curve runs over those frames, where it was drawn
      // and where it will be.
      m.notes.forEach((n, i) => {
        if (Math.ceil(n.end / hop) < lo || Math.floor(n.start / hop) > hi) return;
        const key = keyOf(c.id, i);
        const was = this.ext.get(key);
        if (was) cols.push(was);
        let f = fresh.get(key);
        if (!f) fresh.set(key, (f = { e: this.extent(c, m, n, i, g), shown: !!this.shown(c, m, n) }));
        cols.push(f.e);
      });
    }
    // A column's edge never cuts through a note: one drawn cut by the clip
    // comes out a shade off at its edge. Notes the columns reach are taken
    // in whole, which can reach further notes. Those the step left alone
    // are where the last frame drew them.
    const all = [];
    for (const [key, e] of this.ext) if (!fresh.has(key)) all.push(e);
    for (const f of fresh.values()) if (f.shown) all.push(f.e);
    this.fresh.clear();
    for (const [key, f] of fresh) this.fresh.set(key, f.e);
    let out = merged(cols);
    for (let grew = true; grew;) {
      grew = false;
      for (const e of all) {
        for (const col of out) {
          if (e[1] <= col[0] || e[0] >= col[1] || (e[0] >= col[0] && e[1] <= col[1])) continue;
          col[0] = Math.min(col[0], e[0]);
          col[1] = Math.max(col[1], e[1]);
          grew = true;
        }
      }
      if (grew) out = merged(out);
    }
    return out;
  }

  // A note's box when any of it is in view: [x0, width] or null.
  shown(c, m, n) {
    if (!this.shows(c, m, n)) return null;
    const x0 = this.xAt(c, m, n.start);
    const w = Math.max(3, this.xAt(c, m, n.end) - x0);
    return x0 > this.tv.b.width || x0 + w < this.tv.vp.x0 ? null : [x0, w];
  }

  // The canvas columns a note's drawing can touch: its box and curve, and
  // when selected or dragged its shape's lines, handles and grips, its label
  // and a shape drag's label, with room for line joins and round-off.
  extent(c, m, n, i, g) {
    const hop = m.an.hop, key = keyOf(c.id, i);
    const x0 = this.xAt(c, m, n.start), x1 = this.xAt(c, m, n.end);
    let lo = Math.min(x0, this.xAt(c, m, Math.floor(n.start / hop) * hop));
    let hi = Math.max(x0 + 3, x1, this.xAt(c, m, Math.ceil(n.end / hop) * hop));
    const b = this.tv.b;
    const marked = this.tv.tsel.has(key) || (this.drag && this.drag.keys.has(key));
    if (marked) {
      const tb = b.textBox(this.labelOf(m, n), FONT10);
      lo = Math.min(lo, x0 - tb.left);
      hi = Math.max(hi, x0 + tb.right);
    }
    const d = this.drag;
    if (d && d.kind === 'shape' && d.label && d.clip === c.id && d.i === i) {
      const half = b.textBox(d.label, FONT11).right / 2 + 6, mid = (x0 + x1) / 2;
      lo = Math.min(lo, mid - half);
      hi = Math.max(hi, mid + half);
    }
    const room = marked || this.tool === 'curve' ? 16 : 3;
    return [lo - room, hi + room];
  }

  drawNotes(c, m, g, ctx, cols = null) {
    const tv = this.tv, sel = tv.tsel, keyH = tv.keyH, curve = this.tool === 'curve';
    const h = 0.9 * keyH;
    const dragged = this.drag ? this.drag.keys : null;
    const [r0, r1] = this.inView(c, m);
    m.notes.forEach((n, i) => {
      if (n.end < r0 || n.start > r1) return;
      const key = keyOf(c.id, i);
      // In a drag step, a note is where the step put it or, left alone,
      // where the last frame drew it.
      let e = cols ? this.fresh.get(key) ?? this.ext.get(key) ?? null : null;
      if (e && (e[1] < cols[0] || e[0] > cols[1])) return;
      const box = this.shown(c, m, n);
      if (!box) return;
      const [x0, w] = box;
      if (this.drag) {
        e ??= this.extent(c, m, n, i, g);
        if (cols && (e[1] < cols[0] || e[0] > cols[1])) return;
        this.ext.set(key, e);
      }
      const yc = this.yOf(n.pitch + (n.shift || 0), g);
      const on = sel.has(key);
      const ed = edited(n);
      ctx.save();
      if (n.mute) { ctx.globalAlpha = 0.35; ctx.setLineDash([3, 3]); }
      ctx.fillStyle = on ? (curve ? 'rgba(90,169,255,0.55)' : 'rgba(90,169,255,0.22)') : ed ? 'rgba(255,180,84,0.45)' : 'rgba(111,211,196,0.38)';
      ctx.strokeStyle = on ? '#9fd0ff' : ed ? '#ffb454' : '#6fd3c4';
      ctx.lineWidth = 1;
      ctx.beginPath();
      ctx.roundRect(x0, yc - h / 2, w, h, Math.min(6, h / 2));
      ctx.fill();
      ctx.stroke();
      ctx.restore();
      this.drawCurve(c, m, n, g, ctx, on);
      if (curve && w > 12) this.drawTurns(c, m, n, i, g, ctx);
      let labelY = yc - h / 2 - 7;
      if (!curve && on && w >= 24 && n.end - n.start >= 0.15) {
        this.drawShape(c, m, n, i, g, ctx);
        // Above the shape's upper line and grip, so they stay in sight.
        const k = this.controls(c, m, n, g);
        labelY = Math.min(labelY, k.yAt(k.x0) - k.off - 7, k.grips[0].y - 13);
      }
      if (on || (dragged && dragged.has(key))) {
        tv.b.resetCache();
        tv.b.text(this.labelOf(m, n), x0, labelY, '#ffffff', FONT10);
      }
    });
  }

  // The canvas x of every analysis frame of a clip, worked out when first
  // asked for (NaN until then) and kept while nothing they depend on changes.
  framesX(c, m) {
    const vp = this.tv.vp, key = [m.anchors, vp.scrollTick, vp.pxPerTick, vp.x0, this.store.timing, c.start, this.offset(c)];
    let fx = this.frameX.get(c.id);
    if (!fx || fx.xs.length !== m.an.midi.length) {
      fx = { key, xs: new Float64Array(m.an.midi.length).fill(NaN) };
      this.frameX.set(c.id, fx);
    } else if (fx.key.some((v, i) => v !== key[i])) {
      fx.key = key;
      fx.xs.fill(NaN);
    }
    return fx.xs;
  }

  drawCurve(c, m, n, g, ctx, on) {
    const { midi, hop } = m.an;
    const f0 = Math.max(0, Math.floor(n.start / hop)), f1 = Math.min(midi.length, Math.ceil(n.end / hop));
    const xs = this.framesX(c, m);
    ctx.strokeStyle = on ? '#ffffff' : 'rgba(255,255,255,0.75)';
    ctx.lineWidth = this.tool === 'curve' ? 1.5 : 1;
    ctx.beginPath();
    let pen = false, lastX = -Infinity;
    for (let f = f0; f < f1; f++) {
      if (!(midi[f] > 0)) { pen = false; continue; }
      let x = xs[f];
      if (x !== x) x = xs[f] = this.xAt(c, m, f * hop);
      if (pen && x - lastX < 0.5 && f + 1 < f1 && midi[f + 1] > 0) continue;
      const y = this.yOf(midi[f] + m.delta[f], g);
      if (pen) ctx.lineTo(x, y);
      else ctx.moveTo(x, y);
      pen = true;
      lastX = x;
    }
    ctx.stroke();
  }

  // The peaks and valleys of a note's smooth curve, as handles.
  turns(m, n) {
    const { midi, hop } = m.an;
    const [f0, f1] = T.frames(n, hop, midi.length);
    return T.turningPoints(m.curve, midi, f0, f1);
  }

  drawTurns(c, m, n, i, g, ctx) {
    for (const f of this.turns(m, n)) {
      const x = this.xAt(c, m, f * m.an.hop), y = this.yOf(m.steady[f] + m.delta[f], g);
      const hot = this.hover && this.hover.kind === 'turn' && this.hover.clip === c.id && this.hover.i === i && this.hover.f === f;
      ctx.beginPath();
      ctx.arc(x, y, hot ? 5 : 3.5, 0, 2 * Math.PI);
      ctx.fillStyle = hot ? '#ffd27a' : '#ffffff';
      ctx.fill();
      ctx.strokeStyle = 'rgba(0,0,0,0.6)';
      ctx.lineWidth = 1;
      ctx.stroke();
    }
  }

  // The trend line a note plays with, in semitones from its pitch at k.
  trend(m, n, k) {
    const fit = this.shapeOf(m, n).line;
    const sh = T.shape(n);
    const l = sh.line || [fit[0] * sh.lineScale, fit[1] * sh.lineScale];
    return l[0] + (l[1] - l[0]) * k;
  }

  // Where a selected note's shape controls stand, in canvas pixels.
  controls(c, m, n, g) {
    const x0 = this.xAt(c, m, n.start), x1 = this.xAt(c, m, n.end), mid = (x0 + x1) / 2;
    const base = n.pitch + (n.shift || 0);
    const yAt = (x) => this.yOf(base + this.trend(m, n, clamp((x - x0) / Math.max(1, x1 - x0), 0, 1)), g);
    const hs = Math.min(x0 + 10, mid - 12), he = Math.max(x1 - 10, mid + 12);
    const unit = Math.max(this.shapeOf(m, n).reach * this.tv.keyH, MIN_REACH_PX);
    const width = T.shape(n).width;
    const off = width * unit;
    const gx = x1 + 6 + 2;
    const gOff = Math.max(off, 8);
    return {
      x0, x1, mid, yAt, unit, off,
      handles: [{ part: 'start', x: hs, y: yAt(hs) }, { part: 'mid', x: mid, y: yAt(mid) }, { part: 'end', x: he, y: yAt(he) }],
      grips: [{ part: 'up', x: gx, y: yAt(x1) - gOff }, { part: 'down', x: gx, y: yAt(x1) + gOff }],
    };
  }

  drawShape(c, m, n, i, g, ctx) {
    const k = this.controls(c, m, n, g);
    const hot = (part) => this.hover && this.hover.kind === 'shape' && this.hover.clip === c.id && this.hover.i === i && this.hover.part === part;
    ctx.strokeStyle = 'rgba(255,255,255,0.6)';
    ctx.lineWidth = 1.25;
    for (const s of [-1, 1]) {
      ctx.beginPath();
      ctx.moveTo(k.x0 - 6, k.yAt(k.x0) + s * k.off);
      ctx.lineTo(k.x1 + 6, k.yAt(k.x1) + s * k.off);
      ctx.stroke();
    }
    ctx.strokeStyle = '#ffffff';
    ctx.lineWidth = 2;
    ctx.beginPath();
    ctx.moveTo(k.x0, k.yAt(k.x0));
    ctx.lineTo(k.x1, k.yAt(k.x1));
    ctx.stroke();
    for (const hd of k.handles) {
      ctx.beginPath();
      ctx.arc(hd.x, hd.y, hot(hd.part) ? 6 : 4.5, 0, 2 * Math.PI);
      ctx.fillStyle = '#ffffff';
      ctx.fill();
      ctx.strokeStyle = 'rgba(0,0,0,0.6)';
      ctx.lineWidth = 1;
      ctx.stroke();
    }
    ctx.fillStyle = '#e8ecf2';
    for (const gp of k.grips) {
      ctx.beginPath();
      ctx.roundRect(gp.x - 4.5, gp.y - 6, 9, 12, 3);
      ctx.fill();
    }
    if (this.drag && this.drag.kind === 'shape' && this.drag.label && this.drag.clip === c.id && this.drag.i === i) {
      const text = this.drag.label;
      const tw = this.tv.b.textBox(text, FONT11);
      const y = Math.min(k.yAt(k.x0), k.yAt(k.x1)) - k.off - 16;
      ctx.fillStyle = 'rgba(15,17,21,0.9)';
      ctx.beginPath();
      ctx.roundRect(k.mid - tw.right / 2 - 6, y - 9, tw.right + 12, 18, 4);
      ctx.fill();
      this.tv.b.resetCache();
      this.tv.b.text(text, k.mid - tw.right / 2, y, '#ffd27a', FONT11);
    }
  }

  drawSounds(c, m, g) {
    const b = this.tv.b;
    const [r0, r1] = this.inView(c, m);
    m.sounds.forEach((s, i) => {
      if (s.end < r0 || s.start > r1 || !this.shows(c, m, s)) return;
      const x0 = this.xAt(c, m, s.start);
      const w = Math.max(3, this.xAt(c, m, s.end) - x0);
      const on = this.tv.tsel.has(keyOf(c.id, i, true));
      const color = on ? '#5aa9ff' : s.mute ? '#5b3a3a' : s.gain || s.dStart || s.dEnd ? '#b0894e' : '#6b7280';
      const y = g.sndTop + 6, hh = SOUND_H - 12;
      b.rect(x0, y, w, hh, color);
      if (s.mute) {
        b.strokeRect(x0, y, w, hh, '#8a4a4a');
        b.line(x0, y + hh / 2, x0 + w, y + hh / 2, '#8a4a4a');
      }
    });
  }

  // ---------------------------------------------------------- hit tests

  noteAt(x, y, g = this.tv.geo()) {
    for (const c of this.audioClips()) {
      const [xa, xb] = this.clipX(c);
      if (x < xa - 2 || x > xb + 2) continue;
      const m = this.model(c);
      if (!m) continue;
      for (let i = 0; i < m.notes.length; i++) {
        const n = m.notes[i];
        const x0 = this.xAt(c, m, n.start), x1 = this.xAt(c, m, n.end);
        if (x < x0 - 2 || x > x1 + 2) continue;
        if (Math.abs(y - this.yOf(n.pitch + (n.shift || 0), g)) > 0.75 * this.tv.keyH) continue;
        if (!this.shows(c, m, n)) continue;
        let edge = null;
        if (x1 - x0 > 15) edge = x - x0 <= EDGE ? 'start' : x1 - x <= EDGE ? 'end' : null;
        return { c, m, i, n, key: keyOf(c.id, i), edge };
      }
    }
    return null;
  }

  soundAt(x) {
    for (const c of this.audioClips()) {
      const [xa, xb] = this.clipX(c);
      if (x < xa - 2 || x > xb + 2) continue;
      const m = this.model(c);
      if (!m) continue;
      for (let i = 0; i < m.sounds.length; i++) {
        const s = m.sounds[i];
        const x0 = this.xAt(c, m, s.start), x1 = this.xAt(c, m, s.end);
        if (x < x0 - 2 || x > x1 + 2 || !this.shows(c, m, s)) continue;
        let edge = null;
        if (x1 - x0 > 15) edge = x - x0 <= EDGE ? 'start' : x1 - x <= EDGE ? 'end' : null;
        return { c, m, i, n: s, key: keyOf(c.id, i, true), edge, sound: true };
      }
    }
    return null;
  }

  // Selected notes that show their shape controls, with those controls.
  shaped(g) {
    const out = [];
    for (const k of this.tv.tsel) {
      const { clip, sound, i } = parseKey(k);
      if (sound) continue;
      const c = this.clipById(clip);
      const m = c && this.model(c);
      const n = m && m.notes[i];
      if (!n || !this.shows(c, m, n)) continue;
      const ctl = this.controls(c, m, n, g);
      if (ctl.x1 - ctl.x0 < 24 || n.end - n.start < 0.15) continue;
      out.push({ c, m, n, i, ctl });
    }
    return out;
  }

  gripAt(x, y, g) {
    let best = null, bestD = 8;
    const shaped = this.shaped(g);
    for (const s of shaped) {
      for (const p of [...s.ctl.handles, ...s.ctl.grips]) {
        const d = Math.hypot(p.x - x, p.y - y);
        if (d <= bestD) { bestD = d; best = { ...s, part: p.part }; }
      }
    }
    if (best) return best;
    for (const s of shaped) {
      if (x < s.ctl.x0 - 6 || x > s.ctl.x1 + 6) continue;
      const ly = s.ctl.yAt(x);
      for (const [part, sign] of [['up', -1], ['down', 1]]) {
        if (Math.abs(y - (ly + sign * s.ctl.off)) <= 4) return { ...s, part };
      }
    }
    return null;
  }

  turnAt(x, y, g) {
    let best = null, bestD = 8;
    for (const c of this.audioClips()) {
      const m = this.model(c);
      if (!m) continue;
      m.notes.forEach((n, i) => {
        if (!this.shows(c, m, n) || this.xAt(c, m, n.end) - this.xAt(c, m, n.start) <= 12) return;
        for (const f of this.turns(m, n)) {
          const d = Math.hypot(this.xAt(c, m, f * m.an.hop) - x, this.yOf(m.steady[f] + m.delta[f], g) - y);
          if (d <= bestD) { bestD = d; best = { c, m, n, i, f }; }
        }
      });
    }
    return best;
  }

  // The note whose recording span holds the time under x (Curve tool).
  noteAtTime(x) {
    for (const c of this.audioClips()) {
      const [xa, xb] = this.clipX(c);
      if (x < xa || x > xb) continue;
      const m = this.model(c);
      if (!m) continue;
      const t = this.recAt(c, m, x);
      const i = m.notes.findIndex((n) => n.start <= t && t < n.end);
      if (i >= 0) return { c, m, n: m.notes[i], i, t };
    }
    return null;
  }

  cursor(x, y, zone) {
    const g = zone.geometry || this.tv.geo();
    this.setHover(null);
    if (zone.kind === 'sounds') {
      const s = this.soundAt(x);
      return s ? (s.edge ? 'ew-resize' : 'grab') : null;
    }
    if (this.tool === 'curve') {
      const h = this.turnAt(x, y, g);
      if (h) { this.setHover({ kind: 'turn', clip: h.c.id, i: h.i, f: h.f }); return 'ns-resize'; }
      return 'crosshair';
    }
    const gp = this.gripAt(x, y, g);
    if (gp) { this.setHover({ kind: 'shape', clip: gp.c.id, i: gp.i, part: gp.part }); return 'ns-resize'; }
    const hit = this.noteAt(x, y, g);
    if (hit) return hit.edge ? 'ew-resize' : 'move';
    return 'crosshair';
  }

  setHover(h) {
    const a = JSON.stringify(this.hover), b = JSON.stringify(h);
    this.hover = h;
    if (a !== b) this.redraw();
  }

  // ---------------------------------------------------------- selection

  pick(key, shift) {
    const sel = this.tv.tsel;
    if (shift) {
      if (sel.has(key)) sel.delete(key);
      else sel.add(key);
    } else if (!sel.has(key)) {
      sel.clear();
      sel.add(key);
    }
  }

  marquee(box) {
    // The selection at the press (the track view keeps it), plus the box.
    const sel = new Set(this.tv.drag?.base || []);
    const g = this.tv.geo();
    const pHi = this.tv.topPitch + 0.5 - (Math.min(box.y0, box.y1) - g.gridTop) / this.tv.keyH;
    const pLo = this.tv.topPitch + 0.5 - (Math.max(box.y0, box.y1) - g.gridTop) / this.tv.keyH;
    const bx0 = Math.min(box.x0, box.x1), bx1 = Math.max(box.x0, box.x1);
    for (const c of this.audioClips()) {
      const m = this.model(c);
      if (!m) continue;
      const [xa, xb] = this.clipX(c);
      m.notes.forEach((n, i) => {
        const x0 = Math.max(xa, this.xAt(c, m, n.start)), x1 = Math.min(xb, this.xAt(c, m, n.end));
        if (x1 <= x0 || x1 < bx0 || x0 > bx1) return;
        const p = n.pitch + (n.shift || 0);
        if (p + 0.45 < pLo || p - 0.45 > pHi) return;
        sel.add(keyOf(c.id, i));
      });
    }
    this.tv.tsel.clear();
    for (const k of sel) this.tv.tsel.add(k);
    this.redraw();
  }

  selectAll() {
    const sel = this.tv.tsel;
    sel.clear();
    for (const c of this.audioClips()) {
      const m = this.model(c);
      if (!m) continue;
      m.notes.forEach((n, i) => this.shows(c, m, n) && sel.add(keyOf(c.id, i)));
    }
    this.redraw();
  }

  // The selected notes and sounds, else every shown note, per clip:
  // Map(clip id → {c, m, notes: [i], sounds: [i]}).
  targets(all = true) {
    const out = new Map();
    const slot = (c, m) => {
      if (!out.has(c.id)) out.set(c.id, { c, m, notes: [], sounds: [] });
      return out.get(c.id);
    };
    for (const k of this.tv.tsel) {
      if (!isKey(k)) continue;
      const { clip, sound, i } = parseKey(k);
      const c = this.clipById(clip);
      const m = c && this.model(c);
      if (!m || !(sound ? m.sounds : m.notes)[i]) continue;
      slot(c, m)[sound ? 'sounds' : 'notes'].push(i);
    }
    if (out.size || !all) return out;
    for (const c of this.audioClips()) {
      const m = this.model(c);
      if (!m) continue;
      m.notes.forEach((n, i) => this.shows(c, m, n) && slot(c, m).notes.push(i));
    }
    return out;
  }

  // ---------------------------------------------------------- saving

  // The edit stays drawn until the project read back holds it (its reply's
  // revision) or the server refuses it: a slow answer must not bring back the
  // older tune, nor let the next edit be built on it.
  save(c, notes, sounds, force = false) {
    const p = tunePayload(notes, sounds, force);
    const entry = { notes, sounds, key: JSON.stringify((c.raw || c).tune || null), at: Infinity };
    this.live.set(c.id, entry);
    this.redraw();
    const settle = (reply, ok) => {
      if (ok) entry.at = performance.now();
      else entry.refused = true;
      if (ok && typeof reply?.rev === 'number') entry.rev = reply.rev;
      if (this.live.get(c.id) !== entry) return;
      // Without a revision to wait for, the edit is let go after a while.
      if (entry.rev === undefined && !entry.refused) {
        const t = setTimeout(() => { this.timers.delete(t); this.redraw(); }, 3100);
        this.timers.add(t);
      }
      this.redraw();
    };
    return Promise.resolve(this.actions.setTune?.(c.id, p.notes, p.sounds)).then((r) => settle(r, true), () => settle(null, false));
  }

  // Applies change(note or sound, isSound) to copies of the keyed items and
  // commits each clip it touched.
  edit(byClip, change) {
    for (const { c, m, notes: ni, sounds: si } of byClip.values()) {
      const notes = m.notes.slice(), sounds = m.sounds.slice();
      for (const i of ni) notes[i] = change({ ...notes[i] }, false, m);
      for (const i of si) sounds[i] = change({ ...sounds[i] }, true, m);
      this.save(c, notes, sounds);
    }
  }

  // ---------------------------------------------------------- gestures

  copies() {
    const from = new Map();
    for (const c of this.audioClips()) {
      const m = this.model(c);
      if (m) from.set(c.id, { c, notes: m.notes.map((n) => ({ ...n })), sounds: m.sounds.map((s) => ({ ...s })) });
    }
    return from;
  }

  down(e, x, y, zone) {
    const g = zone.geometry || this.tv.geo();
    const base = { x, y, moved: false, alt: e.altKey, from: null, keys: new Set() };
    if (zone.kind === 'sounds') {
      const s = this.soundAt(x);
      if (!s) return false;
      this.pick(s.key, e.shiftKey);
      this.startTime(base, s, s.edge);
      return true;
    }
    if (zone.kind !== 'grid') return false;
    if (this.tool === 'curve') {
      const h = this.turnAt(x, y, g);
      if (h) {
        const turns = this.turns(h.m, h.n);
        const k = turns.indexOf(h.f), hop = h.m.an.hop;
        const t = h.f * hop;
        const lo = k > 0 ? turns[k - 1] * hop : h.n.start, hi = k + 1 < turns.length ? turns[k + 1] * hop : h.n.end;
        this.drag = { ...base, kind: 'bend', clip: h.c.id, i: h.i, t, lo, hi, d0: T.bendAt(h.n, t), bends: (h.n.bends || []).slice(), from: this.copies() };
        this.drag.keys.add(keyOf(h.c.id, h.i));
        return true;
      }
      const at = this.noteAtTime(x);
      if (at) {
        this.drag = { ...base, kind: 'draw', drawn: new Map(), last: null, from: this.copies(), moved: true };
        this.drawTo(x, y, g);
        return true;
      }
      return false;
    }
    const gp = this.gripAt(x, y, g);
    if (gp) {
      this.drag = { ...base, kind: 'shape', clip: gp.c.id, i: gp.i, part: gp.part, from: this.copies(), label: '' };
      return true;
    }
    const hit = this.noteAt(x, y, g);
    if (!hit) return false;
    this.pick(hit.key, e.shiftKey);
    if (hit.edge) {
      this.startTime(base, hit, hit.edge);
      return true;
    }
    this.drag = { ...base, kind: 'note', axis: null, grab: hit, from: this.copies() };
    this.redraw();
    return true;
  }

  startTime(base, hit, edge = null) {
    const picks = new Map();
    const add = (clip, sound, i, how) => {
      if (!picks.has(clip)) picks.set(clip, { notes: new Map(), sounds: new Map() });
      picks.get(clip)[sound ? 'sounds' : 'notes'].set(i, how);
    };
    if (edge) add(hit.c.id, !!hit.sound, hit.i, edge);
    else for (const k of this.tv.tsel) { const p = parseKey(k); add(p.clip, p.sound, p.i, 'both'); }
    this.drag = { ...base, kind: 'time', picks, from: this.copies(), sec0: this.store.tickToSec(this.tv.vp.tick(base.x)) };
    for (const [id, p] of picks) for (const i of p.notes.keys()) this.drag.keys.add(keyOf(id, i));
    this.redraw();
  }

  show(result) {
    for (const [id, v] of result) this.live.set(id, { notes: v.notes, sounds: v.sounds });
    this.redrawMoving();
  }

  move(e, x, y) {
    const d = this.drag;
    if (!d) return;
    const g = this.tv.geo();
    if (!d.moved && Math.hypot(x - d.x, y - d.y) >= (d.kind === 'note' ? 4 : 3)) d.moved = true;
    if (!d.moved) return;
    if (d.kind === 'note' && !d.axis) {
      d.axis = Math.abs(y - d.y) > Math.abs(x - d.x) ? 'pitch' : 'time';
      if (d.axis === 'time') {
        this.startTime({ x: d.x, y: d.y, moved: true, alt: d.alt, keys: new Set() }, d.grab);
        this.drag.from = d.from;
      }
    }
    const dd = this.drag;
    switch (dd.kind) {
      case 'note': return this.retune(e, y);
      case 'time': {
        const dt = this.store.tickToSec(this.tv.vp.tick(x)) - dd.sec0;
        const r = timeMove(dd.from, dd.picks, dt);
        if (r) { dd.last = r; this.show(r); }
        return;
      }
      case 'shape': return this.shapeDrag(e, x, y, g);
      case 'bend': return this.bendDrag(e, y);
      case 'draw': return this.drawTo(x, y, g);
    }
  }

  retune(e, y) {
    const d = this.drag;
    const raw = (d.y - y) / this.tv.keyH;
    const gn = d.from.get(d.grab.c.id).notes[d.grab.i];
    const p = gn.pitch + (gn.shift || 0);
    const dl = e.altKey ? Math.round(raw * 100) / 100 : Math.round(p + raw) - p;
    // Most pointer moves stay within the semitone: they change nothing, and
    // so neither the curves nor the picture.
    if (d.last && d.dl === dl) return;
    d.dl = dl;
    const out = new Map();
    for (const k of this.tv.tsel) {
      const { clip, sound, i } = parseKey(k);
      if (sound || !d.from.has(clip)) continue;
      if (!out.has(clip)) out.set(clip, { notes: d.from.get(clip).notes.slice(), sounds: d.from.get(clip).sounds });
      const n = { ...out.get(clip).notes[i] };
      n.shift = clamp((n.shift || 0) + dl, -24, 24);
      out.get(clip).notes[i] = n;
      d.keys.add(k);
    }
    d.last = out;
    this.show(out);
  }

  shapeDrag(e, x, y, g) {
    const d = this.drag;
    const c = this.clipById(d.clip);
    const base = d.from.get(d.clip);
    const grabbed = base.notes[d.i];
    const m = this.model(c);
    // Geometry of the grabbed note as it was at the press.
    const probe = { ...m, notes: base.notes };
    const ctl = this.controls(c, probe, grabbed, g);
    const out = new Map();
    const each = (fn) => {
      for (const k of this.tv.tsel) {
        const p = parseKey(k);
        if (p.sound || !d.from.has(p.clip)) continue;
        if (!out.has(p.clip)) out.set(p.clip, { notes: d.from.get(p.clip).notes.slice(), sounds: d.from.get(p.clip).sounds });
        const o = out.get(p.clip);
        const cm = this.model(this.clipById(p.clip));
        o.notes[p.i] = fn({ ...o.notes[p.i] }, cm);
      }
    };
    if (d.part === 'up' || d.part === 'down') {
      const cx = clamp(x, ctl.x0, ctl.x1);
      const dist = Math.abs(y - ctl.yAt(cx));
      const w = widthAt(dist, ctl.unit, e.altKey);
      const w0 = T.shape(grabbed).width;
      d.label = 'width ' + Math.round(w * 100) + '%' + (w === 0 ? ' (follows the line)' : w === 1 ? ' (as sung)' : '');
      each((n, cm) => {
        const sh = T.shape(n);
        const nw = w0 === 0 ? w : sh.width * w / w0;
        if ((n.line || n.flatten) && !n.line) n.line = [this.trend(cm, n, 0), this.trend(cm, n, 1)];
        delete n.flatten;
        n.mod = clamp(nw, 0, 3) - 1;
        if (Math.abs(n.mod) < 1e-9) delete n.mod;
        return n;
      });
    } else {
      let dl = (d.y - y) / this.tv.keyH;
      const k = d.part === 'start' ? 0 : d.part === 'end' ? 1 : 0.5;
      const now = this.trend(m, grabbed, k);
      if (!e.altKey && Math.abs((now + dl) * this.tv.keyH) < SNAP_PX) dl = -now;
      const lineOf = (n, cm) => [this.trend(cm, n, 0), this.trend(cm, n, 1)];
      const gl = lineOf(grabbed, m);
      const moved = (l) => (d.part === 'start' ? [l[0] + dl, l[1]] : d.part === 'end' ? [l[0], l[1] + dl] : [l[0] + dl, l[1] + dl]);
      const ng = moved(gl);
      const val = d.part === 'start' ? ng[0] : d.part === 'end' ? ng[1] : (ng[0] + ng[1]) / 2;
      d.label = 'drift ' + st(ng[1] - ng[0]) + ' · ' + (d.part === 'mid' ? 'centre ' : d.part + ' ') + st(val);
      each((n, cm) => {
        const width = T.shape(n).width;
        const hadFlatOnly = n.flatten && !n.mod;
        n.line = moved(lineOf(n, cm));
        if (hadFlatOnly) n.mod = width - 1;
        delete n.flatten;
        return n;
      });
    }
    d.keys.add(keyOf(d.clip, d.i));
    d.last = out;
    this.show(out);
  }

  bendDrag(e, y) {
    const d = this.drag;
    const base = d.from.get(d.clip);
    const n0 = base.notes[d.i];
    let dv = (d.y - y) / this.tv.keyH;
    if (e.altKey) dv *= 0.25;
    const keep = d.bends.filter((b) => b.t < d.lo || b.t > d.hi);
    const pts = [...keep, { t: d.t, d: clamp(d.d0 + dv, -12, 12) }];
    for (const t of [d.lo, d.hi]) if (t > n0.start && t < n0.end) pts.push({ t, d: T.bendAt(n0, t) });
    pts.sort((a, b) => a.t - b.t);
    const bends = pts.filter((p, k) => k === 0 || p.t - pts[k - 1].t > 1e-6);
    const notes = base.notes.slice();
    notes[d.i] = { ...n0, bends };
    d.last = new Map([[d.clip, { notes, sounds: base.sounds }]]);
    this.show(d.last);
  }

  // Drawing over a note with the Curve tool: frames get the pointer's pitch,
  // those skipped between two moves the straight blend, and every second
  // drawn frame becomes a bend that puts the curve there.
  drawTo(x, y, g) {
    const d = this.drag;
    const at = this.noteAtTime(x);
    if (!at) return;
    const { c, m } = at;
    const hop = m.an.hop;
    const f = Math.round(at.t / hop);
    const p = this.tv.topPitch + 0.5 - (y - g.gridTop) / this.tv.keyH;
    if (!d.drawn.has(c.id)) d.drawn.set(c.id, new Map());
    const drawn = d.drawn.get(c.id);
    if (d.last && d.last.clip === c.id && d.last.f !== f) {
      const [a, b] = d.last.f < f ? [d.last, { f, p }] : [{ f, p }, d.last];
      for (let k = a.f; k <= b.f; k++) drawn.set(k, a.p + (b.p - a.p) * ((k - a.f) / Math.max(1, b.f - a.f)));
    } else drawn.set(f, p);
    d.last = { clip: c.id, f, p };
    const base = d.from.get(c.id);
    const model = this.model(c);
    const notes = base.notes.map((n) => {
      const fs = [...drawn.keys()].filter((k) => k * hop >= n.start && k * hop < n.end && m.an.midi[k] > 0).sort((a, b) => a - b);
      if (!fs.length) return n;
      const t0 = fs[0] * hop - 0.01, t1 = fs[fs.length - 1] * hop + 0.01;
      const bends = (n.bends || []).filter((b) => b.t < t0 || b.t > t1);
      for (const t of [t0, t1]) if (t > n.start && t < n.end) bends.push({ t, d: T.bendAt(n, t) });
      fs.forEach((k, j) => {
        if (j % 2) return;
        bends.push({ t: k * hop, d: clamp(drawn.get(k) - model.steady[k] - model.base[k], -12, 12) });
      });
      bends.sort((a, b) => a.t - b.t);
      return { ...n, bends: bends.filter((b, j) => j === 0 || b.t - bends[j - 1].t > 1e-6) };
    });
    this.show(new Map([[c.id, { notes, sounds: base.sounds }]]));
  }

  up() {
    const d = this.drag;
    this.drag = null;
    if (!d) return;
    if (!d.moved) {
      // A click only selects.
      for (const id of d.from ? d.from.keys() : []) if (this.live.get(id) && this.live.get(id).key === undefined) this.live.delete(id);
      this.redraw();
      return;
    }
    for (const [id, v] of this.live) {
      if (v.key !== undefined) continue;
      const c = this.clipById(id);
      if (c) this.save(c, v.notes, v.sounds);
      else this.live.delete(id);
    }
    this.redraw();
  }

  double(x, y, zone) {
    if (zone.kind !== 'grid') return;
    const g = zone.geometry || this.tv.geo();
    if (this.tool === 'curve') {
      const at = this.noteAtTime(x);
      if (!at || !(at.n.bends && at.n.bends.length)) return;
      const notes = at.m.notes.slice();
      const n = { ...at.n };
      delete n.bends;
      notes[at.i] = n;
      this.save(at.c, notes, at.m.sounds);
      return;
    }
    const gp = this.gripAt(x, y, g);
    if (gp) {
      const notes = gp.m.notes.slice();
      const n = { ...gp.n };
      if (gp.part === 'up' || gp.part === 'down') delete n.mod;
      else delete n.line;
      delete n.flatten;
      notes[gp.i] = n;
      this.save(gp.c, notes, gp.m.sounds);
      return;
    }
    const hit = this.noteAt(x, y, g);
    if (!hit) return;
    const t = this.recAt(hit.c, hit.m, x);
    const moved = T.played(hit.m.anchors, t) - t;
    const halves = splitNote(hit.n, t, hit.m.an.midi, hit.m.an.hop, moved);
    if (!halves) return;
    const notes = hit.m.notes.slice();
    notes.splice(hit.i, 1, ...halves);
    this.tv.tsel.clear();
    this.save(hit.c, notes, hit.m.sounds, true);
  }

  key(e) {
    if (!this.tv.tsel.size) return false;
    if (e.key === 'Delete' || e.key === 'Backspace') {
      this.edit(this.targets(false), (n, sound) => (sound ? { ...n, mute: true } : cleared(n)));
      return true;
    }
    if ((e.key === 'm' || e.key === 'M') && !e.metaKey && !e.ctrlKey) {
      const t = this.targets(false);
      let all = true;
      for (const { m, notes, sounds } of t.values()) {
        for (const i of notes) all = all && !!m.notes[i].mute;
        for (const i of sounds) all = all && !!m.sounds[i].mute;
      }
      this.edit(t, (n) => {
        if (all) delete n.mute;
        else n.mute = true;
        return n;
      });
      return true;
    }
    return false;
  }

  // ---------------------------------------------------------- panel

  panel() {
    const btn = (label, act, title, on) => el('button', { class: 'tv-btn' + (on ? ' on' : ''), dataset: { act: 'tune-' + act }, title, text: label });
    const curve = this.tool === 'curve';
    const help = curve
      ? 'Drag a peak or valley (Alt = fine), or draw over a note\'s line. Double-click a note to undo its curve.'
      : 'Drag a note up/down to retune it (Alt = free), left/right to move it in time, its edges to stretch it. Select a note to shape it: drag the line\'s ends to change its drift, its middle to raise or lower it; pull the outer lines in to calm the vibrato (all the way: a straight line) or out to widen it. Double-click a handle to undo it. Below: breaths and other sounds (click, drag, M mutes).';
    this.alignBtn = btn('Align to…', 'align', 'Line this take up with another track\'s (a double with its lead): each note and breath moves to the same moment there');
    return el('div', { class: 'tv-tune' },
      el('h4', { text: 'Tool' }),
      el('div', { class: 'tv-row' },
        btn('↔ Move', 'tool-notes', 'Drag notes up/down to retune, left/right to move them in time; their edges to stretch. A selected note shows its shape to adjust', !curve),
        btn('✎ Curve', 'tool-curve', 'Reshape the pitch curve: drag its peaks and valleys, or draw over it. Double-click a note to undo its curve', curve)),
      el('h4', { text: 'Suggest fixes' }),
      el('div', { class: 'tv-row' },
        btn('Gentle', 'suggest-gentle', 'On the key\'s notes; drift halved; only very wide vibrato narrowed'),
        btn('Natural', 'suggest-natural', 'On the key\'s notes; drift levelled (the wandering kept); wide vibrato narrowed'),
        btn('Tight', 'suggest-tight', 'On the key\'s notes; level and nearly straight')),
      el('div', { class: 'tv-row' },
        btn('Correct pitch', 'correct', 'Move notes to the nearest note of the song\'s key (or semitone), nothing else'),
        btn('Reset', 'reset', 'Back to the recording as sung (pitch, shape and timing)'),
        this.alignBtn),
      el('p', { class: 'tv-note', text: 'These act on the selected notes, or all of them.' }),
      el('p', { class: 'tv-help', text: help }));
  }

  scaleAt(c, m, n) {
    const tick = this.tv.assetTick(c, T.played(m.anchors, n.start));
    return this.actions.scale?.(tick) || null;
  }

  action(name) {
    if (name === 'tool-notes' || name === 'tool-curve') {
      this.tool = name === 'tool-curve' ? 'curve' : 'notes';
      this.tv.renderPanel?.(true);
      this.redraw();
      return;
    }
    if (name === 'correct') {
      this.edit(this.targets(), (n, sound, m) => {
        if (sound) return n;
        const c = this.clipOfModel(m);
        n.shift = keyShift(n, this.scaleAt(c, m, n));
        if (!n.shift) delete n.shift;
        return n;
      });
    } else if (name === 'reset') {
      this.edit(this.targets(), (n) => cleared(n));
    } else if (name.startsWith('suggest-')) {
      const level = name.slice(8);
      if (!LIMITS[level]) return;
      this.edit(this.targets(), (n, sound, m) => {
        if (sound) return n;
        const out = suggested(n, this.shapeOf(m, n), level, this.scaleAt(this.clipOfModel(m), m, n));
        if (!out.shift) delete out.shift;
        return out;
      });
    } else if (name === 'align') this.alignMenu();
  }

  clipOfModel(m) {
    for (const c of this.audioClips()) if (this.models.get(c.id) === m) return c;
    return null;
  }

  alignMenu() {
    const tracks = (this.store.project?.tracks || []).filter((t) => t.id !== this.tv.trackId && (t.clips || []).some((c) => c.audioRef));
    const r = this.alignBtn?.getBoundingClientRect?.() || { left: 0, bottom: 0 };
    const items = [{ header: 'Line this take up with' }];
    if (!tracks.length) items.push({ label: 'No other audio tracks', disabled: true });
    for (const t of tracks) items.push({ label: t.name, run: () => this.align(t) });
    import('./menu.js').then((m) => m.openMenu(r.left, r.bottom, items));
  }

  async align(ref) {
    const api = await import('../lib/api.js');
    const any = this.tv.tsel.size > 0;
    const chosen = this.targets(false);
    let moved = 0;
    for (const c of this.audioClips()) {
      const m = this.model(c);
      if (!m) continue;
      const pick = chosen.get(c.id);
      if (any && !pick) continue;
      this.actions.status?.('aligning to ' + ref.name + '…');
      let reply;
      try {
        reply = await api.call('POST', '/api/clips/' + encodeURIComponent(c.id) + '/align', { ref: ref.id, notes: pick ? pick.notes : [], sounds: pick ? pick.sounds : [] });
      } catch (e) {
        this.actions.status?.('Align: ' + ((e && e.message) || 'failed'));
        continue;
      }
      const notes = Array.isArray(reply?.notes) ? reply.notes : [];
      const sounds = Array.isArray(reply?.sounds) ? reply.sounds : [];
      moved += notes.filter((n) => n.dStart || n.dEnd).length;
      await this.save(c, notes, sounds);
    }
    this.actions.status?.(moved ? 'Aligned to ' + ref.name + ': ' + moved + ' note' + (moved === 1 ? '' : 's') + ' moved (undo with ⌘Z)' : 'Already in time with ' + ref.name);
  }
}
