import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  TAPER, MAX_GAIN, dbToPos, posToDb, gainToDb, roundGain, gainToPos, posToGain, dbText, gainDb, parseDb, panText, parsePan,
} from '../lib/dragnum.js';

const near = (a, b, msg) => assert.ok(Math.abs(a - b) < 1e-12, `${msg}: ${a} vs ${b}`);

test('the taper passes through every breakpoint both ways, and halfway between two is halfway in dB', () => {
  for (const [p, db] of TAPER) {
    near(dbToPos(db), p, `dbToPos(${db})`);
    if (p > 0) near(posToDb(p), db, `posToDb(${p})`);
  }
  for (let i = 1; i < TAPER.length; i++) {
    const [p0, d0] = TAPER[i - 1];
    const [p1, d1] = TAPER[i];
    near(posToDb((p0 + p1) / 2), (d0 + d1) / 2, `middle of segment ${i}`);
    near(dbToPos((d0 + d1) / 2), (p0 + p1) / 2, `middle of segment ${i} back`);
  }
  const ends = [
    [dbToPos(-100), 0], [dbToPos(-Infinity), 0], [dbToPos(NaN), 0], [dbToPos(7), 1], [dbToPos(Infinity), 1],
    [posToDb(0), -Infinity], [posToDb(-0.5), -Infinity], [posToDb(NaN), -Infinity], [posToDb(1.5), 6],
  ];
  for (const [got, want] of ends) assert.equal(got, want);
  // Round trips through positions along the whole travel.
  for (let p = 0.001; p <= 1; p += 0.013) near(dbToPos(posToDb(p)), p, `round trip at ${p}`);
});

test('roundGain stores exactly the shown tenth of a dB and caps at +6 dB', () => {
  const cases = [
    [1, 1], [0, 0], [-1, 0], [NaN, 0], [0.00001, 0], [10 ** (-99.9 / 20), 10 ** (-99.9 / 20)],
    [10 ** (-6.04 / 20), 10 ** (-6 / 20)], [10 ** (-6.06 / 20), 10 ** (-6.1 / 20)], [10 ** (3.33 / 20), 10 ** (3.3 / 20)],
    [2, MAX_GAIN], [100, MAX_GAIN], [MAX_GAIN, MAX_GAIN],
  ];
  for (const [g, want] of cases) near(roundGain(g), want, `roundGain(${g})`);
  assert.equal(roundGain(roundGain(0.37)), roundGain(0.37), 'rounding twice changes nothing');
  assert.equal(gainToDb(0), -Infinity);
  near(gainToDb(10), 20, 'gainToDb(10)');
  assert.equal(posToGain(0.75), 1, 'three quarters of the travel is exactly 0 dB');
  assert.equal(posToGain(0), 0);
  assert.equal(posToGain(1), MAX_GAIN);
  near(gainToPos(1), 0.75, 'gainToPos(1)');
});

test('dB texts: one decimal, a plus above zero, -∞ at the bottom', () => {
  const cases = [
    [1, false, '0.0'], [1, true, '0.0 dB'], [MAX_GAIN, true, '+6.0 dB'], [10 ** (-6 / 20), false, '-6.0'],
    [0, true, '-∞ dB'], [0.00001, false, '-∞'], [10 ** (-0.04 / 20), false, '0.0'], [10 ** (0.05 / 20), false, '+0.1'],
    [10 ** (-99.96 / 20), false, '-∞'], [10 ** (-99.9 / 20), false, '-99.9'],
  ];
  for (const [g, unit, want] of cases) assert.equal(dbText(g, unit), want, `dbText(${g}, ${unit})`);
  assert.equal(gainDb(1), '0.0 dB');
});

test('typed dB: infinities are silence, +9 is +6 dB, junk is no number', () => {
  const cases = [
    ['-inf', 0], ['inf', 0], ['∞', 0], ['-∞', 0], [' -INF dB', 0], ['+9', MAX_GAIN], ['6', MAX_GAIN],
    ['-6 dB', 10 ** (-6 / 20)], ['-6dB', 10 ** (-6 / 20)], ['-6', 10 ** (-6 / 20)], ['0', 1], ['-3.26', 10 ** (-3.3 / 20)],
    ['-120', 0], ['-6.5xyz', 10 ** (-6.5 / 20)],
  ];
  for (const [t, want] of cases) near(parseDb(t), want, `parseDb(${JSON.stringify(t)})`);
  for (const t of ['', 'loud', 'db', '--6', null]) assert.ok(Number.isNaN(parseDb(t)), `parseDb(${JSON.stringify(t)})`);
});

test('pan texts and typed pans', () => {
  assert.deepEqual([0, 30, -30, 100].map(panText), ['C', '30R', '30L', '100R']);
  const cases = [['c', 0], ['C', 0], ['30R', 30], ['30r', 30], ['30l', -30], ['30 L', -30], ['-20', -20], ['45', 45]];
  for (const [t, want] of cases) assert.equal(parsePan(t), want, t);
  assert.ok(Number.isNaN(parsePan('left')));
});
