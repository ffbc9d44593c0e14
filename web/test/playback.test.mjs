// Playback in Chromium on a real folder-mode server: what the worklet plays
// lands on the notes' times, starts overtaken while their samples load send
// nothing, and Home walks its stops.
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

// Three short notes a second apart (120 BPM, 960 ticks a quarter).
const NOTE_TICKS = [0, 1920, 3840];

before(async () => {
  rig = await openRig({
    args: (d) => ['-dir', path.join(d, 'song')],
    async seed(url) {
      await command(url, 'AddTrack', { id: 'lead', name: 'Lead', role: 'lead' });
      const notes = NOTE_TICKS.map((tick) => ({ tick, dur: 240, pitch: 69, vel: 110 }));
      await command(url, 'AddClip', { trackId: 'lead', clip: { id: 'c1', start: 0, len: 7680, origin: 'human', notes } });
    },
  });
  ({ dir, srv, browser } = rig);
});

after(() => rig?.close());

async function openPage(setup) {
  const page = await openClient(browser.browser, srv.url, { setup });
  await page.mouse.click(5, 300);
  // Every message the page sends the engine, by type.
  await page.evaluate(async () => {
    const { engine } = globalThis.__marbulon;
    await engine.init();
    globalThis.__sent = [];
    const post = engine.post.bind(engine);
    engine.post = (m, t) => {
      globalThis.__sent.push(m.type);
      post(m, t);
    };
  });
  return page;
}

