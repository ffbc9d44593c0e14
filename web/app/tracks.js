// The operations on tracks and clips that the menus, the keyboard, the
// clip toolbar and the arrangement share. Everything changes the project
// through commands or server routes; the page keeps only the clipboard.
import { store, cmd, refresh, fail, shared, session, engine } from './ctx.js';
import * as api from '../lib/api.js';
import { toast } from '../views/toast.js';
import { encodeWAV, interleave } from '../lib/wav.js';
import { audible } from '../audio/engine.js';
import { mod } from './menus.js';
import * as E from '../lib/edits.js';
import { views, showSide } from './views.js';

export const genLabel = E.genLabel;
const quiet = () => {};

const trackIndex = (id) => store.tracks.findIndex((t) => t.id === id);

export async function newTrack(kind, name, place) {
  const tracks = store.tracks;
  const n = tracks.length;
  let index = n;
  let group = '';
  if (kind !== 'bus' && place !== 'end') {
    const after = place && place.after ? trackIndex(place.after) : trackIndex(store.selection.trackIds[0]);
    if (after >= 0) {
      index = after + 1;
      group = tracks[after].group || '';
    }
  }
  const payload = {
    id: '', name: name || E.trackName(tracks.map((t) => t.raw), kind), role: kind === 'midi' ? 'keys' : 'other',
    input: kind === 'midi' ? '' : kind,
  };
  if (index > 0 && index < n) payload.index = index;
  if (group) payload.group = group;
  const reply = await cmd('AddTrack', payload);
  await refresh();
  const id = reply?.cmd?.id || '';
  store.setSelection({ trackIds: id ? [id] : [], startTick: 0, endTick: 0 });
  return id;
}

// Decoding needs an audio context; a native engine leaves the page none.
async function decode(bytes) {
  await engine.ensureContext().catch(() => {});
  const ctx = engine.ctx || new OfflineAudioContext(1, 1, 48000);
  return ctx.decodeAudioData(bytes);
}

// Resolves to {clipId, trackId, end} of the new clip, or null on a failure
// (already shown).
export async function importAudio(file, trackId, at, place) {
  try {
    const bytes = await file.arrayBuffer();
    if (!bytes.byteLength) throw new Error('the file is empty');
    let audio;
    try {
      audio = await decode(bytes);
    } catch {
      throw new Error('this file is not audio the browser can read');
    }
    const chans = [];
    for (let c = 0; c < Math.min(2, audio.numberOfChannels); c++) chans.push(audio.getChannelData(c));
    if (!trackId) trackId = await newTrack('audio', E.baseName(file.name), place);
    const wav = encodeWAV(interleave(chans), audio.sampleRate, chans.length);
    const r = await api.uploadAudio(wav, trackId, Math.max(0, Math.round(at)), E.baseName(file.name));
    await refresh();
    const found = store.findClip(r.clipId);
    store.setView({ selectedClipId: r.clipId, selectedClipIds: [] });
    if (found) store.setSelection({ trackIds: [trackId], startTick: found.clip.start, endTick: found.clip.end });
    toast('Imported ' + file.name + ' (' + Number(r.seconds || 0).toFixed(1) + ' s)');
    return { clipId: r.clipId, trackId, end: found ? found.clip.end : at };
  } catch (e) {
    fail('Import audio: ' + e.message);
    return null;
  }
}

export function pickAudioFile(callback) {
  pick('audio/*,.wav,.mp3,.m4a,.aif,.aiff,.flac,.ogg', callback);
}

export function pick(accept, callback) {
  const input = document.createElement('input');
  input.type = 'file';
  input.accept = accept;
  input.addEventListener('change', () => {
    const f = input.files?.[0];
    input.value = '';
    if (f) callback(f);
  });
  input.click();
}

// Asks for the file's tempo and meter maps when the project has no tracks.
export async function importMidiFile(file) {
  const maps = store.tracks.length === 0;
  return api.importMidi(await file.arrayBuffer(), maps);
}

const barStart = (tick) => {
  store.ensureBars(tick);
  return store.timing.bars[store.barAt(tick)].tick;
};

// The first bar line at or after a tick.
const barAtOrAfter = (tick) => {
  store.ensureBars(tick, store.barAt(tick) + 2);
  const b = store.barAt(tick);
  const bars = store.timing.bars;
  return bars[b].tick === tick ? tick : bars[b + 1].tick;
};

// Files one at a time, in order. Several audio files land one after the
// other on the same track, each at the first bar line at or after the
// previous one's end, so none replaces another.
export async function dropFiles(files, trackId, tick) {
  let at = barStart(Math.max(0, tick));
  let target = trackId;
  for (const f of files) {
    if (E.isMidiFile(f.name)) {
      try {
        const r = await importMidiFile(f);
        await refresh();
        toast('Imported ' + r.tracks + ' MIDI track(s)');
      } catch (e) {
        fail('Import MIDI: ' + e.message);
      }
      continue;
    }
    const t = store.tracks.find((x) => x.id === target);
    let place;
    let onto = '';
    if (t && t.raw.input === 'audio') onto = t.id;
    else if (t && t.raw.input !== 'bus') place = { after: t.id };
    else place = 'end';
    const got = await importAudio(f, onto, at, place);
    if (!got) continue;
    target = got.trackId;
    at = barAtOrAfter(got.end);
  }
}

