// Audio files written in the page: WAV, AIFF and FLAC by our own writers,
// MP3 through LAME compiled to WebAssembly (audio/mp3.wasm). The input is a
// stereo bounce {rate, left, right}; every writer is exact to the byte, and
// the same audio always gives the same bytes (the 16-bit dither restarts
// from a fixed seed). A sample that is not a finite number is written as
// silence, never as a corrupt file.
//
// `encode` writes in the encoder worker (lib/offthread.js) and, where no
// worker runs, in slices that give the event loop a turn between them, so
// that a long bounce never freezes the page; `wav`, `aiff` and `flac` are
// the same writers run in one go.
import * as offthread from './offthread.js';

export const FORMATS = [
  ['wav24', 'WAV, 24-bit', 'wav'],
  ['wav16', 'WAV, 16-bit', 'wav'],
  ['wav32f', 'WAV, 32-bit float', 'wav'],
  ['aiff24', 'AIFF, 24-bit', 'aiff'],
  ['aiff16', 'AIFF, 16-bit', 'aiff'],
  ['flac24', 'FLAC, 24-bit (lossless, smaller)', 'flac'],
  ['flac16', 'FLAC, 16-bit (lossless, smaller)', 'flac'],
  ['mp3_320', 'MP3, 320 kbps', 'mp3'],
  ['mp3_256', 'MP3, 256 kbps', 'mp3'],
  ['mp3_192', 'MP3, 192 kbps (smallest)', 'mp3'],
];

const MIME = { wav: 'audio/wav', aiff: 'audio/aiff', flac: 'audio/flac', mp3: 'audio/mpeg' };

const known = (id) => FORMATS.find((f) => f[0] === id);

export function formatInfo(id) {
  const f = known(id) ?? FORMATS[0];
  return { ext: f[2], mime: MIME[f[2]] };
}

// Work per slice of `encode` before it lets the page run again.
const SLICE_MS = 8;
// Frames per step of the WAV and AIFF writers.
const STEP = 4096;
const FLAC_BLOCK = 4096;
const MP3_CHUNK = 65536;
// Frames per piece of a bounce sent to the worker, and the pieces in use.
const SEND_FRAMES = 65536;
const SEND_PIECES = 4;
// About the bytes of each piece of a FLAC blob; WAV and AIFF hand over
// PIECE_STEPS steps at a time.
const BLOB_PIECE = 1 << 18;
const PIECE_STEPS = 16;

export async function encode(audio, id) {
  // An id from outside the table is the first format, as formatInfo says:
  // its digits could otherwise ask for a sample size no writer has.
  id = (known(id) ?? FORMATS[0])[0];
  const j = await offthread.job();
  if (j) {
    try {
      return await sendBounce(j, audio, id);
    } catch (e) {
      if (e !== offthread.LOST) throw e;
    }
  }
  return encodeHere(audio, id, true);
}

// The writers in this thread; slices: give the event loop its turns.
export async function encodeHere(audio, id, slices) {
  const f = known(id) ?? FORMATS[0];
  id = f[0];
  const n = bitsOf(id);
  const type = MIME[f[2]];
  if (id.startsWith('mp3')) return mp3(audio, n, slices);
  if (id.startsWith('aiff')) return run(aiffSteps(audio, n, false), type, slices);
  if (id.startsWith('flac')) return run(flacSteps(audio, n), type, slices);
  return run(wavSteps(audio, n, id.endsWith('f'), false), type, slices);
}

// The bounce to the worker in pieces of a few hundred kilobytes (the caller
// keeps its arrays), a slice of them per task. The pieces come back and are
// filled again: memory new to the page costs far more to touch than to copy
// into, several times the copy for a long bounce.
async function sendBounce(j, audio, id) {
  const frames = frameCount(audio);
  const { left, right } = audio;
  const L = pieceType(left);
  const R = right ? pieceType(right) : null;
  const free = [];
  let made = 0;
  let wake = null;
  j.onBack = (b) => {
    free.push(b);
    wake?.();
  };
  const piece = async () => {
    while (!free.length && made >= SEND_PIECES) await Promise.race([new Promise((r) => { wake = r; }), j.done]);
    if (free.length) return free.pop();
    made++;
    return { left: new ArrayBuffer(SEND_FRAMES * L.BYTES_PER_ELEMENT), right: R ? new ArrayBuffer(SEND_FRAMES * R.BYTES_PER_ELEMENT) : null };
  };
  j.post({ op: 'begin', id, rate: audio.rate, frames, stereo: !!right });
  let start = now();
  for (let from = 0; from < frames; from += SEND_FRAMES) {
    const to = Math.min(frames, from + SEND_FRAMES);
    const b = await piece();
    const l = fill(new L(b.left, 0, to - from), left, from, to);
    const r = R ? fill(new R(b.right, 0, to - from), right, from, to) : null;
    j.post({ op: 'chunk', at: from, left: l, right: r }, r ? [b.left, b.right] : [b.left]);
    if (now() - start >= SLICE_MS) {
      await nextTask();
      start = now();
    }
  }
  j.post({ op: 'end' });
  return (await j.done).blob;
}

// Pieces of float arrays keep their type; any other list goes as doubles,
// which hold every number it could carry.
const pieceType = (a) => (a instanceof Float32Array || a instanceof Float64Array ? a.constructor : Float64Array);

