// The device panel and the Curve EQ editor on a real folder-mode server
// with real clicks, drags and keys at dpr 1 and 2: effects added, switched,
// moved and removed, a parameter drag heard at once and saved once, synced
// times, the instrument rack, the master pinned, meters while playing, a
// plug-in that is gone, and a drawn curve measured at the engine's output.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { openRig } from '../tools/rig.mjs';
import { openClient, exposeView } from '../tools/browser.mjs';
import { command } from '../tools/server.mjs';
import { startJack, startEngine, haveEngine } from '../tools/native.mjs';
import { curveDb, nodesOf } from '../views/curveeq.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, '../../build/web-shots');
const HOSTILE = '<img src=x onerror="window.__pwned=1">';
const BAR = 3840;
const RATE = 48000;

// Mono float noise from a fixed seed.
function noiseWAV(sec, amp) {
  const frames = Math.round(sec * RATE);
  const b = Buffer.alloc(44 + frames * 4);
  b.write('RIFF', 0);
  b.writeUInt32LE(b.length - 8, 4);
  b.write('WAVEfmt ', 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(3, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(RATE, 24);
  b.writeUInt32LE(RATE * 4, 28);
  b.writeUInt16LE(4, 32);
  b.writeUInt16LE(32, 34);
  b.write('data', 36);
  b.writeUInt32LE(frames * 4, 40);
  let s = 12345;
  for (let i = 0; i < frames; i++) {
    s = (Math.imul(s, 1103515245) + 12345) >>> 0;
    b.writeFloatLE(amp * ((s / 2 ** 32) * 2 - 1), 44 + i * 4);
  }
  return b;
}

let rig;
let plugins;

async function song(base) {
  await command(base, 'AddTrack', { id: 'keys', name: 'Keys', role: 'keys', instrument: { bank: 'gm', program: 16 } });
  const organ = Array.from({ length: 64 }, (_, i) => ({ tick: i * 960, dur: 950, pitch: 57, vel: 120 }));
  await command(base, 'AddClip', { trackId: 'keys', clip: { id: 'k1', start: 0, len: BAR * 16, origin: 'human', notes: organ } });
  await command(base, 'AddTrack', { id: 'hostile', name: HOSTILE, role: 'lead' });
  await command(base, 'AddTrack', { id: 'noise', name: 'Noise', role: 'other', input: 'audio' });
  const res = await fetch(new URL('/api/audio?trackId=noise&startTick=0&name=noise', base), { method: 'POST', body: noiseWAV(4, 0.1) });
  assert.ok(res.ok, 'noise uploaded');
}

before(async () => {
  await fs.mkdir(shots, { recursive: true });
  rig = await openRig({
    args: (dir) => ['-dir', path.join(dir, 'song'), '-plugins', path.join(dir, 'plugins')],
    seed: async (url, dir) => {
      plugins = path.join(dir, 'plugins');
      await fs.mkdir(plugins, { recursive: true });
      await song(url);
    },
  });
});

after(async () => {
  await rig?.close();
});

const get = async (p) => (await fetch(new URL(p, rig.url))).json();
const project = async () => (await get('/api/project')).project;
const trackOf = async (id) => (await project()).tracks.find((t) => t.id === id);

// The built-in synth only; the commands the page posts collect in page.sent.
async function openPage(dpr = 1, setup) {
  const page = await openClient(rig.browser.browser, rig.url, {
    dpr,
    viewport: { width: 1500, height: 900 },
    async setup(page) {
      await page.route('**/api/instruments', (r) => r.fulfill({ json: [] }));
      page.sent = [];
      page.on('request', (r) => {
        if (r.url().endsWith('/api/commands') && r.method() === 'POST') page.sent.push(JSON.parse(r.postData()));
      });
      await setup?.(page);
    },
  });
  await exposeView(page, 'devices');
  return page;
}

const rev = (page) => page.evaluate(() => globalThis.__marbulon.store.rev);
const waitRev = (page, above) => page.waitForFunction((r) => globalThis.__marbulon.store.rev > r, above, { timeout: 8000 });
const sentOf = (page, type) => page.sent.filter((c) => c.type === type);

// Shows the track's chain in the panel, as its head's click does.
// The cards are made once the effects catalogue is in (it names the kinds).
async function showTrack(page, id) {
  await page.evaluate(() => globalThis.__marbulon.engine.loadCatalog());
  await page.evaluate((id) => globalThis.__marbulon.devices.follow(id), id);
  await page.waitForFunction((id) => globalThis.__marbulon.devices.target === id, id);
}

async function addEffect(page, label) {
  const r = await rev(page);
  await page.locator('#devices .dv-add').selectOption({ label });
  await waitRev(page, r);
}

const card = (page, kind) => page.locator('#devices .dv-card[data-dev]').filter({ has: page.locator('.dv-name', { hasText: kind }) });

// Drags an element's centre by (dx, dy) in steps, with the mouse held.
async function drag(page, locator, dx, dy, { steps = 8, hold } = {}) {
  const b = await locator.boundingBox();
  const x = b.x + b.width / 2;
  const y = b.y + b.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  for (let i = 1; i <= steps; i++) await page.mouse.move(x + (dx * i) / steps, y + (dy * i) / steps);
  if (hold) await hold();
  await page.mouse.up();
}

test('effects are added at the end, switched, moved and removed; a synced delay reads 500 ms at 120 BPM', async () => {
  for (const dpr of [1, 2]) {
    const page = await openPage(dpr);
    await showTrack(page, 'keys');
    await page.waitForSelector('#devices .dv-card.rack');
    await addEffect(page, 'Delay');
    await addEffect(page, 'Compressor');
    const adds = sentOf(page, 'AddDevice');
    assert.deepEqual(adds.map((c) => c.cmd), [
      { trackId: 'keys', device: { id: '', kind: 'delay', enabled: true }, index: -1 },
      { trackId: 'keys', device: { id: '', kind: 'compressor', enabled: true }, index: -1 },
    ]);
    let chain = (await trackOf('keys')).chain;
    assert.deepEqual(chain.map((d) => d.kind), ['delay', 'compressor']);
    await page.waitForFunction(() => document.querySelectorAll('#devices .dv-card[data-dev]').length === 2);
    assert.deepEqual(await page.locator('#devices .dv-card[data-dev] .dv-name').allTextContents(), ['Delay', 'Compressor']);

    // Sync to a quarter note: the time tile reads 500 ms, read-only.
    let r = await rev(page);
    await card(page, 'Delay').locator('select[name="sync"]').selectOption({ label: '1/4' });
    await waitRev(page, r);
    const time = card(page, 'Delay').locator('.dv-tile', { hasText: 'Time' });
    await page.waitForFunction(() => document.querySelector('#devices .dv-tile.sync .dv-ro')?.textContent === '500 ms');
    assert.equal(await time.locator('.dragnum').count(), 0, 'no control to drag');
    assert.equal(await time.locator('.dv-ro').getAttribute('title'), 'Set by Sync: 1/4 at 120 BPM');
    await page.screenshot({ path: path.join(shots, `devices-chain-dpr${dpr}.png`) });

    // ⏻ switches the delay off (dimmed), ▶ moves it after the compressor, ✕ removes it.
    r = await rev(page);
    await card(page, 'Delay').locator('.dv-pow').click();
    await waitRev(page, r);
    assert.deepEqual(sentOf(page, 'SetDevice').at(-1).cmd, { deviceId: chain[0].id, enabled: false });
    await page.waitForSelector('#devices .dv-card.off');
    assert.equal((await trackOf('keys')).chain[0].enabled, false);
    assert.ok(await card(page, 'Delay').locator('button[title="Move earlier in the chain"]').isDisabled());
    r = await rev(page);
    await card(page, 'Delay').locator('button[title="Move later in the chain"]').click();
    await waitRev(page, r);
    chain = (await trackOf('keys')).chain;
    assert.deepEqual(chain.map((d) => d.kind), ['compressor', 'delay']);
    await page.waitForFunction(() => [...document.querySelectorAll('#devices .dv-card[data-dev] .dv-name')].map((n) => n.textContent).join() === 'Compressor,Delay');
    assert.ok(await card(page, 'Delay').locator('button[title="Move later in the chain"]').isDisabled());
    for (const kind of ['Delay', 'Compressor']) {
      r = await rev(page);
      await card(page, kind).locator('button[title="Remove"]').click();
      await waitRev(page, r);
    }
    assert.deepEqual((await trackOf('keys')).chain || [], []);
    await page.waitForSelector('#devices .dv-empty');
    assert.equal(await page.locator('#devices .dv-empty').textContent(), 'No effects on this track yet: drag one in from the Browser (B) or use “+ Add effect…”.');
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

// A recorder on the engine's output: the level of the last `ms` of audio.
async function listen(page) {
  await page.evaluate(async () => {
    const { engine } = globalThis.__marbulon;
    await engine.init();
    const ctx = engine.ctx;
    const code = `registerProcessor('lvl', class extends AudioWorkletProcessor {
      process(inputs) { const x = inputs[0][0]; if (x) { let s = 0; for (const v of x) s += v * v; this.port.postMessage({ t: currentTime, ms: s / x.length }); } return true; }
    });`;
    await ctx.audioWorklet.addModule(URL.createObjectURL(new Blob([code], { type: 'text/javascript' })));
    const rec = new AudioWorkletNode(ctx, 'lvl', { numberOfInputs: 1, numberOfOutputs: 0 });
    engine.node.connect(rec);
    const blocks = [];
    rec.port.onmessage = (e) => {
      blocks.push(e.data);
      if (blocks.length > 4000) blocks.splice(0, 2000);
    };
    globalThis.__recent = (ms) => {
      const end = blocks.at(-1)?.t ?? 0;
      const w = blocks.filter((b) => b.t > end - ms / 1000);
      return Math.sqrt(w.reduce((n, b) => n + b.ms, 0) / Math.max(1, w.length));
    };
  });
}

const level = (page, ms = 300) => page.evaluate((ms) => globalThis.__recent(ms), ms);

async function play(page) {
  await page.keyboard.press('Home');
  await page.keyboard.press('Space');
  await page.waitForFunction(() => globalThis.__marbulon.store.transport.playing && globalThis.__marbulon.engine.last.sec > 0.5, null, { timeout: 20000 });
}

async function stop(page) {
  if (await page.evaluate(() => globalThis.__marbulon.store.transport.playing)) await page.keyboard.press('Space');
}

test('a parameter drag is heard at once and saved once, on release; typed text is read as a number or ignored', async () => {
  await command(rig.url, 'AddDevice', { trackId: 'keys', device: { id: 'util', kind: 'utility', enabled: true }, index: -1 });
  await command(rig.url, 'AddDevice', { trackId: 'keys', device: { id: 'lofi', kind: 'lofi', enabled: true, params: { mix: 0 } }, index: -1 });
  // Only the organ is measured: the noise take plays through the same
  // seconds and would hold the level up however far the gain goes down.
  await command(rig.url, 'SetMix', { trackId: 'noise', mute: true });
  const page = await openPage(1);
  try {
    await showTrack(page, 'keys');
    await listen(page);
    await play(page);
    await page.waitForTimeout(400);
    const r0 = await rev(page);
    const before = await level(page);
    assert.ok(before > 0.01, 'the organ sounds: ' + before);
    const gain = card(page, 'Utility').locator('.dv-tile', { hasText: 'Gain' }).locator('.dragnum');
    let during = 0;
    // 60 pixels down of a 160-pixel travel: 27 dB less, heard before the release.
    await drag(page, gain, 0, 60, {
      hold: async () => {
        await page.waitForTimeout(600);
        during = await level(page, 250);
        assert.equal(sentOf(page, 'SetDevice').length, 0, 'nothing saved while dragging');
        assert.equal(await gain.textContent(), '-27.0 dB');
      },
    });
    assert.ok(during < before / 10, 'quieter at once: ' + JSON.stringify({ before, during }));
    await page.waitForFunction(() => globalThis.__marbulon.store.project.tracks[0].chain?.[0]?.params?.gain !== undefined, null, { timeout: 8000 });
    assert.deepEqual(sentOf(page, 'SetDevice').map((c) => c.cmd), [{ deviceId: 'util', params: { gain: -27 } }]);
    assert.equal((await trackOf('keys')).chain[0].params.gain, -27);
    const { items } = await get('/api/history');
    assert.deepEqual(items.filter((e) => e.rev > r0).map((e) => e.type), ['SetDevice'], 'one change in the history');
    await stop(page);

    // Typed: "12khz" is 12000; text that is no number changes nothing.
    const tone = card(page, 'Lo-Fi').locator('.dv-tile', { hasText: 'Tone' }).locator('.dragnum');
    const type = async (text) => {
      await tone.click();
      await page.waitForSelector('#devices .dn-edit');
      await page.keyboard.press('Control+a');
      await page.keyboard.type(text);
      await page.keyboard.press('Enter');
    };
    let r = await rev(page);
    await type('12khz');
    await waitRev(page, r);
    assert.deepEqual(sentOf(page, 'SetDevice').at(-1).cmd, { deviceId: 'lofi', params: { tone: 12000 } });
    await page.waitForFunction(() => [...document.querySelectorAll('#devices .dv-tile')].some((t) => t.textContent === 'Tone12.0 kHz'));
    const count = page.sent.length;
    await type('loud');
    await page.waitForTimeout(500);
    assert.equal(page.sent.length, count, 'no command for text that is no number');
    assert.equal(await tone.textContent(), '12.0 kHz');
    assert.deepEqual(page.errors, []);
  } finally {
    await stop(page).catch(() => {});
    await page.close();
    for (const id of ['util', 'lofi']) await command(rig.url, 'RemoveDevice', { deviceId: id });
    await command(rig.url, 'SetMix', { trackId: 'noise', mute: false });
  }
});

test('cards follow the project: a change made elsewhere shows on its card, the others stay as they are; a refused drag falls back', async () => {
  await command(rig.url, 'AddDevice', { trackId: 'keys', device: { id: 'util', kind: 'utility', enabled: true }, index: -1 });
  await command(rig.url, 'AddDevice', { trackId: 'keys', device: { id: 'lofi', kind: 'lofi', enabled: true }, index: -1 });
  const page = await openPage(1);
  try {
    await showTrack(page, 'keys');
    const gain = card(page, 'Utility').locator('.dv-tile', { hasText: 'Gain' }).locator('.dragnum');
    await page.waitForSelector('#devices .dv-card[data-dev="lofi"]');
    await page.evaluate(() => (document.querySelector('#devices .dv-card[data-dev="lofi"]').marked = true));
    await command(rig.url, 'SetDevice', { deviceId: 'util', params: { gain: -6 } });
    await page.waitForFunction(() => document.querySelector('#devices .dv-card[data-dev="util"] .dragnum[name="gain"]')?.textContent === '-6.00 dB', null, { timeout: 8000 });
    assert.equal(await page.evaluate(() => document.querySelector('#devices .dv-card[data-dev="lofi"]').marked), true, 'the unchanged card is the one shown before');

    // A change that comes while a control is pressed waits for the release:
    // the click still opens the field it began on, and the change shows after.
    const tone = card(page, 'Lo-Fi').locator('.dv-tile', { hasText: 'Tone' }).locator('.dragnum');
    const box = await tone.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    const held = await rev(page);
    await command(rig.url, 'SetDevice', { deviceId: 'lofi', params: { tone: 5000 } });
    await waitRev(page, held);
    await page.mouse.up();
    await page.waitForSelector('#devices .dn-edit', { timeout: 5000 });
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => /^5\.0+ kHz$/.test(document.querySelector('#devices .dv-card[data-dev="lofi"] .dragnum[name="tone"]')?.textContent), null, { timeout: 8000 });

    // The server refuses the drag's change: once the drag is over the card
    // shows what the project holds, not where the fader was let go.
    await page.route('**/api/commands', (r) => {
      if (JSON.parse(r.request().postData()).type !== 'SetDevice') return r.continue();
      return r.fulfill({ status: 400, json: { error: 'gain out of range', kind: 'invalid' } });
    });
    await drag(page, gain, 0, 60, { hold: async () => assert.equal(await gain.textContent(), '-33.0 dB') });
    await page.waitForSelector('.toast.error');
    await page.waitForFunction(() => document.querySelector('#devices .dv-card[data-dev="util"] .dragnum[name="gain"]')?.textContent === '-6.00 dB', null, { timeout: 8000 });
    assert.equal((await trackOf('keys')).chain.find((d) => d.id === 'util').params.gain, -6);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.unrouteAll({ behavior: 'ignoreErrors' }).catch(() => {});
    await page.close();
    for (const id of ['util', 'lofi']) await command(rig.url, 'RemoveDevice', { deviceId: id });
  }
});

test('the rack: a sound chosen, layers up to 8, keys typed as note names; the master stays pinned', async () => {
  for (const dpr of [1, 2]) {
    const page = await openPage(dpr);
    try {
      await showTrack(page, 'keys');
      const rack = page.locator('#devices .dv-card.rack');
      let r = await rev(page);
      await rack.locator('.dv-main .dv-sound').selectOption({ label: '1. Acoustic Grand Piano' });
      await waitRev(page, r);
      const set = sentOf(page, 'SetInstrument').at(-1).cmd;
      assert.equal(set.trackId, 'keys');
      assert.deepEqual([set.instrument.program, set.instrument.drums, set.instrument.patch], [0, false, '']);
      assert.deepEqual(set.layers, []);
      for (let i = 1; i <= 8; i++) {
        r = await rev(page);
        await rack.locator('.dv-addlayer').click();
        await waitRev(page, r);
        await page.waitForFunction((n) => document.querySelectorAll('#devices .dv-layer').length === n, i);
      }
      const t = await trackOf('keys');
      assert.equal(t.layers.length, 8);
      assert.deepEqual([t.layers[0].bank, t.layers[0].program, t.layers[0].gainDb], ['gm', 48, -6]);
      assert.ok(await rack.locator('.dv-addlayer').isDisabled(), '+ Layer is off at 8 layers');
      // Highest key A3, then a lowest key typed above it: stored as the highest.
      const layer = rack.locator('.dv-layer').first();
      const typeKey = async (title, text) => {
        const q = await rev(page);
        await layer.locator(`.dragnum[title^="${title}"]`).click();
        await page.waitForSelector('#devices .dn-edit');
        await page.keyboard.press('Control+a');
        await page.keyboard.type(text);
        await page.keyboard.press('Enter');
        await waitRev(page, q);
      };
      await typeKey('Highest key', 'A3');
      await typeKey('Lowest key', 'C#5');
      const l0 = (await trackOf('keys')).layers[0];
      assert.deepEqual([l0.keyLow, l0.keyHigh], [57, 57]);
      await page.waitForFunction(() => document.querySelector('#devices .dv-layer .dv-key')?.textContent === 'A3');
      await page.screenshot({ path: path.join(shots, `devices-rack-dpr${dpr}.png`) });
      // ✕ on every layer: the rack is back to its main sound.
      while (await rack.locator('.dv-layer').count()) {
        r = await rev(page);
        await rack.locator('.dv-layer button[title="Remove layer"]').first().click();
        await waitRev(page, r);
      }
      assert.deepEqual((await trackOf('keys')).layers || [], []);

      // The master picked in the list stays while the same track is selected
      // and the project changes; another track's selection shows that track.
      await page.locator('.th-row[data-track="keys"] .th-name').click();
      await page.waitForFunction(() => globalThis.__marbulon.store.selection.trackIds[0] === 'keys');
      await page.locator('#devices .dv-target').selectOption({ label: 'Master' });
      await page.waitForFunction(() => globalThis.__marbulon.devices.target === 'master');
      r = await rev(page);
      await command(rig.url, 'AddDevice', { trackId: '', device: { id: 'mlim', kind: 'limiter', enabled: true }, index: -1 });
      await waitRev(page, r);
      await page.waitForSelector('#devices .dv-card[data-dev="mlim"]');
      assert.equal(await page.locator('#devices .dv-target').inputValue(), 'master');
      assert.match(await page.locator('#devices .dv-target option[value="master"]').textContent(), /^Master \(1\)$/);
      assert.equal(await page.locator('#devices .dv-card.mixer').count(), 0, 'the master has no mixer card');
      assert.equal(await page.locator('#devices .dv-card.rack').count(), 0);
      await page.keyboard.press('ArrowDown');
      await page.waitForFunction(() => globalThis.__marbulon.devices.target === 'hostile');
      // A name from the project goes in as text.
      assert.equal(await page.locator('#devices .dv-target option[value="hostile"]').textContent(), HOSTILE);
      assert.equal(await page.evaluate(() => globalThis.__pwned), undefined);
      await command(rig.url, 'RemoveDevice', { deviceId: 'mlim' });
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  }
});

test('a compressor\'s gain reduction moves while playing', async () => {
  await command(rig.url, 'AddDevice', { trackId: 'keys', device: { id: 'comp', kind: 'compressor', enabled: true, params: { threshold: -50, ratio: 10, attack: 1, release: 20 } }, index: -1 });
  const page = await openPage(2);
  try {
    await showTrack(page, 'keys');
    const meter = page.locator('#devices .dv-card[data-dev="comp"] .dv-mtext');
    await play(page);
    const seen = new Set();
    const end = Date.now() + 8000;
    while (seen.size < 3 && Date.now() < end) {
      seen.add(await meter.textContent());
      await page.waitForTimeout(150);
    }
    const grs = [...seen].map((t) => /^GR (-?\d+\.\d) dB$/.exec(t)).filter(Boolean).map((m) => Number(m[1]));
    assert.ok(grs.length >= 2 && grs.some((g) => g < -3), 'several readings, reducing: ' + [...seen].join(' | '));
    const width = await page.locator('#devices .dv-card[data-dev="comp"] .dv-mbar').evaluate((b) => parseFloat(b.style.width));
    assert.ok(width > 0, 'the bar shows it: ' + width);
    await page.screenshot({ path: path.join(shots, 'devices-meter-dpr2.png') });
    assert.deepEqual(page.errors, []);
  } finally {
    await stop(page).catch(() => {});
    await page.close();
    await command(rig.url, 'RemoveDevice', { deviceId: 'comp' });
  }
});

// Page coordinates of a frequency and gain on the Curve EQ's canvas.
async function at(page, f, g) {
  return page.evaluate(([f, g]) => {
    const c = document.querySelector('#devices .ceq-canvas');
    const b = c.getBoundingClientRect();
    const x = ((Math.log2(f) - Math.log2(20)) / (Math.log2(20000) - Math.log2(20))) * 380;
    const y = 74 - (g / 24) * 66;
    return { x: b.left + c.clientLeft + x, y: b.top + c.clientTop + y };
  }, [f, g]);
}

async function press(page, p, moves = [], { hold, mods = [] } = {}) {
  for (const m of mods) await page.keyboard.down(m);
  await page.mouse.move(p.x, p.y);
  await page.mouse.down();
  for (const q of moves) await page.mouse.move(q.x, q.y, { steps: 6 });
  if (hold) await hold();
  await page.mouse.up();
  for (const m of mods) await page.keyboard.up(m);
}

const eqParams = async () => (await trackOf('noise')).chain.find((d) => d.kind === 'curveeq');

// The power spectrum of the engine's left output over song seconds [a, b),
// Welch-averaged (4096 points, half overlap, Hann).
async function recordRun(page, a, b) {
  await page.evaluate(() => {
    globalThis.__raw.length = 0;
    globalThis.__rawPos.length = 0;
  });
  await play(page);
  await page.waitForFunction((b) => globalThis.__rawPos.at(-1)?.sec > b + 0.2, b, { timeout: 30000, polling: 50 });
  await stop(page);
  const samples = await page.evaluate(([a, b]) => {
    const p = globalThis.__rawPos[Math.floor(globalThis.__rawPos.length / 2)];
    const out = [];
    for (const x of globalThis.__raw) {
      const s = p.sec + (x.t - p.ctxTime);
      if (s >= a && s < b) out.push(...x.data);
    }
    return out;
  }, [a, b]);
  return welch(Float64Array.from(samples), 4096);
}

function fft(re, im) {
  const n = re.length;
  for (let i = 1, j = 0; i < n; i++) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      [re[i], re[j]] = [re[j], re[i]];
      [im[i], im[j]] = [im[j], im[i]];
    }
  }
  for (let len = 2; len <= n; len <<= 1) {
    const ang = (-2 * Math.PI) / len;
    for (let i = 0; i < n; i += len) {
      for (let k = 0; k < len / 2; k++) {
        const wr = Math.cos(ang * k);
        const wi = Math.sin(ang * k);
        const ur = re[i + k];
        const ui = im[i + k];
        const vr = re[i + k + len / 2] * wr - im[i + k + len / 2] * wi;
        const vi = re[i + k + len / 2] * wi + im[i + k + len / 2] * wr;
        re[i + k] = ur + vr;
        im[i + k] = ui + vi;
        re[i + k + len / 2] = ur - vr;
        im[i + k + len / 2] = ui - vi;
      }
    }
  }
}

function welch(x, n) {
  const p = new Float64Array(n / 2 + 1);
  let segs = 0;
  for (let at = 0; at + n <= x.length; at += n / 2, segs++) {
    const re = new Float64Array(n);
    const im = new Float64Array(n);
    for (let i = 0; i < n; i++) re[i] = x[at + i] * (0.5 - 0.5 * Math.cos((2 * Math.PI * i) / n));
    fft(re, im);
    for (let k = 0; k <= n / 2; k++) p[k] += re[k] * re[k] + im[k] * im[k];
  }
  assert.ok(segs >= 20, 'enough audio recorded: ' + segs + ' segments');
  return p;
}

test('the Curve EQ: a click adds a node, a drag shows and commits once, Alt switches, a double-click resets; the noise through it has the drawn gain', { timeout: 240000 }, async () => {
  await command(rig.url, 'SetMix', { trackId: 'keys', mute: true });
  for (const dpr of [2, 1]) {
    const page = await openPage(dpr);
    try {
      await showTrack(page, 'noise');
      await addEffect(page, 'Curve EQ');
      await page.waitForSelector('#devices .ceq-canvas');
      const dev = await eqParams();
      const readout = page.locator('#devices .ceq-readout');
      assert.equal(await readout.textContent(), 'click the line to add a node');
      const outputOnly = await page.locator('#devices .dv-card.wide .dv-tile .cl').allTextContents();
      assert.deepEqual(outputOnly, ['Output']);

      // A click on the line at 1 kHz: one change holding the slot's four values.
      let r = await rev(page);
      await press(page, await at(page, 1000, 0));
      await waitRev(page, r);
      let sets = sentOf(page, 'SetDevice');
      assert.equal(sets.length, 1);
      const first = sets[0].cmd;
      assert.equal(first.deviceId, dev.id);
      assert.deepEqual(Object.keys(first.params).sort(), ['n1f', 'n1g', 'n1on', 'n1s']);
      assert.ok(Math.abs(first.params.n1f - 1000) <= 15, 'at 1 kHz: ' + first.params.n1f);
      assert.deepEqual([first.params.n1g, first.params.n1s, first.params.n1on], [0, 1, 1]);

      // Dragged up to +6 dB: the readout follows, one change on release.
      await page.waitForFunction(() => document.querySelectorAll('#devices .ceq-canvas').length === 1);
      r = await rev(page);
      const n1 = (await eqParams()).params.n1f;
      let shown = '';
      await press(page, await at(page, n1, 0), [await at(page, n1, 6)], {
        hold: async () => {
          shown = await readout.textContent();
        },
      });
      await waitRev(page, r);
      assert.match(shown, /^\d+ Hz\n\+6\.0 dB\nround$|^1\.\d\d kHz\n\+6\.0 dB\nround$/);
      sets = sentOf(page, 'SetDevice');
      assert.equal(sets.length, 2, 'one more change for the whole drag');
      assert.equal(sets[1].cmd.params.n1g, 6);

      // Shift on empty canvas far from the line: a sharp node at the pressed height.
      r = await rev(page);
      await press(page, await at(page, 5000, -6), [], { mods: ['Shift'] });
      await waitRev(page, r);
      let p = (await eqParams()).params;
      assert.deepEqual([p.n2g, p.n2s, p.n2on], [-6, 0, 1]);
      // Alt on it: round.
      r = await rev(page);
      await press(page, await at(page, p.n2f, -6), [], { mods: ['Alt'] });
      await waitRev(page, r);
      assert.deepEqual(sentOf(page, 'SetDevice').at(-1).cmd.params, { n2s: 1 });

      // The 20 kHz anchor only moves in gain; a double-click puts it back at 0 dB.
      r = await rev(page);
      const top = await at(page, 20000, 0);
      top.x -= 5;
      await press(page, top, [{ x: top.x - 40, y: (await at(page, 20000, 3)).y }]);
      await waitRev(page, r);
      assert.deepEqual(sentOf(page, 'SetDevice').at(-1).cmd.params, { high: 3 });
      await page.screenshot({ path: path.join(shots, `devices-curveeq-dpr${dpr}.png`) });
      r = await rev(page);
      const anchor = await at(page, 20000, 3);
      await page.mouse.dblclick(anchor.x - 5, anchor.y);
      await waitRev(page, r);
      assert.deepEqual(sentOf(page, 'SetDevice').at(-1).cmd.params, { high: 0 });
      p = (await eqParams()).params;
      assert.equal(p.high, 0);

      if (dpr === 1) {
        // Noise through it, then with it switched off: the ratio of the two
        // spectra is the drawn curve.
        await page.evaluate(async () => {
          const { engine } = globalThis.__marbulon;
          await engine.init();
          const code = `registerProcessor('raw', class extends AudioWorkletProcessor {
            process(inputs) { const x = inputs[0][0]; if (x) this.port.postMessage({ t: currentTime, data: Array.from(x) }); return true; }
          });`;
          await engine.ctx.audioWorklet.addModule(URL.createObjectURL(new Blob([code], { type: 'text/javascript' })));
          const rec = new AudioWorkletNode(engine.ctx, 'raw', { numberOfInputs: 1, numberOfOutputs: 0 });
          engine.node.connect(rec);
          globalThis.__raw = [];
          globalThis.__rawPos = [];
          rec.port.onmessage = (e) => globalThis.__raw.push(e.data);
          const onPos = engine.onPosition;
          engine.onPosition = (ev) => {
            if (ev.playing) globalThis.__rawPos.push(ev);
            onPos(ev);
          };
        });
        const on = await recordRun(page, 0.4, 3.4);
        r = await rev(page);
        await page.locator('#devices .dv-card.wide .dv-pow').click();
        await waitRev(page, r);
        const off = await recordRun(page, 0.4, 3.4);
        const nodes = nodesOf(p);
        // The engine runs at the audio context's rate (the asset is resampled to it).
        const bin = (await page.evaluate(() => globalThis.__marbulon.engine.ctx.sampleRate)) / 4096;
        const report = [];
        for (const f of [150, 600, 1200, 3000, 9000]) {
          let a = 0;
          let b = 0;
          let want = 0;
          let n = 0;
          for (let k = Math.ceil((f * 0.96) / bin); k <= Math.floor((f * 1.04) / bin); k++, n++) {
            a += on[k];
            b += off[k];
            want += 10 ** (curveDb(nodes, k * bin) / 10);
          }
          const got = 10 * Math.log10(a / b);
          const drawn = 10 * Math.log10(want / n);
          report.push({ f, got: +got.toFixed(2), drawn: +drawn.toFixed(2) });
        }
        for (const x of report) assert.ok(Math.abs(x.got - x.drawn) <= 0.2, JSON.stringify(report));
        console.log('curve EQ measured: ' + JSON.stringify(report));
        // Back on for the next round of gestures.
        r = await rev(page);
        await page.locator('#devices .dv-card.wide .dv-pow').click();
        await waitRev(page, r);
      }

      // With every slot in use, a press on empty canvas adds nothing.
      const all = {};
      for (let k = 1; k <= 12; k++) Object.assign(all, { ['n' + k + 'on']: 1, ['n' + k + 'f']: 40 * 2 ** (k / 1.5) });
      r = await rev(page);
      await command(rig.url, 'SetDevice', { deviceId: dev.id, params: all });
      await waitRev(page, r);
      const count = page.sent.length;
      // The editor that shows them (a card made before the change can be
      // made again from the older state meanwhile).
      await page.waitForFunction(() => {
        const ed = document.querySelector('#devices .curveeq');
        return ed?.dataset.nodes === '12' && ed.querySelector('.ceq-readout').textContent === 'click the line to add a node';
      });
      // What the readout says is collected as it changes: the card can be
      // made again after the press (it was used), with its readout afresh.
      await page.evaluate(() => {
        const panel = document.querySelector('#devices');
        globalThis.__ceqSaid = [];
        new MutationObserver(() => {
          for (const r of panel.querySelectorAll('.ceq-readout')) globalThis.__ceqSaid.push(r.textContent);
        }).observe(panel, { childList: true, characterData: true, subtree: true });
      });
      await press(page, await at(page, 30, 20));
      await page.waitForFunction(() => globalThis.__ceqSaid.includes('all 12 nodes in use'), null, { timeout: 5000 });
      await page.waitForTimeout(300);
      assert.equal(page.sent.length, count, 'nothing sent');
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
    await command(rig.url, 'RemoveDevice', { deviceId: (await eqParams()).id });
  }
  await command(rig.url, 'SetMix', { trackId: 'keys', mute: false });
});

const toastSeen = (page, text) => page.waitForFunction((t) => [...document.querySelectorAll('.toast')].some((x) => x.textContent === t), text, { timeout: 20000 });

test('a plug-in rescanned in is added and heard; once gone, its card keeps only ✕ and says how to get it back', { timeout: 180000 }, async () => {
  execFileSync('wat2wasm', [path.resolve(here, '../../internal/dsp/testdata/gain.wat'), '-o', path.join(plugins, 'myfx.wasm')]);
  const page = await openPage(1);
  try {
    await page.click('.sidetabs .tab[data-side="browser"]');
    await page.click('#browser .br-chip[data-cat="plugin"]');
    await page.click('#browser .br-rescan');
    await toastSeen(page, '1 plugin loaded');
    await showTrack(page, 'keys');
    await page.waitForFunction(() => [...document.querySelectorAll('#devices .dv-add option')].some((o) => o.value === 'myfx/gain'));
    await addEffect(page, 'Gain');
    assert.equal(sentOf(page, 'AddDevice').at(-1).cmd.device.kind, 'myfx/gain');
    const dev = (await trackOf('keys')).chain.find((d) => d.kind === 'myfx/gain');
    await listen(page);
    await play(page);
    await page.waitForTimeout(1200);
    // Two whole beats of the organ each time.
    const through = await level(page, 1000);
    // The test plug-in halves the left channel: switched off, the level doubles.
    const r = await rev(page);
    await card(page, 'Gain').locator('.dv-pow').click();
    await waitRev(page, r);
    await page.waitForTimeout(1200);
    const bypassed = await level(page, 1000);
    const info = await page.evaluate(() => globalThis.__marbulon.engine.errors);
    const ratio = through / bypassed;
    assert.ok(bypassed > 0.01 && ratio > 0.4 && ratio < 0.6, 'heard through the plug-in: ' + JSON.stringify({ through, bypassed, info }));
    await stop(page);

    // Gone from the folder and rescanned: the card stays, with ✕ only.
    await fs.rm(path.join(plugins, 'myfx.wasm'));
    await page.click('#browser .br-rescan');
    await toastSeen(page, '0 plugins loaded');
    const gone = page.locator(`#devices .dv-card[data-dev="${dev.id}"]`);
    await page.waitForFunction((id) => document.querySelector(`#devices .dv-card.missing[data-dev="${id}"]`), dev.id);
    assert.deepEqual(await gone.locator('button').evaluateAll((b) => b.map((x) => x.title)), ['Remove']);
    assert.equal(await gone.locator('.dv-note').textContent(),
      'The “myfx” plugin isn\'t installed, so this device is bypassed. Put myfx.wasm in the plugins folder and press Rescan in the Browser\'s Plugins tab (settings are kept).');
    await page.screenshot({ path: path.join(shots, 'devices-missing-plugin-dpr1.png') });
    const q = await rev(page);
    await gone.locator('button[title="Remove"]').click();
    await waitRev(page, q);
    assert.equal(((await trackOf('keys')).chain || []).some((d) => d.id === dev.id), false);
    assert.deepEqual(page.errors, []);
  } finally {
    await stop(page).catch(() => {});
    await page.close();
    for (const d of (await trackOf('keys')).chain || []) await command(rig.url, 'RemoveDevice', { deviceId: d.id });
  }
});

test('a kind the catalogue does not know is bypassed; a Browser effect dropped on the panel lands where it was dropped, an instrument with Alt as a layer', async () => {
  await command(rig.url, 'AddDevice', { trackId: 'keys', device: { id: 'eq1', kind: 'eq', enabled: true }, index: -1 });
  await command(rig.url, 'AddDevice', { trackId: 'keys', device: { id: 'lf1', kind: 'lofi', enabled: true }, index: -1 });
  // A catalogue without the Lo-Fi.
  const page = await openPage(2, (p) => p.route('**/api/devices', async (r) => {
    const res = await r.fetch();
    r.fulfill({ response: res, json: (await res.json()).filter((k) => k.id !== 'lofi') });
  }));
  try {
    await showTrack(page, 'keys');
    const unknown = page.locator('#devices .dv-card.missing[data-dev="lf1"]');
    await unknown.waitFor();
    assert.equal(await unknown.locator('.dv-note').textContent(), 'Unknown device: bypassed.');
    assert.equal(await unknown.locator('.dv-name').textContent(), 'lofi');

    await page.click('.sidetabs .tab[data-side="browser"]');
    await page.click('#browser .br-chip[data-cat="all"]');
    await page.fill('#browser .br-search', 'chorus');
    const chorus = page.locator('#browser .br-row').filter({ has: page.locator('.br-name').getByText('Chorus', { exact: true }) }).first();
    // Dropped left of the EQ card's middle: first in the chain.
    const eq = await page.locator('#devices .dv-card[data-dev="eq1"]').boundingBox();
    let r = await rev(page);
    await chorus.dragTo(page.locator('#devices .dv-cards'), { targetPosition: { x: eq.x - (await page.locator('#devices .dv-cards').boundingBox()).x + 10, y: 60 } });
    await waitRev(page, r);
    assert.deepEqual(sentOf(page, 'AddDevice').at(-1).cmd, { trackId: 'keys', device: { id: '', kind: 'chorus', enabled: true }, index: 0 });
    assert.deepEqual((await trackOf('keys')).chain.map((d) => d.kind), ['chorus', 'eq', 'lofi']);
    // Right of the last card's middle: at the end.
    const last = await page.locator('#devices .dv-card[data-dev="lf1"]').boundingBox();
    const cards = await page.locator('#devices .dv-cards').boundingBox();
    r = await rev(page);
    const phaser = page.locator('#browser .br-row').filter({ has: page.locator('.br-name').getByText('Phaser', { exact: true }) }).first();
    await page.fill('#browser .br-search', 'phaser');
    await phaser.dragTo(page.locator('#devices .dv-cards'), { targetPosition: { x: last.x - cards.x + last.width - 10, y: 60 } });
    await waitRev(page, r);
    assert.equal(sentOf(page, 'AddDevice').at(-1).cmd.index, -1);
    assert.deepEqual((await trackOf('keys')).chain.map((d) => d.kind), ['chorus', 'eq', 'lofi', 'phaser']);

    // A sound dropped on the rack with Alt: a layer.
    await page.fill('#browser .br-search', 'vibraphone');
    const vib = page.locator('#browser .br-row').filter({ has: page.locator('.br-name').getByText('Vibraphone', { exact: true }) }).first();
    r = await rev(page);
    await page.keyboard.down('Alt');
    await vib.dragTo(page.locator('#devices .dv-card.rack'));
    await page.keyboard.up('Alt');
    await waitRev(page, r);
    const t = await trackOf('keys');
    assert.equal(t.layers?.length, 1);
    assert.equal(t.layers[0].program, 11);
    await page.screenshot({ path: path.join(shots, 'devices-drop-dpr2.png') });

    // A drop from elsewhere naming no item of the Browser does nothing.
    const count = page.sent.length;
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.setData('application/x-marbulon-item', JSON.stringify({ key: 'fx:nothing', type: 'effect', kind: 'eq', path: '/etc/passwd' }));
      const target = document.querySelector('#devices .dv-cards');
      for (const type of ['dragenter', 'dragover', 'drop']) target.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true, clientX: 900, clientY: 700 }));
    });
    await page.waitForTimeout(400);
    assert.equal(page.sent.length, count);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
    await command(rig.url, 'SetInstrument', { trackId: 'keys', instrument: { bank: 'gm', program: 16 }, layers: [] });
    for (const d of (await trackOf('keys')).chain || []) await command(rig.url, 'RemoveDevice', { deviceId: d.id });
  }
});

