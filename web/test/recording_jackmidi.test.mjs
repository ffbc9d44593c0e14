// MIDI takes through marbulon-engine on a JACK dummy server of this test's
// own: jack_midiseq plays a two-note loop on a JACK MIDI port, the engine
// finds the port by itself and hands every message to the page, which
// records them on the armed track.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { openClient } from '../tools/browser.mjs';
import { command } from '../tools/server.mjs';
import { openRig } from '../tools/rig.mjs';
import { untilHeard } from '../tools/heard.mjs';
import { startJack, startEngine, haveEngine } from '../tools/native.mjs';

const skip = haveEngine ? false : 'marbulon-engine is not built';

// The loop: 60 at its start and 64 half way, each held 6,000 frames, every
// 24,000 frames (half a second at the dummy's 48 kHz).
const LOOP = 24000;
const RATE = 48000;

let rig;
let jack;
let eng;
let seq;

before(async () => {
  if (skip) return;
  rig = await openRig({
    args: (d) => ['-dir', path.join(d, 'song')],
    async seed(url) {
      await command(url, 'AddTrack', { id: 'keys', name: 'Keys', role: 'keys' });
    },
  });
  jack = await startJack('jmidi', { log: path.join(rig.dir, 'jackd.log'), realtime: true });
  eng = await startEngine(jack);
  seq = spawn('jack_midiseq', ['mbe-seq', String(LOOP), '0', '60', '6000', String(LOOP / 2), '64', '6000'], {
    stdio: 'ignore',
    env: { ...process.env, JACK_DEFAULT_SERVER: jack.name },
  });
});

after(async () => {
  if (seq && seq.exitCode === null) {
    const gone = new Promise((r) => seq.once('exit', r));
    seq.kill('SIGTERM');
    await gone;
  }
  await eng?.stop();
  await jack?.stop();
  await rig?.close();
});

test('a JACK MIDI port the engine finds is recorded as the loop it plays', { skip, timeout: 200000 }, async () => {
  const page = await openClient(rig.browser.browser, rig.url + '?engine=' + eng.url);
  await page.waitForFunction(() => globalThis.__marbulon.engine.native === true);
  // The engine lists the sequencer's port once its watcher has opened it.
  await page.waitForFunction(() => (globalThis.__marbulon.engine.midiNames || []).some((n) => n.includes('mbe-seq')), null, { timeout: 20000 });
  await page.locator('.th-row[data-track="keys"] [data-act="arm"]').click();
  await page.waitForFunction(() => globalThis.__marbulon.store.transport.armedTrackId === 'keys');
  // Cycles jackd misses (a loaded machine) can lose the sequencer's note of
  // that cycle: counted over the take.
  const xruns = () => (fs.readFileSync(path.join(rig.dir, 'jackd.log'), 'utf8').match(/xrun/gi) || []).length;
  const missedBefore = xruns();
  await page.keyboard.press('r');
  await page.waitForFunction(() => globalThis.__marbulon.store.transport.recording);
  // From the song's start, after the count-in if one is on.
  await untilHeard(page, 3.2, 30000);
  await page.keyboard.press('r');
  await page.waitForFunction(() => globalThis.__marbulon.store.tracks.find((x) => x.id === 'keys').clips.length > 0, null, { timeout: 20000 });
  const all = await page.evaluate(() => {
    const s = globalThis.__marbulon.store;
    const clip = s.tracks.find((x) => x.id === 'keys').clips[0].raw;
    return (clip.notes || []).map((n) => ({ sec: s.tickToSec(clip.start + n.tick), dur: s.tickToSec(clip.start + n.tick + n.dur) - s.tickToSec(clip.start + n.tick), pitch: n.pitch }));
  });
  // Notes the loop played during the count-in are kept at the take's start
  // beside the first ones of the take itself: the loop is judged after them.
  const got = all.filter((n) => n.sec >= 0.6);
  assert.ok(got.length >= 8, 'notes ' + JSON.stringify(all));
  // The loop's order, whichever note the take caught first: a note twice
  // in a row only where a cycle jackd missed lost the one between.
  const missed = xruns() - missedBefore;
  const repeats = got.filter((n, i) => i > 0 && n.pitch === got[i - 1].pitch).length;
  assert.ok(repeats <= missed, `notes ${JSON.stringify(got.map((n) => n.pitch))}, jackd missed ${missed} cycles`);
  assert.ok(got.every((n) => n.pitch === 60 || n.pitch === 64), 'pitches ' + got.map((n) => n.pitch));
  // Note to note half the loop apart, each as long as held: the medians,
  // so that one late wake-up of the engine's MIDI thread (a cycle jackd
  // missed on a loaded machine) does not decide it.
  const median = (xs) => xs.slice().sort((a, b) => a - b)[xs.length >> 1];
  const gaps = got.slice(1).map((n, i) => n.sec - got[i].sec);
  assert.ok(Math.abs(median(gaps) - LOOP / 2 / RATE) <= 0.01, 'gaps ' + gaps.map((g) => g.toFixed(4)));
  const held = got.slice(0, -1).map((n) => n.dur);
  assert.ok(Math.abs(median(held) - 6000 / RATE) <= 0.01, 'held ' + held.map((g) => g.toFixed(4)));
  assert.deepEqual(page.errors, []);
  await page.close();
});
