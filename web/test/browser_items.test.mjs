// The Browser's list without a page: what it holds in which order and under
// which keys, and what a query, a category and the favourites show.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { buildItems, listing, FAMILIES } from '../views/browser.js';
import { RIGS } from '../lib/rigs.js';

const gm = Array.from({ length: 128 }, (_, i) => (i === 0 ? 'Acoustic Grand Piano' : i === 2 ? 'Electric Grand Piano' : 'Program ' + i));
const fonts = [
  { id: 'gm', name: 'General', file: 'gm.sf3', builtin: true, presets: [{ name: 'Builtin', bank: 0, program: 0 }] },
  { id: 'k1', name: 'Keys Lib', file: 'keys.sf2', presets: [{ name: 'Grand Piano', bank: 0, program: 3 }, { name: 'Soft Piano Grand', bank: 8, program: 1 }] },
  { id: 'bad', name: 'Broken', file: 'b.sf2', error: 'not a SoundFont', presets: [{ name: 'Never', bank: 0, program: 0 }] },
  { id: 'z', name: 'Zed', file: 'zed.sfz', presets: [{ name: 'Piano Grand Hall', bank: 0, program: 0 }] },
];
const schema = [
  { id: 'reverb', name: 'Reverb', category: 'Space' },
  { id: 'gain/gain', name: 'Gain', category: 'Plugins', plugin: 'gain' },
];
const native = [{ id: 'v1', name: 'Big Synth', vendor: '', format: 'vst3', category: 'Instrument', instrument: true, path: '/p.vst3' }];
const items = buildItems({ fonts, gm, schema, native, rigs: RIGS });
const byKey = new Map(items.map((it) => [it.key, it]));
const names = (l) => l.map((e) => e.heading ?? e.item.name);

test('catalogue order, keys, groups and details', () => {
  const keys = items.map((it) => it.key);
  assert.deepEqual(keys.slice(0, 5), ['sf:k1:0:3', 'sf:k1:8:1', 'sf:z:0:0', 'inst:drums', 'inst:0']);
  assert.equal(keys.indexOf('inst:127'), 4 + 127);
  assert.deepEqual(keys.slice(132), ['vst3:v1', 'fx:reverb', 'fx:gain/gain', ...RIGS.map((r) => 'rig:' + r.id)]);
  assert.ok(!keys.some((k) => k.startsWith('sf:gm') || k.startsWith('sf:bad')), 'built-in and broken libraries are not own instruments');
  const table = [
    ['sf:k1:8:1', 'instrument', 'My instruments · Keys Lib', 'Keys Lib keys.sf2 my imported soundfont sampler'],
    ['sf:z:0:0', 'instrument', 'My instruments · Zed', 'Zed zed.sfz my sfz library sampler'],
    ['inst:drums', 'instrument', 'Drums', 'gm drums percussion kit'],
    ['inst:8', 'instrument', FAMILIES[1], ''],
    ['inst:127', 'instrument', 'Sound effects', ''],
    ['vst3:v1', 'instrument', 'Plugins · Other (VST3)', ' Instrument vst3 plugin'],
    ['fx:reverb', 'effect', 'Effects · Space', 'Space reverb'],
    ['fx:gain/gain', 'effect', 'Plugins · gain', 'Plugins gain/gain plugin gain'],
    ['rig:lead', 'effect', 'Guitar rigs', 'guitar amp rig preset amp delay reverb lead solo distortion sustain delay'],
  ];
  for (const [key, type, group, detail] of table) assert.deepEqual([byKey.get(key).type, byKey.get(key).group, byKey.get(key).detail], [type, group, detail], key);
  assert.equal(byKey.get('sf:k1:8:1').patch, 'sf:k1:8:1');
  assert.equal(byKey.get('sf:k1:8:1').program, 1);
  assert.equal(byKey.get('vst3:v1').native.path, '/p.vst3');
});

test('a query ranks by the name: starts with the phrase, contains it, every word, then group or detail only', () => {
  const cases = [
    ['piano grand', ['Piano Grand Hall', 'Soft Piano Grand', 'Grand Piano', 'Acoustic Grand Piano', 'Electric Grand Piano']],
    ['  PIANO   grand ', ['Piano Grand Hall', 'Soft Piano Grand', 'Grand Piano', 'Acoustic Grand Piano', 'Electric Grand Piano']],
    ['grand', ['Grand Piano', 'Soft Piano Grand', 'Piano Grand Hall', 'Acoustic Grand Piano', 'Electric Grand Piano']],
    // Matched only through the group or the detail: catalogue order.
    ['keys lib', ['Grand Piano', 'Soft Piano Grand']],
    ['sampler', ['Grand Piano', 'Soft Piano Grand', 'Piano Grand Hall']],
    ['rev', ['Reverb', ...RIGS.filter((r) => r.chain.some((d) => d.kind === 'reverb')).map((r) => r.name)]],
    ['nothing like this', []],
  ];
  for (const [q, want] of cases) {
    const l = listing(items, q, 'all', new Set());
    assert.deepEqual(names(l), want.length ? ['Results', ...want] : [], q);
  }
});

test('categories, and favourites first only without a query and outside their own chip', () => {
  const favs = new Set(['fx:reverb', 'inst:5']);
  const all = listing(items, '', 'all', favs);
  assert.deepEqual(names(all).slice(0, 4), ['★ Favorites', 'Program 5', 'Reverb', 'My instruments · Keys Lib']);
  assert.equal(names(all).filter((n) => n === 'Reverb').length, 1, 'a favourite is not listed twice');
  assert.equal(all.filter((e) => e.heading === 'Piano').length, 1);
  assert.deepEqual(names(listing(items, 'reverb', 'all', favs))[0], 'Results');
  assert.deepEqual(names(listing(items, '', 'fav', favs)), ['Piano', 'Program 5', 'Effects · Space', 'Reverb']);
  assert.deepEqual(names(listing(items, '', 'plugin', favs)), ['Plugins · Other (VST3)', 'Big Synth', 'Plugins · gain', 'Gain']);
  const fx = listing(items, '', 'effect', new Set()).filter((e) => e.item);
  assert.deepEqual(fx.map((e) => e.item.key), ['fx:reverb', 'fx:gain/gain', ...RIGS.map((r) => 'rig:' + r.id)]);
  const inst = listing(items, 'big', 'instrument', new Set());
  assert.deepEqual(names(inst), ['Results', 'Big Synth']);
});
