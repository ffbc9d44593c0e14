// The automation lane rows of the arrangement: their drawing, and the
// point edits made on them. A point being dragged is drawn from the drag's
// copy, and a move redraws only the columns of its row it changed (see the
// arrangement's drawRow).
// After a release the edited points stand in for the lane until the
// project with them arrives.
import { HEADER_W } from './arrange.js';
import { plotOf, valueY, pointAt, insertPoint, movePoint, dragValue } from '../lib/autolane.js';

const LINE = '#ff6b6b';
const BYPASSED = '#7d8494';
const NONE = 'rgba(255,107,107,0.5)';
const BOTTOM = '#22262e';
const VALUE_FONT = '10px system-ui, sans-serif';
// How far from its points the line's pixels can change when one moves: a
// sharp corner's miter reaches ten half widths past the point, the held
// point's dot 4.5 pixels, and smoothing one more.
const REACH = 10;
// A double-click's first press that added a point: the double-click keeps
// it instead of taking it away again.
const DOUBLE_MS = 600;

const laneKey = (trackId, target) => trackId + '|' + target;

// The first point (sorted by tick) at or after the tick.
function firstAt(points, tick) {
  let lo = 0;
  let hi = points.length;
  while (lo < hi) {
    const m = (lo + hi) >> 1;
    if (points[m].tick < tick) lo = m + 1;
    else hi = m;
  }
  return lo;
}

export class AutoLanes {
  constructor(view) {
    this.view = view;
    this.pending = null;
    this.added = null;
    // The edit stands in until a project at or past the command's revision.
    view.store.addEventListener('project', () => {
      if (this.pending && view.store.rev >= this.pending.rev) this.pending = null;
    });
  }

  meta(row) {
    return this.view.actions.metaFor?.(row.trackId, row.target) || null;
  }

  // The points the row shows: a drag's or a release's copy, else the lane's.
  pointsOf(row, meta) {
    const p = this.pending;
    return p && p.key === laneKey(row.trackId, row.target) ? p.points : meta.points;
  }

  dragOf(row) {
    const d = this.view.drag;
    return d && d.kind === 'auto' && d.key === laneKey(row.trackId, row.target) ? d : null;
  }

  // Row top y: clipped to the row right of the header column. cols: [x0,
  // x1], the columns being drawn (the rest of the row stands), or none for
  // all of them.
  draw(g, row, y, cols = null) {
    const meta = this.meta(row);
    g.rect(HEADER_W, y + row.h - 1, g.width - HEADER_W, 1, BOTTOM);
    if (!meta) return;
    const d = this.dragOf(row);
    const points = d ? d.points : this.pointsOf(row, meta);
    g.clip(HEADER_W, y, g.width - HEADER_W, row.h, () => this.curve(g, meta, points, y, row.h, meta.off, d ? d.index : -1, cols));
    if (d) d.drawn = this.reach(d, g);
  }

  // The columns [x0, x1] whose pixels depend on where the drag's point is:
  // its lines to its neighbours (to the row's ends past the first or the
  // last point), its dot and its value.
  reach(d, g) {
    const vp = this.view.vp;
    const { points, index: i } = d;
    if (i < 0 || i >= points.length) return [HEADER_W, g.width];
    const p = points[i];
    const px = vp.x(p.tick);
    const a = i > 0 ? vp.x(points[i - 1].tick) : HEADER_W;
    const b = i + 1 < points.length ? vp.x(points[i + 1].tick) : g.width;
    const tx = Math.min(px + 7, g.width - 60);
    const box = g.textBox(d.meta.fmt(p.value), VALUE_FONT);
    return [Math.min(a - REACH, tx - box.left - 1), Math.max(b + REACH, tx + box.right + 1)];
  }

  // The columns a drag's move changed since its row was last drawn: where
  // its point reaches now and where it reached then; null when the row has
  // not been drawn during the drag.
  changed(d, g) {
    if (!d.drawn) return null;
    const now = this.reach(d, g);
    return [Math.min(now[0], d.drawn[0]), Math.max(now[1], d.drawn[1])];
  }

