// MIDI takes in Chromium on a real folder-mode server: a MIDI input that
// the page finds through Web MIDI (installed before its scripts) fires real
// message bytes with time stamps, the computer keyboard plays, the count-in
// is measured at the engine's output, and the stored clip is read back.
// A take whose sending gets no answer (the server stopped at Stop) is kept
// and lands once Retry reaches the restarted server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openClient } from '../tools/browser.mjs';
import { command, startServer } from '../tools/server.mjs';
import { openRig } from '../tools/rig.mjs';
import { heardNow, untilHeard, toastText } from '../tools/heard.mjs';

const shots = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/web-shots');

let rig;
let srv;
let browser;
let folder;

// 120 BPM in 4/4: a bar is 3840 ticks and 2 s; 20 ms is 38.4 ticks.
const BAR = 3840;
const TICKS_20MS = 38.4;

before(async () => {
  await fs.mkdir(shots, { recursive: true });
  rig = await openRig({
    args: (d) => ['-dir', (folder = path.join(d, 'song'))],
    async seed(url) {
      await command(url, 'AddTrack', { id: 'keys', name: 'Keys', role: 'keys' });
      await command(url, 'AddTrack', { id: 'pads', name: 'Pads', role: 'keys' });
      await command(url, 'AddTrack', { id: 'bus', name: 'Bus 1', role: 'other', input: 'bus' });
      // Something already on the pads in bar 2, for the overdub to merge
      // with.
      await command(url, 'AddClip', {
        trackId: 'pads', clip: { id: 'old', start: BAR, len: BAR, origin: 'human', notes: [{ tick: 0, dur: 480, pitch: 48, vel: 90 }] },
      });
    },
  });
  ({ srv, browser } = rig);
});

after(async () => {
  await srv?.stop().catch(() => {});
  await rig?.close();
});

// A MIDIAccess with one input, in place before the page's scripts run;
// __fire(bytes, timeStamp) delivers a message as Web MIDI would.
function fakeMIDI() {
  const input = { id: 'in-1', name: 'Fake Keys', manufacturer: 'Test', type: 'input', state: 'connected', connection: 'open', onmidimessage: null };
  const access = { inputs: new Map([[input.id, input]]), outputs: new Map(), sysexEnabled: true, onstatechange: null };
  navigator.requestMIDIAccess = async () => access;
  globalThis.__fire = (bytes, timeStamp) => input.onmidimessage?.({ data: Uint8Array.from(bytes), timeStamp });
}

async function openPage() {
  const page = await openClient(browser.browser, srv.url, { setup: (p) => p.addInitScript(fakeMIDI) });
  await page.mouse.click(5, 300);
  await page.evaluate(() => globalThis.__marbulon.engine.init());
  await page.waitForFunction(() => globalThis.__marbulon.recorder.midiStatus === '1 MIDI input', null, { timeout: 5000 });
  return page;
}

const project = async (url = srv.url) => (await (await fetch(new URL('/api/project', url))).json()).project;
const clipsOf = (p, id) => p.tracks.find((t) => t.id === id).clips || [];

// What the engine plays from now on, kept in the page with the position
// reports that place it in song time.
async function tapOutput(page) {
  await page.evaluate(async () => {
    const { engine } = globalThis.__marbulon;
    const ctx = engine.ctx;
    const code = `registerProcessor('tap', class extends AudioWorkletProcessor {
      process(inputs) { const x = inputs[0][0]; if (x) this.port.postMessage({ t: currentTime, d: x.slice() }); return true; }
    });`;
    await ctx.audioWorklet.addModule(URL.createObjectURL(new Blob([code], { type: 'text/javascript' })));
    const tap = new AudioWorkletNode(ctx, 'tap', { numberOfInputs: 1, numberOfOutputs: 0 });
    const out = { blocks: [], pos: [], tap };
    tap.port.onmessage = (e) => out.blocks.push(e.data);
    engine.node.connect(tap);
    const onPos = engine.onPosition;
    engine.onPosition = (ev) => {
      if (ev.playing) out.pos.push({ sec: ev.sec, ctxTime: ev.ctxTime });
      onPos(ev);
    };
    globalThis.__out = out;
  });
}

