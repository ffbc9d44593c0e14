import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { createEngine } from '../audio/engine_harness.mjs';

const wasmDir = process.env.MARBULON_WASM_DIR;
const load = () => fs.readFile(path.join(wasmDir, 'engine.wasm'));

test('engine.wasm imports only the eight host functions and exports the tv_ and effect names', { skip: !wasmDir }, async () => {
  const mod = await WebAssembly.compile(await load());
  assert.deepEqual(WebAssembly.Module.imports(mod).map((i) => `${i.module}.${i.name}`), [
    'host.plug_create', 'host.plug_destroy', 'host.plug_set_param', 'host.plug_set_enabled',
    'host.plug_reset', 'host.plug_meter', 'host.plug_process', 'host.plug_song']);
  const names = WebAssembly.Module.exports(mod).map((e) => e.name).sort();
  assert.deepEqual(names, ['create', 'destroy', 'io_ptr', 'max_block', 'memory', 'meter', 'process', 'reset',
    'schema_len', 'schema_ptr', 'set_enabled', 'set_key', 'set_param', 'set_tempo', 'tv_alloc', 'tv_bounce',
    'tv_bouncing', 'tv_busy', 'tv_cap_ptr', 'tv_events_done', 'tv_events_len', 'tv_events_ptr', 'tv_free',
    'tv_in_l', 'tv_in_r', 'tv_init', 'tv_max_block', 'tv_msg', 'tv_out_l', 'tv_out_r', 'tv_process',
    'tv_shift_pool'].sort());
  const inst = await WebAssembly.instantiate(mod, { host: Object.fromEntries(WebAssembly.Module.imports(mod).map((i) => [i.name, () => 0])) });
  assert.equal(inst.exports.tv_max_block(), 2048);
  assert.throws(() => inst.exports.tv_process(128, 0, 0), WebAssembly.RuntimeError);
  assert.equal(inst.exports.memory.buffer.byteLength, 18 * 65536);
});

test('a song plays through the harness: notes at their time, events in order, a bounce in chunks', { skip: !wasmDir }, async () => {
  const e = await createEngine(await load(), 48000);
  assert.equal(e.exports.tv_shift_pool(), 8);
  const bad = e.msg('{"type":"nope"}');
  assert.equal(bad.length, 1);
  assert.equal(bad[0].ev.type, 'error');
  assert.match(bad[0].ev.message, /^bad message: /);
  e.msg('{"type":"tracks","tracks":[{"id":"a","program":16}]}');
  // Beats of 0.15 s: the song, which the bounce below renders whole, lasts 0.3 s.
  e.msg('{"type":"load","tracks":[{"id":"a","program":16,"notes":{"$bin":0}}],"clicks":[0,1,0.15,0]}', [new Float32Array([0.1, 0.1, 69, 100])]);
  e.msg('{"type":"play","fromSec":0}');
  const out = [];
  const events = [];
  for (let b = 0; b < 60; b++) {
    const r = e.process(128, b * 128 / 48000);
    out.push(...r.left);
    events.push(...r.events);
  }
  const first = out.findIndex((x) => Math.abs(x) > 1e-4);
  assert.ok(Math.abs(first - 4800) <= 2, `note starts at frame ${first}`);
  const pos = events.filter((x) => x.ev.type === 'pos');
  assert.equal(pos.length, 5); // every 12th block of 128 frames
  assert.match(pos[0].line, /^\{"type":"pos","sec":0\.032[0-9]*,"ctxTime":[0-9.]+,"playing":true,"load":0,"voices":0,"steals":0,"inputPeak":0,"levels":\{"a":0,"master":0\}\}$/);
  assert.deepEqual(Object.keys(pos[4].ev), ['type', 'sec', 'ctxTime', 'playing', 'load', 'voices', 'steals', 'inputPeak', 'levels']);
  assert.ok(pos[4].ev.levels.a > 0.05);

  e.msg('{"type":"bounce","fromSec":0,"toSec":0.3,"tail":0}');
  const caps = [];
  let done = null;
  for (let q = 0; q < 100 && !done; q++) {
    const r = e.process(128);
    assert.ok(r.left.every((x) => x === 0)); // silence while bouncing
    for (const x of r.events) {
      if (x.ev.type === 'cap') caps.push(x.ev);
      if (x.ev.type === 'bounced') done = x.ev;
    }
  }
  assert.deepEqual(done, { type: 'bounced', frames: 14400, chunks: 2, rate: 48000 });
  // Chunks are drained every quantum, so each is chunk 0 of its drain.
  assert.deepEqual(caps.map((c) => [c.i, c.frames, c.bounce]), [[0, 8192, true], [0, 14400 - 8192, true]]);
  const peak = caps[0].audio.reduce((m, x) => Math.max(m, Math.abs(x)), 0);
  assert.ok(peak > 0.05);
  assert.equal(e.exports.tv_cap_ptr(0), 0); // recycled after draining
});
