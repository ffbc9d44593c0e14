// The shortcuts table in Node: the help dialog's rows, in their order and
// words, come from the same rows that bind the keys; every key a row binds
// is named in its key column; and a key finds the binding the page's order
// of tests gives it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { HELP } from './fixtures/help_rows.mjs';

// The keyboard module installs its listeners only in init; its imports want
// a window to listen on.
globalThis.addEventListener ??= () => {};
const { SHORTCUTS, helpRows, match } = await import('../app/keyboard.js');

// Rows the page has no action for yet (their views and key handlers come
// later); every other row of the help must be there.
const LATER = new Set(['R', 'Drag empty grid (track view)', 'Tab', 'A', 'Right-click a control → Automate', '/', 'A W S E D …']);

for (const m of ['Ctrl+', '⌘']) {
  test(`the help rows are the listed rows, in order, word for word (command key ${m})`, () => {
    const want = HELP(m);
    const got = helpRows(m);
    // In the listed order: each row is the next listed one or a later one.
    let at = 0;
    for (const row of got) {
      const i = want.findIndex((w, j) => j >= at && w[0] === row[0]);
      assert.ok(i >= 0, `row ${JSON.stringify(row[0])} is not listed, or out of order`);
      assert.deepEqual(row, want[i]);
      at = i + 1;
    }
    const shown = new Set(got.map((r) => r[0]));
    const missing = want.filter(([k]) => !shown.has(k) && !LATER.has(k.replaceAll(m, '⌘')));
    assert.deepEqual(missing, []);
  });
}

// How the key column writes a bound key.
const ARROWS = { ArrowLeft: '←', ArrowRight: '→', ArrowUp: '↑', ArrowDown: '↓', Backspace: '⌫', Delete: '⌫' };
function label(b, m) {
  const name = b.code ? b.code : ARROWS[b.key] || (b.key.length === 1 ? b.key.toUpperCase() : b.key);
  return (b.mod ? (b.shift ? '⇧' + m : m) : '') + name;
}

test('every key a listed row binds is named in its key column', () => {
  const m = 'Ctrl+';
  let checked = 0;
  for (const s of SHORTCUTS) {
    if (!s.help) continue;
    const keys = typeof s.keys === 'function' ? s.keys(m) : s.keys;
    const names = keys.split('  /  ').flatMap((k) => k.split(' '));
    for (const b of s.bind || []) {
      if (b.alias) continue;
      checked++;
      assert.ok(names.includes(label(b, m)), `${label(b, m)} bound under "${keys}"`);
    }
  }
  // The check looked at bindings at all.
  assert.ok(checked > 0);
});

// A key as the browser reports it.
const key = (k, o = {}) => ({ key: k, code: o.code || '', shiftKey: !!o.shift, ctrlKey: !!o.mod, metaKey: false, altKey: false });

test('a key finds its row, with and without the command key; conditions unmet find none', () => {
  const rowOf = (e, withMod) => {
    const b = match(e, withMod);
    if (!b) return null;
    const s = SHORTCUTS.find((r) => (r.bind || []).includes(b));
    return typeof s.keys === 'function' ? s.keys('Ctrl+') : s.keys ?? b.key;
  };
  const cases = [
    [key(' ', { code: 'Space' }), false, 'Space'],
    [key('l'), false, 'L'],
    // An upper-case letter is not its plain shortcut.
    [key('L', { shift: true }), false, null],
    [key('M', { shift: true }), false, null],
    [key('l', { mod: true }), true, 'Ctrl+L'],
    [key('L', { mod: true, shift: true }), true, 'Ctrl+L'],
    [key('Z', { mod: true, shift: true }), true, 'Ctrl+Z  /  ⇧Ctrl+Z'],
    [key('y', { mod: true }), true, 'Ctrl+Z  /  ⇧Ctrl+Z'],
    [key('u'), false, 'Ctrl+Z  /  ⇧Ctrl+Z'],
    [key('a', { mod: true }), true, 'Ctrl+A'],
    [key('ArrowLeft', { shift: true }), false, '← →'],
    [key('?', { shift: true }), false, '?'],
    [key('Escape'), false, 'Escape'],
    // No project, no selection: nothing to rename, group, copy, paste,
    // duplicate or delete, so the browser keeps those keys.
    [key('r', { mod: true }), true, null],
    [key('g', { mod: true }), true, null],
    [key('G', { mod: true, shift: true }), true, null],
    [key('c', { mod: true }), true, null],
    [key('v', { mod: true }), true, null],
    [key('d', { mod: true }), true, null],
    [key('Backspace', { mod: true }), true, null],
    [key('Enter'), false, null],
    // A plain letter is not its command-key shortcut, and the reverse.
    [key('e'), false, null],
    [key('q', { mod: true }), true, null],
    [key('x'), false, null],
  ];
  for (const [e, withMod, want] of cases) assert.equal(rowOf(e, withMod), want, JSON.stringify(e));
});
