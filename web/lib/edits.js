// What the track and clip operations work out before they talk to the
// server: new names, what an edit applies to, where a paste lands, where
// a split cuts. Pure functions of the store's state, so they hold no page.

const PREFIX = { midi: 'MIDI ', audio: 'Audio ', bus: 'Bus ' };

const highest = (names, prefix) => {
  let n = 0;
  const re = new RegExp('^' + prefix.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '(\\d+)$');
  for (const name of names) {
    const m = re.exec(name || '');
    if (m) n = Math.max(n, Number(m[1]));
  }
  return n;
};

// "MIDI 5" after "MIDI 1" and "MIDI 4"; names of another form do not count.
export function trackName(tracks, kind) {
  const prefix = PREFIX[kind] || PREFIX.midi;
  return prefix + (highest(tracks.map((t) => t.name), prefix) + 1);
}

// One more than any "Group n" present and than the last number used here.
export function nextGroupN(groups, last = 0) {
  return Math.max(last, highest(groups.map((g) => g.name), 'Group ')) + 1;
}

const isAudio = (clip) => !!clip.raw?.audioRef;

// The selected clips when several are, else the selected clip, else none;
// only clips still in the project.
export function selectedClips(s) {
  const ids = s.ui.selectedClipIds || [];
  if (ids.length > 1) return ids.map((id) => s.findClip(id)).filter(Boolean);
  const one = s.ui.selectedClipId && s.findClip(s.ui.selectedClipId);
  return one ? [one] : [];
}

// {clips: [{track, clip}], start, end}; start = end = 0 means whole clips.
export function editTargets(s) {
  const picked = selectedClips(s);
  if (picked.length) return { clips: picked, start: 0, end: 0 };
  const sel = s.selection;
  const range = sel.endTick > sel.startTick;
  if (s.ui.trackView && !range) {
    const t = s.tracks.find((x) => x.id === s.ui.trackView);
    return { clips: t ? t.clips.filter((c) => !c.pending).map((clip) => ({ track: t, clip })) : [], start: 0, end: 0 };
  }
  if (range && sel.trackIds.length) {
    const clips = [];
    for (const t of s.tracks) {
      if (!sel.trackIds.includes(t.id)) continue;
      for (const c of t.clips) if (!c.pending && c.end > sel.startTick && c.start < sel.endTick) clips.push({ track: t, clip: c });
    }
    return { clips, start: sel.startTick, end: sel.endTick };
  }
  return { clips: [], start: 0, end: 0 };
}

export const midiOnly = (targets) => targets.clips.filter((x) => !isAudio(x.clip));

// The body of a quantize request, or null when no MIDI clip is meant.
export function quantizeBody(targets, grid, strength, baseRev) {
  const ids = midiOnly(targets).map((x) => x.clip.id);
  if (!ids.length) return null;
  return { clipIds: ids, grid, strength, startTick: targets.start, endTick: targets.end, baseRev };
}

// What a copy asks the server for: the picked clips whole, else the time
// selection on its tracks that are not buses; null when nothing is meant.
export function copySource(s) {
  const picked = selectedClips(s);
  if (picked.length) return { clipIds: picked.map((x) => x.clip.id) };
  const sel = s.selection;
  if (!(sel.endTick > sel.startTick)) return null;
  const ids = s.tracks.filter((t) => sel.trackIds.includes(t.id) && t.raw.input !== 'bus').map((t) => t.id);
  return ids.length ? { trackIds: ids, start: sel.startTick, end: sel.endTick } : null;
}

// The clipboard from a copy's answer: each track's distance in rows from
// the first (topmost) copied track in the present order.
export function clipboardOf(reply, tracks, project) {
  const index = (id) => tracks.findIndex((t) => t.id === id);
  const list = (reply.tracks || []).filter((t) => index(t.trackId) >= 0).sort((a, b) => index(a.trackId) - index(b.trackId));
  const first = list.length ? index(list[0].trackId) : 0;
  return { project, len: reply.len, tracks: list.map((t) => ({ trackId: t.trackId, rel: index(t.trackId) - first, clips: t.clips || [] })) };
}

export const clipCount = (reply) => (reply.tracks || []).reduce((n, t) => n + (t.clips || []).length, 0);

export function copiedText(cut, n, range) {
  return (cut ? 'Cut' : 'Copied') + ' ' + n + ' clip' + (n === 1 ? '' : 's') + (range ? ' (the selection)' : '');
}

// {error} or the PasteClips payload.
export function pastePlan(clipboard, tracks, trackId, tick, project, mod) {
  if (!clipboard) return { error: 'Nothing to paste: select clips or drag across some bars, then ' + mod + 'C.' };
  if (clipboard.project !== project) return { error: 'Paste in the project you copied from (its audio lives there).' };
  const firstId = trackId || clipboard.tracks[0]?.trackId;
  const base = tracks.findIndex((t) => t.id === firstId);
  const out = [];
  for (const t of clipboard.tracks) {
    const target = base >= 0 ? tracks[base + t.rel] : null;
    if (!target) return { error: 'Not enough tracks below to paste ' + clipboard.tracks.length + " tracks' clips here." };
    out.push({ trackId: target.id, clips: t.clips });
  }
  return { cmd: { at: tick, len: clipboard.len, tracks: out } };
}

// The first split step: {error}, {info}, a {clipId, tick} at the playhead,
// or {edges: [start, end], trackIds} to cut at the range's edges.
export function splitPlan(s) {
  const sel = s.selection;
  const range = sel.endTick > sel.startTick;
  const picked = s.ui.selectedClipId && s.findClip(s.ui.selectedClipId);
  if (picked) {
    const c = picked.clip;
    const inside = range && sel.trackIds.includes(picked.track.id) && sel.startTick < c.end && sel.endTick > c.start &&
      !(sel.startTick === c.start && sel.endTick === c.end);
    if (!inside) {
      const t = s.playheadTick;
      if (!(t > c.start && t < c.end)) return { error: 'Move the playhead (click the ruler) inside the clip to split it there.' };
      return { clipId: c.id, tick: t };
    }
  }
  if (!range || !sel.trackIds.length) return { error: 'Select a clip, or drag across tracks and bars, to split.' };
  return { edges: [sel.startTick, sel.endTick], trackIds: s.tracks.filter((t) => sel.trackIds.includes(t.id)).map((t) => t.id) };
}

// The clip of a track that crosses tick strictly and is not pending.
export function crossing(track, tick) {
  return track.clips.find((c) => !c.pending && c.start < tick && c.end > tick) || null;
}

// bass/line -> "Bass line"
export function genLabel(name) {
  const t = String(name).replace(/[/_-]+/g, ' ').trim();
  return t.charAt(0).toUpperCase() + t.slice(1);
}

// A file's name without its extension, at most 40 characters.
export function baseName(name) {
  const n = String(name || '');
  const dot = n.lastIndexOf('.');
  return (dot > 0 ? n.slice(0, dot) : n).slice(0, 40);
}

export const isMidiFile = (name) => /\.midi?$/i.test(String(name || ''));
