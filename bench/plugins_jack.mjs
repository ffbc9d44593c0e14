// The 22 built-in kinds in series on one track of marbulon-engine on a JACK
// dummy server of its own (48 kHz, 128 frames): once as plug-ins (every
// device a kind of dsp_scalar.wasm, sent as the page sends its plug-ins and
// compiled by the engine, or taken from its cache) and once built in. For
// each, a held organ note plays through the chain and the engine's share of
// a core is its CPU time over the wall time of the hold (read from /proc),
// beside the xruns jackd logged for it meanwhile. One run.
//   node --experimental-websocket bench/plugins_jack.mjs [marbulon-engine [dsp_scalar.wasm]]
// BENCH_HOLD: seconds per hold (default 10); BENCH_RT=0: no realtime priority.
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
const KINDS = 22;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

for (const [what, ok] of [[engine, fs.existsSync(engine)], [wasm, fs.existsSync(wasm)], ['WebSocket (run node with --experimental-websocket)', !!globalThis.WebSocket]]) {
  if (!ok) {
    console.error('plugins_jack: missing ' + what);
    process.exit(1);
  }
}

// utime + stime of every thread of the process, in seconds.
const tick = 100; // USER_HZ on Linux
function cpuSeconds(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const rest = f.slice(f.lastIndexOf(')') + 2).split(' ');
  return (Number(rest[11]) + Number(rest[12])) / tick;
}

async function side(jack, asPlugins) {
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
    const plugins = asPlugins ? [{ name: 'fx', bytes: new Uint8Array(fs.readFileSync(wasm)) }] : [];
    const t0 = Date.now();
    send({ type: 'dsp', plugins, meterKinds: [] });
    await until('dspok', (e) => e.type === 'dspok', 600000);
    const loadMs = Date.now() - t0;
    const failed = events.filter((e) => e.type === 'error');
    if (failed.length) throw new Error('plugins_jack: ' + failed.map((e) => e.message).join('; '));
    const chain = [];
    for (let k = 0; k < KINDS; k++) chain.push(asPlugins ? { id: 'd' + k, kind: k, mod: 'fx' } : { id: 'd' + k, kind: k });
    send({ type: 'tracks', tracks: [{ id: 'a', program: 16, volume: 0.5, chain }] });
    send({ type: 'load', tracks: [{ id: 'a', program: 16, notes: [0, 600, 57, 90] }] });
    send({ type: 'play', fromSec: 0 });
    await until('playing', (e) => e.type === 'pos' && e.playing, 20000);
    await sleep(1500);
    const mark = fs.readFileSync(jack.log, 'utf8').length;
    const c0 = cpuSeconds(eng.pid);
    const w0 = process.hrtime.bigint();
    await sleep(HOLD * 1000);
    const c1 = cpuSeconds(eng.pid);
    const wall = Number(process.hrtime.bigint() - w0) / 1e9;
    const log = fs.readFileSync(jack.log, 'utf8').slice(mark).split('\n');
    const xruns = log.filter((l) => /XRun/i.test(l) && l.includes('marbulon-engine')).length;
    const late = log.filter((l) => l.includes('JackTimedDriver::Process XRun')).length;
    const engineLines = eng.log().split('\n').filter((l) => l.startsWith('wasm:'));
    return { share: (c1 - c0) / wall, xruns, late, loadMs, engineLines };
  } finally {
    ws.close();
    await eng.stop();
  }
}

console.log(`load average ${os.loadavg().map((v) => v.toFixed(1)).join(' ')} on ${os.cpus().length} cores`);
const jack = await startJack('plugbench', { log: path.join(os.tmpdir(), `mbe-plugbench-jackd-${process.pid}.log`), realtime: RT });
try {
  console.log(`${KINDS} kinds in series on one track, JACK dummy 48000 Hz, 128 frames, ${RT ? 'realtime' : 'no realtime'}, ${HOLD} s holds; ${path.basename(wasm)}`);
  for (const asPlugins of [true, false]) {
    const m = await side(jack, asPlugins);
    const what = asPlugins ? 'as plug-ins' : 'built in   ';
    console.log(`  ${what}  ${(100 * m.share).toFixed(1).padStart(5)} % of a core  xruns ${m.xruns}  (late driver wake-ups ${m.late}; dsp answered in ${m.loadMs} ms)`);
    for (const l of m.engineLines) console.log('    ' + l);
  }
} finally {
  await jack.stop();
  fs.rmSync(jack.log, { force: true });
}
console.log(`load average ${os.loadavg().map((v) => v.toFixed(1)).join(' ')}`);
