// The arrangement: the whole song over time on one canvas, with an overlay
// canvas for what changes often (playhead, hover, drag ghosts) so that
// playback never redraws the lanes. It changes nothing itself: gestures go
// out through the actions the page gives it.
import { Canvas2DBackend, PresentedBackend, drawTakePeaks, theme } from '../draw/backend.js';
import { Viewport, gridStep } from '../lib/viewport.js';
import { LANE_H } from '../lib/store.js';
import { clamp, editKeys, frameMarks, lowerBound } from '../lib/util.js';
import { NAME_LIST } from '../lib/song.js';
import { drawSongRows, drawSongDrag, songDown, songMove, songUp, songDblclick, songContext, songCursor } from './songrows.js';
import { AutoLanes } from './autolanes.js';
import { auditioned } from './audition.js';

export { LANE_H };
export const LOOP_H = 9;
export const RULER_H = 24;
export const SECTION_H = 18;
export const CHORD_H = 20;
export const KEY_H = 16;
export const KEY_Y = 62;
export const TEMPO_H = 24;
export const TEMPO_Y = 78;
export const TOP = 102;
export const HEADER_W = 236;
export const CLIP_HEAD = 14;
const BOX_H = LANE_H - 6;
// A note preview wider than this many device pixels is not kept: so far in,
// few notes are on screen and drawing them directly is cheap.
const PREVIEW_MAX = 4096;
// Device pixels all previews may hold together; the least recently drawn
// go first. A zoom out retraces the steps of the zoom in, so earlier steps
// are worth keeping.
const PREVIEW_BUDGET = 16 << 20;
// Previews lie side by side in strips PREVIEW_MAX device pixels wide and a
// clip box high, STRIPS of them one above the other on a canvas made once,
// emptied and filled again. A new canvas (its memory and its context, set
// up through the browser's GPU channel even without a GPU) costs many
// times the notes drawn into it.
const STRIPS = 8;
// Previews one redraw makes at most; the clips past it draw their notes
// directly and the view draws again on the next frame for the rest. A zoom
// reaching a new step would otherwise make all visible clips' previews in
// one frame.
const PREVIEW_BUILDS = 24;
// What the instrument browser's items travel as when dragged.
export const ITEM_TYPE = 'application/x-marbulon-item';
const EDGE = 5;
const LABEL_FONT = '10px system-ui, sans-serif';

export function rgba(hex, a) {
  const n = parseInt(hex.slice(1, 7), 16);
  return `rgba(${(n >> 16) & 255},${(n >> 8) & 255},${n & 255},${a})`;
}

const bodyColor = (c) =>
  c.raw.audioRef ? theme.audio : c.pending ? theme.pending : c.origin === 'human' ? theme.human : c.origin === 'derived' ? theme.derived : theme.generated;
const noteColor = (c) => (c.origin === 'human' ? theme.humanNote : c.origin === 'derived' ? theme.derivedNote : theme.generatedNote);
const inputKind = (t) => (t.raw.input === 'audio' || t.raw.input === 'bus' ? t.raw.input : '');

const noteRects = new Float64Array(4 * 1024);

function noteRowHeights(c, h) {
  const rowH = (h - 14) / Math.max(12, c.maxPitch - c.minPitch);
  return { rowH, nh: Math.max(1, rowH) };
}

// The band of a box of height h, from its top, that a clip's notes fill.
export function noteRows(c, h) {
  const { rowH, nh } = noteRowHeights(c, h);
  return [12, 12 + (c.maxPitch - c.minPitch) * rowH + nh];
}

export class ArrangeView {
  constructor(canvas, overlay, store, actions) {
    this.canvas = canvas;
    this.overlay = overlay;
    this.store = store;
    this.actions = actions;
    this.frameAsked = 0;
    this.main = new Canvas2DBackend(canvas, false);
    this.over = new PresentedBackend(overlay);
    // The playhead and the hover line are elements of their own that only
    // move, beneath the overlay: a move is a new position for the
    // compositor, where drawing the overlay again handed it a whole
    // canvas-sized picture each time.
    const line = (color) => {
      const d = document.createElement('div');
      Object.assign(d.style, { position: 'absolute', left: '0', top: LOOP_H + 'px', width: '1px', height: '0', background: color, pointerEvents: 'none', willChange: 'transform', display: 'none' });
      overlay.before(d);
      return d;
    };
    this.lines = { hover: line('rgba(255,255,255,0.22)'), play: line(theme.playhead), at: { hover: '', play: '' } };
    this.vp = new Viewport();
    this.vp.x0 = HEADER_W;
    this.gridLayer = null;
    this.gridKey = '';
    this.gridStart = 0;
    this.gridPx = 0;
    // clip id, zoom step, colour and pixel ratio -> {clip view, strip, x,
    // w, rows, job (what made it), last (the redraw that last took it)}: a
    // preview in a strip, from device pixel x, w wide. A preview of an
    // older view of the clip (the project changed since) is made again.
    this.previews = new Map();
    // {layer (the canvas it is on), y (its top row), h (its rows), dpr,
    // used (device pixels from the left), keys, last (the redraw that last
    // used it)}
    this.strips = [];
    this.stripLayer = null;
    this.previewBudget = PREVIEW_BUDGET;
    this.fallbacks = 0;
    // Lane layers of lanes gone out of view, for the next lane to come in.
    this.lanePool = [];
    // track id -> {track view, key, layer}: see drawLaneCached.
    this.lanes = new Map();
    this.viewKey = '';
    this.steady = false;
    this.dirty = true;
    // One automation row to draw again over the last drawing (a point
    // drag), when nothing else changed.
    this.rowDirty = null;
    // A point drag's row without its lane: see rowUnder.
    this.under = null;
    this.overlayDirty = true;
    this.drag = null;
    this.auto = new AutoLanes(this);
    this.hoverTick = null;
    this.draws = 0;
    this.overlayDraws = 0;
    for (const ev of ['project', 'selection', 'view', 'transport']) store.addEventListener(ev, () => this.invalidate());
    store.addEventListener('playhead', () => this.invalidateOverlay());
    overlay.addEventListener('pointerdown', (e) => this.down(e));
    overlay.addEventListener('pointermove', (e) => this.move(e));
    overlay.addEventListener('pointerup', (e) => this.up(e));
    overlay.addEventListener('pointercancel', () => this.cancel());
    overlay.addEventListener('dblclick', (e) => this.dblclick(e));
    overlay.addEventListener('wheel', (e) => this.scrollBy(e), { passive: false });
    overlay.addEventListener('contextmenu', (e) => this.contextMenu(e));
    overlay.addEventListener('dragover', (e) => this.dragOver(e));
    overlay.addEventListener('dragleave', () => this.dragLeave());
    overlay.addEventListener('drop', (e) => this.dropped(e));
    overlay.addEventListener('pointerleave', () => {
      this.hoverTick = null;
      this.invalidateOverlay();
    });
  }

  // A frame is asked for only when something is marked to be drawn (dirty,
  // rowDirty and overlayDirty, set up after the class), never every frame:
  // an idle page asked for one sixty times a second for nothing.
  ask() {
    this.frameAsked ||= requestAnimationFrame(() => {
      this.frameAsked = 0;
      this.frame();
    });
  }

  frame() {
    // Hidden behind the track view or the Mix view, nothing is drawn; what
    // changed meanwhile stays marked and is drawn when it shows again (the
    // view change that shows it asks for a frame).
    const store = this.store;
    if (this.hidden || !store.project) return;
    if (this.dirty) {
      this.dirty = false;
      this.rowDirty = null;
      const t0 = performance.now();
      this.draw();
      store.perf.arrangeMs = performance.now() - t0;
      this.draws++;
    } else if (this.rowDirty) {
      const row = this.rowDirty;
      this.rowDirty = null;
      const t0 = performance.now();
      this.drawRow(row);
      store.perf.arrangeMs = performance.now() - t0;
      this.draws++;
    }
    if (this.overlayDirty) {
      this.overlayDirty = false;
      const r = this.drawOverlay();
      if (r === 2) this.over.present(this.overlayBlank);
      if (r) this.overlayDraws++;
    }
  }

  resize(w, h) {
    this.main.resize(w, h);
    this.over.resize(w, h);
    // Resizing cleared the overlay: draw it again even if nothing moved.
    this.overlayBlank = null;
    for (const d of [this.lines.hover, this.lines.play]) d.style.height = Math.max(0, h - LOOP_H) + 'px';
    this.vp.width = Math.max(0, w - HEADER_W);
    this.gridLayer = null;
    this.lanes.clear();
    this.lanePool = [];
    this.invalidate();
  }

