// Audio takes in Chromium through its fake microphone, which plays a WAV
// made by sox: the take becomes a clip whose stored asset sox reads back
// (the tone and the take's length), a silent input warns and keeps the
// take, a take too short or an input refused says so and keeps nothing,
// and an input that goes away mid-take leaves what was recorded.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openClient, launchBrowser } from '../tools/browser.mjs';
import { command } from '../tools/server.mjs';
import { openRig } from '../tools/rig.mjs';
import { heardNow, untilHeard, toastText } from '../tools/heard.mjs';

const shots = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/web-shots');
const mic = (file) => ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', '--use-file-for-fake-audio-capture=' + file];

let rig;
let srv;
let dir;
const browsers = {};

before(async () => {
  await fs.mkdir(shots, { recursive: true });
  rig = await openRig({
    args: (d) => ['-dir', path.join(d, 'song')],
    browser: false,
    async seed(url, d) {
      await command(url, 'AddTrack', { id: 'mic', name: 'Mic', role: 'vocal', input: 'audio' });
      await command(url, 'AddTrack', { id: 'keys', name: 'Keys', role: 'keys' });
      // A 440 Hz tone at half scale, and silence, both stereo.
      execFileSync('sox', ['-n', '-r', '48000', '-c', '2', '-b', '16', path.join(d, 'tone.wav'), 'synth', '30', 'sine', '440', 'gain', '-6']);
      execFileSync('sox', ['-n', '-r', '48000', '-c', '2', '-b', '16', path.join(d, 'silent.wav'), 'trim', '0', '30']);
    },
  });
  ({ srv, dir } = rig);
  browsers.tone = await launchBrowser({ args: mic(path.join(dir, 'tone.wav')) });
  browsers.silent = await launchBrowser({ args: mic(path.join(dir, 'silent.wav')) });
  browsers.none = await launchBrowser();
});

after(async () => {
  for (const b of Object.values(browsers)) await b.close().catch(() => {});
  await rig?.close();
});

async function openPage(which) {
  const page = await openClient(browsers[which].browser, srv.url);
  await page.mouse.click(5, 300);
  await page.evaluate(() => globalThis.__marbulon.engine.init());
  return page;
}

const project = async () => (await (await fetch(new URL('/api/project', srv.url))).json()).project;
const clipsOf = (p, id) => p.tracks.find((t) => t.id === id).clips || [];
const toasts = (page) => page.evaluate(() => [...document.querySelectorAll('.toast')].map((t) => t.textContent));

async function armMic(page) {
  await page.locator('.th-row[data-track="mic"] [data-act="arm"]').click();
  await page.waitForFunction(() => !!globalThis.__marbulon.engine.inputInfo);
}

// Records from `at` (ticks; count-in off) until `sec` seconds of song have
// passed; returns the heard times just before and after the stop.
async function take(page, at, sec, during) {
  await page.evaluate((t) => globalThis.__marbulon.store.setPlayhead(t), at);
  const start = await page.evaluate((t) => globalThis.__marbulon.store.tickToSec(t), at);
  await page.keyboard.press('r');
  await page.waitForFunction(() => globalThis.__marbulon.store.transport.recording);
  if (during) await during(start);
  await untilHeard(page, start + sec);
  const before = await heardNow(page);
  await page.keyboard.press('r');
  const afterStop = await heardNow(page);
  return { start, before, after: afterStop };
}

// sox's reading of a stored asset (its left channel, optionally a part of
// it): length, rough frequency, RMS, and the file's channels.
async function soxStat(assetId, trim) {
  const res = await fetch(new URL('/api/assets/' + encodeURIComponent(assetId), srv.url));
  assert.equal(res.status, 200);
  const file = path.join(dir, assetId + '.wav');
  await fs.writeFile(file, Buffer.from(await res.arrayBuffer()));
  const out = execFileSync('bash', ['-c', 'sox "$@" 2>&1', 'sox', file, '-n', 'remix', '1', ...(trim ? ['trim', ...trim] : []), 'stat'], { encoding: 'utf8' });
  const num = (name) => Number(new RegExp(name + ':\\s+(-?[0-9.]+)').exec(out)?.[1]);
  const channels = Number(execFileSync('sox', ['--i', '-c', file], { encoding: 'utf8' }));
  return { length: num('Length \\(seconds\\)'), freq: num('Rough\\s+frequency'), rms: num('RMS\\s+amplitude'), channels };
}

test('the fake microphone\'s tone becomes an audio clip of the take\'s length', async () => {
  const page = await openPage('tone');
  await page.locator('.tb[data-act="countIn"]').click();
  await armMic(page);
  const t = await take(page, 3840, 1.6, async (start) => {
    await untilHeard(page, start + 0.8);
    await page.screenshot({ path: path.join(shots, 'recording-audio-take.png') });
  });
  await toastText(page, /^Recorded \d+\.\d s of audio \(peak -?\d+\.\d dBFS\)$/);
  const msg = (await toasts(page)).find((x) => x.startsWith('Recorded'));
  const peak = Number(/peak (-?[0-9.]+) dBFS/.exec(msg)[1]);
  assert.ok(Math.abs(peak + 6) < 1.5, msg);
  const clip = clipsOf(await project(), 'mic').find((c) => c.start === 3840);
  assert.ok(clip?.audioRef, 'a clip at the take\'s bar');
  const s = await soxStat(clip.audioRef);
  assert.ok(s.length >= t.before - t.start - 0.005 && s.length <= t.after - t.start + 0.005, `length ${s.length} within ${t.before - t.start}..${t.after - t.start}`);
  assert.ok(Math.abs(s.freq - 440) < 15, 'tone at ' + s.freq);
  assert.equal(s.channels, 2);
  assert.ok(s.rms > 0.25, 'the tone fills the take: rms ' + s.rms);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a silent input warns and keeps the take', async () => {
  const page = await openPage('silent');
  await page.locator('.tb[data-act="countIn"]').click();
  await armMic(page);
  await take(page, 7680, 0.8);
  await toastText(page, /^Recorded \d+\.\d s of audio \(peak -\d+\.\d dBFS\)$/);
  const all = await toasts(page);
  assert.ok(all.includes('The take is silent: check the input device in ⚙ settings and your browser\'s microphone permission.'), all.join(' | '));
  assert.ok(clipsOf(await project(), 'mic').some((c) => c.start === 7680 && c.audioRef));
  await page.close();
});

