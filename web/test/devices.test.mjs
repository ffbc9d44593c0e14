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
import { openClient } from '../tools/browser.mjs';
import { command } from '../tools/server.mjs';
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
function openPage(dpr = 1, setup) {
  return openClient(rig.browser.browser, rig.url, {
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
}

const rev = (page) => page.evaluate(() => globalThis.__marbulon.store.rev);
const waitRev = (page, above) => page.waitForFunction((r) => globalThis.__marbulon.store.rev > r, above, { timeout: 8000 });
const sentOf = (page, type) => page.sent.filter((c) => c.type === type);

// Shows the track's chain in the panel, as its head's click does.
async function showTrack(page, id) {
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
