// The Mix view: the mix as a routing graph on one canvas. Every track and
// bus is a strip from its source box through its effects and its Mixer box
// to an output port; wires carry the signal on to the master or into
// buses, dashed wires are sends. Boxes are arranged by dragging (stored in
// the project's mixLayout, so every window sees the same layout), sends and
// routings are drawn by dragging, and live levels run along the wires.
// What a gesture means is the host's to decide: the view reports it
// through its actions and redraws from the project the server returns.
import { canvasWorker, clamp, el, frameMarks } from '../lib/util.js';
import { dbText } from '../lib/dragnum.js';
import { openMenu } from './menu.js';
import { layered, BOX_H } from './mixlayout.js';
import { drawLive, sceneOf } from './mixlive.js';

export { layered };

const W = { src: 130, busin: 130, masterin: 130, dev: 108, mixer: 104, outnode: 104 };
const GAP = 36;
const SEND_GAP = 48;
const STUB = 34;
const FADER_STUB = 24;
const H = BOX_H;

export const C = {
  bg: '#15171c', dots: '#22262e', wire: '#3a4150', signal: 'rgb(90,169,255)', send: '#e0a84a', bus: '#c79bff',
  master: '#e8eaef', box: '#20242c', outline: '#343a46', select: '#5aa9ff', text: '#d7dbe3', dim: '#7d8494', off: '#ff6b6b',
};

export const HINT = 'Drag boxes to arrange (drag empty space to select several) · drag a ＋ to send from that point (before the Mixer box: pre-fader; after it: post-fader) · drag an output ● to route it · drop a wire on empty space for a new bus there · click a wire + ⌫ to disconnect · Alt-drag pans · F fits';
export const REFUSE_DROP = 'Drop effects onto a strip; instruments go on MIDI tracks.';
export const SEND_EXISTS = 'That send already exists.';
const ITEM_TYPE = 'application/x-marbulon-item';

// Pill text: "off", or the level with one decimal, "+" above 0, and " dB".
export function pillText(send, gainDb) {
  if (send.off) return 'off';
  const v = Math.round((gainDb ?? send.gainDb ?? 0) * 10) / 10;
  return (v > 0 ? '+' : '') + (v === 0 ? 0 : v).toFixed(1) + ' dB';
}

export const panText = (pan) => (Math.abs(pan) < 0.005 ? 'C' : Math.round(Math.abs(pan) * 100) + (pan < 0 ? 'L' : 'R'));

// Where a send taps its strip, as its menu says it.
export function sendWhere(send, chain, kindName = (k) => k) {
  if (send.tap === 'fader') return 'post-fader';
  const dev = (chain || []).find((d) => d.id === send.tap);
  const at = send.tap && dev ? 'after ' + kindName(dev.kind) : 'before the effects';
  return at + ', pre-fader';
}

// A muted track is silent; one is silenced by solo when a strip of its own
// sort (tracks or buses) is soloed and it is not.
export function silence(tracks, t) {
  const mix = t.mix || {};
  if (mix.mute) return 'muted';
  const bus = t.input === 'bus';
  if (!mix.solo && tracks.some((o) => (o.input === 'bus') === bus && o.mix?.solo)) return 'silenced by solo';
  return '';
}

// The strips of a project: tracks and buses in project order, and the
// master. Gaps and stubs grow where a send leaves.
export function buildStrips(project) {
  const tracks = project?.tracks || [];
  const strips = tracks.map((t) => {
    const bus = t.input === 'bus';
    const taps = new Set((t.sends || []).map((s) => s.tap || ''));
    const nodes = [{ key: 't:' + t.id, kind: bus ? 'busin' : 'src', tap: '' }];
    for (const d of t.chain || []) nodes.push({ key: 'd:' + d.id, kind: 'dev', tap: d.id, dev: d });
    nodes.push({ key: 'x:' + t.id, kind: 'mixer', tap: 'fader' });
    for (const n of nodes) {
      n.w = W[n.kind];
      n.gap = GAP + (n.kind !== 'mixer' && taps.has(n.tap) ? SEND_GAP : 0);
    }
    return { id: t.id, t, kind: bus ? 'bus' : 'track', chain: t.chain || [], nodes, out: STUB + (taps.has('fader') ? FADER_STUB : 0) };
  });
  const mnodes = [{ key: 'm:in', kind: 'masterin', tap: '' }];
  for (const d of project?.masterChain || []) mnodes.push({ key: 'd:' + d.id, kind: 'dev', tap: d.id, dev: d });
  mnodes.push({ key: 'm:out', kind: 'outnode', tap: '' });
  for (const n of mnodes) {
    n.w = W[n.kind];
    n.gap = GAP;
  }
  const master = { id: 'master', t: null, kind: 'master', chain: project?.masterChain || [], nodes: mnodes, out: 0 };
  return { strips, master };
}

// A cubic from a to b: control points run out horizontally, further when
// the target lies to the left.
export function curve(a, b) {
  const d = b.x >= a.x ? Math.max(40, 0.5 * (b.x - a.x)) : Math.min(80, 40 + 0.2 * Math.abs(b.y - a.y));
  return { type: 'curve', a, b, c1: { x: a.x + d, y: a.y }, c2: { x: b.x - d, y: b.y } };
}

export function pointOn(seg, t) {
  if (seg.type === 'line') return { x: seg.a.x + (seg.b.x - seg.a.x) * t, y: seg.a.y + (seg.b.y - seg.a.y) * t };
  const u = 1 - t;
  const { a, c1, c2, b } = seg;
  return {
    x: u * u * u * a.x + 3 * u * u * t * c1.x + 3 * u * t * t * c2.x + t * t * t * b.x,
    y: u * u * u * a.y + 3 * u * u * t * c1.y + 3 * u * t * t * c2.y + t * t * t * b.y,
  };
}

function segLength(seg) {
  let len = 0;
  let p = seg.a;
  for (let i = 1; i <= 24; i++) {
    const q = pointOn(seg, i / 24);
    len += Math.hypot(q.x - p.x, q.y - p.y);
    p = q;
  }
  return len;
}

