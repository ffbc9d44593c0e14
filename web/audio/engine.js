// The page's one object for sound: the audio context and the worklet node
// running the engine module, the device catalogue and effect plug-ins, the
// project and playback schedule turned into engine messages, the transport
// and live playing, audio input and capture, audio assets, the instrument
// samples the sampler plays, and the engine's events as callbacks.
import { call } from '../lib/api.js';
import { peaks } from '../lib/wav.js';
import * as offthread from '../lib/offthread.js';
import { sfKey, splitKey, samplesFor, TaskQueue, LIVE_BUDGET, makeDecoder, pcm16 } from './samples.js';
import { openNative } from './native.js';

export const TONICS = { C: 0, 'B#': 0, 'C#': 1, Db: 1, D: 2, 'D#': 3, Eb: 3, E: 4, Fb: 4, F: 5, 'E#': 5, 'F#': 6, Gb: 6, G: 7, 'G#': 8, Ab: 8, A: 9, 'A#': 10, Bb: 10, B: 11, Cb: 11 };
export const MODES = ['major', 'minor', 'dorian', 'phrygian', 'lydian', 'mixolydian', 'locrian'];

const PHRASE_DRUMS = [[36, 0], [42, 0], [38, 0.25], [42, 0.25], [36, 0.5], [42, 0.5], [38, 0.75], [46, 0.75]];
const PHRASE = [[60, 0], [64, 0.12], [67, 0.24], [72, 0.36], [60, 0.6], [64, 0.6], [67, 0.6]];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function songInfo(p) {
  const k = (p.keys || [])[0];
  const tonic = k ? TONICS[k.tonic] : undefined;
  const scale = k ? MODES.indexOf(k.mode) : -1;
  return { bpm: (p.tempoMap || [])[0]?.bpm ?? 120, tonic: tonic ?? 0, scale: Math.max(0, scale) };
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

// Automation lanes (the schedule's {target, points} with flat [time, value]
// points) as engine lanes; targets that name nothing known are dropped.
export function autoMsg(lanes, chain, schema) {
  const out = [];
  const devs = new Map((chain || []).map((d) => [d.id, d]));
  for (const l of lanes || []) {
    const pts = Float64Array.from(l.points || []);
    const target = l.target || '';
    if (target === 'volume') out.push({ k: 0, pts });
    else if (target === 'pan') out.push({ k: 1, pts });
    else if (target.startsWith('send:')) out.push({ k: 4, dev: target.slice(5), idx: 0, step: false, pts });
    else {
      const c = target.lastIndexOf(':');
      if (c < 0) continue;
      const d = devs.get(target.slice(0, c));
      if (!d) continue;
      const name = target.slice(c + 1);
      if (name === 'on') {
        out.push({ k: 3, dev: d.id, idx: 0, step: true, pts, last: 0 });
        continue;
      }
      const kind = (schema || []).find((k) => k.id === d.kind);
      const idx = (kind?.params || []).findIndex((p) => p.name === name);
      if (idx < 0) continue;
      const step = !!(kind.params[idx].choices || []).length;
      out.push({ k: 2, dev: d.id, idx, step, pts, last: 0 });
    }
  }
  return out;
}

export function meterKinds(schema) {
  return (schema || []).filter((k) => (k.meters || []).length).map((k, i) => (k.plugin || '') + ':' + (k.index ?? i));
}

// The instrument layers of a track: none for an audio track, else the main
// instrument and then the track's extra layers.
export function instruments(t) {
  if (t.input === 'audio') return [];
  const i = t.instrument || {};
  const main = {
    program: i.program ?? 0, drums: !!i.drums || t.role === 'drums', gainDb: i.gainDb || 0, patch: i.patch || '', name: i.name || '',
    plugin: i.plugin || null,
  };
  if (i.keyLow !== undefined) main.keyLow = i.keyLow;
  if (i.keyHigh !== undefined) main.keyHigh = i.keyHigh;
  if (i.transpose) main.transpose = i.transpose;
  if (i.off) main.off = true;
  return [main, ...(t.layers || [])];
}

export function previewPhrase(drums) {
  return (drums ? PHRASE_DRUMS : PHRASE).map((p) => p.slice());
}

// An asset read by the encoder worker: its channels (two at most) and
// peaks, or the file's bytes it leaves to the decoder; null where no worker
// runs.
async function assetOffThread(id, blob, rate) {
  const j = await offthread.job();
  if (!j) return null;
  j.post({ op: 'asset', id, blob, rate, hop: 256 });
  try {
    return await j.done;
  } catch (e) {
    if (e === offthread.LOST) return null;
    throw e;
  }
}

export class AudioEngine {
  constructor() {
    this.nativeURL = '';
    this.native = false;
    this.hello = null;
    this.ctx = null;
    this.node = null;
    this.ready = null;
    this.dspReady = false;
    this.dspInfo = null;
    this.schema = [];
    this.catalog = null;
    this.fonts = [];
    this.hasGM = false;
    this.lastTracks = null;
    this.armedId = '';
    this.buttonNotes = [];
    this.last = { sec: 0, ctxTime: 0, playing: false, load: 0, voices: 0, inputPeak: 0 };
    this.starting = null;
    this.stream = null;
    this.source = null;
    this.inputInfo = null;
    this.chunks = [];
    this.droppedSeen = 0;
    this.droppedBefore = 0;
    this.assets = new Map();
    this.waiting = new Map();
    this.errors = [];
    // Samples.
    this.presets = new Map();
    this.samples = new Map();
    this.files = new Map();
    this.warms = new Map();
    this.fullWarm = new Set();
    this.sampleBytes = 0;
    this.downloads = new TaskQueue();
    this.unloading = false;
    this.decodeSample = makeDecoder(async () => {
      const r = await fetch(new URL('./decode.wasm', import.meta.url));
      if (!r.ok) throw new Error('sample decoder: HTTP ' + r.status);
      return (await WebAssembly.instantiate(await r.arrayBuffer(), {})).instance;
    });
    globalThis.addEventListener?.('pagehide', () => {
      this.unloading = true;
    });
    this.onPosition = null;
    this.onMeters = null;
    this.onAsset = null;
    this.onInstruments = null;
    this.onMidi = null;
    this.onMidiDevices = null;
    this.onPluginList = null;
    this.onPluginState = null;
    this.onPluginChange = null;
    this.onBounce = null;
  }

  // Whether MIDI keyboards can be heard: through Web MIDI here (the
  // native engine reads them itself and says so).
  get hasMIDI() {
    return !!globalThis.navigator?.requestMIDIAccess;
  }

  static get unavailable() {
    if (!globalThis.isSecureContext) return 'insecure';
    if (!globalThis.AudioContext || !globalThis.AudioWorkletNode) return 'unsupported';
    return '';
  }

  // Start-up and catalogue.

  loadCatalog() {
    this.catalog ??= (async () => {
      const r = await call('GET', '/api/devices');
      this.schema = Array.isArray(r) ? r : r.kinds || r.devices || [];
      await this.loadInstruments();
      return this.schema;
    })();
    return this.catalog;
  }

  ensureContext() {
    this.ready ??= (async () => {
      if (this.nativeURL) {
        try {
          await openNative(this);
          this.listen();
          return;
        } catch (e) {
          console.log(e.message + ': playing in the browser instead');
          this.nativeURL = '';
        }
      }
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
      this.ctx = ctx;
      this.node = node;
      // Presets fetched before the context existed reach the engine now.
      for (const p of this.presets.values()) p.then((x) => this.post({ type: 'sfPreset', key: x.key, zones: x.zones }), () => {});
      await this.loadDSP();
      this.listen();
    })();
    return this.ready;
  }

  listen() {
    this.node.port.onmessage = (ev) => this.event(ev.data);
    if (this.lastTracks) this.syncTracks(this.lastTracks);
  }

  async init() {
    await this.ensureContext();
    if (!this.native && this.ctx.state === 'suspended') await this.ctx.resume();
  }

  async loadDSP() {
    try {
      await this.loadCatalog();
      const plugins = await this.fetchPlugins(this.schema, new Set());
      this.post({ type: 'dsp', plugins, meterKinds: meterKinds(this.schema) }, plugins.map((p) => p.bytes));
      this.dspReady = true;
      if (this.lastTracks) this.syncTracks(this.lastTracks);
    } catch (e) {
      console.log('effects unavailable:', e.message);
    }
  }

  async fetchPlugins(schema, skip) {
    const names = [...new Set((schema || []).map((k) => k.plugin).filter((n) => n && !skip.has(n)))];
    const got = await Promise.all(names.map(async (name) => {
      try {
        const r = await fetch('/plugins/' + name + '.wasm');
        if (!r.ok) throw new Error('HTTP ' + r.status);
        return { name, bytes: await r.arrayBuffer() };
      } catch (e) {
        console.log('plugin ' + name + ':', e.message);
        return null;
      }
    }));
    return got.filter(Boolean);
  }

  async rescanPlugins() {
    const answer = await call('POST', '/api/plugins/rescan');
    const old = new Set(this.schema.map((k) => k.plugin).filter(Boolean));
    const r = await call('GET', '/api/devices');
    this.schema = Array.isArray(r) ? r : r.kinds || r.devices || [];
    const plugins = await this.fetchPlugins(this.schema, old);
    if (this.node) this.post({ type: 'plugins', plugins, meterKinds: meterKinds(this.schema) }, plugins.map((p) => p.bytes));
    if (this.lastTracks) this.syncTracks(this.lastTracks);
    return answer;
  }

  post(m, transfer = []) {
    this.node?.port.postMessage(m, transfer);
  }

  // Project to engine.

  trackMsg(tracks, t) {
    const mix = t.mix || {};
    const layers = instruments(t).map((l) => {
      if (l.plugin) return { hosted: 'inst:' + t.id };
      const sf = sfKey(l, this.hasGM);
      if (sf && !l.off) this.preset(sf).then((p) => this.warm(p.key), () => {});
      return { ...l, plugin: undefined, sf };
    });
    return {
      id: t.id, role: t.role || '', program: t.instrument?.program ?? 0, volume: mix.volume ?? 1, pan: mix.pan ?? 0,
      audible: audible(tracks, t), chain: chainMsg(t.chain, this.schema), bus: t.input === 'bus', output: t.output || '',
      bendRange: t.bendRange || 0,
      sends: (t.sends || []).filter((s) => !s.off).map((s) => ({ id: s.id, to: s.to, tap: s.tap || '', gain: 10 ** ((s.gainDb || 0) / 20) })),
      layers,
    };
  }

  syncTracks(project) {
    this.lastTracks = project;
    if (!this.node || !this.dspReady) return;
    const tracks = project.tracks || [];
    this.post({ type: 'tracks', tracks: tracks.map((t) => this.trackMsg(tracks, t)), master: chainMsg(project.masterChain, this.schema), song: songInfo(project) });
    if (this.armedId) this.warmLive(this.armedId);
  }

  load(schedule, countIn = []) {
    const transfer = [];
    const f32 = (a) => {
      const v = Float32Array.from(a || []);
      transfer.push(v.buffer);
      return v;
    };
    const tracks = (schedule.tracks || []).map((t) => ({
      id: t.id, role: t.role || '', program: t.program || 0, volume: t.volume, pan: t.pan, audible: t.audible,
      notes: f32(t.notes), pedal: t.pedal || [], bends: t.bends || [], audio: t.audio || [], auto: autoMsg(t.auto, t.chain, this.schema),
    }));
    const clicks = f32([...countIn.flat(), ...(schedule.clicks || [])]);
    const masterAuto = autoMsg(schedule.masterAuto, schedule.masterChain, this.schema);
    this.post({ type: 'load', tracks, clicks, masterAuto, keys: schedule.keys || [] }, transfer);
    for (const t of schedule.tracks || []) for (const a of t.audio || []) this.loadAsset(a.asset).catch(() => {});
  }

  // Transport and live playing.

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

  mix(m) {
    this.post({ type: 'mix', id: m.id, volume: m.volume, pan: m.pan, audible: m.audible });
  }

  devParam(id, idx, value) {
    this.post({ type: 'param', id, idx, value });
  }

  devEnable(id, on) {
    this.post({ type: 'enable', id, on });
  }

  async preview(program, drums, patch = '') {
    const notes = previewPhrase(drums);
    const sf = sfKey({ program, drums, patch }, this.hasGM);
    if (sf) {
      const load = this.preset(sf).then((p) => this.need(p, notes.map(([k]) => [k, 100]), true)).catch(() => {});
      await Promise.race([load, sleep(2500)]);
    }
    this.post({ type: 'preview', program, drums, notes, sf });
  }

  liveOn(trackId, pitch, vel) {
    this.post({ type: 'live', trackId, pitch, vel });
    const t = (this.lastTracks?.tracks || []).find((x) => x.id === trackId);
    for (const l of t ? instruments(t) : []) {
      const key = sfKey(l, this.hasGM);
      if (key && !l.off) this.preset(key).then((p) => this.need(p, [[pitch + (l.transpose || 0), vel]], true), () => {});
    }
  }

  liveOff(pitch) {
    this.post({ type: 'liveOff', pitch });
  }

  liveBend(value) {
    this.post({ type: 'liveBend', value });
  }

  livePedal(down) {
    this.post({ type: 'livePedal', down: !!down });
  }

  midiButtons(notes) {
    this.buttonNotes = notes;
    if (this.native) this.post({ type: 'midiButtons', notes });
  }

  arm(trackId) {
    this.armedId = trackId || '';
    if (this.native) this.post({ type: 'arm', trackId });
    if (trackId) this.warmLive(trackId);
  }

  startCapture() {
    this.chunks = [];
    // The engine counts dropped input frames since it began; a take
    // reports only its own.
    this.droppedBefore = this.droppedSeen || 0;
    this.post({ type: 'capture', on: true });
  }

  // The take's chunks as they came (interleaved stereo each), unjoined: a
  // long take joined in one task would hold the page for a long while.
  async stopCaptureChunks() {
    this.post({ type: 'capture', on: false });
    await sleep(80);
    const chunks = this.chunks;
    this.chunks = [];
    return {
      chunks: chunks.map((c) => c.data), songTime: chunks.length ? chunks[0].songTime : 0, rate: this.ctx?.sampleRate || 48000,
      dropped: chunks.length ? Math.max(0, (chunks[chunks.length - 1].dropped || 0) - (this.droppedBefore || 0)) : 0,
    };
  }

  // The take joined into one array, data.
  async stopCapture() {
    const { chunks, ...cap } = await this.stopCaptureChunks();
    const data = new Float32Array(chunks.reduce((n, c) => n + c.length, 0));
    let at = 0;
    for (const c of chunks) {
      data.set(c, at);
      at += c.length;
    }
    return { data, ...cap };
  }

  // Input and assets.

  async inputDevices() {
    const all = await navigator.mediaDevices.enumerateDevices();
    return all.filter((d) => d.kind === 'audioinput').map((d) => ({ id: d.deviceId, label: d.label || 'Input ' + d.deviceId.slice(0, 6) }));
  }

  async enableInput(deviceId) {
    await this.init();
    // A device unplugged (its tracks ended) is opened anew.
    const tracks = this.stream?.getAudioTracks?.() || [];
    if (tracks.length && tracks.every((t) => t.readyState === 'ended')) this.disableInput();
    if (this.stream && (!deviceId || deviceId === this.inputInfo?.deviceId)) return this.inputInfo;
    this.disableInput();
    const audio = { echoCancellation: false, noiseSuppression: false, autoGainControl: false, channelCount: { ideal: 2 } };
    if (deviceId) audio.deviceId = { exact: deviceId };
    const stream = await navigator.mediaDevices.getUserMedia({ audio });
    const track = stream.getAudioTracks()[0];
    const set = track?.getSettings?.() || {};
    this.stream = stream;
    this.source = this.ctx.createMediaStreamSource(stream);
    this.source.connect(this.node);
    this.inputInfo = { latency: set.latency || 0, channels: set.channelCount || 1, label: track?.label || '', deviceId: set.deviceId || deviceId || '' };
    return this.inputInfo;
  }

  disableInput() {
    if (this.source) this.source.disconnect();
    if (this.stream) for (const t of this.stream.getTracks()) t.stop();
    this.source = null;
    this.stream = null;
    this.inputInfo = null;
  }

  get latency() {
    if (!this.ctx) return 0;
    return (this.ctx.outputLatency || 0) + (this.ctx.baseLatency || 0) + (this.inputInfo?.latency || 0);
  }

  // A failed load is forgotten, so the next request (after a server
  // restart, say) tries again instead of leaving the clip silent for good.
  loadAsset(id) {
    let p = this.assets.get(id);
    if (p) return p;
    p = (async () => {
      await this.ensureContext();
      const url = '/api/assets/' + encodeURIComponent(id);
      const rate = this.ctx.sampleRate;
      // Fetched here, through the page's own fetch (which names its
      // workspace), as a Blob, which the browser fills without this thread
      // reading the bytes (read here, a ten-minute take came in as one task
      // of 1.7 s; as a stream handed to the worker, in tasks of 50-170 ms,
      // since this thread still pumps it). A float WAV at the context's rate
      // (what takes are) is then read in the encoder worker: decoded here, a
      // long take held the page for most of a second.
      const r = await fetch(url);
      if (!r.ok) throw new Error('audio ' + id + ': HTTP ' + r.status);
      const blob = await r.blob();
      let got = await assetOffThread(id, blob, rate);
      if (!got?.chans) {
        // The worker hands back what it does not read; without a worker
        // (or with one lost on the way) the bytes are read here.
        const bytes = got?.bytes || (await blob.arrayBuffer());
        const buf = await this.ctx.decodeAudioData(bytes);
        const chans = [];
        for (let c = 0; c < Math.min(2, buf.numberOfChannels); c++) chans.push(new Float32Array(buf.getChannelData(c)));
        got = { chans, peaks: peaks(chans, 256) };
      }
      const { chans } = got;
      const info = { peaks: got.peaks, hop: 256, rate };
      this.post({ type: 'asset', id, chans }, chans.map((c) => c.buffer));
      this.onAsset?.(id, info);
      return info;
    })();
    this.assets.set(id, p);
    p.catch(() => {
      if (this.assets.get(id) === p) this.assets.delete(id);
    });
    return p;
  }

  // Instrument samples.

  async loadInstruments() {
    let list = [];
    try {
      const r = await call('GET', '/api/instruments');
      list = Array.isArray(r) ? r : r.instruments || r.libraries || [];
    } catch {
      list = [];
    }
    this.fonts = list;
    this.hasGM = list.some((f) => f.builtin && !f.error);
    this.onInstruments?.(list);
    if (this.lastTracks) this.syncTracks(this.lastTracks);
    return list;
  }

  preset(key) {
    let p = this.presets.get(key);
    if (p) return p;
    p = (async () => {
      const { lib, bank, program } = splitKey(key);
      const r = await fetch('/api/instruments/' + encodeURIComponent(lib) + '/preset?bank=' + bank + '&program=' + program);
      if (!r.ok) throw new Error('instrument ' + key + ': HTTP ' + r.status);
      const doc = await r.json();
      const zones = (doc.zones || []).map((z) => ({ ...z, id: lib + '#' + z.sample }));
      if (this.node) this.post({ type: 'sfPreset', key, zones });
      return { key, lib, name: doc.name || '', zones, samples: doc.samples || {} };
    })();
    this.presets.set(key, p);
    return p;
  }

  need(preset, pairs, urgent = false) {
    return Promise.all(samplesFor(preset.zones, pairs).map((i) => this.sample(preset, i, urgent).catch(() => {})));
  }

  warm(key) {
    let w = this.warms.get(key);
    if (!w) {
      const pairs = [];
      for (let k = 21; k <= 108; k++) pairs.push([k, 100]);
      w = this.preset(key).then((p) => this.need(p, pairs));
      this.warms.set(key, w);
    }
    return w;
  }

  async warmLive(trackId) {
    const t = (this.lastTracks?.tracks || []).find((x) => x.id === trackId);
    for (const l of t ? instruments(t) : []) {
      const key = sfKey(l, this.hasGM);
      if (!key || l.off || this.fullWarm.has(key)) continue;
      this.fullWarm.add(key);
      try {
        await this.warm(key);
        const p = await this.preset(key);
        const order = p.zones.slice().sort((a, b) => Math.abs(((a.velLo ?? 0) + (a.velHi ?? 127)) / 2 - 100) - Math.abs(((b.velLo ?? 0) + (b.velHi ?? 127)) / 2 - 100));
        const seen = new Set();
        for (const z of order) {
          if (this.sampleBytes > LIVE_BUDGET) return;
          if (seen.has(z.sample)) continue;
          seen.add(z.sample);
          await this.sample(p, z.sample, false).catch(() => {});
        }
      } catch {
        // Live notes play what is loaded.
      }
    }
  }

  // The [pitch, velocity] pairs per preset key of the notes of a schedule
  // that start within [from - 0.05, from + window).
  schedulePairs(schedule, from = -Infinity, window = Infinity) {
    const byKey = new Map();
    const tracks = new Map((this.lastTracks?.tracks || []).map((t) => [t.id, t]));
    for (const st of schedule.tracks || []) {
      const t = tracks.get(st.id);
      const n = st.notes || [];
      if (!t || !n.length) continue;
      for (const l of instruments(t)) {
        const key = sfKey(l, this.hasGM);
        if (!key || l.off) continue;
        const lo = l.keyLow ?? 0;
        const hi = l.keyHigh ?? 127;
        let set = byKey.get(key);
        if (!set) byKey.set(key, (set = new Map()));
        for (let i = 0; i + 3 < n.length; i += 4) {
          const s = n[i];
          if (s < from - 0.05 || s >= from + window) continue;
          const pitch = n[i + 2];
          if (pitch < lo || pitch > hi) continue;
          const k = pitch + (l.transpose || 0);
          set.set(k * 1000 + n[i + 3], [k, n[i + 3]]);
        }
      }
    }
    return byKey;
  }

  async playable(schedule, fromSec, window = 2) {
    const jobs = [];
    for (const [key, pairs] of this.schedulePairs(schedule, fromSec, window)) {
      if (pairs.size) jobs.push(this.preset(key).then((p) => this.need(p, [...pairs.values()], true)).catch(() => {}));
    }
    await Promise.all(jobs);
  }

  prepare(schedule) {
    for (const [key, pairs] of this.schedulePairs(schedule)) {
      if (pairs.size) this.preset(key).then((p) => this.need(p, [...pairs.values()], false)).catch(() => {});
    }
  }

  sample(preset, index, urgent = false) {
    const id = preset.lib + '#' + index;
    const known = this.samples.get(id);
    if (known) {
      if (urgent) this.downloads.hurry(id);
      return known;
    }
    const p = this.downloads.slot(id, async () => {
      const meta = preset.samples[index] || preset.samples[String(index)] || {};
      let bytes;
      if (meta.format) {
        const channel = meta.channel || 0;
        const file = index - channel;
        // Channel 0 of a file whose next sample is its channel 1: both
        // will ask for the file, which is fetched once.
        const next = preset.samples[index + 1] || preset.samples[String(index + 1)];
        const callers = Math.min(2, 1 + (channel === 0 && next && next.channel === 1 ? 1 : 0));
        bytes = await this.sampleFile(preset.lib, file, callers);
        const d = await this.decodeSample(bytes);
        return this.sendSample(id, d.channels[Math.min(channel, d.channels.length - 1)], d.rate);
      }
      bytes = await this.sampleFile(preset.lib, index, 1);
      if (meta.ogg) {
        const d = await this.decodeSample(bytes);
        return this.sendSample(id, d.channels[0], d.rate);
      }
      return this.sendSample(id, pcm16(bytes), meta.rate || 44100);
    }, urgent);
    p.catch((e) => {
      if (!this.unloading) console.log(e.message);
    });
    this.samples.set(id, p);
    return p;
  }

  sendSample(id, data, rate) {
    this.sampleBytes += data.byteLength;
    this.post({ type: 'sfSample', id, data, rate, scale: 1 }, [data.buffer]);
  }

  // Each caller gets its own copy: the engine takes over what it is sent.
  async sampleFile(lib, index, callers) {
    const key = lib + '#' + index;
    let f = this.files.get(key);
    if (!f) {
      f = {
        left: callers,
        p: fetch('/api/instruments/' + encodeURIComponent(lib) + '/samples/' + index).then((r) => {
          if (!r.ok) throw new Error('sample ' + key + ': HTTP ' + r.status);
          return r.arrayBuffer();
        }),
      };
      this.files.set(key, f);
    }
    if (--f.left <= 0) this.files.delete(key);
    const bytes = await f.p;
    return new Uint8Array(bytes.slice(0));
  }

  // Engine events.

  event(ev) {
    if (!ev) return;
    if (ev.bounce || String(ev.type).startsWith('bounc')) {
      this.onBounce?.(ev);
      return;
    }
    const w = this.waiting.get(ev.type);
    if (w && w.length) w.shift()(ev);
    switch (ev.type) {
      case 'pos':
        this.last = { ...ev, ctxTime: ev.ctxTime ?? 0 };
        if (ev.playing) this.starting = null;
        this.onPosition?.(ev);
        break;
      case 'meters':
        this.onMeters?.(ev.values ?? ev);
        break;
      case 'cap': {
        const frames = ev.frames || 0;
        const buf = ev.buf;
        if (buf) {
          this.chunks.push({ data: buf.slice(0, frames * 2), songTime: ev.songTime, dropped: ev.dropped || 0 });
          this.droppedSeen = Math.max(this.droppedSeen || 0, ev.dropped || 0);
          if (!this.native) this.post({ type: 'recycle', buf }, [buf.buffer]);
        }
        break;
      }
      case 'error':
        this.errors.push(ev.message);
        console.log('audio engine:', ev.message);
        break;
      case 'dspok':
        this.dspInfo = ev;
        break;
      default:
        break;
    }
  }

  // The song time heard at a performance.now() time.
  songSecAt(perfMs) {
    if (this.starting !== null) return this.starting;
    if (!this.ctx) return this.last.sec;
    const ts = this.ctx.getOutputTimestamp?.() || {};
    const ctxT = (ts.contextTime ?? this.ctx.currentTime) + (perfMs - (ts.performanceTime ?? perfMs)) / 1000;
    return this.last.sec + (ctxT - this.last.ctxTime);
  }
}
