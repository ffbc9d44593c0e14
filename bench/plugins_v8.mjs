// The effect modules of bench_plugins in Node's V8: ns per 128-frame block.
//   node bench/plugins_v8.mjs gain.wasm biquad.wasm dsp.wasm:KINDS
// A module named NAME.wasm:K runs kinds 0..K-1, the others kind 0.
import { readFileSync } from 'node:fs';

function timeBlock(exports, kind) {
  const h = exports.create(kind, 48000);
  if (h < 0) return null;
  const io = exports.io_ptr(), max = exports.max_block();
  const mem = () => new Float32Array(exports.memory.buffer);
  const fill = () => {
    const m = mem();
    for (let i = 0; i < 128; i++) m[io / 4 + i] = m[io / 4 + max + i] = 0.25 * ((i * 7) % 11) - 1;
  };
  fill();
  for (let i = 0; i < 2000; i++) exports.process(h, 128); // warm the tiers
  let n = 2000;
  for (;;) {
    const t0 = process.hrtime.bigint();
    for (let i = 0; i < n; i++) {
      fill();
      exports.process(h, 128);
    }
    const ns = Number(process.hrtime.bigint() - t0);
    if (ns > 2e8) return ns / n;
    n *= 4;
  }
}

for (const arg of process.argv.slice(2)) {
  const [path, kinds] = arg.split(':');
  const { instance } = await WebAssembly.instantiate(readFileSync(path), {});
  const count = kinds ? Number(kinds) : 1;
  for (let k = 0; k < count; k++) {
    const ns = timeBlock(instance.exports, k);
    console.log(`${path.split('/').pop()} kind ${k}: ${ns === null ? 'refused' : ns.toFixed(0) + ' ns/block'}`);
  }
}
