// The song rows' own reasoning: scales and key segments, section names and
// free spans, the section hit test, the tempo row's scale and drag, and the
// texts the song edits show.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as S from '../lib/song.js';

const bits = (mask) => [...Array(12).keys()].filter((n) => mask & (1 << n));

test('every mode has its scale steps, and a scale is the tonic, the mask of those steps and its label', () => {
  const table = [
    ['C', 'major', 0, [0, 2, 4, 5, 7, 9, 11]],
    ['A', 'minor', 9, [0, 2, 3, 5, 7, 8, 10]],
    ['D', 'dorian', 2, [0, 2, 3, 5, 7, 9, 10]],
    ['E', 'phrygian', 4, [0, 1, 3, 5, 7, 8, 10]],
    ['F', 'lydian', 5, [0, 2, 4, 6, 7, 9, 11]],
    ['G', 'mixolydian', 7, [0, 2, 4, 5, 7, 9, 10]],
    ['B', 'locrian', 11, [0, 1, 3, 5, 6, 8, 10]],
  ];
  assert.deepEqual(Object.keys(S.KEY_STEPS), S.MODE_LIST);
  for (const [tonic, mode, pc, steps] of table) {
    assert.deepEqual(S.KEY_STEPS[mode], steps, mode);
    const sc = S.scaleOf({ tick: 0, tonic, mode });
    assert.equal(sc.tonic, pc);
    assert.deepEqual(bits(sc.mask), steps, mode + ': the mask counts from the tonic');
    assert.equal(sc.label, tonic + ' ' + mode);
  }
});

test('enharmonic spellings share a pitch class; the offered tonics all have one', () => {
  const pairs = [['B#', 'C', 0], ['Db', 'C#', 1], ['Eb', 'D#', 3], ['Fb', 'E', 4], ['E#', 'F', 5], ['Gb', 'F#', 6], ['Ab', 'G#', 8], ['Bb', 'A#', 10], ['Cb', 'B', 11]];
  for (const [a, b, pc] of pairs) {
    assert.equal(S.KEY_TONIC[a], pc, a);
    assert.equal(S.KEY_TONIC[b], pc, b);
  }
  for (const t of S.TONIC_LIST) assert.ok(Number.isInteger(S.KEY_TONIC[t]), t);
  assert.deepEqual(S.TONIC_LIST, ['C', 'C#', 'Db', 'D', 'Eb', 'E', 'F', 'F#', 'Gb', 'G', 'Ab', 'A', 'Bb', 'B']);
});

test('a missing key, an unknown mode or tonic, or a name off the prototype has no scale', () => {
  for (const ev of [null, undefined, { tonic: 'C', mode: 'blues' }, { tonic: 'H', mode: 'major' }, { tonic: 'C', mode: 'constructor' },
    { tonic: 'toString', mode: 'major' }, { tonic: 'C' }]) {
    assert.equal(S.scaleOf(ev), null, JSON.stringify(ev));
  }
});

test('key segments: the first from 0 whatever its tick, each to the next change, unknown modes left out', () => {
  const keys = [
    { tick: 15360, tonic: 'E', mode: 'minor' },
    { tick: 1920, tonic: 'G', mode: 'major' },
    { tick: 7680, tonic: 'D', mode: 'bebop' },
    { tick: 30720, tonic: 'A', mode: 'dorian' },
  ];
  const segs = S.keySegments(keys).map((s) => [s.start, s.end, s.label]);
  assert.deepEqual(segs, [[0, 15360, 'G major'], [15360, 30720, 'E minor'], [30720, Infinity, 'A dorian']]);
  assert.deepEqual(S.keySegments([]), []);
  assert.deepEqual(S.keySegments([{ tick: 0, tonic: 'C', mode: 'xx' }]), []);
});