function fill(dest, src, from, to) {
  dest.set(typeof src.subarray === 'function' ? src.subarray(from, to) : src.slice(from, to));
  return dest;
}

// A writer for the encoder worker, which is handed a bounce a piece at a
// time: push(left, right) takes the next frames, in order, end() says there
// are no more; the file's bytes go to put as they are final, each piece an
// array the writer never touches again (so it is passed on, not copied).
// The same bytes as `encode` writes. Null for MP3, which takes the bounce
// whole.
export function streamWriter(id, rate, frames, put) {
  const f = known(id) ?? FORMATS[0];
  id = f[0];
  const n = bitsOf(id);
  if (id.startsWith('mp3')) return null;
  if (id.startsWith('aiff')) return new PcmStream(aiffHeader(rate, frames, n), n, false, false, put);
  if (id.startsWith('flac')) return new FlacStream(rate, frames, n, put);
  const float = id.endsWith('f');
  return new PcmStream(wavHeader(rate, frames, n, float), n, float, true, put);
}

// The last number: "mp3_320" is 320 kbps, not 3; 24 when there is none.
function bitsOf(id) {
  const digits = /(\d+)\D*$/.exec(id);
  return digits ? Number(digits[1]) : 24;
}

export const wav = (audio, bits, float = false) => finish(wavSteps(audio, bits, float));
export const aiff = (audio, bits) => finish(aiffSteps(audio, bits));
export const flac = (audio, bits) => finish(flacSteps(audio, bits)).slice();

// The interleaved quantised samples (left, right per frame).
export function quantise(audio, bits) {
  const frames = frameCount(audio);
  const out = new Int32Array(frames * 2);
  new Quantiser(bits).fill(audio.left, audio.right, 0, frames, out, out, 0, 1, 2);
  return out;
}

// ---- running the writers -------------------------------------------------

// The writers are generators that yield, step by step, the bytes each step
// made final, and return the whole file when they hold it.
function finish(gen) {
  for (;;) {
    const r = gen.next();
    if (r.done) return r.value;
  }
}

// Runs a writer in slices and gives its bytes to the blob as they come:
// one blob of a whole file would copy it in one long task (hundreds of
// milliseconds for a long bounce), while a blob of blobs shares its parts.
async function run(gen, type, slices) {
  const parts = [];
  let start = now();
  for (;;) {
    const r = gen.next();
    if (r.done) return new Blob(parts, { type });
    // A blob copies what it is made of at once, so the writer may reuse it.
    if (r.value) parts.push(new Blob([r.value]));
    if (slices && now() - start >= SLICE_MS) {
      await nextTask();
      start = now();
    }
  }
}

const now = () => globalThis.performance?.now() ?? Date.now();

// A turn of the event loop without the 4 ms floor that nested timers get.
function nextTask() {
  if (globalThis.scheduler?.yield) return globalThis.scheduler.yield();
  if (typeof setImmediate === 'function') return new Promise((r) => setImmediate(r));
  return new Promise((r) => setTimeout(r, 0));
}

// ---- samples ---------------------------------------------------------------

const frameCount = (audio) => audio.left?.length ?? 0;

// Non-finite samples (and missing ones) are silence.
const clean = (v) => (v - v === 0 ? v : 0);

const TWO_M32 = 2 ** -32;

// Rounds to whole numbers at the given size, with triangular dither at 16
// bits from a generator restarted at the same seed for every file.
class Quantiser {
  constructor(bits) {
    this.full = 2 ** (bits - 1);
    this.dither = bits === 16;
    this.seed = 22222;
  }

  // Frames [from, to): left into outL[j], right into outR[j + off], j
  // from `at` in steps of `step` (interleaved: one array, off 1, step 2).
  fill(left, right, from, to, outL, outR, at, off, step) {
    const full = this.full;
    const lo = -full;
    const hi = full - 1;
    if (!this.dither) {
      for (let i = from, j = at; i < to; i++, j += step) {
        const a = Math.floor(clean(left[i]) * full + 0.5);
        const b = Math.floor(clean(right[i]) * full + 0.5);
        outL[j] = a < lo ? lo : a > hi ? hi : a;
        outR[j + off] = b < lo ? lo : b > hi ? hi : b;
      }
      return;
    }
    // The seed kept as a signed 32-bit value: the same bits, no doubles.
    let seed = this.seed | 0;
    for (let i = from, j = at; i < to; i++, j += step) {
      seed = (Math.imul(seed, 1103515245) + 12345) | 0;
      let d = (seed >>> 0) * TWO_M32;
      seed = (Math.imul(seed, 1103515245) + 12345) | 0;
      d -= (seed >>> 0) * TWO_M32;
      const a = Math.floor(clean(left[i]) * full + d + 0.5);
      seed = (Math.imul(seed, 1103515245) + 12345) | 0;
      d = (seed >>> 0) * TWO_M32;
      seed = (Math.imul(seed, 1103515245) + 12345) | 0;
      d -= (seed >>> 0) * TWO_M32;
      const b = Math.floor(clean(right[i]) * full + d + 0.5);
      outL[j] = a < lo ? lo : a > hi ? hi : a;
      outR[j + off] = b < lo ? lo : b > hi ? hi : b;
    }
    this.seed = seed;
  }
}

const LITTLE = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

