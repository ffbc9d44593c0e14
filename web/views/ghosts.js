// Other tracks drawn faintly behind the track view, to line parts up: MIDI
// notes as outlines, sung takes as their pitch curves where they play (or
// as waveform outlines when the view has no keyboard), with a legend. The
// choice is kept per track in this browser.
import { openMenu } from './menu.js';

export const GHOST_KEY = 'marbulon.ghosts';
export const PALETTE = ['#f28b82', '#fbbc04', '#a7e36b', '#7fd3f7', '#c58af9', '#ff9cd2'];

// Read once; when storage is blocked the choice lasts for this page.
let choice = null;
function load() {
  if (choice) return choice;
  try {
    const v = JSON.parse(localStorage.getItem(GHOST_KEY) || '{}');
    choice = v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch {
    choice = {};
  }
  return choice;
}

function store(trackId, ids) {
  const c = load();
  if (ids.length) c[trackId] = ids;
  else delete c[trackId];
  try {
    localStorage.setItem(GHOST_KEY, JSON.stringify(c));
  } catch {
    // Not kept beyond this page, but shown.
  }
}

// The ghost's colour: its track's, else the palette's by track index.
export const ghostColor = (t, index) => t.color || t.raw?.color || PALETTE[index % PALETTE.length];

// The listed ids that are still tracks, in the project's order of the list.
export function ghostTracks(tracks, ids) {
  const byId = new Map(tracks.map((t, i) => [t.id, { t, i }]));
  return (ids || []).map((id) => byId.get(id)).filter(Boolean);
}

function withAlpha(hex, a) {
  const m = /^#([0-9a-f]{6})$/i.exec(hex || '');
  if (!m) return `rgba(200,200,200,${a})`;
  const n = parseInt(m[1], 16);
  return `rgba(${n >> 16},${(n >> 8) & 255},${n & 255},${a})`;
}

export class Ghosts {
  constructor(tv) {
    this.tv = tv;
    load();
    this.analyses = new Map();
    this.models = new Map();
    this.math = null;
    import('../lib/tunemath.js').then((m) => {
      this.math = m;
      this.tv.invalidate();
    }, () => {});
  }

  ids() {
    return load()[this.tv.trackId] || [];
  }

  // The open track's ghosts that still exist: [{t (track view model), i (index)}].
  ghosts() {
    return ghostTracks(this.tv.store.tracks, this.ids()).filter((g) => g.t.id !== this.tv.trackId);
  }

  set(ids) {
    store(this.tv.trackId, ids);
    this.tv.renderPanel(true);
    this.tv.invalidate();
  }

  menu(anchor) {
    const tv = this.tv;
    const r = anchor.getBoundingClientRect ? anchor.getBoundingClientRect() : { left: anchor.x || 0, bottom: anchor.y || 0 };
    const ids = this.ids();
    const shown = new Set(ids);
    const items = [{ header: 'Show behind this track' }];
    const others = tv.store.tracks.filter((t) => t.id !== tv.trackId && t.raw.input !== 'bus' && t.clips.length);
    for (const t of others) {
      items.push({
        label: t.name + '  ' + (t.raw.input === 'audio' ? '〰' : '♪'),
        checked: shown.has(t.id),
        run: () => {
          this.set(shown.has(t.id) ? ids.filter((x) => x !== t.id) : [...ids, t.id]);
          this.menu(anchor);
        },
      });
    }
    if (!others.length) items.push({ label: 'No other tracks with clips', disabled: true });
    if (ids.length) items.push({ sep: true }, { label: 'Hide all ghosts', run: () => this.set([]) });
    openMenu(r.left, r.bottom + 2, items);
  }

  // ---------------------------------------------------------- audio models

  analysis(c) {
    if (this.analyses.has(c.id)) return this.analyses.get(c.id);
    this.analyses.set(c.id, null);
    import('../lib/api.js').then((api) => api.call('GET', '/api/clips/' + encodeURIComponent(c.id) + '/pitch')).then((a) => {
      this.analyses.set(c.id, a && a.rate ? a : null);
      this.tv.invalidate();
    }, () => {});
    return null;
  }

  model(c) {
    const m = this.math;
    const a = this.analysis(c);
    if (!m || !a) return null;
    const tune = c.raw.tune || null;
    const key = JSON.stringify(tune);
    const old = this.models.get(c.id);
    if (old && old.key === key && old.analysis === a) return old;
    const notes = tune && tune.notes && tune.notes.length ? tune.notes : a.notes || [];
    const sounds = tune && tune.notes && tune.notes.length ? tune.sounds || [] : a.sounds || [];
    const steady = m.steadyContour(a.midi);
    const delta = m.pitchDelta(a, steady, notes, true);
    const length = a.duration ?? a.midi.length * a.hop;
    const model = { key, analysis: a, notes, delta, anchors: m.anchors(notes, sounds, length) };
    this.models.set(c.id, model);
    return model;
  }

  // ---------------------------------------------------------- drawing

  draw(g, t0, t1) {
    const list = this.ghosts();
    if (!list.length) return;
    const tv = this.tv;
    const c = tv.b.ctx;
    c.save();
    for (const { t, i } of list) {
      const color = ghostColor(t, i);
      for (const clip of t.clips) {
        if (clip.pending || clip.end < t0 || clip.start > t1) continue;
        if (!clip.raw.audioRef) {
          if (tv.keys) this.midiClip(c, g, clip, color, t0, t1);
        } else if (!tv.keys) this.waveClip(c, g, clip, color);
        else this.voiceClip(c, g, clip, color);
      }
    }
    c.restore();
    this.legend(g, list);
    tv.b.resetCache();
  }

  centre(p, g) {
    return g.gridTop + (this.tv.topPitch + 0.5 - p) * this.tv.keyH;
  }

  midiClip(c, g, clip, color, t0, t1) {
    const tv = this.tv;
    const h = 0.84 * tv.keyH;
    c.strokeStyle = withAlpha(color, 0.6);
    c.lineWidth = 1.25;
    c.beginPath();
    for (const n of clip.raw.notes || []) {
      const a = clip.start + n.tick;
      if (a > t1 || a + n.dur < t0) continue;
      const y = this.centre(n.pitch, g);
      if (y < g.gridTop - h || y > g.gridBottom + h) continue;
      const x = tv.vp.x(a);
      c.roundRect(x, y - h / 2, Math.max(2, n.dur * tv.vp.pxPerTick), h, 3);
    }
    c.stroke();
  }

  waveClip(c, g, clip, color) {
    const tv = this.tv;
    const s = tv.store;
    const pk = s.peaks.get(clip.raw.audioRef);
    if (!pk || !pk.peaks || !pk.peaks.length) return;
    const model = this.model(clip);
    const binSec = pk.hop / pk.rate;
    const gain = 10 ** ((clip.raw.gainDb || 0) / 20);
    const mid = (g.gridTop + g.gridBottom) / 2;
    const half = (g.gridBottom - g.gridTop) / 2 - 8;
    const cs = s.tickToSec(clip.start);
    const off = clip.raw.audioOffset || 0;
    const xa = Math.max(tv.vp.x0, tv.vp.x(clip.start));
    const xb = Math.min(tv.b.width, tv.vp.x(clip.end));
    const tops = [];
    for (let x = xa; x < xb; x += 2) {
      let a = s.tickToSec(tv.vp.tick(x)) - cs + off;
      let b = s.tickToSec(tv.vp.tick(x + 2)) - cs + off;
      if (model && this.math) {
        a = this.math.recorded(model.anchors, a);
        b = this.math.recorded(model.anchors, b);
      }
      const i0 = Math.max(0, Math.floor(Math.min(a, b) / binSec));
      const i1 = Math.min(pk.peaks.length, Math.max(i0 + 1, Math.floor(Math.max(a, b) / binSec)));
      let peak = 0;
      for (let i = i0; i < i1; i++) if (pk.peaks[i] > peak) peak = pk.peaks[i];
      tops.push([x, Math.max(0.5, Math.sqrt(Math.min(1, peak * gain)) * half)]);
    }
    if (!tops.length) return;
    c.strokeStyle = withAlpha(color, 0.7);
    c.lineWidth = 1;
    c.beginPath();
    tops.forEach(([x, h], k) => (k ? c.lineTo(x, mid - h) : c.moveTo(x, mid - h)));
    for (let k = tops.length - 1; k >= 0; k--) c.lineTo(tops[k][0], mid + tops[k][1]);
    c.closePath();
    c.stroke();
  }

  voiceClip(c, g, clip, color) {
    const model = this.model(clip);
    if (!model) return;
    const tv = this.tv;
    const s = tv.store;
    const m = this.math;
    const a = model.analysis;
    const cs = s.tickToSec(clip.start);
    const off = clip.raw.audioOffset || 0;
    const xOf = (recSec) => tv.vp.x(s.secToTick(cs + m.played(model.anchors, recSec) - off));
    const h = 0.84 * tv.keyH;
    c.fillStyle = withAlpha(color, 0.28);
    c.beginPath();
    for (const n of model.notes) {
      if (n.mute || !(n.pitch > 0)) continue;
      const x0 = xOf(n.start);
      const x1 = xOf(n.end);
      const y = this.centre(n.pitch + (n.shift || 0), g);
      c.roundRect(x0, y - h / 2, Math.max(2, x1 - x0), h, 4);
    }
    c.fill();
    const len = s.tickToSec(clip.end) - cs;
    c.strokeStyle = withAlpha(color, 0.85);
    c.lineWidth = 1.5;
    c.beginPath();
    let pen = false;
    for (let f = 0; f < a.midi.length; f++) {
      const at = f * a.hop;
      const v = a.midi[f];
      if (!(v > 0) || at < off || at > off + len) {
        pen = false;
        continue;
      }
      const x = xOf(at);
      const y = this.centre(v + (model.delta[f] || 0), g);
      if (x < tv.vp.x0 - 4 || x > tv.b.width + 4 || y < g.gridTop - 4 || y > g.gridBottom + 4) {
        pen = false;
        continue;
      }
      if (pen) c.lineTo(x, y);
      else c.moveTo(x, y);
      pen = true;
    }
    c.stroke();
  }

  legend(g, list) {
    const tv = this.tv;
    const c = tv.b.ctx;
    c.save();
    c.font = '10px system-ui, sans-serif';
    c.textBaseline = 'middle';
    c.textAlign = 'left';
    let x = tv.b.width - 6;
    const y = g.gridTop + 6;
    for (let k = list.length - 1; k >= 0; k--) {
      const { t, i } = list[k];
      const w = c.measureText(t.name).width + 16;
      x -= w;
      c.fillStyle = 'rgba(15,17,21,0.85)';
      c.beginPath();
      c.roundRect(x, y, w, 16, 8);
      c.fill();
      c.fillStyle = ghostColor(t, i);
      c.beginPath();
      c.arc(x + 8, y + 8, 3, 0, Math.PI * 2);
      c.fill();
      c.fillStyle = '#d7dbe2';
      c.fillText(t.name, x + 14, y + 8.5);
      x -= 4;
    }
    c.restore();
  }
}
