// marbulon-engine as a program beside fluidsynth, on the same machine in one
// run:
//  1. `render` of the 12-track, 10,008-note workload song (eighths on eleven
//     GM programs, sixteenths on drums, built-in voices) beside
//     `fluidsynth -F` of the same notes as a MIDI file with TimGM6mb, its
//     font load subtracted by a one-note render; the median of BENCH_RUNS
//     alternating runs (default 3);
//  2. the callback's load: `serve --silent` on a JACK dummy server (48 kHz,
//     128 frames) holding N organ notes in both of its voice pools, a third
//     on synth tracks (built-in organ, pool of 512) and the rest on sampled
//     tracks (TimGM6mb's organ, pool of 1,024, its preset and samples taken
//     from a marbulon-server as the page takes them), beside fluidsynth on
//     its own JACK server holding N notes played from its shell, with its
//     polyphony raised to N and at its default: for each N, the mean and
//     highest `jack_cpu_load` over a few seconds and the xruns jackd
//     reports for that client, the best of up to BENCH_TRIES holds
//     (default 3). The figure is the most voices under 80 % with no xrun,
//     and what capped each side (its pools, its polyphony or the load).
// Each peer runs pinned to one core (BENCH_CPU, default 3), jackd to the
// next, with realtime priority unless BENCH_RT=0.
//   node --experimental-websocket bench/engine_serve.mjs [marbulon-engine [marbulon-server]]
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startJack, startEngine, freePort } from '../web/tools/native.mjs';
import { encodeMessage } from '../web/audio/native.js';
import { pcm16, samplesFor } from '../web/audio/samples.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const engine = path.resolve(process.argv[2] || path.join(here, '../build/bench/engine/marbulon-engine'));
const server = path.resolve(process.argv[3] || path.join(here, '../build/bench/cmd/server/marbulon-server'));
const FONT = '/usr/share/sounds/sf2/TimGM6mb.sf2';
const RUNS = Number(process.env.BENCH_RUNS || 3);
const CPU = Number(process.env.BENCH_CPU || 3);
const HOLD_SECONDS = Number(process.env.BENCH_HOLD || 4);
// Realtime priority for the audio threads keeps a loaded machine's other
// work from making xruns of its own (BENCH_RT=0: none).
const RT = process.env.BENCH_RT !== '0';
const TRIES = Number(process.env.BENCH_TRIES || 3);
const LADDER = (process.env.BENCH_VOICES || '32,64,128,256,384,512,768,1024,1260,1536,1792,2048,2520').split(',').map(Number);
// The engine's voice pools (synth, sample) and fluidsynth's default polyphony.
const SYNTH_POOL = 512;
const SAMPLE_POOL = 1024;
const FLUID_DEFAULT = 256;
const ORGAN = 16;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? (s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2) : NaN;
};
const f = (v, d = 1) => v.toFixed(d);

for (const [what, ok] of [[engine, fs.existsSync(engine)], [server, process.env.BENCH_ONLY === 'render' || fs.existsSync(server)], ['fluidsynth', !spawnSync('which', ['fluidsynth']).status], [FONT, fs.existsSync(FONT)], ['WebSocket (run node with --experimental-websocket)', !!globalThis.WebSocket]]) {
  if (!ok) {
    console.error('engine_serve: missing ' + what);
    process.exit(1);
  }
}

// ---- the workload song ----

const GM = [0, 4, 11, 16, 25, 33, 40, 48, 56, 73, 89];
const DRUMS = [36, 42, 38, 42, 36, 36, 38, 46];

function songNotes() {
  const n = [];
  for (let t = 0; t < 11; t++) for (let i = 0; i < 768; i++) n.push({ track: t, start: i * 0.25, dur: 0.25, key: 36 + ((i * 7 + t * 5) % 48), vel: 90 });
  for (let i = 0; i < 1560; i++) n.push({ track: 11, start: i * 0.125, dur: 0.125, key: DRUMS[i % 8], vel: 100 });
  return n;
}