function ascii(out, at, s) {
  for (let i = 0; i < s.length; i++) out[at + i] = s.charCodeAt(i);
}

// ---- WAV -------------------------------------------------------------------

function wavHeader(rate, frames, bits, float) {
  const bps = float ? 4 : bits / 8;
  const size = frames * 2 * bps;
  const out = new Uint8Array(44);
  const dv = new DataView(out.buffer);
  ascii(out, 0, 'RIFF');
  dv.setUint32(4, 36 + size, true);
  ascii(out, 8, 'WAVE');
  ascii(out, 12, 'fmt ');
  dv.setUint32(16, 16, true);
  dv.setUint16(20, float ? 3 : 1, true);
  dv.setUint16(22, 2, true);
  dv.setUint32(24, rate, true);
  dv.setUint32(28, rate * 2 * bps, true);
  dv.setUint16(32, 2 * bps, true);
  dv.setUint16(34, float ? 32 : bits, true);
  ascii(out, 36, 'data');
  dv.setUint32(40, size, true);
  return out;
}

const wavSteps = (audio, bits, float, whole = true) =>
  pcmSteps(audio, bits, float, wavHeader(audio.rate, frameCount(audio), bits, float), true, whole);

// The header, then the samples interleaved left, right. `whole` writes
// them all into one array, which it returns; otherwise the bytes are handed
// over in pieces of one reused array (a long bounce is never held twice),
// each good until the next step. Steps that hand nothing over yield null.
function* pcmSteps(audio, bits, float, header, little, whole) {
  const frames = frameCount(audio);
  const bps = float ? 4 : bits / 8;
  const out = whole ? new Uint8Array(header.length + frames * 2 * bps) : null;
  if (whole) out.set(header);
  else yield header;
  const pieceFrames = PIECE_STEPS * STEP;
  const piece = whole ? null : new Uint8Array(Math.min(frames, pieceFrames) * 2 * bps);
  const qz = float ? null : new Quantiser(bits);
  const { left, right } = audio;
  for (let from = 0; from < frames; from += STEP) {
    const to = Math.min(frames, from + STEP);
    const at = whole ? header.length + from * 2 * bps : (from % pieceFrames) * 2 * bps;
    // The work of a step is in plain functions: V8 optimises those as they
    // are called again, but not a generator's own long-lived loop.
    pcmInto(left, right, from, to, whole ? out : piece, at, float, bps, little, qz);
    yield !whole && (to % pieceFrames === 0 || to === frames) ? piece.subarray(0, at + (to - from) * 2 * bps) : null;
  }
  return out;
}

// A WAV or AIFF file written as its frames arrive (see streamWriter).
class PcmStream {
  constructor(header, bits, float, little, put) {
    this.float = float;
    this.bps = float ? 4 : bits / 8;
    this.little = little;
    this.qz = float ? null : new Quantiser(bits);
    this.put = put;
    put(header);
  }

  push(left, right) {
    const n = left.length;
    if (!n) return;
    const piece = new Uint8Array(n * 2 * this.bps);
    pcmInto(left, right, 0, n, piece, 0, this.float, this.bps, this.little, this.qz);
    this.put(piece);
  }

  end() {}
}

// Frames [from, to) as interleaved samples into out from byte `at` (an even
// offset): the floats as they are (non-finite ones as silence), or
// the values qz quantises them to as their low 2 or 3 bytes, least
// significant first when `little`. One pass over the samples, each loop
// with no call per sample: typed-array views in the platform's order where
// they fit, single bytes otherwise.
function pcmInto(left, right, from, to, out, at, float, bps, little, qz) {
  const n = (to - from) * 2;
  const off = out.byteOffset + at;
  if (float) {
    if (LITTLE) putFloats(left, right, from, to, new Float32Array(out.buffer, off, n));
    else putFloatsLE(left, right, from, to, new DataView(out.buffer, off, n * 4));
  } else if (bps === 2) {
    qz.seed = put16(left, right, from, to, new Int16Array(out.buffer, off, n), qz.seed, little !== LITTLE);
  } else if (little && LITTLE && off % 4 === 0) {
    // Two frames are three whole 32-bit words.
    const even = from + ((to - from) & ~1);
    put24Words(left, right, from, even, new Int32Array(out.buffer, off, ((even - from) * 6) / 4), qz.full);
    put24(left, right, even, to, out.subarray(at + (even - from) * 6, at + n * 3), qz.full, 0, 1, 2);
  } else {
    const [a, b, c] = little ? [0, 1, 2] : [2, 1, 0];
    put24(left, right, from, to, out.subarray(at, at + n * 3), qz.full, a, b, c);
  }
}

function putFloats(left, right, from, to, f) {
  for (let i = from, j = 0; i < to; i++, j += 2) {
    f[j] = clean(left[i]);
    f[j + 1] = clean(right[i]);
  }
}

function putFloatsLE(left, right, from, to, dv) {
  for (let i = from, j = 0; i < to; i++, j += 8) {
    dv.setFloat32(j, clean(left[i]), true);
    dv.setFloat32(j + 4, clean(right[i]), true);
  }
}

