// The History dialog: its rows and times as tables, then in Chromium on a
// real server: the current row, restoring and undoing that, a revert that
// later changes touched, a producer turn as one row, a change from another
// window showing while the dialog is open, and names going in as text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { historyRows, changeTime, conflictList, actorName } from '../views/history.js';
import { clientReady, openClient } from '../tools/browser.mjs';
import { openRig } from '../tools/rig.mjs';

const shots = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/web-shots');

test('historyRows: a turn\'s changes one after the other are one row', () => {
  const it = (id, group) => ({ id, group });
  const items = [it('a', 'g1'), it('b', 'g1'), it('c'), it('d', 'g2'), it('e', 'g1'), it('f', ''), it('g'), it('h', 'g2'), it('i', 'g2')];
  assert.deepEqual(historyRows(items).map((r) => [r.group, r.items.map((x) => x.id).join('')]), [
    ['g1', 'ab'], ['', 'c'], ['g2', 'd'], ['g1', 'e'], ['', 'f'], ['', 'g'], ['g2', 'hi'],
  ]);
  assert.deepEqual(historyRows([]), []);
  assert.deepEqual(historyRows(undefined), []);
});

test('change times and actor names', () => {
  const now = new Date(2026, 5, 10, 15, 0, 0).getTime();
  const ago = (s) => new Date(now - s * 1000).toISOString();
  for (const [at, want] of [
    [ago(0), 'just now'],
    [ago(44.9), 'just now'],
    [ago(45), '1 min ago'],
    [ago(89), '1 min ago'],
    [ago(90), '2 min ago'],
    [ago(3599), '60 min ago'],
    ['not a time', ''],
  ]) assert.equal(changeTime(at, now), want, at);
  // Earlier today: the clock time only; another day: month and day too.
  assert.match(changeTime(new Date(2026, 5, 10, 9, 5).toISOString(), now), /^0?9:05(\s?AM)?$/);
  assert.match(changeTime(new Date(2026, 5, 9, 23, 30).toISOString(), now), /^Jun 9 (11:30\s?PM|23:30)$/);
  assert.deepEqual(['user', 'llm', 'generator', 'script'].map(actorName), ['You', 'Producer', 'Generator', 'script']);
});

test('a revert\'s conflicts: distinct parts, at most six, then the rest counted', () => {
  const c = (...parts) => parts.map((part) => ({ part }));
  assert.equal(conflictList(c('track “Bass”', 'track “Bass”', 'tempo')), 'track “Bass”\n• tempo');
  assert.equal(conflictList(c('1', '2', '3', '4', '5', '6')), '1\n• 2\n• 3\n• 4\n• 5\n• 6');
  assert.equal(conflictList(c('1', '2', '3', '4', '5', '6', '7', '7', '8')), '1\n• 2\n• 3\n• 4\n• 5\n• 6\n• …and 2 more');
});

let rig;
let dir;
let srv;
let browser;
before(async () => {
  rig = await openRig({ args: (d) => ['-workspaces', path.join(d, 'ws')] });
  ({ dir, srv, browser } = rig);
  await fs.mkdir(shots, { recursive: true });
});
after(() => rig?.close());

// A command as the page sends it, through its own command path.
const edit = (page, type, cmd) => page.evaluate(async ({ type, cmd }) => {
  const src = document.querySelector('script[type=module]').src;
  const ctx = await import(new URL('./ctx.js', src));
  await ctx.cmd(type, cmd);
  await ctx.refresh();
}, { type, cmd });

const rows = (page) => page.$$eval('dialog.history .hrow', (rs) => rs.map((r) => ({
  cls: r.className,
  who: r.querySelector('.hwho')?.textContent,
  what: r.querySelector('.hwhat')?.textContent,
  when: r.querySelector('.hwhen')?.textContent || '',
  buttons: [...r.querySelectorAll('button.hact')].map((b) => b.textContent),
})));

async function openHistory(page) {
  await page.click('.tb[data-act="history"]');
  await page.waitForSelector('dialog.history[open] .hrow');
}

const songName = (page) => page.evaluate(() => globalThis.__marbulon.store.project.name);
const trackName = (page, id) => page.evaluate((id) => globalThis.__marbulon.store.project.tracks.find((t) => t.id === id).name, id);

