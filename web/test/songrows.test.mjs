// The song rows on a real folder-mode server with real drags, clicks and
// keys: a section drawn on an empty row and named, its edges dragged to
// bars and against its neighbours, chords typed, tempo markers dragged, a
// key change made from its form, bars inserted and a meter changed, and
// what the server refuses shown as it says it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openClient } from '../tools/browser.mjs';
import { command } from '../tools/server.mjs';
import { openRig } from '../tools/rig.mjs';
import { tempoScale, bpmY, dragBpm } from '../lib/song.js';

const shots = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/web-shots');
const HOSTILE = '<img src=x onerror="window.__pwned=1">';
const BAR = 3840;

let rig;
let srv;
let browser;

// Three MIDI tracks (one in a group), a bus the bass feeds, a tempo ramp
// and a key change; no sections yet.
async function song(base) {
  await command(base, 'AddTrack', { id: 'keys', name: 'Keys', role: 'keys', instrument: { bank: 'gm', program: 0 } });
  await command(base, 'AddTrack', { id: 'bass', name: 'Bass', role: 'bass', instrument: { bank: 'gm', program: 33 } });
  await command(base, 'AddTrack', { id: 'pad', name: 'Pad', role: 'keys' });
  await command(base, 'AddTrack', { id: 'bus', name: 'Bus 1', role: 'other', input: 'bus' });
  await command(base, 'SetRouting', { trackId: 'bass', output: 'bus' });
  await command(base, 'GroupTracks', { id: 'g7', name: 'Group 7', trackIds: ['pad'] });
  const notes = [{ tick: 0, dur: 960, pitch: 60, vel: 100 }];
  await command(base, 'AddClip', { trackId: 'keys', clip: { id: 'k1', start: 0, len: 2 * BAR, origin: 'human', notes } });
  await command(base, 'AddClip', { trackId: 'keys', clip: { id: 'k2', start: 8 * BAR, len: 4 * BAR, origin: 'human', notes } });
  await command(base, 'AddClip', { trackId: 'bass', clip: { id: 'b1', start: 0, len: 4 * BAR, origin: 'human', notes } });
  await command(base, 'SetTempo', { tick: 0, bpm: 120 });
  await command(base, 'SetTempo', { tick: 4 * BAR, bpm: 100, ramp: true });
  await command(base, 'SetTempo', { tick: 8 * BAR, bpm: 140 });
  await command(base, 'SetKey', { tick: 0, tonic: 'C', mode: 'major' });
  await command(base, 'SetKey', { tick: 8 * BAR, tonic: 'A', mode: 'minor' });
}

before(async () => {
  await fs.mkdir(shots, { recursive: true });
  rig = await openRig({ seed: song });
  ({ srv, browser } = rig);
});

after(() => rig?.close());

const get = async (p) => (await fetch(new URL(p, srv.url))).json();
const project = async () => (await get('/api/project')).project;

// 0.015 pixels a tick: a bar is 57.6 pixels and the view starts at bar 1.
async function openPage(dpr) {
  const page = await openClient(browser.browser, srv.url, {
    dpr,
    async setup(p) {
      p.sent = [];
      p.on('request', (r) => {
        if (r.url().endsWith('/api/commands') && r.method() === 'POST') p.sent.push(JSON.parse(r.postData()));
      });
    },
  });
  await page.evaluate(() => globalThis.__marbulon.store.setView({ pxPerTick: 0.015, scrollTick: 0, scrollY: 0 }));
  return page;
}

const geo = (page) => page.evaluate(() => {
  const a = globalThis.__marbulon.arrange;
  a.syncViewport();
  const r = a.overlay.getBoundingClientRect();
  return { left: r.left, top: r.top, x0: a.vp.x0, px: a.vp.pxPerTick, scroll: a.vp.scrollTick };
});
const X = (g, tick) => g.left + g.x0 + (tick - g.scroll) * g.px;
const rev = (page) => page.evaluate(() => globalThis.__marbulon.store.rev);
const waitRev = (page, above) => page.waitForFunction((r) => globalThis.__marbulon.store.rev > r, above, { timeout: 8000 });
const item = (page, label) => page.locator('.ctxmenu .item').filter({ has: page.locator('.label').getByText(label, { exact: true }) });
const toasts = (page) => page.evaluate(() => [...document.querySelectorAll('.toast')].map((t) => t.textContent));
const sentSince = (page, n) => page.sent.slice(n).map((c) => [c.type, c.cmd]);

