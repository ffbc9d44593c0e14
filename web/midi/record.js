// Live playing and its capture: MIDI keyboards (Web MIDI, or the native
// engine that reads them itself) and the computer keyboard play the armed
// MIDI track through the engine and, while recording, are kept with the
// song times the player heard them at. The pure halves (message decoding,
// wheel scaling, fitting a take to its start) are exported for tests.
import { isTyping } from '../lib/util.js';
import { encodeWAV, floatWAVHeader } from '../lib/wav.js';

// Computer-keyboard notes: semitones above C of the current octave.
export const QWERTY = { a: 0, w: 1, s: 2, e: 3, d: 4, f: 5, t: 6, g: 7, y: 8, h: 9, u: 10, j: 11, k: 12 };
export const KEY_VELOCITY = 96;
const NOTE_MIN_SEC = 0.02;
const PEDAL_MIN_SEC = 0.01;
// Notes this close before the take's start (the end of the count-in) are
// meant for its first beat.
export const EARLY_SEC = 0.1;

// The wheel's raw value (-8192..8191 from the centre) as -1..1, reaching
// both ends although the range is one step longer below the centre.
export const wheelValue = (raw) => (raw < 0 ? raw / 8192 : raw / 8191);

// What a channel message means to the recorder (any channel), or null.
export function decode(data) {
  if (!data || data.length < 1) return null;
  const status = data[0] & 0xf0;
  const a = data[1] ?? 0;
  const b = data[2] ?? 0;
  if (status === 0xe0) return { kind: 'wheel', raw: b * 128 + a - 8192 };
  if (status === 0x90 && b > 0) return { kind: 'on', pitch: a, vel: b };
  if (status === 0x80 || status === 0x90) return { kind: 'off', pitch: a };
  if (status === 0xb0 && a === 64) return { kind: 'pedal', down: b >= 64 };
  return null;
}

// A MIDI take in song seconds made relative to base (the take's start):
// notes from just before base on (the earliest pulled onto it), pedal spans
// that reach past base cut there, every wheel point.
export function alignMidiTake({ notes = [], pedal = [], wheel = [] }, base) {
  return {
    notes: notes.filter((n) => n.t >= base - EARLY_SEC).map((n) => ({ t: Math.max(0, n.t - base), dur: n.dur, pitch: n.pitch, vel: n.vel })),
    pedal: pedal.filter((p) => p.t + p.dur > base).map((p) => ({
      t: Math.max(0, p.t - base), dur: p.dur - Math.max(0, base - p.t), pitch: 0, vel: 0,
    })),
    wheel: wheel.map((w) => ({ t: w.t - base, v: w.v })),
  };
}

// Where an audio take sits in its capture: the take's frame i is the
// capture's frame i + skip. cap: interleaved stereo capture whose first
// frame the engine stamped songTime; comp: the seconds by which input
// arrives late, so that frame was played at songTime - comp.
export function takeSpan(cap, startSec, stopSec, comp, inputChannels) {
  const rate = cap.rate;
  return {
    skip: Math.round((startSec - (cap.songTime - comp)) * rate),
    frames: Math.max(0, Math.round((stopSec - startSec) * rate)),
    channels: inputChannels >= 2 ? 2 : 1,
  };
}

// The take's frames [from, to) into out from index 0 (interleaved when
// stereo), read from the capture's chunks in order (interleaved stereo
// each) without joining them. Frames the capture does not cover are
// silent: a late capture starts with silence instead of being shifted.
export function copyTake(chunks, span, from, to, out) {
  const ch = span.channels;
  out.fill(0, 0, (to - from) * ch);
  let i = from;
  let j = from + span.skip;
  if (j < 0) {
    i -= j;
    j = 0;
  }
  let c = 0;
  let base = 0;
  while (c < chunks.length && base + (chunks[c].length >> 1) <= j) base += chunks[c++].length >> 1;
  for (; i < to && c < chunks.length; c++) {
    const d = chunks[c];
    const n = d.length >> 1;
    const k = j - base;
    const m = Math.min(n - k, to - i);
    if (ch === 2) out.set(d.subarray(k * 2, (k + m) * 2), (i - from) * 2);
    else for (let q = 0; q < m; q++) out[i - from + q] = d[(k + q) * 2];
    i += m;
    j += m;
    base += n;
  }
}

