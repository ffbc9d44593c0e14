// Browser items turned into commands (a sound on a track, a layer, a new
// track, an effect or a guitar rig in a chain), SoundFont and SFZ imports,
// and sampler instruments built from audio files or a clip.
import { store, cmd, refresh, status, fail, engine, selectedTrack } from './ctx.js';
import { call } from '../lib/api.js';
import { toast } from '../views/toast.js';
import { openMenu } from '../views/menu.js';
import { noteName } from '../lib/util.js';
import { encodeWAV, interleave } from '../lib/wav.js';
import { views, showSide } from './views.js';

export const ITEM_MIME = 'application/x-marbulon-item';

// Another page or window can put anything under our drag type: only the
// key is read from it, and only an item the Browser lists itself is used,
// so no path or field of the payload ever reaches a command.
export function dragItem(e) {
  let key;
  try {
    const data = JSON.parse(e?.dataTransfer?.getData(ITEM_MIME) || 'null');
    key = data && typeof data === 'object' ? data.key : undefined;
  } catch {
    return null;
  }
  if (typeof key !== 'string' || !key) return null;
  return views.browser?.item(key) || null;
}

export const noteNames = (roots) => (roots || []).map((p) => noteName(p)).join(', ');

const kindOf = (t) => (t.raw.input === 'audio' ? 'audio' : t.raw.input === 'bus' ? 'bus' : 'midi');
const trackIndex = (id) => store.tracks.findIndex((t) => t.id === id);

// The instrument fields of a General MIDI sound or an own preset; a GM pick
// clears an imported patch.
function soundOf(item) {
  return {
    bank: 'gm', program: item.program ?? 0, drums: !!item.drums, patch: item.patch || '', name: item.patch ? item.name : '',
  };
}

function hostedOf(item) {
  const n = item.native || {};
  return {
    bank: '', program: 0, name: item.name,
    plugin: { format: n.format || '', path: n.path || '', id: n.id || '', name: n.name || item.name, vendor: n.vendor || '' },
  };
}

// A new MIDI track right after `after` (at the end without one, or when
// asked) holding the instrument; it ends up selected.
async function trackWith(name, instrument, after, atEnd) {
  const payload = { id: '', name, instrument };
  const i = after && !atEnd ? trackIndex(after.id) : -1;
  if (i >= 0 && i + 1 < store.tracks.length) payload.index = i + 1;
  const reply = await cmd('AddTrack', payload);
  await refresh();
  const id = reply?.cmd?.id || '';
  if (id) store.setSelection({ trackIds: [id] });
  return id;
}

// Applies an item to the track (the selected one when none is given) or,
// with o.master, to the master chain. o: layer, newTrack, atEnd, index,
// master. Command failures have been shown by the command path.
export async function applyItem(item, trackId, o = {}) {
  if (!item) return;
  let track = null;
  if (!o.master) track = (trackId && store.tracks.find((t) => t.id === trackId)) || (trackId ? null : selectedTrack());
  try {
    if (item.type === 'instrument') return await applyInstrument(item, track, o);
    return await applyEffect(item, track, o);
  } catch {
    // Shown by the command path.
  }
}

async function applyInstrument(item, track, o) {
  if (item.native) {
    const instrument = hostedOf(item);
    let name;
    let id;
    if (o.newTrack || !track || kindOf(track) !== 'midi') {
      id = await trackWith(instrument.plugin.name, instrument, track, o.atEnd);
      name = instrument.plugin.name;
    } else {
      await cmd('SetInstrument', { trackId: track.id, instrument });
      id = track.id;
      name = track.name;
    }
    if (id) views.devices?.show?.(id);
    toast(name + ': ' + instrument.plugin.name + '. Open its window (in the Effects panel) to choose a sound.', 'info', 4000);
    return;
  }
  const sound = soundOf(item);
  if (o.newTrack || !track || kindOf(track) !== 'midi') {
    const name = item.drums ? 'Drums' : item.name;
    const id = await trackWith(name, sound, track, o.atEnd);
    if (id) toast('New MIDI track: ' + name, 'info', 2000);
    return;
  }
  const own = { ...(track.raw.instrument || {}) };
  if (track.raw.role === 'drums') own.drums = true;
  if (o.layer) {
    const layers = [...(track.raw.layers || []), { id: '', ...sound, gainDb: -6 }];
    await cmd('SetInstrument', { trackId: track.id, instrument: own, layers });
    toast(track.name + ': added ' + item.name + ' as a layer', 'info', 1500);
    return;
  }
  await cmd('SetInstrument', { trackId: track.id, instrument: { ...own, ...sound } });
  toast(track.name + ': ' + item.name, 'info', 1500);
}

