// MIDI transport buttons: which MIDI messages are buttons, the keys each
// action answers to (the built-in MMC and Start/Stop ones, and those the
// user taught the page by pressing them once), and what each action does
// to the transport.
//
// A button key is "cc:<channel>:<controller>", "note:<channel>:<note>",
// "mmc:<command>" or "rt:<status>" (250, 251, 252).

import { defaultStorage } from '../lib/util.js';

export const ACTIONS = ['play', 'stop', 'record', 'loop', 'rewind', 'forward', 'metronome'];

// In force unless the key is learned for something else.
export const BUILT_IN = Object.freeze({
  'mmc:1': 'stop',
  'mmc:2': 'play',
  'mmc:3': 'play',
  'mmc:4': 'forward',
  'mmc:5': 'rewind',
  'mmc:6': 'record',
  'mmc:7': 'record',
  'mmc:9': 'play',
  'rt:250': 'play',
  'rt:251': 'play',
  'rt:252': 'stop',
});

export const BUTTONS_KEY = 'marbulon.midiButtons';

const SUSTAIN = 64;
const FIRST_MODE_CC = 120;
const isData = (b) => Number.isInteger(b) && b >= 0 && b < 0x80;
const KEY_RE = /^(?:(?:cc|note):(?:1[0-5]|\d):\d{1,3}|mmc:\d{1,3}|rt:25[012])$/;

// The button a MIDI message is, as {key, press}, or null.
export function buttonOf(bytes) {
  const d = bytes;
  if (!d || !d.length) return null;
  const s = d[0];
  if (s === 0xf0) {
    // A native engine reports MMC as F0 06 <command>; Web MIDI delivers
    // the whole F0 7F <device> 06 <command> F7.
    if (d.length === 3 && d[1] === 0x06 && isData(d[2])) return { key: 'mmc:' + d[2], press: true };
    if (d.length >= 5 && d[1] === 0x7f && d[3] === 0x06 && isData(d[4])) return { key: 'mmc:' + d[4], press: true };
    return null;
  }
  if (s === 0xfa || s === 0xfb || s === 0xfc) return { key: 'rt:' + s, press: true };
  if (d.length < 3 || !isData(d[1]) || !isData(d[2])) return null;
  const kind = s & 0xf0;
  const ch = s & 0x0f;
  if (kind === 0xb0) {
    // The pedal and the channel-mode messages keep their meaning.
    if (d[1] === SUSTAIN || d[1] >= FIRST_MODE_CC) return null;
    return { key: `cc:${ch}:${d[1]}`, press: d[2] > 0 };
  }
  if (kind === 0x90) return { key: `note:${ch}:${d[1]}`, press: d[2] > 0 };
  if (kind === 0x80) return { key: `note:${ch}:${d[1]}`, press: false };
  return null;
}


function readMap(storage) {
  const map = Object.create(null);
  let raw = null;
  try {
    raw = JSON.parse(storage?.getItem(BUTTONS_KEY) ?? 'null');
  } catch {
    raw = null;
  }
  if (raw && typeof raw === 'object' && !Array.isArray(raw)) {
    for (const [k, v] of Object.entries(raw)) if (KEY_RE.test(k) && ACTIONS.includes(v)) map[k] = v;
  }
  return map;
}

export class Buttons {
  // run(action) carries an action out; storage defaults to local storage.
  constructor(run, storage = defaultStorage()) {
    this.run = run;
    this.storage = storage;
    this.map = readMap(storage);
    this.learning = '';
    this.onLearn = null;
    this.onChange = null;
  }

  // The learned keys of an action, then its built-in keys that no
  // learned assignment took over.
  keysFor(action) {
    const keys = Object.keys(this.map).filter((k) => this.map[k] === action);
    for (const [k, a] of Object.entries(BUILT_IN)) if (a === action && !(k in this.map)) keys.push(k);
    return keys;
  }

  // Learned note keys as [status, note], which the engine does not play.
  noteButtons() {
    const out = [];
    for (const k of Object.keys(this.map)) {
      const m = /^note:(\d+):(\d+)$/.exec(k);
      if (m) out.push([0x90 + Number(m[1]), Number(m[2])]);
    }
    return out;
  }

  // The next button pressed is assigned to the action ("" stops waiting).
  learn(action) {
    this.learning = ACTIONS.includes(action) ? action : '';
  }

  clear(action) {
    for (const k of Object.keys(this.map)) if (this.map[k] === action) delete this.map[k];
    this.save();
  }

  save() {
    try {
      this.storage?.setItem(BUTTONS_KEY, JSON.stringify(this.map));
    } catch {
      // Kept for this page only.
    }
    this.onChange?.();
  }

  // True when the message is a button and goes no further.
  handle(bytes) {
    const b = buttonOf(bytes);
    if (!b) return false;
    if (this.learning) {
      // A note's release still reaches the recorder unless it is a button.
      if (!b.press) return b.key in this.map || b.key.startsWith('cc:');
      const action = this.learning;
      this.learning = '';
      for (const k of Object.keys(this.map)) if (this.map[k] === action) delete this.map[k];
      this.map[b.key] = action;
      this.save();
      this.onLearn?.(action, b.key);
      return true;
    }
    const action = this.map[b.key] ?? BUILT_IN[b.key];
    if (!action) return false;
    if (b.press) this.run(action);
    return true;
  }
}

// The actions on the page's transport. o: {store, engine, play, stop, home,
// toggleLoop, toggleRecord, follow, fail} and, optionally, loading (true
// while a start waits for its instruments, which a Stop must cancel).
export function transport(o) {
  const { store, engine } = o;
  const t = () => store.transport;
  const playing = () => t().playing || !!o.loading?.();
  const attempt = async (f) => {
    try {
      await f();
    } catch (e) {
      o.fail(e?.message ?? String(e));
    }
  };

  function byBar(forward) {
    if (!store.timing?.bars?.length) return;
    const tick = store.playheadTick;
    // The playhead may sit past the bars known so far.
    store.ensureBars(tick);
    const bi = store.barAt(tick);
    store.ensureBars(0, bi + 2);
    const bars = store.timing.bars;
    let to;
    if (forward) to = bi + 1;
    else to = tick === bars[bi].tick || t().playing ? bi - 1 : bi;
    to = Math.max(0, Math.min(bars.length - 1, to));
    const at = bars[to].tick;
    store.setPlayhead(at);
    o.follow(at);
    if (t().playing && !t().recording) {
      // A selection would make the start jump back to it.
      if (store.selection.endTick > store.selection.startTick) store.setSelection({ startTick: 0, endTick: 0 });
      return attempt(o.play);
    }
  }

  return (action) => {
    switch (action) {
      case 'play':
        if (!playing()) return attempt(o.play);
        return;
      case 'stop':
        if (t().recording) return attempt(o.toggleRecord);
        if (playing()) return attempt(o.stop);
        return attempt(o.home);
      case 'record':
        return attempt(o.toggleRecord);
      case 'loop':
        return attempt(o.toggleLoop);
      case 'metronome':
        store.setTransport({ metronome: !t().metronome });
        engine.metronome(store.transport.metronome);
        return;
      case 'rewind':
        return byBar(false);
      case 'forward':
        return byBar(true);
      default:
    }
  };
}
