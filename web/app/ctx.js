// The shared context every UI module imports: the page's one session,
// store and server link, and the status and error reporting.
import { Session } from '../lib/session.js';
import { Store } from '../lib/store.js';
import * as api from '../lib/api.js';
import { makeRefresh, makeCmd } from '../lib/link.js';
import { toast } from '../views/toast.js';
import { AudioEngine } from '../audio/engine.js';
import { SettingsDialog } from '../views/settings.js';

export const session = new Session();
session.install();
export const store = new Store();
export const engine = new AudioEngine();
// The audio input settings: recording reads them from start-up on; the
// dialog itself is drawn on first open.
export const settings = new SettingsDialog(engine);

export const shared = { midiIn: 0, lastMenuXY: { x: 200, y: 200 }, clipboard: null, generators: [] };

export const $ = (sel) => document.querySelector(sel);

export function status(text) {
  const s = $('#status');
  if (s) s.textContent = text;
}

export function fail(text) {
  status('');
  toast(text, 'error', 9000);
}

export const refresh = makeRefresh(
  () => api.getProject(),
  (reply, { ifNewer }) => {
    if (!ifNewer || reply?.project?.rev !== store.rev) store.setProject(reply);
  },
  (e) => status('could not load project: ' + e.message),
);

export const cmd = makeCmd({ store, command: api.command, refresh, fail, status });

export function barTicks(startTick, nBars) {
  const b0 = store.barAt(startTick);
  store.ensureBars(0, b0 + nBars + 1);
  const bars = store.timing.bars;
  return bars[b0 + nBars].tick - bars[b0].tick;
}

export function selectedTrack() {
  const id = store.selection.trackIds[0];
  return store.tracks.find((t) => t.id === id) || null;
}

export async function pickColor(...args) {
  const m = await import('../views/colorpick.js');
  return m.pickColor(...args);
}

session.stateWatchers.add((state, detail) => {
  $('[data-act="projects"]')?.classList.toggle('unsaved', state === 'error' || state === 'unsaved');
  if (state === 'error') fail("Your project isn't being saved: " + detail);
});
store.addEventListener('project', () => {
  session.save(store.project);
  engine.syncTracks(store.project);
  // Waveforms: every audio clip's asset is decoded once (a failure is
  // tried again with the next snapshot).
  for (const t of store.project.tracks || []) {
    for (const c of t.clips || []) if (c.audioRef && !store.peaks.has(c.audioRef)) engine.loadAsset(c.audioRef).catch(() => {});
  }
});
engine.onAsset = (id, info) => {
  store.peaks.set(id, info);
  store.emit('view', {});
};

// Browsers keep audio suspended until a gesture: the first press starts it.
for (const type of ['pointerdown', 'keydown']) {
  addEventListener(type, () => engine.init().catch(() => {}), { capture: true, once: true });
}