function songMessages(notes, program = (t) => GM[t]) {
  const tracks = [];
  const load = [];
  for (let t = 0; t < 12; t++) {
    const who = t < 11 ? { program: program(t) } : { role: 'drums', program: 0 };
    tracks.push({ id: 't' + t, ...who, volume: 0.5, chain: [{ id: 'eq' + t, kind: 0, enabled: true }] });
    load.push({ id: 't' + t, ...who, notes: notes.filter((x) => x.track === t).flatMap((x) => [x.start, x.dur, x.key, x.vel]) });
  }
  return [{ type: 'tracks', tracks }, { type: 'load', tracks: load }, { type: 'play', fromSec: 0 }];
}

// Format 1 at 480 ticks a beat, 120 bpm; drums on channel 10.
function midiOf(notes, program = (t) => GM[t]) {
  const vlq = (v) => {
    const b = [v & 0x7f];
    while ((v >>= 7)) b.unshift(0x80 | (v & 0x7f));
    return b;
  };
  const chunk = (id, bytes) => {
    const h = Buffer.alloc(8);
    h.write(id, 0);
    h.writeUInt32BE(bytes.length, 4);
    return Buffer.concat([h, Buffer.from(bytes)]);
  };
  const out = [chunk('MThd', [0, 1, 0, 13, 1, 0xe0]), chunk('MTrk', [0, 0xff, 0x51, 3, 0x07, 0xa1, 0x20, 0, 0xff, 0x2f, 0])];
  for (let t = 0; t < 12; t++) {
    const ch = t < 9 ? t : t < 11 ? t + 1 : 9;
    const ev = [];
    for (const n of notes) {
      if (n.track !== t) continue;
      ev.push([Math.round(n.start * 960), 1, n.key, n.vel], [Math.round((n.start + n.dur) * 960), 0, n.key, 0]);
    }
    ev.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
    const bytes = t < 11 ? [0, 0xc0 | ch, program(t)] : [];
    let last = 0;
    for (const [tick, on, key, vel] of ev) {
      bytes.push(...vlq(tick - last), (on ? 0x90 : 0x80) | ch, key, vel);
      last = tick;
    }
    bytes.push(0, 0xff, 0x2f, 0);
    out.push(chunk('MTrk', bytes));
  }
  return Buffer.concat(out);
}

function timed(bin, args, env = {}) {
  const t0 = process.hrtime.bigint();
  const r = spawnSync('taskset', ['-c', String(CPU), bin, ...args], { encoding: 'utf8', env: { ...process.env, ...env }, maxBuffer: 1 << 24 });
  const s = Number(process.hrtime.bigint() - t0) / 1e9;
  if (r.status !== 0) throw new Error(bin + ' ' + args.join(' ') + ' failed: ' + r.stderr);
  return { s, out: r.stdout };
}

function renderBench(dir) {
  const notes = songNotes();
  const end = Math.max(...notes.map((n) => n.start + n.dur)) + 1;
  const jsonl = path.join(dir, 'song.jsonl');
  fs.writeFileSync(jsonl, songMessages(notes).map((m) => JSON.stringify(m)).join('\n') + '\n');
  fs.writeFileSync(path.join(dir, 'song.mid'), midiOf(notes));
  fs.writeFileSync(path.join(dir, 'one.mid'), midiOf([{ track: 0, start: 0, dur: 0.25, key: 60, vel: 90 }]));
  const wav = path.join(dir, 'out.wav');
  const fluid = (mid) => timed('fluidsynth', ['-ni', '-q', '-F', wav, '-r', '48000', '-O', 'float', FONT, path.join(dir, mid)]).s;
  const own = [];
  const wall = [];
  const fl = [];
  for (let r = 0; r < RUNS; r++) {
    const got = timed(engine, ['render', jsonl, '--seconds', String(end)]);
    const m = /rendered in (\d+) ms/.exec(got.out);
    own.push(end / (Number(m[1]) / 1000));
    wall.push(end / got.s);
    const a = fluid('song.mid');
    const b = fluid('one.mid');
    fl.push(end / (a - b));
  }
  fs.rmSync(wav, { force: true });
  console.log(`render: ${notes.length} notes, ${f(end)} s with the tail, built-in voices; fluidsynth with ${path.basename(FONT)}`);
  console.log(`  marbulon-engine render  ${f(median(own))}x real time (its own timing), ${f(median(wall))}x counting start-up and parsing`);
  console.log(`  fluidsynth -F           ${f(median(fl))}x real time (font load subtracted)`);
  console.log(`  engine/fluidsynth       ${f(median(own) / median(fl), 2)} (goal >= 1.5); with start-up ${f(median(wall) / median(fl), 2)}`);
}

