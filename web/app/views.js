// Builds the views and turns what the user does in them into commands.
import { store, cmd, status, fail, barTicks, engine, $, selectedTrack, session, refresh, settings } from './ctx.js';
import { ArrangeView, HEADER_W } from '../views/arrange.js';
import { TransportView } from '../views/transport.js';
import { toast } from '../views/toast.js';
import { snapToBar } from '../lib/viewport.js';
import { call, schedule } from '../lib/api.js';
import * as playback from './playback.js';
import * as recording from './recording.js';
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
import { DevicesView } from '../views/devices.js';
import { pluginSaver } from '../lib/pluginsave.js';
import * as instruments from './instruments.js';
import { BrowserView } from '../views/browser.js';
import { ChatView } from '../views/chat.js';
import * as api from '../lib/api.js';

export const views = { arrange: null, transport: null, perf: null, heads: null, clipTools: null, trackView: null, devices: null, browser: null, chat: null };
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
  focusTrack: (id) => focusTrack(id),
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
// A Browser item dropped on a lane, or below the tracks (a new track).
const dropOnTrack = (item, trackId, alt) => instruments.applyItem(item, trackId, { layer: !!alt, newTrack: !trackId, atEnd: !trackId });
arrangeActions.dragItem = instruments.dragItem;
arrangeActions.dropItem = dropOnTrack;

// The device panel follows the track (once the panel exists).
export function focusTrack(id) {
  views.devices?.follow?.(id);
}

// Opens a track full size in place of the arrangement, optionally at a
// clip; the track view loads on first use. A bus opens the Mix view.
let trackViewBuilt = null;
export async function openTrack(trackId, clip) {
  const t = store.tracks.find((x) => x.id === trackId);
  if (!t) return;
  if (t.raw.input === 'bus') return showMix(true, trackId);
  if (store.ui.mixView) await showMix(false);
  if (store.ui.autoMode) automation.toggleAuto(false);
  selectTrack(trackId, false);
  store.setView({ trackView: trackId });
  $('#arrange-wrap').hidden = true;
  $('#trackview').hidden = false;
  focusTrack(trackId);
  if (!views.trackView) {
    trackViewBuilt ??= import('../views/trackview.js').then((m) => new m.TrackView($('#trackview'), store, trackActions));
    try {
      views.trackView = await trackViewBuilt;
    } catch (e) {
      trackViewBuilt = null;
      fail("Couldn't load the track view: " + e.message);
      return closeTrack();
    }
  }
  // Another track may have been opened (or the view closed) meanwhile.
  if (store.ui.trackView === trackId) views.trackView.open(trackId, clip);
}

export function closeTrack() {
  if (!store.ui.trackView) return;
  store.setView({ trackView: '' });
  views.trackView?.close();
  $('#trackview').hidden = true;
  $('#arrange-wrap').hidden = false;
  requestAnimationFrame(() => layout());
}

// The piano roll's keyboard: the note that only sounds (audio track, or a
// take recording elsewhere) is remembered so that its release stops it.
let listening = -1;
const openTrackId = () => store.ui.trackView;

export const trackActions = {
  close: () => closeTrack(),
  setLoop: (start, end) => playback.setLoop(start, end),
  loopDone: () => playback.loopChanged(),
  toggleLoop,
  seek,
  editNotes: (clipId, ops) => cmd('EditNotes', { clipId, ops }),
  setPedal: (clipId, pedal) => cmd('SetPedal', { clipId, pedal }),
  setBendRange: (trackId, range) => cmd('SetBendRange', { trackId, range }),
  addClip: (trackId, clip) => cmd('AddClip', { trackId, clip: { id: '', origin: 'human', ...clip } }),
  setMix: (id, patch, commit) => tracks.setMix(id, patch, commit),
  arm: (id) => arm(id),
  rename: (id, name) => cmd('RenameTrack', { trackId: id, name }).catch(drop),
  status: (text) => status(text),
  setTune: (clipId, notes, sounds = []) => cmd('SetTune', { clipId, notes, sounds }),
  scale: (tick) => song.songScale(tick) || 0,
  keySegments: () => song.keySegments(),
  devicesChanged: () => views.devices?.render?.(),
  async keyDown(pitch) {
    const id = openTrackId();
    const t = store.tracks.find((x) => x.id === id);
    if (!t) return;
    const elsewhere = store.transport.recording && store.transport.armedTrackId && store.transport.armedTrackId !== id;
    if (t.raw.input === 'audio' || elsewhere) {
      listening = pitch;
      await engine.init().catch(() => {});
      engine.liveOn(id, pitch, 96);
      return;
    }
    if (store.transport.armedTrackId !== id) arm(id);
    const at = performance.now();
    await engine.init().catch(() => {});
    recording.recorder.noteOn(pitch, 96, at);
  },
  keyUp(pitch) {
    if (pitch === listening) {
      listening = -1;
      engine.liveOff(pitch);
      return;
    }
    recording.recorder.noteOff(pitch);
  },
  async preview(pitch) {
    if (store.transport.playing) return;
    const id = openTrackId();
    await engine.init().catch(() => {});
    engine.liveOn(id, pitch, 90);
    setTimeout(() => engine.liveOff(pitch), 250);
  },
};