  // Shown whenever neither the track view nor the Mix view takes its place.
  get hidden() {
    const ui = this.store.ui;
    return !!(ui.trackView || ui.mixView);
  }

  invalidate() {
    this.dirty = true;
    this.overlayDirty = true;
  }

  invalidateOverlay() {
    this.overlayDirty = true;
  }

  get maxScrollY() {
    const room = this.main.height - TOP;
    return this.store.layoutH + LANE_H <= room ? 0 : Math.max(0, this.store.layoutH - LANE_H);
  }

  scrollY() {
    return clamp(this.store.ui.scrollY, 0, this.maxScrollY);
  }

  laneTop(i) {
    const y = this.store.laneY[i];
    return y < 0 || y === undefined ? NaN : TOP + y - this.scrollY();
  }

  // Screen y of a row like the one given (the rows are laid out anew with
  // each project), NaN when there is none.
  rowTop(row) {
    const rows = this.store.rows;
    const r = rows.includes(row) ? row : rows.find((x) => x.kind === row.kind && x.trackId === row.trackId && x.target === row.target && x.index === row.index);
    return r ? TOP + r.y - this.scrollY() : NaN;
  }

  syncViewport() {
    this.vp.pxPerTick = this.store.ui.pxPerTick;
    this.vp.scrollTick = this.store.ui.scrollTick;
  }

  // Bar-relative placement: the step restarts at each bar line, so in 7/8
  // a quarter-note grid still lands on every bar.
  snapTick(tick, free, bars) {
    tick = Math.max(0, tick);
    if (free) return Math.round(tick);
    const s = this.store;
    const ppq = s.timing.ppq;
    s.ensureBars(tick);
    const b = s.barAt(tick);
    const bar = s.timing.bars[b];
    const next = s.timing.bars[b + 1]?.tick ?? bar.tick + ppq * 4;
    const len = next - bar.tick;
    const step = bars ? len : Math.min(len, gridStep(s.ui.pxPerTick, ppq, 10));
    return Math.min(next, bar.tick + Math.round((tick - bar.tick) / step) * step);
  }

  follow(tick) {
    this.syncViewport();
    const [a, b] = this.vp.visible;
    if (tick < a || tick > b - (b - a) * 0.05) this.store.setView({ scrollTick: Math.max(0, tick - (b - a) * 0.1) });
  }

  scrollBy(e) {
    e.preventDefault();
    const s = this.store;
    this.syncViewport();
    if (e.ctrlKey || e.metaKey) {
      const px = Math.max(HEADER_W, e.offsetX ?? HEADER_W);
      this.vp.zoomAt(Math.exp(-e.deltaY * 0.0025), px);
      s.setView({ pxPerTick: this.vp.pxPerTick, scrollTick: this.vp.scrollTick });
      return;
    }
    const unit = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? this.main.height : 1;
    let dx = e.deltaX * unit;
    let dy = e.deltaY * unit;
    if (e.shiftKey && !dx) [dx, dy] = [dy, 0];
    if (Math.abs(dx) >= Math.abs(dy)) dy = 0;
    else dx = 0;
    if (dy && this.maxScrollY === 0) [dx, dy] = [dy, 0];
    if (dx) s.setView({ scrollTick: Math.max(0, s.ui.scrollTick + dx / s.ui.pxPerTick) });
    if (dy) s.setView({ scrollY: clamp(this.scrollY() + dy, 0, this.maxScrollY) });
  }

  // ------------------------------------------------------------ drawing

  draw() {
    const s = this.store;
    const g = this.main;
    this.syncViewport();
    const sy = this.scrollY();
    const [v0, v1] = this.vp.visible;
    s.ensureBars(v1);
    this.builds = PREVIEW_BUILDS;
    const viewKey = [this.vp.pxPerTick, this.vp.scrollTick, g.width, g.height, g.dpr, s.ui.autoMode].join(':');
    this.steady = viewKey === this.viewKey;
    this.viewKey = viewKey;
    const H = g.height;
    // The header column is painted over whole at the end, so the background
    // and the rows start right of it: two fills fewer over a fifth of the
    // canvas each frame.
    // The background shows only where no opaque row covers whole device
    // pixels; an edge between pixels blends the background in.
    const d = g.dpr;
    const bg = (y0, y1) => y1 > y0 && g.rect(HEADER_W, y0, g.width - HEADER_W, y1 - y0, theme.bg);
    const fills = [];
    let open = 0;
    for (const r of s.rows) {
      const y = TOP + r.y - sy;
      if (y + r.h < TOP || y > H) continue;
      let c = '#15171c';
      if (r.kind === 'track') c = r.index % 2 ? theme.laneAlt : theme.lane;
      else if (r.kind === 'group') c = r.group.color ? rgba(r.group.color, 0.16) : '#1d2027';
      else if (r.kind === 'master') c = '#1d2027';
      fills.push(y, r.h, c);
      if (c[0] === '#' && Number.isInteger(y * d) && Number.isInteger((y + r.h) * d)) {
        bg(open, y);
        open = Math.max(open, y + r.h);
      }
    }
    bg(open, H);
    for (let i = 0; i < fills.length; i += 3) g.rect(HEADER_W, fills[i], g.width - HEADER_W, fills[i + 1], fills[i + 2]);
    this.makePreviews(sy, v0, v1);
    this.blitGrid();
    g.clip(HEADER_W, TOP, g.width - HEADER_W, H - TOP, () => {
      const sel = s.selection;
      if (sel.endTick > sel.startTick) {
        const x = this.vp.x(sel.startTick);
        const w = (sel.endTick - sel.startTick) * this.vp.pxPerTick;
        sel.trackIds.forEach((id) => {
          const i = s.tracks.findIndex((t) => t.id === id);
          const y = this.laneTop(i);
          if (!Number.isNaN(y)) g.rect(x, y, w, LANE_H, theme.select);
        });
      }
      for (const r of s.rows) {
        const y = TOP + r.y - sy;
        if (y + r.h < TOP || y > H) continue;
        if (r.kind === 'track') this.drawLaneCached(s.tracks[r.index], y, v0, v1);
        else if (r.kind === 'group') this.drawGroup(r, y);
        else if (r.kind === 'auto') this.auto.draw(g, r, y);
      }
    });
    // Only the lanes in view keep their layers; the others' go to the next
    // lanes to come into view.
    for (const [id, e] of this.lanes) {
      if (e.seen === this.draws) continue;
      this.lanes.delete(id);
      if (e.layer && this.lanePool.length < 32) this.lanePool.push(e.layer);
    }
    drawSongRows(this);
    this.drawLoop();
    g.rect(0, 0, HEADER_W, H, theme.header);
    const label = (t, y) => g.text(t, HEADER_W - 8, y, theme.dim, '10px system-ui, sans-serif', 'right');
    label('sections', RULER_H + SECTION_H / 2);
    label('chords', RULER_H + SECTION_H + CHORD_H / 2);
    label('key', KEY_Y + KEY_H / 2);
    label('tempo', TEMPO_Y + TEMPO_H / 2);
    g.line(HEADER_W, 0, HEADER_W, H, theme.gridBar);
  }

  // An automation row drawn again in place, as the last full drawing left
  // the rest: its background, the grid lines, the lane and the loop's tint.
  // Anything else changed since, and it is the whole drawing. The header's
  // divider, which a whole drawing draws last over the row's left edge, is
  // drawn again. During a
  // point drag only the columns the move changed are drawn, over a copy of
  // the row's background and grid lines made once per drag and view; a row
  // whose edge falls between two device pixels is drawn whole.
  drawRow(row) {
    const s = this.store;
    const g = this.main;
    this.syncViewport();
    const key = [this.vp.pxPerTick, this.vp.scrollTick, g.width, g.height, g.dpr, s.ui.autoMode].join(':');
    const r = s.rows.find((x) => x.kind === row.kind && x.trackId === row.trackId && x.target === row.target && x.index === row.index);
    if (key !== this.viewKey || this.gridDirect || !this.gridLayer || !r) return this.draw();
    const y = TOP + r.y - this.scrollY();
    const top = Math.max(TOP, y);
    const bottom = Math.min(g.height, y + r.h);
    if (bottom <= top) return;
    const d = g.dpr;
    let left = HEADER_W;
    let right = g.width;
    const drag = this.auto.dragOf(r);
    const under = drag && this.gridFill && Number.isInteger(top * d) && Number.isInteger(bottom * d) ? this.rowUnder(key, top, bottom) : null;
    const cols = under && this.auto.changed(drag, g);
    if (cols) {
      left = Math.max(left, Math.floor(cols[0] * d) / d);
      right = Math.min(right, Math.ceil(cols[1] * d) / d);
      if (right <= left) return;
    }
    g.clip(left, top, right - left, bottom - top, () => {
      if (under) g.blitParts(under, 0, top, [left * d, 0, (right - left) * d, (bottom - top) * d]);
      else {
        g.rect(left, top, right - left, bottom - top, '#15171c');
        if (this.gridFill) this.fillGridLines(g, top, bottom);
        else g.blit(this.gridLayer, HEADER_W + (this.gridStart - this.vp.scrollTick) * this.vp.pxPerTick, 0);
      }
      this.auto.draw(g, r, y, cols);
      const l = s.ui.loop;
      if (s.transport.loop && l && l.end > l.start) g.rect(this.vp.x(l.start), top, (l.end - l.start) * this.vp.pxPerTick, bottom - top, 'rgba(90,169,255,0.05)');
    });
    if (left === HEADER_W) g.clip(0, top, g.width, bottom - top, () => g.line(HEADER_W, 0, HEADER_W, g.height, theme.gridBar));
  }

