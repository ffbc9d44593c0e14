// The desktop's files mode on a real server started with a desktop token,
// the page opened in Chromium with the token in its address: the unsaved
// first project, opening a folder, the recent folders, a folder that no
// longer opens, and an unsaved tab whose workspace is gone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { clientReady, launchBrowser, openClient, reloadedBy } from '../tools/browser.mjs';
import { startServer, tempDir } from '../tools/server.mjs';

const shots = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/web-shots');
const token = crypto.randomBytes(12).toString('hex');
const UNSAVED = "This project isn't saved yet: Projects → Save as… keeps it in a folder you choose (then every change is saved there).";
let dir;
let song;
let srv;
let browser;

before(async () => {
  dir = await tempDir();
  song = path.join(dir, 'Folder Song');
  srv = await startServer({ args: ['-desktop-token', token, '-workspaces', path.join(dir, 'ws')] });
  // A project folder, made the way the desktop's "New project" does.
  const r = await fetch(new URL('/api/workspaces', srv.url), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Marbulon-Token': token },
    body: JSON.stringify({ folder: song, create: true, name: 'Folder Song' }),
  });
  assert.equal(r.status, 200, await r.text());
  browser = await launchBrowser();
  await fs.mkdir(shots, { recursive: true });
});

after(async () => {
  await browser?.close();
  await srv?.stop();
  if (dir) await fs.rm(dir, { recursive: true, force: true });
});

const openPage = (ctx, query = '?desktop-token=' + token) => openClient(ctx, srv.url + query);

async function reload(page) {
  await page.reload();
  await clientReady(page);
}

const info = (page) => page.evaluate(() => {
  const { session, store } = globalThis.__marbulon;
  return { mode: session.mode, ws: session.ws, folder: session.folder, state: session.state, key: session.key, name: store.project.name, startError: session.startError };
});

const toasts = (page) => page.$$eval('.toast', (ts) => ts.map((t) => [t.className, t.textContent]));

test('an unsaved demo first; a folder opened is remembered, saved into by the server, and opens again', async () => {
  const ctx = await browser.browser.newContext();
  const page = await openPage(ctx);
  assert.ok(!page.url().includes('desktop-token'), 'the token left the address: ' + page.url());
  let s = await info(page);
  assert.equal(s.mode, 'files');
  assert.equal(s.folder, '');
  assert.equal(s.state, 'unsaved');
  assert.equal(s.key, 'w:' + s.ws);
  assert.ok(s.ws);
  assert.deepEqual(await toasts(page), [['toast info', UNSAVED]]);
  assert.ok(await page.$eval('[data-act="projects"]', (b) => b.classList.contains('unsaved')));
  const demo = s.name;

  // Without a desktop window there is nothing to pick folders with.
  const picked = await page.evaluate(() => globalThis.__marbulon.session.pickFolder('Open').then(() => 'picked', (e) => e.message));
  assert.equal(picked, 'choosing folders needs the desktop app');
  const about = await page.evaluate(async (f) => {
    const { session } = globalThis.__marbulon;
    const there = await session.folderInfo(f);
    const bad = await session.folderInfo('relative/path').then(() => 'answered', (e) => e.message);
    return { there, bad };
  }, song);
  assert.deepEqual([about.there.exists, about.there.project, about.there.usable, about.there.name], [true, true, false, 'Folder Song']);
  assert.match(about.bad, /not a full folder path/);

  // Switching reloads the page into the folder; the token now travels in
  // the cookie only.
  await reloadedBy(page, (f) => globalThis.__marbulon.session.switchToFolder(f), song);
  s = await info(page);
  assert.deepEqual([s.folder, s.state, s.key, s.name], [song, 'saved', 'f:' + song, 'Folder Song']);
  assert.ok(!(await page.$eval('[data-act="projects"]', (b) => b.classList.contains('unsaved'))));
  assert.deepEqual((await toasts(page)).filter(([, t]) => t === UNSAVED), []);
  const recent = await page.evaluate(() => globalThis.__marbulon.session.recentFolders());
  assert.deepEqual(recent.map((f) => [f.folder, f.name]), [[song, 'Folder Song']]);
  assert.equal(typeof recent[0].at, 'number');
  // Two tabs now: the unsaved demo and the folder.
  await page.waitForSelector('#tabs .ptab.on');
  const tabs = await page.$$eval('#tabs .ptab', (ts) => ts.map((t) => [t.classList.contains('on'), t.classList.contains('unsaved')]));
  assert.deepEqual(tabs, [[false, true], [true, false]]);
  assert.ok(demo);

  // An edit in the page lands in the folder.
  await page.evaluate(async () => {
    const src = document.querySelector('script[type=module]').src;
    const ctx = await import(new URL('./ctx.js', src));
    await ctx.cmd('SetProjectName', { name: 'Renamed in the page' });
  });
  const onDisk = JSON.parse(await fs.readFile(path.join(song, 'project.json'), 'utf8'));
  assert.equal(onDisk.name, 'Renamed in the page');
  await page.screenshot({ path: path.join(shots, 'files-mode.png') });

  await reload(page);
  s = await info(page);
  assert.deepEqual([s.folder, s.state, s.name], [song, 'saved', 'Renamed in the page']);
  assert.deepEqual(page.errors, []);
  await ctx.close();
});

