// WAV files for the tests to upload or drop: 32-bit float, mono.

// `sec` seconds of a sine at `freq` Hz and amplitude `amp`, followed by
// `silence` seconds of nothing.
export function toneWAV({ sec = 1, freq = 440, amp = 0.4, silence = 0, rate = 48000 } = {}) {
  const tone = Math.round(sec * rate);
  const frames = tone + Math.round(silence * rate);
  const b = Buffer.alloc(44 + frames * 4);
  b.write('RIFF', 0);
  b.writeUInt32LE(b.length - 8, 4);
  b.write('WAVEfmt ', 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(3, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(rate * 4, 28);
  b.writeUInt16LE(4, 32);
  b.writeUInt16LE(32, 34);
  b.write('data', 36);
  b.writeUInt32LE(frames * 4, 40);
  for (let i = 0; i < tone; i++) b.writeFloatLE(amp * Math.sin((2 * Math.PI * freq * i) / rate), 44 + i * 4);
  return b;
}
