// Playing through marbulon-engine: `NativePort` is the WebSocket link that
// stands in for the worklet node's message port (typed arrays travel as
// binary frames ahead of their message, each `cap` event is followed by its
// audio, after the rest of its batch of events, which waits for it), and `openNative` turns an AudioEngine into one that plays there,
// with the operations only that engine has: requests and replies, its audio
// inputs, MIDI sources, latency and VST3 plug-ins.
import { lift } from './lift.mjs';

const RETRY_MS = 500;
const FOLDERS_KEY = 'marbulon.pluginFolders';

// The frames of one message in sending order: a binary frame per array
// (its kind byte, then its own bytes), then the text.
export function encodeMessage(msg) {
  const bins = [];
  const text = JSON.stringify(lift(msg, bins));
  const frames = bins.map(([kind, bytes]) => {
    const f = new Uint8Array(1 + bytes.length);
    f[0] = kind;
    f.set(bytes, 1);
    return f;
  });
  frames.push(text);
  return frames;
}

export class NativePort {
  // opts: reload (what a restarted engine calls), retryMs, WebSocket.
  constructor(url, opts = {}) {
    this.url = url;
    this.handler = null;
    // Events that came before anyone listened, as a message port keeps them.
    this.held = [];
    this.caps = [];
    this.queue = [];
    this.open = false;
    this.closed = false;
    this.seen = false;
    this.reload = opts.reload || (() => globalThis.location?.reload());
    this.retryMs = opts.retryMs ?? RETRY_MS;
    this.WS = opts.WebSocket || globalThis.WebSocket;
    this.ws = null;
    this.timer = null;
    // Called when the port is closed for good: whoever waits on an answer
    // that can no longer come.
    this.onEnd = new Set();
    this.hello = new Promise((resolve, reject) => {
      this.greeted = resolve;
      this.failed = reject;
    });
    // Nobody may be waiting on a failed start-up any more.
    this.hello.catch(() => {});
    this.connect();
  }

  connect() {
    this.timer = null;
    if (this.closed) return;
    let ws;
    try {
      if (!this.WS) throw new Error('no WebSocket here');
      ws = new this.WS(this.url);
    } catch {
      this.lost();
      return;
    }
    this.ws = ws;
    ws.binaryType = 'arraybuffer';
    ws.onopen = () => {
      this.open = true;
      const q = this.queue;
      this.queue = [];
      for (const f of q) ws.send(f);
    };
    ws.onmessage = (ev) => this.receive(ev.data);
    // Some sockets report a failed connection as an error and never close.
    ws.onerror = ws.onclose = () => {
      if (this.ws === ws) this.lost();
    };
  }

  lost() {
    this.open = false;
    this.ws = null;
    // Audio frames still owed belong to the connection that is gone; the
    // events behind them are whole and go out.
    const behind = this.caps.filter((ev) => ev.type !== 'cap' || ev.buf);
    this.caps = [];
    for (const ev of behind) this.deliver(ev);
    if (!this.seen) {
      this.closed = true;
      this.failed(new Error("the native audio engine isn't answering at " + this.url));
      return;
    }
    if (!this.closed && !this.timer) this.timer = setTimeout(() => this.connect(), this.retryMs);
  }

  receive(data) {
    if (typeof data !== 'string') {
      // The audio of the oldest cap still waiting; it and the events that
      // came after it go out in their order.
      const i = this.caps.findIndex((ev) => ev.type === 'cap' && !ev.buf);
      if (i < 0) return;
      const buf = data instanceof ArrayBuffer ? data : new Uint8Array(data).buffer;
      this.caps[i] = { ...this.caps[i], buf: new Float32Array(buf, 0, buf.byteLength >> 2) };
      while (this.caps.length && (this.caps[0].type !== 'cap' || this.caps[0].buf)) this.deliver(this.caps.shift());
      return;
    }
    let ev;
    try {
      ev = JSON.parse(data);
    } catch {
      console.log('audio engine: an event that is not JSON:', data.slice(0, 80));
      return;
    }
    if (ev?.type === 'hello') {
      if (this.seen) {
        // A new engine: it knows nothing of this page, which starts over.
        this.close();
        this.reload();
        return;
      }
      this.seen = true;
      this.greeted(ev);
      return;
    }
    // A cap waits for its audio, and what follows it waits behind it: a
    // bounce's last caps come before its "bounced".
    if (ev?.type === 'cap' || this.caps.length) {
      this.caps.push(ev);
      return;
    }
    this.deliver(ev);
  }