test('three edits, restore to the oldest, undo that, a revert that asks first, Cancel changing nothing', async () => {
  const ctx = await browser.browser.newContext();
  const page = await openClient(ctx, srv.url);
  const track = await page.evaluate(() => globalThis.__marbulon.store.project.tracks[0].id);
  const evil = '<img src=x onerror=globalThis.pwned=1>';
  await edit(page, 'RenameTrack', { trackId: track, name: 'Alpha' });
  await edit(page, 'SetProjectName', { name: evil });
  await edit(page, 'RenameTrack', { trackId: track, name: 'Beta' });
  await openHistory(page);
  let r = await rows(page);
  assert.equal(r.length, 4, JSON.stringify(r));
  assert.match(r[0].cls, /\bnow\b/);
  assert.match(r[0].when, / · current$/);
  assert.deepEqual(r[0].buttons, ['Revert']);
  assert.equal(r[0].who, 'You');
  assert.deepEqual(r[1].buttons, ['Restore to here', 'Revert']);
  // The name went in as text: shown, not run.
  assert.ok(r[1].what.includes(evil), r[1].what);
  assert.equal(await page.evaluate(() => globalThis.pwned), undefined);
  assert.equal(await page.$$eval('dialog.history img', (x) => x.length), 0);
  assert.match(r[3].cls, /\bstart\b/);
  assert.equal(r[3].what, 'New project');
  assert.deepEqual(r[3].buttons, ['Restore to here']);
  await page.screenshot({ path: path.join(shots, 'history-three.png') });

  // Restore to just after the oldest of the three.
  await page.locator('dialog.history .hrow').nth(2).getByRole('button', { name: 'Restore to here' }).click();
  await page.waitForSelector('.toast.ok:has-text("Restored (⌘Z to undo)")');
  await page.waitForFunction(() => globalThis.__marbulon.store.project.tracks[0].name === 'Alpha');
  assert.notEqual(await songName(page), evil);
  // The list reloads after the project: the restore is its newest row.
  await page.waitForFunction(() => document.querySelectorAll('dialog.history .hrow').length === 5);
  r = await rows(page);
  assert.match(r[0].what, /^Restored the project to just after “Renamed .* to "Alpha"”/);
  assert.deepEqual(r[0].buttons, ['Revert']);

  // ⌘Z undoes the restore: the three edits are back.
  await page.click('dialog.history button:has-text("Close")');
  await page.keyboard.press('Control+z');
  await page.waitForFunction(() => globalThis.__marbulon.store.project.tracks[0].name === 'Beta');
  assert.equal(await songName(page), evil);

  // Reverting the first rename: the later one edited the same track.
  await openHistory(page);
  r = await rows(page);
  const first = r.findIndex((x) => x.what.endsWith(' to "Alpha"'));
  assert.ok(first > 0, JSON.stringify(r));
  const revRev = await page.evaluate(() => globalThis.__marbulon.store.project.rev);
  await page.locator('dialog.history .hrow').nth(first).getByRole('button', { name: 'Revert' }).click();
  const question = page.locator('dialog.askdlg .askq');
  await question.waitFor();
  assert.match(await question.textContent(), /^Later changes also edited:\n• ./);
  assert.equal(await page.textContent('dialog.askdlg .askhint'), 'Those parts go back to how they were before this change.');
  await page.screenshot({ path: path.join(shots, 'history-conflict.png') });
  await page.click('dialog.askdlg button:has-text("Cancel")');
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => globalThis.__marbulon.store.project.rev), revRev);
  assert.equal(await trackName(page, track), 'Beta');
  // Asked again and forced, it goes through.
  await page.locator('dialog.history .hrow').nth(first).getByRole('button', { name: 'Revert' }).click();
  await page.click('dialog.askdlg button:has-text("Revert anyway")');
  await page.waitForSelector('.toast.ok:has-text("Reverted (⌘Z to undo)")');
  await page.waitForFunction((id) => globalThis.__marbulon.store.project.tracks.find((t) => t.id === id).name !== 'Beta', track);
  assert.deepEqual(page.errors, []);
  await ctx.close();
});

