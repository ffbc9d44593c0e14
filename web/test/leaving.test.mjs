// The page's objection to closing while a project that isn't saved would be
// lost: which tabs count, and that the page's own reloads go through.
import { test } from 'node:test';
import assert from 'node:assert/strict';

const handlers = [];
globalThis.addEventListener = (type, fn) => {
  if (type === 'beforeunload') handlers.push(fn);
};
const { guardUnsaved } = await import('../app/leaving.js');

function rig({ files = true, key, open, active = key, rev = 3, pending = () => 0 }) {
  handlers.length = 0;
  const store = new EventTarget();
  store.project = { rev };
  store.rev = rev;
  const session = { files, key, tabs: () => ({ open: open.map((k) => ({ k })), active: session.activeNow ?? active }) };
  guardUnsaved({ session, store, pending });
  const unload = () => {
    const e = { defaultPrevented: false, returnValue: undefined, preventDefault() { this.defaultPrevented = true; } };
    for (const h of handlers) h(e);
    return e.defaultPrevented;
  };
  const edit = (r) => {
    store.rev = r;
    store.project = { rev: r };
    store.dispatchEvent(new Event('project'));
  };
  return { unload, edit, session, store };
}

test('an unsaved project objects once it has changes, a saved one never', () => {
  const w = rig({ key: 'w:1', open: ['w:1'] });
  assert.equal(w.unload(), false, 'opened, unchanged');
  w.edit(4);
  assert.equal(w.unload(), true);

  const f = rig({ key: 'f:/songs/a', open: ['f:/songs/a'] });
  f.edit(9);
  assert.equal(f.unload(), false, 'a folder project is saved as it changes');

  const b = rig({ files: false, key: 'p:1', open: ['w:2'] });
  assert.equal(b.unload(), false, 'browser storage keeps its own');
});

test('another unsaved tab objects even while a saved one is shown', () => {
  const r = rig({ key: 'f:/songs/a', open: ['f:/songs/a', 'w:7'] });
  assert.equal(r.unload(), true);
});

test("the page's own reload to another tab goes through", () => {
  const r = rig({ key: 'w:1', open: ['w:1', 'w:2'] });
  r.edit(5);
  r.session.activeNow = 'w:2';
  assert.equal(r.unload(), false);
});

test('a command the server took, or one still unanswered, counts before the project is read back', () => {
  const acked = rig({ key: 'w:1', open: ['w:1'] });
  assert.equal(acked.unload(), false);
  acked.store.dispatchEvent(new Event('cmd'));
  assert.equal(acked.unload(), true, 'acknowledged, revision not read yet');

  let inFlight = 1;
  const sent = rig({ key: 'w:1', open: ['w:1'], pending: () => inFlight });
  assert.equal(sent.unload(), true, 'sent, no answer yet');
  inFlight = 0;
  assert.equal(sent.unload(), false, 'answered as refused: nothing changed');
});
