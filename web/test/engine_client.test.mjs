import { test } from 'node:test';
import assert from 'node:assert/strict';
import { songInfo, audible, chainMsg, autoMsg, AudioEngine } from '../audio/engine.js';

// A fake fetch over a table of paths; every request is counted.
function fakeFetch(routes) {
  const seen = [];
  const f = async (url) => {
    const u = String(url);
    seen.push(u);
    const r = routes[u];
    if (r === undefined) return new Response('not found', { status: 404 });
    if (typeof r === 'function') return r();
    if (r instanceof Uint8Array) return new Response(r, { status: 200 });
    return new Response(JSON.stringify(r), { status: 200, headers: { 'content-type': 'application/json' } });
  };
  f.seen = seen;
  return f;
}

// An engine with a fake node that records what it is sent.
function engineWithNode() {
  const e = new AudioEngine();
  const posted = [];
  e.node = { port: { postMessage: (m) => posted.push(m) } };
  e.dspReady = true;
  return { e, posted };
}

test('song info: tonic and mode by name, unknown ones 0', () => {
  const cases = [
    [{ tempoMap: [{ bpm: 96 }], keys: [{ tonic: 'Bb', mode: 'dorian' }] }, { bpm: 96, tonic: 10, scale: 2 }],
    [{ tempoMap: [{ bpm: 120 }], keys: [{ tonic: 'H', mode: 'blues' }] }, { bpm: 120, tonic: 0, scale: 0 }],
    [{ tempoMap: [{ bpm: 80 }] }, { bpm: 80, tonic: 0, scale: 0 }],
  ];
  for (const [p, want] of cases) assert.deepEqual(songInfo(p), want);
});

test('solo silences the others of the same sort only', () => {
  const t = (id, mix, input) => ({ id, mix, input });
  const tracks = [t('a', { solo: true }), t('b', {}), t('bus1', {}, 'bus'), t('bus2', { solo: true }, 'bus'), t('m', { mute: true, solo: true })];
  assert.deepEqual(tracks.map((x) => audible(tracks, x)), [true, false, false, true, false]);
  const none = [t('a', {}), t('b', { mute: true })];
  assert.deepEqual(none.map((x) => audible(none, x)), [true, false]);
});

test('chains: known kinds by index with every parameter, plug-ins hosted, unknown kinds left out', () => {
  const schema = [
    { id: 'eq', index: 0, plugin: '', params: [{ name: 'lo', default: 0 }, { name: 'hi', default: 1 }] },
    { id: 'gain', index: 7, plugin: 'gainer', params: [{ name: 'g', default: 1 }] },
  ];
  const chain = [
    { id: 'd1', kind: 'eq', enabled: true, params: { hi: 0.5 } },
    { id: 'd2', kind: 'nope', enabled: true },
    { id: 'd3', kind: 'plugin', enabled: false },
    { id: 'd4', kind: 'gain', enabled: false, params: {} },
  ];
  assert.deepEqual(chainMsg(chain, schema), [
    { id: 'd1', kind: 0, mod: '', enabled: true, params: [[0, 0], [1, 0.5]] },
    { id: 'd3', kind: 0, mod: 'hosted', enabled: false, params: [] },
    { id: 'd4', kind: 7, mod: 'gainer', enabled: false, params: [[0, 1]] },
  ]);
});

test('automation lanes by target; unknown targets and devices dropped', () => {
  const schema = [{ id: 'eq', params: [{ name: 'gain' }, { name: 'mode', choices: ['a', 'b'] }] }];
  const chain = [{ id: 'd1', kind: 'eq' }];
  const lanes = ['volume', 'pan', 'send:s1', 'd1:on', 'd1:gain', 'd1:mode', 'd1:nope', 'zz:gain', 'other'].map((target) => ({ target, points: [0, 1, 2, 0.5] }));
  const got = autoMsg(lanes, chain, schema).map((l) => ({ ...l, pts: [...l.pts] }));
  const pts = [0, 1, 2, 0.5];
  assert.deepEqual(got, [
    { k: 0, pts },
    { k: 1, pts },
    { k: 4, dev: 's1', idx: 0, step: false, pts },
    { k: 3, dev: 'd1', idx: 0, step: true, pts, last: 0 },
    { k: 2, dev: 'd1', idx: 0, step: false, pts, last: 0 },
    { k: 2, dev: 'd1', idx: 1, step: true, pts, last: 0 },
  ]);
  assert.ok(autoMsg(lanes, chain, schema)[0].pts instanceof Float64Array);
});

