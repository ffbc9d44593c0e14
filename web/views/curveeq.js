// The Curve EQ's editor: the gain curve drawn on a canvas through up to
// twelve nodes between fixed anchors at 20 Hz and 20 kHz, edited with the
// pointer. The curve is computed exactly as the effect computes its gain,
// so what is drawn is what is heard.
import { el } from '../lib/util.js';
import { openMenu } from './menu.js';

export const LO_HZ = 20;
export const HI_HZ = 20000;
export const NODES = 12;

const W = 380;
const H = 148;
const MID = 74;
const SPAN = 66;
const RANGE = 24;
const HIT = 10;
const NEAR_CURVE = 12;
const L_LO = Math.log2(LO_HZ);
const L_SPAN = Math.log2(HI_HZ) - L_LO;

const num = (v, d) => (typeof v === 'number' && Number.isFinite(v) ? v : d);

// The anchors, then every switched-on slot by frequency (equal
// frequencies in slot order), then the top anchor.
export function nodesOf(params = {}) {
  const p = params || {};
  const slots = [];
  for (let k = 1; k <= NODES; k++) {
    if (!(num(p['n' + k + 'on'], 0) > 0.5)) continue;
    slots.push({ f: num(p['n' + k + 'f'], 1000), g: num(p['n' + k + 'g'], 0), sharp: num(p['n' + k + 's'], 1) < 0.5, slot: k });
  }
  slots.sort((a, b) => a.f - b.f);
  return [{ f: LO_HZ, g: num(p.low, 0), sharp: true, slot: -1 }, ...slots, { f: HI_HZ, g: num(p.high, 0), sharp: true, slot: 0 }];
}

// Hermite steps on log2 f between neighbours: a round node turns with a
// flat tangent, a sharp one takes the straight line's slope to its
// neighbour.
export function curveDb(nodes, f) {
  if (!nodes || !nodes.length) return 0;
  const x = Math.log2(Math.min(HI_HZ, Math.max(LO_HZ, f)));
  if (x <= Math.log2(nodes[0].f)) return nodes[0].g;
  for (let i = 0; i + 1 < nodes.length; i++) {
    const a = nodes[i];
    const b = nodes[i + 1];
    const xb = Math.log2(b.f);
    if (x > xb) continue;
    const xa = Math.log2(a.f);
    if (xb - xa < 1e-6) return b.g;
    const t = (x - xa) / (xb - xa);
    const t2 = t * t;
    const t3 = t2 * t;
    const s = t2 * (3 - 2 * t) + (a.sharp ? t3 - 2 * t2 + t : 0) + (b.sharp ? t3 - t2 : 0);
    return a.g + (b.g - a.g) * s;
  }
  return nodes[nodes.length - 1].g;
}

export const xOfHz = (f) => ((Math.log2(f) - L_LO) / L_SPAN) * W;
export const hzOfX = (x) => 2 ** (L_LO + (x / W) * L_SPAN);
export const yOfDb = (g) => MID - (g / RANGE) * SPAN;
export const dbOfY = (y) => ((MID - y) / SPAN) * RANGE;

const tenth = (g) => Math.round(g * 10) / 10;
const clampDb = (g) => Math.max(-RANGE, Math.min(RANGE, g));

export function hzText(f) {
  if (f < 1000) return Math.round(f) + ' Hz';
  return (f / 1000).toFixed(f >= 10000 ? 1 : 2) + ' kHz';
}

const signed = (g) => (g >= 0 ? '+' : '') + (Object.is(tenth(g), -0) ? 0 : tenth(g)).toFixed(1) + ' dB';

// Where a node is drawn: the anchors 5 pixels inside the edges.
function nodeX(n) {
  if (n.slot === -1) return 5;
  if (n.slot === 0) return W - 5;
  return xOfHz(n.f);
}

const GRID_HZ = [50, 100, 200, 500, 1000, 2000, 5000, 10000];
const GRID_DB = [-18, -12, -6, 0, 6, 12, 18];

// Canvases of editors let go, kept for the next ones: a canvas's first
// drawing costs the allocation of its pixels, a millisecond and more at a
// high pixel ratio, and a card set made anew makes its editors again.
const spare = [];
const SPARE_MAX = 4;

