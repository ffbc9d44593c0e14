// Small tips that appear when what the user is doing has an easier way: a
// card in the corner, at most one at a time, a few minutes apart and a few
// per page load. A hint the user answers never returns; one ignored twice
// is retired. Loaded on first use.
import { el } from '../lib/util.js';
import { RULES, MIN_GAP, SHOWN_MS, watchers, mayShow, readPrefs } from '../lib/hintrules.js';

export { RULES };

const KEY = 'marbulon.hints';
const LEAVE_MS = 10000;
const HIDE_MS = 250;
const GLOW_MS = 4500;

// Preferences that cannot be stored last for the page.
let memo = null;
function load() {
  if (memo) return memo;
  let text = null;
  try {
    text = localStorage.getItem(KEY);
  } catch {
    text = null;
  }
  memo = readPrefs(text);
  return memo;
}
function save() {
  try {
    localStorage.setItem(KEY, JSON.stringify(memo));
  } catch {
    // Kept for this page only.
  }
}

const state = { forced: false, watching: false, last: null, shown: 0, showing: null, gap: MIN_GAP, deps: null, now: () => Date.now() };

export function prefs() {
  return load();
}

function watch() {
  const { store } = state.deps;
  const feed = watchers();
  const take = (ev) => {
    for (const id of feed(ev, state.now())) {
      const rule = RULES.find((r) => r.id === id);
      if (rule) show(rule);
    }
  };
  store.addEventListener('cmd', (e) => take({ kind: 'cmd', type: e.detail.type, payload: e.detail.payload, mixOpen: !!store.ui.mixView }));
  store.addEventListener('transport', (e) => {
    if (e.detail && e.detail.playing === true) take({ kind: 'start', tick: store.playheadTick, looping: !!store.transport.loop });
  });
  // The Play button's own clicks (Space plays too, and is the easier way).
  document.addEventListener('click', (e) => {
    if (e.target instanceof Element && e.target.closest('#transport [data-act="play"]')) take({ kind: 'play' });
  }, true);
  state.watching = true;
}

// o.force: start even when hints are off; o.gap: another time between
// hints, which also starts the count of hints shown again; o.now: the clock.
export function start(store, o = {}) {
  state.deps = { store };
  // Forced on while off: on for this page until turned off here.
  if (o.force && load().off) state.forced = true;
  if (o.now) state.now = o.now;
  if (o.gap !== undefined) {
    state.gap = o.gap;
    state.shown = 0;
  }
  if (state.watching) return;
  if (load().off && !o.force) return;
  watch();
}

export function setEnabled(on) {
  state.forced = false;
  load().off = !on;
  save();
  if (!on) hide(state.showing);
  else if (!state.watching && state.deps) watch();
}

// Forgets what was seen; the on/off choice stays.
export function resetSeen() {
  load().seen = {};
  save();
}

function seen(id) {
  const p = load();
  return (p.seen[id] ??= { n: 0, done: false });
}

export function show(rule) {
  const p = load();
  if (!mayShow(state, state.forced ? { ...p, off: false } : p, rule.id, state.now())) return false;
  state.last = state.now();
  state.shown++;
  seen(rule.id).n++;
  save();
  const card = el('div', { class: 'hint-card', role: 'status', dataset: { hint: rule.id } });
  const answer = () => {
    seen(rule.id).done = true;
    save();
  };
  const button = (text, run, title, cls) => {
    const b = el('button', { text, title, class: cls });
    b.addEventListener('click', run);
    return b;
  };
  const btns = el('div', { class: 'hint-btns' });
  if (rule.target) {
    btns.append(button('Show me', () => {
      answer();
      hide(card);
      highlight(rule.target);
    }));
  }
  btns.append(
    button('Got it', () => {
      answer();
      hide(card);
    }),
    button('Turn off hints', () => setEnabled(false)),
  );
  card.append(button('×', () => hide(card), 'Not now', 'hint-x'), el('p', { class: 'hint-text', text: rule.text }), btns);
  let timer = setTimeout(() => hide(card), SHOWN_MS);
  card.addEventListener('pointerenter', () => clearTimeout(timer));
  card.addEventListener('pointerleave', () => {
    clearTimeout(timer);
    timer = setTimeout(() => hide(card), LEAVE_MS);
  });
  card.stopTimer = () => clearTimeout(timer);
  state.showing = card;
  document.body.append(card);
  requestAnimationFrame(() => card.classList.add('in'));
  return true;
}

function hide(card) {
  if (!card || card.hiding) return;
  card.hiding = true;
  card.classList.add('hiding');
  card.stopTimer?.();
  card.classList.remove('in');
  if (state.showing === card) state.showing = null;
  setTimeout(() => card.remove(), HIDE_MS);
}

// The first visible element matching the selector, scrolled into view and
// glowing for a few seconds.
export function highlight(selector) {
  const target = [...document.querySelectorAll(selector)].find((e) => e.getClientRects().length > 0);
  if (!target) return;
  target.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  target.classList.add('hint-glow');
  setTimeout(() => target.classList.remove('hint-glow'), GLOW_MS);
}

// The switch in the keyboard-shortcuts panel.
export function settingsRow() {
  const box = el('input', { type: 'checkbox' });
  box.checked = !load().off;
  box.addEventListener('change', () => setEnabled(box.checked));
  const again = el('button', { type: 'button', text: 'Show seen hints again' });
  again.addEventListener('click', () => {
    resetSeen();
    again.textContent = 'Done';
    again.disabled = true;
  });
  return el('div', { class: 'hints-row' },
    el('label', {}, box, ' Show hints: tips about easier ways to do what you\'re doing'), again);
}
