import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import * as N from '../audio/engine_numbers.mjs';

// engine/src/lib/numbers.h name → the page's value, by the naming rule
// kAttF32 → ATT.f32, kFamilyPiano → FAMILY.piano, kLaneOnOff → LANE.onOff,
// kPitchShiftKind → PITCH_SHIFT_KIND.
function jsValue(name) {
  for (const [prefix, group] of [['kAtt', 'ATT'], ['kFamily', 'FAMILY'], ['kLane', 'LANE']]) {
    if (name.startsWith(prefix)) {
      const rest = name.slice(prefix.length);
      return N[group][rest[0].toLowerCase() + rest.slice(1)];
    }
  }
  const upper = name.slice(1).replace(/([a-z])([A-Z])/g, '$1_$2').toUpperCase();
  return N[upper];
}

test('the page and the engine share the same numbers', async () => {
  const header = await fs.readFile(new URL('../../engine/src/lib/numbers.h', import.meta.url), 'utf8');
  const found = [...header.matchAll(/constexpr \w+ (k\w+)(\[\])? = \{?([\d, ]+)\}?;/g)];
  assert.ok(found.length >= 20, 'the header parses');
  let groupEntries = 0;
  for (const [, name, list, value] of found) {
    const want = list ? value.split(',').map(Number) : Number(value);
    assert.deepEqual(jsValue(name), want, name);
    if (/^k(Att|Family|Lane)/.test(name)) groupEntries++;
  }
  // Nothing in the page's groups that the engine lacks.
  assert.equal(Object.keys(N.ATT).length + Object.keys(N.FAMILY).length + Object.keys(N.LANE).length, groupEntries);
});
