// The track view on a real folder-mode server with real gestures: opened
// by double-click and Enter, notes added, moved, resized, re-velocitied,
// box-selected and deleted, a clip made for a note outside every clip, the
// pedal, the wheel, Escape back to an unchanged arrangement, a refused edit,
// an update from elsewhere during a drag, and names that are only text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openClient } from '../tools/browser.mjs';
import { command } from '../tools/server.mjs';
import { openRig } from '../tools/rig.mjs';

const shots = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/web-shots');
const HOSTILE = '<img src=x onerror="window.__pwned=1">';
const BAR = 3840;

let rig;
let srv;
let browser;

// A MIDI track with two clips (bars 1-2 and 5-6) and a second track to
// open by Enter.
async function song(base) {
  await command(base, 'AddTrack', { id: 'keys', name: 'Keys ' + HOSTILE, role: 'keys', instrument: { bank: 'gm', program: 0 } });
  await command(base, 'AddTrack', { id: 'bass', name: 'Bass', role: 'bass', instrument: { bank: 'gm', program: 33 } });
  const notes = [
    { tick: 0, dur: 480, pitch: 60, vel: 100 },
    { tick: 960, dur: 480, pitch: 64, vel: 60 },
    { tick: 1920, dur: 480, pitch: 67, vel: 80 },
  ];
  await command(base, 'AddClip', { trackId: 'keys', clip: { id: 'k1', start: 0, len: 2 * BAR, origin: 'human', notes } });
  await command(base, 'AddClip', { trackId: 'keys', clip: { id: 'k2', start: 4 * BAR, len: 2 * BAR, origin: 'human', notes: [] } });
  await command(base, 'AddClip', { trackId: 'bass', clip: { id: 'b1', start: 0, len: 4 * BAR, origin: 'human', notes: [{ tick: 0, dur: 960, pitch: 40, vel: 90 }] } });
  await command(base, 'SetKey', { tick: 0, tonic: 'C', mode: 'major' });
  // The editing ground: two stacked notes to swap, three to re-velocity,
  // an empty stretch, and a short clip that a new clip must start after.
  await command(base, 'AddTrack', { id: 'ed', name: 'Edit', role: 'keys', instrument: { bank: 'gm', program: 0 } });
  await command(base, 'AddClip', {
    trackId: 'ed', clip: {
      id: 'e1', start: 0, len: 2 * BAR, origin: 'human', notes: [
        { tick: 0, dur: 480, pitch: 60, vel: 100 },
        { tick: 0, dur: 480, pitch: 62, vel: 100 },
        { tick: 960, dur: 480, pitch: 65, vel: 40 },
        { tick: 1920, dur: 480, pitch: 65, vel: 60 },
        { tick: 2880, dur: 480, pitch: 65, vel: 100 },
      ],
    },
  });
  await command(base, 'AddClip', { trackId: 'ed', clip: { id: 'e2', start: 4 * BAR, len: 960, origin: 'human', notes: [] } });
  await command(base, 'AddClip', { trackId: 'ed', clip: { id: 'e3', start: 6 * BAR, len: BAR, origin: 'human', notes: [] } });
}

before(async () => {
  await fs.mkdir(shots, { recursive: true });
  rig = await openRig({ seed: song });
  ({ srv, browser } = rig);
});

after(() => rig?.close());

const get = async (p) => (await fetch(new URL(p, srv.url))).json();
const project = async () => (await get('/api/project')).project;
const clipOf = async (id) => (await project()).tracks.flatMap((t) => t.clips).find((c) => c.id === id);
const notesOf = async (id) => ((await clipOf(id)).notes || []).map((n) => [n.tick, n.dur, n.pitch, n.vel]);

