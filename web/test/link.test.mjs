import { test } from 'node:test';
import assert from 'node:assert/strict';
import { makeRefresh, makeCmd } from '../lib/link.js';
import { call, ApiError, connectEvents } from '../lib/api.js';

const tick = () => new Promise((r) => setImmediate(r));

test('a burst of refreshes costs at most two fetches, in order', async () => {
  const releases = [];
  let fetches = 0;
  const applied = [];
  const refresh = makeRefresh(
    () => new Promise((r) => releases.push(() => r(++fetches))),
    (v) => applied.push(v),
    () => assert.fail('no error expected'),
  );
  const a = refresh();
  assert.equal(refresh(), a);
  assert.equal(refresh(), a);
  await tick();
  assert.equal(releases.length, 1);
  const b = refresh(); // made while the first fetch is in flight
  assert.notEqual(b, a);
  assert.equal(refresh(), b);
  releases[0]();
  await a;
  await tick();
  assert.equal(releases.length, 2);
  releases[1]();
  await b;
  assert.deepEqual(applied, [1, 2]);
});

test('a refresh that only checks for a newer snapshot says so, unless a plain refresh joins the same fetch', async () => {
  const releases = [];
  const applied = [];
  const refresh = makeRefresh(
    () => new Promise((r) => releases.push(r)),
    (v, { ifNewer }) => applied.push([v, ifNewer]),
    () => assert.fail('no error expected'),
  );
  const release = async (i, v) => {
    await tick();
    releases[i](v);
  };
  // Alone: a check.
  let p = refresh({ ifNewer: true });
  await release(0, 'a');
  await p;
  // Joined by a plain refresh before its fetch: a reset.
  p = refresh({ ifNewer: true });
  refresh();
  await release(1, 'b');
  await p;
  // A plain refresh whose fetch is in flight, then a check made meanwhile:
  // each keeps its own.
  p = refresh();
  await tick();
  const q = refresh({ ifNewer: true });
  await release(2, 'c');
  await p;
  await release(3, 'd');
  await q;
  assert.deepEqual(applied, [['a', true], ['b', false], ['c', false], ['d', true]]);
});

function fakeStore() {
  const events = [];
  return { rev: 1, events, emit: (type, detail) => events.push([type, detail]) };
}

test('a stale command is resent once against the refreshed revision', async () => {
  const store = fakeStore();
  const sent = [];
  const fails = [];
  let staleLeft = 1;
  const cmd = makeCmd({
    store,
    command: async (type, payload, rev) => {
      sent.push([type, rev]);
      if (staleLeft-- > 0) throw new ApiError('stale', 'stale', 409, 7);
      return { rev: rev + 1 };
    },
    refresh: async () => (store.rev = 7),
    fail: (t) => fails.push(t),
  });
  assert.deepEqual(await cmd('SetMix', { trackId: 'a' }), { rev: 8 });
  assert.deepEqual(sent, [['SetMix', 1], ['SetMix', 7]]);
  assert.deepEqual(store.events.map((e) => e[0]), ['cmd']);
  assert.deepEqual(fails, []);

  staleLeft = 2;
  sent.length = 0;
  await assert.rejects(cmd('SetMix', {}), (e) => e.kind === 'stale');
  assert.equal(sent.length, 2);
  assert.deepEqual(fails, ['SetMix: stale'], 'a second refusal is shown, not dropped unseen');
});

test('commands made side by side land in the order they were made, the stale retry included', async () => {
  const store = fakeStore();
  const landed = [];
  let serverRev = 1;
  const gates = [];
  const cmd = makeCmd({
    store,
    command: async (type, payload, rev) => {
      // The first answer is held back, so a command sent beside it would
      // reach the server first.
      if (payload.n === 0) await new Promise((r) => gates.push(r));
      if (rev !== serverRev) throw new ApiError('stale', 'stale', 409, serverRev);
      landed.push(payload.n);
      return { rev: ++serverRev };
    },
    refresh: async () => (store.rev = serverRev),
    fail: () => assert.fail('no toast'),
  });
  const sent = [0, 1, 2].map((n) => cmd('SetTune', { n }));
  assert.equal(cmd.pending(), 3);
  await new Promise((r) => setTimeout(r, 10));
  assert.deepEqual(landed, [], 'nothing overtakes the unanswered first command');
  gates.shift()();
  await Promise.all(sent);
  assert.deepEqual(landed, [0, 1, 2]);
  assert.equal(cmd.pending(), 0);
});

