// Instrument samples: preset keys, the download queue, WAV reading and the
// decoder module on real Ogg Vorbis and FLAC files made by sox.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { sfKey, samplesFor, TaskQueue, decodeWAV, makeDecoder, pcm16 } from '../audio/samples.js';
import { peaks } from '../lib/wav.js';

const wasmDir = process.env.MARBULON_WASM_DIR;

test('preset keys: the sf: form always, General MIDI only with a built-in library', () => {
  const cases = [
    [{ patch: 'sf:L:0:1', program: 5 }, false, 'L:0:1'],
    [{ patch: 'sf:my:lib:8:3' }, true, 'my:lib:8:3'],
    [{ drums: true }, true, 'gm:128:0'],
    [{ drums: true }, false, ''],
    [{ program: 33 }, true, 'gm:0:33'],
    [{}, true, 'gm:0:0'],
    [{ program: 3, plugin: { id: 'x' } }, true, ''],
  ];
  for (const [layer, gm, want] of cases) assert.equal(sfKey(layer, gm), want, JSON.stringify(layer));
});

test('zones holding a key and velocity give their samples once', () => {
  const zones = [
    { sample: 0, keyLo: 0, keyHi: 59, velLo: 0, velHi: 127 },
    { sample: 1, keyLo: 60, keyHi: 127, velLo: 0, velHi: 80 },
    { sample: 2, keyLo: 60, keyHi: 127, velLo: 81, velHi: 127 },
    { sample: 0, keyLo: 60, keyHi: 60, velLo: 0, velHi: 127 },
  ];
  assert.deepEqual(samplesFor(zones, [[60, 100], [61, 100]]).sort(), [0, 2]);
  assert.deepEqual(samplesFor(zones, [[30, 10]]), [0]);
  assert.deepEqual(samplesFor(zones, []), []);
});

test('the queue runs at most its limit and an urgent ask jumps ahead of background loads', async () => {
  const q = new TaskQueue(2);
  const order = [];
  const gates = new Map();
  const task = (id) => () => new Promise((r) => gates.set(id, () => {
    order.push(id);
    r(id);
  }));
  const all = ['a', 'b', 'c', 'd', 'e'].map((id) => q.slot(id, task(id), false));
  assert.equal(q.fetching, 2);
  assert.deepEqual(q.queue.map((t) => t.id), ['c', 'd', 'e']);
  q.hurry('e');
  const urgent = q.slot('u', task('u'), true);
  assert.deepEqual(q.queue.map((t) => t.id), ['u', 'e', 'c', 'd']);
  gates.get('a')();
  await new Promise((r) => setTimeout(r, 0));
  assert.ok(gates.has('u') && !gates.has('e'), 'the urgent task starts first');
  for (const id of ['b', 'u', 'e', 'c', 'd']) {
    await new Promise((r) => setTimeout(r, 0));
    gates.get(id)();
  }
  assert.deepEqual(await Promise.all([...all, urgent]), ['a', 'b', 'c', 'd', 'e', 'u']);
  assert.equal(q.fetching, 0);
});

// A RIFF WAVE with one fmt chunk and one data chunk.
function wav({ format = 1, channels = 1, rate = 8000, bits = 16, data, dataSize, ext = false }) {
  const fmtSize = ext ? 40 : 16;
  const size = dataSize ?? data.length;
  const b = new Uint8Array(12 + 8 + fmtSize + 8 + data.length + (data.length & 1));
  const dv = new DataView(b.buffer);
  b.set([...'RIFF'].map((c) => c.charCodeAt(0)), 0);
  dv.setUint32(4, b.length - 8, true);
  b.set([...'WAVEfmt '].map((c) => c.charCodeAt(0)), 8);
  dv.setUint32(16, fmtSize, true);
  dv.setUint16(20, ext ? 0xfffe : format, true);
  dv.setUint16(22, channels, true);
  dv.setUint32(24, rate, true);
  dv.setUint32(28, (rate * channels * bits) / 8, true);
  dv.setUint16(32, (channels * bits) / 8, true);
  dv.setUint16(34, bits, true);
  if (ext) dv.setUint16(20 + 24, format, true);
  const d = 20 + fmtSize;
  b.set([...'data'].map((c) => c.charCodeAt(0)), d);
  dv.setUint32(d + 4, size, true);
  b.set(data, d + 8);
  return b;
}