// The point at a fraction of a curve's length.
function alongCurve(seg, f) {
  const n = 24;
  const pts = [seg.a];
  for (let i = 1; i <= n; i++) pts.push(pointOn(seg, i / n));
  let total = 0;
  const lens = [0];
  for (let i = 1; i <= n; i++) lens.push((total += Math.hypot(pts[i].x - pts[i - 1].x, pts[i].y - pts[i - 1].y)));
  const want = total * f;
  for (let i = 1; i <= n; i++) {
    if (lens[i] >= want) {
      const k = lens[i] === lens[i - 1] ? 0 : (want - lens[i - 1]) / (lens[i] - lens[i - 1]);
      return { x: pts[i - 1].x + (pts[i].x - pts[i - 1].x) * k, y: pts[i - 1].y + (pts[i].y - pts[i - 1].y) * k };
    }
  }
  return seg.b;
}

const overlaps = (a, b) => a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;

// The whole graph for the project and the positions of a move in progress:
// strips with their boxes, ports, links and send handles, the wires with
// their paths and pills, and the bounds.
export function buildGraph(project, moving = null) {
  const { strips, master } = buildStrips(project);
  const all = [...strips, master];
  const pos = { ...(project?.mixLayout || {}), ...(moving || {}) };
  const place = (s, ox, oy) => {
    let prev = null;
    for (const n of s.nodes) {
      const p = pos[n.key];
      n.pinned = !!p;
      if (p) {
        n.x = p.x;
        n.y = p.y;
      } else if (prev) {
        n.x = prev.x + prev.w + prev.gap;
        n.y = prev.y;
      } else {
        n.x = ox;
        n.y = oy;
      }
      n.h = H;
      prev = n;
    }
  };
  const occupied = [];
  const occupy = (s) => {
    for (const n of s.nodes) occupied.push({ x: n.x - 10, y: n.y - 10, w: n.w + 20, h: n.h + 20 });
  };
  const placed = all.filter((s) => pos[s.nodes[0].key]);
  for (const s of placed) {
    place(s, 0, 0);
    s.placed = true;
    occupy(s);
  }
  const lay = layered(strips, master);
  lay.cols.forEach((col, c) => {
    let push = 0;
    for (const it of col) {
      if (it.dummy) {
        it.y += push;
        continue;
      }
      const s = it.strip;
      if (s.placed) continue;
      const hit = () => s.nodes.some((n) => !n.pinned && occupied.some((r) => overlaps({ x: n.x, y: n.y, w: n.w, h: n.h }, r)));
      place(s, lay.colX[c], it.y - H / 2 + push);
      for (let tries = 0; tries < 200 && hit(); tries++) {
        push += 32;
        place(s, lay.colX[c], it.y - H / 2 + push);
      }
      s.colEnd = lay.colEnd[c];
      occupy(s);
    }
  });
  const byId = new Map(all.map((s) => [s.id, s]));
  for (const s of all) {
    const first = s.nodes[0];
    const lastN = s.nodes[s.nodes.length - 1];
    s.inPort = { x: first.x, y: first.y + H / 2 };
    s.links = [];
    for (let i = 0; i + 1 < s.nodes.length; i++) {
      const a = s.nodes[i];
      const b = s.nodes[i + 1];
      s.links.push({ a: { x: a.x + a.w, y: a.y + H / 2 }, b: { x: b.x, y: b.y + H / 2 } });
    }
    s.handles = [];
    if (s.kind === 'master') continue;
    s.outPort = { x: lastN.x + lastN.w + s.out, y: lastN.y + H / 2 };
    s.links.push({ a: { x: lastN.x + lastN.w, y: lastN.y + H / 2 }, b: s.outPort });
    s.links.forEach((l, i) => {
      if (i >= s.nodes.length - 1) return;
      const from = s.nodes[i];
      const next = s.nodes[i + 1];
      s.handles.push({ strip: s, tap: from.tap, index: i, pre: next.kind === 'mixer', x: (l.a.x + l.b.x) / 2, y: (l.a.y + l.b.y) / 2, r: 6 });
    });
    s.handles.push({ strip: s, tap: 'fader', index: s.chain.length, post: true, x: lastN.x + lastN.w + 17, y: lastN.y + H / 2, r: 5 });
  }

  const auto = (s) => !s.nodes.some((n) => n.pinned);
  const wires = [];
  for (const e of lay.edges) {
    const s = byId.get(e.from);
    const to = byId.get(e.to);
    if (!s || !to || s.kind === 'master') continue;
    const send = e.key === 'out' ? null : (s.t.sends || []).find((x) => x.id === e.key);
    let start;
    if (send) {
      const h = s.handles.find((x) => x.tap === (send.tap || '')) || s.handles[s.handles.length - 1];
      start = { x: h.x, y: h.y };
    } else start = s.outPort;
    const end = to.inPort;
    const segs = [];
    let exit = false;
    const dummies = lay.vias[e.from + '>' + e.to + '>' + e.key] || [];
    if (auto(s) && !pos[to.nodes[0].key]) {
      let at = start;
      const lift = send ? 8 : 0;
      if (s.colEnd !== undefined && s.colEnd > s.outPort.x + 8) {
        const a = { x: s.outPort.x + (send ? 14 : 0), y: s.outPort.y + lift };
        const b = { x: s.colEnd + 10, y: a.y };
        if (send) segs.push(curve(at, a));
        segs.push({ type: 'line', a, b, exit: true });
        exit = true;
        at = b;
      }
      for (const d of dummies) {
        const y = d.y + (send ? 5 : 0);
        const a = { x: d.x0, y };
        segs.push(curve(at, a));
        segs.push({ type: 'line', a, b: { x: d.x1, y } });
        at = { x: d.x1, y };
      }
      segs.push(curve(at, end));
    } else segs.push(curve(start, end));
    // The pill sits on the first curve past the exit run.
    let pillSeg = segs.find((x) => x.type === 'curve');
    let frac = 0.4;
    if (exit) {
      const i = segs.findIndex((x) => x.exit);
      pillSeg = segs.slice(i + 1).find((x) => x.type === 'curve') || pillSeg;
      frac = 0.5;
    }
    const w = { kind: send ? 'send' : 'out', track: s.id, send: send ? send.id : '', from: s, to, segs, sendRec: send };
    if (send) w.pill = { ...alongCurve(pillSeg, frac), w: 52, h: 18 };
    wires.push(w);
  }

  let x0 = Infinity;
  let y0 = Infinity;
  let x1 = -Infinity;
  let y1 = -Infinity;
  for (const s of all) {
    for (const n of s.nodes) {
      x0 = Math.min(x0, n.x);
      y0 = Math.min(y0, n.y);
      x1 = Math.max(x1, n.x + n.w);
      y1 = Math.max(y1, n.y + H);
    }
    if (s.outPort) x1 = Math.max(x1, s.outPort.x + 7);
  }
  const bounds = { x: x0 - 40, y: y0 - 40, w: x1 - x0 + 80, h: y1 - y0 + 80 };
  return { strips, master, all, byId, wires, bounds, lay };
}

