// The 22 built-in kinds in series on one track of marbulon-engine on a JACK
// dummy server of its own (48 kHz, 128 frames): once as plug-ins (every
// device a kind of dsp_scalar.wasm, sent as the page sends its plug-ins, one
// module per device, or with BENCH_MODULES=one every device of one module;
// compiled by the engine or taken from its cache), once built in, and once
// with no effects (what the engine and the note cost alone). For each, a
// held organ note plays through the chain and the engine's share of
// a core is its CPU time over the wall time of the hold (read from /proc),
// beside jackd's own share and the xruns it logged meanwhile. One run.
//   node --experimental-websocket bench/plugins_jack.mjs [marbulon-engine [dsp_scalar.wasm]]
// BENCH_HOLD: seconds per hold (default 10); BENCH_RT=0: no realtime priority;
// BENCH_KINDS: the kinds in the chain (default all 22, e.g. "0,3,12");
// BENCH_SIDES: which of plugins,native,none to run; BENCH_THREADS=1: each
// thread's share too.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startJack, startEngine } from '../web/tools/native.mjs';
import { encodeMessage } from '../web/audio/native.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const engine = path.resolve(process.argv[2] || path.join(here, '../build/bench/engine/marbulon-engine'));
const wasm = path.resolve(process.argv[3] || path.join(path.dirname(path.dirname(engine)), 'wasm/dsp_scalar.wasm'));
const HOLD = Number(process.env.BENCH_HOLD || 10);
const RT = process.env.BENCH_RT !== '0';
const KINDS = (process.env.BENCH_KINDS || Array.from({ length: 22 }, (_, k) => k).join(',')).split(',').map(Number);
const SIDES = (process.env.BENCH_SIDES || 'plugins,native,none').split(',');
const ONE = process.env.BENCH_MODULES === 'one';
const THREADS = process.env.BENCH_THREADS === '1';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

for (const [what, ok] of [[engine, fs.existsSync(engine)], [wasm, fs.existsSync(wasm)], ['WebSocket (run node with --experimental-websocket)', !!globalThis.WebSocket]]) {
  if (!ok) {
    console.error('plugins_jack: missing ' + what);
    process.exit(1);
  }
}

// Seconds on a CPU of each thread of the process (schedstat: nanoseconds),
// by thread name and id.
function threadTimes(pid) {
  const out = new Map();
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const ns = Number(fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
      const name = fs.readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim();
      out.set(tid, { name, s: ns / 1e9 });
    } catch {
      // ended meanwhile
    }
  }
  return out;
}

// The jackd serving `name`, found by its command line (its CPU time shows
// what the graph's clients cost the server).
function jackdPid(name) {
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const argv = fs.readFileSync(`/proc/${d}/cmdline`, 'utf8').split('\0');
      if (path.basename(argv[0]) === 'jackd' && argv.includes(name)) return Number(d);
    } catch {
      // ended meanwhile
    }
  }
  return 0;
}
const cpuSeconds = (pid) => [...threadTimes(pid).values()].reduce((a, t) => a + t.s, 0);

