// The page's one object for sound: the audio context and the worklet node
// running the engine module, the device catalogue, and the project and
// playback schedule turned into engine messages.
import { call } from '../lib/api.js';

export const TONICS = { C: 0, 'B#': 0, 'C#': 1, Db: 1, D: 2, 'D#': 3, Eb: 3, E: 4, Fb: 4, F: 5, 'E#': 5, 'F#': 6, Gb: 6, G: 7, 'G#': 8, Ab: 8, A: 9, 'A#': 10, Bb: 10, B: 11, Cb: 11 };
export const MODES = ['major', 'minor', 'dorian', 'phrygian', 'lydian', 'mixolydian', 'locrian'];

export function songInfo(p) {
  const k = (p.keys || [])[0];
  return { bpm: (p.tempoMap || [])[0]?.bpm ?? 120, tonic: (k && TONICS[k.tonic]) || 0, scale: Math.max(0, k ? MODES.indexOf(k.mode) : 0) };
}

// Soloing silences the other tracks of the same sort only: buses with
// buses, the rest with the rest.
export function audible(tracks, t, mixOf = (x) => x.mix || {}) {
  const m = mixOf(t);
  if (m.mute) return false;
  const bus = t.input === 'bus';
  const soloed = tracks.some((o) => (o.input === 'bus') === bus && mixOf(o).solo);
  return !soloed || !!m.solo;
}

export function chainMsg(chain, schema) {
  const out = [];
  for (const d of chain || []) {
    if (d.kind === 'plugin') {
      out.push({ id: d.id, kind: 0, mod: 'hosted', enabled: d.enabled !== false, params: [] });
      continue;
    }
    const i = (schema || []).findIndex((k) => k.id === d.kind);
    if (i < 0) continue;
    const k = schema[i];
    out.push({
      id: d.id, kind: k.index ?? i, mod: k.plugin || '', enabled: d.enabled !== false,
      params: (k.params || []).map((p, j) => [j, d.params?.[p.name] ?? p.default]),
    });
  }
  return out;
}

export class AudioEngine {
  constructor() {
    this.ctx = null;
    this.node = null;
    this.ready = null;
    this.dspReady = false;
    this.schema = [];
    this.catalog = null;
    this.lastTracks = null;
    this.last = { sec: 0, ctxTime: 0, playing: false };
    this.starting = null;
    this.onPosition = null;
    this.onMeters = null;
    this.errors = [];
  }

  static get unavailable() {
    if (!globalThis.isSecureContext) return 'insecure';
    if (!globalThis.AudioContext || !globalThis.AudioWorkletNode) return 'unsupported';
    return '';
  }

  loadCatalog() {
    this.catalog ??= call('GET', '/api/devices').then((r) => {
      this.schema = Array.isArray(r) ? r : r.kinds || r.devices || [];
      return this.schema;
    });
    return this.catalog;
  }

  ensureContext() {
    this.ready ??= (async () => {
      const why = AudioEngine.unavailable;
      if (why === 'insecure') throw new Error('audio is off: browsers only allow it on https:// pages (or localhost)');
      if (why) throw new Error('audio is off: this browser has no AudioWorklet');
      const ctx = new AudioContext({ latencyHint: 'interactive' });
      const [, bytes] = await Promise.all([
        ctx.audioWorklet.addModule(new URL('./worklet.js', import.meta.url)),
        fetch(new URL('./engine.wasm', import.meta.url)).then((r) => {
          if (!r.ok) throw new Error('audio engine: HTTP ' + r.status);
          return r.arrayBuffer();
        }),
      ]);
      const node = new AudioWorkletNode(ctx, 'marbulon-synth', { numberOfInputs: 1, outputChannelCount: [2], processorOptions: { engine: bytes } });
      node.connect(ctx.destination);
      node.port.onmessage = (ev) => this.event(ev.data);
      this.ctx = ctx;
      this.node = node;
      await this.loadDSP();
    })();
    return this.ready;
  }

  async init() {
    await this.ensureContext();
    if (this.ctx.state === 'suspended') await this.ctx.resume();
  }

  async loadDSP() {
    try {
      await this.loadCatalog();
    } catch (e) {
      console.log('effects unavailable:', e.message);
    }
    const meterKinds = this.schema.filter((k) => (k.meters || []).length).map((k) => (k.plugin || '') + ':' + k.index);
    this.post({ type: 'dsp', plugins: [], meterKinds });
    this.dspReady = true;
    if (this.lastTracks) this.syncTracks(this.lastTracks);
  }

  post(m, transfer = []) {
    this.node?.port.postMessage(m, transfer);
  }

  trackMsg(tracks, t) {
    const mix = t.mix || {};
    return {
      id: t.id, role: t.role || '', program: t.instrument?.program ?? 0, volume: mix.volume ?? 1, pan: mix.pan ?? 0,
      audible: audible(tracks, t), chain: chainMsg(t.chain, this.schema), bus: t.input === 'bus', output: t.output || '',
      bendRange: t.bendRange || 0,
      sends: (t.sends || []).filter((s) => !s.off).map((s) => ({ id: s.id, to: s.to, tap: s.tap || '', gain: 10 ** ((s.gainDb || 0) / 20) })),
      layers: t.input === 'audio' ? [] : [{ program: t.instrument?.program ?? 0, drums: !!t.instrument?.drums || t.role === 'drums', gainDb: 0, patch: '', name: '' }],
    };
  }

  syncTracks(project) {
    this.lastTracks = project;
    if (!this.node || !this.dspReady) return;
    const tracks = project.tracks || [];
    this.post({ type: 'tracks', tracks: tracks.map((t) => this.trackMsg(tracks, t)), master: chainMsg(project.masterChain, this.schema), song: songInfo(project) });
  }

  load(schedule, countIn = []) {
    const transfer = [];
    const f32 = (a) => {
      const v = Float32Array.from(a || []);
      transfer.push(v.buffer);
      return v;
    };
    const tracks = (schedule.tracks || []).map((t) => ({
      id: t.id, role: t.role, program: t.program, volume: t.volume, pan: t.pan, audible: t.audible,
      notes: f32(t.notes), pedal: t.pedal || [], bends: t.bends || [], audio: t.audio || [], auto: [],
    }));
    const clicks = f32([...countIn.flat(), ...(schedule.clicks || [])]);
    this.post({ type: 'load', tracks, clicks, masterAuto: [], keys: schedule.keys || [] }, transfer);
  }

  play(o) {
    this.starting = o.seekSec ?? o.fromSec;
    this.post({ type: 'play', ...o });
  }

  stop() {
    this.starting = null;
    this.post({ type: 'stop' });
  }

  setLoop(loop) {
    this.post({ type: 'setLoop', loop });
  }

  metronome(on) {
    this.post({ type: 'metronome', on });
  }

  event(ev) {
    if (!ev) return;
    if (ev.type === 'pos') {
      this.last = ev;
      if (ev.playing) this.starting = null;
      this.onPosition?.(ev);
    } else if (ev.type === 'meters') this.onMeters?.(ev);
    else if (ev.type === 'error') {
      this.errors.push(ev.message);
      console.log('audio engine:', ev.message);
    }
  }
}