test('tracks: layers play their preset, plug-in instruments are hosted, audio tracks have none', async () => {
  globalThis.fetch = fakeFetch({});
  const { e, posted } = engineWithNode();
  e.hasGM = true;
  e.syncTracks({
    tempoMap: [{ bpm: 100 }],
    tracks: [
      { id: 'k', role: 'keys', instrument: { program: 4 }, layers: [{ program: 0, patch: 'sf:L:0:1', off: true }], mix: { volume: 0.5, pan: 0 } },
      { id: 'd', role: 'drums', instrument: { program: 0 }, mix: { volume: 1, pan: 0 } },
      { id: 'p', instrument: { program: 0, plugin: { id: 'vst' } }, mix: { volume: 1, pan: 0 } },
      { id: 'a', input: 'audio', instrument: { program: 0 }, mix: { volume: 1, pan: 0 }, sends: [{ id: 's', to: 'bus', gainDb: -6 }, { id: 'o', to: 'bus', off: true }] },
    ],
  });
  const m = posted.find((x) => x.type === 'tracks');
  const layers = Object.fromEntries(m.tracks.map((t) => [t.id, t.layers.map((l) => l.sf ?? l.hosted)]));
  assert.deepEqual(layers, { k: ['gm:0:4', 'L:0:1'], d: ['gm:128:0'], p: ['inst:p'], a: [] });
  assert.deepEqual(m.song, { bpm: 100, tonic: 0, scale: 0 });
  const a = m.tracks.find((t) => t.id === 'a');
  assert.equal(a.sends.length, 1);
  assert.ok(Math.abs(a.sends[0].gain - 0.501) < 0.001);
  // Presets are fetched for the layers that sound (not the switched-off one).
  await new Promise((r) => setTimeout(r, 10));
  const asked = globalThis.fetch.seen.filter((u) => u.includes('/preset'));
  assert.deepEqual(asked.sort(), ['/api/instruments/gm/preset?bank=0&program=4', '/api/instruments/gm/preset?bank=128&program=0']);
});

test('a stereo SFZ file asked for both channels downloads once; each channel gets its own frames', async () => {
  const left = [1, 2, 3];
  const right = [-1, -2, -3];
  const data = [];
  for (let i = 0; i < 3; i++) data.push(left[i] & 255, (left[i] >> 8) & 255, right[i] & 255, (right[i] >> 8) & 255);
  const wav = new Uint8Array(44 + data.length);
  const dv = new DataView(wav.buffer);
  wav.set([...'RIFF'].map((c) => c.charCodeAt(0)), 0);
  wav.set([...'WAVEfmt '].map((c) => c.charCodeAt(0)), 8);
  dv.setUint32(16, 16, true);
  dv.setUint16(20, 1, true);
  dv.setUint16(22, 2, true);
  dv.setUint32(24, 44100, true);
  dv.setUint16(34, 16, true);
  wav.set([...'data'].map((c) => c.charCodeAt(0)), 36);
  dv.setUint32(40, data.length, true);
  wav.set(data, 44);
  globalThis.fetch = fakeFetch({
    '/api/instruments/piano/preset?bank=0&program=0': {
      name: 'Piano',
      zones: [{ sample: 4, keyLo: 0, keyHi: 127 }, { sample: 5, keyLo: 0, keyHi: 127 }],
      samples: { 4: { format: 'wav', rate: 44100 }, 5: { format: 'wav', channel: 1, rate: 44100 } },
    },
    '/api/instruments/piano/samples/4': wav,
  });
  const { e, posted } = engineWithNode();
  const p = await e.preset('piano:0:0');
  assert.deepEqual(p.zones.map((z) => z.id), ['piano#4', 'piano#5']);
  assert.deepEqual(posted.find((m) => m.type === 'sfPreset').zones.map((z) => z.id), ['piano#4', 'piano#5']);
  await e.need(p, [[60, 100]], true);
  const files = globalThis.fetch.seen.filter((u) => u.includes('/samples/'));
  assert.deepEqual(files, ['/api/instruments/piano/samples/4']);
  const sent = Object.fromEntries(posted.filter((m) => m.type === 'sfSample').map((m) => [m.id, [...m.data]]));
  assert.deepEqual(sent, { 'piano#4': left, 'piano#5': right });
  assert.equal(e.sampleBytes, 12);
});

