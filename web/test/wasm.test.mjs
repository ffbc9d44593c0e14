import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';

const wasmDir = process.env.MARBULON_WASM_DIR;

test('the probe module built by the build instantiates without imports', { skip: !wasmDir }, async () => {
  const bytes = await fs.readFile(path.join(wasmDir, 'probe.wasm'));
  const { instance } = await WebAssembly.instantiate(bytes, {});
  const ptr = instance.exports.fill(5);
  const view = new Int32Array(instance.exports.memory.buffer, ptr, 5);
  assert.deepEqual(Array.from(view), [0, 1, 4, 9, 16]);
  assert.throws(() => instance.exports.boom(1), WebAssembly.RuntimeError);
});
