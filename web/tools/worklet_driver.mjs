// The module side of the native engine and effect benchmarks, in Chromium:
// the same jobs as bench/wasm_driver.mjs (which runs them in Node), run in an
// AudioWorklet of an OfflineAudioContext, one 128-frame quantum per process
// call as a page plays. Prints the same one-line reply.
//
//   MARBULON_WASM_DRIVER=$PWD/web/tools/worklet_driver.mjs build/bench/bench/bench_engine
//   MARBULON_WASM_DRIVER=$PWD/web/tools/worklet_driver.mjs build/bench/bench/bench_dsp
//
// MARBULON_CHROMIUM_CPUS (a taskset list, e.g. 4-5) pins Chromium to those
// cores, all but the worklet thread: that one goes onto the cores this
// driver was started on, which are the native side's (taskset -c 3
// bench_engine), so both sides run on the same core in turn; or onto
// MARBULON_WORKLET_CPUS when given. MARBULON_WORKLET_CHUNKS=1 prints every
// chunk's time to stderr.
// MARBULON_WORKLET_BLOCKS=k (dsp jobs) plays k blocks through the chain in
// each process call after the hashed ones, instead of one: the graph's own
// cost, which varies by several ns a frame between chunks, then weighs
// 1/k as much against the kinds' (the cheapest take a few ns a frame). The
// native peer plays k times as many blocks a chunk. Default 1, as a page.
//
// Timing: CPU time of the thread that renders the worklet, as the scheduler
// counts it (schedstat, in ns), read while the render is suspended at the
// edges of each timed chunk; other threads and processes on the cores do not
// count. The timed chunks are the other drivers' (after the job's warming
// up, and for a dsp job its hashing), each followed by a chunk of as many
// idle quanta that only output a fixed block: the audio graph's own cost,
// reported apart as graphNs. A job's time is the median over its chunks of
// each less the idle chunk after it, which cancels what the machine's load
// does to both. A bounce runs inside one process call, which is timed alone:
// the engine's steps only, as the native side times them. A second instance
// bounces first, in the call before, for the hash; that call also has V8
// compile (lazily, at their first call) the functions a bounce runs, which
// would otherwise count in the timed one, as no native figure counts its
// compiler. With a native peer for the bounce, the native side bounces on
// the same core just before each of the two calls (the first a warm-up).
// What this cannot resolve: the graph's own cost (20-50 ns a frame) varies
// between chunks, and on a loaded machine the result moves by about half a
// ns a frame between runs, more than the cheapest kinds at their defaults
// take.
//
// With MARBULON_WORKLET=page an engine job in blocks runs through the page's
// own processor (audio/worklet.js) instead: its messages go in as the page
// sends them, over the node's port, and every quantum takes the page's path
// (its copies, engine calls and events posted back); the hash is taken from
// the rendered output. That processor has no idle quanta, so a second render
// of idle quanta only, suspended at the same quanta, gives the graph's cost
// (the difference of the two medians).
// The difference to the plain run is what the page adds.
import fs from 'node:fs/promises';
import { execFileSync, spawn } from 'node:child_process';
import readline from 'node:readline';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, serveFolder } from './browser.mjs';
import { processesBelow, threadNs, threadsOf } from './threads.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const kChunks = 15;  // timed chunks, as the other drivers take

// ---- the worklet thread's CPU clock ----

// Chromium renders every OfflineAudioContext of a page on one thread of its
// renderer, "Offline AudioWorkletThread" (the kernel keeps 15 bytes of a
// name); the one page here has the only one.
function workletThread(root = process.pid) {
  const found = [];
  for (const { pid } of processesBelow(root)) {
    for (const { tid, comm } of threadsOf(pid)) if (comm.startsWith('Offline AudioWo')) found.push({ pid, tid });
  }
  if (found.length !== 1) throw new Error(`want one audio worklet thread in Chromium, found ${found.length}`);
  return found[0];
}

function threadCpuNs({ pid, tid }) {
  const ns = threadNs(pid, tid);
  if (!Number.isFinite(ns)) throw new Error('the audio worklet thread is gone');
  return ns;
}

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

// ---- the native side in turn ----