// ---- the callback's load ----

// jack_cpu_load runs for the whole ladder (a client joining the graph
// makes an xrun of its own): its readings over the hold, and the client's
// xruns jackd logged meanwhile.
function cpuLoad(jack) {
  const child = spawn('stdbuf', ['-oL', 'jack_cpu_load'], { stdio: ['ignore', 'pipe', 'ignore'], env: { ...process.env, JACK_DEFAULT_SERVER: jack.name } });
  const got = [];
  let rest = '';
  child.stdout.on('data', (d) => {
    rest += d;
    let i;
    while ((i = rest.indexOf('\n')) >= 0) {
      const m = /jack DSP load ([\d.]+)/.exec(rest.slice(0, i));
      if (m) got.push([Date.now(), Number(m[1])]);
      rest = rest.slice(i + 1);
    }
  });
  return { got, stop: () => child.kill('SIGTERM') };
}

// Up to TRIES holds, stopping at the first that passes: on a loaded
// machine a single xrun now and then comes from elsewhere.
async function measure(jack, meter, client) {
  let best = null;
  for (let i = 0; i < TRIES; i++) {
    const m = await hold(jack, meter, client);
    m.ok = m.max < 80 && m.xruns === 0;
    if (!best || (m.ok && !best.ok) || (m.ok === best.ok && m.xruns + m.max / 100 < best.xruns + best.max / 100)) best = m;
    if (m.ok) break;
  }
  return best;
}

async function hold(jack, meter, client) {
  const mark = fs.readFileSync(jack.log, 'utf8').length;
  const t0 = Date.now();
  await sleep(HOLD_SECONDS * 1000);
  // A reading covers the second before it.
  const use = meter.got.filter(([t]) => t > t0 + 1000).map(([, v]) => v);
  const log = fs.readFileSync(jack.log, 'utf8').slice(mark);
  const xruns = log.split('\n').filter((l) => /XRun/i.test(l) && l.includes(client)).length;
  const late = log.split('\n').filter((l) => l.includes('JackTimedDriver::Process XRun')).length;
  return { mean: use.reduce((a, b) => a + b, 0) / (use.length || 1), max: Math.max(0, ...use), xruns, late };
}

// N held notes over channels or tracks and keys: (slot, key) pairs, no
// key twice in one slot (a synth releases a note that starts again).
function held(n, slots) {
  const out = [];
  for (let i = 0; i < n; i++) out.push([i % slots, 24 + (Math.floor(i / slots) % 84)]);
  return out;
}