  curve(g, meta, points, y, h, off, held, cols) {
    const vp = this.view.vp;
    const plot = plotOf(y, h);
    const ctx = g.ctx;
    const x0 = HEADER_W;
    const x1 = g.width;
    if (!points.length) {
      const vy = Math.round(valueY(meta, meta.value, plot)) + 0.5;
      g.stroke(NONE);
      ctx.lineWidth = 1;
      ctx.setLineDash([4, 4]);
      ctx.beginPath();
      ctx.moveTo(x0, vy);
      ctx.lineTo(x1, vy);
      ctx.stroke();
      ctx.setLineDash([]);
      return;
    }
    const color = off ? BYPASSED : LINE;
    let [t0, t1] = vp.visible;
    // Drawing some columns: the same path through the points around them,
    // far enough out that its ends change none of their pixels.
    if (cols) {
      t0 = Math.max(t0, vp.tick(cols[0] - REACH));
      t1 = Math.min(t1, vp.tick(cols[1] + REACH));
    }
    // From the last point left of the view to the first right of it.
    const a = Math.max(0, firstAt(points, t0) - 1);
    const b = Math.min(points.length - 1, firstAt(points, t1));
    const Y = (v) => valueY(meta, v, plot);
    g.stroke(color);
    ctx.lineWidth = 1.5;
    ctx.beginPath();
    let prev = Y(points[a].value);
    ctx.moveTo(a === 0 ? x0 : vp.x(points[a].tick), prev);
    for (let i = a; i <= b; i++) {
      const px = vp.x(points[i].tick);
      const py = Y(points[i].value);
      if (meta.step) ctx.lineTo(px, prev);
      ctx.lineTo(px, py);
      prev = py;
    }
    if (b === points.length - 1) ctx.lineTo(x1, prev);
    ctx.stroke();
    g.fill(color);
    ctx.beginPath();
    for (let i = a; i <= b; i++) {
      if (i === held) continue;
      const px = vp.x(points[i].tick);
      if (px < x0 - 4 || px > x1 + 4) continue;
      const py = Y(points[i].value);
      ctx.moveTo(px + 3, py);
      ctx.arc(px, py, 3, 0, 2 * Math.PI);
    }
    ctx.fill();
    if (held < 0 || held >= points.length) return;
    const p = points[held];
    const px = vp.x(p.tick);
    const py = Y(p.value);
    ctx.beginPath();
    ctx.arc(px, py, 4.5, 0, 2 * Math.PI);
    ctx.fill();
    g.text(meta.fmt(p.value), Math.min(px + 7, x1 - 60), Math.max(py - 8, plot[0] + 6), '#ffffff', VALUE_FONT);
  }

  // ---------------------------------------------------------- gestures

  hit(row, x, y) {
    const meta = this.meta(row);
    if (!meta) return null;
    const points = this.pointsOf(row, meta);
    const top = this.view.rowTop(row);
    const plot = plotOf(top, row.h);
    return { meta, points, plot, index: pointAt(meta, points, x, y, plot, (t) => this.view.vp.x(t)) };
  }

  // A press: the point under it is grabbed, else a new one is placed there.
  down(row, x, y, e, base) {
    const h = this.hit(row, x, y);
    if (!h) return null;
    let points = h.points.slice();
    let index = h.index;
    const key = laneKey(row.trackId, row.target);
    const added = index < 0;
    if (added) {
      const tick = this.view.snapTick(this.view.vp.tick(x), e.altKey);
      ({ points, index } = insertPoint(points, tick, dragValue(h.meta, h.plot, y, {})));
      this.added = { key, tick, at: performance.now() };
    }
    const press = { y, value: points[index].value };
    return { ...base, kind: 'auto', row, key, meta: h.meta, plot: h.plot, points, index, added, press };
  }

  move(d, x, y, e) {
    const tick = this.view.snapTick(this.view.vp.tick(x), e.altKey);
    movePoint(d.points, d.index, tick, dragValue(d.meta, d.plot, y, { ...d.press, fine: e.shiftKey }));
  }

  // A release: the edited lane, or nothing when a point was only pressed.
  up(d) {
    if (d.moved || d.added) this.submit(d.row, d.points);
  }

  submit(row, points) {
    const pending = { key: laneKey(row.trackId, row.target), points, rev: Infinity };
    this.pending = pending;
    const forget = () => {
      if (this.pending !== pending) return;
      this.pending = null;
      this.view.invalidate();
    };
    const done = this.view.actions.setAutomation?.(row.trackId, row.target, points);
    if (!done?.then) return forget();
    done.then((reply) => {
      pending.rev = reply?.rev ?? 0;
      if (this.view.store.rev >= pending.rev) forget();
    }, forget);
  }

  dblclick(row, x, y) {
    const h = this.hit(row, x, y);
    if (!h || h.index < 0) return;
    const a = this.added;
    const p = h.points[h.index];
    if (a && a.key === laneKey(row.trackId, row.target) && a.tick === p.tick && performance.now() - a.at < DOUBLE_MS) return;
    this.submit(row, h.points.filter((_, i) => i !== h.index));
    this.view.rowDirty = row;
  }

  menu(row, x, y, e) {
    const h = this.hit(row, x, y);
    this.view.actions.autoMenu?.(row.trackId, h ? h.index : -1, e.clientX, e.clientY, row.target);
  }
}
