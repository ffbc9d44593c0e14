// Two windows on one project kept in the browser: one leaves while the
// other edits, and nothing the staying window saw acknowledged is lost.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { clientReady, openClient } from '../tools/browser.mjs';
import { openRig } from '../tools/rig.mjs';

let rig;
let dir;
let srv;
let browser;

before(async () => {
  rig = await openRig({ args: (d) => ['-workspaces', path.join(d, 'ws')] });
  ({ dir, srv, browser } = rig);
});

after(() => rig?.close());

const saved = (page) => page.waitForFunction(() => globalThis.__marbulon.session.state === 'saved' && !globalThis.__marbulon.session._pending, null, { timeout: 10000 });
const session = (page) => page.evaluate(() => {
  const s = globalThis.__marbulon.session;
  return { ws: s.ws, pid: s.pid, holder: s.holder };
});
const trackIds = (page) => page.evaluate(() => globalThis.__marbulon.store.tracks.map((t) => t.id));
const storedIds = (page) => page.evaluate(async () => {
  const s = globalThis.__marbulon.session;
  return ((await s.store.load(s.pid))?.project.tracks || []).map((t) => t.id);
});

// Edits through the page's own command path, one after another, until the
// window has made `after` more since it took the project's hold (at most
// `max`); `start` is raised after the first few so that the test lets the
// other window go while edits are under way. A refused edit must have
// shown its error.
function editLoop(page, { prefix, after = 6, max = 150 }) {
  return page.evaluate(async ({ prefix, after, max }) => {
    const src = document.querySelector('script[type=module]').src;
    const ctx = await import(new URL('./ctx.js', src));
    const { session } = globalThis.__marbulon;
    const acked = [];
    const refused = [];
    let held = 0;
    for (let i = 0; i < max && held < after; i++) {
      if (i === 3) globalThis.__start = true;
      const id = prefix + i;
      try {
        if (await ctx.cmd('AddTrack', { id, name: 'Edit ' + i, role: 'keys' })) acked.push(id);
      } catch (e) {
        const shown = [...document.querySelectorAll('.toast.error')].some((t) => t.textContent.startsWith('AddTrack: '));
        refused.push({ id, message: e.message, shown });
      }
      if (session.holder) held++;
    }
    // A fetch that starts after every acknowledgement.
    await ctx.refresh();
    return { acked, refused, held };
  }, { prefix, after, max });
}

// The staying window cannot leave its note in local storage (full): the
// leaving one then cannot see that its workspace is shared.
function storageFull(page) {
  return page.addInitScript(() => {
    const set = Storage.prototype.setItem;
    Storage.prototype.setItem = function (k, v) {
      if (this === globalThis.localStorage && String(k).startsWith('marbulon.joined.')) throw new DOMException('full', 'QuotaExceededError');
      return set.call(this, k, v);
    };
  });
}

for (const [name, setup] of [['', undefined], [' (its local storage full)', storageFull]]) {
  test('a window leaving while the other edits' + name + ': every edit the other saw acknowledged stays in the project', async () => {
    const ctx = await browser.browser.newContext();
    const first = await openClient(ctx, srv.url);
    await saved(first);
    const second = await openClient(ctx, srv.url, { setup });
    const [a, b] = [await session(first), await session(second)];
    assert.deepEqual([b.pid, b.ws, a.holder, b.holder], [a.pid, a.ws, true, false], 'the second window joined the first one\'s workspace');

    // The leaving window sees none of the other's edits (as when its
    // refreshes lag under load): it has stored all it knows of, so nothing
    // holds its close back.
    await first.route('**/api/project', (route) => route.abort());
    const loop = editLoop(second, { prefix: 'e' });
    await second.waitForFunction(() => globalThis.__start, null, { timeout: 20000 });
    await first.close({ runBeforeUnload: true });
    const got = await loop;
    assert.ok(got.held > 0 && got.acked.length > 3, 'edits were acknowledged before and after the hand-over: ' + JSON.stringify(got));
    for (const r of got.refused) assert.ok(r.shown, 'a refused edit shows its error: ' + JSON.stringify(r));

    await saved(second);
    const missing = (ids) => got.acked.filter((id) => !ids.includes(id));
    assert.deepEqual(missing(await trackIds(second)), [], 'every acknowledged edit is in the staying window\'s project');
    assert.deepEqual(missing(await storedIds(second)), [], 'every acknowledged edit is stored');
    assert.equal((await session(second)).ws, a.ws, 'the staying window works on in the shared workspace');

    // Both come back: the project opens again from the browser's store.
    await second.reload();
    await clientReady(second);
    await saved(second);
    assert.deepEqual(missing(await trackIds(second)), [], 'every acknowledged edit is there after a reload');
    const again = await openClient(ctx, srv.url);
    assert.deepEqual(missing(await trackIds(again)), [], 'and in a window opened anew');
    assert.deepEqual([...second.errors, ...again.errors], []);
    await ctx.close();
  });
}