test('a producer turn of five changes is one row; a change from another window shows while open', async () => {
  // The turn's lines as the server would have logged them for the producer.
  const made = await fetch(new URL('/api/workspaces', srv.url), { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"name":"Turn"}' }).then((r) => r.json());
  const H = { 'Content-Type': 'application/json', 'X-Marbulon-Workspace': made.id };
  const cmd = (type, c) => fetch(new URL('/api/commands', srv.url), { method: 'POST', headers: H, body: JSON.stringify({ baseRev: -1, type, cmd: c }) }).then(async (r) => assert.equal(r.status, 200, await r.text()));
  await cmd('AddTrack', { name: 'T', role: 'keys' });
  const base = (await fetch(new URL('/api/project', srv.url), { headers: H }).then((r) => r.json())).project;
  const tid = base.tracks[0].id;
  for (const n of ['One', 'Two', 'Three', 'Four', 'Five']) await cmd('RenameTrack', { trackId: tid, name: n });
  const log = await fetch(new URL('/api/history/log?since=-1', srv.url), { headers: H }).then((r) => r.json());
  const lines = log.entries.map((e, i) => (i === 0 ? e.line : e.line.replace('"actor":"user"', '"actor":"llm","group":"turn-1"')));
  assert.equal(lines.filter((l) => l.includes('turn-1')).length, 5, 'the envelope carries the actor as expected');

  const ctx = await browser.browser.newContext();
  const page = await openClient(ctx, srv.url);
  // Into the page's own browser store, then opened the way a reload opens it.
  await page.evaluate(async ({ project, lines }) => {
    const src = document.querySelector('script[type=module]').src;
    const { BrowserStore, newProjectId } = await import(new URL('../lib/storage.js', src));
    const s = new BrowserStore();
    const pid = newProjectId();
    await s.save(pid, project);
    await s.appendHistory(pid, lines.map((line) => {
      const e = JSON.parse(line);
      return { id: e.env.id, rev: e.rev, from: e.from, line };
    }));
    sessionStorage.setItem('marbulon.project', pid);
    localStorage.setItem('marbulon.project', pid);
  }, { project: (await fetch(new URL('/api/project', srv.url), { headers: H }).then((r) => r.json())).project, lines });
  await page.reload();
  await clientReady(page);
  await openHistory(page);
  let r = await rows(page);
  assert.equal(r[0].who, 'Producer');
  assert.match(r[0].what, /^5 changes: .*; …$/);
  assert.equal(r.length, 3, JSON.stringify(r));
  await page.click('dialog.history .hlink');
  const all = await page.$$eval('dialog.history .hall li', (li) => li.map((x) => x.textContent));
  assert.equal(all.length, 5);
  assert.ok(all[0].includes('One') && all[4].includes('Five'), all.join(' | '));
  assert.equal(await page.textContent('dialog.history .hlink'), ' hide');
  await page.screenshot({ path: path.join(shots, 'history-turn.png') });

  // Another window of the same workspace edits; the open dialog follows.
  const ws = await page.evaluate(() => globalThis.__marbulon.session.ws);
  await fetch(new URL('/api/commands', srv.url), { method: 'POST', headers: { ...H, 'X-Marbulon-Workspace': ws }, body: JSON.stringify({ baseRev: -1, type: 'SetProjectName', cmd: { name: 'From elsewhere' } }) });
  await page.waitForFunction(() => document.querySelector('dialog.history .hrow .hwhat')?.textContent.includes('From elsewhere'), null, { timeout: 3000 });
  r = await rows(page);
  assert.equal(r[0].who, 'You');
  assert.equal(r[1].who, 'Producer');
  // The expanded turn stays expanded.
  assert.equal(await page.$$eval('dialog.history .hall li', (li) => li.length), 5);
  // The backdrop closes it.
  await page.mouse.click(5, 5);
  await page.waitForSelector('dialog.history:not([open])', { state: 'attached' });
  assert.deepEqual(page.errors, []);
  await ctx.close();
});

test('a long history draws more rows as it is scrolled, down to the start line', async () => {
  const ctx = await browser.browser.newContext();
  const page = await openClient(ctx, srv.url);
  await page.evaluate(async () => {
    for (let i = 0; i < 130; i++) {
      const r = await fetch('/api/commands', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ baseRev: -1, type: 'SetProjectName', cmd: { name: 'Name ' + i } }) });
      if (!r.ok) throw new Error(await r.text());
    }
  });
  await openHistory(page);
  const count = () => page.$$eval('dialog.history .hrow', (r) => r.length);
  const first = await count();
  assert.ok(first < 130, 'drawn at first: ' + first);
  assert.equal(await page.locator('dialog.history .hrow.start').count(), 0);
  for (let i = 0; i < 20 && !(await page.locator('dialog.history .hrow.start').count()); i++) {
    await page.hover('dialog.history .hlist');
    await page.mouse.wheel(0, 4000);
    await page.waitForTimeout(100);
  }
  assert.equal(await count(), 131);
  assert.equal(await page.textContent('dialog.history .hrow.start .hwhat'), 'New project');
  assert.match(await page.textContent('dialog.history .hrow:nth-last-child(2) .hwhat'), /Name 0/);
  // A change while scrolled down keeps the rows drawn.
  await page.evaluate(() => fetch('/api/commands', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ baseRev: -1, type: 'SetProjectName', cmd: { name: 'One more' } }) }));
  await page.waitForFunction(() => document.querySelector('dialog.history .hrow .hwhat')?.textContent.includes('One more'));
  assert.equal(await count(), 132);
  await ctx.close();
});