test('a failed asset load is forgotten, so a later one tries again', async () => {
  let up = false;
  globalThis.fetch = fakeFetch({ '/api/assets/a1': () => (up ? new Response(new Uint8Array(8)) : new Response('gone', { status: 503 })) });
  const { e, posted } = engineWithNode();
  e.ready = Promise.resolve();
  const got = [];
  e.onAsset = (id, info) => got.push([id, info.peaks.length]);
  e.ctx = { decodeAudioData: async () => ({ numberOfChannels: 1, sampleRate: 48000, getChannelData: () => new Float32Array(600).fill(0.25) }) };
  await assert.rejects(e.loadAsset('a1'), /audio a1: HTTP 503/);
  up = true;
  const info = await e.loadAsset('a1');
  assert.equal(info.hop, 256);
  assert.deepEqual([...info.peaks], [0.25, 0.25, 0.25]);
  assert.deepEqual(got, [['a1', 3]]);
  assert.equal(posted.filter((m) => m.type === 'asset').length, 1);
  assert.strictEqual(e.loadAsset('a1'), e.loadAsset('a1'), 'a loaded asset is loaded once');
});

test('capture: chunks in order, the buffers go back; no chunks give an empty take', async () => {
  const { e, posted } = engineWithNode();
  e.startCapture();
  let take = await e.stopCapture();
  assert.deepEqual([take.data.length, take.songTime, take.dropped], [0, 0, 0]);
  e.startCapture();
  e.event({ type: 'cap', buf: new Float32Array([1, 2, 3, 4, 9, 9]), frames: 2, songTime: 1.5, dropped: 0 });
  e.event({ type: 'cap', buf: new Float32Array([5, 6]), frames: 1, songTime: 1.6, dropped: 3 });
  take = await e.stopCapture();
  assert.deepEqual([...take.data], [1, 2, 3, 4, 5, 6]);
  assert.deepEqual([take.songTime, take.dropped], [1.5, 3]);
  assert.equal(posted.filter((m) => m.type === 'recycle').length, 2);
});

test('events: bounce ones only to the bounce, a new play reports its start until playing', () => {
  const { e } = engineWithNode();
  const seen = [];
  e.onBounce = (ev) => seen.push('bounce:' + ev.type);
  e.onPosition = (ev) => seen.push('pos:' + ev.sec);
  e.event({ type: 'bounced' });
  e.event({ type: 'cap', bounce: true, frames: 0 });
  e.last = { sec: 40, ctxTime: 0, playing: true };
  e.play({ fromSec: 2, seekSec: 3 });
  assert.equal(e.songSecAt(0), 3);
  e.event({ type: 'pos', sec: 3.01, ctxTime: 1, playing: false });
  assert.equal(e.songSecAt(0), 3);
  e.event({ type: 'pos', sec: 3.02, ctxTime: 1, playing: true });
  assert.equal(e.starting, null);
  assert.deepEqual(seen, ['bounce:bounced', 'bounce:cap', 'pos:3.01', 'pos:3.02']);
});