// 16 bits, dithered as Quantiser.fill dithers, into 16-bit words (their
// bytes swapped when the file's order is not the platform's). Gives the
// generator's seed after the last draw.
function put16(left, right, from, to, out, seed, swap) {
  for (let i = from, j = 0; i < to; i++, j += 2) {
    seed = (Math.imul(seed, 1103515245) + 12345) | 0;
    let d = (seed >>> 0) * TWO_M32;
    seed = (Math.imul(seed, 1103515245) + 12345) | 0;
    d -= (seed >>> 0) * TWO_M32;
    let a = Math.floor(clean(left[i]) * 32768 + d + 0.5);
    seed = (Math.imul(seed, 1103515245) + 12345) | 0;
    d = (seed >>> 0) * TWO_M32;
    seed = (Math.imul(seed, 1103515245) + 12345) | 0;
    d -= (seed >>> 0) * TWO_M32;
    let b = Math.floor(clean(right[i]) * 32768 + d + 0.5);
    a = a < -32768 ? -32768 : a > 32767 ? 32767 : a;
    b = b < -32768 ? -32768 : b > 32767 ? 32767 : b;
    // A 16-bit store keeps the low 16 bits: the swapped value needs no mask.
    out[j] = swap ? (a << 8) | ((a >> 8) & 0xff) : a;
    out[j + 1] = swap ? (b << 8) | ((b >> 8) & 0xff) : b;
  }
  return seed;
}

// As put24, least significant byte first on a little-endian platform, two
// frames (four samples, twelve bytes) a step as three words: a quarter of
// the stores of a byte at a time.
function put24Words(left, right, from, to, w, full) {
  const lo = -full;
  const hi = full - 1;
  for (let i = from, j = 0; i < to; i += 2, j += 3) {
    let x = Math.floor(clean(left[i]) * full + 0.5);
    let y = Math.floor(clean(right[i]) * full + 0.5);
    let u = Math.floor(clean(left[i + 1]) * full + 0.5);
    let v = Math.floor(clean(right[i + 1]) * full + 0.5);
    x = x < lo ? lo : x > hi ? hi : x;
    y = y < lo ? lo : y > hi ? hi : y;
    u = u < lo ? lo : u > hi ? hi : u;
    v = v < lo ? lo : v > hi ? hi : v;
    w[j] = (x & 0xffffff) | (y << 24);
    w[j + 1] = ((y >> 8) & 0xffff) | (u << 16);
    w[j + 2] = ((u >> 16) & 0xff) | (v << 8);
  }
}

// Undithered, as Quantiser.fill rounds at `full`, three bytes a sample at
// byte offsets a, b, c for the low, middle and high byte.
function put24(left, right, from, to, out, full, a, b, c) {
  const lo = -full;
  const hi = full - 1;
  for (let i = from, at = 0; i < to; i++, at += 6) {
    let x = Math.floor(clean(left[i]) * full + 0.5);
    let y = Math.floor(clean(right[i]) * full + 0.5);
    x = x < lo ? lo : x > hi ? hi : x;
    y = y < lo ? lo : y > hi ? hi : y;
    out[at + a] = x;
    out[at + b] = x >> 8;
    out[at + c] = x >> 16;
    out[at + 3 + a] = y;
    out[at + 3 + b] = y >> 8;
    out[at + 3 + c] = y >> 16;
  }
}

// ---- AIFF ------------------------------------------------------------------

// The 80-bit extended float of a whole positive rate.
function extended(rate) {
  const out = new Uint8Array(10);
  if (!(rate > 0)) return out;
  let e = 0;
  while (2 ** (e + 1) <= rate) e++;
  const m = rate / 2 ** e;
  const hi = Math.floor(m * 2 ** 31);
  const lo = Math.round((m * 2 ** 31 - hi) * 2 ** 32);
  const dv = new DataView(out.buffer);
  dv.setUint16(0, 16383 + e);
  dv.setUint32(2, hi);
  dv.setUint32(6, lo);
  return out;
}

function aiffHeader(rate, frames, bits) {
  const size = frames * 2 * (bits / 8);
  const out = new Uint8Array(54);
  const dv = new DataView(out.buffer);
  ascii(out, 0, 'FORM');
  dv.setUint32(4, 46 + size);
  ascii(out, 8, 'AIFF');
  ascii(out, 12, 'COMM');
  dv.setUint32(16, 18);
  dv.setUint16(20, 2);
  dv.setUint32(22, frames);
  dv.setUint16(26, bits);
  out.set(extended(rate), 28);
  ascii(out, 38, 'SSND');
  dv.setUint32(42, 8 + size);
  dv.setUint32(46, 0);
  dv.setUint32(50, 0);
  return out;
}

const aiffSteps = (audio, bits, whole = true) =>
  pcmSteps(audio, bits, false, aiffHeader(audio.rate, frameCount(audio), bits), false, whole);

// ---- FLAC ------------------------------------------------------------------

const CRC8 = new Uint8Array(256);
const CRC16 = new Uint16Array(256);
for (let i = 0; i < 256; i++) {
  let c = i;
  for (let b = 0; b < 8; b++) c = c & 0x80 ? ((c << 1) ^ 0x07) & 0xff : (c << 1) & 0xff;
  CRC8[i] = c;
  let d = i << 8;
  for (let b = 0; b < 8; b++) d = d & 0x8000 ? ((d << 1) ^ 0x8005) & 0xffff : (d << 1) & 0xffff;
  CRC16[i] = d;
}
// CRC-16 two bytes a step: CRC16_HI[a] is the table entry of byte a with
// one more zero byte through it.
const CRC16_HI = CRC16.map((d) => ((d << 8) & 0xffff) ^ CRC16[d >> 8]);