function sameLevels(a, b) {
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  for (const k of ka) if (a[k] !== b[k]) return false;
  return true;
}

const near = (p, q, r) => Math.hypot(p.x - q.x, p.y - q.y) <= r;

export class MixView {
  constructor(root, store, engine, actions) {
    this.root = root;
    this.store = store;
    this.engine = engine;
    this.actions = actions;
    this.frameAsked = 0;
    // Three canvases, stacked: the wires, the boxes (the one that takes
    // the pointer and the keys), and what moves with the levels (see
    // mixlive). While levels stream only the last is drawn again, in a
    // worker where it can be: redrawing the whole graph each time cost more
    // than a frame.
    this.canvas = el('canvas', { class: 'mixcanvas', tabindex: '0' });
    this.wireCanvas = el('canvas', { class: 'mixwires' });
    this.hint = el('div', { class: 'mixhint', text: HINT });
    root.append(this.wireCanvas, this.canvas, this.hint);
    this.wctx = this.wireCanvas.getContext('2d', { alpha: false });
    this.ctx = this.canvas.getContext('2d');
    this.canvas.style.position = 'absolute';
    Object.assign(this.canvas.style, { left: '0', top: '0' });
    this.liveCanvas = null;
    this.lctx = null;
    this.worker = null;
    this.scene = null;
    this.liveCanvasInPlace(typeof Worker !== 'undefined' && !!HTMLCanvasElement.prototype.transferControlToOffscreen);
    this.w = 0;
    this.h = 0;
    this.dpr = 1;
    this.view = { x: 0, y: 0, k: 1 };
    this.fitted = false;
    this.sel = new Set();
    this.wire = null;
    this.masterSel = false;
    this.hover = null;
    this.drag = null;
    this.levels = {};
    this.dropOn = null;
    this.opened = false;
    this.dirty = true;
    // Only the levels changed since the last drawing.
    this.liveDirty = false;
    this.g = null;
    this.gKey = null;
    this.perf = { graphMs: 0, drawMs: 0 };
    const mark = () => this.mark();
    this.pending = null;
    store.addEventListener('project', () => {
      this.pending = null;
      this.mark();
    });
    store.addEventListener('selection', mark);
    const c = this.canvas;
    c.addEventListener('pointerdown', (e) => this.down(e));
    c.addEventListener('pointermove', (e) => this.move(e));
    c.addEventListener('pointerup', (e) => this.up(e));
    c.addEventListener('pointercancel', () => this.cancel());
    c.addEventListener('lostpointercapture', () => this.drag && this.cancel());
    c.addEventListener('dblclick', (e) => this.dblclick(e));
    c.addEventListener('contextmenu', (e) => this.context(e));
    c.addEventListener('wheel', (e) => this.wheel(e), { passive: false });
    c.addEventListener('keydown', (e) => this.key(e));
    c.addEventListener('dragover', (e) => this.dragOver(e));
    c.addEventListener('dragleave', () => this.setDrop(null));
    c.addEventListener('drop', (e) => this.dropped(e));
  }

  // A frame is asked for only when something is marked to be drawn (dirty
  // and liveDirty, set up after the class), and drawn only while the view
  // is open (opening it marks it).
  ask() {
    this.frameAsked ||= requestAnimationFrame(() => {
      this.frameAsked = 0;
      if (this.opened && (this.dirty || this.liveDirty)) this.draw();
    });
  }

  get open() {
    return this.opened;
  }

  set open(on) {
    this.opened = !!on;
    if (on) this.mark();
  }

  mark() {
    this.dirty = true;
  }

  layout() {
    const r = this.root.getBoundingClientRect();
    const w = Math.floor(r.width);
    const h = Math.floor(r.height);
    if (!(w > 0 && h > 0)) return;
    const dpr = globalThis.devicePixelRatio || 1;
    if (w !== this.w || h !== this.h || dpr !== this.dpr) {
      this.w = w;
      this.h = h;
      this.dpr = dpr;
      for (const c of [this.wireCanvas, this.canvas, this.liveCanvas]) {
        if (c !== this.liveCanvas || !this.worker) {
          c.width = Math.round(w * dpr);
          c.height = Math.round(h * dpr);
        }
        c.style.width = w + 'px';
        c.style.height = h + 'px';
      }
      this.worker?.postMessage({ size: { w, h, dpr } });
    }
    if (!this.fitted) {
      this.fitted = true;
      this.fit();
    }
    this.mark();
  }

  // Position reports bring levels while stopped too: only a change is drawn.
  setLevels(levels) {
    levels = levels || {};
    const same = sameLevels(levels, this.levels);
    this.levels = levels;
    if (this.opened && !same) this.liveDirty = true;
  }

  graph() {
    const t0 = performance.now();
    const moving = this.drag?.kind === 'move' && this.drag.moved ? this.drag.positions : this.pending;
    // The graph follows from the project and the boxes being moved alone.
    const project = this.store.project;
    if (this.g && this.gKey && this.gKey.project === project && this.gKey.moving === moving) return this.g;
    this.g = buildGraph(project, moving);
    this.gKey = { project, moving };
    this.perf.graphMs = performance.now() - t0;
    return this.g;
  }

  layered(strips, master) {
    return layered(strips, master);
  }

