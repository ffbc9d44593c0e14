// MIDI transport buttons without a browser: which messages are buttons,
// learning and what it takes over, the keys shown per action, storage
// that fails, the table's key names, and the transport's actions on a
// real store.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { buttonOf, Buttons, BUILT_IN, BUTTONS_KEY, transport } from '../midi/buttons.js';
import { describe } from '../views/midibuttons.js';
import { Store } from '../lib/store.js';

function memoryStorage(init = {}) {
  const data = new Map(Object.entries(init));
  return {
    data,
    getItem: (k) => (data.has(k) ? data.get(k) : null),
    setItem: (k, v) => data.set(k, String(v)),
  };
}

const failing = {
  getItem: () => {
    throw new Error('SecurityError');
  },
  setItem: () => {
    throw new Error('QuotaExceededError');
  },
};

const MMC = (cmd, dev = 0x7f) => [0xf0, 0x7f, dev, 0x06, cmd, 0xf7];

test('buttonOf: which messages are buttons, and which are presses', () => {
  const rows = [
    // MMC as a native engine reports it, and whole as Web MIDI delivers it.
    [[0xf0, 0x06, 0x02], { key: 'mmc:2', press: true }],
    [MMC(0x02), { key: 'mmc:2', press: true }],
    [MMC(0x01, 0x10), { key: 'mmc:1', press: true }],
    [MMC(0x44), { key: 'mmc:68', press: true }],
    // Other SysEx: identity request, master volume, a maker's own, cut short.
    [[0xf0, 0x7e, 0x7f, 0x06, 0x01, 0xf7], null],
    [[0xf0, 0x7f, 0x7f, 0x04, 0x01, 0x00, 0x7f, 0xf7], null],
    [[0xf0, 0x43, 0x10, 0x4c, 0x00, 0x00, 0x7e, 0x00, 0xf7], null],
    [[0xf0, 0x06], null],
    [[0xf0, 0x7f, 0x7f, 0x06, 0xf7], null],
    // Real time: Start, Continue, Stop; clock and active sensing are not.
    [[0xfa], { key: 'rt:250', press: true }],
    [[0xfb], { key: 'rt:251', press: true }],
    [[0xfc], { key: 'rt:252', press: true }],
    [[0xf8], null],
    [[0xfe], null],
    // Controllers: a press while the value is above 0.
    [[0xb0, 20, 127], { key: 'cc:0:20', press: true }],
    [[0xb3, 20, 0], { key: 'cc:3:20', press: false }],
    [[0xb0, 0, 1], { key: 'cc:0:0', press: true }],
    [[0xb0, 119, 1], { key: 'cc:0:119', press: true }],
    // The sustain pedal and the channel-mode messages never.
    [[0xb0, 64, 127], null],
    [[0xb5, 64, 0], null],
    [[0xb0, 120, 0], null],
    [[0xb0, 123, 0], null],
    [[0xbf, 127, 0], null],
    // Notes: a press only for a note-on with a velocity.
    [[0x90, 60, 100], { key: 'note:0:60', press: true }],
    [[0x9f, 60, 0], { key: 'note:15:60', press: false }],
    [[0x8a, 61, 64], { key: 'note:10:61', press: false }],
    // Anything else.
    [[0xe0, 0, 64], null],
    [[0xc0, 5], null],
    [[0xa0, 60, 10], null],
    [[0xd0, 10], null],
    [[0x90, 60], null],
    [[], null],
  ];
  for (const [bytes, want] of rows) assert.deepEqual(buttonOf(Uint8Array.from(bytes)), want, bytes.map((b) => b.toString(16)).join(' '));
});

