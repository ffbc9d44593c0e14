// Builds the views and turns what the user does in them into commands.
import { store, cmd, status, fail, barTicks, engine, $, selectedTrack, session, refresh } from './ctx.js';
import { ArrangeView, HEADER_W } from '../views/arrange.js';
import { TransportView } from '../views/transport.js';
import { toast } from '../views/toast.js';
import { snapToBar } from '../lib/viewport.js';
import { call, schedule } from '../lib/api.js';
import * as playback from './playback.js';
import * as menus from './menus.js';
import { PerfOverlay } from '../views/perf.js';
import { TrackHeads } from '../views/trackheads.js';
import { ClipTools } from '../views/cliptools.js';
import { TOP, LANE_H } from '../views/arrange.js';
import * as tracks from './tracks.js';
import * as groups from './groups.js';
import * as song from './song.js';
import * as automation from './automation.js';
import * as banners from '../views/banners.js';
import { AudioEngine } from '../audio/engine.js';
import { ChatView } from '../views/chat.js';
import * as api from '../lib/api.js';

export const views = { arrange: null, transport: null, perf: null, heads: null, clipTools: null, chat: null };
const drop = () => {};

export function seek(tick) {
  playback.setCue(tick);
  store.setPlayhead(playback.cueTick());
  if (store.transport.playing && !store.transport.recording) {
    store.setSelection({ startTick: 0, endTick: 0 });
    playback.play().catch((e) => status(e.message));
  }
}

export function togglePlay() {
  if (store.transport.playing || playback.loading()) playback.stop();
  else playback.play().catch((e) => status(e.message));
}

export const { home, toggleLoop, loopSelection } = playback;

export const arrangeActions = {
  selectClip: (id) => store.setView({ selectedClipId: id, selectedClipIds: [], auditionId: '' }),
  selectClips(ids) {
    store.setView({ selectedClipIds: ids, selectedClipId: ids[ids.length - 1] || '', auditionId: '' });
    const found = ids.map((id) => store.findClip(id)).filter(Boolean);
    if (!found.length) return store.setSelection({ trackIds: [], startTick: 0, endTick: 0 });
    store.setSelection({
      trackIds: [...new Set(found.map((f) => f.track.id))],
      startTick: Math.min(...found.map((f) => f.clip.start)),
      endTick: Math.max(...found.map((f) => f.clip.end)),
    });
  },
  seek,
  setLoop: (start, end) => playback.setLoop(start, end),
  loopDone: () => playback.loopChanged(),
  toggleLoop,
  focusTrack: drop,
  resizeClip: (clipId, start, len) => cmd('ResizeClip', { clipId, start, len }).catch(drop),
  moveRange: (r) => cmd('MoveRange', r).catch(drop),
  async createClip(trackId, start) {
    const t = store.tracks.find((x) => x.id === trackId);
    if (t?.raw.input === 'audio') return toast('Audio tracks hold recordings: arm it and record, or drop/import an audio file.');
    if (t?.raw.input === 'bus') return toast('Buses hold no clips: route or send tracks into it in the Mix view (Tab).');
    try {
      const reply = await cmd('AddClip', { trackId, clip: { id: '', start, len: barTicks(start, 4), origin: 'human' } });
      if (reply?.cmd?.clip?.id) store.setView({ selectedClipId: reply.cmd.clip.id, selectedClipIds: [] });
    } catch {
      // The toast has told the user.
    }
  },
  openTrack: drop,
  rulerMenu: (tick, x, y) => menus.rulerMenu(tick, x, y),
  laneMenu: (trackId, tick, clip, x, y) => menus.laneMenu(trackId, tick, clip, x, y, arrangeActions.createClip),
};

arrangeActions.dropFiles = (files, trackId, tick) => tracks.dropFiles(files, trackId, tick);
arrangeActions.groupMenu = (g, x, y) => groups.groupMenu(g, x, y);
arrangeActions.openTrack = (trackId, clip) => openTrack(trackId, clip);
arrangeActions.emptyMenu = (x, y) => menus.emptyMenu(x, y);
Object.assign(arrangeActions, song.arrangeActions);
arrangeActions.metaFor = (trackId, target) => automation.metaFor(trackId, target);
arrangeActions.setAutomation = (trackId, target, points, off) => automation.setAutomation(trackId, target, points, off);
arrangeActions.autoMenu = (trackId, index, x, y, target) => automation.autoMenu(trackId, index, x, y, target);

// The track view and the device panel are not part of this page yet:
// opening or closing a track and redrawing the panel change nothing. (The
// Mix view's showMix is left out until it exists, so its menu entries stay
// disabled.)
export function openTrack() {}
export function closeTrack() {}
export function showTab() {}

