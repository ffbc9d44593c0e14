// The page's link to marbulon-engine: the wire format over a scripted
// socket, then the engine client against the real `serve` under a JACK
// dummy server of this file's own, and one page in Chromium.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import os from 'node:os';
import { fileURLToPath } from 'node:url';
import { NativePort } from '../audio/native.js';
import { AudioEngine } from '../audio/engine.js';
import { startJack, startEngine, freePort, haveEngine } from '../tools/native.mjs';
import { launchBrowser, openClient } from '../tools/browser.mjs';
import { startServer, tempDir, command } from '../tools/server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const wasmDir = process.env.MARBULON_WASM_DIR;
// The engine client's tests answer for the page's server; the page's test
// talks to a real one.
const realFetch = globalThis.fetch;
afterEach(() => {
  globalThis.fetch = realFetch;
});

// A socket the test plays the engine's side of.
class ScriptedSocket {
  static made = [];
  constructor(url) {
    this.url = url;
    this.sent = [];
    this.closed = false;
    ScriptedSocket.made.push(this);
  }
  send(f) {
    this.sent.push(typeof f === 'string' ? f : new Uint8Array(f));
  }
  close() {
    if (this.closed) return;
    this.closed = true;
    queueMicrotask(() => this.onclose?.({}));
  }
  up() {
    this.onopen?.({});
  }
  text(ev) {
    this.onmessage({ data: JSON.stringify(ev) });
  }
  binary(floats) {
    this.onmessage({ data: Float32Array.from(floats).buffer });
  }
}

function scripted(opts = {}) {
  ScriptedSocket.made = [];
  const reloads = [];
  const port = new NativePort('ws://127.0.0.1:1', { WebSocket: ScriptedSocket, reload: () => reloads.push(1), retryMs: 5, ...opts });
  const got = [];
  port.onmessage = (m) => got.push(m.data);
  return { port, got, reloads, ws: () => ScriptedSocket.made.at(-1) };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, ok, ms = 10000) {
  const end = Date.now() + ms;
  while (!ok()) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(20);
  }
}

test('arrays go ahead of their message as kind-tagged frames of their own bytes; what waits for the socket keeps its order', () => {
  const { port, ws } = scripted();
  const big = new Float32Array([9, 9, 0.5, -2, 9]);
  port.postMessage({ type: 'stop' });
  port.postMessage({ type: 'x', a: big.subarray(2, 4), deep: [{ b: new Float64Array([1.25]) }], c: new Int16Array([-2]), d: new Uint8Array([7]).buffer });
  assert.equal(ws().sent.length, 0, 'nothing goes before the socket is open');
  ws().up();
  const [stop, f0, f1, f2, f3, text] = ws().sent;
  assert.equal(stop, '{"type":"stop"}');
  assert.deepEqual([f0[0], f1[0], f2[0], f3[0]], [1, 2, 3, 0]);
  assert.deepEqual([...new Float32Array(f0.slice(1).buffer)], [0.5, -2]);
  assert.deepEqual([...new Float64Array(f1.slice(1).buffer)], [1.25]);
  assert.deepEqual([...new Int16Array(f2.slice(1).buffer)], [-2]);
  assert.deepEqual([...f3.slice(1)], [7]);
  assert.deepEqual(JSON.parse(text), { type: 'x', a: { $bin: 0 }, deep: [{ b: { $bin: 1 } }], c: { $bin: 2 }, d: { $bin: 3 } });
  port.postMessage({ type: 'play', fromSec: 1 });
  assert.equal(ws().sent.at(-1), '{"type":"play","fromSec":1}', 'once open, sent at once');
});

test('each cap event waits for the next audio frame, first with first, and what came after it waits behind it; a frame nobody waits for is dropped', async () => {
  const { port, got, ws } = scripted();
  ws().up();
  ws().text({ type: 'hello', sampleRate: 48000 });
  ws().binary([5, 5]);
  ws().text({ type: 'pos', sec: 0 });
  // One batch of events as the engine sends it: a bounce's last caps and its
  // end, then the caps' audio.
  ws().text({ type: 'cap', frames: 1, songTime: 0 });
  ws().text({ type: 'cap', frames: 2, songTime: 0.1 });
  ws().text({ type: 'bounced', chunks: 2 });
  const kinds = () => got.map((e) => [e.type, e.frames, e.buf && [...e.buf]]);
  assert.deepEqual(kinds(), [['pos', undefined, undefined]]);
  ws().binary([1, 2]);
  assert.deepEqual(kinds().length, 2);
  ws().binary([3, 4, 5, 6]);
  assert.deepEqual(kinds(), [
    ['pos', undefined, undefined],
    ['cap', 1, [1, 2]],
    ['cap', 2, [3, 4, 5, 6]],
    ['bounced', undefined, undefined],
  ]);
  assert.equal((await port.hello).sampleRate, 48000);
  // A cap whose audio was lost with its connection is not given the next
  // connection's first frame; the event behind it still goes out.
  ws().text({ type: 'cap', frames: 1 });
  ws().text({ type: 'pos', sec: 1 });
  ws().close();
  await until('a new socket', () => ScriptedSocket.made.length === 2);
  ws().up();
  ws().binary([7, 7]);
  assert.deepEqual(kinds().slice(4), [['pos', undefined, undefined]]);
  port.close();
});