function crc16(buf, from, to) {
  let c = 0;
  let i = from;
  for (; i + 1 < to; i += 2) c = CRC16_HI[(c >> 8) ^ buf[i]] ^ CRC16[(c & 0xff) ^ buf[i + 1]];
  if (i < to) c = ((c << 8) & 0xffff) ^ CRC16[(c >> 8) ^ buf[i]];
  return c;
}

const RATE_CODES = new Map([
  [88200, 1], [176400, 2], [192000, 3], [8000, 4], [16000, 5], [22050, 6],
  [24000, 7], [32000, 8], [44100, 9], [48000, 10], [96000, 11],
]);

// Packs bits most significant first into a byte buffer that doubles when it
// runs short.
class BitWriter {
  constructor(cap) {
    this.buf = new Uint8Array(cap);
    this.pos = 0; // whole bytes written
    this.acc = 0; // pending bits, fewer than 8 between calls
    this.n = 0;
  }

  room(bytes) {
    if (this.pos + bytes <= this.buf.length) return;
    let cap = this.buf.length * 2;
    while (cap < this.pos + bytes) cap *= 2;
    const b = new Uint8Array(cap);
    b.set(this.buf.subarray(0, this.pos));
    this.buf = b;
  }

  // The low n bits of v, n ≤ 24.
  put(v, n) {
    let acc = (this.acc << n) | (v & ((1 << n) - 1));
    let k = this.n + n;
    const buf = this.buf;
    while (k >= 8) {
      k -= 8;
      buf[this.pos++] = acc >>> k;
    }
    this.acc = acc & ((1 << k) - 1);
    this.n = k;
  }

  // The low n bits of v, n ≤ 32.
  putWide(v, n) {
    if (n > 24) {
      this.put(Math.floor(v / 2 ** 24), n - 24);
      this.put(v & 0xffffff, 24);
    } else {
      this.put(v, n);
    }
  }

  zeros(n) {
    while (n > 24) {
      this.put(0, 24);
      n -= 24;
    }
    this.put(0, n);
  }

  // Folded residual u as Rice code with parameter k.
  rice(u, k) {
    const q = Math.floor(u / 2 ** k);
    if (q + 1 + k <= 24) {
      // The common case in one go: q zeros, a one, the low k bits.
      this.put(((1 << k) | (u & ((1 << k) - 1))), q + 1 + k);
      return;
    }
    this.zeros(q);
    this.put(1, 1);
    if (k > 0) this.putWide(u % 2 ** k, k);
  }

  align() {
    if (this.n) this.put(0, 8 - this.n);
  }
}

// Fixed-predictor residuals of order o into res[o..n).
function residuals(x, n, o, res) {
  switch (o) {
    case 0:
      for (let i = 0; i < n; i++) res[i] = x[i];
      break;
    case 1:
      for (let i = 1; i < n; i++) res[i] = x[i] - x[i - 1];
      break;
    case 2:
      for (let i = 2; i < n; i++) res[i] = x[i] - 2 * x[i - 1] + x[i - 2];
      break;
    case 3:
      for (let i = 3; i < n; i++) res[i] = x[i] - 3 * x[i - 1] + 3 * x[i - 2] - x[i - 3];
      break;
    default:
      for (let i = 4; i < n; i++) res[i] = x[i] - 4 * x[i - 1] + 6 * x[i - 2] - 4 * x[i - 3] + x[i - 4];
  }
}

const MAX_PART = 6;

// A subframe's plan: kind 0 constant, 1 verbatim, 2 fixed.
class Plan {
  constructor() {
    this.kind = 0;
    this.order = 0;
    this.part = 0;
    this.ks = new Int32Array(1 << MAX_PART);
    this.cost = 0;
  }
}

// Reused scratch of the planner: the folded residual sums and counts per
// finest partition for each predictor order, and the Rice parameters found
// at each partition order.
const NPART = 1 << MAX_PART;
const scratch = {
  res: new Int32Array(FLAC_BLOCK),
  sums: new Float64Array(5 * NPART),
  counts: new Int32Array(5 * NPART),
  ks: new Int32Array((MAX_PART + 1) * NPART),
};

// 2^-k, exact, so that sum × INV[k] is sum / 2^k to the bit.
const INV = Float64Array.from({ length: 32 }, (_, k) => 2 ** -k);

// Folds a residual to the unsigned value its Rice code carries.
const fold = (r) => (r << 1) ^ (r >> 31);

