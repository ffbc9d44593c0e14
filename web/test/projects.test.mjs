// The Projects dialog and the bundles it makes, in Chromium on real
// servers: browser storage (new, open, export, delete, drops, a bundle with
// audio and history opened in a fresh browser, bad files, a full store),
// folder storage, and the desktop's folders through a bridge that answers
// the file dialogs with temporary paths. Bundles are checked by unzip.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { ageText, sizeText } from '../views/projects.js';
import { writeZip } from '../lib/zip.js';
import { clientReady, launchBrowser, openClient } from '../tools/browser.mjs';
import { startServer, tempDir } from '../tools/server.mjs';
import { toneWAV } from '../tools/wavfile.mjs';

const shots = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/web-shots');
const run = (cmd, args) => execFileSync(cmd, args, { encoding: 'utf8' });

test('ages and sizes as the lists show them', () => {
  const now = 1_800_000_000_000;
  for (const [s, want] of [[0, 'just now'], [59, 'just now'], [59.4, 'just now'], [59.5, '1 min ago'], [60, '1 min ago'], [89, '1 min ago'], [90, '2 min ago'], [3599, '60 min ago'], [3600, '1 h ago'], [90 * 60, '2 h ago'], [86399, '24 h ago']]) {
    assert.equal(ageText(now - s * 1000, now), want, s + ' s');
  }
  assert.equal(ageText(now - 86400 * 1000, now), new Date(now - 86400 * 1000).toLocaleDateString());
  for (const [b, want] of [[0, '1 KB'], [499, '1 KB'], [999, '1 KB'], [1500, '2 KB'], [999_499, '999 KB'], [1_000_000, '1.0 MB'], [1_500_000, '1.5 MB'], [999_999_999, '1000.0 MB'], [1e9, '1.0 GB'], [2.26e9, '2.3 GB']]) {
    assert.equal(sizeText(b), want, String(b));
  }
});

let dir;
let browser;
let srv;
before(async () => {
  dir = await tempDir();
  await fs.mkdir(shots, { recursive: true });
  browser = await launchBrowser({ args: ['--mute-audio'] });
});
after(async () => {
  await browser?.close();
  await srv?.stop();
  if (dir) await fs.rm(dir, { recursive: true, force: true });
});

// The browser's own prompt and confirm must never be used.
const noNativeDialogs = (page) => page.addInitScript(() => {
  for (const k of ['confirm', 'prompt', 'alert']) window[k] = () => { throw new Error('window.' + k + ' used'); };
});

const modules = (page, rel) => page.evaluate(async (rel) => {
  const src = document.querySelector('script[type=module]').src;
  return Object.keys(await import(new URL(rel, src)));
}, rel);

const edit = (page, type, cmd) => page.evaluate(async ({ type, cmd }) => {
  const src = document.querySelector('script[type=module]').src;
  const ctx = await import(new URL('./ctx.js', src));
  const r = await ctx.cmd(type, cmd);
  await ctx.refresh();
  return r;
}, { type, cmd });

const saved = (page) => page.waitForFunction(() => globalThis.__marbulon.session.state === 'saved' && !globalThis.__marbulon.session._pending, null, { timeout: 5000 });

async function openProjects(page) {
  await page.click('.tb[data-act="projects"]');
  await page.waitForSelector('dialog.projects[open] h3');
}

const dialogText = (page) => page.textContent('dialog.projects');
const rows = (page) => page.$$eval('dialog.projects .prow', (rs) => rs.map((r) => ({
  cls: r.className,
  text: r.querySelector('.pinfo').textContent,
  buttons: [...r.querySelectorAll('button')].map((b) => b.textContent),
  mark: r.querySelector('.popenmark')?.textContent || '',
})));

// Answers the in-page question: the text asked, after filling in `value`.
async function answer(page, { value, button }) {
  await page.waitForSelector('dialog.askdlg[open]');
  const q = await page.textContent('dialog.askdlg .askq');
  if (value !== undefined) await page.fill('dialog.askdlg .askin', value);
  await page.click(`dialog.askdlg button:has-text("${button}")`);
  return q;
}