test('the scale in force: the last change at or before the tick, else the first key; none without a key', () => {
  const keys = [{ tick: 3840, tonic: 'G', mode: 'major' }, { tick: 11520, tonic: 'E', mode: 'minor' }, { tick: 19200, tonic: 'F', mode: 'klingon' }];
  const table = [[0, 'G major'], [3839, 'G major'], [3840, 'G major'], [11519, 'G major'], [11520, 'E minor'], [19199, 'E minor'], [19200, null]];
  for (const [tick, want] of table) assert.equal(S.songScale(keys, tick)?.label ?? null, want, 'tick ' + tick);
  assert.equal(S.songScale([], 0), null);
  assert.equal(S.songScale(undefined, 0), null);
});

const sec = (name, startTick, endTick, id = name) => ({ id, name, startTick, endTick });

test('suggested section names follow the song, numbered when taken', () => {
  const table = [
    ['an empty song at its start', [], 0, 'Intro'],
    ['an empty song later on', [], 3840, 'Intro'],
    ['after Intro', [sec('Intro', 0, 3840)], 3840, 'Verse'],
    ['after a numbered verse', [sec('Intro', 0, 3840), sec('Verse 3', 3840, 7680)], 7680, 'Chorus'],
    ['after Pre-Chorus, in any case', [sec('pre-chorus', 0, 3840)], 3840, 'Chorus'],
    ['after Chorus with Verse taken', [sec('Verse', 0, 3840), sec('Chorus', 3840, 7680)], 7680, 'Verse 2'],
    ['after Chorus with Verse and VERSE 2 taken', [sec('Verse', 0, 3840), sec('VERSE 2', 3840, 7680), sec('Chorus', 7680, 11520)], 11520, 'Verse 3'],
    ['after Bridge', [sec('Bridge', 0, 3840), sec('Chorus', 7680, 11520)], 3840, 'Chorus 2'],
    ['the last in the project\'s order counts, not the nearest', [sec('Verse', 3840, 7680), sec('Intro', 0, 3840)], 11520, 'Verse 2'],
    ['no successor: the first list name not used', [sec('Intro', 3840, 7680), sec('Solo', 0, 3840)], 7680, 'Verse'],
    ['nothing before the start: the first list name not used', [sec('Intro', 3840, 7680)], 0, 'Verse'],
    ['every list name used', S.SECTION_NAMES.map((n, i) => sec(n, i * 3840 + 3840, i * 3840 + 7680)).concat([sec('Jam', 0, 3840)]), 3840, 'Section 8'],
  ];
  for (const [what, list, start, want] of table) assert.equal(S.suggestName(list, start), want, what);
  const full = [sec('Verse', 0, 100), sec('Chorus', 100, 200)];
  for (let n = 2; n <= 99; n++) full.push(sec('Verse ' + n, 1000 + n, 1001 + n));
  assert.equal(S.suggestName(full, 200), '', 'all numbers used: nothing to suggest');
});

test('the free span around a tick stops at the neighbouring sections, optionally ignoring one', () => {
  const list = [sec('A', 3840, 7680), sec('B', 15360, 19200), sec('C', 19200, 23040)];
  const table = [
    [0, '', 0, 3840],
    [7680, '', 7680, 15360],
    [10000, '', 7680, 15360],
    [19200, '', 19200, 19200],
    [30000, '', 23040, Infinity],
    [3840, 'A', 0, 15360],
  ];
  for (const [tick, ignore, a, b] of table) assert.deepEqual(S.freeSpan(list, tick, ignore), { start: a, end: b }, `tick ${tick} ignoring ${ignore}`);
});

test('the section hit test takes an edge within 5 pixels first, ends before starts, else the section under the tick', () => {
  const xOf = (t) => t / 10;
  const list = [sec('A', 0, 3840), sec('B', 3840, 7680)];
  const hit = (x) => {
    const h = S.sectionHit(list, x, x * 10, xOf);
    return h && [h.sec.id, h.edge];
  };
  assert.deepEqual(hit(384), ['A', 'end'], 'a shared edge is the earlier section\'s end');
  assert.deepEqual(hit(379), ['A', 'end']);
  assert.deepEqual(hit(378), ['A', '']);
  assert.deepEqual(hit(2), ['A', 'start']);
  assert.deepEqual(hit(500), ['B', '']);
  assert.deepEqual(hit(764), ['B', 'end']);
  assert.equal(hit(900), null);
});