test('the first hello starts the page, a lost engine is called again, a second hello reloads', async () => {
  const { port, reloads, ws } = scripted();
  ws().up();
  ws().text({ type: 'hello' });
  await port.hello;
  ws().close();
  await until('a reconnect', () => ScriptedSocket.made.length === 2);
  // A failed connection that only reports an error counts as lost too.
  ws().onerror({});
  await until('another reconnect', () => ScriptedSocket.made.length === 3);
  assert.equal(reloads.length, 0);
  ws().up();
  ws().text({ type: 'hello' });
  assert.equal(reloads.length, 1);
  await sleep(30);
  assert.equal(ScriptedSocket.made.length, 3, 'a page about to reload calls no more');
  // Closed on purpose: no reconnect.
  const other = scripted();
  other.ws().up();
  other.ws().text({ type: 'hello' });
  other.port.close();
  await sleep(30);
  assert.equal(ScriptedSocket.made.length, 1);
  assert.equal(other.port.open, false);
});

test('a socket that closes before any hello fails the start', async () => {
  const { port, ws } = scripted();
  ws().close();
  await assert.rejects(port.hello, { message: "the native audio engine isn't answering at ws://127.0.0.1:1" });
  await sleep(30);
  assert.equal(ScriptedSocket.made.length, 1, 'no reconnect before a hello');
});

// An engine client on the native engine over a scripted socket, greeted.
async function scriptedEngine() {
  ScriptedSocket.made = [];
  const e = new AudioEngine();
  e.nativeURL = 'ws://127.0.0.1:1';
  e.catalog = Promise.resolve([]);
  e.fetchPlugins = async () => [];
  const real = globalThis.WebSocket;
  globalThis.WebSocket = ScriptedSocket;
  let opening;
  try {
    opening = e.ensureContext();
  } finally {
    globalThis.WebSocket = real;
  }
  const sock = ScriptedSocket.made[0];
  sock.up();
  sock.text({ type: 'hello', sampleRate: 48000, midi: ['Keys'], latency: 0.01 });
  await opening;
  return { e, sock };
}

test('with the native engine: plug-in instances follow the project, the engine\'s own events, requests and their time-out', async () => {
  const { e, sock } = await scriptedEngine();
  assert.deepEqual([e.native, e.midiNames, e.latency, e.hasMIDI], [true, ['Keys'], 0.01, true]);
  // The plug-in listing started with the engine.
  sock.text({ type: 'pluginList', plugins: [{ path: '/a.vst3', name: 'A' }, { path: '/b.vst3', error: 'it failed to load' }], folders: { standard: ['/s'], extra: [], missing: [] } });
  await until('the listing', () => e.nativePlugins.length);
  assert.deepEqual(e.pluginScan.failed, [{ path: '/b.vst3', error: 'it failed to load' }]);
  const sent = () => sock.sent.filter((f) => typeof f === 'string').map((f) => JSON.parse(f)).filter((m) => m.type.startsWith('plugin') && m.type !== 'pluginList');
  const ref = (id) => ({ format: 'vst3', path: '/p/' + id + '.vst3', id, name: id });
  const project = (devId, plugId) => ({
    tracks: [
      { id: 't', instrument: { program: 0, plugin: ref('synth') }, chain: devId ? [{ id: devId, kind: 'plugin', enabled: true, plugin: ref(plugId) }] : [] },
      { id: 'v', input: 'audio', instrument: { program: 0, plugin: ref('never') } },
    ],
    masterChain: [],
  });
  e.syncTracks(project('d1', 'comp'));
  e.syncTracks(project('d1', 'comp'));
  e.syncTracks(project('d1', 'limit'));
  e.syncTracks(project('', ''));
  assert.deepEqual(sent(), [
    { type: 'pluginLoad', id: 'inst:t', path: '/p/synth.vst3', plugin: 'synth', state: '' },
    { type: 'pluginLoad', id: 'd1', path: '/p/comp.vst3', plugin: 'comp', state: '' },
    { type: 'pluginLoad', id: 'd1', path: '/p/limit.vst3', plugin: 'limit', state: '' },
    { type: 'pluginUnload', id: 'd1' },
  ]);
  // The engine's own events, after any waiting request got its reply.
  const seen = [];
  e.onPluginChange = (id) => seen.push('change:' + id);
  e.onMidiDevices = (n) => seen.push('midi:' + n.join());
  const asked = e.request('devices', { type: 'devices' });
  sock.text({ type: 'devices', inputs: [{ id: 'system', label: 'system' }] });
  sock.text({ type: 'pluginError', id: 'd1', error: 'no such file' });
  sock.text({ type: 'midiDevices', names: ['A', 'B'] });
  sock.text({ type: 'latency', output: 0.02, input: 0.005, underruns: 0 });
  assert.deepEqual((await asked).inputs, [{ id: 'system', label: 'system' }]);
  assert.deepEqual(seen, ['change:d1', 'midi:A,B']);
  assert.equal(e.pluginErrors.get('d1'), 'no such file');
  assert.equal(e.latency, 0.02, 'no input open: output latency only');
  const opened = e.enableInput('x');
  await sleep(0);
  sock.text({ type: 'input', ok: false, error: 'x: no such input' });
  await assert.rejects(opened, { message: 'x: no such input' });
  assert.equal(e.stream, null);
  await assert.rejects(e.request('devices', { type: 'devices' }, 20), { message: "the audio engine didn't answer" });
  assert.equal(e.waiting.get('devices').length, 0, 'a request that timed out waits no more');
  e.node.port.close();
});

