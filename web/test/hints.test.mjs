// A server without a producer: the panel says why in its input, and a
// message that gets through anyway shows the server's refusal. The hints,
// started by hand (they never start by themselves in a driven browser):
// six Undo within a minute show the History card, "Show me" makes the
// History button glow, "Got it" retires a hint across reloads, and a
// fourth card in one page load never shows, while the next load shows it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openClient } from '../tools/browser.mjs';
import { command } from '../tools/server.mjs';
import { openRig } from '../tools/rig.mjs';

const shots = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/web-shots');
const BAR = 3840;

let rig;
let srv;
let browser;

async function song(base) {
  await command(base, 'AddTrack', { id: 'keys', name: 'Keys', role: 'keys', instrument: { bank: 'gm', program: 0 } });
  await command(base, 'AddClip', { trackId: 'keys', clip: { id: 'k1', start: 0, len: 16 * BAR, origin: 'human', notes: [{ tick: 0, dur: 960, pitch: 60, vel: 90 }] } });
  // Changes enough for the Undo presses of two page loads.
  for (let i = 0; i < 14; i++) await command(base, 'RenameTrack', { trackId: 'keys', name: 'Keys ' + i });
}

before(async () => {
  await fs.mkdir(shots, { recursive: true });
  rig = await openRig({ seed: song });
  ({ srv, browser } = rig);
});

after(() => rig?.close());

const project = async () => (await (await fetch(new URL('/api/project', srv.url))).json()).project;
const rev = (page) => page.evaluate(() => globalThis.__marbulon.store.rev);
const waitRev = (page, above) => page.waitForFunction((r) => globalThis.__marbulon.store.rev > r, above, { timeout: 8000 });
const startHints = (page) => page.evaluate(async () => {
  const h = await globalThis.__marbulon.hints();
  h.start(globalThis.__marbulon.store, { force: true, gap: 0 });
});
const cardId = (page) => page.evaluate(() => document.querySelector('.hint-card:not(.hiding)')?.dataset.hint ?? '');
const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('marbulon.hints') || 'null'));

async function undo(page, times) {
  await page.click('#transport .info');
  for (let i = 0; i < times; i++) {
    const r = await rev(page);
    await page.keyboard.press('Control+z');
    await waitRev(page, r);
  }
}

async function clickPlay(page, times) {
  for (let i = 0; i < times; i++) await page.click('#transport [data-act="play"]');
  if (await page.evaluate(() => globalThis.__marbulon.store.transport.playing)) await page.click('#transport [data-act="play"]');
}

// Splits the keys' first clip a bar in (its lane menu's "Split here"),
// then deletes the left piece (its "Delete").
async function splitDelete(page) {
  const p = await project();
  await page.waitForFunction((w) => globalThis.__marbulon.store.rev >= w, p.rev);
  const c = p.tracks[0].clips[0];
  const at = await page.evaluate(() => {
    const { arrange, store, TOP } = globalThis.__marbulon;
    arrange.syncViewport();
    const r = arrange.overlay.getBoundingClientRect();
    return { left: r.left + arrange.vp.x0, px: arrange.vp.pxPerTick, scroll: arrange.vp.scrollTick, y: r.top + TOP + store.laneY[0] - store.ui.scrollY + 30 };
  });
  const x = (tick) => at.left + (tick - at.scroll) * at.px;
  const item = (label) => page.locator('.ctxmenu .item').filter({ has: page.locator('.label').getByText(label, { exact: true }) });
  let r = await rev(page);
  await page.mouse.click(x(c.start + BAR), at.y, { button: 'right' });
  await item('Split here').click();
  await waitRev(page, r);
  r = await rev(page);
  await page.mouse.click(x(c.start + BAR / 2), at.y, { button: 'right' });
  await item('Delete').click();
  await waitRev(page, r);
}

test('without a producer the input says why; a message that gets through shows the refusal', async () => {
  const page = await openClient(browser.browser, srv.url);
  // Said once the server's answer on its producer is in.
  await page.waitForFunction(() => document.querySelector('#chat .chat-input').disabled, null, { timeout: 8000 });
  assert.equal(await page.getAttribute('#chat .chat-input', 'placeholder'), 'Chat disabled: start the server with an Anthropic key (or -provider openai)');
  await page.close();
  // A state read before the server lost its producer.
  const stale = await openClient(browser.browser, srv.url, {
    setup: (p) => p.route('**/api/chat/state', (r) => r.fulfill({ contentType: 'application/json', body: '{"enabled":true,"busy":false,"chordOptions":[],"sessionUsd":0,"ledgerUsd":0,"maxUsd":0,"planner":"p","fast":"f"}' })),
  });
  assert.equal(await stale.textContent('#chat .chat-cost'), 'planner p · fast f · spent $0.0000');
  await stale.click('#chat .chat-input');
  await stale.keyboard.type('hi');
  await stale.keyboard.press('Enter');
  await stale.waitForSelector('#chat .msg.error');
  assert.equal(await stale.textContent('#chat .msg.error'), 'chat is disabled (start the server with an API key or -provider openai)');
  assert.equal(await stale.inputValue('#chat .chat-input'), 'hi');
  assert.equal(await stale.evaluate(() => document.querySelector('#chat').classList.contains('busy')), false);
  await stale.close();
});