async function openPage(dpr) {
  const page = await openClient(browser.browser, srv.url, {
    dpr,
    async setup(p) {
      p.sent = [];
      p.on('pageerror', (e) => console.log('PAGEERR', e.message));
      p.on('request', (r) => {
        if (r.url().endsWith('/api/commands') && r.method() === 'POST') p.sent.push(JSON.parse(r.postData()));
      });
    },
  });
  await page.evaluate(() => globalThis.__marbulon.store.setView({ pxPerTick: 0.03, scrollTick: 0, scrollY: 0 }));
  return page;
}

const rev = (page) => page.evaluate(() => globalThis.__marbulon.store.rev);
const waitRev = (page, above) => page.waitForFunction((r) => globalThis.__marbulon.store.rev > r, above, { timeout: 8000 });
async function synced(page) {
  const want = (await project()).rev;
  await page.waitForFunction((w) => globalThis.__marbulon.store.rev >= w, want, { timeout: 8000 });
}
// The commands sent since n, once the snapshot after them is in.
async function sentAfter(page, n, r) {
  const deadline = Date.now() + 8000;
  while (page.sent.length <= n && Date.now() < deadline) await new Promise((res) => setTimeout(res, 20));
  await waitRev(page, r);
  return page.sent.slice(n).map((c) => [c.type, c.cmd]);
}

// The roll's geometry in page pixels: X of a tick, Y of a pitch's row
// middle, and the lanes.
async function roll(page) {
  await page.waitForFunction(() => {
    const tv = globalThis.__marbulon.trackView;
    return tv && tv.isOpen && tv.b.width > 0 && !tv.dirty;
  });
  return page.evaluate(() => {
    const tv = globalThis.__marbulon.trackView;
    const r = tv.canvas.getBoundingClientRect();
    return { left: r.left, top: r.top, x0: tv.vp.x0, px: tv.vp.pxPerTick, scroll: tv.vp.scrollTick, keyH: tv.keyH, topPitch: tv.topPitch, ...tv.geo() };
  });
}
const X = (g, tick) => g.left + g.x0 + (tick - g.scroll) * g.px;
const Y = (g, pitch) => g.top + g.gridTop + (g.topPitch - pitch + 0.5) * g.keyH;

async function drag(page, x0, y0, x1, y1, { steps = 8, key = '' } = {}) {
  await page.mouse.move(x0, y0);
  if (key) await page.keyboard.down(key);
  await page.mouse.down();
  for (let i = 1; i <= steps; i++) await page.mouse.move(x0 + ((x1 - x0) * i) / steps, y0 + ((y1 - y0) * i) / steps);
  await page.mouse.up();
  if (key) await page.keyboard.up(key);
}

async function arrangeClipXY(page, clipId) {
  return page.evaluate((id) => {
    const m = globalThis.__marbulon;
    const a = m.arrange;
    a.syncViewport();
    const f = m.store.findClip(id);
    const i = m.store.tracks.indexOf(f.track);
    const r = a.overlay.getBoundingClientRect();
    return { x: r.left + a.vp.x(f.clip.start) + 20, y: r.top + a.laneTop(i) + 30 };
  }, clipId);
}

for (const dpr of [1, 2]) {
  test(`dpr ${dpr}: double-click opens the clip's track; Escape returns with the arrangement's view kept`, async () => {
    const page = await openPage(dpr);
    const before = await page.evaluate(() => ({ ...globalThis.__marbulon.store.ui }));
    const at = await arrangeClipXY(page, 'k1');
    await page.mouse.dblclick(at.x, at.y);
    const g = await roll(page);
    assert.equal(await page.evaluate(() => globalThis.__marbulon.store.ui.trackView), 'keys');
    assert.equal(await page.locator('#arrange-wrap').isHidden(), true);
    // The first clip fills the view, with its notes' pitches in sight.
    assert.ok(X(g, 0) >= g.left + g.x0 && X(g, 2 * BAR) < g.left + 1400);
    for (const p of [60, 64, 67]) assert.ok(Y(g, p) > g.top + g.gridTop && Y(g, p) < g.top + g.gridBottom, `pitch ${p} in view`);
    // Names from the project are text: the panel shows the markup as written.
    assert.equal(await page.locator('.tv-name').textContent(), '♪Keys ' + HOSTILE);
    assert.equal(await page.evaluate(() => globalThis.__pwned), undefined);
    await page.screenshot({ path: path.join(shots, `trackview-open-dpr${dpr}.png`) });
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => globalThis.__marbulon.store.ui.trackView), '');
    assert.equal(await page.locator('#trackview').isHidden(), true);
    const after = await page.evaluate(() => ({ ...globalThis.__marbulon.store.ui }));
    assert.deepEqual([after.pxPerTick, after.scrollTick, after.scrollY], [before.pxPerTick, before.scrollTick, before.scrollY]);
    await page.close();
  });
}

