// The Mix view's automatic layout and graph, on small projects: columns,
// skipped-column slots, crossing order, group blocks, spacing, and how
// hand-placed strips push the others down.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { layered, countCrossings, stripWidth } from '../views/mixlayout.js';
import { buildStrips, buildGraph, pillText, sendWhere, panText, silence } from '../views/mixview.js';

const track = (id, o = {}) => ({ id, name: id.toUpperCase(), output: '', sends: [], chain: [], ...o });
const bus = (id, o = {}) => track(id, { input: 'bus', ...o });
const lay = (tracks) => {
  const { strips, master } = buildStrips({ tracks });
  return layered(strips, master);
};
const ids = (col) => col.map((it) => (it.dummy ? '~' + it.edge.from : it.strip.id));

test('a bus feeding a bus: columns 1 and 2, master 3; a direct wire gets a slot in each column it skips', () => {
  const r = lay([
    track('a', { output: 'b1' }),
    track('d'),
    bus('b1', { output: 'b2' }),
    bus('b2'),
  ]);
  assert.deepEqual(r.layerOf, { a: 0, d: 0, b1: 1, b2: 2, master: 3 });
  assert.equal(r.cols.length, 4);
  assert.deepEqual(ids(r.cols[3]), ['master']);
  const via = r.vias['d>master>out'];
  assert.equal(via.length, 2);
  assert.deepEqual(via.map((d) => d.layer), [1, 2]);
  // The slot spans its column with 10 to spare on either side.
  assert.equal(via[0].x0, r.colX[1] - 10);
  assert.equal(via[0].x1, r.colEnd[1] + 10);
  assert.equal(r.vias['a>b1>out'].length, 0);
});

test('a routing cycle between buses ends after as many passes as there are strips', () => {
  const r = lay([track('a', { output: 'x' }), bus('x', { output: 'y' }), bus('y', { output: 'x' })]);
  // Three strips, three passes, each raising y then x once more: without
  // the bound this never ends.
  assert.deepEqual([r.layerOf.x, r.layerOf.y], [7, 6]);
  assert.equal(r.layerOf.master, Math.max(r.layerOf.x, r.layerOf.y) + 1);
});

test('no tracks: an empty first column and the master', () => {
  const r = lay([]);
  assert.equal(r.cols.length, 2);
  assert.deepEqual(r.cols[0], []);
  assert.deepEqual(ids(r.cols[1]), ['master']);
  assert.equal(r.colX[1], 40 + 0 + 120);
});

// Two tracks of one group feed two buses crosswise. Only the reading "a's
// index greater than b's" is a crossing leaves the wires uncrossed; the
// other reading swaps the buses into a crossing.
test('crossings are pairs whose ends lie in the opposite order (2 × 2)', () => {
  const tracks = [
    track('a', { group: 'g', output: 'y' }),
    track('b', { group: 'g', output: 'x' }),
    bus('x'),
    bus('y'),
  ];
  const r = lay(tracks);
  assert.deepEqual(ids(r.cols[0]), ['a', 'b']);
  assert.deepEqual(ids(r.cols[1]), ['y', 'x']);
  assert.equal(countCrossings(r.cols), 0);
});

test('the crossing step swaps a pair the sweeps left crossed, within one group block only', () => {
  // Column 0: p, q grouped; r alone. The buses' order decides crossings
  // with the master column; p feeds y, q feeds x.
  const tracks = [
    track('p', { group: 'g', output: 'y', sends: [{ id: 's1', to: 'x', tap: '' }] }),
    track('q', { group: 'g', output: 'x' }),
    track('r', { output: 'x' }),
    bus('x'),
    bus('y'),
  ];
  const r = lay(tracks);
  // r is a block of its own and stays last; p and q keep their group.
  assert.deepEqual(ids(r.cols[0]).slice(2), ['r']);
  assert.deepEqual(new Set(ids(r.cols[0]).slice(0, 2)), new Set(['p', 'q']));
  assert.equal(countCrossings(r.cols), 0, ids(r.cols[0]) + ' / ' + ids(r.cols[1]));
});

test('tracks of one group stay together and blocks keep their project order', () => {
  // Barycentres alone would bring z (feeding the first bus) to the top.
  const tracks = [
    track('g1', { group: 'G', output: 'b2' }),
    track('g2', { group: 'G', output: 'b1' }),
    track('solo', { output: 'b2' }),
    track('z', { output: 'b1' }),
    bus('b1'),
    bus('b2'),
  ];
  const r = lay(tracks);
  const col0 = ids(r.cols[0]);
  assert.deepEqual(col0.slice(2), ['solo', 'z']);
  assert.deepEqual(new Set(col0.slice(0, 2)), new Set(['g1', 'g2']));
});

