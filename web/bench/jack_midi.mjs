// Live MIDI to sound through marbulon-engine on JACK, not part of the tests.
// One run, on a JACK dummy server of its own (48 kHz, 128 frames, realtime):
// 1. The engine, with the page in headless Chromium connected to it and a
//    MIDI track armed, so that the engine plays what its MIDI input gets.
//    A small JACK client (jack_midi.c, compiled here) sends note-ons on a
//    MIDI output the engine finds and opens by itself, and listens on an
//    audio input wired from the engine's output: per note the frames from
//    the note-on's frame to the first sample above the threshold.
// 2. The peer: the same client wired to the same program's click mode, a
//    JACK client that turns each note-on into a click in the same cycle.
//    Its figure is what JACK's graph costs (a loop in the graph costs one
//    cycle), so the engine's figure less the peer's is what the engine adds.
// Run: MARBULON_ENGINE_BIN=… MARBULON_SERVER_BIN=… MARBULON_WASM_DIR=…
//   node --experimental-websocket bench/jack_midi.mjs
// (MARBULON_NOTES: notes per path, 500 by default; MARBULON_THRESHOLD: the
// level a note's first sample must pass, 1e-3 by default)
import path from 'node:path';
import fs from 'node:fs';
import os from 'node:os';
import readline from 'node:readline';
import { spawn, execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { openClient } from '../tools/browser.mjs';
import { command } from '../tools/server.mjs';
import { openRig } from '../tools/rig.mjs';
import { startJack, startEngine, engineBin } from '../tools/native.mjs';
import { loadAvg } from './trace.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const NOTES = Number(process.env.MARBULON_NOTES || 500);
const THRESHOLD = Number(process.env.MARBULON_THRESHOLD || 1e-3);
const r3 = (x) => Math.round(x * 1000) / 1000;

function pct(a) {
  const s = a.slice().sort((x, y) => x - y);
  if (!s.length) return { n: 0 };
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { n: s.length, min: s[0], median: s[s.length >> 1], p99: at(0.99), max: s[s.length - 1] };
}

// A client of jack_midi.c under the bench's JACK server: its lines as they
// come, and a stop by its pid.
function jackClient(bin, jack, args) {
  const child = spawn(bin, args, { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, JACK_DEFAULT_SERVER: jack.name } });
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const lines = [];
  let wake = null;
  readline.createInterface({ input: child.stdout }).on('line', (l) => {
    lines.push(l);
    wake?.();
  });
  const exited = new Promise((r) => child.once('exit', r));
  // The next line matching re, within ms.
  let read = 0;
  const next = async (re, ms) => {
    const end = Date.now() + ms;
    for (;;) {
      while (read < lines.length) {
        const l = lines[read++];
        if (re.test(l)) return l;
      }
      if (child.exitCode !== null) throw new Error(args.join(' ') + ' exited ' + child.exitCode + ': ' + err);
      if (Date.now() > end) throw new Error(args.join(' ') + ': no ' + re + ' within ' + ms + ' ms: ' + err);
      await new Promise((r) => {
        wake = r;
        setTimeout(r, 200);
      });
      wake = null;
    }
  };
  return {
    next,
    go: () => child.stdin.write('go\n'),
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      const t = setTimeout(() => child.exitCode === null && child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(t);
    },
  };
}

const xruns = (jack) => (fs.readFileSync(jack.log, 'utf8').match(/xrun/gi) || []).length;

// jackd's complaints since a point in its log, by kind (numbers taken out):
// late timer wake-ups of the dummy driver, or a client that had not
// finished its cycle, and which.
function complaints(jack, from) {
  const by = {};
  for (const l of fs.readFileSync(jack.log, 'utf8').slice(from).split('\n')) {
    if (!/xrun|not finished|timeout|late/i.test(l)) continue;
    const k = l.replace(/[0-9]+/g, '#').trim();
    by[k] = (by[k] || 0) + 1;
  }
  return by;
}

// NOTES notes from a measuring client already wired: latencies in frames,
// and each note's offset in its cycle.
async function measure(client, jack, period, rate) {
  const before = xruns(jack);
  const logAt = fs.statSync(jack.log).size;
  const load = [loadAvg()];
  client.go();
  const lat = [];
  const clean = [];  // notes during which jackd reported no xrun
  const fromCycle = [];
  const misses = [];
  const raw = [];
  for (let k = 0; k < NOTES; k++) {
    const l = await client.next(/^(lat|miss) /, 10000);
    const [kind, a, b, c] = l.split(' ');
    raw.push(l + ' x' + xruns(jack));
    if (kind === 'miss') {
      misses.push({ note: k, xruns: Number(b) });  // which notes: the first ones, or any
      continue;
    }
    lat.push(Number(a));
    if (Number(c) === 0) clean.push(Number(a));
    fromCycle.push(Number(a) + Number(b));
  }
  load.push(loadAvg());
  if (process.env.MARBULON_RAW === '1') console.error(raw.join('\n'));
  const frames = pct(lat);
  const ms = (f) => r3((f / rate) * 1000);
  return {
    frames,
    ms: { median: ms(frames.median), p99: ms(frames.p99), max: ms(frames.max) },
    blocks: { median: r3(frames.median / period), p99: r3(frames.p99 / period) },
    // From the start of the cycle that sent the note: whether the path
    // keeps a note's place inside its cycle or starts it at a block's edge.
    fromCycleStartFrames: pct(fromCycle),
    // The notes jackd reported no xrun for, from the note-on until 100 ms
    // after its sound: what the path costs when every client ran in time,
    // apart from a machine too busy for them.
    noXrunFrames: pct(clean),
    misses,
    xruns: xruns(jack) - before,
    jackd: complaints(jack, logAt),
    load,
  };
}

