// What an automation lane automates and how its row maps values: for each
// target its label, its scale onto the row's height (0..1 both ways), its
// text, whether it steps, and the value it has without automation; and the
// point edits a lane row makes. No page here: app/automation binds these
// to the store and the device catalogue.
import { clamp } from './util.js';
import { gainToPos, posToGain, dbText } from './dragnum.js';

// Pixels around a point that grab it, in x and in y.
export const GRAB = 6;
// The plot leaves this much of the row free at its top and bottom.
export const PAD = 5;

const round = (v, k) => Math.round(v * k) / k;
const kindOf = (schema, id) => (schema || []).find((k) => k.id === id) || null;

// A device's name in labels: its kind's, else its plug-in's.
export const deviceName = (device, kind) => kind?.name || device?.plugin?.name || 'Plugin';

export function panText(v) {
  if (Math.abs(v) < 0.005) return 'C';
  return Math.round(Math.abs(v) * 100) + (v < 0 ? 'L' : 'R');
}

export function sendText(db) {
  const t = round(db, 10);
  return (t > 0 ? '+' : '') + (t === 0 ? 0 : t).toFixed(1) + ' dB';
}

export function paramText(p, v) {
  if (p.choices?.length) {
    const c = p.choices[Math.round(v - (p.min || 0))];
    if (c !== undefined) return c;
  }
  const t = Math.abs(v) >= 100 ? v.toFixed(0) : v.toFixed(2);
  return p.unit ? t + ' ' + p.unit : t;
}

// A device parameter's value from its place on the lane: the inverse of
// its scale, snapped to its step, inside its range, to 3 decimals.
export function paramFromNorm(p, n) {
  n = clamp(n, 0, 1);
  let v = p.log && p.min > 0 ? p.min * (p.max / p.min) ** n : p.min + n * (p.max - p.min);
  if (p.step > 0) v = Math.round(v / p.step) * p.step;
  return round(clamp(v, p.min, p.max), 1000);
}

export function paramToNorm(p, v) {
  const n = p.log && p.min > 0 ? Math.log(v / p.min) / Math.log(p.max / p.min) : (v - p.min) / (p.max - p.min);
  return clamp(Number.isFinite(n) ? n : 0, 0, 1);
}

// The description of a target on a chain (a track's, or the master's with
// no track); null for what cannot be automated there. o: {schema (the
// device catalogue), tracks (the project's, for send destinations)}.
export function paramMeta(chain, target, track, o = {}) {
  const base = { target };
  if (target === 'volume' || target === 'pan') {
    if (!track) return null;
    const mix = track.mix || {};
    if (target === 'volume') {
      return { ...base, label: 'Volume', toNorm: gainToPos, fromNorm: (n) => posToGain(clamp(n, 0, 1)), fmt: (v) => dbText(v, true), step: false, def: mix.volume ?? 1 };
    }
    return {
      ...base, label: 'Pan', toNorm: (v) => clamp((v + 1) / 2, 0, 1), fromNorm: (n) => round(2 * clamp(n, 0, 1) - 1, 100), fmt: panText, step: false, def: mix.pan ?? 0,
    };
  }
  if (target.startsWith('send:')) {
    const id = target.slice(5);
    const send = (track?.sends || []).find((s) => s.id === id);
    if (!send) return null;
    const to = (o.tracks || []).find((t) => t.id === send.to);
    return {
      ...base, label: 'Send → ' + (to?.name || 'bus'),
      toNorm: (db) => clamp((db + 60) / 66, 0, 1), fromNorm: (n) => round(66 * clamp(n, 0, 1) - 60, 10), fmt: sendText, step: false, def: send.gainDb ?? 0,
    };
  }
  const c = target.lastIndexOf(':');
  if (c <= 0) return null;
  const device = (chain || []).find((d) => d.id === target.slice(0, c));
  if (!device) return null;
  const name = target.slice(c + 1);
  const kind = kindOf(o.schema, device.kind);
  if (name === 'on') {
    const bit = (v) => (v >= 0.5 ? 1 : 0);
    return {
      ...base, label: deviceName(device, kind) + ' › On/off', toNorm: bit, fromNorm: bit, fmt: (v) => (bit(v) ? 'On' : 'Off'), step: true, def: device.enabled === false ? 0 : 1,
    };
  }
  const p = (kind?.params || []).find((x) => x.name === name);
  if (!p) return null;
  return {
    ...base, label: kind.name + ' › ' + (p.label || p.name),
    toNorm: (v) => paramToNorm(p, v), fromNorm: (n) => paramFromNorm(p, n), fmt: (v) => paramText(p, v),
    step: !!p.choices?.length, def: device.params?.[name] ?? p.default,
  };
}