// Opens a track through the page and sets the roll's view: pxPerTick, the
// first tick shown and the top row.
async function openAt(page, trackId, px, scroll, top) {
  await page.evaluate((id) => globalThis.__marbulon.openTrack(id), trackId);
  await roll(page);
  await page.evaluate(([a, b, c]) => {
    const tv = globalThis.__marbulon.trackView;
    tv.vp.pxPerTick = a;
    tv.vp.scrollTick = b;
    tv.topPitch = c;
    tv.keyH = 12;
    tv.invalidate();
  }, [px, scroll, top]);
  return roll(page);
}

// What the roll's preview and keyboard asked the engine to play.
async function spyLive(page) {
  await page.evaluate(() => {
    const e = globalThis.__marbulon.engine;
    globalThis.__live = [];
    const on = e.liveOn.bind(e);
    e.liveOn = (id, pitch, vel) => {
      globalThis.__live.push([id, pitch, vel]);
      return on(id, pitch, vel);
    };
  });
}
const live = (page) => page.evaluate(() => globalThis.__live.splice(0));
const status = (page) => page.evaluate(() => document.querySelector('#status')?.textContent || '');

test('Enter opens the selected clip; notes are added (heard), moved, resized, swapped, re-velocitied and deleted', async () => {
  const page = await openPage(2);
  await spyLive(page);
  // A click on the clip in the arrangement selects it; Enter opens it.
  const at = await arrangeClipXY(page, 'e1');
  await page.mouse.click(at.x, at.y);
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => globalThis.__marbulon.store.ui.trackView === 'ed');
  await roll(page);
  let g = await openAt(page, 'ed', 0.1, 0, 72);
  await synced(page);

  // A click on empty grid: one note at the cell, one EditNotes add, heard.
  let n = page.sent.length;
  let r = await rev(page);
  await page.mouse.click(X(g, 2400 + 130), Y(g, 70));
  assert.deepEqual(await sentAfter(page, n, r), [['EditNotes', { clipId: 'e1', ops: [{ op: 'add', note: { tick: 2400, dur: 240, pitch: 70, vel: 90 } }] }]]);
  assert.deepEqual(await live(page), [['ed', 70, 90]]);
  assert.ok((await notesOf('e1')).some((x) => x.join() === '2400,240,70,90'));

  // The lower of the stacked notes, dragged two rows up, takes the upper's
  // place while the upper goes on: both selected (Shift), one EditNotes
  // whose removes come first, accepted.
  await synced(page);
  g = await roll(page);
  await page.mouse.click(X(g, 240), Y(g, 60));
  await page.keyboard.down('Shift');
  await page.mouse.click(X(g, 240), Y(g, 62));
  await page.keyboard.up('Shift');
  n = page.sent.length;
  r = await rev(page);
  await drag(page, X(g, 240), Y(g, 60), X(g, 240), Y(g, 62));
  let sent = await sentAfter(page, n, r);
  assert.equal(sent.length, 1);
  assert.deepEqual(sent[0][1].ops.map((o) => o.op), ['remove', 'remove', 'add', 'add']);
  let got = await notesOf('e1');
  assert.ok(got.some((x) => x.join() === '0,480,62,100') && got.some((x) => x.join() === '0,480,64,100'));
  assert.ok(!got.some((x) => x[2] === 60 && x[0] === 0), 'the lower note left its row');
  await page.screenshot({ path: path.join(shots, 'trackview-swapped-dpr2.png') });

  // Resizing by the end: 480 ticks longer, snapped.
  await synced(page);
  g = await roll(page);
  n = page.sent.length;
  r = await rev(page);
  await drag(page, X(g, 960 + 480) - 2, Y(g, 65), X(g, 960 + 960) - 2, Y(g, 65));
  sent = await sentAfter(page, n, r);
  assert.deepEqual(sent[0][1].ops, [
    { op: 'remove', match: { tick: 960, pitch: 65 } },
    { op: 'add', note: { tick: 960, dur: 960, pitch: 65, vel: 40 } },
  ]);

  // A velocity drag on three selected notes keeps their differences.
  await synced(page);
  g = await roll(page);
  await page.mouse.click(X(g, 1000), Y(g, 65));
  await page.keyboard.down('Shift');
  await page.mouse.click(X(g, 2000), Y(g, 65));
  await page.mouse.click(X(g, 3000), Y(g, 65));
  await page.keyboard.up('Shift');
  const laneBottom = g.top + g.velTop + 64 - 4;
  const yOf = (v) => laneBottom - (v / 127) * 54;
  n = page.sent.length;
  r = await rev(page);
  await drag(page, X(g, 1920), yOf(60), X(g, 1920), yOf(80));
  await sentAfter(page, n, r);
  got = await notesOf('e1');
  const vels = [960, 1920, 2880].map((t) => got.find((x) => x[0] === t && x[2] === 65)[3]);
  assert.equal(vels[1] - vels[0], 20);
  assert.equal(vels[2] - vels[1], 40);
  assert.ok(Math.abs(vels[1] - 80) <= 1, `grabbed note at ${vels[1]}`);
  await page.screenshot({ path: path.join(shots, 'trackview-velocity-dpr2.png') });

  // Box select two of them and Delete: one EditNotes of two removes.
  await synced(page);
  g = await roll(page);
  n = page.sent.length;
  r = await rev(page);
  await drag(page, X(g, 1950), Y(g, 66) - 3, X(g, 3500), Y(g, 64) + 3);
  assert.equal(await page.evaluate(() => globalThis.__marbulon.trackView.selected.size), 2);
  await page.keyboard.press('Delete');
  sent = await sentAfter(page, n, r);
  assert.deepEqual(sent, [['EditNotes', { clipId: 'e1', ops: [{ op: 'remove', match: { tick: 1920, pitch: 65 } }, { op: 'remove', match: { tick: 2880, pitch: 65 } }] }]]);
  assert.equal((await notesOf('e1')).filter((x) => x[2] === 65).length, 1);
  // The key reached no page shortcut: the track is still there.
  assert.ok((await project()).tracks.some((t) => t.id === 'ed'));
  await page.close();
});

