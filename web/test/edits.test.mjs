// The track and clip operations' own reasoning, over a store holding a
// small song: names, edit targets, quantize, copy and paste, split.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Store } from '../lib/store.js';
import * as E from '../lib/edits.js';
import { targetLabel } from '../views/cliptools.js';

globalThis.localStorage ??= { getItem: () => null, setItem: () => {} };

const timing = { ppq: 960, bars: [{ tick: 0, num: 4, den: 4 }], tempo: [{ tick: 0, sec: 0, bpm: 120 }] };
const note = { tick: 0, dur: 100, pitch: 60, vel: 90 };

function song(ui = {}, selection = {}) {
  const s = new Store();
  s.setProject({
    project: {
      rev: 7, name: 'S', tempoMap: [{ tick: 0, bpm: 120 }], meterMap: [{ tick: 0, num: 4, den: 4 }], groups: [],
      tracks: [
        { id: 'a', name: 'Keys', clips: [{ id: 'a1', start: 0, len: 3840, origin: 'human', notes: [note] }, { id: 'a2', start: 7680, len: 3840, origin: 'generated', notes: [note] }] },
        { id: 'b', name: 'Vox', input: 'audio', clips: [{ id: 'b1', start: 3840, len: 7680, origin: 'human', audioRef: 'x' }] },
        { id: 'bus', name: 'Bus 1', input: 'bus', clips: [] },
        { id: 'c', name: 'Bass', clips: [{ id: 'c1', start: 0, len: 7680, origin: 'human', notes: [note] }, { id: 'p1', start: 7680, len: 3840, origin: 'generated', pending: true, notes: [note] }] },
      ],
    },
    timing: structuredClone(timing),
  });
  Object.assign(s.ui, ui);
  Object.assign(s.selection, selection);
  return s;
}

test('new track names continue the highest number of their own form', () => {
  const t = (...names) => names.map((name) => ({ name }));
  const cases = [
    [[], 'midi', 'MIDI 1'], [t('MIDI 1', 'MIDI 4'), 'midi', 'MIDI 5'], [t('MIDI 1', 'MIDI 4x', 'midi 9', 'MIDI  7'), 'midi', 'MIDI 2'],
    [t('Audio 2', 'MIDI 8'), 'audio', 'Audio 3'], [t('Bus 1', 'Bus 10'), 'bus', 'Bus 11'], [t('Keys', 'Bass'), 'audio', 'Audio 1'],
  ];
  for (const [tracks, kind, want] of cases) assert.equal(E.trackName(tracks, kind), want, JSON.stringify([tracks, kind]));
});

test('group numbers go past every "Group n" and past the last number used', () => {
  const g = (...names) => names.map((name) => ({ name }));
  const cases = [[[], 0, 1], [g('Group 7'), 0, 8], [g('Group 7', 'Drums', 'Group 2'), 0, 8], [g('Group 7'), 9, 10], [g('Group x', 'group 4'), 0, 1]];
  for (const [groups, last, want] of cases) assert.equal(E.nextGroupN(groups, last), want, JSON.stringify([groups, last]));
});

test('edit targets: picked clips, the open track, a range on tracks, else nothing', () => {
  const ids = (t) => t.clips.map((x) => x.clip.id);
  let t = E.editTargets(song({ selectedClipIds: ['a1', 'b1', 'gone'], selectedClipId: 'b1' }));
  assert.deepEqual([ids(t), t.start, t.end], [['a1', 'b1'], 0, 0]);
  t = E.editTargets(song({ selectedClipId: 'c1' }, { trackIds: ['a'], startTick: 0, endTick: 3840 }));
  assert.deepEqual(ids(t), ['c1'], 'one selected clip beats a range');
  t = E.editTargets(song({ trackView: 'c' }));
  assert.deepEqual(ids(t), ['c1'], 'the open track, pending clips left out');
  t = E.editTargets(song({}, { trackIds: ['a', 'c', 'b'], startTick: 3000, endTick: 8000 }));
  assert.deepEqual([ids(t), t.start, t.end], [['a1', 'a2', 'b1', 'c1'], 3000, 8000]);
  t = E.editTargets(song({}, { trackIds: ['a'], startTick: 3840, endTick: 7680 }));
  assert.deepEqual(ids(t), [], 'clips only touching the range are out');
  assert.deepEqual(ids(E.editTargets(song())), []);
});

test('quantize asks for MIDI clips only, at the grid, strength and revision given', () => {
  const s = song({}, { trackIds: ['a', 'b'], startTick: 0, endTick: 3840 * 3 });
  assert.deepEqual(E.quantizeBody(E.editTargets(s), 240, 0.5, s.rev), { clipIds: ['a1', 'a2'], grid: 240, strength: 0.5, startTick: 0, endTick: 11520, baseRev: 7 });
  const audio = song({ selectedClipIds: ['b1'], selectedClipId: 'b1' });
  assert.equal(E.quantizeBody(E.editTargets(audio), 240, 1, 7), null, 'audio clips only: nothing to quantize');
  assert.deepEqual(E.quantizeBody(E.editTargets(song({ selectedClipId: 'c1' })), 120, 1, 7).startTick, 0);
});

