// The keyboard shortcuts dialog: what each key and gesture does, in the
// rows the keyboard's own table gives.
import { el } from '../lib/util.js';

export function showHelp(rows, extra = null) {
  const dlg = el('dialog', { class: 'export help' });
  dlg.append(el('h3', { text: 'Keyboard shortcuts' }));
  const table = el('table', { class: 'keys' });
  for (const [k, v] of rows) table.append(el('tr', {}, el('td', { class: 'k', text: k }), el('td', { text: v })));
  // The rows scroll; the title and Close stay in view.
  dlg.append(el('div', { class: 'keyscroll' }, table));
  if (extra) dlg.append(extra);
  const close = el('button', { type: 'button', text: 'Close' });
  close.addEventListener('click', () => dlg.close());
  dlg.append(el('div', { class: 'askbtns' }, close));
  dlg.addEventListener('keydown', (e) => e.stopPropagation());
  dlg.addEventListener('close', () => dlg.remove());
  document.body.append(dlg);
  dlg.showModal();
  close.focus();
  return dlg;
}
