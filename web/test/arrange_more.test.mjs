// The arrangement on a real folder-mode server: audio clips draw their
// waveform, right-click menus act, files dropped on a lane land on its bar
// line, and the side panel and the shortcuts help open.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { openClient } from '../tools/browser.mjs';
import { startServer, tempDir, command } from '../tools/server.mjs';
import { openRig } from '../tools/rig.mjs';
import { toneWAV } from '../tools/wavfile.mjs';
import { fileURLToPath } from 'node:url';

const shots = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/web-shots');
const HEADER_W = 236;
const TOP = 102;

let rig;
let dir;
let srv;
let browser;


before(async () => {
  rig = await openRig({
    args: (d) => ['-dir', path.join(d, 'song')],
    async seed(url) {
      await command(url, 'AddTrack', { id: 'keys', name: 'Keys', role: 'keys' });
      await command(url, 'AddTrack', { id: 'vox', name: 'Vox', role: 'vocal', input: 'audio' });
      const notes = [0, 960, 1920].map((tick) => ({ tick, dur: 400, pitch: 60, vel: 100 }));
      await command(url, 'AddClip', { trackId: 'keys', clip: { id: 'k1', start: 0, len: 7680, origin: 'human', notes } });
      const res = await fetch(new URL('/api/audio?trackId=vox&startTick=0&name=tone', url), { method: 'POST', body: toneWAV({ freq: 220, amp: 0.5, silence: 1 }) });
      assert.equal(res.status, 200, await res.text());
    },
  });
  ({ dir, srv, browser } = rig);
});

after(() => rig?.close());

const openPage = () => openClient(browser.browser, srv.url);

// Page coordinates of a tick on a track's row (y: offset into the row).
const at = (page, trackIndex, tick, dy = 20) =>
  page.evaluate(({ trackIndex, tick, dy, HEADER_W, TOP }) => {
    const s = globalThis.__marbulon.store;
    const r = document.querySelector('#arrange-overlay').getBoundingClientRect();
    return { x: r.left + HEADER_W + (tick - s.ui.scrollTick) * s.ui.pxPerTick, y: r.top + TOP + s.laneY[trackIndex] - s.ui.scrollY + dy };
  }, { trackIndex, tick, dy, HEADER_W, TOP });

