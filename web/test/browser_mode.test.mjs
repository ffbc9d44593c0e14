// Browser mode on a real server that keeps no folders: the project store,
// the first visit, saving with history, a server restart, two windows on
// one project and leaving the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { clientReady, launchBrowser, openClient } from '../tools/browser.mjs';
import { startServer, tempDir } from '../tools/server.mjs';

const shots = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/web-shots');
let dir;
let srv;
let browser;

before(async () => {
  dir = await tempDir();
  srv = await startServer({ args: ['-workspaces', path.join(dir, 'ws')] });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await srv?.stop();
  if (dir) await fs.rm(dir, { recursive: true, force: true });
});

// The client in a new window of the context (windows of one context share
// their storage).
const openPage = (ctx, url = srv.url) => openClient(ctx, url);

function recordRequests(ctx) {
  const seen = [];
  ctx.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith('/api/')) seen.push(r.method() + ' ' + u.pathname + u.search);
  });
  return seen;
}

const saved = (page) => page.waitForFunction(() => globalThis.__marbulon.session.state === 'saved' && !globalThis.__marbulon.session._pending, null, { timeout: 5000 });
// Saved, and no snapshot came for 400 ms since: the one the event socket's
// connection asks for can land after the first save, and a page that goes
// while saving it keeps its workspace for the next window, by design.
async function quiet(page) {
  for (let i = 0; i < 20; i++) {
    await saved(page);
    await page.evaluate(() => (globalThis.__seen = globalThis.__marbulon.store.project));
    await page.waitForTimeout(400);
    if (await page.evaluate(() => globalThis.__seen === globalThis.__marbulon.store.project && globalThis.__marbulon.session.state === 'saved' && !globalThis.__marbulon.session._pending)) return;
  }
  assert.fail('the page kept saving');
}

// A command as the page sends it, through its own command path.
const edit = (page, type, cmd) => page.evaluate(async ({ type, cmd }) => {
  const src = document.querySelector('script[type=module]').src;
  const ctx = await import(new URL('./ctx.js', src));
  await ctx.cmd(type, cmd);
  await ctx.refresh();
}, { type, cmd });

test('the project store: lists, saves, history merges and limits, removal', async () => {
  const ctx = await browser.browser.newContext();
  const page = await ctx.newPage();
  await page.goto(srv.url);
  const got = await page.evaluate(async () => {
    const src = document.querySelector('script[type=module]').src;
    const { BrowserStore, newProjectId, HISTORY_LIMIT } = await import(new URL('../lib/storage.js', src));
    const s = new BrowserStore();
    const out = {};
    // The page stores its demo meanwhile; work on fresh ids.
    const a = newProjectId();
    const b = newProjectId();
    out.id = /^p[0-9a-f]{20}$/.test(a);
    out.missing = await s.load('p-none');
    const m1 = await s.save(a, { rev: 1 });
    await s.putAsset(a, 'as1', new Uint8Array(10).buffer);
    await new Promise((r) => setTimeout(r, 5));
    const m2 = await s.save(a, { name: 'Song', rev: 2 });
    out.saves = { untitled: m1.name, name: m2.name, created: m2.created === m1.created, later: m2.updated > m1.updated, size: (await s.load(a)).meta.size };
    const line = (rev) => JSON.stringify({ rev });
    await s.appendHistory(a, [{ id: 'e5', rev: 5, line: line(5) }, { id: 'e6', rev: 6, line: line(6) }]);
    await s.appendHistory(a, [{ id: 'e7', rev: 7, from: 4, replaces: 'e5', line: line(7) }]);
    out.merged = (await s.history(a)).map((h) => [h.id, h.from, h.replaces]);
    const many = [];
    for (let i = 1; i <= HISTORY_LIMIT + 1; i++) many.push({ id: 'h' + i, rev: i, line: line(i) });
    await s.save(b, { name: 'Other', rev: 1 });
    await s.putAsset(b, 'x', new Uint8Array(3).buffer);
    await s.appendHistory(b, many);
    const hb = await s.history(b);
    out.limit = [hb.length, hb[0].rev, hb.at(-1).rev];
    await s.remove(a);
    out.removed = { a: await s.load(a), assetsA: await s.assetIds(a), historyA: (await s.history(a)).length, assetsB: await s.assetIds(b), historyB: (await s.history(b)).length };
    const ids = (await s.list()).map((m) => m.id);
    out.list = [ids.includes(a), ids.includes(b)];
    return out;
  });
  assert.deepEqual(got, {
    id: true,
    missing: null,
    saves: { untitled: 'Untitled', name: 'Song', created: true, later: true, size: 10 },
    merged: [['e7', 4, 'e5']],
    limit: [2000, 2, 2001],
    removed: { a: null, assetsA: [], historyA: 0, assetsB: ['x'], historyB: 2000 },
    list: [false, true],
  });
  await ctx.close();
});

