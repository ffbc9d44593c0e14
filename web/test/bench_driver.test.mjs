// The benchmarks' module driver in Chromium (tools/worklet_driver.mjs)
// against the one in Node (bench/wasm_driver.mjs): the same job must hash the
// same output, whatever way the Chromium driver lays its timed and idle
// quanta out, and the worklet thread's clock must be found and read.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { existsSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const wasmDir = process.env.MARBULON_WASM_DIR;
const run = promisify(execFile);

// Both drivers run at once, each from a job file of its own.
let jobFiles = 0;
async function reply(driver, job, env = {}) {
  const file = path.join(os.tmpdir(), `marbulon-${process.pid}-driver-job-${jobFiles++}.json`);
  await fs.writeFile(file, JSON.stringify(job));
  try {
    const { stdout } = await run(process.execPath, ['--no-liftoff', driver, file], {
      env: { ...process.env, ...env },
      timeout: 120000,
    });
    return JSON.parse(stdout);
  } finally {
    await fs.rm(file, { force: true });
  }
}
const node = (job) => reply(path.join(here, '../../bench/wasm_driver.mjs'), job);
const chromium = (job, env) => reply(path.join(here, '../tools/worklet_driver.mjs'), job, env);

// Two tracks with an effect each, a few notes (start, length, key,
// velocity in fours), then `last`.
const song = (last) => [
  { text: JSON.stringify({ type: 'tracks', tracks: [0, 1].map((t) => ({ id: `t${t}`, program: t * 30, chain: [{ id: `eq${t}`, kind: 0, enabled: true }] })) }) },
  {
    text: JSON.stringify({ type: 'load', tracks: [0, 1].map((t) => ({ id: `t${t}`, program: t * 30, notes: { $bin: t } })) }),
    f32: [[0, 0.4, 60, 100, 0.25, 0.5, 64, 90], [0.1, 0.3, 43, 110, 0.5, 0.6, 48, 80]],
  },
  { text: JSON.stringify(last) },
];

const number = (v) => typeof v === 'number' && Number.isFinite(v) && v >= 0;

const JOBS = [
  {
    name: 'an effect chain',
    job: { module: 'dsp', block: 128, hashFrames: 12800, timeFrames: 19200, chain: [{ kind: 2, params: [] }, { kind: 13, params: [[0, 0.5]] }] },
    time: 'nsPerFrame',
  },
  {
    name: "an effect chain through the module's chain runner",
    job: { module: 'dsp', block: 128, hashFrames: 12800, timeFrames: 19200, chain: [{ kind: 0, params: [] }, { kind: 13, params: [[0, 0.5]] }] },
    file: 'dsp_chain_bench.wasm',  // built with the benchmarks only
    time: 'nsPerFrame',
  },
  { name: 'a song in blocks', job: { module: 'engine', mode: 'blocks', warm: 8, blocks: 45, setup: song({ type: 'play', fromSec: 0 }) }, time: 'nsPerBlock' },
  {
    name: "a song in blocks through the page's processor",
    job: { module: 'engine', mode: 'blocks', warm: 8, blocks: 45, setup: song({ type: 'play', fromSec: 0 }) },
    env: { MARBULON_WORKLET: 'page' },
    time: 'nsPerBlock',
  },
  { name: 'a bounce', job: { module: 'engine', mode: 'bounce', steps: 32, setup: song({ type: 'bounce', fromSec: 0, toSec: 1, tail: 1 }) }, time: 'ns' },
];

for (const { name, job: j, env, time, file } of JOBS) {
  const skip = !wasmDir || (file && !existsSync(path.join(wasmDir, file)));
  test(`the Chromium driver hashes ${name} as Node's does and reads the worklet thread's clock`, { skip, timeout: 180000 }, async () => {
    const job = { ...j, wasm: path.join(wasmDir, file || `${j.module}.wasm`) };
    const [want, got] = await Promise.all([node(job), chromium(job, env)]);
    assert.equal(got.hash, want.hash);
    if (job.mode === 'bounce') {
      assert.equal(got.frames, want.frames);
      assert.ok(got.ns > 0, `a bounce takes time: ${JSON.stringify(got)}`);
    } else {
      assert.ok(number(got[time]), JSON.stringify(got));
      // The idle quanta alone cost the thread something: a clock that
      // does not move is the wrong thread's.
      assert.ok(got.graphNs > 0, JSON.stringify(got));
    }
  });
}

