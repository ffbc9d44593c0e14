// Live input and takes without a page: what each MIDI message means, the
// wheel's scale, a MIDI take fitted to its start, an audio take cut and
// aligned for latency, and the recorder's bookkeeping of notes, pedal,
// wheel and the computer keyboard.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { decode, wheelValue, alignMidiTake, alignAudioTake, takeSpan, takeWAV, Recorder, QWERTY, inputsSentence } from '../midi/record.js';
import { encodeWAV } from '../lib/wav.js';

test('MIDI messages decode alike on every channel; only notes, the pedal and the wheel count', () => {
  const cases = [
    [[0x90, 60, 100], { kind: 'on', pitch: 60, vel: 100 }],
    [[0x9f, 61, 1], { kind: 'on', pitch: 61, vel: 1 }],
    [[0x95, 62, 0], { kind: 'off', pitch: 62 }],
    [[0x80, 63, 64], { kind: 'off', pitch: 63 }],
    [[0x8c, 127, 0], { kind: 'off', pitch: 127 }],
    [[0xb0, 64, 127], { kind: 'pedal', down: true }],
    [[0xb3, 64, 64], { kind: 'pedal', down: true }],
    [[0xb0, 64, 63], { kind: 'pedal', down: false }],
    [[0xb0, 1, 100], null],
    [[0xb0, 20, 127], null],
    [[0xc0, 5], null],
    [[0xd0, 80], null],
    [[0xf0, 0x7f, 0x7f, 0x06, 0x02, 0xf7], null],
    [[0xfa], null],
    [[], null],
    // The wheel: 14 bits, low byte first, centre 0x2000; the low byte's
    // top value carries into the high byte.
    [[0xe0, 0x00, 0x40], { kind: 'wheel', raw: 0 }],
    [[0xe7, 0x7f, 0x7f], { kind: 'wheel', raw: 8191 }],
    [[0xe0, 0x00, 0x00], { kind: 'wheel', raw: -8192 }],
    [[0xe0, 0x7f, 0x3f], { kind: 'wheel', raw: -1 }],
    [[0xe0, 0x00, 0x41], { kind: 'wheel', raw: 128 }],
    [[0xe0, 0x7f, 0x4f], { kind: 'wheel', raw: 0x7ff }],
    [[0xe0, 0x00, 0x50], { kind: 'wheel', raw: 0x800 }],
  ];
  for (const [data, want] of cases) assert.deepEqual(decode(Uint8Array.from(data)), want, JSON.stringify(data));
});

test('the wheel reaches -1 and 1 at its two ends and 0 at the centre', () => {
  for (const [raw, v] of [[-8192, -1], [8191, 1], [0, 0], [-4096, -0.5], [8191 / 2, 0.5]]) assert.equal(wheelValue(raw), v, String(raw));
});

test('a MIDI take is fitted to its start: count-in notes dropped or pulled onto it, pedal cut there', () => {
  const base = 10;
  const take = alignMidiTake({
    notes: [
      { t: 9.5, dur: 0.2, pitch: 50, vel: 90 },
      { t: 9.89, dur: 0.1, pitch: 51, vel: 90 },
      { t: 9.95, dur: 0.3, pitch: 52, vel: 80 },
      { t: 10.5, dur: 0.25, pitch: 53, vel: 70 },
    ],
    pedal: [
      { t: 8, dur: 1.5 },
      { t: 9, dur: 1 },
      { t: 9.5, dur: 1.5 },
      { t: 11, dur: 0.5 },
    ],
    wheel: [{ t: 9.9, v: 0.25 }, { t: 10.25, v: -1 }],
  }, base);
  assert.deepEqual(take.notes.map((n) => [+(n.t.toFixed(6)), n.dur, n.pitch, n.vel]), [[0, 0.3, 52, 80], [0.5, 0.25, 53, 70]]);
  assert.deepEqual(take.pedal.map((p) => [p.t, p.dur, p.pitch, p.vel]), [[0, 1, 0, 0], [1, 0.5, 0, 0]]);
  assert.deepEqual(take.wheel.map((w) => [+(w.t.toFixed(6)), w.v]), [[-0.1, 0.25], [0.25, -1]]);
});

