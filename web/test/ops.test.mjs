// Track and clip operations on a real folder-mode server, through the
// keyboard, the clip toolbar and dropped files: new tracks, duplicate,
// copy and paste, split, quantize, transpose, audio and MIDI files, and
// deleting a track that holds recorded clips.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openClient } from '../tools/browser.mjs';
import { startServer, tempDir, command } from '../tools/server.mjs';
import { openRig } from '../tools/rig.mjs';
import { toneWAV } from '../tools/wavfile.mjs';

const shots = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/web-shots');
const HOSTILE = '<img src=x onerror="window.__pwned=1">';

let rig;
let dir;
let srv;
let browser;


// A format-0 MIDI file at 100 BPM in 3/4 with one note.
function midiFile() {
  const track = Buffer.from([
    0x00, 0xff, 0x51, 0x03, 0x09, 0x27, 0xc0,
    0x00, 0xff, 0x58, 0x04, 0x03, 0x02, 0x18, 0x08,
    0x00, 0x90, 60, 100, 0x87, 0x40, 0x80, 60, 0,
    0x00, 0xff, 0x2f, 0x00,
  ]);
  const head = Buffer.from([0x4d, 0x54, 0x68, 0x64, 0, 0, 0, 6, 0, 0, 0, 1, 0x03, 0xc0, 0x4d, 0x54, 0x72, 0x6b]);
  const len = Buffer.alloc(4);
  len.writeUInt32BE(track.length);
  return Buffer.concat([head, len, track]);
}

const notes = [{ tick: 100, dur: 200, pitch: 60, vel: 100 }, { tick: 1000, dur: 200, pitch: 64, vel: 100 }];

async function song(base) {
  for (const [id, name, input] of [['m1', 'MIDI 1', ''], ['m2', 'MIDI 2', ''], ['m3', 'Keys', ''], ['m4', 'Pads', ''], ['a1', HOSTILE, 'audio'], ['bus', 'Bus 1', 'bus']]) {
    await command(base, 'AddTrack', { id, name, role: input ? 'other' : 'keys', input });
  }
  await command(base, 'AddClip', { trackId: 'm1', clip: { id: 'c1', start: 0, len: 3840, origin: 'human', notes } });
  await command(base, 'AddClip', { trackId: 'm2', clip: { id: 'c2', start: 0, len: 3840, origin: 'human', notes } });
  const res = await fetch(new URL('/api/audio?trackId=a1&startTick=0&name=take', base), { method: 'POST', body: toneWAV() });
  assert.equal(res.status, 200, await res.text());
}

before(async () => {
  await fs.mkdir(shots, { recursive: true });
  rig = await openRig({
    args: (d) => ['-dir', path.join(d, 'song')],
    async seed(url) {
      await song(url);
    },
  });
  ({ dir, srv, browser } = rig);
});

after(() => rig?.close());

const project = async (base = srv.url) => (await (await fetch(new URL('/api/project', base))).json()).project;

function openPage(dpr = 1, url = srv.url) {
  return openClient(browser.browser, url, {
    dpr,
    setup(page) {
      page.sent = [];
      page.on('request', (r) => {
        if (r.url().endsWith('/api/commands') && r.method() === 'POST') page.sent.push(JSON.parse(r.postData()));
      });
    },
  });
}

const rev = (page) => page.evaluate(() => globalThis.__marbulon.store.rev);
const waitRev = (page, above) => page.waitForFunction((r) => globalThis.__marbulon.store.rev > r, above, { timeout: 10000 });
// Waits (bounded) until the page selects exactly these tracks; the assertion
// after it says what was wrong if it never does.
const waitSelection = (page, ids) => page.waitForFunction(
  (want) => globalThis.__marbulon.store.selection.trackIds.join() === want, ids.join(), { timeout: 8000 }).catch(() => {});
