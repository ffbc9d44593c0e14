// The piano roll's Bend mode: points on each note's bend curve, added,
// dragged and removed; outside Bend mode the faint curves of bent notes.
// Works on the roll's notes and commits through it, one note at a time.
import { bendAt, tidy } from '../lib/bend.js';
import { clamp, el, noteName } from '../lib/util.js';

export const HIT = 7;
export const SNAP_ST = 0.2;
export const LINE = '#ffcf5a';
export const RANGES = [1, 2, 3, 4, 5, 7, 12, 24];

// The drag label's text: hundredths, signed; a whole bend names the note
// it reaches.
export function bendLabel(v, pitch) {
  const r = Math.round(v * 100) / 100;
  const sign = r > 0 ? '+' : '';
  if (Number.isInteger(r) && r !== 0) return sign + r + ' st → ' + noteName(pitch + r);
  return sign + r.toFixed(2) + ' st';
}

// A dragged value: whole semitones catch it within SNAP_ST unless free.
export function snapValue(v, free) {
  if (!free && Math.abs(v - Math.round(v)) <= SNAP_ST) v = Math.round(v);
  return clamp(v, -48, 48);
}

export class Bender {
  constructor(tv) {
    this.tv = tv;
    this.sel = null;
    this.hover = null;
    this.drag = null;
  }

  // ---------------------------------------------------------- geometry

  mid(n, g) {
    return this.tv.y(n.pitch, g) + this.tv.keyH / 2;
  }

  visible(g, fn) {
    const tv = this.tv;
    const [t0, t1] = tv.vp.visible;
    const notes = tv.notes;
    for (let i = notes.length - 1; i >= 0; i--) {
      const n = notes[i];
      if (n.tick > t1 || n.tick + n.dur < t0) continue;
      const y = tv.y(n.pitch, g);
      if (y + tv.keyH < g.gridTop - 48 * tv.keyH || y > g.gridBottom + 48 * tv.keyH) continue;
      if (fn(n, i) === false) return;
    }
  }

  pointsOf(n) {
    const pts = [];
    (n.bend || []).forEach((p, k) => {
      if (p.t <= n.dur) pts.push({ t: p.t, d: p.d, k });
    });
    if (!(n.bend && n.bend.length && n.bend[0].t === 0)) pts.push({ t: 0, d: 0, k: -1 });
    return pts;
  }

  pointAt(x, y) {
    const tv = this.tv;
    const g = tv.geo();
    let best = null;
    let dist = HIT;
    this.visible(g, (n, i) => {
      const m = this.mid(n, g);
      for (const p of this.pointsOf(n)) {
        const d = Math.hypot(tv.vp.x(n.tick + p.t) - x, m - p.d * tv.keyH - y);
        if (d <= dist) {
          dist = d;
          best = { note: i, point: p.k };
        }
      }
    });
    return best;
  }

  lineAt(x, y) {
    const tv = this.tv;
    const g = tv.geo();
    const tick = tv.vp.tick(x);
    let best = null;
    let dist = HIT + 1;
    this.visible(g, (n, i) => {
      if (tick < n.tick || tick > n.tick + n.dur) return;
      const into = Math.round(tick - n.tick);
      const top = tv.y(n.pitch, g);
      if (y >= top && y < top + tv.keyH) {
        best = { note: i, tick: into };
        return false;
      }
      const d = Math.abs(this.mid(n, g) - bendAt(n.bend, into) * tv.keyH - y);
      if (d <= dist) {
        dist = d;
        best = { note: i, tick: into };
      }
    });
    return best;
  }

  // ---------------------------------------------------------- drawing

