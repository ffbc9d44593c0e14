// The MIDI transport buttons' table in the settings dialog: each action,
// the keys it answers to, and Learn / Clear.
import { el } from '../lib/util.js';

export const LABELS = [
  ['play', 'Play'],
  ['stop', 'Stop'],
  ['record', 'Record'],
  ['loop', 'Loop on/off'],
  ['rewind', 'Back a bar'],
  ['forward', 'Forward a bar'],
  ['metronome', 'Metronome on/off'],
];

const MMC = { 1: 'Stop', 2: 'Play', 3: 'Deferred play', 4: 'Fast forward', 5: 'Rewind', 6: 'Record', 7: 'Record exit', 8: 'Record pause', 9: 'Pause' };
const RT = { 250: 'MIDI Start', 251: 'MIDI Continue', 252: 'MIDI Stop' };

// A button key as the table names it.
export function describe(key) {
  const k = String(key);
  let m = /^(cc|note):(\d+):(\d+)$/.exec(k);
  if (m) return (m[1] === 'cc' ? 'controller ' : 'note ') + Number(m[3]) + ' (ch ' + (Number(m[2]) + 1) + ')';
  m = /^mmc:(\d+)$/.exec(k);
  if (m) return 'MMC ' + (MMC[Number(m[1])] ?? String(Number(m[1])));
  m = /^rt:(\d+)$/.exec(k);
  if (m && RT[Number(m[1])]) return RT[Number(m[1])];
  return k;
}

// Draws the table into box; it draws itself again after each click and
// when a key is learned.
export function render(box, buttons) {
  const again = () => render(box, buttons);
  buttons.onLearn = again;
  const table = el('table', { class: 'mbtable' });
  for (const [action, label] of LABELS) {
    const waiting = buttons.learning === action;
    const keys = buttons.keysFor(action);
    const shown = waiting ? 'press a button on the keyboard…' : keys.length ? keys.map(describe).join(', ') : '—';
    const learn = el('button', { type: 'button', class: 'mblearn' + (waiting ? ' on' : ''), text: waiting ? 'Cancel' : 'Learn' });
    learn.addEventListener('click', () => {
      buttons.learn(buttons.learning === action ? '' : action);
      again();
      // The row was drawn anew: the keyboard stays on its Learn.
      box.querySelector(`tr[data-action="${action}"] .mblearn`)?.focus();
    });
    const cell = el('td', { class: 'mbbtns' }, learn);
    if (Object.values(buttons.map).includes(action)) {
      const clear = el('button', { type: 'button', class: 'mbclear', text: 'Clear' });
      clear.addEventListener('click', () => {
        buttons.clear(action);
        again();
      });
      cell.append(clear);
    }
    table.append(el('tr', { dataset: { action } },
      el('td', { class: 'mblabel', text: label }),
      el('td', { class: 'mbkeys' + (waiting ? ' waiting' : ''), text: shown }),
      cell));
  }
  box.replaceChildren(
    el('h4', { text: 'Keyboard buttons' }),
    el('p', { class: 'dim', text: 'Transport buttons that send MMC or MIDI Start/Stop work as they are. For any other button, click Learn and press it.' }),
    table,
  );
}