const toasts = (page) => page.evaluate(() => [...document.querySelectorAll('.toast')].map((t) => t.textContent));
const lastToast = async (page, re) => {
  await page.waitForFunction((src) => [...document.querySelectorAll('.toast')].some((t) => new RegExp(src).test(t.textContent)), re.source, { timeout: 8000 });
  return (await toasts(page)).filter((t) => re.test(t)).at(-1);
};
const clickHead = (page, id, modifiers) => page.locator(`.th-row[data-track="${id}"] .th-name`).click({ modifiers });

// Presses a key and waits for the project to move on.
async function keyed(page, key) {
  const r = await rev(page);
  await page.keyboard.press(key);
  await waitRev(page, r);
}

// A clip's title strip, from the page's own view state.
const clipPoint = (page, id) => page.evaluate((id) => {
  const s = globalThis.__marbulon.store;
  const f = s.findClip(id);
  const r = document.querySelector('#arrange-overlay').getBoundingClientRect();
  return { x: r.left + 236 + (f.clip.start - s.ui.scrollTick) * s.ui.pxPerTick + 20, y: r.top + 102 + s.laneY[s.tracks.indexOf(f.track)] - s.ui.scrollY + 8 };
}, id);

async function selectClip(page, id) {
  const p = await clipPoint(page, id);
  await page.mouse.click(p.x, p.y);
  await page.waitForFunction((id) => globalThis.__marbulon.store.ui.selectedClipId === id, id);
}

