// Audio as numbers: the 32-bit float WAV that audio travels to the server
// in, channel interleaving, and the peak envelope the waveforms are drawn
// from.

// 32-bit float WAV of interleaved samples. A sample that is not a finite
// number is written as silence: one NaN would otherwise poison everything
// mixed from the file later on.
export function encodeWAV(samples, rate, channels) {
  const n = samples.length;
  const out = new Uint8Array(44 + n * 4);
  out.set(floatWAVHeader(n, rate, channels));
  const dv = new DataView(out.buffer);
  for (let i = 0, at = 44; i < n; i++, at += 4) {
    const v = samples[i];
    dv.setFloat32(at, v - v === 0 ? v : 0, true);
  }
  return out;
}

// The 44 bytes before n interleaved float samples.
export function floatWAVHeader(n, rate, channels) {
  const size = n * 4;
  const out = new Uint8Array(44);
  const dv = new DataView(out.buffer);
  const tag = (at, s) => { for (let i = 0; i < 4; i++) out[at + i] = s.charCodeAt(i); };
  tag(0, 'RIFF');
  dv.setUint32(4, 36 + size, true);
  tag(8, 'WAVE');
  tag(12, 'fmt ');
  dv.setUint32(16, 16, true);
  dv.setUint16(20, 3, true);
  dv.setUint16(22, channels, true);
  dv.setUint32(24, rate, true);
  dv.setUint32(28, rate * channels * 4, true);
  dv.setUint16(32, channels * 4, true);
  dv.setUint16(34, 32, true);
  tag(36, 'data');
  dv.setUint32(40, size, true);
  return out;
}

// The first `most` channels of a 32-bit float WAV at `rate`, each its own
// array, or null for any other file (another encoding, another rate, no
// samples, a broken header).
export function floatWAVChannels(buf, rate, most) {
  const b = new Uint8Array(buf);
  const dv = new DataView(buf);
  const tag = (at) => String.fromCharCode(b[at], b[at + 1], b[at + 2], b[at + 3]);
  if (b.length < 12 || tag(0) !== 'RIFF' || tag(8) !== 'WAVE') return null;
  let fmt = null;
  for (let at = 12; at + 8 <= b.length;) {
    const id = tag(at);
    const size = dv.getUint32(at + 4, true);
    const body = at + 8;
    if (id === 'fmt ' && size >= 16 && body + 16 <= b.length) {
      fmt = { kind: dv.getUint16(body, true), channels: dv.getUint16(body + 2, true), rate: dv.getUint32(body + 4, true), bits: dv.getUint16(body + 14, true) };
    } else if (id === 'data') {
      if (!fmt || fmt.kind !== 3 || fmt.bits !== 32 || fmt.rate !== rate || !fmt.channels) return null;
      const ch = fmt.channels;
      const frames = Math.floor(Math.min(size, b.length - body) / (4 * ch));
      if (!frames) return null;
      const out = [];
      for (let c = 0; c < Math.min(most, ch); c++) {
        const x = new Float32Array(frames);
        for (let i = 0, p = body + c * 4; i < frames; i++, p += 4 * ch) x[i] = dv.getFloat32(p, true);
        out.push(x);
      }
      return out;
    }
    at = body + size + (size & 1);
  }
  return null;
}

// One interleaved array of the channels (a copy of the only one when there
// is one).
export function interleave(chans) {
  if (chans.length === 1) return Float32Array.from(chans[0]);
  const c = chans.length;
  const frames = c ? chans[0].length : 0;
  const out = new Float32Array(frames * c);
  for (let k = 0; k < c; k++) {
    const ch = chans[k];
    for (let i = 0, at = k; i < frames; i++, at += c) out[at] = ch[i];
  }
  return out;
}

// Per hop frames the largest absolute sample over all channels; the last
// point covers what is left.
export function peaks(chans, hop) {
  const frames = chans.length ? chans[0].length : 0;
  const out = new Float32Array(Math.ceil(frames / hop));
  for (let p = 0; p < out.length; p++) {
    let m = 0;
    const end = Math.min(frames, (p + 1) * hop);
    for (const ch of chans) {
      for (let i = p * hop; i < end; i++) {
        const v = Math.abs(ch[i]);
        if (v > m) m = v;
      }
    }
    out[p] = m;
  }
  return out;
}
