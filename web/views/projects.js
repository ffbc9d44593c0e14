// The Projects dialog: the open project (rename, export) and, by where
// projects live, the others kept in this browser, copies of the server's
// projects, or the desktop's project folders; new, open, import, export.
import { el } from '../lib/util.js';
import { ask, confirmBox } from './ask.js';
import { BUNDLE_EXT, BrowserStore } from '../lib/storage.js';

const nearest = (x) => Math.floor(x + 0.5);

export function ageText(t, now = Date.now()) {
  const s = nearest((now - t) / 1000);
  if (s < 60) return 'just now';
  if (s < 3600) return nearest(s / 60) + ' min ago';
  if (s < 86400) return nearest(s / 3600) + ' h ago';
  return new Date(t).toLocaleDateString();
}

export function sizeText(b) {
  if (b >= 1e9) return (b / 1e9).toFixed(1) + ' GB';
  if (b >= 1e6) return (b / 1e6).toFixed(1) + ' MB';
  return Math.max(1, nearest(b / 1e3)) + ' KB';
}

// "Saved in this browser", "Saving…" or why not; nothing in other states.
function stateLine(s) {
  if (s.state === 'saved') return el('p', { class: 'pstate', text: 'Saved in this browser' });
  if (s.state === 'saving') return el('p', { class: 'pstate', text: 'Saving…' });
  if (s.state === 'error') return el('p', { class: 'pstate err', text: 'Not saved: ' + s.error });
  return null;
}

const CHOOSE_HINT = 'Next, pick the folder to keep it in: it gets its own folder there.';

export class ProjectsDialog {
  constructor(session, store, actions) {
    this.session = session;
    this.store = store;
    this.actions = actions;
    this.names = new Map();
    this.dlg = el('dialog', { class: 'export projects' });
    this.input = el('input', { type: 'file', accept: '.marbulon,.tollvane,application/zip', hidden: true });
    this.input.addEventListener('change', () => {
      const f = this.input.files && this.input.files[0];
      this.input.value = '';
      if (f) this.importFile(f);
    });
    this.dlg.addEventListener('click', (e) => {
      if (e.target === this.dlg) return this.dlg.close();
      const b = e.target.closest('[data-act]');
      if (b && this.dlg.contains(b)) this.act(b.dataset.act, b.dataset.id || '');
    });
    this.dlg.addEventListener('keydown', (e) => e.stopPropagation());
    this.dlg.addEventListener('dragover', (e) => {
      if (![...(e.dataTransfer?.types || [])].includes('Files')) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = 'copy';
    });
    this.dlg.addEventListener('drop', (e) => {
      const f = e.dataTransfer?.files?.[0];
      if (!f) return;
      e.preventDefault();
      this.importFile(f);
    });
    document.body.append(this.dlg, this.input);
    // The save state line follows the saving while the dialog is open.
    session.stateWatchers.add(() => {
      if (!this.dlg.open || this.session.files || !this.session.browser) return;
      const old = this.dlg.querySelector('.pstate');
      const now = stateLine(this.session);
      if (old && now) old.replaceWith(now);
      else if (old) old.remove();
      else if (now) this.dlg.querySelector('.popen')?.after(now);
    });
  }

  get name() {
    return this.store.project?.name || 'Untitled';
  }

  async open() {
    await this.render();
    if (!this.dlg.open) this.dlg.showModal();
  }

  async render() {
    const body = this.session.files ? await this.filesBody() : await this.browserBody();
    this.dlg.replaceChildren(...body, el('div', { class: 'pbtns end' }, btn('Close', 'close', '', { cls: 'primary' })));
  }

  openLine() {
    return el('p', { class: 'popen' }, 'Open: ', el('b', { text: this.name }), ' ', btn('Rename', 'rename'));
  }

