// The instrument browser's benchmark, not part of the tests: the three
// Debian General MIDI fonts imported (FluidR3, TimGM6mb, MuseScore Lite:
// several hundred presets beside the 128 programs, the effects and rigs),
// queries typed into the search one key at a time and taken back again, at
// device pixel ratios 1 and 2. Per keystroke: the main thread's work from
// the key to the next frame (script, style, layout, paint; Chromium's
// trace cut at the benchmark's marks), as the tasks' length and as the
// thread's own time in them (on a loaded machine the length also holds the
// waits for a processor), and the filtering and list building alone (the
// view's render, timed in the page).
// Run: node bench/browser.mjs   (MARBULON_WEB_DIR serves that client
// folder instead of the one built into the server; MARBULON_WEB_DIR_BEFORE
// a second one, say the page before a change, measured in turns with the
// first on a server of its own; ROUNDS: how many turns, 1 by default)
import path from 'node:path';
import fs from 'node:fs/promises';
import { readFileSync } from 'node:fs';
import { launchBrowser } from '../tools/browser.mjs';
import { startServer, tempDir } from '../tools/server.mjs';
import { loadAvg, stat, traced, workPerMark } from './trace.mjs';

const FONTS = ['/usr/share/sounds/sf2/FluidR3_GM.sf2', '/usr/share/sounds/sf2/TimGM6mb.sf2', '/usr/share/sounds/sf3/MuseScore_General_Lite.sf3'];
const GM = '/usr/share/sounds/sf3/MuseScore_General.sf3';
const QUERIES = ['piano grand', 'strings', 'synth pad warm', 'drum kit', 'guitar amp', 'xyzzy'];
const webDir = process.env.MARBULON_WEB_DIR ? path.resolve(process.env.MARBULON_WEB_DIR) : '';

// In the page: every query typed key by key into the search and taken back
// with Backspace; each key in a frame of its own: a mark, the input event,
// and the next key in the next frame.
// peer: the same keys into a plain text field of the side panel that
// nothing listens to (the frame's own cost).
async function keysInPage([queries, peer]) {
  const view = (await import(new URL('./views.js', document.querySelector('script[type="module"]').src))).views.browser;
  return new Promise((resolve) => {
    let input = document.querySelector('#browser .br-search');
    if (peer) {
      input = document.querySelector('#bench-peer') || document.createElement('input');
      input.id = 'bench-peer';
      document.querySelector('#browser .br-head').append(input);
    }
    input.focus();
    const steps = [];
    for (const q of queries) {
      for (let i = 1; i <= q.length; i++) steps.push(q.slice(0, i));
      for (let i = q.length - 1; i >= 0; i--) steps.push(q.slice(0, i));
    }
    const renderMs = [];
    const orig = view.render.bind(view);
    view.render = () => {
      const t = performance.now();
      orig();
      renderMs.push(performance.now() - t);
    };
    let i = 0;
    const next = () => {
      performance.mark('k' + i);
      if (i === steps.length) {
        view.render = orig;
        resolve({ renderMs, keys: steps.length, rows: view.items.length });
        return;
      }
      input.value = steps[i++];
      input.dispatchEvent(new InputEvent('input', { bubbles: true }));
      requestAnimationFrame(next);
    };
    requestAnimationFrame(next);
  });
}

const beforeDir = process.env.MARBULON_WEB_DIR_BEFORE ? path.resolve(process.env.MARBULON_WEB_DIR_BEFORE) : '';
const rounds = Math.max(1, Number(process.env.ROUNDS) || 1);
const pages = [['page', webDir], ...(beforeDir ? [['before', beforeDir]] : [])];
const dir = await tempDir('marbulon-bench-browser-');
const servers = [];
const b = await launchBrowser();
const out = { note: 'a shared machine: other developers build and test at the same time', fonts: FONTS.map((f) => path.basename(f)), queries: QUERIES, rounds };
try {
  for (const [name, web] of pages) {
    const srv = await startServer({ args: ['-dir', path.join(dir, name, 'song'), '-instruments', path.join(dir, name, 'inst'), '-soundfont', GM, ...(web ? ['-web-dir', web] : [])] });
    servers.push(srv);
    for (const f of FONTS) {
      const r = await fetch(new URL('/api/instruments?name=' + encodeURIComponent(path.basename(f)), srv.url), { method: 'POST', body: await fs.readFile(f) });
      if (!r.ok) throw new Error('import ' + f + ': ' + (await r.text()));
    }
  }
  for (const dpr of [1, 2]) {
    // Samples of every round, by folder and pass; the first and second
    // passes of the page together under "typing".
    const all = {};
    const perRound = [];
    for (let round = 0; round < rounds; round++) {
      const turn = {};
      for (const [p, [name]] of pages.entries()) {
        const ctx = await b.browser.newContext({ viewport: { width: 1400, height: 800 }, deviceScaleFactor: dpr });
        const page = await ctx.newPage();
        await page.goto(servers[p].url);
        await page.waitForSelector('body[data-ready="1"]', { timeout: 60000 });
        await page.click('.sidetabs .tab[data-side="browser"]');
        await page.evaluate(async () => {
          const { views } = await import(new URL('./views.js', document.querySelector('script[type="module"]').src));
          globalThis.__browserView = views.browser;
        });
        // A plain function: a promise would pass the wait at once.
        await page.waitForFunction(() => {
          const items = globalThis.__browserView.items;
          return items.some((it) => it.key === 'rig:jet') && items.length > 500;
        }, null, { timeout: 60000 });
        const cdp = await ctx.newCDPSession(page);
        const r = {};
        for (const [pass, peer] of [['first pass', false], ['peer: a plain field', true], ['second pass', false]]) {
          await page.waitForTimeout(300);
          const { out: o, events } = await traced(cdp, () => page.evaluate(keysInPage, [QUERIES, peer]));
          const work = workPerMark(events, 'k');
          const cpu = workPerMark(events, 'k', { cpu: true });
          r[pass] = { items: o.rows, keys: o.keys, mainMsPerKey: stat(work), mainCpuMsPerKey: stat(cpu), renderMs: stat(o.renderMs) };
          const group = (all[name] ??= {});
          const key = peer ? 'peer' : 'typing';
          const g = (group[key] ??= { main: [], cpu: [], render: [] });
          g.main.push(...work);
          g.cpu.push(...cpu);
          g.render.push(...o.renderMs);
        }
        r.load = loadAvg();
        turn[name] = r;
        await ctx.close();
      }
      perRound.push(turn);
    }
    const summary = {};
    for (const [name, group] of Object.entries(all)) {
      summary[name] = {};
      for (const [key, g] of Object.entries(group)) summary[name][key] = { mainMsPerKey: stat(g.main), mainCpuMsPerKey: stat(g.cpu), renderMs: stat(g.render) };
    }
    out['dpr ' + dpr] = { summary, rounds: perRound };
  }
  console.log(JSON.stringify(out, null, 2));
} finally {
  await b.close();
  for (const srv of servers) await srv.stop();
  await fs.rm(dir, { recursive: true, force: true });
}