test('learning a built-in key for another action takes it over', () => {
  const ran = [];
  const learnt = [];
  const b = new Buttons((a) => ran.push(a), memoryStorage());
  b.onLearn = (action, key) => learnt.push([action, key]);
  assert.deepEqual(b.keysFor('stop'), ['mmc:1', 'rt:252']);
  assert.equal(b.handle(MMC(0x01)), true);
  assert.deepEqual(ran, ['stop'], 'MMC Stop works with no setup');

  b.learn('record');
  assert.equal(b.handle(MMC(0x01)), true);
  assert.deepEqual(ran, ['stop'], 'the learning press runs nothing');
  assert.deepEqual(learnt, [['record', 'mmc:1']]);
  assert.equal(b.learning, '');
  assert.deepEqual(b.keysFor('stop'), ['rt:252'], 'the built-in key no longer shows for stop');
  assert.deepEqual(b.keysFor('record'), ['mmc:1', 'mmc:6', 'mmc:7']);
  b.handle(MMC(0x01));
  assert.deepEqual(ran, ['stop', 'record']);

  // Clearing gives the key back to its built-in action.
  b.clear('record');
  assert.deepEqual(b.keysFor('stop'), ['mmc:1', 'rt:252']);
  b.handle([0xf0, 0x06, 0x01]);
  assert.deepEqual(ran, ['stop', 'record', 'stop']);
});

test('a learnt key replaces the action\'s earlier key and whatever the key did', () => {
  const ran = [];
  const b = new Buttons((a) => ran.push(a), memoryStorage());
  b.learn('play');
  b.handle([0xb0, 20, 127]);
  b.learn('play');
  b.handle([0xb0, 21, 127]);
  assert.deepEqual(b.keysFor('play'), ['cc:0:21', 'mmc:2', 'mmc:3', 'mmc:9', 'rt:250', 'rt:251']);
  assert.equal(b.handle([0xb0, 20, 127]), false, 'the earlier key is free again');

  b.learn('loop');
  b.handle([0xb0, 21, 127]);
  assert.deepEqual(b.map, Object.assign(Object.create(null), { 'cc:0:21': 'loop' }));
  assert.deepEqual(b.keysFor('play'), ['mmc:2', 'mmc:3', 'mmc:9', 'rt:250', 'rt:251']);

  // Press and release of an assigned key are both consumed; only the
  // press acts. A channel of its own is another key.
  ran.length = 0;
  assert.equal(b.handle([0xb0, 21, 127]), true);
  assert.equal(b.handle([0xb0, 21, 0]), true);
  assert.equal(b.handle([0xb1, 21, 127]), false);
  assert.deepEqual(ran, ['loop']);
});

test('while learning, releases of unlearned notes still reach the recorder', () => {
  const ran = [];
  const b = new Buttons((a) => ran.push(a), memoryStorage());
  b.learn('metronome');
  assert.equal(b.handle([0x80, 60, 0]), false, 'a note held from before is released to the recorder');
  assert.equal(b.handle([0x90, 61, 0]), false, 'velocity 0 is a release too');
  assert.equal(b.handle([0xb0, 30, 0]), true, 'a controller release is consumed');
  assert.equal(b.handle([0xb0, 64, 127]), false, 'the pedal is never learnt');
  assert.equal(b.handle([0xe0, 0, 70]), false, 'the wheel is not a button');
  assert.equal(b.learning, 'metronome', 'none of those ended learning');

  assert.equal(b.handle([0x92, 62, 90]), true);
  assert.equal(b.learning, '');
  assert.equal(b.handle([0x82, 62, 0]), true, 'the learnt note\'s own release is consumed');
  assert.equal(b.handle([0x90, 62, 90]), false, 'on another channel it is a note');
  assert.deepEqual(ran, []);
  b.handle([0x92, 62, 90]);
  assert.deepEqual(ran, ['metronome']);
});

test('note buttons go to the engine, and come back when cleared', () => {
  let changes = 0;
  const b = new Buttons(() => {}, memoryStorage());
  b.onChange = () => changes++;
  b.learn('record');
  b.handle([0x92, 60, 100]);
  b.learn('stop');
  b.handle([0xb0, 20, 127]);
  b.learn('play');
  b.handle([0x90, 0, 1]);
  assert.equal(changes, 3);
  assert.deepEqual(b.noteButtons(), [[0x92, 60], [0x90, 0]], 'controllers are not notes');
  b.clear('record');
  assert.equal(changes, 4);
  assert.deepEqual(b.noteButtons(), [[0x90, 0]]);
  b.clear('play');
  assert.deepEqual(b.noteButtons(), []);
  assert.deepEqual(b.keysFor('stop'), ['cc:0:20', 'mmc:1', 'rt:252']);
});