// A press at (x0, y0), a drag in steps to (x1, y1), a release.
async function drag(page, x0, y0, x1, y1, { steps = 8, shift = false } = {}) {
  await page.mouse.move(x0, y0);
  if (shift) await page.keyboard.down('Shift');
  await page.mouse.down();
  for (let i = 1; i <= steps; i++) await page.mouse.move(x0 + ((x1 - x0) * i) / steps, y0 + ((y1 - y0) * i) / steps);
  await page.mouse.up();
  if (shift) await page.keyboard.up('Shift');
}

// The page holds the server's latest revision (a command it sent on an
// older one would be refused as stale and sent again).
async function synced(page) {
  const want = (await project()).rev;
  await page.waitForFunction((w) => globalThis.__marbulon.store.rev >= w, want, { timeout: 8000 });
}

// The commands the page sent since n, once the snapshot after them is in.
async function oneCommand(page, n, r) {
  const deadline = Date.now() + 8000;
  while (page.sent.length <= n && Date.now() < deadline) await new Promise((res) => setTimeout(res, 20));
  await waitRev(page, r);
  return sentSince(page, n);
}

const SEC_Y = 33;
const CHORD_Y = 52;
const KEY_Y = 70;

test('a drag on an empty section row draws bars from bar 1 and offers "Intro"; Enter adds it', async () => {
  const page = await openPage(1);
  const g = await geo(page);
  let n = page.sent.length;
  const r = await rev(page);
  // From just right of bar 1 to a little past bar 5: the span snaps to bars 1-4.
  await page.mouse.move(X(g, 0) + 3, g.top + SEC_Y);
  await page.mouse.down();
  for (let i = 1; i <= 8; i++) await page.mouse.move(X(g, 0) + 3 + ((X(g, 4 * BAR) + 10 - X(g, 0) - 3) * i) / 8, g.top + SEC_Y);
  await page.screenshot({ path: path.join(shots, 'songrows-new-section-dpr1.png') });
  const cursor = await page.evaluate(() => document.querySelector('#arrange-overlay').style.cursor);
  assert.equal(cursor, 'crosshair');
  await page.mouse.up();
  const field = page.locator('input.secname');
  await field.waitFor();
  assert.equal(await field.inputValue(), 'Intro');
  assert.equal(await field.evaluate((f) => f.maxLength), 60);
  const offered = await page.evaluate(() => [...document.querySelector('input.secname').list.options].map((o) => o.value));
  assert.deepEqual(offered, ['Intro', 'Verse', 'Pre-Chorus', 'Chorus', 'Post-Chorus', 'Bridge', 'Breakdown', 'Solo', 'Interlude', 'Drop', 'Outro']);
  assert.equal(page.sent.length, n, 'nothing is sent before the name is confirmed');
  await field.press('Enter');
  assert.deepEqual(await oneCommand(page, n, r), [['AddSection', { id: '', name: 'Intro', startTick: 0, endTick: 4 * BAR }]]);
  assert.deepEqual((await project()).sections.map((s) => [s.name, s.startTick, s.endTick]), [['Intro', 0, 4 * BAR]]);

  // A press and release without moving sends nothing, on the row or on a section.
  n = page.sent.length;
  await page.mouse.click(X(g, 6 * BAR), g.top + SEC_Y);
  await page.mouse.click(X(g, 2 * BAR), g.top + SEC_Y);
  const sel = await page.evaluate(() => ({ ...globalThis.__marbulon.store.selection }));
  assert.deepEqual([sel.startTick, sel.endTick], [0, 4 * BAR], 'a click on a section selects its bars');
  assert.equal(sel.trackIds.length, 4, 'on all tracks when none was selected');
  await page.waitForTimeout(300);
  assert.equal(page.sent.length, n);
  assert.equal(await page.locator('input.secname').count(), 0);
  await page.close();
});