async function applyEffect(item, track, o) {
  if (!track && !o.master) {
    fail('Select a track (or Master in the Effects panel) to add an effect to.');
    return;
  }
  const trackId = o.master ? '' : track.id;
  const index = Number.isInteger(o.index) ? o.index : -1;
  if (item.rig) {
    const { RIGS } = await import('../lib/rigs.js');
    const rig = RIGS.find((r) => r.id === item.rig);
    if (!rig) return;
    const [device, ...more] = rig.chain.map((d) => ({ id: '', kind: d.kind, enabled: true, params: { ...d.params } }));
    await cmd('AddDevice', { trackId, device, more, name: rig.name, index });
  } else if (item.native) {
    const p = hostedOf(item).plugin;
    await cmd('AddDevice', { trackId, device: { id: '', kind: 'plugin', enabled: true, plugin: p }, index });
  } else {
    await cmd('AddDevice', { trackId, device: { id: '', kind: item.kind, enabled: true }, index });
  }
  views.devices?.show?.(o.master ? 'master' : trackId);
}

// Auditions an instrument: a short phrase through the engine (hosted
// plug-ins are heard only on a track).
export function hear(item) {
  if (!item || item.type !== 'instrument' || item.native) return;
  engine.init().then(() => engine.preview(item.program ?? 0, !!item.drums, item.patch || '')).catch((e) => status(e.message));
}

// Shows the Browser's instruments found by the query.
export function showInstruments(query) {
  showSide('browser');
  views.browser?.show?.(query, 'instrument');
}

const baseName = (n) => String(n || '').replace(/^.*[\\/]/, '');
const plural = (n, word) => n + ' ' + word + (n === 1 ? '' : 's');

// Imports a SoundFont or SFZ file, or (desktop) links one by its path.
export async function importFont(file, path) {
  const name = file ? file.name : baseName(path);
  status('importing ' + name + '…');
  try {
    const reply = file
      ? await call('POST', '/api/instruments?name=' + encodeURIComponent(file.name), file, true)
      : await call('POST', '/api/instruments/link', { path });
    const list = await engine.loadInstruments();
    const lib = (list || []).find((l) => l.id === reply?.id) || (reply?.list || []).find((l) => l.id === reply?.id) || {};
    if (/\.sfz$/i.test(lib.file || name)) {
      toast('Added ' + (lib.name || name) + ' (and any other .sfz in its folder). It plays from there, so leave the folder where it is.', 'ok');
    } else {
      toast('Imported ' + name + ': ' + plural((lib.presets || []).length, 'instrument') + ' in the Browser', 'ok');
    }
    showInstruments(lib.name || name);
  } catch (e) {
    fail('Import SoundFont: ' + (e?.message || e));
  } finally {
    status('');
  }
}

