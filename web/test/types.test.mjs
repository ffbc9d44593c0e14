// types.js is generated from the server's record tables: it must match a
// fresh run, so a changed record shows up here until it is regenerated.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { generate } from '../tools/gen-types.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

test('types.js matches the server\'s records (regenerate: node tools/gen-types.mjs > types.js)', async () => {
  const committed = await fs.readFile(path.join(here, '../types.js'), 'utf8');
  const fresh = generate();
  assert.equal(committed, fresh);
  // The reading itself: a record with every kind of member.
  const track = /@typedef \{Object\} Track\n([\s\S]*?)\*\//.exec(fresh)[1];
  for (const line of ['{string} id', '{InstrumentRef} instrument', '{Array<Clip>} [clips]', '{number} [bendRange]']) assert.ok(track.includes(line), line);
  const sched = /@typedef \{Object\} Schedule\n([\s\S]*?)\*\//.exec(fresh)[1];
  assert.ok(sched.includes('{(Array<number>|null)} clicks'), sched);
  assert.ok(!fresh.includes('{*}'), 'every member type is known');
});
