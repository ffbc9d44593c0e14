// The keyboard shortcuts dialog: what each key and gesture does.
import { el } from '../lib/util.js';

export function helpRows(mod) {
  return [
    ['Space', 'Play / stop'],
    ['Home  /  ⏮', 'Back to where you last put the cursor; again: the loop start, then the song start'],
    ['L', 'Loop on/off'],
    [mod + 'L', 'Loop the selected clip / bars'],
    ['M', 'Metronome'],
    ['← →', 'Move the playhead by the grid (⇧ = a bar)'],
    [mod + 'Z  /  ⇧' + mod + 'Z', 'Undo / redo'],
    ['⇧-click  /  ' + mod + '-click a clip', 'Select several clips (click again to deselect): copy, delete, quantize or transpose them together'],
    ['Drag a clip', 'Move it by its title strip, or anywhere once selected (onto another track of the same kind, too); it replaces what it lands on. ' + mod + ' on release copies; ⇧-drag selects bars instead'],
    ['Drag across tracks, then drag the selection', 'Select bars on several tracks (through clips), then move what\'s in them; ' + mod + ' on release copies'],
    ['B', 'Browser / producer'],
    ['Alt-drag  /  Alt-click', 'Place without snapping to the grid'],
    ['Right-click', 'Menus on tracks, clips, lanes, the ruler'],
  ];
}

export function showHelp(mod) {
  const dlg = el('dialog', { class: 'export help' });
  dlg.append(el('h3', { text: 'Keyboard shortcuts' }));
  const table = el('table', { class: 'keys' });
  for (const [k, v] of helpRows(mod)) table.append(el('tr', {}, el('td', { class: 'k', text: k }), el('td', { text: v })));
  dlg.append(table);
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