test('a refused command does not hold back the ones after it', async () => {
  const store = fakeStore();
  const cmd = makeCmd({
    store,
    command: async (type) => {
      if (type === 'Bad') throw new ApiError('no such track', 'not_found', 404);
      return { ok: type };
    },
    refresh: async () => {},
    fail: () => {},
  });
  const bad = cmd('Bad', {});
  const good = cmd('Good', {});
  await assert.rejects(bad);
  assert.deepEqual(await good, { ok: 'Good' });
  assert.equal(cmd.pending(), 0);
});

test('undo and redo are never resent after stale', async () => {
  const store = fakeStore();
  let sent = 0;
  let refreshed = 0;
  const cmd = makeCmd({
    store,
    command: async () => {
      sent++;
      throw new ApiError('stale', 'stale', 409, 9);
    },
    refresh: async () => refreshed++,
    fail: () => assert.fail('no toast'),
    status: () => {},
  });
  for (const type of ['Undo', 'Redo']) assert.equal(await cmd(type, {}), null);
  assert.equal(sent, 2);
  assert.equal(refreshed, 2);
});

test('a refused command toasts its type and the message', async () => {
  const store = fakeStore();
  const fails = [];
  const cmd = makeCmd({
    store,
    command: async () => {
      throw new ApiError('no such track', 'not_found', 404);
    },
    refresh: async () => {},
    fail: (t) => fails.push(t),
  });
  await assert.rejects(cmd('SetMix', {}));
  assert.deepEqual(fails, ['SetMix: no such track']);
});

function reply(status, type, text) {
  return { ok: status >= 200 && status < 300, status, headers: { get: () => type }, text: async () => text };
}

test('replies: JSON, plain-text errors and JSON errors', async () => {
  const table = [
    [reply(200, 'application/json', '{"rev":2}'), { rev: 2 }, null],
    [reply(409, 'application/json', '{"error":"stale revision","kind":"stale","currentRev":5}'), null, ['stale revision', 'stale', 409, 5]],
    [reply(500, 'text/plain; charset=utf-8', 'encode project: boom\n'), null, ['encode project: boom\n', '', 500, undefined]],
    [reply(502, 'application/json', '<html>gateway</html>'), null, ['<html>gateway</html>', '', 502, undefined]],
  ];
  for (const [res, data, err] of table) {
    const p = call('GET', '/api/project', undefined, false, async () => res);
    if (!err) assert.deepEqual(await p, data);
    else {
      await assert.rejects(p, (e) => {
        assert.ok(e instanceof ApiError);
        assert.deepEqual([e.message, e.kind, e.status, e.currentRev], err);
        return true;
      });
    }
  }
  let init;
  await call('POST', '/api/commands', { a: 1 }, false, async (u, i) => ((init = i), reply(200, 'application/json', '{}')));
  assert.equal(init.headers['Content-Type'], 'application/json');
  assert.equal(init.body, '{"a":1}');
});

test('the event socket retries with a capped doubling delay and survives junk', async () => {
  const sockets = [];
  class FakeSocket {
    constructor(url) {
      this.url = url;
      sockets.push(this);
    }
  }
  const got = [];
  const states = [];
  const realTimeout = globalThis.setTimeout;
  const delays = [];
  globalThis.setTimeout = (fn, ms) => {
    delays.push(ms);
    fn();
  };
  try {
    const st = connectEvents((m) => got.push(m), (up) => states.push(up), () => 'ws://x/ws', FakeSocket);
    for (let i = 0; i < 6; i++) sockets[sockets.length - 1].onclose();
    assert.deepEqual(delays, [250, 500, 1000, 2000, 4000, 5000]);
    assert.equal(st.delay(), 5000);
    const s = sockets[sockets.length - 1];
    s.onopen();
    assert.equal(st.delay(), 250);
    s.onmessage({ data: 'not json' });
    s.onmessage({ data: '{"type":"changed","rev":4}' });
    assert.deepEqual(got, [{ type: 'changed', rev: 4 }]);
    assert.deepEqual(states.slice(-1), [true]);
  } finally {
    globalThis.setTimeout = realTimeout;
  }
});