// Takes given as Blobs are stored as copies, a large one in pieces: read
// back whole, byte for byte; records stored before pieces existed still
// read; a take put again leaves no pieces of the old one; a missing piece
// is an error, not a short take; removal takes a project's pieces and only
// its own.
test('the project store: takes in pieces and in the earlier record form', async () => {
  const ctx = await browser.browser.newContext();
  const page = await ctx.newPage();
  await page.goto(srv.url);
  const got = await page.evaluate(async () => {
    const src = document.querySelector('script[type=module]').src;
    const { BrowserStore, newProjectId, PIECE } = await import(new URL('../lib/storage.js', src));
    const s = new BrowserStore();
    const a = newProjectId();
    const b = newProjectId();
    // Bytes no two pieces share, so that a piece out of order or twice shows.
    const bytesOf = (n, seed) => {
      const u = new Uint32Array(Math.ceil(n / 4));
      for (let i = 0; i < u.length; i++) u[i] = Math.imul(i + 1, 2654435761) ^ seed;
      return new Uint8Array(u.buffer, 0, n);
    };
    const same = async (blob, want) => {
      const g = new Uint8Array(await blob.arrayBuffer());
      return g.length === want.length && g.every((x, i) => x === want[i]);
    };
    const raw = async (store, range) => {
      const db = await s.open();
      return new Promise((resolve, reject) => {
        const r = db.transaction(store).objectStore(store).getAll(range);
        r.onsuccess = () => resolve(r.result);
        r.onerror = () => reject(r.error);
      });
    };
    const out = {};
    await s.save(a, { name: 'A', rev: 1 });
    await s.save(b, { name: 'B', rev: 1 });
    const big = bytesOf(2 * PIECE + 12345, 7);
    await s.putAsset(a, 'big', new Blob([big], { type: 'audio/wav' }));
    const blob = await s.getAsset(a, 'big');
    out.big = { same: await same(blob, big), type: blob.type, size: (await s.load(a)).meta.size };
    const [row] = await raw('assets', [a, 'big']);
    out.row = { pieces: row.pieces, blob: 'blob' in row, size: row.size };
    out.pieceSizes = (await raw('pieces', IDBKeyRange.bound([a, 'big'], [a, 'big', []]))).map((p) => [p.n, p.blob.size]);

    // Put again, smaller: one record, no pieces left of the first.
    const small = bytesOf(1000, 9);
    await s.putAsset(a, 'big', new Blob([small]));
    out.again = { same: await same(await s.getAsset(a, 'big'), small), pieces: (await raw('pieces', IDBKeyRange.bound([a], [a, []]))).length };

    // As earlier versions stored them: the Blob or the bytes in the record.
    const db = await s.open();
    const old = bytesOf(5000, 3);
    await new Promise((resolve, reject) => {
      const t = db.transaction('assets', 'readwrite');
      t.objectStore('assets').put({ pid: b, aid: 'oldblob', blob: new Blob([old], { type: 'audio/wav' }), size: old.length });
      t.objectStore('assets').put({ pid: b, aid: 'oldbytes', blob: old.slice().buffer, size: old.length });
      t.oncomplete = resolve;
      t.onerror = () => reject(t.error);
    });
    const ob = await s.getAsset(b, 'oldblob');
    const obytes = await s.getAsset(b, 'oldbytes');
    out.old = [await same(ob, old), obytes instanceof ArrayBuffer && (await same(new Blob([obytes]), old))];

    // b's own large take, then one of a's pieces lost.
    await s.putAsset(b, 'big', new Blob([bytesOf(PIECE + 1, 5)]));
    await s.putAsset(a, 'big2', new Blob([big]));
    await new Promise((resolve, reject) => {
      const t = db.transaction('pieces', 'readwrite');
      t.objectStore('pieces').delete([a, 'big2', 1]);
      t.oncomplete = resolve;
      t.onerror = () => reject(t.error);
    });
    out.lost = await s.getAsset(a, 'big2').then(() => 'read', (e) => e.message);

    await s.remove(a);
    out.removed = { a: (await raw('pieces', IDBKeyRange.bound([a], [a, []]))).length, b: (await raw('pieces', IDBKeyRange.bound([b], [b, []]))).length, assetsB: (await s.assetIds(b)).sort() };
    out.piece = PIECE;
    return out;
  });
  const P = got.piece;
  assert.deepEqual(got, {
    big: { same: true, type: 'audio/wav', size: 2 * P + 12345 },
    row: { pieces: 3, blob: false, size: 2 * P + 12345 },
    pieceSizes: [[0, P], [1, P], [2, 12345]],
    again: { same: true, pieces: 0 },
    old: [true, true],
    lost: "the audio big2 is incomplete in this browser's storage",
    removed: { a: 0, b: 2, assetsB: ['big', 'oldblob', 'oldbytes'] },
    piece: P,
  });
  await ctx.close();
});