// A capture whose frame j holds j + 1 on the left and -(j + 1) on the right,
// so every output sample names the frame it was copied from.
function capture(frames, songTime, rate = 48000) {
  const data = new Float32Array(frames * 2);
  for (let j = 0; j < frames; j++) {
    data[2 * j] = j + 1;
    data[2 * j + 1] = -(j + 1);
  }
  return { data, songTime, rate };
}

test('an audio take is cut from the take start for the input latency; what the capture lacks is silence', () => {
  const rate = 48000;
  const cases = [
    // [name, capture start, comp, channels, expected skip]
    ['capture begins at the take', 2, 0, 2, 0],
    ['capture begins early (count-in)', 1.5, 0, 2, 24000],
    ['late input: 10 ms compensation skips 480 more frames', 1.5, 0.01, 2, 24480],
    ['capture begins late: leading silence', 2.05, 0, 2, -2400],
    ['mono input keeps the left channel', 1.9, 0.0125, 1, 5400],
  ];
  for (const [name, songTime, comp, ch, skip] of cases) {
    const cap = capture(30000, songTime, rate);
    const got = alignAudioTake(cap, 2, 2.5, comp, ch);
    assert.equal(got.skip, skip, name);
    assert.equal(got.frames, 24000, name);
    assert.equal(got.channels, ch, name);
    assert.equal(got.samples.length, 24000 * ch, name);
    for (const i of [0, 1, 0x7f, 0x80, 0x7ff, 0x800, 2399, 2400, 5599, 5600, 23999]) {
      const j = i + skip;
      const inside = j >= 0 && j < 30000;
      assert.equal(got.samples[i * ch], inside ? j + 1 : 0, `${name}: left of frame ${i}`);
      if (ch === 2) assert.equal(got.samples[i * 2 + 1], inside ? -(j + 1) : 0, `${name}: right of frame ${i}`);
    }
    const last = Math.min(23999, 30000 - 1 - skip);
    assert.equal(got.peak, last + skip + 1, name + ': peak');
  }
});

test('an audio take past the end of its capture ends in silence, and an empty capture is silent', () => {
  const got = alignAudioTake(capture(1000, 0, 1000), 0, 3, 0, 2);
  assert.equal(got.frames, 3000);
  assert.equal(got.samples[999 * 2], 1000);
  assert.equal(got.samples[1000 * 2], 0);
  assert.equal(got.samples[2999 * 2 + 1], 0);
  const none = alignAudioTake({ data: new Float32Array(0), songTime: 0, rate: 48000 }, 0, 1, 0, 2);
  assert.equal(none.peak, 0);
  assert.equal(none.frames, 48000);
});

test('the take\'s WAV written from unjoined chunks is the joined take\'s encodeWAV, byte for byte', async () => {
  // Chunks of uneven sizes (one empty) over more than one piece of the
  // writer, samples that say which capture frame and channel they are, a
  // NaN and an infinity in the middle.
  const rate = 48000;
  const sizes = [1, 8191, 0, 8192, 30000, 3, 40000, 12345];
  const chunks = [];
  let frame = 0;
  for (const n of sizes) {
    const d = new Float32Array(n * 2);
    for (let k = 0; k < n; k++, frame++) {
      d[2 * k] = (frame + 1) / 2 ** 17;
      d[2 * k + 1] = -(frame + 1) / 2 ** 16;
    }
    chunks.push(d);
  }
  chunks[4][2 * 100] = NaN;
  chunks[4][2 * 101 + 1] = Infinity;
  const data = new Float32Array(frame * 2);
  let at = 0;
  for (const c of chunks) {
    data.set(c, at);
    at += c.length;
  }
  const cases = [
    // [name, capture start, stop, channels]
    ['the capture begins at the take', 2, 4, 2],
    ['the capture begins early: the take starts inside a chunk', 1.9, 3.5, 2],
    ['the capture begins late: leading silence', 2.1, 4.2, 2],
    ['the take outlasts the capture', 1.5, 6, 2],
    ['mono keeps the left channel', 1.7, 3.9, 1],
  ];
  for (const [name, songTime, stop, inputChannels] of cases) {
    const cap = { data, songTime, rate };
    const want = alignAudioTake(cap, 2, stop, 0.004, inputChannels);
    const span = takeSpan(cap, 2, stop, 0.004, inputChannels);
    const got = takeWAV(chunks.map((c) => c.slice()), span, rate);
    const bytes = new Uint8Array(await got.blob.arrayBuffer());
    assert.deepEqual(Buffer.from(bytes), Buffer.from(encodeWAV(want.samples, rate, want.channels)), name);
    assert.equal(got.blob.type, 'audio/wav', name);
    assert.equal(got.frames, want.frames, name);
    // The peak of what was written: the infinity is silence there.
    const finite = want.samples.filter((v) => Number.isFinite(v)).reduce((m, v) => Math.max(m, Math.abs(v)), 0);
    assert.equal(got.peak, finite, name);
  }
});