// how: 'plugins', 'native' or 'none'.
// The RMS of the engine's left output over a second, as jack_rec records it
// (a module the host stopped for overrunning its allowance plays silence).
function heardRms(jack) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mbe-plugbench-'));
  try {
    const wav = path.join(dir, 'out.wav');
    const r = spawnSync('jack_rec', ['-f', wav, '-b', '32', '-d', '1', 'marbulon-engine:outport 0'], { env: { ...process.env, JACK_DEFAULT_SERVER: jack.name }, timeout: 20000 });
    if (r.status !== 0 || !fs.existsSync(wav)) return NaN;
    const b = fs.readFileSync(wav);
    const at = b.indexOf('data') + 8;
    const fmt = b.readUInt16LE(b.indexOf('fmt ') + 8);
    let sum = 0;
    let n = 0;
    for (let i = at; i + 4 <= b.length; i += 4, n++) {
      const v = fmt === 3 ? b.readFloatLE(i) : b.readInt32LE(i) / 2147483648;
      sum += v * v;
    }
    return Math.sqrt(sum / (n || 1));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

async function side(jack, how) {
  const asPlugins = how === 'plugins';
  const eng = await startEngine({ name: jack.name }, { bin: engine, timeoutMs: 120000 });
  const ws = new WebSocket(eng.url);
  ws.binaryType = 'arraybuffer';
  const events = [];
  ws.onmessage = (ev) => {
    if (typeof ev.data === 'string') for (const line of ev.data.split('\n')) if (line) events.push(JSON.parse(line));
  };
  await new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = reject;
  });
  const send = (msg) => {
    for (const frame of encodeMessage(msg)) ws.send(frame);
  };
  const until = async (what, pred, ms) => {
    for (const end = Date.now() + ms; Date.now() < end; await sleep(50)) {
      const e = events.find(pred);
      if (e) return e;
    }
    throw new Error('plugins_jack: no ' + what + ' within ' + ms + ' ms:\n' + eng.log());
  };
  try {
    await until('hello', (e) => e.type === 'hello', 20000);
    // A plug-in module per device, as separate user plug-ins are: each
    // its own instance and memory (the engine compiles the bytes once).
    const bytes = new Uint8Array(fs.readFileSync(wasm));
    const plugins = !asPlugins ? [] : ONE ? [{ name: 'fx', bytes }] : KINDS.map((k) => ({ name: 'fx' + k, bytes: bytes.slice() }));
    const t0 = Date.now();
    send({ type: 'dsp', plugins, meterKinds: [] });
    await until('dspok', (e) => e.type === 'dspok', 600000);
    const loadMs = Date.now() - t0;
    const failed = events.filter((e) => e.type === 'error');
    if (failed.length) throw new Error('plugins_jack: ' + failed.map((e) => e.message).join('; '));
    const chain = [];
    for (const k of how === 'none' ? [] : KINDS) chain.push({ id: 'd' + k, kind: k, enabled: true, ...(asPlugins ? { mod: ONE ? 'fx' : 'fx' + k } : {}) });
    send({ type: 'tracks', tracks: [{ id: 'a', program: 16, volume: 0.5, chain }] });
    send({ type: 'load', tracks: [{ id: 'a', program: 16, volume: 0.5, audible: true, notes: [0, 600, 57, 90], chain }] });
    send({ type: 'play', fromSec: 0 });
    await until('playing', (e) => e.type === 'pos' && e.playing, 20000);
    await sleep(1500);
    const mark = fs.readFileSync(jack.log, 'utf8').length;
    const jp = jackdPid(jack.name);
    const j0 = jp ? cpuSeconds(jp) : 0;
    const c0 = threadTimes(eng.pid);
    const w0 = process.hrtime.bigint();
    await sleep(HOLD * 1000);
    const c1 = threadTimes(eng.pid);
    const jackd = jp ? cpuSeconds(jp) - j0 : NaN;
    const wall = Number(process.hrtime.bigint() - w0) / 1e9;
    // The whole process, and its busiest thread (the audio callback's).
    let total = 0;
    let busiest = { name: '', s: 0 };
    const threads = [];
    for (const [tid, t] of c1) {
      const d = t.s - (c0.get(tid)?.s ?? 0);
      total += d;
      if (d > busiest.s) busiest = { name: t.name, s: d };
      threads.push({ tid, name: t.name, share: d / wall });
    }
    threads.sort((a, b) => b.share - a.share);
    const log = fs.readFileSync(jack.log, 'utf8').slice(mark).split('\n');
    const xruns = log.filter((l) => /XRun/i.test(l) && l.includes('marbulon-engine')).length;
    const late = log.filter((l) => l.includes('JackTimedDriver::Process XRun')).length;
    const engineLines = eng.log().split('\n').filter((l) => l.includes('wasm:'));
    const rms = heardRms(jack);
    return { share: total / wall, audio: busiest.s / wall, audioName: busiest.name, rms, xruns, late, loadMs, engineLines, threads, jackd: jackd / wall };
  } finally {
    ws.close();
    await eng.stop();
  }
}

console.log(`load average ${os.loadavg().map((v) => v.toFixed(1)).join(' ')} on ${os.cpus().length} cores`);
const jack = await startJack('plugbench', { log: path.join(os.tmpdir(), `mbe-plugbench-jackd-${process.pid}.log`), realtime: RT });
try {
  console.log(`${KINDS.length} kinds in series on one track, JACK dummy 48000 Hz, 128 frames, ${RT ? 'realtime' : 'no realtime'}, ${HOLD} s holds; ${path.basename(wasm)}`);
  for (const [how, what] of [['plugins', 'as plug-ins'], ['native', 'built in   '], ['none', 'no effects ']].filter(([h]) => SIDES.includes(h))) {
    const m = await side(jack, how);
    console.log(`  ${what}  ${(100 * m.share).toFixed(1).padStart(5)} % of a core (thread ${m.audioName} ${(100 * m.audio).toFixed(1)} %; jackd ${(100 * m.jackd).toFixed(1)} %)  xruns ${m.xruns}, output RMS after ${m.rms.toFixed(4)}  (late driver wake-ups ${m.late}; dsp answered in ${m.loadMs} ms)`);
    for (const l of m.engineLines) console.log('    ' + l);
    if (THREADS) console.log('    threads: ' + m.threads.filter((t) => t.share >= 0.0005).map((t) => `${t.name}/${t.tid} ${(100 * t.share).toFixed(2)} %`).join(', '));
  }
} finally {
  await jack.stop();
  fs.rmSync(jack.log, { force: true });
}
console.log(`load average ${os.loadavg().map((v) => v.toFixed(1)).join(' ')}`);