  fit() {
    const g = this.graph();
    const b = g.bounds;
    if (!(this.w > 0)) return;
    const k = clamp(Math.min(this.w / b.w, (this.h - 24) / b.h), 0.9, 1.25);
    const gw = b.w * k;
    const gh = b.h * k;
    this.view = {
      k,
      x: gw < this.w ? (this.w - gw) / 2 - b.x * k : -b.x * k,
      y: gh < this.h - 24 ? (this.h - 24 - gh) / 2 - b.y * k : -b.y * k,
    };
    this.mark();
  }

  // Screen (CSS pixels in the canvas) to graph units and back.
  toGraph(sx, sy) {
    return { x: (sx - this.view.x) / this.view.k, y: (sy - this.view.y) / this.view.k };
  }

  screen(e) {
    const r = this.canvas.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  }

  kindName(kind) {
    const k = (this.engine?.schema || []).find((x) => x.id === kind);
    return k?.name || kind;
  }

  // What lies under a graph point, in order: pills, output ports and send
  // handles, boxes, wires.
  hit(p) {
    const g = this.g || this.graph();
    const k = this.view.k;
    for (const w of g.wires) {
      if (w.pill && Math.abs(p.x - w.pill.x) <= w.pill.w / 2 && Math.abs(p.y - w.pill.y) <= w.pill.h / 2) return { type: 'pill', wire: w };
    }
    for (const s of g.strips) {
      if (near(p, s.outPort, 10)) return { type: 'port', strip: s };
      for (const h of s.handles) if (near(p, h, 9)) return { type: 'handle', strip: s, handle: h };
    }
    for (const s of g.all) {
      for (let i = 0; i < s.nodes.length; i++) {
        const n = s.nodes[i];
        if (p.x >= n.x && p.x <= n.x + n.w && p.y >= n.y && p.y <= n.y + H) return { type: 'box', strip: s, node: n, index: i };
      }
    }
    let best = null;
    let bestD = 6 / k;
    for (const w of g.wires) {
      for (const seg of w.segs) {
        for (let i = 0; i <= 24; i++) {
          const q = pointOn(seg, i / 24);
          const d = Math.hypot(q.x - p.x, q.y - p.y);
          if (d <= bestD) {
            bestD = d;
            best = w;
          }
        }
      }
    }
    return best ? { type: 'wire', wire: best } : { type: 'empty' };
  }

  // The bus (or, for an output drag, the master) a drag would land on.
  target(p, from, out) {
    const g = this.g;
    for (const s of g.all) {
      if (s === from) continue;
      if (s.kind === 'track' || (s.kind === 'master' && !out)) continue;
      const n = s.nodes[0];
      if ((p.x >= n.x - 14 && p.x <= n.x + n.w && p.y >= n.y - 8 && p.y <= n.y + H + 8) || near(p, s.inPort, 16)) return s;
    }
    return null;
  }

  selectStrip(s) {
    if (s.kind === 'master') {
      this.masterSel = true;
      this.actions.selectMaster?.();
    } else {
      this.masterSel = false;
      this.actions.select?.(s.id);
    }
  }

  down(e) {
    this.canvas.focus();
    if (e.button === 2) return;
    const sp = this.screen(e);
    const p = this.toGraph(sp.x, sp.y);
    this.graph();
    if (e.button === 1 || (e.button === 0 && e.altKey)) {
      this.drag = { kind: 'pan', sx: sp.x, sy: sp.y, vx: this.view.x, vy: this.view.y };
    } else if (e.button === 0) {
      const h = this.hit(p);
      this.drag = { kind: 'none', sx: sp.x, sy: sp.y, p, hit: h, moved: false };
      if (h.type === 'empty') {
        this.drag.kind = 'marquee';
        this.drag.base = e.shiftKey ? new Set(this.sel) : new Set();
      } else if (h.type === 'handle') {
        this.drag.kind = 'send';
        this.drag.strip = h.strip;
        this.drag.handle = h.handle;
      } else if (h.type === 'port') {
        this.drag.kind = 'out';
        this.drag.strip = h.strip;
      } else if (h.type === 'pill') {
        this.drag.kind = 'sendgain';
        this.drag.wire = h.wire;
        this.drag.start = h.wire.sendRec.gainDb || 0;
        this.drag.value = this.drag.start;
      } else if (h.type === 'wire') {
        this.wire = { kind: h.wire.kind, track: h.wire.track, send: h.wire.send };
        this.drag = null;
        this.mark();
        return;
      } else if (h.type === 'box') {
        const key = h.node.key;
        if (e.shiftKey) {
          if (this.sel.has(key)) this.sel.delete(key);
          else this.sel.add(key);
        } else if (!this.sel.has(key)) this.sel = new Set([key]);
        this.wire = null;
        this.selectStrip(h.strip);
        this.drag.kind = 'move';
        this.drag.positions = null;
      }
    }
    try {
      this.canvas.setPointerCapture(e.pointerId);
    } catch {
      // A pointer already gone: the drag ends with the next release.
    }
    this.mark();
  }

