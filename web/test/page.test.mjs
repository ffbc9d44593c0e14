// The page on a real folder-mode server: loading under the version prefix,
// the arrangement, edits by dragging, undo, a second window, hostile names
// and a server restart.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { clientReady, launchBrowser, openClient } from '../tools/browser.mjs';
import { startServer, tempDir, command } from '../tools/server.mjs';
import { countAsks, asks, settles } from '../tools/frames.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, '../../build/web-shots');
const HOSTILE = '<img src=x onerror="window.__pwned=1">';
const HEADER_W = 236;
const TOP = 102;

let dir;
let srv;
let browser;

async function song(base) {
  await command(base, 'AddTrack', { id: 'keys', name: 'Keys', role: 'keys' });
  await command(base, 'AddTrack', { id: 'bass', name: 'Bass', role: 'bass' });
  await command(base, 'AddTrack', { id: 'vox', name: 'Vox', role: 'vocal', input: 'audio' });
  const notes = [0, 480, 960, 1440].map((tick, i) => ({ tick, dur: 400, pitch: 60 + i * 2, vel: 100 }));
  await command(base, 'AddClip', { trackId: 'keys', clip: { id: 'k1', start: 0, len: 3840, origin: 'human', notes } });
  await command(base, 'AddClip', { trackId: 'bass', clip: { id: 'b1', start: 3840, len: 3840, origin: 'human', notes } });
}

before(async () => {
  dir = await tempDir();
  await fs.mkdir(shots, { recursive: true });
  srv = await startServer({ args: ['-dir', path.join(dir, 'song')], builtIn: true });
  await song(srv.url);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await srv?.stop();
  if (dir) await fs.rm(dir, { recursive: true, force: true });
});

// The commands the page posts collect in page.sent.
function openPage(url = srv.url) {
  return openClient(browser.browser, url, {
    setup(page) {
      page.sent = [];
      page.on('request', (r) => {
        if (r.url().endsWith('/api/commands') && r.method() === 'POST') page.sent.push(JSON.parse(r.postData()));
      });
    },
  });
}

// Screen position of a clip's title strip, from the page's own view state.
async function clipPoint(page, clipId, dx = 6) {
  return page.evaluate(({ clipId, dx, HEADER_W, TOP }) => {
    const s = globalThis.__marbulon.store;
    const f = s.findClip(clipId);
    const i = s.tracks.indexOf(f.track);
    const r = document.querySelector('#arrange-overlay').getBoundingClientRect();
    return {
      x: r.left + HEADER_W + (f.clip.start - s.ui.scrollTick) * s.ui.pxPerTick + dx,
      y: r.top + TOP + s.laneY[i] - s.ui.scrollY + 3 + 6,
      end: r.left + HEADER_W + (f.clip.end - s.ui.scrollTick) * s.ui.pxPerTick,
      pxPerTick: s.ui.pxPerTick,
      laneY: [...s.laneY],
      top: r.top,
    };
  }, { clipId, dx, HEADER_W, TOP });
}

const clipState = (page, id) =>
  page.evaluate((id) => {
    const f = globalThis.__marbulon.store.findClip(id);
    return f && { track: f.track.id, start: f.clip.start, end: f.clip.end };
  }, id);

async function waitClip(page, id, want) {
  await page.waitForFunction(
    ({ id, want }) => {
      const f = globalThis.__marbulon.store.findClip(id);
      if (!f) return want === null;
      return want && f.track.id === want.track && f.clip.start === want.start && f.clip.end === want.end;
    },
    { id, want },
    { timeout: 5000 },
  ).catch(async () => assert.fail(`clip ${id}: want ${JSON.stringify(want)}, have ${JSON.stringify(await clipState(page, id))}`));
}

// Moves along x first, then jumps straight to the target lane, so no lane
// in between is crossed.
async function drag(page, from, to) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  const steps = 8;
  for (let i = 1; i <= steps; i++) await page.mouse.move(from.x + ((to.x - from.x) * i) / steps, from.y);
  if (to.y !== from.y) await page.mouse.move(to.x, to.y);
  await page.mouse.up();
}