// TimGM6mb's organ as the page gets it from a marbulon-server: the preset's
// zones and, as 16-bit frames, the samples the held keys need.
async function organFont() {
  const port = await freePort();
  const child = spawn(server, ['-synthetic', '-addr', '127.0.0.1:' + port, '-no-chat', '-soundfont', FONT], { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => (log += d));
  const base = `http://127.0.0.1:${port}/api/instruments/gm`;
  try {
    let doc = null;
    for (const end = Date.now() + 30000; !doc && Date.now() < end;) {
      try {
        const r = await fetch(`${base}/preset?bank=0&program=${ORGAN}`);
        if (!r.ok) throw new Error('preset: HTTP ' + r.status + ' ' + (await r.text()));
        doc = await r.json();
      } catch (e) {
        if (child.exitCode !== null) throw new Error('marbulon-server exited:\n' + log);
        if (!/ECONNREFUSED|fetch failed/.test(String(e.cause?.code || e.message))) throw e;
        await sleep(100);
      }
    }
    if (!doc) throw new Error('marbulon-server did not answer:\n' + log);
    const zones = doc.zones.map((z) => ({ ...z, id: 'gm#' + z.sample }));
    const samples = [];
    for (const i of samplesFor(doc.zones, held(84, 1).map(([, k]) => [k, 90]))) {
      const r = await fetch(`${base}/samples/${i}`);
      if (!r.ok) throw new Error(`sample ${i}: HTTP ${r.status}`);
      samples.push({ type: 'sfSample', id: 'gm#' + i, data: pcm16(new Uint8Array(await r.arrayBuffer())), rate: Number(r.headers.get('x-sample-rate')) || 44100, scale: 1 });
    }
    return { preset: { type: 'sfPreset', key: 'gm:0:' + ORGAN, zones }, samples };
  } finally {
    child.kill('SIGTERM');
  }
}

// N voices over both pools: a third on synth tracks, the rest on sampled
// ones, each part within its pool.
function split(n) {
  let synth = Math.min(SYNTH_POOL, Math.round(n / 3));
  if (n - synth > SAMPLE_POOL) synth = n - SAMPLE_POOL;
  return { synth, sampled: n - synth };
}

// startEngine tries again when jackd drops the client as it joins.
function startServe(jack) {
  return startEngine({ name: jack.name }, { bin: engine, args: ['--silent'], wrap: ['taskset', '-c', String(CPU)] });
}

async function engineLoad(jack, meter, n, font) {
  const eng = await startServe(jack);
  const ws = new WebSocket(eng.url);
  const got = { voices: 0, steals: 0 };
  ws.onmessage = (ev) => {
    if (typeof ev.data !== 'string') return;
    const m = JSON.parse(ev.data);
    if (m.type === 'pos' && m.playing) Object.assign(got, { voices: m.voices, steals: m.steals });
  };
  await new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = reject;
  });
  const send = (msg) => {
    for (const frame of encodeMessage(msg)) ws.send(frame);
  };
  for (const m of font.samples) send({ ...m, data: m.data.slice() });
  send(font.preset);
  const { synth, sampled } = split(n);
  const tracks = [];
  const load = [];
  const add = (prefix, count, notes, who) => {
    for (let t = 0; t < count; t++) {
      tracks.push({ id: prefix + t, program: ORGAN, volume: 0.1, ...who });
      load.push({ id: prefix + t, program: ORGAN, notes: notes.filter(([s]) => s === t).flatMap(([, key]) => [0, 600, key, 90]) });
    }
  };
  add('t', 8, held(synth, 8), {});
  add('s', 16, held(sampled, 16), { layers: [{ sf: font.preset.key }] });
  send({ type: 'tracks', tracks });
  send({ type: 'load', tracks: load });
  send({ type: 'play', fromSec: 0 });
  await sleep(1500);
  const m = await measure(jack, meter, 'marbulon-engine');
  Object.assign(m, got, { what: `${synth} synth + ${sampled} sampled` });
  ws.close();
  await eng.stop();
  return m;
}

// polyphony: fluidsynth's voice limit, 0 for its default.
async function fluidLoad(jack, meter, n, polyphony) {
  const child = spawn('taskset', ['-c', String(CPU), 'fluidsynth', '-a', 'jack', '-r', '48000', '-o', 'audio.jack.autoconnect=0', '-o', 'audio.jack.id=fluidsynth',
    ...(polyphony ? ['-o', 'synth.polyphony=' + polyphony] : []), '-o', 'synth.midi-channels=32', '-o', 'synth.cpu-cores=1',
    '-o', 'synth.reverb.active=0', '-o', 'synth.chorus.active=0', '-o', 'synth.verbose=1', FONT], {
    stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, JACK_DEFAULT_SERVER: jack.name },
  });
  // Its note-on log ends with the voices active before that note's own.
  let active = -1;
  let rest = '';
  const read = (d) => {
    rest += d;
    let i;
    while ((i = rest.indexOf('\n')) >= 0) {
      const f = rest.slice(0, i).split('\t');
      if (/noteon$/.test(f[0]) && f.length >= 9) active = Number(f[8]);
      rest = rest.slice(i + 1);
    }
  };
  child.stdout.on('data', read);
  child.stderr.on('data', read);
  const lines = [];
  // Channels 10 and 26 are drums; the other thirty play the organ.
  const chans = [...Array(32).keys()].filter((c) => c % 16 !== 9);
  for (const c of chans) lines.push(`prog ${c} ${ORGAN}`);
  for (const [s, key] of held(n, chans.length)) lines.push(`noteon ${chans[s]} ${key} 90`);
  await sleep(1500);
  child.stdin.write(lines.join('\n') + '\n');
  await sleep(1500);
  const m = await measure(jack, meter, 'fluidsynth');
  m.voices = Math.min(active + 1, polyphony || FLUID_DEFAULT);
  m.what = polyphony ? `polyphony ${polyphony}` : 'default polyphony';
  child.stdin.end('quit\n');
  await new Promise((r) => {
    const t = setTimeout(() => {
      child.kill('SIGKILL');
      r();
    }, 5000);
    child.once('exit', () => {
      clearTimeout(t);
      r();
    });
  });
  return m;
}

