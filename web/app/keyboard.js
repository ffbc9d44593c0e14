// The page's keyboard shortcuts. One table holds every key, what it does
// and its row in the shortcuts help, so the two never disagree.
import { store, cmd, shared, selectedTrack, status } from './ctx.js';
import { isTyping } from '../lib/util.js';
import { copySource } from '../lib/edits.js';
import { views, seek, home, toggleLoop, loopSelection, togglePlay, toggleMetronome, showSide, showHelp, selectTrack, openTrack, closeTrack, toggleRecord } from './views.js';
import * as V from './views.js';
import * as playback from './playback.js';
import * as tracks from './tracks.js';
import { groupTracks } from './groups.js';
import { snap } from '../lib/viewport.js';
import { toggleAuto } from './automation.js';

const silent = () => {};
export const mod = /^Mac/.test(globalThis.navigator?.platform || '') ? '⌘' : 'Ctrl+';

function arrow(dir, bar) {
  if (store.transport.playing) return;
  const t = store.playheadTick;
  let next;
  if (bar) {
    store.ensureBars(t, store.barAt(t) + 2);
    const b = store.barAt(t);
    const bars = store.timing.bars;
    if (dir > 0) next = bars[b + 1].tick;
    else next = bars[b].tick === t && b > 0 ? bars[b - 1].tick : bars[b].tick;
  } else {
    const g = store.ui.snap || 240;
    next = Math.max(0, snap(t + dir * g, g));
  }
  seek(next);
  views.arrange?.follow(next);
}

// Previous or next track, clamped; with none selected, the first.
function stepTrack(dir) {
  const list = store.tracks;
  if (!list.length) return;
  const i = list.findIndex((t) => t.id === store.selection.trackIds[0]);
  const j = i < 0 ? 0 : Math.max(0, Math.min(list.length - 1, i + dir));
  selectTrack(list[j].id, false);
}

function deleteKey() {
  const ids = store.ui.selectedClipIds;
  if (ids.length > 1) return tracks.deleteClips(ids);
  if (store.ui.selectedClipId && store.findClip(store.ui.selectedClipId)) return tracks.deleteClip(store.ui.selectedClipId);
  const sel = store.selection;
  if (!(sel.endTick > sel.startTick)) return;
  const trackIds = store.tracks.filter((t) => sel.trackIds.includes(t.id) && t.raw.input !== 'bus').map((t) => t.id);
  if (trackIds.length) cmd('ClearRange', { trackIds, start: sel.startTick, end: sel.endTick }).catch(silent);
}

// Every track over the whole song (the track view's notes once it exists).
export function selectAll() {
  if (store.ui.trackView && views.trackView?.selectAll) return views.trackView.selectAll();
  store.setSelection({ trackIds: store.tracks.map((t) => t.id), startTick: 0, endTick: Math.max(store.songEnd, 1) });
}

// The track view closes first, then the Mix view; with neither, playback
// stops and the time selection goes.
function escape() {
  if (store.ui.trackView) return closeTrack();
  if (store.ui.mixView && V.showMix) return V.showMix(false);
  if (store.transport.playing || playback.loading()) playback.stop();
  store.setSelection({ startTick: 0, endTick: 0 });
}

const selectedGroup = () => {
  const t = selectedTrack();
  return t && t.group && store.groups.has(t.group) ? t.group : '';
};

