// The module side of the native engine and effect benchmarks, in Chromium:
// the same jobs as bench/wasm_driver.mjs (which runs them in Node), run in an
// AudioWorklet of an OfflineAudioContext, one 128-frame quantum per process
// call as a page plays. Prints the same one-line reply.
//
//   MARBULON_WASM_DRIVER=$PWD/web/tools/worklet_driver.mjs build/bench/bench/bench_engine
//   MARBULON_WASM_DRIVER=$PWD/web/tools/worklet_driver.mjs build/bench/bench/bench_dsp
//
// Timing: the render of the job's quanta, less the render of as many quanta
// by a processor that only outputs silence (the graph's own cost, reported
// apart as graphNs). A bounce runs inside one process call and is timed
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

function quantaOf(j) {
  if (j.module === 'dsp') return (j.hashFrames + j.timeFrames / 4 + j.timeFrames) / j.block;
  if (j.mode === 'bounce') return 1;
  return j.warm + j.blocks + 4;
}

try {
  const page = await browser.browser.newPage();
  await page.goto(files.url + 'worklet_job.js');
  const reply = await page.evaluate(async ({ job, bytes, quanta }) => {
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
      const t0 = performance.now();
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
    if (job.module === 'dsp') {
      const frames = quanta * job.block;
      return { nsPerFrame: netNs / frames, hash: out.hash, graphNs: (idle.ms * 1e6) / frames };
    }
    if (job.mode === 'bounce') return out;
    return { nsPerBlock: netNs / quanta, hash: out.hash, graphNs: (idle.ms * 1e6) / quanta };
  }, { job, bytes: bytes.toString('base64'), quanta: quantaOf(job) });
  process.stdout.write(JSON.stringify(reply) + '\n');
} finally {
  await browser.close();
  await files.close();
}