function plan(x, n, w, p) {
  let constant = true;
  for (let i = 1; i < n && constant; i++) constant = x[i] === x[0];
  if (constant) {
    p.kind = 0;
    p.cost = w;
    return;
  }
  p.kind = 1;
  p.cost = n * w;
  const { sums, counts, ks } = scratch;
  const orders = Math.min(4, n - 1);
  // The finest partition order n allows by divisibility; a predictor's own
  // is lower when its partitions would be no longer than its warm-up.
  let fine = 0;
  while (fine < MAX_PART && n % 2 ** (fine + 1) === 0) fine++;
  const parts = 1 << fine;
  const len = n >> fine;
  // One pass gives every order's folded sums per finest partition; order o
  // has residuals from sample o on.
  sums.fill(0);
  counts.fill(0);
  let x1 = 0;
  let e1p = 0;
  let e2p = 0;
  let e3p = 0;
  for (let i = 0; i < Math.min(4, n); i++) {
    const j = Math.floor(i / len);
    const x0 = x[i];
    const e1 = x0 - x1;
    const e2 = e1 - e1p;
    const e3 = e2 - e2p;
    const e4 = e3 - e3p;
    const e = [x0, e1, e2, e3, e4];
    for (let o = 0; o <= Math.min(i, orders); o++) {
      sums[o * NPART + j] += fold(e[o]);
      counts[o * NPART + j]++;
    }
    x1 = x0;
    e1p = e1;
    e2p = e2;
    e3p = e3;
  }
  for (let j = 0; j < parts; j++) {
    let s0 = 0;
    let s1 = 0;
    let s2 = 0;
    let s3 = 0;
    let s4 = 0;
    const from = Math.max(4, j * len);
    const end = (j + 1) * len;
    for (let i = from; i < end; i++) {
      const x0 = x[i];
      const e1 = x0 - x1;
      const e2 = e1 - e1p;
      const e3 = e2 - e2p;
      const e4 = e3 - e3p;
      s0 += (x0 << 1) ^ (x0 >> 31);
      s1 += (e1 << 1) ^ (e1 >> 31);
      s2 += (e2 << 1) ^ (e2 >> 31);
      s3 += (e3 << 1) ^ (e3 >> 31);
      s4 += (e4 << 1) ^ (e4 >> 31);
      x1 = x0;
      e1p = e1;
      e2p = e2;
      e3p = e3;
    }
    const c = end > from ? end - from : 0;
    sums[j] += s0;
    sums[NPART + j] += s1;
    sums[2 * NPART + j] += s2;
    sums[3 * NPART + j] += s3;
    sums[4 * NPART + j] += s4;
    for (let o = 0; o < 5; o++) counts[o * NPART + j] += c;
  }
  for (let o = 0; o <= orders; o++) {
    let top = fine;
    while (top > 0 && n / 2 ** top <= o) top--;
    const base = o * NPART;
    // Merge the finest partitions down to this order's finest.
    for (let q = fine; q > top; q--) {
      for (let j = 0, m = 1 << (q - 1); j < m; j++) {
        sums[base + j] = sums[base + 2 * j] + sums[base + 2 * j + 1];
        counts[base + j] = counts[base + 2 * j] + counts[base + 2 * j + 1];
      }
    }
    // The cheapest partition order of this predictor, the lowest on ties.
    let bestQ = -1;
    let bestCost = Infinity;
    for (let q = top; q >= 0; q--) {
      const m = 1 << q;
      if (q < top) {
        for (let j = 0; j < m; j++) {
          sums[base + j] = sums[base + 2 * j] + sums[base + 2 * j + 1];
          counts[base + j] = counts[base + 2 * j] + counts[base + 2 * j + 1];
        }
      }
      let cost = 8 + o * w + 6;
      for (let j = 0; j < m; j++) {
        // The Rice parameter: the cheapest k around log2 of the mean, the
        // smaller on ties.
        const sum = sums[base + j];
        const c = counts[base + j];
        // floor(log2(y)) of a whole y ≥ 1 is its top bit, exactly.
        const guess = c ? 31 - Math.clz32(Math.floor(sum / c) + 1) : 0;
        let bk = 0;
        let bc = Infinity;
        for (let k = Math.max(0, guess - 1), kEnd = Math.min(30, guess + 1); k <= kEnd; k++) {
          const kc = Math.floor(sum * INV[k]) + c * (1 + k);
          if (kc < bc) {
            bc = kc;
            bk = k;
          }
        }
        ks[q * NPART + j] = bk;
        cost += 5 + bc;
      }
      if (cost <= bestCost) {
        bestCost = cost;
        bestQ = q;
      }
    }
    // A later plan replaces an earlier one only when strictly cheaper.
    if (bestCost < p.cost) {
      p.kind = 2;
      p.order = o;
      p.part = bestQ;
      p.cost = bestCost;
      p.ks.set(ks.subarray(bestQ * NPART, bestQ * NPART + (1 << bestQ)));
    }
  }
}

function writeSubframe(bw, x, n, w, p) {
  if (p.kind === 0) {
    bw.put(0x00, 8);
    bw.putWide(x[0], w);
    return;
  }
  if (p.kind === 1) {
    bw.put(0x02, 8);
    for (let i = 0; i < n; i++) bw.putWide(x[i], w);
    return;
  }
  const o = p.order;
  bw.put(0x10 + 2 * o, 8);
  for (let i = 0; i < o; i++) bw.putWide(x[i], w);
  const parts = 1 << p.part;
  let wide = false;
  for (let j = 0; j < parts; j++) if (p.ks[j] > 14) wide = true;
  bw.put(wide ? 1 : 0, 2);
  bw.put(p.part, 4);
  const { res } = scratch;
  residuals(x, n, o, res);
  const len = n >> p.part;
  for (let j = 0; j < parts; j++) {
    const k = p.ks[j];
    bw.put(k, wide ? 5 : 4);
    const from = j === 0 ? o : j * len;
    const end = (j + 1) * len;
    if (k > 23) {
      for (let i = from; i < end; i++) bw.rice(fold(res[i]), k);
      continue;
    }
    // The residuals with the writer's state in locals: the one loop of the
    // encoder that runs per sample and per bit.
    const buf = bw.buf;
    let pos = bw.pos;
    let acc = bw.acc;
    let nb = bw.n;
    const mask = (1 << k) - 1;
    for (let i = from; i < end; i++) {
      const r = res[i];
      const u = (r << 1) ^ (r >> 31);
      const q = u >>> k;
      const len = q + 1 + k;
      if (len <= 24) {
        acc = (acc << len) | (1 << k) | (u & mask);
        nb += len;
        while (nb >= 8) {
          nb -= 8;
          buf[pos++] = acc >>> nb;
        }
        acc &= (1 << nb) - 1;
      } else {
        bw.pos = pos;
        bw.acc = acc;
        bw.n = nb;
        bw.rice(u, k);
        pos = bw.pos;
        acc = bw.acc;
        nb = bw.n;
      }
    }
    bw.pos = pos;
    bw.acc = acc;
    bw.n = nb;
  }
}

