// The page's WAV, AIFF and FLAC writers: header bytes to the byte, samples
// as the quantiser gives them, and every file read back by the system's own
// tools (sox, libsndfile, the flac program) rather than by our code.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { FORMATS, formatInfo, encode, quantise, wav, aiff, flac, streamWriter } from '../lib/encode.js';

let dir;
before(async () => {
  dir = await fs.mkdtemp(path.join(os.tmpdir(), 'marbulon-encode-'));
});
after(async () => {
  if (dir) await fs.rm(dir, { recursive: true, force: true });
});

const run = (cmd, args) => execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
const runAll = (cmd, args) => {
  try {
    return execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  } catch (e) {
    throw new Error(`${cmd} ${args.join(' ')}: ${e.stderr || e.message}`);
  }
};
const save = async (name, bytes) => {
  const p = path.join(dir, name);
  await fs.writeFile(p, bytes);
  return p;
};

// A stereo tone with a little noise, the same for every run.
function tone(rate, secs, amp = 0.5) {
  const n = Math.round(rate * secs);
  const left = new Float32Array(n);
  const right = new Float32Array(n);
  let s = 1;
  for (let i = 0; i < n; i++) {
    s = (Math.imul(s, 69069) + 1) >>> 0;
    left[i] = amp * Math.sin((2 * Math.PI * 440 * i) / rate) + 0.01 * (s / 2 ** 32 - 0.5);
    right[i] = amp * 0.6 * Math.sin((2 * Math.PI * 660 * i) / rate);
  }
  return { rate, left, right };
}

const bytesOf = async (blob) => new Uint8Array(await blob.arrayBuffer());
const text = (b, at, n = 4) => String.fromCharCode(...b.subarray(at, at + n));

test('formats: ids in the dialog order, each with its file type; an unknown id is the first', () => {
  assert.deepEqual(FORMATS.map((f) => f[0]), ['wav24', 'wav16', 'wav32f', 'aiff24', 'aiff16', 'flac24', 'flac16', 'mp3_320', 'mp3_256', 'mp3_192']);
  const cases = [
    ['wav16', 'wav', 'audio/wav'], ['wav32f', 'wav', 'audio/wav'], ['aiff24', 'aiff', 'audio/aiff'],
    ['flac16', 'flac', 'audio/flac'], ['mp3_192', 'mp3', 'audio/mpeg'], ['ogg', 'wav', 'audio/wav'], [undefined, 'wav', 'audio/wav'],
  ];
  for (const [id, ext, mime] of cases) assert.deepEqual(formatInfo(id), { ext, mime }, String(id));
});

test('quantise: rounding halves upward, clamping at full scale, no dither at 24 bits', () => {
  const full = 2 ** 23;
  const cases = [
    // sample, 24-bit value
    [1, 8388607], [-1, -8388608], [1.5, 8388607], [-3, -8388608], [0.5, 4194304],
    [0.5 / full, 1], [-0.5 / full, 0], [1.5 / full, 2], [-1.5 / full, -1], [0, 0],
    [NaN, 0], [Infinity, 0], [-Infinity, 0],
  ];
  const left = Float32Array.from(cases, (c) => c[0]);
  const q = quantise({ rate: 48000, left, right: left }, 24);
  cases.forEach(([s, want], i) => {
    assert.equal(q[2 * i], want, `left ${s}`);
    assert.equal(q[2 * i + 1], want, `right ${s}`);
  });
});

test('quantise: 16-bit dither is the generator from seed 22222, drawn per frame left then right', () => {
  // The generator worked out with BigInt, apart from the encoder's own
  // 32-bit arithmetic.
  let seed = 22222n;
  const draw = () => {
    seed = (seed * 1103515245n + 12345n) % 2n ** 32n;
    return Number(seed) / 2 ** 32;
  };
  const left = Float32Array.of(0, 0.25, -0.75, 0);
  const right = Float32Array.of(0, -0.25, 0.75, 1);
  const q = quantise({ rate: 44100, left, right }, 16);
  for (let i = 0; i < 4; i++) {
    for (const [c, x] of [[0, left[i]], [1, right[i]]]) {
      const d = draw() - draw();
      const want = Math.min(32767, Math.max(-32768, Math.floor(x * 32768 + d + 0.5)));
      assert.equal(q[2 * i + c], want, `frame ${i} channel ${c}`);
    }
  }
});

