// The page's audio file encoders on a 3-minute 48 kHz stereo bounce, in
// Chromium, beside Debian's programs on the same samples, one run each:
// WAV 16/24 beside sox -b 16 / -b 24, FLAC beside flac -2 -b 4096 (time and
// size), MP3 320 kbps beside lame -b 320 --cbr. For each encode in the page
// also the longest task of its main thread (from a trace), which is what
// the page would freeze for, and the worker the page encoded in.
// Not part of the tests. Run: node bench/encode.mjs [seconds] [runs]
// runs: timed encodes of each format and runs of each peer (medians given;
// the machine is shared). MARBULON_WEB_DIR serves the page's files from
// that folder instead of the server's own copy (to set two versions of the
// page beside each other on one server build, MARBULON_SERVER_BIN).
import { spawnSync } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { launchBrowser, openClient } from '../tools/browser.mjs';
import { startServer, tempDir } from '../tools/server.mjs';
import { loadAvg } from './trace.mjs';
import { encodeWAV, interleave } from '../lib/wav.js';
import { wav } from '../lib/encode.js';

const secs = Number(process.argv[2] ?? 180);
const runs = Math.max(1, Number(process.argv[3] ?? 1));
const rate = 48000;

// A bounce-like signal: chords of decaying partials every half second, a
// bass line, a noisy hat, the same bytes in Node and in the page.
function bounce(rate, secs) {
  const n = Math.round(rate * secs);
  const left = new Float32Array(n);
  const right = new Float32Array(n);
  let seed = 12345;
  const beat = rate / 2;
  const roots = [220, 246.94, 196, 174.61];
  for (let i = 0; i < n; i++) {
    const b = Math.floor(i / beat);
    const t = (i - b * beat) / rate;
    const f = roots[(b >> 2) & 3];
    const env = Math.exp(-3 * t);
    const chord = env * (0.2 * Math.sin(2 * Math.PI * f * i / rate) + 0.12 * Math.sin(2 * Math.PI * f * 1.25 * i / rate) + 0.1 * Math.sin(2 * Math.PI * f * 1.5 * i / rate));
    const bass = 0.25 * Math.sin(2 * Math.PI * (f / 4) * i / rate);
    seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
    const hat = (b & 1 ? Math.exp(-40 * t) : 0) * 0.08 * (seed / 2 ** 31 - 1);
    left[i] = chord + bass + hat;
    right[i] = 0.8 * chord + bass - 0.6 * hat;
  }
  return { rate, left, right };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// Wall and CPU (user + system) milliseconds of a program's run, the
// medians of `runs` runs.
function time(cmd, args) {
  const all = Array.from({ length: runs }, () => timeOnce(cmd, args));
  return { ms: median(all.map((t) => t.ms)), cpu: median(all.map((t) => t.cpu)) };
}

function timeOnce(cmd, args) {
  const r = spawnSync('/usr/bin/time', ['-f', 'TIMES %e %U %S', cmd, ...args], { encoding: 'utf8', stdio: ['ignore', 'ignore', 'pipe'] });
  const m = /TIMES ([\d.]+) ([\d.]+) ([\d.]+)\s*$/.exec(r.stderr);
  if (r.status !== 0 || !m) throw new Error(`${cmd}: ${r.stderr}`);
  return { ms: Number(m[1]) * 1000, cpu: (Number(m[2]) + Number(m[3])) * 1000 };
}

// The renderer main thread's slices in a trace: tasks, and the microtask
// checkpoints that run promise continuations outside a task of their own.
// Of the top-level ones (what is nested in them is shorter): the longest
// by wall time and by CPU time, and the CPU time of them all, in ms.
function mainThread(trace, name = 'CrRendererMain') {
  const ev = JSON.parse(trace.toString('utf8')).traceEvents;
  const main = new Set(ev.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === name).map((e) => `${e.pid}:${e.tid}`));
  const xs = ev.filter((e) => e.ph === 'X' && e.dur && main.has(`${e.pid}:${e.tid}`)).sort((a, b) => a.ts - b.ts);
  let end = -Infinity;
  const r = { longest: 0, longestCpu: 0, cpu: 0 };
  for (const e of xs) {
    if (e.ts < end) continue;
    end = e.ts + e.dur;
    r.longest = Math.max(r.longest, e.dur / 1000);
    r.longestCpu = Math.max(r.longestCpu, (e.tdur ?? 0) / 1000);
    r.cpu += (e.tdur ?? 0) / 1000;
  }
  return r;
}

