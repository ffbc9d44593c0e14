// The track heads on a real folder-mode server, with real clicks, drags
// and keys: rows in the store's order, mute and solo, a Vol drag heard
// while it happens and committed once, typed and reset volumes, reordering
// onto a group, renames, grouping, meters and folding.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openClient } from '../tools/browser.mjs';
import { command } from '../tools/server.mjs';
import { openRig } from '../tools/rig.mjs';
import { toneWAV } from '../tools/wavfile.mjs';

const shots = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/web-shots');
const HOSTILE = '<img src=x onerror="window.__pwned=1">';

let rig;
let dir;
let srv;
let browser;


// Two MIDI tracks, an audio take on a track with a hostile name, a bus,
// and "Group 7" holding the second MIDI track and the audio track.
async function song(base) {
  // An organ holds its note, so a level drop is the fader's doing.
  await command(base, 'AddTrack', { id: 'keys', name: 'MIDI 1', role: 'keys', instrument: { bank: 'gm', program: 16 } });
  await command(base, 'AddTrack', { id: 'bass', name: 'MIDI 2', role: 'bass' });
  await command(base, 'AddTrack', { id: 'vox', name: HOSTILE, role: 'vocal', input: 'audio' });
  await command(base, 'AddTrack', { id: 'bus', name: 'Bus 1', role: 'other', input: 'bus' });
  // Loud notes back to back for 32 bars, so the level at the output can be
  // watched for a minute on a slow machine (a snapshot while playing
  // reloads the schedule, and a note begun before that would not sound
  // again).
  const organ = Array.from({ length: 256 }, (_, i) => ({ tick: i * 480, dur: 470, pitch: 57, vel: 120 }));
  await command(base, 'AddClip', { trackId: 'keys', clip: { id: 'k1', start: 0, len: 3840 * 32, origin: 'human', notes: organ } });
  await command(base, 'AddClip', { trackId: 'bass', clip: { id: 'b1', start: 0, len: 3840, origin: 'human', notes: [{ tick: 0, dur: 960, pitch: 40, vel: 100 }] } });
  const res = await fetch(new URL('/api/audio?trackId=vox&startTick=0&name=tone', base), { method: 'POST', body: toneWAV({ freq: 330, amp: 0.3 }) });
  assert.equal(res.status, 200, await res.text());
  await command(base, 'GroupTracks', { id: 'g7', name: 'Group 7', trackIds: ['bass', 'vox'] });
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

const get = async (p) => (await fetch(new URL(p, srv.url))).json();
const project = async () => (await get('/api/project')).project;
// Newest first, as the server lists them.
const history = async () => (await get('/api/history')).items.filter((i) => !i.undone);

// The commands the page posts collect in page.sent.
function openPage(dpr = 1, more) {
  return openClient(browser.browser, srv.url, {
    dpr,
    async setup(page) {
      await more?.(page);
      page.sent = [];
      page.on('request', (r) => {
        if (r.url().endsWith('/api/commands') && r.method() === 'POST') page.sent.push(JSON.parse(r.postData()));
      });
    },
  });
}

const rev = (page) => page.evaluate(() => globalThis.__marbulon.store.rev);
const waitRev = (page, above) => page.waitForFunction((r) => globalThis.__marbulon.store.rev > r, above, { timeout: 8000 });
const row = (page, id) => page.locator(`.th-row[data-track="${id}"]`);

test('every track has its row in the store\'s order with its controls; M and S each send one SetMix and light up', async () => {
  for (const dpr of [1, 2]) {
    const page = await openPage(dpr);
    const got = await page.evaluate(() => {
      const { store } = globalThis.__marbulon;
      const kids = [...document.querySelectorAll('.th-inner > *')];
      const want = store.rows.map((r) => (r.kind === 'group' ? 'g:' + r.group.id : 't:' + r.trackId));
      return {
        want,
        order: kids.map((n) => (n.dataset.group ? 'g:' + n.dataset.group : 't:' + n.dataset.track)),
        heights: kids.map((n) => n.getBoundingClientRect().height),
        rowH: store.rows.map((r) => r.h),
        tops: kids.map((n) => Math.round(n.getBoundingClientRect().top - document.querySelector('#arrange-overlay').getBoundingClientRect().top)),
        rowY: store.rows.map((r) => 102 + r.y),
        rows: [...document.querySelectorAll('.th-row')].map((n) => ({
          id: n.dataset.track,
          name: n.querySelector('.th-name').textContent,
          glyph: n.querySelector('.th-type').textContent,
          buttons: [...n.querySelectorAll('.th-top button[data-act]')].map((b) => b.textContent),
          boxes: [...n.querySelectorAll('.th-bot .ctl')].map((c) => c.querySelector('.cl').textContent + ' ' + c.querySelector('.dn-text').textContent),
          inGroup: n.classList.contains('in-group'),
        })),
        group: document.querySelector('.th-group').textContent,
        pwned: globalThis.__pwned,
        imgs: document.querySelectorAll('#trackheads img').length,
      };
    });
    assert.deepEqual(got.order, got.want);
    assert.deepEqual(got.order, ['t:keys', 'g:g7', 't:bass', 't:vox', 't:bus']);
    assert.deepEqual(got.heights, got.rowH, 'each row exactly its arrangement row\'s height');
    assert.deepEqual(got.tops, got.rowY, 'each row level with its lane');
    assert.deepEqual(got.rows, [
      { id: 'keys', name: 'MIDI 1', glyph: '♪', buttons: ['M', 'S', '●'], boxes: ['Vol 0.0', 'Pan C'], inGroup: false },
      { id: 'bass', name: 'MIDI 2', glyph: '♪', buttons: ['M', 'S', '●'], boxes: ['Vol 0.0', 'Pan C'], inGroup: true },
      { id: 'vox', name: HOSTILE, glyph: '〰', buttons: ['M', 'S', '●'], boxes: ['Vol 0.0', 'Pan C'], inGroup: true },
      { id: 'bus', name: 'Bus 1', glyph: '⇉', buttons: ['M', 'S'], boxes: ['Vol 0.0', 'Pan C'], inGroup: false },
    ].map((r) => ({ ...r, buttons: ['', ...r.buttons] })));
    assert.match(got.group, /Group 7.*2 tracks/);
    assert.equal(got.pwned, undefined);
    assert.equal(got.imgs, 0, 'the hostile name is text, not an element');
    await page.screenshot({ path: path.join(shots, `heads-dpr${dpr}.png`) });
    await page.close();
  }

  const page = await openPage(2);
  const before = (await history()).length;
  let r = await rev(page);
  await row(page, 'bass').locator('[data-act="mute"]').click();
  await waitRev(page, r);
  let items = await history();
  assert.equal(items.length - before, 1);
  assert.equal(items[0].type, 'SetMix');
  r = await rev(page);
  await row(page, 'bass').locator('[data-act="solo"]').click();
  await waitRev(page, r);
  await page.waitForFunction(() => document.querySelector('.th-row[data-track="bass"] .th-solo.on'), null, { timeout: 5000 });
  assert.deepEqual(page.sent.map((c) => [c.type, c.cmd]), [['SetMix', { trackId: 'bass', mute: true }], ['SetMix', { trackId: 'bass', solo: true }]]);
  assert.equal(await row(page, 'bass').locator('.th-mute.on').count(), 1, 'M is lit');
  const p = await project();
  assert.deepEqual([p.tracks[1].mix.mute, p.tracks[1].mix.solo], [true, true]);
  items = await history();
  assert.equal(items[0].type, 'SetMix');
  await page.screenshot({ path: path.join(shots, 'heads-mute-solo.png') });
  // Back as it was, for the tests after.
  for (const a of ['mute', 'solo']) {
    r = await rev(page);
    await row(page, 'bass').locator(`[data-act="${a}"]`).click();
    await waitRev(page, r);
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a Vol drag is heard while it happens and leaves one SetMix; a double-click resets to 0 dB; typing -6 sets -6 dB', async () => {
  // The built-in synth only: no samples arrive half-way to change the sound.
  const page = await openPage(2, (p) => p.route('**/api/instruments', (r) => r.fulfill({ json: [] })));
  // The engine's output as levels per block, read in the worklet.
  await page.evaluate(async () => {
    const { engine } = globalThis.__marbulon;
    await engine.init();
    const ctx = engine.ctx;
    const code = `registerProcessor('lvl', class extends AudioWorkletProcessor {
      process(inputs) { const x = inputs[0][0]; if (x) { let s = 0; for (const v of x) s += v * v; this.port.postMessage({ t: currentTime, rms: Math.sqrt(s / x.length) }); } return true; }
    });`;
    await ctx.audioWorklet.addModule(URL.createObjectURL(new Blob([code], { type: 'text/javascript' })));
    const rec = new AudioWorkletNode(ctx, 'lvl', { numberOfInputs: 1, numberOfOutputs: 0 });
    globalThis.__lv = [];
    rec.port.onmessage = (e) => globalThis.__lv.push(e.data);
    engine.node.connect(rec);
    const rms = (w) => Math.sqrt(w.reduce((a, b) => a + b.rms * b.rms, 0) / Math.max(1, w.length));
    // The level of the last `ms` of audio the engine made before now: waits
    // for those blocks, which may reach the page late on a busy machine.
    globalThis.__level = async (ms) => {
      const now = ctx.currentTime;
      while (!(globalThis.__lv.at(-1)?.t >= now)) await new Promise((r) => setTimeout(r, 10));
      return rms(globalThis.__lv.filter((b) => b.t > now - ms / 1000 && b.t <= now));
    };
    globalThis.__recent = () => rms(globalThis.__lv.slice(-40));
    // The level once it has gone below (dir -1) or above (dir 1) `to`, or
    // the last one after `ms`: a busy machine may take a while to carry a
    // fader's move to the engine.
    globalThis.__levelPast = async (to, dir, ms) => {
      const end = performance.now() + ms;
      for (;;) {
        const v = await globalThis.__level(200);
        if ((dir < 0 ? v < to : v > to) || performance.now() > end) return v;
        await new Promise((r) => setTimeout(r, 50));
      }
    };
  });
  await page.keyboard.press('Space');
  await page.waitForFunction(() => globalThis.__marbulon.store.transport.playing && globalThis.__recent() > 0.01, null, { timeout: 15000 });
  await page.waitForTimeout(300);
  const loud = await page.evaluate(() => globalThis.__level(200));
  const box = await row(page, 'keys').locator('.dragnum.vol').boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  const sentBefore = page.sent.length;
  const histBefore = (await history()).length;
  await page.mouse.move(x, y);
  await page.mouse.down();
  for (let i = 1; i <= 12; i++) await page.mouse.move(x, y + i * 10);
  const during = await page.evaluate((l) => globalThis.__levelPast(l / 20, -1, 10000), loud);
  // Back up to 0 dB and down again, all in the same drag.
  for (let i = 11; i >= 0; i--) await page.mouse.move(x, y + i * 10);
  const restored = await page.evaluate(([l, d]) => globalThis.__levelPast(Math.max(d * 10, l / 3), 1, 10000), [loud, during]);
  const diag = await page.evaluate(() => ({ playing: globalThis.__marbulon.store.transport.playing, sec: globalThis.__marbulon.engine.last.sec }));
  for (let i = 1; i <= 12; i++) await page.mouse.move(x, y + i * 10);
  await page.waitForTimeout(100);
  const shown = await row(page, 'keys').locator('.dragnum.vol .dn-text').textContent();
  assert.equal(page.sent.length, sentBefore, 'nothing is submitted while dragging');
  const r0 = await rev(page);
  await page.mouse.up();
  await waitRev(page, r0);
  const all = await history();
  const items = all.slice(0, all.length - histBefore);
  assert.deepEqual(items.map((i) => i.type), ['SetMix'], 'the drag leaves one SetMix in the history');
  const setMix = page.sent.slice(sentBefore).filter((c) => c.type === 'SetMix');
  let r = await rev(page);
  await page.mouse.dblclick(x, y);
  await waitRev(page, r);
  assert.equal((await project()).tracks[0].mix.volume, 1, 'double-click: 0 dB');
  await page.keyboard.press('Escape');
  assert.ok(loud > 0.01, 'the note sounds: ' + loud);
  assert.ok(restored > during * 10 && restored > loud / 3, `dragged back up it is loud again: ${restored} (${during} down, ${loud} before) ${JSON.stringify(diag)}`);
  assert.ok(during < loud / 20, `the drag is heard while it happens: ${loud} before, ${during} during`);
  assert.equal(setMix.length, 1, 'one SetMix on release: ' + JSON.stringify(page.sent.slice(sentBefore)));
  const committed = setMix[0].cmd.volume;
  assert.equal(shown, (20 * Math.log10(committed)).toFixed(1), 'the box showed the value committed');
  assert.ok(committed > 0 && committed < 0.01, 'dragged 120 px down: ' + committed);
  assert.equal(await page.locator('.dn-edit').count(), 0, 'a double-click opens no typing');

  r = await rev(page);
  await page.mouse.click(x, y);
  const field = page.locator('.th-row[data-track="keys"] .dn-edit');
  await field.waitFor({ timeout: 2000 });
  assert.equal(await field.inputValue(), '0.0');
  await page.keyboard.type('-6');
  await page.keyboard.press('Enter');
  await waitRev(page, r);
  const v = (await project()).tracks[0].mix.volume;
  assert.ok(Math.abs(v - 10 ** (-6 / 20)) < 1e-9, 'typed -6: ' + v);
  assert.equal(v.toFixed(3), '0.501');
  assert.equal(await row(page, 'keys').locator('.dragnum.vol .dn-text').textContent(), '-6.0');

  // Junk typed is ignored; a number out of range is clamped.
  const sent = page.sent.length;
  await page.mouse.click(x, y);
  await field.waitFor({ timeout: 2000 });
  await page.keyboard.type('loud');
  await page.keyboard.press('Enter');
  await page.waitForTimeout(200);
  assert.equal(page.sent.length, sent, 'text that is no number sends nothing');
  r = await rev(page);
  await page.mouse.click(x, y);
  await field.waitFor({ timeout: 2000 });
  await page.keyboard.type('+40');
  await page.keyboard.press('Enter');
  await waitRev(page, r);
  assert.ok(Math.abs((await project()).tracks[0].mix.volume - 10 ** (6 / 20)) < 1e-9, '+40 dB is +6 dB');
  await page.screenshot({ path: path.join(shots, 'heads-vol.png') });
  r = await rev(page);
  await page.mouse.dblclick(x, y);
  await waitRev(page, r);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a header dragged onto a group header lands above it, outside it; a short drag is a click that selects', async () => {
  const page = await openPage(1);
  const handle = async (id) => {
    const b = await row(page, id).locator('.th-type').boundingBox();
    return { x: b.x + b.width + 30, y: b.y + b.height / 2 };
  };
  let p = await handle('bus');
  await page.mouse.move(p.x, p.y);
  await page.mouse.down();
  await page.mouse.move(p.x, p.y + 3);
  await page.mouse.up();
  assert.deepEqual(await page.evaluate(() => globalThis.__marbulon.store.selection.trackIds), ['bus']);
  assert.equal(page.sent.length, 0);

  const g = await page.locator('.th-group[data-group="g7"] .th-count').boundingBox();
  const r = await rev(page);
  await page.mouse.move(p.x, p.y);
  await page.mouse.down();
  for (let i = 1; i <= 10; i++) await page.mouse.move(p.x, p.y + ((g.y + g.height / 2 - p.y) * i) / 10);
  assert.equal(await row(page, 'bus').evaluate((n) => n.classList.contains('dragging')), true);
  await page.screenshot({ path: path.join(shots, 'heads-drag.png') });
  await page.mouse.up();
  await waitRev(page, r);
  assert.deepEqual(page.sent.map((c) => [c.type, c.cmd]), [['MoveTrack', { trackId: 'bus', index: 1 }]]);
  const tracks = (await project()).tracks;
  assert.deepEqual(tracks.map((t) => [t.id, t.group || '']), [['keys', ''], ['bus', ''], ['bass', 'g7'], ['vox', 'g7']]);
  await page.waitForFunction(() => [...document.querySelectorAll('.th-inner > *')].map((n) => n.dataset.track || n.dataset.group).join() === 'keys,bus,g7,bass,vox', null, { timeout: 5000 });
  // Back to the bottom.
  const r2 = await rev(page);
  p = await handle('bus');
  await page.mouse.move(p.x, p.y);
  await page.mouse.down();
  for (let i = 1; i <= 10; i++) await page.mouse.move(p.x, p.y + 30 * i);
  await page.mouse.up();
  await waitRev(page, r2);
  assert.deepEqual((await project()).tracks.map((t) => t.id), ['keys', 'bass', 'vox', 'bus']);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('rename: Enter commits once, Escape and an unchanged name send nothing, and a change elsewhere keeps the field and its text', async () => {
  const page = await openPage(2);
  const name = row(page, 'keys').locator('.th-name');
  const field = row(page, 'keys').locator('input.th-rename');
  await name.dblclick();
  await field.waitFor();
  await page.keyboard.press('Escape');
  await name.dblclick();
  await page.keyboard.press('Enter');
  await name.dblclick();
  await page.keyboard.type('   ');
  await page.keyboard.press('Enter');
  await page.waitForTimeout(200);
  assert.equal(page.sent.length, 0, 'Escape, the same name and spaces send nothing');

  await name.dblclick();
  await page.keyboard.type('Pia');
  // Another window mutes the track and moves the bus up while this one types.
  let r = await rev(page);
  await command(srv.url, 'SetMix', { trackId: 'keys', mute: true });
  await command(srv.url, 'MoveTrack', { trackId: 'bus', index: 0 });
  await waitRev(page, r + 1);
  await page.waitForTimeout(200);
  const kept = await page.evaluate(() => {
    const f = document.querySelector('.th-row[data-track="keys"] input.th-rename');
    return { value: f?.value, focused: document.activeElement === f, order: [...document.querySelectorAll('.th-inner > *')].map((n) => n.dataset.track || n.dataset.group).join() };
  });
  assert.deepEqual(kept, { value: 'Pia', focused: true, order: 'bus,keys,g7,bass,vox' });
  await page.keyboard.type('no');
  r = await rev(page);
  await page.keyboard.press('Enter');
  await waitRev(page, r);
  assert.deepEqual(page.sent.map((c) => [c.type, c.cmd]), [['RenameTrack', { trackId: 'keys', name: 'Piano' }]]);
  await page.waitForFunction(() => document.querySelector('.th-row[data-track="keys"] .th-name')?.textContent === 'Piano' &&
    document.querySelector('.th-row[data-track="keys"] .th-mute.on'), null, { timeout: 5000 });
  // Blur commits too; and the group renames the same way, to a hostile name shown as text.
  r = await rev(page);
  await page.locator('.th-group[data-group="g7"] .th-name').dblclick();
  await page.keyboard.press('Control+a');
  await page.keyboard.type(HOSTILE);
  await page.mouse.click(700, 600);
  await waitRev(page, r);
  assert.equal((await project()).groups[0].name, HOSTILE);
  await page.waitForFunction((h) => document.querySelector('.th-group .th-name')?.textContent === h, HOSTILE, { timeout: 5000 });
  await page.locator('.th-group [data-act="gmenu"]').click();
  assert.equal(await page.locator('.ctxmenu .mhead').textContent(), 'Group: ' + HOSTILE);
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => globalThis.__pwned), undefined);
  for (const [t, c] of [['RenameTrack', { trackId: 'keys', name: 'MIDI 1' }], ['SetMix', { trackId: 'keys', mute: false }], ['MoveTrack', { trackId: 'bus', index: 3 }], ['SetGroup', { groupId: 'g7', name: 'Group 7' }]]) {
    await command(srv.url, t, c);
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('Ctrl+G on two tracks beside "Group 7" makes "Group 8" and opens its rename; Shift+Ctrl+G ungroups', async () => {
  const page = await openPage(1);
  await row(page, 'keys').locator('.th-name').click();
  await row(page, 'bus').locator('.th-name').click({ modifiers: ['Shift'] });
  assert.deepEqual(await page.evaluate(() => globalThis.__marbulon.store.selection.trackIds), ['keys', 'bus']);
  const r = await rev(page);
  await page.keyboard.press('Control+g');
  await waitRev(page, r);
  const g = page.sent.find((c) => c.type === 'GroupTracks');
  assert.deepEqual(g.cmd, { id: '', name: 'Group 8', trackIds: ['keys', 'bus'] });
  const field = page.locator('.th-group input.th-rename');
  await field.waitFor({ timeout: 5000 });
  assert.equal(await field.inputValue(), 'Group 8');
  assert.equal(await field.evaluate((f) => document.activeElement === f && f.selectionEnd - f.selectionStart), 7);
  await page.screenshot({ path: path.join(shots, 'heads-group8.png') });
  await page.keyboard.press('Escape');
  const id = (await project()).groups.find((x) => x.name === 'Group 8').id;
  const r2 = await rev(page);
  await row(page, 'keys').locator('.th-name').click();
  await page.keyboard.press('Control+Shift+g');
  await waitRev(page, r2);
  assert.deepEqual(page.sent.at(-1), { baseRev: page.sent.at(-1).baseRev, type: 'Ungroup', cmd: { groupId: id } });
  await command(srv.url, 'MoveTrack', { trackId: 'bus', index: 3 });
  assert.deepEqual((await project()).tracks.map((t) => t.id), ['keys', 'bass', 'vox', 'bus']);
  assert.deepEqual(page.errors, []);
  await page.close();
});

// What each meter shows on screen: from a screenshot of its slot, the lit
// share of the slot's inside along its middle row and the bar's colour.
const COLORS = { level: [70, 167, 88], hot: [255, 92, 92], input: [90, 169, 255], ground: [22, 24, 29], frame: [44, 49, 60] };
async function metersSeen(page, ids) {
  const box = await page.evaluate(() => {
    const r = document.querySelector('#trackheads').getBoundingClientRect();
    return { x: r.left, y: r.top, width: r.width, height: r.height };
  });
  const png = (await page.screenshot({ clip: box })).toString('base64');
  // The middle row of each slot's box, in the screenshot's pixels.
  const rows = await page.evaluate(async ({ png, ids }) => {
    const bmp = await createImageBitmap(await (await fetch('data:image/png;base64,' + png)).blob());
    const o = new OffscreenCanvas(bmp.width, bmp.height).getContext('2d');
    o.drawImage(bmp, 0, 0);
    const col = document.querySelector('#trackheads').getBoundingClientRect();
    const k = bmp.width / col.width;
    return ids.map((id) => {
      const r = document.querySelector(`.th-row[data-track="${id}"] .th-meter`).getBoundingClientRect();
      const x = Math.round((r.left - col.left) * k);
      return [...o.getImageData(x, Math.round((r.top + r.height / 2 - col.top) * k), Math.round((r.right - col.left) * k) - x, 1).data];
    });
  }, { png, ids });
  const out = {};
  ids.forEach((id, j) => {
    const px = rows[j];
    const near = (i) => Object.entries(COLORS).map(([name, c]) => [name, c.reduce((d, v, k) => d + Math.abs(v - px[i + k]), 0)]).sort((x, y) => x[1] - y[1])[0][0];
    const names = [];
    for (let i = 0; i < px.length; i += 4) names.push(near(i));
    const lit = names.filter((n) => n !== 'ground' && n !== 'frame');
    const color = ['level', 'hot', 'input'].map((c) => [c, lit.filter((n) => n === c).length]).sort((x, y) => y[1] - x[1])[0];
    // Inside the frame: the lit and the unlit ground (the edges may cut a
    // frame pixel).
    out[id] = { lit: lit.length, inside: names.filter((n) => n !== 'frame').length, color: lit.length ? color[0] : 'none' };
  });
  return out;
}

test('meters fall by 0.8 per update, light hot above -1 dB and show the armed track\'s input, each beside its own track', async () => {
  // The share of the slot the Part gives for a level.
  const share = (v) => Number(Math.min(100, Math.max(0, ((20 * Math.log10(v) + 60) / 60) * 100)).toFixed(1)) / 100;
  const steps = [
    { call: [{ keys: 1 }, '', null], want: { keys: [1, 'hot'], bass: [0, 'none'], vox: [0, 'none'] } },
    { call: [{}, '', null], want: { keys: [share(0.8), 'level'] } },
    { call: [{}, '', null], want: { keys: [share(0.64), 'level'] } },
    { call: [{}, '', null], want: { keys: [share(0.512), 'level'] } },
    // The armed track shows the larger of its level and the input.
    { call: [{ bass: 0.01 }, 'bass', 0.5], want: { keys: [share(0.4096), 'level'], bass: [share(0.5), 'input'], vox: [0, 'none'] } },
    // Behind the Mix view they keep falling, and show where they fell once
    // it is closed, with no further update.
    { mix: true, calls: 2, want: { keys: [share(0.4096 * 0.64), 'level'], bass: [share(0.5 * 0.64), 'level'] } },
  ];
  for (const dpr of [1, 2]) {
    const page = await openPage(dpr);
    // The engine's position reports update the meters too: held off, so
    // that only the test's updates count.
    await page.evaluate(() => {
      const { heads } = globalThis.__marbulon;
      globalThis.__levels = heads.setLevels.bind(heads);
      heads.setLevels = () => {};
    });
    for (const [k, step] of steps.entries()) {
      if (step.mix) {
        await page.keyboard.press('Tab');
        await page.waitForFunction(() => globalThis.__marbulon.store.ui.mixView, null, { timeout: 8000 });
        for (let i = 0; i < step.calls; i++) await page.evaluate(() => globalThis.__levels({}, '', null));
        await page.keyboard.press('Tab');
        await page.waitForFunction(() => !globalThis.__marbulon.store.ui.mixView, null, { timeout: 8000 });
      } else await page.evaluate((call) => globalThis.__levels(...call), step.call);
      // Drawn by a worker: wait (bounded) for the screen to show it.
      const ids = Object.keys(step.want);
      const fits = (seen) => ids.every((id) => {
        const [want, color] = step.want[id];
        const s = seen[id];
        return s.color === color && Math.abs(s.lit - want * s.inside) <= 1;
      });
      let seen;
      for (let tries = 0; tries < 50; tries++) {
        seen = await metersSeen(page, ids);
        if (fits(seen)) break;
        await page.waitForTimeout(100);
      }
      assert.ok(fits(seen), `dpr ${dpr}, step ${k}: want ${JSON.stringify(step.want)}, seen ${JSON.stringify(seen)}`);
      if (k === 4) await page.screenshot({ path: path.join(shots, `heads-meters-dpr${dpr}.png`) });
    }
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

// Each track's head and the arrangement's lane of it: their tops in CSS
// pixels of the page.
const headsAndLanes = (page) => page.evaluate(() => {
  const { store, arrange } = globalThis.__marbulon;
  const top = document.querySelector('#arrange').getBoundingClientRect().top;
  return store.tracks.map((t, i) => ({ id: t.id, head: document.querySelector(`.th-row[data-track="${t.id}"]`).getBoundingClientRect().top, lane: top + arrange.laneTop(i) }));
});

test('rows scrolled by the wheel: each head stays beside its lane and its meter beside its track, also once the Mix view has hidden the column', async () => {
  for (const dpr of [1, 2]) {
    // Short, so that the rows scroll.
    const page = await openClient(browser.browser, srv.url, { dpr, viewport: { width: 1400, height: 600 } });
    await page.evaluate(() => {
      const { heads } = globalThis.__marbulon;
      globalThis.__levels = heads.setLevels.bind(heads);
      heads.setLevels = () => {};
    });
    const box = await page.locator('#trackheads').boundingBox();
    await page.mouse.move(box.x + 100, box.y + 20);
    await page.mouse.wheel(0, 50);
    await page.waitForFunction(() => globalThis.__marbulon.store.ui.scrollY > 0, null, { timeout: 5000 });
    const check = async (when) => {
      const sy = await page.evaluate(() => globalThis.__marbulon.arrange.scrollY());
      assert.ok(sy >= 20, `dpr ${dpr}, ${when}: the rows are scrolled (${sy})`);
      await page.waitForFunction(() => !globalThis.__marbulon.arrange.frameAsked, null, { timeout: 5000 });
      // The column follows its own scroll event, which comes with the next
      // frame: level once that has run (bounded).
      let rows = await headsAndLanes(page);
      for (let i = 0; i < 50 && rows.some((r) => Math.abs(r.head - r.lane) > 1); i++) {
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        rows = await headsAndLanes(page);
      }
      for (const r of rows) assert.ok(Math.abs(r.head - r.lane) <= 1, `dpr ${dpr}, ${when}: ${JSON.stringify(r)}`);
      // Two tracks whose meters are in view: one lit, one not.
      const shown = await page.evaluate((ids) => {
        const col = document.querySelector('#trackheads').getBoundingClientRect();
        return ids.filter((id) => {
          const m = document.querySelector(`.th-row[data-track="${id}"] .th-meter`)?.getBoundingClientRect();
          return m && m.width > 0 && m.top >= col.top && m.bottom <= col.bottom;
        });
      }, rows.map((r) => r.id));
      assert.ok(shown.length >= 2, `dpr ${dpr}, ${when}: meters in view ${shown}`);
      const [lit, dark] = shown;
      await page.evaluate((lit) => globalThis.__levels({ [lit]: 1 }, '', null), lit);
      const fits = (seen) => seen[lit].color === 'hot' && Math.abs(seen[lit].lit - seen[lit].inside) <= 1 && seen[dark].color === 'none';
      let seen;
      for (let tries = 0; tries < 50; tries++) {
        seen = await metersSeen(page, [lit, dark]);
        if (fits(seen)) break;
        await page.waitForTimeout(100);
      }
      assert.ok(fits(seen), `dpr ${dpr}, ${when}: ${lit} lit, ${dark} not: ${JSON.stringify(seen)}`);
      // Down again, for the next check.
      await page.evaluate(() => globalThis.__levels({}, '', null));
      for (let i = 0; i < 30; i++) await page.evaluate(() => globalThis.__levels({}, '', null));
    };
    await check('scrolled');
    // A button of the head half above the column focused: the page would
    // scroll the column to show it, away from the lanes.
    const hidden = await page.evaluate(() => {
      const col = document.querySelector('#trackheads').getBoundingClientRect();
      const b = [...document.querySelectorAll('.th-row button')].find((x) => x.getBoundingClientRect().top < col.top);
      b?.focus();
      return !!b;
    });
    assert.ok(hidden, `dpr ${dpr}: a button above the column's top`);
    await check('a hidden button focused');
    await page.keyboard.press('Tab');
    await page.waitForFunction(() => globalThis.__marbulon.store.ui.mixView, null, { timeout: 8000 });
    await page.keyboard.press('Tab');
    await page.waitForFunction(() => !globalThis.__marbulon.store.ui.mixView, null, { timeout: 8000 });
    await check('after the Mix view');
    if (dpr === 2) await page.screenshot({ path: path.join(shots, 'heads-scrolled-dpr2.png') });
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test('a folded group hides its tracks, and the fold survives a reload', async () => {
  const page = await openPage(2);
  await page.locator('.th-group[data-group="g7"] [data-act="fold"]').click();
  const ids = () => page.evaluate(() => [...document.querySelectorAll('.th-inner > *')].map((n) => n.dataset.track || n.dataset.group).join());
  await page.waitForFunction(() => document.querySelectorAll('.th-row').length === 2, null, { timeout: 5000 });
  assert.equal(await ids(), 'keys,g7,bus');
  assert.equal(await page.locator('.th-group [data-act="fold"]').textContent(), '▸');
  await page.screenshot({ path: path.join(shots, 'heads-folded.png') });
  await page.reload();
  await page.waitForSelector('body[data-ready="1"]');
  assert.equal(await ids(), 'keys,g7,bus');
  await page.locator('.th-group[data-group="g7"] .th-count').dblclick();
  await page.waitForFunction(() => document.querySelectorAll('.th-row').length === 4, null, { timeout: 5000 });
  assert.equal(await ids(), 'keys,g7,bass,vox,bus');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the pan box: 50 px right is 50R, with Shift 100 px more is 20R further; keys step with commit and reset; typed keys reach no shortcut', async () => {
  const page = await openPage(2);
  const pan = row(page, 'bass').locator('.dragnum.pan');
  const b = await pan.boundingBox();
  const drag = async (dx, shift) => {
    const r = await rev(page);
    await page.mouse.move(b.x + 5, b.y + b.height / 2);
    if (shift) await page.keyboard.down('Shift');
    await page.mouse.down();
    for (let i = 1; i <= 10; i++) await page.mouse.move(b.x + 5 + (dx * i) / 10, b.y + b.height / 2);
    await page.mouse.up();
    if (shift) await page.keyboard.up('Shift');
    await waitRev(page, r);
    return pan.locator('.dn-text').textContent();
  };
  assert.equal(await drag(50), '50R');
  assert.equal((await project()).tracks[1].mix.pan, 0.5);
  assert.equal(await drag(100, true), '70R');
  await page.screenshot({ path: path.join(shots, 'heads-pan.png') });
  let r = await rev(page);
  await pan.focus();
  await page.keyboard.press('ArrowLeft');
  await waitRev(page, r);
  assert.equal((await project()).tracks[1].mix.pan, 0.68, 'a key moves a hundredth of the travel: 2 of the 200');
  r = await rev(page);
  await page.keyboard.press('Delete');
  await waitRev(page, r);
  assert.equal((await project()).tracks[1].mix.pan, 0);
  assert.equal(await pan.locator('.dn-text').textContent(), 'C');
  assert.deepEqual((await project()).tracks.map((t) => t.id), ['keys', 'bass', 'vox', 'bus'], 'Delete on a box deletes no clip or track');

  await pan.click();
  await page.locator('.th-row[data-track="bass"] .dn-edit').waitFor({ timeout: 2000 });
  const metronome = () => page.evaluate(() => globalThis.__marbulon.store.transport.metronome);
  const was = await metronome();
  r = await rev(page);
  await page.keyboard.press('Control+a');
  await page.keyboard.type('m');
  await page.keyboard.press('Backspace');
  await page.keyboard.type('30l');
  await page.keyboard.press('Enter');
  await waitRev(page, r);
  assert.equal(await metronome(), was, 'm typed in the box is text');
  assert.equal((await project()).tracks[1].mix.pan, -0.3);
  r = await rev(page);
  await pan.dblclick();
  await waitRev(page, r);
  assert.equal((await project()).tracks[1].mix.pan, 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a value being typed survives another window reordering and muting the track, and commits what was typed', async () => {
  const page = await openPage(1);
  const vol = row(page, 'vox').locator('.dragnum.vol');
  await vol.click();
  const field = row(page, 'vox').locator('.dn-edit');
  await field.waitFor({ timeout: 2000 });
  await page.keyboard.press('Control+a');
  await page.keyboard.type('-1');
  let r = await rev(page);
  await command(srv.url, 'MoveTrack', { trackId: 'bus', index: 0 });
  await command(srv.url, 'SetMix', { trackId: 'vox', mute: true });
  await waitRev(page, r + 1);
  await page.waitForTimeout(200);
  assert.deepEqual(await field.evaluate((f) => [f.value, document.activeElement === f]), ['-1', true]);
  await page.keyboard.type('2');
  r = await rev(page);
  await page.keyboard.press('Enter');
  await waitRev(page, r);
  const p = await project();
  assert.ok(Math.abs(p.tracks.find((t) => t.id === 'vox').mix.volume - 10 ** (-12 / 20)) < 1e-9);
  await page.waitForFunction(() => [...document.querySelectorAll('.th-inner > *')].map((n) => n.dataset.track || n.dataset.group).join() === 'bus,keys,g7,bass,vox', null, { timeout: 5000 });
  for (const [t, c] of [['SetMix', { trackId: 'vox', mute: false, volume: 1 }], ['MoveTrack', { trackId: 'bus', index: 3 }]]) await command(srv.url, t, c);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('another window moving a track moves only that row: a box focused in another row keeps the keys', async () => {
  const page = await openPage(1);
  const order = () => page.evaluate(() => [...document.querySelectorAll('.th-inner > *')].map((n) => n.dataset.track || n.dataset.group).join());
  await row(page, 'keys').locator('.dragnum.pan').focus();
  await command(srv.url, 'MoveTrack', { trackId: 'bus', index: 0 });
  await page.waitForFunction(() => [...document.querySelectorAll('.th-inner > *')].map((n) => n.dataset.track || n.dataset.group).join() === 'bus,keys,g7,bass,vox', null, { timeout: 8000 });
  assert.equal(await page.evaluate(() => document.activeElement?.closest('.th-row')?.dataset.track), 'keys', 'the focus stays in its row');
  const r = await rev(page);
  await page.keyboard.press('ArrowRight');
  await waitRev(page, r);
  assert.equal((await project()).tracks.find((t) => t.id === 'keys').mix.pan, 0.02, 'a key steps the focused box');
  await command(srv.url, 'SetMix', { trackId: 'keys', pan: 0 });
  await command(srv.url, 'MoveTrack', { trackId: 'bus', index: 3 });
  await page.waitForFunction(() => [...document.querySelectorAll('.th-inner > *')].map((n) => n.dataset.track || n.dataset.group).join() === 'keys,g7,bass,vox,bus', null, { timeout: 8000 });
  assert.equal(await order(), 'keys,g7,bass,vox,bus');
  assert.deepEqual(page.errors, []);
  await page.close();
});