async function reloadsAfter(page, fn) {
  const nav = page.waitForEvent('load', { timeout: 15000 });
  await fn();
  await nav;
  await clientReady(page);
}

async function download(page, fn) {
  const [d] = await Promise.all([page.waitForEvent('download'), fn()]);
  const f = path.join(dir, crypto.randomBytes(4).toString('hex') + '-' + d.suggestedFilename());
  await d.saveAs(f);
  return { file: f, name: d.suggestedFilename() };
}

// Drops files on the dialog as a user's drag from the desktop would.
async function drop(page, name, bytes) {
  await page.evaluate(async ({ name, b64 }) => {
    const bin = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const dt = new DataTransfer();
    dt.items.add(new File([bin], name));
    const dlg = document.querySelector('dialog.projects');
    dlg.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
    dlg.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, { name, b64: Buffer.from(bytes).toString('base64') });
}

const lastToast = (page, kind) => page.waitForSelector(`.toast${kind ? '.' + kind : ''}`).then(() => page.$$eval('.toast', (t) => t[t.length - 1].textContent));


test('browser storage: new, open, export, delete, a take with history carried to a fresh browser, bad files refused', async () => {
  srv = await startServer({ args: ['-workspaces', path.join(dir, 'ws')] });
  const ctx = await browser.browser.newContext({ acceptDownloads: true });
  const page = await openClient(ctx, srv.url, { setup: noNativeDialogs });
  // The ZIP code is not part of the start.
  assert.equal(await page.evaluate(() => performance.getEntriesByType('resource').some((r) => r.name.includes('/lib/zip.js'))), false);
  const demo = await page.evaluate(() => globalThis.__marbulon.store.project.name);
  await openProjects(page);
  let r = await rows(page);
  assert.equal(r.length, 1);
  assert.match(r[0].cls, /current/);
  assert.equal(r[0].mark, 'open');
  assert.deepEqual(r[0].buttons, ['Export']);
  // "Saving…" until the first copy is in the browser's store.
  await page.waitForFunction(() => /Saved in this browser/.test(document.querySelector('dialog.projects').textContent), null, { timeout: 8000 })
    .catch(async () => assert.fail('not saved: ' + (await dialogText(page))));
  // A save while the dialog is open: its line follows, held at "Saving…"
  // until the store has the copy.
  await page.evaluate(() => {
    const { session, store } = globalThis.__marbulon;
    const save = session.store.save.bind(session.store);
    session.store.save = async (...args) => {
      await new Promise((r) => (globalThis.__letSave = r));
      session.store.save = save;
      return save(...args);
    };
    session.save(store.project);
  });
  const lineIs = (text) => page.waitForFunction((t) => document.querySelector('dialog.projects .pstate')?.textContent === t, text, { timeout: 5000 });
  await lineIs('Saving…');
  await page.evaluate(() => globalThis.__letSave());
  await lineIs('Saved in this browser');

  // A new project, named as the question asks; the page reloads into it.
  const evil = '<img src=x onerror=globalThis.pwned=1>';
  await page.click('dialog.projects button:has-text("New project")');
  await reloadsAfter(page, async () => {
    assert.equal(await answer(page, { value: evil, button: 'Create' }), 'Name the new project');
  });
  assert.equal(await page.evaluate(() => globalThis.__marbulon.store.project.name), evil);
  assert.equal(await page.evaluate(() => (globalThis.__marbulon.store.project.tracks || []).length), 0);

  // An audio track with a take, and some history.
  const track = (await edit(page, 'AddTrack', { name: 'Voice', role: 'vocal', input: 'audio' })).cmd.id;
  const up = await page.evaluate(async ({ track, b64 }) => {
    const bin = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const r = await fetch('/api/audio?trackId=' + track + '&startTick=0&name=Tone', { method: 'POST', body: bin });
    return r.json();
  }, { track, b64: toneWAV({ amp: 0.5 }).toString('base64') });
  assert.ok(up.assetId, JSON.stringify(up));
  await edit(page, 'RenameTrack', { trackId: track, name: 'Lead voice' });
  await page.evaluate(() => globalThis.__marbulon.session.flush());
  await saved(page);

  // The tab bar is there now, and its "+" opens the dialog.
  await page.click('#tabs .padd');
  await page.waitForSelector('dialog.projects[open] .prow');
  r = await rows(page);
  assert.equal(r.length, 2);
  assert.ok(r[0].text.startsWith(evil), r[0].text);
  assert.match(r[0].text, / · just now · \d+ KB of audio$/);
  assert.equal(r[0].mark, 'open');
  assert.deepEqual(r[1].buttons, ['Open', 'Export', 'Delete']);
  assert.equal(await page.evaluate(() => globalThis.pwned), undefined);
  assert.equal(await page.$$eval('dialog.projects img', (x) => x.length), 0);
  await page.screenshot({ path: path.join(shots, 'projects-browser.png') });

  // The open project exported: unzip finds it whole; the take and the
  // history are in it.
  const mine = await download(page, () => page.click('dialog.projects button:has-text("Export this project")'));
  assert.equal(mine.name, '-img src=x onerror=globalThis.pwned=1-.marbulon');
  assert.equal(await lastToast(page, 'ok'), 'Exported “' + evil + '.marbulon”');
  assert.match(run('unzip', ['-t', mine.file]), /No errors detected/);
  const names = run('zipinfo', ['-1', mine.file]).trim().split('\n');
  assert.deepEqual(names.slice(0, 3), ['marbulon.json', 'project.json', 'history.jsonl']);
  assert.equal(names.length, 4);
  assert.match(names[3], /^assets\/.+\.wav$/);
  assert.match(run('zipinfo', [mine.file]), /history\.jsonl/);

  // The other one, exported from the store, then deleted through the
  // in-page question.
  const other = await download(page, () => page.locator('dialog.projects .prow').nth(1).getByRole('button', { name: 'Export' }).click());
  assert.equal(other.name, demo.replace(/[\\/:*?"<>|]+/g, '-') + '.marbulon');
  assert.match(run('unzip', ['-t', other.file]), /No errors detected/);
  await page.locator('dialog.projects .prow').nth(1).getByRole('button', { name: 'Delete' }).click();
  assert.equal(await answer(page, { button: 'Cancel' }), 'Delete “' + demo + '” from this browser?');
  assert.equal((await rows(page)).length, 2);
  await page.locator('dialog.projects .prow').nth(1).getByRole('button', { name: 'Delete' }).click();
  await page.waitForSelector('dialog.askdlg[open] button.danger:has-text("Delete")');
  assert.equal(await page.textContent('dialog.askdlg .askhint'), "This can't be undone: export it first to keep a copy.");
  await page.click('dialog.askdlg button:has-text("Delete")');
  await page.waitForFunction(() => document.querySelectorAll('dialog.projects .prow').length === 1);

  // Bad files: each refused with its text, and nothing half-imported.
  const v2 = await writeZip([
    { name: 'marbulon.json', data: Buffer.from('{"format":"marbulon-project","version":2}') },
    { name: 'project.json', data: Buffer.from('{}') },
  ]);
  const foreign = await writeZip([{ name: 'marbulon.json', data: Buffer.from('{"format":"x"}') }, { name: 'project.json', data: Buffer.from('{}') }]);
  const mineBytes = await fs.readFile(mine.file);
  const damaged = Buffer.from(mineBytes);
  damaged[damaged.length - 200] ^= 0xff;
  for (const [name, bytes, want] of [
    ['song.marbulon', Buffer.from('just text'), 'Import: not a Marbulon project file (not a ZIP file)'],
    ['empty.marbulon', Buffer.alloc(0), 'Import: not a Marbulon project file (not a ZIP file)'],
    ['cut.marbulon', mineBytes.subarray(0, mineBytes.length >> 1), 'Import: not a Marbulon project file (not a ZIP file)'],
    ['v2.marbulon', Buffer.from(await v2.arrayBuffer()), 'Import: this project was saved by a newer Marbulon; update to open it'],
    ['foreign.zip', Buffer.from(await foreign.arrayBuffer()), 'Import: not a Marbulon project file'],
    ['damaged.marbulon', damaged, /^Import: not a Marbulon project file \((damaged entry|damaged ZIP directory)/],
  ]) {
    await page.evaluate(() => document.querySelectorAll('.toast').forEach((t) => t.remove()));
    await drop(page, name, bytes);
    const t = await lastToast(page, 'error');
    if (want instanceof RegExp) assert.match(t, want, name);
    else assert.equal(t, want, name);
  }
  assert.equal((await rows(page)).length, 1);

  // A full store: the import is refused and leaves no project behind.
  await page.evaluate(() => {
    const put = IDBObjectStore.prototype.put;
    globalThis.__full = true;
    IDBObjectStore.prototype.put = function (v, ...rest) {
      if (globalThis.__full && this.name === 'assets') throw new DOMException('full', 'QuotaExceededError');
      return put.call(this, v, ...rest);
    };
  });
  await page.evaluate(() => document.querySelectorAll('.toast').forEach((t) => t.remove()));
  await drop(page, 'mine.marbulon', mineBytes);
  assert.equal(await lastToast(page, 'error'), "Import: this browser's storage is full: export the project (.marbulon) and delete old ones");
  await page.waitForTimeout(200);
  await page.click('dialog.projects button:has-text("Close")');
  await openProjects(page);
  assert.equal((await rows(page)).length, 1);
  await page.evaluate(() => {
    globalThis.__full = false;
  });

  // The demo's bundle dropped: asked, then opened.
  await drop(page, other.name, await fs.readFile(other.file));
  await reloadsAfter(page, async () => {
    assert.equal(await answer(page, { button: 'Open' }), 'Imported “' + other.name + '”. Open it now?');
  });
  assert.equal(await page.evaluate(() => globalThis.__marbulon.store.project.name), demo);
  assert.deepEqual(page.errors, []);
  await ctx.close();

  // A fresh browser: the take (drawn and heard) and the history (⌘Z) come back.
  const fresh = await browser.browser.newContext();
  const p2 = await openClient(fresh, srv.url, { setup: noNativeDialogs });
  await openProjects(p2);
  await p2.setInputFiles('input[type=file][accept*=".marbulon"]', mine.file);
  await reloadsAfter(p2, async () => {
    assert.match(await answer(p2, { button: 'Open' }), /^Imported “.*”\. Open it now\?$/);
  });
  const got = await p2.evaluate(() => {
    const p = globalThis.__marbulon.store.project;
    return { name: p.name, tracks: p.tracks.map((t) => t.name), assets: Object.keys(p.assets || {}) };
  });
  assert.deepEqual(got, { name: evil, tracks: ['Lead voice'], assets: [up.assetId] });
  await p2.waitForFunction((id) => globalThis.__marbulon.store.peaks.has(id), up.assetId, { timeout: 10000 });
  const peak = await p2.evaluate((id) => Math.max(...globalThis.__marbulon.store.peaks.get(id).peaks), up.assetId);
  assert.ok(peak > 0.4 && peak < 0.6, 'peak ' + peak);
  await p2.screenshot({ path: path.join(shots, 'projects-imported-take.png') });
  const loud = await p2.evaluate(async () => {
    const { engine } = globalThis.__marbulon;
    await engine.init();
    const ctx = engine.ctx;
    const code = `registerProcessor('rec', class extends AudioWorkletProcessor {
      process(inputs) { const x = inputs[0][0]; if (x) { let m = 0; for (const v of x) m = Math.max(m, Math.abs(v)); this.port.postMessage(m); } return true; }
    });`;
    await ctx.audioWorklet.addModule(URL.createObjectURL(new Blob([code], { type: 'text/javascript' })));
    const rec = new AudioWorkletNode(ctx, 'rec', { numberOfInputs: 1, numberOfOutputs: 0 });
    let max = 0;
    rec.port.onmessage = (e) => { max = Math.max(max, e.data); };
    engine.node.connect(rec);
    document.dispatchEvent(new KeyboardEvent('keydown', { key: ' ', code: 'Space', bubbles: true }));
    await new Promise((r) => setTimeout(r, 1500));
    document.dispatchEvent(new KeyboardEvent('keydown', { key: ' ', code: 'Space', bubbles: true }));
    engine.node.disconnect(rec);
    return max;
  });
  assert.ok(loud > 0.05, 'the take plays: peak ' + loud);
  await p2.keyboard.press('Control+z');
  await p2.waitForFunction(() => globalThis.__marbulon.store.project.tracks[0]?.name === 'Voice');
  assert.deepEqual(p2.errors, []);
  await fresh.close();

  // The MIDI export address carries the workspace, so a plain link gets
  // the file, not an error page.
  const ctx3 = await browser.browser.newContext({ acceptDownloads: true });
  const p3 = await openClient(ctx3, srv.url);
  const bare = await p3.evaluate(() => globalThis.__marbulon.session.rawFetch('/api/export/midi').then((r) => r.status));
  assert.notEqual(bare, 200);
  const midi = await download(p3, () => p3.evaluate(() => {
    const a = document.createElement('a');
    a.href = globalThis.__marbulon.session.spaceURL('/api/export/midi');
    a.download = '';
    document.body.append(a);
    a.click();
  }));
  assert.equal((await fs.readFile(midi.file)).subarray(0, 4).toString('latin1'), 'MThd');
  await ctx3.close();
  await srv.stop();
  srv = null;
});

// A large bundle's takes are read where they lie, as slices of the picked
// file; this browser context keeps its storage in memory, where such a
// Blob stays a reference to the file unless the store copies it.
test('the takes of a large bundle belong to the browser once imported: the file deleted, they still open', async () => {
  const own = await startServer({ args: ['-workspaces', path.join(dir, 'ws-large')] });
  const ctx = await browser.browser.newContext();
  try {
    const page = await openClient(ctx, own.url, { setup: noNativeDialogs });
    // Past the size read into memory at once: its takes are read where
    // they lie in the file.
    const id = 'aud' + 'f'.repeat(24);
    const wav = toneWAV({ sec: 360, amp: 0.5 });
    assert.ok(wav.length > 64 << 20);
    const project = { ...(await page.evaluate(() => globalThis.__marbulon.store.project)), name: 'Long take' };
    project.assets = { ...(project.assets || {}), [id]: { id, kind: 'audio', name: 'Long take', path: 'assets/' + id + '.wav', sampleRate: 48000, channels: 1 } };
    const enc = new TextEncoder();
    const bundle = await writeZip([
      { name: 'marbulon.json', data: enc.encode(JSON.stringify({ format: 'marbulon-project', version: 1, name: project.name, exported: new Date().toISOString() })) },
      { name: 'project.json', data: enc.encode(JSON.stringify(project)) },
      { name: 'assets/' + id + '.wav', data: wav },
    ]);
    const file = path.join(dir, 'Long take.marbulon');
    await fs.writeFile(file, new Uint8Array(await bundle.arrayBuffer()));
    await openProjects(page);
    await page.setInputFiles('input[type=file][accept*=".marbulon"]', file);
    // Reading and storing ~70 MB: bounded, but not by the usual wait.
    await page.waitForSelector('dialog.askdlg[open], .toast.error', { timeout: 120000 });
    assert.equal(await page.$$eval('.toast.error', (t) => t.map((x) => x.textContent).join(' | ')), '');
    await reloadsAfter(page, async () => {
      assert.equal(await answer(page, { button: 'Open' }), 'Imported “Long take.marbulon”. Open it now?');
    });
    assert.equal(await page.evaluate(() => globalThis.__marbulon.store.project.name), 'Long take');
    await fs.rm(file);
    // Opened again from the store alone: the take reads whole, and the
    // server's workspace got it.
    await reloadsAfter(page, () => page.reload());
    const got = await page.evaluate(async (id) => {
      const { session } = globalThis.__marbulon;
      const blob = await session.store.getAsset(session.pid, id);
      let stored;
      try {
        const b = new Uint8Array(await blob.arrayBuffer());
        let sum = 0;
        for (let i = 0; i < b.length; i += 997) sum = (sum * 31 + b[i]) >>> 0;
        stored = { size: b.length, sum };
      } catch (e) {
        stored = { error: e.name + ': ' + e.message };
      }
      await session.flush();
      const r = await session.own('/api/assets/' + id);
      return { stored, served: r.ok ? (await r.blob()).size : r.status };
    }, id);
    let sum = 0;
    for (let i = 0; i < wav.length; i += 997) sum = (sum * 31 + wav[i]) >>> 0;
    assert.deepEqual(got, { stored: { size: wav.length, sum }, served: wav.length });
    assert.deepEqual(page.errors, []);
  } finally {
    await ctx.close();
    await own.stop();
  }
});

test('projects stored by the version before the listing store are listed after the upgrade', async () => {
  const s = await startServer({ args: ['-workspaces', path.join(dir, 'ws-old')] });
  try {
    const ctx = await browser.browser.newContext();
    const old = await ctx.newPage();
    await old.goto(new URL('/healthz', s.url).href);
    // The database as the earlier version left it: three stores, version 2.
    const made = await fetch(new URL('/api/workspaces', s.url), { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"name":"Kept before"}' }).then((r) => r.json());
    await old.evaluate((project) => new Promise((resolve, reject) => {
      const req = indexedDB.open('tollvane', 2);
      req.onupgradeneeded = () => {
        const db = req.result;
        db.createObjectStore('projects', { keyPath: 'id' });
        db.createObjectStore('assets', { keyPath: ['pid', 'aid'] }).createIndex('pid', 'pid');
        db.createObjectStore('history', { keyPath: ['pid', 'id'] }).createIndex('pid', 'pid');
      };
      req.onsuccess = () => {
        const t = req.result.transaction('projects', 'readwrite');
        // The newer one opens (and is saved again); the older one stays as it was.
        const at = Date.now() - 3 * 3600e3;
        t.objectStore('projects').put({ id: 'p00000000000000000001', name: 'Kept before', created: at, updated: at, size: 2_500_000, project });
        t.objectStore('projects').put({ id: 'p00000000000000000002', name: 'Newer', created: at, updated: at + 3600e3, size: 0, project: { ...project, name: 'Newer' } });
        t.oncomplete = () => {
          req.result.close();
          resolve();
        };
        t.onerror = () => reject(t.error);
      };
      req.onerror = () => reject(req.error);
    }), made.project);
    await old.close();
    const page = await openClient(ctx, s.url, { setup: noNativeDialogs });
    await openProjects(page);
    const r = await rows(page);
    const kept = r.find((x) => x.text.startsWith('Kept before'));
    assert.ok(kept, JSON.stringify(r));
    assert.equal(kept.text, 'Kept before · 3 h ago · 2.5 MB of audio');
    assert.equal(r.length, 2);
    assert.deepEqual(kept.buttons, ['Open', 'Export', 'Delete']);
    await ctx.close();
  } finally {
    await s.stop();
  }
});

test('folder storage: export works, importing is refused with its reason', async () => {
  const s = await startServer({ args: ['-dir', path.join(dir, 'folder-song')] });
  try {
    const ctx = await browser.browser.newContext({ acceptDownloads: true, deviceScaleFactor: 2, viewport: { width: 1200, height: 700 } });
    const page = await openClient(ctx, s.url, { setup: noNativeDialogs });
    await openProjects(page);
    const text = await dialogText(page);
    assert.match(text, /Saved in a folder on the server \(folder storage\)/);
    assert.match(text, /This server keeps one project in a folder\. Export a \.marbulon copy to open it elsewhere\./);
    assert.equal(await page.locator('dialog.projects button:has-text("New project")').count(), 0);
    await page.screenshot({ path: path.join(shots, 'projects-folder-dpr2.png') });
    const got = await download(page, () => page.click('dialog.projects button:has-text("Export this project")'));
    assert.match(run('unzip', ['-t', got.file]), /No errors detected/);
    await drop(page, got.name, await fs.readFile(got.file));
    assert.equal(await lastToast(page, 'error'), 'This server keeps one project in a folder; importing needs browser storage.');
    assert.deepEqual(page.errors, []);
    await ctx.close();
  } finally {
    await s.stop();
  }
});

test('desktop folders: new, open a folder that is no project, save as replacing the tab, a copy beside it, a recent folder gone, export and import', async () => {
  const token = crypto.randomBytes(12).toString('hex');
  const s = await startServer({ args: ['-desktop-token', token, '-workspaces', path.join(dir, 'dws')] });
  const home = path.join(dir, 'desk');
  await fs.mkdir(path.join(home, 'not a project'), { recursive: true });
  try {
    const ctx = await browser.browser.newContext();
    const setup = async (page) => {
      await noNativeDialogs(page);
      await page.addInitScript((token) => {
        // What the dialogs were asked, kept across the reloads.
        const answer = (o) => {
          localStorage.setItem('test.picks', JSON.stringify([...JSON.parse(localStorage.getItem('test.picks') || '[]'), o.title]));
          return Promise.resolve(JSON.parse(localStorage.getItem('test.answer') || 'null'));
        };
        globalThis.__marbulonDesktop = { token, engine: '', pickFolder: answer, pickSave: answer, pickFile: answer, version: async () => 'test' };
      }, token);
    };
    const page = await openClient(ctx, s.url, { setup });
    const pickWith = (v) => page.evaluate((v) => localStorage.setItem('test.answer', JSON.stringify(v)), v);
    const picks = () => page.evaluate(() => JSON.parse(localStorage.getItem('test.picks') || '[]'));
    const info = () => page.evaluate(() => ({ folder: globalThis.__marbulon.session.folder, name: globalThis.__marbulon.store.project.name, tabs: globalThis.__marbulon.session.tabs().open.map((t) => t.k) }));
    assert.equal((await info()).folder, '');

    // Save as… on the unsaved project: its tab becomes the folder's.
    await openProjects(page);
    assert.match(await dialogText(page), /Not saved yet: “Save as…” to choose where it's kept\./);
    await pickWith(home);
    await page.click('dialog.projects button:has-text("Save as…")');
    await reloadsAfter(page, async () => {
      assert.equal(await answer(page, { value: 'First', button: 'Choose where…' }), 'Save as');
    });
    let now = await info();
    assert.equal(now.folder, path.join(home, 'First'));
    assert.deepEqual(now.tabs, ['f:' + path.join(home, 'First')]);
    assert.deepEqual(await picks(), ['Where to save “First”']);

    // Save a copy as…: the copy opens in a tab beside it.
    await openProjects(page);
    assert.match(await dialogText(page), new RegExp('Saved automatically in ' + path.join(home, 'First')));
    await page.click('dialog.projects button:has-text("Save a copy as…")');
    await reloadsAfter(page, async () => {
      assert.equal(await answer(page, { value: 'Copy', button: 'Choose where…' }), 'Save a copy as');
    });
    now = await info();
    assert.deepEqual(now.tabs, ['f:' + path.join(home, 'First'), 'f:' + path.join(home, 'Copy')]);
    assert.equal(now.name, 'Copy');

    // New project…: asked for its name, then where.
    await openProjects(page);
    await page.click('dialog.projects button:has-text("New project…")');
    await reloadsAfter(page, async () => {
      assert.equal(await answer(page, { value: 'Fresh <b>one</b>', button: 'Choose where…' }), 'Name the new project');
    });
    now = await info();
    assert.equal(now.folder, path.join(home, 'Fresh -b-one-b-'));
    assert.equal(now.name, 'Fresh <b>one</b>');
    assert.ok((await fs.stat(path.join(home, 'Fresh -b-one-b-', 'project.json'))).isFile());
    // A take in it, to travel through the bundle.
    const track = (await edit(page, 'AddTrack', { name: 'Voice', role: 'vocal', input: 'audio' })).cmd.id;
    const wav = toneWAV({ amp: 0.5 });
    const up = await page.evaluate(async ({ track, b64 }) => {
      const bin = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const r = await fetch('/api/audio?trackId=' + track + '&startTick=0&name=Tone', { method: 'POST', body: bin });
      return r.json();
    }, { track, b64: wav.toString('base64') });
    assert.ok(up.assetId, JSON.stringify(up));

    // Open… on a folder without project.json.
    await openProjects(page);
    await pickWith(path.join(home, 'not a project'));
    await page.click('dialog.projects button:has-text("Open…")');
    assert.equal(await lastToast(page, 'error'), path.join(home, 'not a project') + " isn't a Marbulon project (it has no project.json)");

    // A recent folder that went away.
    await fs.rm(path.join(home, 'Copy'), { recursive: true });
    await page.click('dialog.projects button:has-text("Close")');
    await openProjects(page);
    const recent = await rows(page);
    const gone = recent.find((x) => x.text.includes(path.join(home, 'Copy')));
    assert.ok(gone.text.endsWith(' · not there any more'), gone.text);
    assert.deepEqual(gone.buttons, ['Remove']);
    const first = recent.find((x) => x.text.includes(path.join(home, 'First')));
    assert.deepEqual(first.buttons, ['Open', 'Remove']);
    assert.equal(await page.$$eval('dialog.projects b', (b) => b.map((x) => x.textContent).join('|')), 'Fresh <b>one</b>');
    await page.screenshot({ path: path.join(shots, 'projects-desktop.png') });
    await page.locator('dialog.projects .prow.gone').getByRole('button', { name: 'Remove' }).click();
    await page.waitForFunction(() => !document.querySelector('dialog.projects .prow.gone'));

    // Export through the save dialog: the server writes the file.
    const out = path.join(dir, 'desk-export.marbulon');
    await pickWith(out);
    await page.click('dialog.projects button:has-text("Export .marbulon…")');
    assert.equal(await lastToast(page, 'ok'), 'Exported “Fresh <b>one</b>.marbulon”');
    assert.match(run('unzip', ['-t', out]), /No errors detected/);
    assert.equal(JSON.parse(run('unzip', ['-p', out, 'project.json'])).name, 'Fresh <b>one</b>');
    assert.ok(run('zipinfo', ['-1', out]).split('\n').some((n) => n.startsWith('assets/')), 'the take is in the bundle');
    assert.equal((await picks()).pop(), 'Export a copy');

    // Import it back into a new folder, and open it.
    await pickWith(path.join(home, 'imports'));
    await page.setInputFiles('input[type=file][accept*=".marbulon"]', out);
    const where = path.join(home, 'imports', 'Fresh -b-one-b-');
    await reloadsAfter(page, async () => {
      assert.equal(await answer(page, { button: 'Open' }), 'Imported “desk-export.marbulon” into ' + where + '. Open it now?');
    });
    assert.equal((await info()).folder, where);
    // The take came along into the new folder.
    const imported = JSON.parse(await fs.readFile(path.join(where, 'project.json'), 'utf8'));
    const take = imported.assets[up.assetId];
    assert.ok(take, JSON.stringify(imported.assets));
    const wavIn = (folder) => path.join(folder, 'assets', path.basename(take.path));
    assert.deepEqual(await fs.readFile(wavIn(where)), await fs.readFile(wavIn(path.join(home, 'Fresh -b-one-b-'))));
    assert.deepEqual(await page.evaluate(() => globalThis.__marbulon.store.project.tracks.map((t) => t.name)).then((n) => n.includes('Voice')), true);
    assert.deepEqual(page.errors, []);
    await ctx.close();
  } finally {
    await s.stop();
  }
});
