// The right-click menus: which family a track plays and the generators its
// lane offers first (tables), then, on a real server with real right-clicks,
// every menu's entries and the command each one sends.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { partOf, generatorsFor } from '../lib/parts.js';
import { launchBrowser, openClient, exposeView } from '../tools/browser.mjs';
import { startServer, tempDir, command } from '../tools/server.mjs';

test('a track\'s family: buses, audio and drums first, then by General MIDI program', () => {
  const table = [
    [{ input: 'bus', role: 'drums', instrument: { drums: true } }, 'other'],
    [{ input: 'audio', instrument: { program: 33 } }, 'vocal'],
    [{ role: 'drums', instrument: { program: 40 } }, 'drums'],
    [{ role: 'keys', instrument: { drums: true, program: 0 } }, 'drums'],
    [{ role: 'keys' }, 'keys'],
    [{ instrument: { program: 23 } }, 'keys'],
    [{ instrument: { program: 24 } }, 'guitar'],
    [{ instrument: { program: 31 } }, 'guitar'],
    [{ instrument: { program: 32 } }, 'bass'],
    [{ instrument: { program: 39 } }, 'bass'],
    [{ instrument: { program: 40 } }, 'strings'],
    [{ instrument: { program: 55 } }, 'strings'],
    [{ instrument: { program: 56 } }, 'lead'],
    [{ instrument: { program: 87 } }, 'lead'],
    [{ instrument: { program: 88 } }, 'pad'],
    [{ instrument: { program: 95 } }, 'pad'],
    [{ instrument: { program: 96 } }, 'other'],
    [{ instrument: { program: 127 } }, 'other'],
  ];
  for (const [track, want] of table) assert.equal(partOf(track), want, JSON.stringify(track));
});

test('the family\'s generators come first, each part keeping the list\'s order', () => {
  const list = ['drums/pattern', 'bass/line', 'guitar/rhythm', 'pad/strings', 'bass/walk'].map((name) => ({ name }));
  const names = (fam) => generatorsFor(list, fam).map((g) => g.name);
  assert.deepEqual(names('bass'), ['bass/line', 'bass/walk', 'drums/pattern', 'guitar/rhythm', 'pad/strings']);
  assert.deepEqual(names('pad'), ['pad/strings', 'drums/pattern', 'bass/line', 'guitar/rhythm', 'bass/walk']);
  assert.deepEqual(names('keys'), list.map((g) => g.name), 'no generator of its own: the list as it is');
  assert.deepEqual(generatorsFor(undefined, 'bass'), []);
});

const shots = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/web-shots');
const BAR = 3840;
let dir;
let srv;
let browser;

before(async () => {
  dir = await tempDir();
  await fs.mkdir(shots, { recursive: true });
  srv = await startServer({ args: ['-dir', path.join(dir, 'song')] });
  const c = (type, body) => command(srv.url, type, body);
  await c('AddTrack', { id: 'keys', name: 'Keys', role: 'keys', instrument: { bank: 'gm', program: 0 } });
  await c('AddTrack', { id: 'bass', name: 'Bass', role: 'bass', instrument: { bank: 'gm', program: 33 } });
  await c('AddTrack', { id: 'pad', name: 'Pad', role: 'keys' });
  await c('AddTrack', { id: 'vox', name: 'Vox', role: 'vocal', input: 'audio' });
  await c('AddTrack', { id: 'bus', name: 'Bus 1', role: 'other', input: 'bus' });
  await c('SetRouting', { trackId: 'bass', output: 'bus' });
  await c('GroupTracks', { id: 'g7', name: 'Group 7', trackIds: ['pad'] });
  const notes = [{ tick: 0, dur: 960, pitch: 60, vel: 100 }, { tick: 1920, dur: 960, pitch: 64, vel: 100 }];
  await c('AddClip', { trackId: 'keys', clip: { id: 'k1', start: 0, len: 2 * BAR, origin: 'human', notes } });
  await c('AddClip', { trackId: 'bass', clip: { id: 'b1', start: 0, len: 2 * BAR, origin: 'human', notes } });
  await c('AddSection', { id: 'intro', name: 'Intro', startTick: 0, endTick: 4 * BAR });
  await c('AddSection', { id: 'verse', name: 'Verse', startTick: 4 * BAR, endTick: 8 * BAR });
  await c('SetTempo', { tick: 0, bpm: 120 });
  await c('SetTempo', { tick: 2 * BAR, bpm: 100 });
  await c('SetKey', { tick: 0, tonic: 'C', mode: 'major' });
  await c('SetKey', { tick: 6 * BAR, tonic: 'A', mode: 'minor' });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await srv?.stop();
  if (dir) await fs.rm(dir, { recursive: true, force: true });
});

