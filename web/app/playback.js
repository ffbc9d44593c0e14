// The transport: a request to play becomes a schedule request, the engine
// is loaded once the first seconds can sound and started, its position
// reports move the playhead, and a change while playing reloads the
// schedule. The loop brace, the cue point and Home's stops live here too.
import { store, engine, status, barTicks, shared } from './ctx.js';
import { schedule } from '../lib/api.js';
import { toast } from '../views/toast.js';

export const playRange = { startSec: 0, endSec: 0, loop: false, variant: '', schedStart: 0, schedEnd: 0 };

// Waits of the start-up, in milliseconds.
export const READY_STATUS_MS = 300;
export const READY_MAX_MS = 8000;

// Every start and stop takes a new ticket; a start that finds a newer
// ticket once its schedule and samples are ready was overtaken (the user
// stopped or started again meanwhile) and sends nothing.
let ticket = 0;
let pendingTicket = -1;
let reloadTicket = 0;
const hooks = { follow: () => {}, scrollToStart: () => {}, levels: null, mixLevels: null, take: () => [], audioTake: () => false };
const cue = { tick: 0 };
const homeSeq = { at: 0, index: -1 };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function activeLoop() {
  const l = store.ui.loop;
  return store.transport.loop && l && l.end > l.start ? l : null;
}

const loopSec = (l) => (l ? { start: store.tickToSec(l.start), end: store.tickToSec(l.end) } : null);

function countInClicks(startTick, fromSec) {
  const b = store.barAt(startTick);
  store.ensureBars(0, b + 2);
  const bar = store.timing.bars[b] || { num: 4, den: 4 };
  const num = bar.num || 4;
  const den = bar.den || 4;
  const ppq = store.timing.ppq || 960;
  const beatSec = store.tickToSec(startTick + (ppq * 4) / den) - store.tickToSec(startTick);
  const clicks = [];
  for (let k = num; k >= 1; k--) clicks.push([fromSec - k * beatSec, k === num ? 1 : 0]);
  return { clicks, lead: num * beatSec };
}

// True while a start waits for its schedule or samples: a stop then must
// cancel it although nothing plays yet.
export const loading = () => pendingTicket === ticket;

export function play(o) {
  const run = start(o);
  pendingTicket = ticket;
  const done = () => {
    if (pendingTicket === ticket) pendingTicket = -1;
  };
  run.then(done, done);
  return run;
}

async function start({ variant = '', recordCountIn = false } = {}) {
  const mine = ++ticket;
  await engine.init();
  let from;
  let start;
  let end;
  let loop = null;
  if (variant) {
    const found = store.findVariant(variant);
    if (!found) return;
    from = start = found.clip.start;
    end = found.clip.end;
    loop = { start, end };
  } else {
    from = store.playheadTick;
    const sel = store.selection;
    if (sel.endTick > sel.startTick) {
      from = sel.startTick;
      setCue(from);
    }
    const songEnd = store.songEnd;
    start = from;
    end = songEnd + barTicks(songEnd, 1);
    if (!recordCountIn) {
      loop = activeLoop();
      if (loop) {
        start = Math.min(from, loop.start);
        end = Math.max(end, loop.end);
      }
    }
  }
  const sched = await schedule(start, end, variant);
  if (mine !== ticket) return;
  const fromSec = store.tickToSec(from);

  // What sounds first is loaded first; the rest follows in the background.
  const assets = [];
  for (const t of sched.tracks || []) for (const a of t.audio || []) assets.push(engine.loadAsset(a.asset).catch(() => {}));
  const ready = Promise.all([engine.playable(sched, fromSec).catch(() => {}), ...assets]).then(() => engine.prepare(sched));
  let done = false;
  ready.finally(() => {
    done = true;
  });
  const slow = setTimeout(() => {
    if (!done && mine === ticket) status('loading instruments…');
  }, READY_STATUS_MS);
  await Promise.race([ready, sleep(READY_MAX_MS)]);
  clearTimeout(slow);
  if (mine !== ticket) return;
  status('');

  const { clicks, lead } = recordCountIn && store.transport.countIn ? countInClicks(from, fromSec) : { clicks: [], lead: 0 };
  engine.load(sched, clicks);
  Object.assign(playRange, {
    startSec: fromSec, endSec: sched.endSec, loop: !!loop && fromSec < store.tickToSec(loop.end), variant, schedStart: start, schedEnd: end,
  });
  engine.play({
    fromSec: fromSec - lead, seekSec: fromSec,
    loop: loopSec(loop),
    metronome: recordCountIn ? true : store.transport.metronome,
  });
  store.setTransport({ playing: true });
}

export function stop() {
  ticket++;
  engine.stop();
  store.setTransport({ playing: false });
  if (store.ui.auditionId) store.setView({ auditionId: '' });
}

export function setLoop(start, end) {
  store.setView({ loop: { start, end } });
  if (!store.transport.loop) store.setTransport({ loop: true });
}