  move(e) {
    const sp = this.screen(e);
    const p = this.toGraph(sp.x, sp.y);
    const d = this.drag;
    if (!d) {
      const h = this.g ? this.hit(p) : null;
      const hv = h && (h.node?.key || (h.handle ? 'h:' + h.strip.id + ':' + h.handle.tap : '') || null);
      if (hv !== this.hover) {
        this.hover = hv;
        this.mark();
      }
      return;
    }
    const dist = Math.hypot(sp.x - d.sx, sp.y - d.sy);
    if (d.kind === 'pan') {
      this.view.x = d.vx + sp.x - d.sx;
      this.view.y = d.vy + sp.y - d.sy;
    } else if (d.kind === 'move') {
      if (!d.moved && dist < 4) return;
      d.moved = true;
      const g = this.g;
      const dx = p.x - d.p.x;
      const dy = p.y - d.p.y;
      if (!d.origin) {
        d.origin = {};
        for (const s of g.all) for (const n of s.nodes) if (this.sel.has(n.key)) d.origin[n.key] = { x: n.x, y: n.y };
      }
      d.positions = {};
      for (const [key, o] of Object.entries(d.origin)) d.positions[key] = { x: Math.round(o.x + dx), y: Math.round(o.y + dy) };
    } else if (d.kind === 'marquee') {
      if (!d.moved && dist < 5) return;
      d.moved = true;
      d.to = p;
      const r = { x: Math.min(d.p.x, p.x), y: Math.min(d.p.y, p.y), w: Math.abs(p.x - d.p.x), h: Math.abs(p.y - d.p.y) };
      const sel = new Set(d.base);
      for (const s of this.g.all) for (const n of s.nodes) if (overlaps(r, { x: n.x, y: n.y, w: n.w, h: H })) sel.add(n.key);
      this.sel = sel;
    } else if (d.kind === 'send' || d.kind === 'out') {
      if (dist >= 4) d.moved = true;
      d.to = p;
      d.over = this.target(p, d.strip, d.kind === 'out');
    } else if (d.kind === 'sendgain') {
      const dy = d.sy - sp.y;
      if (Math.abs(dy) > 2 || Math.abs(sp.x - d.sx) > 2) d.moved = true;
      d.value = clamp(Math.round((d.start + dy * (e.shiftKey ? 0.05 : 0.25)) * 10) / 10, -60, 6);
    }
    this.mark();
  }

  cancel() {
    this.drag = null;
    this.mark();
  }

  async up(e) {
    const d = this.drag;
    this.drag = null;
    if (!d) return;
    this.mark();
    if (d.kind === 'move') {
      if (d.moved && d.positions) {
        // The moved boxes stay drawn where they were dropped until the
        // server's answer arrives.
        this.pending = d.positions;
        Promise.resolve(this.actions.place?.(d.positions)).catch(() => {
          this.pending = null;
          this.mark();
        });
      }
    } else if (d.kind === 'marquee') {
      if (!d.moved && !e.shiftKey) {
        this.sel = new Set();
        this.wire = null;
        this.masterSel = false;
      }
    } else if (d.kind === 'send') {
      if (!d.moved) return;
      this.finishSend(d, d.over, d.to);
    } else if (d.kind === 'out') {
      if (!d.moved) {
        this.wire = { kind: 'out', track: d.strip.id, send: '' };
        return;
      }
      let to = d.over ? (d.over.kind === 'master' ? '' : d.over.id) : null;
      if (to === null) to = await this.actions.newBus?.({ x: Math.round(d.to.x + 8), y: Math.round(d.to.y - 17) });
      if (to === null || to === undefined) return;
      this.actions.setRouting?.(d.strip.id, { output: to });
    } else if (d.kind === 'sendgain') {
      if (d.moved) this.updateSend(d.wire.from.t, d.wire.send, { gainDb: d.value });
    }
  }

  async finishSend(d, over, at) {
    const s = d.strip;
    const tap = d.handle.tap;
    let to = over ? over.id : null;
    if (over && (s.t.sends || []).some((x) => x.to === to && (x.tap || '') === tap)) {
      this.actions.status?.(SEND_EXISTS);
      return;
    }
    if (!to) to = await this.actions.newBus?.({ x: Math.round(at.x + 8), y: Math.round(at.y - 17) });
    if (!to) return;
    const t = this.store.project?.tracks?.find((x) => x.id === s.id) || s.t;
    const sends = (t.sends || []).map((x) => ({ ...x }));
    sends.push({ id: '', to, tap, gainDb: 0 });
    this.actions.setRouting?.(s.id, { sends });
  }

  // One send of a track changed (merged with the change) or removed (null).
  updateSend(track, sendId, change) {
    const t = this.store.project?.tracks?.find((x) => x.id === track.id) || track;
    const sends = [];
    for (const s of t.sends || []) {
      if (s.id !== sendId) sends.push({ ...s });
      else if (change) sends.push({ ...s, ...change });
    }
    this.actions.setRouting?.(t.id, { sends });
  }

  dblclick(e) {
    const sp = this.screen(e);
    const h = this.hit(this.toGraph(sp.x, sp.y));
    if (h.type === 'pill') this.updateSend(h.wire.from.t, h.wire.send, { gainDb: 0 });
    else if (h.type === 'box' && (h.node.kind === 'src' || h.node.kind === 'busin')) this.actions.menu?.('rename', { id: h.strip.id }, e.clientX, e.clientY);
  }

  context(e) {
    e.preventDefault();
    const sp = this.screen(e);
    const p = this.toGraph(sp.x, sp.y);
    this.graph();
    const h = this.hit(p);
    const x = e.clientX;
    const y = e.clientY;
    const name = (s) => (s.kind === 'master' ? 'Master' : s.t.name);
    if (h.type === 'empty') return this.actions.menu?.('empty', { id: '', at: { x: Math.round(p.x), y: Math.round(p.y) } }, x, y);
    if (h.type === 'pill' || (h.type === 'wire' && h.wire.kind === 'send')) {
      const w = h.wire;
      const send = w.sendRec;
      this.wire = { kind: 'send', track: w.track, send: w.send };
      this.mark();
      const where = sendWhere(send, w.from.chain, (k) => this.kindName(k));
      return openMenu(x, y, [
        { header: 'Send: ' + name(w.from) + ' → ' + name(w.to) + ' (' + where + ')' },
        { label: send.off ? 'Turn on' : 'Turn off', run: () => this.updateSend(w.from.t, w.send, { off: !send.off }) },
        { label: 'Level 0 dB', hint: 'double-click', run: () => this.updateSend(w.from.t, w.send, { gainDb: 0 }) },
        { label: 'Automate its level', run: () => this.actions.automate?.(w.track, 'send:' + w.send) },
        { label: 'Delete send', hint: '⌫', run: () => this.updateSend(w.from.t, w.send, null) },
      ]);
    }
    if (h.type === 'wire') {
      const w = h.wire;
      this.wire = { kind: 'out', track: w.track, send: '' };
      this.mark();
      const items = [
        { header: name(w.from) + ' → ' + (w.to.kind === 'master' ? 'Master' : w.to.t.name) },
        { label: 'Disconnect', hint: '⌫', run: () => this.actions.setRouting?.(w.track, { output: 'none' }) },
      ];
      if (w.to.kind === 'bus') items.push({ label: 'Route to the master instead', run: () => this.actions.setRouting?.(w.track, { output: '' }) });
      return openMenu(x, y, items);
    }
    if (h.type === 'port') {
      const s = h.strip;
      const cur = s.t.output || '';
      const buses = (this.store.project?.tracks || []).filter((b) => b.input === 'bus' && b.id !== s.id);
      return openMenu(x, y, [
        { header: s.t.name + ' output' },
        { label: 'To the master', checked: cur === '', run: () => this.actions.setRouting?.(s.id, { output: '' }) },
        ...buses.map((b) => ({ label: 'To ' + b.name, checked: cur === b.id, run: () => this.actions.setRouting?.(s.id, { output: b.id }) })),
        { label: 'Not connected', checked: cur === 'none', run: () => this.actions.setRouting?.(s.id, { output: 'none' }) },
      ]);
    }
    if (h.type === 'box' || h.type === 'handle') {
      const s = h.strip;
      const n = h.node;
      const id = s.id;
      if (n?.kind === 'dev') return this.actions.menu?.('device', { id, dev: n.dev }, x, y);
      if (n?.kind === 'mixer') return this.actions.menu?.('mixer', { id }, x, y);
      if (s.kind === 'master') return this.actions.menu?.('master', { id }, x, y);
      return this.actions.menu?.('strip', { id }, x, y);
    }
    return undefined;
  }