// The selection's tracks become [id], or grow by id when add.
export function selectTrack(id, add) {
  const ids = store.selection.trackIds;
  store.setSelection({ trackIds: add ? (ids.includes(id) ? ids.slice() : [...ids, id]) : [id] });
}

export function arm(id) {
  store.setTransport({ armedTrackId: id || '' });
  engine.arm(id || '');
}

export const headActions = {
  select: selectTrack,
  setMix: (id, patch, commit) => tracks.setMix(id, patch, commit),
  arm,
  rename: (trackId, name) => cmd('RenameTrack', { trackId, name }).catch(drop),
  move: (trackId, index) => cmd('MoveTrack', { trackId, index }).catch(drop),
  trackMenu: (...a) => menus.trackMenu?.(...a),
  emptyMenu: (...a) => menus.emptyMenu?.(...a),
  groupMenu: (id, x, y) => groups.groupMenu(id, x, y),
  groupColor: (id, anchor) => groups.groupColor(id, anchor),
  trackColor: (id, anchor) => groups.trackColor(id, anchor),
  selectGroup: (id, add) => groups.selectGroup(id, add),
  renameGroup: (groupId, name) => cmd('SetGroup', { groupId, name }).catch(drop),
  open: (id) => openTrack(id),
  wheel: (e) => views.arrange.scrollBy(e),
  autoTargets: (trackId) => automation.autoTargets(trackId),
  automate: (trackId, target) => automation.automate(trackId, target),
  metaFor: (trackId, target) => automation.metaFor(trackId, target),
  setAutomation: (trackId, target, points, off) => automation.setAutomation(trackId, target, points, off).catch(drop),
  autoMenu: (trackId, index, x, y, target) => automation.autoMenu(trackId, index, x, y, target),
  paramMenu: (trackId, deviceId, param, x, y) => automation.paramMenu(trackId, deviceId, param, x, y),
};

export const clipActions = {
  quantize: (strength) => tracks.quantizeTargets(strength),
  split: () => tracks.splitTargets(),
  transpose: (n) => tracks.transposeTargets(n),
  setClipProps(patch) {
    const clipId = store.ui.selectedClipId;
    if (clipId) cmd('SetClipProps', { clipId, ...patch }).catch(drop);
  },
};

const barOfPlayhead = () => {
  store.ensureBars(store.playheadTick);
  return store.timing.bars[store.barAt(store.playheadTick)].tick;
};

export function importMidiButton() {
  tracks.pick('.mid,.midi', async (file) => {
    try {
      const r = await tracks.importMidiFile(file);
      status('imported ' + r.tracks + ' track(s)');
    } catch (e) {
      status('import: ' + e.message);
    }
  });
}

// Onto the selected track, else the armed one, when that is an audio
// track; else onto a new track; at the bar that holds the playhead.
export function importAudioButton() {
  tracks.pickAudioFile((file) => {
    const t = selectedTrack() || store.tracks.find((x) => x.id === store.transport.armedTrackId);
    tracks.importAudio(file, t && t.raw.input === 'audio' ? t.id : '', barOfPlayhead());
  });
}

// The side panel shows the producer or the browser, never both.
export function showSide(which) {
  $('#chat').hidden = which !== 'producer';
  $('#browser').hidden = which !== 'browser';
  for (const b of document.querySelectorAll('.sidetabs .tab')) b.classList.toggle('on', b.dataset.side === which);
}

export async function showHelp() {
  const [{ showHelp: open }, { helpRows }, hints] = await Promise.all([import('../views/help.js'), import('./keyboard.js'), import('../views/hints.js')]);
  return open(helpRows(), hints.settingsRow());
}

export const transportActions = {
  home: () => playback.home(),
  play: togglePlay,
  loop: toggleLoop,
  metronome: toggleMetronome,
  countIn: () => store.setTransport({ countIn: !store.transport.countIn }),
  overdub: () => store.setTransport({ overdub: !store.transport.overdub }),
  help: () => showHelp(),
  perf: () => views.perf.toggle(),
  import: () => importMidiButton(),
  importAudio: () => importAudioButton(),
  auto: () => automation.toggleAuto(!store.ui.autoMode),
  export: () => dialogs.export().then((d) => d.open()),
};

