import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Store, packNotes, LANE_H, GROUP_H } from '../lib/store.js';
import { lowerBound, noteName, shortId } from '../lib/util.js';

// A storage that fails like a blocked or full browser store.
function installStorage(blocked = false) {
  const data = new Map();
  globalThis.localStorage = {
    getItem: (k) => {
      if (blocked) throw new Error('SecurityError');
      return data.has(k) ? data.get(k) : null;
    },
    setItem: (k, v) => {
      if (blocked) throw new Error('QuotaExceededError');
      data.set(k, String(v));
    },
  };
  return data;
}

const timing = () => ({
  ppq: 960,
  bars: [{ tick: 0, num: 4, den: 4 }, { tick: 3840, num: 4, den: 4 }],
  tempo: [{ tick: 0, sec: 0, bpm: 120 }],
});

function project(over = {}) {
  return {
    rev: 3, name: 'Song', tempoMap: [{ tick: 0, bpm: 120 }], meterMap: [{ tick: 0, num: 4, den: 4 }],
    groups: [{ id: 'g1', name: 'Drums', color: '#112233' }],
    tracks: [
      { id: 'k', name: 'Kick', group: 'g1', clips: [{ id: 'c2', start: 1920, len: 960, origin: 'human', notes: [] }, { id: 'c1', start: 0, len: 960, origin: 'human', notes: [{ tick: 0, dur: 10, pitch: 40, vel: 100 }, { tick: 0, dur: 10, pitch: 36, vel: 90 }] }] },
      { id: 'p', name: 'Piano', clips: [] },
      { id: 's', name: 'Snare', group: 'g1', color: '#ff0000' },
    ],
    ...over,
  };
}

test('snapshots rebuild only changed tracks and recolour from groups', () => {
  installStorage();
  const s = new Store();
  const events = [];
  s.addEventListener('project', (e) => events.push(e.detail.changedTracks));
  s.setProject({ project: project(), timing: timing(), gm: ['Piano'] });
  assert.deepEqual(events[0], ['k', 'p', 's']);
  const kick = s.tracks[0];
  assert.deepEqual(kick.clips.map((c) => c.id), ['c1', 'c2'], 'clips sorted by start');
  assert.deepEqual([...kick.clips[0].notes], [0, 10, 36, 90, 0, 10, 40, 100], 'same tick: lowest pitch first');
  assert.equal(kick.color, '#112233');
  assert.equal(s.tracks[2].color, '#ff0000', "the track's own colour wins");

  s.setProject({ project: project(), timing: timing() });
  assert.deepEqual(events[1], [], 'an identical snapshot rebuilds nothing');
  assert.equal(s.tracks[0], kick, 'the same view model object survives');
  assert.deepEqual(s.gm, ['Piano'], 'a reply without gm keeps the names');

  s.setProject({ project: project({ groups: [{ id: 'g1', name: 'Drums', color: '#445566' }] }), timing: timing() });
  assert.deepEqual(events[2], []);
  assert.equal(s.tracks[0].color, '#445566');
});

test('a removed selected clip is deselected', () => {
  installStorage();
  const s = new Store();
  s.setProject({ project: project(), timing: timing() });
  s.ui.selectedClipId = 'c2';
  const p = project();
  p.tracks[0].clips = p.tracks[0].clips.filter((c) => c.id !== 'c2');
  s.setProject({ project: p, timing: timing() });
  assert.equal(s.ui.selectedClipId, '');
});

test('empty clips pack to nothing at middle C', () => {
  assert.deepEqual(packNotes([]), { notes: new Int32Array(0), minPitch: 60, maxPitch: 60 });
  assert.deepEqual(packNotes(undefined).minPitch, 60);
});

