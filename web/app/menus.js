// The right-click menus of the arrangement and the track heads: the empty
// area, tracks, buses, lanes with and without a clip, and the ruler. Each
// entry runs one operation or submits one command.
import { store, cmd, status, fail, barTicks, shared } from './ctx.js';
import { openMenu } from '../views/menu.js';
import * as playback from './playback.js';
import * as api from '../lib/api.js';
import { partOf as familyOf, generatorsFor } from '../lib/parts.js';
import { genLabel } from '../lib/edits.js';
import * as tracks from './tracks.js';
import * as song from './song.js';
import { groupItems } from './groups.js';
import * as V from './views.js';
import { engine } from './ctx.js';

export const mod = /^Mac/.test(globalThis.navigator?.platform || '') ? '⌘' : 'Ctrl+';
const quiet = () => {};

export const partOf = (track) => familyOf(track?.raw || track);

function barStart(tick) {
  store.ensureBars(tick);
  return store.timing.bars[store.barAt(tick)].tick;
}

function playFrom(tick) {
  store.setSelection({ startTick: 0, endTick: 0 });
  playback.setCue(tick);
  store.setPlayhead(playback.cueTick());
  playback.play().catch((e) => status(e.message));
}

function loopRange(start, end) {
  playback.setLoop(start, end);
  playback.loopChanged();
}

// Modules loaded on first use that a page may be without (their entries
// are then shown disabled): one try each.
const optional = new Map();
function maybe(name, load) {
  if (!optional.has(name)) optional.set(name, load().catch(() => null));
  return optional.get(name);
}
const automation = () => maybe('automation', () => import('./automation.js'));
const instruments = () => maybe('instruments', () => import('./instruments.js'));

const automateItems = (id, auto) => ['volume', 'pan'].map((target) => ({
  label: 'Automate ' + target, disabled: !auto?.automate,
  run: () => Promise.resolve(auto.automate(id, target)).catch((e) => fail('Automation: ' + e.message)),
}));

// Entries whose view this page may not have: shown disabled without it.
function showEffects(id, hint) {
  const d = V.views.devices;
  return { label: 'Show effects', hint, disabled: !d?.show, run: () => d.show(id) };
}

const newTrackItems = () => [
  { label: 'New MIDI track', hint: mod + 'T', run: () => tracks.newTrack('midi').catch(quiet) },
  { label: 'New audio track', hint: '⇧' + mod + 'T', run: () => tracks.newTrack('audio').catch(quiet) },
];

const mixItems = (t) => {
  const mix = t.raw.mix || {};
  return [
    { label: 'Mute', checked: !!mix.mute, run: () => tracks.setMix(t.id, { mute: !mix.mute }, true) },
    { label: 'Solo', checked: !!mix.solo, run: () => tracks.setMix(t.id, { solo: !mix.solo }, true) },
  ];
};

// Below the tracks and in the header column's empty part.
export function emptyMenu(x, y) {
  openMenu(x, y, [
    ...newTrackItems(),
    { label: 'New bus', hint: 'route tracks into it in the Mix view', run: () => tracks.newTrack('bus').catch(quiet) },
    { sep: true },
    { label: 'Import audio file…', run: () => V.importAudioButton() },
    { label: 'Import MIDI file…', run: () => V.importMidiButton() },
  ]);
}

// A right-clicked track that was not selected becomes the only one.
function take(id, x, y) {
  shared.lastMenuXY = { x, y };
  if (!store.selection.trackIds.includes(id)) V.selectTrack(id, false);
}