test('at dpr 2 the dialog draws crisp, and an empty history says so', async () => {
  const made = await fetch(new URL('/api/workspaces', srv.url), { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"name":"Fresh"}' }).then((r) => r.json());
  const ctx = await browser.browser.newContext({ deviceScaleFactor: 2, viewport: { width: 1200, height: 760 } });
  const page = await openClient(ctx, srv.url);
  await page.evaluate(async (project) => {
    const src = document.querySelector('script[type=module]').src;
    const { BrowserStore, newProjectId } = await import(new URL('../lib/storage.js', src));
    const pid = newProjectId();
    await new BrowserStore().save(pid, project);
    sessionStorage.setItem('marbulon.project', pid);
  }, made.project);
  await page.reload();
  await clientReady(page);
  await page.click('.tb[data-act="history"]');
  await page.waitForSelector('dialog.history[open] .hempty');
  assert.equal(await page.textContent('dialog.history .hempty'), 'No changes yet.');
  await page.screenshot({ path: path.join(shots, 'history-empty-dpr2.png') });
  await ctx.close();
});

test('restoring to where the project is says "Already there" and changes nothing; a double click on Restore restores once', async () => {
  const ctx = await browser.browser.newContext();
  const page = await openClient(ctx, srv.url);
  const track = await page.evaluate(() => globalThis.__marbulon.store.project.tracks[0].id);
  await edit(page, 'RenameTrack', { trackId: track, name: 'One' });
  await edit(page, 'RenameTrack', { trackId: track, name: 'Two' });
  await openHistory(page);
  const state = () => page.evaluate(async () => ({
    rev: globalThis.__marbulon.store.project.rev,
    items: (await (await fetch('/api/history')).json()).items.length,
  }));
  const was = await state();
  // The dialog's own restore, to the revision the project is at: nothing
  // in the list offers it, but a list one change behind would.
  await page.evaluate(async (rev) => {
    const href = document.querySelector('link[rel="modulepreload"][href$="/app/views.js"]').href;
    const { dialogs } = await import(href);
    await (await dialogs.history()).act('restore', rev);
  }, was.rev);
  await page.waitForSelector('.toast:has-text("Already there")');
  assert.deepEqual(await state(), was);
  assert.equal((await rows(page)).length, 3);

  // Two quick clicks on one row's Restore: one restore, one new row. Both
  // clicks would send their request at once, so every restore asked for
  // has been sent by the time the first one's row shows.
  const asked = { sent: 0, done: 0 };
  page.on('request', (r) => r.url().endsWith('/api/history/restore') && asked.sent++);
  page.on('requestfinished', (r) => r.url().endsWith('/api/history/restore') && asked.done++);
  await page.locator('dialog.history .hrow').nth(1).getByRole('button', { name: 'Restore to here' }).dblclick();
  await page.waitForFunction(() => globalThis.__marbulon.store.project.tracks[0].name === 'One');
  await page.waitForFunction((n) => document.querySelectorAll('dialog.history .hrow').length >= n, 4);
  for (let i = 0; i < 100 && asked.done < asked.sent; i++) await page.waitForTimeout(50);
  assert.equal(asked.sent, 1, 'restores asked for');
  await page.waitForFunction((rev) => globalThis.__marbulon.store.project.rev >= rev, was.rev + asked.sent);
  const now = await state();
  assert.equal(now.rev, was.rev + 1, 'restores made: ' + (now.rev - was.rev));
  assert.equal(now.items, was.items + 1);
  assert.deepEqual(page.errors, []);
  await ctx.close();
});