test('a note outside every clip gets its own clip; the pedal runs to the next bar; a refused edit is said and undone', async () => {
  const page = await openPage(1);
  let g = await openAt(page, 'ed', 0.02, 0, 72);
  await synced(page);
  // Bar 3 is empty up to the clip at bar 5: the new clip fills bars 3-4.
  let n = page.sent.length;
  let r = await rev(page);
  await page.mouse.click(X(g, 2 * BAR + 960 + 130), Y(g, 67));
  let sent = await sentAfter(page, n, r);
  assert.equal(sent.length, 1);
  assert.equal(sent[0][0], 'AddClip');
  assert.deepEqual(sent[0][1], { trackId: 'ed', clip: { id: '', origin: 'human', start: 2 * BAR, len: 2 * BAR, notes: [{ tick: 960, dur: 240, pitch: 67, vel: 90 }] } });
  // Bar 5 holds a one-beat clip: a note later in that bar gets a clip from
  // that clip's end up to the clip at bar 7, never one the server refuses.
  await synced(page);
  g = await roll(page);
  n = page.sent.length;
  r = await rev(page);
  await page.mouse.click(X(g, 4 * BAR + 1920 + 130), Y(g, 67));
  sent = await sentAfter(page, n, r);
  assert.deepEqual(sent.map((x) => x[0]), ['AddClip']);
  assert.deepEqual([sent[0][1].clip.start, sent[0][1].clip.len], [4 * BAR + 960, 2 * BAR - 960]);
  const clips = (await project()).tracks.find((t) => t.id === 'ed').clips.map((c) => [c.start, c.len]).sort((a, b) => a[0] - b[0]);
  assert.deepEqual(clips, [[0, 2 * BAR], [2 * BAR, 2 * BAR], [4 * BAR, 960], [4 * BAR + 960, 2 * BAR - 960], [6 * BAR, BAR]]);

  // A click on the empty pedal lane: a hold from the snapped tick to the
  // next bar line.
  await synced(page);
  g = await roll(page);
  n = page.sent.length;
  r = await rev(page);
  await page.mouse.click(X(g, 1000), g.top + g.pedTop + 10);
  sent = await sentAfter(page, n, r);
  assert.deepEqual(sent, [['SetPedal', { clipId: 'e1', pedal: [{ tick: 960, dur: BAR - 960 }] }]]);
  // Outside every clip the pedal has nowhere to go.
  n = page.sent.length;
  await page.mouse.click(X(g, 8 * BAR), g.top + g.pedTop + 10);
  assert.equal(await status(page), 'the pedal goes in a MIDI clip: draw one first');
  assert.equal(page.sent.length, n);
  await page.screenshot({ path: path.join(shots, 'trackview-pedal-dpr1.png') });

  // A move whose clip is deleted elsewhere during the drag: the server
  // refuses it, the status says so, and the roll shows the project again.
  await synced(page);
  g = await roll(page);
  const x0 = X(g, 240);
  const y0 = Y(g, 62);
  await page.mouse.move(x0, y0);
  await page.mouse.down();
  await page.mouse.move(x0 + 10, y0 - 12);
  await page.mouse.move(x0 + 20, y0 - 24);
  r = await rev(page);
  await command(srv.url, 'DeleteClip', { clipId: 'e1' });
  await waitRev(page, r);
  await page.mouse.up();
  await page.waitForFunction(() => /^edit rejected: /.test(document.querySelector('#status')?.textContent || ''));
  await page.waitForFunction(() => !globalThis.__marbulon.trackView.notes.some((x) => x.clip === 'e1'));
  await page.close();
});

