// Offline bounces of a range of the song through the engine that plays it,
// and the saving of the result as an audio file: a browser download, or in
// the desktop window a path chosen in its save dialog and written by the
// server.
import { encode, formatInfo } from './encode.js';
import { desktop } from './session.js';
import { download } from './storage.js';

// The bounce now running, if any: one per page, as the engine client has
// one bounce hook. `hooked` once the engine has been asked to bounce.
let current = null;

const cancelled = () => new Error('cancelled');

// The audio of every sample the schedule plays and of every audio clip,
// all of it, however long that takes: the engine renders ahead of real
// time and cannot wait for a download. Failures are left out (those notes
// fall back to the synth, those clips stay silent).
async function loadAll(engine, sched) {
  const jobs = [];
  for (const [key, pairs] of engine.schedulePairs(sched)) {
    if (pairs.size) jobs.push(engine.preset(key).then((p) => engine.need(p, [...pairs.values()], false)).catch(() => {}));
  }
  for (const t of sched.tracks || []) for (const a of t.audio || []) jobs.push(engine.loadAsset(a.asset).catch(() => {}));
  await Promise.all(jobs);
}

// The chunks of interleaved frames, in order, as two channels.
export function splitChunks(chunks, rate) {
  const frames = chunks.reduce((n, c) => n + (c.length >> 1), 0);
  const left = new Float32Array(frames);
  const right = new Float32Array(frames);
  let at = 0;
  for (const c of chunks) {
    const n = c.length >> 1;
    for (let i = 0; i < n; i++) {
      left[at + i] = c[2 * i];
      right[at + i] = c[2 * i + 1];
    }
    at += n;
  }
  return { rate, left, right };
}

// api: the server link (its `schedule`). Resolves to {rate, left, right};
// rejects with "cancelled" when stopped by `cancel`, by the engine starting
// to play, or by a newer bounce.
export function bounce(engine, store, api, { startTick, endTick, tail = 0, onProgress } = {}) {
  if (current) return Promise.reject(new Error('an export is already rendering'));
  const run = { engine, hooked: false, cancelled: false, abort: null };
  current = run;
  const stopped = new Promise((_, reject) => {
    run.abort = () => reject(cancelled());
  });
  const work = (async () => {
    await engine.init();
    if (run.cancelled) throw cancelled();
    const sched = await api.schedule(startTick, endTick);
    if (run.cancelled) throw cancelled();
    const fromSec = store.tickToSec(startTick);
    const toSec = store.tickToSec(endTick);
    await loadAll(engine, sched);
    // A cancel pressed while loading reached no engine: it ends here,
    // before the engine is asked for anything.
    if (run.cancelled) throw cancelled();
    engine.load(sched);
    return new Promise((resolve, reject) => {
      const chunks = [];
      let caps = 0;
      let end = null;
      engine.onBounce = (ev) => {
        if (ev.type === 'cap') {
          caps++;
          const buf = ev.buf;
          if (buf) {
            chunks.push(buf.slice(0, (ev.frames || 0) * 2));
            if (!engine.native) engine.post({ type: 'recycle', buf }, [buf.buffer]);
          }
        } else if (ev.type === 'bouncing') {
          onProgress?.(ev.sec, toSec - fromSec);
        } else if (ev.type === 'bounced') {
          end = ev;
        }
        // A native engine's last chunk can come after its "bounced".
        if (!end || (!end.cancelled && caps < (end.chunks || 0))) return;
        engine.onBounce = null;
        // The worklet reads its messages only between its bursts of
        // rendering, so a stop can arrive after the last of them: a bounce
        // the user cancelled is not saved however it ended.
        if (end.cancelled || run.cancelled) reject(cancelled());
        else resolve(splitChunks(chunks, end.rate));
      };
      run.hooked = true;
      engine.post({ type: 'bounce', fromSec, toSec, tail });
    });
  })();
  const done = Promise.race([work, stopped]);
  const clear = () => {
    if (current === run) current = null;
  };
  done.then(clear, clear);
  // What the loading still does after a cancel is nobody's business.
  work.catch(() => {});
  return done;
}

// Stops the running bounce. Once the engine bounces it is told to stop and
// the bounce ends with its answer; before that the bounce ends at once.
// Either way it ends "cancelled".
export function cancel(engine) {
  const run = current;
  if (!run) return;
  const hooked = run.hooked;
  run.cancelled = true;
  if (hooked) {
    if (engine ?? run.engine) (engine ?? run.engine).post({ type: 'stop' });
    return;
  }
  run.abort();
}

// The largest absolute sample of both channels in dBFS. Samples that are
// not numbers are left out, as the encoders write them as silence.
export function peakDb(audio) {
  let m = 0;
  for (const ch of [audio.left, audio.right]) {
    for (let i = 0; i < ch.length; i++) {
      const v = Math.abs(ch[i]);
      if (v > m && v !== Infinity) m = v;
    }
  }
  return 20 * Math.log10(Math.max(m, 1e-9));
}

// A file name from a project name: the characters file systems refuse
// become "-".
export function exportName(name, ext) {
  const s = String(name ?? 'Untitled').replace(/[\\/:*?"<>|]+/g, '-').trim();
  return (s || 'Untitled') + '.' + ext;
}


// Where the file went: the path chosen in the desktop window, or the
// download's file name; null when the save dialog was cancelled.
export async function save(audio, format, name, bridge = desktop()) {
  const { ext } = formatInfo(format);
  const file = exportName(name, ext);
  if (bridge?.pickSave) {
    const path = await bridge.pickSave({
      title: 'Export audio', defaultPath: file, filters: [{ name: ext.toUpperCase() + ' audio', extensions: [ext] }],
    });
    if (!path) return null;
    const blob = await encode(audio, format);
    const res = await fetch('/api/files?path=' + encodeURIComponent(path), { method: 'POST', body: blob });
    if (!res.ok) {
      let msg = '';
      try {
        msg = (await res.json()).error || '';
      } catch {
        msg = '';
      }
      throw new Error(msg || res.statusText || 'HTTP ' + res.status);
    }
    return path;
  }
  download(await encode(audio, format), file);
  return file;
}
