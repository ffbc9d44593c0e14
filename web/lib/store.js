// The page's one shared state: the project exactly as the server last sent
// it, view models the canvases draw from, the row layout, selection, view
// and transport state. It never edits the project; edits go out as
// commands and come back as the next snapshot.
import { lowerBound } from './util.js';

export const LANE_H = 56;
export const GROUP_H = 24;
export const AUTO_H = 48;
export const MASTER_H = 28;

const FOLD_KEY = 'marbulon.collapsedGroups';

// Four integers per note (tick from the clip start, duration, pitch,
// velocity), sorted by tick then pitch, so views can bisect.
export function packNotes(notes) {
  if (!notes || !notes.length) return { notes: new Int32Array(0), minPitch: 60, maxPitch: 60 };
  const sorted = notes.slice().sort((a, b) => a.tick - b.tick || a.pitch - b.pitch);
  const out = new Int32Array(sorted.length * 4);
  let lo = 127;
  let hi = 0;
  sorted.forEach((n, i) => {
    out[i * 4] = n.tick;
    out[i * 4 + 1] = n.dur;
    out[i * 4 + 2] = n.pitch;
    out[i * 4 + 3] = n.vel;
    if (n.pitch < lo) lo = n.pitch;
    if (n.pitch > hi) hi = n.pitch;
  });
  return { notes: out, minPitch: lo, maxPitch: hi };
}

export function trackVM(track, key) {
  const clips = (track.clips || [])
    .map((c) => {
      const p = packNotes(c.notes);
      return {
        id: c.id,
        start: c.start,
        end: c.start + c.len,
        origin: c.origin,
        locked: !!c.locked,
        pending: !!c.pending,
        nVariants: (c.variants || []).length,
        notes: p.notes,
        minPitch: p.minPitch,
        maxPitch: p.maxPitch,
        raw: c,
      };
    })
    .sort((a, b) => a.start - b.start);
  return { id: track.id, name: track.name, role: track.role || '', clips, raw: track, key, color: '', group: track.group || '' };
}

function readFolded() {
  try {
    const v = JSON.parse(localStorage.getItem(FOLD_KEY) || '[]');
    return new Set(Array.isArray(v) ? v.filter((x) => typeof x === 'string') : []);
  } catch {
    return new Set();
  }
}

export class Store extends EventTarget {
  constructor() {
    super();
    this.project = null;
    this.timing = null;
    this.rev = 0;
    this.tracks = [];
    this.groups = new Map();
    this.rows = [];
    this.laneY = new Float64Array(0);
    this.layoutH = 0;
    this.collapsed = null;
    this.gm = [];
    this.selection = { trackIds: [], startTick: 0, endTick: 0 };
    this.ui = {
      pxPerTick: 0.03, scrollTick: 0, scrollY: 0, selectedClipId: '', selectedClipIds: [], auditionId: '',
      snap: 240, loop: null, autoMode: false, trackView: '',
    };
    this.recPreview = null;
    this.liveNotes = new Set();
    this.playheadTick = 0;
    this.transport = { playing: false, recording: false, loop: false, metronome: false, countIn: true, overdub: false, armedTrackId: '' };
    this.perf = { arrangeMs: 0, rollMs: 0, audioLoad: 0, voices: 0, steals: 0 };
    this.barTicks = new Float64Array(0);
    this.peaks = new Map();
    this._variants = new Map();
  }