// Rows in the help's order. keys: the help's key column (given the command
// key's mark); help: its meaning; bind: the keys that act, each with the
// command key or not (mod), a letter compared in lower case under the
// command key (key) or the key's own name, or the key's position (code),
// Shift required or refused (shift), a condition (when) and the action.
// prevent: the browser's default is stopped (command-key shortcuts always).
// alias: a further key for the row's action that its key column leaves out.
// Rows without help act but are not listed.
export const SHORTCUTS = [
  { keys: 'Space', help: 'Play / stop', bind: [{ code: 'Space', prevent: true, run: togglePlay }] },
  {
    keys: 'Home  /  ⏮', help: 'Back to where you last put the cursor; again: the loop start, then the song start',
    bind: [{ key: 'Home', prevent: true, run: () => home() }],
  },
  { keys: 'R', help: 'Record on the armed track', bind: [{ key: 'r', run: () => toggleRecord(status) }] },
  { keys: 'L', help: 'Loop on/off', bind: [{ key: 'l', run: toggleLoop }] },
  { keys: (m) => m + 'L', help: 'Loop the selected clip / bars', bind: [{ mod: true, key: 'l', run: loopSelection }] },
  { keys: 'M', help: 'Metronome', bind: [{ key: 'm', run: toggleMetronome }] },
  {
    keys: '← →', help: 'Move the playhead by the grid (⇧ = a bar)',
    bind: ['ArrowLeft', 'ArrowRight'].map((key) => ({ key, prevent: true, run: (e) => arrow(key === 'ArrowRight' ? 1 : -1, e.shiftKey) })),
  },
  {
    keys: '↑ ↓', help: 'Select the previous / next track',
    bind: ['ArrowUp', 'ArrowDown'].map((key) => ({ key, prevent: true, run: () => stepTrack(key === 'ArrowDown' ? 1 : -1) })),
  },
  {
    keys: (m) => m + 'Z  /  ⇧' + m + 'Z', help: 'Undo / redo',
    bind: [
      { mod: true, key: 'z', run: (e) => cmd(e.shiftKey ? 'Redo' : 'Undo', {}).catch(silent) },
      { mod: true, key: 'y', alias: true, run: () => cmd('Redo', {}).catch(silent) },
      { key: 'u', alias: true, run: () => cmd('Undo', {}).catch(silent) },
    ],
  },
  {
    keys: (m) => m + 'T  /  ⇧' + m + 'T', help: 'New MIDI / audio track',
    bind: [{ mod: true, key: 't', run: (e) => tracks.newTrack(e.shiftKey ? 'audio' : 'midi').catch(silent) }],
  },
  {
    keys: (m) => m + 'R', help: 'Rename the selected track',
    bind: [{ mod: true, key: 'r', when: () => !!selectedTrack(), run: () => tracks.renameTrack(selectedTrack().id) }],
  },
  {
    keys: (m) => m + 'G  /  ⇧' + m + 'G', help: 'Group the selected tracks / ungroup',
    bind: [
      { mod: true, key: 'g', shift: true, when: () => !!selectedGroup(), run: () => cmd('Ungroup', { groupId: selectedGroup() }).catch(silent) },
      { mod: true, key: 'g', shift: false, when: () => store.selection.trackIds.length > 0, run: () => groupTracks(store.selection.trackIds.slice()) },
    ],
  },
  {
    keys: (m) => m + '⌫', help: 'Delete the selected track',
    bind: ['Backspace', 'Delete'].map((key) => ({ mod: true, key, when: () => !!selectedTrack(), run: () => tracks.deleteTrack(selectedTrack().id) })),
  },
  {
    keys: (m) => m + 'C  /  ' + m + 'X  /  ' + m + 'V',
    help: "Copy / cut / paste: the selected clips, else what's in the time selection (parts of clips too); pastes at the cursor onto the selected track",
    bind: [
      { mod: true, key: 'c', when: () => !!copySource(store), run: () => tracks.copySelection(false) },
      { mod: true, key: 'x', when: () => !!copySource(store), run: () => tracks.copySelection(true) },
      { mod: true, key: 'v', when: () => !!shared.clipboard, run: () => tracks.paste(selectedTrack()?.id || '', store.playheadTick) },
    ],
  },
  {
    keys: (m) => '⇧-click  /  ' + m + '-click a clip',
    help: 'Select several clips (click again to deselect): copy, delete, quantize or transpose them together',
  },
  {
    keys: (m) => m + 'D', help: 'Duplicate the selected clip',
    bind: [{ mod: true, key: 'd', when: () => !!store.findClip(store.ui.selectedClipId), run: () => tracks.duplicateClip(store.ui.selectedClipId) }],
  },
  { keys: (m) => m + 'E', help: 'Split at the playhead', bind: [{ mod: true, key: 'e', run: () => tracks.splitTargets() }] },
  { keys: 'Q', help: 'Quantize', bind: [{ key: 'q', run: () => tracks.quantizeTargets(views.clipTools?.strengthValue() ?? 1) }] },
  {
    keys: '⌫', help: "Delete the selected clip, or what's in the selection (parts of clips too)",
    bind: ['Delete', 'Backspace'].map((key) => ({ key, when: () => !store.ui.trackView, run: deleteKey })),
  },
  {
    keys: 'Drag a clip',
    help: (m) => 'Move it by its title strip, or anywhere once selected (onto another track of the same kind, too); it replaces what it lands on. ' + m + ' on release copies; ⇧-drag selects bars instead',
  },
  {
    keys: 'Drag across tracks, then drag the selection',
    help: (m) => "Select bars on several tracks (through clips), then move what's in them; " + m + ' on release copies',
  },
  { keys: (m) => m + 'A', help: 'Select everything (all tracks, or all notes in the track view)', bind: [{ mod: true, key: 'a', run: selectAll }] },
  { keys: 'Drag empty grid (track view)', help: 'Box-select notes (⇧ adds); drag one to move them all' },
  {
    keys: 'Tab',
    help: 'Mix view: the signal flow as wires; each strip ends with its Mixer box (the fader). Drag a ＋ to send from that point (before the Mixer: pre-fader; after: post-fader), drag an output ● to route it (empty space = new bus), click a wire + ⌫ to disconnect',
    bind: [{ key: 'Tab', prevent: true, when: (e) => !e.altKey, run: () => V.showMix() }],
  },
  {
    keys: 'A',
    help: 'Automation view: under each track, a lane per thing it automates (and the master\'s). Click a lane to add points, drag to move, double-click to delete; “+ Lane” adds one',
    bind: [{ key: 'a', when: () => !store.transport.armedTrackId, run: () => toggleAuto(!store.ui.autoMode) }],
  },
  { keys: 'Right-click a control → Automate', help: 'Any fader, pan, effect setting, ⏻ or send (Mix view): its lane, in the Automation view' },
  {
    keys: 'Enter  /  double-click', help: 'Open the track (notes, velocity); Esc returns',
    bind: [{
      key: 'Enter', when: () => !store.ui.trackView && !store.ui.mixView && !!selectedTrack(),
      run: () => {
        const f = store.findClip(store.ui.selectedClipId);
        const id = selectedTrack().id;
        openTrack(id, f && f.track.id === id ? f.clip : undefined);
      },
    }],
  },
  {
    keys: 'B', help: 'Browser / producer',
    bind: [{ key: 'b', when: () => !store.transport.armedTrackId, run: () => showSide(document.querySelector('#browser').hidden ? 'browser' : 'producer') }],
  },
  {
    keys: '/', help: 'Search the browser',
    bind: [{
      key: '/', prevent: true,
      run: () => {
        showSide('browser');
        views.browser?.focus();
      },
    }],
  },
  { keys: 'Alt-drag  /  Alt-click', help: 'Place without snapping to the grid' },
  { keys: 'Right-click', help: 'Menus on tracks, clips, lanes, the ruler' },
  // The notes themselves are the recorder's (it takes them first).
  { keys: 'A W S E D …', help: 'Play notes on the armed MIDI track (Z/X octave)' },
  {
    bind: [
      { key: '?', run: () => showHelp() },
      { key: 'p', run: () => views.perf?.toggle() },
      { key: 'Escape', run: escape },
      // Fits the Mix view also when its canvas has lost the focus.
      { key: 'f', when: () => !!store.ui.mixView && !!views.mixView, run: () => views.mixView.fit() },
    ],
  },
];

