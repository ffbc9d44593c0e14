// The arrangement redrawn from what it keeps between frames (the grid, the
// note previews, each lane's clips) shows what drawing it anew shows, also
// once the previews' strips were emptied and filled again, and an edit or
// a selection made while the view stands still reaches the screen.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { openClient } from '../tools/browser.mjs';
import { command } from '../tools/server.mjs';
import { openRig } from '../tools/rig.mjs';

let rig;
let dir;
let srv;
let browser;

before(async () => {
  rig = await openRig({
    args: (d) => ['-dir', path.join(d, 'song')],
    async seed(url) {
      // Clips at odd ticks, so their edges fall between device pixels; more
      // tracks than the window shows, so the rows scroll. The last note of each
      // clip is short and ends with it: drawn a pixel wide, it reaches past the
      // clip's preview, which must not draw into the one beside it in a strip.
      for (let t = 0; t < 14; t++) {
        await command(url, 'AddTrack', { id: 't' + t, name: 'T' + t, role: 'keys' });
        for (let k = 0; k < 3; k++) {
          const notes = Array.from({ length: 12 }, (_, i) => ({ tick: i * 317, dur: 290, pitch: 48 + ((i * 7 + t) % 24), vel: 100 }));
          notes.push({ tick: 3970, dur: 7, pitch: 60, vel: 100 });
          await command(url, 'AddClip', {
            trackId: 't' + t,
            clip: { id: `c${t}_${k}`, start: 3 + k * 4111 + t * 97, len: 3977, origin: 'human', notes },
          });
        }
      }
    },
  });
  ({ dir, srv, browser } = rig);
});

after(() => rig?.close());

async function open(dpr) {
  const page = await openClient(browser.browser, srv.url, { dpr });
  await page.evaluate(() => {
    const { arrange } = globalThis.__marbulon;
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    const c = arrange.main.ctx;
    globalThis.__t = {
      frame,
      // The next redraw's pixels.
      async pixels() {
        for (let i = 0; i < 20 && arrange.dirty; i++) await frame();
        await frame();
        return c.getImageData(0, 0, c.canvas.width, c.canvas.height).data;
      },
      // Largest difference of a channel between two pictures, and how many
      // pixels differ.
      compare(a, b) {
        let max = 0;
        let n = 0;
        for (let i = 0; i < a.length; i += 4) {
          const d = Math.max(Math.abs(a[i] - b[i]), Math.abs(a[i + 1] - b[i + 1]), Math.abs(a[i + 2] - b[i + 2]));
          if (d) n++;
          if (d > max) max = d;
        }
        return { max, n };
      },
      // Pixels that differ by more than two levels.
      far(a, b) {
        let n = 0;
        for (let i = 0; i < a.length; i += 4) {
          if (Math.max(Math.abs(a[i] - b[i]), Math.abs(a[i + 1] - b[i + 1]), Math.abs(a[i + 2] - b[i + 2])) > 2) n++;
        }
        return n;
      },
    };
  });
  return { ctx: page.context(), page, errors: page.errors };
}

for (const dpr of [1, 2]) {
  test(`dpr ${dpr}: a redraw from the kept lanes shows the lanes as drawn anew`, async () => {
    const { ctx, page, errors } = await open(dpr);
    const got = await page.evaluate(async () => {
      const { store, arrange } = globalThis.__marbulon;
      const { frame, pixels, compare } = globalThis.__t;
      const px = 0.0537;
      // A new zoom, then a scroll at it: drawn anew.
      store.setView({ pxPerTick: px, scrollTick: 0, scrollY: 0 });
      await frame();
      store.setView({ scrollTick: 1234.5 });
      store.setSelection({ trackIds: ['t1', 't2'], startTick: 2000, endTick: 9000 });
      const fresh = await pixels();
      // The same view again: the lanes' layers are made, then reused.
      arrange.invalidate();
      const made = await pixels();
      const kept = arrange.lanes.size;
      store.setSelection({ trackIds: ['t0'], startTick: 5000, endTick: 7000 });
      arrange.invalidate();
      await pixels();
      store.setSelection({ trackIds: ['t1', 't2'], startTick: 2000, endTick: 9000 });
      const reused = await pixels();
      // Scrolled by a fraction of a pixel down, the same zoom and scroll.
      store.setView({ scrollY: 13.37 });
      const shifted = await pixels();
      const scrollY = arrange.scrollY();
      arrange.lanes.clear();
      arrange.invalidate();
      const shiftedFresh = await pixels();
      return { kept, scrollY, reused: compare(made, reused), made: compare(fresh, made), shifted: compare(shifted, shiftedFresh) };
    });
    assert.ok(got.kept >= 5, `lanes kept: ${got.kept}`);
    assert.equal(got.scrollY, 13.37);
    assert.deepEqual(got.reused, { max: 0, n: 0 }, 'reused as made');
    // A clip edge between device pixels may round a level or two apart.
    const c = got.made;
    assert.ok(c.max <= 2, `kept lanes differ from drawing anew by ${c.max} levels in ${c.n} pixels`);
    const s = got.shifted;
    assert.ok(s.max <= 2, `scrolled by a fraction: ${s.max} levels in ${s.n} pixels`);
    assert.deepEqual(errors, []);
    await ctx.close();
  });
}

