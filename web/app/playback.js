// The transport: a request to play becomes a schedule request, the engine
// is loaded and started, its position reports move the playhead, and a
// change while playing reloads the schedule.
import { store, engine, status, barTicks } from './ctx.js';
import { schedule } from '../lib/api.js';

export const playRange = { startSec: 0, endSec: 0, loop: false, variant: '', schedStart: 0, schedEnd: 0 };
// Every start and stop takes a new ticket; a start that finds a newer
// ticket when its schedule arrives was overtaken and sends nothing.
let ticket = 0;
let reloadTicket = 0;
let follow = () => {};

export function activeLoop() {
  const l = store.ui.loop;
  return store.transport.loop && l && l.end > l.start ? l : null;
}

export async function play({ variant = '' } = {}) {
  const mine = ++ticket;
  await engine.init();
  let from = store.playheadTick;
  const sel = store.selection;
  if (sel.endTick > sel.startTick) from = sel.startTick;
  const songEnd = store.songEnd;
  let start = from;
  let end = songEnd + barTicks(songEnd, 1);
  const loop = activeLoop();
  if (loop) {
    start = Math.min(from, loop.start);
    end = Math.max(end, loop.end);
  }
  const sched = await schedule(start, end, variant);
  if (mine !== ticket) return;
  const fromSec = store.tickToSec(from);
  engine.load(sched);
  Object.assign(playRange, {
    startSec: fromSec, endSec: sched.endSec, loop: !!loop && fromSec < store.tickToSec(loop.end), variant, schedStart: start, schedEnd: end,
  });
  engine.play({
    fromSec, seekSec: fromSec,
    loop: loop ? { start: store.tickToSec(loop.start), end: store.tickToSec(loop.end) } : null,
    metronome: store.transport.metronome,
  });
  store.setTransport({ playing: true });
}

export function stop() {
  ticket++;
  engine.stop();
  store.setTransport({ playing: false });
  if (store.ui.auditionId) store.setView({ auditionId: '' });
}

export function loopChanged() {
  if (!store.transport.playing || store.transport.recording || playRange.variant) return;
  const loop = activeLoop();
  if (loop && loop.start < playRange.schedStart) {
    play().catch((e) => status(e.message));
    return;
  }
  engine.setLoop(loop ? { start: store.tickToSec(loop.start), end: store.tickToSec(loop.end) } : null);
  playRange.loop = !!loop;
}

function onPosition(ev) {
  store.perf.audioLoad = ev.load || 0;
  store.perf.voices = ev.voices || 0;
  store.perf.steals = ev.steals || 0;
  if (!store.transport.playing || !store.timing) return;
  const sec = Math.max(ev.sec, playRange.startSec - 10);
  const tick = Math.max(0, store.secToTick(sec));
  store.setPlayhead(tick);
  follow(tick);
  if (!playRange.loop && !store.transport.recording && sec > playRange.endSec + 0.3) stop();
}

export function init(arrangeFollow) {
  follow = arrangeFollow;
  engine.onPosition = onPosition;
  store.addEventListener('project', async () => {
    if (!store.transport.playing || store.transport.recording) return;
    const mine = ++reloadTicket;
    try {
      const sched = await schedule(playRange.schedStart, playRange.schedEnd, playRange.variant);
      // Only the answer to the newest request is loaded.
      if (mine === reloadTicket && store.transport.playing) engine.load(sched);
    } catch {
      // The engine keeps the schedule it has.
    }
  });
}