export function toggleLoop() {
  const l = store.ui.loop;
  if (!l || !(l.end > l.start)) {
    const s = store.selection;
    if (s.endTick > s.startTick) store.setView({ loop: { start: s.startTick, end: s.endTick } });
    else {
      const b = store.barAt(store.playheadTick);
      store.ensureBars(0, b + 2);
      const at = store.timing.bars[b].tick;
      store.setView({ loop: { start: at, end: at + barTicks(at, 4) } });
    }
  }
  store.setTransport({ loop: !store.transport.loop });
  loopChanged();
}

export function loopSelection() {
  const s = store.selection;
  const c = store.ui.selectedClipId && store.findClip(store.ui.selectedClipId);
  const range = c ? { start: c.clip.start, end: c.clip.end } : s.endTick > s.startTick ? { start: s.startTick, end: s.endTick } : null;
  if (!range) {
    toast('Select a clip or drag across some bars first, then ⌘L loops it.');
    return;
  }
  setLoop(range.start, range.end);
  loopChanged();
}

export function loopChanged() {
  try {
    localStorage.setItem('marbulon.loop.' + store.project.name, JSON.stringify(store.ui.loop));
  } catch {
    // Not remembered beyond this page.
  }
  if (!store.transport.playing || store.transport.recording || playRange.variant) return;
  const loop = activeLoop();
  if (loop && loop.start < playRange.schedStart) {
    play().catch((e) => status(e.message));
    return;
  }
  engine.setLoop(loopSec(loop));
  playRange.loop = !!loop;
}

export function setCue(tick) {
  cue.tick = Math.max(0, Math.round(tick));
  homeSeq.index = -1;
}

export const cueTick = () => cue.tick;

export function home(now = performance.now()) {
  const stops = [cue.tick];
  const loop = activeLoop();
  if (loop && !stops.includes(loop.start)) stops.push(loop.start);
  if (!stops.includes(0)) stops.push(0);
  let i = homeSeq.index >= 0 && now - homeSeq.at <= 1500 ? homeSeq.index + 1 : 0;
  if (!store.transport.playing) while (i < stops.length - 1 && stops[i] === store.playheadTick) i++;
  i = Math.min(i, stops.length - 1);
  homeSeq.at = now;
  homeSeq.index = i;
  const tick = stops[i];
  store.setSelection({ startTick: 0, endTick: 0 });
  store.setPlayhead(tick);
  if (tick === 0) hooks.scrollToStart();
  else hooks.follow(tick);
  if (store.transport.playing && !store.transport.recording) play().catch((e) => status(e.message));
}

export function updatePreview(sec, tick, peak) {
  const p = store.recPreview;
  if (!p || sec < playRange.startSec) return;
  if (hooks.audioTake()) {
    p.peaks.push([tick, peak || 0]);
    return;
  }
  const notes = [];
  for (const n of hooks.take()) {
    if (n.t < playRange.startSec - 0.1) continue;
    const t = Math.max(0, store.secToTick(Math.max(playRange.startSec, n.t)));
    const dur = n.dur > 0 ? Math.max(1, store.secToTick(n.t + n.dur) - t) : 0;
    notes.push({ tick: t, dur, pitch: n.pitch, vel: n.vel });
  }
  p.notes = notes;
}

function onPosition(ev) {
  store.perf.audioLoad = ev.load || 0;
  store.perf.voices = ev.voices || 0;
  store.perf.steals = ev.steals || 0;
  const armed = store.tracks.find((t) => t.id === store.transport.armedTrackId);
  let input;
  if (armed && armed.raw.input === 'audio') input = engine.stream ? ev.inputPeak || 0 : undefined;
  else if (armed) {
    input = shared.midiIn;
    shared.midiIn = 0;
  }
  hooks.levels?.(ev.levels || {}, armed ? armed.id : '', input);
  hooks.mixLevels?.(ev.levels || {});
  if (!store.transport.playing || !store.timing) return;
  // A report the engine sent before it took the new start still holds
  // where the last run stopped.
  if (!ev.playing && engine.starting !== null) return;
  const sec = Math.max(ev.sec, playRange.startSec - 10);
  const tick = Math.max(0, store.secToTick(sec));
  store.setPlayhead(tick);
  hooks.follow(tick);
  if (store.transport.recording && store.recPreview) updatePreview(sec, tick, ev.inputPeak);
  if (!playRange.loop && !store.transport.recording && sec > playRange.endSec + 0.3) stop();
}

// The recorder's captured notes and whether an audio take runs, for the
// live preview.
export function setTakeHooks({ take, audioTake }) {
  hooks.take = take;
  hooks.audioTake = audioTake;
}

// h: the arrangement's follow and scroll-to-start, and (when they exist)
// the track heads' and Mix view's level displays and the recorder's take.
export function init(h = {}) {
  Object.assign(hooks, Object.fromEntries(Object.entries(h).filter(([, v]) => v)));
  engine.onPosition = onPosition;
  store.addEventListener('project', async () => {
    if (!store.transport.playing || store.transport.recording) return;
    const mine = ++reloadTicket;
    try {
      const sched = await schedule(playRange.schedStart, playRange.schedEnd, playRange.variant);
      // Only the answer to the newest request is loaded, and only while
      // the run it was asked for still plays.
      if (mine === reloadTicket && store.transport.playing) engine.load(sched);
    } catch {
      // The engine keeps the schedule it has.
    }
  });
}