// What the run started, stopped in the reverse order by their pids, at its
// end or when the run is interrupted.
let dir = '';
let rig;
let jack;
let eng;
let page;
const clients = [];
let cleaning = null;
const cleanup = () => (cleaning ??= (async () => {
  for (const c of clients) await c.stop().catch(() => {});
  await page?.close().catch(() => {});
  await eng?.stop();
  await jack?.stop();
  await rig?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
})());
for (const sig of ['SIGINT', 'SIGTERM']) {
  process.once(sig, () => cleanup().finally(() => process.exit(1)));
}

async function main() {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'marbulon-jack-midi-'));
  const bin = path.join(dir, 'jack_midi');
  execFileSync('cc', ['-O2', '-Wall', '-o', bin, path.join(here, 'jack_midi.c'), '-ljack', '-lm'], { stdio: 'inherit' });
  try {
    rig = await openRig({
      args: (d) => ['-dir', path.join(d, 'song')],
      async seed(url) {
        await command(url, 'AddTrack', { id: 'keys', name: 'Keys', role: 'keys' });
      },
    });
    jack = await startJack('jmb', { log: path.join(dir, 'jackd.log'), realtime: true });
    const tool = (t, args) => execFileSync(t, args, { encoding: 'utf8', env: { ...process.env, JACK_DEFAULT_SERVER: jack.name } });
    eng = await startEngine(jack, { bin: engineBin });
    page = await openClient(rig.browser.browser, rig.url + '?engine=' + eng.url);
    await page.waitForFunction(() => globalThis.__marbulon.engine.native === true, null, { timeout: 30000 });
    await page.locator('.th-row[data-track="keys"] [data-act="arm"]').click();
    await page.waitForFunction(() => globalThis.__marbulon.store.transport.armedTrackId === 'keys');

    // 1. The engine: its output's first channel into the client.
    const viaEngine = jackClient(bin, jack, ['measure', 'mbb-engine', String(NOTES), String(THRESHOLD)]);
    clients.push(viaEngine);
    const [, period, rate] = (await viaEngine.next(/^ready /, 20000)).split(' ').map(Number);
    await page.waitForFunction(() => (globalThis.__marbulon.engine.midiNames || []).some((n) => n.includes('mbb-engine')), null, { timeout: 30000 });
    const outs = tool('jack_lsp', ['-p']).split('\n').filter((l, i, a) => l.startsWith('marbulon-engine:') && /output/.test(a[i + 1] || ''));
    if (!outs.length) throw new Error('no engine output port: ' + tool('jack_lsp', []));
    tool('jack_connect', [outs[0], 'mbb-engine:in']);
    const wired = tool('jack_lsp', ['-c', 'mbb-engine:midi_out']);
    if (!/marbulon-engine-midi/.test(wired)) throw new Error('the engine did not open the MIDI port: ' + wired);
    const engine = await measure(viaEngine, jack, period, rate);
    await viaEngine.stop();

    // 2. The peer: nothing but the click client between the two ports.
    const clicker = jackClient(bin, jack, ['click', 'mbb-click']);
    clients.push(clicker);
    await clicker.next(/^ready /, 20000);
    const viaPeer = jackClient(bin, jack, ['measure', 'mbb-peer', String(NOTES), String(THRESHOLD)]);
    clients.push(viaPeer);
    await viaPeer.next(/^ready /, 20000);
    tool('jack_connect', ['mbb-peer:midi_out', 'mbb-click:midi_in']);
    tool('jack_connect', ['mbb-click:out', 'mbb-peer:in']);
    const peer = await measure(viaPeer, jack, period, rate);
    await viaPeer.stop();
    await clicker.stop();

    // The client's own check: through the click client a note must come
    // back exactly one cycle later, or its frame accounting is wrong and
    // neither figure means anything.
    if (peer.noXrunFrames.median !== period) throw new Error('the peer measured ' + JSON.stringify(peer.noXrunFrames) + ', not one cycle of ' + period);
    const added = {
    noXrunMedianBlocks: r3((engine.noXrunFrames.median - peer.noXrunFrames.median) / period),
    noXrunP99Blocks: r3((engine.noXrunFrames.p99 - peer.noXrunFrames.p99) / period),
      medianBlocks: r3((engine.frames.median - peer.frames.median) / period),
      p99Blocks: r3((engine.frames.p99 - peer.frames.p99) / period),
      goalBlocks: 1,
    };
    added.withinGoal = added.medianBlocks <= 1 && added.p99Blocks <= 1;
    console.log(JSON.stringify({
      jack: { rate, period, blockMs: r3((period / rate) * 1000), threshold: THRESHOLD },
      notes: NOTES,
      engine,
      peer,
      engineAddsBeyondPeer: added,
      pageErrors: page.errors,
      load: loadAvg(),
    }, null, 1));
  } finally {
    await cleanup();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
