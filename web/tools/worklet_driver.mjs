// The module side of the native engine and effect benchmarks, in Chromium:
// the same jobs as bench/wasm_driver.mjs (which runs them in Node), run in an
// AudioWorklet of an OfflineAudioContext, one 128-frame quantum per process
// call as a page plays. Prints the same one-line reply.
//
//   MARBULON_WASM_DRIVER=$PWD/web/tools/worklet_driver.mjs build/bench/bench/bench_engine
//   MARBULON_WASM_DRIVER=$PWD/web/tools/worklet_driver.mjs build/bench/bench/bench_dsp
//
// Timing: the render of the job's timed quanta (after its hashing and
// warming up, from where the render is suspended), less the same quanta of
// a processor that only outputs a fixed block (the graph's own cost,
// reported apart as graphNs). A bounce runs inside one process call and is timed
// there.
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, serveFolder } from './browser.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const job = JSON.parse(await fs.readFile(process.argv[process.argv.length - 1], 'utf8'));
const bytes = await fs.readFile(job.wasm);
// Node's driver runs with the optimizing tier from the start; so does this.
const browser = await launchBrowser({ args: ['--js-flags=--no-liftoff'] });
const files = await serveFolder(here);

// The quanta a job renders, and how many of them come before the timed
// part (hashing and warming up, as the Node driver leaves them untimed).
function quantaOf(j) {
  if (j.module === 'dsp') return [(j.hashFrames + j.timeFrames / 4 + j.timeFrames) / j.block, (j.hashFrames + j.timeFrames / 4) / j.block];
  if (j.mode === 'bounce') return [1, 0];
  return [j.warm + j.blocks + 4, j.warm];
}

try {
  const page = await browser.browser.newPage();
  await page.goto(files.url + 'worklet_job.js');
  const reply = await page.evaluate(async ({ job, bytes, quanta: [quanta, untimed] }) => {
    const enc = new TextEncoder();
    const options = { ...job, bytes: Uint8Array.from(atob(bytes), (c) => c.charCodeAt(0)) };
    if (job.setup) options.setup = job.setup.map((m) => ({ text: enc.encode(m.text), f32: (m.f32 || []).map((a) => Float32Array.from(a)) }));
    const render = async (idle) => {
      const ctx = new OfflineAudioContext(2, quanta * 128, 48000);
      await ctx.audioWorklet.addModule('worklet_job.js');
      const got = [];
      const node = new AudioWorkletNode(ctx, 'bench-job', { numberOfInputs: 0, outputChannelCount: [2], processorOptions: idle ? { idle: true } : options });
      node.port.onmessage = (e) => got.push(e.data);
      node.connect(ctx.destination);
      // The processor is made (the module compiled, the job set up) on the
      // rendering thread before the render starts; wait for it.
      for (let i = 0; i < 3000 && !got.some((m) => m.ready); i++) await new Promise((r) => setTimeout(r, 10));
      // The clock starts where the render is suspended after the untimed
      // quanta.
      let t0 = performance.now();
      if (untimed) {
        ctx.suspend((untimed * 128) / 48000).then(() => {
          t0 = performance.now();
          ctx.resume();
        });
      }
      await ctx.startRendering();
      const ms = performance.now() - t0;
      for (let i = 0; i < 100 && !idle && !got.length; i++) await new Promise((r) => setTimeout(r, 10));
      return { ms, got };
    };
    const work = await render(false);
    const idle = await render(true);
    const err = work.got.find((m) => m.error);
    if (err) throw new Error(err.error);
    const out = Object.assign({}, ...work.got);
    const netNs = Math.max(0, work.ms - idle.ms) * 1e6;
    const timed = quanta - untimed;
    if (job.module === 'dsp') {
      const frames = timed * job.block;
      return { nsPerFrame: netNs / frames, hash: out.hash, graphNs: (idle.ms * 1e6) / frames };
    }
    if (job.mode === 'bounce') return { ns: out.ns, frames: out.frames, hash: out.hash };
    return { nsPerBlock: netNs / timed, hash: out.hash, graphNs: (idle.ms * 1e6) / timed };
  }, { job, bytes: bytes.toString('base64'), quanta: quantaOf(job) });
  process.stdout.write(JSON.stringify(reply) + '\n');
} finally {
  await browser.close();
  await files.close();
}
