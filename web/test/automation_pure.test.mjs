// What a lane automates and how its row maps values, without a page: the
// target descriptions both ways, the lane lookup behind metaFor, what
// "+ Lane" offers, and the point edits of a lane row.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  paramMeta, laneMeta, lanePlausible, autoTargets, plotOf, valueY, pointAt, insertPoint, movePoint, dragValue, wholeTicks,
} from '../lib/autolane.js';
import { gainToPos } from '../lib/dragnum.js';

// A slice of the device catalogue, as GET /api/devices gives it.
const SCHEMA = [
  {
    id: 'compressor', name: 'Compressor', params: [
      { name: 'ratio', label: 'Ratio', min: 1, max: 20, default: 4, unit: ':1', log: true, step: 0 },
      { name: 'threshold', label: 'Threshold', min: -60, max: 0, default: -18, unit: 'dB', log: false, step: 0 },
      { name: 'release', label: 'Release', min: 10, max: 1000, default: 120, unit: 'ms', log: true, step: 0 },
    ],
  },
  {
    id: 'delay', name: 'Delay', params: [
      { name: 'sync', label: 'Sync', min: 0, max: 3, default: 0, unit: '', log: false, step: 1, choices: ['Free (ms)', '1/16', '1/8', '1/4'] },
      { name: 'time', label: 'Time', min: 1, max: 2000, default: 350, unit: 'ms', log: false, step: 1 },
    ],
  },
  {
    id: 'curveeq', name: 'Curve EQ', params: [
      { name: 'output', label: 'Output', min: -24, max: 24, default: 0, unit: 'dB', log: false, step: 0 },
      ...[1, 2].flatMap((n) => [
        { name: `n${n}f`, label: `Node ${n} freq`, min: 20, max: 20000, default: 1000, unit: 'Hz', log: true, step: 0 },
        { name: `n${n}g`, label: `Node ${n} gain`, min: -24, max: 24, default: 0, unit: 'dB', log: false, step: 0 },
        { name: `n${n}s`, label: `Node ${n} shape`, min: 0, max: 1, default: 1, unit: '', log: false, step: 1, choices: ['Sharp', 'Round'] },
        { name: `n${n}on`, label: `Node ${n}`, min: 0, max: 1, default: 0, unit: '', log: false, step: 1, choices: ['Off', 'On'] },
      ]),
    ],
  },
];

const HOSTILE = '<img src=x onerror=alert(1)>';

function project() {
  return {
    tracks: [
      {
        id: 'keys', name: 'Keys', mix: { volume: 0.5, pan: -0.3 },
        sends: [{ id: 's1', to: 'bus', gainDb: -6 }, { id: 's2', to: 'gone', gainDb: 2 }],
        chain: [
          { id: 'c1', kind: 'compressor', enabled: true, params: { ratio: 2 } },
          { id: 'd1', kind: 'delay', enabled: false, params: {} },
          { id: 'e1', kind: 'curveeq', enabled: true, params: { n2on: 1 } },
          { id: 'p1', kind: 'wasm:fuzz', enabled: true, params: {}, plugin: { name: 'Fuzzbox' } },
        ],
        automation: [
          { id: 'l1', target: 'volume', points: [{ tick: 0, value: 1 }, { tick: 960, value: 0.25 }], off: true },
          { id: 'l2', target: 'e1:n1g', points: [{ tick: 0, value: 3 }] },
          { id: 'l3', target: 'send:removed', points: [{ tick: 0, value: 0 }] },
        ],
      },
      { id: 'bus', name: HOSTILE, input: 'bus', mix: {}, chain: [] },
    ],
    masterChain: [{ id: 'm1', kind: 'compressor', enabled: true, params: {} }],
    masterAutomation: [{ id: 'l9', target: 'm1:threshold', points: [{ tick: 0, value: -30 }] }],
  };
}

const meta = (trackId, target, p = project()) => laneMeta(p, SCHEMA, trackId, target);
const near = (a, b, msg) => assert.ok(Math.abs(a - b) < 1e-9, `${msg}: ${a} vs ${b}`);