test('the page loads under the version prefix and only the page revalidates', async () => {
  const html = await (await fetch(srv.url)).text();
  const m = /src="\/v\/([0-9a-f]{12})\/app\/main\.js"/.exec(html);
  assert.ok(m, 'the entry module carries the version prefix');
  const version = m[1];

  const seen = [];
  const page = await openClient(browser.browser, srv.url, {
    setup: (p) => p.on('response', (r) => seen.push({ url: new URL(r.url()).pathname, status: r.status() })),
  });
  const files = seen.filter((r) => !r.url.startsWith('/api/') && r.url !== '/' && r.url !== '/ws');
  assert.ok(files.length >= 10, 'modules, style sheet: ' + JSON.stringify(files));
  for (const f of files) assert.ok(f.url.startsWith(`/v/${version}/`), f.url);
  const module = await fetch(new URL(`/v/${version}/lib/store.js`, srv.url));
  assert.equal(module.headers.get('cache-control'), 'public, max-age=31536000, immutable');

  // What the audio engine fetches as it starts is in the cache only once
  // it has arrived: a reload before that asks for it again.
  await page.evaluate(() => globalThis.__marbulon.engine.ready?.catch(() => {}));
  await page.reload();
  await clientReady(page);
  // A revalidated page costs its headers only; every module and the style
  // sheet come from the cache without a request.
  const sizes = await page.evaluate(() => ({
    nav: performance.getEntriesByType('navigation').map((e) => [e.transferSize, e.encodedBodySize])[0],
    files: performance.getEntriesByType('resource').filter((e) => e.name.includes('/v/')).map((e) => [e.name, e.transferSize]),
  }));
  assert.ok(sizes.nav[0] > 0 && sizes.nav[0] < sizes.nav[1], 'index.html answered 304: ' + sizes.nav);
  assert.ok(sizes.files.length >= 10);
  for (const [name, transferred] of sizes.files) assert.equal(transferred, 0, name);
  await page.close();
});

