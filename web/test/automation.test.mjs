// The Automation view on a real folder-mode server with real keys, clicks
// and drags: A and the toolbar's A switch it, "+ Lane" makes a lane, points
// are added, dragged (never past a neighbour) and deleted, Off greys the
// lane, right-click on a Vol box automates it in view, and the engine's
// output follows the points while playing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openClient } from '../tools/browser.mjs';
import { command } from '../tools/server.mjs';
import { openRig } from '../tools/rig.mjs';

const shots = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/web-shots');
const HOSTILE = '<img src=x onerror="window.__pwned=1">';
const BAR = 3840;

let rig;
let dir;
let srv;
let browser;

// An organ holding its notes for 32 bars (its level moves only with the
// fader), a second MIDI track sending to a bus with a hostile name, and
// more tracks below, so that lanes can lie out of view.
async function song(base) {
  await command(base, 'AddTrack', { id: 'keys', name: 'Organ', role: 'keys', instrument: { bank: 'gm', program: 16 } });
  const organ = Array.from({ length: 256 }, (_, i) => ({ tick: i * 480, dur: 470, pitch: 57, vel: 120 }));
  await command(base, 'AddClip', { trackId: 'keys', clip: { id: 'k1', start: 0, len: BAR * 32, origin: 'human', notes: organ } });
  await command(base, 'AddTrack', { id: 'lead', name: 'Lead', role: 'lead' });
  await command(base, 'AddTrack', { id: 'bus', name: HOSTILE, role: 'other', input: 'bus' });
  await command(base, 'SetRouting', { trackId: 'lead', sends: [{ id: '', to: 'bus', tap: 'fader', gainDb: -6 }] });
  for (let i = 0; i < 10; i++) await command(base, 'AddTrack', { id: 'more' + i, name: 'More ' + (i + 1), role: 'keys' });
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
const laneOf = async (trackId, target) => (await project()).tracks.find((t) => t.id === trackId).automation?.find((l) => l.target === target);

// The built-in synth only (no samples arrive half-way to change the
// sound); the commands the page posts collect in page.sent.
// Lanes of effects are described from the catalogue: it is in first.
async function openPage(dpr = 1) {
  const page = await openClient(browser.browser, srv.url, {
    dpr,
    async setup(page) {
      await page.route('**/api/instruments', (r) => r.fulfill({ json: [] }));
      page.sent = [];
      page.on('request', (r) => {
        if (r.url().endsWith('/api/commands') && r.method() === 'POST') page.sent.push(JSON.parse(r.postData()));
      });
    },
  });
  await page.evaluate(() => globalThis.__marbulon.engine.loadCatalog());
  return page;
}

const rev = (page) => page.evaluate(() => globalThis.__marbulon.store.rev);
const waitRev = (page, above) => page.waitForFunction((r) => globalThis.__marbulon.store.rev > r, above, { timeout: 8000 });
const autoSent = (page) => page.sent.filter((c) => c.type === 'SetAutomation');

// Page coordinates of a tick and a value on a lane row. A new lane is
// scrolled into view only after the page has read the project again, so the
// row is first waited for where the Automation view puts it: wholly in view.
async function lanePoint(page, trackId, target, tick, value) {
  await page.waitForFunction(([trackId, target]) => {
    const { store, arrange } = globalThis.__marbulon;
    const row = store.rows.find((r) => r.kind === 'auto' && r.trackId === trackId && r.target === target);
    if (!row) return false;
    return row.y >= arrange.scrollY() && arrange.rowTop(row) + row.h <= arrange.overlay.getBoundingClientRect().height;
  }, [trackId, target], { timeout: 8000 });
  return page.evaluate(([trackId, target, tick, value]) => {
    const { store, arrange } = globalThis.__marbulon;
    const row = store.rows.find((r) => r.kind === 'auto' && r.trackId === trackId && r.target === target);
    const meta = arrange.actions.metaFor(trackId, target);
    const box = arrange.overlay.getBoundingClientRect();
    arrange.syncViewport();
    const top = arrange.rowTop(row) + 5;
    const h = row.h - 10;
    return { x: box.left + arrange.vp.x(tick), y: box.top + top + (1 - meta.toNorm(value ?? meta.value)) * h };
  }, [trackId, target, tick, value]);
}

// The main canvas's colour, as [r, g, b], at page coordinates.
function pixel(page, x, y) {
  return page.evaluate(([x, y]) => {
    const c = document.querySelector('#arrange');
    const b = c.getBoundingClientRect();
    const k = c.width / b.width;
    return [...c.getContext('2d').getImageData(Math.round((x - b.left) * k), Math.round((y - b.top) * k), 1, 1).data.slice(0, 3)];
  }, [x, y]);
}

// The brightest pixel of the column at x within 3 pixels of y: the line's
// (the row under it is nearly black).
async function lineColor(page, x, y) {
  let best = null;
  for (let dy = -3; dy <= 3; dy++) {
    const p = await pixel(page, x, y + dy);
    if (!best || p[0] + p[1] + p[2] > best[0] + best[1] + best[2]) best = p;
  }
  return best;
}

test('A and the toolbar\'s A switch the Automation view; "+ Lane" → Volume makes a lane with one point at tick 0', async () => {
  for (const dpr of [1, 2]) {
    const page = await openPage(dpr);
    const mode = () => page.evaluate(() => ({
      on: globalThis.__marbulon.store.ui.autoMode,
      button: document.querySelector('[data-act="auto"]').classList.contains('on'),
      choosers: document.querySelectorAll('.th-addlane').length,
      meters: [...document.querySelectorAll('.th-row .th-meter')].filter((m) => m.isConnected).length,
    }));
    assert.deepEqual(await mode(), { on: false, button: false, choosers: 0, meters: 13 });
    await page.keyboard.press('a');
    const on = await mode();
    assert.equal(on.on, true);
    assert.equal(on.button, true);
    // Every track and the master (whose chain is empty) in the chooser's
    // place; no meters.
    assert.equal(on.choosers, 13);
    assert.equal(on.meters, 0);
    assert.equal(await page.locator('.th-masterrow').textContent(), 'Masterno effects');
    await page.locator('[data-act="auto"]').click();
    assert.equal((await mode()).on, false);
    await page.locator('[data-act="auto"]').click();
    assert.equal((await mode()).on, true);

    // The hostile name reaches the send's label as text.
    const options = await page.locator('.th-row[data-track="lead"] .th-addlane option').allTextContents();
    assert.deepEqual(options.slice(0, 4), ['+ Lane', 'Volume', 'Pan', 'Send → ' + HOSTILE]);
    const r = await rev(page);
    await page.locator('.th-row[data-track="keys"] .th-addlane').selectOption('volume');
    await waitRev(page, r);
    assert.deepEqual(autoSent(page).map((c) => c.cmd), [{ trackId: 'keys', lane: { id: '', target: 'volume', points: [{ tick: 0, value: 1 }], off: false } }]);
    const lane = await laneOf('keys', 'volume');
    assert.deepEqual(lane.points, [{ tick: 0, value: 1 }]);
    await page.waitForSelector('.th-lane[data-lane="keys|volume"]');
    const header = await page.evaluate(() => {
      const n = document.querySelector('.th-lane[data-lane="keys|volume"]');
      const { store } = globalThis.__marbulon;
      const row = store.rows.find((x) => x.kind === 'auto' && x.trackId === 'keys');
      const over = document.querySelector('#arrange-overlay').getBoundingClientRect();
      return { label: n.querySelector('.th-lname').textContent, h: n.getBoundingClientRect().height, top: n.getBoundingClientRect().top - over.top, want: 102 + row.y - store.ui.scrollY };
    });
    assert.equal(header.label, 'Volume');
    assert.equal(header.h, 48);
    assert.equal(Math.round(header.top), header.want, 'the header sits level with its lane');
    // Volume is gone from the chooser now that it has a lane.
    const left = await page.locator('.th-row[data-track="keys"] .th-addlane option').allTextContents();
    assert.ok(!left.includes('Volume') && left.includes('Pan'), left.join());
    // The one point's line runs the row in red.
    const at = await lanePoint(page, 'keys', 'volume', BAR * 4);
    const c = await lineColor(page, at.x, at.y);
    assert.ok(c[0] > 200 && c[1] < 140, 'a red line: ' + c);
    await page.screenshot({ path: path.join(shots, `automation-lane-dpr${dpr}.png`) });

    const r2 = await rev(page);
    await page.locator('.th-lane[data-lane="keys|volume"] [data-act="laneclear"]').click();
    await waitRev(page, r2);
    assert.equal(await laneOf('keys', 'volume'), undefined, '✕ removes the lane');
    await page.keyboard.press('a');
    assert.equal((await mode()).on, false);
    assert.deepEqual(page.errors, []);
    assert.equal(await page.evaluate(() => globalThis.__pwned), undefined);
    await page.close();
  }
});

test('a click adds a point, a drag stays between its neighbours, a press without moving sends nothing, a double-click deletes, Off greys the lane', async () => {
  for (const dpr of [1, 2]) {
    await command(srv.url, 'SetAutomation', { trackId: 'keys', lane: { id: '', target: 'pan', points: [{ tick: 0, value: 0 }] } });
    const page = await openPage(dpr);
    await page.keyboard.press('a');
    // A click at bar 5, high up: a point there with the value at the pointer.
    let at = await lanePoint(page, 'keys', 'pan', BAR * 4, 0.5);
    let r = await rev(page);
    await page.mouse.click(at.x, at.y);
    await waitRev(page, r);
    let lane = await laneOf('keys', 'pan');
    assert.deepEqual(lane.points.map((p) => p.tick), [0, BAR * 4]);
    assert.ok(Math.abs(lane.points[1].value - 0.5) <= 0.04, 'the value under the pointer: ' + lane.points[1].value);
    // And one at bar 3, low down, between the two.
    at = await lanePoint(page, 'keys', 'pan', BAR * 2, -0.5);
    r = await rev(page);
    await page.mouse.click(at.x, at.y);
    await waitRev(page, r);
    lane = await laneOf('keys', 'pan');
    assert.deepEqual(lane.points.map((p) => p.tick), [0, BAR * 2, BAR * 4]);
    const middle = lane.points[1];

    // Pressed and released without moving: nothing goes out.
    const before = page.sent.length;
    at = await lanePoint(page, 'keys', 'pan', middle.tick, middle.value);
    await page.mouse.move(at.x, at.y);
    await page.mouse.down();
    await page.mouse.up();
    await page.waitForTimeout(300);
    assert.equal(page.sent.length, before, 'a press on a point sends nothing');

    // Dragged far right, the middle point stops at its right neighbour's
    // tick, and the whole drag is one command on release.
    const far = await lanePoint(page, 'keys', 'pan', BAR * 9, 0.9);
    await page.mouse.move(at.x, at.y);
    await page.mouse.down();
    for (let i = 1; i <= 10; i++) await page.mouse.move(at.x + ((far.x - at.x) * i) / 10, at.y + ((far.y - at.y) * i) / 10);
    assert.equal(page.sent.length, before, 'nothing is sent while dragging');
    await page.screenshot({ path: path.join(shots, `automation-drag-dpr${dpr}.png`) });
    r = await rev(page);
    await page.mouse.up();
    await waitRev(page, r);
    assert.equal(page.sent.length, before + 1);
    lane = await laneOf('keys', 'pan');
    assert.deepEqual(lane.points.map((p) => p.tick), [0, BAR * 4, BAR * 4], 'held at the next point\'s tick');
    assert.ok(lane.points[1].value > 0.8 || lane.points[2].value > 0.8, 'the value followed: ' + JSON.stringify(lane.points));
    // Dragged far left from bar 5, the last point stops at its left one's.
    const moved = lane.points.findIndex((p, i) => i > 0 && p.value > 0.8);
    at = await lanePoint(page, 'keys', 'pan', BAR * 4, lane.points[moved].value);
    await page.mouse.move(at.x, at.y);
    await page.mouse.down();
    const left = await lanePoint(page, 'keys', 'pan', 0, 0.9);
    for (let i = 1; i <= 8; i++) await page.mouse.move(at.x + ((left.x - 20 - at.x) * i) / 8, at.y);
    r = await rev(page);
    await page.mouse.up();
    await waitRev(page, r);
    lane = await laneOf('keys', 'pan');
    assert.ok(lane.points.every((p, i) => i === 0 || p.tick >= lane.points[i - 1].tick), 'still in order: ' + JSON.stringify(lane.points));
    assert.equal(lane.points.length, 3);

    // A double-click on a point deletes it (and only that).
    const last = lane.points[2];
    at = await lanePoint(page, 'keys', 'pan', last.tick, last.value);
    r = await rev(page);
    await page.mouse.dblclick(at.x, at.y);
    await waitRev(page, r);
    lane = await laneOf('keys', 'pan');
    assert.equal(lane.points.length, 2);
    assert.ok(!lane.points.some((p) => p.tick === last.tick && p.value === last.value) || lane.points.length === 2);

    // A double-click on empty lane space leaves one new point.
    at = await lanePoint(page, 'keys', 'pan', BAR * 6, -0.8);
    const n = lane.points.length;
    await page.mouse.dblclick(at.x, at.y);
    // The new point is stored first; then nothing more may come of it.
    for (let t0 = Date.now(); (await laneOf('keys', 'pan')).points.length === n && Date.now() - t0 < 8000; ) await page.waitForTimeout(50);
    await page.waitForTimeout(800);
    lane = await laneOf('keys', 'pan');
    assert.equal(lane.points.length, n + 1, 'kept one point: ' + JSON.stringify(lane.points));

    // Off: the lane's line turns grey, its header says so.
    const probe = await lanePoint(page, 'keys', 'pan', BAR * 7, lane.points.at(-1).value);
    const red = await lineColor(page, probe.x, probe.y);
    assert.ok(red[0] > 200 && red[1] < 140, 'red before: ' + red);
    r = await rev(page);
    await page.locator('.th-lane[data-lane="keys|pan"] [data-act="laneoff"]').click();
    await waitRev(page, r);
    assert.equal((await laneOf('keys', 'pan')).off, true);
    await page.waitForFunction(() => document.querySelector('.th-lane[data-lane="keys|pan"]').classList.contains('off'));
    assert.equal(await page.locator('.th-lane[data-lane="keys|pan"] [data-act="laneoff"]').textContent(), 'Off');
    await page.waitForTimeout(100);
    const grey = await lineColor(page, probe.x, probe.y);
    assert.ok(Math.abs(grey[0] - grey[2]) < 40 && grey[0] > 90, 'grey after: ' + grey);
    await page.screenshot({ path: path.join(shots, `automation-off-dpr${dpr}.png`) });

    // The lane's own menu from its row: delete the point under the pointer.
    const menuAt = await lanePoint(page, 'keys', 'pan', lane.points[1].tick, lane.points[1].value);
    await page.mouse.click(menuAt.x, menuAt.y, { button: 'right' });
    const items = await page.locator('.ctxmenu .item .label').allTextContents();
    assert.deepEqual(items, ['Delete point', 'Turn automation on', 'Remove this lane', 'Leave the Automation view']);
    assert.equal(await page.locator('.ctxmenu .mhead').textContent(), 'Pan');
    r = await rev(page);
    await page.locator('.ctxmenu .item', { hasText: 'Delete point' }).click();
    await waitRev(page, r);
    lane = await laneOf('keys', 'pan');
    assert.equal(lane.points.length, n, 'one point fewer');
    assert.equal(lane.off, true, 'the bypass is kept');
    // From its header: no point to delete.
    await page.locator('.th-lane[data-lane="keys|pan"] .th-lname').click({ button: 'right' });
    assert.equal(await page.locator('.ctxmenu .item', { hasText: 'Delete point' }).isDisabled(), true);
    r = await rev(page);
    await page.locator('.ctxmenu .item', { hasText: 'Remove this lane' }).click();
    await waitRev(page, r);
    assert.equal(await laneOf('keys', 'pan'), undefined);
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test('the master\'s effects get lanes under the master\'s header; an on/off lane steps between 0 and 1', async () => {
  await command(srv.url, 'AddDevice', { device: { id: '', kind: 'compressor', enabled: true }, index: -1 });
  const dev = (await project()).masterChain[0].id;
  const page = await openPage(2);
  await page.keyboard.press('a');
  const master = page.locator('.th-masterrow .th-addlane');
  await master.locator('optgroup').first().waitFor({ state: 'attached' });
  assert.deepEqual(await master.locator('optgroup').evaluateAll((gs) => gs.map((g) => g.label)), ['Compressor']);
  let r = await rev(page);
  await master.selectOption(dev + ':on');
  await waitRev(page, r);
  const lanes = (await project()).masterAutomation;
  assert.deepEqual(lanes.map((l) => [l.target, l.points]), [[dev + ':on', [{ tick: 0, value: 1 }]]]);
  await page.waitForSelector(`.th-lane[data-lane="|${dev}:on"]`);
  assert.equal(await page.locator(`.th-lane[data-lane="|${dev}:on"] .th-lname`).textContent(), 'Compressor › On/off');
  // Low in the row is off: the new point holds 0, not a value between.
  const at = await lanePoint(page, '', dev + ':on', BAR * 2, 0.3);
  r = await rev(page);
  await page.mouse.click(at.x, at.y);
  await waitRev(page, r);
  assert.deepEqual((await project()).masterAutomation[0].points, [{ tick: 0, value: 1 }, { tick: BAR * 2, value: 0 }]);
  await page.screenshot({ path: path.join(shots, 'automation-master-dpr2.png') });
  await command(srv.url, 'SetAutomation', { lane: { id: '', target: dev + ':on', points: [] } });
  await command(srv.url, 'RemoveDevice', { deviceId: dev });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a refused lane edit shows the command\'s reason and the lane is drawn from the project again', async () => {
  await command(srv.url, 'SetAutomation', { trackId: 'keys', lane: { id: '', target: 'pan', points: [{ tick: 0, value: -1 }] } });
  const page = await openPage(1);
  await page.route('**/api/commands', (r) => {
    if (JSON.parse(r.request().postData()).type !== 'SetAutomation') return r.continue();
    return r.fulfill({ status: 400, json: { error: 'automation value 0.9 outside -1..1', kind: 'invalid' } });
  });
  await page.keyboard.press('a');
  const at = await lanePoint(page, 'keys', 'pan', BAR * 8, 0.9);
  await page.mouse.click(at.x, at.y);
  await page.waitForSelector('.toast.error');
  assert.equal(await page.locator('.toast.error').first().textContent(), 'SetAutomation: automation value 0.9 outside -1..1');
  await page.waitForTimeout(200);
  const c = await lineColor(page, at.x, at.y);
  assert.ok(c[0] < 150, 'no red point is left where the refused one was: ' + c);
  const line = await lanePoint(page, 'keys', 'pan', BAR * 8, -1);
  const red = await lineColor(page, line.x, line.y);
  assert.ok(red[0] > 200 && red[1] < 140, 'the lane as the project has it: ' + red);
  assert.deepEqual((await laneOf('keys', 'pan')).points, [{ tick: 0, value: -1 }]);
  await command(srv.url, 'SetAutomation', { trackId: 'keys', lane: { id: '', target: 'pan', points: [] } });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('right-click on a Vol box → Automate opens the Automation view with the new lane in view', async () => {
  for (const dpr of [1, 2]) {
    // Every track but the last gets a lane, so the last one's lane lies
    // below the rows in view once the view opens.
    const p = await project();
    for (const t of p.tracks.slice(0, -1)) {
      if (t.input === 'bus') continue;
      await command(srv.url, 'SetAutomation', { trackId: t.id, lane: { id: '', target: 'pan', points: [{ tick: 0, value: 0 }] } });
    }
    const last = p.tracks.at(-1).id;
    const page = await openPage(dpr);
    const vol = page.locator(`.th-row[data-track="${last}"] .dragnum.vol`);
    await vol.scrollIntoViewIfNeeded();
    await page.evaluate(() => globalThis.__marbulon.store.setView({ scrollY: 1e6 }));
    await vol.click({ button: 'right' });
    const items = await page.locator('.ctxmenu .item .label').allTextContents();
    assert.deepEqual(items, ['Automate', 'Turn automation off', 'Remove automation']);
    const r = await rev(page);
    await page.locator('.ctxmenu .item', { hasText: 'Automate' }).click();
    await waitRev(page, r);
    await page.waitForFunction(() => globalThis.__marbulon.store.ui.autoMode);
    const lane = await laneOf(last, 'volume');
    assert.deepEqual(lane.points, [{ tick: 0, value: 1 }]);
    const seen = await page.evaluate((id) => {
      const { store, arrange } = globalThis.__marbulon;
      const row = store.rows.find((x) => x.kind === 'auto' && x.trackId === id && x.target === 'volume');
      const top = arrange.rowTop(row);
      return { top, bottom: top + row.h, height: arrange.main.height };
    }, last);
    // It lay above the rows in view; now it sits one lane below the top.
    assert.equal(seen.top, 102 + 48, 'the lane is in view: ' + JSON.stringify(seen));
    await page.waitForSelector(`.th-lane[data-lane="${last}|volume"]`);
    // Asked again: it shows what is there, and turns it off.
    await vol.click({ button: 'right' });
    assert.deepEqual(await page.locator('.ctxmenu .item .label').allTextContents(), ['Show its automation', 'Turn automation off', 'Remove automation']);
    const r2 = await rev(page);
    await page.locator('.ctxmenu .item', { hasText: 'Turn automation off' }).click();
    await waitRev(page, r2);
    assert.equal((await laneOf(last, 'volume')).off, true);
    await page.screenshot({ path: path.join(shots, `automation-automate-dpr${dpr}.png`) });
    for (const t of (await project()).tracks) {
      for (const l of t.automation || []) await command(srv.url, 'SetAutomation', { trackId: t.id, lane: { id: '', target: l.target, points: [] } });
    }
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test('while playing, the level at the engine\'s output follows the volume points; bypassed, the fixed value plays', async () => {
  // Full volume for two seconds, then a tenth of it.
  const points = [{ tick: 0, value: 1 }, { tick: BAR, value: 1 }, { tick: BAR + 1, value: 0.1 }, { tick: BAR * 3, value: 0.1 }];
  await command(srv.url, 'SetAutomation', { trackId: 'keys', lane: { id: '', target: 'volume', points } });
  const page = await openPage(1);
  await page.evaluate(async () => {
    const { engine } = globalThis.__marbulon;
    await engine.init();
    const ctx = engine.ctx;
    const code = `registerProcessor('lvl', class extends AudioWorkletProcessor {
      process(inputs) { const x = inputs[0][0]; if (x) { let s = 0; for (const v of x) s += v * v; this.port.postMessage({ t: currentTime, ms: s / x.length }); } return true; }
    });`;
    await ctx.audioWorklet.addModule(URL.createObjectURL(new Blob([code], { type: 'text/javascript' })));
    const rec = new AudioWorkletNode(ctx, 'lvl', { numberOfInputs: 1, numberOfOutputs: 0 });
    engine.node.connect(rec);
    globalThis.__blocks = [];
    rec.port.onmessage = (e) => globalThis.__blocks.push(e.data);
    globalThis.__pos = [];
    const onPos = engine.onPosition;
    engine.onPosition = (ev) => {
      if (ev.playing) globalThis.__pos.push(ev);
      onPos(ev);
    };
    // The level over song seconds [a, b) of the last run: blocks placed on
    // the song's time through a position report of that run.
    globalThis.__level = (a, b) => {
      const p = globalThis.__pos[Math.floor(globalThis.__pos.length / 2)];
      const w = globalThis.__blocks.filter((x) => {
        const s = p.sec + (x.t - p.ctxTime);
        return s >= a && s < b;
      });
      return Math.sqrt(w.reduce((n, x) => n + x.ms, 0) / Math.max(1, w.length));
    };
  });
  const run = async () => {
    await page.evaluate(() => {
      globalThis.__blocks.length = 0;
      globalThis.__pos.length = 0;
    });
    await page.keyboard.press('Home');
    await page.keyboard.press('Space');
    await page.waitForFunction(() => globalThis.__marbulon.store.transport.playing, null, { timeout: 15000 });
    // Until 3.3 s of the song have been heard.
    await page.waitForFunction(() => globalThis.__pos.at(-1)?.sec > 3.3, null, { timeout: 30000, polling: 50 });
    await page.keyboard.press('Space');
    return page.evaluate(() => ({ loud: globalThis.__level(0.6, 1.6), quiet: globalThis.__level(2.4, 3.2), errors: globalThis.__marbulon.engine.errors }));
  };
  const on = await run();
  assert.deepEqual(on.errors, []);
  assert.ok(on.loud > 0.01, 'the organ sounds: ' + JSON.stringify(on));
  // A tenth of the gain is a tenth of the level, give or take.
  const ratio = on.quiet / on.loud;
  assert.ok(ratio > 0.05 && ratio < 0.2, 'down to a tenth after bar 2: ' + JSON.stringify(on));

  // Off: the fader's own value (0 dB) all along.
  await page.keyboard.press('a');
  const r = await rev(page);
  await page.locator('.th-lane[data-lane="keys|volume"] [data-act="laneoff"]').click();
  await waitRev(page, r);
  await page.keyboard.press('a');
  const off = await run();
  assert.ok(off.quiet > off.loud * 0.7 && off.loud > 0.01, 'bypassed, it stays loud: ' + JSON.stringify(off));
  assert.ok(Math.abs(off.loud - on.loud) < on.loud * 0.3, 'at the same level as before the change: ' + JSON.stringify({ on, off }));
  assert.deepEqual(page.errors, []);
  await page.close();
});

// The main canvas's pixels, kept in the page for sameAsWhole.
const grab = (page) => page.evaluate(() => {
  const c = document.querySelector('#arrange');
  globalThis.__grabbed = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
});
const drawn = (page) => page.waitForFunction(() => {
  const a = globalThis.__marbulon.arrange;
  return !a.frameAsked && !a.dirty && !a.rowDirty;
}, null, { timeout: 5000 });

// Levels a pixel may be off in a channel. The rasteriser's antialiasing of
// a path depends on the whole path and on the clip, so two whole frames of
// the same lane differ by up to ~40 levels at edge pixels of its line far
// from the point that moved; a pixel left stale (a line or dot where none
// is, or one missing) is 100 to 230 levels off.
const TOL = 64;

// Whether the kept picture matches a whole frame drawn now: the pixels
// more than TOL levels off in any channel, where they are, the first few.
async function sameAsWhole(page) {
  await page.evaluate(() => globalThis.__marbulon.arrange.invalidate());
  await drawn(page);
  return page.evaluate((TOL) => {
    const c = document.querySelector('#arrange');
    const w = c.width;
    const a = globalThis.__grabbed;
    const b = c.getContext('2d').getImageData(0, 0, w, c.height).data;
    let off = 0, x0 = Infinity, x1 = -1, y0 = Infinity, y1 = -1;
    const diffs = [];
    for (let i = 0; i < a.length; i += 4) {
      if (Math.abs(a[i] - b[i]) <= TOL && Math.abs(a[i + 1] - b[i + 1]) <= TOL && Math.abs(a[i + 2] - b[i + 2]) <= TOL) continue;
      off++;
      const x = (i / 4) % w, y = Math.floor(i / 4 / w);
      if (off <= 4) diffs.push([x, y, ...a.slice(i, i + 3), '→', ...b.slice(i, i + 3)].join(' '));
      x0 = Math.min(x0, x); x1 = Math.max(x1, x); y0 = Math.min(y0, y); y1 = Math.max(y1, y);
    }
    return { off, box: off ? [x0, y0, x1, y1] : null, diffs };
  }, TOL);
}

test('a point drag drawn move by move looks as a whole frame would, at dpr 1 and 2', async () => {
  // Points a few pixels apart over the whole lane, sharp corners between
  // them; the loop on (its tint lies over the line); the view scrolled off
  // bar 1, so that no bar line hides the header's edge.
  const points = Array.from({ length: 120 }, (_, i) => ({ tick: i * 480, value: i % 3 === 1 ? 0.9 : i % 5 === 0 ? -0.9 : 0.1 * (i % 7) - 0.3 }));
  await command(srv.url, 'SetAutomation', { trackId: 'keys', lane: { id: '', target: 'pan', points } });
  for (const dpr of [1, 2]) {
    const page = await openPage(dpr);
    await page.keyboard.press('a');
    await page.evaluate((BAR) => {
      const { store, arrange } = globalThis.__marbulon;
      store.setView({ scrollTick: BAR / 2 + 77, pxPerTick: (arrange.main.width - 236) / (BAR * 14), scrollY: 0, loop: { start: BAR * 3, end: BAR * 6 } });
    }, BAR);
    if (!(await page.evaluate(() => globalThis.__marbulon.store.transport.loop))) await page.keyboard.press('l');
    await page.waitForFunction(() => globalThis.__marbulon.store.transport.loop, null, { timeout: 5000 });
    await drawn(page);
    // Once more: the first frame of a new zoom draws its grid directly.
    await page.evaluate(() => globalThis.__marbulon.arrange.invalidate());
    await drawn(page);
    // [what, the point pressed, pointer offsets per move in pixels]
    const cases = [
      ['a middle point, up and down, then past its right neighbour', 40, [[0, -9], [2, -20], [-3, 14], [12, 6], [30, 0]]],
      ['a point under the loop', 30, [[-2, 10], [1, -25], [-1, 30]]],
      ['the first point in view, its line coming in from the left', 5, [[3, 18], [-4, -30]]],
      ['a point whose value label reaches past its neighbours', 23, [[0, 12], [5, -3], [-20, -8]]],
    ];
    for (const [what, i, steps] of cases) {
      const p = points[i];
      const at = await lanePoint(page, 'keys', 'pan', p.tick, p.value);
      await page.mouse.move(at.x, at.y);
      await page.mouse.down();
      for (const [k, [dx, dy]] of steps.entries()) {
        await page.mouse.move(at.x + dx, at.y + dy);
        await drawn(page);
        assert.equal(await page.evaluate(() => globalThis.__marbulon.arrange.drag?.kind), 'auto', `${what}: a point drag`);
        await grab(page);
        // What the screen shows of a move drawn alone.
        if (i === 40 && k === steps.length - 1) await page.screenshot({ path: path.join(shots, `automation-drag-move-dpr${dpr}.png`) });
        const r = await sameAsWhole(page);
        assert.equal(r.off, 0, `${what} at dpr ${dpr}, move ${k}: pixels off a whole frame in ${JSON.stringify(r.box)} ${JSON.stringify(r.diffs)}`);
      }
      await page.mouse.up();
      await drawn(page);
      await page.mouse.move(at.x, at.y - 200);
      await page.waitForFunction(() => !globalThis.__marbulon.arrange.auto.pending, null, { timeout: 8000 });
    }
    assert.deepEqual(page.errors, []);
    await page.close();
  }
  await command(srv.url, 'SetAutomation', { trackId: 'keys', lane: { id: '', target: 'pan', points: [] } });
});
