// The audio worklet processor that runs the engine module inside the page:
// messages in become JSON text plus attachments in the engine's memory,
// each quantum renders through the engine (or steps a bounce), events go
// back to the main thread, and user effect plug-ins run as instances of
// their own behind the engine's host imports. It is loaded as a module; what
// it imports must run in a worklet scope too (no DOM, no TextEncoder).

import { ATT } from './engine_numbers.mjs';
import { lift } from './lift.mjs';

// The worklet scope may lack TextEncoder and TextDecoder.
function utf8Encode(s) {
  const out = [];
  for (let i = 0; i < s.length; i++) {
    let c = s.charCodeAt(i);
    if (c >= 0xd800 && c < 0xdc00 && i + 1 < s.length) {
      const d = s.charCodeAt(i + 1);
      if (d >= 0xdc00 && d < 0xe000) {
        c = 0x10000 + ((c - 0xd800) << 10) + (d - 0xdc00);
        i++;
      }
    }
    if (c < 0x80) out.push(c);
    else if (c < 0x800) out.push(0xc0 | (c >> 6), 0x80 | (c & 63));
    else if (c < 0x10000) out.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
    else out.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 63), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
  }
  return Uint8Array.from(out);
}

// Event text is almost always ASCII (numbers, ids, the engine's own words):
// that is read in chunks, far cheaper on the audio thread than a string
// grown one code point at a time.
function utf8Decode(b) {
  let ascii = true;
  for (let i = 0; i < b.length && ascii; i++) ascii = b[i] < 0x80;
  if (ascii) {
    let t = '';
    for (let i = 0; i < b.length; i += 4096) t += String.fromCharCode.apply(null, b.subarray(i, i + 4096));
    return t;
  }
  let s = '';
  for (let i = 0; i < b.length; ) {
    const c = b[i++];
    let cp;
    if (c < 0x80) cp = c;
    else if (c < 0xe0) cp = ((c & 31) << 6) | (b[i++] & 63);
    else if (c < 0xf0) cp = ((c & 15) << 12) | ((b[i++] & 63) << 6) | (b[i++] & 63);
    else cp = ((c & 7) << 18) | ((b[i++] & 63) << 12) | ((b[i++] & 63) << 6) | (b[i++] & 63);
    s += String.fromCodePoint(cp);
  }
  return s;
}