test('section edges snap to bar lines, keep a bar, and stop at the neighbours; a new span stops at both', async () => {
  await command(srv.url, 'AddSection', { id: 'verse', name: 'Verse', startTick: 8 * BAR, endTick: 12 * BAR });
  const page = await openPage(1);
  const g = await geo(page);
  const intro = (await project()).sections.find((s) => s.name === 'Intro');
  const resize = async (fromTick, toX, want) => {
    const n = page.sent.length;
    const r = await rev(page);
    await drag(page, X(g, fromTick), g.top + SEC_Y, toX, g.top + SEC_Y);
    assert.deepEqual(await oneCommand(page, n, r), [['ResizeSection', want]]);
  };
  // Mid bar 6 snaps to the nearest bar line, bar 6.
  await resize(4 * BAR, X(g, 5.3 * BAR), { id: intro.id, startTick: 0, endTick: 5 * BAR });
  // Far past the verse's start: stops there.
  await resize(5 * BAR, X(g, 11 * BAR), { id: intro.id, startTick: 0, endTick: 8 * BAR });
  // At the shared edge the earlier section's end is taken; dragged to the
  // song's start, the section keeps its first bar.
  await resize(8 * BAR, X(g, 0) - 30, { id: intro.id, startTick: 0, endTick: BAR });
  // The verse's start, dragged far left, stops at the intro's end.
  await resize(8 * BAR, X(g, 0), { id: 'verse', startTick: BAR, endTick: 12 * BAR });

  // Between an intro (bars 1-2) and the verse (bars 9-12): a new span drawn
  // either way from bar 6 stops at them; Escape sends nothing.
  await command(srv.url, 'ResizeSection', { id: 'verse', startTick: 8 * BAR, endTick: 12 * BAR });
  await command(srv.url, 'ResizeSection', { id: intro.id, startTick: 0, endTick: 2 * BAR });
  await synced(page);
  let n = page.sent.length;
  await drag(page, X(g, 5 * BAR) + 3, g.top + SEC_Y, X(g, 0) + 3, g.top + SEC_Y);
  const field = page.locator('input.secname');
  await field.waitFor();
  assert.equal(await field.inputValue(), 'Verse 2', 'after the intro comes a verse; that name is taken');
  await field.press('Escape');
  await page.waitForTimeout(200);
  assert.equal(page.sent.length, n, 'Escape adds nothing');
  n = page.sent.length;
  const r = await rev(page);
  await page.mouse.move(X(g, 5 * BAR) + 3, g.top + SEC_Y);
  await page.mouse.down();
  for (let i = 1; i <= 8; i++) await page.mouse.move(X(g, 5 * BAR) + 3 + ((X(g, 11 * BAR) - X(g, 5 * BAR)) * i) / 8, g.top + SEC_Y);
  const label = await page.evaluate(() => globalThis.__marbulon.arrange.drag && [globalThis.__marbulon.arrange.drag.start, globalThis.__marbulon.arrange.drag.end]);
  assert.deepEqual(label, [5 * BAR, 8 * BAR], 'the span stops at the verse while dragging');
  await page.screenshot({ path: path.join(shots, 'songrows-span-stops-dpr1.png') });
  await page.mouse.up();
  await field.waitFor();
  await field.press('Enter');
  assert.deepEqual(await oneCommand(page, n, r), [['AddSection', { id: '', name: 'Verse 2', startTick: 5 * BAR, endTick: 8 * BAR }]]);
  await page.close();
});

test('a chord typed into the chord row lands on its bar; one the theory refuses shows the server\'s reason and changes nothing', async () => {
  const page = await openPage(2);
  const g = await geo(page);
  let n = page.sent.length;
  let r = await rev(page);
  await page.mouse.dblclick(X(g, 2 * BAR + 500), g.top + CHORD_Y);
  const field = page.locator('input.chordname');
  await field.waitFor();
  await field.fill('Am7');
  await field.press('Enter');
  assert.deepEqual(await oneCommand(page, n, r), [['SetChords', { startTick: 2 * BAR, endTick: 3 * BAR, chords: [{ tick: 2 * BAR, dur: BAR, symbol: 'Am7' }] }]]);
  assert.deepEqual((await project()).chords.map((c) => [c.tick, c.dur, c.symbol, c.source]), [[2 * BAR, BAR, 'Am7', 'user']]);

  // Typed over an existing chord: its span and symbol are offered.
  await page.mouse.dblclick(X(g, 2 * BAR + 1000), g.top + CHORD_Y);
  await field.waitFor();
  assert.equal(await field.inputValue(), 'Am7');
  await field.fill('Xq#9');
  n = page.sent.length;
  const before = await project();
  await field.press('Enter');
  await page.waitForFunction(() => [...document.querySelectorAll('.toast.error')].some((t) => t.textContent.startsWith('SetChords: ')));
  const said = (await toasts(page)).find((t) => t.startsWith('SetChords: '));
  assert.match(said, /chord 0/, 'the server\'s reason, as it words it');
  assert.deepEqual(sentSince(page, n).map((c) => c[0]), ['SetChords']);
  assert.deepEqual((await project()).chords, before.chords);
  await page.screenshot({ path: path.join(shots, 'songrows-chords-dpr2.png') });
  // A press on the chord row selects the bars of the section there.
  const intro = (await project()).sections.find((x) => x.name === 'Intro');
  await page.mouse.click(X(g, intro.startTick + BAR / 2), g.top + CHORD_Y);
  const sel = await page.evaluate(() => ({ ...globalThis.__marbulon.store.selection }));
  assert.deepEqual([sel.startTick, sel.endTick], [intro.startTick, intro.endTick]);
  await page.close();
});

