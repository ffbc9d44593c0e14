// The bounce against an engine client that answers as the page's and the
// native engine do, its cancels, and the export dialog's pure parts: file
// names, peaks, the saved line and the range offers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { bounce, cancel, peakDb, exportName, splitChunks } from '../lib/bounce.js';
import { barsText, rangeOffers, savedLines, clock } from '../views/exportdialog.js';
import { Store } from '../lib/store.js';

const tick = () => new Promise((r) => setImmediate(r));

// An engine client whose one preset waits for `gate` before its samples
// count as loaded; what the page sends it is kept in `sent`.
function fakeEngine({ native = false } = {}) {
  let open;
  const gate = new Promise((r) => {
    open = r;
  });
  const e = {
    native, sent: [], onBounce: null, open,
    init: async () => {},
    schedulePairs: () => new Map([['gm:0:0', new Map([[60100, [60, 100]]])]]),
    preset: async (key) => ({ key }),
    need: () => gate,
    loadAsset: async () => {},
    load: (s) => e.sent.push({ type: 'load', s }),
    post: (m) => e.sent.push(m),
    sentTypes: () => e.sent.map((m) => m.type),
    // Events as the engine writes them, each handed to the hook.
    emit: (...evs) => evs.forEach((ev) => e.onBounce?.(ev)),
  };
  return e;
}

const store = { tickToSec: (t) => t / 1920 };
const api = { schedule: async (start, end) => ({ start, end, tracks: [] }) };
// Interleaved frames [l0, r0, l1, r1, …] from a start value.
const chunk = (frames, from) => {
  const buf = new Float32Array(8192 * 2);
  for (let i = 0; i < frames; i++) {
    buf[2 * i] = from + i;
    buf[2 * i + 1] = -(from + i);
  }
  return buf;
};

async function untilSent(e, type) {
  for (let i = 0; i < 100 && !e.sentTypes().includes(type); i++) await tick();
  assert.ok(e.sentTypes().includes(type), 'never sent ' + type + ': ' + e.sentTypes());
}

test('the chunks come back in order as two channels, after every sample has loaded', async () => {
  for (const native of [false, true]) {
    const e = fakeEngine({ native });
    const progress = [];
    const p = bounce(e, store, api, { startTick: 1920, endTick: 5760, tail: 10, onProgress: (s, total) => progress.push([s, total]) });
    for (let i = 0; i < 20; i++) await tick();
    // Nothing reaches the engine while a sample is still loading.
    assert.deepEqual(e.sentTypes(), []);
    e.open();
    await untilSent(e, 'bounce');
    assert.deepEqual(e.sentTypes(), ['load', 'bounce']);
    assert.deepEqual(e.sent[0].s, { start: 1920, end: 5760, tracks: [] });
    assert.deepEqual(e.sent[1], { type: 'bounce', fromSec: 1, toSec: 3, tail: 10 });
    const a = chunk(8192, 0);
    const b = chunk(100, 8192);
    e.emit({ type: 'cap', bounce: true, frames: 8192, buf: a }, { type: 'bouncing', sec: 1 });
    if (native) {
      // The native engine's last chunk can follow its "bounced".
      e.emit({ type: 'bounced', frames: 8292, chunks: 2, rate: 48000 });
      let settled = false;
      p.then(() => (settled = true), () => (settled = true));
      await tick();
      assert.equal(settled, false, 'resolved before its last chunk');
      e.emit({ type: 'cap', bounce: true, frames: 100, buf: b });
    } else {
      e.emit({ type: 'cap', bounce: true, frames: 100, buf: b }, { type: 'bounced', frames: 8292, chunks: 2, rate: 48000 });
    }
    const audio = await p;
    assert.equal(audio.rate, 48000);
    assert.equal(audio.left.length, 8292);
    assert.equal(audio.right.length, 8292);
    assert.equal(audio.left[8291], 8291);
    assert.equal(audio.right[8200], -8200);
    assert.deepEqual(progress, [[1, 2]]);
    // The page's engine gets its buffers back; the native one keeps none.
    assert.equal(e.sentTypes().filter((t) => t === 'recycle').length, native ? 0 : 2);
    assert.equal(e.onBounce, null);
  }
});

test('a cancel while the samples load ends the bounce at once and the engine is never asked', async () => {
  const e = fakeEngine();
  const p = bounce(e, store, api, { startTick: 0, endTick: 3840 });
  for (let i = 0; i < 10; i++) await tick();
  cancel(e);
  await assert.rejects(p, { message: 'cancelled' });
  // The loading finishes later: still nothing goes to the engine.
  e.open();
  for (let i = 0; i < 20; i++) await tick();
  assert.deepEqual(e.sentTypes(), []);
  assert.equal(e.onBounce, null);

  // And the next export runs.
  const e2 = fakeEngine();
  e2.open();
  const p2 = bounce(e2, store, api, { startTick: 0, endTick: 3840 });
  await untilSent(e2, 'bounce');
  e2.emit({ type: 'bounced', frames: 0, chunks: 0, rate: 44100 });
  assert.equal((await p2).left.length, 0);
});