test('with the native engine, hosted plug-ins that cannot load say so', { skip: haveEngine ? false : 'marbulon-engine is not built', timeout: 120000 }, async () => {
  const thing = { format: 'vst3', path: '/x/Thing.vst3', id: 'thing', name: 'Thing', vendor: 'Acme' };
  await command(rig.url, 'AddTrack', { id: 'vst', name: 'Synth', role: 'keys', instrument: { bank: '', program: 0, name: 'Thing', plugin: thing } });
  await command(rig.url, 'AddDevice', { trackId: 'vst', device: { id: 'verb', kind: 'plugin', enabled: true, plugin: { ...thing, path: '/x/Verb.vst3', id: 'verb', name: 'Verb' } }, index: -1 });
  const jack = await startJack('devices');
  let eng;
  let page;
  try {
    eng = await startEngine(jack);
    page = await openClient(rig.browser.browser, rig.url + '?engine=' + eng.url, { viewport: { width: 1500, height: 900 } });
    await exposeView(page, 'devices');
    await page.evaluate(() => globalThis.__marbulon.engine.init());
    await showTrack(page, 'vst');
    const fx = page.locator('#devices .dv-card.plugin[data-dev="verb"]');
    await page.waitForFunction(() => document.querySelectorAll('#devices button.dv-open').length === 2
      && [...document.querySelectorAll('#devices button.dv-open')].every((b) => b.textContent === 'Couldn\'t load'), null, { timeout: 20000 });
    assert.equal(await fx.locator('.dv-err').textContent(), 'VST3 hosting is macOS-only so far');
    assert.ok(await fx.locator('button.dv-open').isDisabled());
    assert.equal(await fx.locator('.dv-name').textContent(), 'Verb');
    assert.equal(await fx.locator('.dv-sub').first().textContent(), 'Acme · VST3');
    const rack = page.locator('#devices .dv-card.rack');
    assert.equal(await rack.locator('.dv-err').textContent(), 'VST3 hosting is macOS-only so far');
    assert.equal(await rack.locator('.dv-name').nth(1).textContent(), '🎛 Thing');
    await page.screenshot({ path: path.join(shots, 'devices-native-dpr1.png') });
    // Its sound list stays hidden until asked for.
    assert.equal(await rack.locator('.dv-sound').isVisible(), false);
    await rack.locator('button', { hasText: 'Replace with a built-in sound…' }).click();
    assert.equal(await rack.locator('.dv-sound').isVisible(), true);
    assert.deepEqual(page.errors, []);
  } finally {
    await page?.close();
    await eng?.stop();
    await jack.stop();
    await command(rig.url, 'RemoveTrack', { trackId: 'vst' });
  }
});
