// The float WAV that audio travels to the server in: its header bytes, its
// samples bit for bit, and what it does with samples that are no number.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { encodeWAV, interleave, peaks } from '../lib/wav.js';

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
