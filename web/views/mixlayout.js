// The automatic placement of the Mix view's strips: a layered layout, left
// to right. Tracks in the first column, each bus one column after what
// feeds it, the master last; wires that skip columns get a slot (a dummy)
// in every column they cross, columns are ordered to keep wires from
// crossing, and each box sits level with what feeds it where the spacing
// allows. Pure: no page, so it runs in Node and in benchmarks alike.

export const ROW = 64;
export const BOX_H = 34;
export const MARGIN = 40;
export const COL_GAP = 120;
const TOP_Y = MARGIN + BOX_H / 2;

// The edges leaving a strip: its output (none when "none"; "" is the
// master) and each send, as {from, to, key}; edges to strips that do not
// exist are left out.
export function edgesOf(strips, has) {
  const out = [];
  for (const s of strips) {
    const t = s.t || {};
    if (t.output !== 'none') {
      const to = t.output ? t.output : 'master';
      if (has(to) && to !== s.id) out.push({ from: s.id, to, key: 'out' });
    }
    for (const send of t.sends || []) if (has(send.to) && send.to !== s.id) out.push({ from: s.id, to: send.to, key: send.id });
  }
  return out;
}

export function stripWidth(s) {
  const nodes = s.nodes || [];
  let w = 0;
  nodes.forEach((n, i) => {
    w += n.w;
    if (i < nodes.length - 1) w += n.gap;
  });
  return s.kind === 'master' ? w : w + (s.out || 0);
}

const mean = (list, f) => list.reduce((a, x) => a + f(x), 0) / list.length;

// Crossings between u and v when u sits above v: neighbour pairs (a of u,
// b of v) in the same column where a's index is greater than b's.
function crossings(u, v) {
  let n = 0;
  for (const a of u.preds) for (const b of v.preds) if (a.i > b.i) n++;
  for (const a of u.succs) for (const b of v.succs) if (a.i > b.i) n++;
  return n;
}

const renumber = (col) => col.forEach((it, i) => { it.i = i; });