test('hints: the History card after six Undo, "Show me" glows, "Got it" retires across reloads', async () => {
  const ctx = await browser.browser.newContext({ viewport: { width: 1400, height: 800 }, deviceScaleFactor: 2 });
  const page = await openClient(ctx, srv.url);
  await startHints(page);
  await undo(page, 5);
  assert.equal(await cardId(page), '');
  await undo(page, 1);
  await page.waitForSelector('.hint-card.in');
  assert.equal(await cardId(page), 'history');
  assert.equal(await page.textContent('.hint-card .hint-text'),
    'Undoing a lot? History lists every change: jump back to any point in one click, or take back just one change.');
  assert.deepEqual(await page.$$eval('.hint-card button', (bs) => bs.map((b) => [b.textContent, b.title])),
    [['×', 'Not now'], ['Show me', ''], ['Got it', ''], ['Turn off hints', '']]);
  await page.screenshot({ path: path.join(shots, 'hint-card-dpr2.png') });
  await page.getByRole('button', { name: 'Show me' }).click();
  await page.waitForSelector('#transport [data-act="history"].hint-glow');
  await page.screenshot({ path: path.join(shots, 'hint-glow-dpr2.png') });
  await page.waitForFunction(() => !document.querySelector('.hint-card'));

  // The next moment: five clicks on Play. "Got it".
  await clickPlay(page, 5);
  await page.waitForSelector('.hint-card.in');
  assert.equal(await cardId(page), 'space-plays');
  await page.getByRole('button', { name: 'Got it' }).click();
  assert.deepEqual(await stored(page), { off: false, seen: { history: { n: 1, done: true }, 'space-plays': { n: 1, done: true } } });

  // Answered hints stay away after a reload; others still come.
  await page.reload();
  await page.waitForSelector('body[data-ready="1"]');
  await startHints(page);
  // Quick starts from one spot would bring the loop hint in first, which
  // playing with the loop on never does.
  await page.click('#transport [data-act="loop"]');
  await page.waitForFunction(() => globalThis.__marbulon.store.transport.loop);
  await clickPlay(page, 5);
  await page.click('#transport [data-act="loop"]');
  await splitDelete(page);
  await page.waitForSelector('.hint-card.in');
  assert.equal(await cardId(page), 'trim-edges');
  assert.equal(await page.locator('.hint-card').getByRole('button', { name: 'Show me' }).count(), 0);

  // The switch under the shortcuts: seen hints forgotten, the choice kept.
  await page.locator('.hint-card .hint-x').click();
  await page.click('#transport [data-act="help"]');
  const row = page.locator('dialog.help .hints-row');
  assert.equal(await row.locator('label').textContent(), ' Show hints: tips about easier ways to do what you\'re doing');
  assert.equal(await row.locator('input[type=checkbox]').isChecked(), true);
  await row.getByRole('button', { name: 'Show seen hints again' }).click();
  assert.equal(await row.locator('button').textContent(), 'Done');
  assert.equal(await row.locator('button').isDisabled(), true);
  assert.deepEqual(await stored(page), { off: false, seen: {} });
  await row.locator('input[type=checkbox]').uncheck();
  assert.deepEqual(await stored(page), { off: true, seen: {} });
  assert.deepEqual(page.errors, []);
  await ctx.close();
});

test('hints: a fourth card in one page load never shows; the next load shows it', async () => {
  const ctx = await browser.browser.newContext({ viewport: { width: 1400, height: 800 } });
  const page = await openClient(ctx, srv.url);
  await startHints(page);
  const dismiss = async (id) => {
    await page.waitForSelector('.hint-card.in');
    assert.equal(await cardId(page), id);
    await page.locator('.hint-card .hint-x').click();
    await page.waitForFunction(() => !document.querySelector('.hint-card'));
  };
  await undo(page, 6);
  await dismiss('history');
  await clickPlay(page, 5);
  await dismiss('space-plays');
  await splitDelete(page);
  await dismiss('trim-edges');
  // The fourth moment of this load: trim-edges again, seen once only.
  await splitDelete(page);
  await page.waitForTimeout(400);
  assert.equal(await page.locator('.hint-card').count(), 0);
  assert.equal((await stored(page)).seen['trim-edges'].n, 1);
  await page.reload();
  await page.waitForSelector('body[data-ready="1"]');
  await startHints(page);
  await splitDelete(page);
  await page.waitForSelector('.hint-card.in');
  assert.equal(await cardId(page), 'trim-edges');
  await ctx.close();
});