  // The row's background and grid lines from top to bottom, as a layer of
  // the canvas's width: made again for another view, row place or grid.
  rowUnder(key, top, bottom) {
    const g = this.main;
    const u = this.under;
    if (u && u.key === key && u.top === top && u.bottom === bottom && u.lines === this.gridLines && u.dpr === g.dpr) return u.layer;
    const h = bottom - top;
    const layer = u && u.layer.width === g.width && u.layer.height === h && u.dpr === g.dpr ? u.layer : g.layer(g.width, h, false);
    layer.rect(HEADER_W, 0, g.width - HEADER_W, h, '#15171c');
    this.fillGridLines(layer, 0, h);
    this.under = { key, top, bottom, lines: this.gridLines, dpr: g.dpr, layer };
    return layer;
  }

  // The grid is kept as a layer three views wide, so scrolling only moves
  // it; while the zoom changes from frame to frame, only the visible part
  // is drawn, straight onto the canvas.
  blitGrid() {
    const s = this.store;
    const g = this.main;
    const zooming = this.vp.pxPerTick !== this.gridPx;
    this.gridPx = this.vp.pxPerTick;
    this.gridFill = null;
    this.gridDirect = zooming;
    if (zooming) {
      const [v0, v1] = this.vp.visible;
      g.clip(HEADER_W, 0, g.width - HEADER_W, g.height, () => this.drawGrid(g, v0, v1, this.vp.x(v0)));
      return;
    }
    const span = this.vp.width / this.vp.pxPerTick;
    const key = [this.vp.pxPerTick, g.height, s.rev, this.vp.width].join(':');
    const start = this.vp.scrollTick;
    const d = g.dpr;
    if (!this.gridLayer || key !== this.gridKey || start < this.gridStart || start + span > this.gridStart + 3 * span) {
      this.gridKey = key;
      this.gridStart = Math.max(0, start - span);
      // At a whole pixel ratio only the ruler is copied from the layer
      // (below), so it is only as high as that; one of the same size is
      // cleared and drawn again.
      const w = Math.max(1, Math.ceil(this.vp.width * 3));
      const h = Number.isInteger(d) ? RULER_H : g.height;
      const old = this.gridLayer;
      if (old && old.width === w && old.height === h && old.dpr === d) old.ctx.clearRect(0, 0, w, h);
      else this.gridLayer = this.main.layer(w, h);
      this.gridLines = [];
      this.drawGrid(this.gridLayer, this.gridStart, this.gridStart + 3 * span, 0, this.gridLines);
    }
    const dx = HEADER_W + (this.gridStart - this.vp.scrollTick) * this.vp.pxPerTick;
    g.clip(HEADER_W, 0, g.width - HEADER_W, g.height, () => {
      if (!Number.isInteger(d)) {
        g.blit(this.gridLayer, dx, 0);
        return;
      }
      // Every pixel an image covers costs a blend and every row of it a
      // set-up, so of the layer only the ruler is copied. At a whole pixel
      // ratio the lines cover whole device pixels of their colour, and below
      // the ruler they are filled in place, from the lanes down (the song
      // rows between are painted over).
      const layer = this.gridLayer;
      const X = Math.round(dx * d);
      const lo = Math.max(0, Math.floor(HEADER_W * d) - X);
      const hi = Math.min(layer.canvas.width, g.width * d - X);
      g.blitParts(layer, dx, 0, [lo, 0, hi - lo, RULER_H * d]);
      this.gridFill = { X, lo, hi };
      this.fillGridLines(g, TOP, g.height);
    });
  }

  // The grid's lines below the ruler as the last `blitGrid` placed them,
  // from y0 to y1.
  fillGridLines(g, y0, y1) {
    const d = g.dpr;
    const { X, lo, hi } = this.gridFill;
    const lines = this.gridLines;
    for (let i = 0; i < lines.length; i += 2) {
      const x = lines[i] * d;
      if (x + d > lo && x < hi) g.rect((X + x) / d, y0, 1, y1 - y0, lines[i + 1]);
    }
  }

  // lines: when given, gets each line's rounded x and colour in the order
  // drawn (a line is a CSS pixel wide from there; see `line`).
  drawGrid(layer, from, to, x0 = 0, lines = null) {
    const s = this.store;
    s.ensureBars(to);
    const ppq = s.timing.ppq;
    const px = this.vp.pxPerTick;
    const x = (t) => x0 + (t - from) * px;
    const step = gridStep(px, ppq, 10);
    const bars = s.timing.bars;
    const first = bars[1] ? bars[1].tick - bars[0].tick : ppq * 4;
    const every = Math.max(1, Math.ceil(36 / (first * px)));
    for (let i = Math.max(0, s.barAt(from)); i < bars.length && bars[i].tick <= to; i++) {
      const b = bars[i];
      const end = bars[i + 1]?.tick ?? b.tick + (ppq * 4 * b.num) / b.den;
      if (step < end - b.tick) {
        for (let t = b.tick + step; t < end - 0.5; t += step) {
          if (layer.height > RULER_H) layer.line(x(t), RULER_H, x(t), layer.height, theme.grid);
          lines?.push(Math.round(x(t)), theme.grid);
        }
      }
      layer.line(x(b.tick), LOOP_H, x(b.tick), layer.height, theme.gridBar);
      lines?.push(Math.round(x(b.tick)), theme.gridBar);
      if (i % every === 0) layer.text(String(i + 1), x(b.tick) + 3, (LOOP_H + RULER_H) / 2, theme.dim, '10px system-ui, sans-serif');
    }
  }

  // A lane redrawn with the view just as it was the last time (only the
  // selection, the rows' scroll or the playhead moved) comes from a layer
  // of its clips made then: one copy instead of a few fills, a stretched
  // preview and a label for each clip. The layer is as wide as the canvas,
  // so x is the same number in both, and is used for lanes on whole device
  // pixels. A clip edge between two device pixels is blended into the
  // layer and the layer onto the lane, which can round an edge pixel one or
  // two levels off the direct drawing. Audio lanes are drawn directly:
  // their peaks arrive on their own.
  drawLaneCached(t, y, v0, v1) {
    const s = this.store;
    const g = this.main;
    const key = [this.viewKey, [...s.ui.selectedClipIds].join(), s.ui.selectedClipId, s.ui.auditionId].join(' ');
    let e = this.lanes.get(t.id);
    if (e) e.seen = this.draws;
    if (!Number.isInteger(y * g.dpr)) {
      this.drawLane(t, y, v0, v1);
      return;
    }
    if (!e || e.t !== t || e.key !== key) {
      if (!this.steady || t.clips.some((c) => c.raw.audioRef)) {
        this.drawLane(t, y, v0, v1);
        return;
      }
      // A lane's old layer is cleared and drawn again: making one costs
      // more than drawing it.
      let layer = e?.layer;
      while (!layer && this.lanePool.length) layer = this.lanePool.pop();
      if (layer && layer.width === g.width && layer.dpr === g.dpr) layer.ctx.clearRect(0, 0, layer.width, layer.height);
      else layer = g.layer(g.width, LANE_H);
      const fallbacks = this.fallbacks;
      this.drawLane(t, 0, v0, v1, layer);
      // A clip still waiting for its preview is drawn again next frame.
      e = { t, key: this.fallbacks === fallbacks ? key : '', layer, seen: this.draws };
      this.lanes.set(t.id, e);
    }
    g.blit(e.layer, 0, y);
  }