test('first visit: the demo opens in the one workspace that made it and is stored; keys of the former prefix move', async () => {
  const ctx = await browser.browser.newContext();
  await ctx.addInitScript(() => {
    if (!localStorage.getItem('seeded')) {
      localStorage.setItem('seeded', '1');
      localStorage.setItem('tollvane.layout', '{"side":300}');
      localStorage.setItem('tollvane.siteBanner', '1');
      localStorage.setItem('marbulon.siteBanner', 'kept');
    }
  });
  const seen = recordRequests(ctx);
  const page = await openPage(ctx, srv.url + '?desktop-token=secret');
  await saved(page);
  const got = await page.evaluate(async () => {
    const { session, store } = globalThis.__marbulon;
    const rec = await session.store.load(session.pid);
    return {
      mode: session.mode, key: session.key, stored: !!rec && rec.project.name === store.project.name, tracks: store.tracks.length,
      layout: localStorage.getItem('marbulon.layout'), banner: localStorage.getItem('marbulon.siteBanner'), old: localStorage.getItem('tollvane.layout'),
      href: location.href,
    };
  });
  assert.equal(got.mode, 'browser');
  assert.match(got.key, /^p:p[0-9a-f]{20}$/);
  assert.equal(got.stored, true);
  assert.ok(got.tracks > 0, 'the demo has tracks');
  assert.deepEqual([got.layout, got.banner, got.old], ['{"side":300}', 'kept', null]);
  assert.ok(!got.href.includes('desktop-token'), 'the token leaves the address bar: ' + got.href);
  assert.equal(seen.filter((r) => r.startsWith('POST /api/workspaces')).length, 1, seen.join('\n'));
  assert.deepEqual(page.errors, []);
  await ctx.close();
});

test('saving: changes coalesce into one store write, history is copied, and a restart reopens with undo', async () => {
  const ctx = await browser.browser.newContext();
  const page = await openPage(ctx);
  await saved(page);
  const writes = await page.evaluate(async () => {
    const { session, store } = globalThis.__marbulon;
    let n = 0;
    const save = session.store.save.bind(session.store);
    session.store.save = (...a) => {
      n++;
      return save(...a);
    };
    for (let i = 0; i < 3; i++) session.save(store.project);
    await new Promise((r) => setTimeout(r, 200));
    return n;
  });
  assert.equal(writes, 1);
  const trackId = await page.evaluate(() => globalThis.__marbulon.store.tracks[0].id);
  await edit(page, 'RenameTrack', { trackId, name: 'Before restart' });
  await saved(page);
  const stored = await page.evaluate(async () => {
    const { session } = globalThis.__marbulon;
    const h = await session.store.history(session.pid);
    return { lines: h.length, name: (await session.store.load(session.pid)).project.tracks[0].name };
  });
  assert.ok(stored.lines >= 1, 'history copied');
  assert.equal(stored.name, 'Before restart');

  const addr = srv.addr;
  await srv.stop();
  srv = await startServer({ args: ['-workspaces', path.join(dir, 'ws2')], addr });
  // The next request meets an unknown workspace and reopens from the store.
  await page.waitForFunction(() => document.querySelector('#status').textContent === '', null, { timeout: 15000 });
  await page.keyboard.press('Control+z');
  await page.waitForFunction((id) => globalThis.__marbulon.store.tracks.find((t) => t.id === id)?.name !== 'Before restart', trackId, { timeout: 10000 });
  await fs.mkdir(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, 'browser-mode-after-restart.png') });
  assert.deepEqual(page.errors, []);
  await ctx.close();
});