  async browserBody() {
    const s = this.session;
    const out = [el('h3', { text: 'Projects' }), this.openLine()];
    if (s.browser) {
      const [list, server, usage] = await Promise.all([
        s.list().catch(() => []),
        s.serverProjects().catch(() => []),
        s.usage().catch(() => null),
      ]);
      const state = stateLine(s);
      if (state) out.push(state);
      out.push(el('div', { class: 'pbtns' }, btn('New project', 'new'), btn('Import ' + BUNDLE_EXT + '…', 'import'), btn('Export this project', 'export-current')));
      this.names.clear();
      if (list.length) {
        out.push(el('h4', { text: 'In this browser' }));
        const rows = el('div', { class: 'plist' });
        for (const p of list) {
          this.names.set(p.id, p.name);
          const current = p.id === s.pid;
          const info = el('span', { class: 'pinfo' }, el('b', { text: p.name }), ' · ' + ageText(p.updated) + (p.size > 0 ? ' · ' + sizeText(p.size) + ' of audio' : ''));
          const row = el('div', { class: 'prow' + (current ? ' current' : ''), dataset: { id: p.id } }, info);
          row.append(current ? el('span', { class: 'popenmark', text: 'open' }) : btn('Open', 'open', p.id));
          row.append(btn('Export', 'export', p.id, { title: 'Download as a ' + BUNDLE_EXT + ' file' }));
          if (!current) row.append(btn('Delete', 'delete', p.id, { cls: 'danger', title: 'Delete from this browser' }));
          rows.append(row);
        }
        out.push(rows);
      }
      if (server.length) {
        out.push(el('h4', { text: 'On this server (opens a copy in this browser)' }));
        const rows = el('div', { class: 'plist' });
        for (const p of server) rows.append(el('div', { class: 'prow' }, el('span', { class: 'pinfo', text: p.name + ' · ' + p.folder }), btn('Open a copy', 'server', p.folder)));
        out.push(rows);
      }
      let note = 'Projects are kept in this browser';
      if (usage) note += ' (' + sizeText(usage.used) + ' used' + (usage.persisted ? '' : '; the browser may clear it if space runs low') + ')';
      note += '. Clearing this site\'s data deletes them: export a ' + BUNDLE_EXT + ' file to keep a copy or move a project to another browser or computer. You can also drop a ' + BUNDLE_EXT + ' file here.';
      out.push(el('p', { class: 'pnote', text: note }));
    } else {
      out.push(el('p', { class: 'pstate', text: 'Saved in a folder on the server (folder storage)' }));
      out.push(el('div', { class: 'pbtns' }, btn('Export this project', 'export-current')));
      out.push(el('p', { class: 'pnote', text: 'This server keeps one project in a folder. Export a ' + BUNDLE_EXT + ' copy to open it elsewhere.' }));
    }
    return out;
  }

  async filesBody() {
    const s = this.session;
    const recent = s.recentFolders().filter((f) => f.folder !== s.folder);
    const [infos, stored] = await Promise.all([
      Promise.all(recent.map((f) => s.folderInfo(f.folder).catch(() => null))),
      s.windowProjects(),
    ]);
    const out = [el('h3', { text: 'Projects' }), this.openLine()];
    if (s.folder) out.push(el('p', { class: 'pstate' }, 'Saved automatically in ', el('code', { text: s.folder })));
    else out.push(el('p', { class: 'pstate err', text: 'Not saved yet: “Save as…” to choose where it\'s kept.' }));
    out.push(el('div', { class: 'pbtns' },
      btn('New project…', 'new'), btn('Open…', 'open-pick'), btn(s.folder ? 'Save a copy as…' : 'Save as…', 'save-as'),
      btn('Import ' + BUNDLE_EXT + '…', 'import'), btn('Export ' + BUNDLE_EXT + '…', 'export-current')));
    if (recent.length) {
      out.push(el('h4', { text: 'Recent' }));
      const rows = el('div', { class: 'plist' });
      recent.forEach((f, i) => {
        const info = infos[i];
        const there = !!(info && info.project);
        const text = ((info && info.name) || f.name || 'Untitled') + ' · ' + f.folder + (there ? ' · ' + ageText(f.at) : ' · not there any more');
        const row = el('div', { class: 'prow' + (there ? '' : ' gone') }, el('span', { class: 'pinfo', text }));
        if (there) row.append(btn('Open', 'open-folder', f.folder));
        row.append(btn('Remove', 'forget', f.folder, { title: 'Remove from this list (the folder stays where it is)' }));
        rows.append(row);
      });
      out.push(rows);
    }
    this.names.clear();
    if (stored.length) {
      out.push(el('h4', { text: 'Kept in this window by an earlier version (save them to folders to keep them)' }));
      const rows = el('div', { class: 'plist' });
      for (const p of stored) {
        this.names.set(p.id, p.name);
        rows.append(el('div', { class: 'prow' }, el('span', { class: 'pinfo', text: p.name + ' · ' + ageText(p.updated) }),
          btn('Save to a folder…', 'migrate', p.id), btn('Delete', 'delete', p.id, { cls: 'danger', title: "Delete from this window's storage" })));
      }
      out.push(rows);
    }
    out.push(el('p', { class: 'pnote', text: 'Each project is a folder (its song, audio and history), saved after every change. Move or back it up like any folder. A ' + BUNDLE_EXT + ' file is one file to send or archive.' }));
    return out;
  }

