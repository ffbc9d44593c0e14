// The export's bounce, not part of the tests: the demo song (the showcase a
// new browser user opens) bounced by the page's engine in Chromium's audio
// worklet, beside the same engine natively (marbulon-engine render, fed
// the very messages the page sent its worklet) and beside FluidSynth
// rendering the song's MIDI file (`fluidsynth -F`), one run each.
//
// Run: node bench/bounce.mjs   (from web/, after `make bench` built
// build/bench/engine/marbulon-engine; MARBULON_ENGINE_BIN names another)
//
// Speeds are seconds of audio per second of wall time. The worklet renders
// at the audio context's rate and the native tool at 48000 Hz, so the ratio
// is also given per frame. The worklet's time runs from the `bounce`
// message to the bounce's end, without the sample loading before it, which
// is reported apart; the native figure is the tool's own render time, with
// its loading of the messages left out too. FluidSynth's is the whole
// process (it reads its SoundFont first). A loaded machine stretches wall
// times; the worklet's thread is also timed by its CPU time over the
// bounce, set beside the native render's wall time: the native tool's CPU
// time cannot be told apart from its reading of 150 MB of messages, and a
// one-thread render's wall time is at least its CPU time, so that ratio
// errs against the worklet.
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, openClient } from '../tools/browser.mjs';
import { startServer, tempDir } from '../tools/server.mjs';
import { processesBelow, threadsOf, threadNs } from '../tools/threads.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const GM = process.env.MARBULON_SOUNDFONT || '/usr/share/sounds/sf3/MuseScore_General_Lite.sf3';
const engineBin = process.env.MARBULON_ENGINE_BIN || path.resolve(here, '../../build/bench/engine/marbulon-engine');
const loadAvg = async () => Number((await fs.readFile('/proc/loadavg', 'utf8')).split(' ')[0]);