test('each kind of target has its label, text, steps and value without automation', () => {
  const cases = [
    // trackId, target, label, step, value, [value, text]...
    ['keys', 'volume', 'Volume', false, 0.5, [[1, '0.0 dB'], [0.5, '-6.0 dB'], [0, '-∞ dB']]],
    ['keys', 'pan', 'Pan', false, -0.3, [[0, 'C'], [0.004, 'C'], [-0.3, '30L'], [1, '100R']]],
    ['keys', 'send:s1', 'Send → ' + HOSTILE, false, -6, [[-6, '-6.0 dB'], [1.25, '+1.3 dB'], [0, '0.0 dB']]],
    ['keys', 'send:s2', 'Send → bus', false, 2, [[2, '+2.0 dB']]],
    ['keys', 'c1:on', 'Compressor › On/off', true, 1, [[1, 'On'], [0.4, 'Off']]],
    ['keys', 'd1:on', 'Delay › On/off', true, 0, []],
    ['keys', 'p1:on', 'Fuzzbox › On/off', true, 1, []],
    ['keys', 'c1:ratio', 'Compressor › Ratio', false, 2, [[2, '2.00 :1'], [150, '150 :1']]],
    ['keys', 'c1:threshold', 'Compressor › Threshold', false, -18, [[-18, '-18.00 dB']]],
    ['keys', 'd1:sync', 'Delay › Sync', true, 0, [[0, 'Free (ms)'], [2, '1/8']]],
    ['', 'm1:threshold', 'Compressor › Threshold', false, -18, []],
  ];
  for (const [trackId, target, label, step, value, texts] of cases) {
    const m = meta(trackId, target);
    assert.ok(m, target);
    assert.equal(m.label, label, target);
    assert.equal(m.step, step, target);
    assert.equal(m.value, value, target);
    assert.equal(m.def, value, target);
    assert.equal(m.target, target);
    for (const [v, t] of texts) assert.equal(m.fmt(v), t, `${target} ${v}`);
  }
});

test('values map onto the lane and back: taper, pan to hundredths, send to tenths, log and stepped parameters', () => {
  const cases = [
    // target, value, norm, back from that norm (null: same value)
    ['volume', 1, gainToPos(1), null],
    ['volume', 0, 0, null],
    ['pan', -1, 0, null],
    ['pan', 0.5, 0.75, null],
    ['send:s1', -60, 0, null],
    ['send:s1', 6, 1, null],
    ['send:s1', 20, 1, 6],
    ['send:s1', -80, 0, -60],
    ['c1:ratio', 1, 0, null],
    ['c1:ratio', 20, 1, null],
    ['c1:ratio', Math.sqrt(20), 0.5, 4.472],
    ['c1:threshold', -30, 0.5, null],
    ['c1:threshold', 10, 1, 0],
    ['d1:sync', 2, 2 / 3, null],
    ['c1:on', 0.7, 1, 1],
    ['c1:on', 0.2, 0, 0],
  ];
  for (const [target, v, n, back] of cases) {
    const m = meta('keys', target);
    near(m.toNorm(v), n, `${target} toNorm(${v})`);
    near(m.fromNorm(m.toNorm(v)), back ?? v, `${target} back from ${n}`);
  }
  const pan = meta('keys', 'pan');
  assert.equal(pan.fromNorm(0.6666), 0.33);
  const send = meta('keys', 'send:s1');
  assert.equal(send.fromNorm(0.5), -27);
  assert.equal(send.fromNorm(0.123), -51.9);
  // Snapped to the parameter's step, and to 3 decimals.
  const time = meta('keys', 'd1:time');
  assert.equal(time.fromNorm(0.5004), 1001);
  assert.equal(meta('keys', 'c1:release').fromNorm(1 / 3), 46.416);
  // A stepped parameter lands on its choices only.
  const sync = meta('keys', 'd1:sync');
  assert.deepEqual([0, 0.2, 0.4, 0.6, 0.9, 1].map((x) => sync.fromNorm(x)), [0, 1, 1, 2, 3, 3]);
  // Norms outside 0..1 are held at the ends.
  assert.equal(meta('keys', 'pan').fromNorm(1.5), 1);
  assert.equal(meta('keys', 'volume').fromNorm(-1), 0);
});

test('metaFor finds the lane, its points and its bypass; what names nothing has no description', () => {
  const m = meta('keys', 'volume');
  assert.equal(m.lane.id, 'l1');
  assert.equal(m.off, true);
  assert.deepEqual(m.points.map((p) => p.tick), [0, 960]);
  const pan = meta('keys', 'pan');
  assert.equal(pan.lane, null);
  assert.deepEqual(pan.points, []);
  assert.equal(pan.off, false);
  assert.equal(meta('', 'm1:threshold').lane.id, 'l9');
  for (const [trackId, target] of [
    ['nobody', 'volume'], // an unknown track
    ['', 'volume'], ['', 'pan'], // the master has no fader
    ['keys', 'send:removed'], // a send that was removed
    ['keys', 'zz:on'], ['keys', 'zz:gain'], // a device not in the chain
    ['keys', 'c1:nosuch'], // a parameter the catalogue does not know
    ['keys', 'p1:drive'], // a plug-in the catalogue does not list
    ['', 'c1:ratio'], // a track's device, asked of the master
    ['keys', 'nonsense'],
  ]) assert.equal(meta(trackId, target), null, `${trackId} ${target}`);
  assert.equal(laneMeta(null, SCHEMA, 'keys', 'volume'), null);
});