  get onmessage() {
    return this.handler;
  }

  set onmessage(f) {
    this.handler = f;
    while (f && this.held.length && this.handler === f) f({ data: this.held.shift() });
  }

  deliver(ev) {
    if (this.handler) this.handler({ data: ev });
    else this.held.push(ev);
  }

  // The transfer list is ignored: the arrays are copied into frames.
  postMessage(msg) {
    if (this.closed) return;
    for (const f of encodeMessage(msg)) {
      if (this.open && this.ws) this.ws.send(f);
      else this.queue.push(f);
    }
  }

  close() {
    this.closed = true;
    this.open = false;
    clearTimeout(this.timer);
    this.timer = null;
    const ws = this.ws;
    this.ws = null;
    ws?.close();
    const ends = [...this.onEnd];
    this.onEnd.clear();
    for (const f of ends) f();
  }
}

function readFolders() {
  try {
    const v = JSON.parse(globalThis.localStorage?.getItem(FOLDERS_KEY) || '[]');
    return Array.isArray(v) ? v : [];
  } catch {
    return [];
  }
}

// The plug-in instances a project wants: instance id → its plug-in.
export function wantedPlugins(project) {
  const want = new Map();
  const chain = (devs) => {
    for (const d of devs || []) if (d.kind === 'plugin' && d.plugin?.id) want.set(d.id, d.plugin);
  };
  for (const t of project.tracks || []) {
    const inst = t.instrument?.plugin;
    if (t.input !== 'audio' && t.input !== 'bus' && inst?.id) want.set('inst:' + t.id, inst);
    chain(t.chain);
  }
  chain(project.masterChain);
  return want;
}

// What an AudioEngine does differently, or only, with the native engine.
const nativeOps = {
  request(type, msg, ms = 5000) {
    return new Promise((resolve, reject) => {
      const list = this.waiting.get(type) || [];
      this.waiting.set(type, list);
      const port = this.node?.port;
      let timer = null;
      const forget = () => {
        clearTimeout(timer);
        const i = list.indexOf(done);
        if (i >= 0) list.splice(i, 1);
        port?.onEnd?.delete(fail);
      };
      const done = (ev) => {
        forget();
        resolve(ev);
      };
      // Unanswered in time, or the port closed: no answer comes.
      const fail = () => {
        forget();
        reject(new Error("the audio engine didn't answer"));
      };
      list.push(done);
      if (port?.closed) {
        fail();
        return;
      }
      port?.onEnd?.add(fail);
      timer = setTimeout(fail, ms);
      this.post(msg);
    });
  },

  async inputDevices() {
    const r = await this.request('devices', { type: 'devices' });
    return r.inputs || [];
  },

  async enableInput(deviceId) {
    await this.init();
    if (this.stream && (!deviceId || deviceId === this.inputInfo?.deviceId)) return this.inputInfo;
    const r = await this.request('input', { type: 'input', on: true, device: deviceId });
    if (!r.ok) throw new Error(r.error);
    this.stream = { getTracks: () => [], getAudioTracks: () => [] };
    this.inputInfo = { latency: 0, channels: r.channels, label: r.label, deviceId: r.deviceId || '' };
    return this.inputInfo;
  },

  disableInput() {
    if (this.stream) this.post({ type: 'input', on: false });
    this.stream = null;
    this.source = null;
    this.inputInfo = null;
  },

  async listPlugins(rescan = false, folders = this.pluginFolders()) {
    const r = await this.request('pluginList', { type: 'pluginList', rescan, folders }, 120000);
    const all = r.plugins || [];
    this.nativePlugins = all.filter((p) => !p.error);
    this.pluginScan = { folders: r.folders || { standard: [], extra: [], missing: [] }, failed: all.filter((p) => p.error) };
    this.onPluginList?.(this.nativePlugins, this.pluginScan);
    return this.nativePlugins;
  },

  pluginFolders() {
    return readFolders();
  },

  setPluginFolders(list) {
    const folders = [...new Set(list)];
    try {
      globalThis.localStorage?.setItem(FOLDERS_KEY, JSON.stringify(folders));
    } catch {
      // Not kept for next time; this scan still uses it.
    }
    return this.listPlugins(true, folders);
  },

  openEditor(id, title) {
    this.post({ type: 'pluginEditor', id, title });
  },

  syncPlugins(project) {
    const want = wantedPlugins(project);
    for (const [id, p] of want) {
      if (this.pluginsWanted.get(id) === p.id) continue;
      this.pluginsWanted.set(id, p.id);
      this.pluginInfo.delete(id);
      this.pluginErrors.delete(id);
      this.post({ type: 'pluginLoad', id, path: p.path || '', plugin: p.id, state: p.state || '' });
    }
    for (const id of [...this.pluginsWanted.keys()]) {
      if (want.has(id)) continue;
      this.pluginsWanted.delete(id);
      this.post({ type: 'pluginUnload', id });
    }
  },

  nativeEvent(ev) {
    switch (ev.type) {
      case 'midi':
        this.onMidi?.(ev);
        break;
      case 'midiDevices':
        this.midiNames = ev.names || [];
        this.onMidiDevices?.(this.midiNames);
        break;
      case 'latency':
        this.nativeLatency = { output: ev.output || 0, input: ev.input || 0, underruns: ev.underruns || 0 };
        break;
      case 'pluginLoaded':
        this.pluginInfo.set(ev.id, ev);
        this.pluginErrors.delete(ev.id);
        this.onPluginChange?.(ev.id);
        break;
      case 'pluginError':
        this.pluginErrors.set(ev.id, ev.error);
        console.log('plugin:', ev.error);
        this.onPluginChange?.(ev.id);
        break;
      case 'pluginState':
        this.onPluginState?.(ev.id, ev.state);
        break;
      default:
        break;
    }
  },

  // Positions carry the wall-clock second they are heard at.
  songSecAt(perfMs) {
    if (this.starting !== null) return this.starting;
    const wall = (Date.now() - (performance.now() - perfMs)) / 1000;
    return this.last.sec + (wall - this.last.ctxTime);
  },
};