// Storage as a page finds it at start: written before any of its scripts
// run, in a new window (the earlier one closed, so it writes nothing more).
function openWith(ctx, setup, arg) {
  return openClient(ctx, srv.url, { setup: (page) => page.addInitScript(setup, arg) });
}

test('a last folder that no longer opens gives a new unsaved demo and says why', async () => {
  const ctx = await browser.browser.newContext();
  await (await openPage(ctx)).close();
  const gone = path.join(dir, 'gone');
  const page = await openWith(ctx, (g) => {
    localStorage.setItem('marbulon.folder', g);
    localStorage.removeItem('marbulon.tabs');
  }, gone);
  const s = await info(page);
  const why = `Couldn't open the last project (${gone}): ${gone} isn't a Marbulon project (no project.json)`;
  assert.equal(s.startError, why);
  assert.deepEqual([s.folder, s.state], ['', 'unsaved']);
  const shown = await toasts(page);
  assert.ok(shown.some(([c, t]) => c === 'toast error' && t === why), JSON.stringify(shown));
  assert.ok(shown.some(([c, t]) => c === 'toast info' && t === UNSAVED));
  await ctx.close();
});

test('an unsaved tab keeps its workspace across a reload; once that workspace is gone it gets a new demo, not the last folder', async () => {
  const ctx = await browser.browser.newContext();
  const page = await openPage(ctx);
  const first = await info(page);
  await reload(page);
  const again = await info(page);
  assert.equal(again.ws, first.ws, 'the same unsaved project');
  assert.equal(again.state, 'unsaved');
  await page.close();

  // As after the application was restarted: the tab's workspace is
  // unknown, and a last folder is remembered.
  const lost = 'w:0123456789abcdef0123456789abcdef';
  const next = await openWith(ctx, ({ folder, lost }) => {
    localStorage.setItem('marbulon.folder', folder);
    localStorage.setItem('marbulon.tabs', JSON.stringify({ open: [{ k: lost, name: 'Lost' }], active: lost }));
  }, { folder: song, lost });
  const s = await info(next);
  assert.equal(s.folder, '');
  assert.equal(s.state, 'unsaved');
  assert.notEqual('w:' + s.ws, lost);
  assert.notEqual(s.ws, first.ws);
  assert.equal(s.startError, '');
  const tabs = await next.evaluate(() => globalThis.__marbulon.session.tabs());
  assert.deepEqual(tabs.open.map((t) => t.k), ['w:' + s.ws], 'the lost tab was replaced');
  await ctx.close();
});

test('after a restart of the application the next change opens the folder again and lands in it', async () => {
  const ctx = await browser.browser.newContext();
  const page = await openPage(ctx);
  await reloadedBy(page, (f) => globalThis.__marbulon.session.switchToFolder(f, true), song);
  const before = await info(page);
  assert.equal(before.folder, song);
  const addr = srv.addr;
  await srv.stop();
  srv = await startServer({ args: ['-desktop-token', token, '-workspaces', path.join(dir, 'ws')], addr });
  // The tab's workspace is unknown now (410): the change waits for the
  // folder to open again in a new one, then goes through.
  await page.evaluate(async () => {
    const src = document.querySelector('script[type=module]').src;
    const ctx = await import(new URL('./ctx.js', src));
    await ctx.cmd('SetProjectName', { name: 'After the restart' });
  });
  const after = await info(page);
  assert.notEqual(after.ws, before.ws);
  assert.deepEqual([after.folder, after.state], [song, 'saved']);
  assert.equal(JSON.parse(await fs.readFile(path.join(song, 'project.json'), 'utf8')).name, 'After the restart');
  await page.waitForFunction(() => document.querySelector('#transport .info').textContent.startsWith('After the restart'), null, { timeout: 10000 });
  assert.deepEqual(page.errors, []);
  await ctx.close();
});

test('without the desktop token the page is refused and says so', async () => {
  const ctx = await browser.browser.newContext();
  const page = await ctx.newPage();
  await page.goto(srv.url);
  await page.waitForSelector('.toast.error', { timeout: 15000 });
  assert.deepEqual(await page.$$eval('.toast.error', (ts) => ts.map((t) => t.textContent)), ["Couldn't open your project: this Marbulon server only answers its own desktop window"]);
  await ctx.close();
});