test('the same bounce gives the same bytes every time, in every lossless format', async () => {
  const a = tone(44100, 0.5);
  for (const id of ['wav16', 'wav24', 'wav32f', 'aiff16', 'aiff24', 'flac16', 'flac24']) {
    const one = await bytesOf(await encode(a, id));
    const two = await bytesOf(await encode(a, id));
    assert.deepEqual(one, two, id);
  }
});

const u32le = (b, at) => new DataView(b.buffer, b.byteOffset).getUint32(at, true);
const u16le = (b, at) => new DataView(b.buffer, b.byteOffset).getUint16(at, true);
const u32be = (b, at) => new DataView(b.buffer, b.byteOffset).getUint32(at, false);
const u16be = (b, at) => new DataView(b.buffer, b.byteOffset).getUint16(at, false);

test('WAV headers: 16, 24 and float, stereo, with and without samples', () => {
  const cases = [
    // frames, rate, bits, float, format tag, bytes per sample
    [3, 48000, 16, false, 1, 2], [3, 44100, 24, false, 1, 3], [2, 96000, 32, true, 3, 4], [0, 48000, 24, false, 1, 3],
  ];
  for (const [frames, rate, bits, float, tag, bps] of cases) {
    const b = wav({ rate, left: new Float32Array(frames), right: new Float32Array(frames) }, bits, float);
    const size = frames * 2 * bps;
    const label = `${bits}${float ? 'f' : ''} × ${frames}`;
    assert.equal(b.length, 44 + size, label);
    assert.deepEqual(
      [text(b, 0), u32le(b, 4), text(b, 8), text(b, 12), u32le(b, 16), u16le(b, 20), u16le(b, 22), u32le(b, 24), u32le(b, 28), u16le(b, 32), u16le(b, 34), text(b, 36), u32le(b, 40)],
      ['RIFF', 36 + size, 'WAVE', 'fmt ', 16, tag, 2, rate, rate * 2 * bps, 2 * bps, bits, 'data', size],
      label,
    );
  }
});

test('WAV samples: integers little-endian at 2 or 3 bytes, floats unclamped, non-finite as silence', () => {
  const left = Float32Array.of(1, -1, 1.25, NaN);
  const right = Float32Array.of(-1, 0.5, Infinity, -0.25);
  const a = { rate: 48000, left, right };
  const w24 = wav(a, 24);
  assert.deepEqual([...w24.subarray(44)], [
    0xff, 0xff, 0x7f, 0x00, 0x00, 0x80, // 8388607, -8388608
    0x00, 0x00, 0x80, 0x00, 0x00, 0x40, // -8388608, 4194304
    0xff, 0xff, 0x7f, 0x00, 0x00, 0x00, // clamped 1.25, Infinity as 0
    0x00, 0x00, 0x00, 0x00, 0x00, 0xe0, // NaN as 0, -2097152
  ]);
  const f = wav(a, 32, true);
  const got = [...new Float32Array(f.buffer.slice(44))];
  assert.deepEqual(got, [1, -1, -1, 0.5, 1.25, 0, 0, -0.25]);
  // A sample that is no number dithers like silence, bit for bit.
  const w16 = wav(a, 16);
  const z16 = wav({ rate: 48000, left: Float32Array.of(1, -1, 1.25, 0), right: Float32Array.of(-1, 0.5, 0, -0.25) }, 16);
  assert.deepEqual(w16, z16);
});

test('AIFF headers, the rate as an 80-bit float, and big-endian samples', () => {
  const rates = [
    [44100, [0x40, 0x0e, 0xac, 0x44, 0, 0, 0, 0, 0, 0]],
    [11025, [0x40, 0x0c, 0xac, 0x44, 0, 0, 0, 0, 0, 0]],
    [48000, [0x40, 0x0e, 0xbb, 0x80, 0, 0, 0, 0, 0, 0]],
    [8000, [0x40, 0x0b, 0xfa, 0x00, 0, 0, 0, 0, 0, 0]],
    [1, [0x3f, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 0]],
  ];
  for (const [rate, ext] of rates) {
    for (const [bits, frames] of [[16, 2], [24, 3], [24, 0]]) {
      const b = aiff({ rate, left: new Float32Array(frames), right: new Float32Array(frames) }, bits);
      const size = frames * 2 * (bits / 8);
      const label = `${rate} ${bits} × ${frames}`;
      assert.equal(b.length, 54 + size, label);
      assert.deepEqual(
        [text(b, 0), u32be(b, 4), text(b, 8), text(b, 12), u32be(b, 16), u16be(b, 20), u32be(b, 22), u16be(b, 26), text(b, 38), u32be(b, 42), u32be(b, 46), u32be(b, 50)],
        ['FORM', 46 + size, 'AIFF', 'COMM', 18, 2, frames, bits, 'SSND', 8 + size, 0, 0],
        label,
      );
      assert.deepEqual([...b.subarray(28, 38)], ext, label);
    }
  }
  const s = aiff({ rate: 48000, left: Float32Array.of(1, 0.5), right: Float32Array.of(-1, -0.5) }, 24);
  assert.deepEqual([...s.subarray(54)], [0x7f, 0xff, 0xff, 0x80, 0x00, 0x00, 0x40, 0x00, 0x00, 0xc0, 0x00, 0x00]);
});

