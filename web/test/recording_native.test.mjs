// Audio takes through marbulon-engine on a JACK dummy server of this test's
// own, its output wired back to its input: the metronome the engine plays
// comes back as the take, so the stored clip shows where the page put each
// click. The page takes the engine's measured round trip off each take; a
// loop inside JACK skips the device's output latency, which that round
// trip counts, so the clicks land that much before their beats, and a
// recording offset of +20 ms moves them 20 ms later.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { openClient } from '../tools/browser.mjs';
import { command } from '../tools/server.mjs';
import { openRig } from '../tools/rig.mjs';
import { untilHeard } from '../tools/heard.mjs';
import { startJack, startEngine, haveEngine } from '../tools/native.mjs';

const skip = haveEngine ? false : 'marbulon-engine is not built';

let rig;
let jack;
let eng;

before(async () => {
  if (skip) return;
  rig = await openRig({
    args: (d) => ['-dir', path.join(d, 'song')],
    async seed(url) {
      await command(url, 'AddTrack', { id: 'mic', name: 'Mic', role: 'vocal', input: 'audio' });
    },
  });
  jack = await startJack('rec', { log: path.join(rig.dir, 'jackd.log'), realtime: true });
  eng = await startEngine(jack);
});

after(async () => {
  await eng?.stop();
  await jack?.stop();
  await rig?.close();
});

// Cycles jackd missed so far (a loaded machine, a sanitized engine): one
// between a take's clicks loses or adds a block between its output and
// its input, which no latency figure can account for.
const xruns = () => (fs.readFileSync(jack.log, 'utf8').match(/xrun/gi) || []).length;
let missed = 0;

const jackTool = (tool, args) => execFileSync(tool, args, { encoding: 'utf8', env: { ...process.env, JACK_DEFAULT_SERVER: jack.name } });

// The engine's outputs into every input port of the engine's clients
// except its own outputs' client: the loop the takes record.
function wireLoop() {
  const lines = jackTool('jack_lsp', ['-p']).split('\n');
  const ports = [];
  for (let i = 0; i < lines.length; i++) {
    if (!lines[i] || lines[i].startsWith('\t')) continue;
    const props = lines[i + 1] || '';
    ports.push({ name: lines[i], input: /\binput\b/.test(props) });
  }
  const outs = ports.filter((p) => p.name.startsWith('marbulon-engine:') && !p.input).map((p) => p.name);
  const ins = ports.filter((p) => p.input && !p.name.startsWith('system:')).map((p) => p.name);
  assert.ok(outs.length >= 2 && ins.length >= 1, 'ports: ' + JSON.stringify(ports));
  ins.forEach((inp, i) => jackTool('jack_connect', [outs[Math.min(i, outs.length - 1)], inp]));
  return { outs, ins };
}

// The left channel and rate of a WAV (PCM 16 or float 32).
function readWAV(buf) {
  let at = 12;
  let fmt = null;
  while (at + 8 <= buf.length) {
    const id = buf.toString('latin1', at, at + 4);
    const size = buf.readUInt32LE(at + 4);
    if (id === 'fmt ') fmt = { code: buf.readUInt16LE(at + 8), ch: buf.readUInt16LE(at + 10), rate: buf.readUInt32LE(at + 12), bits: buf.readUInt16LE(at + 22) };
    if (id === 'data') {
      const step = fmt.ch * (fmt.bits / 8);
      const n = Math.floor(size / step);
      const left = new Float32Array(n);
      for (let i = 0; i < n; i++) left[i] = fmt.bits === 32 ? buf.readFloatLE(at + 8 + i * step) : buf.readInt16LE(at + 8 + i * step) / 32768;
      return { left, rate: fmt.rate };
    }
    at += 8 + size + (size & 1);
  }
  throw new Error('no data chunk');
}

// Seconds of the onsets: the first sample above a tenth of the peak after
// 0.2 s of quiet.
function onsets(x, rate) {
  const level = x.reduce((m, v) => Math.max(m, Math.abs(v)), 0) / 10;
  const out = [];
  let last = -Infinity;
  for (let i = 0; i < x.length; i++) {
    if (Math.abs(x[i]) < level) continue;
    if ((i - last) / rate > 0.2) out.push(i / rate);
    last = i;
  }
  return out;
}