  wheel(e) {
    e.preventDefault();
    const unit = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? this.h : 1;
    const dx = e.deltaX * unit;
    const dy = e.deltaY * unit;
    if (e.ctrlKey || e.metaKey) {
      const sp = this.screen(e);
      const g = this.toGraph(sp.x, sp.y);
      const k = clamp(this.view.k * Math.exp(-0.003 * dy), 0.25, 2.5);
      this.view = { k, x: sp.x - g.x * k, y: sp.y - g.y * k };
    } else if (e.shiftKey && !dx) {
      this.view.x -= dy;
    } else {
      this.view.x -= dx;
      this.view.y -= dy;
    }
    this.mark();
  }

  key(e) {
    const stop = () => {
      e.preventDefault();
      e.stopPropagation();
    };
    if (e.key === 'Delete' || e.key === 'Backspace') {
      if (e.ctrlKey || e.metaKey) return;
      stop();
      const w = this.wire;
      if (w) {
        this.wire = null;
        if (w.kind === 'out') this.actions.setRouting?.(w.track, { output: 'none' });
        else {
          const t = this.store.project?.tracks?.find((x) => x.id === w.track);
          if (t) this.updateSend(t, w.send, null);
        }
        return;
      }
      const ids = [...this.sel].filter((k) => k.startsWith('d:')).map((k) => k.slice(2));
      if (ids.length) {
        this.sel = new Set();
        this.actions.removeDevices?.(ids);
      }
      return;
    }
    if (e.key === 'f' && !e.ctrlKey && !e.metaKey && !e.altKey) {
      stop();
      this.fit();
      return;
    }
    if (e.key === 'Escape' && this.sel.size) {
      stop();
      this.sel = new Set();
      this.mark();
    }
  }

  // Browser items: only effects are taken; where they go depends on what
  // lies under the pointer.
  dropPlace(p) {
    const h = this.hit(p);
    if (h.type === 'handle') return { strip: h.strip, index: h.handle.index };
    if (h.type === 'box') {
      const n = h.node;
      const s = h.strip;
      if (n.kind === 'dev') return { strip: s, index: s.chain.findIndex((d) => d.id === n.tap) + 1 };
      if (n.kind === 'src' || n.kind === 'busin' || n.kind === 'masterin') return { strip: s, index: 0 };
      return { strip: s, index: s.chain.length };
    }
    if (h.type === 'port') return { strip: h.strip, index: h.strip.chain.length };
    return null;
  }

  setDrop(s) {
    if (s !== this.dropOn) {
      this.dropOn = s;
      this.mark();
    }
  }

  dragOver(e) {
    if (!e.dataTransfer || ![...e.dataTransfer.types].includes(ITEM_TYPE)) return;
    const sp = this.screen(e);
    this.graph();
    const at = this.dropPlace(this.toGraph(sp.x, sp.y));
    this.setDrop(at ? at.strip : null);
    if (!at) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'copy';
  }

  dropped(e) {
    this.setDrop(null);
    if (!e.dataTransfer || ![...e.dataTransfer.types].includes(ITEM_TYPE)) return;
    e.preventDefault();
    const sp = this.screen(e);
    const at = this.dropPlace(this.toGraph(sp.x, sp.y));
    if (!at) return;
    const item = this.actions.dragItem?.(e);
    if (!item) return;
    if (item.type !== 'effect') {
      this.actions.status?.(REFUSE_DROP);
      return;
    }
    const master = at.strip.kind === 'master';
    this.actions.dropItem?.(item, master ? '' : at.strip.id, at.index, master);
  }

  // Drawing.

  draw() {
    const full = this.dirty || !this.g;
    this.dirty = false;
    this.liveDirty = false;
    this.perf.graphMs = 0;
    if (!(this.w > 0)) return;
    const g = full ? this.graph() : this.g;
    const t0 = performance.now();
    if (full) {
      this.drawWires(g);
      this.drawBoxes(g);
      this.scene = sceneOf(g);
    }
    const view = { ...this.view };
    if (this.worker) this.worker.postMessage(full ? { scene: this.scene, view, levels: this.levels } : { levels: this.levels });
    else drawLive(this.lctx, this.scene, view, { w: this.w, h: this.h, dpr: this.dpr }, this.levels);
    this.perf.drawMs = performance.now() - t0;
  }

