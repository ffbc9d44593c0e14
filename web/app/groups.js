// Group and colour operations shared by the track heads, the menus and the
// keyboard: grouping tracks, the group menu, group and track colours, and
// selecting a group's tracks.
import { store, cmd, refresh, shared, pickColor } from './ctx.js';
import { openMenu } from '../views/menu.js';
import { nextGroupN } from '../lib/edits.js';
import { mod } from './menus.js';
import { views } from './views.js';

const quiet = () => {};
// The last number this page gave a group: two groupings in a row before
// the first snapshot arrives still get two numbers.
let lastN = 0;

export const groupN = () => nextGroupN([...store.groups.values()], lastN);

const members = (id) => store.tracks.filter((t) => t.group === id);

export async function groupTracks(ids) {
  if (!ids || !ids.length) return;
  const n = groupN();
  lastN = n;
  let reply;
  try {
    reply = await cmd('GroupTracks', { id: '', name: 'Group ' + n, trackIds: ids });
  } catch {
    return;
  }
  await refresh();
  const id = reply?.cmd?.id;
  // Named straight away: the new group's rename opens once it is drawn.
  if (id) requestAnimationFrame(() => views.heads?.renameGroup(id));
}

export function selectGroup(id, add) {
  const ids = members(id).map((t) => t.id);
  const trackIds = add ? [...new Set([...store.selection.trackIds, ...ids])] : ids;
  store.setSelection({ trackIds });
  if (ids[0]) views.focusTrack?.(ids[0]);
}

// An element to open a picker at, else the last context menu's position.
export const anchorAt = (element) => (element && element.isConnected ? element : shared.lastMenuXY);

export function groupColor(id, anchor) {
  const g = store.groups.get(id);
  if (!g) return;
  pickColor(anchorAt(anchor), g.color || '', (color) => cmd('SetGroup', { groupId: id, color }).catch(quiet));
}

export function trackColor(id, anchor) {
  const t = store.tracks.find((x) => x.id === id);
  if (!t) return;
  pickColor(anchorAt(anchor), t.raw.color || '', (color) => cmd('SetTrackColor', { trackId: id, color }).catch(quiet));
}

const lastMember = (id) => {
  let last = -1;
  store.tracks.forEach((t, i) => {
    if (t.group === id) last = i;
  });
  return last;
};

// The colour and group entries of a track's menus. The tracks meant are
// the selected ones when the track is among them, else the track alone.
export function groupItems(track) {
  const sel = store.selection.trackIds;
  const ids = sel.includes(track.id) ? sel.slice() : [track.id];
  const items = [
    { label: 'Colour…', run: () => trackColor(track.id) },
    { label: ids.length > 1 ? 'Group ' + ids.length + ' tracks' : 'Group this track', hint: mod + 'G', run: () => groupTracks(ids) },
  ];
  const g = track.group && store.groups.get(track.group);
  if (g) {
    items.push({
      label: 'Remove from “' + g.name + '”',
      run: () => cmd('MoveTrack', { trackId: track.id, index: lastMember(g.id), group: '' }).catch(quiet),
    });
  }
  return items;
}

function unfold(id) {
  if (store.collapsed?.has(id)) store.toggleGroup(id, false);
}

async function addInGroup(g, kind) {
  const n = members(g.id).length;
  const midi = kind === 'midi';
  try {
    await cmd('AddTrack', {
      id: '', name: g.name + (midi ? ' midi ' : ' audio ') + (n + 1), role: midi ? 'keys' : 'other', input: midi ? '' : 'audio',
      group: g.id, index: lastMember(g.id) + 1,
    });
  } catch {
    return;
  }
  unfold(g.id);
}

export function groupMenu(id, x, y) {
  const g = store.groups.get(typeof id === 'object' && id ? id.id : id);
  if (!g) return;
  shared.lastMenuXY = { x, y };
  const folded = !!store.collapsed?.has(g.id);
  const hasBus = members(g.id).some((t) => t.raw.input === 'bus');
  openMenu(x, y, [
    { header: 'Group: ' + g.name },
    { label: folded ? 'Unfold (show its tracks)' : 'Fold away', hint: 'double-click', run: () => store.toggleGroup(g.id) },
    { label: 'Rename', run: () => views.heads?.renameGroup(g.id) },
    { label: 'Colour…', run: () => groupColor(g.id) },
    { label: 'Select its tracks', run: () => selectGroup(g.id, false) },
    { sep: true },
    hasBus
      ? { label: 'Has a group bus', disabled: true }
      : {
        label: 'Add a group bus (one fader and effects for the group)',
        run: () => cmd('AddGroupBus', { groupId: g.id, id: '' }).then(() => unfold(g.id), quiet),
      },
    { label: 'New MIDI track in the group', run: () => addInGroup(g, 'midi') },
    { label: 'New audio track in the group', run: () => addInGroup(g, 'audio') },
    { sep: true },
    { label: 'Ungroup (keep the tracks)', hint: '⇧' + mod + 'G', run: () => cmd('Ungroup', { groupId: g.id }).catch(quiet) },
  ]);
}