  drawLane(t, y, v0, v1, g = this.main) {
    const s = this.store;
    const px = this.vp.pxPerTick;
    const ppq = s.timing.ppq;
    const clips = t.clips;
    const lo = this.firstClip(clips, v0);
    const selected = new Set(s.ui.selectedClipIds);
    if (s.ui.selectedClipId) selected.add(s.ui.selectedClipId);
    for (let i = lo; i < clips.length && clips[i].start <= v1; i++) {
      const c = clips[i];
      const x = this.vp.x(c.start);
      const w = Math.max(2, (c.end - c.start) * px);
      const top = y + 3;
      g.rect(x, top, w, BOX_H, bodyColor(c));
      if (t.color) {
        g.rect(x, top, w, BOX_H, rgba(t.color, 0.3));
        g.rect(x, top, w, 12, rgba(t.color, 0.85));
      } else g.rect(x, top, w, 12, 'rgba(0,0,0,0.22)');
      if (c.raw.audioRef) this.drawWave(g, c, c.start, x, top, w, BOX_H, v0, v1);
      if (selected.has(c.id)) g.strokeRect(x, top, w, BOX_H, theme.accent);
      if (c.nVariants) g.strokeRect(x - 1, top - 1, w + 2, BOX_H + 2, theme.variant, [4, 3]);
      // An auditioned variant sounds in its clip's place and is drawn there.
      const aud = auditioned(s, c);
      if (aud) this.drawNotes(g, aud, x, top, BOX_H, v0 - ppq * 4, v1, theme.variant);
      else this.notePreview(g, c, x, top, v0 - ppq * 4, v1, noteColor(c));
      if (w > 40) {
        let label = c.pending ? 'proposals' : c.raw.audioRef ? this.audioLabel(c.raw) : c.origin;
        if (c.locked) label += ' 🔒';
        if (c.nVariants) label += `  ${c.nVariants} option${c.nVariants > 1 ? 's' : ''}`;
        if (aud) label = aud.label;
        const color = c.nVariants || aud ? theme.variant : theme.dim;
        // A label well inside its strip needs no clipping.
        const b = g.textBox(label, LABEL_FONT);
        if (b.left <= 3 && 4 + b.right <= w - 1 && b.ascent <= 5 && b.descent <= 5) g.text(label, x + 4, top + 6, color, LABEL_FONT);
        else g.clip(x, top, w, 12, () => g.text(label, x + 4, top + 6, color, LABEL_FONT));
      }
    }
    // The Automation view's shade over the clips goes into a lane's layer
    // with them: one pass over the lane fewer each frame.
    if (s.ui.autoMode) g.rect(HEADER_W, y, g.width - HEADER_W, LANE_H, 'rgba(18,20,25,0.62)');
  }

  audioLabel(clip) {
    const assets = this.store.project.assets || {};
    const asset = Array.isArray(assets) ? assets.find((a) => a.id === clip.audioRef) : assets[clip.audioRef];
    const signed = (v) => (v > 0 ? '+' : '') + Math.round(v * 10) / 10;
    let label = 'audio';
    if (asset?.name) label += ' · ' + asset.name;
    if (clip.gainDb) label += ' · ' + signed(clip.gainDb) + ' dB';
    if (clip.pitch) label += ' · ' + signed(clip.pitch) + ' st';
    return label;
  }

  // One column per pixel from the peaks of the clip's audio, the square
  // root keeping quiet takes visible; a flat line until they are decoded.
  drawWave(g, c, start, x, top, w, h, v0 = -Infinity, v1 = Infinity) {
    const s = this.store;
    const mid = top + 7 + (h - 7) / 2;
    const pk = s.peaks.get(c.raw.audioRef);
    const color = 'rgba(201,206,216,0.75)';
    if (!pk || !pk.peaks.length) {
      g.rect(x, mid, w, 1, color);
      return;
    }
    const end = start + (c.end - c.start);
    const secPerPx = (s.tickToSec(end) - s.tickToSec(start)) / w;
    const binSec = pk.hop / pk.rate;
    const gain = 10 ** ((c.raw.gainDb || 0) / 20);
    const from = Math.max(0, Math.floor(this.vp.x(Math.max(start, v0)) - x));
    const to = Math.min(w, Math.ceil(this.vp.x(Math.min(end, v1)) - x));
    for (let col = from; col < to; col++) {
      const t = (c.raw.audioOffset || 0) + col * secPerPx;
      const b0 = Math.floor(t / binSec);
      const b1 = Math.max(b0 + 1, Math.floor((t + secPerPx) / binSec));
      let m = 0;
      for (let b = Math.max(0, b0); b < b1 && b < pk.peaks.length; b++) if (pk.peaks[b] > m) m = pk.peaks[b];
      const half = Math.max(1, (Math.sqrt(Math.min(1, m * gain)) * (h - 9)) / 2);
      g.rect(x + col, mid - half, 1, half * 2, color);
    }
  }

  // A clip's notes come from its preview, drawn once at a zoom level (a
  // power of the square root of two, at or below the view's) and stretched
  // by less than that into place; scrolling reuses it as it is. Previews
  // are made before anything is drawn (`makePreviews`); a clip without one
  // draws its notes directly and the view draws again next frame.
  notePreview(g, c, x, top, from, to, color) {
    if (!c.notes.length) return;
    const px = this.vp.pxPerTick;
    const { key, lw } = this.previewOf(c, color, g.dpr);
    if (lw * g.dpr > PREVIEW_MAX || !(lw > 0)) {
      this.drawNotes(g, c, x, top, BOX_H, from, to, color);
      return;
    }
    const p = this.previews.get(key);
    if (!p || p.clip !== c) {
      this.drawNotes(g, c, x, top, BOX_H, from, to, color);
      this.dirty = true;
      this.fallbacks++;
      return;
    }
    const st = p.strip;
    st.last = this.draws;
    g.blitScaled(st.layer, x, top, (c.end - c.start) * px, BOX_H, p.rows[0], p.rows[1], [p.x, st.y, p.w, st.h]);
  }

  previewOf(c, color, dpr) {
    const step = Math.floor(Math.log2(this.vp.pxPerTick) * 2);
    const level = 2 ** (step / 2);
    const lw = Math.ceil((c.end - c.start) * level);
    return { key: c.id + ' ' + step + ' ' + color + ' ' + dpr, level, lw };
  }

  // The previews this redraw's lanes take that are missing, at most
  // PREVIEW_BUILDS of them. All are made before any is drawn from: a strip
  // drawn into after a copy was taken from it in the same frame would be
  // copied whole first.
  makePreviews(sy, v0, v1) {
    const s = this.store;
    const d = this.main.dpr;
    const H = this.main.height;
    // Those kept are marked used first, so that none of them is given up
    // for a new one.
    const missing = [];
    for (const r of s.rows) {
      if (r.kind !== 'track') continue;
      const y = TOP + r.y - sy;
      if (y + r.h < TOP || y > H) continue;
      const clips = s.tracks[r.index].clips;
      for (let i = this.firstClip(clips, v0); i < clips.length && clips[i].start <= v1; i++) {
        const c = clips[i];
        if (!c.notes.length) continue;
        const color = noteColor(c);
        const { key, level, lw } = this.previewOf(c, color, d);
        if (lw * d > PREVIEW_MAX || !(lw > 0)) continue;
        const p = this.previews.get(key);
        if (p && p.clip === c) {
          p.last = p.strip.last = this.draws;
        } else if (missing.length < this.builds) missing.push({ clip: c, color, key, level, lw });
      }
    }
    let emptied = 0;
    for (let i = 0; i < missing.length && this.builds > 0; i++) {
      const job = missing[i];
      const w = Math.max(1, Math.round(job.lw * d));
      const strip = this.stripFor(w, d);
      if (!strip) {
        // Every strip holds a preview this redraw takes, and none has room:
        // the one holding the least of them is emptied and they are made
        // again first, side by side. Nothing was drawn from it yet.
        const mine = this.strips.filter((st) => st.dpr === d);
        if (emptied++ >= mine.length) return;
        const taken = (st) => st.keys.reduce((n, k) => {
          const p = this.previews.get(k);
          return n + (p && p.strip === st && p.last === this.draws ? p.w : 0);
        }, 0);
        const st = mine.reduce((a, b) => (taken(b) < taken(a) ? b : a));
        missing.splice(i, 0, ...this.emptyStrip(st));
        i--;
        continue;
      }
      this.builds--;
      const at = strip.used;
      strip.used += w;
      strip.keys.push(job.key);
      strip.last = this.draws;
      // Notes are cut at the preview's edges, as a canvas of its own would
      // cut them.
      this.drawNotes(strip.layer, job.clip, at / d, strip.y / d, BOX_H, -Infinity, Infinity, job.color, job.level, [at / d, (at + w) / d]);
      // The rows the notes take, from the highest pitch's down to the
      // lowest's.
      const [y0, y1] = noteRows(job.clip, BOX_H);
      this.previews.set(job.key, { clip: job.clip, strip, x: at, w, rows: [Math.floor(y0 * d), Math.ceil(y1 * d)], job, last: this.draws });
    }
  }