// device: {id, params}; kind: the catalogue's kind; io: live(name, value),
// commit(patch), dragging(on), and optionally menu(x, y, items).
export function curveEditor(device, kind, io) {
  const defaults = {};
  for (const p of kind?.params || []) defaults[p.name] = p.default;
  const params = { ...defaults, ...(device?.params || {}) };
  const root = el('div', { class: 'curveeq' });
  let canvas = spare.pop();
  if (!canvas) {
    canvas = el('canvas', { class: 'ceq-canvas' });
    canvas.style.width = W + 'px';
    canvas.style.height = H + 'px';
  }
  // What this editor listens to on the canvas, taken off when it is let go.
  const alive = new AbortController();
  const on = (type, fn) => canvas.addEventListener(type, fn, { signal: alive.signal });
  const readout = el('div', { class: 'ceq-readout', text: 'click the line to add a node' });
  root.append(canvas, readout);
  const ctx = canvas.getContext('2d');
  let dpr = 0;
  let drag = null;
  let note = '';
  // The slot a press just added: the double-click that press began does
  // not take the node away again.
  let added = null;

  // A new node sends all four of its slot's values, set or not.
  const set = (patch, name, value, always = false) => {
    if (params[name] === value && !always) return;
    params[name] = value;
    patch[name] = value;
    io.live(name, value);
  };

  const gainName = (n) => (n.slot === -1 ? 'low' : n.slot === 0 ? 'high' : 'n' + n.slot + 'g');

  function text() {
    if (drag) {
      const n = drag.node;
      if (n.slot <= 0) return (n.slot === -1 ? '20 Hz' : '20 kHz') + '\n' + signed(n.g);
      return hzText(n.f) + '\n' + signed(n.g) + '\n' + (n.sharp ? 'sharp' : 'round');
    }
    return note || 'click the line to add a node';
  }

  function draw() {
    if (alive.signal.aborted) return;
    const r = globalThis.devicePixelRatio || 1;
    if (r !== dpr) {
      dpr = r;
      canvas.width = Math.round(W * r);
      canvas.height = Math.round(H * r);
    }
    const nodes = nodesOf(params);
    // How many of the slots are in use, for whoever needs to know which
    // state the editor shows.
    const used = String(nodes.filter((n) => n.slot > 0).length);
    if (root.dataset.nodes !== used) root.dataset.nodes = used;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.globalAlpha = 1;
    ctx.setLineDash([]);
    ctx.fillStyle = '#121419';
    ctx.fillRect(0, 0, W, H);
    ctx.font = '9px system-ui, sans-serif';
    ctx.textBaseline = 'top';
    ctx.lineWidth = 1;
    for (const f of GRID_HZ) {
      const x = Math.round(xOfHz(f)) + 0.5;
      ctx.strokeStyle = '#23272f';
      ctx.beginPath();
      ctx.moveTo(x, 0);
      ctx.lineTo(x, H);
      ctx.stroke();
      ctx.fillStyle = '#5b6270';
      ctx.fillText(f >= 1000 ? f / 1000 + 'k' : String(f), x + 2, H - 11);
    }
    for (const g of GRID_DB) {
      const y = Math.round(yOfDb(g)) + 0.5;
      ctx.strokeStyle = g === 0 ? '#3a404c' : '#23272f';
      ctx.beginPath();
      ctx.moveTo(0, y);
      ctx.lineTo(W, y);
      ctx.stroke();
      ctx.fillStyle = '#5b6270';
      ctx.fillText(g > 0 ? '+' + g : String(g), 2, y + 1);
    }
    const pts = [];
    for (let x = 0; x <= W; x += 2) pts.push([x, yOfDb(curveDb(nodes, hzOfX(x)))]);
    ctx.beginPath();
    ctx.moveTo(0, MID);
    for (const [x, y] of pts) ctx.lineTo(x, y);
    ctx.lineTo(W, MID);
    ctx.closePath();
    ctx.fillStyle = 'rgba(90,169,255,0.12)';
    ctx.fill();
    ctx.beginPath();
    pts.forEach(([x, y], i) => (i ? ctx.lineTo(x, y) : ctx.moveTo(x, y)));
    ctx.strokeStyle = '#5aa9ff';
    ctx.lineWidth = 2;
    ctx.stroke();
    for (const n of nodes) {
      const x = nodeX(n);
      const y = yOfDb(n.g);
      const held = drag && drag.node.slot === n.slot;
      ctx.beginPath();
      if (n.slot <= 0) {
        ctx.arc(x, y, 4, 0, Math.PI * 2);
        ctx.fillStyle = held ? '#ffffff' : '#8a909c';
      } else if (n.sharp) {
        ctx.moveTo(x, y - 6);
        ctx.lineTo(x + 6, y);
        ctx.lineTo(x, y + 6);
        ctx.lineTo(x - 6, y);
        ctx.closePath();
        ctx.fillStyle = held ? '#ffffff' : '#ffb454';
      } else {
        ctx.arc(x, y, 5.5, 0, Math.PI * 2);
        ctx.fillStyle = held ? '#ffffff' : '#ffb454';
      }
      ctx.fill();
    }
    const t = text();
    if (readout.textContent !== t) readout.textContent = t;
  }

  function local(e) {
    const b = canvas.getBoundingClientRect();
    const w = canvas.clientWidth || W;
    const h = canvas.clientHeight || H;
    return { x: ((e.clientX - b.left - canvas.clientLeft) / w) * W, y: ((e.clientY - b.top - canvas.clientTop) / h) * H };
  }

  function hit(p) {
    let best = null;
    let bestD = HIT;
    for (const n of nodesOf(params)) {
      const d = Math.hypot(nodeX(n) - p.x, yOfDb(n.g) - p.y);
      if (d <= bestD) {
        best = n;
        bestD = d;
      }
    }
    return best;
  }

  function commit(patch) {
    if (Object.keys(patch).length) io.commit(patch);
  }

  function startDrag(e, node, patch) {
    drag = { node, patch, y0: local(e).y, g0: node.g, id: e.pointerId };
    try {
      canvas.setPointerCapture(e.pointerId);
    } catch {
      // A pointer that already went: the drag ends with the next release.
    }
    io.dragging(true);
  }

  on('pointerdown', (e) => {
    if (e.button !== 0 || drag) return;
    e.preventDefault();
    e.stopPropagation();
    const p = local(e);
    const n = hit(p);
    note = '';
    if (n) {
      if (e.altKey) {
        if (n.slot > 0) {
          const patch = {};
          set(patch, 'n' + n.slot + 's', n.sharp ? 1 : 0);
          commit(patch);
        }
        draw();
        return;
      }
      startDrag(e, n, {});
      draw();
      return;
    }
    let slot = 0;
    for (let k = 1; k <= NODES && !slot; k++) if (!(num(params['n' + k + 'on'], 0) > 0.5)) slot = k;
    if (!slot) {
      note = 'all ' + NODES + ' nodes in use';
      draw();
      return;
    }
    const f = Math.round(Math.max(LO_HZ, Math.min(HI_HZ, hzOfX(Math.max(0, Math.min(W, p.x))))));
    const onCurve = curveDb(nodesOf(params), f);
    const g = clampDb(tenth(Math.abs(yOfDb(onCurve) - p.y) <= NEAR_CURVE ? onCurve : dbOfY(p.y)));
    const patch = {};
    set(patch, 'n' + slot + 'f', f, true);
    set(patch, 'n' + slot + 'g', g, true);
    set(patch, 'n' + slot + 's', e.shiftKey ? 0 : 1, true);
    set(patch, 'n' + slot + 'on', 1, true);
    added = { slot, at: e.timeStamp };
    startDrag(e, nodesOf(params).find((x) => x.slot === slot), patch);
    draw();
  });

  on('pointermove', (e) => {
    if (!drag || e.pointerId !== drag.id) return;
    const p = local(e);
    const n = drag.node;
    const g = e.shiftKey ? drag.g0 + (dbOfY(p.y) - dbOfY(drag.y0)) / 5 : dbOfY(p.y);
    n.g = clampDb(tenth(g));
    set(drag.patch, gainName(n), n.g);
    if (n.slot > 0) {
      n.f = Math.round(Math.max(LO_HZ, Math.min(HI_HZ, hzOfX(Math.max(0, Math.min(W, p.x))))));
      set(drag.patch, 'n' + n.slot + 'f', n.f);
    }
    draw();
  });

  const end = () => {
    if (!drag) return;
    const d = drag;
    drag = null;
    commit(d.patch);
    io.dragging(false);
    draw();
  };
  on('pointerup', end);
  on('pointercancel', end);
  on('lostpointercapture', end);

  on('dblclick', (e) => {
    e.preventDefault();
    e.stopPropagation();
    const n = hit(local(e));
    if (!n) return;
    if (added && added.slot === n.slot && e.timeStamp - added.at < 800) return;
    const patch = {};
    if (n.slot <= 0) set(patch, gainName(n), 0);
    else set(patch, 'n' + n.slot + 'on', 0);
    commit(patch);
    draw();
  });

  on('contextmenu', (e) => {
    e.preventDefault();
    e.stopPropagation();
    const n = hit(local(e));
    if (!n) return;
    const act = (name, value) => () => {
      const patch = {};
      set(patch, name, value);
      commit(patch);
      draw();
    };
    const items = n.slot <= 0
      ? [{ label: 'Reset to 0 dB', run: act(gainName(n), 0) }]
      : [
        { header: hzText(n.f) + ', ' + tenth(n.g).toFixed(1) + ' dB' },
        { label: 'Sharp (corner)', checked: n.sharp, run: act('n' + n.slot + 's', 0) },
        { label: 'Round (smooth)', checked: !n.sharp, run: act('n' + n.slot + 's', 1) },
        { label: 'Delete node', hint: 'double-click', run: act('n' + n.slot + 'on', 0) },
      ];
    (io.menu || openMenu)(e.clientX, e.clientY, items);
  });

  draw();
  // The ratio of a window moved to another screen.
  root.redraw = draw;
  // For an editor no longer shown: its canvas is free for another one
  // (which sets its size again, and so clears it).
  root.release = () => {
    if (alive.signal.aborted) return;
    alive.abort();
    drag = null;
    canvas.remove();
    if (spare.length < SPARE_MAX) spare.push(canvas);
  };
  return root;
}