  draw(g, t0, t1) {
    const tv = this.tv;
    const c = tv.b.ctx;
    const px = tv.vp.pxPerTick;
    const on = tv.bendMode;
    c.save();
    c.lineJoin = 'round';
    this.visible(g, (n) => {
      const bent = !!(n.bend && n.bend.length);
      if (!on && !bent) return;
      const m = this.mid(n, g);
      const xa = Math.max(tv.vp.x0, tv.vp.x(n.tick));
      const xb = tv.vp.x(n.tick + n.dur);
      if (xb < xa) return;
      c.beginPath();
      for (let x = xa; x < xb; x += 2) {
        const into = Math.min(n.dur, (x - tv.vp.x(n.tick)) / px);
        const y = m - bendAt(n.bend, into) * tv.keyH;
        if (x === xa) c.moveTo(x, y);
        else c.lineTo(x, y);
      }
      c.lineTo(xb, m - bendAt(n.bend, n.dur) * tv.keyH);
      if (on) {
        c.globalAlpha = bent ? 1 : 0.55;
        c.strokeStyle = LINE;
        c.lineWidth = 2;
      } else {
        c.globalAlpha = 0.9;
        c.strokeStyle = 'rgba(255,255,255,0.75)';
        c.lineWidth = 1.25;
      }
      c.stroke();
    });
    c.globalAlpha = 1;
    if (on) {
      this.visible(g, (n, i) => {
        const m = this.mid(n, g);
        for (const p of this.pointsOf(n)) {
          const x = tv.vp.x(n.tick + p.t);
          const y = m - p.d * tv.keyH;
          const selected = this.sel && this.sel.note === i && this.sel.point === p.k;
          const hovered = this.hover && this.hover.note === i && this.hover.point === p.k;
          c.beginPath();
          c.arc(x, y, selected || hovered ? 5 : 3.5, 0, Math.PI * 2);
          if (p.k < 0) {
            c.fillStyle = '#15171c';
            c.fill();
            c.strokeStyle = LINE;
            c.lineWidth = 1.5;
            c.stroke();
          } else {
            c.fillStyle = selected ? '#ffffff' : LINE;
            c.fill();
          }
        }
      });
      this.drawLabel(g);
    }
    c.restore();
    tv.b.resetCache();
  }

  drawLabel(g) {
    const d = this.drag;
    if (!d || !d.moved) return;
    const tv = this.tv;
    const n = tv.notes[d.note];
    const p = n && n.bend && n.bend[d.point];
    if (!p) return;
    const c = tv.b.ctx;
    const text = bendLabel(p.d, n.pitch);
    c.font = '11px system-ui, sans-serif';
    const w = c.measureText(text).width + 10;
    const px = tv.vp.x(n.tick + p.t);
    const py = this.mid(n, g) - p.d * tv.keyH;
    const x = clamp(px + 10, 0, tv.b.width - w);
    const y = clamp(py - 24, g.gridTop + 2, tv.b.height - 17);
    c.fillStyle = 'rgba(15,17,21,0.9)';
    c.fillRect(x, y, w, 17);
    c.fillStyle = '#ffffff';
    c.textAlign = 'left';
    c.textBaseline = 'middle';
    c.fillText(text, x + 5, y + 8.5);
  }

  cursor(x, y) {
    this.hover = this.pointAt(x, y);
    if (this.hover) return 'grab';
    return this.lineAt(x, y) ? 'copy' : '';
  }

  // ---------------------------------------------------------- gestures

  down(e, x, y) {
    const tv = this.tv;
    const hit = this.pointAt(x, y);
    let at = hit;
    let moved = false;
    let hollow = false;
    let line = null;
    if (!hit) {
      line = this.lineAt(x, y);
      if (!line) {
        this.sel = null;
        return false;
      }
    }
    const i = hit ? hit.note : line.note;
    const n = tv.notes[i];
    const before = n.bend ? n.bend.map((p) => ({ ...p })) : null;
    n.bend = before ? before.map((p) => ({ ...p })) : [];
    if (hit && hit.point < 0) {
      n.bend.unshift({ t: 0, d: 0 });
      at = { note: i, point: 0 };
      hollow = true;
    } else if (line) {
      const t = clamp(line.tick, 0, n.dur);
      const d = Math.round(bendAt(n.bend, t) * 1000) / 1000;
      let k = n.bend.findIndex((p) => p.t > t);
      if (k < 0) k = n.bend.length;
      n.bend.splice(k, 0, { t, d });
      at = { note: i, point: k };
      moved = true;
    }
    tv.selected = new Set([i]);
    this.sel = hollow ? { note: i, point: -1 } : at;
    this.drag = { note: i, point: at.point, before, x0: x, y0: y, t0: n.bend[at.point].t, moved, hollow };
    tv.renderPanel(true);
    return true;
  }

