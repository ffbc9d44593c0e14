// The page's benchmarks, not part of the tests: the arrangement benchmark
// (?bench) on the server's synthetic 12-track project at device pixel
// ratios 1 and 2, in each browser set-up below, and start-up to the first
// arrangement draw, cold and warm, with the bytes sent.
// Run: node tools/bench.mjs [set-up name…] (default: all)
//
// MARBULON_CHROMIUM_CPUS (a taskset list, e.g. 1-2) pins the server and
// Chromium to those cores. MARBULON_WEB_DIRS=a,b runs the arrangement
// benchmark on each of these client folders (served with -web-dir) in
// turn, BENCH_RUNS rounds (default 1), the order flipped every round, so
// two builds meet the same load.
//
// Frame times are the intervals between animation frames: on a 60 Hz
// frame clock they come in steps of 16.7 ms (16.5-16.8 with the clock's
// jitter), so p95 reads about 16.7 while fewer than 5 % of the frames miss
// and 33.3 once more do. Draw times are the arrangement's own JavaScript;
// Chromium rasterizes what it drew later, on the same thread. cpuMsPerFrame
// is the CPU time Chromium's threads spent per frame over the benchmark
// (schedstat): the page's main thread (script, raster, commit), its
// compositor, the display compositor, and all threads; unlike the frame
// times it hardly moves with the machine's load.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { launchBrowser } from './browser.mjs';
import { startServer } from './server.mjs';
import { threadTimes, perFrame } from './threads.mjs';

// Headless Chromium here has no GPU. Without one it composites in software
// (what the tests run); a desktop's flags give it a GPU process and GPU
// rasterization, which here is SwiftShader: software as well.
const SETUPS = {
  software: {},
  swiftshader: { gpu: true, args: ['--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--enable-gpu-rasterization'] },
};
const wanted = process.argv.slice(2).length ? process.argv.slice(2) : Object.keys(SETUPS);

// Pinning this process pins what it starts.
if (process.env.MARBULON_CHROMIUM_CPUS) execFileSync('taskset', ['-p', '-c', process.env.MARBULON_CHROMIUM_CPUS, String(process.pid)], { stdio: 'ignore' });
const webDirs = (process.env.MARBULON_WEB_DIRS || '').split(',').filter(Boolean);
const runs = Math.max(1, Number(process.env.BENCH_RUNS) || 1);
const loadAvg = () => Number(readFileSync('/proc/loadavg', 'utf8').split(' ')[0]);
const servers = [];
const out = {};
try {
  for (const dir of webDirs.length ? webDirs : ['']) servers.push({ dir, srv: await startServer({ args: ['-synthetic', ...(dir ? ['-web-dir', dir] : [])] }) });
  const srv = servers[0].srv;
  for (let run = 0; run < runs; run++) {
    for (const { dir, srv: s } of run % 2 ? servers.slice().reverse() : servers) {
      for (const name of wanted) {
        const b = await launchBrowser(SETUPS[name]);
        try {
          for (const dpr of [1, 2]) {
            const ctx = await b.browser.newContext({ viewport: { width: 1400, height: 800 }, deviceScaleFactor: dpr });
            const page = await ctx.newPage();
            await page.goto(s.url + '?bench');
            await page.waitForSelector('body[data-ready="1"]', { timeout: 60000 });
            const t0 = threadTimes();
            await page.waitForFunction(() => globalThis.__bench, null, { timeout: 120000, polling: 100 });
            const t1 = threadTimes();
            const r = await page.evaluate(() => globalThis.__bench);
            r.cpuMsPerFrame = perFrame(t0, t1, r.frames);
            r.load = loadAvg();
            const key = `scroll ${name} dpr ${dpr}` + (webDirs.length ? ` ${dir}` : '');
            if (runs === 1 && webDirs.length < 2) out[key] = r;
            else (out[key] ??= []).push(r);
            await ctx.close();
          }
        } finally {
          await b.close();
        }
      }
    }
  }
  // A -web-dir folder is served uncached: start-up is timed on the
  // embedded client only.
  const browser = webDirs.length ? null : await launchBrowser();
  if (browser) try {
    const ctx = await browser.browser.newContext({ viewport: { width: 1400, height: 800 } });
    const page = await ctx.newPage();
    const load = async (how) => {
      await how();
      await page.waitForSelector('body[data-ready="1"]', { timeout: 30000 });
      // The first arrangement draw follows the ready mark by a frame at most.
      return page.evaluate(() => {
        const nav = performance.getEntriesByType('navigation')[0];
        const res = performance.getEntriesByType('resource');
        return {
          readyMs: Number(document.body.dataset.readyAt),
          bytes: nav.transferSize + res.reduce((n, r) => n + r.transferSize, 0),
          requests: 1 + res.length,
          fromCache: res.filter((r) => r.transferSize === 0).length,
        };
      });
    };
    out['start-up cold'] = await load(() => page.goto(srv.url));
    out['start-up warm'] = await load(() => page.reload());
    await ctx.close();
  } finally {
    await browser.close();
  }
} finally {
  for (const { srv: s } of servers) await s.stop();
}
console.log(JSON.stringify(out, null, 2));