  // Forgets the strip's previews and clears it; returns what made those
  // this redraw takes.
  emptyStrip(st) {
    const again = this.forgetStrip(st);
    st.keys = [];
    st.used = 0;
    st.last = this.draws;
    st.layer.ctx.clearRect(0, st.y / st.dpr, st.layer.width, st.h / st.dpr);
    return again;
  }

  forgetStrip(st) {
    const again = [];
    for (const k of st.keys) {
      const p = this.previews.get(k);
      if (!p || p.strip !== st) continue;
      this.previews.delete(k);
      if (p.last === this.draws) again.push(p.job);
    }
    return again;
  }

  // A strip with w device pixels free: one with room, else a new one
  // within the budget, else the least recently used one not used in this
  // redraw, emptied. Null when all are in use.
  stripFor(w, d) {
    let old = null;
    for (const st of this.strips) {
      if (st.dpr === d && st.used + w <= PREVIEW_MAX) return st;
      if (st.last !== this.draws && (!old || st.last < old.last)) old = st;
    }
    const h = Math.max(1, Math.round(BOX_H * d));
    if (this.strips.length * PREVIEW_MAX * h < this.previewBudget) {
      // The strips of a pixel ratio fill its canvases in turn.
      let layer = this.stripLayer;
      if (!layer || layer.dpr !== d || layer.strips === STRIPS) {
        layer = this.stripLayer = this.main.layer(PREVIEW_MAX / d, (STRIPS * h) / d);
        layer.strips = 0;
      }
      const st = { layer, y: layer.strips++ * h, h, dpr: d, used: 0, keys: [], last: this.draws };
      this.strips.push(st);
      return st;
    }
    if (!old) return null;
    if (old.dpr !== d) {
      // Strips of another pixel ratio go as they come up; their canvas
      // with the last of them.
      this.forgetStrip(old);
      this.strips.splice(this.strips.indexOf(old), 1);
      return this.stripFor(w, d);
    }
    this.emptyStrip(old);
    return old;
  }

  // The first clip that ends after tick (clips are sorted and do not
  // overlap).
  firstClip(clips, tick) {
    let lo = 0;
    let hi = clips.length;
    while (lo < hi) {
      const m = (lo + hi) >> 1;
      if (clips[m].end <= tick) lo = m + 1;
      else hi = m;
    }
    return lo;
  }

  // cut: when given, [left, right] the rectangles are cut to.
  drawNotes(g, c, x, top, h, from, to, color, px = this.vp.pxPerTick, cut = null) {
    const n = c.notes;
    if (!n.length) return;
    const { rowH, nh } = noteRowHeights(c, h);
    const r = noteRects;
    let k = 0;
    for (let i = lowerBound(n, from - c.start, 4, 0); i * 4 < n.length; i++) {
      const tick = n[i * 4];
      if (c.start + tick > to) break;
      let nx = x + tick * px;
      let nw = Math.max(1, n[i * 4 + 1] * px);
      if (cut) {
        const right = Math.min(nx + nw, cut[1]);
        nx = Math.max(nx, cut[0]);
        nw = right - nx;
        if (!(nw > 0)) continue;
      }
      r[k++] = nx;
      r[k++] = top + 12 + (c.maxPitch - n[i * 4 + 2]) * rowH;
      r[k++] = nw;
      r[k++] = nh;
      if (k === r.length) {
        g.rects(r, k, color);
        k = 0;
      }
    }
    g.rects(r, k, color);
  }

  drawGroup(r, y) {
    const g = this.main;
    const color = r.group.color || '#8b93a5';
    g.rect(HEADER_W, y + r.h - 2, g.width - HEADER_W, 2, rgba(color, 0.7));
    if (!this.store.collapsed?.has(r.group.id)) return;
    const h = Math.max(2, Math.min(5, (r.h - 6) / r.members.length));
    r.members.forEach((ti, k) => {
      const t = this.store.tracks[ti];
      for (const c of t.clips) {
        g.rect(this.vp.x(c.start), y + 3 + k * h, Math.max(1, (c.end - c.start) * this.vp.pxPerTick), Math.max(1, h - 1),
          rgba(t.color || color, 0.8));
      }
    });
  }

  drawLoop() {
    const g = this.main;
    const s = this.store;
    g.rect(HEADER_W, 0, g.width - HEADER_W, LOOP_H, '#14161b');
    const l = s.ui.loop;
    if (!l || l.end <= l.start) return;
    const x = this.vp.x(l.start);
    const w = (l.end - l.start) * this.vp.pxPerTick;
    g.clip(HEADER_W, 0, g.width - HEADER_W, g.height, () => {
      g.rect(x, 1, w, LOOP_H - 2, s.transport.loop ? '#3d6ea8' : '#3a3f4b');
      if (s.transport.loop) g.rect(x, TOP, w, g.height - TOP, 'rgba(90,169,255,0.05)');
    });
  }

  // The playhead and hover lines placed, and the overlay drawn when it
  // shows anything or has just stopped showing it: 0 when nothing changed
  // (scrolling with the playhead out of view leaves it all alone), 1 when
  // only a line moved, 2 when the overlay was drawn. `overlayBlank` tells
  // whether it shows anything.
  drawOverlay() {
    const o = this.over;
    const s = this.store;
    this.syncViewport();
    const inside = (x) => x >= HEADER_W && x <= o.width;
    const px = this.vp.x(s.playheadTick);
    const hover = this.hoverTick !== null && !this.drag ? this.vp.x(this.hoverTick) : NaN;
    const d = this.drag;
    // A lane's point drag redraws its row on the main canvas instead.
    const ghost = d && d.moved && d.kind !== 'auto';
    // A take being recorded grows with every report: drawn every time.
    const take = s.recPreview;
    const movedHover = this.placeLine('hover', inside(hover) ? hover : NaN);
    const movedPlay = this.placeLine('play', inside(px) ? px : NaN);
    let r = movedHover || movedPlay ? 1 : 0;
    const blank = !ghost && !take && this.dropLane === undefined;
    if (blank && this.overlayBlank === true) return r;
    this.overlayBlank = blank;
    o.ctx.clearRect(0, 0, o.width, o.height);
    r = 2;
    if (take) this.drawTake(take);
    if (this.dropLane !== undefined) this.drawDropTarget();
    if (!ghost) return r;
    if (d.song) {
      drawSongDrag(this, d);
      return r;
    }
    o.clip(HEADER_W, TOP, o.width - HEADER_W, o.height - TOP, () => {
      if (d.kind === 'clip') this.ghostClip(d);
      else if (d.kind === 'trim') this.ghostTrim(d);
      else if (d.kind === 'range') this.ghostRange(d);
      else if (d.kind === 'select') {
        const x1 = Math.min(d.x0, d.x);
        const y1 = Math.min(d.y0, d.y);
        o.strokeRect(x1, y1, Math.abs(d.x - d.x0), Math.abs(d.y - d.y0), theme.selectEdge, [3, 3]);
      }
    });
    return r;
  }

  // A line at x (CSS pixels, whole ones as the overlay drew it), or none
  // at NaN; true when it changed.
  placeLine(which, x) {
    const at = Number.isNaN(x) ? '' : String(Math.round(x));
    if (at === this.lines.at[which]) return false;
    const el = this.lines[which];
    if (!at) el.style.display = 'none';
    else {
      el.style.transform = `translateX(${at}px)`;
      if (!this.lines.at[which]) el.style.display = '';
    }
    this.lines.at[which] = at;
    return true;
  }