test('the tempo row scale pads the BPM range, and a drag moves the BPM by the scale, ten times finer with Shift, within 20-999', () => {
  const flat = S.tempoScale([{ tick: 0, bpm: 120 }]);
  assert.deepEqual(flat, { bottom: 112, top: 128 });
  const wide = S.tempoScale([{ tick: 0, bpm: 100 }, { tick: 3840, bpm: 200 }]);
  assert.deepEqual(wide, { bottom: 85, top: 215 });
  assert.deepEqual(S.tempoScale([{ tick: 0, bpm: 100 }], 150), { bottom: 92, top: 158 }, 'the dragged tempo widens it');
  assert.equal(S.bpmY(128, flat, 78, 24), 81);
  assert.equal(S.bpmY(112, flat, 78, 24), 99);
  // 16 BPM over 18 pixels, doubled: 10 pixels up is about 17.8 BPM.
  assert.equal(S.dragBpm(120, -10, flat, 24, false), 137.8);
  assert.equal(S.dragBpm(120, -10, flat, 24, true), 121.8);
  assert.equal(S.dragBpm(120, 10, flat, 24, false), 102.2);
  assert.equal(S.dragBpm(30, 1000, flat, 24, false), 20);
  assert.equal(S.dragBpm(990, -1000, flat, 24, false), 999);
});

test('moving a dragged tempo or key change keeps the map sorted and replaces what sat at the new tick', () => {
  const tempo = [{ tick: 0, bpm: 120 }, { tick: 3840, bpm: 90, ramp: true }, { tick: 7680, bpm: 140 }];
  assert.deepEqual(S.movedTempo(tempo, 3840, 7680, 95, true), [{ tick: 0, bpm: 120 }, { tick: 7680, bpm: 95, ramp: true }]);
  assert.deepEqual(S.movedTempo(tempo, 3840, 11520, 90, false).map((t) => t.tick), [0, 7680, 11520]);
  const keys = [{ tick: 0, tonic: 'C', mode: 'major' }, { tick: 3840, tonic: 'A', mode: 'minor' }];
  assert.deepEqual(S.keySegments(S.movedKeys(keys, 3840, 7680)).map((s) => [s.start, s.label]), [[0, 'C major'], [7680, 'A minor']]);
  assert.equal(S.movedKeys(keys, 1, 7680), keys, 'no change at the old tick: nothing moves');
});

test('the song edits\' texts', () => {
  assert.equal(S.insertedText(4, 5, 'Ctrl+'), 'Inserted 4 bars at bar 5 (Ctrl+Z to undo)');
  assert.equal(S.insertedText(1, 1, '⌘'), 'Inserted 1 bar at bar 1 (⌘Z to undo)');
  assert.equal(S.deletedText(3, 3, 'Ctrl+'), 'Deleted bar 3 and everything in them (Ctrl+Z to undo)');
  assert.equal(S.deletedText(5, 8, 'Ctrl+'), 'Deleted bars 5-8 and everything in them (Ctrl+Z to undo)');
  assert.equal(S.duplicatedText('Verse', 'Ctrl+'), 'Duplicated “Verse” after itself: everything after it moved along (Ctrl+Z to undo)');
  assert.equal(S.meterText(3, 4, 9), 'Time signature 3/4 from bar 9');
  assert.equal(S.barsText(5, 8), 'bars 5-8');
  assert.equal(S.bpmLabel({ bpm: 120 }), '120.0');
  assert.equal(S.bpmLabel({ bpm: 96.25, ramp: true }), '96.3 ↗');
});
