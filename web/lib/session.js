// The tab's hold on its project: where it lives (the server's folder or
// this browser's store), which workspace its requests go to, saving into
// the store after every change, opening it again when the server dropped
// the workspace, and the list of open projects shown as tabs.
import { WS_HEADER } from './api.js';
import { BrowserStore, newProjectId, exportBundle, importBundle, bundleName, download } from './storage.js';

export { WS_HEADER };

const FULL = "this browser's storage is full: export the project (.marbulon) and delete old ones";
const PROJECT_KEY = 'marbulon.project';
const TABS_KEY = 'marbulon.tabs';
const FOLDER_KEY = 'marbulon.folder';
const RECENT_KEY = 'marbulon.recent';
const RECENT_MAX = 20;
// Where the window holding a stored project publishes its workspace, so
// that other windows on the same project join it instead of opening their
// own (and saving over each other's edits).
const wsKey = (pid) => 'marbulon.ws.' + pid;
const lockName = (pid) => 'marbulon.project.' + pid;
// Each window that joined a holder's workspace says so under a key of its
// own, so the holder, when it leaves, knows at once (page-hide leaves no
// time to ask the lock queue) that the workspace lives on in another window.
const joinedPrefix = (pid) => 'marbulon.joined.' + pid + '.';
const windowId = Math.random().toString(36).slice(2) + Date.now().toString(36);

function storageKeys(storage) {
  try {
    const s = globalThis[storage];
    const keys = [];
    for (let i = 0; s && i < s.length; i++) keys.push(s.key(i));
    return keys;
  } catch {
    return [];
  }
}