test('a take stopped in its count-in is too short to keep; a microphone that cannot open says so', async () => {
  const page = await openPage('tone');
  await armMic(page);
  const before = clipsOf(await project(), 'mic').length;
  await page.evaluate(() => globalThis.__marbulon.store.setPlayhead(11520));
  await page.keyboard.press('r');
  await page.waitForFunction(() => globalThis.__marbulon.engine.last.playing);
  const at = await heardNow(page);
  await page.keyboard.press('r');
  assert.ok(at < 6 - 0.5, 'stopped in the count-in, at ' + at);
  await toastText(page, /^The take was too short to keep\.$/);
  assert.equal(clipsOf(await project(), 'mic').length, before);
  // An input that delivers nothing at all (its source cut off).
  await page.evaluate(() => globalThis.__marbulon.engine.source.disconnect());
  await page.locator('.tb[data-act="countIn"]').click();
  await take(page, 11520, 0.5);
  await toastText(page, /^No audio arrived from the input during the take\.$/);
  assert.equal(clipsOf(await project(), 'mic').length, before);
  await page.close();

  const none = await openPage('none');
  await none.locator('.th-row[data-track="mic"] [data-act="arm"]').click();
  await toastText(none, /^Can't open the microphone: .+\. Allow microphone access for this page and check ⚙ settings\.$/);
  await none.keyboard.press('r');
  await none.waitForFunction(() => /^Can't open the microphone: /.test(document.querySelector('#status').textContent));
  assert.equal(await none.evaluate(() => globalThis.__marbulon.store.transport.recording), false);
  assert.equal(clipsOf(await project(), 'mic').length, before);
  await none.close();
});

test('an input unplugged during a take leaves what it recorded; the next take opens it again', async () => {
  const page = await openPage('tone');
  await page.locator('.tb[data-act="countIn"]').click();
  await armMic(page);
  await take(page, 15360, 1.6, async (start) => {
    await untilHeard(page, start + 0.8);
    await page.evaluate(() => globalThis.__marbulon.engine.stream.getTracks().forEach((t) => t.stop()));
  });
  await toastText(page, /^Recorded \d+\.\d s of audio/);
  const clip = clipsOf(await project(), 'mic').find((c) => c.start === 15360);
  assert.ok(clip?.audioRef);
  assert.ok((await soxStat(clip.audioRef, ['0', '0.6'])).rms > 0.25, 'the tone before the device went');
  // A take again: the input opens anew and records the tone.
  await take(page, 19200, 1);
  await page.waitForFunction(() => globalThis.__marbulon.store.tracks.find((t) => t.id === 'mic').clips.some((c) => c.start === 19200), null, { timeout: 15000 });
  const again = clipsOf(await project(), 'mic').find((c) => c.start === 19200);
  assert.ok((await soxStat(again.audioRef)).rms > 0.25, 'recorded after reopening');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the mic track\'s own view shows the take as it records: its live peaks around the grid\'s middle', async () => {
  const page = await openPage('tone');
  await page.locator('.tb[data-act="countIn"]').click();
  await armMic(page);
  await page.locator('.th-row[data-track="mic"] .th-name').click();
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => globalThis.__marbulon.trackView?.isOpen && globalThis.__marbulon.store.ui.trackView === 'mic');
  let seen;
  await take(page, 23040, 1.6, async (start) => {
    await untilHeard(page, start + 1.2);
    // Columns of the take's later half, at heights inside and outside the
    // bars a -6 dB tone draws (0.71 of the grid's half less its margin).
    seen = await page.evaluate(() => {
      const tv = globalThis.__marbulon.trackView;
      const s = globalThis.__marbulon.store;
      const g = tv.geo();
      const mid = (g.gridTop + g.gridBottom) / 2;
      const full = (g.gridBottom - g.gridTop) / 2 - 8;
      const xa = tv.vp.x(s.recPreview.start);
      const xb = tv.vp.x(s.playheadTick);
      const dpr = tv.canvas.width / tv.canvas.getBoundingClientRect().width;
      const ctx = tv.canvas.getContext('2d');
      const at = (x, y) => [...ctx.getImageData(Math.round(x * dpr), Math.round(y * dpr), 1, 1).data.slice(0, 3)].join(',');
      const cols = [0.5, 0.6, 0.7, 0.8].map((f) => xa + f * (xb - xa));
      return { inside: cols.map((x) => at(x, mid - 0.4 * full)), outside: cols.map((x) => at(x, mid - 0.9 * full)), below: cols.map((x) => at(x, mid + 0.4 * full)) };
    });
    await page.screenshot({ path: path.join(shots, 'recording-trackview-take.png') });
  });
  const pink = '255,155,155';
  assert.deepEqual(seen.inside, seen.inside.map(() => pink), 'bars reach above the middle');
  assert.deepEqual(seen.below, seen.below.map(() => pink), 'and below it');
  assert.ok(seen.outside.every((c) => c !== pink), 'no higher than the tone: ' + seen.outside.join(' | '));
  await toastText(page, /^Recorded \d+\.\d s of audio/);
  assert.deepEqual(page.errors, []);
  await page.close();
});
