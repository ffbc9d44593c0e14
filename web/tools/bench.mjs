// The page's benchmarks, not part of the tests: the arrangement benchmark
// (?bench) on the server's synthetic 12-track project at device pixel
// ratios 1 and 2, and start-up to the first arrangement draw, cold and
// warm, with the bytes sent. Run: node tools/bench.mjs
import { launchBrowser } from './browser.mjs';
import { startServer } from './server.mjs';

const srv = await startServer({ args: ['-synthetic'] });
const browser = await launchBrowser();
const out = {};
try {
  for (const dpr of [1, 2]) {
    const ctx = await browser.browser.newContext({ viewport: { width: 1400, height: 800 }, deviceScaleFactor: dpr });
    const page = await ctx.newPage();
    await page.goto(srv.url + '?bench');
    await page.waitForFunction(() => globalThis.__bench, null, { timeout: 120000 });
    out['scroll dpr ' + dpr] = await page.evaluate(() => globalThis.__bench);
    await ctx.close();
  }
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
  await srv.stop();
}
console.log(JSON.stringify(out, null, 2));