  emit(type, detail = {}) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }

  setProject({ project, timing, gm }) {
    const old = new Map(this.tracks.map((t) => [t.id, t]));
    this.groups = new Map((project.groups || []).map((g) => [g.id, g]));
    const changed = [];
    this.tracks = (project.tracks || []).map((t) => {
      const key = JSON.stringify(t);
      let vm = old.get(t.id);
      if (!vm || vm.key !== key) {
        vm = trackVM(t, key);
        changed.push(t.id);
      }
      vm.color = t.color || this.groups.get(t.group)?.color || '';
      return vm;
    });
    this.project = project;
    this.timing = timing;
    this.layout();
    this._rebuildBars();
    this._variants.clear();
    this.rev = project.rev;
    if (gm && gm.length) this.gm = gm;
    if (this.ui.selectedClipId && !this.findClip(this.ui.selectedClipId)) this.ui.selectedClipId = '';
    this.emit('project', { changedTracks: changed });
  }

  _rebuildBars() {
    const bars = this.timing?.bars || [];
    this.barTicks = Float64Array.from(bars, (b) => b.tick);
  }

  layout() {
    if (!this.collapsed) this.collapsed = readFolded();
    const rows = [];
    const laneY = new Float64Array(this.tracks.length).fill(-1);
    let y = 0;
    let run = null;
    this.tracks.forEach((t, i) => {
      const g = t.group && this.groups.get(t.group);
      if (!g) run = null;
      else if (!run || run.group.id !== g.id) {
        run = { kind: 'group', y, h: GROUP_H, index: i, trackId: '', group: g, members: [] };
        rows.push(run);
        y += GROUP_H;
      }
      if (run) run.members.push(i);
      if (g && this.collapsed.has(g.id)) return;
      laneY[i] = y;
      rows.push({ kind: 'track', y, h: LANE_H, index: i, trackId: t.id });
      y += LANE_H;
      if (this.ui.autoMode) {
        for (const lane of t.raw.automation || []) {
          rows.push({ kind: 'auto', y, h: AUTO_H, index: i, trackId: t.id, target: lane.target });
          y += AUTO_H;
        }
      }
    });
    if (this.ui.autoMode && this.project) {
      rows.push({ kind: 'master', y, h: MASTER_H, index: -1, trackId: '' });
      y += MASTER_H;
      for (const lane of this.project.masterAutomation || []) {
        rows.push({ kind: 'auto', y, h: AUTO_H, index: -1, trackId: '', target: lane.target });
        y += AUTO_H;
      }
    }
    this.rows = rows;
    this.laneY = laneY;
    this.layoutH = y;
  }

  toggleGroup(id, fold = !this.collapsed?.has(id)) {
    if (!this.collapsed) this.collapsed = readFolded();
    this.collapsed.delete(id);
    if (fold) this.collapsed.add(id);
    try {
      localStorage.setItem(FOLD_KEY, JSON.stringify([...this.collapsed].slice(-500)));
    } catch {
      // Not remembered, but the fold still holds for this page.
    }
    this.layout();
    this.emit('view', { layout: true });
  }

  rowAt(y) {
    let lo = 0;
    let hi = this.rows.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      const r = this.rows[mid];
      if (r.y + r.h > y) hi = mid;
      else lo = mid + 1;
    }
    const r = this.rows[lo];
    return r && r.y <= y ? r : null;
  }

  setSelection(patch) {
    Object.assign(this.selection, patch);
    this.emit('selection', {});
  }

  setView(patch) {
    Object.assign(this.ui, patch);
    if ('autoMode' in patch) {
      this.layout();
      this.emit('view', { ...patch, layout: true });
      return;
    }
    this.emit('view', patch);
  }

  setTransport(patch) {
    Object.assign(this.transport, patch);
    this.emit('transport', patch);
  }

  setPlayhead(tick) {
    this.playheadTick = tick;
    this.emit('playhead', {});
  }

  findClip(id) {
    for (const track of this.tracks) {
      const clip = track.clips.find((c) => c.id === id);
      if (clip) return { track, clip };
    }
    return null;
  }

  findVariant(id) {
    for (const track of this.tracks) {
      for (const clip of track.clips) {
        const variant = (clip.raw.variants || []).find((v) => v.id === id);
        if (!variant) continue;
        let packed = this._variants.get(id);
        if (!packed) {
          packed = packNotes(variant.notes).notes;
          this._variants.set(id, packed);
        }
        return { track, clip, variant, notesPacked: packed };
      }
    }
    return null;
  }

  get songEnd() {
    const p = this.project;
    if (!p) return 0;
    let end = 0;
    for (const s of p.sections || []) end = Math.max(end, s.endTick);
    for (const c of p.chords || []) end = Math.max(end, c.tick + c.dur);
    for (const t of this.tracks) for (const c of t.clips) end = Math.max(end, c.end);
    return end;
  }

  ensureBars(tick, n = 0) {
    const bars = this.timing?.bars;
    if (!bars || !bars.length) return;
    const last = () => bars[bars.length - 1];
    if (last().tick > tick && bars.length >= n) return;
    const ppq = this.timing.ppq;
    const meters = this.project?.meterMap || [];
    while (last().tick <= tick || bars.length < n) {
      const b = last();
      const next = b.tick + (ppq * 4 * b.num) / b.den;
      let num = b.num;
      let den = b.den;
      for (const m of meters) {
        if (m.tick > b.tick && m.tick <= next) {
          num = m.num;
          den = m.den;
        }
      }
      bars.push({ tick: next, num, den });
    }
    this._rebuildBars();
  }

  barAt(tick) {
    return Math.max(0, lowerBound(this.barTicks, tick + 1) - 1);
  }

  _point(tick) {
    const t = this.timing.tempo;
    for (let i = t.length - 1; i >= 0; i--) if (t[i].tick <= tick) return t[i];
    return t[0];
  }

  tickToSec(tick) {
    const p = this._point(tick);
    const ppq = this.timing.ppq;
    const d = tick - p.tick;
    const k = d > 0 ? p.k || 0 : 0;
    if (Math.abs(k) < 1e-12) return p.sec + (d * 60) / (p.bpm * ppq);
    return p.sec + (60 / (ppq * k)) * Math.log1p((k * d) / p.bpm);
  }

  secToTick(sec) {
    const t = this.timing.tempo;
    let p = t[0];
    for (let i = t.length - 1; i >= 0; i--) {
      if (t[i].sec <= sec) {
        p = t[i];
        break;
      }
    }
    const ppq = this.timing.ppq;
    const s = sec - p.sec;
    const k = s > 0 ? p.k || 0 : 0;
    if (Math.abs(k) < 1e-12) return Math.round(p.tick + (s * p.bpm * ppq) / 60);
    return Math.round(p.tick + (p.bpm * Math.expm1((s * ppq * k) / 60)) / k);
  }

  bpmAt(tick) {
    const p = this._point(tick);
    return p.bpm + (p.k || 0) * Math.max(0, tick - p.tick);
  }

  position(tick) {
    const b = this.barAt(tick);
    const bar = this.timing.bars[b];
    if (!bar) return '1.1';
    const beat = (this.timing.ppq * 4) / bar.den;
    return `${b + 1}.${Math.floor((tick - bar.tick) / beat) + 1}`;
  }
}