export function setMix(trackId, patch, commit) {
  const p = store.project;
  if (!p) return;
  const tracks = p.tracks || [];
  const t = tracks.find((x) => x.id === trackId);
  if (!t) return;
  const mix = { ...(t.mix || {}), ...patch };
  const mixOf = (x) => (x.id === trackId ? mix : x.mix || {});
  const tell = (x) => {
    const m = mixOf(x);
    engine.mix({ id: x.id, volume: m.volume ?? 1, pan: m.pan ?? 0, audible: audible(tracks, x, mixOf) });
  };
  if ('solo' in patch) tracks.forEach(tell);
  else tell(t);
  // A refusal puts the engine and the boxes back to what the project holds.
  if (commit) {
    cmd('SetMix', { trackId, ...patch }).catch(() => {
      engine.syncTracks(store.project);
      views.heads?.render();
    });
  }
}

export async function deleteTrack(id) {
  const t = store.tracks.find((x) => x.id === id);
  if (!t) return;
  if (t.clips.some((c) => c.origin === 'human')) {
    const { confirmBox } = await import('../views/ask.js');
    const yes = await confirmBox('Delete “' + t.name + '” and its recorded clips?', { ok: 'Delete', danger: true, hint: 'Undo is available.' });
    if (!yes) return;
  }
  if (store.transport.armedTrackId === id) {
    store.setTransport({ armedTrackId: '' });
    engine.arm('');
  }
  await cmd('RemoveTrack', { trackId: id }).catch(quiet);
}

export async function renameTrack(id) {
  if (!store.ui.mixView) {
    views.heads?.rename(id);
    return;
  }
  const t = store.tracks.find((x) => x.id === id);
  if (!t) return;
  const { ask } = await import('../views/ask.js');
  const name = await ask('Name', t.name);
  if (name) await cmd('RenameTrack', { trackId: id, name }).catch(quiet);
}

export async function duplicateClip(id, at) {
  const f = store.findClip(id);
  if (!f) return;
  try {
    const reply = await cmd('DuplicateClip', { clipId: id, start: at ?? f.clip.end });
    await refresh();
    const nid = reply?.cmd?.newClipId;
    if (nid) {
      const c = store.findClip(nid);
      store.setView({ selectedClipId: nid, selectedClipIds: [] });
      if (c) store.setSelection({ trackIds: [c.track.id], startTick: c.clip.start, endTick: c.clip.end });
    }
  } catch {
    // The toast has told the user.
  }
}

export const deleteClip = (id) => cmd('DeleteClip', { clipId: id }).catch(quiet);

export async function deleteClips(ids) {
  await cmd('DeleteClips', { clipIds: ids }).catch(quiet);
  store.setView({ selectedClipId: '', selectedClipIds: [] });
}

export const selectedClips = () => E.selectedClips(store);
export const editTargets = () => E.editTargets(store);

export async function copySelection(cut) {
  const src = E.copySource(store);
  if (!src) return false;
  try {
    const reply = await api.copyClips(src);
    shared.clipboard = E.clipboardOf(reply, store.tracks, session.tabKey);
    if (cut) {
      if (src.clipIds) await deleteClips(src.clipIds);
      else await cmd('ClearRange', src).catch(quiet);
    }
    toast(E.copiedText(cut, E.clipCount(reply), !src.clipIds), 'info', 1400);
  } catch (e) {
    fail('Copy: ' + e.message);
  }
  return true;
}

export async function paste(trackId, tick) {
  const plan = E.pastePlan(shared.clipboard, store.tracks, trackId, Math.max(0, Math.round(tick)), session.tabKey, mod);
  if (plan.error) {
    toast(plan.error);
    return;
  }
  try {
    await cmd('PasteClips', plan.cmd);
  } catch {
    return;
  }
  store.setView({ selectedClipId: '', selectedClipIds: [] });
  store.setSelection({ trackIds: plan.cmd.tracks.map((t) => t.trackId), startTick: plan.cmd.at, endTick: plan.cmd.at + plan.cmd.len });
}

export async function quantizeTargets(strength) {
  const body = E.quantizeBody(editTargets(), store.ui.snap || 240, strength, store.rev);
  if (!body) {
    toast('Select a MIDI clip, or drag across tracks and bars, to quantize.');
    return;
  }
  try {
    await api.quantize(body);
    await refresh();
    const n = body.clipIds.length;
    toast('Quantized ' + n + ' clip' + (n === 1 ? '' : 's'), 'info', 2500);
  } catch (e) {
    fail('Quantize: ' + e.message);
  }
}

export async function splitTargets() {
  const plan = E.splitPlan(store);
  if (plan.error) {
    toast(plan.error);
    return;
  }
  if (plan.clipId) {
    await cmd('SplitClip', { clipId: plan.clipId, tick: plan.tick }).catch(quiet);
    return;
  }
  let any = false;
  for (const edge of plan.edges) {
    for (const id of plan.trackIds) {
      const t = store.tracks.find((x) => x.id === id);
      const c = t && E.crossing(t, edge);
      if (!c) continue;
      try {
        await cmd('SplitClip', { clipId: c.id, tick: edge });
      } catch {
        return;
      }
      any = true;
      await refresh();
    }
  }
  if (!any) toast('Nothing crosses the selection edges, so there was nothing to split.');
}

export async function transposeTargets(semitones) {
  const ids = editTargets().clips.map((x) => x.clip.id);
  if (!ids.length) {
    toast('Select a clip, or drag across tracks and bars, to transpose.');
    return;
  }
  await cmd('Transpose', { clipIds: ids, semitones }).catch(quiet);
}

export async function generate(name, trackId, startTick, endTick) {
  try {
    const r = await api.generate({ slot: { trackId, startTick, endTick }, generator: name, params: {}, count: 3, seed: 0 });
    showSide('producer');
    toast((r.variants || []).length + ' ideas staged: audition them under Proposals');
  } catch (e) {
    fail('Generate: ' + e.message);
  }
}