for (const dpr of [1, 2]) {
  test(`dpr ${dpr}: previews in strips emptied and filled again show what fresh ones show`, async () => {
    const { ctx, page, errors } = await open(dpr);
    const got = await page.evaluate(async () => {
      const { store, arrange } = globalThis.__marbulon;
      const { pixels, far } = globalThis.__t;
      const d = arrange.main.dpr;
      const empty = () => {
        arrange.previews = new Map();
        arrange.strips = [];
        arrange.stripLayer = null;
        arrange.lanes.clear();
        arrange.invalidate();
      };
      // Room for one strip more than the closest views here take, so going
      // from zoom step to zoom step empties strips for the new previews.
      let most = 0;
      for (const scrollTick of [0, 1500]) {
        empty();
        store.setView({ pxPerTick: 0.1, scrollTick, scrollY: 0 });
        await pixels();
        most = Math.max(most, arrange.strips.length);
      }
      const budget = (most + 1) * 4096 * Math.round(50 * d);
      empty();
      arrange.previewBudget = budget;
      const views = [[0.1, 0], [0.05, 0], [0.071, 0], [0.1, 1500], [0.05, 0], [0.1, 0], [0.071, 2500], [0.05, 0]];
      const out = [];
      // Device pixels of previews made.
      let made = 0;
      for (const [px, scrollTick] of views) {
        const before = new Set(arrange.previews.keys());
        store.setView({ pxPerTick: px, scrollTick, scrollY: 0 });
        await pixels();
        // Drawn again as it stands, the grid too comes from its layer.
        arrange.invalidate();
        const kept = await pixels();
        for (const [k, p] of arrange.previews) if (!before.has(k)) made += p.w;
        // The same view from previews made for it alone, then back to the
        // kept ones.
        const saved = { previews: arrange.previews, strips: arrange.strips, stripLayer: arrange.stripLayer };
        empty();
        arrange.previewBudget = 16 << 20;
        const fresh = await pixels();
        Object.assign(arrange, saved);
        arrange.previewBudget = budget;
        arrange.lanes.clear();
        arrange.invalidate();
        out.push(far(kept, fresh));
      }
      const h = Math.round(50 * d);
      return { out, made, strips: arrange.strips.length, room: budget / (4096 * h) };
    });
    // More previews were made than the strips hold at once: strips were
    // emptied and used again.
    assert.ok(got.strips <= got.room, `strips: ${got.strips} of ${got.room}`);
    assert.ok(got.made > 1.5 * got.strips * 4096, `preview pixels made: ${got.made} in ${got.strips} strips`);
    // A note preview lies at another column of its strip when made anew;
    // the stretch onto the screen might then round a column of a note a
    // device pixel over. Notes reaching into a preview from its neighbour
    // differ in tens of pixels, a preview showing another clip's notes in
    // thousands.
    const far = got.out.reduce((a, b) => a + b, 0);
    assert.ok(far <= 8, `${far} pixels differ from fresh previews: ${got.out.join(', ')}`);
    assert.deepEqual(errors, []);
    await ctx.close();
  });
}

test('an edit and a clip selection made while the view stands still are shown', async () => {
  const { ctx, page, errors } = await open(2);
  const base = srv.url;
  const read = () => page.evaluate(async () => {
    const { store, arrange } = globalThis.__marbulon;
    const { pixels } = globalThis.__t;
    const px = await pixels();
    const w = arrange.main.ctx.canvas.width;
    const d = arrange.main.dpr;
    const f = store.findClip('c3_2');
    const at = (x, y) => {
      const i = (Math.round(y * d) * w + Math.round(x * d)) * 4;
      return [px[i], px[i + 1], px[i + 2]].join();
    };
    // The middle of the clip's title strip, and of where it was.
    const y = globalThis.__marbulon.TOP + store.laneY[store.tracks.indexOf(f.track)] + 3 + 6;
    const x = (tick) => 236 + (tick - store.ui.scrollTick) * store.ui.pxPerTick;
    return { start: f.clip.start, old: at(x(3 + 2 * 4111 + 291 + 1988), y), lanes: arrange.lanes.size, outline: at(x(f.clip.start) + 0.5, y + 20) };
  });
  await page.evaluate(async () => {
    const { store, arrange } = globalThis.__marbulon;
    store.setView({ pxPerTick: 0.04, scrollTick: 0, scrollY: 0 });
    await globalThis.__t.pixels();
    arrange.invalidate();
  });
  const before = await read();
  assert.ok(before.lanes >= 5);
  // Moved a bar and a half right by another client: the old place shows
  // the lane, not the clip.
  await command(base, 'MoveClip', { clipId: 'c3_2', start: 3 + 2 * 4111 + 291 + 2880 });
  await page.waitForFunction(() => globalThis.__marbulon.store.findClip('c3_2').clip.start > 9000, null, { timeout: 10000 });
  const after = await read();
  assert.notEqual(after.old, before.old, 'the moved clip left its old place');
  await page.evaluate(async () => {
    const { store, arrange } = globalThis.__marbulon;
    arrange.invalidate();
    await globalThis.__t.pixels();
    store.setView({ selectedClipId: 'c3_2' });
  });
  const selected = await read();
  // The outline's colour, blended where its edge falls between pixels.
  const blue = Number(selected.outline.split(',')[2]);
  assert.ok(blue > 180 && selected.outline !== after.outline, `the selected clip is outlined: ${after.outline} -> ${selected.outline}`);
  assert.deepEqual(errors, []);
  await ctx.close();
});
