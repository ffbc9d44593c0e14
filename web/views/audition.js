// The variant being auditioned, as the arrangement draws it in its clip's
// place: its notes packed like a clip's, and its label.
import { packNotes } from '../lib/store.js';

const packed = new WeakMap();

// {notes, minPitch, maxPitch, start, end, label} when the clip's variant is
// being auditioned, else null.
export function auditioned(store, clip) {
  const id = store.ui.auditionId;
  if (!id || !clip.raw.variants?.length) return null;
  const v = clip.raw.variants.find((x) => x.id === id);
  if (!v) return null;
  let p = packed.get(v);
  if (!p) {
    p = packNotes(v.notes);
    packed.set(v, p);
  }
  return { notes: p.notes, minPitch: p.minPitch, maxPitch: p.maxPitch, start: clip.start, end: clip.end, label: '▶ ' + String(v.label ?? '') };
}