test('a tempo marker dragged up submits one SetTempo, ten times finer with Shift; dragged sideways it moves to a bar', async () => {
  const page = await openPage(2);
  const g = await geo(page);
  const map = () => page.evaluate(() => globalThis.__marbulon.store.project.tempoMap.map((t) => ({ ...t })));
  const markerY = async (tick) => {
    const m = await map();
    const e = m.find((t) => t.tick === tick);
    return g.top + bpmY(e.bpm, tempoScale(m), 78, 24);
  };
  const up = async (shift) => {
    const m = await map();
    const e = m.find((t) => t.tick === 4 * BAR);
    const want = dragBpm(e.bpm, -10, tempoScale(m), 24, shift);
    const full = dragBpm(e.bpm, -10, tempoScale(m), 24, false);
    const y = await markerY(4 * BAR);
    const n = page.sent.length;
    const r = await rev(page);
    await drag(page, X(g, 4 * BAR), y, X(g, 4 * BAR), y - 10, { shift });
    assert.deepEqual(await oneCommand(page, n, r), [['SetTempo', { tick: 4 * BAR, bpm: want, ramp: true }]]);
    await page.waitForTimeout(200);
    assert.equal(page.sent.length, n + 1, 'one command for the whole drag');
    return [want - e.bpm, full - e.bpm];
  };
  const [coarse] = await up(false);
  assert.ok(coarse > 10, 'ten pixels up raise it by ' + coarse);
  const [fine, unshifted] = await up(true);
  assert.ok(fine > 0 && Math.abs(fine * 10 - unshifted) < 1, `Shift: ${fine} against ${unshifted}`);

  // Sideways by two bars and a bit: to bar 11, from its old tick.
  const y = await markerY(8 * BAR);
  const n = page.sent.length;
  const r = await rev(page);
  await drag(page, X(g, 8 * BAR), y, X(g, 10.2 * BAR), y);
  assert.deepEqual(await oneCommand(page, n, r), [['SetTempo', { tick: 10 * BAR, bpm: 140, ramp: false, from: 8 * BAR }]]);
  assert.deepEqual((await project()).tempoMap.map((t) => t.tick), [0, 4 * BAR, 10 * BAR]);
  // The first tempo stays at the start, moved only up or down.
  const y0 = await markerY(0);
  const n0 = page.sent.length;
  const r0 = await rev(page);
  await drag(page, X(g, 0) + 1, y0, X(g, 3 * BAR), y0 + 4);
  const [[type, c]] = await oneCommand(page, n0, r0);
  assert.equal(type, 'SetTempo');
  assert.equal(c.tick, 0);
  assert.equal(c.from, undefined);
  assert.ok(c.bpm < 120);
  // A press and release on a marker sends nothing.
  const n1 = page.sent.length;
  await page.mouse.click(X(g, 4 * BAR), await markerY(4 * BAR));
  await page.waitForTimeout(300);
  assert.equal(page.sent.length, n1);
  await page.screenshot({ path: path.join(shots, 'songrows-tempo-dpr2.png') });
  await command(srv.url, 'SetTempo', { tick: 0, bpm: 120 });
  await page.close();
});