// What sox and libsndfile say of a file: [rate, channels, bits, frames].
function peersRead(file) {
  const s = run('soxi', [file]);
  const sox = [
    Number(/Sample Rate\s*:\s*(\d+)/.exec(s)[1]),
    Number(/Channels\s*:\s*(\d+)/.exec(s)[1]),
    Number(/Precision\s*:\s*(\d+)-bit/.exec(s)[1]),
    // soxi leaves out the length of an empty file.
    Number(/=\s*(\d+) samples/.exec(s)?.[1] ?? 0),
  ];
  const i = run('sndfile-info', [file]);
  const tail = i.slice(i.lastIndexOf('-----'));
  // libsndfile's sub-format: 2 PCM 16, 3 PCM 24, 6 float.
  const sub = Number(/Format\s*:\s*0x([0-9a-fA-F]+)/.exec(tail) && parseInt(/Format\s*:\s*0x([0-9a-fA-F]+)/.exec(tail)[1], 16) & 0xffff);
  const sf = [
    Number(/Sample Rate\s*:\s*(\d+)/.exec(tail)[1]),
    Number(/Channels\s*:\s*(\d+)/.exec(tail)[1]),
    { 2: 16, 3: 24, 6: 32 }[sub] ?? null,
    // "unknown" for a FLAC stream of no frames: its header's 0 means that.
    Number(/Frames\s*:\s*(\d+)/.exec(tail)?.[1] ?? NaN),
  ];
  return { sox, sf, info: i };
}

test('sox and libsndfile read rate, channels, bit depth and length of every lossless format', async () => {
  const a = tone(48000, 3);
  const frames = a.left.length;
  for (const id of ['wav24', 'wav16', 'wav32f', 'aiff24', 'aiff16', 'flac24', 'flac16']) {
    const bits = Number(/(\d+)\D*$/.exec(id)[1]);
    const file = await save(`${id}.${formatInfo(id).ext}`, await bytesOf(await encode(a, id)));
    const { sox, sf, info } = peersRead(file);
    // sox names 32-bit float as its 25-bit precision.
    assert.deepEqual(sox, [48000, 2, id === 'wav32f' ? 25 : bits, frames], `soxi ${id}`);
    assert.deepEqual(sf, [48000, 2, bits, frames], `sndfile-info ${id}\n${info}`);
  }
  // The AIFF at 11025 Hz: both read the rate out of the 80-bit float.
  const low = tone(11025, 1);
  const file = await save('low.aiff', aiff(low, 16));
  const { sox, sf } = peersRead(file);
  assert.deepEqual(sox, [11025, 2, 16, 11025]);
  assert.deepEqual(sf, [11025, 2, 16, 11025]);
});

// The raw little-endian samples the flac program decodes a file to.
function flacRaw(file) {
  const out = file + '.raw';
  runAll('flac', ['-d', '-s', '-f', '--force-raw-format', '--endian=little', '--sign=signed', '-o', out, file]);
  return out;
}

// The frames of a FLAC file as the flac program's analysis lists them.
function flacFrames(file) {
  runAll('flac', ['-a', '-s', '-f', '-o', file + '.ana', file]);
  return fs.readFile(file + '.ana', 'utf8').then((t) => {
    const frames = [];
    for (const line of t.split('\n')) {
      const f = /^frame=(\d+)\toffset=(\d+)\tbits=\d+\tblocksize=(\d+)\tsample_rate=(\d+)\tchannels=(\d+)\tchannel_assignment=(\S+)/.exec(line);
      if (f) frames.push({ offset: Number(f[2]), size: Number(f[3]), rate: Number(f[4]), mode: f[6], subframes: [] });
      const s = /^\tsubframe=(\d+)\twasted_bits=\d+\ttype=(\S+)/.exec(line);
      if (s) frames.at(-1).subframes.push(s[2]);
    }
    return frames;
  });
}

