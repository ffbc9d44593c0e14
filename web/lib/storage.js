// The browser's own project store, for servers that keep no folders: the
// song data, its audio and its change log in one IndexedDB database that
// survives restarts.

export const HISTORY_LIMIT = 2000;
// The name earlier versions stored their projects under, so they stay put.
const DB_NAME = 'tollvane';
const DB_VERSION = 2;

export function newProjectId() {
  const b = new Uint8Array(10);
  crypto.getRandomValues(b);
  return 'p' + [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
}

const done = (req) => new Promise((resolve, reject) => {
  req.onsuccess = () => resolve(req.result);
  req.onerror = () => reject(req.error);
});

const meta = (row) => ({ id: row.id, name: row.name, created: row.created, updated: row.updated, size: row.size });

export class BrowserStore {
  constructor(idb = globalThis.indexedDB) {
    this.kind = 'browser';
    this.label = 'this browser';
    this.idb = idb;
    this.db = null;
  }

  open() {
    this.db ??= new Promise((resolve, reject) => {
      let req;
      try {
        req = this.idb.open(DB_NAME, DB_VERSION);
      } catch (e) {
        reject(e || new Error("this browser's storage is unavailable (private window?)"));
        return;
      }
      req.onupgradeneeded = (ev) => {
        const db = req.result;
        if (ev.oldVersion < 1) {
          db.createObjectStore('projects', { keyPath: 'id' });
          db.createObjectStore('assets', { keyPath: ['pid', 'aid'] }).createIndex('pid', 'pid');
        }
        if (ev.oldVersion < 2) db.createObjectStore('history', { keyPath: ['pid', 'id'] }).createIndex('pid', 'pid');
      };
      req.onblocked = () => reject(new Error('another Marbulon tab is open on an older version: close it and reload'));
      req.onerror = () => reject(req.error || new Error("this browser's storage is unavailable (private window?)"));
      req.onsuccess = () => resolve(req.result);
    });
    this.db.catch(() => {
      this.db = null;
    });
    return this.db;
  }

  // fn's result once the transaction has completed, never before.
  async tx(stores, mode, fn) {
    const db = await this.open();
    return new Promise((resolve, reject) => {
      const t = db.transaction(stores, mode);
      let result;
      t.oncomplete = () => resolve(result);
      t.onerror = () => reject(t.error);
      t.onabort = () => reject(t.error || new Error('storage write aborted (out of space?)'));
      Promise.resolve(fn(t)).then((r) => {
        result = r;
      }, (e) => {
        try {
          t.abort();
        } catch {
          // Already finished.
        }
        reject(e);
      });
    });
  }

  async list() {
    const rows = await this.tx(['projects'], 'readonly', (t) => done(t.objectStore('projects').getAll()));
    return rows.map(meta).sort((a, b) => b.updated - a.updated);
  }

  async load(id) {
    const row = await this.tx(['projects'], 'readonly', (t) => done(t.objectStore('projects').get(id)));
    return row ? { meta: meta(row), project: row.project } : null;
  }

  save(id, project) {
    return this.tx(['projects'], 'readwrite', async (t) => {
      const s = t.objectStore('projects');
      const old = await done(s.get(id));
      const now = Date.now();
      const row = { id, name: project.name || 'Untitled', created: old ? old.created : now, updated: Math.max(now, old ? old.updated + 1 : 0), size: old ? old.size : 0, project };
      await done(s.put(row));
      return meta(row);
    });
  }

  remove(id) {
    return this.tx(['projects', 'assets', 'history'], 'readwrite', async (t) => {
      await done(t.objectStore('projects').delete(id));
      for (const name of ['assets', 'history']) {
        const s = t.objectStore(name);
        const keys = await done(s.index('pid').getAllKeys(id));
        for (const k of keys) await done(s.delete(k));
      }
    });
  }

  async getAsset(id, assetId) {
    const row = await this.tx(['assets'], 'readonly', (t) => done(t.objectStore('assets').get([id, assetId])));
    return row ? row.blob : null;
  }

  putAsset(id, assetId, data) {
    return this.tx(['assets', 'projects'], 'readwrite', async (t) => {
      const size = data.byteLength ?? data.size ?? 0;
      await done(t.objectStore('assets').put({ pid: id, aid: assetId, blob: data, size }));
      const ps = t.objectStore('projects');
      const row = await done(ps.get(id));
      if (row) await done(ps.put({ ...row, size: (row.size || 0) + size }));
    });
  }

  async assetIds(id) {
    const keys = await this.tx(['assets'], 'readonly', (t) => done(t.objectStore('assets').index('pid').getAllKeys(id)));
    return keys.map((k) => k[1]);
  }

  async history(id) {
    const rows = await this.tx(['history'], 'readonly', (t) => done(t.objectStore('history').index('pid').getAll(id)));
    return rows.sort((a, b) => a.rev - b.rev).map(({ id: eid, rev, from, replaces, line }) => ({ id: eid, rev, from, replaces, line }));
  }

  // A merged entry replaces the run it absorbed; the oldest rows beyond the
  // limit are dropped.
  appendHistory(id, entries) {
    if (!entries || !entries.length) return Promise.resolve();
    return this.tx(['history'], 'readwrite', async (t) => {
      const s = t.objectStore('history');
      const rows = await done(s.index('pid').getAll(id));
      for (const e of entries) {
        const from = e.from ?? e.rev - 1;
        if (e.replaces) {
          for (const r of rows) if (r.id === e.replaces || (r.rev > from && r.rev < e.rev)) await done(s.delete([id, r.id]));
        }
        await done(s.put({ pid: id, id: e.id, rev: e.rev, from, replaces: e.replaces || '', line: e.line }));
      }
      const all = await done(s.index('pid').getAll(id));
      if (all.length > HISTORY_LIMIT) {
        all.sort((a, b) => a.rev - b.rev);
        for (const r of all.slice(0, all.length - HISTORY_LIMIT)) await done(s.delete([id, r.id]));
      }
    });
  }
}
