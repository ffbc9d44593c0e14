// The instrument browser's benchmark, not part of the tests: the three
// Debian General MIDI fonts imported (FluidR3, TimGM6mb, MuseScore Lite:
// several hundred presets beside the 128 programs, the effects and rigs),
// queries typed into the search one key at a time and taken back again, at
// device pixel ratios 1 and 2. Per keystroke: the main thread's work from
// the key to the next frame (script, style, layout, paint; Chromium's
// trace cut at the benchmark's marks), and the filtering and list building
// alone (the view's render, timed in the page).
// Run: node bench/browser.mjs   (MARBULON_WEB_DIR serves that client
// folder instead of the one built into the server)
import path from 'node:path';
import fs from 'node:fs/promises';
import { readFileSync } from 'node:fs';
import { launchBrowser } from '../tools/browser.mjs';
import { startServer, tempDir } from '../tools/server.mjs';

const FONTS = ['/usr/share/sounds/sf2/FluidR3_GM.sf2', '/usr/share/sounds/sf2/TimGM6mb.sf2', '/usr/share/sounds/sf3/MuseScore_General_Lite.sf3'];
const GM = '/usr/share/sounds/sf3/MuseScore_General.sf3';
const QUERIES = ['piano grand', 'strings', 'synth pad warm', 'drum kit', 'guitar amp', 'xyzzy'];
const webDir = process.env.MARBULON_WEB_DIR ? path.resolve(process.env.MARBULON_WEB_DIR) : '';
const loadAvg = () => Number(readFileSync('/proc/loadavg', 'utf8').split(' ')[0]);

function stat(a) {
  if (!a.length) return { n: 0, avg: 0, p95: 0, max: 0 };
  const s = a.slice().sort((x, y) => x - y);
  const r = (x) => Math.round(x * 1000) / 1000;
  return { n: a.length, avg: r(a.reduce((x, y) => x + y, 0) / a.length), p95: r(s[Math.floor(0.95 * s.length)]), max: r(s[s.length - 1]) };
}

async function traced(cdp, fn) {
  const events = [];
  const onData = (e) => events.push(...e.value);
  cdp.on('Tracing.dataCollected', onData);
  await cdp.send('Tracing.start', {
    transferMode: 'ReportEvents',
    traceConfig: { includedCategories: ['toplevel', 'blink.user_timing', 'devtools.timeline', '__metadata'] },
  });
  const out = await fn();
  const done = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
  await cdp.send('Tracing.end');
  await done;
  cdp.off('Tracing.dataCollected', onData);
  return { out, events };
}

// Milliseconds of top-level main-thread tasks between the marks prefix0,
// prefix1, … of the renderer that set them.
function workPerMark(events, prefix) {
  const marks = events.filter((e) => e.cat?.includes('blink.user_timing') && e.name?.startsWith(prefix) && e.ph !== 'e');
  if (!marks.length) return [];
  const pid = marks[0].pid;
  const main = events.find((e) => e.ph === 'M' && e.name === 'thread_name' && e.pid === pid && e.args?.name === 'CrRendererMain')?.tid;
  const at = marks.map((m) => [Number(m.name.slice(prefix.length)), m.ts]).sort((a, b) => a[0] - b[0]).map((x) => x[1]);
  const tasks = events.filter((e) => e.pid === pid && e.tid === main && e.ph === 'X' && e.cat?.includes('toplevel') && e.dur > 0);
  const out = new Array(Math.max(0, at.length - 1)).fill(0);
  for (const t of tasks) {
    const a = t.ts;
    const b = t.ts + t.dur;
    for (let i = 0; i < out.length; i++) {
      if (at[i + 1] <= a) continue;
      if (at[i] >= b) break;
      out[i] += Math.max(0, Math.min(b, at[i + 1]) - Math.max(a, at[i]));
    }
  }
  return out.map((us) => us / 1000);
}

// In the page: every query typed key by key into the search and taken back
// with Backspace; after each key a mark, the input event, then two frames.
async function keysInPage(queries) {
  const view = (await import(new URL('./views.js', document.querySelector('script[type="module"]').src))).views.browser;
  return new Promise((resolve) => {
    const input = document.querySelector('#browser .br-search');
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
      requestAnimationFrame(() => requestAnimationFrame(next));
    };
    requestAnimationFrame(next);
  });
}

const dir = await tempDir('marbulon-bench-browser-');
const srv = await startServer({ args: ['-dir', path.join(dir, 'song'), '-instruments', path.join(dir, 'inst'), '-soundfont', GM, ...(webDir ? ['-web-dir', webDir] : [])] });
const b = await launchBrowser();
const out = { note: 'a shared machine: other developers build and test at the same time', fonts: FONTS.map((f) => path.basename(f)), queries: QUERIES };
try {
  for (const f of FONTS) {
    const r = await fetch(new URL('/api/instruments?name=' + encodeURIComponent(path.basename(f)), srv.url), { method: 'POST', body: await fs.readFile(f) });
    if (!r.ok) throw new Error('import ' + f + ': ' + (await r.text()));
  }
  for (const dpr of [1, 2]) {
    const ctx = await b.browser.newContext({ viewport: { width: 1400, height: 800 }, deviceScaleFactor: dpr });
    const page = await ctx.newPage();
    await page.goto(srv.url);
    await page.waitForSelector('body[data-ready="1"]', { timeout: 60000 });
    await page.click('.sidetabs .tab[data-side="browser"]');
    await page.waitForFunction(() => document.querySelectorAll('#browser .br-row').length > 500, null, { timeout: 60000 });
    const cdp = await ctx.newCDPSession(page);
    const r = {};
    for (const name of ['first pass', 'second pass']) {
      await page.waitForTimeout(300);
      const { out: o, events } = await traced(cdp, () => page.evaluate(keysInPage, QUERIES));
      const work = workPerMark(events, 'k');
      r[name] = { items: o.rows, keys: o.keys, mainMsPerKey: stat(work), renderMs: stat(o.renderMs) };
    }
    r.load = loadAvg();
    out['dpr ' + dpr] = r;
    await ctx.close();
  }
  console.log(JSON.stringify(out, null, 2));
} finally {
  await b.close();
  await srv.stop();
  await fs.rm(dir, { recursive: true, force: true });
}
