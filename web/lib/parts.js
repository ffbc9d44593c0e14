// Which family of parts a track plays, for ordering the generators offered
// on its lane; no page access.

// A project track's family: "drums", "bass", "keys", …, "vocal" for an
// audio track and "other" for a bus.
export function partOf(track) {
  if (!track) return 'other';
  if (track.input === 'bus') return 'other';
  if (track.input === 'audio') return 'vocal';
  const inst = track.instrument || {};
  if (inst.drums || track.role === 'drums') return 'drums';
  const p = Number(inst.program) || 0;
  if (p < 24) return 'keys';
  if (p < 32) return 'guitar';
  if (p < 40) return 'bass';
  if (p < 56) return 'strings';
  if (p < 88) return 'lead';
  if (p < 96) return 'pad';
  return 'other';
}

// The generators with those of the family first, each part in the list's
// own order.
export function generatorsFor(list, family) {
  const mine = [];
  const rest = [];
  for (const g of list || []) (String(g.name).startsWith(family) ? mine : rest).push(g);
  return mine.concat(rest);
}
