// Writes the tune fixture that the page's tuning maths and the server's
// renderer are both tested against (internal/tune/testdata/tunemath.json):
// a sung-like pitch contour with vibrato, a slow wander, detector noise and
// unvoiced gaps, tunes with every kind of edit, and what lib/tunemath makes
// of them. Run it again only when the maths change on purpose, and check the
// other side's test still agrees.
//
//   node tools/tune-fixture.mjs [out.json]
import { writeFileSync } from 'node:fs';
import { fileURLToPath, pathToFileURL } from 'node:url';
import * as T from '../lib/tunemath.js';

// A small seeded generator (xorshift32), so the contour never changes.
function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s ^= s << 13; s >>>= 0; s ^= s >>> 17; s ^= s << 5; s >>>= 0;
    return s / 4294967296;
  };
}

// Per-frame pitch (0 = unvoiced) of notes sung at the given centres.
export function contour(parts, seconds, hop = 0.005, seed = 42) {
  const r = rng(seed);
  const n = Math.round(seconds / hop) + 1;
  const midi = new Array(n).fill(0);
  for (const p of parts) {
    for (let i = Math.round(p.start / hop); i < Math.min(n, Math.round(p.end / hop)); i++) {
      const t = i * hop - p.start;
      const v = p.midi + 0.3 * Math.sin(2 * Math.PI * 5.5 * t) + (p.wander || 0) * Math.sin(2 * Math.PI * 0.7 * t) +
        (p.slope || 0) * t + 0.04 * (r() - 0.5);
      midi[i] = Math.fround(v);
    }
    for (const [a, b] of p.gaps || []) for (let i = Math.round(a / hop); i < Math.round(b / hop); i++) midi[i] = 0;
  }
  return midi;
}

function main() {
  const parts = [
    { start: 0.10, end: 0.70, midi: 61.4, slope: 0.3 },
    { start: 0.80, end: 1.40, midi: 64, wander: 0.25, gaps: [[1.05, 1.065]] },
    { start: 1.50, end: 2.20, midi: 67, slope: -0.4 },
    { start: 2.20, end: 2.60, midi: 65, wander: 0.2 },
  ];
  const midi = contour(parts, 2.8);
  const hop = 0.005;
  const analysis = { rate: 44100, hop, midi, duration: 2.8 };
  const base = [
    { start: 0.1, end: 0.7, pitch: 61.47 },
    { start: 0.8, end: 1.4, pitch: 64.02 },
    { start: 1.5, end: 2.2, pitch: 66.88 },
    { start: 2.2, end: 2.6, pitch: 65.01 },
  ];
  const breaths = [{ start: 0.72, end: 0.78, pitch: 0 }, { start: 1.42, end: 1.48, pitch: 0 }];
  const withEdits = (list, edits) => list.map((n, i) => ({ ...n, ...(edits[i] || {}) }));

  const cases = [
    {
      name: 'every kind of pitch and time edit',
      notes: withEdits(base, [
        { shift: 0.6, bends: [{ t: 0.3, d: 0.5 }, { t: 0.5, d: -0.3 }], dEnd: 0.02 },
        { line: [0.2, -0.1], mod: -0.5, dStart: 0.03, dEnd: 0.015 },
        { drift: 1, mod: 0.3, dStart: 0.05 },
        { flatten: 0.4, shift: -1 },
      ]),
      sounds: withEdits(breaths, [{ dStart: 0.01, dEnd: 0.01, gain: -6 }, { mute: true }]),
    },
    { name: 'one note shifted a semitone', notes: withEdits(base, [{}, { shift: 1 }]), sounds: breaths },
    {
      name: 'edges 5 ms apart, the one moving further kept',
      notes: withEdits(base, [{ dEnd: 0.01 }, { start: 0.705, dStart: 0.02 }, { mod: -1 }]),
      sounds: [],
    },
    { name: 'nothing edited', notes: base, sounds: breaths },
  ];

  const steady = T.steadyContour(midi);
  const times = [];
  for (let t = -0.05; t <= 2.85; t += 0.0375) times.push(Math.round(t * 1e4) / 1e4);
  const out = {
    about: 'Inputs and expected results of the vocal tuning maths; read by web/test/tunemath.test.mjs and internal/tune/shared_fixture_test.cpp',
    analysis,
    steady: Array.from(steady),
    times,
    cases: cases.map((c) => {
      const a = T.anchors(c.notes, c.sounds, analysis.duration);
      return {
        name: c.name, notes: c.notes, sounds: c.sounds,
        delta: Array.from(T.pitchDelta(analysis, steady, c.notes)),
        anchors: a,
        played: times.map((t) => T.played(a, t)),
        recorded: times.map((t) => T.recorded(a, t)),
      };
    }),
  };

  const dest = process.argv[2] || fileURLToPath(new URL('../../internal/tune/testdata/tunemath.json', import.meta.url));
  writeFileSync(dest, JSON.stringify(out) + '\n');
  console.log('wrote', dest);
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) main();
