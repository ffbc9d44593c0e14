// Automation: what a track (or the master, id "") can automate, the lane
// changes it submits, the Automation view's switch, and the lane and
// control menus. The lanes are drawn and edited on the arrangement; their
// headers are rows of the track heads.
import { store, engine, cmd, refresh } from './ctx.js';
import { openMenu } from '../views/menu.js';
import { AUTO_H } from '../lib/store.js';
import { TOP } from '../views/arrange.js';
import { clamp } from '../lib/util.js';
import * as lanes from '../lib/autolane.js';
import * as viewsMod from './views.js';

const quiet = () => {};
const tracks = () => store.project?.tracks || [];
const findTrack = (id) => tracks().find((t) => t.id === id) || null;

export function paramMeta(chain, target, track) {
  return lanes.paramMeta(chain, target, track, { schema: engine.schema, tracks: tracks() });
}

export const metaFor = (trackId, target) => lanes.laneMeta(store.project, engine.schema, trackId, target);

export const { lanePlausible } = lanes;

export const autoTargets = (trackId) => lanes.autoTargets(store.project, engine.schema, trackId);

// An empty points list removes the lane; off stays as the lane has it
// unless given.
export function setAutomation(trackId, target, points, off) {
  const present = metaFor(trackId, target)?.off ?? false;
  const lane = { id: '', target, points: lanes.wholeTicks(points || []), off: off ?? present };
  return cmd('SetAutomation', { trackId, lane });
}

export function toggleAuto(on) {
  if (on) {
    // The track view and the Mix view share the arrangement's place.
    viewsMod.closeTrack?.();
    if (store.ui.mixView) viewsMod.showMix?.(false);
  }
  store.setView({ autoMode: !!on });
  viewsMod.views.transport?.renderState();
}

// The lane of the target, made when missing (one point at tick 0 with the
// present value), in view in the Automation view.
export async function automate(trackId, target) {
  const meta = metaFor(trackId, target);
  if (!meta) return;
  if (!meta.lane) {
    try {
      await setAutomation(trackId, target, [{ tick: 0, value: meta.value }]);
    } catch {
      return;
    }
    await refresh();
  }
  if (!store.ui.autoMode) toggleAuto(true);
  const row = store.rows.find((r) => r.kind === 'auto' && r.trackId === trackId && r.target === target);
  const arrange = viewsMod.views.arrange;
  if (!row || !arrange) return;
  const sy = clamp(store.ui.scrollY, 0, arrange.maxScrollY);
  const room = arrange.main.height - TOP;
  if (row.y < sy || row.y + row.h > sy + room) store.setView({ scrollY: clamp(row.y - AUTO_H, 0, arrange.maxScrollY) });
}

// A track's (or the master's) lane of the target, described or not.
function laneOf(trackId, target) {
  const list = trackId ? findTrack(trackId)?.automation : store.project?.masterAutomation;
  return (list || []).find((l) => l.target === target) || null;
}

// The menu of a lane (from its row, with the point under the pointer, or
// from its header with none: index -1). A lane whose target is gone can
// still be removed.
export function autoMenu(trackId, index, x, y, target) {
  const meta = metaFor(trackId, target);
  const lane = laneOf(trackId, target);
  const points = lane?.points || [];
  const point = lane && index >= 0 && index < points.length;
  openMenu(x, y, [
    { header: meta?.label || target },
    { label: 'Delete point', hint: 'double-click', disabled: !point, run: () => setAutomation(trackId, target, points.filter((_, i) => i !== index)).catch(quiet) },
    {
      label: lane?.off ? 'Turn automation on' : 'Turn automation off (use the fixed value)', disabled: !lane,
      run: () => setAutomation(trackId, target, points, !lane.off).catch(quiet),
    },
    { label: 'Remove this lane', disabled: !lane, run: () => setAutomation(trackId, target, []).catch(quiet) },
    { sep: true },
    { label: 'Leave the Automation view', hint: 'A', run: () => toggleAuto(false) },
  ]);
}

// The menu of a control that can be automated: "master" is the master,
// an empty device id the track's own mixer (param "volume" or "pan").
export function paramMenu(trackId, deviceId, param, x, y) {
  const id = trackId === 'master' ? '' : trackId;
  const target = deviceId ? deviceId + ':' + param : param;
  const meta = metaFor(id, target);
  const lane = meta?.lane || null;
  openMenu(x, y, [
    { label: lane ? 'Show its automation' : 'Automate', hint: 'A view', disabled: !meta, run: () => automate(id, target) },
    { label: lane?.off ? 'Turn automation on' : 'Turn automation off', disabled: !lane, run: () => setAutomation(id, target, lane.points || [], !lane.off).catch(quiet) },
    { label: 'Remove automation', disabled: !lane, run: () => setAutomation(id, target, []).catch(quiet) },
  ]);
}