// A take of the metronome from tick `at` for `sec` seconds; the onsets of
// its stored audio in song seconds from the take's start, or null when the
// engine's input ran dry meanwhile.
async function clickTake(page, at, sec) {
  await page.evaluate((t) => globalThis.__marbulon.store.setPlayhead(t), at);
  const start = await page.evaluate((t) => globalThis.__marbulon.store.tickToSec(t), at);
  const clips = () => page.evaluate(() => globalThis.__marbulon.store.tracks.find((t) => t.id === 'mic').clips.length);
  const underruns = () => page.evaluate(() => globalThis.__marbulon.engine.nativeLatency.underruns || 0);
  const had = await clips();
  const before = [xruns(), await underruns()];
  await page.keyboard.press('r');
  await page.waitForFunction(() => globalThis.__marbulon.store.transport.recording);
  await untilHeard(page, start + sec, 30000);
  await page.keyboard.press('r');
  await page.waitForFunction((n) => globalThis.__marbulon.store.tracks.find((t) => t.id === 'mic').clips.length > n, had, { timeout: 20000 });
  // The engine reports its input's underruns once a second.
  await page.waitForFunction((t) => globalThis.__marbulon.engine.last.sec >= 0 && performance.now() > t, await page.evaluate(() => performance.now() + 1100));
  const clean = (await underruns()) === before[1];
  missed += xruns() - before[0];
  const clip = await page.evaluate((t) => globalThis.__marbulon.store.tracks.find((x) => x.id === 'mic').clips.find((c) => c.start === t)?.raw, at);
  assert.ok(clip?.audioRef, 'a clip at the take\'s bar');
  if (!clean) return null;
  const res = await fetch(new URL('/api/assets/' + encodeURIComponent(clip.audioRef), rig.url));
  const { left, rate } = readWAV(Buffer.from(await res.arrayBuffer()));
  return onsets(left, rate).map((t) => t + (clip.audioOffset || 0));
}

// Takes at successive bars (at most five) until one whose clicks agree
// among themselves within a millisecond: a cycle missed between two of
// them shows as a jump of a block.
async function cleanTake(page, bar) {
  for (let i = 0; i < 5; i++) {
    const got = await clickTake(page, (bar + 2 * i) * 3840, 2.4);
    const beats = (got || []).filter((t) => t > 0.25).map((t) => t - Math.round(t * 2) / 2);
    if (beats.length >= 3 && Math.max(...beats) - Math.min(...beats) <= 0.001) return got;
  }
  return null;
}

test('metronome clicks recorded through the engine land on their beats; +20 ms of offset puts them 20 ms later', { skip, timeout: 400000 }, async (t) => {
  const page = await openClient(rig.browser.browser, rig.url + '?engine=' + eng.url);
  await page.waitForFunction(() => globalThis.__marbulon.engine.native === true);
  await page.locator('.tb[data-act="countIn"]').click();
  await page.locator('.th-row[data-track="mic"] [data-act="arm"]').click();
  await page.waitForFunction(() => !!globalThis.__marbulon.engine.inputInfo, null, { timeout: 15000 });
  wireLoop();
  // The engine's round trip is measured once it has run with the input.
  await page.waitForFunction(() => (globalThis.__marbulon.engine.nativeLatency?.input || 0) > 0, null, { timeout: 15000 });
  const { output } = await page.evaluate(() => globalThis.__marbulon.engine.nativeLatency);

  const near = (got, shift) => {
    // Beats every half second; the first, at the take's very start, has no
    // quiet before it.
    const beats = got.filter((t) => t > 0.25);
    assert.ok(beats.length >= 3, 'clicks at ' + got);
    return beats.map((t) => {
      const due = Math.round((t - shift) * 2) / 2 + shift;
      return t - due;
    });
  };
  const first = await cleanTake(page, 0);
  if (!first) {
    t.skip(`jackd missed ${missed} cycles over five takes and none kept its clicks in step: too loaded to time the loop`);
    await page.close();
    return;
  }
  const plain = near(first, -output);
  for (const e of plain) assert.ok(Math.abs(e) <= 0.003, `a click ${(e * 1000).toFixed(2)} ms off its beat less the output latency (${output})`);

  await page.locator('.tb[data-act="settings"]').click();
  await page.locator('dialog.settings .soffset').fill('20');
  await page.locator('dialog.settings .soffset').dispatchEvent('change');
  await page.locator('dialog.settings .sclose').click();
  assert.equal(await page.evaluate(() => globalThis.__marbulon.settings.settings.latencyOffsetMs), 20);
  const second = await cleanTake(page, 10);
  if (!second) {
    t.skip(`jackd missed ${missed} cycles and no take with the offset kept its clicks in step: too loaded to time the loop`);
    await page.close();
    return;
  }
  const later = near(second, 0.02 - output);
  for (const e of later) assert.ok(Math.abs(e) <= 0.003, `with +20 ms a click lands ${(e * 1000).toFixed(2)} ms off its place 20 ms later`);
  assert.deepEqual(page.errors, []);
  await page.close();
});
