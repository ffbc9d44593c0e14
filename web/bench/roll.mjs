// The piano roll's benchmark, not part of the tests: one track of 10,000
// notes, scrolled and zoomed frame by frame in the track view at device
// pixel ratios 1 and 2, beside the peer: the same song's frames in the
// arrangement. Then 1,000 selected notes dragged, beside the peer: the same
// moves without a button (hover), and the release's way back: the 2,000-op
// EditNotes from the release to the notes drawn from the project the
// server sends back. The selected notes lie in three clips, away from
// their clips' edges, so that the moves are not held at an edge.
//
// Main-thread work is what Chromium's trace gives the page's main thread,
// cut per frame (or per move) at the benchmark's own marks; frame times
// are the intervals between animation frames. The same work as the main
// thread's own processor time (…Cpu) is given beside it: on a loaded
// machine a task's length also holds the time it waited for a processor.
// The same work is also given for the scrolling frames and the zooming ones
// apart (…ByPart): the frames with much of the song in view, where every
// note is a rectangle of its own, are the zoom's.
// Run: node --experimental-websocket bench/roll.mjs
import { readFileSync } from 'node:fs';
import { launchBrowser } from '../tools/browser.mjs';
import { startServer, command, tempDir } from '../tools/server.mjs';
import { loadAvg, stat, traced, workPerMark } from './trace.mjs';

const NOTES = 10000;
const CLIPS = 20;
const BAR = 3840;

// In the page: 200 frames scrolling through the track (the keys scrolling
// too), 200 zooming out to the whole track and in to one bar and back.
// Frame i's work is that of the interval from mark i to mark i + 1, the
// first five left out (see work below): the scroll's are the first 195.
function framesInPage(roll) {
  return new Promise((resolve) => {
    const { store, arrange, trackView: tv } = globalThis.__marbulon;
    const end = store.songEnd;
    const bar = store.timing.ppq * 4;
    const w = roll ? tv.b.width - 44 : arrange.main.width - 236;
    const whole = w / end;
    const close = w / bar;
    const steps = [];
    for (let i = 0; i < 200; i++) {
      const k = i / 199;
      steps.push({ px: w / (8 * bar), scroll: k * (end - 8 * bar), top: 100 - Math.round(k * 40) });
    }
    for (let i = 0; i < 200; i++) {
      const z = Math.sin((i / 199) * Math.PI);
      steps.push({ px: whole * (close / whole) ** z, scroll: (end / 2) * z * 0.9, top: 90 });
    }
    const frames = [];
    const draws = [];
    let last = 0;
    let i = 0;
    const next = (now) => {
      if (last) frames.push(now - last);
      last = now;
      if (i > 0) draws.push(roll ? store.perf.rollMs : store.perf.arrangeMs);
      performance.mark('fr' + i);
      if (i === steps.length) return resolve({ frames: frames.slice(5), draws });
      const s = steps[i++];
      if (roll) {
        tv.vp.pxPerTick = s.px;
        tv.vp.scrollTick = s.scroll;
        tv.topPitch = s.top;
        tv.invalidate();
      } else store.setView({ pxPerTick: s.px, scrollTick: s.scroll });
      requestAnimationFrame(next);
    };
    requestAnimationFrame(next);
  });
}

