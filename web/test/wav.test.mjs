// The float WAV that audio travels to the server in: its header bytes, its
// samples bit for bit, what it does with samples that are no number, and
// the channels read back from a float WAV.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { encodeWAV, interleave, peaks, floatWAVChannels } from '../lib/wav.js';

const text = (b, at) => String.fromCharCode(...b.subarray(at, at + 4));

test('encodeWAV header, mono and stereo', () => {
  const cases = [
    // samples, rate, channels
    [new Float32Array(6), 48000, 2],
    [new Float32Array(5), 44100, 1],
    [new Float32Array(0), 22050, 2],
  ];
  for (const [s, rate, ch] of cases) {
    const b = encodeWAV(s, rate, ch);
    const dv = new DataView(b.buffer, b.byteOffset, b.byteLength);
    const size = s.length * 4;
    assert.equal(b.length, 44 + size);
    const want = [
      [0, 'RIFF'], [4, 36 + size, 4], [8, 'WAVE'], [12, 'fmt '], [16, 16, 4], [20, 3, 2], [22, ch, 2],
      [24, rate, 4], [28, rate * ch * 4, 4], [32, ch * 4, 2], [34, 32, 2], [36, 'data'], [40, size, 4],
    ];
    for (const [at, v, n] of want) {
      const got = typeof v === 'string' ? text(b, at) : n === 4 ? dv.getUint32(at, true) : dv.getUint16(at, true);
      assert.equal(got, v, `${rate}/${ch} at ${at}`);
    }
  }
});

test('encodeWAV keeps every finite sample bit for bit, unclamped, and writes the rest as silence', () => {
  const s = Float32Array.of(0.25, -1, 1.5, -3.75, 1e-40, -0, NaN, Infinity, -Infinity, 0.1);
  const b = encodeWAV(s, 48000, 2);
  const dv = new DataView(b.buffer, b.byteOffset, b.byteLength);
  const want = Float32Array.of(0.25, -1, 1.5, -3.75, 1e-40, -0, 0, 0, 0, 0.1);
  for (let i = 0; i < s.length; i++) {
    assert.ok(Object.is(dv.getFloat32(44 + i * 4, true), want[i]), `sample ${i}: ${dv.getFloat32(44 + i * 4, true)}`);
  }
  // Little-endian whatever the host: 0.25 is 0x3E800000.
  assert.deepEqual([...b.subarray(44, 48)], [0x00, 0x00, 0x80, 0x3e]);
  // Plain arrays and their holes too.
  const p = encodeWAV([0.5, undefined], 8000, 1);
  assert.deepEqual([...new Float32Array(p.buffer.slice(44))], [0.5, 0]);
});

test('interleave', () => {
  const l = Float32Array.of(1, 2, 3);
  const r = Float32Array.of(-1, -2, -3);
  assert.deepEqual([...interleave([l, r])], [1, -1, 2, -2, 3, -3]);
  const one = interleave([l]);
  assert.deepEqual([...one], [1, 2, 3]);
  one[0] = 9;
  assert.equal(l[0], 1, 'the only channel comes back as a copy');
  assert.equal(interleave([]).length, 0);
});

test('peaks: largest magnitude per hop over all channels, the last point short', () => {
  const l = Float32Array.of(0.1, -0.5, 0.2, 0.3, 0.05);
  const r = Float32Array.of(0.2, 0.1, -0.9, 0, -0.4);
  assert.deepEqual([...peaks([l, r], 2)].map((v) => +v.toFixed(4)), [0.5, 0.9, 0.4]);
  assert.equal(peaks([new Float32Array(0)], 256).length, 0);
});

test('floatWAVChannels: the first two channels of a float WAV at the rate asked; any other file is left to the decoder', () => {
  const n = 5;
  const ch = (k) => Float32Array.from({ length: n }, (_, i) => (k + 1) * 0.1 + i / 7);
  const [a, b, c] = [ch(0), ch(1), ch(2)];
  const file = (chans, rate = 48000) => encodeWAV(interleave(chans), rate, chans.length);
  // A chunk of odd size before the samples, padded to even as RIFF says.
  const withList = (() => {
    const w = file([a, b]);
    const list = Uint8Array.from([0x4c, 0x49, 0x53, 0x54, 3, 0, 0, 0, 1, 2, 3, 0]);
    const out = new Uint8Array(w.length + list.length);
    out.set(w.subarray(0, 36));
    out.set(list, 36);
    out.set(w.subarray(36), 36 + list.length);
    return out;
  })();
  const int16 = file([a, b]);
  new DataView(int16.buffer).setUint16(20, 1, true);
  new DataView(int16.buffer).setUint16(34, 16, true);
  const cases = [
    ['stereo', file([a, b]), [a, b]],
    ['mono', file([a]), [a]],
    ['three channels: the first two', file([a, b, c]), [a, b]],
    ['a chunk before the samples', withList, [a, b]],
    ['the last frame cut short: the whole frames', file([a, b]).subarray(0, 44 + 8 * 4 + 3), [a.subarray(0, 4), b.subarray(0, 4)]],
    ['another rate', file([a, b], 44100), null],
    ['16-bit integers', int16, null],
    ['no samples', file([new Float32Array(0), new Float32Array(0)]), null],
    ['not a WAV', new TextEncoder().encode('RIFX0000WAVEfmt '), null],
  ];
  for (const [name, bytes, want] of cases) {
    const buf = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length);
    const got = floatWAVChannels(buf, 48000, 2);
    assert.deepEqual(got && got.map((x) => [...x]), want && want.map((x) => [...x]), name);
  }
});
