// The shortcuts table in Node: the help dialog's rows, in their order and
// words, come from the same rows that bind the keys; every key a row binds
// is named in its key column; and a key finds the binding the page's order
// of tests gives it.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';

// The shortcuts help as the page is meant to show it, every row in order,
// with m the command key's mark ("Ctrl+", or "⌘" on a Mac). Key
// alternatives are separated by two spaces, a slash and two spaces.
const HELP = (m) => [
  ['Space', 'Play / stop'],
  ['Home  /  ⏮', 'Back to where you last put the cursor; again: the loop start, then the song start'],
  ['R', 'Record on the armed track'],
  ['L', 'Loop on/off'],
  [m + 'L', 'Loop the selected clip / bars'],
  ['M', 'Metronome'],
  ['← →', 'Move the playhead by the grid (⇧ = a bar)'],
  ['↑ ↓', 'Select the previous / next track'],
  [m + 'Z  /  ⇧' + m + 'Z', 'Undo / redo'],
  [m + 'T  /  ⇧' + m + 'T', 'New MIDI / audio track'],
  [m + 'R', 'Rename the selected track'],
  [m + 'G  /  ⇧' + m + 'G', 'Group the selected tracks / ungroup'],
  [m + '⌫', 'Delete the selected track'],
  [m + 'C  /  ' + m + 'X  /  ' + m + 'V', "Copy / cut / paste: the selected clips, else what's in the time selection (parts of clips too); pastes at the cursor onto the selected track"],
  ['⇧-click  /  ' + m + '-click a clip', 'Select several clips (click again to deselect): copy, delete, quantize or transpose them together'],
  [m + 'D', 'Duplicate the selected clip'],
  [m + 'E', 'Split at the playhead'],
  ['Q', 'Quantize'],
  ['⌫', "Delete the selected clip, or what's in the selection (parts of clips too)"],
  ['Drag a clip', 'Move it by its title strip, or anywhere once selected (onto another track of the same kind, too); it replaces what it lands on. ' + m + ' on release copies; ⇧-drag selects bars instead'],
  ['Drag across tracks, then drag the selection', "Select bars on several tracks (through clips), then move what's in them; " + m + ' on release copies'],
  [m + 'A', 'Select everything (all tracks, or all notes in the track view)'],
  ['Drag empty grid (track view)', 'Box-select notes (⇧ adds); drag one to move them all'],
  ['Tab', 'Mix view: the signal flow as wires; each strip ends with its Mixer box (the fader). Drag a ＋ to send from that point (before the Mixer: pre-fader; after: post-fader), drag an output ● to route it (empty space = new bus), click a wire + ⌫ to disconnect'],
  ['A', 'Automation view: under each track, a lane per thing it automates (and the master\'s). Click a lane to add points, drag to move, double-click to delete; “+ Lane” adds one'],
  ['Right-click a control → Automate', 'Any fader, pan, effect setting, ⏻ or send (Mix view): its lane, in the Automation view'],
  ['Enter  /  double-click', 'Open the track (notes, velocity); Esc returns'],
  ['B', 'Browser / producer'],
  ['/', 'Search the browser'],
  ['Alt-drag  /  Alt-click', 'Place without snapping to the grid'],
  ['Right-click', 'Menus on tracks, clips, lanes, the ruler'],
  ['A W S E D …', 'Play notes on the armed MIDI track (Z/X octave)'],
];

// The keyboard module installs its listeners only in init; its imports want
// a window to listen on, and the page's session wraps fetch for its pages
// (this file's requests are the test's own).
globalThis.addEventListener ??= () => {};
const nodeFetch = globalThis.fetch;
const { SHORTCUTS, helpRows, match } = await import('../app/keyboard.js');
globalThis.fetch = nodeFetch;

// Rows the page has no action for yet (their views and key handlers come
// later); every other row of the help must be there.
const LATER = new Set(['R', 'A W S E D …']);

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

// The same keys in Chromium against a real server: each shortcut acts.

const { launchBrowser, openClient } = await import('../tools/browser.mjs');
const { startServer, tempDir, command } = await import('../tools/server.mjs');
const fs = await import('node:fs/promises');
const path = await import('node:path');
const { fileURLToPath } = await import('node:url');
const shots = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/web-shots');