test('the status sentence counts inputs and names them when names are known', () => {
  assert.equal(inputsSentence(0, []), 'no MIDI inputs; computer keyboard A-K works');
  assert.equal(inputsSentence(1), '1 MIDI input');
  assert.equal(inputsSentence(2, ['Keys', 'Pads']), '2 MIDI inputs: Keys, Pads');
});

// An engine whose heard song time is the page clock in seconds.
function fakeEngine() {
  const sent = [];
  return {
    sent,
    ctx: { state: 'running', resume: async () => {} },
    native: false,
    songSecAt: (ms) => ms / 1000,
    liveOn: (trackId, pitch, vel) => sent.push(['on', trackId, pitch, vel]),
    liveOff: (pitch) => sent.push(['off', pitch]),
    livePedal: (down) => sent.push(['pedal', down]),
    liveBend: (v) => sent.push(['bend', v]),
  };
}

function recorder({ armed = { trackId: 'keys' } } = {}) {
  const engine = fakeEngine();
  const state = { armed };
  const r = new Recorder(engine, () => state.armed);
  return { r, engine, state };
}

const msg = (data, ms) => ({ data: Uint8Array.from(data), timeStamp: ms });

test('notes take the times of their messages; short ones last 20 ms, held ones end at the stop', () => {
  const { r, engine } = recorder();
  r.start();
  r.midi(msg([0x90, 60, 100], 1000));
  r.midi(msg([0x80, 60, 0], 1005));
  r.midi(msg([0x93, 64, 90], 1100));
  r.midi(msg([0x93, 64, 0], 1600));
  r.midi(msg([0x9a, 67, 70], 2000));
  // Stamps, not arrival, decide: this one comes late but happened earlier.
  r.midi(msg([0x90, 62, 50], 1900));
  const realNow = performance.now;
  performance.now = () => 2500;
  let take;
  try {
    take = r.stop();
  } finally {
    performance.now = realNow;
  }
  assert.deepEqual(take.map((n) => [n.t, +n.dur.toFixed(6), n.pitch, n.vel]), [
    [1, 0.02, 60, 100], [1.1, 0.5, 64, 90], [2, 0.5, 67, 70], [1.9, 0.6, 62, 50],
  ]);
  assert.deepEqual(engine.sent.filter((s) => s[0] === 'on').map((s) => s[2]), [60, 64, 67, 62]);
  assert.ok(engine.sent.every((s) => s[0] !== 'on' || s[1] === 'keys'));
});

test('a held pitch struck again ends the earlier note there and starts a new one', () => {
  const { r } = recorder();
  r.start();
  r.noteOn(60, 100, 1000);
  r.noteOn(60, 80, 1200);
  r.noteOff(60, 1500);
  const take = r.stop();
  assert.deepEqual(take.map((n) => [n.t, +n.dur.toFixed(6), n.vel]), [[1, 0.2, 100], [1.2, 0.3, 80]]);
});