function read(storage, key) {
  try {
    return globalThis[storage]?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function write(storage, key, value) {
  try {
    if (value === null) globalThis[storage]?.removeItem(key);
    else globalThis[storage]?.setItem(key, value);
  } catch {
    // Not remembered: the page still works for this tab.
  }
}

// The desktop bridge; a desktop-token in the address makes a minimal one
// and leaves the address bar and history at once.
let bridge;
export function desktop() {
  if (bridge !== undefined) return bridge;
  bridge = globalThis.__marbulonDesktop || null;
  const url = globalThis.location ? new URL(location.href) : null;
  const token = url?.searchParams.get('desktop-token');
  if (token !== null && token !== undefined) {
    url.searchParams.delete('desktop-token');
    try {
      history.replaceState(history.state, '', url.pathname + url.search + url.hash);
    } catch {
      // The token still works for this page.
    }
    if (!bridge) bridge = { token };
  }
  return bridge;
}

export function folderName(name) {
  const s = String(name ?? '').replace(/[\\/:*?"<>|]+/g, '-').replace(/^\.+/, '').trim();
  return s || 'Untitled';
}

export function joinPath(parent, child) {
  const sep = parent.includes('\\') && !parent.includes('/') ? '\\' : '/';
  return parent.replace(/[\\/]+$/, '') + sep + child;
}

export class Session {
  constructor() {
    this.store = null;
    this.mode = 'folder';
    this.cfg = {};
    this.ws = '';
    this.pid = '';
    this.folder = '';
    this.state = 'saved';
    this.error = '';
    this.startError = '';
    this.mark = 0;
    // Only the window holding the project's lock writes it to the store.
    this.holder = true;
    // Watchers of the save state: (state, detail) on every change.
    this.stateWatchers = new Set();
    this.onReopen = null;
    this.rawFetch = globalThis.fetch.bind(globalThis);
    this._pending = null;
    this._timer = 0;
    this._history = Promise.resolve();
    this._reopening = null;
  }

  get browser() {
    return this.mode === 'browser';
  }

  get files() {
    return this.mode === 'files';
  }

  get workspace() {
    return this.ws;
  }

  get key() {
    if (this.browser) return this.pid ? 'p:' + this.pid : '';
    if (this.files) return this.folder ? 'f:' + this.folder : this.ws ? 'w:' + this.ws : '';
    return '';
  }

  // The key the page's per-tab records are kept under.
  get tabKey() {
    return this.key || 'local';
  }

  // Every module's /api/ call goes to this tab's workspace and survives one
  // expiry of it. The session's own requests go out unwrapped with the
  // header set, so a reopen never waits on a request that waits on it.
  install() {
    const raw = this.rawFetch;
    const self = this;
    globalThis.fetch = async function (input, init = {}) {
      const url = new URL(typeof input === 'string' ? input : input.url, location.href);
      const own = self.ws && url.origin === location.origin && url.pathname.startsWith('/api/') && !url.pathname.startsWith('/api/workspaces');
      if (!own) return raw(input, init);
      const send = () => {
        const headers = new Headers(init.headers || (typeof input === 'string' ? undefined : input.headers));
        headers.set(WS_HEADER, self.ws);
        return raw(input, { ...init, headers });
      };
      const res = await send();
      if (res.status !== 410 || !self.canReopen()) return res;
      await self.reopen();
      return send();
    };
    addEventListener('pagehide', () => this.leave());
    addEventListener('pageshow', (e) => {
      if (!e.persisted || !this.browser) return;
      this.markJoined(!this.holder);
      this.reopen().catch(() => {});
    });
  }

  // Unwrapped, on this tab's workspace.
  own(url, init = {}) {
    const headers = new Headers(init.headers || {});
    if (this.ws) headers.set(WS_HEADER, this.ws);
    return this.rawFetch(url, { ...init, headers });
  }

  canReopen() {
    return this.browser || this.files;
  }

  async start() {
    const b = desktop();
    if (b?.token) document.cookie = 'marbulon_token=' + encodeURIComponent(b.token) + '; path=/; SameSite=Strict';
    const res = await this.rawFetch('/api/config');
    if (res.status === 403) throw new Error('this Marbulon server only answers its own desktop window');
    this.cfg = res.ok ? await res.json().catch(() => ({})) : {};
    this.mode = this.cfg.storage === 'browser' ? 'browser' : this.cfg.storage === 'files' ? 'files' : 'folder';
    this.setState('saved');
    if (this.files) return this.startDesktop();
    if (!this.browser) return;
    this.store = new BrowserStore();
    globalThis.navigator?.storage?.persist?.().catch(() => {});
    let rec = null;
    const want = read('sessionStorage', PROJECT_KEY) || read('localStorage', PROJECT_KEY);
    try {
      if (want) rec = await this.store.load(want);
      if (!rec) {
        const [latest] = await this.store.list();
        if (latest) rec = await this.store.load(latest.id);
      }
    } catch (e) {
      this.setState('error', this.saveError(e));
    }
    if (rec) {
      if (await this.join(rec.meta.id)) return;
      if (this.holder && (await this.adopt(rec.meta.id))) return;
      await this.open(rec);
      this.publish();
      return;
    }
    const pid = newProjectId();
    const reply = await this.create({ demo: true });
    this.ws = reply.id;
    await this.lock(pid);
    try {
      await this.store.save(pid, reply.project);
    } catch (e) {
      this.setState('error', this.saveError(e));
    }
    this.mark = reply.project.rev || 0;
    this.remember(pid);
    this.publish();
  }

  // Files mode: the tab's unsaved project when its workspace still lives,
  // else the last folder, else a new demo that is not saved yet.
  async startDesktop() {
    let folder = read('localStorage', FOLDER_KEY) || '';
    const active = this.tabs().active || '';
    if (active.startsWith('w:')) {
      const ws = active.slice(2);
      const r = await this.rawFetch('/api/project', { headers: { [WS_HEADER]: ws } }).catch(() => null);
      if (r && r.ok) {
        this.ws = ws;
        this.folder = '';
        this.setState('unsaved');
        return;
      }
      // The application was restarted: that project is gone, and the
      // last folder is not what this tab showed.
      folder = '';
    }
    if (active.startsWith('f:')) folder = active.slice(2);
    if (folder) {
      try {
        await this.openFolder(folder);
        return;
      } catch (e) {
        this.startError = "Couldn't open the last project (" + folder + '): ' + e.message;
      }
    }
    await this.newUnsaved();
  }

  async newUnsaved() {
    const r = await this.create({ demo: true });
    this.ws = r.id;
    this.folder = '';
    this.setState('unsaved');
  }

  async openFolder(folder) {
    const r = await this.create({ folder });
    this.ws = r.id;
    this.folder = r.folder || folder;
    this.rememberFolder(this.folder, r.project?.name || '');
    this.setState('saved');
    return r;
  }

  setFolder(folder) {
    write('localStorage', FOLDER_KEY, folder);
  }

  rememberFolder(folder, name) {
    this.setFolder(folder);
    const list = this.recentFolders().filter((f) => f.folder !== folder);
    list.unshift({ folder, name, at: Date.now() });
    write('localStorage', RECENT_KEY, JSON.stringify(list.slice(0, RECENT_MAX)));
  }

  recentFolders() {
    try {
      const v = JSON.parse(read('localStorage', RECENT_KEY) || '[]');
      return Array.isArray(v) ? v.filter((f) => f && typeof f.folder === 'string') : [];
    } catch {
      return [];
    }
  }

  forgetFolder(folder) {
    const list = this.recentFolders();
    const rest = list.filter((f) => f.folder !== folder);
    if (rest.length !== list.length) write('localStorage', RECENT_KEY, JSON.stringify(rest));
  }

  async folderInfo(folder) {
    const r = await this.own('/api/folder?path=' + encodeURIComponent(folder));
    const data = await r.json().catch(() => null);
    if (!r.ok) throw new Error((data && data.error) || r.statusText || 'HTTP ' + r.status);
    return data;
  }

  async switchToFolder(folder, replace = false) {
    await this.settle();
    this.setFolder(folder);
    this.openTab('f:' + folder, '', replace);
    location.reload();
  }

  async pickFolder(title) {
    const b = desktop();
    if (!b || typeof b.pickFolder !== 'function') throw new Error('choosing folders needs the desktop app');
    return (await b.pickFolder({ title })) || null;
  }

  // When another window holds the project, work in its workspace and wait
  // for the hold to pass on; true when this window joined.
  async join(pid) {
    if (!(await this.lock(pid))) {
      const ws = read('localStorage', wsKey(pid));
      if (ws) {
        const r = await this.rawFetch('/api/project', { headers: { [WS_HEADER]: ws } }).catch(() => null);
        if (r && r.ok) {
          this.ws = ws;
          this.remember(pid);
          this.markJoined(true);
          return true;
        }
      }
      // Its workspace is gone or unknown: open our own, still without
      // saving until the hold passes here.
    }
    return false;
  }

  // The workspace a window of this project left open (it went before its
  // last change was stored, so it never closed it) holds that change: work
  // on in it, and the first save stores what the store lacks.
  async adopt(pid) {
    const ws = read('localStorage', wsKey(pid));
    if (!ws) return false;
    const r = await this.rawFetch('/api/project', { headers: { [WS_HEADER]: ws } }).catch(() => null);
    if (!r || !r.ok) return false;
    this.ws = ws;
    this.remember(pid);
    try {
      const h = await this.store.history(pid);
      this.mark = h.length ? h[h.length - 1].rev : 0;
    } catch {
      this.mark = 0;
    }
    return true;
  }

  // Takes the project's lock when free; otherwise queues for it, and this
  // window becomes the one that saves when it is granted.
  async lock(pid) {
    const locks = globalThis.navigator?.locks;
    this.holder = true;
    if (!locks) return true;
    let got = false;
    await new Promise((resolve) => {
      locks.request(lockName(pid), { ifAvailable: true }, (l) => {
        got = !!l;
        resolve();
        return got ? new Promise(() => {}) : undefined;
      }).catch(resolve);
    });
    if (got) {
      // Nobody waits for a lock that was free: what says otherwise was
      // left by windows that are gone.
      for (const k of storageKeys('localStorage')) if (k.startsWith(joinedPrefix(pid))) write('localStorage', k, null);
      return true;
    }
    this.holder = false;
    locks.request(lockName(pid), () => {
      this.promote(pid);
      return new Promise(() => {});
    }).catch(() => {});
    return false;
  }

  // The hold passed here: this window saves from now on. The window that
  // left may have gone before its last change was stored, so the project
  // as the workspace has it is stored at once, with the log lines the
  // store lacks.
  async promote(pid) {
    if (pid !== this.pid) return;
    this.holder = true;
    this.markJoined(false);
    try {
      const h = await this.store.history(pid);
      this.mark = h.length ? h[h.length - 1].rev : this.mark;
    } catch {
      // The next copy starts from what the server sends.
    }
    this.publish();
    const r = await this.check();
    const project = r && (await r.json().catch(() => null))?.project;
    if (project) {
      this.save(project);
      await this.flush();
    }
  }

  markJoined(on) {
    if (!this.browser || !this.pid) return;
    write('localStorage', joinedPrefix(this.pid) + windowId, on && this.ws ? this.ws : null);
  }

  // Whether a window that joined this workspace is still open.
  shared() {
    if (!this.pid || !this.ws) return false;
    const prefix = joinedPrefix(this.pid);
    return storageKeys('localStorage').some((k) => k.startsWith(prefix) && !k.endsWith('.' + windowId) && read('localStorage', k) === this.ws);
  }

  publish() {
    if (this.browser && this.pid && this.holder) write('localStorage', wsKey(this.pid), this.ws);
  }

  // Asks whether the workspace still lives, reopening it when it is gone;
  // the reply (the project as the workspace has it) when it lives, else null.
  async check() {
    if (!this.browser || !this.ws || this._reopening) return null;
    try {
      const r = await this.own('/api/project');
      if (r.status === 410) await this.reopen();
      else if (r.ok) return r;
    } catch {
      // Offline: the socket's reconnect will ask again.
    }
    return null;
  }

  // The socket names this window too, so that another window's close
  // leaves the workspace open while this one is on it.
  wsURL() {
    const base = (location.protocol === 'https:' ? 'wss' : 'ws') + '://' + location.host + '/ws';
    return this.ws ? base + '?ws=' + encodeURIComponent(this.ws) + '&client=' + windowId : base;
  }

  reopen() {
    this._reopening ??= (async () => {
      if (this.browser) {
        if (!this.holder) {
          // The holder reopens and publishes; follow it when it has.
          const gone = this.ws;
          for (let i = 0; i < 30; i++) {
            const ws = read('localStorage', wsKey(this.pid));
            if (ws && ws !== gone) {
              const r = await this.rawFetch('/api/project', { headers: { [WS_HEADER]: ws } }).catch(() => null);
              if (r && r.ok) {
                this.ws = ws;
                this.markJoined(true);
                this.onReopen?.();
                return;
              }
            }
            await new Promise((r) => setTimeout(r, 100));
          }
        }
        await this.flush();
        const rec = await this.store.load(this.pid);
        if (!rec) throw new Error('the project is no longer in this browser');
        await this.open(rec);
        this.markJoined(false);
        this.publish();
      } else if (this.files) {
        // A saved project opens again from its folder; an unsaved one is
        // gone with its workspace.
        if (this.folder) await this.openFolder(this.folder);
        else await this.newUnsaved();
      }
      this.onReopen?.();
    })().finally(() => {
      this._reopening = null;
    });
    return this._reopening;
  }

  async create(body) {
    const res = await this.rawFetch('/api/workspaces', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    const data = await res.json().catch(() => null);
    if (!res.ok) throw new Error((data && data.error) || res.statusText || 'HTTP ' + res.status);
    return data;
  }

  closeWorkspace(id) {
    return this.rawFetch('/api/workspaces/' + encodeURIComponent(id) + '/close', { method: 'POST' }).catch(() => {});
  }

  async open(rec) {
    let rows = [];
    try {
      rows = await this.store.history(rec.meta.id);
    } catch {
      rows = [];
    }
    const reply = await this.create({ project: rec.project, history: rows.map((r) => r.line) });
    this.ws = reply.id;
    this.mark = reply.project?.rev ?? rec.project.rev ?? 0;
    this.remember(rec.meta.id);
    for (const id of Object.keys(rec.project.assets || {})) {
      try {
        const bytes = await this.store.getAsset(rec.meta.id, id);
        if (bytes) await this.own('/api/assets/' + encodeURIComponent(id), { method: 'PUT', body: bytes });
      } catch {
        // Plays silent; the export reports it.
      }
    }
  }

  remember(pid) {
    this.pid = pid;
    write('sessionStorage', PROJECT_KEY, pid);
    write('localStorage', PROJECT_KEY, pid);
  }

  save(project) {
    if (!this.browser || !this.pid || !this.holder) return;
    this._pending = project;
    clearTimeout(this._timer);
    this._timer = setTimeout(() => this.flush(), 60);
  }

  async flush() {
    clearTimeout(this._timer);
    const p = this._pending;
    if (!p) return;
    this._pending = null;
    const pid = this.pid;
    this.setState('saving');
    try {
      await this.store.save(pid, p);
      await this.copyHistory(pid);
      const have = new Set(await this.store.assetIds(pid));
      for (const id of Object.keys(p.assets || {})) {
        if (have.has(id)) continue;
        const r = await this.own('/api/assets/' + encodeURIComponent(id));
        if (r.ok) await this.store.putAsset(pid, id, await r.arrayBuffer());
      }
      this.setState(this._pending ? 'saving' : 'saved');
    } catch (e) {
      this.setState('error', this.saveError(e));
    }
  }

  saveError(e) {
    const text = String(e?.name || '') + ' ' + String(e?.message || '');
    return /quota|space/i.test(text) ? FULL : String(e?.message || e);
  }

  // One copy at a time: an older copy landing after a newer one would put
  // back an entry that a merged entry replaced. A refused copy (410 while
  // the workspace is reopened among them) is skipped; the next save asks
  // again from the same mark.
  copyHistory(pid) {
    const run = this._history.then(async () => {
      const r = await this.own('/api/history/log?since=' + this.mark);
      if (!r.ok) return;
      const body = await r.json();
      const entries = body.entries || [];
      if (!entries.length) return;
      await this.store.appendHistory(pid, entries);
      this.mark = Math.max(this.mark, ...entries.map((e) => e.rev));
    });
    this._history = run.catch(() => {});
    return run;
  }

  // Leaving: save what is pending, and only then let the server drop the
  // scratch workspace, so the last log lines are copied first. A page that
  // goes before that save is done leaves the workspace open; the next
  // window on the project adopts it and stores the rest.
  // A workspace another window joined stays open for it: that window
  // takes the hold and saves on in it. The close names this window, and
  // the server keeps a workspace that another window's socket is on, for
  // when this one cannot see that window's note.
  leave() {
    const ws = this.ws;
    const holder = this.holder;
    if (!holder) this.markJoined(false);
    const shared = holder && this.shared();
    const flushed = this.flush().catch(() => {});
    if (!this.browser || !ws || !holder) return flushed;
    return flushed.then(() => this._history).then(() => {
      if (this.state !== 'saved' || shared || this.shared()) return;
      navigator.sendBeacon('/api/workspaces/' + encodeURIComponent(ws) + '/close?client=' + windowId);
      write('localStorage', wsKey(this.pid), null);
    });
  }

  setState(state, detail = '') {
    this.state = state;
    this.error = detail;
    for (const w of this.stateWatchers) w(state, detail);
  }

  // What is pending reaches the store, and the copy of the change log is
  // done, before the page reloads into another project.
  async settle() {
    await this.flush().catch(() => {});
    await this._history.catch(() => {});
  }

  // A plain link carries no header: the workspace goes into its address.
  spaceURL(url) {
    if (!this.ws) return url;
    return url + (url.includes('?') ? '&' : '?') + 'ws=' + encodeURIComponent(this.ws);
  }

  async ownJSON(url, init) {
    const r = await this.own(url, init);
    const data = await r.json().catch(() => null);
    if (!r.ok) throw new Error((data && data.error) || r.statusText || 'HTTP ' + r.status);
    return data;
  }

  // Projects kept in this browser.

  list() {
    return this.store.list();
  }

  async switchTo(pid) {
    await this.settle();
    this.remember(pid);
    this.openTab('p:' + pid);
    location.reload();
  }

  async newProject(name = 'Untitled') {
    const r = await this.create({ name });
    await this.closeWorkspace(r.id);
    const pid = newProjectId();
    await this.store.save(pid, r.project);
    await this.switchTo(pid);
  }

  async remove(pid) {
    const list = this.tabs();
    const rest = list.open.filter((t) => t.k !== 'p:' + pid);
    if (rest.length !== list.open.length) this.setTabs({ open: rest, active: list.active === 'p:' + pid ? '' : list.active });
    await this.store.remove(pid);
  }

  async serverProjects() {
    if (!this.cfg.serverProjects) return [];
    const list = await this.ownJSON('/api/server-projects');
    return Array.isArray(list) ? list : [];
  }

  async openServerCopy(folder) {
    const r = await this.create({ server: folder });
    const pid = newProjectId();
    try {
      await this.store.save(pid, r.project);
      for (const id of Object.keys(r.project.assets || {})) {
        const a = await this.rawFetch('/api/assets/' + encodeURIComponent(id), { headers: { [WS_HEADER]: r.id } });
        if (a.ok) await this.store.putAsset(pid, id, await a.arrayBuffer());
      }
    } catch (e) {
      await this.store.remove(pid).catch(() => {});
      throw new Error(this.saveError(e));
    } finally {
      await this.closeWorkspace(r.id);
    }
    await this.switchTo(pid);
  }

  async usage() {
    const s = globalThis.navigator?.storage;
    if (!s?.estimate) return null;
    try {
      const e = await s.estimate();
      const persisted = s.persisted ? await s.persisted() : false;
      return { used: e.usage ?? 0, quota: e.quota ?? 0, persisted: !!persisted };
    } catch {
      return null;
    }
  }

  // Project folders (the desktop application).

  async newFolderProject(name) {
    const parent = await this.pickFolder('Where to keep “' + name + '”');
    if (!parent) return false;
    const folder = joinPath(parent, folderName(name));
    await this.create({ folder, create: true, name });
    await this.switchToFolder(folder);
    return true;
  }

  async openFolderProject() {
    const folder = await this.pickFolder('Open a Marbulon project folder');
    if (!folder) return false;
    const info = await this.folderInfo(folder);
    if (!info || !info.project) throw new Error(folder + " isn't a Marbulon project (it has no project.json)");
    await this.switchToFolder(folder);
    return true;
  }

  async saveAsFolder(ws, name) {
    const parent = await this.pickFolder('Where to save “' + name + '”');
    if (!parent) return null;
    return this.saveWorkspaceAs(ws, joinPath(parent, folderName(name)), name);
  }

  async saveAs(name) {
    const unsaved = !this.folder;
    const r = await this.saveAsFolder(this.ws, name);
    if (!r) return false;
    // The unsaved project becomes the saved one; a copy of a saved one
    // opens beside it.
    await this.switchToFolder(r.folder, unsaved);
    return true;
  }

  async windowProjects() {
    try {
      return await new BrowserStore().list();
    } catch {
      return [];
    }
  }

  async saveStoredToFolder(pid, name) {
    const store = new BrowserStore();
    const rec = await store.load(pid);
    if (!rec) throw new Error("that project isn't in this window's storage any more");
    const parent = await this.pickFolder('Where to save “' + name + '”');
    if (!parent) return false;
    let lines = [];
    try {
      lines = (await store.history(pid)).map((h) => h.line);
    } catch {
      lines = [];
    }
    const w = await this.create({ project: rec.project, history: lines });
    let r;
    try {
      const audio = new Map();
      for (const id of Object.keys(rec.project.assets || {})) {
        const bytes = await store.getAsset(pid, id).catch(() => null);
        if (bytes) audio.set(id, bytes);
      }
      await this.putAssets(w.id, audio);
      r = await this.saveWorkspaceAs(w.id, joinPath(parent, folderName(name)), name);
    } catch (e) {
      await this.closeWorkspace(w.id);
      throw e;
    }
    await this.switchToFolder(r.folder);
    return true;
  }

  async putAssets(ws, assets) {
    for (const [id, data] of assets) {
      const r = await this.rawFetch('/api/assets/' + encodeURIComponent(id), { method: 'PUT', headers: { [WS_HEADER]: ws }, body: data });
      if (!r.ok) {
        const d = await r.json().catch(() => null);
        throw new Error('audio ' + id + ': ' + ((d && d.error) || r.statusText || 'HTTP ' + r.status));
      }
    }
  }

  async saveWorkspaceAs(ws, folder, name) {
    const r = await this.rawFetch('/api/workspaces/' + encodeURIComponent(ws) + '/save-as', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ folder, name }),
    });
    const data = await r.json().catch(() => null);
    if (!r.ok) throw new Error((data && data.error) || r.statusText || 'HTTP ' + r.status);
    return data;
  }

  // Bundles.

  async bundle(project) {
    let history = null;
    try {
      const r = await this.own('/api/history/log?since=-1');
      if (r.ok) history = (await r.json()).entries || [];
    } catch {
      history = null;
    }
    if (!history) history = this.browser && this.pid ? await this.store.history(this.pid).catch(() => []) : [];
    const asset = async (id) => {
      const r = await this.own('/api/assets/' + encodeURIComponent(id)).catch(() => null);
      return r && r.ok ? r.blob() : null;
    };
    return exportBundle(project, asset, history);
  }

  async exportCurrent(project) {
    if (this.files) {
      const b = desktop();
      if (!b || typeof b.pickSave !== 'function') return null;
      const path = await b.pickSave({ title: 'Export a copy', defaultPath: bundleName(project.name), filters: [{ name: 'Marbulon project', extensions: ['marbulon'] }] });
      if (!path) return null;
      const { blob, missing } = await this.bundle(project);
      await this.ownJSON('/api/files?path=' + encodeURIComponent(path), { method: 'POST', body: blob });
      return missing;
    }
    const { blob, missing } = await this.bundle(project);
    download(blob, bundleName(project.name));
    return missing;
  }

  async exportStored(pid) {
    const rec = await this.store.load(pid);
    if (!rec) throw new Error('no such project');
    const history = await this.store.history(pid).catch(() => []);
    const { blob, missing } = await exportBundle(rec.project, (id) => this.store.getAsset(pid, id), history);
    download(blob, bundleName(rec.project.name));
    return missing;
  }

  // A bundle into this system: a new folder (files mode) or a new project
  // in this browser; "" when cancelled. A project that cannot be stored
  // whole is not left in the list.
  async importFile(file) {
    const { project, assets, history } = await importBundle(file);
    if (this.files) {
      const parent = await this.pickFolder('Where to keep “' + (project.name || 'Untitled') + '”');
      if (!parent) return '';
      // A folder workspace takes no uploads: the project and its audio go
      // into a scratch workspace first, which is then saved as the folder
      // (audio included).
      const w = await this.create({ project, history: history.map((h) => h.line) });
      try {
        await this.putAssets(w.id, assets);
        const r = await this.saveWorkspaceAs(w.id, joinPath(parent, folderName(project.name)), project.name || 'Untitled');
        return r.folder;
      } catch (e) {
        await this.closeWorkspace(w.id);
        throw e;
      }
    }
    const w = await this.create({ project });
    await this.closeWorkspace(w.id);
    const pid = newProjectId();
    try {
      await this.store.save(pid, w.project);
      for (const [id, blob] of assets) await this.store.putAsset(pid, id, blob);
      await this.store.appendHistory(pid, history);
    } catch (e) {
      await this.store.remove(pid).catch(() => {});
      throw new Error(this.saveError(e));
    }
    return pid;
  }

  // Tabs.

  tabs() {
    for (const s of ['sessionStorage', 'localStorage']) {
      try {
        const v = JSON.parse(read(s, TABS_KEY) || 'null');
        if (v && Array.isArray(v.open)) return { open: v.open.filter((t) => t && typeof t.k === 'string'), active: v.active || '' };
      } catch {
        // The next one, else none.
      }
    }
    return { open: [], active: '' };
  }

  setTabs(list) {
    const text = JSON.stringify(list);
    write('sessionStorage', TABS_KEY, text);
    write('localStorage', TABS_KEY, text);
  }

  openTab(k, name = '', replace = false) {
    const list = this.tabs();
    if (!list.open.some((t) => t.k === k)) {
      const i = list.open.findIndex((t) => t.k === list.active);
      if (replace && i >= 0) list.open[i] = { k, name: name || list.open[i].name };
      else list.open.splice(i + 1, 0, { k, name });
    }
    list.active = k;
    this.setTabs(list);
    return list;
  }

  syncTab(name) {
    const k = this.key;
    if (!k) return;
    const list = this.tabs();
    const replace = list.active && list.active !== k && !list.open.some((t) => t.k === k);
    const now = this.openTab(k, '', !!replace);
    const t = now.open.find((x) => x.k === k);
    if (t) t.name = name || '';
    this.setTabs(now);
  }

  async activate(k) {
    if (k === this.key) return;
    await this.settle();
    const list = this.tabs();
    list.active = k;
    this.setTabs(list);
    if (k.startsWith('p:')) this.remember(k.slice(2));
    if (k.startsWith('f:')) this.setFolder(k.slice(2));
    location.reload();
  }

  closeTab(k) {
    const list = this.tabs();
    const i = list.open.findIndex((t) => t.k === k);
    if (i < 0 || list.open.length < 2) return;
    list.open.splice(i, 1);
    if (k.startsWith('w:')) this.closeWorkspace(k.slice(2));
    const current = k === this.key;
    const next = list.open[Math.min(i, list.open.length - 1)];
    if (current) list.active = next.k;
    this.setTabs(list);
    if (current) this.activate(next.k);
  }
}