test('learnt buttons are kept in this browser; storage that fails or holds junk never breaks them', () => {
  const storage = memoryStorage();
  const a = new Buttons(() => {}, storage);
  a.learn('forward');
  a.handle([0xb0, 102, 127]);
  assert.deepEqual(JSON.parse(storage.data.get(BUTTONS_KEY)), { 'cc:0:102': 'forward' });
  const again = new Buttons(() => {}, storage);
  assert.equal(again.map['cc:0:102'], 'forward');

  // Blocked storage: nothing read, writes skipped, learning still holds.
  const ran = [];
  let changed = 0;
  const blocked = new Buttons((x) => ran.push(x), failing);
  blocked.onChange = () => changed++;
  assert.deepEqual(Object.keys(blocked.map), []);
  blocked.learn('rewind');
  assert.equal(blocked.handle([0xb0, 103, 127]), true);
  assert.equal(changed, 1, 'the engine still hears of the change');
  blocked.handle([0xb0, 103, 127]);
  assert.deepEqual(ran, ['rewind']);

  // Without any storage at all.
  const none = new Buttons(() => {}, null);
  none.learn('loop');
  none.handle([0x90, 40, 10]);
  assert.deepEqual(none.noteButtons(), [[0x90, 40]]);

  for (const [raw, want] of [
    ['{not json', {}],
    ['["cc:0:1"]', {}],
    ['"play"', {}],
    [JSON.stringify({ 'cc:0:20': 'play', 'cc:0:21': 'explode', 'cc:16:1': 'play', 'bogus': 'stop', 'note:3:61': 'stop', 'mmc:1': 'record' }), { 'cc:0:20': 'play', 'note:3:61': 'stop', 'mmc:1': 'record' }],
    ['{"__proto__": "play", "rt:252": "play"}', { 'rt:252': 'play' }],
  ]) {
    const b = new Buttons(() => {}, memoryStorage({ [BUTTONS_KEY]: raw }));
    assert.deepEqual({ ...b.map }, want, raw);
    assert.equal(Object.getPrototypeOf(b.map), null);
  }
});

test('describe names every kind of key', () => {
  for (const [key, want] of [
    ['cc:0:20', 'controller 20 (ch 1)'],
    ['cc:15:119', 'controller 119 (ch 16)'],
    ['note:9:36', 'note 36 (ch 10)'],
    ['mmc:1', 'MMC Stop'],
    ['mmc:2', 'MMC Play'],
    ['mmc:3', 'MMC Deferred play'],
    ['mmc:4', 'MMC Fast forward'],
    ['mmc:5', 'MMC Rewind'],
    ['mmc:6', 'MMC Record'],
    ['mmc:7', 'MMC Record exit'],
    ['mmc:8', 'MMC Record pause'],
    ['mmc:9', 'MMC Pause'],
    ['mmc:68', 'MMC 68'],
    ['rt:250', 'MIDI Start'],
    ['rt:251', 'MIDI Continue'],
    ['rt:252', 'MIDI Stop'],
    ['rt:248', 'rt:248'],
    ['pad:3', 'pad:3'],
  ]) assert.equal(describe(key), want, key);
  // Every built-in key has a name of its own.
  for (const k of Object.keys(BUILT_IN)) assert.notEqual(describe(k), k);
});

// A store with a song of two known bars: 4/4, then 3/4 from bar 3 (tick
// 7680), which only the store's own bar extension knows.
function song() {
  globalThis.localStorage = memoryStorage();
  const s = new Store();
  s.setProject({
    project: { rev: 1, name: 'S', tempoMap: [{ tick: 0, bpm: 120 }], meterMap: [{ tick: 0, num: 4, den: 4 }, { tick: 7680, num: 3, den: 4 }], tracks: [] },
    timing: { ppq: 960, bars: [{ tick: 0, num: 4, den: 4 }, { tick: 3840, num: 4, den: 4 }], tempo: [{ tick: 0, sec: 0, bpm: 120 }] },
  });
  return s;
}

