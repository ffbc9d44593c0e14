// Drives engine.wasm the way the audio worklet does: host imports, messages
// with attachments, render quanta, bounce steps and event draining. Used by
// tests in Node; the worklet has its own copy of these steps.

import { ATT } from './engine_numbers.mjs';

export async function createEngine(bytes, sampleRate, plugins = {}) {
  const calls = [];
  const imp = (name, result) => (...args) => {
    calls.push([name, ...args]);
    return plugins[name] ? plugins[name](...args) : result;
  };
  const host = {
    plug_create: imp('plug_create', -1),
    plug_destroy: imp('plug_destroy'),
    plug_set_param: imp('plug_set_param'),
    plug_set_enabled: imp('plug_set_enabled'),
    plug_reset: imp('plug_reset'),
    plug_meter: imp('plug_meter', 0),
    plug_process: imp('plug_process'),
    plug_song: imp('plug_song'),
  };
  const { instance } = await WebAssembly.instantiate(bytes, { host });
  const x = instance.exports;
  x.tv_init(sampleRate);
  // Views go stale whenever memory grows, so each access makes fresh ones.
  const mem = () => x.memory.buffer;
  const put = (typed, kind) => {
    const bytesOf = new Uint8Array(typed.buffer, typed.byteOffset, typed.byteLength);
    const at = x.tv_alloc(bytesOf.length, kind);
    new Uint8Array(mem(), at, bytesOf.length).set(bytesOf);
    return at;
  };
  const drain = () => {
    const len = x.tv_events_len();
    const text = new TextDecoder().decode(new Uint8Array(mem(), x.tv_events_ptr(), len));
    const events = [];
    for (const line of text.split('\n')) {
      if (!line) continue;
      const ev = JSON.parse(line);
      if (ev.type === 'cap') {
        const at = x.tv_cap_ptr(ev.i);
        ev.audio = new Float32Array(new Float32Array(mem(), at, ev.frames * 2));
      }
      events.push({ line, ev });
    }
    x.tv_events_done();
    return events;
  };
  return {
    exports: x,
    calls,
    drain,
    // attachments: typed arrays (Float32Array, Float64Array, Int16Array).
    msg(text, attachments = []) {
      const table = [];
      for (const a of attachments) {
        const kind = a instanceof Float32Array ? ATT.f32 : a instanceof Float64Array ? ATT.f64 : a instanceof Int16Array ? ATT.i16 : ATT.bytes;
        table.push(put(a, kind), a.byteLength, kind);
      }
      const utf8 = new TextEncoder().encode(text);
      const t = put(utf8, ATT.bytes);
      const tab = table.length ? put(new Uint32Array(table), ATT.f32) : 0;
      x.tv_msg(t, utf8.length, tab, attachments.length);
      return drain();
    },
    // One render quantum: returns [left, right] copies and the drained events.
    process(n, ctxTime = 0, input = null) {
      if (x.tv_bouncing()) {
        x.tv_bounce(4);
        return { left: new Float32Array(n), right: new Float32Array(n), events: drain() };
      }
      let channels = 0;
      if (input) {
        new Float32Array(mem(), x.tv_in_l(), n).set(input[0]);
        if (input[1]) new Float32Array(mem(), x.tv_in_r(), n).set(input[1]);
        channels = input.length;
      }
      x.tv_process(n, ctxTime, channels);
      const left = new Float32Array(new Float32Array(mem(), x.tv_out_l(), n));
      const right = new Float32Array(new Float32Array(mem(), x.tv_out_r(), n));
      x.tv_busy(0);
      return { left, right, events: drain() };
    },
  };
}
