// The History and Projects dialogs' benchmark, not part of the tests: a
// project with 2,000 changes and 50 projects kept in the browser, on a real
// server in browser storage. Figures: milliseconds from the toolbar click
// to the first frame drawn with the dialog filled (the first opening loads
// the module too; then the median and worst of ten more), goal ≤ 100 ms.
// Run: node bench/dialogs.mjs
import fs from 'node:fs/promises';
import path from 'node:path';
import { launchBrowser, openClient } from '../tools/browser.mjs';
import { startServer, tempDir } from '../tools/server.mjs';

const CHANGES = 2000;
const PROJECTS = 50;
const dir = await tempDir('marbulon-dialogs-bench-');
const srv = await startServer({ args: ['-workspaces', path.join(dir, 'ws')] });
const b = await launchBrowser();
try {
  const page = await openClient(b.browser, srv.url);
  await page.evaluate(async (n) => {
    for (let i = 0; i < n; i++) {
      const r = await fetch('/api/commands', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ baseRev: -1, type: 'SetProjectName', cmd: { name: 'Song ' + i } }) });
      if (!r.ok) throw new Error(await r.text());
    }
  }, CHANGES);
  await page.evaluate(async (n) => {
    const src = document.querySelector('script[type=module]').src;
    const { BrowserStore, newProjectId } = await import(new URL('../lib/storage.js', src));
    const s = new BrowserStore();
    const { project } = globalThis.__marbulon.store;
    for (let i = 1; i < n; i++) await s.save(newProjectId(), { ...project, name: 'Stored ' + i });
  }, PROJECTS);
  const out = { changes: CHANGES, storedProjects: PROJECTS };
  out.parts = await page.evaluate(async () => {
    const src = document.querySelector('script[type=module]').src;
    const { BrowserStore } = await import(new URL('../lib/storage.js', src));
    let t = performance.now();
    const h = await (await fetch('/api/history')).json();
    const historyFetchMs = performance.now() - t;
    t = performance.now();
    await new BrowserStore().list();
    const listMs = performance.now() - t;
    t = performance.now();
    await navigator.storage.estimate();
    const estimateMs = performance.now() - t;
    return { historyItems: h.items.length, historyFetchMs: Math.round(historyFetchMs), listMs: Math.round(listMs), estimateMs: Math.round(estimateMs) };
  });
  for (const [name, ready] of [['history', 'dialog.history[open] .hrow.now'], ['projects', 'dialog.projects[open] .prow']]) {
    const times = await page.evaluate(async ({ name, ready }) => {
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      const once = async () => {
        const t0 = performance.now();
        document.querySelector(`.tb[data-act="${name}"]`).click();
        while (!document.querySelector(ready)) await new Promise((r) => setTimeout(r, 0));
        await frame();
        const ms = performance.now() - t0;
        const dlg = document.querySelector('dialog.' + name);
        const count = dlg.querySelectorAll('.hrow, .prow').length;
        dlg.close();
        await frame();
        return { ms, count };
      };
      const runs = [];
      for (let i = 0; i < 11; i++) runs.push(await once());
      return runs;
    }, { name, ready });
    const rest = times.slice(1).map((t) => t.ms).sort((x, y) => x - y);
    out[name + 'Dialog'] = { rows: times[0].count, firstMs: Math.round(times[0].ms), medianMs: Math.round(rest[5]), worstMs: Math.round(rest[rest.length - 1]) };
  }
  console.log(JSON.stringify(out, null, 2));
} finally {
  await b.close();
  await srv.stop();
  await fs.rm(dir, { recursive: true, force: true });
}
