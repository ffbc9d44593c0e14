// The vocal tuning maths: against the fixture the server's renderer is
// tested with (internal/tune/testdata/tunemath.json), and on small contours
// whose answers can be worked out by hand.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import * as T from '../lib/tunemath.js';

const fixture = JSON.parse(readFileSync(new URL('../../internal/tune/testdata/tunemath.json', import.meta.url), 'utf8'));
const near = (a, b, tol, what) => assert.ok(Math.abs(a - b) <= tol, `${what}: ${a} vs ${b}`);
const hop = 0.005;
const flat = (n, v) => new Array(n).fill(v);

test('the shared fixture: steady contour, pitch change per frame and time map', () => {
  const { analysis } = fixture;
  const steady = T.steadyContour(analysis.midi);
  assert.equal(steady.length, fixture.steady.length);
  steady.forEach((v, i) => near(v, fixture.steady[i], 1e-9, 'steady ' + i));
  for (const c of fixture.cases) {
    const delta = T.pitchDelta(analysis, steady, c.notes);
    assert.equal(delta.length, c.delta.length, c.name);
    delta.forEach((v, i) => near(v, c.delta[i], 1e-9, `${c.name} frame ${i}`));
    const a = T.anchors(c.notes, c.sounds, analysis.duration);
    assert.equal(a.length, c.anchors.length, c.name);
    a.forEach((x, i) => { near(x.at, c.anchors[i].at, 1e-9, c.name); near(x.to, c.anchors[i].to, 1e-9, c.name); });
    fixture.times.forEach((t, i) => {
      near(T.played(a, t), c.played[i], 1e-9, `${c.name} played ${t}`);
      near(T.recorded(a, t), c.recorded[i], 1e-9, `${c.name} recorded ${t}`);
      near(T.recorded(a, T.played(a, t)), t, 1e-9, `${c.name} round trip ${t}`);
    });
  }
});

test('the steady contour holds the last voiced value across gaps and starts from the first', () => {
  const midi = [0, 0, 60, 60, 60, 0, 0, 0, 62, 62, 62, 62, 0];
  const s = T.steadyContour(midi);
  assert.deepEqual([s[0], s[1]], [60, 60]);
  assert.deepEqual([s[5], s[6], s[7]], [60, 60, 60]);
  near(s[12], 62, 1e-12, 'tail');
  // A lone outlier is taken out by the median, not smeared by the mean.
  const spike = T.steadyContour([60, 60, 60, 70, 60, 60, 60]);
  spike.forEach((v, i) => near(v, 60, 1e-12, 'spike ' + i));
  assert.deepEqual(Array.from(T.steadyContour([0, 0, 0])), [0, 0, 0]);
});

test('fitLine: a straight rise is found exactly; one or no voiced frame', () => {
  const midi = Array.from({ length: 11 }, (_, i) => 60 + 0.1 * i);
  const [a, b] = T.fitLine(midi, midi, 0, 11, 60);
  near(a, 0, 1e-9, 'start'); near(b, 1.1, 1e-9, 'end');  // x runs 0..10/11 over the frames
  assert.deepEqual(T.fitLine([0, 61, 0], [61, 61, 61], 0, 3, 60), [1, 1]);
  assert.deepEqual(T.fitLine([0, 0], [0, 0], 0, 2, 60), [0, 0]);
});

test('a note shifted by a semitone: 1 in its middle, ramps over ±4 frames at its edges', () => {
  const midi = flat(200, 60);
  const steady = T.steadyContour(midi);
  const note = { start: 50 * hop, end: 150 * hop, pitch: 60, shift: 1 };
  const d = T.pitchDelta({ midi, hop }, steady, [note]);
  near(d[100], 1, 1e-12, 'middle');
  near(d[53], 1 - 1 / 9, 1e-12, 'inside the start');
  near(d[50], 5 / 9, 1e-12, 'at the start');
  near(d[46], 1 / 9, 1e-12, 'four frames before');
  near(d[45], 0, 1e-12, 'five frames before');
  near(d[149], 5 / 9, 1e-12, 'last frame');
  near(d[154], 0, 1e-12, 'after');
  // Unedited notes change nothing.
  assert.ok(T.pitchDelta({ midi, hop }, steady, [{ ...note, shift: 0 }]).every((v) => v === 0));
});