const text = (v, m) => (typeof v === 'function' ? v(m) : v);

export function helpRows(m = mod) {
  return SHORTCUTS.filter((s) => s.help).map((s) => [text(s.keys, m), text(s.help, m)]);
}

// The first binding that takes the key, in table order, or null.
export function match(e, withMod) {
  const letter = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  for (const s of SHORTCUTS) {
    for (const b of s.bind || []) {
      if (!!b.mod !== withMod) continue;
      if (b.code ? b.code !== e.code : (withMod ? letter : e.key) !== b.key) continue;
      if (b.shift !== undefined && b.shift !== e.shiftKey) continue;
      if (b.when && !b.when(e)) continue;
      return b;
    }
  }
  return null;
}

export function modShortcut(e) {
  const b = match(e, true);
  if (!b) return false;
  b.run(e);
  return true;
}

function onKey(e) {
  if (isTyping(e.target)) return;
  const focused = document.activeElement;
  if (focused?.type === 'range' && /^(Arrow|Page|Home|End)/.test(e.key)) return;
  if ((e.ctrlKey || e.metaKey) && !e.altKey) {
    if (store.project && modShortcut(e)) e.preventDefault();
    return;
  }
  if (!store.project) return;
  const b = match(e, false);
  if (!b) return;
  if (b.prevent) e.preventDefault();
  b.run(e);
}

export function init() {
  addEventListener('keydown', onKey);
  // Keys belong to the page, not to the last button or slider used.
  addEventListener('pointerup', () =>
    setTimeout(() => {
      const a = document.activeElement;
      if (a && (a.tagName === 'BUTTON' || a.type === 'range')) a.blur();
    }, 0));
}