test('the worklet sounds each note within 10 ms of its time and is quiet between them', async () => {
  const page = await openPage();
  const got = await page.evaluate(async () => {
    const { engine, store } = globalThis.__marbulon;
    const ctx = engine.ctx;
    const code = `registerProcessor('rec', class extends AudioWorkletProcessor {
      process(inputs) { const x = inputs[0][0]; if (x) this.port.postMessage({ t: currentTime, d: x.slice() }); return true; }
    });`;
    await ctx.audioWorklet.addModule(URL.createObjectURL(new Blob([code], { type: 'text/javascript' })));
    const rec = new AudioWorkletNode(ctx, 'rec', { numberOfInputs: 1, numberOfOutputs: 0 });
    const blocks = [];
    rec.port.onmessage = (e) => blocks.push(e.data);
    engine.node.connect(rec);
    const pos = [];
    const onPos = engine.onPosition;
    engine.onPosition = (ev) => {
      if (ev.playing) pos.push(ev);
      onPos(ev);
    };
    document.dispatchEvent(new KeyboardEvent('keydown', { key: ' ', code: 'Space', bubbles: true }));
    await new Promise((r) => setTimeout(r, 3000));
    engine.node.disconnect(rec);
    const p = pos[Math.floor(pos.length / 2)];
    const rate = ctx.sampleRate;
    // Song seconds of every recorded sample, through one position report.
    const at = (t, i) => p.sec + (t + i / rate - p.ctxTime);
    const onsets = [];
    let quietSince = -1;
    const loud = [];
    for (const b of blocks) {
      for (let i = 0; i < b.d.length; i++) {
        const s = at(b.t, i);
        const v = Math.abs(b.d[i]);
        if (v > 0.02) {
          if (quietSince >= 0 && s - quietSince > 0.2) onsets.push(s);
          if (quietSince < 0 && !onsets.length && s >= -0.05) onsets.push(s);
          quietSince = -2;
        } else if (quietSince === -2 || quietSince === -1) quietSince = s;
        loud.push([s, v]);
      }
    }
    const window = (a, b) => loud.filter(([s]) => s >= a && s < b).reduce((m, [, v]) => Math.max(m, v), 0);
    return {
      onsets,
      times: [0, 1920, 3840].map((t) => store.tickToSec(t)),
      rests: [[0.6, 0.9], [1.6, 1.9]].map(([a, b]) => window(a, b)),
      notes: [[0.01, 0.1], [1.01, 1.1]].map(([a, b]) => window(a, b)),
      errors: engine.errors,
    };
  });
  assert.deepEqual(got.errors, []);
  assert.ok(got.onsets.length >= 2, 'onsets ' + JSON.stringify(got));
  for (let i = 0; i < got.onsets.length && i < got.times.length; i++) {
    assert.ok(Math.abs(got.onsets[i] - got.times[i]) < 0.01, `note ${i}: heard at ${got.onsets[i]}, due at ${got.times[i]}`);
  }
  for (const v of got.notes) assert.ok(v > 0.05, 'notes sound: ' + got.notes);
  for (const v of got.rests) assert.ok(v < 0.01, 'rests are quiet: ' + got.rests);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a start still loading its samples sends nothing once stopped; of two starts only the newer plays', async () => {
  let release;
  const held = new Promise((r) => {
    release = r;
  });
  const page = await openPage(async (p) => {
    await p.route('**/api/instruments', (r) => r.fulfill({ json: [{ id: 'gm', builtin: true }] }));
    await p.route('**/api/instruments/gm/preset*', async (r) => {
      await held;
      await r.fulfill({ json: { name: 'Held', zones: [], samples: {} } });
    });
  });
  await page.keyboard.press('Space');
  await page.waitForFunction(() => document.querySelector('#status')?.textContent === 'loading instruments…', null, { timeout: 5000 });
  await page.keyboard.press('Escape');
  release();
  await page.waitForTimeout(500);
  let state = await page.evaluate(() => ({ sent: globalThis.__sent, playing: globalThis.__marbulon.store.transport.playing, status: document.querySelector('#status').textContent }));
  assert.ok(!state.sent.includes('play') && !state.sent.includes('load'), 'nothing started: ' + state.sent);
  assert.equal(state.playing, false);

  await page.evaluate(async () => {
    globalThis.__sent.length = 0;
    const playback = await import(new URL('./playback.js', document.querySelector('script[type=module]').src));
    await Promise.all([playback.play(), playback.play()]);
  });
  state = await page.evaluate(() => ({ sent: globalThis.__sent, playing: globalThis.__marbulon.store.transport.playing }));
  assert.deepEqual(state.sent.filter((t) => t === 'play' || t === 'load'), ['load', 'play']);
  assert.equal(state.playing, true);
  await page.keyboard.press('Escape');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('Home goes to the cue, the loop start and the song start, and starts over after a pause', async () => {
  const page = await openPage();
  for (let i = 0; i < 4; i++) await page.keyboard.press('ArrowRight');
  await page.evaluate(() => {
    const { store } = globalThis.__marbulon;
    store.setView({ loop: { start: 3840, end: 7680 } });
    store.setTransport({ loop: true });
  });
  const playhead = () => page.evaluate(() => globalThis.__marbulon.store.playheadTick);
  assert.equal(await playhead(), 960);
  const seen = [];
  for (let i = 0; i < 3; i++) {
    await page.keyboard.press('Home');
    seen.push(await playhead());
  }
  // At the cue already: the first press goes on to the loop's start.
  assert.deepEqual(seen, [3840, 0, 0]);
  await page.waitForTimeout(1600);
  await page.keyboard.press('Home');
  assert.equal(await playhead(), 960);
  await page.keyboard.press('Home');
  assert.equal(await playhead(), 3840);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a start does not draw the playhead where the last run stopped while the engine takes it', async () => {
  const page = await openPage();
  await page.keyboard.press('Space');
  await page.waitForFunction(() => globalThis.__marbulon.engine.last.playing && globalThis.__marbulon.engine.last.sec > 0.4);
  await page.keyboard.press('Space');
  await page.waitForFunction(() => !globalThis.__marbulon.engine.last.playing);
  // The engine takes the next start late; what it reports meanwhile is the
  // old stop.
  await page.evaluate(() => {
    const { engine, store } = globalThis.__marbulon;
    const post = engine.post;
    engine.post = (m, t) => (m.type === 'play' ? setTimeout(() => post(m, t), 400) : post(m, t));
    globalThis.__heads = [];
    store.addEventListener('playhead', () => globalThis.__heads.push(store.playheadTick));
  });
  await page.keyboard.press('Shift+ArrowRight');
  await page.keyboard.press('Space');
  await page.waitForFunction(() => globalThis.__marbulon.engine.last.playing);
  await page.waitForTimeout(200);
  const heads = await page.evaluate(() => globalThis.__heads);
  assert.equal(heads[0], 3840);
  assert.ok(heads.length > 2 && heads.every((t) => t >= 3840), String(heads));
  assert.deepEqual(page.errors, []);
  await page.close();
});