test('a closed port leaves nothing behind: requests still owed an answer fail at once, the reconnect and the socket end', { timeout: 20000 }, async () => {
  const timers = () => process.getActiveResourcesInfo().filter((r) => r === 'Timeout').length;
  const idle = timers();
  const { e, sock } = await scriptedEngine();
  sock.text({ type: 'pluginList', plugins: [] });
  await until('the listing', () => e.waiting.get('pluginList').length === 0);
  // A listing that may take minutes and a short request, both unanswered;
  // then the engine goes away, so the port waits to call it again.
  const listing = e.listPlugins(true);
  const devices = e.request('devices', { type: 'devices' });
  sock.close();
  await until('the lost socket', () => !e.node.port.open);
  assert.ok(timers() > idle);
  e.node.port.close();
  await assert.rejects(listing, { message: "the audio engine didn't answer" });
  await assert.rejects(devices, { message: "the audio engine didn't answer" });
  await assert.rejects(e.request('devices', { type: 'devices' }), { message: "the audio engine didn't answer" }, 'asked after the close');
  assert.deepEqual([e.waiting.get('pluginList').length, e.waiting.get('devices').length], [0, 0]);
  assert.equal(timers(), idle, 'no timer is left');
  await sleep(30);
  assert.equal(ScriptedSocket.made.length, 1, 'no reconnect');
  assert.ok(sock.closed);
});

// The real engine from here on.
const skip = !haveEngine || !wasmDir ? 'marbulon-engine is not built' : false;
let jack;

before(async () => {
  if (skip) return;
  assert.ok(globalThis.WebSocket, 'run node with --experimental-websocket');
  jack = await startJack('web');
});

after(async () => {
  await jack?.stop();
});

async function wasm(name) {
  const src = path.resolve(here, '../../engine/src/plugins/testdata', name + '.wat');
  const out = path.join(os.tmpdir(), `marbulon-native-${process.pid}-${name}.wasm`);
  execFileSync('wat2wasm', [src, '-o', out]);
  const b = await fs.readFile(out);
  await fs.rm(out, { force: true });
  return b;
}

// The page's server as far as the engine client asks it: a device schema
// with one module effect and one module that fails, and no instruments.
async function serverFetch() {
  const gain = await wasm('gain');
  const schema = [
    { id: 'gain', index: 0, plugin: 'gain', params: [{ name: 'gain', default: 1 }] },
    { id: 'broken', index: 1, plugin: 'broken', params: [] },
  ];
  return async (url) => {
    const u = String(url);
    if (u === '/api/devices') return Response.json(schema);
    if (u === '/api/instruments') return Response.json([]);
    if (u === '/plugins/gain.wasm') return new Response(gain);
    if (u === '/plugins/broken.wasm') return new Response(new Uint8Array([0, 97, 115, 109, 9, 9]));
    return new Response('not found', { status: 404 });
  };
}

async function nativeEngine(url) {
  const e = new AudioEngine();
  e.nativeURL = url;
  await e.ensureContext();
  assert.equal(e.native, true);
  return e;
}