test('an update that comes during a drag is shown once the drag ends without an edit', async () => {
  const page = await openPage(1);
  const g = await openAt(page, 'keys', 0.05, 0, 72);
  await synced(page);
  // A box selection over empty grid sends nothing; meanwhile a note comes.
  await page.mouse.move(X(g, 4 * BAR + 100), Y(g, 50));
  await page.mouse.down();
  await page.mouse.move(X(g, 4 * BAR + 400), Y(g, 48));
  await page.mouse.move(X(g, 4 * BAR + 800), Y(g, 46));
  const r = await rev(page);
  await command(srv.url, 'EditNotes', { clipId: 'k2', ops: [{ op: 'add', note: { tick: 0, dur: 240, pitch: 48, vel: 70 } }] });
  await waitRev(page, r);
  assert.ok(!(await page.evaluate(() => globalThis.__marbulon.trackView.notes.some((x) => x.clip === 'k2'))), 'held back during the drag');
  const n = page.sent.length;
  await page.mouse.up();
  assert.ok(await page.evaluate(() => globalThis.__marbulon.trackView.notes.some((x) => x.clip === 'k2' && x.pitch === 48)));
  assert.equal(page.sent.length, n);
  await page.close();
});

test('the wheel: Ctrl zooms around the pointer, Alt sizes the rows, trackpad fractions scroll the keys', async () => {
  const dpr2 = 2;
  const page = await openPage(dpr2);
  const g = await openAt(page, 'keys', 0.05, 0, 84);
  const state = () => page.evaluate(() => {
    const tv = globalThis.__marbulon.trackView;
    return { px: tv.vp.pxPerTick, scroll: tv.vp.scrollTick, keyH: tv.keyH, top: tv.topPitch };
  });
  const x = X(g, 3000);
  const y = Y(g, 70);
  // The deltas as the page receives them (the browser scales them by the
  // pixel ratio).
  await page.evaluate(() => {
    globalThis.__wheel = [];
    globalThis.__marbulon.trackView.canvas.addEventListener('wheel', (e) => globalThis.__wheel.push(e.deltaY), { capture: true });
  });
  const deltas = () => page.evaluate(() => globalThis.__wheel.splice(0));
  await page.mouse.move(x, y);
  await page.keyboard.down('Control');
  await page.mouse.wheel(0, -200);
  await page.keyboard.up('Control');
  let s = await page.waitForFunction(() => globalThis.__marbulon.trackView.vp.pxPerTick > 0.05).then(state);
  const dz = (await deltas()).reduce((a, b) => a + b, 0);
  assert.ok(dz < 0);
  assert.ok(Math.abs(s.px - 0.05 * Math.exp(-dz * 0.003)) < 1e-9, `zoomed to ${s.px}`);
  // The tick under the pointer stays there.
  assert.ok(Math.abs(s.scroll + (x - g.left - g.x0) / s.px - 3000) < 1e-6);
  // Alt: taller rows.
  await page.keyboard.down('Alt');
  await page.mouse.wheel(0, -100);
  await page.keyboard.up('Alt');
  s = await page.waitForFunction(() => globalThis.__marbulon.trackView.keyH !== 12).then(state);
  const da = (await deltas()).reduce((a, b) => a + b, 0);
  assert.equal(s.keyH, Math.round(12 * Math.exp(-da * 0.004)));
  assert.ok(s.keyH > 12);
  await page.evaluate(() => {
    const tv = globalThis.__marbulon.trackView;
    tv.keyH = 12;
    tv.topPitch = 84;
  });
  // Trackpad steps of a few pixels on 12-pixel rows: rows move only once
  // whole rows have gathered.
  const tops = [];
  let sum = 0;
  const want = [];
  for (let i = 0; i < 6; i++) {
    await page.mouse.wheel(0, 5 * dpr2);
    await page.waitForFunction(() => !globalThis.__marbulon.trackView.dirty);
    tops.push((await state()).top);
    sum += (await deltas()).reduce((a, b) => a + b, 0);
    want.push(84 - Math.floor(sum / 12 + 1e-9));
  }
  assert.deepEqual(tops, want);
  assert.ok(tops[0] === 84 && tops[5] < 84, `rows moved: ${tops}`);
  await page.screenshot({ path: path.join(shots, 'trackview-wheel-dpr2.png') });
  await page.close();
});

