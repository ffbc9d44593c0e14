// The Automation view's benchmark, not part of the tests: the server's
// synthetic project with a volume lane of 200 points on every track,
// scrolled and zoomed frame by frame in the Automation view at device pixel
// ratios 1 and 2, beside the peer: the same frames in the plain
// arrangement. Then a point dragged across a lane of 200 points, beside
// the peer: the same moves without a button (the arrangement's hover
// cursor), and the release's way back: the lane drawn from the edit, and
// drawn again from the project the server sends back.
//
// Main-thread work is what Chromium's trace gives the page's main thread
// (script, style, layout, paint, all its tasks), cut per frame at the
// benchmark's own marks; the compositor of a headless software renderer is
// left out. Frame times are the intervals between animation frames.
// Run: node bench/automation.mjs   (MARBULON_WEB_DIR serves that client
// folder instead of the one built into the server)
import path from 'node:path';
import { readFileSync } from 'node:fs';
import { launchBrowser } from '../tools/browser.mjs';
import { startServer, command } from '../tools/server.mjs';
import { loadAvg, stat, traced, workPerMark } from './trace.mjs';

const POINTS = 200;
const webDir = process.env.MARBULON_WEB_DIR ? path.resolve(process.env.MARBULON_WEB_DIR) : '';

// In the page: 200 frames scrolling through the song, 200 zooming out to the
// whole song and in to two bars and back, the rows scrolling down as well;
// then 100 scrolling only the rows. Each frame's change made right after a
// mark.
function framesInPage(auto) {
  return new Promise((resolve) => {
    const { store, arrange } = globalThis.__marbulon;
    if (store.ui.autoMode !== auto) store.setView({ autoMode: auto });
    const w = arrange.main.width - 236;
    const bar = store.timing.ppq * 4;
    const end = Math.max(store.songEnd, bar);
    const rowsMax = arrange.maxScrollY;
    const whole = w / end;
    const close = w / (2 * bar);
    const steps = [];
    for (let i = 0; i < 200; i++) {
      const k = i / 199;
      steps.push({ pxPerTick: w / (32 * bar), scrollTick: k * Math.max(0, end - 32 * bar), scrollY: k * rowsMax });
    }
    for (let i = 0; i < 200; i++) {
      const z = Math.sin((i / 199) * Math.PI);
      steps.push({ pxPerTick: whole * (close / whole) ** z, scrollTick: (end / 2) * z * 0.9, scrollY: (1 - z) * rowsMax });
    }
    // The rows alone scrolled down, as a vertical wheel moves them.
    for (let i = 0; i < 100; i++) steps.push({ pxPerTick: w / (32 * bar), scrollTick: Math.max(0, end / 2 - 16 * bar), scrollY: (i / 99) * rowsMax });
    const frames = [];
    const draws = [];
    let last = 0;
    let i = 0;
    const next = (now) => {
      if (last) frames.push(now - last);
      last = now;
      if (i > 0) draws.push(store.perf.arrangeMs);
      if (i === steps.length) {
        performance.mark('fr' + i);
        resolve({ frames: frames.slice(5), draws });
        return;
      }
      performance.mark('fr' + i);
      store.setView(steps[i++]);
      requestAnimationFrame(next);
    };
    requestAnimationFrame(next);
  });
}