test('FLAC passes flac -t and decodes to our WAV\'s samples bit for bit, 16 and 24 bits', async () => {
  // A tone, then full-scale noise that clips: wide residuals, 5-bit Rice
  // parameters and a side channel at 25 bits.
  const a = tone(48000, 3);
  let s = 7;
  for (let i = 96000; i < 120000; i++) {
    s = (Math.imul(s, 1103515245) + 12345) >>> 0;
    a.left[i] = (s / 2 ** 31 - 1) * 1.2;
    a.right[i] = -a.left[i];
  }
  for (const bits of [16, 24]) {
    const w = wav(a, bits);
    const fl = await save(`t${bits}.flac`, flac(a, bits));
    runAll('flac', ['-t', '-s', fl]);
    const raw = await fs.readFile(flacRaw(fl));
    assert.ok(Buffer.from(w.subarray(44)).equals(raw), `${bits}-bit samples differ`);
    const frames = await flacFrames(fl);
    assert.equal(frames.length, Math.ceil(a.left.length / 4096));
    assert.ok(frames.some((f) => f.mode !== 'INDEPENDENT'), 'no frame chose a side channel');
  }
});

test('FLAC of 5000 frames: a 4096-frame block, then a 904-frame one that says its size', async () => {
  const a = tone(44100, 5000 / 44100);
  const b = flac(a, 16);
  const file = await save('5000.flac', b);
  runAll('flac', ['-t', '-s', file]);
  const frames = await flacFrames(file);
  assert.deepEqual(frames.map((f) => f.size), [4096, 904]);
  const [f0, f1] = frames.map((f) => f.offset);
  assert.equal(f0, 42, 'the first frame follows the 42-byte header');
  // Sync, then the block-size code in the high nibble of byte 2.
  assert.deepEqual([b[f0], b[f0 + 1], b[f0 + 2] >> 4, b[f0 + 2] & 15], [0xff, 0xf8, 12, 9]);
  assert.deepEqual([b[f1], b[f1 + 1], b[f1 + 2] >> 4, b[f1 + 4]], [0xff, 0xf8, 7, 1]);
  // After the frame number (1, one byte), n − 1 = 903 in 16 bits.
  assert.equal((b[f1 + 5] << 8) | b[f1 + 6], 903);
});

test('FLAC: silence as constant subframes, 11025 Hz by STREAMINFO alone, an empty bounce as its header', async () => {
  const n = 10000;
  const quiet = await save('quiet.flac', flac({ rate: 11025, left: new Float32Array(n), right: new Float32Array(n) }, 24));
  runAll('flac', ['-t', '-s', quiet]);
  const frames = await flacFrames(quiet);
  assert.equal(frames.length, 3);
  for (const f of frames) {
    assert.equal(f.rate, 11025);
    assert.deepEqual(f.subframes, ['CONSTANT', 'CONSTANT']);
  }
  const b = await fs.readFile(quiet);
  assert.equal(b[42 + 2] & 15, 0, 'rate code 0: the rate is in STREAMINFO');
  assert.deepEqual(peersRead(quiet).sox, [11025, 2, 24, n]);

  const empty = flac({ rate: 48000, left: new Float32Array(0), right: new Float32Array(0) }, 16);
  assert.equal(empty.length, 42);
  assert.deepEqual([...empty.subarray(0, 8)], [0x66, 0x4c, 0x61, 0x43, 0x80, 0, 0, 34]);
  const file = await save('empty.flac', empty);
  runAll('flac', ['-t', '-s', file]);
  assert.deepEqual(peersRead(file).sox, [48000, 2, 16, 0]);
  assert.deepEqual(peersRead(file).sf.slice(0, 3), [48000, 2, 16]);
  const ew = wav({ rate: 48000, left: new Float32Array(0), right: new Float32Array(0) }, 16);
  assert.deepEqual(peersRead(await save('empty.wav', ew)).sf, [48000, 2, 16, 0]);
  assert.deepEqual(peersRead(await save('empty.wav', ew)).sox, [48000, 2, 16, 0]);
  const ea = aiff({ rate: 48000, left: new Float32Array(0), right: new Float32Array(0) }, 24);
  // sox refuses any AIFF whose sound chunk holds no samples ("Missing SSND
  // chunk"), so libsndfile alone reads this one.
  const info = run('sndfile-info', [await save('empty.aiff', ea)]);
  assert.match(info, /Sample Rate : 48000\nFrames      : 0\nChannels    : 2\nFormat      : 0x00020003/);
});

