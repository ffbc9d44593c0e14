// The audio worklet side of tools/worklet_driver.mjs: runs one benchmark job
// (engine.wasm messages then blocks or a bounce, or a dsp.wasm chain) one
// 128-frame quantum per process call, hashes the output as the native side
// does and posts the hash. An idle quantum only outputs a fixed block, which
// is the audio graph's own cost: with `idle` every quantum is idle; with
// `plan` {from, per, chunks} the `chunks` runs of `per` quanta from quantum
// `from` on alternate between the job and idle, the job first, so the caller
// times the two side by side. Idle quanta do not move the job on.

import { FNV_BASIS as FNV, hashWords, ioViews, noise } from './wordhash.mjs';

const KIND = { u8: 0, f32: 1, f64: 2, i16: 3 };

// Event lines are ASCII apart from names, which the benchmark never reads.
function ascii(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i += 4096) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 4096));
  return s;
}

class BenchJob extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const job = options.processorOptions;
    this.job = job;
    this.quantum = 0;  // the job's own quanta
    this.tick = 0;  // every quantum
    this.plan = job.plan;
    // Sound, not silence: the graph skips work downstream of a silent
    // output, which would make the baseline too cheap.
    const l = noise(128, 1);
    const r = noise(128, 2);
    this.idle = (L, R) => {
      L.set(l);
      R.set(r);
    };
    this.run = () => {};
    try {
      if (job.idle) this.run = this.idle;
      else if (job.module === 'dsp') this.dsp(job);
      else this.engine(job);
    } catch (e) {
      this.port.postMessage({ error: String((e && e.stack) || e) });
    }
    this.port.postMessage({ ready: true });
  }

  // A fresh engine.wasm instance with the job's messages handled.
  engineInstance(job) {
    const stub = (v) => () => v;
    const host = {
      plug_create: stub(-1), plug_destroy: stub(), plug_set_param: stub(), plug_set_enabled: stub(),
      plug_reset: stub(), plug_meter: stub(0), plug_process: stub(), plug_song: stub(),
    };
    const x = new WebAssembly.Instance(new WebAssembly.Module(job.bytes), { host }).exports;
    x.tv_init(sampleRate);
    const put = (bytes, kind) => {
      const at = x.tv_alloc(bytes.length, kind);
      new Uint8Array(x.memory.buffer, at, bytes.length).set(bytes);
      return at;
    };
    for (const m of job.setup) {
      const table = [];
      for (const a of m.f32) table.push(put(new Uint8Array(a.buffer, a.byteOffset, a.byteLength), KIND.f32), a.byteLength, KIND.f32);
      const t = put(m.text, KIND.u8);
      const tab = table.length ? put(new Uint8Array(new Uint32Array(table).buffer), KIND.f32) : 0;
      x.tv_msg(t, m.text.length, tab, m.f32.length);
      x.tv_events_done();
    }
    return x;
  }

  engine(job) {
    const x = this.engineInstance(job);
    if (job.mode === 'bounce') {
      // Quantum 0 bounces in a second instance, untimed, and hashes every
      // chunk; that also has V8 compile the functions a bounce calls, which
      // it does lazily at their first call. Quantum 1 runs the bounce timed,
      // as the native side times it: the engine's steps only, its chunks
      // released unread.
      const y = this.engineInstance(job);
      this.run = () => {
        if (this.quantum === 1) {
          while (x.tv_bounce(job.steps)) x.tv_events_done();
          x.tv_events_done();
          return;
        }
        if (this.quantum !== 0) return;
        let h = FNV;
        let frames = 0;
        for (;;) {
          const more = y.tv_bounce(job.steps);
          const len = y.tv_events_len();
          const text = ascii(new Uint8Array(y.memory.buffer, y.tv_events_ptr(), len));
          for (const line of text.split('\n')) {
            if (!line.startsWith('{"type":"cap"')) continue;
            const ev = JSON.parse(line);
            h = hashWords(h, new Uint32Array(y.memory.buffer, y.tv_cap_ptr(ev.i), ev.frames * 2));
            frames += ev.frames;
          }
          y.tv_events_done();
          if (!more) break;
        }
        this.port.postMessage({ frames, hash: h });
      };
      return;
    }
    const hashFrom = job.warm + job.blocks;
    // Views made again only when memory grows: a grow detaches the old
    // buffer, which empties every view on it.
    let ol = new Float32Array(0), or, wl, wr;
    const views = () => {
      if (ol.length) return;
      const mem = x.memory.buffer;
      ol = new Float32Array(mem, x.tv_out_l(), 128);
      or = new Float32Array(mem, x.tv_out_r(), 128);
      wl = new Uint32Array(mem, x.tv_out_l(), 128);
      wr = new Uint32Array(mem, x.tv_out_r(), 128);
    };
    let h = FNV;
    this.run = (L, R) => {
      x.tv_process(128, (this.quantum * 128) / sampleRate, 0);
      views();
      L.set(ol);
      R.set(or);
      x.tv_events_done();
      const q = this.quantum;
      if (q >= hashFrom && q < hashFrom + 4) {
        h = hashWords(h, wl);
        h = hashWords(h, wr);
        if (q === hashFrom + 3) this.port.postMessage({ hash: h });
      }
    };
  }

  dsp(job) {
    const x = new WebAssembly.Instance(new WebAssembly.Module(job.bytes), {}).exports;
    const handles = job.chain.map((c) => {
      const hd = x.create(c.kind, 48000);
      for (const [i, v] of c.params) x.set_param(hd, i, v);
      return hd;
    });
    const n = job.block;
    const maxBlock = x.max_block();
    const l = noise(n, 1);
    const r = noise(n, 2);
    const hashQuanta = job.hashFrames / n;
    let h = FNV;
    // block(k) plays k blocks and gives the last one. A module with the
    // chain runner (dsp_chain_bench.wasm) plays them itself, in one call as
    // the native side plays its blocks, and as the page's engine does:
    // devices that would change nothing skipped, the io copies inside. Else
    // each device is called from here.
    let block;
    if (x.chain_run) {
      const count = handles.length;
      new Uint32Array(x.memory.buffer, x.chain_handles(), count).set(handles);
      const at = { in: x.chain_in(), out: x.chain_out() };
      const views = { in: null, out: null, buf: null };
      const view = (k) => {
        if (views.buf !== x.memory.buffer) {
          views.buf = x.memory.buffer;
          for (const key of ['in', 'out']) {
            const f = (o) => new Float32Array(views.buf, at[key] + o, n);
            const u = (o) => new Uint32Array(views.buf, at[key] + o, n);
            views[key] = { l: f(0), r: f(4 * maxBlock), wl: u(0), wr: u(4 * maxBlock) };
          }
        }
        return views[k];
      };
      view('in').l.set(l);
      view('in').r.set(r);
      block = (k) => view(x.chain_run(count, n, k) ? 'out' : 'in');
    } else {
      const io = ioViews(x, n, maxBlock);
      block = (k) => {
        for (let b = 0; b < k; b++) {
          const v = io.fresh();
          v.l.set(l);
          v.r.set(r);
          for (let d = 0; d < handles.length; d++) x.process(handles[d], n);
        }
        return io.fresh();
      };
    }
    // After the hashed quanta, `reps` blocks a quantum (the driver's
    // MARBULON_WORKLET_BLOCKS), the last one output.
    const reps = job.reps || 1;
    this.run = (L, R) => {
      const w = block(this.quantum >= hashQuanta ? reps : 1);
      L.set(w.l);
      R.set(w.r);
      if (this.quantum < hashQuanta) {
        h = hashWords(h, w.wl);
        h = hashWords(h, w.wr);
        if (this.quantum === hashQuanta - 1) this.port.postMessage({ hash: h });
      }
    };
  }

  process(inputs, outputs) {
    const out = outputs[0];
    const p = this.plan;
    const t = this.tick++ - (p ? p.from : 0);
    if (p && t >= 0 && t < p.chunks * p.per && Math.floor(t / p.per) % 2) this.idle(out[0], out[1] || out[0]);
    else {
      this.run(out[0], out[1] || out[0]);
      this.quantum++;
    }
    return true;
  }
}

registerProcessor('bench-job', BenchJob);