test('the pedal and the wheel are kept as played; a pedal held at the start opens a span there', () => {
  const { r, engine } = recorder();
  r.pedal(true, 500);
  r.wheel(4096, 600);
  const realNow = performance.now;
  try {
    performance.now = () => 1000;
    r.start();
    r.midi(msg([0xb0, 64, 10], 1200));
    r.midi(msg([0xb0, 64, 0], 1250));
    r.midi(msg([0xb1, 64, 100], 1300));
    r.midi(msg([0xb1, 64, 100], 1310));
    r.midi(msg([0xb0, 64, 0], 1302));
    r.midi(msg([0xe0, 0x00, 0x70], 1400));
    r.midi(msg([0xe0, 0x00, 0x70], 1450));
    r.midi(msg([0xe0, 0x00, 0x40], 1500));
    performance.now = () => 2000;
    r.stop();
  } finally {
    performance.now = realNow;
  }
  assert.deepEqual(r.pedalTake.map((p) => [p.t, +p.dur.toFixed(6)]), [[1, 0.2], [1.3, 0.01]]);
  assert.deepEqual(r.wheelTake.map((w) => [w.t, w.v]), [[1, 4096 / 8191], [1.4, 6144 / 8191], [1.5, 0]]);
  assert.deepEqual(engine.sent.filter((s) => s[0] === 'pedal').map((s) => s[1]), [true, false, true, false]);
  assert.deepEqual(engine.sent.filter((s) => s[0] === 'bend').map((s) => s[1]), [4096 / 8191, 6144 / 8191, 0]);
});

test('with no MIDI track armed notes neither sound nor record, but releases still silence', () => {
  const { r, engine, state } = recorder({ armed: null });
  r.start();
  r.midi(msg([0x90, 60, 100], 1000));
  r.midi(msg([0x80, 60, 0], 1100));
  assert.deepEqual(r.stop(), []);
  assert.deepEqual(engine.sent, [['off', 60]]);
  state.armed = { trackId: 'b' };
  engine.ctx = null;
  r.midi(msg([0x90, 60, 100], 1000));
  assert.deepEqual(engine.sent, [['off', 60]], 'no audio context yet: nothing is sent');
});

test('a message the transport buttons claim goes no further; the native engine\'s own notes are not sent again', () => {
  const { r, engine } = recorder();
  const claimed = [];
  r.buttons = { handle: (data) => (data[0] === 0xb0 && data[1] === 20 ? (claimed.push([...data]), true) : false) };
  r.start();
  r.midi(msg([0xb0, 20, 127], 1000));
  r.midi(msg([0x90, 61, 90], 1100), true);
  assert.deepEqual(claimed, [[0xb0, 20, 127]]);
  assert.deepEqual(engine.sent, []);
  assert.deepEqual(r.take.map((n) => n.pitch), [61]);
});

// Key events as a window would deliver them.
function key(type, k, o = {}) {
  const e = new Event(type, { cancelable: true });
  const { timeStamp = 1000, ...rest } = o;
  Object.assign(e, { key: k, repeat: false, metaKey: false, ctrlKey: false, altKey: false }, rest);
  Object.defineProperty(e, 'timeStamp', { value: timeStamp });
  return e;
}

test('the computer keyboard plays from C of its octave, z and x move the octave within 1..7, and note keys are taken from other handlers', () => {
  const { r, engine, state } = recorder();
  const target = new EventTarget();
  r.listen(target);
  const reached = [];
  target.addEventListener('keydown', (e) => reached.push(e.key));
  for (const k of ['a', 'k', 'w']) {
    const e = key('keydown', k);
    target.dispatchEvent(e);
    assert.ok(e.defaultPrevented, k);
    target.dispatchEvent(key('keyup', k));
  }
  assert.deepEqual(engine.sent.filter((s) => s[0] === 'on').map((s) => [s[2], s[3]]), [[60, 96], [72, 96], [61, 96]]);
  assert.deepEqual(reached, [], 'the shortcuts never saw the note keys');
  for (let i = 0; i < 6; i++) target.dispatchEvent(key('keydown', 'z'));
  assert.equal(r.octave, 1);
  target.dispatchEvent(key('keydown', 'a'));
  target.dispatchEvent(key('keydown', 'a', { repeat: true }));
  for (let i = 0; i < 9; i++) target.dispatchEvent(key('keydown', 'X'));
  target.dispatchEvent(key('keyup', 'a'));
  assert.equal(r.octave, 7);
  // The release ends the note its press started, an octave change later.
  assert.deepEqual(engine.sent.slice(-2), [['on', 'keys', 24, 96], ['off', 24]]);
  assert.equal(reached.filter((k) => k.toLowerCase() === 'z' || k.toLowerCase() === 'x').length, 15, 'z and x reach the shortcuts');
  // Modifier keys and a disarmed track leave the keys to the page.
  const before = engine.sent.length;
  target.dispatchEvent(key('keydown', 's', { ctrlKey: true }));
  state.armed = null;
  const free = key('keydown', 'd');
  target.dispatchEvent(free);
  assert.equal(engine.sent.length, before);
  assert.ok(!free.defaultPrevented);
  assert.deepEqual(reached.slice(-2), ['s', 'd']);
  assert.deepEqual(Object.keys(QWERTY), ['a', 'w', 's', 'e', 'd', 'f', 't', 'g', 'y', 'h', 'u', 'j', 'k']);
});