export async function trackMenu(id, x, y) {
  const i = store.tracks.findIndex((t) => t.id === id);
  const t = store.tracks[i];
  if (!t) return;
  if (t.raw.input === 'bus') return busMenu(t, x, y);
  take(id, x, y);
  const auto = await automation();
  const audio = t.raw.input === 'audio';
  const armed = store.transport.armedTrackId === id;
  openMenu(x, y, [
    { header: t.name },
    { label: 'Open track view', hint: 'Enter / double-click', run: () => V.openTrack(id) },
    { label: 'Rename', hint: mod + 'R', run: () => tracks.renameTrack(id) },
    showEffects(id, 'F'),
    ...automateItems(id, auto),
    { sep: true },
    { label: 'Arm for recording', checked: armed, run: () => V.arm(armed ? '' : id) },
    ...mixItems(t),
    { sep: true },
    { label: 'MIDI track (notes)', checked: !audio, run: () => audio && cmd('SetTrackInput', { trackId: id, input: '' }).catch(quiet) },
    { label: 'Audio track (microphone)', checked: audio, run: () => !audio && cmd('SetTrackInput', { trackId: id, input: 'audio' }).catch(quiet) },
    { sep: true },
    ...groupItems(t),
    { sep: true },
    { label: 'Move up', disabled: i === 0, run: () => cmd('MoveTrack', { trackId: id, index: i - 1 }).catch(quiet) },
    { label: 'Move down', disabled: i === store.tracks.length - 1, run: () => cmd('MoveTrack', { trackId: id, index: i + 1 }).catch(quiet) },
    { sep: true },
    ...newTrackItems(),
    { sep: true },
    { label: 'Delete track', hint: mod + '⌫', run: () => tracks.deleteTrack(id) },
  ]);
}

// track: a bus (its view or its id).
export async function busMenu(track, x, y) {
  const t = typeof track === 'string' ? store.tracks.find((b) => b.id === track) : track;
  if (!t) return;
  take(t.id, x, y);
  const auto = await automation();
  const feeders = store.tracks.filter((f) => f.id !== t.id && (f.raw.output === t.id || (f.raw.sends || []).some((s) => s.to === t.id)));
  const showMix = V.showMix;
  openMenu(x, y, [
    { header: 'Bus: ' + t.name },
    { label: feeders.length ? 'Fed by ' + feeders.map((f) => f.name).join(', ') : 'Nothing feeds it yet', disabled: true },
    { label: 'Show in the Mix view', hint: 'Tab', disabled: !showMix, run: () => showMix(true, t.id) },
    { label: 'Rename', run: () => tracks.renameTrack(t.id) },
    showEffects(t.id),
    ...automateItems(t.id, auto),
    { sep: true },
    ...mixItems(t),
    { sep: true },
    ...groupItems(t),
    { sep: true },
    { label: 'Delete bus (what it carried goes to the master)', run: () => cmd('RemoveTrack', { trackId: t.id }).catch(quiet) },
  ]);
}

function clipItems(track, tick, clip, inst) {
  const raw = clip.raw;
  const audio = !!raw.audioRef;
  const many = store.ui.selectedClipIds.length;
  return [
    { header: audio ? 'Audio clip' : clip.origin + ' clip' },
    {
      label: 'Split here', hint: mod + 'E at playhead', disabled: !(tick > clip.start && tick < clip.end),
      run: () => cmd('SplitClip', { clipId: clip.id, tick }).catch(quiet),
    },
    { label: 'Duplicate', hint: mod + 'D', run: () => tracks.duplicateClip(clip.id) },
    { label: many > 1 ? 'Copy ' + many + ' clips' : 'Copy', hint: mod + 'C', run: () => tracks.copySelection(false) },
    { label: 'Loop this clip', hint: mod + 'L', run: () => loopRange(clip.start, clip.end) },
    ...(audio ? [{ label: 'Make an instrument from this clip', disabled: !inst?.instrumentFromClip, run: () => inst.instrumentFromClip(clip) }] : []),
    { sep: true },
    { label: 'Quantize', hint: 'Q', disabled: audio, run: () => tracks.quantizeTargets(V.views.clipTools?.strengthValue() ?? 1) },
    { label: 'Transpose +1', run: () => tracks.transposeTargets(1) },
    { label: 'Transpose −1', run: () => tracks.transposeTargets(-1) },
    { label: 'Octave up', run: () => tracks.transposeTargets(12) },
    { label: 'Octave down', run: () => tracks.transposeTargets(-12) },
    { sep: true },
    raw.locked
      ? { label: 'Unlock (let the producer edit it)', run: () => cmd('SetClipLock', { clipId: clip.id, locked: false }).catch(quiet) }
      : { label: 'Lock (protect from the producer)', run: () => cmd('SetClipLock', { clipId: clip.id, locked: true }).catch(quiet) },
    { label: 'Delete', hint: '⌫', run: () => tracks.deleteClip(clip.id) },
  ];
}

