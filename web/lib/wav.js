// Audio as numbers: the peak envelope the waveforms are drawn from.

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