async function loadBench() {
  const font = await organFont();
  const jack = await startJack('bench', { log: path.join(os.tmpdir(), `mbe-bench-jackd-${process.pid}.log`), wrap: ['taskset', '-c', String(CPU + 1)], realtime: RT });
  console.log(`callback load: JACK dummy 48000 Hz, 128 frames, ${RT ? 'realtime' : 'no realtime'}; held organ notes; each peer on core ${CPU}, jackd on ${CPU + 1}`);
  // Each side with the most voices it can hold: the engine its two pools
  // (past them it steals), fluidsynth its polyphony.
  // upTo: the largest N run (the default polyphony one step past it).
  const sides = [
    { name: 'marbulon-engine', upTo: SYNTH_POOL + SAMPLE_POOL, capBy: 'its voice pools', run: (n) => engineLoad(jack, meter, n, font) },
    { name: 'fluidsynth', upTo: Infinity, capBy: 'its polyphony', run: (n) => fluidLoad(jack, meter, n, Math.max(16, n)) },
    { name: 'fluidsynth (default)', upTo: FLUID_DEFAULT * 1.5, capBy: `its default polyphony (${FLUID_DEFAULT})`, run: (n) => fluidLoad(jack, meter, n, 0) },
  ];
  for (const side of sides) Object.assign(side, { under: 0, best: 0, alive: true, stopped: '' });
  const meter = cpuLoad(jack);
  try {
    for (const n of LADDER) {
      for (const side of sides) {
        if (!side.alive) continue;
        if (n > side.upTo) {
          side.stopped ||= side.capBy;
          continue;
        }
        const m = await side.run(n);
        console.log(`  ${side.name.padEnd(21)} N=${String(n).padStart(4)}  load mean ${f(m.mean).padStart(5)} %  max ${f(m.max).padStart(5)} %  xruns ${m.xruns}  (voices ${m.voices}${m.steals !== undefined ? ', steals ' + m.steals : ''}, ${m.what}, late driver wake-ups ${m.late})`);
        if (m.max >= 80) {
          side.alive = false;
          side.stopped = 'the 80 % load';
          continue;
        }
        // What it really held: fewer than N once it steals.
        const voices = Math.min(n, m.voices);
        if (voices < n) side.stopped ||= side.capBy;
        side.under = Math.max(side.under, voices);
        if (m.ok) side.best = Math.max(side.best, voices);
      }
    }
  } finally {
    meter.stop();
    await jack.stop();
    fs.rmSync(jack.log, { force: true });
  }
  for (const side of sides)
    console.log(`  most voices under 80 %: ${side.name.padEnd(21)} ${String(side.under).padStart(4)}, with no xrun in one of ${TRIES} holds ${String(side.best).padStart(4)}; capped by ${side.stopped || 'the ladder\'s top'}`);
}

console.log(`load average ${os.loadavg().map((v) => f(v, 1)).join(' ')} on ${os.cpus().length} cores`);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mbe-bench-'));
try {
  if (process.env.BENCH_ONLY !== 'load') renderBench(dir);
  if (process.env.BENCH_ONLY !== 'render') await loadBench();
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
console.log(`load average ${os.loadavg().map((v) => f(v, 1)).join(' ')} after`);