// The server's generators, fetched once when the start-up has not.
async function generatorList() {
  if (shared.generators && shared.generators.length) return shared.generators;
  try {
    const list = await api.generators();
    if (Array.isArray(list)) shared.generators = list;
  } catch (e) {
    status('generators: ' + e.message);
  }
  return shared.generators || [];
}

// A clip's menu (the arrangement has selected it already), or the menu of
// empty lane space at the tick; a bus's lane gets the bus menu.
export async function laneMenu(trackId, tick, clip, x, y, createClip = V.arrangeActions?.createClip) {
  const track = store.tracks.find((t) => t.id === trackId);
  if (!track) return;
  if (track.raw.input === 'bus') return busMenu(track, x, y);
  if (clip) return openMenu(x, y, clipItems(track, tick, clip, clip.raw.audioRef ? await instruments() : null));
  const audio = track.raw.input === 'audio';
  const items = [];
  const sel = store.selection;
  if (!audio && sel.endTick > sel.startTick && sel.trackIds.includes(trackId) && tick >= sel.startTick && tick < sel.endTick) {
    const gens = generatorsFor(await generatorList(), partOf(track));
    const a = song.barNo(sel.startTick);
    const b = song.barNo(Math.max(sel.startTick, sel.endTick - 1));
    items.push({ header: 'Generate ideas · bars ' + a + '-' + b });
    for (const g of gens) items.push({ label: genLabel(g.name), run: () => tracks.generate(g.name, trackId, sel.startTick, sel.endTick) });
    items.push({ sep: true });
  }
  const bar = barStart(tick);
  items.push(
    { label: 'Place playhead here', run: () => store.setPlayhead(tick) },
    { label: 'Play from here', run: () => playFrom(tick) },
    { label: 'Loop this bar', run: () => loopRange(bar, bar + barTicks(bar, 1)) },
    { sep: true },
    audio
      ? { label: 'Import audio here…', run: () => tracks.pickAudioFile((file) => tracks.importAudio(file, trackId, bar)) }
      : { label: 'New MIDI clip here (4 bars)', hint: 'double-click', run: () => createClip?.(trackId, bar) },
    { label: 'Paste', hint: mod + 'V', disabled: !shared.clipboard, run: () => tracks.paste(trackId, tick) },
    { sep: true },
    ...newTrackItems(),
  );
  openMenu(x, y, items);
}

export function rulerMenu(tick, x, y) {
  const l = store.ui.loop;
  const has = !!(l && l.end > l.start);
  const line = song.barLine(tick);
  const n = song.barNo(line);
  const near = song.barLine(tick, 'round');
  const at = song.barNo(near);
  const w = song.wholeBars();
  const items = [
    { label: 'Play from here', run: () => playFrom(tick) },
    { sep: true },
    { label: 'Loop on', hint: 'L', checked: store.transport.loop, run: () => playback.toggleLoop() },
    {
      label: 'Set loop start here', disabled: has && tick >= l.end,
      run: () => (has ? loopRange(tick, l.end) : loopRange(tick, tick + barTicks(tick, 4))),
    },
    { label: 'Set loop end here', disabled: !has || tick <= l.start, run: () => loopRange(l.start, tick) },
    { label: 'Loop selection', hint: mod + 'L', run: () => playback.loopSelection() },
    { sep: true },
    { label: 'Change tempo from bar ' + n + '…', run: () => song.editTempo(line, null, x, y) },
    { label: 'Change time signature at bar ' + n + '…', run: () => song.editMeter(line, x, y) },
    { sep: true },
    { label: 'Insert 1 bar at bar ' + at, run: () => song.insertBars(near, 1) },
    { label: 'Insert 4 bars at bar ' + at, run: () => song.insertBars(near, 4) },
  ];
  if (w) {
    const b = song.barNo(Math.max(w.start, w.end - 1));
    items.push({ label: 'Delete bars ' + song.barNo(w.start) + '-' + b, run: () => song.deleteBars(w.start, w.end) });
  }
  openMenu(x, y, items);
}