// Connects `engine` to the native engine at its nativeURL and makes it play
// there; rejects (the port closed) when the engine does not greet it.
export async function openNative(engine) {
  const port = new NativePort(engine.nativeURL);
  let hello;
  try {
    hello = await port.hello;
  } catch (e) {
    port.close();
    throw e;
  }
  const pageEvent = engine.event.bind(engine);
  const pageSync = engine.syncTracks.bind(engine);
  Object.assign(engine, nativeOps, {
    hello,
    midiNames: hello.midi || [],
    nativeLatency: { output: hello.latency || 0, input: 0 },
    pluginInfo: new Map(),
    pluginErrors: new Map(),
    pluginsWanted: new Map(),
    nativePlugins: [],
    pluginScan: { folders: { standard: [], extra: [], missing: [] }, failed: [] },
    event(ev) {
      pageEvent(ev);
      if (ev && !ev.bounce) this.nativeEvent(ev);
    },
    syncTracks(project) {
      pageSync(project);
      if (this.node && this.dspReady) this.syncPlugins(project);
    },
  });
  Object.defineProperty(engine, 'latency', {
    configurable: true,
    get() {
      return this.nativeLatency.output + (this.stream ? this.nativeLatency.input : 0);
    },
  });
  Object.defineProperty(engine, 'hasMIDI', { configurable: true, value: true });
  // Only for decoding assets at the engine's rate: nothing plays through it.
  // Not awaited: a browser that holds audio back until a gesture (the
  // desktop's WebKit) settles a suspend only once one comes, and nothing
  // waits for this context.
  if (globalThis.AudioContext) {
    engine.ctx = new AudioContext({ sampleRate: hello.sampleRate || 48000 });
    engine.ctx.suspend().catch(() => {});
  }
  engine.node = { port, connect() {}, disconnect() {} };
  engine.native = true;
  if (engine.buttonNotes.length) engine.post({ type: 'midiButtons', notes: engine.buttonNotes });
  for (const p of engine.presets.values()) p.then((x) => engine.post({ type: 'sfPreset', key: x.key, zones: x.zones }), () => {});
  await engine.loadDSP();
  engine.listPlugins().catch((e) => console.log('plugins:', e.message));
  return engine;
}