const lanesOf = (project, track) => (track ? track.automation : project.masterAutomation) || [];

// `metaFor` over a project: the description with the lane itself; null
// for an unknown track or a target without description.
export function laneMeta(project, schema, trackId, target) {
  if (!project) return null;
  const track = trackId ? (project.tracks || []).find((t) => t.id === trackId) : null;
  if (trackId && !track) return null;
  const chain = track ? track.chain : project.masterChain;
  const m = paramMeta(chain, target, track, { schema, tracks: project.tracks });
  if (!m) return null;
  const lane = lanesOf(project, track).find((l) => l.target === target) || null;
  return { ...m, value: m.def, points: lane?.points || [], off: !!lane?.off, lane };
}

// The Curve EQ's nodes are worth a lane only while switched on, and then
// only for their frequency and gain.
export function lanePlausible(device, kind, param) {
  if (kind?.id !== 'curveeq') return true;
  const m = /^n(\d+)(f|g|s|on)$/.exec(param);
  if (!m) return true;
  const onName = 'n' + m[1] + 'on';
  const on = device?.params?.[onName] ?? (kind.params || []).find((p) => p.name === onName)?.default ?? 0;
  return on > 0.5 && (m[2] === 'f' || m[2] === 'g');
}

// What "+ Lane" offers for a track (or the master, ""): {value, label,
// group, has}.
export function autoTargets(project, schema, trackId) {
  if (!project) return [];
  const track = trackId ? (project.tracks || []).find((t) => t.id === trackId) : null;
  if (trackId && !track) return [];
  const have = new Set(lanesOf(project, track).map((l) => l.target));
  const out = [];
  const add = (value, label, group = '') => out.push({ value, label, group, has: have.has(value) });
  if (track) {
    add('volume', 'Volume');
    add('pan', 'Pan');
    for (const s of track.sends || []) {
      const to = (project.tracks || []).find((t) => t.id === s.to);
      add('send:' + s.id, 'Send → ' + (to?.name || 'bus'), 'Sends');
    }
  }
  for (const d of (track ? track.chain : project.masterChain) || []) {
    const kind = kindOf(schema, d.kind);
    const group = deviceName(d, kind);
    add(d.id + ':on', 'On/off', group);
    for (const p of kind?.params || []) {
      const value = d.id + ':' + p.name;
      if (lanePlausible(d, kind, p.name) || have.has(value)) add(value, p.label || p.name, group);
    }
  }
  return out;
}

// ------------------------------------------------------------ the row

// The plot of a row whose top is y and height h: [top, height].
export const plotOf = (y, h) => [y + PAD, h - 2 * PAD];
export const valueY = (meta, v, plot) => plot[0] + (1 - meta.toNorm(v)) * plot[1];

// The index of the point within GRAB pixels of (x, y) in both axes, the
// nearest in x; -1 for none. xOf: a tick's x.
export function pointAt(meta, points, x, y, plot, xOf) {
  let best = -1;
  let dist = Infinity;
  for (let i = 0; i < points.length; i++) {
    const dx = Math.abs(xOf(points[i].tick) - x);
    if (dx > GRAB || dx >= dist) continue;
    if (Math.abs(valueY(meta, points[i].value, plot) - y) > GRAB) continue;
    best = i;
    dist = dx;
  }
  return best;
}

// A copy of the points with a new one before the first of a later tick;
// {points, index}.
export function insertPoint(points, tick, value) {
  let i = 0;
  while (i < points.length && points[i].tick <= tick) i++;
  const out = points.slice();
  out.splice(i, 0, { tick, value });
  return { points: out, index: i };
}

// Point i of a drag's copy moved to the tick (held between its neighbours'
// ticks, or 0) and value.
export function movePoint(points, i, tick, value) {
  const lo = i > 0 ? points[i - 1].tick : 0;
  const hi = i + 1 < points.length ? points[i + 1].tick : Infinity;
  points[i] = { tick: clamp(tick, lo, hi), value };
  return points[i];
}

// The value at a pointer height: straight from the pointer, or with fine
// (Shift) eight times slower from the value at the press.
export function dragValue(meta, plot, y, press) {
  const n = press.fine
    ? meta.toNorm(press.value) - (y - press.y) / (8 * plot[1])
    : 1 - (y - plot[0]) / plot[1];
  return meta.fromNorm(clamp(n, 0, 1));
}

// What SetAutomation carries: whole ticks.
export const wholeTicks = (points) => points.map((p) => ({ tick: Math.round(p.tick), value: p.value }));
