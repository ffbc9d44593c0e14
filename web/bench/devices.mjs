// The device panel's benchmark, not part of the tests: one device of each
// of the 22 built-in kinds, the first 16 (a chain's most) on a MIDI track,
// the other 6 on the master. Measured in the page at
// device pixel ratios 1 and 2:
// - rebuilding the track's card set and the master's (forced), with the
//   style and layout it causes, 60 times each; the two together are all 22
//   kinds; and under `fresh` the same with every card made anew (the panel
//   switched between the two targets, 30 times each), and as track16Later
//   the work the track's set leaves for later (the faders of its cards out
//   of view), done at once;
// - the work of one pointer move while a parameter fader is dragged, and
//   while a Curve EQ node is dragged (the handlers, the live engine message,
//   the canvas drawing, and the style and layout they cause), 200 moves each.
// Run: node bench/devices.mjs   (MARBULON_WEB_DIR serves that client
// folder instead of the one built into the server; MARBULON_WEB_DIR_BEFORE
// a second one, say the page before a change, measured in turns with the
// first on a server of its own; ROUNDS: how many turns, 1 by default)
import path from 'node:path';
import { readFileSync } from 'node:fs';
import { openRig } from '../tools/rig.mjs';
import { openClient, exposeView } from '../tools/browser.mjs';
import { command } from '../tools/server.mjs';
import { loadAvg, stat } from './trace.mjs';


async function seed(base) {
  await command(base, 'AddTrack', { id: 'fx', name: 'All kinds', role: 'keys', instrument: { bank: 'gm', program: 0 } });
  const kinds = await (await fetch(new URL('/api/devices', base))).json();
  kinds.forEach((k, i) => (k.at = i < 16 ? 'fx' : ''));
  for (const k of kinds) {
    const params = k.id === 'curveeq' ? { n1on: 1, n1f: 200, n1g: 4, n2on: 1, n2f: 1000, n2g: -3, n3on: 1, n3f: 5000, n3g: 6, n3s: 0 } : {};
    await command(base, 'AddDevice', { trackId: k.at, device: { id: 'd-' + k.id, kind: k.id, enabled: true, params }, index: -1 });
  }
  return kinds.length;
}

// Times each pointer move between a capturing listener (first) and a
// bubbling one (last) that flushes style and layout.
const ARM_MOVES = () => {
  globalThis.__moves = [];
  let t0 = 0;
  addEventListener('pointermove', () => {
    t0 = performance.now();
  }, true);
  addEventListener('pointermove', () => {
    void document.body.offsetWidth;
    if (t0) globalThis.__moves.push(performance.now() - t0);
    t0 = 0;
  });
};

async function dragMoves(page, x, y, n, dx, dy) {
  await page.evaluate(() => {
    globalThis.__moves.length = 0;
  });
  await page.mouse.move(x, y);
  await page.mouse.down();
  for (let i = 1; i <= n; i++) {
    const t = i / n;
    // Back and forth, so the value stays in range.
    const s = Math.sin(t * Math.PI * 4);
    await page.mouse.move(x + dx * s, y + dy * s);
  }
  await page.mouse.up();
  return page.evaluate(() => globalThis.__moves.slice(3));
}

