// The session's pure parts: folder names, paths, the tab list and the
// saving error texts, over a fake window storage.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { Session, folderName, joinPath } from '../lib/session.js';

class MemoryStorage {
  constructor() {
    this.m = new Map();
  }

  getItem(k) {
    return this.m.has(k) ? this.m.get(k) : null;
  }

  setItem(k, v) {
    this.m.set(k, String(v));
  }

  removeItem(k) {
    this.m.delete(k);
  }
}

beforeEach(() => {
  globalThis.localStorage = new MemoryStorage();
  globalThis.sessionStorage = new MemoryStorage();
});

test('folder names and joined paths', () => {
  const names = [['..My/Song?', 'My-Song-'], [' ..x', '..x'], ['...', 'Untitled'], ['a<>b', 'a-b'], [undefined, 'Untitled']];
  for (const [n, want] of names) assert.equal(folderName(n), want, String(n));
  assert.equal(joinPath('C:\\Music\\', 'Song'), 'C:\\Music\\Song');
  assert.equal(joinPath('/home/a/', 'Song'), '/home/a/Song');
});

test('tabs: open after the active one or at the front, replace, and close to the next or the new last', () => {
  const s = new Session();
  s.openTab('p:a', 'A');
  assert.deepEqual(s.tabs(), { open: [{ k: 'p:a', name: 'A' }], active: 'p:a' });
  s.setTabs({ open: s.tabs().open, active: '' });
  s.openTab('p:b', 'B');
  assert.deepEqual(s.tabs().open.map((t) => t.k), ['p:b', 'p:a'], 'no active tab: at the front');
  s.openTab('p:c', 'C');
  assert.deepEqual(s.tabs().open.map((t) => t.k), ['p:b', 'p:c', 'p:a'], 'right after the active one');
  s.openTab('p:d', '', true);
  assert.deepEqual(s.tabs().open, [{ k: 'p:b', name: 'B' }, { k: 'p:d', name: 'C' }, { k: 'p:a', name: 'A' }]);

  const reloads = [];
  s.activate = (k) => reloads.push(k);
  s.mode = 'browser';
  s.pid = 'd';
  s.closeTab('p:zz');
  s.closeTab('p:d');
  assert.deepEqual(s.tabs().open.map((t) => t.k), ['p:b', 'p:a']);
  assert.deepEqual(reloads, ['p:a'], 'the one after it takes its place');
  s.pid = 'a';
  s.closeTab('p:a');
  assert.deepEqual(reloads, ['p:a', 'p:b'], 'the new last one');
  s.closeTab('p:b');
  assert.deepEqual(s.tabs().open.map((t) => t.k), ['p:b'], 'the only tab stays');
});

test('tabs: unreadable session storage falls back to the local list; a project opened instead replaces the asked-for tab', () => {
  const s = new Session();
  sessionStorage.setItem('marbulon.tabs', '{broken');
  localStorage.setItem('marbulon.tabs', JSON.stringify({ open: [{ k: 'p:x', name: 'X' }, { k: 'p:gone', name: 'Gone' }], active: 'p:gone' }));
  assert.equal(s.tabs().active, 'p:gone');
  s.mode = 'browser';
  s.pid = 'other';
  s.syncTab('Other');
  assert.deepEqual(s.tabs(), { open: [{ k: 'p:x', name: 'X' }, { k: 'p:other', name: 'Other' }], active: 'p:other' });
  globalThis.localStorage = { getItem() { throw new Error('blocked'); }, setItem() { throw new Error('blocked'); } };
  globalThis.sessionStorage = globalThis.localStorage;
  assert.deepEqual(s.tabs(), { open: [], active: '' });
  s.openTab('p:y');
});

test('a full store reports the storage-full text, anything else its own message', () => {
  const s = new Session();
  const full = "this browser's storage is full: export the project (.marbulon) and delete old ones";
  const cases = [
    [{ name: 'QuotaExceededError', message: 'The quota has been exceeded.' }, full],
    [new Error('Not enough SPACE left'), full],
    [new Error('storage write aborted (out of space?)'), full],
    [new Error('the project is no longer in this browser'), 'the project is no longer in this browser'],
  ];
  for (const [e, want] of cases) assert.equal(s.saveError(e), want);
});

test('recent folders: newest first, one entry per folder, at most 20, junk read as none', () => {
  const s = new Session();
  assert.deepEqual(s.recentFolders(), []);
  for (let i = 0; i < 22; i++) s.rememberFolder('/songs/' + i, 'Song ' + i);
  s.rememberFolder('/songs/5', 'Renamed');
  const list = s.recentFolders();
  assert.equal(list.length, 20);
  assert.deepEqual(list.slice(0, 3).map((f) => [f.folder, f.name]), [['/songs/5', 'Renamed'], ['/songs/21', 'Song 21'], ['/songs/20', 'Song 20']]);
  assert.equal(list.filter((f) => f.folder === '/songs/5').length, 1);
  assert.ok(!list.some((f) => f.folder === '/songs/0' || f.folder === '/songs/1'), 'the oldest fell off');
  assert.ok(list.every((f) => typeof f.at === 'number'));
  assert.equal(localStorage.getItem('marbulon.folder'), '/songs/5', 'the last one opened');
  s.forgetFolder('/songs/21');
  assert.deepEqual(s.recentFolders().slice(0, 2).map((f) => f.folder), ['/songs/5', '/songs/20']);
  localStorage.setItem('marbulon.recent', '{"not":"a list"}');
  assert.deepEqual(s.recentFolders(), []);
  localStorage.setItem('marbulon.recent', 'broken');
  assert.deepEqual(s.recentFolders(), []);
});
