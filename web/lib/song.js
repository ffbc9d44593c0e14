// The song-wide rows' arithmetic with no page access: keys and scales,
// section names and spans, the tempo row's scale and the texts the song
// edits show. app/song and the arrangement use it with the store's data.
import { clamp } from './util.js';

export const KEY_STEPS = {
  major: [0, 2, 4, 5, 7, 9, 11],
  minor: [0, 2, 3, 5, 7, 8, 10],
  dorian: [0, 2, 3, 5, 7, 9, 10],
  phrygian: [0, 1, 3, 5, 7, 8, 10],
  lydian: [0, 2, 4, 6, 7, 9, 11],
  mixolydian: [0, 2, 4, 5, 7, 9, 10],
  locrian: [0, 1, 3, 5, 6, 8, 10],
};

export const KEY_TONIC = {
  C: 0, 'B#': 0, 'C#': 1, Db: 1, D: 2, 'D#': 3, Eb: 3, E: 4, Fb: 4, F: 5, 'E#': 5,
  'F#': 6, Gb: 6, G: 7, 'G#': 8, Ab: 8, A: 9, 'A#': 10, Bb: 10, B: 11, Cb: 11,
};

export const TONIC_LIST = ['C', 'C#', 'Db', 'D', 'Eb', 'E', 'F', 'F#', 'Gb', 'G', 'Ab', 'A', 'Bb', 'B'];
export const MODE_LIST = ['major', 'minor', 'dorian', 'phrygian', 'lydian', 'mixolydian', 'locrian'];
export const SECTION_NAMES = ['Intro', 'Verse', 'Pre-Chorus', 'Chorus', 'Bridge', 'Outro'];
// What the section name field offers.
export const NAME_LIST = ['Intro', 'Verse', 'Pre-Chorus', 'Chorus', 'Post-Chorus', 'Bridge', 'Breakdown', 'Solo', 'Interlude', 'Drop', 'Outro'];

const own = (o, k) => Object.prototype.hasOwnProperty.call(o, k);

// {tonic, mask, label} of a key event; null without one, or for a mode or
// tonic this page does not know.
export function scaleOf(ev) {
  if (!ev || typeof ev.mode !== 'string' || !own(KEY_STEPS, ev.mode)) return null;
  if (typeof ev.tonic !== 'string' || !own(KEY_TONIC, ev.tonic)) return null;
  const tonic = KEY_TONIC[ev.tonic];
  let mask = 0;
  for (const s of KEY_STEPS[ev.mode]) mask |= 1 << s;
  return { tonic, mask, label: ev.tonic + ' ' + ev.mode };
}

const byTick = (list) => (list || []).slice().sort((a, b) => a.tick - b.tick);

// The key in force at the tick: the last change at or before it, else the
// first; null when the song has no key (or that key cannot be read).
export function songScale(keys, tick) {
  const list = byTick(keys);
  if (!list.length) return null;
  let ev = list[0];
  for (const k of list) if (k.tick <= tick) ev = k;
  return scaleOf(ev);
}

// {start, end, ev, tonic, mask, label} per key, in order: the first from 0
// whatever its own tick, each to the next change, the last without end.
export function keySegments(keys) {
  const out = [];
  for (const ev of byTick(keys)) {
    const sc = scaleOf(ev);
    if (!sc) continue;
    const start = out.length ? ev.tick : 0;
    if (out.length) out[out.length - 1].end = start;
    out.push({ start, end: Infinity, ev, ...sc });
  }
  return out;
}

// From the latest end of the sections ending at or before the tick to the
// earliest start of those starting at or after it.
export function freeSpan(sections, tick, ignoreId = '') {
  let start = 0;
  let end = Infinity;
  for (const s of sections || []) {
    if (ignoreId && s.id === ignoreId) continue;
    if (s.endTick <= tick) start = Math.max(start, s.endTick);
    if (s.startTick >= tick) end = Math.min(end, s.startTick);
  }
  return { start, end };
}

