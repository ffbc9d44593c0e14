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
  // jack_midiseq closes its client when asked to stop, which can wait for
  // ever on libjack's lock: it is killed when it has not ended in 3 s.
  if (seq && seq.exitCode === null && seq.signalCode === null) {
    const gone = new Promise((r) => seq.once('exit', r));
    seq.kill('SIGTERM');
    const t = setTimeout(() => seq.exitCode === null && seq.signalCode === null && seq.kill('SIGKILL'), 3000);
    await gone;
    clearTimeout(t);
  }
  await eng?.stop();
  await jack?.stop();
  await rig?.close();
});

// Cycles jackd misses (a loaded machine) can lose the sequencer's note of
// that cycle: counted over each take.
const xruns = () => (fs.readFileSync(path.join(rig.dir, 'jackd.log'), 'utf8').match(/xrun/gi) || []).length;

// A take from tick `at` until 3.2 s after it: the loop's notes from 0.6 s on
// (those the loop played during a count-in are kept at the take's start
// beside the first ones of the take itself), what went wrong with them if
// anything, and the cycles jackd missed meanwhile.
async function take(page, at) {
  await page.evaluate((t) => globalThis.__marbulon.store.setPlayhead(t), at);
  const start = await page.evaluate((t) => globalThis.__marbulon.store.tickToSec(t), at);
  const ids = await page.evaluate(() => globalThis.__marbulon.store.tracks.find((x) => x.id === 'keys').clips.map((c) => c.raw.id));
  const before = xruns();
  await page.keyboard.press('r');
  await page.waitForFunction(() => globalThis.__marbulon.store.transport.recording);
  await untilHeard(page, start + 3.2, 30000);
  await page.keyboard.press('r');
  await page.waitForFunction((had) => globalThis.__marbulon.store.tracks.find((x) => x.id === 'keys').clips.some((c) => !had.includes(c.raw.id)), ids, { timeout: 20000 });
  const missed = xruns() - before;
  const all = await page.evaluate((had) => {
    const s = globalThis.__marbulon.store;
    const clip = s.tracks.find((x) => x.id === 'keys').clips.find((c) => !had.includes(c.raw.id)).raw;
    return (clip.notes || []).map((n) => ({ sec: s.tickToSec(clip.start + n.tick), dur: s.tickToSec(clip.start + n.tick + n.dur) - s.tickToSec(clip.start + n.tick), pitch: n.pitch }));
  }, ids);
  const got = all.filter((n) => n.sec >= start + 0.6);
  // Whatever the load, the loop's two pitches and nothing else.
  assert.ok(got.every((n) => n.pitch === 60 || n.pitch === 64), 'pitches ' + got.map((n) => n.pitch));
  const fault = judge(got, missed);
  return { fault: fault && `${fault}; notes ${JSON.stringify(all)}`, missed };
}

// What is wrong with a take's notes, or null.
function judge(got, missed) {
  if (got.length < 8) return `${got.length} notes`;
  // The loop's order, whichever note the take caught first: a note twice
  // in a row only where a cycle jackd missed lost the one between.
  const repeats = got.filter((n, i) => i > 0 && n.pitch === got[i - 1].pitch).length;
  if (repeats > missed) return `${repeats} notes repeated`;
  // Note to note half the loop apart, each as long as held: the medians,
  // so that one late wake-up of the engine's MIDI thread does not decide it.
  const median = (xs) => xs.slice().sort((a, b) => a - b)[xs.length >> 1];
  const gaps = got.slice(1).map((n, i) => n.sec - got[i].sec);
  if (Math.abs(median(gaps) - LOOP / 2 / RATE) > 0.01) return 'gaps ' + gaps.map((g) => g.toFixed(4));
  const held = got.slice(0, -1).map((n) => n.dur);
  if (Math.abs(median(held) - 6000 / RATE) > 0.01) return 'held ' + held.map((g) => g.toFixed(4));
  return null;
}

test('a JACK MIDI port the engine finds is recorded as the loop it plays', { skip, timeout: 300000 }, async (t) => {
  const page = await openClient(rig.browser.browser, rig.url + '?engine=' + eng.url);
  await page.waitForFunction(() => globalThis.__marbulon.engine.native === true);
  // The engine lists the sequencer's port once its watcher has opened it.
  await page.waitForFunction(() => (globalThis.__marbulon.engine.midiNames || []).some((n) => n.includes('mbe-seq')), null, { timeout: 20000 });
  await page.locator('.th-row[data-track="keys"] [data-act="arm"]').click();
  await page.waitForFunction(() => globalThis.__marbulon.store.transport.armedTrackId === 'keys');
  // Takes at successive bars, at most three: a take that went wrong while
  // jackd kept every cycle fails the test; one spoilt by missed cycles is
  // taken again, and when every take was, the machine is too loaded to
  // judge the loop by.
  let missed = 0;
  for (let i = 0; i < 3; i++) {
    const got = await take(page, i * 4 * 3840);
    missed += got.missed;
    if (!got.fault) {
      assert.deepEqual(page.errors, []);
      await page.close();
      return;
    }
    assert.ok(got.missed > 0, got.fault);
  }
  t.skip(`jackd missed ${missed} cycles over three takes and each lost notes of the loop: too loaded to judge it`);
  await page.close();
});
