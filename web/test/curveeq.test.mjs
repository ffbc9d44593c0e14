// The Curve EQ's curve as the page draws it, against the table the effect's
// own tests read (what is drawn is what is heard), and the node list.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { curveDb, nodesOf, hzText, xOfHz, hzOfX, yOfDb, dbOfY, LO_HZ, HI_HZ, NODES } from '../views/curveeq.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const table = JSON.parse(fs.readFileSync(path.resolve(here, '../../dsp/testdata/curve_gain.json'), 'utf8'));

test('the curve has the table\'s gains, as the effect has them', () => {
  assert.ok(table.cases.length > 0);
  for (const c of table.cases) {
    const nodes = nodesOf(c.params);
    c.hz.forEach((f, i) => {
      const got = curveDb(nodes, f);
      assert.ok(Math.abs(got - c.db[i]) <= table.tolerance_db, `${c.name} at ${f} Hz: ${got}, want ${c.db[i]}`);
    });
  }
});

test('nodesOf: anchors around the switched-on slots by frequency, unset values at their defaults', () => {
  const cases = [
    { params: {}, want: [[20, 0, true, -1], [20000, 0, true, 0]] },
    { params: { low: -3, high: 5, n4on: 1 }, want: [[20, -3, true, -1], [1000, 0, false, 4], [20000, 5, true, 0]] },
    {
      // Slot order breaks a tie; on must exceed a half, sharp is a shape below it.
      params: { n2on: 1, n2f: 500, n2g: 1, n2s: 0.25, n1on: 1, n1f: 500, n1g: 2, n3on: 0.5, n3f: 100, n5on: 1, n5f: 80, n5s: 0.5 },
      want: [[20, 0, true, -1], [80, 0, false, 5], [500, 2, false, 1], [500, 1, true, 2], [20000, 0, true, 0]],
    },
  ];
  for (const c of cases) {
    assert.deepEqual(nodesOf(c.params).map((n) => [n.f, n.g, n.sharp, n.slot]), c.want, JSON.stringify(c.params));
  }
  assert.equal(LO_HZ, 20);
  assert.equal(HI_HZ, 20000);
  assert.equal(NODES, 12);
});

test('round nodes turn flat, sharp ones run straight in log frequency', () => {
  const round = nodesOf({ n1on: 1, n1f: 200, n1g: 6, n2on: 1, n2f: 2000, n2g: -6 });
  const h = Math.log2(1 + 1e-6);
  for (const f of [200, 2000]) {
    for (const side of [1, -1]) {
      const d = (curveDb(round, f * 2 ** (side * h)) - curveDb(round, f)) / h;
      assert.ok(Math.abs(d) < 1e-3, 'slope at ' + f + ' on side ' + side + ': ' + d);
    }
  }
  const sharp = nodesOf({ n1on: 1, n1f: 200, n1g: 6, n1s: 0, n2on: 1, n2f: 2000, n2g: -6, n2s: 0 });
  // Halfway between 200 and 2000 in octaves: halfway in dB.
  assert.ok(Math.abs(curveDb(sharp, Math.sqrt(200 * 2000))) < 1e-9);
  assert.ok(Math.abs(curveDb(sharp, 200 * 10 ** 0.25) - 3) < 1e-9);
});

test('canvas mapping: the ends of the range at the edges, ±24 dB 8 pixels inside', () => {
  assert.ok(Math.abs(xOfHz(20)) < 1e-9);
  assert.ok(Math.abs(xOfHz(20000) - 380) < 1e-9);
  assert.ok(Math.abs(hzOfX(xOfHz(1234)) - 1234) < 1e-6);
  assert.equal(yOfDb(24), 8);
  assert.equal(yOfDb(-24), 140);
  assert.ok(Math.abs(dbOfY(yOfDb(-7.5)) + 7.5) < 1e-9);
});

test('readout frequencies', () => {
  const cases = [[20, '20 Hz'], [999.4, '999 Hz'], [1000, '1.00 kHz'], [1234, '1.23 kHz'], [9999, '10.00 kHz'], [10000, '10.0 kHz'], [20000, '20.0 kHz']];
  for (const [f, want] of cases) assert.equal(hzText(f), want, String(f));
});