test('the key menu\'s "Add a key change" form makes a new band; the first key change cannot be removed', async () => {
  const page = await openPage(2);
  const g = await geo(page);
  await page.mouse.click(X(g, 4 * BAR) + 4, g.top + KEY_Y, { button: 'right' });
  assert.equal(await page.locator('.ctxmenu .mhead').textContent(), 'C major from bar 1');
  assert.equal(await item(page, 'Remove this key change').isDisabled(), true);
  await item(page, 'Add a key change at bar 5…').click();
  assert.equal(await page.locator('.ctxform .mhead').textContent(), 'New key from bar 5');
  assert.equal(await page.locator('.ctxform select[name=tonic]').inputValue(), 'C', 'preset: the key in force');
  await page.locator('.ctxform select[name=tonic]').selectOption('D');
  await page.locator('.ctxform select[name=mode]').selectOption('dorian');
  const n = page.sent.length;
  const r = await rev(page);
  await page.locator('.ctxform button[type=submit]').click();
  assert.deepEqual(await oneCommand(page, n, r), [['SetKey', { tick: 4 * BAR, tonic: 'D', mode: 'dorian' }]]);
  const bands = await page.evaluate(() => globalThis.__marbulon.arrange.actions.keySegments().map((s) => [s.start, s.label]));
  assert.deepEqual(bands, [[0, 'C major'], [4 * BAR, 'D dorian'], [8 * BAR, 'A minor']]);

  // The first key has no marker to drag.
  const n1 = page.sent.length;
  await drag(page, X(g, 0) + 1, g.top + KEY_Y, X(g, 2 * BAR), g.top + KEY_Y);
  await page.waitForTimeout(300);
  assert.equal(page.sent.length, n1);
  // The new change's marker drags to another bar.
  const n2 = page.sent.length;
  const r2 = await rev(page);
  await drag(page, X(g, 4 * BAR), g.top + KEY_Y, X(g, 6 * BAR) + 8, g.top + KEY_Y);
  assert.deepEqual(await oneCommand(page, n2, r2), [['SetKey', { tick: 6 * BAR, tonic: 'D', mode: 'dorian', from: 4 * BAR }]]);
  await page.screenshot({ path: path.join(shots, 'songrows-key-dpr2.png') });
  await page.close();
});

test('"Insert 4 bars before it" moves the later clips and says so; a meter change redraws the bar numbers', async () => {
  const page = await openPage(1);
  const g = await geo(page);
  const before = await project();
  const verse = before.sections.find((s) => s.id === 'verse');
  await page.mouse.click(X(g, verse.startTick + BAR), g.top + SEC_Y, { button: 'right' });
  assert.equal(await page.locator('.ctxmenu .mhead').textContent(), 'Verse · bars 9-12');
  let n = page.sent.length;
  let r = await rev(page);
  await item(page, 'Insert 4 bars before it').click();
  assert.deepEqual(await oneCommand(page, n, r), [['InsertTime', { at: 8 * BAR, bars: 4 }]]);
  await page.waitForFunction(() => [...document.querySelectorAll('.toast')].some((t) => t.textContent === 'Inserted 4 bars at bar 9 (Ctrl+Z to undo)'));
  const after = await project();
  const clip = (p, id) => p.tracks.flatMap((t) => t.clips || []).find((c) => c.id === id);
  assert.equal(clip(after, 'k2').start, clip(before, 'k2').start + 4 * BAR, 'the later clip moved along');
  assert.equal(clip(after, 'k1').start, 0, 'the earlier one stayed');
  assert.equal(after.sections.find((s) => s.id === 'verse').startTick, 12 * BAR);

  // 3/4 from bar 5, from the ruler's menu.
  const ruler = { x: X(g, 0), y: g.top, width: 16 * 0.015 * BAR, height: 24 };
  const was = await page.screenshot({ clip: ruler });
  await page.mouse.click(X(g, 4 * BAR) + 5, g.top + 16, { button: 'right' });
  await item(page, 'Change time signature at bar 5…').click();
  assert.equal(await page.locator('.ctxform .mhead').textContent(), 'Time signature from bar 5');
  await page.locator('.ctxform input[name=num]').fill('3');
  n = page.sent.length;
  r = await rev(page);
  const draws = await page.evaluate(() => globalThis.__marbulon.arrange.draws);
  await page.locator('.ctxform button[type=submit]').click();
  assert.deepEqual(await oneCommand(page, n, r), [['SetMeter', { tick: 4 * BAR, num: 3, den: 4 }]]);
  await page.waitForFunction(() => [...document.querySelectorAll('.toast.ok')].some((t) => t.textContent === 'Time signature 3/4 from bar 5'));
  await page.waitForFunction((d) => globalThis.__marbulon.arrange.draws > d, draws);
  const bars = await page.evaluate(() => globalThis.__marbulon.store.timing.bars.slice(3, 8).map((b) => b.tick));
  assert.deepEqual(bars, [3 * BAR, 4 * BAR, 4 * BAR + 2880, 4 * BAR + 5760, 4 * BAR + 8640]);
  await page.waitForTimeout(100);
  const now = await page.screenshot({ clip: ruler });
  assert.notDeepEqual(now, was, 'the ruler shows the new bar lines and numbers');
  await page.screenshot({ path: path.join(shots, 'songrows-meter-dpr1.png') });
  await page.close();
});

