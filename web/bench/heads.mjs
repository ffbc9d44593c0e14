// The track heads' benchmark, not part of the tests: a project of 200
// tracks (40 of them in 8 groups) on a real server, the heads rendered
// after each "project" event (one track's mute changes each time, as a
// command's snapshot would), and level meters of 48 tracks at 30 Hz as
// playback sends them. Figures: the render's JavaScript time (avg, p95,
// max) and the main thread's busy time per event (Chromium's own task
// time, so style and layout count too); for the meters, main-thread
// milliseconds per second beside an idle second and beside the peer: one
// bar element's scale changed at the same rate, the least an element costs
// a frame; and from traces of the same run and of an idle 3 s, the main
// thread's and the workers' (where the meters are drawn) milliseconds per
// second, as the tasks' length and as the threads' own time (on a loaded
// machine the length also holds the waits for a processor).
// Run: node bench/heads.mjs
import fs from 'node:fs/promises';
import path from 'node:path';
import { launchBrowser } from '../tools/browser.mjs';
import { startServer, tempDir, command } from '../tools/server.mjs';
import { traced, workPerMark } from './trace.mjs';

const TRACKS = 200;
const dir = await tempDir('marbulon-heads-bench-');
const srv = await startServer({ args: ['-dir', path.join(dir, 'song')] });
const b = await launchBrowser();
const out = {};
try {
  for (let i = 0; i < TRACKS; i++) {
    await command(srv.url, 'AddTrack', { id: 't' + i, name: 'Track ' + (i + 1), role: 'keys', input: i % 10 === 9 ? 'audio' : '' });
  }
  for (let g = 0; g < 8; g++) {
    await command(srv.url, 'GroupTracks', { id: 'g' + g, name: 'Group ' + (g + 1), trackIds: [0, 1, 2, 3, 4].map((k) => 't' + (g * 20 + k)) });
  }
  for (const dpr of [1, 2]) {
    const page = await b.browser.newPage({ viewport: { width: 1400, height: 800 }, deviceScaleFactor: dpr });
    await page.goto(srv.url);
    await page.waitForSelector('body[data-ready="1"]', { timeout: 60000 });
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const task = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value * 1000;
    const frame = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));

    // Renders: the JavaScript of each, and the main thread's task time from
    // the event to the next frame drawn.
    await page.evaluate(() => {
      const { heads } = globalThis.__marbulon;
      const render = heads.render.bind(heads);
      globalThis.__renderMs = [];
      heads.render = () => {
        const t0 = performance.now();
        render();
        globalThis.__renderMs.push(performance.now() - t0);
      };
    });
    const busy = [];
    for (let i = 0; i < 60; i++) {
      const t0 = await task();
      await page.evaluate((i) => {
        const { store } = globalThis.__marbulon;
        const p = structuredClone(store.project);
        const t = p.tracks[(i * 37) % p.tracks.length];
        t.mix = { ...(t.mix || {}), mute: !(t.mix && t.mix.mute) };
        p.rev += 1;
        store.setProject({ project: p, timing: structuredClone(store.timing) });
      }, i);
      await frame();
      busy.push((await task()) - t0);
    }
    const renderMs = await page.evaluate(() => globalThis.__renderMs);
    const stat = (a) => {
      const s = a.slice().sort((x, y) => x - y);
      const r = (x) => Math.round(x * 1000) / 1000;
      return { avg: r(a.reduce((x, y) => x + y, 0) / a.length), p95: r(s[Math.floor(0.95 * s.length)]), max: r(s[s.length - 1]) };
    };

    // Meters: 3 s idle; 3 s of setLevels at 30 Hz with 48 tracks' levels;
    // and the peer, 3 s of one small bar element's scale changed at 30 Hz,
    // which costs a frame of style, paint and commit each time.
    await page.evaluate(() => {
      // The engine's position reports update the meters too (with no
      // levels while stopped): held off, so that the meters take 30
      // updates a second as in playback, not 60.
      const { heads } = globalThis.__marbulon;
      globalThis.__benchLevels = heads.setLevels.bind(heads);
      heads.setLevels = () => {};
      const bar = document.createElement('div');
      bar.id = 'bench-peer';
      bar.style.cssText = 'position:absolute;left:150px;top:40px;width:80px;height:4px;background:#46a758;transform-origin:left;transform:scaleX(0);pointer-events:none';
      document.querySelector('#trackheads').append(bar);
    });
    const idle0 = await task();
    await page.waitForTimeout(3000);
    const idle = ((await task()) - idle0) / 3;
    const run = (peer) => page.evaluate((peer) => new Promise((resolve) => {
      const { store } = globalThis.__marbulon;
      const ids = store.tracks.slice(0, 48).map((t) => t.id);
      const bar = document.querySelector('#bench-peer');
      let n = 0;
      let ms = 0;
      performance.mark('lv0');
      const timer = setInterval(() => {
        const levels = {};
        ids.forEach((id, k) => {
          levels[id] = Math.abs(Math.sin(n * 0.2 + k)) * 0.9;
        });
        const t0 = performance.now();
        if (peer) bar.style.transform = `scaleX(${levels[ids[0]]})`;
        else globalThis.__benchLevels(levels, '', null);
        ms += performance.now() - t0;
        if (++n === 90) {
          clearInterval(timer);
          performance.mark('lv1');
          resolve(ms / 3);
        }
      }, 1000 / 30);
    }), peer);
    const m0 = await task();
    const js = await run(false);
    const meters = ((await task()) - m0) / 3;
    const p0 = await task();
    await run(true);
    const peer = ((await task()) - p0) / 3;
    const { events } = await traced(cdp, () => run(false));
    const { events: quiet } = await traced(cdp, () => page.evaluate(() => new Promise((resolve) => {
      performance.mark('lv0');
      setTimeout(() => {
        performance.mark('lv1');
        resolve();
      }, 3000);
    })));
    const r2 = (x) => Math.round(x * 100) / 100;
    const perSec = (ev, thread) => ({
      task: r2(workPerMark(ev, 'lv', { thread, harness: false })[0] / 3),
      own: r2(workPerMark(ev, 'lv', { thread, harness: false, cpu: true })[0] / 3),
    });
    out['dpr' + dpr] = {
      render: stat(renderMs), mainPerEvent: stat(busy),
      meters: {
        jsMsPerSec: Math.round(js * 1000) / 1000, mainMsPerSec: Math.round(meters * 100) / 100,
        peerMainMsPerSec: Math.round(peer * 100) / 100, idleMainMsPerSec: Math.round(idle * 100) / 100,
        traced: {
          main: perSec(events, 'CrRendererMain'), workers: perSec(events, 'DedicatedWorker thread'),
          idleMain: perSec(quiet, 'CrRendererMain'), idleWorkers: perSec(quiet, 'DedicatedWorker thread'),
        },
      },
      load: Number((await fs.readFile('/proc/loadavg', 'utf8')).split(' ')[0]),
    };
    await page.close();
  }
  console.log(JSON.stringify(out, null, 2));
} finally {
  await b.close();
  await srv.stop();
  await fs.rm(dir, { recursive: true, force: true });
}