  move(e, x, y) {
    const d = this.drag;
    if (!d) return;
    if (!d.moved && Math.max(Math.abs(x - d.x0), Math.abs(y - d.y0)) < 3) return;
    d.moved = true;
    const tv = this.tv;
    const n = tv.notes[d.note];
    const pts = n.bend;
    const g = tv.geo();
    let t = d.t0 + (tv.vp.tick(x) - tv.vp.tick(d.x0));
    if (!e.altKey) {
      const snapped = tv.snapTick(n.tick + t, false) - n.tick;
      if (Math.abs(snapped - t) * tv.vp.pxPerTick <= 6) t = snapped;
    }
    const lo = d.point > 0 ? pts[d.point - 1].t + 1 : 0;
    const hi = d.point < pts.length - 1 ? pts[d.point + 1].t - 1 : n.dur;
    pts[d.point].t = Math.round(clamp(t, lo, Math.max(lo, hi)));
    pts[d.point].d = snapValue((this.mid(n, g) - y) / tv.keyH, e.altKey);
    if (this.sel && this.sel.note === d.note) this.sel = { note: d.note, point: d.point };
  }

  // True when the note was committed.
  up() {
    const d = this.drag;
    this.drag = null;
    if (!d) return false;
    const n = this.tv.notes[d.note];
    if (!d.moved) {
      n.bend = d.before;
      this.sel = d.hollow ? { note: d.note, point: -1 } : { note: d.note, point: d.point };
      return false;
    }
    this.commit(d.note);
    return true;
  }

  double(x, y) {
    const hit = this.pointAt(x, y);
    if (!hit || hit.point < 0) return false;
    this.removePoint(hit.note, hit.point);
    return true;
  }

  removePoint(i, k) {
    const n = this.tv.notes[i];
    if (!n || !n.bend || !n.bend[k]) return;
    n.bend = n.bend.filter((_, j) => j !== k);
    this.sel = null;
    this.commit(i);
  }

  key(e) {
    if (!this.sel) return false;
    if (e.key === 'Escape') {
      this.sel = null;
      return true;
    }
    if ((e.key === 'Delete' || e.key === 'Backspace') && this.sel.point >= 0) {
      this.removePoint(this.sel.note, this.sel.point);
      return true;
    }
    return false;
  }

  commit(i) {
    const tv = this.tv;
    const n = tv.notes[i];
    const bend = tidy(n.bend || []);
    n.bend = bend.length ? bend : null;
    const note = { tick: n.tick - n.cs, dur: n.dur, pitch: n.pitch, vel: n.vel };
    if (bend.length) note.bend = bend;
    tv.send(n.clip, [{ op: 'update', match: { tick: n.tick - n.cs, pitch: n.pitch }, note }]);
    tv.renderPanel(true);
  }

  // ---------------------------------------------------------- panel

  bentSelected() {
    return [...this.tv.selected].filter((i) => this.tv.notes[i]?.bend?.length);
  }

  panel() {
    const tv = this.tv;
    const bent = this.bentSelected();
    const clear = el('button', {
      class: 'tv-btn', dataset: { act: 'bend-clear' }, disabled: !bent.length, title: 'Take the bends off the selected notes',
      text: bent.length > 1 ? 'Clear ' + bent.length + ' bends' : 'Clear bend',
    });
    const range = tv.track?.raw.bendRange || 2;
    const choose = el('select', {
      class: 'tv-range',
      title: "How far the keyboard's pitch wheel bends, either way: what it plays and records, and what plugins and MIDI files are told",
    });
    for (const r of RANGES) choose.append(el('option', { value: String(r), selected: r === range, text: '±' + r + ' st' }));
    choose.addEventListener('change', () => {
      const v = Number(choose.value);
      Promise.resolve(tv.actions.setBendRange?.(tv.trackId, v === 2 ? 0 : v)).catch((e) => tv.rejected(e));
    });
    return el('div', { class: 'tv-bend' },
      clear,
      el('div', { class: 'tv-row' }, el('span', { text: 'Pitch wheel ' }), choose),
      el('p', {
        class: 'tv-help',
        text: "Click a note's line to add a point, then drag it: up or down snaps to semitones, so a note can bend into the next (Alt: free). Drag a note's hollow start point to start it bent. Double-click a point, or select it and press Delete, to remove it.",
      }));
  }

  action(name) {
    if (name !== 'clear') return;
    for (const i of this.bentSelected()) {
      this.tv.notes[i].bend = [];
      this.commit(i);
    }
    this.sel = null;
  }
}