test('y: the first column 64 apart from 57; a bus level with the mean of what feeds it; x from widths and 120 gaps', () => {
  const tracks = [track('a', { output: 'b' }), track('c'), track('e', { output: 'b' }), bus('b')];
  const { strips, master } = buildStrips({ tracks });
  const r = layered(strips, master);
  assert.deepEqual(r.cols[0].map((it) => it.y), [57, 121, 185]);
  const b = r.cols[1].find((it) => !it.dummy && it.strip.id === 'b');
  const w0 = Math.max(...strips.filter((s) => s.kind === 'track').map(stripWidth));
  // src 130 + 36 + mixer 104 + stub 34
  assert.equal(w0, 304);
  assert.deepEqual(r.colX.slice(0, 2), [40, 40 + 304 + 120]);
  // c's wire to the master crosses column 1 in a slot: b stays at the mean
  // of 57 and 185 unless the slot pushes it.
  const slot = r.cols[1].find((it) => it.dummy);
  assert.ok(slot, 'c skips the bus column');
  const gap = Math.abs(b.y - slot.y);
  assert.ok(gap >= 36 - 1e-9, 'a slot and a strip stay 36 apart: ' + gap);
  assert.ok(Math.abs(b.y - 121) <= 36, 'b near the mean of its feeders: ' + b.y);
});

test('a placed strip keeps its place and its later boxes follow it; other strips are pushed down by 32s', () => {
  const tracks = [track('a', { chain: [{ id: 'd1', kind: 'eq' }] }), track('b')];
  // a's first box placed right where b would be drawn.
  const project = { tracks, mixLayout: { 't:a': { x: 40, y: 100 } } };
  const g = buildGraph(project);
  const a = g.byId.get('a');
  assert.deepEqual([a.nodes[0].x, a.nodes[0].y], [40, 100]);
  assert.deepEqual([a.nodes[1].x, a.nodes[1].y], [40 + 130 + 36, 100]);
  const b = g.byId.get('b');
  // b's automatic place is y 104 (121 − 17): pushed in steps of 32 until
  // it clears a's boxes grown by 10.
  const by = b.nodes[0].y;
  assert.equal((by - 104) % 32, 0);
  assert.ok(by >= 100 + 34 + 10, 'below a: ' + by);
  assert.ok(by - 32 < 100 + 34 + 10, 'no further than needed: ' + by);
});

test('wires: no output wire for a track that is not connected; a send from before the effects taps its handle', () => {
  const tracks = [
    track('a', { output: 'none', chain: [{ id: 'd1', kind: 'eq' }], sends: [{ id: 's1', to: 'b', tap: '', gainDb: -3 }] }),
    bus('b'),
  ];
  const g = buildGraph({ tracks });
  const a = g.byId.get('a');
  assert.deepEqual(g.wires.filter((w) => w.track === 'a').map((w) => w.kind), ['send']);
  const send = g.wires.find((w) => w.kind === 'send');
  const h = a.handles.find((x) => x.tap === '');
  assert.deepEqual(send.segs[0].a, { x: h.x, y: h.y });
  assert.equal(send.segs.at(-1).b, g.byId.get('b').inPort);
  // The gap after the source grows by 48 where the send leaves.
  assert.equal(a.nodes[1].x - (a.nodes[0].x + 130), 36 + 48);
});

test('texts: pills, send places, pans and silence', () => {
  const cases = [
    [pillText({ gainDb: 0 }), '0.0 dB'],
    [pillText({ gainDb: 1.54 }), '+1.5 dB'],
    [pillText({ gainDb: -6 }), '-6.0 dB'],
    [pillText({ gainDb: -0.04 }), '0.0 dB'],
    [pillText({ gainDb: -6, off: true }), 'off'],
    [pillText({ gainDb: 0 }, -2.5), '-2.5 dB'],
    [sendWhere({ tap: '' }, []), 'before the effects, pre-fader'],
    [sendWhere({ tap: 'd1' }, [{ id: 'd1', kind: 'delay' }], (k) => 'Delay ' + k), 'after Delay delay, pre-fader'],
    [sendWhere({ tap: 'fader' }, []), 'post-fader'],
    [panText(0.004), 'C'],
    [panText(-0.25), '25L'],
    [panText(1), '100R'],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
  const ts = [track('a', { mix: { solo: true } }), track('b'), bus('x'), track('m', { mix: { mute: true, solo: true } })];
  assert.deepEqual(ts.map((t) => silence(ts, t)), ['', 'silenced by solo', '', 'muted']);
});
