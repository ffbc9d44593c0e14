// The colour picker for tracks, groups and sections.
import { el } from '../lib/util.js';

export const PALETTE = ['#e5484d', '#f76b15', '#ffb224', '#ffe629', '#a9d53b', '#46a758', '#12a594', '#00a2c7',
  '#3e63dd', '#6e56cf', '#ab4aba', '#e93d82', '#ad7f58', '#8b8d98', '#f2c6a0', '#c1e3ff'];

export function parseColor(text) {
  const t = String(text).trim().toLowerCase();
  const m = /^(?:rgb\()?\s*(\d{1,3})\s*(?:,\s*|\s+)(\d{1,3})\s*(?:,\s*|\s+)(\d{1,3})\s*\)?$/.exec(t);
  if (m && (t.startsWith('rgb(') === t.endsWith(')'))) {
    const n = m.slice(1, 4).map(Number);
    if (n.some((v) => v > 255)) return '';
    return '#' + n.map((v) => v.toString(16).padStart(2, '0')).join('');
  }
  const h = t.startsWith('#') ? t.slice(1) : t;
  if (/^[0-9a-f]{3}$/.test(h)) return '#' + [...h].map((c) => c + c).join('');
  if (/^[0-9a-f]{6}$/.test(h)) return '#' + h;
  return '';
}

let current = null;

export function pickColor(anchor, cur, onPick) {
  current?.();
  const box = el('div', { class: 'colorpick' });
  const grid = el('div', { class: 'swatches' });
  const choose = (c) => {
    close();
    if (c !== cur) onPick(c);
  };
  for (const c of PALETTE) {
    const b = el('button', { class: 'swatch' + (c === cur ? ' cur' : ''), title: c });
    b.style.background = c;
    b.addEventListener('click', () => choose(c));
    grid.append(b);
  }
  const sys = el('input', { type: 'color', title: 'Any colour' });
  sys.value = cur || '#3e63dd';
  const hex = el('input', { class: 'hex', placeholder: '#rrggbb or r,g,b', title: 'Hex (#3e63dd) or RGB (62, 99, 221); Enter to apply' });
  hex.value = cur || '';
  const none = el('button', { title: 'No colour', text: 'None' });
  const err = el('div', { class: 'err' });
  sys.addEventListener('input', () => (hex.value = sys.value));
  sys.addEventListener('change', () => choose(sys.value));
  none.addEventListener('click', () => choose(''));
  hex.addEventListener('keydown', (e) => {
    e.stopPropagation();
    if (e.key !== 'Enter') return;
    const c = parseColor(hex.value);
    if (c) choose(c);
    else err.textContent = 'Use #rrggbb or r, g, b (0-255)';
  });
  box.append(grid, el('div', { class: 'row' }, sys, hex, none), err);
  document.body.append(box);
  const r = anchor instanceof Element ? anchor.getBoundingClientRect() : { left: anchor.x, top: anchor.y, bottom: anchor.y };
  const h = box.offsetHeight || 120;
  box.style.left = Math.max(4, Math.min(innerWidth - 214 - 4, r.left)) + 'px';
  box.style.top = (r.bottom + 4 + h <= innerHeight ? r.bottom + 4 : Math.max(4, r.top - h - 4)) + 'px';
  const outside = (e) => {
    if (!box.contains(e.target)) close();
  };
  const esc = (e) => {
    if (e.key === 'Escape') {
      e.stopPropagation();
      close();
    }
  };
  const later = setTimeout(() => {
    addEventListener('pointerdown', outside, true);
    addEventListener('keydown', esc, true);
  }, 0);
  function close() {
    clearTimeout(later);
    removeEventListener('pointerdown', outside, true);
    removeEventListener('keydown', esc, true);
    box.remove();
    if (current === close) current = null;
  }
  current = close;
  return close;
}