  async act(action, id) {
    const s = this.session;
    try {
      switch (action) {
        case 'close':
          this.dlg.close();
          break;
        case 'rename': {
          const hint = s.files && s.folder ? 'Renames the project, not its folder.' : undefined;
          const name = await ask('Project name', this.name, { hint });
          if (name) this.actions.rename(name);
          setTimeout(() => this.render().catch(() => {}), 300);
          break;
        }
        case 'new': {
          const o = s.files ? { ok: 'Choose where…', hint: CHOOSE_HINT } : { ok: 'Create' };
          const name = await ask('Name the new project', 'Untitled', o);
          if (name === null) return;
          if (s.files) await s.newFolderProject(name || 'Untitled');
          else await s.newProject(name || 'Untitled');
          break;
        }
        case 'open-pick':
          await s.openFolderProject();
          break;
        case 'open-folder':
          await s.switchToFolder(id);
          break;
        case 'forget':
          s.forgetFolder(id);
          await this.render();
          break;
        case 'migrate': {
          const stored = this.names.get(id) || 'Untitled';
          const name = await ask('Save as', stored, { ok: 'Choose where…', hint: CHOOSE_HINT });
          if (name === null) return;
          await s.saveStoredToFolder(id, name || stored);
          break;
        }
        case 'save-as': {
          const name = await ask(s.folder ? 'Save a copy as' : 'Save as', this.name, { ok: 'Choose where…', hint: CHOOSE_HINT });
          if (name === null) return;
          await s.saveAs(name || this.name);
          break;
        }
        case 'import':
          this.input.click();
          break;
        case 'export-current':
          await this.exportCurrent();
          break;
        case 'export':
          if (id === s.pid) await this.exportCurrent();
          else {
            const missing = await s.exportStored(id);
            if (missing.length) this.actions.toast('Some audio was missing: ' + missing.join(', '), 'error');
          }
          break;
        case 'open':
          await s.switchTo(id);
          break;
        case 'delete': {
          const name = this.names.get(id) || 'Untitled';
          const yes = await confirmBox('Delete “' + name + '” from this browser?', { ok: 'Delete', danger: true, hint: "This can't be undone: export it first to keep a copy." });
          if (!yes) return;
          if (s.files) await new BrowserStore().remove(id);
          else await s.remove(id);
          await this.render();
          break;
        }
        case 'server':
          await s.openServerCopy(id);
          break;
        default:
      }
    } catch (e) {
      this.actions.fail(e.message);
    }
  }

  async exportCurrent() {
    const missing = await this.session.exportCurrent(this.store.project);
    if (missing === null) return;
    if (missing.length) this.actions.toast('Exported, but some audio was missing: ' + missing.join(', '), 'error');
    else this.actions.toast('Exported “' + this.name + BUNDLE_EXT + '”', 'ok');
  }

  async importFile(file) {
    const s = this.session;
    if (!s.browser && !s.files) return this.actions.fail('This server keeps one project in a folder; importing needs browser storage.');
    try {
      const got = await s.importFile(file);
      if (!got) return;
      if (s.files) {
        const yes = await confirmBox('Imported “' + file.name + '” into ' + got + '. Open it now?', { ok: 'Open' });
        if (yes) await s.switchToFolder(got);
        else await this.render();
      } else {
        const yes = await confirmBox('Imported “' + file.name + '”. Open it now?', { ok: 'Open' });
        if (yes) await s.switchTo(got);
        else await this.render();
      }
    } catch (e) {
      this.actions.fail('Import: ' + e.message);
    }
  }
}

function btn(text, act, id = '', { cls = '', title } = {}) {
  return el('button', { type: 'button', class: cls || null, title, text, dataset: id ? { act, id } : { act } });
}
