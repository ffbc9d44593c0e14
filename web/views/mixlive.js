// What the Mix view draws anew as levels stream: the signal along the wires
// and links (left out where boxes, pills, ports and handles lie over it)
// and the level marks on the boxes. Drawn in a worker where the page can
// hand it a canvas, so that the main thread only posts the levels; the same
// code draws in place where it cannot.
import { BOX_H as H } from './mixlayout.js';

const SIGNAL = 'rgb(90,169,255)';
const DIM = '#7d8494';

// The plain-data scene of a graph (see mixview's buildGraph), for a worker.
export function sceneOf(g) {
  const paths = new Map();
  for (const w of g.wires) {
    if (w.kind === 'send' && w.sendRec.off) continue;
    let list = paths.get(w.track);
    if (!list) paths.set(w.track, (list = []));
    list.push(w.segs.map((s) => (s.type === 'line' ? [s.a.x, s.a.y, s.b.x, s.b.y] : [s.a.x, s.a.y, s.c1.x, s.c1.y, s.c2.x, s.c2.y, s.b.x, s.b.y])));
  }
  const strips = [];
  const boxes = [];
  const dots = [];
  const mixers = [];
  for (const s of g.all) {
    const id = s.kind === 'master' ? 'master' : s.id;
    strips.push({ id, links: s.links.map((l) => [l.a.x, l.a.y, l.b.x, l.b.y]), paths: paths.get(s.id) || [] });
    for (const n of s.nodes) boxes.push(n.x, n.y, n.w);
    if (s.kind !== 'track') dots.push(s.inPort.x, s.inPort.y, 6);
    if (s.outPort) dots.push(s.outPort.x, s.outPort.y, 8);
    for (const h of s.handles) dots.push(h.x, h.y, (h.post ? 5 : 6) + 3);
    const last = s.nodes[s.nodes.length - 1];
    if (s.kind !== 'master' && last.kind === 'mixer') mixers.push({ id, x: last.x, y: last.y, w: last.w });
  }
  const pills = [];
  for (const w of g.wires) if (w.pill) pills.push(w.pill.x, w.pill.y);
  const out = g.master.nodes[g.master.nodes.length - 1];
  return { strips, boxes, dots, pills, mixers, out: { x: out.x, y: out.y } };
}

const level = (levels, id) => Math.min(1, Math.max(0, Math.sqrt(levels[id] || 0) * 1.4));

// view: {k, x, y}; size: {w, h, dpr} in CSS pixels.
export function drawLive(ctx, scene, view, size, levels) {
  const { k, x: vx, y: vy } = view;
  const { w, h, dpr } = size;
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.globalAlpha = 1;
  ctx.globalCompositeOperation = 'source-over';
  ctx.clearRect(0, 0, ctx.canvas.width, ctx.canvas.height);
  if (!scene) return;
  ctx.setTransform(dpr * k, 0, 0, dpr * k, dpr * vx, dpr * vy);
  const x0 = -vx / k;
  const y0 = -vy / k;
  const x1 = (w - vx) / k;
  const y1 = (h - vy) / k;
  const seen = (x, y, bw, bh) => x < x1 && x + bw > x0 && y < y1 && y + bh > y0;
  ctx.strokeStyle = SIGNAL;
  ctx.lineWidth = 1.5;
  let any = false;
  for (const s of scene.strips) {
    const l = level(levels, s.id);
    if (!(l > 0.02)) continue;
    any = true;
    ctx.globalAlpha = 0.8 * l;
    ctx.beginPath();
    for (const [ax, ay, bx, by] of s.links) {
      ctx.moveTo(ax, ay);
      ctx.lineTo(bx, by);
    }
    for (const segs of s.paths) {
      segs.forEach((q, i) => {
        if (i === 0) ctx.moveTo(q[0], q[1]);
        else ctx.lineTo(q[0], q[1]);
        if (q.length === 4) ctx.lineTo(q[2], q[3]);
        else ctx.bezierCurveTo(q[2], q[3], q[4], q[5], q[6], q[7]);
      });
    }
    ctx.stroke();
  }
  ctx.globalAlpha = 1;
  if (any) {
    ctx.globalCompositeOperation = 'destination-out';
    ctx.fillStyle = '#000';
    ctx.beginPath();
    const round = (x, y, bw, bh, r) => (ctx.roundRect ? ctx.roundRect(x, y, bw, bh, r) : ctx.rect(x, y, bw, bh));
    const b = scene.boxes;
    for (let i = 0; i < b.length; i += 3) if (seen(b[i], b[i + 1], b[i + 2], H)) round(b[i], b[i + 1], b[i + 2], H, 5);
    const d = scene.dots;
    for (let i = 0; i < d.length; i += 3) {
      const [x, y, r] = [d[i], d[i + 1], d[i + 2]];
      if (!seen(x - r, y - r, 2 * r, 2 * r)) continue;
      ctx.moveTo(x + r, y);
      ctx.arc(x, y, r, 0, Math.PI * 2);
    }
    const p = scene.pills;
    for (let i = 0; i < p.length; i += 2) if (seen(p[i] - 27, p[i + 1] - 10, 54, 20)) round(p[i] - 26.5, p[i + 1] - 9.5, 53, 19, 9);
    ctx.fill();
    ctx.globalCompositeOperation = 'source-over';
  }
  ctx.fillStyle = SIGNAL;
  for (const m of scene.mixers) if (seen(m.x, m.y, m.w, H)) ctx.fillRect(m.x + 4, m.y + H - 4, (m.w - 8) * level(levels, m.id), 2);
  const v = levels.master || 0;
  ctx.font = '10px system-ui, sans-serif';
  ctx.textBaseline = 'middle';
  ctx.textAlign = 'left';
  ctx.fillStyle = DIM;
  ctx.fillText(v < 0.0001 ? '—' : (20 * Math.log10(v)).toFixed(1) + ' dB', scene.out.x + 9, scene.out.y + 24);
}

// In a worker: the canvas comes first, then sizes, scenes, views and
// levels, each message drawn at once.
if (typeof WorkerGlobalScope !== 'undefined' && globalThis instanceof WorkerGlobalScope) {
  const st = { ctx: null, scene: null, view: { k: 1, x: 0, y: 0 }, size: { w: 0, h: 0, dpr: 1 }, levels: {} };
  globalThis.onmessage = (e) => {
    const m = e.data;
    if (m.canvas) st.ctx = m.canvas.getContext('2d');
    if (m.size) {
      st.size = m.size;
      if (st.ctx) {
        st.ctx.canvas.width = Math.max(1, Math.round(m.size.w * m.size.dpr));
        st.ctx.canvas.height = Math.max(1, Math.round(m.size.h * m.size.dpr));
      }
    }
    if (m.scene !== undefined) st.scene = m.scene;
    if (m.view) st.view = m.view;
    if (m.levels) st.levels = m.levels;
    if (st.ctx && st.size.w > 0) drawLive(st.ctx, st.scene, st.view, st.size, st.levels);
  };
}
