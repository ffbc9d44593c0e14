// One track full size in place of the arrangement: for a MIDI track a piano
// roll (notes, velocities, sustain pedal), for an audio track its waveforms
// or the vocal editor. The bend, vocal and ghost editors load on first use
// and draw into this canvas through the geometry and notes kept here.
import { Canvas2DBackend, drawTakePeaks, theme } from '../draw/backend.js';
import { Viewport, gridStep, snap } from '../lib/viewport.js';
import { clamp, el, isBlack, lowerBound, noteName } from '../lib/util.js';
import { volumeControl, panControl, labeled } from '../lib/dragnum.js';

export const KEYS_W = 44;
export const LOOP_H = 8;
export const RULER_H = 28;
export const BADGE_H = 18;
export const VEL_H = 64;
export const PEDAL_H = 20;
export const SOUND_H = 26;
export const EDGE = 6;

const GHOST_KEY = 'marbulon.ghosts';
const FONT10 = '10px system-ui, sans-serif';
const BOLD10 = 'bold 10px system-ui, sans-serif';

// ------------------------------------------------------------ pure helpers

// Placement on the grid counted from the bar line before the tick.
export function snapFromBar(tick, barTick, grid) {
  return Math.max(0, barTick + snap(tick - barTick, grid));
}

// Where a clip made for a note at `tick` goes: from the bar's start (or the
// end of a clip lying between it and the note) to the earlier of 4 bars on
// and the next clip's start. Null when no clip can hold the note there.
export function newClipSpan(clips, barStart, fourBarsEnd, tick) {
  let start = barStart;
  let end = fourBarsEnd;
  for (const c of clips) {
    if (c.start <= tick && c.end > tick) return null;
    if (c.end <= tick && c.end > start) start = c.end;
    if (c.start > tick && c.start < end) end = c.start;
  }
  if (!(end > tick) || start > tick) return null;
  return { start, end };
}

// EditNotes ops of changed notes, one list per clip: every remove before any
// add, so notes that swap places never meet.
export function noteOps(changes) {
  const byClip = new Map();
  for (const { before, after } of changes) {
    let o = byClip.get(before.clip);
    if (!o) byClip.set(before.clip, (o = { removes: [], adds: [] }));
    o.removes.push({ op: 'remove', match: { tick: before.tick - before.cs, pitch: before.pitch } });
    o.adds.push({ op: 'add', note: clipNote(after) });
  }
  return [...byClip].map(([clipId, o]) => ({ clipId, ops: [...o.removes, ...o.adds] }));
}

export function clipNote(n) {
  const note = { tick: n.tick - n.cs, dur: n.dur, pitch: n.pitch, vel: n.vel };
  if (n.bend && n.bend.length) note.bend = n.bend;
  return note;
}

// One offset for all grabbed notes, held so each stays inside its clip and
// within pitches 0..127.
export function limitMove(notes, dt, dp) {
  let lo = -Infinity;
  let hi = Infinity;
  let plo = -127;
  let phi = 127;
  for (const n of notes) {
    lo = Math.max(lo, n.cs - n.tick);
    hi = Math.min(hi, n.ce - n.dur - n.tick);
    plo = Math.max(plo, -n.pitch);
    phi = Math.min(phi, 127 - n.pitch);
  }
  return { dt: lo > hi ? 0 : clamp(dt, lo, hi), dp: clamp(dp, plo, phi) };
}

// New velocities: each keeps its distance from the grabbed note's.
export const shiftVel = (vels, grabbed, v) => vels.map((x) => clamp(x + (v - grabbed), 1, 127));

// Rows of pitch scroll from an accumulated wheel: whole rows move, the rest
// is kept, and at either end the rest is dropped so scrolling back responds
// at once.
export function scrollRows(top, acc, dy, keyH, rows) {
  acc += dy / keyH;
  const whole = Math.trunc(acc);
  acc -= whole;
  const lo = Math.min(127, rows - 1);
  const want = top - whole;
  const next = clamp(want, lo, 127);
  if (next !== want || (next === 127 && acc < 0) || (next === lo && acc > 0)) acc = 0;
  return { top: next, acc };
}