// An audio take cut to [startSec, stopSec) of the song (see takeSpan).
// Returns the samples (interleaved when stereo), their frame count,
// channels and peak.
export function alignAudioTake(cap, startSec, stopSec, comp, inputChannels) {
  const span = takeSpan(cap, startSec, stopSec, comp, inputChannels);
  const out = new Float32Array(span.frames * span.channels);
  copyTake([cap.data], span, 0, span.frames, out);
  let peak = 0;
  for (let i = 0; i < out.length; i++) {
    const a = Math.abs(out[i]);
    if (a > peak) peak = a;
  }
  return { samples: out, frames: span.frames, channels: span.channels, rate: cap.rate, peak, skip: span.skip };
}

// The take as the 32-bit float WAV it is sent in (the bytes of encodeWAV
// of alignAudioTake's samples), written piece by piece from the chunks
// into a blob of blobs, so that a long take is never held whole twice.
// The peak is of the samples written (non-finite ones are silence).
const TAKE_PIECE = 1 << 16;

export function takeWAV(chunks, span, rate) {
  const ch = span.channels;
  const parts = [floatWAVHeader(span.frames * ch, rate, ch)];
  const piece = new Float32Array(Math.min(span.frames, TAKE_PIECE) * ch);
  const little = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;
  let peak = 0;
  for (let from = 0; from < span.frames; from += TAKE_PIECE) {
    const to = Math.min(span.frames, from + TAKE_PIECE);
    const n = (to - from) * ch;
    copyTake(chunks, span, from, to, piece);
    for (let i = 0; i < n; i++) {
      const v = piece[i];
      if (v - v !== 0) piece[i] = 0;
      else if (v > peak) peak = v;
      else if (-v > peak) peak = -v;
    }
    const view = piece.subarray(0, n);
    parts.push(new Blob([little ? view : encodeWAV(view, rate, ch).subarray(44)]));
  }
  return { blob: new Blob(parts, { type: 'audio/wav' }), frames: span.frames, channels: ch, peak };
}

// The status line's sentence for a list of input names (the native engine
// names them; Web MIDI is counted only).
export function inputsSentence(n, names) {
  if (!n) return 'no MIDI inputs; computer keyboard A-K works';
  return n + (n === 1 ? ' MIDI input' : ' MIDI inputs') + (names ? ': ' + names.join(', ') : '');
}

export class Recorder {
  // engine: the engine client; armed(): {trackId} of the armed MIDI track,
  // or null.
  constructor(engine, armed) {
    this.engine = engine;
    this.armed = armed;
    this.recording = false;
    this.take = [];
    this.open = new Map();
    this.pedalTake = [];
    this.pedalOpen = null;
    this.pedalDown = false;
    this.wheelTake = [];
    this.wheelNow = 0;
    this.buttons = null;
    this.octave = 4;
    this.midiStatus = 'no MIDI access';
    this.onNoteIn = null;
    this.onActivity = null;
    this.onStatus = null;
    this.keysHeld = new Map();
  }

  heard(ms) {
    return this.engine.songSecAt(ms);
  }

  setStatus(text) {
    this.midiStatus = text;
    this.onStatus?.(text);
  }

  // MIDI sources: the native engine's own inputs, else Web MIDI (with
  // SysEx for the MMC transport keys when allowed).
  async initMIDI() {
    const e = this.engine;
    if (e.nativeURL) await e.ensureContext().catch(() => {});
    if (e.native) {
      e.onMidi = (ev) => {
        // The engine stamps by its wall clock; the page's clock is
        // performance.now().
        const at = performance.now() - (Date.now() - (ev.wall || 0) * 1000);
        this.midi({ data: ev.data || [], timeStamp: at }, !!ev.played);
      };
      const show = (names) => this.setStatus(inputsSentence(names.length, names));
      e.onMidiDevices = (names) => show(names || []);
      show(e.midiNames || []);
      return;
    }
    const nav = globalThis.navigator;
    if (!nav?.requestMIDIAccess) {
      this.setStatus('Web MIDI not supported here; use the computer keyboard (A-K)');
      return;
    }
    let access;
    try {
      access = await nav.requestMIDIAccess({ sysex: true });
    } catch {
      try {
        access = await nav.requestMIDIAccess();
      } catch {
        this.setStatus('MIDI permission denied; use the computer keyboard (A-K)');
        return;
      }
    }
    const bind = () => {
      const inputs = [...access.inputs.values()];
      for (const input of inputs) input.onmidimessage = (m) => this.midi(m, false);
      this.setStatus(inputsSentence(inputs.length));
    };
    bind();
    access.onstatechange = bind;
  }

  // One message {data, timeStamp}; played: the native engine sounded it.
  midi(msg, played = false) {
    const data = msg.data;
    if (this.buttons?.handle(data)) return;
    const m = decode(data);
    if (!m) return;
    const at = msg.timeStamp ?? performance.now();
    if (m.kind === 'on') this.noteOn(m.pitch, m.vel, at, played);
    else if (m.kind === 'off') this.noteOff(m.pitch, at, played);
    else if (m.kind === 'pedal') this.pedal(m.down, at, played);
    else this.wheel(m.raw, at, played);
  }