  // The level canvas, handed to a worker (off) or drawn here; a worker
  // that fails to start gives its place to a canvas drawn here.
  liveCanvasInPlace(off) {
    const c = el('canvas', { class: 'mixlevels' });
    Object.assign(c.style, { position: 'absolute', left: '0', top: '0', pointerEvents: 'none' });
    if (this.w > 0) {
      c.style.width = this.w + 'px';
      c.style.height = this.h + 'px';
    }
    if (this.liveCanvas) this.liveCanvas.replaceWith(c);
    else this.canvas.after(c);
    this.liveCanvas = c;
    this.worker?.terminate();
    this.worker = null;
    this.lctx = null;
    if (off) {
      const size = { w: this.w || 0, h: this.h || 0, dpr: this.dpr || 1 };
      this.worker = canvasWorker(c, new URL('./mixlive.js', import.meta.url), { size }, (worker) => {
        if (this.worker !== worker) return;
        this.liveCanvasInPlace(false);
        this.mark();
      });
      if (this.worker) return;
      return this.liveCanvasInPlace(false);
    }
    c.width = Math.max(1, Math.round((this.w || 0) * (this.dpr || 1)));
    c.height = Math.max(1, Math.round((this.h || 0) * (this.dpr || 1)));
    this.lctx = c.getContext('2d');
  }

  // A canvas cleared (transparent, or the background) and set to the view.
  begin(ctx, bg) {
    const { k, x: vx, y: vy } = this.view;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.globalAlpha = 1;
    ctx.setLineDash([]);
    if (bg) {
      ctx.fillStyle = bg;
      ctx.fillRect(0, 0, ctx.canvas.width, ctx.canvas.height);
    } else ctx.clearRect(0, 0, ctx.canvas.width, ctx.canvas.height);
    ctx.setTransform(this.dpr * k, 0, 0, this.dpr * k, this.dpr * vx, this.dpr * vy);
    return ctx;
  }

  // The background, the wires and the links between a strip's boxes.
  drawWires(g) {
    const ctx = this.wctx;
    const { k, x: vx, y: vy } = this.view;
    this.begin(ctx, C.bg);
    if (24 * k > 8) {
      ctx.setTransform(this.dpr, 0, 0, this.dpr, 0, 0);
      ctx.fillStyle = C.dots;
      const step = 24 * k;
      const ox = ((vx % step) + step) % step;
      const oy = ((vy % step) + step) % step;
      for (let y = oy; y < this.h; y += step) for (let x = ox; x < this.w; x += step) ctx.fillRect(x - 0.75, y - 0.75, 1.5, 1.5);
      ctx.setTransform(this.dpr * k, 0, 0, this.dpr * k, this.dpr * vx, this.dpr * vy);
    }
    for (const w of g.wires) {
      const selected = this.wire && this.wire.kind === w.kind && this.wire.track === w.track && this.wire.send === w.send;
      const off = w.kind === 'send' && w.sendRec.off;
      ctx.globalAlpha = off ? 0.35 : 0.85;
      ctx.lineWidth = selected ? 4 : 2.5;
      ctx.strokeStyle = selected ? C.select : w.kind === 'send' ? C.send : w.to.kind === 'bus' ? C.bus : C.master;
      ctx.setLineDash(w.kind === 'send' ? [7, 5] : []);
      this.path(ctx, w.segs);
      ctx.stroke();
    }
    ctx.setLineDash([]);
    ctx.globalAlpha = 1;
    ctx.lineWidth = 3;
    for (const s of g.all) {
      ctx.strokeStyle = this.selectedStrip(s) ? '#5a6376' : C.wire;
      ctx.beginPath();
      this.links(ctx, s);
      ctx.stroke();
    }
  }

  selectedStrip(s) {
    return s.kind === 'master' ? this.masterSel : this.store.selection.trackIds.includes(s.id);
  }

  links(ctx, s) {
    for (const link of s.links) {
      ctx.moveTo(link.a.x, link.a.y);
      ctx.lineTo(link.b.x, link.b.y);
    }
  }

  // The pills, the boxes with their ports and handles, and on top what a
  // gesture shows: a wire being drawn, the selection rectangle, the drop
  // target.
  drawBoxes(g) {
    const ctx = this.begin(this.ctx);
    const k = this.view.k;
    const d = this.drag;
    ctx.font = '11px system-ui, sans-serif';
    ctx.textBaseline = 'middle';
    ctx.textAlign = 'center';
    for (const w of g.wires) {
      if (!w.pill) continue;
      const p = w.pill;
      const dragging = d?.kind === 'sendgain' && d.wire.track === w.track && d.wire.send === w.send;
      ctx.fillStyle = C.box;
      ctx.strokeStyle = C.send;
      ctx.lineWidth = 1;
      this.round(p.x - 26, p.y - 9, 52, 18, 9);
      ctx.fill();
      ctx.stroke();
      ctx.fillStyle = w.sendRec.off ? C.dim : C.text;
      ctx.fillText(pillText(w.sendRec, dragging ? d.value : undefined), p.x, p.y);
    }
    for (const s of g.all) this.drawStrip(s);
    if (d && (d.kind === 'send' || d.kind === 'out') && d.moved && d.to) {
      const a = d.kind === 'send' ? { x: d.handle.x, y: d.handle.y } : d.strip.outPort;
      const b = d.over ? d.over.inPort : d.to;
      ctx.strokeStyle = d.kind === 'send' ? C.send : C.master;
      ctx.lineWidth = 2.5;
      ctx.setLineDash(d.kind === 'send' ? [7, 5] : []);
      this.path(ctx, [curve(a, b)]);
      ctx.stroke();
      ctx.setLineDash([]);
      if (!d.over) {
        ctx.fillStyle = C.text;
        ctx.textAlign = 'left';
        ctx.fillText('+ new bus', b.x + 12, b.y);
      }
    }
    if (d?.kind === 'marquee' && d.moved && d.to) {
      ctx.strokeStyle = C.select;
      ctx.lineWidth = 1 / k;
      ctx.fillStyle = 'rgba(90,169,255,0.1)';
      const r = [Math.min(d.p.x, d.to.x), Math.min(d.p.y, d.to.y), Math.abs(d.to.x - d.p.x), Math.abs(d.to.y - d.p.y)];
      ctx.fillRect(...r);
      ctx.strokeRect(...r);
    }
    if (this.dropOn) {
      const s = g.byId.get(this.dropOn.id);
      if (s) {
        const n0 = s.nodes[0];
        const n1 = s.nodes[s.nodes.length - 1];
        ctx.strokeStyle = C.select;
        ctx.lineWidth = 1.5;
        ctx.setLineDash([4, 4]);
        ctx.strokeRect(n0.x - 8, Math.min(...s.nodes.map((n) => n.y)) - 8, n1.x + n1.w + (s.out || 0) - n0.x + 16, H + 16);
        ctx.setLineDash([]);
      }
    }
  }