test('the arrangement draws clips, and drags become commands that undo', async () => {
  const page = await openPage();
  const drawn = await page.evaluate(() => ({ draws: globalThis.__marbulon.arrange.draws, w: globalThis.__marbulon.arrange.main.width }));
  assert.ok(drawn.draws > 0 && drawn.w > 0);
  // Note previews: the clip's area shows the note colour of human clips.
  const p = await clipPoint(page, 'k1');
  const inNote = await page.evaluate(({ x, y, pxPerTick }) => {
    const c = document.querySelector('#arrange');
    const r = c.getBoundingClientRect();
    const dpr = c.width / r.width;
    // The highest note (pitch 66 at tick 1440) sits just under the title strip.
    const px = x - 6 + 1440 * pxPerTick + 3;
    const d = c.getContext('2d').getImageData(Math.round((px - r.left) * dpr), Math.round((y - 6 + 13.5 - r.top) * dpr), 1, 1).data;
    return [d[0], d[1], d[2]];
  }, p);
  assert.deepEqual(inNote, [0x8f, 0xe3, 0xbd], 'a note of the human clip is drawn');
  await page.screenshot({ path: path.join(shots, 'arrange.png') });

  // Two bars right by the title strip: one MoveRange, not MoveClip.
  const twoBars = 7680 * p.pxPerTick;
  await drag(page, p, { x: p.x + twoBars, y: p.y });
  await waitClip(page, 'k1', { track: 'keys', start: 7680, end: 11520 });
  assert.deepEqual(page.sent.at(-1), { type: 'MoveRange', cmd: { trackIds: ['keys'], start: 0, end: 3840, delta: 7680 }, baseRev: page.sent.at(-1).baseRev });
  await page.screenshot({ path: path.join(shots, 'moved.png') });

  await page.keyboard.press('Control+z');
  await waitClip(page, 'k1', { track: 'keys', start: 0, end: 3840 });
  assert.equal(page.sent.at(-1).type, 'Undo');

  // Onto the audio track: only the time changes.
  const q = await clipPoint(page, 'k1');
  const voxY = q.top + TOP + q.laneY[2] + 20;
  await drag(page, q, { x: q.x + 3840 * q.pxPerTick, y: voxY });
  await waitClip(page, 'k1', { track: 'keys', start: 3840, end: 7680 });
  assert.equal(page.sent.at(-1).cmd.toTrackIds, undefined);

  // Onto the bass track (same kind) moves it there.
  const r = await clipPoint(page, 'k1');
  await drag(page, r, { x: r.x + 3840 * r.pxPerTick, y: r.top + TOP + r.laneY[1] + 8 });
  await waitClip(page, 'k1', { track: 'bass', start: 7680, end: 11520 });
  assert.deepEqual(page.sent.at(-1).cmd.toTrackIds, ['bass']);

  // The end edge: ResizeClip.
  const e = await clipPoint(page, 'k1');
  await drag(page, { x: e.end - 1, y: e.y + 20 }, { x: e.end - 1 + 960 * e.pxPerTick, y: e.y + 20 });
  await waitClip(page, 'k1', { track: 'bass', start: 7680, end: 12480 });
  assert.deepEqual(page.sent.at(-1).type, 'ResizeClip');
  assert.deepEqual(page.sent.at(-1).cmd, { clipId: 'k1', start: 7680, len: 4800 });

  // A double-click on an empty lane adds a four-bar clip at the bar line.
  const before = page.sent.length;
  await page.mouse.dblclick(e.end + 7680 * e.pxPerTick + 20, e.top + TOP + e.laneY[0] + 30);
  await page.waitForFunction(() => globalThis.__marbulon.store.tracks[0].clips.length === 1 && globalThis.__marbulon.store.tracks[0].clips[0].id !== 'k1');
  const added = page.sent.slice(before).find((c) => c.type === 'AddClip');
  assert.equal(added.cmd.trackId, 'keys');
  assert.equal(added.cmd.clip.len, 4 * 3840);
  assert.equal(added.cmd.clip.start % 3840, 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the page adds one global, its debug object', async () => {
  const page = await openPage();
  const got = await page.evaluate(() => {
    const f = document.createElement('iframe');
    document.body.append(f);
    const plain = new Set(Object.getOwnPropertyNames(f.contentWindow));
    f.remove();
    const added = Object.getOwnPropertyNames(window).filter((k) => !plain.has(k));
    const m = globalThis.__marbulon;
    return { added, keys: Object.keys(m), top: m.TOP, arrange: m.arrange === m.arrange && !!m.arrange.draws };
  });
  assert.deepEqual(got.added, ['__marbulon']);
  assert.deepEqual(got.keys, ['TOP', 'hints', 'session', 'dialogs', 'store', 'arrange', 'trackView', 'mixView', 'engine', 'perf', 'heads', 'openTrack', 'closeTrack', 'arm', 'recorder', 'settings']);
  assert.equal(got.top, TOP);
  assert.ok(got.arrange);
  await page.close();
});

test('note previews stay where the notes are as the view zooms and scrolls', async () => {
  const page = await openPage();
  // Views of the keys clip (4 notes, the highest at tick 1440): the fitted
  // one, zoom steps between and on preview levels, and scrolled.
  // Scrolls are from the clip's start.
  const views = [
    ['fitted', null],
    ['between levels', { pxPerTick: 0.0321, from: 0 }],
    ['on a level', { pxPerTick: 2 ** -5, from: 0 }],
    ['closer', { pxPerTick: 0.111, from: 1000 }],
    ['scrolled', { pxPerTick: 0.0321, from: 700 }],
    ['so close it is drawn directly', { pxPerTick: 1.5, from: 1400 }],
  ];
  for (const [name, view] of views) {
    const got = await page.evaluate(async ({ view, HEADER_W, TOP }) => {
      const s = globalThis.__marbulon.store;
      const f = s.findClip('k1');
      if (view) s.setView({ pxPerTick: view.pxPerTick, scrollTick: f.clip.start + view.from });
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const c = document.querySelector('#arrange');
      const r = c.getBoundingClientRect();
      const dpr = c.width / r.width;
      const g = c.getContext('2d');
      const at = (tick, y) => {
        const x = HEADER_W + (f.clip.start + tick - s.ui.scrollTick) * s.ui.pxPerTick;
        const d = g.getImageData(Math.floor(x * dpr), Math.round(y * dpr), 1, 1).data;
        return [d[0], d[1], d[2]];
      };
      // The highest note's row is just under the 12-pixel title strip.
      const y = TOP + s.laneY[s.tracks.indexOf(f.track)] + 3 + 13.5;
      const px = s.ui.pxPerTick;
      return { inside: at(1440 + 200, y), gap: at(1440 + 440 + 2 / px, y), before: at(1440 - 3 / px, y) };
    }, { view, HEADER_W, TOP });
    assert.deepEqual(got.inside, [0x8f, 0xe3, 0xbd], name + ': on the note');
    assert.notDeepEqual(got.gap, [0x8f, 0xe3, 0xbd], name + ': after its end');
    assert.notDeepEqual(got.before, [0x8f, 0xe3, 0xbd], name + ': before its start');
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

// What the user sees of the arrangement, from a screenshot decoded by the
// page itself, beside the main canvas's own pixels (both in device pixels,
// right of the header column).
async function seen(page) {
  const box = await page.evaluate((HEADER_W) => {
    const r = document.querySelector('#arrange').getBoundingClientRect();
    return { x: r.left + HEADER_W, y: r.top, width: r.width - HEADER_W, height: r.height };
  }, HEADER_W);
  const png = (await page.screenshot({ clip: box })).toString('base64');
  return page.evaluate(async ({ png, HEADER_W }) => {
    const c = document.querySelector('#arrange');
    const dpr = c.width / c.getBoundingClientRect().width;
    const bmp = await createImageBitmap(await (await fetch('data:image/png;base64,' + png)).blob());
    const w = c.width - HEADER_W * dpr;
    const h = c.height;
    const o = new OffscreenCanvas(w, h).getContext('2d');
    o.drawImage(bmp, 0, 0);
    const shot = o.getImageData(0, 0, w, h).data;
    const main = c.getContext('2d').getImageData(HEADER_W * dpr, 0, w, h).data;
    // Columns (CSS pixels from the canvas's left) where the two differ, and
    // the colours the screenshot has there.
    const cols = new Map();
    for (let i = 0; i < shot.length; i += 4) {
      if (shot[i] === main[i] && shot[i + 1] === main[i + 1] && shot[i + 2] === main[i + 2]) continue;
      const x = HEADER_W + ((i / 4) % w) / dpr;
      const k = Math.floor(x);
      if (!cols.has(k)) cols.set(k, new Set());
      cols.get(k).add(`${shot[i]},${shot[i + 1]},${shot[i + 2]}`);
    }
    return { dpr, bmpW: bmp.width, w, cols: [...cols].map(([x, set]) => [x, [...set]]) };
  }, { png, HEADER_W });
}

test('at device pixel ratios 1 and 2 the screen shows the arrangement as drawn, the overlay only where it marks', async () => {
  for (const dpr of [1, 2]) {
    const page = await openClient(browser.browser, srv.url, { dpr });
    // The playhead's line covers one CSS pixel column, at its rounded x.
    const place = (tick) =>
      page.evaluate(async ({ tick, HEADER_W }) => {
        const { store } = globalThis.__marbulon;
        store.setPlayhead(tick);
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        return Math.round(HEADER_W + (tick - store.ui.scrollTick) * store.ui.pxPerTick);
      }, { tick, HEADER_W });
    // The playhead inside the view: one CSS pixel of its colour, the rest as
    // the main canvas has it.
    const x = await place(1000);
    const got = await seen(page);
    assert.equal(got.bmpW, got.w, `dpr ${dpr}: the screenshot is in device pixels`);
    assert.deepEqual(got.cols.map(([c]) => c), [x], `dpr ${dpr}: only the playhead's column differs`);
    // Its colour, from the loop strip down.
    assert.deepEqual(got.cols[0][1], ['255,92,92'], `dpr ${dpr}: the playhead's colour`);
    // Out of view, nothing of the overlay shows.
    await page.evaluate(() => globalThis.__marbulon.store.setView({ scrollTick: 7680 }));
    await place(0);
    assert.deepEqual((await seen(page)).cols, [], `dpr ${dpr}: an empty overlay shows nothing`);
    // Bar lines from the cached grid, scrolled by a fraction of a pixel, are
    // as sharp as drawn: runs of exactly one CSS pixel of the bar line's
    // colour on the background, in the ruler just below the loop strip.
    const ruler = await page.evaluate(async ({ HEADER_W }) => {
      const { store, arrange } = globalThis.__marbulon;
      const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      store.setView({ pxPerTick: 0.0373, scrollTick: 0 });
      await frames();
      store.setView({ scrollTick: 333.3 });
      await frames();
      const c = document.querySelector('#arrange');
      const dpr = c.width / c.getBoundingClientRect().width;
      const x0 = (HEADER_W + 2) * dpr;
      const d = c.getContext('2d').getImageData(x0, 10 * dpr, c.width - x0, 1).data;
      const px = [];
      for (let i = 0; i < d.length; i += 4) px.push(`${d[i]},${d[i + 1]},${d[i + 2]}`);
      return { cached: !!arrange.gridLayer, px };
    }, { HEADER_W });
    assert.ok(ruler.cached);
    const odd = ruler.px.filter((p) => p !== '22,24,29' && p !== '54,59,71');
    assert.deepEqual([...new Set(odd)], [], `dpr ${dpr}: only background and bar line colours`);
    const runs = ruler.px.join(' ').split('22,24,29').map((r) => r.trim()).filter(Boolean).map((r) => r.split(' ').length);
    assert.ok(runs.length >= 4, `dpr ${dpr}: ${runs.length} bar lines`);
    assert.deepEqual([...new Set(runs)], [dpr], `dpr ${dpr}: bar line widths`);
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test('a second window shows a change without a reload', async () => {
  const a = await openPage();
  const b = await openPage();
  const p = await clipPoint(a, 'b1');
  const want = await clipState(a, 'b1');
  await drag(a, p, { x: p.x + 3840 * p.pxPerTick, y: p.y });
  await waitClip(a, 'b1', { ...want, start: want.start + 3840, end: want.end + 3840 });
  await waitClip(b, 'b1', { ...want, start: want.start + 3840, end: want.end + 3840 });
  await a.close();
  await b.close();
});

test('an idle page asks for no frames; a change, a hover and the performance overlay ask for them', async () => {
  const page = await openClient(browser.browser, srv.url, { setup: countAsks });
  assert.ok(await settles(page), 'the idle page stops asking for frames');
  // A change of view is drawn, then the page is quiet again.
  const draws = await page.evaluate(() => globalThis.__marbulon.arrange.draws);
  await page.evaluate(() => globalThis.__marbulon.store.setView({ scrollY: 10 }));
  await page.waitForFunction((d) => globalThis.__marbulon.arrange.draws > d, draws, { timeout: 8000 });
  assert.ok(await settles(page), 'quiet again after drawing a change');
  // The hover line follows the pointer and goes with it.
  await page.mouse.move(HEADER_W + 300, TOP + 30);
  await page.waitForFunction(() => globalThis.__marbulon.arrange.lines.at.hover !== '', null, { timeout: 8000 });
  const at = await page.evaluate(() => globalThis.__marbulon.arrange.lines.at.hover);
  await page.mouse.move(HEADER_W + 400, TOP + 30);
  await page.waitForFunction((a) => globalThis.__marbulon.arrange.lines.at.hover !== a, at, { timeout: 8000 });
  assert.ok(await settles(page), 'quiet again with the pointer still');
  // The overlay measures frames only while it shows.
  await page.keyboard.press('p');
  const shown = await asks(page);
  await page.waitForFunction(() => /fps/.test(document.querySelector('.perf').textContent), null, { timeout: 8000 });
  await page.evaluate(async () => {
    for (let i = 0; i < 10; i++) await globalThis.__rawFrame();
  });
  assert.ok((await asks(page)) >= shown + 5, 'frames are measured while the overlay shows');
  await page.keyboard.press('p');
  assert.ok(await settles(page), 'quiet again with the overlay hidden');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('Space plays through the worklet; only the overlay redraws while the playhead moves', async () => {
  const notes = [0, 480, 960].map((tick) => ({ tick, dur: 300, pitch: 64, vel: 110 }));
  await command(srv.url, 'AddTrack', { id: 'lead', name: 'Lead', role: 'lead' });
  await command(srv.url, 'AddClip', { trackId: 'lead', clip: { id: 'p1', start: 0, len: 1920, origin: 'human', notes } });
  const page = await openPage();
  await page.mouse.click(5, 300); // a gesture in the header column: audio may start
  await page.keyboard.press('Space');
  await page.waitForFunction(() => globalThis.__marbulon.store.transport.playing, null, { timeout: 15000 });
  const heard = await page.evaluate(async () => {
    const { engine, store, arrange } = globalThis.__marbulon;
    const an = engine.ctx.createAnalyser();
    an.fftSize = 2048;
    engine.node.connect(an);
    const buf = new Float32Array(an.fftSize);
    // The start itself redraws the arrangement once (the transport changed);
    // on a loaded machine that frame can come late. Let it land first.
    for (let i = 0, last = -1; i < 10 && last !== arrange.draws; i++) {
      last = arrange.draws;
      await new Promise((r) => setTimeout(r, 50));
    }
    const draws = arrange.draws;
    const overlay = arrange.overlayDraws;
    let peak = 0;
    const ticks = [];
    for (let i = 0; i < 40; i++) {
      await new Promise((r) => setTimeout(r, 25));
      an.getFloatTimeDomainData(buf);
      for (const v of buf) peak = Math.max(peak, Math.abs(v));
      ticks.push(store.playheadTick);
    }
    return { peak, ticks, mainDraws: arrange.draws - draws, overlayDraws: arrange.overlayDraws - overlay, errors: engine.errors };
  });
  assert.deepEqual(heard.errors, []);
  assert.ok(heard.peak > 0.01, 'sound came out: ' + heard.peak);
  assert.ok(heard.ticks.at(-1) > heard.ticks[0], 'the playhead moves');
  assert.equal(heard.mainDraws, 0, 'the arrangement is not redrawn for the playhead');
  assert.ok(heard.overlayDraws > 5);
  await page.keyboard.press('Space');
  await page.waitForFunction(() => !globalThis.__marbulon.store.transport.playing);
  // A start stopped before its schedule arrived must not start later.
  const late = await page.evaluate(async () => {
    const src = document.querySelector('script[type=module]').src;
    const playback = await import(new URL('./playback.js', src));
    const started = playback.play();
    playback.stop();
    await started;
    await new Promise((r) => setTimeout(r, 300));
    const { store, engine } = globalThis.__marbulon;
    return { playing: store.transport.playing, engine: engine.last.playing };
  });
  assert.deepEqual(late, { playing: false, engine: false });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('hostile names show as text in the song line, toasts and dialogs', async () => {
  await command(srv.url, 'SetProjectName', { name: HOSTILE });
  await command(srv.url, 'RenameTrack', { trackId: 'keys', name: HOSTILE });
  const page = await openPage();
  await page.waitForFunction((h) => document.querySelector('#transport .info').textContent.startsWith(h), HOSTILE);
  const shown = await page.evaluate(async (h) => {
    const { toast } = await import(new URL('../views/toast.js', document.querySelector('script[type=module]').src));
    const { ask } = await import(new URL('../views/ask.js', document.querySelector('script[type=module]').src));
    toast(h, 'error');
    const answer = ask('Rename ' + h + '\nsecond line', h);
    const dlg = document.querySelector('dialog.askdlg');
    const out = { toast: document.querySelector('.toast').textContent, q: dlg.querySelector('.askq').textContent, v: dlg.querySelector('.askin').value };
    dlg.querySelector('.askin').value = '   ';
    dlg.querySelector('form').requestSubmit();
    out.answer = await answer;
    out.imgs = document.querySelectorAll('img').length;
    return out;
  }, HOSTILE);
  assert.equal(shown.toast, HOSTILE);
  assert.equal(shown.q, 'Rename ' + HOSTILE + '\nsecond line');
  assert.equal(shown.v, HOSTILE);
  assert.equal(shown.answer, '', 'spaces only answer "" rather than null');
  assert.equal(shown.imgs, 0);
  assert.equal(await page.evaluate(() => globalThis.__pwned), undefined);
  await page.screenshot({ path: path.join(shots, 'hostile.png') });
  await page.close();
});

test('a server restart shows "reconnecting…", then what changed meanwhile', async () => {
  const page = await openPage();
  const addr = srv.addr;
  await srv.stop();
  await page.waitForFunction(() => document.querySelector('#status').textContent === 'reconnecting…', null, { timeout: 10000 });
  srv = await startServer({ args: ['-dir', path.join(dir, 'song')], addr, builtIn: true });
  await command(srv.url, 'SetProjectName', { name: 'After the restart' });
  await page.waitForFunction(() => document.querySelector('#transport .info').textContent.startsWith('After the restart'), null, { timeout: 15000 });
  assert.equal(await page.textContent('#status'), '');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('-web-dir serves a development folder as it is, never cached', async () => {
  const web = await tempDir('marbulon-webdir-');
  await fs.writeFile(path.join(web, 'index.html'), '<script src="/app.js"></script>');
  await fs.writeFile(path.join(web, 'app.js'), 'one');
  const dev = await startServer({ args: ['-dir', path.join(web, 'song'), '-web-dir', web] });
  try {
    const page = await fetch(dev.url);
    assert.equal(await page.text(), '<script src="/app.js"></script>');
    assert.equal(page.headers.get('cache-control'), 'no-cache');
    await fs.writeFile(path.join(web, 'app.js'), 'two');
    assert.equal(await (await fetch(new URL('/app.js', dev.url))).text(), 'two');
    assert.equal((await fetch(new URL('/nope.js', dev.url))).status, 404);
  } finally {
    await dev.stop();
    await fs.rm(web, { recursive: true, force: true });
  }
});
