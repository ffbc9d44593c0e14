// The piano roll's Bend mode on a real server: C4's line dragged two rows
// up reads "+2 st → D4" and is sent as one EditNotes update; bounced by
// the page's engine, the note ends at D4 (293.66 Hz) as aubiopitch hears
// it; a bend dragged back to nothing stores no bend; the panel clears
// bends and sets the pitch wheel's range; outside Bend mode the bent note
// keeps a faint curve.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { fileURLToPath } from 'node:url';
import { openClient } from '../tools/browser.mjs';
import { command } from '../tools/server.mjs';
import { openRig } from '../tools/rig.mjs';

const run = promisify(execFile);
const shots = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/web-shots');
const BAR = 3840;

let rig;
let srv;
let browser;

// One two-second C4 on the built-in synth (no instrument: a plain tone).
async function song(base) {
  await command(base, 'SetTempo', { tick: 0, bpm: 120 });
  await command(base, 'AddTrack', { id: 'lead', name: 'Lead', role: 'lead' });
  await command(base, 'AddClip', { trackId: 'lead', clip: { id: 'c1', start: 0, len: 2 * BAR, origin: 'human', notes: [{ tick: 0, dur: 3840, pitch: 60, vel: 100 }] } });
}

before(async () => {
  await fs.mkdir(shots, { recursive: true });
  rig = await openRig({ seed: song });
  ({ srv, browser } = rig);
});

after(() => rig?.close());

const project = async () => (await (await fetch(new URL('/api/project', srv.url))).json()).project;
const note = async () => (await project()).tracks[0].clips[0].notes[0];
const rev = (page) => page.evaluate(() => globalThis.__marbulon.store.rev);
const waitRev = (page, above) => page.waitForFunction((r) => globalThis.__marbulon.store.rev > r, above, { timeout: 8000 });
async function sentAfter(page, n, r) {
  const deadline = Date.now() + 8000;
  while (page.sent.length <= n && Date.now() < deadline) await new Promise((res) => setTimeout(res, 20));
  await waitRev(page, r);
  return page.sent.slice(n).map((c) => [c.type, c.cmd]);
}

async function roll(page) {
  await page.waitForFunction(() => {
    const tv = globalThis.__marbulon.trackView;
    return tv && tv.isOpen && tv.b.width > 0 && !tv.dirty;
  });
  return page.evaluate(() => {
    const tv = globalThis.__marbulon.trackView;
    const r = tv.canvas.getBoundingClientRect();
    return { left: r.left, top: r.top, x0: tv.vp.x0, px: tv.vp.pxPerTick, scroll: tv.vp.scrollTick, keyH: tv.keyH, topPitch: tv.topPitch, ...tv.geo() };
  });
}
const X = (g, tick) => g.left + g.x0 + (tick - g.scroll) * g.px;
const Y = (g, pitch) => g.top + g.gridTop + (g.topPitch - pitch + 0.5) * g.keyH;

