// The producer chat's log built from sequences of hub messages: what joins
// one message, what ends it, the tool lines, the cost line with and without
// a spending cap, and what is refused as malformed without changing a thing.
// Also the proposals' order and the text that places a variant.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ChatLog, malformed, proposals, variantWhere, chordOptions } from '../lib/chatlog.js';
import { Store } from '../lib/store.js';

globalThis.localStorage ??= { getItem: () => null, setItem: () => {} };

const text = (t) => ({ type: 'chat.text', text: t });
const tool = (name) => ({ type: 'chat.tool', name, input: '{}' });
const result = (r, error = false) => ({ type: 'chat.toolResult', name: 'x', result: r, error });
const done = (o = {}) => ({ type: 'chat.done', role: 'planner', model: 'm1', steps: 1, costUsd: 0.01234, sessionUsd: 0.5, ledgerUsd: 1.25, maxUsd: 5, warning: '', chordOptions: [], ...o });

function run(msgs) {
  const log = new ChatLog();
  log.send('hello');
  for (const m of msgs) log.apply(m);
  return log;
}
const shape = (log) => log.entries.map((e) => [e.kind, e.text, e.failed]);

test('a sequence of hub messages builds the entries of a turn', () => {
  const cases = [
    {
      name: 'streamed pieces join one producer message',
      msgs: [text('Hel'), text('lo, '), text('there.'), done()],
      want: [['user', 'hello', false], ['producer', 'Hello, there.', false]],
    },
    {
      name: 'a tool call ends the message; the next text starts another',
      msgs: [text('Looking. '), tool('describe'), result('Song: 8 bars\nTracks: 2'), text('Done.'), done()],
      want: [['user', 'hello', false], ['producer', 'Looking. ', false], ['tool', '· describe  → Song: 8 bars', false], ['producer', 'Done.', false]],
    },
    {
      name: 'an error result marks its line; a result goes to the last tool line',
      msgs: [tool('a'), tool('b'), result('error: clip is locked\nmore', true), done()],
      want: [['user', 'hello', false], ['tool', '· a', false], ['tool', '· b  ✗ error: clip is locked', true]],
    },
    {
      name: 'a result with no call before it is a line of its own',
      msgs: [result('ok')],
      want: [['user', 'hello', false], ['tool', '→ ok', false]],
    },
    {
      name: 'a warning becomes an info line; an error ends the message',
      msgs: [text('a'), done({ warning: 'session has used 300001 tokens' }), text('b'), { type: 'chat.error', error: 'llm budget exceeded' }, text('c')],
      want: [['user', 'hello', false], ['producer', 'a', false], ['info', 'session has used 300001 tokens', false], ['producer', 'b', false],
        ['error', 'llm budget exceeded', false], ['producer', 'c', false]],
    },
  ];
  for (const c of cases) assert.deepEqual(shape(run(c.msgs)), c.want, c.name);
});

test('busy from sending until the turn ends or fails', () => {
  const log = new ChatLog();
  log.send('x');
  assert.equal(log.busy, true);
  log.apply(text('a'));
  assert.equal(log.busy, true);
  log.apply(done());
  assert.equal(log.busy, false);
  log.send('y');
  log.apply({ type: 'chat.error', error: 'boom' });
  assert.equal(log.busy, false);
  log.send('z');
  log.failed('the producer is still answering the previous message');
  assert.equal(log.busy, false);
  assert.deepEqual(log.entries.at(-1), { kind: 'error', text: 'the producer is still answering the previous message', failed: false });
});

test('the cost line: four decimals, the cap with two, and no cap after the total', () => {
  const cases = [
    [done(), 'm1 · $0.0123 this turn · session $0.5000 · total $1.2500 of $5.00'],
    [done({ maxUsd: 0 }), 'm1 · $0.0123 this turn · session $0.5000 · total $1.2500'],
    [done({ maxUsd: -1, costUsd: 0 }), 'm1 · $0.0000 this turn · session $0.5000 · total $1.2500'],
  ];
  for (const [m, want] of cases) {
    const log = run([m]);
    assert.equal(log.cost, want);
  }
  const log = new ChatLog();
  log.setState({ enabled: true, planner: 'local:p', fast: 'local:f', ledgerUsd: 0.1, maxUsd: 1 });
  assert.equal(log.cost, 'planner local:p · fast local:f · spent $0.1000 of $1.00');
  log.setState({ enabled: true, planner: 'p', fast: 'f', ledgerUsd: 0, maxUsd: 0 });
  assert.equal(log.cost, 'planner p · fast f · spent $0.0000');
});