test('MIDI sources: the native engine\'s inputs with its wall-clock stamps, Web MIDI with SysEx or without, none, refused', async () => {
  const nav = Object.getOwnPropertyDescriptor(globalThis, 'navigator');
  const setNav = (v) => Object.defineProperty(globalThis, 'navigator', { value: v, configurable: true, writable: true });
  try {
    // Native: names as they come, a later change of inputs, and each
    // message's engine wall-clock time placed on the page's clock.
    const { r, engine } = recorder();
    Object.assign(engine, { native: true, nativeURL: 'ws://x', ensureContext: async () => {}, midiNames: ['<b>Keys</b>'] });
    const shown = [];
    r.onStatus = (s) => shown.push(s);
    await r.initMIDI();
    engine.onMidiDevices(['A', 'B']);
    r.start();
    const wall = (Date.now() - 250) / 1000;
    engine.onMidi({ data: [0x90, 60, 100], wall, played: true });
    engine.onMidi({ data: [0x90, 62, 100], wall, played: false });
    assert.deepEqual(shown, ['1 MIDI input: <b>Keys</b>', '2 MIDI inputs: A, B']);
    const heardAgo = performance.now() / 1000 - r.take[0].t;
    assert.ok(heardAgo > 0.2 && heardAgo < 1, 'stamped 250 ms ago: ' + heardAgo);
    assert.deepEqual(engine.sent.map((s) => s.slice(0, 3)), [['on', 'keys', 62]], 'what the engine played itself is not sent back');

    const cases = [
      ['no Web MIDI', {}, 'Web MIDI not supported here; use the computer keyboard (A-K)'],
      ['SysEx refused, plain access with two inputs', {
        requestMIDIAccess: async (o) => {
          if (o?.sysex) throw new Error('SecurityError');
          return { inputs: new Map([['1', {}], ['2', {}]]) };
        },
      }, '2 MIDI inputs'],
      ['no inputs', { requestMIDIAccess: async () => ({ inputs: new Map() }) }, 'no MIDI inputs; computer keyboard A-K works'],
      ['refused', { requestMIDIAccess: async () => { throw new Error('NotAllowedError'); } }, 'MIDI permission denied; use the computer keyboard (A-K)'],
    ];
    for (const [name, n, want] of cases) {
      setNav(n);
      const { r: w } = recorder();
      await w.initMIDI();
      assert.equal(w.midiStatus, want, name);
    }
    // Inputs bound as they come and go.
    let access;
    setNav({ requestMIDIAccess: async () => (access = { inputs: new Map() }) });
    const { r: w } = recorder();
    await w.initMIDI();
    const input = { onmidimessage: null };
    access.inputs.set('k', input);
    access.onstatechange();
    assert.equal(w.midiStatus, '1 MIDI input');
    w.start();
    input.onmidimessage({ data: Uint8Array.from([0x90, 65, 90]), timeStamp: 1234 });
    assert.deepEqual(w.take.map((x) => [x.t, x.pitch]), [[1.234, 65]]);
  } finally {
    if (nav) Object.defineProperty(globalThis, 'navigator', nav);
  }
});
