// The browser's own project store, for servers that keep no folders: the
// song data, its audio and its change log in one IndexedDB database that
// survives restarts.

export const HISTORY_LIMIT = 2000;
// The name earlier versions stored their projects under, so they stay put.
const DB_NAME = 'tollvane';
// Version 3 adds "meta": each project's name, times and audio size, so
// that listing the projects does not read every project's whole song.
// Version 4 adds "pieces": a large take's bytes in records of PIECE bytes.
const DB_VERSION = 4;

// A take larger than this is stored in pieces, each written in its own
// transaction. A Blob is copied before it is stored: a browser that keeps
// its storage in memory (Chromium's private windows) keeps a Blob cut from
// a picked file as a reference to that file, and a bundle deleted or moved
// after its import would take the audio with it. Copied a piece at a time,
// the page and the browser hold a few pieces of the take, not all of it.
export const PIECE = 8 << 20;

// Keys [pid, aid, n] of one take's pieces, or with aid left out, of all of
// a project's: an array sorts after every string and number.
const piecesOf = (pid, aid) => (aid === undefined ? IDBKeyRange.bound([pid], [pid, []]) : IDBKeyRange.bound([pid, aid], [pid, aid, []]));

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

// The bytes of a Blob, PIECE at a time (null at the end), read as one
// stream: much faster in Chromium than a read per slice. Each piece is a
// buffer of its own: with one buffer used again the collector had no reason
// to run, and the browser held every piece's copy until it did. A stream
// that reads no other way is read a slice at a time.
function pieces(blob) {
  let reader = null;
  try {
    reader = blob.stream().getReader({ mode: 'byob' });
  } catch {
    reader = null;
  }
  let at = 0;
  const next = async () => {
    if (!reader) {
      if (at >= blob.size) return null;
      const b = new Uint8Array(await blob.slice(at, at + PIECE).arrayBuffer());
      at += PIECE;
      return b;
    }
    let buf = new ArrayBuffer(PIECE);
    let got = 0;
    while (got < PIECE) {
      const r = await reader.read(new Uint8Array(buf, got));
      if (r.value) buf = r.value.buffer;
      if (r.done) break;
      got += r.value.length;
    }
    return got ? new Uint8Array(buf, 0, got) : null;
  };
  next.cancel = () => reader?.cancel().catch(() => {});
  return next;
}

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
        if (ev.oldVersion < 4) db.createObjectStore('pieces', { keyPath: ['pid', 'aid', 'n'] });
      };
      req.onblocked = () => reject(new Error('another Marbulon tab is open on an older version: close it and reload'));
      req.onerror = () => reject(req.error || new Error("this browser's storage is unavailable (private window?)"));
      req.onsuccess = () => {
        const db = req.result;
        // A newer version opening elsewhere is not kept waiting by this
        // page: the next use opens the database again (and fails plainly
        // if this page's code is the older).
        db.onversionchange = () => {
          db.close();
          this.db = null;
        };
        resolve(db);
      };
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
    return this.tx(['projects', 'meta', 'assets', 'history', 'pieces'], 'readwrite', async (t) => {
      await done(t.objectStore('projects').delete(id));
      await done(t.objectStore('meta').delete(id));
      await done(t.objectStore('pieces').delete(piecesOf(id)));
      for (const name of ['assets', 'history']) {
        const s = t.objectStore(name);
        const keys = await done(s.index('pid').getAllKeys(id));
        for (const k of keys) await done(s.delete(k));
      }
    });
  }

  // The take's bytes: an ArrayBuffer or a Blob as stored, or for a take
  // stored in pieces one Blob of them (the browser's own files, read only
  // when the Blob is).
  getAsset(id, assetId) {
    return this.tx(['assets', 'pieces'], 'readonly', async (t) => {
      const row = await done(t.objectStore('assets').get([id, assetId]));
      if (!row) return null;
      if (!row.pieces) return row.blob;
      const parts = await done(t.objectStore('pieces').getAll(piecesOf(id, assetId)));
      const blob = new Blob(parts.map((p) => p.blob), { type: row.type || '' });
      if (parts.length !== row.pieces || blob.size !== row.size) throw new Error('the audio ' + assetId + " is incomplete in this browser's storage");
      return blob;
    });
  }

  // A Blob is copied (see PIECE); bytes are stored as they are.
  async putAsset(id, assetId, data) {
    if (!(data instanceof Blob)) return this.putRow(id, assetId, { blob: data }, data.byteLength ?? 0);
    if (data.size <= PIECE) return this.putRow(id, assetId, { blob: new Blob([await data.arrayBuffer()], { type: data.type }) }, data.size);
    // Pieces left by an earlier store of this take that was cut short.
    await this.tx(['pieces'], 'readwrite', (t) => done(t.objectStore('pieces').delete(piecesOf(id, assetId))));
    const next = pieces(data);
    let writing = null;
    let n = 0;
    let at = 0;
    try {
      // One piece is written while the next is read.
      for (let bytes; (bytes = await next()); n++) {
        at += bytes.length;
        const piece = { pid: id, aid: assetId, n, blob: new Blob([bytes]) };
        await writing;
        writing = this.tx(['pieces'], 'readwrite', (t) => done(t.objectStore('pieces').put(piece)));
        // Awaited in its turn; a failed read meanwhile must not leave it
        // unhandled.
        writing.catch(() => {});
      }
      await writing;
    } catch (e) {
      next.cancel();
      throw e;
    }
    if (at !== data.size) throw new Error('the audio ' + assetId + ' was ' + at + ' bytes, not ' + data.size);
    return this.putRow(id, assetId, { type: data.type, pieces: n }, data.size);
  }

  // The take's record, written last: until then the take is not stored.
  putRow(id, assetId, fields, size) {
    return this.tx(['assets', 'projects', 'meta', 'pieces'], 'readwrite', async (t) => {
      if (!fields.pieces) await done(t.objectStore('pieces').delete(piecesOf(id, assetId)));
      await done(t.objectStore('assets').put({ pid: id, aid: assetId, ...fields, size }));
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