class MarbulonEngine extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.plugins = [];
    this.byName = new Map();
    this.song = { bpm: 120, tonic: 0, scale: 0 };
    this.ex = null;
    this.buf = null;
    this.engineFailed = false;
    const plug = (fn, fallback) => (m, ...args) => {
      const p = this.plugins[m];
      if (!p || p.dead) return fallback;
      try {
        return fn(p, ...args);
      } catch (e) {
        // A trapping plug-in must not take the engine down with it.
        this.pluginFailed(p, e);
        return fallback;
      }
    };
    const host = {
      plug_create: plug((p, kind, rate) => p.ex.create(kind, rate), -1),
      plug_destroy: plug((p, h) => p.ex.destroy(h)),
      plug_set_param: plug((p, h, i, v) => p.ex.set_param(h, i, v)),
      plug_set_enabled: plug((p, h, on) => p.ex.set_enabled && p.ex.set_enabled(h, on)),
      plug_reset: plug((p, h) => p.ex.reset && p.ex.reset(h)),
      plug_meter: plug((p, h, i) => (p.ex.meter ? p.ex.meter(h, i) : 0), 0),
      plug_process: (m, h, l, r, n) => this.plugProcess(m, h, l, r, n),
      plug_song: (bpm, tonic, scale) => {
        this.song = { bpm, tonic, scale };
        for (const p of this.plugins) this.applySong(p);
      },
    };
    try {
      const mod = new WebAssembly.Module(options.processorOptions.engine);
      this.ex = new WebAssembly.Instance(mod, { host }).exports;
      this.ex.tv_init(sampleRate);
    } catch (e) {
      this.ex = null;
      this.post({ type: 'error', message: "the audio engine didn't start: " + e });
    }
    this.port.onmessageerror = (ev) => this.post({ type: 'error', message: 'a message could not be received: ' + ev });
    this.port.onmessage = (ev) => {
      const m = ev.data;
      try {
        this.handle(m);
      } catch (e) {
        this.post({ type: 'error', message: (m && m.type) + ': ' + ((e && e.stack) || e) });
      }
    };
  }

  post(m, transfer) {
    this.port.postMessage(m, transfer || []);
  }

  handle(m) {
    if (!this.ex || !m) return;
    if (m.type === 'recycle') return;
    if (m.type === 'dsp' || m.type === 'plugins') {
      const list = [];
      for (const { name, bytes } of m.plugins || []) {
        if (this.byName.has(name)) continue;
        const p = this.addPlugin(name, bytes);
        if (p) list.push({ name, id: p.id, enable: typeof p.ex.set_enabled === 'function', reset: typeof p.ex.reset === 'function', meter: typeof p.ex.meter === 'function' });
      }
      this.send({ type: 'modules', list, meterKinds: m.meterKinds || [] });
      if (m.type === 'dsp') this.post({ type: 'dspok', maxBlock: this.ex.tv_max_block(), pool: this.ex.tv_shift_pool() });
      return;
    }
    this.send(m);
  }

  addPlugin(name, bytes) {
    try {
      const ex = new WebAssembly.Instance(new WebAssembly.Module(bytes), {}).exports;
      const p = { name, ex, ioPtr: ex.io_ptr(), max: ex.max_block(), io: null, id: this.plugins.length, dead: false };
      this.plugins.push(p);
      this.byName.set(name, p);
      this.applySong(p);
      return p;
    } catch (e) {
      this.post({ type: 'error', message: 'plugin ' + name + ' failed: ' + e });
      return null;
    }
  }

  applySong(p) {
    try {
      if (p.ex.set_tempo) p.ex.set_tempo(this.song.bpm);
      if (p.ex.set_key) p.ex.set_key(this.song.tonic, this.song.scale);
    } catch (e) {
      this.pluginFailed(p, e);
    }
  }

  // Reported once; from then on the plug-in's devices are silent, as
  // marbulon-engine's host does with a module that trapped.
  pluginFailed(p, e) {
    if (p.dead) return;
    p.dead = true;
    this.post({ type: 'error', message: 'plugin ' + p.name + ' failed: ' + e });
  }

  views() {
    const b = this.ex.memory.buffer;
    if (b === this.buf) return;
    this.buf = b;
    const max = this.ex.tv_max_block();
    this.mem = new Float32Array(b);
    this.inL = new Float32Array(b, this.ex.tv_in_l(), max);
    this.inR = new Float32Array(b, this.ex.tv_in_r(), max);
    this.outL = new Float32Array(b, this.ex.tv_out_l(), max);
    this.outR = new Float32Array(b, this.ex.tv_out_r(), max);
    this.blocks = new Map();
  }

  // A view of n floats of the engine's memory at a byte address. The
  // engine's track buffers stay where they are, so each gets one view per
  // memory buffer; a copy by `set` from it costs a tenth of a loop's.
  block(at, n) {
    let v = this.blocks.get(at);
    if (!v || v.length !== n) {
      if (this.blocks.size >= 1024) this.blocks.clear();
      v = new Float32Array(this.buf, at, n);
      this.blocks.set(at, v);
    }
    return v;
  }

  // The plug-in's io views: both channels whole, and their first n floats.
  plugViews(p, n) {
    const b = p.ex.memory.buffer;
    if (!p.io || p.io.buffer !== b) {
      p.io = new Float32Array(b, p.ioPtr, 2 * p.max);
      p.ioL = null;
    }
    if (!p.ioL || p.ioL.length !== n) {
      p.ioL = p.io.subarray(0, n);
      p.ioR = p.io.subarray(p.max, p.max + n);
    }
  }

  plugProcess(m, h, left, right, n) {
    this.views();
    const p = this.plugins[m];
    const L = left >> 2;
    const R = right >> 2;
    if (!p || p.dead) {
      this.mem.fill(0, L, L + n);
      this.mem.fill(0, R, R + n);
      return;
    }
    try {
      if (n > p.max) {
        // More than the plug-in's io holds: copied as far as it goes.
        if (!p.io || p.io.buffer !== p.ex.memory.buffer) p.io = new Float32Array(p.ex.memory.buffer, p.ioPtr, 2 * p.max);
        for (let i = 0; i < n; i++) {
          p.io[i] = this.mem[L + i];
          p.io[p.max + i] = this.mem[R + i];
        }
        p.ex.process(h, n);
        if (p.io.buffer !== p.ex.memory.buffer) p.io = new Float32Array(p.ex.memory.buffer, p.ioPtr, 2 * p.max);
        this.views();
        for (let i = 0; i < n; i++) {
          this.mem[L + i] = p.io[i];
          this.mem[R + i] = p.io[p.max + i];
        }
        return;
      }
      this.plugViews(p, n);
      p.ioL.set(this.block(left, n));
      p.ioR.set(this.block(right, n));
      p.ex.process(h, n);
      this.plugViews(p, n);
      this.views();
      this.mem.set(p.ioL, L);
      this.mem.set(p.ioR, R);
    } catch (e) {
      this.pluginFailed(p, e);
      this.views();
      this.mem.fill(0, L, L + n);
      this.mem.fill(0, R, R + n);
    }
  }

  put(bytes, kind) {
    const at = this.ex.tv_alloc(bytes.length, kind);
    new Uint8Array(this.ex.memory.buffer, at, bytes.length).set(bytes);
    return at;
  }

  send(m) {
    const bins = [];
    const text = utf8Encode(JSON.stringify(lift(m, bins)));
    const table = [];
    for (const [kind, bytes] of bins) table.push(this.put(bytes, kind), bytes.length, kind);
    const t = this.put(text, ATT.bytes);
    let tab = 0;
    if (table.length) {
      const words = new Uint32Array(table);
      tab = this.put(new Uint8Array(words.buffer), ATT.f32);
    }
    try {
      this.ex.tv_msg(t, text.length, tab, bins.length);
    } finally {
      this.drain();
    }
  }

  drain() {
    const ex = this.ex;
    try {
      const len = ex.tv_events_len();
      if (!len) return;
      const text = utf8Decode(new Uint8Array(ex.memory.buffer, ex.tv_events_ptr(), len));
      for (const line of text.split('\n')) {
        if (!line) continue;
        let ev;
        try {
          ev = JSON.parse(line);
        } catch {
          this.post({ type: 'error', message: 'bad event line: ' + line.slice(0, 200) });
          continue;
        }
        if (ev.type === 'cap') {
          const at = ex.tv_cap_ptr(ev.i);
          const buf = new Float32Array(new Float32Array(ex.memory.buffer, at, ev.frames * 2));
          this.post({ type: 'cap', buf, frames: ev.frames, songTime: ev.songTime, dropped: ev.dropped, bounce: ev.bounce }, [buf.buffer]);
        } else this.post(ev);
      }
    } finally {
      // The engine reuses its event text and chunks only once told.
      ex.tv_events_done();
    }
  }

  process(inputs, outputs) {
    const out = outputs[0];
    const L = out[0];
    const R = out[1] || L;
    const n = L.length;
    if (!this.ex || this.engineFailed) {
      L.fill(0);
      R.fill(0);
      return true;
    }
    const ex = this.ex;
    const t0 = Date.now();
    try {
      if (ex.tv_bouncing() === 1) {
        do {
          if (ex.tv_bounce(4) === 0) break;
        } while (Date.now() - t0 < 10);
        L.fill(0);
        R.fill(0);
        this.drain();
        return true;
      }
      this.views();
      let chans = 0;
      const inp = inputs[0];
      if (inp && inp.length) {
        chans = inp.length;
        this.inL.set(inp[0].subarray(0, n));
        this.inR.set((inp[1] || inp[0]).subarray(0, n));
      }
      ex.tv_process(n, currentTime, chans);
      this.views();
      L.set(this.outL.subarray(0, n));
      if (R !== L) R.set(this.outR.subarray(0, n));
      ex.tv_busy(Date.now() - t0);
    } catch (e) {
      // A trap inside the engine leaves its state unknown: go silent for
      // good, say so once, and still release its events.
      this.engineFailed = true;
      L.fill(0);
      R.fill(0);
      this.post({ type: 'error', message: 'the audio engine stopped: ' + e });
    }
    try {
      this.drain();
    } catch (e) {
      this.post({ type: 'error', message: 'the audio engine stopped: ' + e });
    }
    return true;
  }
}

registerProcessor('marbulon-synth', MarbulonEngine);
