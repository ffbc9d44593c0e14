// The Mix view's benchmark, not part of the tests. A project of 48 tracks
// and 8 buses, every track sending to two buses, played with the view open
// so levels stream and it redraws every frame, at device pixel ratios 1 and
// 2: main-thread work per frame (Chromium's trace, cut at a mark per
// animation frame), and the view's own graph() and drawing time per frame.
// Then the automatic layout of that graph and of one of 200 strips, run in
// Chromium, beside the peer: Graphviz `dot -Tplain` of the same graphs (its
// start-up, taken from a one-node graph, reported and taken off), with the
// wire crossings between neighbouring columns of both layouts.
// Run: node bench/mixview.mjs   (--layout runs the layout part alone;
// MARBULON_WEB_DIR serves that client instead of the server's own)
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { launchBrowser } from '../tools/browser.mjs';
import { startServer, command, tempDir } from '../tools/server.mjs';
import { buildStrips } from '../views/mixview.js';
import { layered, countCrossings, stripWidth } from '../views/mixlayout.js';
import { loadAvg, stat, traced, workPerMark } from './trace.mjs';

const TRACKS = 48;
const BUSES = 8;
const FRAMES = 240;
const LAYOUT_ONLY = process.argv.includes('--layout');
const webDir = process.env.MARBULON_WEB_DIR ? path.resolve(process.env.MARBULON_WEB_DIR) : '';

// Tracks feed buses 0..5 by output or master; each sends to two buses;
// buses 0..5 feed 6 or 7, which feed the master: four columns.
export function mixProject(nTracks, nBuses) {
  const tracks = [];
  for (let b = 0; b < nBuses; b++) {
    const late = b >= nBuses - 2;
    tracks.push({ id: 'b' + b, name: 'Bus ' + (b + 1), input: 'bus', output: late ? '' : 'b' + (nBuses - 2 + (b % 2)), sends: [], chain: [] });
  }
  const early = Math.max(1, nBuses - 2);
  const list = [];
  for (let i = 0; i < nTracks; i++) {
    const a = (i * 3) % early;
    const c = (i * 5 + 1) % nBuses;
    const d = (i * 7 + 2) % nBuses;
    list.push({
      id: 't' + i, name: 'Track ' + (i + 1), role: 'keys', instrument: { bank: 'gm', program: i % 96 }, group: i % 12 < 3 ? 'g' + Math.floor(i / 12) : '',
      output: i % 4 === 0 ? '' : 'b' + a,
      sends: [{ id: 's' + i + 'a', to: 'b' + c, tap: i % 2 ? 'fader' : '', gainDb: -6 }, { id: 's' + i + 'b', to: 'b' + (d === c ? (d + 1) % nBuses : d), tap: '', gainDb: -12 }],
      chain: i % 3 ? [{ id: 'e' + i, kind: 'eq', enabled: true }] : [],
    });
  }
  return { tracks: [...list, ...tracks], masterChain: [] };
}

function dotOf(strips, master, edges) {
  const lines = ['digraph g {', 'rankdir=LR; nodesep=0.417; ranksep=1.667;', 'node [shape=box, fixedsize=true, height=0.472];'];
  for (const s of [...strips, master]) lines.push(`"${s.id}" [width=${(stripWidth(s) / 72).toFixed(3)}];`);
  for (const e of edges) lines.push(`"${e.from}" -> "${e.to}";`);
  lines.push('}');
  return lines.join('\n');
}

function runDot(text) {
  const t0 = process.hrtime.bigint();
  const r = spawnSync('dot', ['-Tplain'], { input: text, encoding: 'utf8' });
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  if (r.status !== 0) throw new Error('dot: ' + r.stderr);
  return { ms, out: r.stdout };
}