// The name a sampler made from this file is offered: without extension
// and without a trailing note name such as "_C4" or "-F#3".
export function proposeName(file) {
  const stem = baseName(file).replace(/\.[^.]*$/, '');
  return stem.replace(/[_-]?[A-G][#b]?-?\d$/, '').trim() || 'My Sampler';
}

// Decoding needs an audio context; a native engine leaves the page none.
async function decode(bytes) {
  await engine.ensureContext().catch(() => {});
  const ctx = engine.ctx || new OfflineAudioContext(1, 1, 48000);
  return ctx.decodeAudioData(bytes);
}

async function samplerWav(file) {
  let audio;
  try {
    audio = await decode(await file.arrayBuffer());
  } catch {
    throw new Error(file.name + ': this file is not audio the browser can read');
  }
  const chans = [];
  for (let c = 0; c < Math.min(2, audio.numberOfChannels); c++) chans.push(audio.getChannelData(c));
  return encodeWAV(interleave(chans), audio.sampleRate, chans.length);
}

// One sampler instrument from the files, each playing on its note.
export async function buildSampler(files) {
  files = [...(files || [])];
  if (!files.length) return;
  const { ask } = await import('../views/ask.js');
  const name = await ask('Name the new instrument', proposeName(files[0].name));
  if (!name) return;
  status('building instrument…');
  try {
    const form = new FormData();
    for (const f of files) form.append('file', new Blob([await samplerWav(f)], { type: 'audio/wav' }), f.name.replace(/\.[^.]*$/, '') + '.wav');
    const reply = await call('POST', '/api/instruments/sampler?name=' + encodeURIComponent(name), form, true);
    await engine.loadInstruments();
    const n = (reply?.roots || []).length || files.length;
    toast('Made “' + name + '” from ' + plural(n, 'sample') + ' (on ' + noteNames(reply?.roots) + "): it's in the Browser under My instruments", 'ok', 5000);
    showInstruments(name);
  } catch (e) {
    fail('Make instrument: ' + (e?.message || e));
  } finally {
    status('');
  }
}

// An instrument that plays an audio clip across the keyboard, on a new
// track after the clip's.
export async function instrumentFromClip(clip) {
  status('building instrument…');
  try {
    const reply = await call('POST', '/api/instruments/sampler', { clipId: clip.id });
    const list = await engine.loadInstruments();
    const lib = (list || []).find((l) => l.id === reply.id) || (reply.list || []).find((l) => l.id === reply.id) || {};
    const name = lib.presets?.[0]?.name || 'Sampler';
    const patch = 'sf:' + reply.id + ':0:0';
    const after = store.findClip(clip.id)?.track.id || '';
    status('');
    await applyItem({ key: patch, type: 'instrument', name, program: 0, patch }, after, { newTrack: true });
    toast('“' + name + '” plays your clip on ' + noteNames(reply.roots) + ' and spreads it across the keyboard: play it on the new track', 'ok', 5000);
  } catch (e) {
    fail('Make instrument: ' + (e?.message || e));
  } finally {
    status('');
  }
}

// The item's right-click menu.
export function itemMenu(item, x, y) {
  const t = selectedTrack();
  const onTrack = !t || kindOf(t) !== 'audio';
  const items = [];
  if (item.type === 'instrument') {
    items.push({ header: item.name });
    if (!item.native) items.push({ label: 'Hear it', run: () => hear(item) });
    if (onTrack) {
      items.push({ label: t ? 'Use on ' + t.name : 'Use on the selected track', hint: 'Enter', run: () => applyItem(item, '', {}) });
      if (!item.native) items.push({ label: t ? 'Add as a layer on ' + t.name : 'Add as a layer', hint: '⌥Enter', run: () => applyItem(item, '', { layer: true }) });
    }
    items.push({ label: 'New MIDI track with it', hint: '⇧Enter', run: () => applyItem(item, '', { newTrack: true }) });
  } else {
    items.push({ label: t ? 'Add to ' + t.name : 'Add to the selected track', hint: 'Enter', disabled: !t, run: () => applyItem(item, '', {}) });
    items.push({ label: 'Add to Master', run: () => applyItem(item, '', { master: true }) });
  }
  openMenu(x, y, items);
}

// Asks the engine to load the plug-in folder again and says what came of it.
export async function rescan() {
  const answer = await engine.rescanPlugins();
  views.devices?.render?.(true);
  const all = answer?.plugins || [];
  const bad = all.filter((p) => p.error).length;
  const good = all.length - bad;
  toast(plural(good, 'plugin') + ' loaded' + (bad ? ', ' + bad + ' rejected' : ''), good > 0 || !all.length ? 'ok' : 'error');
  return answer;
}

// The Browser and the device panel follow the instrument libraries and
// the native engine's plug-in list.
export function init() {
  engine.onInstruments = () => {
    views.browser?.build();
    views.devices?.render?.(true);
  };
  engine.onPluginList = () => views.browser?.build();
}

