// The bar of open projects, shown when more than one is open. Switching
// reloads the page into the other project.
import { el } from '../lib/util.js';
import { confirmBox } from './ask.js';

function label(t) {
  if (t.name) return t.name;
  if (t.k.startsWith('f:')) return t.k.slice(2).split(/[\\/]/).filter(Boolean).pop() || 'Untitled';
  return 'Untitled';
}

export function mount({ session, projects }) {
  const bar = el('nav', { id: 'tabs' });
  document.querySelector('#transport').after(bar);
  document.body.classList.add('tabbed');
  dispatchEvent(new Event('resize'));

  async function close(t) {
    if (t.k.startsWith('w:')) {
      const ok = await confirmBox('Close “' + label(t) + '”? It isn\'t saved, so it will be lost.', { ok: 'Close', danger: true, hint: 'To keep it, open it and use Projects → Save as…' });
      if (!ok) return;
    }
    session.closeTab(t.k);
    redraw();
  }

  function redraw() {
    bar.replaceChildren();
    for (const t of session.tabs().open) {
      const name = label(t);
      const title = t.k.startsWith('f:') ? t.k.slice(2) : t.k.startsWith('w:') ? 'Not saved yet (Projects → Save as…)' : name;
      const cls = 'ptab' + (t.k === session.key ? ' on' : '') + (t.k.startsWith('w:') ? ' unsaved' : '');
      const x = el('button', { class: 'x', title: "Close this project's tab", text: '×' });
      const tab = el('div', { class: cls, title }, el('span', { text: name }), x);
      tab.addEventListener('click', (e) => {
        if (e.target === x) return close(t);
        session.activate(t.k);
      });
      tab.addEventListener('auxclick', (e) => {
        if (e.button === 1) close(t);
      });
      bar.append(tab);
    }
    const plus = el('button', { class: 'padd', title: 'Open or create another project', text: '+' });
    plus.addEventListener('click', () => projects?.());
    bar.append(plus);
  }

  addEventListener('keydown', (e) => {
    const mod = e.ctrlKey || e.metaKey;
    let dir = 0;
    if (e.ctrlKey && e.key === 'Tab') dir = e.shiftKey ? -1 : 1;
    else if (mod && e.shiftKey && e.code === 'BracketRight') dir = 1;
    else if (mod && e.shiftKey && e.code === 'BracketLeft') dir = -1;
    if (!dir) return;
    const open = session.tabs().open;
    const i = open.findIndex((t) => t.k === session.key);
    if (open.length < 2 || i < 0) return;
    e.preventDefault();
    session.activate(open[(i + dir + open.length) % open.length].k);
  });

  redraw();
  return { redraw };
}
