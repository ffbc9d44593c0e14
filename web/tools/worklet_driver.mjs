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
//
// With MARBULON_WORKLET=page an engine job in blocks runs through the page's
// own processor (audio/worklet.js) instead: its messages go in as the page
// sends them, over the node's port, and every quantum takes the page's path
// (its copies, engine calls and events posted back); the hash is taken from
// the rendered output. The difference to the plain run is what the page adds.
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, serveFolder } from './browser.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const job = JSON.parse(await fs.readFile(process.argv[process.argv.length - 1], 'utf8'));
// The other drivers time an engine job as one warm-up chunk and 15 timed
// chunks of whole blocks, so they render more blocks than asked before
// hashing; render and hash the same quanta here.
if (job.module === 'engine' && job.mode !== 'bounce') job.blocks = 16 * Math.max(1, Math.ceil(job.blocks / 15));
const bytes = await fs.readFile(job.wasm);
// Node's driver runs with the optimizing tier from the start; so does this.
const browser = await launchBrowser({ args: ['--js-flags=--no-liftoff'] });
const files = await serveFolder(path.dirname(here));
const pageWorklet = process.env.MARBULON_WORKLET === 'page' && job.module === 'engine' && job.mode !== 'bounce';

// The quanta a job renders, and how many of them come before the timed
// part (hashing and warming up, as the Node driver leaves them untimed).
function quantaOf(j) {
  if (j.module === 'dsp') return [(j.hashFrames + j.timeFrames / 4 + j.timeFrames) / j.block, (j.hashFrames + j.timeFrames / 4) / j.block];
  if (j.mode === 'bounce') return [1, 0];
  return [j.warm + j.blocks + 4, j.warm];
}

try {
  const page = await browser.browser.newPage();
  await page.goto(files.url + 'tools/worklet_job.js');
  const reply = await page.evaluate(async ({ job, bytes, quanta: [quanta, untimed], pageWorklet }) => {
    const enc = new TextEncoder();
    const options = { ...job, bytes: Uint8Array.from(atob(bytes), (c) => c.charCodeAt(0)) };
    if (job.setup) options.setup = job.setup.map((m) => ({ text: enc.encode(m.text), f32: (m.f32 || []).map((a) => Float32Array.from(a)) }));
    // The page's messages: the job's texts with their arrays back in place.
    const bin = (v, f32) => {
      if (Array.isArray(v)) return v.map((x) => bin(x, f32));
      if (v && typeof v === 'object') {
        if (typeof v.$bin === 'number') return Float32Array.from(f32[v.$bin]);
        return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, bin(x, f32)]));
      }
      return v;
    };
    const render = async (idle) => {
      const ctx = new OfflineAudioContext(2, quanta * 128, 48000);
      const asPage = pageWorklet && !idle;
      await ctx.audioWorklet.addModule(asPage ? '../audio/worklet.js' : 'worklet_job.js');
      const got = [];
      const node = asPage
        ? new AudioWorkletNode(ctx, 'marbulon-synth', { numberOfInputs: 1, outputChannelCount: [2], processorOptions: { engine: options.bytes } })
        : new AudioWorkletNode(ctx, 'bench-job', { numberOfInputs: 0, outputChannelCount: [2], processorOptions: idle ? { idle: true } : options });
      node.port.onmessage = (e) => got.push(e.data);
      node.connect(ctx.destination);
      if (asPage) {
        for (const m of job.setup) node.port.postMessage(bin(JSON.parse(m.text), m.f32 || []));
        // Answered once everything before it was handled, as at the page's start.
        node.port.postMessage({ type: 'dsp', plugins: [] });
      }
      const ready = (m) => (asPage ? m.type === 'dspok' || m.type === 'error' : m.ready);
      // The processor is made (the module compiled, the job set up) on the
      // rendering thread before the render starts; wait for it.
      for (let i = 0; i < 3000 && !got.some(ready); i++) await new Promise((r) => setTimeout(r, 10));
      // The clock starts where the render is suspended after the untimed
      // quanta.
      let t0 = performance.now();
      if (untimed) {
        ctx.suspend((untimed * 128) / 48000).then(() => {
          t0 = performance.now();
          ctx.resume();
        });
      }
      const out = await ctx.startRendering();
      const ms = performance.now() - t0;
      if (asPage) {
        // The quanta the plain run hashes, left then right, from the output.
        const from = job.warm + job.blocks;
        let h = 2166136261;
        for (let q = from; q < from + 4; q++) {
          for (let c = 0; c < 2; c++) {
            const words = new Uint32Array(out.getChannelData(c).buffer, q * 512, 128);
            for (const w of words) for (let k = 0; k < 32; k += 8) h = Math.imul(h ^ ((w >>> k) & 0xff), 16777619);
          }
        }
        const err = got.find((m) => m.type === 'error');
        return { ms, got: [err ? { error: err.message } : { hash: h >>> 0 }] };
      }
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
  }, { job, bytes: bytes.toString('base64'), quanta: quantaOf(job), pageWorklet });
  process.stdout.write(JSON.stringify(reply) + '\n');
} finally {
  await browser.close();
  await files.close();
}