test('width 0 takes the wandering around the trend line out; flatten is the older form of line and width', () => {
  const midi = Array.from({ length: 300 }, (_, i) => Math.fround(62 + 0.4 * Math.sin(i / 6) + 0.002 * i));
  const steady = T.steadyContour(midi);
  const note = { start: 0.2, end: 1.3, pitch: 62.3 };
  const [f0, f1] = [40, 260];
  const [p0, p1] = T.fitLine(midi, steady, f0, f1, note.pitch);
  const d = T.pitchDelta({ midi, hop }, steady, [{ ...note, mod: -1 }]);
  for (let i = f0 + 5; i < f1 - 5; i++) {
    const fitted = p0 + (p1 - p0) * ((i * hop - note.start) / (note.end - note.start));
    near(d[i], -(steady[i] - note.pitch - fitted), 1e-9, 'frame ' + i);
    near(steady[i] + d[i], note.pitch + fitted, 1e-9, 'on the line ' + i);
  }
  assert.deepEqual(T.shape({ flatten: 0.25 }), { line: null, lineScale: 0.75, width: 0.75 });
  assert.deepEqual(T.shape({ flatten: 0.25, mod: 0.5 }), { line: null, lineScale: 1, width: 1.5 });
  assert.deepEqual(T.shape({ line: [1, 2] }), { line: [1, 2], lineScale: 1, width: 1 });
});

test('the reach is the distance 90 % of the voiced frames stay within', () => {
  // 400 frames: index 360 of the sorted distances decides.
  for (const [calm, want] of [[361, 0.5], [360, 1.5]]) {
    const midi = Array.from({ length: 400 }, (_, i) => Math.fround(64 + (i % 2 ? 0.5 : -0.5) * (i < calm ? 1 : 3)));
    const { reach } = T.noteShape({ midi, hop }, midi, { start: 0, end: 2, pitch: 64 });
    near(reach, want, 0.02, 'reach with ' + calm + ' calm frames');
  }
});

test('vocal bends ease from 0 at the note edges through their points', () => {
  const n = { start: 1, end: 2, bends: [{ t: 1.5, d: 1 }] };
  const cases = [[0.9, 0], [1, 0], [1.25, 0.5], [1.5, 1], [1.75, 0.5], [2, 0], [2.1, 0]];
  for (const [t, want] of cases) near(T.bendAt(n, t), want, 1e-12, 't ' + t);
  near(T.bendAt({ start: 0, end: 1, bends: [{ t: 0.5, d: 1 }, { t: 0.5, d: 3 }] }, 0.5), 3, 0, 'shared time');
  assert.equal(T.bendAt({ start: 0, end: 1 }, 0.5), 0);
  // Bends can be left out: the base curve under them.
  const midi = flat(40, 60);
  const bent = [{ start: 0, end: 0.2, pitch: 60, bends: [{ t: 0.1, d: 2 }] }];
  near(T.pitchDelta({ midi, hop }, midi, bent)[20], 2, 1e-12, 'with');
  assert.ok(T.pitchDelta({ midi, hop }, midi, bent, false).every((v) => v === 0));
});

test('the time map: a note moved by 0.1 s, and edges too close together', () => {
  const notes = [{ start: 1, end: 2, dStart: 0.1, dEnd: 0.1 }];
  const a = T.anchors(notes, [], 4);
  assert.deepEqual(a, [{ at: 0, to: 0 }, { at: 1, to: 1.1 }, { at: 2, to: 2.1 }, { at: 4, to: 4 }]);
  near(T.played(a, 1.5), 1.6, 1e-12, 'inside the note');
  near(T.played(a, 0.5), 0.55, 1e-12, 'stretched before');
  near(T.recorded(a, 1.6), 1.5, 1e-12, 'inverse');
  // Unmoved: the identity, even beyond the ends.
  const id = T.anchors([{ start: 1, end: 2 }], [], 4);
  for (const t of [-1, 0.3, 1.5, 5]) { near(T.played(id, t), t, 1e-12, 'id'); near(T.recorded(id, t), t, 1e-12, 'id'); }
  // 5 ms apart: the edge that moves further stands for both.
  const close = T.anchors([{ start: 1, end: 2, dEnd: 0.01 }, { start: 2.005, end: 3, dStart: 0.03 }], [], 4);
  assert.deepEqual(close.map((x) => x.at), [0, 1, 2.005, 3, 4]);
  // An edge that would play within 8 ms of the last kept one, or past the end, is dropped.
  assert.deepEqual(T.anchors([{ start: 1, end: 2, dEnd: -0.995 }], [], 4).map((x) => x.at), [0, 1, 4]);
  assert.deepEqual(T.anchors([{ start: 1, end: 3.99, dEnd: 0.1 }], [], 4).map((x) => x.at), [0, 1, 4]);
});