// Bounces [0, toSec) and returns the audio's left channel and the events.
async function bounce(e, toSec) {
  const events = [];
  e.onBounce = (ev) => events.push(ev);
  e.post({ type: 'bounce', fromSec: 0, toSec, tail: 0 });
  await until('the bounce', () => events.some((ev) => ev.type === 'bounced'), 30000);
  e.onBounce = null;
  const caps = events.filter((ev) => ev.type === 'cap');
  const left = [];
  for (const c of caps) for (let i = 0; i < c.frames; i++) left.push(c.buf[2 * i]);
  return { caps, left, done: events.find((ev) => ev.type === 'bounced') };
}

const peak = (xs) => xs.reduce((m, v) => Math.max(m, Math.abs(v)), 0);

test('through the real engine: modules from the page, notes and automation as frames, a bounce as caps with their audio', { skip, timeout: 60000 }, async () => {
  globalThis.fetch = await serverFetch();
  const eng = await startEngine(jack);
  let e;
  try {
    e = await nativeEngine(eng.url);
    await until('dspok', () => e.dspInfo);
    assert.deepEqual(e.dspInfo, { type: 'dspok', maxBlock: 2048, pool: 8 });
    assert.equal(e.errors.filter((m) => m.startsWith('plugin broken failed: ')).length, 1, e.errors.join('\n'));
    // Folders the page adds are scanned by the engine, each bundle in a child.
    const root = await fs.mkdtemp(path.join(os.tmpdir(), 'mbe-scan-'));
    await fs.mkdir(path.join(root, 'Thing.vst3'));
    try {
      await e.setPluginFolders([root, root]);
      assert.deepEqual(e.pluginScan.folders.extra, [root]);
      assert.deepEqual(e.pluginScan.failed.map((p) => p.path), [path.join(root, 'Thing.vst3')]);
    } finally {
      await fs.rm(root, { recursive: true, force: true });
    }
    // A held organ A4 through the module gain at 0.5, silenced after one
    // second by a volume lane.
    e.syncTracks({
      tempoMap: [{ bpm: 120 }],
      tracks: [{ id: 'a', instrument: { program: 16 }, mix: { volume: 1, pan: 0 }, chain: [{ id: 'g', kind: 'gain', enabled: true, params: { gain: 0.5 } }] }],
    });
    const schedule = (points) => ({
      tracks: [{ id: 'a', program: 16, volume: 1, pan: 0, audible: true, notes: [0, 3, 69, 100], auto: [{ target: 'volume', points }], chain: [{ id: 'g', kind: 'gain' }] }],
    });
    e.load(schedule([0, 1, 1, 1, 1.0001, 0]));
    const half = await bounce(e, 2);
    assert.equal(half.done.frames, 96000);
    assert.equal(half.done.chunks, half.caps.length);
    for (const c of half.caps) assert.equal(c.buf.length, c.frames * 2, 'each cap holds its own frames');
    assert.equal(half.left.length, 96000);
    const first = peak(half.left.slice(0, 47000));
    assert.ok(first > 0.02, 'the note is heard: ' + first);
    assert.ok(peak(half.left.slice(49000)) < first * 1e-3, 'the lane silenced the second second');
    e.devParam('g', 0, 1);
    e.load(schedule([0, 1]));
    const full = await bounce(e, 2);
    const ratio = first / peak(full.left.slice(0, 47000));
    assert.ok(Math.abs(ratio - 0.5) < 0.01, 'the module halved it: ' + ratio);
    assert.ok(peak(full.left.slice(49000)) > first, 'a flat lane keeps it');
  } finally {
    e?.node.port.close();
    await eng.stop();
  }
});

test('through the real engine: the test tone comes back as captured chunks of the input', { skip, timeout: 60000 }, async () => {
  globalThis.fetch = await serverFetch();
  const eng = await startEngine(jack, { args: ['--test-input'] });
  let e;
  try {
    e = await nativeEngine(eng.url);
    const inputs = await e.inputDevices();
    assert.deepEqual(inputs[0], { id: 'test', label: 'Test tone (a beep each second)' });
    const info = await e.enableInput('test');
    assert.deepEqual(info, { latency: 0, channels: 1, label: 'Test tone', deviceId: 'test' });
    assert.equal(await e.enableInput(), info, 'an open input is kept');
    e.startCapture();
    e.play({ fromSec: 0 });
    await until('two seconds of capture', () => e.chunks.reduce((n, c) => n + c.data.length, 0) >= 2 * 48000 * 2, 20000);
    e.stop();
    const take = await e.stopCapture();
    const left = take.data.filter((_, i) => i % 2 === 0);
    assert.ok(Math.abs(peak(left) - 0.5) < 0.02, 'the beep at half scale: ' + peak(left));
    e.disableInput();
    assert.equal(e.stream, null);
  } finally {
    e?.node.port.close();
    await eng.stop();
  }
});