function frameNumber(bw, f) {
  if (f < 0x80) {
    bw.put(f, 8);
    return;
  }
  let len = 2;
  while (f >= 2 ** (5 * len + 1)) len++;
  const lead = (0xff << (8 - len)) & 0xff;
  bw.put(lead | Math.floor(f / 2 ** (6 * (len - 1))), 8);
  for (let i = len - 2; i >= 0; i--) bw.put(0x80 | (Math.floor(f / 2 ** (6 * i)) & 0x3f), 8);
}

// The stream's header: "fLaC" and its one STREAMINFO block.
function flacHeader(bw, rate, frames, bits) {
  ascii(bw.buf, bw.pos, 'fLaC');
  bw.pos += 4;
  bw.put(0x80, 8);
  bw.put(34, 24);
  bw.put(FLAC_BLOCK, 16);
  bw.put(FLAC_BLOCK, 16);
  bw.put(0, 24);
  bw.put(0, 24);
  bw.put(rate, 20);
  bw.put(1, 3);
  bw.put(bits - 1, 5);
  bw.put(Math.floor(frames / 2 ** 32), 4);
  bw.putWide(frames % 2 ** 32, 32);
  bw.zeros(128);
}

// What every block of one stream works in: the block's quantised left and
// right, its mid and side, and the four channels' plans.
function flacState(rate, bits, bw) {
  return {
    bits, bw, qz: new Quantiser(bits),
    L: new Int32Array(FLAC_BLOCK), R: new Int32Array(FLAC_BLOCK), M: new Int32Array(FLAC_BLOCK), S: new Int32Array(FLAC_BLOCK),
    pl: new Plan(), pr: new Plan(), pm: new Plan(), ps: new Plan(),
    rateCode: RATE_CODES.get(rate) ?? 0, sizeCode: bits === 16 ? 4 : 6,
  };
}

function* flacSteps(audio, bits) {
  const frames = frameCount(audio);
  const bw = new BitWriter(Math.max(65536, 3 * frames));
  flacHeader(bw, audio.rate, frames, bits);
  let handed = 0;
  yield null;
  const st = flacState(audio.rate, bits, bw);
  for (let f = 0, from = 0; from < frames; f++, from += FLAC_BLOCK) {
    const n = Math.min(FLAC_BLOCK, frames - from);
    st.qz.fill(audio.left, audio.right, from, from + n, st.L, st.R, 0, 0, 1);
    flacFrame(st, f, n);
    // Each frame ends on a byte boundary; what is handed over is final.
    if (bw.pos - handed >= BLOB_PIECE || from + FLAC_BLOCK >= frames) {
      yield bw.buf.subarray(handed, bw.pos);
      handed = bw.pos;
    } else {
      yield null;
    }
  }
  if (handed < bw.pos) yield bw.buf.subarray(handed, bw.pos);
  return bw.buf.subarray(0, bw.pos);
}

// A FLAC stream written as its frames arrive (see streamWriter): they are
// quantised as they come, in order, and each full block is written; the
// bytes go on in pieces of about BLOB_PIECE, each in an array of its own.
class FlacStream {
  constructor(rate, frames, bits, put) {
    this.put = put;
    this.cap = BLOB_PIECE + Math.ceil((FLAC_BLOCK * (2 * bits + 1)) / 8) + 64;
    this.bw = new BitWriter(this.cap);
    flacHeader(this.bw, rate, frames, bits);
    this.st = flacState(rate, bits, this.bw);
    this.have = 0; // frames of the block in st.L and st.R
    this.f = 0;
  }

  push(left, right) {
    const st = this.st;
    for (let i = 0, n = left.length; i < n;) {
      const k = Math.min(n - i, FLAC_BLOCK - this.have);
      st.qz.fill(left, right, i, i + k, st.L, st.R, this.have, 0, 1);
      this.have += k;
      i += k;
      if (this.have === FLAC_BLOCK) this.block();
    }
  }

  end() {
    if (this.have) this.block();
    this.hand();
  }

  block() {
    flacFrame(this.st, this.f++, this.have);
    this.have = 0;
    if (this.bw.pos >= BLOB_PIECE) this.hand();
  }