test('a MIDI track shown as a ghost: outlines behind the notes, the legend, "Ghosts (1)…", kept after a reload', async () => {
  const page = await openPage(2);
  await page.evaluate(() => globalThis.__marbulon.openTrack('bass'));
  await roll(page);
  const button = page.locator('.tv-side button[data-act="ghosts"]');
  assert.equal(await button.textContent(), 'Ghost tracks…');
  await button.click();
  const items = page.locator('.ctxmenu .item .label');
  await items.first().waitFor();
  assert.equal(await page.locator('.ctxmenu .mhead').textContent(), 'Show behind this track');
  // Other tracks with clips, names as text; the bus-less song has no others.
  assert.deepEqual(await items.allTextContents(), ['Keys ' + HOSTILE + '  ♪', 'Edit  ♪']);
  await items.first().click();
  // The menu reopens at once, Keys ticked, with "Hide all ghosts".
  await page.locator('.ctxmenu .item.checked').waitFor();
  assert.deepEqual(await page.locator('.ctxmenu .item .label').allTextContents(), ['Keys ' + HOSTILE + '  ♪', 'Edit  ♪', 'Hide all ghosts']);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.querySelector('.tv-side button[data-act="ghosts"]')?.textContent === 'Ghosts (1)…');
  assert.equal(await page.evaluate(() => localStorage.getItem('marbulon.ghosts')), JSON.stringify({ bass: ['keys'] }));
  // What the canvas draws: the ghost's outlines in its palette colour and
  // its name on the legend.
  const drawn = () => page.evaluate(() => {
    const tv = globalThis.__marbulon.trackView;
    const c = tv.b.ctx;
    const seen = { outlines: 0, texts: [] };
    // Keys plays two octaves above the bass: all of it in view.
    tv.topPitch = 72;
    tv.keyH = 8;
    tv.vp.scrollTick = 0;
    tv.vp.pxPerTick = (tv.b.width - 44) / (8 * 3840);
    const rr = c.roundRect.bind(c);
    const ft = c.fillText.bind(c);
    c.roundRect = (...a) => {
      if (/^rgba\(242, ?139, ?130/.test(c.strokeStyle)) seen.outlines++;
      return rr(...a);
    };
    c.fillText = (t, ...a) => {
      seen.texts.push(String(t));
      return ft(t, ...a);
    };
    tv.draw();
    c.roundRect = rr;
    c.fillText = ft;
    return seen;
  });
  const keysNotes = (await project()).tracks.find((t) => t.id === 'keys').clips.reduce((k, c) => k + c.notes.length, 0);
  assert.ok(keysNotes >= 3);
  let seen = await drawn();
  assert.equal(seen.outlines, keysNotes, 'one outline per note of Keys');
  assert.ok(seen.texts.includes('Keys ' + HOSTILE));
  assert.equal(await page.evaluate(() => globalThis.__pwned), undefined);
  await page.screenshot({ path: path.join(shots, 'trackview-ghosts-dpr2.png') });
  // Reloaded: the track view comes back with its ghost.
  await page.reload();
  await page.waitForFunction(() => document.body.dataset.ready === '1');
  await page.waitForFunction(() => globalThis.__marbulon.trackView?.isOpen && globalThis.__marbulon.trackView.ghosts);
  await roll(page);
  assert.equal(await page.locator('.tv-side button[data-act="ghosts"]').textContent(), 'Ghosts (1)…');
  seen = await drawn();
  assert.equal(seen.outlines, keysNotes);
  await page.close();
});

test('a double-click on empty grid adds one note and keeps it', async () => {
  const page = await openPage(1);
  const g = await openAt(page, 'keys', 0.05, 4 * BAR, 72);
  await synced(page);
  const before = (await notesOf('k2')).length;
  const n = page.sent.length;
  const r = await rev(page);
  await page.mouse.dblclick(X(g, 4 * BAR + 1920 + 130), Y(g, 55));
  await sentAfter(page, n, r);
  // Nothing else follows: the second click of the pair removes nothing.
  await new Promise((res) => setTimeout(res, 500));
  await synced(page);
  assert.deepEqual(page.sent.slice(n).map((c) => [c.type, (c.cmd.ops || []).map((o) => o.op)]), [['EditNotes', ['add']]], JSON.stringify(page.sent.slice(n)));
  const got = await notesOf('k2');
  assert.equal(got.length, before + 1);
  assert.ok(got.some((x) => x.join() === '1920,240,55,90'));
  await page.close();
});
