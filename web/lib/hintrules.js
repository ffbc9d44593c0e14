// The hints without the page: when each hint's moment comes (from the
// commands the user's interface sent, the transport's starts and clicks on
// the Play button), and whether a card may show then. Times are
// milliseconds from an injected clock.

export const MIN_GAP = 4 * 60 * 1000;
export const PER_SESSION = 3;
export const SHOWN_MS = 20000;
export const MAX_IGNORED = 2;

export const RULES = [
  {
    id: 'mix-view',
    text: 'Mixing several tracks? The Mix view (Tab) puts every track\'s fader side by side, with sends and buses.',
    target: '#transport [data-act="mix"]',
  },
  {
    id: 'trim-edges',
    text: 'To shorten a clip, drag its start or end edge in the arrangement. There\'s no need to split it and delete the rest.',
    target: '',
  },
  { id: 'space-plays', text: 'Space plays and stops from anywhere, and Home goes back to the start.', target: '#transport [data-act="play"]' },
  {
    id: 'loop',
    text: 'Playing the same part again and again? Turn on the loop (L) and drag in the strip above the bar numbers to set it.',
    target: '#transport [data-act="loop"]',
  },
  {
    id: 'history',
    text: 'Undoing a lot? History lists every change: jump back to any point in one click, or take back just one change.',
    target: '#transport [data-act="history"]',
  },
  {
    id: 'browser',
    text: 'Trying out sounds? The Browser (B) lets you hear instruments before you pick one, and drag them onto tracks.',
    target: '.sidetabs [data-side="browser"]',
  },
];

// What the user did, as the watchers see it:
//   {kind: "cmd", type, payload, mixOpen}   a command the page sent
//   {kind: "start", tick, looping}          playback started at tick
//   {kind: "play"}                          a click on the Play button
// feed(event, now) gives the ids of the hints whose moment came.
export function watchers() {
  const mix = { n: 0, tracks: new Set() };
  let lastSplit = -Infinity;
  let plays = 0;
  let starts = [];
  let undos = [];
  let instruments = 0;
  return function feed(ev, now) {
    const out = [];
    if (ev.kind === 'cmd') {
      const p = ev.payload || {};
      switch (ev.type) {
        case 'SetMix':
          if (!ev.mixOpen && ('volume' in p || 'pan' in p)) {
            mix.n++;
            mix.tracks.add(p.trackId);
            if (mix.n >= 5 && mix.tracks.size >= 2) out.push('mix-view');
          }
          break;
        case 'SplitClip':
          lastSplit = now;
          break;
        case 'DeleteClip':
          if (now - lastSplit <= 30000) out.push('trim-edges');
          break;
        case 'Undo':
          undos = undos.filter((t) => now - t < 60000);
          undos.push(now);
          if (undos.length >= 6) out.push('history');
          break;
        case 'SetInstrument':
          if (++instruments >= 4) out.push('browser');
          break;
      }
    } else if (ev.kind === 'play') {
      if (++plays >= 5) out.push('space-plays');
    } else if (ev.kind === 'start') {
      starts = starts.filter((s) => now - s.at <= 3 * 60 * 1000);
      starts.push({ at: now, tick: ev.tick });
      if (!ev.looping && starts.filter((s) => Math.abs(s.tick - ev.tick) <= 960).length >= 3) out.push('loop');
    }
    return out;
  };
}

// Whether a card for rule id may show now: hints on, the hint neither
// answered nor shown twice, no card showing, fewer than three shown since
// the page loaded, and the gap since the last one passed.
export function mayShow(state, prefs, id, now) {
  if (prefs.off) return false;
  const seen = prefs.seen[id];
  if (seen && (seen.done || seen.n >= MAX_IGNORED)) return false;
  if (state.showing) return false;
  if (state.shown >= PER_SESSION) return false;
  return !(state.last !== null && now - state.last < state.gap);
}

// Reads the stored preferences; anything unreadable counts as none.
export function readPrefs(text) {
  let v = null;
  try {
    v = JSON.parse(text || 'null');
  } catch {
    v = null;
  }
  const prefs = { off: false, seen: {} };
  if (!v || typeof v !== 'object') return prefs;
  prefs.off = v.off === true;
  if (v.seen && typeof v.seen === 'object') {
    for (const [id, s] of Object.entries(v.seen)) {
      if (s && typeof s === 'object') prefs.seen[id] = { n: Number.isInteger(s.n) && s.n > 0 ? s.n : 0, done: s.done === true };
    }
  }
  return prefs;
}