// The tapped output as [song second, |sample|] pairs of one channel,
// through a position report from after the take's start (rendering runs
// straight on from the count-in, so one report places every block).
function heardSamples(page, after) {
  return page.evaluate((after) => {
    const { blocks, pos, tap } = globalThis.__out;
    globalThis.__marbulon.engine.node.disconnect(tap);
    const p = pos.find((x) => x.sec > after) || pos[pos.length - 1];
    const rate = globalThis.__marbulon.engine.ctx.sampleRate;
    const s = [];
    for (const b of blocks) for (let i = 0; i < b.d.length; i++) s.push([p.sec + (b.t + i / rate - p.ctxTime), b.d[i]]);
    return s;
  }, after);
}

// Onsets: the first loud sample after at least `gap` s of quiet.
function onsets(samples, from, to, gap = 0.2, level = 0.02) {
  const out = [];
  let quietSince = -Infinity;
  let loud = false;
  for (const [t, v] of samples) {
    if (t < from || t > to) continue;
    if (Math.abs(v) > level) {
      if (!loud && t - quietSince >= gap) out.push(t);
      loud = true;
      quietSince = t;
    } else if (loud && t - quietSince > 0.005) loud = false;
  }
  return out;
}

// Zero crossings per second over `len` s from t: a click's pitch.
function crossings(samples, t, len = 0.02) {
  let n = 0;
  let prev = 0;
  for (const [s, v] of samples) {
    if (s < t || s > t + len) continue;
    if (prev < 0 !== v < 0 && v !== 0) n++;
    prev = v;
  }
  return n / len;
}

// The perf-clock time at which a song second is heard, so that a message
// can carry the stamp of a known song time.
const stampOf = (page, sec) =>
  page.evaluate((sec) => {
    const e = globalThis.__marbulon.engine;
    const ts = e.ctx.getOutputTimestamp();
    return ts.performanceTime + (sec - e.last.sec + e.last.ctxTime - ts.contextTime) * 1000;
  }, sec);

const fire = (page, bytes, at) => page.evaluate(([b, t]) => globalThis.__fire(b, t), [bytes, at]);

