// The page's keyboard shortcuts.
import { store, cmd } from './ctx.js';
import { isTyping } from '../lib/util.js';
import { views, seek, home, toggleLoop, loopSelection, togglePlay, toggleMetronome, showSide, showHelp } from './views.js';
import * as playback from './playback.js';
import { snap } from '../lib/viewport.js';

const silent = () => {};
export const mod = /^Mac/.test(globalThis.navigator?.platform || '') ? '⌘' : 'Ctrl+';

export function modShortcut(e) {
  const k = e.key.toLowerCase();
  if (k === 'z') {
    cmd(e.shiftKey ? 'Redo' : 'Undo', {}).catch(silent);
    return true;
  }
  if (k === 'y') {
    cmd('Redo', {}).catch(silent);
    return true;
  }
  if (k === 'l') {
    loopSelection();
    return true;
  }
  return false;
}

function arrow(dir, bar) {
  if (store.transport.playing) return;
  const t = store.playheadTick;
  let next;
  if (bar) {
    store.ensureBars(t, store.barAt(t) + 2);
    const b = store.barAt(t);
    const bars = store.timing.bars;
    if (dir > 0) next = bars[b + 1].tick;
    else next = bars[b].tick === t && b > 0 ? bars[b - 1].tick : bars[b].tick;
  } else {
    const g = store.ui.snap || 240;
    next = Math.max(0, snap(t + dir * g, g));
  }
  seek(next);
  views.arrange?.follow(next);
}

function onKey(e) {
  if (isTyping(e.target)) return;
  const focused = document.activeElement;
  if (focused?.type === 'range' && /^(Arrow|Page|Home|End)/.test(e.key)) return;
  if ((e.ctrlKey || e.metaKey) && !e.altKey) {
    if (modShortcut(e)) e.preventDefault();
    return;
  }
  if (!store.project) return;
  switch (e.key) {
    case 'Home':
      e.preventDefault();
      home();
      return;
    case '?':
      showHelp();
      return;
    case 'b':
      if (store.transport.armedTrackId) break;
      showSide(document.querySelector('#browser').hidden ? 'browser' : 'producer');
      return;
    case 'ArrowLeft':
    case 'ArrowRight':
      e.preventDefault();
      arrow(e.key === 'ArrowRight' ? 1 : -1, e.shiftKey);
      return;
    case 'l':
      toggleLoop();
      return;
    case 'm':
      toggleMetronome();
      return;
    case 'p':
      views.perf?.toggle();
      return;
    case 'Escape':
      if (store.transport.playing || playback.loading()) playback.stop();
      store.setSelection({ startTick: 0, endTick: 0 });
      return;
    case 'u':
      cmd('Undo', {}).catch(silent);
      return;
  }
  if (e.code === 'Space') {
    e.preventDefault();
    togglePlay();
  }
}

export function init() {
  addEventListener('keydown', onKey);
  // Keys belong to the page, not to the last button or slider used.
  addEventListener('pointerup', () =>
    setTimeout(() => {
      const a = document.activeElement;
      if (a && (a.tagName === 'BUTTON' || a.type === 'range')) a.blur();
    }, 0));
}
