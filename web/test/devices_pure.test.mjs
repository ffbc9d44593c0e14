// The device panel's value rules (texts, typed values, fader positions,
// which parameters apply, tempo-synced times, note names, meters) and the
// plug-in state saving loop, without a page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fmt, parseParam, valueAt, posOf, applies, syncOf, syncedMs, syncTitle, parseNote, meterText } from '../views/devices.js';
import { pluginSaver } from '../lib/pluginsave.js';

const P = (o) => ({ name: 'x', label: 'X', min: 0, max: 1, default: 0, unit: '', log: false, step: 0, ...o });
const hz = P({ min: 20, max: 20000, unit: 'Hz', log: true });
const ms = P({ min: 1, max: 2000, unit: 'ms', log: true });
const db = P({ min: -60, max: 0, unit: 'dB' });
const mix = P({});
const times = P({ min: 1, max: 16, unit: '×', step: 1 });
const mode = P({ min: 0, max: 2, step: 1, choices: ['Soft', 'Hard', 'Tape'] });
const cut = P({ min: 20, max: 2000, unit: 'Hz', log: true, offAtMin: true });
const bits = P({ min: 1, max: 16, unit: 'bits', step: 1 });

test('value texts', () => {
  const cases = [
    [mode, 1, 'Hard'], [mode, 7, 'Tape'],
    [cut, 20, 'Off'], [cut, 150, '150 Hz'],
    [hz, 999.4, '999 Hz'], [hz, 1000, '1.00 kHz'], [hz, 2345, '2.35 kHz'], [hz, 12000, '12.0 kHz'],
    [mix, 0.25, '25%'], [mix, 1, '100%'],
    [times, 3, '3 ×'],
    [ms, 500, '500 ms'], [ms, 37.25, '37.3 ms'], [ms, 3.456, '3.46 ms'],
    [db, -18, '-18.0 dB'], [db, -0.001, '0.00 dB'], [bits, 6, '6 bits'],
    [P({ min: 1, max: 20, unit: ':1' }), 4, '4.00 :1'],
  ];
  for (const [p, v, want] of cases) assert.equal(fmt(p, v), want, JSON.stringify([p.unit, v]));
});

test('typed values: numbers, kHz and percentages; anything else is not a number', () => {
  const cases = [
    [hz, '12khz', 12000], [hz, ' 1.5 kHz', 1500], [hz, '440', 440], [hz, '440 Hz', 440],
    [mix, '30%', 0.3], [mix, '0.3', 0.3], [ms, '50%', 50],
    [db, '-6', -6], [db, '-6 dB', -6],
  ];
  for (const [p, text, want] of cases) assert.ok(Math.abs(parseParam(p, text) - want) < 1e-12, text + ' → ' + parseParam(p, text));
  for (const text of ['', 'abc', 'khz', '%', 'Off', '—']) assert.ok(Number.isNaN(parseParam(hz, text)), text);
});

test('fader positions: logarithmic along the ratio, snapped to the step and to 0.001', () => {
  assert.equal(valueAt(hz, 0), 20);
  assert.equal(valueAt(hz, 1000), 20000);
  assert.equal(valueAt(hz, 500), 632.456);
  assert.equal(valueAt(db, 500), -30);
  assert.equal(valueAt(bits, 500), 9);
  assert.equal(valueAt(P({ min: 0, max: 1, step: 0.25 }), 600), 0.5);
  // Out of range positions stay at the ends.
  assert.equal(valueAt(db, -5), -60);
  assert.equal(valueAt(db, 1200), 0);
  for (const [p, v] of [[hz, 1000], [ms, 375], [db, -12], [mix, 0.35]]) {
    assert.ok(Math.abs(valueAt(p, posOf(p, v)) - v) <= 0.0005 * Math.max(1, v), p.unit + ' ' + v);
  }
  assert.equal(posOf(P({ min: 3, max: 3 }), 3), 0);
});

test('which parameters apply', () => {
  const cases = [
    ['', {}, true],
    ['sync', { sync: 1 }, true], ['sync', { sync: 0 }, false], ['sync', { sync: 1e-10 }, false], ['sync', { sync: -2 }, true],
    ['!sync', { sync: 0 }, true], ['!sync', { sync: 4 }, false],
    ['!link,rsync', { link: 0, rsync: 3 }, true], ['!link,rsync', { link: 1, rsync: 3 }, false], ['!link, rsync', { link: 0, rsync: 0 }, false],
  ];
  for (const [when, vals, want] of cases) assert.equal(applies(P({ when }), vals), want, when + ' ' + JSON.stringify(vals));
});

