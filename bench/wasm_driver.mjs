// Runs engine.wasm or dsp.wasm in Node's V8 for the native benchmarks beside
// it: they write a job (the same messages or block sequence they run
// natively), this prints one JSON line with the timings and a hash of the
// output, which the caller compares with its own.
//
//   node --no-liftoff bench/wasm_driver.mjs job.json
//
// Jobs:
//   {"module":"engine","wasm":path,"setup":[msg...],"mode":"bounce","steps":32}
//   {"module":"engine","wasm":path,"setup":[msg...],"mode":"blocks","warm":8,"blocks":60}
//   {"module":"dsp","wasm":path,"chain":[{"kind":k,"params":[[i,v]...]}...],
//    "block":128,"hashFrames":n,"timeFrames":n}
//   (a module with the chain runner of bench/dsp_chain.h plays the blocks
//   itself; else each block is copied in and each device called from here)
// A message is {"text":"...","f32":[[...]...]} (its attachments, if any).

import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';
// The same output hash as the native side's.
import { FNV_BASIS as kFnvBasis, hashWords, ioViews, noise } from '../web/tools/wordhash.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const { createEngine } = await import(join(here, '../web/audio/engine_harness.mjs'));

// CPU time of this process in ns (what a wall clock adds on a loaded
// machine is the time other processes hold the core). After the warm-up
// V8's helper threads are idle, so it is this thread's time.
function cpuNs() {
  const u = process.cpuUsage();
  return (u.user + u.system) * 1000;
}

// The steady-state CPU time of `step(units)`, in ns per unit: warm-up until
// V8's optimizing compiles are in (on a pinned core they share the core with
// this thread, so they finish late) and for at least `minWarmNs`, then the
// median of `chunks` timed calls, which drops the disturbed ones. With
// `grow`, the chunk doubles during the warm-up until one takes 2 ms (the
// clock counts microseconds). bench/stats.h times the native side so.
function steadyNs(step, units, chunks, minWarmNs, grow = false) {
  const start = cpuNs();
  do {
    const t0 = cpuNs();
    step(units);
    if (grow && cpuNs() - t0 < 2e6) units *= 2;
  } while (cpuNs() - start < minWarmNs);
  const t = [];
  for (let c = 0; c < chunks; c++) {
    const t0 = cpuNs();
    step(units);
    t.push(cpuNs() - t0);
  }
  t.sort((a, b) => a - b);
  const m = t.length >> 1;
  return (t.length % 2 ? t[m] : (t[m - 1] + t[m]) / 2) / units;
}
const kChunks = 15;
const kWarmNs = 150e6;

async function engineJob(job) {
  const e = await createEngine(readFileSync(job.wasm), 48000);
  const x = e.exports;
  for (const m of job.setup) e.msg(m.text, (m.f32 || []).map((a) => new Float32Array(a)));
  const now = cpuNs;
  let h = kFnvBasis;
  if (job.mode === 'bounce') {
    let ns = 0, frames = 0;
    for (;;) {
      const t0 = now();
      const more = x.tv_bounce(job.steps);
      ns += now() - t0;
      for (const { ev } of e.drain()) {
        if (ev.type !== 'cap') continue;
        h = hashWords(h, new Uint32Array(ev.audio.buffer, 0, ev.frames * 2));
        frames += ev.frames;
      }
      if (!more) break;
    }
    return { ns, frames, hash: h };
  }
  const block = () => {
    x.tv_process(128, 0, 0);
    x.tv_events_done();
  };
  for (let b = 0; b < job.warm; b++) block();
  const per = Math.max(1, Math.ceil(job.blocks / kChunks));
  const ns = steadyNs(() => {
    for (let b = 0; b < per; b++) block();
  }, per, kChunks, 0);  // the voices' state moves on: warm only job.warm blocks
  // The hash: a few more blocks, read back after each.
  for (let b = 0; b < 4; b++) {
    block();
    const mem = x.memory.buffer;
    h = hashWords(h, new Uint32Array(mem, x.tv_out_l(), 128));
    h = hashWords(h, new Uint32Array(mem, x.tv_out_r(), 128));
  }
  return { nsPerBlock: ns, hash: h };
}

async function dspJob(job) {
  const { instance } = await WebAssembly.instantiate(readFileSync(job.wasm), {});
  const x = instance.exports;
  const handles = job.chain.map((c) => {
    const h = x.create(c.kind, 48000);
    for (const [i, v] of c.params) x.set_param(h, i, v);
    return h;
  });
  const n = job.block, maxBlock = x.max_block();
  const l = noise(n, 1), r = noise(n, 2);
  let run;
  if (x.chain_run) {
    // The module plays the chain itself, as the page's engine does: one
    // call per chunk, the input written once.
    const count = handles.length;
    new Uint32Array(x.memory.buffer, x.chain_handles(), count).set(handles);
    new Float32Array(x.memory.buffer, x.chain_in(), n).set(l);
    new Float32Array(x.memory.buffer, x.chain_in() + 4 * maxBlock, n).set(r);
    const words = (at) => new Uint32Array(x.memory.buffer, at, n);
    run = (frames, hashing) => {
      if (!hashing) {
        x.chain_run(count, n, frames / n);
        return 0;
      }
      let h = kFnvBasis;
      for (let done = 0; done < frames; done += n) {
        const at = x.chain_run(count, n, 1) ? x.chain_out() : x.chain_in();
        h = hashWords(h, words(at));
        h = hashWords(h, words(at + 4 * maxBlock));
      }
      return h;
    };
  } else {
    const io = ioViews(x, n, maxBlock);
    run = (frames, hashing) => {
      let h = kFnvBasis;
      for (let done = 0; done < frames; done += n) {
        const v = io.fresh();
        v.l.set(l);
        v.r.set(r);
        for (let k = 0; k < handles.length; k++) x.process(handles[k], n);
        if (hashing) {
          const w = io.fresh();
          h = hashWords(h, w.wl);
          h = hashWords(h, w.wr);
        }
      }
      return h;
    };
  }
  const hash = run(job.hashFrames, true);
  const per = Math.max(n, Math.ceil(job.timeFrames / kChunks / n) * n);
  const ns = steadyNs((frames) => run(frames, false), per, kChunks, kWarmNs, true);
  return { nsPerFrame: ns, hash };
}

const job = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const out = job.module === 'dsp' ? await dspJob(job) : await engineJob(job);
process.stdout.write(JSON.stringify(out) + '\n');