  noteOn(pitch, vel, ms = performance.now(), played = false) {
    const armed = this.armed();
    const e = this.engine;
    if (!armed || !e.ctx) return;
    if (!e.native && e.ctx.state === 'suspended') e.ctx.resume().catch(() => {});
    if (!played) e.liveOn(armed.trackId, pitch, vel);
    this.onNoteIn?.(vel, pitch, true);
    this.onActivity?.();
    if (!this.recording) return;
    const n = { t: this.heard(ms), dur: 0, pitch, vel };
    // Struck again while held: the earlier note ends here instead of
    // being left without a length.
    const held = this.open.get(pitch);
    if (held) held.dur = Math.max(NOTE_MIN_SEC, n.t - held.t);
    this.take.push(n);
    this.open.set(pitch, n);
  }

  noteOff(pitch, ms = performance.now(), played = false) {
    if (!this.engine.ctx) return;
    if (!played) this.engine.liveOff(pitch);
    this.onNoteIn?.(0, pitch, false);
    const n = this.open.get(pitch);
    if (!n) return;
    this.open.delete(pitch);
    n.dur = Math.max(NOTE_MIN_SEC, this.heard(ms) - n.t);
  }

  pedal(down, ms = performance.now(), played = false) {
    if (down === this.pedalDown || !this.engine.ctx) return;
    this.pedalDown = down;
    if (!played) this.engine.livePedal(down);
    if (!this.recording) return;
    const t = this.heard(ms);
    if (down) {
      this.pedalOpen = { t, dur: 0 };
      this.pedalTake.push(this.pedalOpen);
    } else if (this.pedalOpen) {
      this.pedalOpen.dur = Math.max(PEDAL_MIN_SEC, t - this.pedalOpen.t);
      this.pedalOpen = null;
    }
  }

  wheel(raw, ms = performance.now(), played = false) {
    const v = wheelValue(raw);
    if (v === this.wheelNow || !this.engine.ctx) return;
    this.wheelNow = v;
    if (!played) this.engine.liveBend(v);
    if (this.recording) this.wheelTake.push({ t: this.heard(ms), v });
  }

  start() {
    const now = this.heard(performance.now());
    this.take = [];
    this.open = new Map();
    this.pedalTake = [];
    this.pedalOpen = null;
    if (this.pedalDown) {
      this.pedalOpen = { t: now, dur: 0 };
      this.pedalTake.push(this.pedalOpen);
    }
    this.wheelTake = this.wheelNow !== 0 ? [{ t: now, v: this.wheelNow }] : [];
    this.recording = true;
  }

  stop() {
    const now = this.heard(performance.now());
    for (const n of this.open.values()) n.dur = Math.max(NOTE_MIN_SEC, now - n.t);
    this.open = new Map();
    if (this.pedalOpen) this.pedalOpen.dur = Math.max(PEDAL_MIN_SEC, now - this.pedalOpen.t);
    this.pedalOpen = null;
    this.recording = false;
    return this.take;
  }

  // The computer keyboard, ahead of every other key handler (capture phase
  // on the window): with a MIDI track armed its note keys play and are
  // taken from the shortcuts; z and x move the octave and go on.
  listen(target = globalThis) {
    const handle = (e, down) => {
      if (isTyping(e.target) || e.metaKey || e.ctrlKey || e.altKey) return;
      const key = e.key.length === 1 ? e.key.toLowerCase() : '';
      if (!key) return;
      if (key === 'z' || key === 'x') {
        if (down && !e.repeat) this.octave = Math.min(7, Math.max(1, this.octave + (key === 'x' ? 1 : -1)));
        return;
      }
      // A held key is released even when the track was disarmed meanwhile.
      if (!(key in QWERTY) || (!this.armed() && !(!down && this.keysHeld.has(key)))) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      if (e.repeat) return;
      if (down) {
        const pitch = 12 * (this.octave + 1) + QWERTY[key];
        this.keysHeld.set(key, pitch);
        this.noteOn(pitch, KEY_VELOCITY, e.timeStamp);
      } else {
        // The note its press started, even when the octave moved since.
        const pitch = this.keysHeld.get(key) ?? 12 * (this.octave + 1) + QWERTY[key];
        this.keysHeld.delete(key);
        this.noteOff(pitch, e.timeStamp);
      }
    };
    target.addEventListener('keydown', (e) => handle(e, true), true);
    target.addEventListener('keyup', (e) => handle(e, false), true);
  }
}
