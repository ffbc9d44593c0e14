// The real worklet script in a fake worklet scope over the built engine.wasm.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import vm from 'node:vm';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
// The host's own constructors, so arrays cross between the test and the
// script as they would between the page and the worklet.
const realm = { Float32Array, Float64Array, Int16Array, Uint8Array, Uint32Array, ArrayBuffer, Object, Array, String };
const wasmDir = process.env.MARBULON_WASM_DIR;

// The worklet module with what it imports, as one strict script for a fresh
// scope (vm runs modules only behind a flag): each imported module comes
// first, its exports as plain declarations. An import of another form stays
// unresolved and fails the test.
async function inlined(file, seen) {
  if (seen.has(file)) return '';
  seen.add(file);
  const src = await fs.readFile(file, 'utf8');
  let out = '';
  for (const m of src.matchAll(/^import \{[^}]*\} from '(\.[^']+)';$/gm)) {
    out += await inlined(path.resolve(path.dirname(file), m[1]), seen);
  }
  return out + src.replace(/^import .*$/gm, '').replace(/^export /gm, '') + '\n';
}
const workletSource = async () => "'use strict';\n" + (await inlined(path.join(here, '../audio/worklet.js'), new Set()));

async function worklet() {
  const source = await workletSource();
  const posted = [];
  let Processor;
  const scope = {
    sampleRate: 48000,
    currentTime: 0,
    ...realm,
    WebAssembly,
    Date,
    JSON,
    AudioWorkletProcessor: class {
      constructor() {
        this.port = { postMessage: (m) => posted.push(m) };
      }
    },
    registerProcessor: (name, cls) => {
      assert.equal(name, 'marbulon-synth');
      Processor = cls;
    },
  };
  vm.runInNewContext(source, scope);
  const engine = await fs.readFile(path.join(wasmDir, 'engine.wasm'));
  const p = new Processor({ processorOptions: { engine: new Uint8Array(engine) } });
  const send = (m) => p.port.onmessage({ data: m });
  const quantum = (input = null) => {
    const out = [[new Float32Array(128), new Float32Array(128)]];
    assert.equal(p.process([input || []], out), true);
    scope.currentTime += 128 / 48000;
    return out[0];
  };
  return { p, posted, send, quantum, scope };
}

// A plug-in that traps in process, and one that fails at create: compiled
// in a folder of their own, which goes once the bytes are read.
async function wat(name, body) {
  const dir = await fs.mkdtemp(path.join(os.tmpdir(), `marbulon-wat-`));
  try {
    const src = path.join(dir, `${name}.wat`);
    const out = path.join(dir, `${name}.wasm`);
    await fs.writeFile(src, body);
    execFileSync('wat2wasm', [src, '-o', out]);
    return await fs.readFile(out);
  } finally {
    await fs.rm(dir, { recursive: true, force: true });
  }
}
const plugin = (process, create = '(i32.const 0)') => `(module
  (memory (export "memory") 1)
  (func (export "create") (param i32 f32) (result i32) ${create})
  (func (export "destroy") (param i32))
  (func (export "set_param") (param i32 i32 f32))
  (func (export "meter") (param i32 i32) (result f32) (unreachable))
  (func (export "process") (param i32 i32) ${process})
  (func (export "io_ptr") (result i32) (i32.const 1024))
  (func (export "max_block") (result i32) (i32.const 128)))`;

const song = (chain) => ({
  type: 'tracks',
  tracks: [{ id: 'a', program: 80, volume: 1, pan: 0, audible: true, chain }],
});

test('a note plays through the worklet at its time, with pos events', { skip: !wasmDir }, async () => {
  const w = await worklet();
  w.send({ type: 'dsp', plugins: [], meterKinds: [] });
  assert.deepEqual({ ...w.posted.find((m) => m.type === 'dspok') }, { type: 'dspok', maxBlock: 2048, pool: 8 });
  w.send(song([]));
  w.send({ type: 'load', tracks: [{ id: 'a', program: 80, notes: new Float32Array([0.1, 0.2, 69, 100]) }] });
  w.send({ type: 'play', fromSec: 0 });
  let first = -1;
  for (let b = 0; b < 60; b++) {
    const [L] = w.quantum();
    const i = L.findIndex((v) => Math.abs(v) > 1e-4);
    if (first < 0 && i >= 0) first = b * 128 + i;
  }
  assert.ok(Math.abs(first / 48000 - 0.1) < 0.003, `note starts at ${first / 48000}s`);
  assert.ok(w.posted.some((m) => m.type === 'pos' && m.playing));
  assert.deepEqual(w.posted.filter((m) => m.type === 'error'), []);
});