test('two windows on one stored project share one workspace; only the holder saves, and the role passes on', async () => {
  const ctx = await browser.browser.newContext();
  const seen = recordRequests(ctx);
  const first = await openPage(ctx);
  await saved(first);
  const second = await openPage(ctx);
  const ws = (p) => p.evaluate(() => ({ ws: globalThis.__marbulon.session.ws, holder: globalThis.__marbulon.session.holder, pid: globalThis.__marbulon.session.pid }));
  const [a, b] = [await ws(first), await ws(second)];
  assert.equal(a.pid, b.pid);
  assert.equal(b.ws, a.ws, 'the second window joined');
  assert.deepEqual([a.holder, b.holder], [true, false]);
  assert.equal(seen.filter((r) => r.startsWith('POST /api/workspaces')).length, 1, 'one workspace: ' + seen.filter((r) => r.includes('workspaces')));

  const trackId = await second.evaluate(() => globalThis.__marbulon.store.tracks[0].id);
  await edit(second, 'RenameTrack', { trackId, name: 'From the second' });
  await first.waitForFunction((id) => globalThis.__marbulon.store.tracks.find((t) => t.id === id)?.name === 'From the second', trackId, { timeout: 5000 });
  await saved(first);
  const name = await first.evaluate(async () => {
    const { session } = globalThis.__marbulon;
    return (await session.store.load(session.pid)).project.tracks[0].name;
  });
  assert.equal(name, 'From the second', 'the holder saved the joined window\'s edit');

  await first.close({ runBeforeUnload: true });
  await second.waitForFunction(() => globalThis.__marbulon.session.holder, null, { timeout: 10000 });
  // The workspace lives on for the window that joined it: the one that
  // left did not close it, and no other was opened.
  await new Promise((r) => setTimeout(r, 300));
  assert.equal((await ws(second)).ws, a.ws);
  assert.equal(await wsStatus(a.ws), 200, 'the shared workspace is still open');
  assert.equal(seen.filter((r) => r.startsWith('POST /api/workspaces')).length, 1, 'no workspace opened again: ' + seen.filter((r) => r.includes('workspaces')));
  await edit(second, 'RenameTrack', { trackId, name: 'After the hand-over' });
  await saved(second);
  const later = await second.evaluate(async () => {
    const { session } = globalThis.__marbulon;
    return (await session.store.load(session.pid)).project.tracks[0].name;
  });
  assert.equal(later, 'After the hand-over');
  assert.deepEqual(second.errors, []);
  await ctx.close();
});