function lowerTick(notes, tick) {
  let lo = 0;
  let hi = notes.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (notes[mid].tick < tick) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

const byTickPitch = (a, b) => a.tick - b.tick || a.pitch - b.pitch;

// The grid's shade, and the tint of a sounding pitch's row under it.
const SHADE = 'rgba(0,0,0,0.30)';
const LIT = 'rgba(90,169,255,0.10)';

// A colour with the sounding tint (when lit) and the shade over it, as a
// canvas blends them: the same pixels as the three fills.
const shades = new Map();
function shaded(color, lit) {
  const key = color + lit;
  let out = shades.get(key);
  if (out) return out;
  const c = typeof OffscreenCanvas !== 'undefined' ? new OffscreenCanvas(16, 16) : document.createElement('canvas');
  c.width = 16;
  c.height = 16;
  const ctx = c.getContext('2d', { alpha: false });
  for (const f of [color, lit, SHADE]) {
    if (!f) continue;
    ctx.fillStyle = f;
    ctx.fillRect(0, 0, 16, 16);
  }
  const [r, g, b] = ctx.getImageData(8, 8, 1, 1).data;
  out = 'rgb(' + r + ',' + g + ',' + b + ')';
  shades.set(key, out);
  return out;
}

// ------------------------------------------------------------ the view

export class TrackView {
  constructor(root, store, actions) {
    this.root = root;
    this.store = store;
    this.actions = actions;
    this.wrap = el('div', { class: 'tv-canvas' });
    this.canvas = el('canvas', { tabindex: '0', class: 'tv-roll' });
    this.wrap.append(this.canvas);
    this.side = el('div', { class: 'tv-side' });
    root.append(this.wrap, this.side);
    this.b = new Canvas2DBackend(this.canvas, false);
    this.vp = new Viewport();
    this.vp.x0 = KEYS_W;
    this.vp.pxPerTick = 0.05;
    this.notes = [];
    this.pedals = [];
    this.selected = new Set();
    this.keyH = 12;
    this.topPitch = 84;
    this.dirty = false;
    this.whole = true;
    // During a vocal drag: what the canvas shows under the vocal editor's
    // notes (lanes, grid, waveform, keys), and the view it was drawn for.
    this.under = null;
    this.shownView = null;
    this.trackId = '';
    this.track = null;
    this.audio = false;
    this.keys = true;
    this.pitchMode = true;
    this.bendMode = false;
    this.pitch = new Map();
    this.tsel = new Set();
    this.bender = null;
    this.vocal = null;
    this.ghosts = null;
    this.drag = null;
    this.missed = false;
    this.wheelAcc = 0;
    this.held = -1;
    this.maxDur = 0;
    this.panelKey = '';
    this.hover = null;
    this.added = null;
    this.isOpen = false;
    this.frame = 0;
    this.canvas.addEventListener('pointerdown', (e) => this.down(e));
    this.canvas.addEventListener('pointermove', (e) => this.move(e));
    this.canvas.addEventListener('pointerup', (e) => this.up(e));
    this.canvas.addEventListener('pointercancel', (e) => this.up(e, true));
    this.canvas.addEventListener('lostpointercapture', (e) => this.drag && this.up(e, true));
    this.canvas.addEventListener('dblclick', (e) => this.dblclick(e));
    this.canvas.addEventListener('wheel', (e) => this.wheel(e), { passive: false });
    this.canvas.addEventListener('keydown', (e) => this.key(e));
    this.canvas.addEventListener('contextmenu', (e) => e.preventDefault());
    store.addEventListener('project', () => this.isOpen && this.sync());
    store.addEventListener('playhead', () => this.isOpen && this.onPlayhead());
    for (const type of ['view', 'transport', 'live', 'selection']) {
      store.addEventListener(type, () => {
        if (!this.isOpen) return;
        this.renderPanel();
        this.invalidate();
      });
    }
  }

  // ---------------------------------------------------------- open, close

  open(trackId, clip) {
    if (trackId !== this.trackId) {
      this.vocal?.reset?.();
      this.tsel = new Set();
    }
    this.trackId = trackId;
    this.selected = new Set();
    this.isOpen = true;
    this.drag = null;
    this.sync();
    if (!this.track) return;
    if (rememberedGhosts(trackId)) this.loadGhosts();
    requestAnimationFrame(() => {
      if (!this.isOpen) return;
      this.layout();
      const ppq = this.store.timing?.ppq || 960;
      const ref = clip ? this.track.clips.find((c) => c.id === clip.id) || clip : this.track.clips[0];
      const span = ref ? Math.max(ref.end - ref.start, 16 * ppq) : 64 * ppq;
      const gw = Math.max(1, this.b.width - KEYS_W);
      this.vp.scrollTick = ref ? Math.max(0, ref.start - 0.05 * span) : 0;
      this.vp.pxPerTick = Math.max(0.005, gw / (1.1 * span));
      this.fitPitch();
      this.canvas.focus({ preventScroll: true });
      this.invalidate();
    });
  }

  close() {
    this.isOpen = false;
    this.drag = null;
    if (this.held >= 0) this.actions.keyUp?.(this.held);
    this.held = -1;
  }

  layout() {
    const r = this.wrap.getBoundingClientRect();
    if (r.width <= 0 || r.height <= 0) return;
    const w = Math.floor(r.width);
    const h = Math.floor(r.height);
    const dpr = globalThis.devicePixelRatio || 1;
    if (w !== this.b.width || h !== this.b.height || dpr !== this.b.dpr) this.b.resize(w, h, dpr);
    this.vp.width = w - KEYS_W;
    this.draw();
  }

  // Rebuilds the notes from the project; during a drag the rebuild waits
  // for its release.
  sync() {
    if (!this.isOpen) return;
    if (this.drag) {
      this.missed = true;
      return;
    }
    this.missed = false;
    const s = this.store;
    const t = s.tracks.find((x) => x.id === this.trackId);
    if (!t) {
      this.track = null;
      if (this.isOpen) this.actions.close?.();
      return;
    }
    this.track = t;
    this.audio = t.raw.input === 'audio';
    this.keys = !this.audio || this.pitchMode;
    const keep = new Set([...this.selected].map((i) => this.notes[i]).filter(Boolean).map((n) => n.clip + ':' + n.tick + ':' + n.pitch));
    const notes = [];
    const pedals = [];
    let maxDur = 0;
    let bent = false;
    for (const c of t.clips) {
      if (c.pending || c.raw.audioRef) continue;
      for (const n of c.raw.notes || []) {
        const bend = n.bend && n.bend.length ? n.bend : null;
        if (bend) bent = true;
        notes.push({ tick: c.start + n.tick, dur: n.dur, pitch: n.pitch, vel: n.vel, bend, clip: c.id, cs: c.start, ce: c.end });
        if (n.dur > maxDur) maxDur = n.dur;
      }
      for (const p of c.raw.pedal || []) pedals.push({ tick: c.start + p.tick, dur: p.dur, clip: c.id, cs: c.start, ce: c.end });
    }
    notes.sort(byTickPitch);
    pedals.sort((a, b) => a.tick - b.tick);
    this.notes = notes;
    this.pedals = pedals;
    this.maxDur = maxDur;
    this.selected = new Set();
    if (keep.size) notes.forEach((n, i) => keep.has(n.clip + ':' + n.tick + ':' + n.pitch) && this.selected.add(i));
    if (!this.audio && (bent || this.bendMode)) this.loadBender();
    if (this.audio) this.loadVocal();
    this.renderPanel();
    this.invalidate();
  }

  invalidate() {
    this.whole = true;
    this.ask();
  }

  // Only what a vocal drag moves has changed: the next frame may draw just
  // that over the picture already on the canvas.
  invalidateMoving() {
    this.ask();
  }

  // Only the notes a move or resize drag holds have changed (after the
  // first step, which draws them apart from the rest for the first time).
  invalidateNotes(first) {
    if (first) this.invalidate();
    else this.ask();
  }

  ask() {
    this.dirty = true;
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      const whole = this.whole;
      this.whole = false;
      if (this.isOpen && this.dirty) this.draw(!whole);
    });
  }

  // ---------------------------------------------------------- geometry

  geo() {
    const h = this.b.height;
    const lanes = this.audio ? (this.pitchMode ? SOUND_H : 0) : VEL_H + PEDAL_H;
    const gridBottom = Math.max(RULER_H + 1, h - lanes);
    return { gridTop: RULER_H, gridBottom, velTop: gridBottom, pedTop: gridBottom + VEL_H, sndTop: gridBottom };
  }

  rows(g = this.geo()) {
    return Math.max(1, Math.floor((g.gridBottom - g.gridTop) / this.keyH));
  }

  y(pitch, g = this.geo()) {
    return g.gridTop + (this.topPitch - pitch) * this.keyH;
  }

  pitchAt(y, g = this.geo()) {
    return clamp(this.topPitch - Math.floor((y - g.gridTop) / this.keyH), 0, 127);
  }

  zone(x, y) {
    const g = this.geo();
    let kind = 'none';
    if (y < RULER_H) kind = 'ruler';
    else if (y < g.gridBottom) kind = 'grid';
    else if (this.audio && this.pitchMode && y < g.sndTop + SOUND_H) kind = 'sounds';
    else if (!this.audio && y < g.pedTop) kind = 'vel';
    else if (!this.audio && y < g.pedTop + PEDAL_H) kind = 'pedal';
    return { kind, geometry: g };
  }

  snapTick(tick, free) {
    if (free) return Math.max(0, Math.round(tick));
    const s = this.store;
    const ppq = s.timing?.ppq || 960;
    tick = Math.max(0, tick);
    s.ensureBars(tick);
    const bar = s.timing.bars[s.barAt(tick)];
    const grid = Math.min(s.ui.snap, gridStep(this.vp.pxPerTick, ppq, 10));
    return snapFromBar(tick, bar ? bar.tick : 0, grid);
  }

  barStart(tick) {
    const s = this.store;
    s.ensureBars(tick);
    return s.timing.bars[s.barAt(tick)].tick;
  }

  // ---------------------------------------------------------- pitches

  fitPitch() {
    const g = this.geo();
    const gh = g.gridBottom - g.gridTop;
    let lo = Infinity;
    let hi = -Infinity;
    if (this.audio) {
      for (const c of this.track?.clips || []) {
        if (!c.raw.audioRef) continue;
        for (const n of this.tuneNotes(c) || []) {
          if (!(n.pitch > 0)) continue;
          const p = n.pitch + (n.shift || 0);
          lo = Math.min(lo, p);
          hi = Math.max(hi, p);
        }
      }
    } else {
      for (const n of this.notes) {
        lo = Math.min(lo, n.pitch);
        hi = Math.max(hi, n.pitch);
      }
    }
    let rows = Math.max(1, Math.floor(gh / this.keyH));
    if (lo > hi) {
      this.topPitch = clamp(72 + Math.floor(rows / 2), Math.min(127, rows - 1), 127);
      this.invalidate();
      return;
    }
    lo = Math.floor(lo);
    hi = Math.ceil(hi);
    if (this.audio) this.keyH = 28;
    if ((hi - lo + 4) * this.keyH > gh) this.keyH = Math.max(this.audio ? 16 : 7, Math.floor(gh / (hi - lo + 4)));
    rows = Math.max(1, Math.floor(gh / this.keyH));
    this.topPitch = clamp(Math.round((hi + lo) / 2 + rows / 2), Math.min(127, rows - 1), 127);
    this.invalidate();
  }

  showPitches(lo, hi) {
    const rows = this.rows();
    this.topPitch = clamp(Math.round((Math.floor(lo) + Math.ceil(hi)) / 2 + rows / 2), Math.min(127, rows - 1), 127);
    this.invalidate();
  }

  reveal(pitch) {
    const rows = this.rows();
    if (pitch > this.topPitch || pitch <= this.topPitch - rows) this.showPitches(pitch, pitch);
  }

  follow(tick) {
    const [a, b] = this.vp.visible;
    if (tick < a || tick > b - (b - a) * 0.05) {
      this.vp.scrollTick = Math.max(0, tick - (b - a) * 0.1);
      this.invalidate();
    }
  }

  onPlayhead() {
    if (this.store.transport.playing) this.follow(this.store.playheadTick);
    this.invalidate();
  }

  selectAll() {
    if (this.audio) return this.vocal?.selectAll?.();
    this.selected = new Set(this.notes.map((_, i) => i));
    this.renderPanel();
    this.invalidate();
  }

  setBendMode(on) {
    this.bendMode = !!on;
    if (on) this.loadBender();
    this.renderPanel(true);
    this.invalidate();
  }

  // ---------------------------------------------------------- sub-editors

  loadBender() {
    if (this.bender || this.benderLoading) return;
    this.benderLoading = import('./bend.js').then((m) => {
      this.bender = new m.Bender(this);
      this.renderPanel(true);
      this.invalidate();
    }).catch(() => {
      this.benderLoading = null;
    });
  }

  // The vocal editor may be missing from this build: the audio track then
  // shows its waveforms only.
  loadVocal() {
    if (!this.track.clips.some((c) => c.raw.audioRef)) return;
    for (const c of this.track.clips) if (c.raw.audioRef) this.loadPitch(c);
    if (this.vocal || this.vocalLoading) return;
    this.vocalLoading = import('./vocal.js').then((m) => {
      this.vocal = new m.Vocal(this);
      this.renderPanel(true);
      this.invalidate();
    }).catch(() => {
      // Without the vocal editor an audio track shows its waveforms.
      this.vocalMissing = true;
      this.pitchMode = false;
      this.keys = false;
      this.renderPanel(true);
      this.invalidate();
    });
  }

  loadPitch(c) {
    if (this.pitch.has(c.id)) return;
    this.pitch.set(c.id, { loading: true });
    import('../lib/api.js').then((api) => api.call('GET', '/api/clips/' + encodeURIComponent(c.id) + '/pitch')).then((a) => {
      const first = ![...this.pitch.values()].some((v) => v && v.rate);
      this.pitch.set(c.id, a && typeof a === 'object' ? a : { none: true });
      if (first && a && a.rate) this.fitPitch();
      this.invalidate();
    }, () => {
      this.pitch.set(c.id, { none: true });
      this.invalidate();
    });
  }

  loadGhosts() {
    if (this.ghostsLoading) return this.ghostsLoading;
    this.ghostsLoading = import('./ghosts.js').then((m) => {
      this.ghosts = new m.Ghosts(this);
      this.renderPanel(true);
      this.invalidate();
      return this.ghosts;
    }).catch((e) => {
      this.ghostsLoading = null;
      throw e;
    });
    return this.ghostsLoading;
  }

  // A clip's notes for the vocal editor: its saved tuning, else what the
  // analysis detected.
  tuneNotes(clip) {
    const raw = clip.raw || clip;
    if (raw.tune && Array.isArray(raw.tune.notes) && raw.tune.notes.length) return raw.tune.notes;
    const a = this.pitch.get(clip.id);
    return a && Array.isArray(a.notes) ? a.notes : [];
  }

  assetTick(clip, seconds) {
    const s = this.store;
    const raw = clip.raw || clip;
    return s.secToTick(s.tickToSec(clip.start) + seconds - (raw.audioOffset || 0));
  }

  // ---------------------------------------------------------- commits

  // One EditNotes per clip for the notes at `indices` that differ from
  // their `originals`.
  commitNotes(indices, originals) {
    const changes = [];
    indices.forEach((i, k) => {
      const a = this.notes[i];
      const b = originals[k];
      if (!a || !b) return;
      if (a.tick === b.tick && a.dur === b.dur && a.pitch === b.pitch && a.vel === b.vel) return;
      changes.push({ before: b, after: a });
    });
    const sent = noteOps(changes);
    for (const { clipId, ops } of sent) this.send(clipId, ops);
    return sent.length > 0;
  }

  send(clipId, ops) {
    const p = this.actions.editNotes?.(clipId, ops);
    return Promise.resolve(p).catch((e) => this.rejected(e));
  }

  rejected(e) {
    this.actions.status?.('edit rejected: ' + ((e && e.message) || e));
    this.drag = null;
    this.sync();
  }

  removeNotes(indices) {
    const byClip = new Map();
    for (const i of indices) {
      const n = this.notes[i];
      if (!n) continue;
      if (!byClip.has(n.clip)) byClip.set(n.clip, []);
      byClip.get(n.clip).push({ op: 'remove', match: { tick: n.tick - n.cs, pitch: n.pitch } });
    }
    const gone = new Set(indices);
    this.notes = this.notes.filter((_, i) => !gone.has(i));
    this.selected = new Set();
    for (const [clipId, ops] of byClip) this.send(clipId, ops);
    this.renderPanel();
    this.invalidate();
  }

  sendPedal(clipId) {
    const pedal = this.pedals.filter((p) => p.clip === clipId && p.dur > 0).map((p) => ({ tick: p.tick - p.cs, dur: p.dur }));
    Promise.resolve(this.actions.setPedal?.(clipId, pedal)).catch((e) => this.rejected(e));
  }

  // ---------------------------------------------------------- hit tests

  point(e) {
    const r = this.canvas.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  }

  visibleRange() {
    const [t0, t1] = this.vp.visible;
    return [t0, t1];
  }

  noteAt(x, y) {
    const g = this.geo();
    const pitch = this.pitchAt(y, g);
    const tick = this.vp.tick(x);
    let hit = -1;
    const end = lowerTick(this.notes, tick + 1);
    for (let i = lowerTick(this.notes, tick - this.maxDur); i < end; i++) {
      const n = this.notes[i];
      if (n.pitch === pitch && n.tick <= tick && tick < n.tick + n.dur) hit = i;
    }
    if (hit < 0) return null;
    const n = this.notes[hit];
    const xe = this.vp.x(n.tick + n.dur);
    const w = n.dur * this.vp.pxPerTick;
    return { index: hit, end: w > 12 && Math.abs(x - xe) <= EDGE };
  }

  pedalAt(x) {
    const px = this.vp.pxPerTick;
    let hit = -1;
    this.pedals.forEach((p, i) => {
      const a = this.vp.x(p.tick);
      const b = this.vp.x(p.tick + p.dur);
      if (x >= a - 3 && x <= b + 3) hit = i;
    });
    if (hit < 0) return null;
    const p = this.pedals[hit];
    const a = this.vp.x(p.tick);
    const b = this.vp.x(p.tick + p.dur);
    let part = 'move';
    if (p.dur * px > 18) {
      if (Math.abs(x - a) <= EDGE) part = 'start';
      else if (Math.abs(x - b) <= EDGE) part = 'end';
    } else if (x >= (a + b) / 2) part = 'end';
    return { index: hit, part };
  }

  midiClipAt(tick) {
    for (const c of this.track?.clips || []) {
      if (!c.pending && !c.raw.audioRef && c.start <= tick && tick < c.end) return c;
    }
    return null;
  }

  badges(g = this.geo()) {
    if (!this.keys) return { up: [], down: [] };
    const [t0, t1] = this.visibleRange();
    const top = this.topPitch;
    const bottom = top - this.rows(g) + 1;
    const up = [];
    const down = [];
    const look = (p) => {
      if (p > top) up.push(p);
      else if (p < bottom) down.push(p);
    };
    if (this.audio) {
      for (const c of this.track.clips) {
        if (!c.raw.audioRef) continue;
        const { a, b, p, longest } = this.noteTicks(c);
        for (let i = lowerBound(a, t0 - longest); i < a.length && a[i] <= t1; i++) if (b[i] >= t0) look(p[i]);
      }
    } else {
      const end = lowerTick(this.notes, t1);
      for (let i = lowerTick(this.notes, t0 - this.maxDur); i < end; i++) {
        const n = this.notes[i];
        if (n.tick + n.dur >= t0) look(n.pitch);
      }
      for (const n of this.recNotes()) if (n.tick + n.dur >= t0 && n.tick <= t1) look(n.pitch);
    }
    return { up, down };
  }

  // An audio clip's pitched notes as tick spans in start order (a, b) with
  // their pitches as drawn (p) and the longest span, kept while its notes,
  // its place and the time map stay the same: a vocal drag step asks for
  // the badges once per column it draws, and a long take's every note
  // through the time map each time would cost more than the step's notes.
  noteTicks(c) {
    const notes = this.tuneNotes(c);
    const offset = (c.raw || c).audioOffset || 0;
    const timing = this.store.timing, tempo = timing?.tempo;
    this.tickSpans ??= new WeakMap();
    const old = this.tickSpans.get(notes);
    if (old && old.start === c.start && old.offset === offset && old.timing === timing && old.tempo === tempo) return old;
    const spans = [];
    for (const n of notes) {
      if (!(n.pitch > 0)) continue;
      const a = this.assetTick(c, n.start);
      const b = this.assetTick(c, n.end);
      // Spans without a start or end are never in view.
      if (!Number.isNaN(a) && !Number.isNaN(b)) spans.push({ a, b, p: n.pitch + (n.shift || 0) });
    }
    spans.sort((x, y) => x.a - y.a);
    const k = spans.length;
    const out = { start: c.start, offset, timing, tempo, a: new Float64Array(k), b: new Float64Array(k), p: new Float64Array(k), longest: 0 };
    spans.forEach((s, i) => {
      out.a[i] = s.a;
      out.b[i] = s.b;
      out.p[i] = s.p;
      if (s.b - s.a > out.longest) out.longest = s.b - s.a;
    });
    this.tickSpans.set(notes, out);
    return out;
  }

  recNotes() {
    const p = this.store.recPreview;
    return this.store.transport.recording && p && p.trackId === this.trackId ? p.notes || [] : [];
  }

  // ---------------------------------------------------------- pointer

  down(e) {
    if (e.button !== 0 || !this.track) return;
    this.canvas.focus({ preventScroll: true });
    const { x, y } = this.point(e);
    try {
      this.canvas.setPointerCapture(e.pointerId);
    } catch {
      // A touch that already ended: nothing to capture.
    }
    const s = this.store;
    const g = this.geo();
    const tick = this.vp.tick(x);
    const base = { x0: x, y0: y, x, y, tick0: tick, moved: false, shift: e.shiftKey, alt: e.altKey };
    const z = this.zone(x, y);
    if (x < KEYS_W) {
      if (this.keys && y >= g.gridTop && y < g.gridBottom) {
        const b = this.badges(g);
        if (b.up.length && y < g.gridTop + BADGE_H) return this.showPitches(Math.min(...b.up), Math.max(...b.up));
        if (b.down.length && y >= g.gridBottom - BADGE_H) return this.showPitches(Math.min(...b.down), Math.max(...b.down));
        const p = this.pitchAt(y, g);
        this.held = p;
        this.actions.keyDown?.(p);
        this.drag = { ...base, kind: 'keys', pitch: p };
        this.invalidate();
      }
      return;
    }
    if (y < LOOP_H) return this.downLoop(base, x, tick, e);
    if (z.kind === 'ruler') {
      this.drag = { ...base, kind: 'seek' };
      this.actions.seek?.(this.snapTick(tick, e.altKey));
      return;
    }
    if (this.audio) {
      if (z.kind === 'grid' || z.kind === 'sounds') {
        if (this.pitchMode && this.vocal && this.vocal.down(e, x, y, z)) {
          this.drag = { ...base, kind: 'vocal' };
          return;
        }
        if (this.pitchMode && z.kind === 'grid') {
          if (!e.shiftKey) this.tsel = new Set();
          this.drag = { ...base, kind: 'box', tuned: true, base: new Set(this.tsel) };
          this.invalidate();
        }
      }
      return;
    }
    if (z.kind === 'pedal') return this.downPedal(base, x, tick, e);
    if (z.kind === 'vel') return this.downVel(base, x, y);
    if (z.kind !== 'grid') return;
    if (this.bendMode) {
      if (this.bender && this.bender.down(e, x, y, z)) {
        this.drag = { ...base, kind: 'bend' };
        return;
      }
      this.drag = { ...base, kind: 'box', noAdd: true, base: e.shiftKey ? new Set(this.selected) : new Set() };
      if (!e.shiftKey) this.selected = new Set();
      this.invalidate();
      return;
    }
    const hit = this.noteAt(x, y);
    if (hit) {
      const i = hit.index;
      if (e.shiftKey && this.selected.has(i)) {
        this.selected.delete(i);
        this.renderPanel();
        this.invalidate();
        return;
      }
      if (e.shiftKey) this.selected.add(i);
      else if (!this.selected.has(i)) this.selected = new Set([i]);
      const idx = [...this.selected].sort((a, b) => a - b);
      const n = this.notes[i];
      this.drag = {
        ...base, kind: hit.end ? 'resize' : 'move', grab: i, idx,
        originals: idx.map((k) => ({ ...this.notes[k] })), pitch0: this.pitchAt(y, g), dp: 0,
      };
      if (!hit.end) this.actions.preview?.(n.pitch);
      this.renderPanel();
      this.invalidate();
      return;
    }
    this.drag = { ...base, kind: 'box', base: e.shiftKey ? new Set(this.selected) : new Set() };
    if (!e.shiftKey) this.selected = new Set();
    this.invalidate();
  }

  downLoop(base, x, tick, e) {
    const l = this.store.ui.loop;
    if (l && l.end > l.start) {
      const xs = this.vp.x(l.start);
      const xe = this.vp.x(l.end);
      if (Math.abs(x - xe) <= 5) return (this.drag = { ...base, kind: 'loop', mode: 'end', loop: { ...l } });
      if (Math.abs(x - xs) <= 5) return (this.drag = { ...base, kind: 'loop', mode: 'start', loop: { ...l } });
      if (x > xs && x < xe) return (this.drag = { ...base, kind: 'loop', mode: 'move', loop: { ...l }, grab: tick - l.start });
    }
    const anchor = this.loopTick(tick, e);
    this.drag = { ...base, kind: 'loop', mode: 'new', anchor, loop: { start: anchor, end: anchor } };
  }

  // Whole bars unless Alt (free) or Shift (the grid) is held.
  loopTick(tick, e) {
    if (e.altKey) return this.snapTick(tick, true);
    if (e.shiftKey) return this.snapTick(tick, false);
    const s = this.store;
    s.ensureBars(tick, s.barAt(Math.max(0, tick)) + 2);
    const bars = s.timing.bars;
    const b = s.barAt(Math.max(0, tick));
    const a = bars[b].tick;
    const c = bars[b + 1]?.tick ?? a;
    return tick - a < c - tick ? a : c;
  }

  downPedal(base, x, tick, e) {
    const hit = this.pedalAt(x);
    if (hit) {
      const p = this.pedals[hit.index];
      this.drag = { ...base, kind: 'pedal', mode: hit.part, index: hit.index, orig: { ...p } };
      return;
    }
    const c = this.midiClipAt(tick);
    if (!c) {
      this.actions.status?.('the pedal goes in a MIDI clip: draw one first');
      return;
    }
    const at = clamp(this.snapTick(tick, e.altKey), c.start, c.end - 1);
    this.pedals.push({ tick: at, dur: 0, clip: c.id, cs: c.start, ce: c.end });
    this.drag = { ...base, kind: 'pedal', mode: 'new', index: this.pedals.length - 1, anchor: at };
  }

  downVel(base, x, y) {
    let best = -1;
    let dist = 8.0001;
    const [t0, t1] = this.visibleRange();
    const end = lowerTick(this.notes, t1 + 1);
    for (let i = lowerTick(this.notes, t0 - 10 / this.vp.pxPerTick); i < end; i++) {
      const d = Math.abs(this.vp.x(this.notes[i].tick) - x);
      if (d < dist) {
        dist = d;
        best = i;
      }
    }
    if (best < 0) return;
    const idx = this.selected.has(best) ? [...this.selected].sort((a, b) => a - b) : [best];
    this.drag = { ...base, kind: 'vel', grab: best, idx, originals: idx.map((k) => ({ ...this.notes[k] })) };
    this.velTo(y);
  }

  velTo(y) {
    const d = this.drag;
    const g = this.geo();
    const laneBottom = g.velTop + VEL_H;
    const v = clamp(Math.round(((laneBottom - 4 - y) / (VEL_H - 10)) * 127), 1, 127);
    if (d.moved && d.shownVel === v) return;
    d.shownVel = v;
    const grabbed = d.originals[d.idx.indexOf(d.grab)].vel;
    const vels = shiftVel(d.originals.map((n) => n.vel), grabbed, v);
    d.idx.forEach((k, j) => {
      this.notes[k].vel = vels[j];
    });
    d.moved = true;
    this.invalidate();
  }

  move(e) {
    const { x, y } = this.point(e);
    const d = this.drag;
    if (!d) return this.hoverAt(x, y, e);
    if (e.buttons === 0 && e.pointerType === 'mouse') return this.up(e, true);
    d.x = x;
    d.y = y;
    const dist = Math.max(Math.abs(x - d.x0), Math.abs(y - d.y0));
    const tick = this.vp.tick(x);
    const s = this.store;
    switch (d.kind) {
      case 'keys': {
        const p = this.pitchAt(y);
        if (p !== d.pitch && x < KEYS_W + 40) {
          this.actions.keyUp?.(d.pitch);
          this.actions.keyDown?.(p);
          d.pitch = p;
          this.held = p;
          this.invalidate();
        }
        return;
      }
      case 'seek':
        this.actions.seek?.(this.snapTick(tick, e.altKey));
        return;
      case 'loop': {
        if (!d.moved && dist < 3 && d.mode === 'move') return;
        d.moved = true;
        const t = this.loopTick(tick, e);
        let { start, end } = d.loop;
        if (d.mode === 'new') [start, end] = d.anchor <= t ? [d.anchor, t] : [t, d.anchor];
        else if (d.mode === 'start') start = Math.min(t, end - 1);
        else if (d.mode === 'end') end = Math.max(t, start + 1);
        else {
          const len = end - start;
          start = this.loopTick(tick - d.grab, e);
          end = start + len;
        }
        if (end > start) this.actions.setLoop?.(Math.max(0, start), end);
        this.invalidate();
        return;
      }
      case 'vocal':
        this.vocal?.move(e, x, y);
        this.invalidateMoving();
        return;
      case 'bend':
        this.bender?.move(e, x, y);
        this.invalidate();
        return;
      case 'vel':
        this.velTo(y);
        return;
      case 'pedal':
        return this.movePedal(d, tick, dist, e);
      case 'box': {
        if (!d.moved && dist <= 4) return;
        d.moved = true;
        if (d.tuned) this.vocal?.marquee?.(this.boxOf(d));
        else this.boxSelect(d);
        this.invalidate();
        return;
      }
      case 'move': {
        if (!d.moved && dist < 3) return;
        d.moved = true;
        const g = s.ui.snap;
        let dt = tick - d.tick0;
        dt = e.altKey ? Math.round(dt) : snap(dt, g);
        const lim = limitMove(d.originals, dt, this.pitchAt(y) - d.pitch0);
        // A move within the same grid cell changes nothing on screen.
        const same = d.shown && d.shown.dt === lim.dt && d.shown.dp === lim.dp;
        if (same) return;
        d.idx.forEach((k, j) => {
          this.notes[k].tick = d.originals[j].tick + lim.dt;
          this.notes[k].pitch = d.originals[j].pitch + lim.dp;
        });
        if (lim.dp !== d.dp) {
          d.dp = lim.dp;
          if (lim.dp) this.actions.preview?.(this.notes[d.grab].pitch);
        }
        this.invalidateNotes(!d.shown);
        d.shown = lim;
        return;
      }
      case 'resize': {
        if (!d.moved && dist < 3) return;
        d.moved = true;
        const g = s.ui.snap;
        const o = d.originals[d.idx.indexOf(d.grab)];
        const endTick = e.altKey ? Math.round(tick) : snap(tick, g);
        const delta = endTick - (o.tick + o.dur);
        if (d.shown && d.shown.delta === delta && d.shown.g === g) return;
        const min = g > 0 ? Math.max(1, g / 2) : 30;
        d.idx.forEach((k, j) => {
          const n = d.originals[j];
          this.notes[k].dur = Math.round(clamp(n.dur + delta, Math.min(min, n.ce - n.tick), n.ce - n.tick));
        });
        this.invalidateNotes(!d.shown);
        d.shown = { delta, g };
        return;
      }
      default:
    }
  }

  movePedal(d, tick, dist, e) {
    if (!d.moved && dist < 3) return;
    d.moved = true;
    const p = this.pedals[d.index];
    const t = this.snapTick(tick, e.altKey);
    if (d.mode === 'new') {
      const a = d.anchor;
      const b = clamp(t, p.cs, p.ce);
      p.tick = Math.min(a, b);
      p.dur = Math.abs(b - a);
    } else if (d.mode === 'start') {
      const end = d.orig.tick + d.orig.dur;
      p.tick = clamp(t, p.cs, end - 1);
      p.dur = end - p.tick;
    } else if (d.mode === 'end') {
      p.dur = clamp(t, d.orig.tick + 1, p.ce) - d.orig.tick;
    } else {
      const off = e.altKey ? Math.round(tick - d.tick0) : snap(tick - d.tick0, this.store.ui.snap);
      p.tick = clamp(d.orig.tick + off, p.cs, p.ce - d.orig.dur);
    }
    this.invalidate();
  }

  boxOf(d) {
    const g = this.geo();
    const x0 = Math.max(KEYS_W, Math.min(d.x0, d.x));
    const x1 = Math.max(d.x0, d.x);
    const y0 = Math.max(g.gridTop, Math.min(d.y0, d.y));
    const y1 = Math.min(g.gridBottom, Math.max(d.y0, d.y));
    // p0..p1: the rows it touches; lo..hi: the pitches at its edges, a
    // row's centre standing for its whole pitch.
    const at = (y) => this.topPitch + 0.5 - (y - g.gridTop) / this.keyH;
    return {
      x0, x1, y0, y1, t0: this.vp.tick(x0), t1: this.vp.tick(x1), p0: this.pitchAt(y1 - 0.001, g), p1: this.pitchAt(y0, g),
      lo: at(y1), hi: at(y0), add: !!d.shift, base: d.base,
    };
  }

  boxSelect(d) {
    const b = this.boxOf(d);
    const sel = new Set(d.base);
    const end = lowerTick(this.notes, b.t1);
    for (let i = lowerTick(this.notes, b.t0 - this.maxDur); i < end; i++) {
      const n = this.notes[i];
      if (n.tick + n.dur > b.t0 && n.tick < b.t1 && n.pitch >= b.p0 && n.pitch <= b.p1) sel.add(i);
    }
    this.selected = sel;
  }

  up(e, cancelled = false) {
    const d = this.drag;
    if (!d) return;
    this.drag = null;
    let sent = false;
    switch (d.kind) {
      case 'keys':
        this.actions.keyUp?.(d.pitch);
        this.held = -1;
        break;
      case 'loop':
        if (d.mode === 'move' && !d.moved) this.actions.toggleLoop?.();
        else this.actions.loopDone?.();
        break;
      case 'vocal':
        this.vocal?.up();
        break;
      case 'bend':
        sent = !!this.bender?.up();
        break;
      case 'move':
      case 'resize':
      case 'vel':
        if (d.moved && !cancelled) sent = this.commitNotes(d.idx, d.originals);
        else if (d.moved) this.restore(d);
        if (d.moved) this.resort();
        break;
      case 'pedal':
        if (!cancelled) sent = this.upPedal(d);
        break;
      case 'box':
        if (d.tuned) break;
        if (!d.moved && d.noAdd) {
          this.renderPanel(true);
          break;
        }
        if (!d.moved && !cancelled) sent = this.addNote(d, e);
        break;
      default:
    }
    // An update that came during the gesture was held back: shown now,
    // unless the edit just sent brings the next one.
    if (this.missed && !sent) this.sync();
    this.renderPanel();
    this.invalidate();
  }

  // A move leaves the list out of order until the project comes back.
  resort() {
    const sel = new Set([...this.selected].map((i) => this.notes[i]));
    this.notes.sort(byTickPitch);
    this.selected = new Set();
    this.notes.forEach((n, i) => sel.has(n) && this.selected.add(i));
  }

  restore(d) {
    d.idx.forEach((k, j) => Object.assign(this.notes[k], d.originals[j]));
  }

  upPedal(d) {
    const p = this.pedals[d.index];
    if (d.mode === 'new' && !d.moved) {
      const s = this.store;
      const ppq = s.timing.ppq;
      s.ensureBars(p.tick, s.barAt(p.tick) + 2);
      const next = s.timing.bars[s.barAt(p.tick) + 1].tick;
      p.dur = Math.min(Math.max(next, p.tick + ppq), p.ce) - p.tick;
    } else if (!d.moved) {
      if (d.mode !== 'move') return false;
      this.pedals.splice(d.index, 1);
    }
    this.sendPedal(p.clip);
    return true;
  }

  // A click on empty grid: a note at the cell, in the clip there or in a
  // clip made to hold it.
  addNote(d, e) {
    const s = this.store;
    const ppq = s.timing.ppq;
    const g = s.ui.snap;
    const dur0 = g > 0 ? g : ppq / 4;
    const tick = this.snapTick(d.tick0 - g / 2, e.altKey);
    const pitch = this.pitchAt(d.y0);
    const c = this.midiClipAt(tick);
    let note;
    if (c) {
      note = { tick, dur: Math.max(1, Math.min(dur0, c.end - tick)), pitch, vel: 90, bend: null, clip: c.id, cs: c.start, ce: c.end };
      this.send(c.id, [{ op: 'add', note: clipNote(note) }]);
    } else {
      const bar = this.barStart(tick);
      s.ensureBars(bar, s.barAt(bar) + 5);
      const four = s.timing.bars[s.barAt(bar) + 4].tick;
      const span = newClipSpan(this.track.clips, bar, four, tick);
      if (!span) {
        this.actions.status?.('no room for a clip here');
        return false;
      }
      note = { tick, dur: Math.max(1, Math.min(dur0, span.end - tick)), pitch, vel: 90, bend: null, clip: '', cs: span.start, ce: span.end };
      const r = this.actions.addClip?.(this.trackId, { start: span.start, len: span.end - span.start, notes: [clipNote(note)] });
      Promise.resolve(r).catch((err) => this.rejected(err));
    }
    this.notes.push(note);
    this.notes.sort(byTickPitch);
    const i = this.notes.indexOf(note);
    this.selected = new Set([i]);
    this.added = { note, at: performance.now() };
    this.actions.preview?.(pitch);
    return true;
  }

  dblclick(e) {
    const { x, y } = this.point(e);
    const z = this.zone(x, y);
    if (z.kind !== 'grid' && z.kind !== 'sounds') return;
    if (this.audio) return this.vocal?.double?.(x, y, z);
    if (this.bendMode) return this.bender?.double?.(x, y, z);
    const hit = this.noteAt(x, y);
    if (!hit) return;
    // The first click of a double-click on empty grid added this note:
    // the double-click keeps it.
    if (this.added && this.notes[hit.index] === this.added.note && performance.now() - this.added.at < 800) return;
    this.removeNotes([hit.index]);
  }

  hoverAt(x, y, e) {
    let cursor = 'default';
    const g = this.geo();
    const z = this.zone(x, y);
    if (x < KEYS_W) {
      const b = this.badges(g);
      if ((b.up.length && y >= g.gridTop && y < g.gridTop + BADGE_H) || (b.down.length && y < g.gridBottom && y >= g.gridBottom - BADGE_H)) cursor = 'pointer';
    } else if (y < LOOP_H) cursor = 'ew-resize';
    else if (this.audio) {
      if (this.pitchMode && this.vocal && (z.kind === 'grid' || z.kind === 'sounds')) cursor = this.vocal.cursor(x, y, z) || 'crosshair';
    } else if (z.kind === 'pedal') {
      const h = this.pedalAt(x);
      cursor = h ? (h.part === 'move' ? 'pointer' : 'ew-resize') : 'crosshair';
    } else if (z.kind === 'grid') {
      if (this.bendMode) cursor = (this.bender && this.bender.cursor(x, y, z)) || 'crosshair';
      else {
        const h = this.noteAt(x, y);
        cursor = h ? (h.end ? 'ew-resize' : 'grab') : 'crosshair';
      }
    }
    if (this.canvas.style.cursor !== cursor) this.canvas.style.cursor = cursor;
  }

  // ---------------------------------------------------------- keys, wheel

  key(e) {
    let done = false;
    if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === 'a') {
      this.selectAll();
      done = true;
    } else if (this.audio && this.pitchMode && this.vocal && this.vocal.key(e)) done = true;
    else if (!this.audio && this.bendMode && this.bender && this.bender.key(e)) done = true;
    else if ((e.key === 'Delete' || e.key === 'Backspace') && !e.ctrlKey && !e.metaKey && !this.audio && this.selected.size) {
      this.removeNotes([...this.selected]);
      done = true;
    }
    if (done) {
      e.preventDefault();
      e.stopPropagation();
      this.invalidate();
    }
  }

  wheel(e) {
    e.preventDefault();
    const { x, y } = this.point(e);
    const g = this.geo();
    const unit = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? g.gridBottom - g.gridTop : 1;
    const dx = e.deltaX * unit;
    const dy = e.deltaY * unit;
    const inGrid = x >= KEYS_W && y >= g.gridTop && y < g.gridBottom;
    if (e.ctrlKey || e.metaKey) {
      this.vp.zoomAt(Math.exp(-dy * 0.003), Math.max(KEYS_W, x), 0.002, 4);
    } else if (e.altKey && inGrid && this.keys) {
      const p = (y - g.gridTop) / this.keyH;
      const pitch = this.topPitch - p;
      this.keyH = clamp(Math.round(this.keyH * Math.exp(-dy * 0.004)), 7, 48);
      this.topPitch = clamp(Math.round(pitch + (y - g.gridTop) / this.keyH), Math.min(127, this.rows(g) - 1), 127);
    } else if (e.shiftKey || Math.abs(dx) > Math.abs(dy) || !this.keys || !inGrid) {
      const d = dx || dy;
      this.vp.scrollTick = Math.max(0, this.vp.scrollTick + d / this.vp.pxPerTick);
    } else {
      const r = scrollRows(this.topPitch, this.wheelAcc, dy, this.keyH, this.rows(g));
      this.topPitch = r.top;
      this.wheelAcc = r.acc;
    }
    this.invalidate();
  }

  // ---------------------------------------------------------- drawing

  // moving: only a vocal drag has changed the picture since the last draw.
  draw(moving = false) {
    const t0ms = performance.now();
    this.dirty = false;
    const b = this.b;
    const s = this.store;
    if (!this.track || !s.timing || b.width <= 0) return;
    this.keys = !this.audio || this.pitchMode;
    const g = this.geo();
    const [t0, t1] = this.visibleRange();
    s.ensureBars(t1);
    const view = this.viewKey();
    if (moving && (this.audio ? this.drawMoving(g, t0, t1, view) : this.drawStep(g, t0, t1, view))) {
      s.perf.rollMs = performance.now() - t0ms;
      s.perf.rollMoving = true;
      return;
    }
    const sounding = new Set();
    if (!this.audio) for (const p of s.liveNotes || []) sounding.add(p);
    if (this.held >= 0) sounding.add(this.held);
    const playing = new Set();
    if (s.transport.playing) {
      const ph = s.playheadTick;
      const end = lowerTick(this.notes, ph + 1);
      for (let i = lowerTick(this.notes, ph - this.maxDur); i < end; i++) {
        const n = this.notes[i];
        if (n.tick <= ph && ph < n.tick + n.dur) {
          playing.add(i);
          sounding.add(n.pitch);
        }
      }
    }
    // The vocal editor's drag steps draw over a copy of what lies under its
    // notes, made here once per change of view. The canvas itself is drawn
    // as always, so a whole frame looks the same with or without the copy.
    // A time drag moves the waveform too, and while playing the playhead
    // moves every frame: neither draws a step alone.
    const vocalDrag = this.audio && this.pitchMode && this.vocal?.drag && this.vocal.drag.kind !== 'time' && !s.transport.playing;
    if (vocalDrag) {
      if (!this.under || this.under.width !== b.width || this.under.height !== b.height || this.under.dpr !== b.dpr) this.under = b.layer(b.width, b.height, false);
      this.b = this.under;
      try {
        this.drawUnder(g, t0, t1, sounding, playing);
      } finally {
        this.b = b;
      }
    }
    // While notes are dragged, what stays put is drawn once into a copy and
    // each step draws the dragged notes and what lies over them on that copy,
    // in the order of a whole frame.
    const noteDrag = !vocalDrag && this.draggingNotes() && !s.transport.playing;
    if (noteDrag) {
      if (!this.under || this.under.width !== b.width || this.under.height !== b.height || this.under.dpr !== b.dpr) this.under = b.layer(b.width, b.height, false);
      this.b = this.under;
      try {
        this.drawUnder(g, t0, t1, sounding, playing, 'still');
      } finally {
        this.b = b;
      }
      b.blitParts(this.under, 0, 0, [0, 0, b.canvas.width, b.canvas.height]);
      this.drawMoved(g, t0, t1);
    } else if (!vocalDrag) this.under = null;
    if (!noteDrag) {
      this.drawUnder(g, t0, t1, sounding, playing);
      if (this.audio && this.pitchMode && this.vocal) this.vocal.draw(g, t0, t1);
      this.drawOver(g, t0, t1);
    }
    this.shownView = vocalDrag || noteDrag ? view : null;
    this.vocal?.drawn?.();
    s.perf.rollMs = performance.now() - t0ms;
    s.perf.rollMoving = false;
  }

  // A move or resize of notes under way (past its first few pixels), off
  // Bend mode: its notes are drawn apart from the rest.
  draggingNotes() {
    const d = this.drag;
    return !this.audio && !this.bendMode && !!d && (d.kind === 'move' || d.kind === 'resize') && d.moved;
  }

  // A step of a note drag on the copy of what stays put. False when the
  // step needs a whole frame.
  drawStep(g, t0, t1, view) {
    const b = this.b;
    if (!this.under || !this.shownView || !this.draggingNotes() || this.store.transport.playing || view.some((v, i) => v !== this.shownView[i])) return false;
    b.blitParts(this.under, 0, 0, [0, 0, b.canvas.width, b.canvas.height]);
    this.drawMoved(g, t0, t1);
    return true;
  }

  // What a whole frame draws from the dragged notes on: those notes, every
  // note's start mark, the bends, the selected notes' velocities and what lies
  // over all of it.
  drawMoved(g, t0, t1) {
    const b = this.b;
    b.clip(KEYS_W, g.gridTop, b.width - KEYS_W, g.gridBottom - g.gridTop, () => {
      this.drawNotes(g, t0, t1, new Set(), 'moving');
      this.bender?.draw(g, t0, t1);
    });
    this.drawVel(g, t0, t1, 'moving');
    this.drawOver(g, t0, t1);
  }

  // Everything drawn before the vocal editor's notes. part 'still': only
  // what a note drag leaves in place (see drawMoved for the rest).
  drawUnder(g, t0, t1, sounding, playing, part = 'all') {
    const b = this.b;
    b.clear(theme.bg);
    const gw = b.width - KEYS_W;
    b.clip(KEYS_W, g.gridTop, gw, g.gridBottom - g.gridTop, () => this.drawBackground(g, t0, t1, sounding));
    this.drawGridLines(g, t0, t1);
    b.clip(KEYS_W, g.gridTop, gw, g.gridBottom - g.gridTop, () => {
      if (this.audio) {
        this.drawWaves(g, t0, t1);
        this.ghosts?.draw(g, t0, t1);
      } else {
        this.ghosts?.draw(g, t0, t1);
        this.drawNotes(g, t0, t1, playing, part);
        if (part === 'all') this.bender?.draw(g, t0, t1);
      }
    });
    if (!this.audio) {
      this.drawVel(g, t0, t1, part);
      this.drawPedal(g, t0, t1);
    }
    this.drawKeyboard(g, t0, sounding);
  }

  // Everything drawn after them.
  drawOver(g, t0, t1) {
    const b = this.b;
    this.drawTake(g, t0, t1);
    this.drawBadges(g);
    this.drawBox(g);
    this.drawLaneLabels(g);
    this.drawRuler(g, t0, t1);
    const px = this.vp.x(this.store.playheadTick);
    if (px >= KEYS_W && px <= b.width) {
      b.ctx.fillStyle = theme.playhead;
      b.ctx.fillRect(px - 0.5, 0, 1, b.height);
      b.resetCache();
    }
  }

  // What the picture under the vocal notes depends on.
  viewKey() {
    const b = this.b, vp = this.vp, s = this.store;
    return [b.width, b.height, b.dpr, vp.scrollTick, vp.pxPerTick, vp.x0, this.topPitch, this.keyH, this.track, s.project, s.playheadTick, this.held];
  }

  // A vocal drag step drawn in the columns it changed: there the copy of
  // what lies under the notes is put back and the notes, then what lies
  // over them, drawn again in their order. Elsewhere the canvas already
  // shows this frame. False when the step needs a whole frame.
  drawMoving(g, t0, t1, view) {
    const b = this.b;
    if (!this.under || !this.shownView || !this.vocal || view.some((v, i) => v !== this.shownView[i])) return false;
    const cols = this.vocal.moving(g, t0, t1);
    if (!cols) return false;
    // Whole device pixels, so nothing is blended at a column's edges.
    const d = b.dpr;
    const Y0 = Math.max(0, Math.floor((g.gridTop - 16) * d)), Y1 = Math.min(b.canvas.height, Math.ceil(g.gridBottom * d));
    for (const [xa, xb] of cols) {
      const X0 = Math.max(0, Math.floor(xa * d)), X1 = Math.min(b.canvas.width, Math.ceil(xb * d));
      if (X1 <= X0 || Y1 <= Y0) continue;
      b.blitParts(this.under, 0, 0, [X0, Y0, X1 - X0, Y1 - Y0]);
      b.clip(X0 / d, Y0 / d, (X1 - X0) / d, (Y1 - Y0) / d, () => {
        this.vocal.draw(g, t0, t1, [X0 / d, X1 / d]);
        this.drawOver(g, t0, t1);
      });
    }
    this.vocal.drawn();
    return true;
  }

  drawBackground(g, t0, t1, sounding) {
    const b = this.b;
    const gw = b.width - KEYS_W;
    const segs = this.keys ? (this.actions.keySegments?.() || []).filter((seg) => !(seg.end < t0 || seg.start > t1)) : [];
    // Rows without a key's tint in view: each row in the colour it ends in
    // once shaded, composed by a canvas, instead of a shade over the grid.
    if (this.keys && !segs.length) return this.drawShadedRows(g, sounding);
    if (!this.keys) b.rect(KEYS_W, g.gridTop, gw, g.gridBottom - g.gridTop, theme.lane);
    else {
      const rows = this.rows(g) + 1;
      for (let r = 0; r < rows; r++) {
        const p = this.topPitch - r;
        if (p < 0) break;
        const y = g.gridTop + r * this.keyH;
        b.rect(KEYS_W, y, gw, this.keyH, isBlack(p) ? theme.laneAlt : theme.lane);
        if (p % 12 === 0) b.rect(KEYS_W, y + this.keyH - 1, gw, 1, theme.gridBar);
      }
      for (const seg of segs) {
        const xa = Math.max(KEYS_W, this.vp.x(seg.start));
        const xb = Math.min(b.width, seg.end === Infinity ? b.width : this.vp.x(seg.end));
        for (let r = 0; r < rows; r++) {
          const p = this.topPitch - r;
          if (p < 0) break;
          const pc = ((p % 12) - seg.tonic + 12) % 12;
          if (!(seg.mask & (1 << pc))) continue;
          b.rect(xa, g.gridTop + r * this.keyH, xb - xa, this.keyH, pc === 0 ? 'rgba(127,207,165,0.11)' : 'rgba(127,207,165,0.055)');
        }
        if (seg.start > t0 && seg.start < t1) b.rect(Math.round(xa), g.gridTop, 1, g.gridBottom - g.gridTop, 'rgba(127,207,165,0.45)');
      }
      for (const p of sounding) {
        const y = this.y(p, g);
        b.rect(KEYS_W, y, gw, this.keyH, LIT);
      }
    }
    b.rect(KEYS_W, g.gridTop, gw, g.gridBottom - g.gridTop, SHADE);
    this.drawClipSpans(g, t0, t1);
  }

  // The rows as drawBackground draws them and then shades them, in one
  // opaque fill per row.
  drawShadedRows(g, sounding) {
    const b = this.b;
    const gw = b.width - KEYS_W;
    const rows = this.rows(g) + 1;
    let y = g.gridTop;
    for (let r = 0; r < rows; r++) {
      const p = this.topPitch - r;
      if (p < 0) break;
      y = g.gridTop + r * this.keyH;
      const lit = sounding.has(p) ? LIT : '';
      b.rect(KEYS_W, y, gw, this.keyH, shaded(isBlack(p) ? theme.laneAlt : theme.lane, lit));
      if (p % 12 === 0) b.rect(KEYS_W, y + this.keyH - 1, gw, 1, shaded(theme.gridBar, lit));
      y += this.keyH;
    }
    // Below pitch 0 the grid shows the canvas's ground.
    if (y < g.gridBottom) b.rect(KEYS_W, y, gw, g.gridBottom - y, shaded(theme.bg, ''));
    this.drawClipSpans(g, ...this.visibleRange());
  }

  drawClipSpans(g, t0, t1) {
    const b = this.b;
    for (const c of this.track.clips) {
      if (c.end < t0 || c.start > t1) continue;
      const xa = this.vp.x(c.start);
      const xb = this.vp.x(c.end);
      b.rect(xa, g.gridTop, xb - xa, g.gridBottom - g.gridTop, c.raw.audioRef ? 'rgba(70,140,150,0.18)' : 'rgba(255,255,255,0.035)');
      b.rect(Math.round(xa), g.gridTop, 1, g.gridBottom - g.gridTop, '#4a5468');
      b.rect(Math.round(xb) - 1, g.gridTop, 1, g.gridBottom - g.gridTop, '#4a5468');
    }
  }

  drawGridLines(g, t0, t1) {
    const b = this.b;
    const s = this.store;
    const ppq = s.timing.ppq;
    const step = gridStep(this.vp.pxPerTick, ppq, 10);
    const bars = s.timing.bars;
    b.clip(KEYS_W, 0, b.width - KEYS_W, b.height, () => {
      for (let i = Math.max(0, s.barAt(t0)); i < bars.length && bars[i].tick <= t1; i++) {
        const a = bars[i].tick;
        const next = bars[i + 1]?.tick ?? a + ppq * 4;
        for (let t = a + step; t < next - 1e-6; t += step) {
          if (t < t0 || t > t1) continue;
          const x = Math.round(this.vp.x(t));
          b.rect(x, g.gridTop, 1, g.gridBottom - g.gridTop, theme.grid);
        }
        b.rect(Math.round(this.vp.x(a)), g.gridTop, 1, b.height - g.gridTop, theme.gridBar);
      }
    });
  }

  // Notes in view; a row's notes that touch on screen are drawn as one
  // rectangle, so a whole song in view costs a rectangle per run, not per
  // note. Notes being moved are drawn after the rest: the drag leaves the
  // list out of order. part 'still': the notes that are not moved, without
  // the marks; 'moving': the moved notes and every mark.
  drawNotes(g, t0, t1, playing, part = 'all') {
    const b = this.b;
    const px = this.vp.pxPerTick;
    const kh = this.keyH;
    const colors = [theme.humanNote, '#c8f5dd', theme.accent, 'rgba(21,23,28,0.55)'];
    const runX = this.runX || (this.runX = new Float64Array(128));
    const runEnd = this.runEnd || (this.runEnd = new Float64Array(128));
    const runC = this.runC || (this.runC = new Int8Array(128));
    runC.fill(-1);
    const marks = [];
    const dim = this.bendMode ? [] : null;
    const flush = (p) => {
      if (runC[p] < 0) return;
      const y = this.y(p, g) + 1;
      b.rect(runX[p], y, runEnd[p] - runX[p], kh - 2, colors[runC[p]]);
      if (dim) dim.push(runX[p], y, runEnd[p] - runX[p], kh - 2);
      runC[p] = -1;
    };
    const d = this.drag;
    const moving = d && (d.kind === 'move' || d.kind === 'resize') && d.moved ? (d.movingSet ??= new Set(d.idx)) : null;
    const one = (i, run = true) => {
      const n = this.notes[i];
      if (n.tick + n.dur < t0 || n.tick > t1) return;
      const y = this.y(n.pitch, g);
      if (y + kh < g.gridTop || y > g.gridBottom) return;
      const x = this.vp.x(n.tick);
      const w = Math.max(2, n.dur * px);
      const c = this.selected.has(i) ? 2 : playing.has(i) ? 1 : 0;
      const p = n.pitch;
      if (!run) {
        // Only its mark.
      } else if (runC[p] === c && x <= runEnd[p] + 0.5) runEnd[p] = Math.max(runEnd[p], x + w);
      else {
        flush(p);
        runX[p] = x;
        runEnd[p] = x + w;
        runC[p] = c;
      }
      if (w >= 4) marks.push(x, y + 1, 2, kh - 2);
    };
    const end = lowerTick(this.notes, t1);
    for (let i = lowerTick(this.notes, t0 - this.maxDur); i < end; i++) if (!moving || !moving.has(i)) one(i, part !== 'moving');
    for (let p = 0; p < 128; p++) flush(p);
    if (part === 'still') return;
    if (moving) {
      for (const i of moving) one(i);
      for (let p = 0; p < 128; p++) flush(p);
    }
    b.rects(marks, marks.length, 'rgba(0,0,0,0.25)');
    if (dim) b.rects(dim, dim.length, colors[3]);
  }

  // One bar per pixel column, the tallest of the notes starting there.
  // part 'still': the lane and the bars of notes not selected; 'moving': the
  // selected notes' bars.
  drawVel(g, t0, t1, part = 'all') {
    const b = this.b;
    const top = g.velTop;
    if (part !== 'moving') {
      b.rect(KEYS_W, top, b.width - KEYS_W, VEL_H, '#15171c');
      b.rect(KEYS_W, top, b.width - KEYS_W, 1, theme.gridBar);
    }
    const bottom = top + VEL_H - 4;
    const cols = Math.ceil(b.width) + 4;
    if (!this.velCols || this.velCols.length < 2 * cols) this.velCols = new Float64Array(2 * cols);
    const hs = this.velCols.fill(0, 0, 2 * cols);
    if (!this.velRects || this.velRects.length < 8 * cols) this.velRects = new Float64Array(8 * cols);
    const bars = this.velRects.subarray(0, 4 * cols);
    const caps = this.velRects.subarray(4 * cols, 8 * cols);
    const put = (i) => {
      const n = this.notes[i];
      const x = Math.round(this.vp.x(n.tick));
      if (x < KEYS_W - 4 || x >= cols) return;
      const h = ((VEL_H - 10) * n.vel) / 127;
      const k = (this.selected.has(i) ? cols : 0) + x;
      if (h > hs[k]) hs[k] = h;
    };
    const moving = this.drag && this.drag.kind === 'move' && this.drag.moved ? this.drag.idx : null;
    const end = lowerTick(this.notes, t1);
    for (let i = lowerTick(this.notes, t0 - 10 / this.vp.pxPerTick); i < end; i++) put(i);
    if (moving) for (const i of moving) put(i);
    b.clip(KEYS_W, top, b.width - KEYS_W, VEL_H, () => {
      for (let sel = part === 'moving' ? 1 : 0; sel < (part === 'still' ? 1 : 2); sel++) {
        const bar = sel ? theme.accent : '#7fcfa5';
        const cap = sel ? theme.accent : '#a9e8c6';
        // A column's cap is drawn over its bar and over the bars of the
        // next three columns; columns further apart do not meet, so their
        // bars go in one batch and then their caps in another.
        let n = 0;
        let last = -Infinity;
        for (let x = 0; x < cols; x++) {
          const h = hs[sel * cols + x];
          if (!h) continue;
          if (x - last <= 3) {
            b.rects(bars, n, bar);
            b.rects(caps, n, cap);
            n = 0;
          }
          last = x;
          bars[n] = x;
          bars[n + 1] = bottom - h;
          bars[n + 2] = 3;
          bars[n + 3] = h;
          caps[n] = x - 1;
          caps[n + 1] = bottom - h - 1;
          caps[n + 2] = 5;
          caps[n + 3] = 3;
          n += 4;
        }
        b.rects(bars, n, bar);
        b.rects(caps, n, cap);
      }
    });
  }

  drawPedal(g, t0, t1) {
    const b = this.b;
    const top = g.pedTop;
    b.rect(KEYS_W, top, b.width - KEYS_W, PEDAL_H, '#121418');
    b.rect(KEYS_W, top, b.width - KEYS_W, 1, theme.gridBar);
    b.clip(KEYS_W, top, b.width - KEYS_W, PEDAL_H, () => {
      for (const p of this.pedals) {
        if (p.tick + p.dur < t0 || p.tick > t1) continue;
        const x = this.vp.x(p.tick);
        const w = Math.max(3, p.dur * this.vp.pxPerTick);
        b.rect(x, top + 5, w, PEDAL_H - 10, '#c9a45c');
        b.rect(x, top + 5, 2, PEDAL_H - 10, '#f0d08e');
        b.rect(x + w - 2, top + 5, 2, PEDAL_H - 10, '#8a6d35');
      }
    });
  }

  drawKeyboard(g, t0, sounding) {
    const b = this.b;
    if (!this.keys) {
      b.rect(0, g.gridTop, KEYS_W, b.height - g.gridTop, theme.header);
      return;
    }
    const sc = this.actions.scale?.(t0) || null;
    b.clip(0, g.gridTop, KEYS_W, g.gridBottom - g.gridTop, () => {
      const rows = this.rows(g) + 1;
      for (let r = 0; r < rows; r++) {
        const p = this.topPitch - r;
        if (p < 0) break;
        const y = g.gridTop + r * this.keyH;
        b.rect(0, y, KEYS_W, this.keyH, sounding.has(p) ? '#5aa9ff' : isBlack(p) ? '#111318' : '#d9dde5');
        b.rect(0, y + this.keyH - 1, KEYS_W, 1, '#9aa1ad');
        if (sc && sc.mask) {
          const pc = ((p % 12) - sc.tonic + 12) % 12;
          if (sc.mask & (1 << pc)) b.rect(KEYS_W - 3, y, 3, this.keyH - 1, pc === 0 ? '#3fae74' : '#7fcfa5');
        }
        if (p % 12 === 0) b.text(noteName(p), KEYS_W - 5, y + this.keyH / 2, '#333', '9px system-ui, sans-serif', 'right');
      }
    });
  }

  drawWaves(g, t0, t1) {
    const b = this.b;
    const s = this.store;
    const mid = (g.gridTop + g.gridBottom) / 2;
    const half = (g.gridBottom - g.gridTop) / 2 - 8;
    const color = this.pitchMode ? 'rgba(111,211,196,0.13)' : theme.audioWave;
    for (const c of this.track.clips) {
      const raw = c.raw;
      if (!raw.audioRef || c.end < t0 || c.start > t1) continue;
      const xa = Math.max(KEYS_W, this.vp.x(c.start));
      const xb = Math.min(b.width, this.vp.x(c.end));
      const pk = s.peaks.get(raw.audioRef);
      const gain = 10 ** ((raw.gainDb || 0) / 20);
      const assets = s.project.assets || {};
      const asset = Array.isArray(assets) ? assets.find((x) => x.id === raw.audioRef) : assets[raw.audioRef];
      const signed = (v) => (v > 0 ? '+' : '') + Math.round(v * 10) / 10;
      let label = asset?.name || 'audio';
      if (raw.gainDb) label += ' · ' + signed(raw.gainDb) + ' dB';
      if (raw.pitch) label += ' · ' + signed(raw.pitch) + ' st';
      b.text(label, xa + 4, g.gridTop + 8, theme.dim, FONT10);
      if (!pk || !pk.peaks || !pk.peaks.length) continue;
      const binSec = pk.hop / pk.rate;
      const cs = s.tickToSec(c.start);
      const off = raw.audioOffset || 0;
      for (let x = Math.floor(xa); x < xb; x++) {
        let a = s.tickToSec(this.vp.tick(x)) - cs + off;
        let z = s.tickToSec(this.vp.tick(x + 1)) - cs + off;
        if (raw.tune && this.vocal?.recordedAt) {
          a = this.vocal.recordedAt(c, a);
          z = this.vocal.recordedAt(c, z);
        }
        const i0 = Math.max(0, Math.floor(Math.min(a, z) / binSec));
        const i1 = Math.min(pk.peaks.length, Math.max(i0 + 1, Math.floor(Math.max(a, z) / binSec)));
        let peak = 0;
        for (let i = i0; i < i1; i++) if (pk.peaks[i] > peak) peak = pk.peaks[i];
        const h = Math.max(1, Math.sqrt(Math.min(1, peak * gain)) * half);
        b.rect(x, mid - h, 1, 2 * h, color);
      }
    }
  }

  drawTake(g, t0, t1) {
    const s = this.store;
    const p = s.recPreview;
    if (!s.transport.recording || !p || p.trackId !== this.trackId) return;
    const b = this.b;
    const start = p.startTick ?? p.start ?? 0;
    const xa = Math.max(KEYS_W, this.vp.x(start));
    const xb = this.vp.x(s.playheadTick);
    b.rect(xa, g.gridTop, Math.max(0, xb - xa), g.gridBottom - g.gridTop, 'rgba(255,92,92,0.10)');
    b.rect(Math.round(xa), g.gridTop, 1, g.gridBottom - g.gridTop, theme.playhead);
    // An audio take's live peaks around the grid's middle.
    drawTakePeaks(b, p.peaks || [], {
      x: (t) => this.vp.x(t), left: KEYS_W, mid: (g.gridTop + g.gridBottom) / 2, full: (g.gridBottom - g.gridTop) / 2 - 8, color: '#ff9b9b',
    });
    for (const n of p.notes || []) {
      if (n.tick > t1) continue;
      const w = Math.max(3, (n.dur || s.playheadTick - n.tick) * this.vp.pxPerTick);
      b.rect(this.vp.x(n.tick), this.y(n.pitch, g) + 1, w, this.keyH - 2, n.dur ? '#ff9b9b' : '#ffffff');
    }
    b.text('● REC', xa + 4, g.gridTop + 10, '#ff9b9b', BOLD10);
  }

  drawBadges(g) {
    if (!this.keys) return;
    const b = this.b;
    const { up, down } = this.badges(g);
    if (up.length) {
      b.rect(0, g.gridTop, KEYS_W, BADGE_H, '#3d6ea8');
      b.text('▲ ' + up.length, KEYS_W / 2, g.gridTop + BADGE_H / 2, '#ffffff', BOLD10, 'center');
    }
    if (down.length) {
      b.rect(0, g.gridBottom - BADGE_H, KEYS_W, BADGE_H, '#3d6ea8');
      b.text('▼ ' + down.length, KEYS_W / 2, g.gridBottom - BADGE_H / 2, '#ffffff', BOLD10, 'center');
    }
  }

  drawBox(g) {
    const d = this.drag;
    if (!d || d.kind !== 'box' || !d.moved) return;
    const r = this.boxOf(d);
    this.b.rect(r.x0, r.y0, r.x1 - r.x0, r.y1 - r.y0, 'rgba(90,169,255,0.10)');
    this.b.strokeRect(r.x0, r.y0, r.x1 - r.x0, r.y1 - r.y0, theme.selectEdge, [3, 3]);
  }

  drawLaneLabels(g) {
    const b = this.b;
    if (this.audio && !this.pitchMode) return;
    b.rect(0, g.gridBottom, KEYS_W, b.height - g.gridBottom, theme.header);
    if (this.audio) b.text('sounds', 4, g.sndTop + SOUND_H / 2, theme.dim, FONT10);
    else {
      b.text('vel', 4, g.velTop + 10, theme.dim, FONT10);
      b.text('pedal', 4, g.pedTop + PEDAL_H / 2, theme.dim, FONT10);
    }
  }

  drawRuler(g, t0, t1) {
    const b = this.b;
    const s = this.store;
    b.rect(0, 0, b.width, RULER_H, theme.header);
    const bars = s.timing.bars;
    const first = bars[1] ? (bars[1].tick - bars[0].tick) * this.vp.pxPerTick : 40;
    const every = Math.max(1, Math.ceil(40 / Math.max(1e-9, first)));
    b.clip(KEYS_W, 0, b.width - KEYS_W, RULER_H, () => {
      for (let i = Math.max(0, s.barAt(t0)); i < bars.length && bars[i].tick <= t1; i++) {
        const x = Math.round(this.vp.x(bars[i].tick));
        b.rect(x, RULER_H - 6, 1, 6, theme.gridBar);
        if (i % every === 0) b.text(String(i + 1), x + 3, (LOOP_H + RULER_H) / 2 + 2, theme.dim, FONT10);
      }
    });
    b.text(this.track.name, 4, (LOOP_H + RULER_H) / 2 + 2, theme.text, BOLD10);
    b.rect(KEYS_W, 0, b.width - KEYS_W, LOOP_H, '#14161b');
    const l = s.ui.loop;
    if (l && l.end > l.start) {
      const x = this.vp.x(l.start);
      const w = (l.end - l.start) * this.vp.pxPerTick;
      b.clip(KEYS_W, 0, b.width - KEYS_W, b.height, () => {
        b.rect(x, 1, w, LOOP_H - 2, s.transport.loop ? '#3d6ea8' : '#3a3f4b');
        if (s.transport.loop) b.rect(x, LOOP_H, w, b.height - LOOP_H, 'rgba(90,169,255,0.05)');
      });
    }
  }

  // ---------------------------------------------------------- side panel

  renderPanel(force = false) {
    const t = this.track;
    if (!t) return;
    const s = this.store;
    const mix = t.raw.mix || {};
    const armed = s.transport.armedTrackId === t.id;
    const nGhosts = this.ghosts ? this.ghosts.ghosts().length : rememberedGhosts(t.id);
    const bentSel = this.bendMode ? [...this.selected].filter((i) => this.notes[i]?.bend).join(',') : '';
    const key = JSON.stringify([t.name, t.raw.input || '', !!mix.mute, !!mix.solo, armed, this.audio, this.pitchMode, this.bendMode,
      nGhosts, t.raw.bendRange || 0, bentSel, !!this.bender, !!this.vocal, !!this.vocalMissing]);
    if (force || key !== this.panelKey || !this.vol) {
      this.panelKey = key;
      this.fillPanel(t, mix, armed, nGhosts);
    }
    this.vol.update(mix.volume ?? 1);
    this.pan.update(Math.round((mix.pan ?? 0) * 100));
  }

  fillPanel(t, mix, armed, nGhosts) {
    const a = this.actions;
    const id = t.id;
    const btn = (text, o, run) => {
      const b = el('button', { class: 'tv-btn' + (o.on ? ' on' : ''), title: o.title, disabled: !!o.disabled, dataset: o.act ? { act: o.act } : undefined, text });
      b.addEventListener('click', run);
      return b;
    };
    if (!this.vol) {
      this.vol = volumeControl({ value: mix.volume ?? 1, onInput: (v) => a.setMix?.(this.trackId, { volume: v }, false), onCommit: (v) => a.setMix?.(this.trackId, { volume: v }, true) });
      this.pan = panControl({ value: Math.round((mix.pan ?? 0) * 100), onInput: (v) => a.setMix?.(this.trackId, { pan: v / 100 }, false), onCommit: (v) => a.setMix?.(this.trackId, { pan: v / 100 }, true) });
    }
    const name = el('button', { class: 'tv-name', title: 'Click to rename' },
      el('span', { class: 'tv-glyph', text: this.audio ? '〰' : '♪' }), el('span', { text: t.name }));
    name.addEventListener('click', async () => {
      const { ask } = await import('./ask.js');
      const v = await ask('Track name', t.name);
      if (typeof v === 'string' && v.trim() && v !== t.name) a.rename?.(id, v.trim());
    });
    const parts = [
      btn('← Arrangement', { title: 'Back to all tracks (Esc)', act: 'close' }, () => a.close?.()),
      name,
      el('div', { class: 'tv-row' },
        btn('Mute', { on: !!mix.mute }, () => a.setMix?.(id, { mute: !mix.mute }, true)),
        btn('Solo', { on: !!mix.solo }, () => a.setMix?.(id, { solo: !mix.solo }, true)),
        btn('● Arm', { on: armed }, () => a.arm?.(armed ? '' : id))),
      el('div', { class: 'tv-row' }, labeled('Volume', this.vol.node), labeled('Pan', this.pan.node)),
      el('p', { class: 'tv-note', text: 'Automation lives in the Automation view (A): right-click any control → Automate.' }),
    ];
    const gb = btn(nGhosts ? 'Ghosts (' + nGhosts + ')…' : 'Ghost tracks…', { title: 'Show other tracks faintly behind this one, to line parts up', act: 'ghosts' }, () => {
      this.loadGhosts().then((gh) => gh.menu(gb)).catch((e) => a.status?.('ghosts: ' + e.message));
    });
    parts.push(gb);
    if (this.audio) {
      parts.push(el('h4', { text: 'Pitch' }), el('div', { class: 'tv-row' },
        btn('Notes', { on: this.pitchMode, disabled: this.vocalMissing }, () => this.setPitchMode(true)),
        btn('Waveform', { on: !this.pitchMode }, () => this.setPitchMode(false))));
      if (this.pitchMode) {
        if (this.vocal) parts.push(this.wireButtons(this.vocal.panel(), 'tune-', this.vocal));
        else if (!this.vocalMissing) parts.push(el('p', { class: 'tv-note', text: 'Loading the vocal editor…' }));
      } else parts.push(el('p', { class: 'tv-help', text: 'Waveforms of this track\'s recordings. Esc returns to the arrangement.' }));
    } else {
      parts.push(el('div', { class: 'tv-row' },
        btn('Notes', { on: !this.bendMode, title: 'Add, move and resize notes' }, () => this.setBendMode(false)),
        btn('Bend', { on: this.bendMode, title: "Bend notes' pitch" }, () => this.setBendMode(true))));
      if (this.bendMode) {
        if (this.bender) parts.push(this.wireButtons(this.bender.panel(), 'bend-', this.bender));
        else parts.push(el('p', { class: 'tv-note', text: 'Loading…' }));
      } else {
        parts.push(el('p', { class: 'tv-help', text: 'Click the grid to add a note (outside a clip makes one). Drag on empty space to box-select (Shift adds, ⌘A all); drag notes to move them, their right edge to resize. Delete removes. Velocity below. Bend (above) edits notes\' pitch bends. Esc returns.' }));
      }
    }
    this.side.replaceChildren(...parts);
  }

  // Buttons of a sub-editor's panel carry action names with its prefix.
  wireButtons(node, prefix, editor) {
    if (!node) return el('div');
    for (const b of node.querySelectorAll ? node.querySelectorAll('[data-act]') : []) {
      const act = b.dataset.act;
      if (!act.startsWith(prefix) || b.dataset.wired) continue;
      b.dataset.wired = '1';
      b.addEventListener('click', () => {
        editor.action(act.slice(prefix.length));
        this.invalidate();
      });
    }
    return node;
  }

  setPitchMode(on) {
    this.pitchMode = !!on;
    this.keys = !this.audio || this.pitchMode;
    if (on) this.fitPitch();
    this.renderPanel(true);
    this.invalidate();
  }
}

// How many ghosts this browser remembers for a track (0 when storage is
// blocked or holds nothing readable).
function rememberedGhosts(trackId) {
  try {
    const v = JSON.parse(localStorage.getItem(GHOST_KEY) || '{}');
    const list = v && typeof v === 'object' ? v[trackId] : null;
    return Array.isArray(list) ? list.length : 0;
  } catch {
    return 0;
  }
}
