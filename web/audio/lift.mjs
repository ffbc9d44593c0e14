// Messages with typed arrays in them, for a receiver that takes JSON text
// plus attachments (the engine in the worklet, marbulon-engine's link).
import { ATT } from './engine_numbers.mjs';

// Replaces every typed array or buffer in a message with {"$bin": i},
// collecting [kind, bytes] in reference order; the bytes are a view of the
// array's own.
export function lift(v, bins) {
  const bin = (kind, a) => {
    bins.push([kind, new Uint8Array(a.buffer, a.byteOffset, a.byteLength)]);
    return { $bin: bins.length - 1 };
  };
  if (v instanceof Float32Array) return bin(ATT.f32, v);
  if (v instanceof Float64Array) return bin(ATT.f64, v);
  if (v instanceof Int16Array) return bin(ATT.i16, v);
  if (v instanceof Uint8Array) return bin(ATT.bytes, v);
  if (v instanceof ArrayBuffer) return bin(ATT.bytes, new Uint8Array(v));
  if (Array.isArray(v)) return v.map((x) => lift(x, bins));
  if (v && typeof v === 'object') {
    const o = {};
    for (const k of Object.keys(v)) o[k] = lift(v[k], bins);
    return o;
  }
  return v;
}