// Crossings of dot's layout, counted as ours are: ranks are the distinct x
// of node centres; an edge is at its tail's y, its head's y, and between
// them where its spline's control polygon passes each rank's x.
function dotCrossings(plain) {
  const nodes = new Map();
  const edges = [];
  for (const line of plain.split('\n')) {
    const w = line.trim().split(/\s+/);
    if (w[0] === 'node') nodes.set(w[1].replace(/"/g, ''), { x: +w[2], y: +w[3] });
    if (w[0] === 'edge') {
      const n = +w[3];
      const pts = [];
      for (let i = 0; i < n; i++) pts.push({ x: +w[4 + 2 * i], y: +w[5 + 2 * i] });
      edges.push({ from: w[1].replace(/"/g, ''), to: w[2].replace(/"/g, ''), pts });
    }
  }
  const xs = [...new Set([...nodes.values()].map((p) => Math.round(p.x * 1000) / 1000))].sort((a, b) => a - b);
  const rank = (p) => xs.indexOf(Math.round(p.x * 1000) / 1000);
  const yAt = (pts, x) => {
    for (let i = 1; i < pts.length; i++) {
      const a = pts[i - 1];
      const b = pts[i];
      if ((a.x - x) * (b.x - x) <= 0 && a.x !== b.x) return a.y + ((x - a.x) / (b.x - a.x)) * (b.y - a.y);
    }
    return pts[pts.length - 1].y;
  };
  const perGap = xs.map(() => []);
  for (const e of edges) {
    const a = nodes.get(e.from);
    const b = nodes.get(e.to);
    const r0 = rank(a);
    const r1 = rank(b);
    if (r1 <= r0) continue;
    const ys = [];
    for (let r = r0; r <= r1; r++) ys.push(r === r0 ? a.y : r === r1 ? b.y : yAt(e.pts, xs[r]));
    for (let r = r0; r < r1; r++) perGap[r].push([ys[r - r0], ys[r - r0 + 1]]);
  }
  let n = 0;
  for (const links of perGap) {
    for (let i = 0; i < links.length; i++) {
      for (let j = i + 1; j < links.length; j++) if ((links[i][0] - links[j][0]) * (links[i][1] - links[j][1]) < 0) n++;
    }
  }
  return { crossings: n, ranks: xs.length };
}

function median(a) {
  const s = a.slice().sort((x, y) => x - y);
  return s[Math.floor(s.length / 2)];
}

async function seed(base, p) {
  for (const t of p.tracks.filter((x) => x.input === 'bus')) await command(base, 'AddTrack', { id: t.id, name: t.name, role: 'other', input: 'bus' });
  const notes = Array.from({ length: 64 }, (_, i) => ({ tick: i * 480, dur: 400, pitch: 48 + (i % 24), vel: 90 }));
  for (const t of p.tracks.filter((x) => x.input !== 'bus')) {
    await command(base, 'AddTrack', { id: t.id, name: t.name, role: 'keys', instrument: t.instrument });
    await command(base, 'AddClip', { trackId: t.id, clip: { id: 'c' + t.id, start: 0, len: 3840 * 8, origin: 'human', notes } });
    for (const d of t.chain) await command(base, 'AddDevice', { trackId: t.id, device: d, index: -1 });
  }
  const grouped = new Set();
  for (const t of p.tracks) {
    await command(base, 'SetRouting', { trackId: t.id, output: t.output, sends: t.sends });
    if (!t.group || grouped.has(t.group)) continue;
    grouped.add(t.group);
    await command(base, 'GroupTracks', { id: t.group, name: t.group, trackIds: p.tracks.filter((x) => x.group === t.group).map((x) => x.id) });
  }
}

async function main() {
  const dir = await tempDir();
  const srv = await startServer({ args: ['-dir', dir + '/song', ...(webDir ? ['-web-dir', webDir] : [])] });
  const browser = await launchBrowser();
  const result = { load: loadAvg(), frames: {}, layered: {} };
  try {
    const p = mixProject(TRACKS, BUSES);
    if (!LAYOUT_ONLY) await seed(srv.url, p);
    for (const dpr of LAYOUT_ONLY ? [] : [1, 2]) {
      const page = await browser.browser.newPage({ viewport: { width: 1400, height: 800 }, deviceScaleFactor: dpr });
      await page.route('**/api/instruments', (r) => r.fulfill({ json: [] }));
      await page.goto(srv.url);
      await page.waitForSelector('body[data-ready="1"]');
      await page.keyboard.press('Tab');
      await page.waitForFunction(() => globalThis.__marbulon.mixView?.open && globalThis.__marbulon.mixView.w > 0);
      await page.keyboard.press('Space');
      await page.waitForFunction(() => globalThis.__marbulon.store.transport.playing, null, { timeout: 20000 });
      await page.waitForTimeout(1000);
      const cdp = await page.context().newCDPSession(page);
      const { out, events } = await traced(cdp, () => page.evaluate((n) => new Promise((resolve) => {
        const mv = globalThis.__marbulon.mixView;
        const g = [];
        const d = [];
        let drawn = 0;
        const draw = mv.draw.bind(mv);
        mv.draw = () => {
          draw();
          drawn++;
          g.push(mv.perf.graphMs);
          d.push(mv.perf.drawMs);
        };
        let i = 0;
        const frame = () => {
          performance.mark('mixf' + i);
          if (i++ < n) requestAnimationFrame(frame);
          else {
            mv.draw = draw;
            resolve({ g, d, drawn });
          }
        };
        requestAnimationFrame(frame);
      }), FRAMES), { timeline: false });
      const work = workPerMark(events, 'mixf');
      result.frames['dpr' + dpr] = { mainThreadMsPerFrame: stat(work), graphMs: stat(out.g), drawMs: stat(out.d), redraws: out.drawn, frames: FRAMES };
      await page.keyboard.press('Space');
      await page.close();
    }

    // The layout alone, in Chromium and in dot, of the same two graphs.
    const page = await browser.browser.newPage();
    await page.goto(srv.url);
    await page.waitForSelector('body[data-ready="1"]');
    for (const [name, proj] of [['48+8', p], ['200 strips', mixProject(180, 20)]]) {
      const { strips, master } = buildStrips(proj);
      const lay = layered(strips, master);
      const ours = countCrossings(lay.cols);
      const chromium = await page.evaluate(async (project) => {
        const src = document.querySelector('script[type="module"]').src;
        const { buildStrips: bs } = await import(new URL('../views/mixview.js', src));
        const { layered: lay2 } = await import(new URL('../views/mixlayout.js', src));
        const { strips: s, master: m } = bs(project);
        for (let i = 0; i < 20; i++) lay2(s, m);
        const times = [];
        for (let i = 0; i < 50; i++) {
          const t0 = performance.now();
          lay2(s, m);
          times.push(performance.now() - t0);
        }
        times.sort((a, b) => a - b);
        return { median: times[25], p95: times[47] };
      }, proj);
      const text = dotOf(strips, master, lay.edges);
      runDot(text);
      const dotRuns = Array.from({ length: 7 }, () => runDot(text));
      const startRuns = Array.from({ length: 7 }, () => runDot('digraph g { a; }').ms);
      const dotMs = median(dotRuns.map((r) => r.ms));
      const startMs = median(startRuns);
      const dc = dotCrossings(dotRuns[0].out);
      result.layered[name] = {
        strips: strips.length + 1, edges: lay.edges.length, columns: lay.cols.length,
        layeredMsChromium: { median: Math.round(chromium.median * 1000) / 1000, p95: Math.round(chromium.p95 * 1000) / 1000 },
        dotMs: { total: Math.round(dotMs * 100) / 100, startup: Math.round(startMs * 100) / 100, net: Math.round((dotMs - startMs) * 100) / 100 },
        crossings: { layered: ours, dot: dc.crossings, dotRanks: dc.ranks },
      };
    }
    await page.close();
  } finally {
    await browser.close();
    await srv.stop();
    const { rm } = await import('node:fs/promises');
    await rm(dir, { recursive: true, force: true });
  }
  result.loadAfter = loadAvg();
  console.log(JSON.stringify(result, null, 2));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