test('copy takes picked clips whole, else the range on tracks that are not buses', () => {
  assert.deepEqual(E.copySource(song({ selectedClipId: 'a1' })), { clipIds: ['a1'] });
  assert.deepEqual(E.copySource(song({}, { trackIds: ['bus', 'c', 'a'], startTick: 0, endTick: 3840 })), { trackIds: ['a', 'c'], start: 0, end: 3840 });
  assert.equal(E.copySource(song({}, { trackIds: ['bus'], startTick: 0, endTick: 3840 })), null, 'buses only: nothing');
  assert.equal(E.copySource(song({}, { trackIds: ['a'], startTick: 0, endTick: 0 })), null, 'no range: nothing');
  assert.equal(E.copiedText(false, 3, true), 'Copied 3 clips (the selection)');
  assert.equal(E.copiedText(true, 1, false), 'Cut 1 clip');
});

test('paste lands the first copied track on the target and keeps the others\' distance', () => {
  const s = song();
  const reply = { len: 3840, tracks: [{ trackId: 'c', clips: [{ id: 'q' }] }, { trackId: 'a', clips: [{ id: 'r' }] }] };
  const cb = E.clipboardOf(reply, s.tracks, 'tab1');
  assert.deepEqual(cb.tracks.map((t) => [t.trackId, t.rel]), [['a', 0], ['c', 3]]);
  const two = E.clipboardOf({ len: 960, tracks: [{ trackId: 'a', clips: [] }, { trackId: 'b', clips: [] }] }, s.tracks, 'tab1');
  const cases = [
    [null, 'a', 0, 'tab1', /^Nothing to paste: select clips or drag across some bars, then Ctrl\+C\.$/],
    [two, 'a', 0, 'other', /^Paste in the project you copied from \(its audio lives there\)\.$/],
    [two, 'c', 0, 'tab1', /^Not enough tracks below to paste 2 tracks' clips here\.$/],
    [cb, 'b', 0, 'tab1', /^Not enough tracks below to paste 2 tracks' clips here\.$/],
  ];
  for (const [clip, target, tick, key, re] of cases) assert.match(E.pastePlan(clip, s.tracks, target, tick, key, 'Ctrl+').error, re);
  assert.deepEqual(E.pastePlan(two, s.tracks, 'bus', 1920, 'tab1', '⌘'), { cmd: { at: 1920, len: 960, tracks: [{ trackId: 'bus', clips: [] }, { trackId: 'c', clips: [] }] } });
  assert.deepEqual(E.pastePlan(two, s.tracks, '', 0, 'tab1', '⌘').cmd.tracks.map((t) => t.trackId), ['a', 'b'], 'no target: where it came from');
});

test('split: at the playhead inside the clip, at a range drawn inside it, else the Part\'s texts', () => {
  let s = song({ selectedClipId: 'c1' });
  s.playheadTick = 1000;
  assert.deepEqual(E.splitPlan(s), { clipId: 'c1', tick: 1000 });
  s.playheadTick = 0;
  assert.match(E.splitPlan(s).error, /^Move the playhead \(click the ruler\) inside the clip to split it there\.$/);
  s = song({ selectedClipId: 'c1' }, { trackIds: ['c'], startTick: 960, endTick: 1920 });
  assert.deepEqual(E.splitPlan(s), { edges: [960, 1920], trackIds: ['c'] }, 'a range inside the clip cuts at its edges');
  s = song({ selectedClipId: 'c1' }, { trackIds: ['c'], startTick: 0, endTick: 7680 });
  s.playheadTick = 100;
  assert.deepEqual(E.splitPlan(s), { clipId: 'c1', tick: 100 }, 'a range exactly the clip is the playhead split');
  assert.match(E.splitPlan(song()).error, /^Select a clip, or drag across tracks and bars, to split\.$/);
  assert.deepEqual(E.splitPlan(song({}, { trackIds: ['c', 'a'], startTick: 100, endTick: 200 })).trackIds, ['a', 'c'], 'in track order');
  assert.equal(E.crossing(s.tracks[3], 7680), null, 'an edge on a clip boundary crosses nothing; the pending clip never counts');
  assert.equal(E.crossing(s.tracks[3], 100).id, 'c1');
});

test('labels and names', () => {
  assert.equal(targetLabel(song({ selectedClipId: 'c1' })), 'Bass · bars 1-2 · human');
  assert.equal(targetLabel(song({ selectedClipId: 'b1' })), 'Vox · bars 2-3 · audio');
  assert.equal(targetLabel(song({}, { trackIds: ['a', 'c'], startTick: 3840, endTick: 3840 * 4 })), '2 tracks · bars 2-4');
  assert.equal(targetLabel(song({}, { trackIds: ['a'], startTick: 0, endTick: 10 })), '1 track · bars 1-1');
  assert.equal(targetLabel(song()), 'Nothing selected: click a clip, or drag across tracks and bars');
  assert.deepEqual(['bass/line', 'pad__warm-soft', '/drums/'].map(E.genLabel), ['Bass line', 'Pad warm soft', 'Drums']);
  assert.deepEqual(['take.final.wav', 'noext', '.hidden', 'x'.repeat(50) + '.wav'].map(E.baseName), ['take.final', 'noext', '.hidden', 'x'.repeat(40)]);
  assert.deepEqual(['a.mid', 'B.MIDI', 'a.midi.wav', 'mid'].map(E.isMidiFile), [true, true, false, false]);
});
