// The piano roll's and the bend editor's arithmetic: the bend curve against
// the table the engine's and the project model's curves are held to, the
// stored form of bends, snapping, the clip made for a note outside every
// clip, the ops a drag sends, and the limits of moves, velocities and the
// keyboard's scrolling.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { bendAt, tidy, knots } from '../lib/bend.js';
import { TrackView, newClipSpan, noteOps, limitMove, shiftVel, scrollRows, snapFromBar } from '../views/trackview.js';
import { Store } from '../lib/store.js';

const table = JSON.parse(fs.readFileSync(new URL('../../engine/src/bend/testdata/bend_cases.json', import.meta.url), 'utf8'));

test('bendAt meets the shared table of bend cases', () => {
  assert.ok(table.cases.length > 0);
  for (const c of table.cases) {
    for (const [x, want] of c.at) {
      const got = bendAt(c.points, x);
      assert.ok(Math.abs(got - want) <= table.tolerance, `${c.name}: at ${x} got ${got}, want ${want}`);
    }
  }
});

test('bendAt: monotone between points, level at a peak, holding after the last point', () => {
  const peak = [{ t: 0, d: 0 }, { t: 240, d: 1 }, { t: 480, d: 0 }];
  for (let t = 0; t <= 480; t += 3) assert.ok(bendAt(peak, t) <= 1 + 1e-12, `overshoot at ${t}`);
  // Level: half a tick either side it has moved by far less than a tick's share of the rise (1/240).
  assert.ok(1 - bendAt(peak, 240.5) < 1e-4 && 1 - bendAt(peak, 239.5) < 1e-4);
  const rise = [{ t: 480, d: 2 }];
  let last = -Infinity;
  for (let t = 0; t <= 480; t += 5) {
    const v = bendAt(rise, t);
    assert.ok(v >= last, `falls at ${t}`);
    last = v;
  }
  assert.equal(bendAt(rise, 10000), 2);
  assert.deepEqual(knots(rise), [{ t: 0, d: 0 }, { t: 480, d: 2 }]);
});

test('tidy gives the stored form of a bend', () => {
  const cases = [
    ['all at zero is no bend', [{ t: 0, d: 0 }, { t: 100, d: 0.00004 }], []],
    ['one tick twice keeps the later', [{ t: 10, d: 1 }, { t: 10, d: 2 }], [{ t: 10, d: 2 }]],
    ['values beyond 48 are held at 48', [{ t: 0, d: 50 }, { t: 5, d: -60 }], [{ t: 0, d: 48 }, { t: 5, d: -48 }]],
    ['sorted, whole ticks, not before 0, thousandths', [{ t: 30.6, d: 1.23456 }, { t: -4, d: 0.5 }], [{ t: 0, d: 0.5 }, { t: 31, d: 1.235 }]],
    ['a rounded tick collides with its neighbour', [{ t: 9.6, d: 1 }, { t: 10, d: 3 }], [{ t: 10, d: 3 }]],
  ];
  for (const [name, points, want] of cases) assert.deepEqual(tidy(points), want, name);
  const many = Array.from({ length: 300 }, (_, i) => ({ t: i, d: 1 }));
  const kept = tidy(many);
  assert.equal(kept.length, 256);
  assert.equal(kept[255].t, 255);
});

test('placement snaps from the bar line before the tick', () => {
  // A 7/8 bar starting at 3360: a quarter grid lands on 3360 + k * 960.
  const cases = [
    [3360 + 500, 3360, 960, 3360 + 960],
    [3360 + 400, 3360, 960, 3360],
    [130, 0, 240, 240],
    [-50, 0, 240, 0],
    [1234.4, 0, 0, 1234],
  ];
  for (const [tick, bar, grid, want] of cases) assert.equal(snapFromBar(tick, bar, grid), want, `${tick} on ${grid}`);
});