// The Mix view's menus: info carries the element's track id (`id`, or
// "master"), for some kinds a point `at` or a device `dev`.
export async function mixMenu(kind, info, x, y) {
  const id = info?.id || '';
  if (kind === 'rename') return tracks.renameTrack(id);
  const mv = V.views.mixView;
  const auto = await automation();
  if (kind === 'empty') {
    const stored = Object.keys(store.project?.mixLayout || {}).length > 0;
    return openMenu(x, y, [
      { label: 'New bus here', run: () => V.mixActions.newBus(info.at) },
      { label: 'Tidy up (automatic layout)', disabled: !stored, run: () => cmd('SetMixLayout', { positions: {}, reset: true }).catch(quiet) },
      { label: 'Fit to view', hint: 'F', run: () => mv?.fit() },
      { label: 'Back to the arrangement', hint: 'Tab', run: () => V.showMix(false) },
    ]);
  }
  if (kind === 'device') {
    const dev = info.dev;
    const on = dev.enabled !== false;
    const owner = id === 'master' ? '' : id;
    return openMenu(x, y, [
      { header: mv?.kindName(dev.kind) || dev.kind },
      {
        label: on ? 'Turn off' : 'Turn on',
        run: () => {
          engine.devEnable(dev.id, !on);
          cmd('SetDevice', { deviceId: dev.id, enabled: !on }).catch(() => engine.syncTracks(store.project));
        },
      },
      { label: 'Remove', run: () => cmd('RemoveDevice', { deviceId: dev.id }).catch(quiet) },
      {
        label: 'Automate on/off', disabled: !auto?.automate,
        run: () => Promise.resolve(auto.automate(owner, dev.id + ':on')).catch((e) => fail('Automation: ' + e.message)),
      },
    ]);
  }
  if (kind === 'master') {
    const d = V.views.devices;
    return openMenu(x, y, [
      { header: 'Master' },
      { label: 'Show its effects', disabled: !d?.show, run: () => d.show('master') },
    ]);
  }
  const t = store.tracks.find((x) => x.id === id);
  if (!t) return undefined;
  if (kind === 'mixer') {
    const mix = t.raw.mix || {};
    return openMenu(x, y, [
      { header: t.name + ': Mixer (fader)' },
      ...automateItems(id, auto),
      { sep: true },
      { label: 'Volume 0 dB', disabled: Math.abs((mix.volume ?? 1) - 1) < 1e-6, run: () => tracks.setMix(id, { volume: 1 }, true) },
      { label: 'Pan centre', disabled: !mix.pan, run: () => tracks.setMix(id, { pan: 0 }, true) },
      { label: 'Mute', checked: !!mix.mute, run: () => tracks.setMix(id, { mute: !mix.mute }, true) },
    ]);
  }
  if (t.raw.input === 'bus') return busMenu(t, x, y);
  take(id, x, y);
  return openMenu(x, y, [
    { header: t.name },
    ...mixItems(t),
    { label: 'Rename', run: () => tracks.renameTrack(id) },
    {
      label: 'Open track view',
      run: async () => {
        await V.showMix(false);
        V.openTrack(id);
      },
    },
    ...automateItems(id, auto),
    { sep: true },
    {
      label: 'Route its output to a new bus (group)',
      run: async () => {
        const bus = await V.mixActions.newBus();
        if (bus) cmd('SetRouting', { trackId: id, output: bus }).catch(quiet);
      },
    },
  ]);
}