// The delay and tempo delay as the catalogue gives them.
const delay = {
  id: 'delay', params: [
    P({ name: 'time', label: 'Time', min: 1, max: 2000, default: 375, unit: 'ms', log: true, when: '!sync', sync: 'sync' }),
    P({ name: 'sync', label: 'Sync', min: 0, max: 7, step: 1, choices: ['Free (ms)', '1/16', '1/8', '1/8 dotted', '1/4', '1/4 dotted', '1/2', '1/1 (4 beats)'], beats: [0, 0.25, 0.5, 0.75, 1, 1.5, 2, 4] }),
  ],
};
const tdelay = {
  id: 'tdelay', params: [
    P({ name: 'rsync', label: 'Right', min: 0, max: 2, step: 1, choices: ['Free (ms)', '1/8', '1/4'], beats: [0, 0.5, 1], when: '!link' }),
    P({ name: 'rtime', label: 'Right time', min: 1, max: 8000, unit: 'ms', log: true, when: '!link,!rsync', sync: 'rsync', mult: 'rmult' }),
    P({ name: 'rmult', label: 'Right ×', min: 1, max: 16, step: 1, unit: '×', when: '!link,rsync' }),
    P({ name: 'link', label: 'Right = left', min: 0, max: 1, step: 1, choices: ['Off', 'On'] }),
  ],
};

test('a time synced to a note length is read from the tempo', () => {
  const [time] = delay.params;
  const s = syncOf(delay, time, { time: 375, sync: 4 });
  assert.ok(s);
  assert.equal(fmt(time, syncedMs(s, 120)), '500 ms');
  assert.equal(syncTitle(s, 120), 'Set by Sync: 1/4 at 120 BPM');
  assert.equal(fmt(time, syncedMs(s, 90)), '667 ms');
  assert.equal(syncTitle(s, 123.456), 'Set by Sync: 1/4 at 123.5 BPM');
  // Free: set by hand.
  assert.equal(syncOf(delay, time, { time: 375, sync: 0 }), null);

  const rtime = tdelay.params[1];
  const m = syncOf(tdelay, rtime, { rsync: 1, rmult: 3, link: 0 });
  assert.equal(syncedMs(m, 120), 750);
  assert.equal(syncTitle(m, 120), 'Set by Right: 1/8 × 3 at 120 BPM');
  // Its other condition (right ≠ left) fails: not synced, and it does not apply.
  assert.equal(syncOf(tdelay, rtime, { rsync: 1, rmult: 3, link: 1 }), null);
  assert.equal(applies(rtime, { rsync: 1, rmult: 3, link: 1 }), false);
});

test('note names typed', () => {
  const cases = [['C4', 60], ['c4', 60], ['C#4', 61], ['Db4', 61], ['Bb3', 58], ['B3', 59], ['bb3', 58], ['C-1', 0], ['G9', 127], ['64', 64], [' A4 ', 69], ['E♭2', 39]];
  for (const [text, want] of cases) assert.equal(parseNote(text), want, text);
  for (const text of ['', 'H4', 'C', 'C#', 'four', '4x']) assert.ok(Number.isNaN(parseNote(text)), text);
});

test('meter lines', () => {
  const cases = [
    ['pitchcorrect', [60.3, 62, 0.12], '♪ C4 +30 ct → D4 (shift +12 ct)'],
    ['pitchcorrect', [59.8, 60, 0.2], '♪ C4 -20 ct → C4 (shift +20 ct)'],
    ['pitchcorrect', [57, 57, 0], '♪ A3 +0 ct → A3 (shift +0 ct)'],
    ['pitchcorrect', [0, 0, 0], '♪ (no pitch)'],
    ['compressor', [-3.24], 'GR -3.2 dB'],
    ['compressor', [2], 'GR 0.0 dB'],
    ['limiter', [-30], 'GR -30.0 dB'],
  ];
  for (const [kind, v, want] of cases) assert.equal(meterText(kind, v).text, want, JSON.stringify(v));
  assert.equal(meterText('compressor', [-6]).bar, 25);
  assert.equal(meterText('compressor', [-30]).bar, 100);
});

test('plug-in states: ten changes during one save give one more save, with the last state', async () => {
  const sent = [];
  let release;
  const first = new Promise((r) => {
    release = r;
  });
  const save = pluginSaver(async (body) => {
    sent.push(body);
    if (sent.length === 1) await first;
  });
  save('d1', 's0');
  for (let i = 1; i <= 10; i++) save('d1', 's' + i);
  save('inst:t1', 'i1');
  assert.equal(sent.length, 1, 'one save in flight');
  release();
  await save.idle();
  assert.deepEqual(sent, [{ deviceId: 'd1', state: 's0' }, { deviceId: 'd1', state: 's10' }, { trackId: 't1', state: 'i1' }]);
  // Idle again: the next change starts a new loop.
  save('d2', 'x');
  await save.idle();
  assert.deepEqual(sent.at(-1), { deviceId: 'd2', state: 'x' });
});

test('plug-in states: a refused save does not stop the loop', async () => {
  const sent = [];
  const save = pluginSaver(async (body) => {
    sent.push(body.deviceId);
    if (body.deviceId === 'a') throw new Error('refused');
  });
  save('a', 1);
  save('b', 2);
  await save.idle();
  assert.deepEqual(sent, ['a', 'b']);
});