  // The take being recorded, on its track's row from its start to the
  // playhead: held notes run to the playhead, live peaks of an audio take
  // one bar per pixel column.
  drawTake(p) {
    const s = this.store;
    const o = this.over;
    const top = this.laneTop(s.tracks.findIndex((t) => t.id === p.trackId));
    if (Number.isNaN(top)) return;
    const y = top + 3;
    const h = BOX_H;
    const xa = this.vp.x(p.start);
    const xb = this.vp.x(Math.max(p.start, s.playheadTick));
    const ppt = this.vp.pxPerTick;
    o.clip(HEADER_W, TOP, o.width - HEADER_W, o.height - TOP, () => {
      o.rect(xa, y, Math.max(1, xb - xa), h, '#4a2328');
      o.strokeRect(xa, y, Math.max(2, xb - xa), h, theme.playhead);
      const notes = p.notes || [];
      if (notes.length) {
        let lo = 127;
        let hi = 0;
        for (const n of notes) {
          lo = Math.min(lo, n.pitch);
          hi = Math.max(hi, n.pitch);
        }
        const row = (h - 15) / Math.max(8, hi - lo);
        const nh = Math.max(3, row - 1);
        for (const n of notes) {
          const x = this.vp.x(n.tick);
          const w = n.dur > 0 ? n.dur * ppt : xb - x;
          o.rect(x, y + 13 + (hi - n.pitch) * row, Math.max(3, w), nh, n.dur > 0 ? '#ffb3b3' : '#ffffff');
        }
      }
      drawTakePeaks(o, p.peaks || [], { x: (t) => this.vp.x(t), left: HEADER_W, mid: y + 7 + (h - 7) / 2, full: (h - 9) / 2, color: '#ffb3b3' });
      o.text('● REC', Math.max(xa, HEADER_W) + 4, y + 7, '#ffffff', 'bold 10px system-ui, sans-serif');
    });
  }

  drawDropTarget() {
    const o = this.over;
    const w = o.width - HEADER_W;
    if (this.dropLane >= 0) {
      const y = this.laneTop(this.dropLane);
      if (!Number.isNaN(y)) o.strokeRect(HEADER_W + 1, y + 1, w - 2, LANE_H - 2, theme.accent, [5, 4]);
      return;
    }
    const y = TOP + this.store.layoutH - this.scrollY();
    o.strokeRect(HEADER_W + 1, y + 1, w - 2, Math.max(LANE_H, o.height - y) - 2, theme.accent, [5, 4]);
  }

  // The lane a drop at y lands on: a track index, or -1 below the tracks.
  dropLaneAt(y) {
    const s = this.store;
    if (y >= TOP + s.layoutH - this.scrollY()) return -1;
    if (y < TOP) return undefined;
    const r = s.rowAt(y - TOP + this.scrollY());
    return r && (r.kind === 'track' || r.kind === 'auto') && r.index >= 0 ? r.index : undefined;
  }