test('a window that takes the hold stores the change the leaving holder had not stored yet', async () => {
  const ctx = await browser.browser.newContext();
  const first = await openPage(ctx);
  await saved(first);
  const second = await openPage(ctx);
  assert.equal(await second.evaluate(() => globalThis.__marbulon.session.holder), false);
  // The holder's store writes never land, as when it goes at once.
  await first.evaluate(() => {
    globalThis.__marbulon.session.store.save = () => new Promise(() => {});
  });
  const trackId = await second.evaluate(() => globalThis.__marbulon.store.tracks[0].id);
  await edit(second, 'RenameTrack', { trackId, name: 'Never stored by the first' });
  await first.waitForFunction(() => globalThis.__marbulon.session.state === 'saving', null, { timeout: 5000 });
  await first.close({ runBeforeUnload: true });
  await second.waitForFunction(() => globalThis.__marbulon.session.holder, null, { timeout: 10000 });
  // No further change comes: the new holder stores the project and its
  // log lines by itself.
  const stored = await second.evaluate(async () => {
    const { session } = globalThis.__marbulon;
    let now = null;
    for (let i = 0; i < 100; i++) {
      const rec = await session.store.load(session.pid);
      const log = await session.store.history(session.pid);
      now = { name: rec.project.tracks[0].name, logged: log.some((r) => r.line.includes('Never stored by the first')) };
      if (now.name === 'Never stored by the first' && now.logged) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    return now;
  });
  assert.deepEqual(stored, { name: 'Never stored by the first', logged: true });
  assert.deepEqual(second.errors, []);
  await ctx.close();
});

// The store's history lines of a project, read from another page.
async function storedLines(ctx, pid) {
  const other = await ctx.newPage();
  await other.goto(new URL('/healthz', srv.url).href);
  const lines = await other.evaluate(async ({ pid }) => {
    const rows = await new Promise((resolve, reject) => {
      const req = indexedDB.open('tollvane');
      req.onsuccess = () => {
        const g = req.result.transaction('history').objectStore('history').index('pid').getAll(pid);
        g.onsuccess = () => resolve(g.result);
        g.onerror = () => reject(g.error);
      };
      req.onerror = () => reject(req.error);
    });
    return rows.map((r) => r.line);
  }, { pid });
  await other.close();
  return lines;
}

const wsStatus = async (ws) => (await fetch(new URL('/api/project', srv.url), { headers: { 'X-Marbulon-Workspace': ws } })).status;

test('leaving a saved page closes its workspace; one left with a change unsaved is adopted by the next window', async () => {
  const ctx = await browser.browser.newContext();
  let page = await openPage(ctx);
  await quiet(page);
  let ids = await page.evaluate(() => ({ trackId: globalThis.__marbulon.store.tracks[0].id, pid: globalThis.__marbulon.session.pid, ws: globalThis.__marbulon.session.ws }));
  await page.close({ runBeforeUnload: true });
  let status = 0;
  for (let i = 0; i < 50 && status !== 410; i++) {
    await new Promise((r) => setTimeout(r, 100));
    status = await wsStatus(ids.ws);
  }
  assert.equal(status, 410, 'the workspace of a saved page was closed');

  page = await openPage(ctx);
  await saved(page);
  ids = await page.evaluate(() => ({ trackId: globalThis.__marbulon.store.tracks[0].id, pid: globalThis.__marbulon.session.pid, ws: globalThis.__marbulon.session.ws }));
  // The change is still waiting for its store write when the page goes.
  await page.evaluate(async ({ trackId }) => {
    await fetch('/api/commands', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ baseRev: -1, type: 'RenameTrack', cmd: { trackId, name: 'Last words' } }) });
    const { session, store } = globalThis.__marbulon;
    session.save({ ...store.project, tracks: store.project.tracks.map((t) => (t.id === trackId ? { ...t, name: 'Last words' } : t)) });
  }, ids);
  await page.close({ runBeforeUnload: true });
  await new Promise((r) => setTimeout(r, 300));
  if ((await wsStatus(ids.ws)) === 200) {
    page = await openPage(ctx);
    await saved(page);
    const now = await page.evaluate(() => ({ ws: globalThis.__marbulon.session.ws, name: globalThis.__marbulon.store.tracks[0].name }));
    assert.deepEqual(now, { ws: ids.ws, name: 'Last words' }, 'the next window works on in the left workspace');
    await page.close();
  }
  const lines = await storedLines(ctx, ids.pid);
  assert.ok(lines.some((l) => l.includes('Last words')), 'the last change reached the store: ' + lines.length + ' lines');
  await ctx.close();
});

test('with two projects open the tab bar shows, names as text; closing the other tab keeps this one', async () => {
  const HOSTILE = '<img src=x onerror="window.__pwned=1">';
  const ctx = await browser.browser.newContext();
  let page = await openPage(ctx);
  await saved(page);
  await page.evaluate((name) => {
    const { session } = globalThis.__marbulon;
    session.setTabs({ open: [{ k: session.key, name: 'this' }, { k: 'p:pother', name }], active: session.key });
  }, HOSTILE);
  await edit(page, 'SetProjectName', { name: HOSTILE });
  await saved(page);
  await page.reload();
  await clientReady(page);
  await page.waitForSelector('#tabs .ptab');
  const got = await page.evaluate(() => ({
    labels: [...document.querySelectorAll('#tabs .ptab span')].map((s) => s.textContent),
    on: [...document.querySelectorAll('#tabs .ptab')].map((t) => t.classList.contains('on')),
    imgs: document.querySelectorAll('#tabs img').length,
    tabbed: document.body.classList.contains('tabbed'),
    pwned: globalThis.__pwned,
  }));
  assert.deepEqual(got, { labels: [HOSTILE, HOSTILE], on: [true, false], imgs: 0, tabbed: true, pwned: undefined });
  await page.locator('#tabs .ptab:not(.on) .x').click();
  assert.equal(await page.locator('#tabs .ptab').count(), 1);
  const tabs = await page.evaluate(() => globalThis.__marbulon.session.tabs());
  assert.equal(tabs.open.length, 1);
  assert.deepEqual(page.errors, []);
  await ctx.close();
});
