// The page's audio file encoders on a 3-minute 48 kHz stereo bounce, in
// Chromium, beside Debian's programs on the same samples: WAV 16/24 beside
// sox -b 16 / -b 24 (sox dithers to 16 bits as the page does), FLAC beside
// flac -2 -b 4096 (time and size), MP3 320 kbps beside lame -b 320 --cbr.
// Each side is timed to a finished file: a peer from its start to its exit
// (reading the float or integer input file, writing the output file), the
// page from `encode` to a blob whose last byte can be read (what a
// download or an upload then reads). The two sides take turns, `runs`
// times each, so that both meet the same load on a shared machine; CPU is
// the peer's user + system time and, for the page, that of every process of
// the browser (its worker, its main thread and the browser process that
// takes in the blob), less the browser's idle rate. The browser line is
// that intake alone: a file of the same size made of one repeated piece,
// streamed into a blob in a worker as the page's writer does.
// Also for each encode in the page the longest task of its main thread
// (from a trace), which is what the page would freeze for.
// Not part of the tests. Run: node bench/encode.mjs [seconds] [runs] [formats]
// (formats: ids separated by commas, all of them by default).
// MARBULON_WEB_DIR serves the page's files from that folder instead of the
// server's own copy (to set two versions of the page beside each other on
// one server build, MARBULON_SERVER_BIN).
import { spawnSync } from 'node:child_process';
import fs from 'node:fs/promises';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { launchBrowser, openClient } from '../tools/browser.mjs';
import { startServer, tempDir } from '../tools/server.mjs';
import { loadAvg } from './trace.mjs';
import { encodeWAV, interleave } from '../lib/wav.js';
import { wav } from '../lib/encode.js';

const secs = Number(process.argv[2] ?? 180);
const runs = Math.max(1, Number(process.argv[3] ?? 1));
const ids = process.argv[4]?.split(',') ?? ['wav16', 'wav24', 'wav32f', 'aiff16', 'flac16', 'flac24', 'mp3_320'];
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

// CPU milliseconds of every process below this one whose name says
// chromium (the browser, its renderers and helpers).
function browserCpu() {
  const kids = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const s = readFileSync(`/proc/${d}/stat`, 'utf8');
      const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
      const p = { pid: Number(d), name: s.slice(s.indexOf('(') + 1, s.lastIndexOf(')')), ticks: Number(f[11]) + Number(f[12]) };
      if (!kids.has(Number(f[1]))) kids.set(Number(f[1]), []);
      kids.get(Number(f[1])).push(p);
    } catch {
      // gone meanwhile
    }
  }
  let ticks = 0;
  const walk = (pid) => {
    for (const k of kids.get(pid) ?? []) {
      ticks += k.ticks;
      walk(k.pid);
    }
  };
  for (const k of kids.get(process.pid) ?? []) {
    if (!/chrom/i.test(k.name)) continue;
    ticks += k.ticks;
    walk(k.pid);
  }
  // /proc counts in 1/100 s on Linux.
  return ticks * 10;
}