  dragOver(e) {
    const types = [...(e.dataTransfer?.types || [])];
    if (!types.includes('Files') && !types.includes(ITEM_TYPE)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'copy';
    const lane = this.dropLaneAt(e.offsetY);
    if (lane !== this.dropLane) {
      this.dropLane = lane;
      this.invalidateOverlay();
    }
  }

  dragLeave() {
    this.dropLane = undefined;
    this.invalidateOverlay();
  }

  dropped(e) {
    const lane = this.dropLaneAt(e.offsetY);
    this.dragLeave();
    if (lane === undefined) return;
    const dt = e.dataTransfer;
    if (!dt) return;
    const types = [...dt.types];
    if (!types.includes('Files') && !types.includes(ITEM_TYPE)) return;
    e.preventDefault();
    const trackId = lane >= 0 ? this.store.tracks[lane].id : '';
    if (types.includes(ITEM_TYPE)) {
      // Only an item the Browser lists is applied, whatever the drag carries.
      const item = this.actions.dragItem?.(e);
      if (item) this.actions.dropItem?.(item, trackId, e.altKey);
      return;
    }
    this.syncViewport();
    const tick = e.offsetX > HEADER_W ? this.snapTick(this.vp.tick(e.offsetX), false, true) : this.store.playheadTick;
    this.actions.dropFiles?.([...dt.files], trackId, Math.max(0, tick));
  }

  // The in-place name field over the section row from start to end (or,
  // with o.row "chord", over the chord row for a chord symbol): Enter or
  // leaving it gives the trimmed text to done, Escape gives null. Keys
  // typed in it reach no shortcut.
  editName(start, end, value, done, o = {}) {
    this.nameField?.finish(false);
    this.syncViewport();
    const chord = o.row === 'chord';
    const x = Math.max(HEADER_W, this.vp.x(start));
    const w = Math.max(130, Math.min(this.vp.x(end), this.main.width) - x);
    const input = document.createElement('input');
    input.type = 'text';
    input.className = 'arr-name ' + (chord ? 'chordname' : 'secname');
    input.spellcheck = false;
    input.maxLength = chord ? 24 : 60;
    input.value = value ?? '';
    const top = chord ? RULER_H + SECTION_H : RULER_H;
    Object.assign(input.style, { left: x + 'px', top: top + 'px', width: w + 'px', height: (chord ? CHORD_H : SECTION_H) + 'px' });
    let list = null;
    if (!chord) {
      list = document.createElement('datalist');
      list.id = 'secnames';
      for (const n of NAME_LIST) {
        const opt = document.createElement('option');
        opt.value = n;
        list.append(opt);
      }
      input.setAttribute('list', list.id);
    }
    let over = false;
    const finish = (accept) => {
      if (over) return;
      over = true;
      if (this.nameField?.input === input) this.nameField = null;
      const text = input.value.trim();
      input.remove();
      list?.remove();
      done?.(accept ? text : null);
    };
    editKeys(input, finish);
    if (list) this.canvas.parentNode.append(list);
    this.canvas.parentNode.append(input);
    this.nameField = { input, finish };
    input.focus();
    input.select();
    return input;
  }

  posLabel(tick) {
    const s = this.store;
    const b = s.barAt(tick);
    const bar = s.timing.bars[b];
    const q = Math.round(((tick - bar.tick) / s.timing.ppq) * 100) / 100;
    return q ? `${b + 1}.${1 + q}` : String(b + 1);
  }

  ghostClip(d) {
    const o = this.over;
    const t = this.store.tracks[d.toIndex];
    const y = this.laneTop(d.toIndex);
    if (Number.isNaN(y)) return;
    const c = d.clip;
    const x = this.vp.x(d.start);
    const w = Math.max(2, (c.end - c.start) * this.vp.pxPerTick);
    o.ctx.globalAlpha = 0.85;
    o.rect(x, y + 3, w, BOX_H, bodyColor(c));
    this.drawNotes(o, { ...c, start: d.start, end: d.start + c.end - c.start }, x, y + 3, BOX_H, -Infinity, Infinity, noteColor(c));
    if (c.raw.audioRef) this.drawWave(o, c, d.start, x, y + 3, w, BOX_H);
    o.ctx.globalAlpha = 1;
    o.strokeRect(x, y + 3, w, BOX_H, theme.accent);
    o.text((d.copy ? 'copy to ' : '') + this.posLabel(d.start) + (t ? '' : ''), x + 4, y + 3 + BOX_H + 8, theme.text);
  }

  ghostTrim(d) {
    const o = this.over;
    const y = this.laneTop(d.index);
    if (Number.isNaN(y)) return;
    const x = this.vp.x(d.start);
    const w = Math.max(2, (d.end - d.start) * this.vp.pxPerTick);
    o.strokeRect(x, y + 3, w, BOX_H, theme.accent);
    const ex = d.edge === 'start' ? x : x + w;
    o.line(ex, y + 3, ex, y + 3 + BOX_H, theme.accent, 2);
    o.text(this.posLabel(d.edge === 'start' ? d.start : d.end), ex + 4, y + 10, theme.text);
  }

  ghostRange(d) {
    const o = this.over;
    const s = this.store;
    const sel = s.selection;
    const px = this.vp.pxPerTick;
    const w = (sel.endTick - sel.startTick) * px;
    for (const i of d.lanes) {
      const y0 = this.laneTop(i);
      if (!d.copy && !Number.isNaN(y0)) o.rect(this.vp.x(sel.startTick), y0, w, LANE_H, 'rgba(0,0,0,0.45)');
      const y = this.laneTop(i + d.offset);
      if (Number.isNaN(y)) continue;
      const x = this.vp.x(sel.startTick + d.delta);
      o.rect(x, y, w, LANE_H, 'rgba(90,169,255,0.15)');
      o.clip(x, y, w, LANE_H, () => {
        for (const c of s.tracks[i].clips) {
          if (c.end <= sel.startTick || c.start >= sel.endTick) continue;
          const cx = this.vp.x(c.start + d.delta);
          o.rect(cx, y + 3, Math.max(2, (c.end - c.start) * px), BOX_H, rgba(bodyColor(c), 0.85));
        }
      });
      o.strokeRect(x, y, w, LANE_H, theme.accent);
    }
    const first = d.lanes[0] + d.offset;
    const y = this.laneTop(first);
    if (!Number.isNaN(y)) o.text((d.copy ? 'copy to ' : '') + this.posLabel(sel.startTick + d.delta), this.vp.x(sel.startTick + d.delta) + 4, y + 10, theme.text);
  }

  // ------------------------------------------------------------ hit tests

  laneIndexAt(y) {
    const r = this.store.rowAt(y - TOP + this.scrollY());
    return r && r.kind === 'track' ? r.index : -1;
  }

  clipAt(track, tick) {
    const clips = track.clips;
    const i = lowerBound(clips.map((c) => c.end), tick + 1e-9);
    const c = clips[i];
    return c && c.start <= tick ? c : null;
  }

  edgeAt(ti, x, y) {
    const s = this.store;
    if (s.ui.autoMode || x < HEADER_W) return null;
    const top = this.laneTop(ti);
    if (Number.isNaN(top) || y < top + 3 || y > top + 3 + BOX_H) return null;
    const t = s.tracks[ti];
    let best = null;
    for (const dx of [-EDGE, 0, EDGE]) {
      const c = this.clipAt(t, this.vp.tick(x + dx));
      if (!c || c.pending || (c.end - c.start) * this.vp.pxPerTick < 16) continue;
      for (const [edge, tick] of [['start', c.start], ['end', c.end]]) {
        const dist = Math.abs(this.vp.x(tick) - x);
        if (dist <= EDGE && (!best || dist < best.dist)) best = { clip: c, edge, dist };
      }
    }
    return best;
  }

  // ------------------------------------------------------------ gestures

  point(e) {
    const r = this.overlay.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  }

  down(e) {
    const s = this.store;
    if (!s.project || e.button !== 0) return;
    const { x, y } = this.point(e);
    if (x < HEADER_W) return;
    try {
      this.overlay.setPointerCapture(e.pointerId);
    } catch {
      // A touch that already ended: nothing to capture.
    }
    this.syncViewport();
    const tick = this.vp.tick(x);
    const base = { x0: x, y0: y, x, y, moved: false, shift: e.shiftKey, alt: e.altKey };
    if (y < LOOP_H) return this.downLoop(base, x, tick, e);
    if (y < RULER_H) {
      this.drag = { ...base, kind: 'seek' };
      this.actions.seek?.(this.snapTick(tick, e.altKey));
      return;
    }
    if (y < TOP) return songDown(this, base, x, y, tick, e);
    const row = s.rowAt(y - TOP + this.scrollY());
    if (!row) {
      this.drag = { ...base, kind: 'select', lane: -1 };
      return;
    }
    if (row.kind === 'group') {
      s.setSelection({ trackIds: row.members.map((i) => s.tracks[i].id), startTick: 0, endTick: 0 });
      return;
    }
    if (row.kind === 'auto') {
      this.drag = this.auto.down(row, x, y, e, base);
      if (this.drag) this.rowDirty = row;
      return;
    }
    if (row.kind !== 'track') return;
    const ti = row.index;
    const track = s.tracks[ti];
    const clip = this.clipAt(track, tick);
    if (!e.shiftKey) {
      const edge = this.edgeAt(ti, x, y);
      if (edge) {
        const c = edge.clip;
        const prev = track.clips[track.clips.indexOf(c) - 1];
        const next = track.clips[track.clips.indexOf(c) + 1];
        let minStart = prev ? prev.end : 0;
        if (c.raw.audioRef) minStart = Math.max(minStart, Math.ceil(s.secToTick(s.tickToSec(c.start) - (c.raw.audioOffset || 0))));
        this.drag = { ...base, kind: 'trim', clip: c, track, index: ti, edge: edge.edge, start: c.start, end: c.end, minStart, maxEnd: next ? next.start : Infinity };
        return;
      }
      const sel = s.selection;
      if (!s.ui.selectedClipId && sel.endTick > sel.startTick && tick >= sel.startTick && tick < sel.endTick && sel.trackIds.includes(track.id)) {
        const lanes = sel.trackIds.map((id) => s.tracks.findIndex((t) => t.id === id)).filter((i) => i >= 0 && s.tracks[i].raw.input !== 'bus').sort((a, b) => a - b);
        if (lanes.length) {
          this.drag = { ...base, kind: 'range', lanes, grab: tick, delta: 0, offset: 0, lane: ti, track, clip };
          return;
        }
      }
      if (!s.ui.autoMode && clip && !clip.pending) {
        const top = this.laneTop(ti) + 3;
        if (y < top + CLIP_HEAD || s.ui.selectedClipId === clip.id) {
          this.drag = { ...base, kind: 'clip', clip, track, index: ti, toIndex: ti, grab: tick - clip.start, start: clip.start };
          return;
        }
      }
    }
    this.drag = { ...base, kind: 'select', lane: ti, track, clip };
  }

  downLoop(base, x, tick, e) {
    const l = this.store.ui.loop;
    if (l && l.end > l.start) {
      const xs = this.vp.x(l.start);
      const xe = this.vp.x(l.end);
      if (Math.abs(x - xe) <= EDGE) return (this.drag = { ...base, kind: 'loop', mode: 'end', loop: { ...l } });
      if (Math.abs(x - xs) <= EDGE) return (this.drag = { ...base, kind: 'loop', mode: 'start', loop: { ...l } });
      if (x > xs && x < xe) return (this.drag = { ...base, kind: 'loop', mode: 'move', loop: { ...l }, grab: tick - l.start });
    }
    const anchor = this.snapTick(tick, e.altKey, !e.shiftKey);
    this.drag = { ...base, kind: 'loop', mode: 'new', anchor, loop: { start: anchor, end: anchor } };
  }

  move(e) {
    const s = this.store;
    if (!s.project) return;
    const { x, y } = this.point(e);
    this.syncViewport();
    const tick = this.vp.tick(x);
    const d = this.drag;
    if (!d) {
      this.hoverTick = x >= HEADER_W && y >= LOOP_H ? this.snapTick(tick, e.altKey) : null;
      this.overlay.style.cursor = this.cursorAt(x, y, tick);
      this.invalidateOverlay();
      return;
    }
    if (e.buttons === 0 && e.pointerType === 'mouse') return this.cancel();
    const dist = Math.max(Math.abs(x - d.x0), Math.abs(y - d.y0));
    d.x = x;
    d.y = y;
    if (d.song) {
      if (songMove(this, d, x, y, tick, e)) this.invalidate();
      else this.invalidateOverlay();
      return;
    }
    const threshold = d.kind === 'clip' || d.kind === 'range' ? 4 : 3;
    if (!d.moved && dist < threshold && d.kind !== 'seek' && !(d.kind === 'loop' && d.mode !== 'move')) return;
    if (d.kind === 'select' && dist <= 3 && !d.moved) return;
    d.moved = true;
    const ctrl = e.ctrlKey || e.metaKey;
    switch (d.kind) {
      case 'seek':
        this.actions.seek?.(this.snapTick(tick, e.altKey));
        break;
      case 'loop': {
        const t = this.snapTick(tick, e.altKey, !(e.altKey || e.shiftKey));
        let { start, end } = d.loop;
        if (d.mode === 'new') [start, end] = d.anchor <= t ? [d.anchor, t] : [t, d.anchor];
        else if (d.mode === 'start') start = Math.min(t, end - 1);
        else if (d.mode === 'end') end = Math.max(t, start + 1);
        else {
          const len = end - start;
          start = this.snapTick(tick - d.grab, e.altKey, !(e.altKey || e.shiftKey));
          end = start + len;
        }
        if (end > start) this.actions.setLoop?.(Math.max(0, start), end);
        break;
      }
      case 'trim': {
        const t = this.snapTick(tick, e.altKey);
        const min = Math.max(1, s.timing.ppq / 16);
        if (d.edge === 'start') d.start = clamp(t, d.minStart, d.end - min);
        else d.end = clamp(t, d.start + min, d.maxEnd);
        break;
      }
      case 'clip': {
        d.start = this.snapTick(tick - d.grab, e.altKey);
        const li = this.laneIndexAt(y);
        if (li >= 0 && inputKind(s.tracks[li]) === inputKind(d.track)) d.toIndex = li;
        d.copy = ctrl;
        break;
      }
      case 'range': {
        const sel = s.selection;
        d.delta = Math.max(-sel.startTick, this.snapTick(sel.startTick + tick - d.grab, e.altKey) - sel.startTick);
        const li = this.laneIndexAt(y);
        if (li >= 0) {
          const off = li - d.lane;
          const kind = inputKind(s.tracks[d.lanes[0]]);
          const fits = d.lanes.every((i) => {
            const t = s.tracks[i + off];
            return t && s.laneY[i + off] >= 0 && t.raw.input !== 'bus' && inputKind(t) === kind;
          });
          if (fits) d.offset = off;
        }
        d.copy = ctrl;
        this.overlay.style.cursor = ctrl ? 'copy' : 'grabbing';
        break;
      }
      case 'select':
        this.selectBox(d, e.altKey);
        break;
      case 'auto':
        this.auto.move(d, x, y, e);
        this.rowDirty = d.row;
        break;
    }
    this.invalidateOverlay();
  }

  selectBox(d, free) {
    const s = this.store;
    let a = this.snapTick(this.vp.tick(Math.min(d.x0, d.x)), free);
    let b = this.snapTick(this.vp.tick(Math.max(d.x0, d.x)), free);
    if (b <= a) b = a + (free ? 1 : gridStep(s.ui.pxPerTick, s.timing.ppq, 10));
    const top = Math.max(TOP, Math.min(d.y0, d.y)) - TOP + this.scrollY();
    const bottom = Math.max(TOP, Math.max(d.y0, d.y)) - TOP + this.scrollY();
    const ids = [];
    for (const r of s.rows) {
      if (r.y > bottom || r.y + r.h < top) continue;
      const list = r.kind === 'group' ? r.members : r.index >= 0 ? [r.index] : [];
      for (const i of list) if (!ids.includes(s.tracks[i].id)) ids.push(s.tracks[i].id);
    }
    if (s.ui.selectedClipId) s.setView({ selectedClipId: '', selectedClipIds: [] });
    s.setSelection({ trackIds: ids, startTick: a, endTick: Math.max(a + 1, b) });
  }

  up(e) {
    const d = this.drag;
    this.drag = null;
    if (!d) return;
    if (d.song) return songUp(this, d, e);
    const s = this.store;
    const ctrl = e.ctrlKey || e.metaKey;
    if (d.kind === 'auto') {
      this.auto.up(d);
      this.rowDirty = d.row;
    } else if (d.kind === 'loop') {
      if (d.mode === 'move' && !d.moved) this.actions.toggleLoop?.();
      else this.actions.loopDone?.();
    } else if (d.moved && d.kind === 'trim') {
      const c = d.clip;
      if (d.start !== c.start || d.end !== c.end) this.actions.resizeClip?.(c.id, d.start, d.end - d.start);
      this.afterEdit(d.track, d.start, d.end, c.id);
    } else if (d.moved && d.kind === 'clip') {
      const c = d.clip;
      const to = s.tracks[d.toIndex];
      const delta = d.start - c.start;
      if (delta || to.id !== d.track.id || ctrl) {
        const r = { trackIds: [d.track.id], start: c.start, end: c.end, delta };
        if (to.id !== d.track.id) r.toTrackIds = [to.id];
        if (ctrl) r.copy = true;
        this.actions.moveRange?.(r);
      }
      this.afterEdit(to, d.start, d.start + c.end - c.start, c.id);
    } else if (d.moved && d.kind === 'range') {
      if (d.delta || d.offset) {
        const sel = s.selection;
        const r = { trackIds: d.lanes.map((i) => s.tracks[i].id), start: sel.startTick, end: sel.endTick, delta: d.delta };
        if (d.offset) r.toTrackIds = d.lanes.map((i) => s.tracks[i + d.offset].id);
        if (ctrl) r.copy = true;
        this.actions.moveRange?.(r);
        s.setSelection({ trackIds: r.toTrackIds || r.trackIds, startTick: sel.startTick + d.delta, endTick: sel.endTick + d.delta });
      }
      this.overlay.style.cursor = '';
    } else if (!d.moved && d.kind !== 'seek' && d.track) {
      this.click(d, e);
    }
    this.invalidateOverlay();
  }

  afterEdit(track, start, end, clipId) {
    this.actions.focusTrack?.(track.id);
    this.store.setSelection({ trackIds: [track.id], startTick: start, endTick: end });
    this.actions.selectClip?.(clipId);
  }

  click(d, e) {
    const s = this.store;
    const tick = this.vp.tick(d.x0);
    const clip = d.clip || (d.kind === 'trim' ? d.clip : null);
    if ((e.shiftKey || e.ctrlKey || e.metaKey) && clip) {
      const set = new Set(s.ui.selectedClipIds.length ? s.ui.selectedClipIds : s.ui.selectedClipId ? [s.ui.selectedClipId] : []);
      if (set.has(clip.id)) set.delete(clip.id);
      else set.add(clip.id);
      this.actions.selectClips?.([...set]);
      return;
    }
    if (!s.transport.playing) this.actions.seek?.(this.snapTick(tick, e.altKey));
    this.actions.focusTrack?.(d.track.id);
    if (clip) {
      s.setSelection({ trackIds: [d.track.id], startTick: clip.start, endTick: clip.end });
      this.actions.selectClip?.(clip.id);
    } else {
      s.setSelection({ trackIds: [d.track.id], startTick: 0, endTick: 0 });
      this.actions.selectClip?.('');
    }
  }

  cancel() {
    if (this.drag?.kind === 'loop') this.actions.loopDone?.();
    const song = this.drag?.song;
    if (this.drag?.kind === 'auto') this.rowDirty = this.drag.row;
    this.drag = null;
    this.overlay.style.cursor = '';
    if (song) this.invalidate();
    else this.invalidateOverlay();
  }

  contextMenu(e) {
    e.preventDefault();
    const s = this.store;
    if (!s.project) return;
    const { x, y } = this.point(e);
    if (x < HEADER_W) return;
    this.syncViewport();
    const tick = this.snapTick(this.vp.tick(x), e.altKey);
    if (y < RULER_H) return this.actions.rulerMenu?.(tick, e.clientX, e.clientY);
    if (y < TOP) return songContext(this, x, y, this.vp.tick(x), e);
    if (y >= TOP + s.layoutH - this.scrollY()) return this.actions.emptyMenu?.(e.clientX, e.clientY);
    const row = s.rowAt(y - TOP + this.scrollY());
    if (!row) return;
    if (row.kind === 'group') return this.actions.groupMenu?.(row.group, e.clientX, e.clientY);
    if (row.kind === 'auto') return this.auto.menu(row, x, y, e);
    if (row.kind !== 'track') return;
    const track = s.tracks[row.index];
    this.actions.focusTrack?.(track.id);
    const clip = this.clipAt(track, this.vp.tick(x));
    if (clip) {
      s.setSelection({ trackIds: [track.id], startTick: clip.start, endTick: clip.end });
      this.actions.selectClip(clip.id);
    } else if (!s.selection.trackIds.includes(track.id)) s.setSelection({ trackIds: [track.id] });
    this.actions.laneMenu?.(track.id, tick, clip, e.clientX, e.clientY);
  }

  dblclick(e) {
    const s = this.store;
    if (!s.project) return;
    const { x, y } = this.point(e);
    if (x < HEADER_W || y < RULER_H) return;
    this.syncViewport();
    if (y < TOP) return songDblclick(this, x, y, this.vp.tick(x), e);
    const row = s.rowAt(y - TOP + this.scrollY());
    if (!row) return;
    if (row.kind === 'group') return s.toggleGroup(row.group.id);
    if (row.kind === 'auto') return this.auto.dblclick(row, x, y);
    if (row.kind !== 'track' || s.ui.autoMode) return;
    const track = s.tracks[row.index];
    const tick = this.vp.tick(x);
    const clip = this.clipAt(track, tick);
    if (clip) this.actions.openTrack?.(track.id, clip);
    else {
      s.ensureBars(tick);
      this.actions.createClip?.(track.id, s.timing.bars[s.barAt(tick)].tick);
    }
  }

  cursorAt(x, y, tick) {
    const s = this.store;
    if (x < HEADER_W) return '';
    if (y < LOOP_H) {
      const l = s.ui.loop;
      if (l && l.end > l.start) {
        const xs = this.vp.x(l.start);
        const xe = this.vp.x(l.end);
        if (Math.abs(x - xs) <= EDGE || Math.abs(x - xe) <= EDGE) return 'ew-resize';
        if (x > xs && x < xe) return 'grab';
      }
      return 'crosshair';
    }
    if (y < TOP) return songCursor(this, x, y, tick);
    const ti = this.laneIndexAt(y);
    if (ti < 0) return '';
    if (this.edgeAt(ti, x, y)) return 'ew-resize';
    const c = this.clipAt(s.tracks[ti], tick);
    if (c && !s.ui.autoMode && y < this.laneTop(ti) + 3 + CLIP_HEAD) return 'grab';
    return '';
  }
}

frameMarks(ArrangeView, 'dirty', 'rowDirty', 'overlayDirty');