const dir = await tempDir('marbulon-bench-encode-');
const webDir = process.env.MARBULON_WEB_DIR;
const srv = await startServer({ args: ['-dir', path.join(dir, 'song'), ...(webDir ? ['-web-dir', webDir] : [])] });
const browser = await launchBrowser();
try {
  const audio = bounce(rate, secs);
  const f32 = path.join(dir, 'bounce-f32.wav');
  await fs.writeFile(f32, encodeWAV(interleave([audio.left, audio.right]), rate, 2));
  // The integer inputs flac and lame take, from our own writer (the
  // samples our FLAC and MP3 are made from).
  const i16 = path.join(dir, 'bounce-16.wav');
  const i24 = path.join(dir, 'bounce-24.wav');
  await fs.writeFile(i16, wav(audio, 16));
  await fs.writeFile(i24, wav(audio, 24));

  const page = await openClient(browser.browser, srv.url);
  await page.evaluate(async ({ src, rate, secs }) => {
    // eslint-disable-next-line no-new-func
    globalThis.__bounce = new Function(`return (${src})`)()(rate, secs);
    const enc = await import(new URL('../lib/encode.js', document.querySelector('script[type=module]').src));
    globalThis.__enc = enc;
    let h = 0;
    for (const ch of [globalThis.__bounce.left, globalThis.__bounce.right]) {
      const u = new Uint32Array(ch.buffer);
      for (let i = 0; i < u.length; i++) h = (Math.imul(h, 31) + u[i]) | 0;
    }
    globalThis.__hash = h;
  }, { src: bounce.toString(), rate, secs });
  let h = 0;
  for (const ch of [audio.left, audio.right]) {
    const u = new Uint32Array(ch.buffer);
    for (let i = 0; i < u.length; i++) h = (Math.imul(h, 31) + u[i]) | 0;
  }
  const same = (await page.evaluate(() => globalThis.__hash)) === h;

  const page1 = {};
  const load = { before: loadAvg() };
  for (const id of ['wav16', 'wav24', 'wav32f', 'aiff16', 'flac16', 'flac24', 'mp3_320']) {
    // A warm-up on a second of audio, so that the figure is the encoder's
    // and not the first compile's (the MP3 module is fetched here too).
    await page.evaluate(async (id) => {
      const b = globalThis.__bounce;
      await globalThis.__enc.encode({ rate: b.rate, left: b.left.subarray(0, 48000), right: b.right.subarray(0, 48000) }, id);
    }, id);
    const encodeOnce = (id) => page.evaluate(async (id) => {
      const t = performance.now();
      const blob = await globalThis.__enc.encode(globalThis.__bounce, id);
      return { ms: performance.now() - t, size: blob.size };
    }, id);
    // Timed without a trace; then traced (top-level tasks only, which costs
    // little) for the longest task.
    const timed = [];
    for (let k = 0; k < runs; k++) timed.push(await encodeOnce(id));
    const r = { ms: median(timed.map((t) => t.ms)), size: timed[0].size };
    await browser.browser.startTracing(page, { categories: ['toplevel'] });
    const traced = await encodeOnce(id);
    const trace = await browser.browser.stopTracing();
    r.tracedMs = traced.ms;
    page1[id] = { ...r, ...mainThread(trace), worker: mainThread(trace, 'DedicatedWorker thread').cpu };
  }

  load.page = loadAvg();
  const out = (name) => path.join(dir, name);
  const peers = {
    'sox -b 16': time('sox', [f32, '-b', '16', out('sox16.wav')]),
    'sox -b 24': time('sox', [f32, '-b', '24', out('sox24.wav')]),
    'flac -2 -b 4096 (16)': { ...time('flac', ['-2', '-b', '4096', '-s', '-f', '-o', out('f16.flac'), i16]), size: (await fs.stat(out('f16.flac'))).size },
    'flac -2 -b 4096 (24)': { ...time('flac', ['-2', '-b', '4096', '-s', '-f', '-o', out('f24.flac'), i24]), size: (await fs.stat(out('f24.flac'))).size },
    'lame -b 320 --cbr': { ...time('lame', ['-b', '320', '--cbr', '--quiet', i16, out('l.mp3')]), size: (await fs.stat(out('l.mp3'))).size },
  };
  load.peers = loadAvg();
  const r = (x) => Math.round(x * 10) / 10;
  console.log(`bounce: ${secs} s, ${rate} Hz stereo; the page's samples are Node's: ${same}; medians of ${runs} run(s)${webDir ? '; page files from ' + webDir : ''}`);
  console.log('page (Chromium)   wall ms   (traced: wall ms, main-thread CPU ms; longest task wall ms, its CPU ms; worker CPU ms in its tasks)   bytes');
  for (const [id, v] of Object.entries(page1)) {
    console.log(`${id.padEnd(16)} ${String(r(v.ms)).padStart(8)}   (${r(v.tracedMs)}, ${r(v.cpu)}; ${r(v.longest)}, ${r(v.longestCpu)}; ${r(v.worker)}) ${String(v.size).padStart(12)}`);
  }
  console.log('peers (native)         wall ms   CPU ms      bytes');
  for (const [id, v] of Object.entries(peers)) console.log(`${id.padEnd(22)} ${String(r(v.ms)).padStart(8)} ${String(r(v.cpu)).padStart(8)} ${String(v.size ?? '').padStart(10)}`);
  const ratio = (a, b) => Math.round((a / b) * 100) / 100;
  const both = (p, q) => `time ${ratio(p.ms, q.ms)} (CPU ${ratio(p.cpu + p.worker, q.cpu)})`;
  console.log('ratios (page / peer), CPU (the main thread\'s and the worker\'s) from the traced run:');
  console.log(`  wav16 / sox -b 16: ${both(page1.wav16, peers['sox -b 16'])}`);
  console.log(`  wav24 / sox -b 24: ${both(page1.wav24, peers['sox -b 24'])}`);
  console.log(`  flac16 / flac -2: ${both(page1.flac16, peers['flac -2 -b 4096 (16)'])}, size ${ratio(page1.flac16.size, peers['flac -2 -b 4096 (16)'].size)}`);
  console.log(`  flac24 / flac -2: ${both(page1.flac24, peers['flac -2 -b 4096 (24)'])}, size ${ratio(page1.flac24.size, peers['flac -2 -b 4096 (24)'].size)}`);
  console.log(`  mp3_320 / lame: ${both(page1.mp3_320, peers['lame -b 320 --cbr'])}, size ${ratio(page1.mp3_320.size, peers['lame -b 320 --cbr'].size)}`);
  console.log(`workers of the page: ${page.workers().map((w) => w.url().split('/').pop()).join(', ') || 'none'}`);
  console.log(`load average (1 min): before ${load.before}, after the page's encodes ${load.page}, after the peers ${load.peers}`);
} finally {
  await browser.close();
  await srv.stop();
  await fs.rm(dir, { recursive: true, force: true });
}