test('a tempo of 0, below or above the bounds is refused with the server\'s text; the song box clamps what is typed', async () => {
  const page = await openPage(1);
  const g = await geo(page);
  const map = JSON.stringify((await project()).tempoMap);
  for (const typed of ['0', '-5', '1000']) {
    await page.mouse.click(X(g, BAR) + 5, g.top + 16, { button: 'right' });
    await item(page, 'Change tempo from bar 2…').click();
    assert.equal(await page.locator('.ctxform .mhead').textContent(), 'New tempo from bar 2.1');
    await page.locator('.ctxform input[name=bpm]').fill(typed);
    await page.locator('.ctxform button[type=submit]').click();
    const want = `invalid command: bpm ${Number(typed)} out of range 20-999`;
    await page.waitForFunction((w) => [...document.querySelectorAll('.toast.error')].some((t) => t.textContent.startsWith('SetTempo: ') && t.textContent.endsWith(w)), want, { timeout: 8000 })
      .catch(async () => assert.fail('no toast ' + want + ' among ' + JSON.stringify(await toasts(page))));
  }
  assert.equal(JSON.stringify((await project()).tempoMap), map, 'nothing changed');

  const box = page.locator('#songbox .sb-bpm');
  assert.equal(await box.textContent(), '120.0');
  assert.equal(await page.locator('#songbox .sb-meter').textContent(), '4/4');
  assert.equal(await page.locator('#songbox .sb-key').inputValue(), 'C major');
  const n = page.sent.length;
  const r = await rev(page);
  await box.click();
  const input = page.locator('#songbox .dn-edit');
  await input.waitFor();
  await input.fill('5');
  await input.press('Enter');
  assert.deepEqual(await oneCommand(page, n, r), [['SetTempo', { tick: 0, bpm: 20, ramp: false }]]);
  await page.waitForFunction(() => document.querySelector('#songbox .sb-bpm').textContent === '20.0');
  await command(srv.url, 'SetTempo', { tick: 0, bpm: 120 });
  await page.close();
});

test('section names from the project are text on the row, in menus, fields and toasts', async () => {
  await command(srv.url, 'SetMeter', { tick: 4 * BAR, remove: true });
  await command(srv.url, 'AddSection', { id: 'evil', name: HOSTILE, startTick: 20 * BAR, endTick: 24 * BAR });
  for (const dpr of [1, 2]) {
    const page = await openPage(dpr);
    await page.evaluate(() => globalThis.__marbulon.store.setView({ scrollTick: 3840 * 14 }));
    const g = await geo(page);
    await page.mouse.click(X(g, 21 * BAR), g.top + SEC_Y, { button: 'right' });
    assert.equal(await page.locator('.ctxmenu .mhead').textContent(), HOSTILE + ' · bars 21-24');
    await item(page, 'Duplicate (a copy right after it)').click();
    await page.waitForFunction(() => [...document.querySelectorAll('.toast')].some((t) => t.textContent.startsWith('Duplicated “')));
    assert.ok((await toasts(page)).includes(`Duplicated “${HOSTILE}” after itself: everything after it moved along (Ctrl+Z to undo)`));
    await page.mouse.dblclick(X(g, 22 * BAR), g.top + SEC_Y);
    const field = page.locator('input.secname');
    await field.waitFor();
    assert.equal(await field.inputValue(), HOSTILE);
    await page.screenshot({ path: path.join(shots, `songrows-dpr${dpr}.png`) });
    await field.press('Escape');
    assert.equal(await page.evaluate(() => globalThis.__pwned), undefined);
    assert.equal(await page.evaluate(() => document.querySelectorAll('body img').length), 0);
    assert.deepEqual(page.errors, []);
    // The copy goes again for the next pixel ratio.
    await command(srv.url, 'Undo', {});
    await page.close();
  }
});