// A 16-bit WAV of one channel.
function wav(samples, rate) {
  const b = Buffer.alloc(44 + samples.length * 2);
  b.write('RIFF', 0);
  b.writeUInt32LE(b.length - 8, 4);
  b.write('WAVEfmt ', 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(rate * 2, 28);
  b.writeUInt16LE(2, 32);
  b.writeUInt16LE(16, 34);
  b.write('data', 36);
  b.writeUInt32LE(samples.length * 2, 40);
  samples.forEach((v, i) => b.writeInt16LE(Math.max(-32768, Math.min(32767, Math.round(v * 32767))), 44 + i * 2));
  return b;
}

// The median pitch aubiopitch hears between two times, in Hz.
async function heard(file, from, to, least = 20) {
  const { stdout } = await run('aubiopitch', ['-i', file, '-p', 'yinfft', '-u', 'Hz', '-H', '256', '-B', '2048']);
  const f = stdout.trim().split('\n').map((l) => l.trim().split(/\s+/).map(Number)).filter(([t, hz]) => t >= from && t <= to && hz > 0).map(([, hz]) => hz).sort((a, b) => a - b);
  assert.ok(f.length >= least, `aubiopitch heard a pitch between ${from} and ${to} s`);
  return f[f.length >> 1];
}

for (const dpr of [1, 2]) {
  test(`dpr ${dpr}: a line dragged two rows up bends C4 into D4, heard; dragged back it stores no bend`, async () => {
    const page = await openClient(browser.browser, srv.url, {
      dpr,
      async setup(p) {
        p.sent = [];
        p.on('request', (r) => {
          if (r.url().endsWith('/api/commands') && r.method() === 'POST') p.sent.push(JSON.parse(r.postData()));
        });
      },
    });
    await page.evaluate(() => globalThis.__marbulon.openTrack('lead'));
    await roll(page);
    await page.locator('.tv-side button', { hasText: 'Bend' }).click();
    await page.waitForFunction(() => globalThis.__marbulon.trackView.bender);
    await page.evaluate(() => {
      const tv = globalThis.__marbulon.trackView;
      tv.vp.pxPerTick = 0.2;
      tv.vp.scrollTick = 0;
      tv.keyH = 12;
      tv.topPitch = 72;
      tv.invalidate();
      // What the canvas writes, to read the drag's label.
      globalThis.__texts = [];
      const c = tv.b.ctx;
      const fill = c.fillText.bind(c);
      c.fillText = (t, ...a) => {
        globalThis.__texts.push(String(t));
        return fill(t, ...a);
      };
    });
    let g = await roll(page);
    let n = page.sent.length;
    let r = await rev(page);
    const x = X(g, 960);
    await page.mouse.move(x, Y(g, 60));
    await page.mouse.down();
    for (let i = 1; i <= 8; i++) await page.mouse.move(x, Y(g, 60) - (2 * g.keyH * i) / 8);
    await page.waitForFunction(() => globalThis.__texts.includes('+2 st → D4'));
    await page.screenshot({ path: path.join(shots, `bend-drag-dpr${dpr}.png`) });
    await page.mouse.up();
    assert.deepEqual(await sentAfter(page, n, r), [['EditNotes', {
      clipId: 'c1', ops: [{ op: 'update', match: { tick: 0, pitch: 60 }, note: { tick: 0, dur: 3840, pitch: 60, vel: 100, bend: [{ t: 960, d: 2 }] } }],
    }]]);
    assert.deepEqual((await note()).bend, [{ t: 960, d: 2 }]);

    if (dpr === 1) {
      // Played: the second half of the note sounds at D4.
      const audio = await page.evaluate(async () => {
        const m = globalThis.__marbulon;
        await m.engine.init();
        const { bounce } = await import('/lib/bounce.js');
        const { schedule } = await import('/lib/api.js');
        const a = await bounce(m.engine, m.store, { schedule }, { startTick: 0, endTick: 2 * 3840 });
        return { rate: a.rate, left: Array.from(a.left) };
      });
      const file = path.join(rig.dir, 'bend.wav');
      await fs.writeFile(file, wav(audio.left, audio.rate));
      const hz = await heard(file, 1.0, 1.9);
      const cents = 1200 * Math.log2(hz / 293.66);
      assert.ok(Math.abs(cents) <= 5, `the note ends at ${hz} Hz (${cents.toFixed(1)} cents from D4)`);
      // And it began near C4, on its way up.
      const start = await heard(file, 0.03, 0.12, 8);
      const up = 1200 * Math.log2(start / 261.63);
      assert.ok(up > -20 && up < 50, `the note starts at ${start} Hz`);
    }

    // Dragged back down two rows: a bend of nothing is no bend.
    g = await roll(page);
    n = page.sent.length;
    r = await rev(page);
    const y2 = Y(g, 60) - 2 * g.keyH;
    await page.mouse.move(x, y2);
    await page.mouse.down();
    for (let i = 1; i <= 8; i++) await page.mouse.move(x, y2 + (2 * g.keyH * i) / 8);
    await page.mouse.up();
    assert.deepEqual(await sentAfter(page, n, r), [['EditNotes', {
      clipId: 'c1', ops: [{ op: 'update', match: { tick: 0, pitch: 60 }, note: { tick: 0, dur: 3840, pitch: 60, vel: 100 } }],
    }]]);
    assert.equal((await note()).bend, undefined);
    await page.close();
  });
}

test('the panel clears bends and sets the wheel range (±2 stored as 0); Notes mode keeps a faint curve', async () => {
  await command(srv.url, 'EditNotes', { clipId: 'c1', ops: [{ op: 'update', match: { tick: 0, pitch: 60 }, note: { tick: 0, dur: 3840, pitch: 60, vel: 100, bend: [{ t: 480, d: -1.5 }] } }] });
  const page = await openClient(browser.browser, srv.url, {
    async setup(p) {
      p.sent = [];
      p.on('request', (r) => {
        if (r.url().endsWith('/api/commands') && r.method() === 'POST') p.sent.push(JSON.parse(r.postData()));
      });
    },
  });
  await page.evaluate(() => globalThis.__marbulon.openTrack('lead'));
  await roll(page);
  // A bent note loads the bend editor, which draws its curve in Notes mode.
  await page.waitForFunction(() => globalThis.__marbulon.trackView.bender);
  await page.screenshot({ path: path.join(shots, 'bend-notes-mode-dpr1.png') });
  await page.locator('.tv-side button', { hasText: 'Bend' }).click();
  const clear = page.locator('.tv-side button[data-act="bend-clear"]');
  assert.equal(await clear.isDisabled(), true, 'no selected note');
  const g = await roll(page);
  // A plain press on empty grid selects nothing; box-select the note.
  await page.mouse.move(X(g, 100) , g.top + g.gridTop + 5);
  await page.mouse.down();
  await page.mouse.move(X(g, 2000), g.top + g.gridBottom - 5, { steps: 6 });
  await page.mouse.up();
  await page.waitForFunction(() => !document.querySelector('.tv-side button[data-act="bend-clear"]').disabled);
  assert.equal(await clear.textContent(), 'Clear bend');
  let n = page.sent.length;
  let r = await rev(page);
  await clear.click();
  assert.deepEqual(await sentAfter(page, n, r), [['EditNotes', {
    clipId: 'c1', ops: [{ op: 'update', match: { tick: 0, pitch: 60 }, note: { tick: 0, dur: 3840, pitch: 60, vel: 100 } }],
  }]]);
  const range = page.locator('.tv-side select.tv-range');
  assert.equal(await range.inputValue(), '2');
  n = page.sent.length;
  r = await rev(page);
  await range.selectOption('12');
  assert.deepEqual(await sentAfter(page, n, r), [['SetBendRange', { trackId: 'lead', range: 12 }]]);
  await page.waitForFunction(() => document.querySelector('.tv-side select.tv-range').value === '12');
  n = page.sent.length;
  r = await rev(page);
  await page.locator('.tv-side select.tv-range').selectOption('2');
  assert.deepEqual(await sentAfter(page, n, r), [['SetBendRange', { trackId: 'lead', range: 0 }]]);
  await page.close();
});