const dir = await tempDir();
const srv = await startServer({ args: ['-dir', dir + '/song'] });
const b = await launchBrowser();
const out = { note: 'a shared machine: other developers build and test at the same time', notes: NOTES };
try {
  // 20 clips of 500 notes, each 8 bars: sixteenths over three octaves.
  await command(srv.url, 'AddTrack', { id: 'big', name: 'Big', role: 'keys' });
  const per = NOTES / CLIPS;
  for (let c = 0; c < CLIPS; c++) {
    const notes = Array.from({ length: per }, (_, i) => ({ tick: Math.floor(i / 2) * 120, dur: 110, pitch: 48 + ((i * 7 + c) % 36), vel: 40 + (i % 80) }));
    await command(srv.url, 'AddClip', { trackId: 'big', clip: { id: 'c' + c, start: c * 8 * BAR, len: 8 * BAR, origin: 'human', notes } });
  }
  for (const dpr of [1, 2]) {
    const ctx = await b.browser.newContext({ viewport: { width: 1400, height: 800 }, deviceScaleFactor: dpr });
    const page = await ctx.newPage();
    await page.goto(srv.url);
    await page.waitForSelector('body[data-ready="1"]', { timeout: 60000 });
    const cdp = await ctx.newCDPSession(page);
    const r = {};
    await page.evaluate(() => globalThis.__marbulon.openTrack('big'));
    await page.waitForFunction(() => globalThis.__marbulon.trackView?.isOpen && globalThis.__marbulon.trackView.notes.length > 0);
    for (const [name, roll] of [['piano roll', true], ['peer: arrangement', false], ['piano roll again', true]]) {
      if (!roll) await page.evaluate(() => globalThis.__marbulon.closeTrack());
      else await page.evaluate(() => globalThis.__marbulon.store.ui.trackView || globalThis.__marbulon.openTrack('big'));
      await page.waitForTimeout(500);
      const { out: f, events } = await traced(cdp, () => page.evaluate(framesInPage, roll));
      const wall = work(events);
      r[name] = {
        mainMsPerFrame: stat(wall), mainCpuMsPerFrame: stat(work(events, true)), frameMs: stat(f.frames), drawMs: stat(f.draws),
        mainMsByPart: { scroll: stat(wall.slice(0, 195)), zoom: stat(wall.slice(195)) },
      };
    }

    // 1,000 notes selected, one of them grabbed and dragged in 120 moves,
    // then released.
    const at = await page.evaluate(() => {
      const tv = globalThis.__marbulon.trackView;
      tv.vp.pxPerTick = 0.05;
      tv.vp.scrollTick = 8 * 3840;
      tv.keyH = 8;
      tv.topPitch = 90;
      const idx = [];
      tv.notes.forEach((n, i) => {
        const at = n.tick - n.cs;
        if (idx.length < 1000 && n.cs >= 8 * 3840 && at >= 960 && at < 28000) idx.push(i);
      });
      tv.selected = new Set(idx);
      tv.draw();
      const n = tv.notes[idx[0]];
      const r = tv.canvas.getBoundingClientRect();
      let k = 0;
      globalThis.__resetMoves = () => {
        k = 0;
      };
      addEventListener('pointermove', () => performance.mark('mv' + k++), true);
      // The roll's own share of a move: its handler and the draw after it.
      globalThis.__handler = [];
      globalThis.__draws = [];
      const move = tv.move.bind(tv);
      tv.move = (e) => {
        const a = performance.now();
        move(e);
        globalThis.__handler.push(performance.now() - a);
      };
      // Draws of a step alone (on the copy of what stays put) counted apart.
      globalThis.__steps = 0;
      const draw = tv.draw.bind(tv);
      tv.draw = (moving) => {
        draw(moving);
        const perf = globalThis.__marbulon.store.perf;
        globalThis.__draws.push(perf.rollMs);
        if (perf.rollMoving) globalThis.__steps++;
      };
      return { x: r.left + tv.vp.x(n.tick) + 2, y: r.top + tv.y(n.pitch) + tv.keyH / 2, rev: globalThis.__marbulon.store.rev, selected: idx.length };
    });
    const sweep = async () => {
      await page.evaluate(() => globalThis.__resetMoves());
      const { events } = await traced(cdp, async () => {
        for (let i = 1; i <= 120; i++) await page.mouse.move(at.x + 4 + (i % 30) * 3, at.y - 8 * Math.round(2 * Math.sin(i / 7)));
      });
      return { wall: workPerMark(events, 'mv').slice(2), cpu: workPerMark(events, 'mv', { cpu: true }).slice(2) };
    };
    await page.mouse.move(at.x, at.y);
    const hover = await sweep();
    await page.mouse.move(at.x, at.y);
    await page.mouse.down();
    await page.evaluate(() => {
      globalThis.__handler.length = 0;
      globalThis.__draws.length = 0;
      globalThis.__steps = 0;
    });
    const moves = await sweep();
    const own = await page.evaluate(() => ({ handler: globalThis.__handler.slice(), draws: globalThis.__draws.slice(), steps: globalThis.__steps }));
    await page.evaluate((rev) => {
      const { store, trackView: tv } = globalThis.__marbulon;
      globalThis.__commit = new Promise((resolve) => {
        let t0 = 0;
        addEventListener('pointerup', () => {
          t0 = performance.now();
        }, { capture: true, once: true });
        store.addEventListener('project', function on() {
          if (store.rev <= rev || !t0) return;
          store.removeEventListener('project', on);
          const synced = performance.now();
          const wait = () => {
            if (!tv.dirty) resolve({ projectBackMs: Math.round((synced - t0) * 10) / 10, drawnMs: Math.round((performance.now() - t0) * 10) / 10, drawMs: Math.round(store.perf.rollMs * 100) / 100 });
            else requestAnimationFrame(wait);
          };
          requestAnimationFrame(wait);
        });
      });
    }, at.rev);
    const commit = page.evaluate(() => globalThis.__commit);
    await page.mouse.up();
    r.drag = {
      selected: at.selected, movesMs: stat(moves.wall), movesCpuMs: stat(moves.cpu), 'peer: hover moves ms': stat(hover.wall), handlerMs: stat(own.handler), drawMs: stat(own.draws),
      'draws of a step alone': own.steps, commit: await commit,
    };
    r.load = loadAvg();
    out['dpr ' + dpr] = r;
    await ctx.close();
  }
  console.log(JSON.stringify(out, null, 2));
} finally {
  await b.close();
  await srv.stop();
}

function work(events, cpu = false) {
  return workPerMark(events, 'fr', { cpu }).slice(5);
}