test('an audio clip shows its waveform: tall where the take is loud, a line where it is silent', async () => {
  const page = await openPage();
  await page.waitForFunction(() => {
    const { store } = globalThis.__marbulon;
    const clip = store.tracks[1].clips[0];
    return clip && store.peaks.has(clip.raw.audioRef);
  }, null, { timeout: 10000 });
  await page.waitForTimeout(200);
  const heights = await page.evaluate(({ HEADER_W, TOP }) => {
    const s = globalThis.__marbulon.store;
    const c = s.tracks[1].clips[0];
    const canvas = document.querySelector('#arrange');
    const dpr = canvas.width / canvas.getBoundingClientRect().width;
    const g = canvas.getContext('2d');
    const top = TOP + s.laneY[1] - s.ui.scrollY + 3;
    // Bright pixels down one column at a quarter and three quarters of the clip.
    const column = (tick) => {
      const x = Math.round((HEADER_W + (tick - s.ui.scrollTick) * s.ui.pxPerTick) * dpr);
      const d = g.getImageData(x, Math.round((top + 14) * dpr), 1, Math.round(36 * dpr)).data;
      let n = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i] > 150 && d[i + 1] > 150) n++;
      return n / dpr;
    };
    return { loud: column(c.start + (c.end - c.start) * 0.2), quiet: column(c.start + (c.end - c.start) * 0.8) };
  }, { HEADER_W, TOP });
  await fs.mkdir(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, 'arrange-waveform.png') });
  assert.ok(heights.loud > 15, 'the loud second is drawn tall: ' + JSON.stringify(heights));
  assert.ok(heights.quiet <= 2, 'the silent second is a line: ' + JSON.stringify(heights));
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('right-click menus: a clip splits and loops, the ruler sets the loop end', async () => {
  const page = await openPage();
  const menuItem = (label) => page.locator('.ctxmenu button.item', { hasText: label });
  let p = await at(page, 0, 3840);
  await page.mouse.click(p.x, p.y, { button: 'right' });
  await page.waitForSelector('.ctxmenu');
  assert.equal(await page.locator('.ctxmenu .mhead').textContent(), 'human clip');
  await menuItem('Loop this clip').click();
  let state = await page.evaluate(() => ({ loop: globalThis.__marbulon.store.ui.loop, on: globalThis.__marbulon.store.transport.loop, sel: globalThis.__marbulon.store.ui.selectedClipId }));
  assert.deepEqual(state, { loop: { start: 0, end: 7680 }, on: true, sel: 'k1' });

  p = await at(page, 0, 0, 0);
  const ruler = { x: (await at(page, 0, 1920)).x, y: p.y - TOP + 15 };
  await page.mouse.click(ruler.x, ruler.y, { button: 'right' });
  await menuItem('Set loop end here').click();
  state = await page.evaluate(() => globalThis.__marbulon.store.ui.loop);
  assert.ok(state.start === 0 && state.end > 0 && state.end < 7680, JSON.stringify(state));

  p = await at(page, 0, 3840);
  await page.mouse.click(p.x, p.y, { button: 'right' });
  await menuItem('Split here').click();
  await page.waitForFunction(() => globalThis.__marbulon.store.tracks[0].clips.length === 2, null, { timeout: 5000 });
  const clips = await page.evaluate(() => globalThis.__marbulon.store.tracks[0].clips.map((c) => [c.start, c.end]));
  assert.equal(clips[0][0], 0);
  assert.equal(clips[0][1], clips[1][0]);
  assert.equal(clips[1][1], 7680);
  await page.keyboard.press('u');
  await page.waitForFunction(() => globalThis.__marbulon.store.tracks[0].clips.length === 1, null, { timeout: 5000 });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('files dragged over a lane outline it; dropped, they go to its track at the nearest bar line', async () => {
  const page = await openPage();
  const p = await at(page, 1, 3840 * 2 + 1200);
  const below = await at(page, 1, 100, 80);
  const got = await page.evaluate(({ p, below }) => {
    const { arrange } = globalThis.__marbulon;
    const drops = [];
    arrange.actions.dropFiles = (files, trackId, tick) => drops.push({ names: files.map((f) => f.name), trackId, tick });
    const target = document.querySelector('#arrange-overlay');
    const send = (type, pt) => {
      const dt = new DataTransfer();
      dt.items.add(new File(['x'], 'take.wav', { type: 'audio/wav' }));
      const ev = new DragEvent(type, { dataTransfer: dt, clientX: pt.x, clientY: pt.y, bubbles: true, cancelable: true });
      target.dispatchEvent(ev);
      return ev.defaultPrevented;
    };
    const accepted = send('dragover', p);
    const lane = arrange.dropLane;
    send('dragover', below);
    const empty = arrange.dropLane;
    send('drop', p);
    send('drop', below);
    return { accepted, lane, empty, after: arrange.dropLane, drops };
  }, { p, below });
  assert.equal(got.accepted, true);
  assert.deepEqual([got.lane, got.empty, got.after], [1, -1, undefined]);
  // Bar 3 starts at 7680; 1200 ticks into it is nearer to it than to bar 4.
  assert.deepEqual(got.drops, [{ names: ['take.wav'], trackId: 'vox', tick: 7680 }, { names: ['take.wav'], trackId: '', tick: 0 }]);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the side tabs switch the panel; ? opens the shortcuts and Close removes them; P shows the performance figures', async () => {
  const page = await openPage();
  const shown = () => page.evaluate(() => ({
    chat: !document.querySelector('#chat').hidden, browser: !document.querySelector('#browser').hidden,
    on: [...document.querySelectorAll('.sidetabs .tab.on')].map((b) => b.dataset.side),
  }));
  await page.click('.sidetabs [data-side="browser"]');
  assert.deepEqual(await shown(), { chat: false, browser: true, on: ['browser'] });
  await page.keyboard.press('b');
  assert.deepEqual(await shown(), { chat: true, browser: false, on: ['producer'] });
  await page.keyboard.press('?');
  await page.waitForSelector('dialog.help');
  assert.equal(await page.locator('dialog.help h3').textContent(), 'Keyboard shortcuts');
  const rows = await page.locator('dialog.help tr').count();
  assert.ok(rows > 5);
  assert.match(await page.locator('dialog.help').textContent(), /Ctrl\+Z {2}\/ {2}⇧Ctrl\+Z/);
  await page.locator('dialog.help button', { hasText: 'Close' }).click();
  // The dialog leaves the page once its close has run: wait for that, not for a moment.
  await page.locator('dialog.help').waitFor({ state: 'detached', timeout: 10000 });
  assert.equal(await page.locator('dialog.help').count(), 0);
  await page.keyboard.press('p');
  await page.waitForFunction(() => /^frame [\d.]+ ms \(max \d+\) · \d+ fps\ndraw arrange [\d.]+ ms · roll [\d.]+ ms\naudio load \d+% · voices \d+ · dropped \d+$/.test(document.querySelector('.perf:not([hidden])')?.textContent || ''), null, { timeout: 15000 });
  await page.keyboard.press('p');
  await page.waitForFunction(() => !document.querySelector('.perf:not([hidden])'), null, { timeout: 10000 });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a native engine address falls back to the page\'s engine, saying so; ?engine=web asks for none', async () => {
  const cases = [['?engine=ws://127.0.0.1:9/', 'ws://127.0.0.1:9/', true], ['?engine=web', '', false]];
  for (const [query, asked, logged] of cases) {
    const page = await openClient(browser.browser, srv.url + query);
    const logs = page.logs;
    const after = await page.evaluate(async () => {
      const { engine } = globalThis.__marbulon;
      await engine.init();
      return { url: engine.nativeURL, native: engine.native, worklet: !!engine.node };
    });
    assert.deepEqual(after, { url: '', native: false, worklet: true }, query);
    assert.equal(logs.some((l) => l.includes(asked) && l.endsWith(': playing in the browser instead')), logged, query + ': ' + logs.join(' | '));
    await page.close();
  }
});

test('a zoom step with more clips in view than one redraw makes previews for shows every note at once and finishes later', async () => {
  const own = await tempDir();
  const s2 = await startServer({ args: ['-dir', path.join(own, 'song')] });
  try {
    await command(s2.url, 'AddTrack', { id: 'keys', name: 'Keys', role: 'keys' });
    // Forty one-bar clips, one note each at its start.
    for (let i = 0; i < 40; i++) {
      await command(s2.url, 'AddClip', { trackId: 'keys', clip: { id: 'c' + i, start: i * 1920, len: 1920, origin: 'human', notes: [{ tick: 0, dur: 960, pitch: 60, vel: 100 }] } });
    }
    const page = await openClient(browser.browser, s2.url);
    const got = await page.evaluate(async ({ HEADER_W, TOP }) => {
      const { store, arrange } = globalThis.__marbulon;
      const frame = () => new Promise((r) => requestAnimationFrame(r));
      const c = document.querySelector('#arrange');
      const g = c.getContext('2d');
      // A zoom no preview was made for yet (the fitted view shows 32 bars),
      // with all forty clips in view.
      const px = ((arrange.main.width - HEADER_W) / (40 * 1920)) * 0.6;
      const step = ' ' + Math.floor(Math.log2(px) * 2) + ' ';
      const made = () => [...arrange.previews.keys()].filter((k) => k.includes(step)).length;
      const notes = () => store.tracks[0].clips.filter((cl) => {
        const x = HEADER_W + (cl.start + 480 - store.ui.scrollTick) * store.ui.pxPerTick;
        const d = g.getImageData(Math.round(x), TOP + store.laneY[0] + 3 + 13, 1, 1).data;
        return d[0] === 0x8f && d[1] === 0xe3 && d[2] === 0xbd;
      }).length;
      store.setView({ pxPerTick: px, scrollTick: 0 });
      await frame();
      const first = { made: made(), notes: notes() };
      // The rest come within a few frames (more on a loaded machine); the
      // redraw that shows the last of them comes in the frame after.
      for (let i = 0; i < 120 && made() < 40; i++) await frame();
      await frame();
      await frame();
      const draws = arrange.draws;
      await frame();
      await frame();
      return { first, later: { made: made(), notes: notes() }, redrawn: arrange.draws - draws };
    }, { HEADER_W, TOP });
    assert.ok(got.first.made > 0 && got.first.made < 40, `previews made in the first redraw: ${got.first.made}`);
    assert.equal(got.first.notes, 40, 'every clip shows its note in the first redraw');
    assert.deepEqual(got.later, { made: 40, notes: 40 });
    assert.equal(got.redrawn, 0, 'once all are made the view stays still');
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally {
    await s2.stop();
    await fs.rm(own, { recursive: true, force: true });
  }
});
