// Which family a track plays, and the generators its lane offers first.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { partOf, generatorsFor } from '../lib/parts.js';

test('a track\'s family: buses, audio and drums first, then by General MIDI program', () => {
  const table = [
    [{ input: 'bus', role: 'drums', instrument: { drums: true } }, 'other'],
    [{ input: 'audio', instrument: { program: 33 } }, 'vocal'],
    [{ role: 'drums', instrument: { program: 40 } }, 'drums'],
    [{ role: 'keys', instrument: { drums: true, program: 0 } }, 'drums'],
    [{ role: 'keys' }, 'keys'],
    [{ instrument: { program: 23 } }, 'keys'],
    [{ instrument: { program: 24 } }, 'guitar'],
    [{ instrument: { program: 31 } }, 'guitar'],
    [{ instrument: { program: 32 } }, 'bass'],
    [{ instrument: { program: 39 } }, 'bass'],
    [{ instrument: { program: 40 } }, 'strings'],
    [{ instrument: { program: 55 } }, 'strings'],
    [{ instrument: { program: 56 } }, 'lead'],
    [{ instrument: { program: 87 } }, 'lead'],
    [{ instrument: { program: 88 } }, 'pad'],
    [{ instrument: { program: 95 } }, 'pad'],
    [{ instrument: { program: 96 } }, 'other'],
    [{ instrument: { program: 127 } }, 'other'],
  ];
  for (const [track, want] of table) assert.equal(partOf(track), want, JSON.stringify(track));
});

test('the family\'s generators come first, each part keeping the list\'s order', () => {
  const list = ['drums/pattern', 'bass/line', 'guitar/rhythm', 'pad/strings', 'bass/walk'].map((name) => ({ name }));
  const names = (fam) => generatorsFor(list, fam).map((g) => g.name);
  assert.deepEqual(names('bass'), ['bass/line', 'bass/walk', 'drums/pattern', 'guitar/rhythm', 'pad/strings']);
  assert.deepEqual(names('pad'), ['pad/strings', 'drums/pattern', 'bass/line', 'guitar/rhythm', 'bass/walk']);
  assert.deepEqual(names('keys'), list.map((g) => g.name), 'no generator of its own: the list as it is');
  assert.deepEqual(generatorsFor(undefined, 'bass'), []);
});
