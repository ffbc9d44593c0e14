// The arrangement's right-click menus: the ruler and the lanes, with and
// without a clip. Each entry runs one operation or submits one command.
import { store, cmd, status, barTicks } from './ctx.js';
import { openMenu } from '../views/menu.js';
import * as playback from './playback.js';

export const mod = /^Mac/.test(globalThis.navigator?.platform || '') ? '⌘' : 'Ctrl+';
const quiet = () => {};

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

export function rulerMenu(tick, x, y) {
  const l = store.ui.loop;
  const has = !!(l && l.end > l.start);
  openMenu(x, y, [
    { label: 'Play from here', run: () => playFrom(tick) },
    { sep: true },
    { label: 'Loop on', hint: 'L', checked: store.transport.loop, run: () => playback.toggleLoop() },
    {
      label: 'Set loop start here', disabled: has && tick >= l.end,
      run: () => (has ? loopRange(tick, l.end) : loopRange(tick, tick + barTicks(tick, 4))),
    },
    { label: 'Set loop end here', disabled: !has || tick <= l.start, run: () => loopRange(l.start, tick) },
    { label: 'Loop selection', hint: mod + 'L', run: () => playback.loopSelection() },
  ]);
}

// A clip's menu (the arrangement has selected it already), or the menu of
// empty lane space at the tick.
export function laneMenu(trackId, tick, clip, x, y, createClip) {
  const track = store.tracks.find((t) => t.id === trackId);
  if (!track || track.raw.input === 'bus') return;
  if (clip) {
    const raw = clip.raw;
    openMenu(x, y, [
      { header: raw.audioRef ? 'Audio clip' : clip.origin + ' clip' },
      { label: 'Split here', hint: mod + 'E at playhead', disabled: !(tick > clip.start && tick < clip.end), run: () => cmd('SplitClip', { clipId: clip.id, tick }).catch(quiet) },
      { label: 'Loop this clip', hint: mod + 'L', run: () => loopRange(clip.start, clip.end) },
      { sep: true },
      raw.locked
        ? { label: 'Unlock (let the producer edit it)', run: () => cmd('SetClipLock', { clipId: clip.id, locked: false }).catch(quiet) }
        : { label: 'Lock (protect from the producer)', run: () => cmd('SetClipLock', { clipId: clip.id, locked: true }).catch(quiet) },
      { label: 'Delete', hint: '⌫', run: () => cmd('DeleteClip', { clipId: clip.id }).catch(quiet) },
    ]);
    return;
  }
  const bar = barStart(tick);
  const items = [
    { label: 'Place playhead here', run: () => store.setPlayhead(tick) },
    { label: 'Play from here', run: () => playFrom(tick) },
    { label: 'Loop this bar', run: () => loopRange(bar, bar + barTicks(bar, 1)) },
  ];
  if (track.raw.input !== 'audio') items.push({ sep: true }, { label: 'New MIDI clip here (4 bars)', hint: 'double-click', run: () => createClip(trackId, bar) });
  openMenu(x, y, items);
}