// Wall and CPU (user + system) milliseconds of a program's run.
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

  // The peer of each format, on the input it takes.
  const out = (name) => path.join(dir, name);
  const peerOf = {
    wav16: ['sox -b 16', 'sox', [f32, '-b', '16', out('sox16.wav')]],
    wav24: ['sox -b 24', 'sox', [f32, '-b', '24', out('sox24.wav')]],
    flac16: ['flac -2 -b 4096', 'flac', ['-2', '-b', '4096', '-s', '-f', '-o', out('f16.flac'), i16], out('f16.flac')],
    flac24: ['flac -2 -b 4096', 'flac', ['-2', '-b', '4096', '-s', '-f', '-o', out('f24.flac'), i24], out('f24.flac')],
    mp3_320: ['lame -b 320 --cbr', 'lame', ['-b', '320', '--cbr', '--quiet', i16, out('l.mp3')], out('l.mp3')],
  };

  // The page's encode, to the file's last byte; the browser's CPU beside it.
  const encodeOnce = async (id) => {
    const cpu = browserCpu();
    const r = await page.evaluate(async (id) => {
      const t = performance.now();
      const blob = await globalThis.__enc.encode(globalThis.__bounce, id);
      const made = performance.now() - t;
      await blob.slice(Math.max(0, blob.size - 1)).arrayBuffer();
      return { made, ms: performance.now() - t, size: blob.size };
    }, id);
    return { ...r, cpu: browserCpu() - cpu };
  };
  // The browser's CPU rate with the page idle, per ms, over `ms`.
  const idleRate = async (ms) => {
    const cpu = browserCpu();
    const t = performance.now();
    await page.evaluate((ms) => new Promise((r) => setTimeout(r, ms)), ms);
    return (browserCpu() - cpu) / (performance.now() - t);
  };
  // A file of `size` bytes of one repeated piece into a blob the way the
  // page's worker writes one (a stream read by a response), in a worker of
  // its own.
  await page.evaluate(() => {
    const src = `self.onmessage = async (e) => {
      const { size, piece } = e.data;
      const t = performance.now();
      let ctl;
      const blob = new Response(new ReadableStream({ start: (c) => { ctl = c; } })).blob();
      // The same bytes every time: no memory of its own to fill.
      const u = new Uint8Array(piece).fill(7);
      for (let at = 0; at < size; at += piece) ctl.enqueue(u.subarray(0, Math.min(piece, size - at)));
      ctl.close();
      const b = await blob;
      await b.slice(b.size - 1).arrayBuffer();
      self.postMessage(performance.now() - t);
    };`;
    globalThis.__intake = new Worker(URL.createObjectURL(new Blob([src], { type: 'text/javascript' })));
  });
  const intakeOnce = async (size) => {
    const cpu = browserCpu();
    const ms = await page.evaluate((size) => new Promise((r) => {
      globalThis.__intake.onmessage = (e) => r(e.data);
      globalThis.__intake.postMessage({ size, piece: 1 << 18 });
    }), size);
    return { ms, cpu: browserCpu() - cpu };
  };

  const rows = [];
  for (const id of ids) {
    // A warm-up on a second of audio, so that the figure is the encoder's
    // and not the first compile's (the MP3 module is fetched here too).
    await page.evaluate(async (id) => {
      const b = globalThis.__bounce;
      await globalThis.__enc.encode({ rate: b.rate, left: b.left.subarray(0, 48000), right: b.right.subarray(0, 48000) }, id);
    }, id);
    const load = [loadAvg()];
    const idle = await idleRate(500);
    const peer = peerOf[id];
    const ours = [];
    const theirs = [];
    const intake = [];
    for (let k = 0; k < runs; k++) {
      const p = await encodeOnce(id);
      p.cpu -= idle * p.ms;
      ours.push(p);
      if (peer) theirs.push(timeOnce(peer[1], peer[2]));
      if (id.startsWith('wav')) {
        const b = await intakeOnce(p.size);
        b.cpu -= idle * b.ms;
        intake.push(b);
      }
    }
    load.push(loadAvg());
    // Traced (top-level tasks only, which costs little) for the longest task.
    await browser.browser.startTracing(page, { categories: ['toplevel'] });
    const traced = await encodeOnce(id);
    const main = mainThread(await browser.browser.stopTracing());
    const m = (xs, f) => median(xs.map(f));
    rows.push({
      id, size: ours[0].size, made: m(ours, (x) => x.made), ms: m(ours, (x) => x.ms), cpu: m(ours, (x) => x.cpu),
      all: ours.map((x) => Math.round(x.ms)), tracedMs: traced.ms, main,
      peer: peer && { name: peer[0], ms: m(theirs, (x) => x.ms), cpu: m(theirs, (x) => x.cpu), all: theirs.map((x) => Math.round(x.ms)), size: peer[3] ? (await fs.stat(peer[3])).size : null },
      intake: intake.length ? { ms: m(intake, (x) => x.ms), cpu: m(intake, (x) => x.cpu) } : null,
      load, idle,
    });
  }

  const r = (x) => Math.round(x);
  const ratio = (a, b) => Math.round((a / b) * 100) / 100;
  console.log(`bounce: ${secs} s, ${rate} Hz stereo; the page's samples are Node's: ${same}; page and peer in turns, medians of ${runs}${webDir ? '; page files from ' + webDir : ''}`);
  for (const x of rows) {
    console.log(`${x.id} (${x.size} bytes; load ${x.load.join(' → ')}; browser idle ${r(x.idle * 1000)} ms/s, taken off its CPU)`);
    console.log(`  page: ${r(x.ms)} ms to the last byte (blob ${r(x.made)}), CPU ${r(x.cpu)}; runs ${x.all.join(' ')}; traced ${r(x.tracedMs)}: main thread CPU ${r(x.main.cpu)}, longest task ${r(x.main.longest)} ms (CPU ${r(x.main.longestCpu)})`);
    if (x.intake) console.log(`  the browser's intake of as many bytes alone: ${r(x.intake.ms)} ms, CPU ${r(x.intake.cpu)}`);
    if (x.peer) {
      const size = x.peer.size ? `, size ${ratio(x.size, x.peer.size)}` : '';
      console.log(`  ${x.peer.name}: ${r(x.peer.ms)} ms, CPU ${r(x.peer.cpu)}; runs ${x.peer.all.join(' ')}`);
      console.log(`  page / peer: time ${ratio(x.ms, x.peer.ms)}, CPU ${ratio(x.cpu, x.peer.cpu)}${size}`);
    }
  }
  console.log(`workers of the page: ${page.workers().map((w) => w.url().split('/').pop()).join(', ') || 'none'}`);
} finally {
  await browser.close();
  await srv.stop();
  await fs.rm(dir, { recursive: true, force: true });
}