// A blocks job may name a native peer ("native": [program, args...]): it
// renders the same blocks natively, n at a time, when asked (a line "n",
// answered by the CPU ns they took; "hash" answers the hash of 4 more).
// For a dsp job, MARBULON_NATIVE_PEER names bench_engine, which plays the
// job's chain so (--dsp-chunks, the job file; "hash" answers the hash of
// the first hashFrames and the kinds' names), and a line on stderr gives
// the figures in turn, since bench_dsp reads only its own.
// It runs on the worklet thread's core, and each timed chunk of the
// worklet is preceded by one of its own while the render is suspended, so
// the two sides take turns on one core within milliseconds: whatever slows
// the core down (other processes, a host sharing it) slows both alike.
// A bounce job's peer answers a line "bounce" by bouncing the job's song
// natively: "ns hash".
function nativePeer(argv, cpus) {
  const child = spawn(cpus ? 'taskset' : argv[0], cpus ? ['-c', cpus, ...argv] : argv.slice(1), { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const ask = async (line) => {
    child.stdin.write(line + '\n');
    const { value, done } = await lines.next();
    if (done) throw new Error('the native peer stopped');
    return value;
  };
  return { ask, close: () => child.stdin.end() };
}

// ---- the job ----

const job = JSON.parse(await fs.readFile(process.argv[process.argv.length - 1], 'utf8'));
const pageWorklet = process.env.MARBULON_WORKLET === 'page' && job.module === 'engine' && job.mode !== 'bounce';

// What a job renders: `quanta` in all; the render is suspended at each of
// `marks` (quantum indices) to read the clock; `plan` makes every second
// chunk between the marks idle. The other drivers time an engine job as one
// warm-up chunk and 15 timed chunks of whole blocks, and then hash 4 blocks
// (the voices' state moves on, so these are the blocks they time). A dsp job
// is hashed first, then warmed up and timed in chunks that the other drivers
// grow to 2 ms; here a chunk has at least kDspChunk quanta, which the graph
// alone takes some ms to render.
const kDspChunk = 1000;
function layout(j) {
  if (j.mode === 'bounce') return { quanta: 3, marks: [0, 1, 2] };
  let from, per, tail;
  if (j.module === 'dsp') {
    per = Math.max(kDspChunk, Math.ceil(j.timeFrames / kChunks / j.block));
    from = j.hashFrames / j.block + Math.max(per, j.timeFrames / 4 / j.block);
    tail = 1;  // a suspension must come before the end
  } else {
    per = Math.max(1, Math.ceil(j.blocks / kChunks));
    from = j.warm + per;
    tail = 4;
    j.blocks = (kChunks + 1) * per;  // where the hashed blocks start
  }
  const chunks = pageWorklet ? kChunks : 2 * kChunks;
  const marks = Array.from({ length: chunks + 1 }, (_, i) => from + i * per);
  return { quanta: from + chunks * per + tail, marks, per, plan: pageWorklet ? null : { from, per, chunks } };
}
const shape = layout(job);
// Blocks a timed quantum plays (dsp jobs).
const reps = job.module === 'dsp' ? Math.max(1, Number(process.env.MARBULON_WORKLET_BLOCKS) || 1) : 1;
const bytes = await fs.readFile(job.wasm);

// Pinning this thread pins what it starts: Chromium's processes inherit it.
// The cores we were started on, before that.
const startCpus = /Cpus_allowed_list:\s*(\S+)/.exec(await fs.readFile('/proc/self/status', 'utf8'))[1];
const workletCpus = process.env.MARBULON_WORKLET_CPUS || (process.env.MARBULON_CHROMIUM_CPUS ? startCpus : null);
if (process.env.MARBULON_CHROMIUM_CPUS) execFileSync('taskset', ['-p', '-c', process.env.MARBULON_CHROMIUM_CPUS, String(process.pid)], { stdio: 'ignore' });
// Node's driver runs with the optimizing tier from the start; so does this.
// MARBULON_JS_FLAGS adds V8 flags (profiling or diagnosis only).
const jsFlags = ['--no-liftoff', ...(process.env.MARBULON_JS_FLAGS || '').split(/\s+/).filter(Boolean)];
const browser = await launchBrowser({ args: [`--js-flags=${jsFlags.join(' ')}`] });
const files = await serveFolder(path.dirname(here));

try {
  const page = await browser.browser.newPage();
  let thread = null;
  const found = () => {
    if (thread) return thread;
    thread = workletThread();
    if (workletCpus) execFileSync('taskset', ['-p', '-c', workletCpus, String(thread.tid)], { stdio: 'ignore' });
    return thread;
  };
  // Called once the processor is made, before the render: the thread
  // moves to its cores before the warm-up.
  await page.exposeFunction('__workletReady', () => void found());
  // The native peer, warmed up as the worklet is: its job's warm-up blocks
  // on start, then the chunk the worklet runs before its first mark.
  const peerArgv = job.module === 'engine'
    ? job.native
    : process.env.MARBULON_NATIVE_PEER && [process.env.MARBULON_NATIVE_PEER, '--dsp-chunks', process.argv[process.argv.length - 1]];
  const native = peerArgv ? nativePeer(peerArgv, workletCpus || startCpus) : null;
  const nativeNs = [];
  // Quanta before the first mark beyond the job's warm-up (engine) or hash (dsp).
  if (native && job.mode !== 'bounce') await native.ask(String(job.module === 'dsp' ? (shape.marks[0] - job.hashFrames / job.block) * reps : shape.marks[0] - job.warm));
  let nativeBounce = null;
  // At a mark before a timed chunk, a native chunk runs first, while the
  // worklet waits (its clock is read before).
  await page.exposeFunction('__cpuMark', async (before) => {
    const ns = threadCpuNs(found());
    if (native && job.mode === 'bounce') {
      const got = before !== false ? (await native.ask('bounce')).split(' ').map(Number) : null;
      if (before) nativeBounce = got;
    } else if (native && before) {
      nativeNs.push(Number(await native.ask(String(shape.per * reps))) / (shape.per * reps));
    }
    return ns;
  });
  await page.goto(files.url + 'tools/worklet_job.js');
  const renders = await page.evaluate(async ({ job, bytes, shape, pageWorklet, reps }) => {
    const { FNV_BASIS, hashWords } = await import('./wordhash.mjs');
    const enc = new TextEncoder();
    const options = { ...job, reps, bytes: Uint8Array.from(atob(bytes), (c) => c.charCodeAt(0)), plan: shape.plan };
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
      const ctx = new OfflineAudioContext(2, shape.quanta * 128, 48000);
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
      await globalThis.__workletReady();
      // The rendering thread is idle while the render is suspended.
      const cpu = [];
      shape.marks.forEach((q, i) => {
        // Before each timed chunk of this render (every second one with a plan).
        // A bounce's first call is its warm-up (null: the native side bounces too).
        const timed = job.mode === 'bounce' ? (i === 0 ? null : i === 1) : !idle && i < shape.marks.length - 1 && (pageWorklet || i % 2 === 0);
        ctx.suspend((q * 128) / 48000).then(async () => {
          cpu.push(await globalThis.__cpuMark(timed));
          ctx.resume();
        });
      });
      const out = await ctx.startRendering();
      if (asPage) {
        // The quanta the plain run hashes, left then right, from the output.
        const from = job.warm + job.blocks;
        let h = FNV_BASIS;
        for (let q = from; q < from + 4; q++) {
          for (let c = 0; c < 2; c++) h = hashWords(h, new Uint32Array(out.getChannelData(c).buffer, q * 512, 128));
        }
        const err = got.find((m) => m.type === 'error');
        return { cpu, got: [err ? { error: err.message } : { hash: h }] };
      }
      for (let i = 0; i < 100 && !idle && !got.some((m) => m.hash !== undefined || m.error); i++) await new Promise((r) => setTimeout(r, 10));
      return { cpu, got };
    };
    const work = await render(false);
    return { work, idle: pageWorklet ? await render(true) : null };
  }, { job, bytes: bytes.toString('base64'), shape, pageWorklet, reps });

  const err = renders.work.got.find((m) => m.error);
  if (err) throw new Error(err.error);
  const out = Object.assign({}, ...renders.work.got);
  const { cpu } = renders.work;
  if (cpu.length !== shape.marks.length) throw new Error(`the render stopped at ${cpu.length} of ${shape.marks.length} marks`);
  const chunk = (c, i) => c[i + 1] - c[i];
  let reply, paired;
  if (job.mode === 'bounce') {
    reply = { ns: chunk(cpu, 1), frames: out.frames, hash: out.hash };
    if (nativeBounce) paired = reply.ns / nativeBounce[0];
  } else {
    // Job and idle chunks: alternating in one render, each job chunk taken
    // against the idle one after it, so both share the machine's state of
    // the moment; or one render each.
    const busy = [], idle = [];
    if (renders.idle) {
      for (let i = 0; i < kChunks; i++) busy.push(chunk(cpu, i)), idle.push(chunk(renders.idle.cpu, i));
    } else {
      for (let i = 0; i < 2 * kChunks; i += 2) busy.push(chunk(cpu, i)), idle.push(chunk(cpu, i + 1));
    }
    if (process.env.MARBULON_WORKLET_CHUNKS) process.stderr.write(JSON.stringify({ per: shape.per, busy, idle, native: nativeNs }) + '\n');
    const net = renders.idle ? median(busy) - median(idle) : median(busy.map((b, i) => b - idle[i]));
    // Each worklet chunk against the native one just before it.
    if (native) paired = median(busy.map((b, i) => (b - idle[i]) / (shape.per * reps) / nativeNs[i]));
    const netNs = Math.max(0, net) / (shape.per * reps);
    const graphNs = median(idle) / shape.per;
    reply = job.module === 'dsp'
      ? { nsPerFrame: netNs / job.block, hash: out.hash, graphNs: graphNs / job.block }
      : { nsPerBlock: netNs, hash: out.hash, graphNs };
  }
  if (native && job.mode === 'bounce') {
    [reply.nativeNs, reply.nativeHash] = nativeBounce;
    reply.pairedRatio = paired;
    native.close();
  } else if (native) {
    const [hash, names] = (await native.ask('hash')).split(' ');
    reply.nativeHash = Number(hash);
    reply.nativeNs = median(nativeNs);
    reply.pairedRatio = paired;
    native.close();
    if (job.module === 'dsp') {
      const f = (ns) => (ns / job.block).toFixed(3);
      const moved = job.chain.some((c) => c.params.length) ? 'moved' : 'defaults';
      process.stderr.write(`  in turn on one core: ${names} ${moved}: module/native ${paired.toFixed(2)}, native ${f(reply.nativeNs)} module ${f(reply.nsPerFrame * job.block)} ns a frame, output ${reply.nativeHash === out.hash ? 'identical' : 'DIFFERS'}\n`);
    }
  }
  if (workletCpus) reply.cpus = workletCpus;
  process.stdout.write(JSON.stringify(reply) + '\n');
} finally {
  await browser.close();
  await files.close();
}
