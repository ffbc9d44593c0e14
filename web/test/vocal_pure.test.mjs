// The vocal editor's own reasoning without a page: what a tune is saved as,
// the key shift, suggested fixes, splits, time drags and the shape grips.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as V from '../views/vocal.js';
import { scaleOf } from '../lib/song.js';

const near = (a, b, tol, what) => assert.ok(Math.abs(a - b) <= tol, `${what}: ${a} vs ${b}`);

test('a tune is saved with only the edits set, rounded and clamped; nothing edited saves empty lists', () => {
  const n = { start: 1, end: 2, pitch: 61.4, shift: 0.61234, line: [13, -0.12345], mod: 2.5, bends: [{ t: 1.23456, d: -20 }], gain: -3.04, mute: true, dStart: 0.012345, dEnd: 0, drift: 0 };
  assert.deepEqual(V.storedNote(n), {
    start: 1, end: 2, pitch: 61.4, shift: 0.612, line: [12, -0.123], mod: 2, bends: [{ t: 1.235, d: -12 }], gain: -3, mute: true, dStart: 0.0123,
  });
  assert.deepEqual(V.storedSound({ start: 0.5, end: 0.6, pitch: 0, gain: 1.26, dEnd: -0.00004 }), { start: 0.5, end: 0.6, pitch: 0, gain: 1.3 });
  const notes = [{ start: 0, end: 1, pitch: 60 }], sounds = [{ start: 1.1, end: 1.2, pitch: 0 }];
  assert.deepEqual(V.tunePayload(notes, sounds), { notes: [], sounds: [] });
  assert.deepEqual(V.tunePayload(notes, sounds, true), { notes, sounds });
  const muted = V.tunePayload(notes, [{ ...sounds[0], mute: true }]);
  assert.deepEqual(muted, { notes, sounds: [{ ...sounds[0], mute: true }] });
  assert.equal(V.edited({ start: 0, end: 1, pitch: 60, bends: [] }), false);
  assert.deepEqual(V.cleared(n), { start: 1, end: 2, pitch: 61.4 });
});

test('the key shift goes to the nearest note of the key, the lower on a tie, or the nearest semitone without one', () => {
  const aMinor = scaleOf({ tonic: 'A', mode: 'minor' });
  const cMajor = scaleOf({ tonic: 'C', mode: 'major' });
  const cases = [
    [{ pitch: 61.4 }, aMinor, 0.6],
    [{ pitch: 61.4 }, null, -0.4],
    [{ pitch: 61 }, cMajor, -1],
    [{ pitch: 63.2, shift: 0.5 }, cMajor, 0.8],
    [{ pitch: 66.9 }, cMajor, 0.1],
  ];
  for (const [n, sc, want] of cases) near(V.keyShift(n, sc), want, 1e-9, JSON.stringify([n, sc && sc.label]));
});

test('suggested fixes: on the key, no drift, a levelled line and, past the reach limit, a narrower vibrato', () => {
  const aMinor = scaleOf({ tonic: 'A', mode: 'minor' });
  const n = { start: 0, end: 1, pitch: 61.4, drift: 0.5, flatten: 0.2, mod: 0.3 };
  const fit = { line: [0.4, -0.2], reach: 0.5 };
  const g = V.suggested(n, fit, 'gentle', aMinor);
  assert.deepEqual(g, { start: 0, end: 1, pitch: 61.4, shift: 0.6, line: [0.2, -0.1] });
  const nat = V.suggested(n, fit, 'natural', aMinor);
  assert.deepEqual(nat, { start: 0, end: 1, pitch: 61.4, shift: 0.6, line: [0, 0], mod: -0.2 });
  near(V.suggested(n, fit, 'tight', aMinor).mod, -0.76, 1e-12, 'tight');
  // Just over the limit by less than a thousandth: no change of width.
  assert.equal('mod' in V.suggested(n, { line: [0, 0], reach: 0.40039 }, 'natural', aMinor), false);
  // A short note only moves to the key.
  assert.deepEqual(V.suggested({ start: 0, end: 0.1, pitch: 61.4, mod: 0.3 }, fit, 'tight', aMinor), { start: 0, end: 0.1, pitch: 61.4, mod: 0.3, shift: 0.6 });
});