test('rows: runs of a group, folding and hit testing', () => {
  const data = installStorage();
  const s = new Store();
  s.setProject({ project: project(), timing: timing() });
  // Kick and Snare are one group split by Piano: two header rows.
  assert.deepEqual(s.rows.map((r) => r.kind), ['group', 'track', 'track', 'group', 'track']);
  assert.equal(s.layoutH, 2 * GROUP_H + 3 * LANE_H);
  assert.equal(s.rowAt(GROUP_H - 0.001).kind, 'group');
  assert.equal(s.rowAt(GROUP_H).kind, 'track', 'a row bottom edge belongs to the next row');
  assert.equal(s.rowAt(s.layoutH), null);

  s.toggleGroup('g1');
  assert.deepEqual(s.rows.map((r) => r.kind), ['group', 'track', 'group']);
  assert.equal(s.laneY[0], -1);
  assert.equal(s.laneY[1], GROUP_H);
  assert.deepEqual(JSON.parse(data.get('marbulon.collapsedGroups')), ['g1']);
  for (let i = 0; i < 600; i++) s.toggleGroup('x' + i, true);
  assert.equal(JSON.parse(data.get('marbulon.collapsedGroups')).length, 500);
});

test('blocked storage never breaks folding', () => {
  installStorage(true);
  const s = new Store();
  s.setProject({ project: project(), timing: timing() });
  s.toggleGroup('g1');
  assert.equal(s.laneY[0], -1, 'the fold holds for the page');
});

test('bars extend with a meter change beyond the sent bars', () => {
  installStorage();
  const s = new Store();
  s.setProject({ project: project({ meterMap: [{ tick: 0, num: 4, den: 4 }, { tick: 11520, num: 6, den: 8 }] }), timing: timing() });
  s.ensureBars(20000);
  const bars = s.timing.bars;
  assert.deepEqual(bars.slice(0, 5).map((b) => [b.tick, b.num, b.den]), [[0, 4, 4], [3840, 4, 4], [7680, 4, 4], [11520, 6, 8], [14400, 6, 8]]);
  assert.ok(bars[bars.length - 1].tick > 20000);
  assert.equal(s.barAt(11519), 2);
  assert.equal(s.barAt(11520), 3);
  assert.equal(s.position(0), '1.1');
  assert.equal(s.position(11520 + 480), '4.2', 'in 6/8 a beat is an eighth');
});

test('time map: ramps integrate exactly and invert', () => {
  installStorage();
  const s = new Store();
  const k = 0.001;
  // A ramp from 100 BPM reaching 109.6 at tick 9600, then steady 140.
  const sec2 = (60 / (960 * k)) * Math.log1p((k * 9600) / 100);
  s.setProject({
    project: project(),
    timing: { ppq: 960, bars: [{ tick: 0, num: 4, den: 4 }], tempo: [{ tick: 0, sec: 0, bpm: 100, k }, { tick: 9600, sec: sec2, bpm: 140 }] },
  });
  assert.equal(s.tickToSec(0), 0, 'the slope does not apply at its own tick');
  assert.equal(s.tickToSec(9600), sec2);
  assert.ok(Math.abs(s.tickToSec(9600 + 960) - (sec2 + 60 / 140)) < 1e-12);
  assert.ok(Math.abs(s.tickToSec(960) - 62.5 * Math.log1p(0.0096)) < 1e-12);
  for (const t of [1, 480, 4321, 9599, 9601, 20000]) assert.equal(s.secToTick(s.tickToSec(t)), t, `tick ${t}`);
  assert.equal(s.bpmAt(1000), 100 + k * 1000);
});

test('util', () => {
  assert.equal(lowerBound(new Int32Array([0, 9, 5, 9, 5, 9, 7, 9]), 5, 2), 1);
  assert.equal(lowerBound([1, 2, 3], 4), 3);
  const cases = [[60, 'C4'], [61, 'C#4'], [-1, 'B-2'], [0, 'C-1'], [70, 'Bb4']];
  for (const [p, n] of cases) assert.equal(noteName(p), n);
  assert.equal(shortId('01HZX3ABCDEFGHJKMNPQRSTVWX'), 'rstvwx');
  assert.equal(shortId('AbCd'), 'abcd');
});
