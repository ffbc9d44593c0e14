// The output hash of the module benchmarks: FNV-1a over the bytes of 32-bit
// words, low byte first, as the native side hashes its samples. Both drivers
// use it: bench/wasm_driver.mjs in Node and worklet_job.js in the worklet,
// and the native benchmark's input noise, step for step.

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