const project = async () => (await (await fetch(new URL('/api/project', srv.url))).json()).project;

async function openPage(dpr = 1) {
  const page = await openClient(browser.browser, srv.url, {
    dpr,
    async setup(p) {
      p.sent = [];
      p.posted = [];
      p.on('request', (r) => {
        if (r.method() !== 'POST') return;
        if (r.url().endsWith('/api/commands')) p.sent.push(JSON.parse(r.postData()));
        else p.posted.push([new URL(r.url()).pathname, r.postData()]);
      });
    },
  });
  await page.evaluate(() => globalThis.__marbulon.store.setView({ pxPerTick: 0.015, scrollTick: 0, scrollY: 0 }));
  await exposeView(page, 'devices');
  return page;
}

const rev = (page) => page.evaluate(() => globalThis.__marbulon.store.rev);
const item = (page, label) => page.locator('.ctxmenu .item').filter({ has: page.locator('.label').getByText(label, { exact: true }) });
// A menu's rows as text; the automation entries are there whether or not
// this page has automation lanes (disabled without).
const labels = (page) => page.locator('.ctxmenu').waitFor({ timeout: 5000 }).catch(() => {}).then(() => page.evaluate(() => [...document.querySelectorAll('.ctxmenu > *')].map((n) =>
  (n.classList.contains('sep') ? '—' : n.classList.contains('mhead') ? '# ' + n.textContent
    : (n.disabled ? '(x) ' : '') + (n.classList.contains('checked') ? '✓ ' : '') + n.querySelector('.label').textContent)
    .replace(/^\(x\) (Automate (volume|pan))$/, '$1'))));
const until = async (fn, ms = 8000) => {
  const end = Date.now() + ms;
  while (!(await fn())) {
    if (Date.now() > end) throw new Error('timed out');
    await new Promise((r) => setTimeout(r, 25));
  }
};

// Opens a menu, chooses the entry, and gives the commands it sent once the
// snapshot after them is in (none: after a short wait).
async function choose(page, open, label, count = 1) {
  // The page resends a command refused as stale on the revision it has, so
  // it must have caught up with the last change before this one goes out.
  const now = (await project()).rev;
  await page.waitForFunction((x) => globalThis.__marbulon.store.rev >= x, now, { timeout: 8000 });
  await open();
  const n = page.sent.length;
  const r = await rev(page);
  await item(page, label).click({ timeout: 5000 }).catch(async () => assert.fail(label + ' not among ' + JSON.stringify(await labels(page))));
  if (!count) {
    await page.waitForTimeout(300);
  } else {
    const said = async () => label + ': sent ' + JSON.stringify(page.sent.slice(n)) + ', toasts ' +
      JSON.stringify(await page.evaluate(() => [...document.querySelectorAll('.toast')].map((t) => t.textContent)));
    await until(() => page.sent.length >= n + count).catch(async () => assert.fail(await said()));
    await page.waitForFunction((x) => globalThis.__marbulon.store.rev > x, r, { timeout: 8000 }).catch(async () => assert.fail(await said()));
  }
  return page.sent.slice(n).map((c) => [c.type, c.cmd]);
}

const geo = (page) => page.evaluate(() => {
  const a = globalThis.__marbulon.arrange;
  a.syncViewport();
  const r = a.overlay.getBoundingClientRect();
  return { left: r.left, top: r.top, x0: a.vp.x0, px: a.vp.pxPerTick, scroll: a.vp.scrollTick };
});
const X = (g, tick) => g.left + g.x0 + (tick - g.scroll) * g.px;
const laneY = (page, id) => page.evaluate((tid) => {
  const a = globalThis.__marbulon.arrange;
  const i = globalThis.__marbulon.store.tracks.findIndex((t) => t.id === tid);
  return a.overlay.getBoundingClientRect().top + a.laneTop(i) + 30;
}, id);
const head = (page, id) => page.locator(`.th-row[data-track="${id}"] .th-name`);

