// The browser's own project store, for servers that keep no folders: the
// song data, its audio and its change log in one IndexedDB database that
// survives restarts.

export const HISTORY_LIMIT = 2000;
// The name earlier versions stored their projects under, so they stay put.
const DB_NAME = 'tollvane';
// Version 3 adds "meta": each project's name, times and audio size, so
// that listing the projects does not read every project's whole song.
const DB_VERSION = 3;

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
        if (ev.oldVersion < 3) {
          const m = db.createObjectStore('meta', { keyPath: 'id' });
          if (ev.oldVersion >= 1) {
            req.transaction.objectStore('projects').openCursor().onsuccess = (e) => {
              const c = e.target.result;
              if (!c) return;
              m.put(meta(c.value));
              c.continue();
            };
          }
        }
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
    const rows = await this.tx(['meta'], 'readonly', (t) => done(t.objectStore('meta').getAll()));
    return rows.map(meta).sort((a, b) => b.updated - a.updated);
  }

  async load(id) {
    const row = await this.tx(['projects'], 'readonly', (t) => done(t.objectStore('projects').get(id)));
    return row ? { meta: meta(row), project: row.project } : null;
  }

  save(id, project) {
    return this.tx(['projects', 'meta'], 'readwrite', async (t) => {
      const s = t.objectStore('projects');
      const old = await done(t.objectStore('meta').get(id));
      const now = Date.now();
      const row = { id, name: project.name || 'Untitled', created: old ? old.created : now, updated: Math.max(now, old ? old.updated + 1 : 0), size: old ? old.size : 0, project };
      await done(s.put(row));
      await done(t.objectStore('meta').put(meta(row)));
      return meta(row);
    });
  }

  remove(id) {
    return this.tx(['projects', 'meta', 'assets', 'history'], 'readwrite', async (t) => {
      await done(t.objectStore('projects').delete(id));
      await done(t.objectStore('meta').delete(id));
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
    return this.tx(['assets', 'projects', 'meta'], 'readwrite', async (t) => {
      const size = data.byteLength ?? data.size ?? 0;
      await done(t.objectStore('assets').put({ pid: id, aid: assetId, blob: data, size }));
      const ps = t.objectStore('projects');
      const row = await done(ps.get(id));
      if (row) {
        await done(ps.put({ ...row, size: (row.size || 0) + size }));
        await done(t.objectStore('meta').put(meta({ ...row, size: (row.size || 0) + size })));
      }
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

// Project bundles: one project (song, audio, history) in one ZIP file.

export const BUNDLE_EXT = '.marbulon';
export const OLD_BUNDLE_EXT = '.tollvane';
const NOT_OURS = 'not a Marbulon project file';

// The ZIP code is loaded only when a bundle is made or read.
const zip = () => import('./zip.js');

const lastPart = (p) => String(p || '').split('/').pop();

export function bundleName(name) {
  const s = String(name || 'Untitled').replace(/[\\/:*?"<>|]+/g, '-').trim();
  return (s || 'Untitled') + BUNDLE_EXT;
}

const asBytes = (d) => (d instanceof Uint8Array || d instanceof Blob ? d : d instanceof ArrayBuffer ? new Uint8Array(d) : ArrayBuffer.isView(d) ? new Uint8Array(d.buffer, d.byteOffset, d.byteLength) : null);

// project, asset (id -> its audio bytes or null), history (HistoryLine
// list, oldest first) -> {blob, missing}. Two assets at a time are fetched
// and summed, the next one started as each is done: reading a take is
// mostly waiting (for the server, or the browser's file reads), and two
// reads at once keep the page busy while holding only two in flight.
const IN_FLIGHT = 2;

export async function exportBundle(project, asset, history = []) {
  const list = Object.entries(project.assets || {});
  const zipCode = zip();
  const take = (k) => {
    const p = (async () => {
      const bytes = asBytes(await asset(list[k][0]));
      return bytes && { bytes, crc: await (await zipCode).crcOf(bytes) };
    })();
    // Awaited in its turn; until then a failure must not count as unhandled.
    p.catch(() => {});
    return p;
  };
  const pending = [];
  let started = 0;
  while (started < Math.min(IN_FLIGHT, list.length)) pending.push(take(started++));
  const { writeZip, deflate } = await zipCode;
  const enc = new TextEncoder();
  const manifest = { format: 'marbulon-project', version: 1, name: project.name, exported: new Date().toISOString() };
  const entries = [
    { name: 'marbulon.json', data: enc.encode(JSON.stringify(manifest, null, 2)) },
    { name: 'project.json', data: enc.encode(JSON.stringify(project, null, 2)) },
  ];
  if (history.length) {
    const data = enc.encode(history.map((h) => h.line + '\n').join(''));
    const packed = await deflate(data).catch(() => null);
    entries.push(packed ? { name: 'history.jsonl', data, packed } : { name: 'history.jsonl', data });
  }
  const missing = [];
  for (let k = 0; k < list.length; k++) {
    const [id, a] = list[k];
    const got = await pending.shift();
    if (started < list.length) pending.push(take(started++));
    if (!got) {
      missing.push((a && a.name) || id);
      continue;
    }
    entries.push({ name: 'assets/' + lastPart(a && a.path), data: got.bytes, crc: got.crc });
  }
  return { blob: await writeZip(entries), missing };
}

const text = async (data) => (data instanceof Blob ? data.text() : new TextDecoder().decode(data));

async function parseJSON(data, what) {
  const t = await text(data);
  try {
    return JSON.parse(t);
  } catch (e) {
    throw new Error(what + ': ' + e.message);
  }
}

// file -> {project, assets (Map id -> Blob "audio/wav"), history}.
export async function importBundle(file) {
  const { readZip } = await zip();
  let files;
  try {
    files = await readZip(file);
  } catch (e) {
    throw new Error(NOT_OURS + ' (' + e.message + ')');
  }
  const man = files.get('marbulon.json') || files.get('tollvane.json');
  const pj = files.get('project.json');
  if (!man || !pj) throw new Error(NOT_OURS + ' (no project inside)');
  const m = await parseJSON(man, 'the manifest');
  if (!m || (m.format !== 'marbulon-project' && m.format !== 'tollvane-project')) throw new Error(NOT_OURS);
  if (typeof m.version === 'number' && m.version > 1) throw new Error('this project was saved by a newer Marbulon; update to open it');
  const project = await parseJSON(pj, 'project.json');
  if (!project || typeof project !== 'object' || Array.isArray(project)) throw new Error(NOT_OURS + ' (no project inside)');
  const assets = new Map();
  for (const [id, a] of Object.entries(project.assets || {})) {
    const data = files.get('assets/' + lastPart(a && a.path));
    if (data) assets.set(id, new Blob([data], { type: 'audio/wav' }));
  }
  const history = [];
  const h = files.get('history.jsonl');
  if (h) {
    for (const line of (await text(h)).split('\n')) {
      if (!line.trim()) continue;
      let e;
      try {
        e = JSON.parse(line);
      } catch {
        // A damaged history keeps the project from nothing: what came
        // before the damage stays.
        break;
      }
      if (!e || typeof e !== 'object' || typeof e.rev !== 'number') break;
      history.push({ id: e.env?.id ?? '', rev: e.rev, from: e.from ?? e.rev - 1, replaces: e.replaces || '', line });
    }
  }
  return { project, assets, history };
}

export function download(blob, filename) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = filename;
  a.style.display = 'none';
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}