// The dialogs, each built on first use.
const built = {};
const once = (name, make) => () => (built[name] ??= make().catch((e) => {
  delete built[name];
  throw e;
}));
export const dialogs = {
  export: once('export', async () => {
    const { ExportDialog } = await import('../views/exportdialog.js');
    return new ExportDialog({
      getInfo: () => call('GET', '/api/export/info'),
      run: (opts) => call('POST', '/api/export', opts),
      audio: {
        engine, store, api: { schedule },
        stop: () => {
          if (store.transport.playing || playback.loading()) playback.stop();
        },
        loop: () => playback.activeLoop(),
      },
      link: (path) => session.spaceURL(path),
    });
  }),
  projects: once('projects', async () => {
    const { ProjectsDialog } = await import('../views/projects.js');
    return new ProjectsDialog(session, store, { rename: (name) => cmd('SetProjectName', { name }).catch(drop), toast, fail });
  }),
  history: once('history', async () => {
    const { HistoryDialog } = await import('../views/history.js');
    return new HistoryDialog(store, { toast, fail, refresh });
  }),
};
export const openProjects = () => dialogs.projects().then((d) => d.open()).catch((e) => fail(e.message));
export const openHistory = () => dialogs.history().then((d) => d.open()).catch((e) => fail(e.message));
transportActions.projects = openProjects;
transportActions.history = openHistory;

export function toggleMetronome() {
  store.setTransport({ metronome: !store.transport.metronome });
  engine.metronome(store.transport.metronome);
}

export function layout() {
  const wrap = $('#arrange-wrap');
  const r = wrap.getBoundingClientRect();
  if (r.width > 0) views.arrange.resize(Math.floor(r.width), Math.floor(r.height));
}

// Audio cannot run in this page: said once per load (its ✕ only hides it).
export function audioBanner() {
  const why = AudioEngine.unavailable;
  if (why) banners.showAudioBanner(why, location.origin);
}

// The website's studio plays only the built-in instruments: said until
// dismissed, unless a native engine plays.
export function siteBanner(cfg) {
  if (cfg?.site && !engine.native && !banners.siteDismissed()) banners.showSiteBanner();
}

// The dividers' module loads on the first press; a double-click gives the
// pane its default size back.
function armDividers() {
  const split = () => import('../lib/split.js');
  for (const d of document.querySelectorAll('.split[data-split]')) {
    d.addEventListener('pointerdown', (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      split().then((m) => m.press(e, d));
    });
    d.addEventListener('dblclick', () => split().then((m) => m.resetSize(d.dataset.split)));
  }
}

export function init() {
  views.perf = new PerfOverlay(store);
  views.transport = new TransportView($('#transport'), store, transportActions);
  views.arrange = new ArrangeView($('#arrange'), $('#arrange-overlay'), store, arrangeActions);
  views.heads = new TrackHeads($('#trackheads'), store, { LANE_H, TOP, maxScrollY: () => views.arrange.maxScrollY }, headActions);
  views.clipTools = new ClipTools($('#cliptools'), store, clipActions);
  views.chat = new ChatView($('#chat'), store, chatActions);
  playback.init({
    levels: (levels, armedId, input) => views.heads.setLevels(levels, armedId, input),
    follow: (tick) => views.arrange.follow(tick),
    scrollToStart: () => store.setView({ scrollTick: 0 }),
  });
  for (const b of document.querySelectorAll('.sidetabs .tab')) b.addEventListener('click', () => showSide(b.dataset.side));
  song.init();
  const ro = new ResizeObserver(() => layout());
  for (const id of ['#main', '#arrange-wrap', '#trackview', '#mixview']) ro.observe($(id));
  armDividers();
}

// A new view shows the whole song, but at least 8 and at most 32 bars.
export function fitView() {
  const w = views.arrange.main.width - HEADER_W;
  store.ensureBars(0, 33);
  const bars = store.timing.bars;
  const at = (n) => (bars[n] ?? bars[bars.length - 1]).tick;
  const end = Math.max(store.songEnd, at(8));
  const span = Math.min(end, at(32));
  if (w > 0 && span > 0) store.setView({ pxPerTick: w / span });
}

export { snapToBar };


// The producer panel's buttons: a variant is auditioned in its clip's place,
// kept or dropped through the user's own commands.
function variantSlot(id) {
  const found = store.findVariant(id);
  if (!found) return null;
  if (store.ui.auditionId === id) playback.stop();
  const { track, clip } = found;
  return { clip, slot: { trackId: track.id, startTick: clip.start, endTick: clip.end } };
}

export const chatActions = {
  send: (text) => api.chat(text, store.selection),
  audition(id) {
    if (!id) {
      playback.stop();
      return;
    }
    store.setView({ auditionId: id, selectedClipId: '' });
    playback.play({ variant: id }).catch((e) => status(e.message));
  },
  async commit(id) {
    const f = variantSlot(id);
    if (!f) return;
    try {
      await cmd('CommitVariant', { slot: f.slot, variantId: id });
      store.setView({ selectedClipId: f.clip.id, selectedClipIds: [] });
    } catch {
      // The toast has told the user.
    }
  },
  discard(id) {
    const f = variantSlot(id);
    if (f) cmd('DiscardVariants', { slot: f.slot, variantIds: [id] }).catch(drop);
  },
  async applyChords(optionId) {
    try {
      await api.applyChords(optionId);
      status('chords applied');
    } catch (e) {
      status(e.message);
    }
  },
};