test('a split cuts a note at the recording time, each half with its own pitch and bends', () => {
  const hop = 0.005;
  const midi = Array.from({ length: 400 }, (_, f) => (f < 100 ? 60.2 : f < 200 ? 62.7 : 0));
  const n = { start: 0, end: 1.5, pitch: 61, shift: 1, bends: [{ t: 0.2, d: 1 }, { t: 0.9, d: -1 }] };
  assert.equal(V.splitNote(n, 0.03, midi, hop, 0), null);
  assert.equal(V.splitNote(n, 1.47, midi, hop, 0), null);
  const [l, r] = V.splitNote(n, 0.5, midi, hop, 0);
  assert.deepEqual(l, { start: 0, end: 0.5, pitch: 60.2, shift: 1, bends: [{ t: 0.2, d: 1 }] });
  assert.deepEqual(r, { start: 0.5, end: 1.5, pitch: 62.7, shift: 1, bends: [{ t: 0.9, d: -1 }] });
  // A half without voiced frames keeps the old pitch; a moved cut moves both inner edges.
  const [, r2] = V.splitNote({ ...n, dStart: 0.1, dEnd: 0.1 }, 1.2, midi, hop, 0.1);
  assert.equal(r2.pitch, 61);
  assert.equal(r2.dStart, 0.1);
  const [l3] = V.splitNote({ ...n, dEnd: 0.1 }, 1.2, midi, hop, 0);
  assert.equal('dEnd' in l3, false);
});

test('a time drag shrinks by 0.6 until the edges stay in order and every note keeps 20 ms', () => {
  const notes = [{ start: 1, end: 2, pitch: 60 }, { start: 2.1, end: 3, pitch: 62 }, { start: 3.5, end: 3.55, pitch: 64 }];
  const from = new Map([['c', { notes, sounds: [] }]]);
  const pick = (entries) => new Map([['c', { notes: new Map(entries), sounds: new Map() }]]);
  const cases = [
    // Before its neighbour's end: -0.2, -0.12 fail; -0.072 leaves 28 ms.
    [pick([[1, 'both']]), -0.2, 1, 'dStart', -0.072],
    [pick([[1, 'both']]), 0.3, 1, 'dEnd', 0.3],
    // Squeezing the short note's end past 20 ms.
    [pick([[2, 'end']]), -0.1, 2, 'dEnd', -0.1 * 0.6 ** 3],
  ];
  for (const [p, dt, i, field, want] of cases) {
    const r = V.timeMove(from, p, dt);
    near(r.get('c').notes[i][field], want, 1e-12, `${dt} ${field}`);
    assert.equal(notes[i][field], undefined, 'the copies at the press stay untouched');
  }
  // Moving a start before 0 never becomes valid in 14 steps of 0.6 from 1000 s.
  assert.equal(V.timeMove(from, pick([[0, 'both']]), -1e12), null);
});

test('width grips snap to a straight line near the trend line and to as sung near one unit', () => {
  const cases = [[3, 30, false, 0], [20, 18, false, 1], [20, 18, true, 20 / 18], [40, 20, false, 2], [200, 20, false, 3], [10, 30, false, 1 / 3]];
  for (const [d, unit, alt, want] of cases) near(V.widthAt(d, unit, alt), want, 1e-12, `${d}/${unit}`);
});

test('the words above a note', () => {
  const fit = { line: [0.1, -0.3] };
  assert.equal(V.noteLabel({ pitch: 61.4, shift: 0.6 }, fit), 'D4 +0.60 st');
  assert.equal(V.noteLabel({ pitch: 64, line: [0, 0.5], mod: -0.5, mute: true, dStart: 0.01, dEnd: 0.014 }, fit),
    'E4 · drift +0.50 st (sung −0.40 st) · width 50% · muted · moved +12 ms');
  assert.equal(V.st(0.004), '0.00 st');
});

test('a drag step works out again only the frames the changed note reaches, to the same values', async () => {
  const T = await import('../lib/tunemath.js');
  const { readFileSync } = await import('node:fs');
  const f = JSON.parse(readFileSync(new URL('../../internal/tune/testdata/tunemath.json', import.meta.url), 'utf8'));
  const an = f.analysis;
  const steady = T.steadyContour(an.midi);
  const before = f.cases[0].notes.slice();
  const after = before.slice();
  after[1] = { ...after[1], shift: 0.4, start: after[1].start + 0.02 };
  const spans = V.changedSpans(before, after, an);
  assert.deepEqual(spans, [[156, 284]]);
  const delta = T.pitchDelta(an, steady, before);
  for (const [lo, hi] of spans) T.pitchDeltaInto(delta, an, steady, after, lo, hi);
  assert.deepEqual(Array.from(delta), Array.from(T.pitchDelta(an, steady, after)));
  assert.equal(V.changedSpans(before, after.slice(1), an), null, 'a note more or less: all again');
  assert.equal(V.changedSpans(before, before.map((n) => ({ ...n })), an), null, 'everything new: all again');
});