test('Ctrl+T adds "MIDI 3" after the selected track, Shift+Ctrl+T an audio track; Ctrl+D duplicates a clip', async () => {
  const page = await openPage(1);
  await clickHead(page, 'm1');
  await keyed(page, 'Control+t');
  let p = await project();
  assert.deepEqual(page.sent.at(-1).cmd, { id: '', name: 'MIDI 3', role: 'keys', input: '', index: 1 });
  assert.equal(p.tracks[1].name, 'MIDI 3');
  // The page selects the new track once the command's reply is in, which can
  // come after the revision has moved.
  await waitSelection(page, [p.tracks[1].id]);
  assert.deepEqual(await page.evaluate(() => globalThis.__marbulon.store.selection.trackIds), [p.tracks[1].id], 'the new track is selected');
  await keyed(page, 'Shift+Control+T');
  p = await project();
  assert.deepEqual([p.tracks[2].name, p.tracks[2].input], ['Audio 1', 'audio']);
  await keyed(page, 'u');
  await keyed(page, 'u');
  assert.deepEqual((await project()).tracks.map((t) => t.id), ['m1', 'm2', 'm3', 'm4', 'a1', 'bus']);

  await selectClip(page, 'c1');
  await keyed(page, 'Control+d');
  assert.deepEqual(page.sent.at(-1), { baseRev: page.sent.at(-1).baseRev, type: 'DuplicateClip', cmd: { clipId: 'c1', start: 3840 } });
  p = await project();
  const copy = p.tracks[0].clips.find((c) => c.start === 3840);
  assert.ok(copy && copy.len === 3840, JSON.stringify(p.tracks[0].clips));
  await page.waitForFunction((id) => globalThis.__marbulon.store.ui.selectedClipId === id, copy.id);
  await keyed(page, 'u');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('Ctrl+C a bar range on two tracks, Ctrl+V two tracks lower is one PasteClips and one Ctrl+Z removes it; too few tracks below says so', async () => {
  const page = await openPage(2);
  await page.evaluate(() => globalThis.__marbulon.store.setSelection({ trackIds: ['m1', 'm2'], startTick: 0, endTick: 3840 }));
  await page.keyboard.press('Control+c');
  assert.equal(await lastToast(page, /^Copied/), 'Copied 2 clips (the selection)');
  await clickHead(page, 'm3');
  const r = await rev(page);
  await page.keyboard.press('Control+v');
  await waitRev(page, r);
  const pastes = page.sent.filter((c) => c.type === 'PasteClips');
  assert.equal(pastes.length, 1);
  assert.deepEqual(pastes[0].cmd.tracks.map((t) => t.trackId), ['m3', 'm4']);
  assert.deepEqual([pastes[0].cmd.at, pastes[0].cmd.len], [0, 3840]);
  let p = await project();
  assert.deepEqual(p.tracks.slice(2, 4).map((t) => (t.clips || []).map((c) => [c.start, c.len, c.notes.length])), [[[0, 3840, 2]], [[0, 3840, 2]]]);
  await waitSelection(page, ['m3', 'm4']);
  assert.deepEqual(await page.evaluate(() => globalThis.__marbulon.store.selection), { trackIds: ['m3', 'm4'], startTick: 0, endTick: 3840 });
  await page.screenshot({ path: path.join(shots, 'ops-paste.png') });
  await keyed(page, 'Control+z');
  p = await project();
  assert.deepEqual(p.tracks.slice(2, 4).map((t) => (t.clips || []).length), [0, 0], 'one undo takes the whole paste back');

  await clickHead(page, 'bus');
  const sent = page.sent.length;
  await page.keyboard.press('Control+v');
  assert.equal(await lastToast(page, /^Not enough/), "Not enough tracks below to paste 2 tracks' clips here.");
  assert.equal(page.sent.length, sent);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('Ctrl+E splits inside a clip and says so outside; q quantizes at the chosen grid and strength and refuses audio; transpose submits', async () => {
  const page = await openPage(1);
  await selectClip(page, 'c1');
  // Two grid steps right of the clip's start.
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  const at = await page.evaluate(() => globalThis.__marbulon.store.playheadTick);
  await keyed(page, 'Control+e');
  assert.deepEqual(page.sent.at(-1).cmd, { clipId: 'c1', tick: at });
  assert.equal((await project()).tracks[0].clips.length, 2);
  await keyed(page, 'u');
  await selectClip(page, 'c1');
  await page.evaluate(() => globalThis.__marbulon.store.setPlayhead(3840 * 3));
  await page.keyboard.press('Control+e');
  assert.equal(await lastToast(page, /^Move the playhead/), 'Move the playhead (click the ruler) inside the clip to split it there.');

  await page.selectOption('#cliptools .ct-grid', '960');
  assert.equal(await page.evaluate(() => globalThis.__marbulon.store.ui.snap), 960);
  await page.selectOption('#cliptools .ct-strength', '0.5');
  await selectClip(page, 'c1');
  assert.equal(await page.locator('#cliptools .ct-label').textContent(), 'MIDI 1 · bars 1-1 · human');
  await keyed(page, 'q');
  assert.equal(await lastToast(page, /^Quantized/), 'Quantized 1 clip');
  let c1 = (await project()).tracks[0].clips[0];
  assert.deepEqual(c1.notes.map((n) => n.tick), [50, 980], 'halfway to the quarter notes');
  await selectClip(page, (await project()).tracks[4].clips[0].id);
  assert.equal(await page.locator('#cliptools .ct-label').textContent(), HOSTILE + ' · bars 1-1 · audio');
  assert.equal(await page.locator('#cliptools .ct-audio').isVisible(), true, 'an audio clip shows its gain and pitch');
  await page.keyboard.press('q');
  assert.equal(await lastToast(page, /^Select a MIDI clip/), 'Select a MIDI clip, or drag across tracks and bars, to quantize.');
  await page.screenshot({ path: path.join(shots, 'ops-cliptools.png') });

  await selectClip(page, 'c1');
  for (const [label, n] of [['+1', 1], ['−12', -12]]) {
    const r = await rev(page);
    await page.locator('#cliptools button', { hasText: label }).first().click();
    await waitRev(page, r);
    assert.deepEqual(page.sent.at(-1).cmd, { clipIds: ['c1'], semitones: n });
  }
  c1 = (await project()).tracks[0].clips[0];
  assert.deepEqual(c1.notes.map((n) => n.pitch), [49, 53]);
  for (let i = 0; i < 3; i++) await keyed(page, 'u');
  assert.deepEqual((await project()).tracks[0].clips[0].notes.map((n) => [n.tick, n.pitch]), [[100, 60], [1000, 64]]);
  assert.equal(await page.evaluate(() => globalThis.__pwned), undefined);
  assert.deepEqual(page.errors, []);
  await page.close();
});

// Drops files (name -> base64 bytes) on the arrangement at a track's lane
// and tick.
async function dropFiles(page, files, trackIndex, tick) {
  await page.evaluate(({ files, trackIndex, tick }) => {
    const s = globalThis.__marbulon.store;
    const o = document.querySelector('#arrange-overlay');
    const r = o.getBoundingClientRect();
    const y = trackIndex < 0 ? r.top + 102 + s.layoutH - s.ui.scrollY + 20 : r.top + 102 + s.laneY[trackIndex] - s.ui.scrollY + 20;
    const x = r.left + 236 + (tick - s.ui.scrollTick) * s.ui.pxPerTick + 2;
    const dt = new DataTransfer();
    for (const [name, b64] of files) dt.items.add(new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], name));
    for (const type of ['dragenter', 'dragover', 'drop']) o.dispatchEvent(new DragEvent(type, { dataTransfer: dt, clientX: x, clientY: y, bubbles: true, cancelable: true }));
  }, { files: files.map(([n, b]) => [n, Buffer.from(b).toString('base64')]), trackIndex, tick });
}

test('two WAVs dropped at once both land on the audio track, one after the other; junk, empty and false MIDI files change nothing', async () => {
  const page = await openPage(2);
  await dropFiles(page, [['one.wav', toneWAV({ sec: 1 })], ['two.wav', toneWAV({ sec: 1.5 })]], 4, 7680 + 100);
  await page.waitForFunction(() => globalThis.__marbulon.store.tracks[4].clips.length === 3, null, { timeout: 15000 });
  const clips = (await project()).tracks[4].clips.map((c) => [c.start, c.len]);
  // One second is half a bar at 120 BPM: the second file starts at the next bar line.
  assert.deepEqual(clips, [[0, 1920], [7680, 1920], [11520, 2880]]);
  assert.equal(await lastToast(page, /^Imported two/), 'Imported two.wav (1.5 s)');
  await page.screenshot({ path: path.join(shots, 'ops-drop.png') });

  const before = await rev(page);
  await dropFiles(page, [['junk.wav', Buffer.from('this is not audio at all, just words')]], 4, 0);
  assert.match(await lastToast(page, /^Import audio: /), /^Import audio: /);
  await dropFiles(page, [['empty.wav', Buffer.alloc(0)]], 0, 0);
  assert.equal(await lastToast(page, /empty/), 'Import audio: the file is empty');
  await dropFiles(page, [['fake.mid', Buffer.from('MThd but not really')]], 0, 0);
  assert.match(await lastToast(page, /^Import MIDI: /), /^Import MIDI: ./);
  await page.waitForTimeout(300);
  assert.equal(await rev(page), before, 'nothing changed');
  assert.equal((await project()).tracks.length, 6);
  for (let i = 0; i < 2; i++) await keyed(page, 'u');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a MIDI file dropped on an empty project brings its tempo, meter and tracks', async () => {
  const own = await tempDir();
  const s2 = await startServer({ args: ['-dir', path.join(own, 'song')] });
  try {
    const page = await openPage(1, s2.url);
    await dropFiles(page, [['song.mid', midiFile()]], -1, 0);
    assert.equal(await lastToast(page, /^Imported/), 'Imported 1 MIDI track(s)');
    const p = await project(s2.url);
    assert.equal(p.tracks.length, 1);
    assert.equal(p.tempoMap[0].bpm, 100);
    assert.deepEqual([p.meterMap[0].num, p.meterMap[0].den], [3, 4]);
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally {
    await s2.stop();
    await fs.rm(own, { recursive: true, force: true });
  }
});

test('deleting a track with recorded clips asks in the page; Cancel keeps it, Delete removes it', async () => {
  const page = await openPage(2);
  await clickHead(page, 'm2');
  await page.keyboard.press('Control+Backspace');
  const dlg = page.locator('dialog.askdlg');
  await dlg.waitFor();
  assert.equal(await dlg.locator('.askq').textContent(), 'Delete “MIDI 2” and its recorded clips?');
  assert.equal(await dlg.locator('.askhint').textContent(), 'Undo is available.');
  assert.equal(await dlg.locator('button.danger').textContent(), 'Delete');
  await page.screenshot({ path: path.join(shots, 'ops-delete-ask.png') });
  await dlg.locator('button', { hasText: 'Cancel' }).click();
  await dlg.waitFor({ state: 'detached' });
  assert.equal(page.sent.length, 0);
  const r = await rev(page);
  await page.keyboard.press('Control+Backspace');
  await dlg.locator('button.danger').click();
  await waitRev(page, r);
  assert.deepEqual(page.sent.map((c) => [c.type, c.cmd]), [['RemoveTrack', { trackId: 'm2' }]]);
  assert.deepEqual((await project()).tracks.map((t) => t.id), ['m1', 'm3', 'm4', 'a1', 'bus']);
  // An empty track goes without asking.
  await clickHead(page, 'm3');
  await keyed(page, 'Control+Delete');
  assert.equal(await page.locator('dialog.askdlg').count(), 0);
  await keyed(page, 'u');
  await keyed(page, 'u');
  assert.deepEqual((await project()).tracks.map((t) => t.id), ['m1', 'm2', 'm3', 'm4', 'a1', 'bus']);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('Up and Down walk the tracks; Delete clears a range on the tracks that are not buses', async () => {
  const page = await openPage(1);
  await clickHead(page, 'm1');
  const sel = () => page.evaluate(() => globalThis.__marbulon.store.selection.trackIds);
  await page.keyboard.press('ArrowUp');
  assert.deepEqual(await sel(), ['m1'], 'clamped at the first');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await sel(), ['m3']);
  await page.evaluate(() => globalThis.__marbulon.store.setSelection({ trackIds: ['m1', 'bus'], startTick: 960, endTick: 1920 }));
  await keyed(page, 'Delete');
  assert.deepEqual(page.sent.at(-1).cmd, { trackIds: ['m1'], start: 960, end: 1920 });
  await keyed(page, 'u');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the arrangement\'s name field: Enter gives the trimmed text, Escape gives null, typed keys reach no shortcut', async () => {
  const page = await openPage(2);
  const got = [];
  await page.exposeFunction('__named', (v) => got.push(v));
  const open = () => page.evaluate(() => globalThis.__marbulon.arrange.editName(3840, 7680, 'Intro', (v) => globalThis.__named(v)));
  await open();
  const field = page.locator('input.arr-name');
  assert.equal(await field.inputValue(), 'Intro');
  const box = await field.boundingBox();
  const lane = await page.locator('#arrange-overlay').boundingBox();
  const px = await page.evaluate(() => globalThis.__marbulon.store.ui.pxPerTick);
  assert.ok(Math.abs(box.x - (lane.x + 236 + 3840 * px)) < 1 && Math.abs(box.y - (lane.y + 24)) < 1, 'over the section row at the bar');
  await page.keyboard.type('  Verse m ');
  await page.screenshot({ path: path.join(shots, 'ops-name-field.png') });
  await page.keyboard.press('Enter');
  await open();
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('input.arr-name'));
  await page.waitForTimeout(100);
  assert.deepEqual(got, ['Verse m', null]);
  assert.equal(await page.evaluate(() => globalThis.__marbulon.store.transport.metronome), false);
  assert.deepEqual(page.errors, []);
  await page.close();
});
