// Instrument samples for the engine's sampler: which preset a layer plays,
// the download queue that puts what is about to sound first, and the
// decoders that turn sample files into 16-bit mono frames at their own
// rate. The browser's own decoders are never used for samples: they
// disagree on where a sample starts, which would move a font's loop points.

export const MAX_DOWNLOADS = 12;
export const LIVE_BUDGET = 1.5 * 2 ** 30;

// The preset key a layer plays: "" for a plug-in instrument or when no
// General MIDI library exists (the synth plays it).
export function sfKey(layer, hasGM) {
  if (!layer || layer.plugin) return '';
  const m = /^sf:(.+):(\d+):(\d+)$/.exec(layer.patch || '');
  if (m) return m[1] + ':' + m[2] + ':' + m[3];
  if (!hasGM) return '';
  if (layer.drums) return 'gm:128:0';
  return 'gm:0:' + (layer.program || 0);
}

export function splitKey(key) {
  const i = key.lastIndexOf(':');
  const j = key.lastIndexOf(':', i - 1);
  return { lib: key.slice(0, j), bank: key.slice(j + 1, i), program: key.slice(i + 1) };
}

// The sample indexes of the zones that hold any of the [key, velocity] pairs.
export function samplesFor(zones, pairs) {
  const out = new Set();
  for (const z of zones || []) {
    const klo = z.keyLo ?? 0;
    const khi = z.keyHi ?? 127;
    const vlo = z.velLo ?? 0;
    const vhi = z.velHi ?? 127;
    for (const [k, v] of pairs) {
      if (k >= klo && k <= khi && v >= vlo && v <= vhi) {
        out.add(z.sample);
        break;
      }
    }
  }
  return [...out];
}

// At most `limit` tasks run at once; an urgent task jumps the queue, and a
// waiting task asked for urgently later moves to the front.
export class TaskQueue {
  constructor(limit = MAX_DOWNLOADS) {
    this.limit = limit;
    this.fetching = 0;
    this.queue = [];
  }

  slot(id, run, urgent) {
    return new Promise((resolve, reject) => {
      const task = { id, run: () => run().then(resolve, reject) };
      if (this.fetching < this.limit) return this.start(task);
      if (urgent) this.queue.unshift(task);
      else this.queue.push(task);
    });
  }

  hurry(id) {
    const i = this.queue.findIndex((t) => t.id === id);
    if (i > 0) this.queue.unshift(...this.queue.splice(i, 1));
  }

  start(task) {
    this.fetching++;
    task.run().finally(() => {
      this.fetching--;
      const next = this.queue.shift();
      if (next) this.start(next);
    });
  }
}

const BAD_WAV = 'not a WAV with audio in it';

// RIFF WAVE to 16-bit channels: PCM of 8, 16, 24 or 32 bits and 32-bit
// float; the first two channels are kept. Headers that promise more than
// the file holds, or nothing at all, are refused rather than read past.
export function decodeWAV(bytes) {
  const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  const dv = new DataView(b.buffer, b.byteOffset, b.byteLength);
  const tag = (at) => String.fromCharCode(b[at], b[at + 1], b[at + 2], b[at + 3]);
  if (b.length < 12 || tag(0) !== 'RIFF' || tag(8) !== 'WAVE') throw new Error(BAD_WAV);
  let fmt = null;
  let data = null;
  for (let at = 12; at + 8 <= b.length; ) {
    const id = tag(at);
    const size = dv.getUint32(at + 4, true);
    const body = at + 8;
    if (id === 'fmt ' && size >= 16 && body + 16 <= b.length) {
      let format = dv.getUint16(body, true);
      if (format === 0xfffe && size >= 26 && body + 26 <= b.length) format = dv.getUint16(body + 24, true);
      fmt = { format, channels: dv.getUint16(body + 2, true), rate: dv.getUint32(body + 4, true), bits: dv.getUint16(body + 14, true) };
    } else if (id === 'data') {
      data = { start: body, size: Math.min(size, b.length - body) };
    }
    at = body + size + (size & 1);
  }
  if (!fmt || !data) throw new Error(BAD_WAV);
  const { format, channels, rate, bits } = fmt;
  const okDepth = format === 1 ? [8, 16, 24, 32].includes(bits) : format === 3 && bits === 32;
  if (!channels || !rate || !okDepth) throw new Error(BAD_WAV);
  const bps = bits / 8;
  const frames = Math.floor(data.size / (bps * channels));
  const keep = Math.min(2, channels);
  const out = [];
  for (let c = 0; c < keep; c++) {
    const ch = new Int16Array(frames);
    for (let i = 0; i < frames; i++) {
      const at = data.start + (i * channels + c) * bps;
      let v;
      if (format === 3) {
        const f = dv.getFloat32(at, true);
        v = Math.round((f > 1 ? 1 : f < -1 ? -1 : f || 0) * 32767);
      } else if (bits === 8) v = (b[at] - 128) * 256;
      else if (bits === 16) v = dv.getInt16(at, true);
      else if (bits === 24) v = dv.getInt16(at + 1, true);
      else v = dv.getInt32(at, true) >> 16;
      ch[i] = v;
    }
    out.push(ch);
  }
  return { channels: out, rate };
}

// decode.wasm, instantiated once; decodes run one at a time between awaits.
export function makeDecoder(loadModule) {
  let mod = null;
  return async function decodeSample(bytes) {
    const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
    if (b.length >= 4 && b[0] === 0x52 && b[1] === 0x49 && b[2] === 0x46 && b[3] === 0x46) return decodeWAV(b);
    mod ??= loadModule().then((m) => m.exports);
    let x;
    try {
      x = await mod;
    } catch (e) {
      mod = null;
      throw e;
    }
    new Uint8Array(x.memory.buffer, x.dec_input(b.length), b.length).set(b);
    const n = x.dec_decode(b.length);
    if (n < 0) throw new Error("an instrument sample didn't decode");
    const channels = [];
    for (let c = 0; c < x.dec_channels(); c++) channels.push(new Int16Array(new Int16Array(x.memory.buffer, x.dec_out(c), n)));
    return { channels, rate: x.dec_rate() };
  };
}

// Little-endian 16-bit frames, whole frames only.
export function pcm16(bytes) {
  const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  const n = b.length >> 1;
  const out = new Int16Array(n);
  const dv = new DataView(b.buffer, b.byteOffset, n * 2);
  for (let i = 0; i < n; i++) out[i] = dv.getInt16(i * 2, true);
  return out;
}
