// What both module benchmark drivers share (bench/wasm_driver.mjs in Node and
// worklet_job.js in the worklet): the output hash, FNV-1a over the bytes of
// 32-bit words, low byte first, as the native side hashes its samples; the
// native benchmark's input noise, step for step; and the views of an effects
// module's io buffer.

export const FNV_BASIS = 2166136261;

export function hashWords(h, words) {
  for (let i = 0; i < words.length; i++) {
    const w = words[i];
    h = Math.imul(h ^ (w & 0xff), 16777619);
    h = Math.imul(h ^ ((w >>> 8) & 0xff), 16777619);
    h = Math.imul(h ^ ((w >>> 16) & 0xff), 16777619);
    h = Math.imul(h ^ (w >>> 24), 16777619);
  }
  return h >>> 0;
}

// The native benchmark's input noise, step for step.
export function noise(n, seed) {
  const v = new Float32Array(n);
  let x = seed >>> 0;
  for (let i = 0; i < n; i++) {
    x = (Math.imul(x, 1664525) + 1013904223) >>> 0;
    v[i] = Math.fround((Math.fround(x >>> 8) / 8388608 - 1) * 0.5);
  }
  return v;
}

// An effects module's io buffer (left, then right at maxBlock) as float
// views `l`, `r` and word views `wl`, `wr` of n frames, made again by
// `fresh()` only when memory grew, as a worklet keeps them. A grow detaches
// the old buffer, which empties every view on it: testing a view's length is
// cheaper than fetching memory.buffer each block.
export function ioViews(x, n, maxBlock) {
  const io = x.io_ptr();
  const v = { l: new Float32Array(0), r: null, wl: null, wr: null };
  v.fresh = () => {
    if (v.l.length) return v;
    const mem = x.memory.buffer;
    v.l = new Float32Array(mem, io, n);
    v.r = new Float32Array(mem, io + 4 * maxBlock, n);
    v.wl = new Uint32Array(mem, io, n);
    v.wr = new Uint32Array(mem, io + 4 * maxBlock, n);
    return v;
  };
  return v;
}