  // A frame ends on a byte boundary: what the writer holds is final.
  hand() {
    const bw = this.bw;
    if (!bw.pos) return;
    this.put(bw.buf.subarray(0, bw.pos));
    bw.buf = new Uint8Array(this.cap);
    bw.pos = 0;
  }
}

// One block of n frames, quantised in st.L and st.R, as frame f.
function flacFrame(st, f, n) {
  const { bits, bw, L, R, M, S, pl, pr, pm, ps } = st;
  for (let i = 0; i < n; i++) {
    const l = L[i];
    const r = R[i];
    S[i] = l - r;
    M[i] = (l + r) >> 1;
  }
  plan(L, n, bits, pl);
  plan(R, n, bits, pr);
  plan(M, n, bits, pm);
  plan(S, n, bits + 1, ps);
  // The channel mode of least planned cost, the first listed on ties.
  let mode = 1;
  let cost = pl.cost + pr.cost;
  if (pl.cost + ps.cost < cost) [mode, cost] = [8, pl.cost + ps.cost];
  if (ps.cost + pr.cost < cost) [mode, cost] = [9, ps.cost + pr.cost];
  if (pm.cost + ps.cost < cost) [mode, cost] = [10, pm.cost + ps.cost];
  // Room for the largest frame: both subframes verbatim and the header.
  bw.room(Math.ceil((n * (2 * bits + 1)) / 8) + 64);
  const start = bw.pos;
  bw.put(0xfff8, 16);
  bw.put(n === FLAC_BLOCK ? 12 : 7, 4);
  bw.put(st.rateCode, 4);
  bw.put(mode, 4);
  bw.put(st.sizeCode, 3);
  bw.put(0, 1);
  frameNumber(bw, f);
  if (n !== FLAC_BLOCK) bw.put(n - 1, 16);
  let crc = 0;
  for (let i = start; i < bw.pos; i++) crc = CRC8[crc ^ bw.buf[i]];
  bw.put(crc, 8);
  if (mode === 1) {
    writeSubframe(bw, L, n, bits, pl);
    writeSubframe(bw, R, n, bits, pr);
  } else if (mode === 8) {
    writeSubframe(bw, L, n, bits, pl);
    writeSubframe(bw, S, n, bits + 1, ps);
  } else if (mode === 9) {
    writeSubframe(bw, S, n, bits + 1, ps);
    writeSubframe(bw, R, n, bits, pr);
  } else {
    writeSubframe(bw, M, n, bits, pm);
    writeSubframe(bw, S, n, bits + 1, ps);
  }
  bw.align();
  bw.put(crc16(bw.buf, start, bw.pos), 16);
}

// ---- MP3 -------------------------------------------------------------------

let mp3Module = null;
// The module holds one encoder: exports take their turns.
let mp3Turn = Promise.resolve();

function loadMP3() {
  if (!mp3Module) {
    mp3Module = (async () => {
      const r = await fetch(new URL('../audio/mp3.wasm', import.meta.url));
      if (!r.ok) throw new Error("the MP3 encoder didn't load (HTTP " + r.status + ')');
      return (await WebAssembly.instantiate(await r.arrayBuffer(), {})).instance.exports;
    })();
    // A failed load is forgotten, so that the next export tries again.
    mp3Module.catch(() => {
      mp3Module = null;
    });
  }
  return mp3Module;
}

export function mp3(audio, kbps, slices = true) {
  const job = mp3Turn.then(() => mp3Now(audio, kbps, slices));
  mp3Turn = job.catch(() => {});
  return job;
}

async function mp3Now(audio, kbps, slices) {
  const x = await loadMP3();
  const failed = () => new Error('MP3 encoding failed');
  if (x.mp3_begin(audio.rate, kbps) < 0) throw failed();
  const frames = frameCount(audio);
  const { left, right } = audio;
  let start = now();
  for (let from = 0; from < frames; from += MP3_CHUNK) {
    const k = Math.min(MP3_CHUNK, frames - from);
    const addr = x.mp3_input(k);
    if (!addr) throw failed();
    // Taken after the call: the module's memory may have grown.
    mp3Frames(new Float32Array(x.memory.buffer, addr, k * 2), left, right, from, k);
    if (x.mp3_push(k) < 0) throw failed();
    if (slices && now() - start >= SLICE_MS) {
      await nextTask();
      start = now();
    }
  }
  const len = x.mp3_finish();
  if (len < 0) throw failed();
  // Into the blob in pieces, as the other writers' output goes (the file
  // stays where it is until the next export begins, after this one).
  const parts = [];
  for (let at = 0; at < len; at += BLOB_PIECE) {
    parts.push(new Blob([new Uint8Array(x.memory.buffer, x.mp3_out() + at, Math.min(BLOB_PIECE, len - at))]));
    if (slices && now() - start >= SLICE_MS) {
      await nextTask();
      start = now();
    }
  }
  return new Blob(parts, { type: MIME.mp3 });
}

// k frames from `from`, interleaved and clamped to −1..1, non-finite
// samples as silence. Out of the async function's own loop, which V8 would
// not optimise.
function mp3Frames(f, left, right, from, k) {
  for (let i = 0; i < k; i++) {
    const l = clean(left[from + i]);
    const r = clean(right[from + i]);
    f[2 * i] = l < -1 ? -1 : l > 1 ? 1 : l;
    f[2 * i + 1] = r < -1 ? -1 : r > 1 ? 1 : r;
  }
}