test('a cancel once the engine bounces sends stop, and its answer ends the bounce', async () => {
  const e = fakeEngine();
  e.open();
  const p = bounce(e, store, api, { startTick: 0, endTick: 3840 });
  await untilSent(e, 'bounce');
  e.emit({ type: 'cap', bounce: true, frames: 8192, buf: chunk(8192, 0) });
  cancel(e);
  assert.equal(e.sentTypes().at(-1), 'stop');
  e.emit({ type: 'bounced', cancelled: true });
  await assert.rejects(p, { message: 'cancelled' });
  // A play in the engine cancels it just the same.
  const e2 = fakeEngine();
  e2.open();
  const p2 = bounce(e2, store, api, { startTick: 0, endTick: 3840 });
  await untilSent(e2, 'bounce');
  e2.emit({ type: 'bounced', cancelled: true });
  await assert.rejects(p2, { message: 'cancelled' });
  // A stop that reaches the engine after its last block: the bounce ends
  // as it was asked to, cancelled, and nothing is saved.
  const e3 = fakeEngine();
  e3.open();
  const p3 = bounce(e3, store, api, { startTick: 0, endTick: 3840 });
  await untilSent(e3, 'bounce');
  cancel(e3);
  e3.emit({ type: 'cap', bounce: true, frames: 10, buf: chunk(10, 0) }, { type: 'bounced', frames: 10, chunks: 1, rate: 48000 });
  await assert.rejects(p3, { message: 'cancelled' });
});

test('a schedule that fails rejects with its message and frees the page for the next one', async () => {
  const e = fakeEngine();
  const bad = { schedule: async () => { throw new Error('no open project here'); } };
  await assert.rejects(bounce(e, store, bad, { startTick: 0, endTick: 1 }), { message: 'no open project here' });
  assert.deepEqual(e.sentTypes(), []);
  const e2 = fakeEngine();
  e2.open();
  const p = bounce(e2, store, api, { startTick: 0, endTick: 1 });
  await untilSent(e2, 'bounce');
  e2.emit({ type: 'bounced', frames: 0, chunks: 0, rate: 48000 });
  await p;
});

test('peaks in dBFS, samples that are not numbers left out', () => {
  const a = (l, r = l) => ({ rate: 48000, left: Float32Array.from(l), right: Float32Array.from(r) });
  const cases = [
    [a([0.5, -0.25]), -6.0206],
    [a([0.1], [-1]), 0],
    [a([0, 0]), -180],
    [a([]), -180],
    [a([NaN, 0.5, Infinity, -Infinity]), -6.0206],
    [a([NaN]), -180],
  ];
  for (const [audio, want] of cases) assert.ok(Math.abs(peakDb(audio) - want) < 1e-3, `${[...audio.left]} → ${peakDb(audio)}`);
});

test('file names', () => {
  const cases = [
    ['a/b:c', 'wav', 'a-b-c.wav'],
    ['', 'wav', 'Untitled.wav'],
    ['  ', 'mp3', 'Untitled.mp3'],
    [undefined, 'flac', 'Untitled.flac'],
    ['My song (bars 5–8)', 'aiff', 'My song (bars 5–8).aiff'],
    ['x<>|"?*y ', 'wav', 'x-y.wav'],
    ['\\\\server\\share', 'wav', '-server-share.wav'],
  ];
  for (const [name, ext, want] of cases) assert.equal(exportName(name, ext), want);
});

test('the saved line and its full-scale warning', () => {
  const at = (db, frames = 48000 * 75) => {
    const left = new Float32Array(frames);
    left[10] = 10 ** (db / 20);
    return { rate: 48000, left, right: new Float32Array(frames) };
  };
  assert.deepEqual(savedLines(at(-6), 2.26), ['1:15 at 48000 Hz, rendered in 2.3 s · peak -6.0 dBFS']);
  // Exactly −0.3 dBFS is still clean; −0.29 reaches full scale.
  assert.equal(savedLines(at(-0.3), 1).length, 1);
  const loud = savedLines(at(-0.29), 1);
  assert.equal(loud.length, 2);
  assert.match(loud[1], /^⚠ It reaches full scale/);
  assert.deepEqual([clock(0), clock(9.6), clock(59.5), clock(3600)], ['0:00', '0:10', '1:00', '60:00']);
});

test('range offers and their bars, across a meter change', () => {
  const s = new Store();
  // Four bars of 4/4, then 3/4 (2880 ticks a bar).
  const project = { rev: 1, name: 'S', tempoMap: [{ tick: 0, bpm: 120 }], meterMap: [{ tick: 0, num: 4, den: 4 }, { tick: 15360, num: 3, den: 4 }], tracks: [{ id: 't', name: 'T', clips: [{ id: 'c', start: 0, len: 30720, origin: 'human', notes: [] }] }] };
  s.setProject({ project, timing: { ppq: 960, bars: [{ tick: 0, num: 4, den: 4 }], tempo: [{ tick: 0, sec: 0, bpm: 120 }] } });
  assert.deepEqual(rangeOffers(s, null), [['song', 'Whole song', 0, 30720]]);
  // Bars 5 to 8 are the 3/4 bars from 15360.
  assert.equal(barsText(s, 15360, 15360 + 4 * 2880), 'bars 5–8');
  assert.equal(barsText(s, 0, 1), 'bars 1–1');
  assert.equal(barsText(s, 3840, 3840), 'bars 2–2');
  s.selection = { ...s.selection, startTick: 100, endTick: 7680 };
  const offers = rangeOffers(s, { start: 15360, end: 26880 });
  assert.deepEqual(offers.map((o) => o[1]), ['Whole song', 'Loop, bars 5–8', 'Selection, bars 1–2']);
  // No loop and an empty selection offer the song alone.
  s.selection = { ...s.selection, startTick: 200, endTick: 200 };
  assert.deepEqual(rangeOffers(s, { start: 10, end: 10 }).map((o) => o[0]), ['song']);
});

test('splitting chunks keeps only their frames', () => {
  const audio = splitChunks([Float32Array.of(1, -1, 2, -2), Float32Array.of(3, -3)], 44100);
  assert.deepEqual([...audio.left], [1, 2, 3]);
  assert.deepEqual([...audio.right], [-1, -2, -3]);
});