let dir;
let srv;
let browser;

async function started() {
  if (srv) return;
  dir = await tempDir();
  await fs.mkdir(shots, { recursive: true });
  srv = await startServer({ args: ['-dir', path.join(dir, 'song')] });
  const notes = [{ tick: 30, dur: 900, pitch: 60, vel: 100 }, { tick: 1000, dur: 900, pitch: 64, vel: 100 }];
  await command(srv.url, 'AddTrack', { id: 'keys', name: 'Keys', role: 'keys' });
  await command(srv.url, 'AddTrack', { id: 'bass', name: 'Bass', role: 'bass' });
  await command(srv.url, 'AddTrack', { id: 'bus', name: 'Bus 1', role: 'other', input: 'bus' });
  await command(srv.url, 'AddClip', { trackId: 'keys', clip: { id: 'k1', start: 0, len: 7680, origin: 'human', notes } });
  await command(srv.url, 'AddClip', { trackId: 'bass', clip: { id: 'b1', start: 0, len: 3840, origin: 'human', notes } });
  browser = await launchBrowser();
}

after(async () => {
  await browser?.close();
  await srv?.stop();
  if (dir) await fs.rm(dir, { recursive: true, force: true });
});

// The commands the page posts collect in page.sent (quantizing has its own
// route); page.keys holds each key-down with whether its default was
// stopped, as a listener after the page's own sees it.
function openPage(dpr = 1) {
  return openClient(browser.browser, srv.url, {
    dpr,
    async setup(page) {
      page.sent = [];
      page.on('request', (r) => {
        if (r.method() !== 'POST') return;
        if (r.url().endsWith('/api/commands')) page.sent.push(JSON.parse(r.postData()));
        if (r.url().endsWith('/api/quantize')) page.sent.push({ type: 'quantize' });
      });
      await page.addInitScript(() => {
        globalThis.__keys = [];
        addEventListener('load', () => addEventListener('keydown', (e) => globalThis.__keys.push([e.key, e.defaultPrevented])));
      });
    },
  });
}

const state = (page) => page.evaluate(() => {
  const s = globalThis.__marbulon.store;
  return {
    playing: s.transport.playing, loop: s.transport.loop, metronome: s.transport.metronome, playhead: s.playheadTick,
    sel: s.selection.trackIds.join(), range: [s.selection.startTick, s.selection.endTick], uiLoop: s.ui.loop,
    clip: s.ui.selectedClipId, rev: s.rev, snap: s.ui.snap, songEnd: s.songEnd, tracks: s.tracks.map((t) => t.id + ':' + t.raw.input),
  };
});
const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 15000 });
// Presses keys, each a change of the project, each once the one before it
// is in, and returns the n requests the page posted.
async function sends(page, keys, n = 1) {
  const before = page.sent.length;
  for (const k of [].concat(keys)) {
    const r = await page.evaluate(() => globalThis.__marbulon.store.rev);
    await page.keyboard.press(k);
    await until(page, (r) => globalThis.__marbulon.store.rev > r, r).catch(async (e) => {
      const said = await page.evaluate(() => [...document.querySelectorAll('.toast'), document.querySelector('#status')].map((t) => t.textContent));
      throw new Error(`${k}: the project did not change (${JSON.stringify(page.sent.slice(before))}; ${said.join(' | ')}): ${e.message}`);
    });
  }
  const t0 = Date.now();
  while (page.sent.length < before + n && Date.now() - t0 < 10000) await page.waitForTimeout(20);
  const got = page.sent.slice(before);
  assert.equal(got.length, n, JSON.stringify(got));
  return got;
}

async function selectClip(page, id) {
  const p = await page.evaluate((id) => {
    const s = globalThis.__marbulon.store;
    const f = s.findClip(id);
    const r = document.querySelector('#arrange-overlay').getBoundingClientRect();
    return { x: r.left + 236 + (f.clip.start - s.ui.scrollTick) * s.ui.pxPerTick + 20, y: r.top + 102 + s.laneY[s.tracks.indexOf(f.track)] - s.ui.scrollY + 8 };
  }, id);
  await page.mouse.click(p.x, p.y);
  await until(page, (id) => globalThis.__marbulon.store.ui.selectedClipId === id, id);
}