test('a note outside every clip gets a clip that fits between its neighbours', () => {
  const BAR = 3840;
  const cases = [
    ['empty track: bar start to 4 bars on', [], 5 * BAR, 9 * BAR, 5 * BAR + 500, { start: 5 * BAR, end: 9 * BAR }],
    ['a clip 2 bars on cuts the end', [{ start: 7 * BAR, end: 8 * BAR }], 5 * BAR, 9 * BAR, 5 * BAR + 500, { start: 5 * BAR, end: 7 * BAR }],
    ['a clip between the bar start and the note moves the start to its end',
      [{ start: 5 * BAR, end: 5 * BAR + 960 }], 5 * BAR, 9 * BAR, 5 * BAR + 1920, { start: 5 * BAR + 960, end: 9 * BAR }],
    ['both at once', [{ start: 5 * BAR, end: 5 * BAR + 960 }, { start: 6 * BAR, end: 7 * BAR }], 5 * BAR, 9 * BAR, 5 * BAR + 1920,
      { start: 5 * BAR + 960, end: 6 * BAR }],
    ['a note inside a clip is no case for a new clip', [{ start: 0, end: BAR }], 0, 4 * BAR, 100, null],
  ];
  for (const [name, clips, bar, four, tick, want] of cases) {
    const got = newClipSpan(clips, bar, four, tick);
    assert.deepEqual(got, want, name);
    // The server refuses overlapping clips: what is made never overlaps one.
    if (got) for (const c of clips) assert.ok(c.end <= got.start || c.start >= got.end, name + ': overlaps');
    if (got) assert.ok(got.start <= tick && tick < got.end, name + ': does not hold the note');
  }
});

test('a drag sends one EditNotes per clip, every remove before any add', () => {
  const n = (clip, cs, tick, pitch) => ({ tick, dur: 240, pitch, vel: 90, bend: null, clip, cs, ce: cs + 3840 });
  // Two notes of clip a swap pitches; one note of clip b moves.
  const changes = [
    { before: n('a', 0, 0, 60), after: n('a', 0, 0, 62) },
    { before: n('a', 0, 0, 62), after: n('a', 0, 0, 60) },
    { before: n('b', 3840, 4000, 50), after: { ...n('b', 3840, 4240, 50), bend: [{ t: 0, d: 1 }] } },
  ];
  const sent = noteOps(changes);
  assert.deepEqual(sent.map((s) => s.clipId), ['a', 'b']);
  assert.deepEqual(sent[0].ops.map((o) => o.op), ['remove', 'remove', 'add', 'add']);
  assert.deepEqual(sent[0].ops[0], { op: 'remove', match: { tick: 0, pitch: 60 } });
  assert.deepEqual(sent[1].ops, [
    { op: 'remove', match: { tick: 160, pitch: 50 } },
    { op: 'add', note: { tick: 400, dur: 240, pitch: 50, vel: 90, bend: [{ t: 0, d: 1 }] } },
  ]);
});

test('a move stops at the edge of whichever clip is reached first, and at the pitch range', () => {
  const a = { tick: 100, dur: 200, pitch: 60, cs: 0, ce: 1000 };
  const b = { tick: 1500, dur: 100, pitch: 120, cs: 1200, ce: 1700 };
  assert.deepEqual(limitMove([a, b], 5000, 0), { dt: 100, dp: 0 });
  assert.deepEqual(limitMove([a, b], -5000, 0), { dt: -100, dp: 0 });
  assert.deepEqual(limitMove([a, b], 0, 20), { dt: 0, dp: 7 });
  assert.deepEqual(limitMove([a, b], 0, -70), { dt: 0, dp: -60 });
});

test('a velocity drag keeps the differences until one reaches the end', () => {
  assert.deepEqual(shiftVel([40, 60, 100], 60, 80), [60, 80, 120]);
  assert.deepEqual(shiftVel([40, 60, 100], 60, 100), [80, 100, 127]);
  assert.deepEqual(shiftVel([40, 60, 100], 60, 1), [1, 1, 41]);
});