function rig(store, calls) {
  const note = (name) => async () => {
    calls.push(name);
  };
  return transport({
    store,
    engine: { metronome: (on) => calls.push('engine metronome ' + on) },
    play: note('play'), stop: note('stop'), home: note('home'), toggleLoop: note('loop'), toggleRecord: note('toggleRecord'),
    follow: (tick) => calls.push('follow ' + tick),
    fail: (m) => calls.push('fail ' + m),
    loading: () => store.loading,
  });
}

test('back and forward a bar', async () => {
  // [playhead, state, action] -> [playhead after, whether playback restarts]
  const rows = [
    [3840, 'stopped', 'rewind', 0, false],
    [5000, 'stopped', 'rewind', 3840, false],
    [0, 'stopped', 'rewind', 0, false],
    [100, 'stopped', 'rewind', 0, false],
    [5000, 'playing', 'rewind', 0, true],
    [3840, 'playing', 'rewind', 0, true],
    [100, 'playing', 'rewind', 0, true],
    [5000, 'recording', 'rewind', 0, false],
    [0, 'stopped', 'forward', 3840, false],
    [5000, 'stopped', 'forward', 7680, false],
    // Into the 3/4 bars the store works out itself.
    [7680, 'playing', 'forward', 10560, true],
    [12000, 'stopped', 'rewind', 10560, false],
    // Far past the bars known so far.
    [20000, 'stopped', 'forward', 22080, false],
    [20000, 'stopped', 'rewind', 19200, false],
    [5000, 'recording', 'forward', 7680, false],
  ];
  for (const [at, state, action, want, restarts] of rows) {
    const s = song();
    s.playheadTick = at;
    s.setTransport({ playing: state !== 'stopped', recording: state === 'recording' });
    s.setSelection({ trackIds: ['t'], startTick: 0, endTick: 3840 });
    const calls = [];
    await rig(s, calls)(action);
    const label = `${action} from ${at} ${state}`;
    assert.equal(s.playheadTick, want, label);
    assert.deepEqual(calls, restarts ? ['follow ' + want, 'play'] : ['follow ' + want], label);
    // A restart must not start at the selection instead.
    assert.equal(s.selection.endTick > s.selection.startTick, !restarts, label);
  }
});

test('play, stop, record, loop and metronome on the transport', async () => {
  const rows = [
    ['play', {}, ['play']],
    ['play', { playing: true }, []],
    ['play', { loading: true }, []],
    ['stop', { playing: true }, ['stop']],
    ['stop', { loading: true }, ['stop']],
    ['stop', { playing: true, recording: true }, ['toggleRecord']],
    ['stop', {}, ['home']],
    ['record', {}, ['toggleRecord']],
    ['record', { playing: true, recording: true }, ['toggleRecord']],
    ['loop', {}, ['loop']],
    ['metronome', {}, ['engine metronome true']],
    ['metronome', { metronome: true }, ['engine metronome false']],
    ['explode', {}, []],
  ];
  for (const [action, state, want] of rows) {
    const s = song();
    s.setTransport({ playing: !!state.playing, recording: !!state.recording, metronome: !!state.metronome });
    s.loading = !!state.loading;
    const calls = [];
    await rig(s, calls)(action);
    assert.deepEqual(calls, want, action + ' ' + JSON.stringify(state));
    if (action === 'metronome') assert.equal(s.transport.metronome, !state.metronome);
  }

  // A start that fails says why, whether it throws or rejects.
  for (const play of [() => {
    throw new Error('no audio here');
  }, () => Promise.reject(new Error('no audio here'))]) {
    const failed = [];
    const run = transport({ store: song(), engine: {}, play, fail: (m) => failed.push(m) });
    await run('play');
    assert.deepEqual(failed, ['no audio here']);
  }
});
