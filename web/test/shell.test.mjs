// The page's frame on a real server, with real drags: the pane dividers
// resize the side and device panels within their limits, keep the size
// after a reload and go back to the default on a double-click; the audio
// banner shows when the page cannot play (an address that is not secure,
// a browser without audio worklets), the website banner on a server that
// carries a website until it is dismissed; the start-up's debug object and
// generators list.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, openClient, clientReady } from '../tools/browser.mjs';
import { serverBin, startServer, tempDir, command } from '../tools/server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, '../../build/web-shots');
const siteBin = process.env.MARBULON_SITE_SERVER_BIN ?? path.join(path.dirname(serverBin), 'marbulon-server-site');

const W = 1400;
const H = 800;

let dir;
let srv;
let browser;

before(async () => {
  dir = await tempDir();
  await fs.mkdir(shots, { recursive: true });
  srv = await startServer({ args: ['-dir', path.join(dir, 'song')] });
  await command(srv.url, 'AddTrack', { id: 'keys', name: 'Keys', role: 'keys' });
  await command(srv.url, 'AddClip', { trackId: 'keys', clip: { id: 'k1', start: 0, len: 3840 * 2, origin: 'human', notes: [{ tick: 0, dur: 960, pitch: 60, vel: 100 }] } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await srv?.stop();
  if (dir) await fs.rm(dir, { recursive: true, force: true });
});

// The panes as drawn, the variables as set and the sizes as stored.
const panes = (page) => page.evaluate(() => {
  const box = (s) => document.querySelector(s).getBoundingClientRect();
  const root = document.documentElement.style;
  return {
    side: Math.round(box('#side').width),
    bottom: Math.round(box('#roll-wrap').height),
    arrange: Math.round(box('#arrange-wrap').width),
    canvas: globalThis.__marbulon.arrange.main.width,
    vars: [root.getPropertyValue('--side-w'), root.getPropertyValue('--bottom-h')],
    stored: JSON.parse(localStorage.getItem('marbulon.layout') || 'null'),
  };
});

// A drag of the divider by (dx, dy): pressed, held until the divider shows
// it is being dragged (its module loads on the first press), moved in steps.
async function drag(page, which, dx, dy) {
  const r = await page.locator(`.split[data-split="${which}"]`).boundingBox();
  const x = r.x + r.width / 2;
  const y = r.y + r.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.waitForSelector(`.split[data-split="${which}"].on`, { timeout: 5000 });
  await page.mouse.move(x + dx, y + dy, { steps: 6 });
  await page.mouse.up();
  await page.waitForSelector(`.split[data-split="${which}"]:not(.on)`, { timeout: 5000 });
}

// The arrangement has been fitted to its box again.
const fitted = (page) => page.waitForFunction(() => {
  const w = Math.floor(document.querySelector('#arrange-wrap').getBoundingClientRect().width);
  return globalThis.__marbulon.arrange.main.width === w;
}, null, { timeout: 5000 });

for (const dpr of [1, 2]) {
  test(`the dividers resize the panes within their limits, keep the size after a reload, and double-click gives the default back (dpr ${dpr})`, async () => {
    const ctx = await browser.browser.newContext({ viewport: { width: W, height: H }, deviceScaleFactor: dpr });
    const page = await openClient(ctx, srv.url, { dpr });
    let p = await panes(page);
    assert.deepEqual([p.side, p.bottom, p.stored], [340, 260, null]);

    // Leftwards widens the side panel; the arrangement gives the room up.
    await drag(page, 'side', -100, 0);
    await fitted(page);
    p = await panes(page);
    assert.deepEqual([p.side, p.vars[0], p.stored], [440, '440px', { side: 440 }]);
    assert.equal(p.arrange, W - 440);
    assert.equal(p.canvas, W - 440);
    // Past the limits: 220 at least, the window's width less 480 at most.
    await drag(page, 'side', 300, 0);
    p = await panes(page);
    assert.deepEqual([p.side, p.stored.side], [220, 220]);
    await drag(page, 'side', -1100, 0);
    p = await panes(page);
    assert.deepEqual([p.side, p.stored.side], [W - 480, W - 480]);
    await drag(page, 'side', 380, 0);
    p = await panes(page);
    assert.equal(p.side, W - 480 - 380);

    // Upwards raises the device panel: 90 at least, the height less 260 at most.
    await drag(page, 'bottom', 0, -120);
    p = await panes(page);
    assert.deepEqual([p.bottom, p.stored], [380, { side: 540, bottom: 380 }]);
    await drag(page, 'bottom', 0, 340);
    assert.equal((await panes(page)).bottom, 90);
    await drag(page, 'bottom', 0, -700);
    assert.equal((await panes(page)).bottom, H - 260);
    await drag(page, 'bottom', 0, 200);
    await fitted(page);
    await page.screenshot({ path: path.join(shots, `shell-resized-dpr${dpr}.png`) });

    // A reload opens at the sizes: set by the head's script before the
    // first paint, not by a module afterwards.
    await page.reload();
    const early = await page.evaluate(() => [document.documentElement.style.getPropertyValue('--side-w'), document.documentElement.style.getPropertyValue('--bottom-h')]);
    assert.deepEqual(early, ['540px', (H - 460) + 'px']);
    await clientReady(page);
    await fitted(page);
    p = await panes(page);
    assert.deepEqual([p.side, p.bottom, p.arrange], [540, H - 460, W - 540]);

    // A double-click: that pane only goes back to its default.
    await page.locator('.split[data-split="side"]').dblclick();
    await page.waitForFunction(() => Math.round(document.querySelector('#side').getBoundingClientRect().width) === 340, null, { timeout: 5000 });
    await fitted(page);
    p = await panes(page);
    assert.deepEqual([p.side, p.vars[0], p.stored], [340, '', { bottom: H - 460 }]);
    assert.equal(p.canvas, W - 340);
    await page.locator('.split[data-split="bottom"]').dblclick();
    await page.waitForFunction(() => Math.round(document.querySelector('#roll-wrap').getBoundingClientRect().height) === 260, null, { timeout: 5000 });
    assert.deepEqual((await panes(page)).stored, {});

    // A move that comes with no button held (its release was missed) ends
    // the drag where it was.
    const r = await page.locator('.split[data-split="side"]').boundingBox();
    await page.mouse.move(r.x + 2, r.y + 200);
    await page.mouse.down();
    await page.waitForSelector('.split[data-split="side"].on', { timeout: 5000 });
    await page.mouse.move(r.x + 2 - 50, r.y + 200, { steps: 3 });
    await page.locator('.split[data-split="side"]').evaluate((d) => {
      d.dispatchEvent(new PointerEvent('pointermove', { bubbles: true, pointerId: 1, buttons: 0, clientX: 10, clientY: 200 }));
    });
    assert.equal(await page.locator('.split.on').count(), 0);
    await page.mouse.move(r.x - 200, r.y + 200, { steps: 3 });
    await page.mouse.up();
    assert.equal((await panes(page)).side, 390);
    assert.deepEqual(page.errors, []);
    await ctx.close();
  });
}

test('a stored size the window cannot hold is drawn within the limits', async () => {
  const ctx = await browser.browser.newContext({ viewport: { width: 900, height: 600 } });
  await ctx.addInitScript(() => localStorage.setItem('marbulon.layout', JSON.stringify({ side: 5000, bottom: 5 })));
  const page = await openClient(ctx, srv.url);
  const p = await panes(page);
  assert.deepEqual([p.side, p.bottom], [900 - 480, 90]);
  await ctx.close();
});

// The page as a plain-HTTP address that is not this machine sees itself
// (not a secure context), or as a browser without audio worklets.
const INSECURE = () => Object.defineProperty(globalThis, 'isSecureContext', { get: () => false, configurable: true });
const NO_WORKLET = () => {
  delete globalThis.AudioWorkletNode;
};

test('the audio banner says why sound is off, its ✕ hides it, and it is back on the next load', async () => {
  const origin = new URL(srv.url).origin;
  const cases = [
    [INSECURE, (t) => {
      assert.ok(t.startsWith(`Sound, MIDI keyboards and the microphone are off: this page (${origin}) isn't secure. Browsers only allow audio on https:// addresses or on localhost. `), t);
      assert.match(t, /HTTPS/);
      assert.ok(t.endsWith('Editing still works.'), t);
    }],
    [NO_WORKLET, (t) => assert.equal(t, "Sound is off: this browser doesn't support the Web Audio features Marbulon needs (AudioWorklet). Use a current Chrome, Edge, Firefox or Safari.")],
  ];
  for (const [i, [script, check]] of cases.entries()) {
    for (const dpr of [1, 2]) {
      const ctx = await browser.browser.newContext({ viewport: { width: W, height: H }, deviceScaleFactor: dpr });
      await ctx.addInitScript(script);
      const page = await openClient(ctx, srv.url, { dpr });
      const banner = page.locator('.banner.audio');
      check(await banner.locator('.msg').textContent());
      assert.equal(await page.locator('.banner.info').count(), 0, 'no website on this server');
      await page.screenshot({ path: path.join(shots, `shell-audio-banner-${i}-dpr${dpr}.png`) });
      // Editing still works under it.
      await page.keyboard.press('l');
      assert.equal(await page.evaluate(() => globalThis.__marbulon.store.transport.loop), true);
      assert.equal(await banner.locator('.x').getAttribute('title'), 'Hide');
      await banner.locator('.x').click();
      assert.equal(await banner.count(), 0);
      await page.reload();
      await clientReady(page);
      assert.equal(await page.locator('.banner.audio').count(), 1);
      assert.deepEqual(page.errors, []);
      await ctx.close();
    }
  }
  // A page that can play shows none.
  const page = await openClient(browser.browser, srv.url);
  assert.equal(await page.locator('.banner').count(), 0);
  await page.close();
});

test('the start-up publishes the debug object and fetches the generators list', async () => {
  const page = await openClient(browser.browser, srv.url);
  const got = await page.evaluate(async () => {
    const m = globalThis.__marbulon;
    // The same module instance the page runs: the address it preloaded.
    const ctx = await import(document.querySelector('link[rel="modulepreload"][href$="/app/ctx.js"]').href);
    // The list is asked for at start-up and comes when it comes.
    for (let i = 0; i < 200 && !ctx.shared.generators.length; i++) await new Promise((r) => setTimeout(r, 25));
    return {
      keys: ['TOP', 'session', 'store', 'arrange', 'engine', 'perf', 'heads', 'openTrack', 'closeTrack', 'arm'].filter((k) => !m[k]),
      views: [m.trackView, m.mixView],
      store: m.store === ctx.store,
      generators: ctx.shared.generators.map((g) => g.name),
      readyAt: Number(document.body.dataset.readyAt),
    };
  });
  const list = await (await fetch(new URL('/api/generators', srv.url))).json();
  assert.ok(list.length > 0);
  assert.deepEqual(got.keys, []);
  assert.deepEqual(got.views, [null, null]);
  assert.equal(got.store, true);
  assert.deepEqual(got.generators, list.map((g) => g.name));
  assert.ok(got.readyAt > 0);
  await page.close();
});

test('a server with a website: its studio says what the browser version leaves out, until "Got it"', async () => {
  const site = await startServer({ bin: siteBin, args: ['-site', '-fixture', path.join(dir, 'site-song')] });
  try {
    for (const dpr of [1, 2]) {
      const ctx = await browser.browser.newContext({ viewport: { width: W, height: H }, deviceScaleFactor: dpr });
      const page = await openClient(ctx, new URL('/studio', site.url).href, { dpr });
      const banner = page.locator('.banner.info');
      assert.equal(await banner.locator('.msg').textContent(),
        "You're using Marbulon in your browser. Browsers can't load VST plugins or reach your audio hardware directly, so this version uses Marbulon's built-in instruments and effects. The desktop app is free too.");
      const link = banner.locator('a');
      assert.deepEqual(await link.evaluate((a) => [a.textContent, a.getAttribute('href'), a.target]), ['The desktop app is free too.', '/download', '_blank']);
      await page.screenshot({ path: path.join(shots, `shell-site-banner-dpr${dpr}.png`) });
      // The link opens the download page in a tab of its own.
      const [tab] = await Promise.all([ctx.waitForEvent('page'), link.click()]);
      await tab.waitForLoadState();
      assert.equal(new URL(tab.url()).pathname, '/download');
      await tab.close();
      assert.equal(await banner.locator('.x').getAttribute('title'), 'Got it');
      await banner.locator('.x').click();
      assert.equal(await banner.count(), 0);
      assert.equal(await page.evaluate(() => localStorage.getItem('marbulon.siteBanner')), '1');
      await page.reload();
      await clientReady(page);
      assert.equal(await page.locator('.banner.info').count(), 0, 'dismissed stays dismissed');
      assert.deepEqual(page.errors, []);
      await ctx.close();
    }
  } finally {
    await site.stop();
  }
});