export function layered(strips, master) {
  const byId = new Map(strips.map((s) => [s.id, s]));
  if (master) byId.set('master', master);
  const edges = edgesOf(strips, (id) => byId.has(id));
  const isBus = (id) => byId.get(id)?.kind === 'bus';

  // Layers; a cycle between buses stops after as many passes as strips.
  const layer = new Map(strips.map((s) => [s.id, s.kind === 'bus' ? 1 : 0]));
  for (let pass = 0; pass < strips.length; pass++) {
    let changed = false;
    for (const e of edges) {
      if (e.to === 'master' || !isBus(e.to)) continue;
      const want = layer.get(e.from) + 1;
      if (layer.get(e.to) < want) {
        layer.set(e.to, want);
        changed = true;
      }
    }
    if (!changed) break;
  }
  let top = 0;
  for (const v of layer.values()) top = Math.max(top, v);
  const last = Math.max(1, top + 1);
  layer.set('master', last);

  const cols = Array.from({ length: last + 1 }, () => []);
  const itemOf = new Map();
  const add = (s) => {
    const it = { strip: s, layer: layer.get(s.id), preds: [], succs: [], i: 0, y: 0 };
    itemOf.set(s.id, it);
    cols[it.layer].push(it);
  };
  for (const s of strips) if (s.kind !== 'bus') add(s);
  for (const s of strips) if (s.kind === 'bus') add(s);
  if (master) add(master);

  const link = (a, b) => {
    a.succs.push(b);
    b.preds.push(a);
  };
  const vias = {};
  for (const e of edges) {
    const a = itemOf.get(e.from);
    const b = itemOf.get(e.to);
    if (!a || !b || b.layer <= a.layer) continue;
    const dummies = [];
    let prev = a;
    for (let c = a.layer + 1; c < b.layer; c++) {
      const d = { dummy: true, edge: e, layer: c, preds: [], succs: [], i: 0, y: 0, x0: 0, x1: 0 };
      cols[c].push(d);
      link(prev, d);
      dummies.push(d);
      prev = d;
    }
    link(prev, b);
    vias[e.from + '>' + e.to + '>' + e.key] = dummies;
  }

  // Blocks of column 0: a run of tracks of one group moves together.
  let block = -1;
  let group = null;
  for (const it of cols[0]) {
    const g = it.strip.t?.group || '';
    if (!g || g !== group) block++;
    group = g;
    it.block = block;
  }

  cols.forEach(renumber);
  const bary = (it, list) => (list.length ? mean(list, (n) => n.i) : it.i);
  const sortBy = (col, key, byBlock) => {
    const k = new Map(col.map((it) => [it, key(it)]));
    col.sort((a, b) => (byBlock ? a.block - b.block : 0) || k.get(a) - k.get(b));
    renumber(col);
  };
  for (let round = 0; round < 4; round++) {
    for (let c = 1; c <= last - 1; c++) sortBy(cols[c], (it) => bary(it, it.preds), false);
    for (let c = last - 1; c >= 0; c--) sortBy(cols[c], (it) => bary(it, it.succs), c === 0);
  }

  for (let round = 0; round < 20; round++) {
    let better = false;
    for (let c = 0; c <= last - 1; c++) {
      const col = cols[c];
      for (let p = 0; p + 1 < col.length; p++) {
        const u = col[p];
        const v = col[p + 1];
        if (c === 0 && u.block !== v.block) continue;
        if (crossings(v, u) < crossings(u, v)) {
          col[p] = v;
          col[p + 1] = u;
          renumber(col);
          better = true;
        }
      }
    }
    if (!better) break;
  }

  const colW = cols.map((col) => col.reduce((w, it) => (it.dummy ? w : Math.max(w, stripWidth(it.strip))), 0));
  const colX = [];
  cols.forEach((_, c) => colX.push(c === 0 ? MARGIN : colX[c - 1] + colW[c - 1] + COL_GAP));
  const colEnd = colX.map((x, c) => x + colW[c]);

  cols[0].forEach((it, i) => { it.y = TOP_Y + ROW * i; });
  const sep = (a, b) => (a.dummy && b.dummy ? 14 : a.dummy || b.dummy ? ROW / 2 + 4 : ROW);
  for (let c = 1; c < cols.length; c++) {
    const col = cols[c];
    const n = col.length;
    if (!n) continue;
    const want = col.map((it) => (it.preds.length ? mean(it.preds, (p) => p.y) : TOP_Y));
    const down = new Float64Array(n);
    const up = new Float64Array(n);
    for (let i = 0; i < n; i++) down[i] = i ? Math.max(want[i], down[i - 1] + sep(col[i - 1], col[i])) : want[i];
    for (let i = n - 1; i >= 0; i--) up[i] = i < n - 1 ? Math.min(want[i], up[i + 1] - sep(col[i], col[i + 1])) : want[i];
    for (let i = 0; i < n; i++) {
      let y = (down[i] + up[i]) / 2;
      if (i) y = Math.max(y, col[i - 1].y + sep(col[i - 1], col[i]));
      col[i].y = y;
    }
    if (col[0].y < TOP_Y) {
      const dy = TOP_Y - col[0].y;
      for (const it of col) it.y += dy;
    }
  }
  cols.forEach((col, c) => {
    for (const it of col) {
      if (!it.dummy) continue;
      it.x0 = colX[c] - 10;
      it.x1 = colX[c] + colW[c] + 10;
    }
  });

  const layerOf = {};
  for (const [id, it] of itemOf) layerOf[id] = it.layer;
  return { cols, colX, colEnd, layerOf, vias, edges };
}

// Crossings of a layout between neighbouring columns: every pair of links
// between the same two columns whose ends are in opposite orders. pos(item)
// gives an item's place in its column (its index, or its y).
export function countCrossings(cols, pos = (it) => it.i) {
  let n = 0;
  for (let c = 0; c + 1 < cols.length; c++) {
    const links = [];
    for (const a of cols[c]) for (const b of a.succs) links.push([pos(a), pos(b)]);
    for (let i = 0; i < links.length; i++) {
      for (let j = i + 1; j < links.length; j++) {
        const [a1, b1] = links[i];
        const [a2, b2] = links[j];
        if ((a1 - a2) * (b1 - b2) < 0) n++;
      }
    }
  }
  return n;
}
