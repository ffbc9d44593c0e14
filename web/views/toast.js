// Short messages at the top right; the newest four stay.
import { el } from '../lib/util.js';

let box = null;

export function toast(message, kind = 'info', ms) {
  if (!box) {
    box = el('div', { class: 'toasts', role: 'status', 'aria-live': 'polite' });
    document.body.append(box);
  }
  const t = el('div', { class: 'toast ' + kind, text: String(message) });
  t.addEventListener('click', () => t.remove());
  box.append(t);
  while (box.children.length > 4) box.firstElementChild.remove();
  setTimeout(() => t.remove(), ms ?? (kind === 'error' ? 9000 : 4000));
  return t;
}