test('malformed messages are refused and change nothing', () => {
  const bad = [
    null, 'chat.text', { type: 'chat.text' }, { type: 'chat.text', text: 5 }, { type: 'chat.tool', name: { x: 1 } },
    { type: 'chat.toolResult', result: ['a'] }, { type: 'chat.toolResult', result: 'a', error: 'yes' },
    { type: 'chat.done', costUsd: '0.1' }, { type: 'chat.done', maxUsd: null }, { type: 'chat.done', chordOptions: 'c1' },
    { type: 'chat.error', error: 7 }, { type: 'chat.nope', text: 'x' },
  ];
  for (const m of bad) {
    assert.notEqual(malformed(m), '', JSON.stringify(m));
    const log = run([text('kept')]);
    const before = JSON.stringify(log);
    assert.equal(log.apply(m), null, JSON.stringify(m));
    assert.equal(JSON.stringify(log), before, JSON.stringify(m));
  }
  // What the server sends reads.
  for (const m of [text(''), tool('describe'), result('x'), { type: 'chat.toolResult', name: 'x', result: 'x', error: true }, done(), { type: 'chat.error', error: 'e' }]) {
    assert.equal(malformed(m), '', JSON.stringify(m));
  }
});

test('chord options: those that read are kept, in order, the rest left out', () => {
  const good = { id: 'c1', label: 'plain', startBar: 1, endBar: 2, bars: ['C', 'G'], rationale: 'simple' };
  const also = { id: 'c2', label: 'x', startBar: 3, endBar: 3, bars: ['Am'] };
  const list = [good, { ...good, id: 3 }, { ...good, bars: 'C | G' }, { ...good, startBar: 1.5 }, null, also];
  assert.deepEqual(chordOptions(list), [good, also]);
  const log = run([done({ chordOptions: list })]);
  assert.deepEqual(log.options.map((o) => o.id), ['c1', 'c2']);
});

test('proposals in track order, by clip start within a track; where each sits', () => {
  const s = new Store();
  const v = (id, label) => ({ id, label, notes: [], provenance: {} });
  s.setProject({
    project: {
      rev: 1, name: 'S', tempoMap: [{ tick: 0, bpm: 120 }], meterMap: [{ tick: 0, num: 4, den: 4 }], groups: [],
      tracks: [
        { id: 'a', name: 'Keys', clips: [{ id: 'k2', start: 7680, len: 3840, origin: 'human', variants: [v('01HZZZABCDEF', 'late')] },
          { id: 'k1', start: 0, len: 7680, origin: 'human', variants: [v('v1', 'one'), v('v2', 'two')] }] },
        { id: 'b', name: 'Bass', clips: [{ id: 'b1', start: 3840, len: 3840, origin: 'generated', pending: true, variants: [v('XYZ', 'bass')] }] },
      ],
    },
    timing: { ppq: 960, bars: [{ tick: 0, num: 4, den: 4 }], tempo: [{ tick: 0, sec: 0, bpm: 120 }] },
  });
  const list = proposals(s);
  assert.deepEqual(list.map((p) => p.variant.label), ['one', 'two', 'late', 'bass']);
  assert.equal(variantWhere(s, list[0].track, list[0].clip, 'v1'), ' Keys · bars 1-2 · v1');
  assert.equal(variantWhere(s, list[2].track, list[2].clip, '01HZZZABCDEF'), ' Keys · bars 3-3 · abcdef');
  assert.equal(variantWhere(s, list[3].track, list[3].clip, 'XYZ'), ' Bass · bars 2-2 · xyz');
});