test('a MIDI take: count-in clicks, notes from the MIDI input and the keyboard at their times, pedal and wheel, a clip from the bar line', async () => {
  const page = await openPage();
  // The playhead in the middle of bar 2: the take starts at its bar line.
  await page.evaluate((t) => globalThis.__marbulon.store.setPlayhead(t), BAR + 700);
  await page.locator('.th-row[data-track="keys"] [data-act="arm"]').click();
  await page.waitForFunction(() => globalThis.__marbulon.store.transport.armedTrackId === 'keys');
  await tapOutput(page);
  await page.keyboard.press('r');
  await page.waitForFunction(() => globalThis.__marbulon.store.transport.recording);
  const S0 = await page.evaluate((t) => globalThis.__marbulon.store.tickToSec(t), BAR);
  assert.equal(S0, 2);

  // Notes at known song times, fired once those times have passed (their
  // stamps, not their arrival, must place them); the first in the last
  // moment of the count-in.
  const planned = [[S0 - 0.05, 62, 100, 0.3], [S0 + 0.5, 64, 90, 0.25], [S0 + 1.0, 67, 80, 0.5]];
  await untilHeard(page, S0 + 1.6);
  for (const [t, pitch, vel, dur] of planned) {
    await fire(page, [0x91, pitch, vel], await stampOf(page, t));
    await fire(page, [0x81, pitch, 0], await stampOf(page, t + dur));
  }
  // The pedal down from 0.25 s to 1.25 s, the wheel up to 8191 at 0.75 s.
  await fire(page, [0xb0, 64, 127], await stampOf(page, S0 + 0.25));
  await fire(page, [0xb0, 64, 0], await stampOf(page, S0 + 1.25));
  await fire(page, [0xe0, 0x7f, 0x7f], await stampOf(page, S0 + 1.05));
  await fire(page, [0xe0, 0x00, 0x40], await stampOf(page, S0 + 1.4));
  // A held note, heard live while the take runs.
  const heldAt = await heardNow(page);
  await fire(page, [0x90, 69, 120], await stampOf(page, heldAt));
  await untilHeard(page, heldAt + 0.6);
  await fire(page, [0x80, 69, 0], await stampOf(page, heldAt + 0.6));
  // Keys a, d, k of the computer keyboard: C4, E4 and C5.
  const before = await heardNow(page);
  for (const k of ['a', 'd', 'k']) {
    await page.keyboard.down(k);
    await page.keyboard.up(k);
  }
  const afterKeys = await heardNow(page);
  await page.screenshot({ path: path.join(shots, 'recording-midi-take.png') });
  await untilHeard(page, afterKeys + 0.3);
  const lit = await page.evaluate(() => [...globalThis.__marbulon.store.liveNotes]);
  assert.deepEqual(lit, [], 'no key is still lit');
  await page.keyboard.press('r');
  await toastText(page, /^Recorded 7 notes \(replace\)$/);
  const out = await heardSamples(page, S0 + 0.5);

  // Four clicks in the bar before the take, half a second apart, the first
  // one pitched higher.
  const count = onsets(out, S0 - 2.1, S0 - 0.1);
  assert.equal(count.length, 4, 'count-in clicks at ' + count);
  count.forEach((t, i) => assert.ok(Math.abs(t - (S0 - 2 + 0.5 * i)) < 0.01, `click ${i} at ${t}`));
  const pitch = count.map((t) => crossings(out, t));
  assert.ok(pitch[0] > 1.2 * Math.max(...pitch.slice(1)) && Math.max(...pitch.slice(1)) < 1.1 * Math.min(...pitch.slice(1)), 'accent first: ' + pitch);
  // The held note sounded between the clicks: louder than the clicks'
  // silences before it.
  const between = (a, b) => {
    const v = out.filter(([t]) => t >= a && t < b && (t - S0) % 0.5 > 0.1).map(([, x]) => x * x);
    return Math.sqrt(v.reduce((m, x) => m + x, 0) / Math.max(1, v.length));
  };
  const held = between(heldAt + 0.15, heldAt + 0.5);
  const quiet = between(S0 - 1.9, S0 - 1.6);
  assert.ok(held > 0.01 && held > 5 * quiet, `live note heard: ${held} against ${quiet}`);

  const p = await project();
  const clips = clipsOf(p, 'keys');
  assert.equal(clips.length, 1);
  const c = clips[0];
  assert.equal(c.start, BAR, 'the clip starts at the bar line');
  assert.equal(await page.evaluate(() => globalThis.__marbulon.store.ui.selectedClipId), c.id);
  const notes = c.notes.slice().sort((a, b) => a.tick - b.tick);
  const ticks = (sec) => sec * 1920;
  // The count-in's last note moves onto the first beat whole.
  const want = [[0, 62, 0.3], [0.5, 64, 0.25], [1.0, 67, 0.5]];
  for (const [t, pitch, dur] of want) {
    const n = notes.find((x) => x.pitch === pitch);
    assert.ok(n, 'note ' + pitch);
    assert.ok(Math.abs(n.tick - ticks(t)) <= TICKS_20MS, `note ${pitch} at ${n.tick}, due at ${ticks(t)}`);
    assert.ok(Math.abs(n.dur - ticks(dur)) <= 2 * TICKS_20MS, `note ${pitch} lasts ${n.dur}, due ${ticks(dur)}`);
  }
  const keys = notes.filter((n) => [60, 64, 72].includes(n.pitch) && n.vel === 96);
  assert.deepEqual(keys.map((n) => n.pitch), [60, 64, 72]);
  for (const n of keys) {
    assert.ok(n.tick >= ticks(before - S0) - TICKS_20MS && n.tick <= ticks(afterKeys - S0) + TICKS_20MS, `key note at ${n.tick}`);
  }
  const live = notes.find((n) => n.pitch === 69);
  assert.ok(Math.abs(live.tick - ticks(heldAt - S0)) <= TICKS_20MS);
  const pedal = c.pedal || [];
  assert.equal(pedal.length, 1, JSON.stringify(pedal));
  assert.ok(Math.abs(pedal[0].tick - ticks(0.25)) <= TICKS_20MS && Math.abs(pedal[0].dur - ticks(1.0)) <= 2 * TICKS_20MS, JSON.stringify(pedal));
  // The wheel bent the note that was sounding (67, 1.0 to 1.5 s) by the
  // track's two semitones.
  const bent = notes.find((n) => n.pitch === 67);
  const bend = (bent.bend || []).map((b) => [b.t, b.d]);
  const up = bend.filter(([, d]) => Math.abs(d - 2) < 0.01).map(([t]) => t);
  assert.ok(up.length && Math.abs(up[0] - ticks(0.05)) <= TICKS_20MS && Math.abs(up[up.length - 1] - ticks(0.4)) <= TICKS_20MS, 'bend ' + JSON.stringify(bend));
  assert.ok(!notes.find((n) => n.pitch === 64).bend?.length, 'the wheel bends only the sounding note');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('OVR merges a take into the clip it lands on; without it the take replaces the bars', async () => {
  const page = await openPage();
  await page.locator('.th-row[data-track="pads"] [data-act="arm"]').click();
  await page.locator('.tb[data-act="countIn"]').click();
  await page.locator('.tb[data-act="overdub"]').click();
  const take = async (key, mode) => {
    await page.evaluate((t) => globalThis.__marbulon.store.setPlayhead(t), BAR);
    await page.locator('.tb[data-act="record"]').click();
    await page.waitForFunction(() => globalThis.__marbulon.store.transport.recording);
    await untilHeard(page, 2.3);
    await page.keyboard.down(key);
    await page.keyboard.up(key);
    await untilHeard(page, (await heardNow(page)) + 0.2);
    await page.locator('.tb[data-act="record"]').click();
    await toastText(page, new RegExp('^Recorded 1 note \\(' + mode + '\\)$'));
  };
  await take('d', 'overdub');
  let pads = clipsOf(await project(), 'pads');
  const all = pads.flatMap((c) => (c.notes || []).map((n) => [c.start + n.tick, n.pitch])).sort((a, b) => a[0] - b[0]);
  assert.deepEqual(all.map(([, p]) => p), [48, 64], 'the old note and the new one: ' + JSON.stringify(pads));
  assert.equal(all[0][0], BAR);
  await page.locator('.tb[data-act="overdub"]').click();
  await take('g', 'replace');
  pads = clipsOf(await project(), 'pads');
  const left = pads.flatMap((c) => (c.notes || []).map((n) => n.pitch));
  assert.deepEqual(left, [67], 'the bars hold the new take only');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('arming a bus changes nothing; recording with nothing armed says what to do; typing r into a field records nothing', async () => {
  const page = await openPage();
  await page.evaluate(() => globalThis.__marbulon.arm('bus'));
  await toastText(page, /^A bus doesn't record: it mixes what tracks route into it\.$/);
  assert.equal(await page.evaluate(() => globalThis.__marbulon.store.transport.armedTrackId), '');
  await page.keyboard.press('r');
  await page.waitForFunction(() => document.querySelector('#status').textContent === 'Arm a track first: click ● on its header.');
  await page.locator('.tb[data-act="record"]').click();
  await toastText(page, /^Arm a track first: click ● on its header\.$/);
  // With a MIDI track armed, "a" plays instead of opening the Automation
  // view; a rename field keeps its letters.
  await page.locator('.th-row[data-track="keys"] [data-act="arm"]').click();
  await page.keyboard.down('a');
  await page.waitForFunction(() => globalThis.__marbulon.store.liveNotes.has(60));
  await page.keyboard.up('a');
  assert.equal(await page.evaluate(() => globalThis.__marbulon.store.ui.autoMode), false);
  await page.locator('.th-row[data-track="keys"] .th-name').dblclick();
  const field = page.locator('.th-rename');
  await field.fill('');
  await field.pressSequentially('rak');
  assert.equal(await field.inputValue(), 'rak');
  assert.equal(await page.evaluate(() => globalThis.__marbulon.store.transport.recording), false);
  await field.press('Escape');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a take whose sending finds no server is kept: Cancel drops it, Retry lands it on the restarted server', async () => {
  const page = await openPage();
  await page.locator('.th-row[data-track="keys"] [data-act="arm"]').click();
  await page.locator('.tb[data-act="countIn"]').click();
  const startTake = async (key) => {
    await page.evaluate((t) => globalThis.__marbulon.store.setPlayhead(t), 3 * BAR);
    await page.keyboard.press('r');
    await page.waitForFunction(() => globalThis.__marbulon.store.transport.recording);
    await untilHeard(page, 6.2);
    await page.keyboard.down(key);
    await page.keyboard.up(key);
    await untilHeard(page, (await heardNow(page)) + 0.2);
  };
  const restart = async () => {
    srv = await startServer({ addr: srv.addr, args: ['-dir', folder] });
    rig.srv = srv;
  };
  const dialog = page.locator('dialog.askdlg');

  await startTake('s');
  await srv.stop();
  await page.keyboard.press('r');
  await dialog.waitFor();
  assert.match(await dialog.locator('.askq').textContent(), /^Recording failed: /);
  await page.screenshot({ path: path.join(shots, 'recording-retry.png') });
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await restart();
  assert.equal(clipsOf(await project(), 'keys').filter((c) => c.start === 3 * BAR).length, 0, 'the cancelled take is gone');

  // The page finds its way back to the server before the next take.
  await page.waitForFunction(() => document.querySelector('#status').textContent !== 'reconnecting…', null, { timeout: 15000 });
  await startTake('f');
  await srv.stop();
  await page.keyboard.press('r');
  await dialog.waitFor();
  await restart();
  await dialog.getByRole('button', { name: 'Retry' }).click();
  await toastText(page, /^Recorded 1 note \(replace\)$/);
  const c = clipsOf(await project(), 'keys').find((x) => x.start === 3 * BAR);
  assert.deepEqual((c?.notes || []).map((n) => n.pitch), [65]);
  await page.close();
});

test('keyboard buttons: MMC Play and Stop drive the transport; Record learnt on controller 20 runs a take; the pedal is never learnt', async () => {
  const page = await openPage();
  await page.locator('.th-row[data-track="keys"] [data-act="arm"]').click();
  await page.locator('.tb[data-act="countIn"]').click();
  const now = () => page.evaluate(() => performance.now());
  await fire(page, [0xf0, 0x7f, 0x7f, 0x06, 0x02, 0xf7], await now());
  await page.waitForFunction(() => globalThis.__marbulon.store.transport.playing);
  await fire(page, [0xf0, 0x7f, 0x7f, 0x06, 0x01, 0xf7], await now());
  await page.waitForFunction(() => !globalThis.__marbulon.store.transport.playing);

  await page.locator('.tb[data-act="settings"]').click();
  const row = page.locator('dialog.settings tr[data-action="record"]');
  await row.locator('.mblearn').click();
  await fire(page, [0xb0, 64, 127], await now());
  await fire(page, [0xb0, 64, 0], await now());
  assert.equal(await row.locator('.mbkeys').textContent(), 'press a button on the keyboard…');
  await fire(page, [0xb0, 20, 127], await now());
  await fire(page, [0xb0, 20, 0], await now());
  await page.waitForFunction(() => document.querySelector('dialog.settings tr[data-action="record"] .mbkeys').textContent.startsWith('controller 20 (ch 1)'));
  await page.screenshot({ path: path.join(shots, 'recording-buttons.png') });
  await page.locator('dialog.settings .sclose').click();
  assert.equal(await page.evaluate(() => globalThis.__marbulon.store.transport.recording), false, 'learning ran nothing');

  await page.evaluate((t) => globalThis.__marbulon.store.setPlayhead(t), 4 * BAR);
  await fire(page, [0xb0, 20, 127], await now());
  await fire(page, [0xb0, 20, 0], await now());
  await page.waitForFunction(() => globalThis.__marbulon.store.transport.recording);
  await untilHeard(page, 8.3);
  await page.keyboard.down('j');
  await page.keyboard.up('j');
  await untilHeard(page, (await heardNow(page)) + 0.2);
  await fire(page, [0xb0, 20, 127], await now());
  await toastText(page, /^Recorded 1 note \(replace\)$/);
  const c = clipsOf(await project(), 'keys').find((x) => x.start === 4 * BAR);
  assert.deepEqual((c?.notes || []).map((n) => n.pitch), [71], 'the button\'s own messages are no notes');
  assert.deepEqual(page.errors, []);
  await page.close();
});