test('a restarted engine makes the page reload; a refusing or absent one leaves it on its own engine', { skip, timeout: 60000 }, async () => {
  globalThis.fetch = await serverFetch();
  const port = await freePort();
  let eng = await startEngine(jack, { port });
  const reloads = [];
  globalThis.location = { reload: () => reloads.push(Date.now()) };
  let e;
  try {
    e = await nativeEngine(eng.url);
    await eng.stop();
    eng = await startEngine(jack, { port });
    await until('the reload', () => reloads.length > 0, 15000);
    assert.equal(reloads.length, 1);
  } finally {
    delete globalThis.location;
    e?.node.port.close();
    await eng.stop();
  }

  // A page that an engine turns away, and an address where none listens.
  const refuser = http.createServer((req, res) => res.writeHead(403).end());
  refuser.on('upgrade', (req, sock) => sock.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n'));
  await new Promise((r) => refuser.listen(0, '127.0.0.1', r));
  const cases = ['ws://127.0.0.1:' + refuser.address().port, 'ws://127.0.0.1:' + (await freePort())];
  const logged = [];
  const log = console.log;
  console.log = (...a) => logged.push(a.join(' '));
  try {
    for (const url of cases) {
      const page = new AudioEngine();
      page.nativeURL = url;
      // Node is no browser: the page's own engine then says why it is off.
      await assert.rejects(page.ensureContext(), /^Error: audio is off: /);
      assert.deepEqual([page.nativeURL, page.native], ['', false], url);
      assert.ok(logged.includes("the native audio engine isn't answering at " + url + ': playing in the browser instead'), logged.join('\n'));
    }
  } finally {
    console.log = log;
    refuser.close();
  }
});

test('a page given ?engine= plays through the engine, and reloads itself onto a restarted one', { skip, timeout: 120000 }, async () => {
  const dir = await tempDir();
  const srv = await startServer({ args: ['-dir', path.join(dir, 'song')] });
  await command(srv.url, 'AddTrack', { id: 'keys', name: 'Keys', role: 'keys' });
  const notes = [0, 960].map((tick) => ({ tick, dur: 400, pitch: 60, vel: 100 }));
  await command(srv.url, 'AddClip', { trackId: 'keys', clip: { id: 'k1', start: 0, len: 7680, origin: 'human', notes } });
  const port = await freePort();
  let eng = await startEngine(jack, { port });
  const browser = await launchBrowser();
  try {
    const page = await openClient(browser.browser, srv.url + '?engine=' + eng.url);
    const { errors, logs } = page;
    const started = () => page.evaluate(async () => {
      const { engine } = globalThis.__marbulon;
      await engine.init();
      return { native: engine.native, rate: engine.hello?.sampleRate, ctx: engine.ctx?.state };
    });
    assert.deepEqual(await started(), { native: true, rate: 48000, ctx: 'suspended' });
    await page.waitForFunction(() => globalThis.__marbulon.engine.dspInfo?.type === 'dspok', null, { timeout: 15000 });
    assert.match(eng.log(), /UI connected \(127\.0\.0\.1:/);
    // The page's project and a play request reach the engine: it reports
    // the song moving.
    await page.evaluate(() => {
      const { engine } = globalThis.__marbulon;
      engine.load({ tracks: [{ id: 'keys', program: 0, volume: 1, pan: 0, audible: true, notes: [0, 1, 60, 100] }] });
      engine.play({ fromSec: 0 });
    });
    await page.waitForFunction(() => {
      const l = globalThis.__marbulon.engine.last;
      return l.playing && l.sec > 0.2;
    }, null, { timeout: 15000 });

    await page.evaluate(() => (globalThis.__beforeRestart = true));
    await eng.stop();
    eng = await startEngine(jack, { port });
    await page.waitForFunction(() => !globalThis.__beforeRestart && document.body.dataset.ready === '1', null, { timeout: 20000, polling: 100 });
    assert.deepEqual(await started(), { native: true, rate: 48000, ctx: 'suspended' });
    assert.match(eng.log(), /UI connected/);
    assert.deepEqual(errors, []);
    assert.ok(!logs.some((l) => l.includes('playing in the browser instead')), logs.join('\n'));
    await page.close();
  } finally {
    await browser.close();
    await eng.stop();
    await srv.stop();
    await fs.rm(dir, { recursive: true, force: true });
  }
});
