// The scripted arrangement benchmark (?bench): 600 frames of scrolling,
// zooming and drag-selection sweeps, each frame timed. Besides the figures
// over all frames, `phases` gives them for each of the three, and each
// phase starts with a performance mark ("bench scroll", "bench zoom",
// "bench select", then "bench end") for a trace to be cut by.
const frame = () => new Promise((r) => requestAnimationFrame(r));

function summary(a) {
  if (!a.length) return { avg: 0, p95: 0, max: 0 };
  const s = a.slice().sort((x, y) => x - y);
  const r = (x) => Math.round(x * 1000) / 1000;
  return { avg: r(a.reduce((x, y) => x + y, 0) / a.length), p95: r(s[Math.floor(0.95 * s.length)]), max: r(s[s.length - 1]) };
}

const over16 = (a) => a.filter((x) => x > 16.7 * 1.25).length;

export async function runBench(store, arrange) {
  const w = arrange.main.width - 236;
  const bar = store.timing.ppq * 4;
  const end = Math.max(store.songEnd, bar);
  const frames = [];
  const draws = [];
  const mark = (name) => performance.mark?.('bench ' + name);
  let last = await frame();
  const step = async (f) => {
    const now = await frame();
    frames.push(now - last);
    draws.push(store.perf.arrangeMs);
    last = now;
    return f;
  };
  mark('scroll');
  for (let i = 0; i < 200; i++) {
    const k = i / 199;
    store.setView({ pxPerTick: w / (32 * bar), scrollTick: k * Math.max(0, end - 32 * bar) });
    await step();
  }
  mark('zoom');
  const whole = w / end;
  const close = w / (2 * bar);
  for (let i = 0; i < 200; i++) {
    const z = Math.sin((i / 199) * Math.PI);
    store.setView({ pxPerTick: whole * (close / whole) ** z, scrollTick: (end / 2) * z * 0.9 });
    await step();
  }
  mark('select');
  const ids = store.tracks.map((t) => t.id);
  for (let i = 0; i < 200; i++) {
    const k = i / 199;
    const f = i;
    const startBar = Math.floor(k * 40);
    store.setSelection({ trackIds: ids.slice(0, 1 + (f % 12)), startTick: startBar * bar, endTick: (startBar + 8) * bar });
    store.setView({ pxPerTick: w / end, scrollTick: 0, scrollY: (f % 60) * 4 });
    await step();
  }
  mark('end');
  const intervals = frames.slice(5);
  let notes = 0;
  for (const t of store.tracks) for (const c of t.clips) notes += c.notes.length / 4;
  // The first 5 intervals are left out of the first phase as of the whole.
  const phases = {};
  ['scroll', 'zoom', 'select'].forEach((name, p) => {
    const f = frames.slice(p ? p * 200 : 5, (p + 1) * 200);
    phases[name] = { drawMs: summary(draws.slice(p * 200, (p + 1) * 200)), frameMs: summary(f), over16ms: over16(f) };
  });
  return {
    notes, tracks: store.tracks.length, frames: frames.length,
    drawMs: summary(draws), frameMs: summary(intervals),
    over16ms: over16(intervals), dropped: intervals.filter((x) => x > 20).length, phases,
  };
}
