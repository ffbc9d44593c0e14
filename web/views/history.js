// The History dialog: every change the server keeps, newest first, with
// restoring the whole project to just after a change and reverting one
// change while keeping the rest. Both are new changes, so both undo.
import { el } from '../lib/util.js';
import { confirmBox } from './ask.js';

const ACTORS = { user: 'You', llm: 'Producer', generator: 'Generator' };
export const actorName = (a) => ACTORS[a] ?? String(a ?? '');

const META = new Set(['Undo', 'Redo']);
const BATCH = 60;

// Items newest first -> rows: a producer turn's changes, one after the
// other, are one row; an item without a group is a row of its own.
export function historyRows(items) {
  const rows = [];
  for (const it of items || []) {
    const last = rows[rows.length - 1];
    if (it.group && last && last.group === it.group) last.items.push(it);
    else rows.push({ group: it.group || '', items: [it] });
  }
  return rows;
}

// Made once: a formatter per call costs more than the whole row.
let clockFmt = null;
let dayFmt = null;
const clock = (d) => (clockFmt ??= new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: '2-digit' })).format(d);
const day = (d) => (dayFmt ??= new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric' })).format(d);

// When a change was made, as the list says it.
export function changeTime(at, now = Date.now()) {
  const d = new Date(at);
  const s = (now - d.getTime()) / 1000;
  if (!Number.isFinite(s)) return '';
  if (s < 45) return 'just now';
  if (s < 3600) return Math.round(s / 60) + ' min ago';
  const n = new Date(now);
  if (d.getFullYear() === n.getFullYear() && d.getMonth() === n.getMonth() && d.getDate() === n.getDate()) return clock(d);
  return day(d) + ' ' + clock(d);
}

// The parts of a refused revert, as the question lists them.
export function conflictList(conflicts) {
  const parts = [...new Set((conflicts || []).map((c) => c.part))];
  let text = parts.slice(0, 6).join('\n• ');
  if (parts.length > 6) text += '\n• …and ' + (parts.length - 6) + ' more';
  return text;
}

async function post(url, body) {
  const r = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  const data = await r.json().catch(() => null);
  return { r, data };
}

export class HistoryDialog {
  constructor(store, actions) {
    this.store = store;
    this.actions = actions;
    this.expanded = new Set();
    this.reply = null;
    this.rows = [];
    this.dlg = el('dialog', { class: 'export history' });
    this.dlg.addEventListener('click', (e) => {
      if (e.target === this.dlg) this.dlg.close();
    });
    this.dlg.addEventListener('keydown', (e) => e.stopPropagation());
    document.body.append(this.dlg);
    let timer = 0;
    store.addEventListener('project', () => {
      if (!this.dlg.open) return;
      clearTimeout(timer);
      timer = setTimeout(() => this.load().catch((e) => this.actions.fail(e.message)), 150);
    });
  }

  async open() {
    if (!this.dlg.open) this.drawnCount = null;
    await this.load();
    if (!this.dlg.open) this.dlg.showModal();
  }

  async load() {
    const r = await fetch('/api/history');
    if (!r.ok) {
      this.actions.fail('History: ' + (r.statusText || 'HTTP ' + r.status));
      return;
    }
    this.reply = await r.json();
    this.render();
  }

  render() {
    const h = this.reply || { rev: 0, oldest: 0, items: [] };
    this.shown = this.drawnCount ? this.drawnCount() : 0;
    this.drawnCount = null;
    const top = this.dlg.querySelector('.hlist')?.scrollTop || 0;
    this.rows = historyRows(h.items);
    const note = el('p', { class: 'hnote' },
      'Every change, newest first. ', el('b', { text: 'Restore to here' }),
      ' puts the whole project back as it was after that change; ', el('b', { text: 'Revert' }),
      ' undoes just that change and keeps the rest. Both can be undone (⌘Z).');
    const list = el('div', { class: 'hlist' });
    if (!this.rows.length) list.append(el('p', { class: 'hempty', text: 'No changes yet.' }));
    else {
      // Rows are drawn a batch at a time as the list scrolls down, so a long
      // history opens as fast as a short one; the start line comes last.
      let drawn = 0;
      const more = () => {
        const end = Math.min(this.rows.length, drawn + BATCH);
        for (; drawn < end; drawn++) list.append(this.row(this.rows[drawn], drawn, drawn === 0));
        if (drawn < this.rows.length) return;
        list.removeEventListener('scroll', onScroll);
        const start = el('div', { class: 'hrow start' },
          el('span', { class: 'hwho', text: '·' }),
          el('span', { class: 'hwhat', text: h.oldest === 0 ? 'New project' : 'Start of the saved history' }));
        if (h.oldest < h.rev) start.append(this.button('Restore to here', 'Put the project back as it was here', () => this.act('restore', h.oldest)));
        list.append(start);
      };
      const onScroll = () => {
        while (drawn < this.rows.length && list.scrollTop + list.clientHeight * 2 >= list.scrollHeight) more();
      };
      list.addEventListener('scroll', onScroll, { passive: true });
      more();
      // Keep what was on screen when the list is redrawn after a change.
      while (drawn < Math.min(this.rows.length, this.shown || 0)) more();
      this.drawnCount = () => drawn;
    }
    const close = el('button', { class: 'primary', text: 'Close' });
    close.addEventListener('click', () => this.dlg.close());
    this.dlg.replaceChildren(el('h3', { text: 'History' }), note, list, el('div', { class: 'hbtns' }, close));
    list.scrollTop = top;
  }

  button(text, title, fn) {
    const b = el('button', { class: 'hact', title, text });
    b.addEventListener('click', fn);
    return b;
  }

  row(row, index, isNow) {
    const newest = row.items[0];
    const undone = row.items.every((it) => it.undone);
    const meta = META.has(newest.type);
    const line = el('div', { class: 'hrow' + (undone ? ' undone' : '') + (meta ? ' meta' : '') + (isNow ? ' now' : '') });
    const who = actorName(newest.actor);
    const what = el('div', { class: 'hwhat' });
    if (row.items.length === 1) what.append(String(newest.summary ?? ''));
    else {
      const oldest = row.items.slice(-2).reverse().map((it) => it.summary).join('; ');
      what.append(row.items.length + ' changes: ', el('span', { class: 'dim', text: oldest + (row.items.length > 2 ? '; …' : '') }));
    }
    if (undone) what.append(el('span', { class: 'dim small', text: ' (undone)' }));
    const when = el('div', { class: 'hwhen', text: changeTime(newest.at) + (isNow ? ' · current' : '') });
    const key = row.group + '|' + newest.id;
    if (row.items.length > 1) {
      const open = this.expanded.has(key);
      const t = el('button', { class: 'hlink', text: open ? ' hide' : ' show all' });
      t.addEventListener('click', () => this.act('toggle', key));
      when.append(t);
    }
    const body = el('div', { class: 'hbody' }, what, when);
    if (row.items.length > 1 && this.expanded.has(key)) {
      const all = el('ul', { class: 'hall' });
      for (const it of row.items.slice().reverse()) all.append(el('li', { class: it.undone ? 'dim' : '', text: String(it.summary ?? '') }));
      body.append(all);
    }
    line.append(el('span', { class: 'hwho ' + newest.actor, title: who, text: who }), body);
    const btns = el('div', { class: 'hbtns' });
    if (!isNow && !undone) btns.append(this.button('Restore to here', 'Put the whole project back as it was just after this', () => this.act('restore', newest.rev)));
    if (!meta && !undone) btns.append(this.button('Revert', 'Undo just this, keeping every change since', () => this.act('revert', index)));
    line.append(btns);
    return line;
  }

  async act(action, arg) {
    try {
      if (action === 'toggle') {
        if (this.expanded.has(arg)) this.expanded.delete(arg);
        else this.expanded.add(arg);
        this.render();
      } else if (action === 'restore' || action === 'revert') {
        // One at a time: a second click while the first is on its way would
        // restore or revert again from a list that is about to change.
        if (this.busy) return;
        this.busy = true;
        try {
          if (action === 'restore') await this.restore(arg);
          else await this.revert(this.rows[arg]);
        } finally {
          this.busy = false;
        }
      } else if (action === 'close') this.dlg.close();
    } catch (e) {
      this.actions.fail(e.message);
    }
  }

  async restore(rev) {
    const { r, data } = await post('/api/history/restore', { baseRev: -1, rev });
    if (!r.ok) throw new Error((data && data.error) || 'restore failed');
    if (data && data.unchanged) this.actions.toast('Already there');
    else this.actions.toast('Restored (⌘Z to undo)', 'ok', 2000);
    await this.actions.refresh();
    await this.load();
  }

  async revert(row) {
    if (!row) return;
    const ids = row.items.filter((it) => !it.undone && !META.has(it.type)).map((it) => it.id);
    let { r, data } = await post('/api/history/revert', { baseRev: -1, ids });
    if (r.status === 409 && data && data.kind === 'conflict') {
      const yes = await confirmBox('Later changes also edited:\n• ' + conflictList(data.conflicts), { ok: 'Revert anyway', hint: 'Those parts go back to how they were before this change.' });
      if (!yes) return;
      ({ r, data } = await post('/api/history/revert', { baseRev: -1, ids, force: true }));
    }
    if (!r.ok) throw new Error((data && data.error) || 'revert failed');
    this.actions.toast('Reverted (⌘Z to undo)', 'ok', 2000);
    await this.actions.refresh();
    await this.load();
  }
}