test('WAV samples of every depth become 16-bit frames', () => {
  const f32 = new Uint8Array(new Float32Array([0.5, -2, 1]).buffer);
  const i32 = new Uint8Array(new Int32Array([0x7fff0000, -0x80000000]).buffer);
  const cases = [
    ['24-bit full scale', { bits: 24, data: [0xff, 0xff, 0x7f, 0x00, 0x00, 0x80] }, [32767, -32768]],
    ['8-bit zero and middle', { bits: 8, data: [0, 128, 255] }, [-32768, 0, 32512]],
    ['16-bit as it is', { bits: 16, data: [0x34, 0x12, 0xff, 0xff] }, [0x1234, -1]],
    ['float clamped', { format: 3, bits: 32, data: [...f32] }, [16384, -32767, 32767]],
    ['32-bit integer shifted', { bits: 32, data: [...i32] }, [32767, -32768]],
    ['extensible float', { ext: true, format: 3, bits: 32, data: [...f32] }, [16384, -32767, 32767]],
    ['a data size past the file reads what is there', { bits: 16, data: [1, 0, 2, 0], dataSize: 1000 }, [1, 2]],
    ['a partial frame is left out', { channels: 1, bits: 24, data: [0, 1, 0, 0, 2], dataSize: 5 }, [1]],
  ];
  for (const [name, o, want] of cases) {
    const { channels, rate } = decodeWAV(wav(o));
    assert.equal(rate, 8000, name);
    assert.deepEqual([...channels[0]], want, name);
  }
  const stereo = decodeWAV(wav({ channels: 3, data: [1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0] }));
  assert.deepEqual(stereo.channels.map((c) => [...c]), [[1, 4], [2, 5]], 'the first two of three channels');
});

test('WAV headers that promise nothing playable are refused', () => {
  const cases = [
    ['no channels', wav({ channels: 0, data: [0, 0] })],
    ['no rate', wav({ rate: 0, data: [0, 0] })],
    ['unknown format', wav({ format: 2, data: [0, 0] })],
    ['12-bit', wav({ bits: 12, data: [0, 0] })],
    ['64-bit float', wav({ format: 3, bits: 64, data: new Array(8).fill(0) })],
    ['no data chunk', wav({ data: [] }).slice(0, 36)],
    ['not RIFF', new Uint8Array(44)],
  ];
  for (const [name, b] of cases) assert.throws(() => decodeWAV(b), /not a WAV with audio in it/, name);
});

test('raw SoundFont frames and peaks', () => {
  assert.deepEqual([...pcm16(new Uint8Array([1, 0, 0xff, 0x7f, 9]))], [1, 32767]);
  assert.deepEqual([...peaks([new Float32Array([0.1, -0.5, 0.2]), new Float32Array([0, 0.3, -0.9])], 2)].map((x) => +x.toFixed(3)), [0.5, 0.9]);
  assert.equal(peaks([], 256).length, 0);
});

test('the decoder module decodes Ogg Vorbis and refuses junk', { skip: !wasmDir }, async () => {
  const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'marbulon-dec-'));
  try {
    const ogg = path.join(dir, 's.ogg');
    // One second: a quiet left channel and a loud sine on the right.
    execFileSync('sox', ['-n', '-r', '22050', '-c', '2', ogg, 'synth', '1', 'sine', '440', 'sine', '440', 'remix', '1v0.1', '2v0.9']);
    const bytes = await fs.readFile(ogg);
    const mod = await fs.readFile(path.join(wasmDir, 'decode.wasm'));
    let loads = 0;
    const decode = makeDecoder(async () => {
      loads++;
      return (await WebAssembly.instantiate(mod, {})).instance;
    });
    const d = await decode(bytes);
    assert.equal(d.rate, 22050);
    assert.equal(d.channels.length, 2);
    assert.ok(Math.abs(d.channels[0].length - 22050) < 2048, 'about a second of frames: ' + d.channels[0].length);
    const peak = (c) => c.reduce((m, v) => Math.max(m, Math.abs(v)), 0);
    assert.ok(peak(d.channels[0]) > 2000 && peak(d.channels[0]) < 5000, 'left ' + peak(d.channels[0]));
    assert.ok(peak(d.channels[1]) > 27000, 'right ' + peak(d.channels[1]));
    await assert.rejects(decode(new Uint8Array([0x4f, 0x67, 0x67, 0x53, 1, 2, 3, 4])), /didn't decode/);
    await assert.rejects(decode(new Uint8Array(100)), /didn't decode/);
    // A WAV never reaches the module.
    const w = await decode(wav({ data: [5, 0] }));
    assert.deepEqual([...w.channels[0]], [5]);
    assert.equal(loads, 1);
  } finally {
    await fs.rm(dir, { recursive: true, force: true });
  }
});