const srv = await startServer({ args: ['-synthetic', ...(webDir ? ['-web-dir', webDir] : [])] });
const b = await launchBrowser();
const out = { note: 'a shared machine: other developers build and test at the same time', points: POINTS };
try {
  const p = (await (await fetch(new URL('/api/project', srv.url))).json()).project;
  const end = Math.max(3840 * 16, ...p.tracks.flatMap((t) => (t.clips || []).map((c) => c.start + c.len)));
  for (const [k, t] of p.tracks.entries()) {
    const points = Array.from({ length: POINTS }, (_, i) => ({ tick: Math.round((i * end) / POINTS), value: 0.2 + 1.2 * Math.abs(Math.sin(i * 0.37 + k)) }));
    await command(srv.url, 'SetAutomation', { trackId: t.id, lane: { id: '', target: 'volume', points } });
  }
  out.tracks = p.tracks.length;
  for (const dpr of [1, 2]) {
    const ctx = await b.browser.newContext({ viewport: { width: 1400, height: 800 }, deviceScaleFactor: dpr });
    const page = await ctx.newPage();
    await page.goto(srv.url);
    await page.waitForSelector('body[data-ready="1"]', { timeout: 60000 });
    const cdp = await ctx.newCDPSession(page);
    const r = {};
    for (const [name, auto] of [['automation view', true], ['peer: plain arrangement', false], ['automation view again', true]]) {
      await page.waitForTimeout(300);
      const { out: f, events } = await traced(cdp, () => page.evaluate(framesInPage, auto));
      const work = workPerMark(events, 'fr');
      // The thread's own time too: on a loaded machine the work's length
      // also holds its waits for a processor.
      const cpu = workPerMark(events, 'fr', { cpu: true });
      // Frames 0-199 scroll, 200-399 zoom, 400-499 the rows alone; the first
      // five of each settle (the frame intervals lost the first five already).
      const part = (a, lo, hi) => stat(a.slice(lo + 5, hi));
      r[name] = {
        mainMsPerFrame: stat(work.slice(5)), frameMs: stat(f.frames), drawMs: stat(f.draws),
        scroll: { mainMsPerFrame: part(work, 0, 200), cpuMsPerFrame: part(cpu, 0, 200), frameMs: stat(f.frames.slice(0, 194)), drawMs: part(f.draws, 0, 200) },
        zoom: { mainMsPerFrame: part(work, 200, 400), cpuMsPerFrame: part(cpu, 200, 400), frameMs: stat(f.frames.slice(199, 394)), drawMs: part(f.draws, 200, 400) },
        rows: { mainMsPerFrame: part(work, 400, 500), cpuMsPerFrame: part(cpu, 400, 500), frameMs: stat(f.frames.slice(399)), drawMs: part(f.draws, 400, 500) },
      };
    }

    // A point of the first lane, dragged across the whole lane (all 200
    // points in view) in 120 moves and released.
    await page.evaluate(() => {
      const { store } = globalThis.__marbulon;
      const bar = store.timing.ppq * 4;
      store.setView({ autoMode: true, scrollY: 0, scrollTick: 0, pxPerTick: (globalThis.__marbulon.arrange.main.width - 236) / Math.max(store.songEnd, 16 * bar) });
      let n = 0;
      globalThis.__resetMoves = () => {
        n = 0;
      };
      addEventListener('pointermove', () => performance.mark('mv' + n++), true);
    });
    await page.waitForTimeout(300);
    const at = await page.evaluate(() => {
      const { store, arrange } = globalThis.__marbulon;
      const row = store.rows.find((x) => x.kind === 'auto');
      const meta = arrange.actions.metaFor(row.trackId, row.target);
      const pt = meta.points[100];
      const box = arrange.overlay.getBoundingClientRect();
      arrange.syncViewport();
      const top = arrange.rowTop(row) + 5;
      return { x: box.left + arrange.vp.x(pt.tick), y: box.top + top + (1 - meta.toNorm(pt.value)) * (row.h - 10), w: arrange.main.width, left: box.left, trackId: row.trackId, rev: store.rev };
    });
    const sweep = async () => {
      await page.evaluate(() => globalThis.__resetMoves());
      const { events } = await traced(cdp, async () => {
        for (let i = 1; i <= 120; i++) {
          const x = at.left + 240 + ((at.w - 250) * (i % 60)) / 60;
          await page.mouse.move(x, at.y + 12 * Math.sin(i / 5));
        }
      });
      return workPerMark(events, 'mv').slice(2);
    };
    await page.mouse.move(at.x, at.y);
    const hover = await sweep();
    await page.mouse.move(at.x, at.y);
    await page.mouse.down();
    const moves = await sweep();
    // Release: the lane from the edit on the next frame; then the project
    // back from the server, drawn.
    await page.evaluate((rev) => {
      const { store, arrange } = globalThis.__marbulon;
      globalThis.__commit = new Promise((resolve) => {
        let t0 = 0;
        let local = 0;
        addEventListener('pointerup', () => {
          t0 = performance.now();
          const d0 = arrange.draws;
          const wait = () => {
            if (arrange.draws > d0) local = performance.now() - t0;
            else requestAnimationFrame(wait);
          };
          requestAnimationFrame(wait);
        }, { capture: true, once: true });
        store.addEventListener('project', function on() {
          if (store.rev <= rev || !t0) return;
          store.removeEventListener('project', on);
          const d1 = arrange.draws;
          const wait = () => {
            if (arrange.draws > d1) resolve({ localMs: Math.round(local * 10) / 10, projectBackMs: Math.round((performance.now() - t0) * 10) / 10 });
            else requestAnimationFrame(wait);
          };
          requestAnimationFrame(wait);
        });
      });
    }, at.rev);
    const commit = page.evaluate(() => globalThis.__commit);
    await page.mouse.up();
    r.drag = { movesMs: stat(moves), 'peer: hover moves ms': stat(hover), commit: await commit };
    r.load = loadAvg();
    out['dpr ' + dpr] = r;
    await ctx.close();
  }
  console.log(JSON.stringify(out, null, 2));
} finally {
  await b.close();
  await srv.stop();
}