test('every shortcut acts from the keyboard', async () => {
  await started();
  const page = await openPage(1);
  let s = await state(page);
  const bar = 3840;

  // Transport.
  await page.keyboard.press('Space');
  await until(page, () => globalThis.__marbulon.store.transport.playing);
  await page.keyboard.press('Space');
  await until(page, () => !globalThis.__marbulon.store.transport.playing);
  await page.keyboard.press('l');
  assert.equal((await state(page)).loop, true);
  await page.keyboard.press('l');
  assert.equal((await state(page)).loop, false);
  await page.keyboard.press('m');
  assert.equal((await state(page)).metronome, true);
  await page.keyboard.press('m');
  assert.equal((await state(page)).metronome, false);

  // The playhead: by the grid, by bars, Home. Playing moved it, as far
  // as the machine's speed let it run between the two presses: back to the
  // start first.
  await page.keyboard.press('Home');
  await until(page, () => globalThis.__marbulon.store.playheadTick === 0);
  const playheads = [];
  for (const k of ['ArrowRight', 'ArrowRight', 'Shift+ArrowRight', 'Shift+ArrowRight', 'Shift+ArrowLeft', 'ArrowRight', 'Shift+ArrowLeft', 'ArrowLeft']) {
    await page.keyboard.press(k);
    playheads.push((await state(page)).playhead);
  }
  const g = s.snap;
  assert.deepEqual(playheads, [g, 2 * g, bar, 2 * bar, bar, bar + g, bar, bar - g]);
  await page.keyboard.press('Home');
  await until(page, () => globalThis.__marbulon.store.playheadTick === 0);
  // While playing, Left moves nothing.
  await page.keyboard.press('Shift+ArrowRight');
  await page.keyboard.press('Space');
  await until(page, () => globalThis.__marbulon.store.transport.playing);
  const scroll = await page.evaluate(() => globalThis.__marbulon.store.ui.scrollTick);
  await page.keyboard.press('ArrowLeft');
  const moved = await page.evaluate(() => [globalThis.__marbulon.store.playheadTick, globalThis.__marbulon.store.ui.scrollTick]);
  assert.ok(moved[0] >= bar && moved[1] === scroll, String(moved));
  // Escape stops and clears the time selection.
  await page.keyboard.press('Escape');
  await until(page, () => !globalThis.__marbulon.store.transport.playing);

  // Tracks: Down with none selected takes the first, then clamps.
  const sels = [];
  for (const k of ['ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowUp', 'ArrowUp', 'ArrowUp']) {
    await page.keyboard.press(k);
    sels.push((await state(page)).sel);
  }
  assert.deepEqual(sels, ['keys', 'bass', 'bus', 'bus', 'bass', 'keys', 'keys']);

  // Everything; then grouped and ungrouped.
  await page.keyboard.press('Control+a');
  s = await state(page);
  assert.deepEqual([s.sel, s.range], ['keys,bass,bus', [0, s.songEnd]]);
  let got = await sends(page, 'Control+g');
  assert.deepEqual(got.map((c) => [c.type, c.cmd.trackIds]), [['GroupTracks', ['keys', 'bass', 'bus']]]);
  // The new group's name field opens; Escape there keeps the name.
  await page.locator('.th-group .th-rename').waitFor({ timeout: 15000 });
  await page.keyboard.press('Escape');
  await page.keyboard.press('ArrowDown');
  got = await sends(page, 'Control+Shift+g');
  assert.deepEqual(got.map((c) => c.type), ['Ungroup']);

  // Undo and redo, each way of asking.
  got = await sends(page, ['Control+z', 'Control+Shift+z', 'u', 'Control+y'], 4);
  assert.deepEqual(got.map((c) => c.type), ['Undo', 'Redo', 'Undo', 'Redo']);

  // New tracks after the selected one.
  got = await sends(page, ['Control+t', 'Control+Shift+t'], 2);
  assert.deepEqual(got.map((c) => [c.type, c.cmd.input || 'midi']), [['AddTrack', 'midi'], ['AddTrack', 'audio']]);
  await until(page, () => globalThis.__marbulon.store.tracks.length === 5);

  // Rename: the keys typed are the name, not shortcuts.
  await page.locator('.th-row[data-track="keys"] .th-name').click();
  await page.keyboard.press('Control+r');
  const field = page.locator('.th-row[data-track="keys"] .th-rename');
  await field.waitFor({ timeout: 15000 });
  await page.keyboard.press('Control+a');
  const was = await state(page);
  for (const c of 'lm ru?b') await page.keyboard.press(c === ' ' ? 'Space' : c);
  got = await sends(page, 'Enter');
  assert.deepEqual(got.map((c) => [c.type, c.cmd.name]), [['RenameTrack', 'lm ru?b']]);
  s = await state(page);
  assert.deepEqual([s.loop, s.metronome, s.playing, s.sel, s.tracks.length], [was.loop, was.metronome, false, 'keys', 5]);
  assert.equal(await page.locator('dialog.help').count(), 0);

  // A clip: loop it, duplicate it, quantize it, split it, copy and paste it, delete it.
  await selectClip(page, 'k1');
  await page.keyboard.press('Control+l');
  s = await state(page);
  assert.deepEqual([s.loop, s.uiLoop], [true, { start: 0, end: 2 * bar }]);
  await page.keyboard.press('l');
  got = await sends(page, 'Control+d');
  assert.deepEqual(got.map((c) => [c.type, c.cmd.clipId]), [['DuplicateClip', 'k1']]);
  // The page selects the copy once it has read the project back, which can
  // come after the revision moved: a click on k1 before that would be undone.
  await until(page, () => { const id = globalThis.__marbulon.store.ui.selectedClipId; return !!id && id !== 'k1'; });
  await selectClip(page, 'k1');
  got = await sends(page, 'q');
  assert.deepEqual(got.map((c) => c.type), ['quantize']);
  await page.keyboard.press('Shift+ArrowRight');
  assert.equal((await state(page)).playhead, bar);
  got = await sends(page, 'Control+e');
  assert.deepEqual(got.map((c) => c.type), ['SplitClip']);
  await until(page, () => globalThis.__marbulon.store.findClip('k1')?.clip.end === 3840);
  await selectClip(page, 'k1');
  await page.keyboard.press('Control+c');
  await page.locator('.toast', { hasText: /Copied/ }).first().waitFor({ timeout: 15000 });
  got = await sends(page, 'Control+v');
  assert.deepEqual(got.map((c) => c.type), ['PasteClips']);
  await selectClip(page, 'k1');
  got = await sends(page, 'Delete');
  assert.deepEqual(got.map((c) => [c.type, c.cmd.clipId]), [['DeleteClip', 'k1']]);

  // A time selection over a bus and MIDI tracks: Delete clears the MIDI tracks' range only.
  await page.keyboard.press('Control+a');
  got = await sends(page, 'Backspace');
  assert.deepEqual(got.map((c) => c.type), ['ClearRange']);
  const midi = (await state(page)).tracks.filter((t) => !t.endsWith(':bus')).map((t) => t.split(':')[0]);
  assert.equal(midi.length, 4);
  assert.deepEqual(got[0].cmd, { trackIds: midi, start: 0, end: got[0].cmd.end });

  // The selected track goes (a track without recorded clips goes without asking).
  await page.locator('.th-row[data-track="bus"] .th-name').click();
  got = await sends(page, 'Control+Backspace');
  assert.deepEqual(got.map((c) => [c.type, c.cmd.trackId]), [['RemoveTrack', 'bus']]);

  // Side panel, help, performance figures.
  await page.keyboard.press('b');
  assert.equal(await page.evaluate(() => document.querySelector('#browser').hidden), false);
  await page.keyboard.press('b');
  assert.equal(await page.evaluate(() => document.querySelector('#chat').hidden), false);
  await page.keyboard.press('p');
  await page.locator('.perf:not([hidden])').waitFor({ timeout: 15000 });
  await page.keyboard.press('p');
  await page.keyboard.press('?');
  await page.locator('dialog.help').waitFor({ timeout: 15000 });
  await page.keyboard.press('Escape');
  await page.locator('dialog.help').waitFor({ state: 'detached', timeout: 15000 });

  // The command key's default is stopped only where a shortcut took it, so
  // the browser's own copy still works with nothing selected.
  await page.mouse.click(700, 790);
  await page.keyboard.press('Escape');
  await page.evaluate(() => {
    globalThis.__marbulon.store.setView({ selectedClipId: '', selectedClipIds: [] });
    globalThis.__marbulon.store.setSelection({ trackIds: [], startTick: 0, endTick: 0 });
    globalThis.__keys.length = 0;
  });
  await page.keyboard.press('Control+c');
  await page.keyboard.press('Control+a');
  assert.deepEqual(await page.evaluate(() => globalThis.__keys), [['Control', false], ['c', false], ['Control', false], ['a', true]]);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('keys typed into a text field, a select or a number field reach no shortcut', async () => {
  await started();
  const page = await openPage(1);
  // The clip tools' strength list (a clip selected, so they show their controls).
  await command(srv.url, 'AddClip', { trackId: 'bass', clip: { id: 't1', start: 3840 * 4, len: 3840, origin: 'human', notes: [] } });
  await page.waitForFunction(() => globalThis.__marbulon.store.findClip('t1'));
  await selectClip(page, 't1');
  const was = await state(page);
  await page.locator('#cliptools select.ct-strength').focus();
  for (const k of ['l', 'm', 'ArrowDown', 'q', 'Delete', 'Control+a', 'Control+d']) await page.keyboard.press(k);
  // A track's Vol box, typed into.
  await page.locator('.th-row[data-track="bass"] .dragnum.vol').click();
  await page.locator('.th-row[data-track="bass"] .dn-edit').waitFor({ timeout: 15000 });
  for (const k of ['l', 'm', 'u', 'Delete', 'Control+z', 'Escape']) await page.keyboard.press(k);
  // A plain text field the page did not make.
  await page.evaluate(() => {
    const i = document.createElement('input');
    i.id = 'probe';
    document.body.append(i);
  });
  await page.locator('#probe').focus();
  for (const k of ['l', 'm', 'ArrowDown', 'Control+t', 'Control+g', '?', 'b']) await page.keyboard.press(k);
  assert.equal(await page.locator('#probe').inputValue(), 'lm?b');
  await page.waitForTimeout(300);
  const s = await state(page);
  assert.deepEqual([s.loop, s.metronome, s.playing, s.tracks, s.sel, s.clip], [was.loop, was.metronome, false, was.tracks, 'bass', 't1']);
  assert.deepEqual(page.sent, []);
  assert.equal(await page.locator('dialog.help').count(), 0);
  assert.equal(await page.evaluate(() => document.querySelector('#browser').hidden), true);
  assert.deepEqual(page.errors, []);
  await page.close();
});

for (const dpr of [1, 2]) {
  test(`the shortcuts help lists the table's rows in the page's theme (dpr ${dpr})`, async () => {
    await started();
    const page = await openPage(dpr);
    await page.locator('[data-act="help"]').click();
    const dlg = page.locator('dialog.help');
    await dlg.waitFor({ timeout: 15000 });
    const shown = await dlg.evaluate(async (d) => {
      // The same module instance the page runs: the address it preloaded.
      const kb = await import(document.querySelector('link[rel="modulepreload"][href$="/app/keyboard.js"]').href);
      const css = getComputedStyle(d);
      return {
        title: d.querySelector('h3').textContent,
        rows: [...d.querySelectorAll('tr')].map((tr) => [...tr.children].map((td) => td.textContent)),
        table: kb.helpRows(),
        classes: d.className,
        bg: css.backgroundColor,
        color: css.color,
      };
    });
    assert.equal(shown.title, 'Keyboard shortcuts');
    assert.deepEqual(shown.rows, shown.table);
    assert.deepEqual(shown.rows, helpRows('Ctrl+'));
    assert.equal(shown.classes, 'export help');
    // The panel colour and the text colour of the page's theme.
    assert.deepEqual([shown.bg, shown.color], ['rgb(29, 32, 39)', 'rgb(201, 206, 216)']);
    await page.screenshot({ path: path.join(shots, `keys-help-dpr${dpr}.png`) });
    await dlg.locator('button', { hasText: 'Close' }).click();
    await dlg.waitFor({ state: 'detached', timeout: 15000 });
    assert.deepEqual(page.errors, []);
    await page.close();
  });
}
