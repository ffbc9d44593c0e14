// When a hint's moment comes, from what the user did and when, and whether
// a card may show then: the pacing of cards (the gap, three per page load,
// answered and twice-ignored hints), on an injected clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { watchers, mayShow, readPrefs, MIN_GAP } from '../lib/hintrules.js';

const S = 1000;
const cmd = (type, payload = {}, mixOpen = false) => ({ kind: 'cmd', type, payload, mixOpen });

// Feeds [time, event] pairs and gives, per event, the hints whose moment came.
function feedAll(steps) {
  const feed = watchers();
  return steps.map(([t, ev]) => feed(ev, t));
}
const fired = (steps) => feedAll(steps).flatMap((ids, i) => ids.map((id) => [i, id]));

test('each rule\'s moment', () => {
  const undo = (t) => [t, cmd('Undo')];
  const vol = (t, trackId, extra = {}) => [t, cmd('SetMix', { trackId, volume: 0.5, ...extra })];
  const cases = [
    ['six Undo within 60 s', [0, 10, 20, 30, 40, 59].map((s) => undo(s * S)), [[5, 'history']]],
    ['six Undo over more than 60 s', [0, 10, 20, 30, 40, 61].map((s) => undo(s * S)), []],
    ['the seventh Undo, the first out of the window', [0, 10, 20, 30, 40, 61, 62].map((s) => undo(s * S)), [[6, 'history']]],
    ['a DeleteClip 30 s after a SplitClip', [[0, cmd('SplitClip')], [30 * S, cmd('DeleteClip')]], [[1, 'trim-edges']]],
    ['a DeleteClip 31 s after a SplitClip', [[0, cmd('SplitClip')], [31 * S, cmd('DeleteClip')]], []],
    ['a DeleteClip with no split before it', [[0, cmd('DeleteClip')]], []],
    ['the fourth SetInstrument', [1, 2, 3, 4].map((i) => [i, cmd('SetInstrument', { trackId: 'a' })]), [[3, 'browser']]],
    ['five volume changes on two tracks', [vol(1, 'a'), vol(2, 'a'), vol(3, 'a'), vol(4, 'a'), vol(5, 'b')], [[4, 'mix-view']]],
    ['five volume changes on one track, then a second track', [vol(1, 'a'), vol(2, 'a'), vol(3, 'a'), vol(4, 'a'), vol(5, 'a'), vol(6, 'b')], [[5, 'mix-view']]],
    ['mute and solo do not count', [1, 2, 3, 4, 5].map((i) => [i, cmd('SetMix', { trackId: i % 2 ? 'a' : 'b', mute: true })]), []],
    ['changes made in the Mix view do not count', [1, 2, 3, 4, 5].map((i) => [i, cmd('SetMix', { trackId: i % 2 ? 'a' : 'b', pan: 0.1 }, true)]), []],
    ['the fifth click on Play', [1, 2, 3, 4, 5].map((i) => [i, { kind: 'play' }]), [[4, 'space-plays']]],
    ['three starts near one spot within 3 minutes', [[0, 3840], [60 * S, 3840 + 900], [120 * S, 3840 - 60]].map(([t, tick]) => [t, { kind: 'start', tick, looping: false }]), [[2, 'loop']]],
    ['three starts, one of them too far away', [[0, 3840], [60 * S, 3840 + 961], [120 * S, 3840]].map(([t, tick]) => [t, { kind: 'start', tick, looping: false }]), []],
    ['three starts, the first over 3 minutes before', [[0, 0], [100 * S, 0], [181 * S, 0]].map(([t, tick]) => [t, { kind: 'start', tick, looping: false }]), []],
    ['three starts with the loop already on', [0, 1, 2].map((i) => [i * S, { kind: 'start', tick: 0, looping: true }]), []],
  ];
  for (const [name, steps, want] of cases) assert.deepEqual(fired(steps), want, name);
});

test('pacing: the gap, three per page load, answered and twice-ignored hints', () => {
  const prefs = { off: false, seen: {} };
  const state = { showing: null, shown: 0, last: null, gap: MIN_GAP };
  assert.equal(mayShow(state, prefs, 'history', 0), true, 'the first hint of a page shows at once');
  state.last = 0;
  state.shown = 1;
  assert.equal(mayShow(state, prefs, 'loop', MIN_GAP - 1), false, 'within the gap');
  assert.equal(mayShow(state, prefs, 'loop', MIN_GAP), true, 'the gap has passed');
  assert.equal(mayShow({ ...state, showing: {} }, prefs, 'loop', 10 * MIN_GAP), false, 'a card is showing');
  assert.equal(mayShow({ ...state, shown: 3 }, prefs, 'loop', 10 * MIN_GAP), false, 'three shown since the page loaded');
  assert.equal(mayShow({ ...state, shown: 2 }, prefs, 'loop', 10 * MIN_GAP), true);
  assert.equal(mayShow(state, { off: true, seen: {} }, 'loop', 10 * MIN_GAP), false, 'hints off');
  assert.equal(mayShow(state, { off: false, seen: { loop: { n: 1, done: true } } }, 'loop', 10 * MIN_GAP), false, 'answered');
  assert.equal(mayShow(state, { off: false, seen: { loop: { n: 2, done: false } } }, 'loop', 10 * MIN_GAP), false, 'ignored twice');
  assert.equal(mayShow(state, { off: false, seen: { loop: { n: 1, done: false } } }, 'loop', 10 * MIN_GAP), true, 'ignored once');
  // Another gap: a hint a second after the last.
  assert.equal(mayShow({ ...state, gap: 1000 }, prefs, 'loop', 1000), true);
  assert.equal(mayShow({ ...state, gap: 1000 }, prefs, 'loop', 999), false);
});

test('stored preferences that cannot be read count as none', () => {
  const none = { off: false, seen: {} };
  for (const text of [null, '', '{', '"x"', '[1]', '5']) assert.deepEqual(readPrefs(text), none, String(text));
  assert.deepEqual(readPrefs('{"off":true,"seen":{"loop":{"n":2,"done":false},"history":{"done":true},"x":3}}'),
    { off: true, seen: { loop: { n: 2, done: false }, history: { n: 0, done: true } } });
  assert.deepEqual(readPrefs('{"off":"yes","seen":{"loop":{"n":-1,"done":1}}}'), { off: false, seen: { loop: { n: 0, done: false } } });
});