test('the keyboard scrolls by whole rows, keeping fractions, dropping them at the ends', () => {
  // 12-pixel rows: a trackpad's 5-pixel steps move a row every 2.4 steps.
  let r = { top: 84, acc: 0 };
  const tops = [];
  for (let i = 0; i < 5; i++) {
    r = scrollRows(r.top, r.acc, 5, 12, 40);
    tops.push(r.top);
  }
  assert.deepEqual(tops, [84, 84, 83, 83, 82]);
  // At 127 further upward scrolling does nothing, and the next downward
  // scroll moves at once.
  r = { top: 127, acc: 0 };
  for (let i = 0; i < 4; i++) r = scrollRows(r.top, r.acc, -7, 12, 40);
  assert.deepEqual(r, { top: 127, acc: 0 });
  r = scrollRows(r.top, r.acc, 12, 12, 40);
  assert.equal(r.top, 126);
  // At the bottom (rows - 1), likewise.
  r = scrollRows(40, 0, 10 * 12 + 6, 12, 40);
  assert.deepEqual(r, { top: 39, acc: 0 });
});

test('a vocal take\'s badges count its pitches above and below the rows in view, after scrolls, retunes, moves and tempo changes', () => {
  // 120 bpm at 960 ticks a beat: 1920 ticks a second. The clip starts at
  // 1 s, half a second into its audio: audio second s lies at 0.5 + s.
  const store = new Store();
  store.timing = { ppq: 960, tempo: [{ tick: 0, sec: 0, bpm: 120 }], bars: [] };
  const notes = [
    { start: 5, end: 6, pitch: 75 },
    { start: 0, end: 20, pitch: 50 }, // long, begun well before the view
    { start: 6, end: 7, pitch: 64, shift: 9 }, // drawn at 73
    { start: 6, end: 7, pitch: 0 }, // unpitched: never counted
    { start: 30, end: 31, pitch: 90 },
    { start: 9, end: 9.5, pitch: 65 }, // within the rows
    { start: 3.5, end: 4.5, pitch: 40 }, // ends on the view's first tick
    { start: 9.5, end: 11, pitch: 100 }, // starts on its last
  ];
  const raw = { audioRef: 'a1', audioOffset: 0.5, tune: { notes } };
  const clip = { id: 'c1', start: 1920, raw };
  const view = Object.create(TrackView.prototype);
  Object.assign(view, { store, keys: true, audio: true, topPitch: 71, keyH: 10, pitch: new Map(), track: { clips: [clip, { id: 'm', start: 0, raw: {} }] } });
  const g = { gridTop: 28, gridBottom: 148 }; // rows 71 down to 60
  const sec = (a, b) => [a * 1920, b * 1920];
  const steps = [
    ['in view', () => (view.vp = { visible: sec(5, 10) }), [100, 75, 73], [50, 40]],
    ['retuned', () => (raw.tune = { notes: notes.map((n) => (n.pitch === 65 ? { ...n, shift: 12 } : n)) }), [100, 77, 75, 73], [50, 40]],
    ['scrolled on', () => (view.vp = { visible: sec(20, 25) }), [], [50]],
    ['scrolled to the end', () => (view.vp = { visible: sec(30, 32) }), [90], []],
    ['clip moved to 0', () => { clip.start = 0; view.vp = { visible: sec(5, 10) }; }, [100, 77, 75, 73], [50]],
    ['audio offset changed', () => (raw.audioOffset = 1.5), [100, 77, 73], [50]],
    ['tempo halved', () => (store.timing = { ...store.timing, tempo: [{ tick: 0, sec: 0, bpm: 60 }] }), [], [50]],
  ];
  for (const [name, change, up, down] of steps) {
    change();
    const b = view.badges(g);
    const sorted = (a) => [...a].sort((x, y) => y - x);
    assert.deepEqual({ up: sorted(b.up), down: sorted(b.down) }, { up, down }, name);
  }
});