const dir = await tempDir('marbulon-bounce-bench-');
const srv = await startServer({ args: ['-soundfont', GM] });
const b = await launchBrowser();
const out = { load: await loadAvg() };
try {
  const page = await openClient(b.browser, srv.url);
  // Every message the page sends its engine, as JSON text the native tool
  // reads (number arrays inline).
  await page.evaluate(() => {
    const { engine } = globalThis.__marbulon;
    globalThis.__msgs = [];
    const post = engine.post.bind(engine);
    const plain = (v) => (ArrayBuffer.isView(v) ? Array.from(v) : Array.isArray(v) ? v.map(plain) : v && typeof v === 'object' ? Object.fromEntries(Object.entries(v).map(([k, x]) => [k, plain(x)])) : v);
    engine.post = (m, t) => {
      if (!['dsp', 'plugins', 'recycle', 'bounce', 'stop'].includes(m.type)) globalThis.__msgs.push(JSON.stringify(plain(m)));
      post(m, t);
    };
  });
  await page.mouse.click(5, 300);
  // The bounce starts and the page answers once the engine has been asked;
  // the renderer's threads are read then and at the end: the worklet's
  // thread is the one that ran most in between.
  const started = await page.evaluate(async () => {
    const { engine, store } = globalThis.__marbulon;
    await engine.init();
    const src = document.querySelector('script[type=module]').src;
    const { bounce } = await import(new URL('../lib/bounce.js', src));
    const api = await import(new URL('../lib/api.js', src));
    const end = store.songEnd;
    const t0 = performance.now();
    const asked = new Promise((resolve) => {
      const post = engine.post;
      engine.post = (m, t) => {
        if (m.type === 'bounce') {
          engine.post = post;
          resolve(performance.now());
        }
        return post(m, t);
      };
    });
    const run = bounce(engine, store, api, { startTick: 0, endTick: end, tail: 0 }).then((audio) => ({ audio, t1: performance.now() }));
    globalThis.__run = Promise.all([asked, run]);
    return { t0, asked: await asked };
  });
  const renderers = processesBelow().filter((p) => p.type === 'renderer');
  const cpu = () => new Map(renderers.flatMap((p) => threadsOf(p.pid).map((t) => [p.pid + '/' + t.tid, { ns: threadNs(p.pid, t.tid), comm: t.comm }])));
  const before = cpu();
  const r = await page.evaluate(async () => {
    const [asked, { audio, t1 }] = await globalThis.__run;
    const { store, session } = globalThis.__marbulon;
    return {
      name: store.project.name, tracks: store.project.tracks.length, sec: store.tickToSec(store.songEnd), rate: audio.rate, frames: audio.left.length,
      renderMs: t1 - asked, ws: session.ws,
    };
  });
  const after = cpu();
  r.loadMs = started.asked - started.t0;
  r.msgs = await page.evaluate(() => globalThis.__msgs);
  let worklet = { ns: 0, comm: '' };
  for (const [k, v] of after) {
    const d = v.ns - (before.get(k)?.ns ?? v.ns);
    if (d > worklet.ns) worklet = { ns: d, comm: v.comm };
  }
  out.song = `${r.name}, ${r.tracks} tracks, ${r.sec.toFixed(1)} s`;
  out.worklet = {
    rate: r.rate, loadMs: Math.round(r.loadMs), renderMs: Math.round(r.renderMs), speed: r.sec / (r.renderMs / 1000),
    thread: worklet.comm, cpuMs: Math.round(worklet.ns / 1e6), cpuSpeed: r.sec / (worklet.ns / 1e9),
  };

  // The native engine on the same messages, played from the start.
  const msgFile = path.join(dir, 'song.msgs');
  await fs.writeFile(msgFile, [...r.msgs, JSON.stringify({ type: 'play', fromSec: 0, metronome: false })].join('\n') + '\n');
  const nat = { text: execFileSync(engineBin, ['render', msgFile, '--seconds', String(r.sec)], { encoding: 'utf8', maxBuffer: 1 << 24 }) };
  const m = /rendered in (\d+) ms natively/.exec(nat.text);
  if (!m) throw new Error('marbulon-engine render: ' + nat.text);
  out.native = { rate: 48000, renderMs: Number(m[1]), speed: r.sec / (Number(m[1]) / 1000), report: nat.text.trim() };

  // FluidSynth on the song's MIDI file, at 48000 Hz.
  const mid = path.join(dir, 'song.mid');
  const res = await fetch(new URL('/api/export/midi', srv.url), { headers: { 'X-Marbulon-Workspace': r.ws } });
  await fs.writeFile(mid, Buffer.from(await res.arrayBuffer()));
  const wav = path.join(dir, 'fluid.wav');
  const f0 = process.hrtime.bigint();
  const fl = spawnSync('fluidsynth', ['-ni', '-q', '-r', '48000', '-F', wav, GM, mid], { encoding: 'utf8' });
  const fluidMs = Number(process.hrtime.bigint() - f0) / 1e6;
  if (fl.status !== 0) throw new Error('fluidsynth: ' + fl.stderr);
  const fluidSec = Number(execFileSync('soxi', ['-D', wav], { encoding: 'utf8' }));
  out.fluidsynth = { rate: 48000, renderMs: Math.round(fluidMs), audioSec: fluidSec, speed: fluidSec / (fluidMs / 1000) };

  out.ratio = out.worklet.speed / out.native.speed;
  out.ratioPerFrame = (out.worklet.speed * r.rate) / (out.native.speed * 48000);
  out.cpuRatio = out.worklet.cpuSpeed / out.native.speed;
  out.cpuRatioPerFrame = (out.worklet.cpuSpeed * r.rate) / (out.native.speed * 48000);
  out.goal = '≥ 0.7× the native render';
  out.loadAfter = await loadAvg();
  const x = (v) => v.toFixed(1) + '× realtime';
  console.log(`song: ${out.song}`);
  console.log(`worklet bounce  ${x(out.worklet.speed)} (${out.worklet.renderMs} ms at ${r.rate} Hz; samples loaded first in ${out.worklet.loadMs} ms); by CPU time of its thread ("${worklet.comm}", ${out.worklet.cpuMs} ms) ${x(out.worklet.cpuSpeed)}`);
  console.log(`native render   ${x(out.native.speed)} (${out.native.renderMs} ms at 48000 Hz)`);
  console.log(`fluidsynth -F   ${x(out.fluidsynth.speed)} (${out.fluidsynth.renderMs} ms for ${fluidSec.toFixed(1)} s at 48000 Hz, whole process)`);
  console.log(`worklet / native: wall ${out.ratio.toFixed(2)} (per frame ${out.ratioPerFrame.toFixed(2)}), worklet CPU / native wall ${out.cpuRatio.toFixed(2)} (per frame ${out.cpuRatioPerFrame.toFixed(2)}); goal ${out.goal}; load average ${out.load} → ${out.loadAfter}`);
  console.log('BENCH ' + JSON.stringify({ ...out, native: { ...out.native, report: undefined } }));
  await page.close();
} finally {
  await b.close();
  await srv.stop();
  await fs.rm(dir, { recursive: true, force: true });
}