test('the decoder module gives FLAC back exactly as the WAV it was made from', { skip: !wasmDir }, async () => {
  const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'marbulon-flac-'));
  try {
    const mod = await fs.readFile(path.join(wasmDir, 'decode.wasm'));
    const decode = makeDecoder(async () => (await WebAssembly.instantiate(mod, {})).instance);
    const make = (name, rate, chans, bits, secs) => {
      const w = path.join(dir, name + '.wav');
      const f = path.join(dir, name + '.flac');
      // A sine, noise and a stretch of silence: verbatim, predicted and
      // constant subframes all turn up.
      const synth = chans === 1 ? ['sine', '440'] : ['sine', '440', 'whitenoise'];
      execFileSync('sox', ['-n', '-r', String(rate), '-c', String(chans), '-b', String(bits), w, 'synth', String(secs), ...synth, 'vol', '0.8', 'pad', '0', '0.05']);
      execFileSync('sox', [w, f]);
      return [fs.readFile(w), fs.readFile(f)];
    };
    const cases = [
      ['stereo 16-bit', 44100, 2, 16, 0.4],
      ['mono 16-bit, odd rate', 11025, 1, 16, 0.3],
      ['stereo 24-bit keeps its top bits', 48000, 2, 24, 0.2],
      ['mono 8-bit', 8000, 1, 8, 0.2],
    ];
    let first = null;
    for (const [name, rate, chans, bits, secs] of cases) {
      const [w, f] = await Promise.all(make(name.replace(/\W+/g, '_'), rate, chans, bits, secs));
      const want = decodeWAV(new Uint8Array(w));
      const got = await decode(new Uint8Array(f));
      assert.equal(got.rate, rate, name);
      assert.equal(got.channels.length, chans, name);
      assert.ok(want.channels[0].length > rate * secs * 0.9, name + ': frames in the WAV');
      for (let c = 0; c < chans; c++) assert.ok(Buffer.from(got.channels[c].buffer).equals(Buffer.from(want.channels[c].buffer)), `${name}: channel ${c} differs`);
      first ??= new Uint8Array(f);
    }

    // An ID3v2 tag in front of the stream (some taggers put one there).
    const id3 = new Uint8Array(10 + 16 + first.length);
    id3.set([0x49, 0x44, 0x33, 4, 0, 0, 0, 0, 0, 16], 0);
    id3.set(first, 26);
    const tagged = await decode(id3);
    assert.equal(tagged.channels[0].length, (await decode(first)).channels[0].length, 'ID3 before fLaC');

    // Damaged files are refused as a whole, and the module goes on.
    const flipped = first.slice();
    flipped[flipped.length - 200] ^= 0x10;
    const bad = [
      ['cut in half', first.slice(0, first.length >> 1)],
      ['a flipped bit in the audio', flipped],
      ['the magic and nothing else', first.slice(0, 4)],
      ['junk after the magic', new Uint8Array([0x66, 0x4c, 0x61, 0x43, ...new Array(60).fill(7)])],
    ];
    for (const [name, b] of bad) await assert.rejects(decode(b), /didn't decode/, name);
    assert.equal((await decode(first)).channels.length, 2, 'a good file after the bad ones');
  } finally {
    await fs.rm(dir, { recursive: true, force: true });
  }
});

test('decode.wasm imports nothing', { skip: !wasmDir }, async () => {
  const m = await WebAssembly.compile(await fs.readFile(path.join(wasmDir, 'decode.wasm')));
  assert.deepEqual(WebAssembly.Module.imports(m), []);
  const names = WebAssembly.Module.exports(m).map((e) => e.name).sort();
  assert.deepEqual(names, ['dec_channels', 'dec_decode', 'dec_input', 'dec_out', 'dec_rate', 'memory']);
});
