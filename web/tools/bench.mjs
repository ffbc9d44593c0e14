// The page's benchmarks, not part of the tests: the arrangement benchmark
// (?bench) on the server's synthetic 12-track project at device pixel
// ratios 1 and 2, in each browser set-up below, and start-up to the first
// arrangement draw, cold and warm, with the bytes sent.
// Run: node tools/bench.mjs [set-up name…] (default: all)
import { launchBrowser } from './browser.mjs';
import { startServer } from './server.mjs';

// Headless Chromium here has no GPU. Without one it composites in software
// (what the tests run); a desktop's flags give it a GPU process and GPU
// rasterization, which here is SwiftShader: software as well.
const SETUPS = {
  software: {},
  swiftshader: { gpu: true, args: ['--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--enable-gpu-rasterization'] },
};
const wanted = process.argv.slice(2).length ? process.argv.slice(2) : Object.keys(SETUPS);

const srv = await startServer({ args: ['-synthetic'] });
const out = {};
try {
  for (const name of wanted) {
    const b = await launchBrowser(SETUPS[name]);
    try {
      for (const dpr of [1, 2]) {
        const ctx = await b.browser.newContext({ viewport: { width: 1400, height: 800 }, deviceScaleFactor: dpr });
        const page = await ctx.newPage();
        await page.goto(srv.url + '?bench');
        await page.waitForFunction(() => globalThis.__bench, null, { timeout: 120000 });
        out[`scroll ${name} dpr ${dpr}`] = await page.evaluate(() => globalThis.__bench);
        await ctx.close();
      }
    } finally {
      await b.close();
    }
  }
  const browser = await launchBrowser();
  try {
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
  await srv.stop();
}
console.log(JSON.stringify(out, null, 2));