test('FLAC frame numbers past one byte and past two: 2,049 blocks decode in order', async () => {
  // Silence at 24 bits is cheap to write: constant subframes only. Block
  // 2048 needs the three-byte form.
  const n = 2048 * 4096 + 100;
  const b = flac({ rate: 48000, left: new Float32Array(n), right: new Float32Array(n) }, 24);
  const file = await save('long.flac', b);
  runAll('flac', ['-t', '-s', file]);
  const frames = await flacFrames(file);
  assert.equal(frames.length, 2049);
  const at = (f) => frames[f].offset + 4;
  assert.deepEqual([b[at(127)]], [127]);
  assert.deepEqual([b[at(128)], b[at(128) + 1]], [0xc2, 0x80]);
  assert.deepEqual([b[at(2047)], b[at(2047) + 1]], [0xdf, 0xbf]);
  assert.deepEqual([b[at(2048)], b[at(2048) + 1], b[at(2048) + 2]], [0xe0, 0xa0, 0x80]);
});

test('non-finite samples are written as silence in every lossless format', async () => {
  const a = tone(48000, 0.2);
  const z = { rate: a.rate, left: a.left.slice(), right: a.right.slice() };
  for (const [i, v] of [[10, NaN], [500, Infinity], [4100, -Infinity], [7000, NaN]]) {
    a.left[i] = v;
    a.right[i + 1] = v;
    z.left[i] = 0;
    z.right[i + 1] = 0;
  }
  for (const id of ['wav24', 'wav16', 'wav32f', 'aiff24', 'aiff16', 'flac24', 'flac16']) {
    assert.deepEqual(await bytesOf(await encode(a, id)), await bytesOf(await encode(z, id)), id);
  }
  const fl = await save('nan.flac', await bytesOf(await encode(a, 'flac24')));
  runAll('flac', ['-t', '-s', fl]);
});

test('encode gives a blob of the format\'s media type, the sample size from the id', async () => {
  const a = tone(48000, 0.01);
  const cases = [
    ['wav24', 'audio/wav', (b) => u16le(b, 34) === 24 && u16le(b, 20) === 1],
    ['wav16', 'audio/wav', (b) => u16le(b, 34) === 16],
    ['wav32f', 'audio/wav', (b) => u16le(b, 34) === 32 && u16le(b, 20) === 3],
    ['aiff16', 'audio/aiff', (b) => text(b, 8) === 'AIFF' && u16be(b, 26) === 16],
    ['flac24', 'audio/flac', (b) => text(b, 0) === 'fLaC' && ((b[20] & 1) << 4 | b[21] >> 4) === 23],
    ['nonsense8', 'audio/wav', (b) => u16le(b, 34) === 24],
  ];
  for (const [id, type, check] of cases) {
    const blob = await encode(a, id);
    assert.equal(blob.type, type, id);
    assert.ok(check(await bytesOf(blob)), id);
  }
});

test('written as the frames arrive, in pieces of any size, every lossless file is the one-go writer\'s, and no piece is touched once handed on', () => {
  // Doubles no float holds on the left, silence and non-finite samples
  // across a block's edge: what a carry between pieces could get wrong.
  const a = tone(44100, 0.25);
  a.left = Float64Array.from(a.left, (v, i) => v + i * 1e-12);
  a.left.fill(0, 4000, 4200);
  a.right.fill(0, 4000, 4200);
  a.left[4095] = NaN;
  a.right[4096] = -Infinity;
  const whole = {
    wav16: wav(a, 16), wav24: wav(a, 24), wav32f: wav(a, 32, true), aiff16: aiff(a, 16), aiff24: aiff(a, 24),
    flac16: flac(a, 16), flac24: flac(a, 24),
  };
  const n = a.left.length;
  for (const [id, want] of Object.entries(whole)) {
    for (const step of [n, 65536, 4096, 4097, 1000, 333]) {
      const pieces = [];
      const w = streamWriter(id, a.rate, n, (p) => pieces.push([p, p.slice()]));
      for (let at = 0; at < n; at += step) w.push(a.left.subarray(at, at + step), a.right.subarray(at, at + step));
      w.end();
      const got = Buffer.concat(pieces.map(([p]) => p));
      assert.ok(got.equals(Buffer.from(want)), `${id} in pieces of ${step}`);
      assert.ok(pieces.every(([p, copy]) => Buffer.from(p).equals(copy)), `${id} in pieces of ${step}: a piece changed after it was handed on`);
    }
  }
  // An empty bounce: the header alone.
  for (const id of Object.keys(whole)) {
    const pieces = [];
    const w = streamWriter(id, 48000, 0, (p) => pieces.push(p));
    w.end();
    const empty = { rate: 48000, left: new Float32Array(0), right: new Float32Array(0) };
    const want = id.startsWith('flac') ? flac(empty, +id.slice(4)) : id.startsWith('aiff') ? aiff(empty, +id.slice(4)) : wav(empty, id === 'wav32f' ? 32 : +id.slice(3), id === 'wav32f');
    assert.ok(Buffer.concat(pieces).equals(Buffer.from(want)), `${id}, no frames`);
  }
  assert.equal(streamWriter('mp3_320', 48000, 10, () => {}), null);
});