test('the Curve EQ offers only the frequency and gain of its switched-on nodes; other parameters are all plausible', () => {
  const eq = SCHEMA[2];
  const dev = { id: 'e', kind: 'curveeq', params: { n2on: 1 } };
  const cases = [['n1f', false], ['n1g', false], ['n1on', false], ['n2f', true], ['n2g', true], ['n2s', false], ['n2on', false], ['output', true]];
  for (const [param, want] of cases) assert.equal(lanePlausible(dev, eq, param), want, param);
  assert.equal(lanePlausible({ params: { n1on: 0.5 } }, eq, 'n1f'), false, 'on means above 0.5');
  assert.equal(lanePlausible({ params: {} }, SCHEMA[0], 'n1f'), true, 'only the Curve EQ is picky');
});

test('"+ Lane" lists the mixer, the sends, then each device\'s on/off and parameters, marking what has a lane', () => {
  const list = autoTargets(project(), SCHEMA, 'keys');
  const rows = list.map((x) => [x.value, x.label, x.group, x.has]);
  assert.deepEqual(rows.slice(0, 4), [
    ['volume', 'Volume', '', true],
    ['pan', 'Pan', '', false],
    ['send:s1', 'Send → ' + HOSTILE, 'Sends', false],
    ['send:s2', 'Send → bus', 'Sends', false],
  ]);
  const eq = list.filter((x) => x.group === 'Curve EQ').map((x) => x.value);
  // n1g is automated already, so it stays on the list though node 1 is off.
  assert.deepEqual(eq, ['e1:on', 'e1:output', 'e1:n1g', 'e1:n2f', 'e1:n2g']);
  assert.deepEqual(list.filter((x) => x.group === 'Compressor').map((x) => x.label), ['On/off', 'Ratio', 'Threshold', 'Release']);
  assert.deepEqual(list.filter((x) => x.group === 'Fuzzbox').map((x) => x.value), ['p1:on']);
  const master = autoTargets(project(), SCHEMA, '');
  assert.deepEqual(master.map((x) => [x.value, x.has]), [['m1:on', false], ['m1:ratio', false], ['m1:threshold', true], ['m1:release', false]]);
  assert.deepEqual(autoTargets(project(), SCHEMA, 'nobody'), []);
});

test('a press finds the point within 6 pixels in both axes; a new point goes before the first later one', () => {
  const m = meta('keys', 'pan');
  const plot = plotOf(100, 48);
  assert.deepEqual(plot, [105, 38]);
  const xOf = (t) => t / 10;
  const points = [{ tick: 0, value: 0 }, { tick: 960, value: 1 }, { tick: 960, value: -1 }, { tick: 2000, value: 0 }];
  const y = (v) => valueY(m, v, plot);
  assert.equal(y(1), 105);
  assert.equal(y(-1), 143);
  const cases = [[96, y(1), 1], [102, y(1) + 6, 1], [103, y(1), -1], [96, y(1) + 7, -1], [96, y(-1), 2], [0, y(0), 0], [195, y(0) - 5, 3]];
  for (const [x, py, want] of cases) assert.equal(pointAt(m, points, x, py, plot, xOf), want, `${x},${py}`);
  const ins = insertPoint(points, 960, 0.5);
  assert.equal(ins.index, 3, 'after the points of its own tick');
  assert.deepEqual(ins.points.map((p) => p.tick), [0, 960, 960, 960, 2000]);
  assert.equal(points.length, 4, 'the lane itself is left alone');
  assert.equal(insertPoint([], 480, 0).index, 0);
});

test('a dragged point stays between its neighbours in time, and Shift moves the value eight times more finely', () => {
  const m = meta('keys', 'pan');
  const plot = plotOf(0, 48);
  const points = [{ tick: 480, value: 0 }, { tick: 960, value: 0 }, { tick: 1920, value: 0 }];
  assert.equal(movePoint(points, 1, 100, 0.5).tick, 480);
  assert.equal(movePoint(points, 1, 5000, 0.5).tick, 1920);
  assert.equal(movePoint(points, 1, 1200, 0.5).tick, 1200);
  assert.equal(movePoint(points, 0, -50, 0).tick, 0, 'never before 0');
  assert.equal(movePoint(points, 2, 99999, 0).tick, 99999, 'the last point goes on freely');
  // Straight from the pointer: the plot's top is the top value.
  assert.equal(dragValue(m, plot, plot[0], {}), 1);
  assert.equal(dragValue(m, plot, plot[0] + plot[1], {}), -1);
  assert.equal(dragValue(m, plot, plot[0] + plot[1] + 40, {}), -1, 'clamped');
  // Fine: 38 pixels (a whole plot) move an eighth of the range.
  const press = { y: 20, value: 0, fine: true };
  assert.equal(dragValue(m, plot, 20 - plot[1], press), 0.25);
  assert.equal(dragValue(m, plot, 20 + plot[1], press), -0.25);
  const on = meta('keys', 'c1:on');
  assert.equal(dragValue(on, plot, plot[0] + 10, {}), 1, 'on/off snaps');
  assert.equal(dragValue(on, plot, plot[0] + 30, {}), 0);
  assert.deepEqual(wholeTicks([{ tick: 479.6, value: 1 }, { tick: 12.2, value: 0 }]), [{ tick: 480, value: 1 }, { tick: 12, value: 0 }]);
});