async function run(rig, dpr) {
  const page = await openClient(rig.browser.browser, rig.url, { dpr, viewport: { width: 1800, height: 1000 } });
  await exposeView(page, 'devices');
  await page.evaluate(ARM_MOVES);
  await page.evaluate(() => globalThis.__marbulon.devices.follow('fx'));
  const rebuilds = async (target, n) => {
    await page.evaluate((t) => (t === 'master' ? globalThis.__marbulon.devices.show('master') : globalThis.__marbulon.devices.follow(t)), target);
    await page.waitForFunction((n) => document.querySelectorAll('#devices .dv-card[data-dev]').length === n, n, { timeout: 20000 });
    return page.evaluate(() => {
      const d = globalThis.__marbulon.devices;
      const out = [];
      for (let i = 0; i < 65; i++) {
        const t = performance.now();
        d.render(true);
        void document.body.offsetWidth;
        out.push(performance.now() - t);
      }
      return out.slice(5);
    });
  };
  const master = await rebuilds('master', 6);
  const track = await rebuilds('fx', 16);
  const rebuild = { track16: stat(track), master6: stat(master), all22: stat(track.map((t, i) => t + master[i])) };
  // Every card made anew: the panel shown for the master and for the track
  // in turn (another target keeps no card), each switch timed with the style
  // and layout it causes.
  const fresh = await page.evaluate(() => {
    const d = globalThis.__marbulon.devices;
    const m = [];
    const t = [];
    const rest = [];
    for (let i = 0; i < 35; i++) {
      let t0 = performance.now();
      d.show('master');
      void document.body.offsetWidth;
      m.push(performance.now() - t0);
      t0 = performance.now();
      d.follow('fx');
      void document.body.offsetWidth;
      t.push(performance.now() - t0);
      // What the panel leaves for later (the faders of cards out of its
      // view, made when they come near or the page is idle), done now.
      t0 = performance.now();
      for (const node of [...(d.unfilled?.keys() || [])]) d.fill(node);
      void document.body.offsetWidth;
      rest.push(performance.now() - t0);
    }
    return { m: m.slice(5), t: t.slice(5), rest: rest.slice(5) };
  });
  rebuild.fresh = { track16: stat(fresh.t), master6: stat(fresh.m), all22: stat(fresh.t.map((x, i) => x + fresh.m[i])), track16Later: stat(fresh.rest) };
  const cards = await page.locator('#devices .dv-card[data-dev]').count();
  // Late catalogue and library answers may rebuild the set once more.
  await page.waitForTimeout(1500);
  // A fader on the compressor's card, brought into view.
  const fader = page.locator('#devices .dv-card[data-dev="d-compressor"] .dragnum[name="threshold"]');
  await fader.scrollIntoViewIfNeeded();
  const fb = await fader.boundingBox();
  const param = await dragMoves(page, fb.x + fb.width / 2, fb.y + fb.height / 2, 200, 0, 60);
  // The release saves, and the cards are built again.
  await page.waitForTimeout(1000);
  const canvas = page.locator('#devices .ceq-canvas');
  await canvas.scrollIntoViewIfNeeded();
  const cb = await canvas.boundingBox();
  // The 1 kHz node of the three: x of 1000 Hz, y of −3 dB.
  const x = cb.x + 1 + ((Math.log2(1000) - Math.log2(20)) / (Math.log2(20000) - Math.log2(20))) * 380;
  const y = cb.y + 1 + 74 + (3 / 24) * 66;
  const node = await dragMoves(page, x, y, 200, 60, 40);
  await page.close();
  const all22 = fresh.t.map((x, i) => x + fresh.m[i]);
  return { dpr, cards, rebuild, paramMove: stat(param), eqNodeMove: stat(node), samples: { all22, param, node } };
}

const webDir = process.env.MARBULON_WEB_DIR ? path.resolve(process.env.MARBULON_WEB_DIR) : '';
const beforeDir = process.env.MARBULON_WEB_DIR_BEFORE ? path.resolve(process.env.MARBULON_WEB_DIR_BEFORE) : '';
const rounds = Math.max(1, Number(process.env.ROUNDS) || 1);
const rigs = [];
try {
  for (const [name, web] of [['page', webDir], ...(beforeDir ? [['before', beforeDir]] : [])]) {
    const rig = await openRig({ args: (dir) => ['-dir', path.join(dir, 'song'), ...(web ? ['-web-dir', web] : [])], seed: async (url) => seed(url), browser: {} });
    rigs.push([name, rig]);
  }
  const out = { load: loadAvg(), rounds, runs: [] };
  for (let round = 0; round < rounds; round++) {
    for (const dpr of [1, 2]) {
      for (const [name, rig] of rigs) out.runs.push({ page: name, round, ...(await run(rig, dpr)), load: loadAvg() });
    }
  }
  // Every round's samples of each folder and ratio together: the card sets
  // made anew (track and master) and the moves.
  if (rounds > 1 || rigs.length > 1) {
    out.pooled = {};
    for (const [name] of rigs) {
      for (const dpr of [1, 2]) {
        const runs = out.runs.filter((r) => r.page === name && r.dpr === dpr);
        out.pooled[name + ' dpr ' + dpr] = {
          all22: stat(runs.flatMap((r) => r.samples.all22)),
          paramMove: stat(runs.flatMap((r) => r.samples.param)),
          eqNodeMove: stat(runs.flatMap((r) => r.samples.node)),
        };
      }
    }
  }
  for (const r of out.runs) delete r.samples;
  out.loadAfter = loadAvg();
  console.log(JSON.stringify(out, null, 1));
} finally {
  for (const [, rig] of rigs) await rig.close();
}