// Halves the left channel and quarters the right in place, optionally
// growing its memory first (which detaches every view of it).
const scaler = (grow) => plugin(`(local $i i32)
  ${grow ? '(drop (memory.grow (i32.const 1)))' : ''}
  (block $done (loop $next
    (br_if $done (i32.ge_u (local.get $i) (local.get 1)))
    (f32.store (i32.add (i32.const 1024) (i32.shl (local.get $i) (i32.const 2)))
      (f32.mul (f32.load (i32.add (i32.const 1024) (i32.shl (local.get $i) (i32.const 2)))) (f32.const 0.5)))
    (f32.store (i32.add (i32.const 1536) (i32.shl (local.get $i) (i32.const 2)))
      (f32.mul (f32.load (i32.add (i32.const 1536) (i32.shl (local.get $i) (i32.const 2)))) (f32.const 0.25)))
    (local.set $i (i32.add (local.get $i) (i32.const 1)))
    (br $next)))`);

test('a plug-in gets each channel of the block and its output replaces them, also after its memory grew', { skip: !wasmDir }, async () => {
  const bytes = { half: await wat('half', scaler(false)), grow: await wat('grow', scaler(true)) };
  const play = async (mod) => {
    const w = await worklet();
    w.send({ type: 'dsp', plugins: mod ? [{ name: mod, bytes: bytes[mod] }] : [], meterKinds: [] });
    // Panned first, so the two channels differ at the plug-in.
    const pan = { id: 'p', kind: 10, enabled: true, params: [[1, 0.6]] };
    w.send(song(mod ? [pan, { id: 'd', kind: 0, mod, enabled: true, params: [] }] : [pan]));
    w.send({ type: 'load', tracks: [{ id: 'a', program: 80, notes: new Float32Array([0, 1, 69, 100]) }] });
    w.send({ type: 'play', fromSec: 0 });
    const out = [];
    for (let b = 0; b < 30; b++) out.push(w.quantum().map((c) => Float32Array.from(c)));
    assert.deepEqual(w.posted.filter((m) => m.type === 'error'), []);
    return out;
  };
  const dry = await play('');
  assert.ok(dry.some(([L, R]) => L.some((v, i) => Math.abs(v) > 1e-3 && Math.abs(v - R[i]) > 1e-3)), 'the note sounds, panned');
  for (const mod of ['half', 'grow']) {
    const wet = await play(mod);
    for (let b = 0; b < dry.length; b++) {
      // Scaling by a power of two is exact, before or after the fader.
      assert.deepEqual(wet[b][0], dry[b][0].map((v) => v * 0.5), `${mod}: left of quantum ${b}`);
      assert.deepEqual(wet[b][1], dry[b][1].map((v) => v * 0.25), `${mod}: right of quantum ${b}`);
    }
  }
});

test('a trapping plug-in is reported once and silenced; the engine keeps running', { skip: !wasmDir }, async () => {
  const w = await worklet();
  const trap = await wat('trap', plugin('(unreachable)'));
  const badCreate = await wat('badcreate', plugin('', '(unreachable)'));
  w.send({ type: 'dsp', plugins: [{ name: 'trap', bytes: trap }, { name: 'nocreate', bytes: badCreate }], meterKinds: ['trap:0'] });
  w.send(song([{ id: 'd1', kind: 0, mod: 'trap', enabled: true, params: [] }, { id: 'd2', kind: 0, mod: 'nocreate', enabled: true, params: [] }]));
  w.send({ type: 'load', tracks: [{ id: 'a', program: 80, notes: new Float32Array([0, 1, 69, 100]) }] });
  w.send({ type: 'play', fromSec: 0 });
  let finite = true;
  for (let b = 0; b < 40; b++) {
    const [L, R] = w.quantum();
    finite &&= L.every(Number.isFinite) && R.every(Number.isFinite);
  }
  assert.ok(finite);
  const errors = w.posted.filter((m) => m.type === 'error').map((m) => m.message);
  assert.equal(errors.filter((m) => m.startsWith('plugin trap failed')).length, 1, errors.join('\n'));
  assert.equal(errors.filter((m) => m.startsWith('plugin nocreate failed')).length, 1, errors.join('\n'));
  const pos = w.posted.filter((m) => m.type === 'pos');
  assert.ok(pos.length >= 2 && pos.at(-1).sec > 0.09, 'positions keep coming');
});