test('a track\'s menu selects it alone, lists its entries, and each entry sends its command', async () => {
  const page = await openPage(2);
  await page.evaluate(() => globalThis.__marbulon.store.setSelection({ trackIds: ['keys', 'pad'] }));
  const open = () => head(page, 'bass').click({ button: 'right' });
  await open();
  assert.deepEqual(await page.evaluate(() => globalThis.__marbulon.store.selection.trackIds), ['bass'], 'selected alone');
  assert.deepEqual(await labels(page), [
    '# Bass', 'Open track view', 'Rename', 'Show effects', 'Automate volume', 'Automate pan', '—',
    'Arm for recording', 'Mute', 'Solo', '—', '✓ MIDI track (notes)', 'Audio track (microphone)', '—',
    'Colour…', 'Group this track', '—', 'Move up', 'Move down', '—', 'New MIDI track', 'New audio track', '—', 'Delete track',
  ]);
  await page.screenshot({ path: path.join(shots, 'menus-track-dpr2.png') });
  await page.keyboard.press('Escape');
  // A selected track keeps the selection, so the group entries name both.
  await page.evaluate(() => globalThis.__marbulon.store.setSelection({ trackIds: ['keys', 'bass'] }));
  await open();
  assert.deepEqual(await page.evaluate(() => globalThis.__marbulon.store.selection.trackIds), ['keys', 'bass']);
  assert.equal(await item(page, 'Group 2 tracks').count(), 1);
  await page.keyboard.press('Escape');

  // Show effects: the Effects panel shows the track, and keeps it.
  await page.locator('#devices .dv-target').selectOption('keys');
  assert.deepEqual(await choose(page, open, 'Show effects', 0), []);
  assert.deepEqual(await page.evaluate(() => [globalThis.__marbulon.devices.target, globalThis.__marbulon.devices.pinned]), ['bass', true]);
  assert.deepEqual(await choose(page, open, 'Mute'), [['SetMix', { trackId: 'bass', mute: true }]]);
  assert.deepEqual(await choose(page, open, 'Mute'), [['SetMix', { trackId: 'bass', mute: false }]], 'checked: toggles back');
  assert.deepEqual(await choose(page, open, 'Solo'), [['SetMix', { trackId: 'bass', solo: true }]]);
  assert.deepEqual(await choose(page, open, 'MIDI track (notes)', 0), [], 'already a MIDI track: nothing');
  assert.deepEqual(await choose(page, open, 'Audio track (microphone)'), [['SetTrackInput', { trackId: 'bass', input: 'audio' }]]);
  assert.deepEqual(await choose(page, open, 'Audio track (microphone)', 0), []);
  assert.deepEqual(await choose(page, open, 'MIDI track (notes)'), [['SetTrackInput', { trackId: 'bass', input: '' }]]);
  assert.deepEqual(await choose(page, open, 'Move down'), [['MoveTrack', { trackId: 'bass', index: 2 }]]);
  assert.deepEqual(await choose(page, open, 'Move up'), [['MoveTrack', { trackId: 'bass', index: 1 }]]);
  const [[type, add]] = await choose(page, open, 'New MIDI track');
  assert.equal(type, 'AddTrack');
  assert.equal(add.input, '');
  await choose(page, open, 'Arm for recording', 0);
  assert.equal(await page.evaluate(() => globalThis.__marbulon.store.transport.armedTrackId), 'bass');
  await head(page, 'keys').click({ button: 'right' });
  assert.equal(await item(page, 'Move up').isDisabled(), true, 'the first track cannot move up');
  await page.keyboard.press('Escape');
  const fresh = await page.evaluate(() => globalThis.__marbulon.store.tracks.find((t) => !['keys', 'bass', 'pad', 'vox', 'bus'].includes(t.id)).id);
  assert.deepEqual(await choose(page, () => head(page, fresh).click({ button: 'right' }), 'Delete track'), [['RemoveTrack', { trackId: fresh }]]);
  const grouped = await choose(page, open, 'Group this track');
  assert.equal(grouped[0][0], 'GroupTracks');
  assert.deepEqual(grouped[0][1].trackIds, ['bass']);
  // The new group's name field opens; it is left as it is.
  await page.locator('.th-group input').waitFor().then(() => page.keyboard.press('Escape'), () => {});
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a bus\'s menu names what feeds it; a group\'s entries send theirs', async () => {
  const page = await openPage(1);
  const open = () => head(page, 'bus').click({ button: 'right' });
  await open();
  const got = await labels(page);
  assert.deepEqual(got.slice(0, 3), ['# Bus: Bus 1', '(x) Fed by Bass', 'Show in the Mix view']);
  assert.deepEqual(got.slice(-1), ['Delete bus (what it carried goes to the master)']);
  assert.deepEqual(await page.evaluate(() => globalThis.__marbulon.store.selection.trackIds), ['bus']);
  await page.keyboard.press('Escape');
  assert.deepEqual(await choose(page, open, 'Mute'), [['SetMix', { trackId: 'bus', mute: true }]]);
  const g = () => page.locator('.th-group[data-group="g7"] .th-name').click({ button: 'right' });
  assert.deepEqual(await choose(page, g, 'Add a group bus (one fader and effects for the group)'), [['AddGroupBus', { groupId: 'g7', id: '' }]]);
  assert.deepEqual(await choose(page, g, 'Ungroup (keep the tracks)'), [['Ungroup', { groupId: 'g7' }]]);
  const busId = (await project()).tracks.find((t) => t.input === 'bus' && t.id !== 'bus').id;
  assert.deepEqual(await choose(page, () => head(page, busId).click({ button: 'right' }), 'Delete bus (what it carried goes to the master)'),
    [['RemoveTrack', { trackId: busId }]]);
  await page.close();
});

test('a clip\'s menu and an empty lane\'s menu; inside a selection the lane offers the track\'s generators first', async () => {
  const page = await openPage(1);
  const g = await geo(page);
  const keysY = await laneY(page, 'keys');
  const onClip = () => page.mouse.click(X(g, BAR / 2), keysY, { button: 'right' });
  await onClip();
  assert.deepEqual(await labels(page), [
    '# human clip', 'Split here', 'Duplicate', 'Copy', 'Loop this clip', '—', 'Quantize', 'Transpose +1', 'Transpose −1',
    'Octave up', 'Octave down', '—', 'Lock (protect from the producer)', 'Delete',
  ]);
  await page.keyboard.press('Escape');
  const dup = await choose(page, onClip, 'Duplicate');
  assert.equal(dup[0][0], 'DuplicateClip');
  assert.equal(dup[0][1].clipId, 'k1');
  assert.deepEqual(await choose(page, onClip, 'Split here'), [['SplitClip', { clipId: 'k1', tick: BAR / 2 }]]);
  // What is left of it, well inside.
  const onK1 = () => page.mouse.click(X(g, BAR / 4), keysY, { button: 'right' });
  assert.deepEqual(await choose(page, onK1, 'Lock (protect from the producer)'), [['SetClipLock', { clipId: 'k1', locked: true }]]);
  assert.deepEqual(await choose(page, onK1, 'Transpose +1'), [['Transpose', { clipIds: ['k1'], semitones: 1 }]]);
  assert.deepEqual(await choose(page, onK1, 'Delete'), [['DeleteClip', { clipId: 'k1' }]]);

  // Empty space on the bass lane: no generators without a selection there.
  const bassY = await laneY(page, 'bass');
  const empty = () => page.mouse.click(X(g, 5.5 * BAR), bassY, { button: 'right' });
  await page.evaluate(() => globalThis.__marbulon.store.setSelection({ trackIds: [], startTick: 0, endTick: 0 }));
  await empty();
  assert.deepEqual(await labels(page), ['Place playhead here', 'Play from here', 'Loop this bar', '—', 'New MIDI clip here (4 bars)', '(x) Paste', '—', 'New MIDI track', 'New audio track']);
  await page.keyboard.press('Escape');
  const [[type, add]] = await choose(page, empty, 'New MIDI clip here (4 bars)');
  assert.equal(type, 'AddClip');
  assert.deepEqual([add.trackId, add.clip.start, add.clip.len, add.clip.origin], ['bass', 5 * BAR, 4 * BAR, 'human']);

  await page.evaluate(() => globalThis.__marbulon.store.setSelection({ trackIds: ['bass', 'vox'], startTick: 12 * 3840, endTick: 16 * 3840 }));
  const inSel = () => page.mouse.click(X(g, 13.5 * BAR), bassY, { button: 'right' });
  await inSel();
  await page.locator('.ctxmenu .mhead').waitFor();
  const got = await labels(page);
  const gens = (await (await fetch(new URL('/api/generators', srv.url))).json()).map((x) => x.name);
  assert.equal(got[0], '# Generate ideas · bars 13-16');
  const offered = got.slice(1, 1 + gens.length);
  assert.equal(offered[0], 'Bass line', 'the bass generator first on a bass');
  assert.deepEqual([...offered].sort(), gens.map((n) => n.replace(/[/_-]+/g, ' ').replace(/^./, (c) => c.toUpperCase())).sort());
  assert.equal(got[1 + gens.length], '—');
  await page.screenshot({ path: path.join(shots, 'menus-generate-dpr1.png') });
  const posted = page.posted.length;
  await item(page, 'Bass line').click();
  await until(() => page.posted.length > posted);
  const [route, body] = page.posted.at(-1);
  assert.equal(route, '/api/generate');
  const req = JSON.parse(body);
  assert.deepEqual([req.generator, req.slot], ['bass/line', { trackId: 'bass', startTick: 12 * BAR, endTick: 16 * BAR }]);
  // Outside the selection, or on an audio track inside it: none.
  await page.mouse.click(X(g, 10.5 * BAR), bassY, { button: 'right' });
  assert.equal((await labels(page))[0], 'Place playhead here');
  await page.keyboard.press('Escape');
  await page.mouse.click(X(g, 13.5 * BAR), await laneY(page, 'vox'), { button: 'right' });
  const vox = await labels(page);
  assert.equal(vox[0], 'Place playhead here');
  assert.ok(vox.includes('Import audio here…'));
  await page.keyboard.press('Escape');
  await page.close();
});

test('the empty area\'s and the ruler\'s menus: new tracks, a 4-bar loop from "Set loop start here", bars inserted', async () => {
  const page = await openPage(1);
  const g = await geo(page);
  const below = async () => {
    const y = await page.evaluate(() => {
      const a = globalThis.__marbulon.arrange;
      globalThis.__marbulon.store.setView({ scrollY: a.maxScrollY });
      return a.overlay.getBoundingClientRect().top + 102 + globalThis.__marbulon.store.layoutH - a.scrollY() + 20;
    });
    await page.mouse.click(X(g, 3 * BAR), y, { button: 'right' });
  };
  await below();
  assert.deepEqual(await labels(page), ['New MIDI track', 'New audio track', 'New bus', '—', 'Import audio file…', 'Import MIDI file…']);
  await page.keyboard.press('Escape');
  const [[t1, bus]] = await choose(page, below, 'New bus');
  assert.equal(t1, 'AddTrack');
  assert.equal(bus.input, 'bus');
  const [[t2, audio]] = await choose(page, below, 'New audio track');
  assert.equal(t2, 'AddTrack');
  assert.equal(audio.input, 'audio');

  await page.evaluate(() => {
    globalThis.__marbulon.store.setView({ loop: null });
    globalThis.__marbulon.store.setTransport({ loop: false });
    globalThis.__marbulon.store.setSelection({ trackIds: [], startTick: 0, endTick: 0 });
  });
  const ruler = () => page.mouse.click(X(g, 2 * BAR) + 3, g.top + 16, { button: 'right' });
  await ruler();
  assert.deepEqual(await labels(page), [
    'Play from here', '—', 'Loop on', 'Set loop start here', '(x) Set loop end here', 'Loop selection', '—',
    'Change tempo from bar 3…', 'Change time signature at bar 3…', '—', 'Insert 1 bar at bar 3', 'Insert 4 bars at bar 3',
  ]);
  await item(page, 'Set loop start here').click();
  const loop = await page.evaluate(() => ({ ...globalThis.__marbulon.store.ui.loop, on: globalThis.__marbulon.store.transport.loop }));
  assert.deepEqual(loop, { start: 2 * BAR, end: 6 * BAR, on: true }, 'four bars from the tick, looping');
  assert.deepEqual(await choose(page, ruler, 'Insert 1 bar at bar 3'), [['InsertTime', { at: 2 * BAR, bars: 1 }]]);
  await page.waitForFunction(() => [...document.querySelectorAll('.toast')].some((t) => t.textContent === 'Inserted 1 bar at bar 3 (Ctrl+Z to undo)'));
  await page.evaluate(() => globalThis.__marbulon.store.setSelection({ trackIds: ['keys'], startTick: 3840 * 2 + 100, endTick: 3840 * 3 + 5 }));
  await ruler();
  assert.equal((await labels(page)).at(-1), 'Delete bars 3-4', 'the selection widened to whole bars');
  await page.keyboard.press('Escape');
  assert.deepEqual(await choose(page, ruler, 'Delete bars 3-4'), [['DeleteTime', { startTick: 2 * BAR, endTick: 4 * BAR }]]);
  await ruler();
  await item(page, 'Change tempo from bar 3…').click();
  await page.locator('.ctxform input[name=bpm]').fill('88');
  const n = page.sent.length;
  await page.locator('.ctxform button[type=submit]').click();
  await until(() => page.sent.length > n);
  assert.deepEqual([page.sent[n].type, page.sent[n].cmd], ['SetTempo', { tick: 2 * BAR, bpm: 88, ramp: false }]);
  await page.close();
});

test('the song rows\' menus: each entry of the section, section-row, tempo and key menus sends its command', async () => {
  const page = await openPage(1);
  await page.evaluate(() => globalThis.__marbulon.store.setSelection({ trackIds: [], startTick: 0, endTick: 0 }));
  const g = await geo(page);
  const p = await project();
  const intro = p.sections.find((s) => s.id === 'intro');
  const onIntro = () => page.mouse.click(X(g, intro.startTick + BAR), g.top + 33, { button: 'right' });
  await onIntro();
  assert.deepEqual(await labels(page), [
    `# Intro · bars 1-${intro.endTick / BAR}`, 'Rename', 'Colour…', 'Select its bars', 'Loop it', '—', 'Duplicate (a copy right after it)',
    'Insert 4 bars before it', 'Insert 4 bars after it', '—', 'Remove the section (keep the music)', `Delete bars 1-${intro.endTick / BAR} and their music`,
  ]);
  await item(page, 'Select its bars').click();
  const sel = await page.evaluate(() => ({ ...globalThis.__marbulon.store.selection }));
  assert.deepEqual([sel.startTick, sel.endTick], [intro.startTick, intro.endTick]);
  await onIntro();
  await item(page, 'Loop it').click();
  assert.deepEqual(await page.evaluate(() => ({ ...globalThis.__marbulon.store.ui.loop })), { start: intro.startTick, end: intro.endTick });
  await onIntro();
  await item(page, 'Colour…').click();
  const n = page.sent.length;
  await page.locator('.colorpick .swatch').first().click();
  await until(() => page.sent.length > n);
  assert.deepEqual([page.sent[n].type, page.sent[n].cmd], ['SetSectionColor', { id: 'intro', color: '#e5484d' }]);
  await page.waitForFunction(() => globalThis.__marbulon.store.project.sections.some((s) => s.color === '#e5484d'));
  await page.waitForTimeout(100);
  await page.screenshot({ path: path.join(shots, 'menus-section-colour-dpr1.png') });
  await onIntro();
  await item(page, 'Rename').click();
  await page.locator('input.secname').fill('Opening');
  const n2 = page.sent.length;
  await page.locator('input.secname').press('Enter');
  await until(() => page.sent.length > n2);
  assert.deepEqual([page.sent[n2].type, page.sent[n2].cmd], ['RenameSection', { id: 'intro', name: 'Opening' }]);
  // Stored before the next command goes out on the page's revision.
  await page.waitForFunction(() => globalThis.__marbulon.store.project.sections.some((s) => s.name === 'Opening'), null, { timeout: 8000 });
  assert.deepEqual(await choose(page, onIntro, 'Insert 4 bars after it'), [['InsertTime', { at: intro.endTick, bars: 4 }]]);

  // The tempo menu on the second tempo change; the section tempo form sends
  // two changes when none sits at the section's end.
  const tp = (await project()).tempoMap;
  const second = tp[1];
  const tempoY = g.top + 90;
  const onTempo = () => page.mouse.click(X(g, second.tick), tempoY, { button: 'right' });
  await onTempo();
  const tl = await labels(page);
  const glide = (tp.length === 2 ? '(x) ' : '') + (second.ramp ? '✓ ' : '') + 'Glide to the next change';
  assert.deepEqual(tl.slice(0, 5), [`# Tempo ${second.bpm} BPM`, 'Edit…', glide, 'Remove', '—']);
  assert.ok(tl.includes('Set the tempo of Opening…'));
  await page.keyboard.press('Escape');
  const sec = (await project()).sections.find((s) => s.id === 'intro');
  // Without a change at the section's end a second one keeps the tempo
  // after it; with one there, one command.
  const sectionTempo = async (bpm) => {
    const held = (await project()).tempoMap.some((e) => e.tick === sec.endTick);
    await onTempo();
    await item(page, 'Set the tempo of Opening…').click();
    await page.locator('.ctxform input[name=bpm]').fill(String(bpm));
    const after = await page.evaluate((t) => globalThis.__marbulon.store.bpmAt(t), sec.endTick);
    const n3 = page.sent.length;
    const r3 = await rev(page);
    await page.locator('.ctxform button[type=submit]').click();
    await until(() => page.sent.length >= n3 + (held ? 1 : 2));
    await page.waitForFunction((x) => globalThis.__marbulon.store.rev > x, r3);
    await page.waitForTimeout(300);
    const want = [['SetTempo', { tick: 0, bpm }]];
    if (!held) want.push(['SetTempo', { tick: sec.endTick, bpm: after }]);
    assert.deepEqual(page.sent.slice(n3).map((c) => [c.type, c.cmd]), want);
    return held;
  };
  if ((await project()).tempoMap.some((e) => e.tick === sec.endTick)) {
    await command(srv.url, 'SetTempo', { tick: sec.endTick, remove: true });
    await page.waitForFunction((t) => !globalThis.__marbulon.store.project.tempoMap.some((e) => e.tick === t), sec.endTick);
  }
  assert.equal(await sectionTempo(90), false);
  await page.waitForFunction((t) => globalThis.__marbulon.store.project.tempoMap.some((e) => e.tick === t), sec.endTick);
  assert.equal(await sectionTempo(95), true, 'the second time a change sits at the end');
  const now = (await project()).tempoMap.find((e) => e.tick === second.tick);
  assert.deepEqual(await choose(page, onTempo, 'Glide to the next change'), [['SetTempo', { tick: second.tick, bpm: now.bpm, ramp: !now.ramp }]]);
  await onTempo();
  await item(page, 'Edit…').click();
  assert.equal(await page.locator('.ctxform .mhead').textContent(), `Tempo at bar ${second.tick / BAR + 1}.1`);
  assert.equal(await page.locator('.ctxform input[name=ramp]').isChecked(), !now.ramp);
  await page.locator('.ctxform input[name=bpm]').fill('77');
  const n6 = page.sent.length;
  await page.locator('.ctxform button[type=submit]').click();
  await until(() => page.sent.length > n6);
  assert.deepEqual([page.sent[n6].type, page.sent[n6].cmd], ['SetTempo', { tick: second.tick, bpm: 77, ramp: !now.ramp }]);
  await page.waitForFunction(() => globalThis.__marbulon.store.project.tempoMap.some((e) => e.bpm === 77));
  assert.deepEqual(await choose(page, onTempo, 'Remove'), [['SetTempo', { tick: second.tick, remove: true }]]);

  // A time signature from the tempo row at bar 12, then removed from there.
  const onBar12 = async () => {
    await page.evaluate(() => document.querySelectorAll('.toast').forEach((t) => t.remove()));
    await page.mouse.click(X(g, 11 * BAR) + 4, tempoY, { button: 'right' });
  };
  await onBar12();
  await item(page, 'Change time signature at bar 12…').click();
  await page.locator('.ctxform input[name=num]').fill('6');
  await page.locator('.ctxform select[name=den]').selectOption('8');
  const n7 = page.sent.length;
  await page.locator('.ctxform button[type=submit]').click();
  await until(() => page.sent.length > n7);
  assert.deepEqual([page.sent[n7].type, page.sent[n7].cmd], ['SetMeter', { tick: 11 * BAR, num: 6, den: 8 }]);
  await page.waitForFunction(() => (globalThis.__marbulon.store.project.meterMap || []).length === 2);
  assert.deepEqual(await choose(page, onBar12, 'Remove the 6/8 change'), [['SetMeter', { tick: 11 * BAR, remove: true }]]);

  // The key menu on the A minor change.
  const keyTick = (await project()).keys.find((k) => k.tonic === 'A').tick;
  const onKey = () => page.mouse.click(X(g, keyTick), g.top + 70, { button: 'right' });
  await onKey();
  assert.deepEqual(await labels(page), [`# A minor from bar ${keyTick / BAR + 1}`, 'Change key…', 'Remove this key change', '—', `(x) Add a key change at bar ${keyTick / BAR + 1}…`]);
  await item(page, 'Change key…').click();
  assert.equal(await page.locator('.ctxform .mhead').textContent(), `Key from bar ${keyTick / BAR + 1}`);
  await page.locator('.ctxform select[name=mode]').selectOption('phrygian');
  const n4 = page.sent.length;
  await page.locator('.ctxform button[type=submit]').click();
  await until(() => page.sent.length > n4);
  assert.deepEqual([page.sent[n4].type, page.sent[n4].cmd], ['SetKey', { tick: keyTick, tonic: 'A', mode: 'phrygian' }]);
  await page.waitForFunction(() => globalThis.__marbulon.store.project.keys.some((k) => k.mode === 'phrygian'));
  assert.deepEqual(await choose(page, onKey, 'Remove this key change'), [['SetKey', { tick: keyTick, remove: true }]]);

  // The section row past the sections, and the remaining section entries.
  const end = Math.max(...(await project()).sections.map((s) => s.endTick));
  // With a time selection, over it widened to whole bars.
  await page.evaluate((t) => globalThis.__marbulon.store.setSelection({ trackIds: [], startTick: t + 3840 + 500, endTick: t + 3 * 3840 - 500 }), end);
  await page.evaluate(() => document.querySelectorAll('.toast').forEach((t) => t.remove()));
  await page.mouse.click(X(g, end + BAR / 2), g.top + 33, { button: 'right' });
  const wide = `bars ${end / BAR + 2}-${end / BAR + 3}`;
  assert.deepEqual((await labels(page)).filter((l) => /^(Make|Delete) /.test(l)), [`Make a section of ${wide}…`, `Delete ${wide}`]);
  await item(page, `Make a section of ${wide}…`).click();
  const made = page.locator('input.secname');
  await made.waitFor();
  await made.fill('Jam');
  const n8 = page.sent.length;
  const r8 = await rev(page);
  await made.press('Enter');
  await until(() => page.sent.length > n8);
  assert.deepEqual([page.sent[n8].type, page.sent[n8].cmd], ['AddSection', { id: '', name: 'Jam', startTick: end + BAR, endTick: end + 3 * BAR }]);
  await page.waitForFunction((x) => globalThis.__marbulon.store.rev > x, r8);
  const onEnd = async () => {
    await page.evaluate(() => document.querySelectorAll('.toast').forEach((t) => t.remove()));
    await page.mouse.click(X(g, end + BAR / 2), g.top + 33, { button: 'right' });
  };
  assert.deepEqual(await choose(page, onEnd, `Delete ${wide}`),
    [['DeleteTime', { startTick: end + BAR, endTick: end + 3 * BAR }]]);
  await page.evaluate(() => globalThis.__marbulon.store.setSelection({ trackIds: [], startTick: 0, endTick: 0 }));
  const onRow = async () => {
    await page.evaluate(() => document.querySelectorAll('.toast').forEach((t) => t.remove()));
    await page.mouse.click(X(g, end + 2 * BAR) + 5, g.top + 33, { button: 'right' });
  };
  await onRow();
  const bar = end / BAR + 3;
  assert.deepEqual(await labels(page), ['# Sections', `New section at bar ${bar}…`, '—', `Insert 4 bars at bar ${bar}`]);
  await item(page, `New section at bar ${bar}…`).click();
  const field = page.locator('input.secname');
  await field.waitFor();
  const n5 = page.sent.length;
  const had = await page.evaluate(() => globalThis.__marbulon.store.project.sections.length);
  await field.press('Enter');
  await until(() => page.sent.length > n5);
  assert.equal(page.sent[n5].type, 'AddSection');
  assert.deepEqual([page.sent[n5].cmd.startTick, page.sent[n5].cmd.endTick], [end + 2 * BAR, end + 10 * BAR]);
  // Stored, and the page has it, before the next command goes out.
  await page.waitForFunction((n) => globalThis.__marbulon.store.project.sections.length === n, had + 1, { timeout: 8000 });
  assert.deepEqual(await choose(page, onIntro, 'Remove the section (keep the music)'), [['DeleteSection', { id: 'intro' }]]);
  const verse = (await project()).sections.find((s) => s.id === 'verse');
  // The toasts lie over the song rows' right part: they go first.
  const onVerse = async () => {
    await page.evaluate(() => document.querySelectorAll('.toast').forEach((t) => t.remove()));
    await page.mouse.click(X(g, verse.startTick + BAR), g.top + 33, { button: 'right' });
  };
  const dup = await choose(page, onVerse, 'Duplicate (a copy right after it)');
  assert.deepEqual(dup, [['DuplicateSection', { sectionId: 'verse' }]]);
  assert.deepEqual(await choose(page, onVerse, `Delete bars ${verse.startTick / BAR + 1}-${verse.endTick / BAR} and their music`),
    [['DeleteTime', { startTick: verse.startTick, endTick: verse.endTick }]]);
  assert.deepEqual(page.errors, []);
  await page.close();
});