test('inOrder: a start within 4 ms after the previous end, or before 0, breaks the order', () => {
  const a = (dStart) => [{ start: 1, end: 2 }, { start: 2.1, end: 3, dStart }];
  const cases = [[0, true], [-0.095, true], [-0.0965, false], [-0.2, false]];
  for (const [d, want] of cases) assert.equal(T.inOrder(a(d), []), want, 'dStart ' + d);
  assert.equal(T.inOrder([{ start: 0.01, end: 1, dStart: -0.02 }], []), false);
  assert.equal(T.inOrder([{ start: 1, end: 2 }], [{ start: 2, end: 2.5 }]), true, 'shared edge');
  assert.equal(T.inOrder([{ start: 1, end: 2 }], [{ start: 0.5, end: 0.9, dEnd: 0.2 }]), false, 'sound over a note');
});

test('turning points alternate between peaks and valleys and skip small wiggles', () => {
  const n = 200;
  const midi = flat(n, 60);
  // Peaks every 40 frames (at 10, 50, 90 ...), valleys between.
  const curve = Array.from({ length: n }, (_, i) => 60 + 0.5 * Math.sin(2 * Math.PI * (i - 0) / 40 + Math.PI / 2 - 2 * Math.PI * 10 / 40));
  const tp = T.turningPoints(curve, midi, 0, n);
  assert.deepEqual(tp, [10, 30, 50, 70, 90, 110, 130, 150, 170, 190].filter((i) => i >= 4 && i < n - 4));
  const tiny = Array.from({ length: n }, (_, i) => 60 + 0.02 * Math.sin(i / 3));
  assert.ok(T.turningPoints(tiny, midi, 0, n).length <= 1);
  const straight = Array.from({ length: n }, (_, i) => 60 + i / 100);
  assert.deepEqual(T.turningPoints(straight, midi, 0, n), []);
});

test('the pitch change over a window of frames is exactly the whole take\'s there', () => {
  const { analysis } = fixture;
  const steady = T.steadyContour(analysis.midi);
  const notes = fixture.cases[0].notes;
  const whole = T.pitchDelta(analysis, steady, notes);
  for (const [lo, hi] of [[0, 3], [17, 140], [150, 170], [300, 561], [555, 600]]) {
    const out = new Float64Array(whole.length).fill(7);
    T.pitchDeltaInto(out, analysis, steady, notes, lo, hi);
    for (let i = 0; i < out.length; i++) assert.equal(out[i], i >= lo && i < Math.min(hi, whole.length) ? whole[i] : 7, `[${lo}, ${hi}) frame ${i}`);
  }
});

test('notes and sounds in any order give the same curve and time map', () => {
  // The fixture's notes do not overlap and no two edges share a time with
  // different moves, so order cannot matter; the maths merges runs of edges
  // already in order and sums only near edited notes.
  const { analysis } = fixture;
  const steady = T.steadyContour(analysis.midi);
  for (const c of fixture.cases) {
    const notes = [...c.notes].reverse(), sounds = [...(c.sounds || [])].reverse();
    const mixed = [notes[1], notes[3], notes[0], notes[2]];
    for (const list of [notes, mixed]) {
      assert.deepEqual(Array.from(T.pitchDelta(analysis, steady, list)), c.delta, c.name);
      assert.deepEqual(T.anchors(list, sounds, analysis.duration), c.anchors, c.name);
      assert.equal(T.inOrder(list, sounds), T.inOrder(c.notes, c.sounds), c.name);
    }
  }
});

test('a call leaves nothing behind for the next', () => {
  // Every kind of edit over the whole take, then a window, then one shifted
  // note: that note's curve is 0 beyond the smoothing's reach, and the first
  // tune's curve comes out again exactly.
  const { analysis } = fixture;
  const steady = T.steadyContour(analysis.midi);
  const busy = fixture.cases[0].notes;
  const first = T.pitchDelta(analysis, steady, busy);
  T.pitchDeltaInto(new Float64Array(first.length), analysis, steady, fixture.cases[2].notes, 90, 400);
  const one = T.pitchDelta(analysis, steady, [{ start: 0.8, end: 1.0, pitch: 64, shift: 1 }]);
  one.forEach((v, i) => { if (i < 156 || i >= 204) assert.equal(v, 0, 'frame ' + i); });
  assert.equal(one[180], 1);
  assert.deepEqual(T.pitchDelta(analysis, steady, busy), first);
  assert.deepEqual(T.anchors([{ start: 1, end: 2 }], [], 4), [{ at: 0, to: 0 }, { at: 1, to: 1 }, { at: 2, to: 2 }, { at: 4, to: 4 }]);
});