export function showTab() {}

// The selection's tracks become [id], or grow by id when add.
export function selectTrack(id, add) {
  const ids = store.selection.trackIds;
  store.setSelection({ trackIds: add ? (ids.includes(id) ? ids.slice() : [...ids, id]) : [id] });
}

export const arm = (id) => recording.arm(id);

// The toolbar's ● (an error goes to a toast) and the r key (to the status
// text).
export const toggleRecord = (show = fail) => recording.toggleRecord().catch((e) => show(e?.message || String(e)));

export const headActions = {
  select(id, add) {
    selectTrack(id, add);
    views.devices?.follow(id);
  },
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
headActions.dragItem = instruments.dragItem;
headActions.dropItem = dropOnTrack;

export const browserActions = {
  apply: (item, o) => instruments.applyItem(item, '', o),
  menu: (item, x, y) => instruments.itemMenu(item, x, y),
  hear: (item) => instruments.hear(item),
  rescan: () => instruments.rescan(),
  importFont: (file) => instruments.importFont(file),
  importFontPath: (path) => instruments.importFont(null, path),
  buildSampler: (files) => instruments.buildSampler(files),
};

// The device panel's actions; "" is the master for add, "master" for the
// automation menu.
export const deviceActions = {
  add: (trackId, kind) => cmd('AddDevice', { trackId, device: { id: '', kind, enabled: true }, index: -1 }).catch(drop),
  setRack: (trackId, instrument, layers) => cmd('SetInstrument', { trackId, instrument, layers }).catch(drop),
  setInstrument: (trackId, program) => cmd('SetInstrument', { trackId, instrument: { bank: 'gm', program } }).catch(drop),
  paramMenu: (trackId, deviceId, param, x, y) => automation.paramMenu(trackId, deviceId, param, x, y),
  setMix: (id, patch, commit) => tracks.setMix(id, patch, commit),
  remove: (id) => cmd('RemoveDevice', { deviceId: id }).catch(drop),
  move: (id, index) => cmd('MoveDevice', { deviceId: id, index }).catch(drop),
  // A Browser item dropped on the panel: only the Browser's own item.
  item: (e) => instruments.dragItem(e),
  dropItem: (item, trackId, o) => instruments.applyItem(item, trackId, o),
  set(id, params, enabled) {
    const body = { deviceId: id };
    if (params) body.params = params;
    if (enabled !== undefined) body.enabled = enabled;
    return cmd('SetDevice', body).catch(drop);
  },
  pluginEditor(id) {
    const title = pluginTitle(id);
    if (title) engine.openEditor?.(id, title);
  },
};

// A plug-in window's title: the track (or "Master") and the plug-in; ""
// when the instance is not in the project.
export function pluginTitle(id) {
  const p = store.project;
  if (!p) return '';
  if (id.startsWith('inst:')) {
    const t = (p.tracks || []).find((x) => x.id === id.slice(5));
    return t ? t.name + ' — ' + (t.instrument?.plugin?.name || 'Instrument') : '';
  }
  const owner = [...(p.tracks || []).map((t) => [t.name, t.chain]), ['Master', p.masterChain]].find(([, c]) => (c || []).some((d) => d.id === id));
  if (!owner) return '';
  const d = owner[1].find((x) => x.id === id);
  return owner[0] + ' — ' + (d.plugin?.name || 'Plugin');
}

// What a plug-in's own window changed is saved, the newest state of each,
// one command at a time.
export const savePluginState = pluginSaver((body) => cmd('SetPluginState', body));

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
  record: () => toggleRecord(fail),
  help: () => showHelp(),
  perf: () => views.perf.toggle(),
  import: () => importMidiButton(),
  importAudio: () => importAudioButton(),
  auto: () => automation.toggleAuto(!store.ui.autoMode),
  export: () => dialogs.export().then((d) => d.open()),
  mix: () => showMix(),
  settings: () => settings.open().catch((e) => fail(e.message)),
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
  if (store.ui.trackView) views.trackView?.layout();
  if (store.ui.mixView) views.mixView?.layout();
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
  views.devices = new DevicesView($('#devices'), store, engine, deviceActions);
  engine.onMeters = (values) => views.devices.meters(values);
  engine.onPluginState = (key, state) => savePluginState(key, state);
  engine.onPluginChange = () => views.devices.render(true);
  views.browser = new BrowserView($('#browser'), store, engine, browserActions);
  views.chat = new ChatView($('#chat'), store, chatActions);
  playback.init({
    levels: (levels, armedId, input) => views.heads.setLevels(levels, armedId, input),
    follow: (tick) => views.arrange.follow(tick),
    scrollToStart: () => store.setView({ scrollTick: 0 }),
    mixLevels: (levels) => views.mixView?.setLevels(levels),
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


// The Mix view: built the first time it opens, then kept.
export const mixActions = {
  select(id) {
    selectTrack(id, false);
    arrangeActions.focusTrack(id);
  },
  selectMaster: () => views.devices?.show?.('master'),
  setMix: (id, patch, commit) => tracks.setMix(id, patch, commit),
  setRouting: (trackId, r) => cmd('SetRouting', { trackId, ...r }).catch(drop),
  // Resolves to the new bus's id, or null when it could not be made.
  async newBus(at) {
    let id;
    try {
      id = await tracks.newTrack('bus');
    } catch {
      return null;
    }
    if (!id) return null;
    if (at) {
      await cmd('SetMixLayout', { positions: { ['t:' + id]: at } }).catch(drop);
      await refresh();
    }
    return id;
  },
  place: (positions) => cmd('SetMixLayout', { positions }),
  // One after the other; the first refusal ends it (its toast has told why).
  async removeDevices(ids) {
    for (const deviceId of ids) {
      try {
        await cmd('RemoveDevice', { deviceId });
      } catch {
        return;
      }
    }
  },
  status: (text) => toast(text, 'info', 2500),
  menu: (kind, info, x, y) => menus.mixMenu(kind, info, x, y),
  automate: (trackId, target) => automation.automate(trackId, target),
  dragItem: (e) => instruments.dragItem(e),
  dropItem: (item, trackId, index, master) => instruments.applyItem(item, trackId, { index, master }),
};

let mixLoading = null;
async function mixView() {
  if (views.mixView) return views.mixView;
  mixLoading ??= import('../views/mixview.js').then(({ MixView }) => {
    views.mixView = new MixView($('#mixview'), store, engine, mixActions);
    return views.mixView;
  }).catch((e) => {
    mixLoading = null;
    throw e;
  });
  return mixLoading;
}

// The Mix view takes the arrangement's place (the track view closes and the
// Automation view is left), or gives it back.
export async function showMix(on = !store.ui.mixView, focusId = '') {
  if (on) {
    if (store.ui.autoMode) automation.toggleAuto(false);
    if (store.ui.trackView) closeTrack();
  }
  let mv = views.mixView;
  if (on && !mv) {
    try {
      mv = await mixView();
    } catch (e) {
      fail("Couldn't open the Mix view: " + e.message);
      return;
    }
  }
  store.setView({ mixView: !!on });
  $('#mixview').hidden = !on;
  $('#arrange-wrap').hidden = !!on;
  views.transport?.buttons.mix?.classList.toggle('on', !!on);
  if (mv) mv.open = !!on;
  if (on && focusId) selectTrack(focusId, false);
  requestAnimationFrame(() => {
    if (on) {
      mv.layout();
      mv.canvas.focus();
    } else layout();
  });
}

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