test('messages carry attachments and odd text; bad ones are reported', { skip: !wasmDir }, async () => {
  const w = await worklet();
  w.send({ type: 'nope' });
  w.send({ type: 'tracks', tracks: [{ id: 'ä😀', program: 0 }] });
  w.send(song([]));
  // A mono input reaches both input buffers.
  w.send({ type: 'capture', on: true });
  w.send({ type: 'play', fromSec: 0 });
  for (let b = 0; b < 80; b++) w.quantum([new Float32Array(128).fill(0.25)]);
  w.send({ type: 'capture', on: false });
  w.quantum([new Float32Array(128).fill(0.25)]);
  const errors = w.posted.filter((m) => m.type === 'error');
  assert.equal(errors.length, 1);
  assert.match(errors[0].message, /^bad message: /);
  const caps = w.posted.filter((m) => m.type === 'cap');
  assert.ok(caps.length > 0, 'captured chunks arrive');
  for (const c of caps) {
    assert.ok(c.buf instanceof Float32Array);
    assert.equal(c.buf.length, c.frames * 2);
  }
  const all = caps.flatMap((c) => [...c.buf]);
  assert.ok(all.some((v) => Math.abs(v - 0.25) < 1e-6), 'the input is what was recorded');
});

test('event text comes back as the engine wrote it: long ASCII, and names that are not', { skip: !wasmDir }, async () => {
  const w = await worklet();
  w.send({ type: 'Grüße 🎹' });
  const [error] = w.posted.filter((m) => m.type === 'error');
  assert.match(error.message, /unknown kind "Grüße 🎹"/);
  // Track ids come back as the keys of each position's levels: these make
  // one event line longer than a decoding chunk, the non-ASCII one last.
  const ids = Array.from({ length: 20 }, (_, i) => String(i).padStart(300, 'k'));
  ids.push('Bässe 🎸');
  const track = (id) => ({ id, program: 33, volume: 1, pan: 0, audible: true, chain: [] });
  w.send({ type: 'tracks', tracks: ids.map(track) });
  for (let b = 0; b < 12; b++) w.quantum();
  const pos = w.posted.filter((m) => m.type === 'pos');
  assert.ok(pos.length > 0);
  assert.deepEqual(Object.keys(pos.at(-1).levels).sort(), [...ids, 'master'].sort());
  // And with ASCII only.
  w.send({ type: 'tracks', tracks: ids.slice(0, 20).map(track) });
  for (let b = 0; b < 12; b++) w.quantum();
  assert.deepEqual(Object.keys(w.posted.filter((m) => m.type === 'pos').at(-1).levels).sort(), [...ids.slice(0, 20), 'master'].sort());
});

test('an engine that cannot start says so and renders silence', async () => {
  const source = await workletSource();
  const posted = [];
  let Processor;
  vm.runInNewContext(source, {
    ...realm, sampleRate: 48000, currentTime: 0, WebAssembly, Date, JSON,
    AudioWorkletProcessor: class {
      constructor() {
        this.port = { postMessage: (m) => posted.push(m) };
      }
    },
    registerProcessor: (n, c) => (Processor = c),
  });
  const p = new Processor({ processorOptions: { engine: new Uint8Array([0, 1, 2, 3]) } });
  assert.match(posted[0].message, /^the audio engine didn't start: /);
  const out = [[new Float32Array(128).fill(1), new Float32Array(128).fill(1)]];
  p.process([[]], out);
  assert.ok(out[0][0].every((v) => v === 0));
  p.port.onmessage({ data: { type: 'play', fromSec: 0 } });
  assert.equal(posted.length, 1);
});