// A native peer named by the job renders a chunk before each timed chunk of
// the worklet, while the render waits: one warm-up chunk on start, then one
// per timed chunk, then the hash. This one answers n blocks with n µs and
// logs what it was asked.
test('the Chromium driver asks a native peer for one chunk before each timed worklet chunk, then its hash', { skip: !wasmDir, timeout: 180000 }, async () => {
  const log = path.join(os.tmpdir(), `marbulon-${process.pid}-peer.log`);
  const peer = `
    const fs = require('node:fs');
    require('node:readline').createInterface({ input: process.stdin }).on('line', (l) => {
      fs.appendFileSync(process.argv[1], l + '\\n');
      process.stdout.write(l === 'hash' ? '42\\n' : String(Number(l) * 1000) + '\\n');
    });`;
  const job = {
    module: 'engine', mode: 'blocks', warm: 8, blocks: 45, setup: song({ type: 'play', fromSec: 0 }),
    wasm: path.join(wasmDir, 'engine.wasm'), native: [process.execPath, '-e', peer, log],
  };
  try {
    const got = await chromium(job);
    const asked = (await fs.readFile(log, 'utf8')).trim().split('\n');
    // 45 blocks in 15 chunks: 3 each.
    assert.deepEqual(asked, [...Array(16).fill('3'), 'hash']);
    assert.equal(got.nativeHash, 42);
    assert.equal(got.nativeNs, 1000);
    // The pairing is computed; its sign is the machine's business (a busy
    // chunk can come out faster than its idle one on a loaded machine).
    assert.ok(typeof got.pairedRatio === 'number' && Number.isFinite(got.pairedRatio), JSON.stringify(got));
    assert.equal(got.hash, (await node({ ...job, native: undefined })).hash);
  } finally {
    await fs.rm(log, { force: true });
  }
});

// A bounce job's native peer bounces just before each of the worklet's two
// bounces, the hashed one (which also warms both sides up) and the timed
// one, whose figures are paired with its answer: "ns hash". This one
// answers each ask differently and logs what it was asked.
test("the Chromium driver pairs a timed bounce with its native peer's bounce just before it", { skip: !wasmDir, timeout: 180000 }, async () => {
  const log = path.join(os.tmpdir(), `marbulon-${process.pid}-bounce-peer.log`);
  const peer = `
    const fs = require('node:fs');
    let n = 0;
    require('node:readline').createInterface({ input: process.stdin }).on('line', (l) => {
      fs.appendFileSync(process.argv[1], l + '\\n');
      process.stdout.write(++n === 1 ? '7 1\\n' : '2000 42\\n');
    });`;
  const job = {
    module: 'engine', mode: 'bounce', steps: 32, setup: song({ type: 'bounce', fromSec: 0, toSec: 1, tail: 1 }),
    wasm: path.join(wasmDir, 'engine.wasm'), native: [process.execPath, '-e', peer, log],
  };
  try {
    const got = await chromium(job);
    assert.deepEqual((await fs.readFile(log, 'utf8')).trim().split('\n'), ['bounce', 'bounce']);
    assert.equal(got.nativeHash, 42);
    assert.equal(got.nativeNs, 2000);
    assert.ok(got.ns > 0 && got.pairedRatio === got.ns / 2000, JSON.stringify(got));
    const want = await node({ ...job, native: undefined });
    assert.equal(got.hash, want.hash);
    assert.equal(got.frames, want.frames);
  } finally {
    await fs.rm(log, { force: true });
  }
});
