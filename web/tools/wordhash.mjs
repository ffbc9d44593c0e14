// The output hash of the module benchmarks: FNV-1a over the bytes of 32-bit
// words, low byte first, as the native side hashes its samples. Both drivers
// use it: bench/wasm_driver.mjs in Node and worklet_job.js in the worklet.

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