const wasmDir = process.env.MARBULON_WASM_DIR;

test('mp3.wasm imports nothing, exports its six names, and answers failures with negatives', { skip: !wasmDir }, async () => {
  const bytes = await fs.readFile(path.join(wasmDir, 'mp3.wasm'));
  const m = await WebAssembly.compile(bytes);
  assert.deepEqual(WebAssembly.Module.imports(m), []);
  assert.deepEqual(WebAssembly.Module.exports(m).map((e) => e.name).sort(), ['memory', 'mp3_begin', 'mp3_finish', 'mp3_input', 'mp3_out', 'mp3_push']);
  const x = (await WebAssembly.instantiate(m, {})).exports;
  // Nothing begun: nothing to push or finish.
  assert.ok(x.mp3_push(10) < 0);
  assert.ok(x.mp3_finish() < 0);
  assert.equal(x.mp3_input(10), 0);
  assert.ok(x.mp3_begin(0, 320) < 0, 'a rate of 0 Hz');
  // A begun encoder refuses to push more frames than it gave room for.
  assert.equal(x.mp3_begin(44100, 128), 0);
  const at = x.mp3_input(1152);
  assert.ok(at > 0);
  assert.ok(x.mp3_push(1153) < 0);
  assert.ok(x.mp3_push(1152) >= 0);
  const n = x.mp3_finish();
  assert.ok(n > 0);
  const b = new Uint8Array(x.memory.buffer, x.mp3_out(), n);
  assert.deepEqual([b[0], b[1]], [0xff, 0xfb]);
  assert.equal(String.fromCharCode(...b.subarray(36, 40)), 'Info');
});

test('mp3.wasm: a rate or bit rate MPEG audio lacks becomes the nearest LAME can write', { skip: !wasmDir }, async () => {
  const x = (await WebAssembly.instantiate(await fs.readFile(path.join(wasmDir, 'mp3.wasm')), {})).instance.exports;
  // Version bits of the header: 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5.
  const KBPS = { 3: [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320], 2: [0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160] };
  KBPS[0] = KBPS[2];
  const RATES = { 3: [44100, 48000, 32000], 2: [22050, 24000, 16000], 0: [11025, 12000, 8000] };
  const cases = [
    // asked rate, kbps → written rate, kbps
    [48000, 320, 48000, 320], [44100, 192, 44100, 192], [96000, 320, 48000, 320], [88200, 256, 48000, 256],
    [50000, 256, 48000, 256], [44100, 300, 44100, 320], [22050, 320, 22050, 160], [11025, 320, 11025, 64],
  ];
  for (const [rate, kbps, wantRate, wantKbps] of cases) {
    assert.equal(x.mp3_begin(rate, kbps), 0);
    const at = x.mp3_input(rate);
    new Float32Array(x.memory.buffer, at, 2 * rate).fill(0.25);
    assert.ok(x.mp3_push(rate) >= 0);
    const n = x.mp3_finish();
    const b = new Uint8Array(x.memory.buffer, x.mp3_out(), n);
    const v = (b[1] >> 3) & 3;
    assert.deepEqual([RATES[v][(b[2] >> 2) & 3], KBPS[v][b[2] >> 4]], [wantRate, wantKbps], `${rate} Hz ${kbps} kbps`);
  }
});