// The section under screen x (xOf maps a tick to x): an edge within tol
// pixels first (ends, then starts, in the sections' order), else the
// section holding the tick.
export function sectionHit(sections, x, tick, xOf, tol = 5) {
  const list = sections || [];
  for (const s of list) {
    if (Math.abs(xOf(s.endTick) - x) <= tol) return { sec: s, edge: 'end' };
    if (Math.abs(xOf(s.startTick) - x) <= tol) return { sec: s, edge: 'start' };
  }
  for (const s of list) if (tick >= s.startTick && tick < s.endTick) return { sec: s, edge: '' };
  return null;
}

const stripNumber = (name) => String(name).replace(/\s*\d+$/, '').trim();
const NEXT = { intro: 'Verse', verse: 'Chorus', 'pre-chorus': 'Chorus', chorus: 'Verse', bridge: 'Chorus' };

// The name a new section starting at `start` is offered.
export function suggestName(sections, start) {
  const list = sections || [];
  if (!list.length && start === 0) return 'Intro';
  const used = new Set(list.map((s) => String(s.name).trim().toLowerCase()));
  let before = null;
  for (const s of list) if (s.endTick <= start) before = s;
  const next = before && NEXT[stripNumber(before.name).toLowerCase()];
  if (next) {
    if (!used.has(next.toLowerCase())) return next;
    for (let n = 2; n <= 99; n++) if (!used.has((next + ' ' + n).toLowerCase())) return next + ' ' + n;
    return '';
  }
  const free = SECTION_NAMES.find((n) => !used.has(n.toLowerCase()));
  return free || 'Section ' + (list.length + 1);
}

// The vertical scale of the tempo row: lo and hi are the lowest and highest
// BPM of the map and of `extra` (a tempo being dragged).
export function tempoScale(tempoMap, extra) {
  const bpms = (tempoMap || []).map((t) => t.bpm);
  if (extra !== undefined && extra !== null) bpms.push(extra);
  if (!bpms.length) bpms.push(120);
  const lo = Math.min(...bpms);
  const hi = Math.max(...bpms);
  const pad = Math.max(8, (hi - lo) * 0.15);
  return { bottom: lo - pad, top: hi + pad };
}

export function bpmY(bpm, scale, rowY, rowH) {
  return rowY + 3 + (1 - (bpm - scale.bottom) / (scale.top - scale.bottom)) * (rowH - 6);
}

// The BPM a vertical tempo drag gives: dy pixels down from the press lower
// it by twice the scale per row height, a tenth as fast with Shift.
export function dragBpm(bpm0, dy, scale, rowH, fine) {
  const v = bpm0 - dy * ((scale.top - scale.bottom) / (rowH - 6)) * 2 * (fine ? 0.1 : 1);
  return Math.round(clamp(v, 20, 999) * 10) / 10;
}

export const bpmLabel = (t) => (Math.round(t.bpm * 10) / 10).toFixed(1) + (t.ramp ? ' ↗' : '');

// "bars 5-8", from the first and last 1-based bar numbers.
export const barsText = (a, b) => 'bars ' + a + '-' + b;

export function insertedText(n, bar, mod) {
  return 'Inserted ' + n + (n === 1 ? ' bar' : ' bars') + ' at bar ' + bar + ' (' + mod + 'Z to undo)';
}

export function deletedText(a, b, mod) {
  return (a === b ? 'Deleted bar ' + a : 'Deleted bars ' + a + '-' + b) + ' and everything in them (' + mod + 'Z to undo)';
}

export function duplicatedText(name, mod) {
  return 'Duplicated “' + name + '” after itself: everything after it moved along (' + mod + 'Z to undo)';
}

export const meterText = (num, den, bar) => 'Time signature ' + num + '/' + den + ' from bar ' + bar;

// The tempo map as it would be with the change at `from` moved to `tick`
// with `bpm` (and its ramp), sorted.
export function movedTempo(tempoMap, from, tick, bpm, ramp) {
  const out = (tempoMap || []).filter((t) => t.tick !== from && t.tick !== tick);
  out.push({ tick, bpm, ramp });
  return out.sort((a, b) => a.tick - b.tick);
}

// The key events with the change at `from` moved to `tick`.
export function movedKeys(keys, from, tick) {
  const ev = (keys || []).find((k) => k.tick === from);
  if (!ev) return keys || [];
  return (keys || []).filter((k) => k !== ev && k.tick !== tick).concat([{ ...ev, tick }]);
}
