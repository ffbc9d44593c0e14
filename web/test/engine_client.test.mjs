import { test } from 'node:test';
import assert from 'node:assert/strict';
import { songInfo, audible, chainMsg } from '../audio/engine.js';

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