  // A wire's path; `more` adds it to the path being built.
  path(ctx, segs, more = false) {
    if (!more) ctx.beginPath();
    segs.forEach((s, i) => {
      if (i === 0) ctx.moveTo(s.a.x, s.a.y);
      else ctx.lineTo(s.a.x, s.a.y);
      if (s.type === 'line') ctx.lineTo(s.b.x, s.b.y);
      else ctx.bezierCurveTo(s.c1.x, s.c1.y, s.c2.x, s.c2.y, s.b.x, s.b.y);
    });
  }

  round(x, y, w, h, r) {
    const ctx = this.ctx;
    ctx.beginPath();
    ctx.roundRect ? ctx.roundRect(x, y, w, h, r) : ctx.rect(x, y, w, h);
  }

  drawStrip(s) {
    const ctx = this.ctx;
    const tracks = this.store.project?.tracks || [];
    const selTrack = this.selectedStrip(s);
    ctx.globalAlpha = 1;
    const quiet = s.t ? silence(tracks, s.t) : '';
    s.nodes.forEach((n, i) => {
      if (i === 0 && selTrack) {
        ctx.fillStyle = 'rgba(90,169,255,0.18)';
        this.round(n.x - 5, n.y - 5, n.w + 10, H + 10, 8);
        ctx.fill();
      }
      ctx.fillStyle = C.box;
      this.round(n.x, n.y, n.w, H, 5);
      ctx.fill();
      const selected = this.sel.has(n.key);
      const hovered = this.hover === n.key;
      let edge = selected ? C.select : hovered ? '#56607a' : C.outline;
      if (n.kind === 'src' && !selected) edge = s.t.input === 'audio' ? '#4f7a9a' : '#4f8a6e';
      if (n.kind === 'busin' && !selected) edge = C.bus;
      ctx.strokeStyle = edge;
      ctx.lineWidth = selected ? 2 : 1;
      ctx.stroke();
      if (i === 0 && s.t) {
        const color = s.t.color || this.store.groups?.get(s.t.group)?.color || '';
        if (color) {
          ctx.fillStyle = color;
          ctx.fillRect(n.x + 1, n.y + 3, 3, H - 6);
        }
      }
      const [label, sub, dim] = this.labels(s, n, tracks, quiet);
      ctx.save();
      ctx.beginPath();
      ctx.rect(n.x + 6, n.y, n.w - 10, H);
      ctx.clip();
      ctx.textAlign = 'left';
      ctx.fillStyle = dim ? C.dim : C.text;
      ctx.fillText(label, n.x + 9, n.y + 11);
      ctx.fillStyle = sub === 'muted' || sub === 'silenced by solo' ? C.off : C.dim;
      ctx.font = '10px system-ui, sans-serif';
      ctx.fillText(sub, n.x + 9, n.y + 24);
      ctx.font = '11px system-ui, sans-serif';
      ctx.restore();
    });
    // Ports and send handles.
    if (s.kind !== 'track') {
      ctx.fillStyle = s.kind === 'bus' ? C.bus : C.master;
      ctx.beginPath();
      ctx.arc(s.inPort.x, s.inPort.y, 6, 0, Math.PI * 2);
      ctx.fill();
    }
    for (const h of s.handles) {
      const hovered = this.hover === 'h:' + s.id + ':' + h.tap;
      const r = (h.post ? 5 : 6) + (hovered ? 2 : 0);
      ctx.fillStyle = C.box;
      ctx.strokeStyle = C.send;
      ctx.lineWidth = 1.5;
      ctx.beginPath();
      ctx.arc(h.x, h.y, r, 0, Math.PI * 2);
      ctx.fill();
      ctx.stroke();
      ctx.fillStyle = C.send;
      ctx.textAlign = 'center';
      ctx.fillText('+', h.x, h.y + 0.5);
    }
    if (s.outPort) {
      const p = s.outPort;
      const out = s.t.output || '';
      ctx.beginPath();
      ctx.arc(p.x, p.y, 7, 0, Math.PI * 2);
      if (out === 'none') {
        ctx.strokeStyle = C.off;
        ctx.lineWidth = 1.5;
        ctx.setLineDash([3, 3]);
        ctx.stroke();
        ctx.setLineDash([]);
        ctx.fillStyle = C.off;
        ctx.textAlign = 'center';
        ctx.fillText('not connected', p.x, p.y + 18);
      } else {
        ctx.fillStyle = out ? C.bus : C.master;
        ctx.fill();
      }
    }
  }

  labels(s, n, tracks, quiet) {
    const t = s.t;
    switch (n.kind) {
      case 'src': {
        let sub = quiet;
        if (!sub) {
          const inst = t.instrument || {};
          if (t.input === 'audio') sub = 'audio';
          else if (inst.plugin || (inst.bank && inst.bank !== 'gm')) sub = inst.name || 'instrument';
          else if (inst.drums || t.role === 'drums') sub = 'drums';
          else sub = this.store.gm?.[inst.program ?? 0] || 'instrument';
        }
        return [(t.input === 'audio' ? '〰 ' : '♪ ') + t.name, sub, !!quiet];
      }
      case 'busin':
        return ['⇉ ' + t.name, quiet === 'muted' ? 'muted' : 'bus', !!quiet];
      case 'masterin':
        return ['Master', 'the final mix', false];
      case 'outnode':
        // Its level is drawn with the other level marks.
        return ['🔊 Output', '', false];
      case 'mixer': {
        const mix = t.mix || {};
        return ['Mixer', dbText(mix.volume ?? 1, true) + ' · ' + panText(mix.pan || 0), false];
      }
      default: {
        const off = n.dev.enabled === false;
        return [this.kindName(n.dev.kind), off ? 'off' : '', off];
      }
    }
  }
}

frameMarks(MixView, 'dirty', 'liveDirty');
