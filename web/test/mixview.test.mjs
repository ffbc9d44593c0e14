// The Mix view on a real folder-mode server with real drags, keys, wheel
// and right-clicks: opened with Tab, a send drawn to empty space makes a
// bus there, the same send again is refused, an output routed onto a bus
// and a wire disconnected, a moved box kept after a reload and in a second
// window, a send level dragged and heard at the output, fit and zoom.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openClient } from '../tools/browser.mjs';
import { command } from '../tools/server.mjs';
import { openRig } from '../tools/rig.mjs';
import { countAsks, asks, settles } from '../tools/frames.mjs';

const shots = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/web-shots');
const HOSTILE = '<img src=x onerror="window.__pwned=1">';

let rig;

// An organ playing loud eighths for 32 bars (a reload while playing starts
// the schedule anew, so no one note has to last), a second track with a
// hostile name, nothing routed yet.
async function song(base) {
  await command(base, 'AddTrack', { id: 'keys', name: 'Keys', role: 'keys', instrument: { bank: 'gm', program: 16 } });
  await command(base, 'AddTrack', { id: 'lead', name: HOSTILE, role: 'keys', instrument: { bank: 'gm', program: 0 } });
  const organ = Array.from({ length: 256 }, (_, i) => ({ tick: i * 480, dur: 470, pitch: 57, vel: 120 }));
  await command(base, 'AddClip', { trackId: 'keys', clip: { id: 'k1', start: 0, len: 3840 * 32, origin: 'human', notes: organ } });
}

before(async () => {
  await fs.mkdir(shots, { recursive: true });
  rig = await openRig({ seed: song });
});

after(() => rig?.close());

const get = async (p) => (await fetch(new URL(p, rig.url))).json();
const project = async () => (await get('/api/project')).project;
const trackOf = async (id) => (await project()).tracks.find((t) => t.id === id);

// The built-in synth only, so no samples arrive half-way to change the
// sound; the commands the page posts collect in page.sent.
function openPage(dpr = 1) {
  return openClient(rig.browser.browser, rig.url, {
    dpr,
    async setup(page) {
      await countAsks(page);
      await page.route('**/api/instruments', (r) => r.fulfill({ json: [] }));
      page.sent = [];
      page.on('request', (r) => {
        if (r.url().endsWith('/api/commands') && r.method() === 'POST') page.sent.push(JSON.parse(r.postData()));
      });
    },
  });
}

const rev = (page) => page.evaluate(() => globalThis.__marbulon.store.rev);
const waitRev = (page, above) => page.waitForFunction((r) => globalThis.__marbulon.store.rev > r, above, { timeout: 8000 })
  .catch((e) => { throw new Error(e.message + ' (after ' + (page.lastDrop || 'no drop') + ')'); });
const toasts = (page) => page.evaluate(() => [...document.querySelectorAll('.toast')].map((t) => t.textContent));

// Client coordinates of graph points, read from the view's own graph.
async function spots(page) {
  return page.evaluate(() => {
    const mv = globalThis.__marbulon.mixView;
    const g = mv.graph();
    const r = mv.canvas.getBoundingClientRect();
    const at = (p) => ({ x: r.left + mv.view.x + p.x * mv.view.k, y: r.top + mv.view.y + p.y * mv.view.k });
    const out = { k: mv.view.k, view: { ...mv.view }, strips: {}, wires: [] };
    for (const s of g.all) {
      out.strips[s.id] = {
        boxes: s.nodes.map((n) => ({ key: n.key, x: n.x, y: n.y, c: at({ x: n.x + n.w / 2, y: n.y + 17 }) })),
        handles: s.handles.map((h) => ({ tap: h.tap, c: at(h) })),
        out: s.outPort ? at(s.outPort) : null,
        in: at(s.inPort),
      };
    }
    for (const w of g.wires) {
      const seg = w.segs[w.segs.length - 1];
      const u = 0.5;
      const m = { x: (1 - u) ** 3 * seg.a.x + 3 * (1 - u) ** 2 * u * seg.c1.x + 3 * (1 - u) * u * u * seg.c2.x + u ** 3 * seg.b.x, y: (1 - u) ** 3 * seg.a.y + 3 * (1 - u) ** 2 * u * seg.c1.y + 3 * (1 - u) * u * u * seg.c2.y + u ** 3 * seg.b.y };
      out.wires.push({ kind: w.kind, track: w.track, send: w.send, to: w.to.id, mid: at(m), pill: w.pill ? at(w.pill) : null });
    }
    out.toGraph = null;
    return out;
  });
}

async function drag(page, a, b, steps = 12) {
  await page.mouse.move(a.x, a.y);
  await page.mouse.down();
  for (let i = 1; i <= steps; i++) await page.mouse.move(a.x + ((b.x - a.x) * i) / steps, a.y + ((b.y - a.y) * i) / steps);
  await page.mouse.up();
}

async function openMix(page) {
  await page.keyboard.press('Tab');
  await page.waitForFunction(() => {
    const mv = globalThis.__marbulon.mixView;
    return mv && mv.open && mv.w > 0 && !document.querySelector('#mixview').hidden;
  }, null, { timeout: 8000 });
  await page.waitForTimeout(100);
}

test('Tab opens the Mix view in the arrangement\'s place; Escape gives it back', async () => {
  for (const dpr of [1, 2]) {
    const page = await openPage(dpr);
    assert.equal(await page.evaluate(() => globalThis.__marbulon.mixView), null, 'built on first use');
    await openMix(page);
    const state = await page.evaluate(() => ({
      arrange: document.querySelector('#arrange-wrap').hidden,
      button: document.querySelector('[data-act="mix"]').classList.contains('on'),
      focused: document.activeElement === globalThis.__marbulon.mixView.canvas,
      px: globalThis.__marbulon.mixView.canvas.width / globalThis.__marbulon.mixView.w,
    }));
    assert.deepEqual(state, { arrange: true, button: true, focused: true, px: dpr });
    // The hint line lies along the view's bottom, inside it.
    const [view, hint] = await page.evaluate(() => ['#mixview', '#mixview .mixhint'].map((s) => {
      const r = document.querySelector(s).getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, height: r.height };
    }));
    assert.ok(hint.height > 10 && hint.top > view.top && Math.abs(hint.bottom - view.bottom) < 1, 'the hint at the bottom: ' + JSON.stringify({ view, hint }));
    await page.screenshot({ path: path.join(shots, `mix-open-dpr${dpr}.png`) });
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('#arrange-wrap').hidden && document.querySelector('#mixview').hidden);
    assert.equal(await page.evaluate(() => document.querySelector('[data-act="mix"]').classList.contains('on')), false);
    // The toolbar's button opens it too.
    await page.click('[data-act="mix"]');
    await page.waitForFunction(() => globalThis.__marbulon.store.ui.mixView && !document.querySelector('#mixview').hidden);
    assert.equal(await page.evaluate(() => globalThis.__pwned), undefined);
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test('levels are drawn while the view is open and ask for no frame once it is closed; idle it asks for none', async () => {
  const page = await openPage();
  await openMix(page);
  assert.ok(await settles(page), 'open, with the engine reporting while stopped, it stops asking for frames');
  // The engine's own reports (they come while stopped too) would overwrite
  // the levels given here.
  await page.evaluate(() => {
    globalThis.__marbulon.engine.onPosition = () => {};
    const mv = globalThis.__marbulon.mixView;
    const draw = mv.draw.bind(mv);
    mv.draws = 0;
    mv.draw = () => {
      mv.draws++;
      draw();
    };
  });
  const levels = (v) => page.evaluate((v) => globalThis.__marbulon.mixView.setLevels({ keys: v, bass: v / 2 }), v);
  for (const v of [0.8, 0.4, 0]) {
    const d = await page.evaluate(() => globalThis.__marbulon.mixView.draws);
    await levels(v);
    await page.waitForFunction((d) => globalThis.__marbulon.mixView.draws > d, d, { timeout: 8000 });
  }
  assert.ok(await settles(page), 'levels at rest leave it quiet');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !globalThis.__marbulon.mixView.open, null, { timeout: 8000 });
  assert.ok(await settles(page));
  const before = await asks(page);
  await levels(0.9);
  assert.ok(await settles(page, 10, 1), 'closed, levels ask for no frame');
  assert.equal(await asks(page), before);
  // Levels that came while closed are drawn when it opens again.
  const drawn = await page.evaluate(() => globalThis.__marbulon.mixView.draws);
  await openMix(page);
  await page.waitForFunction((d) => {
    const mv = globalThis.__marbulon.mixView;
    return mv.draws > d && !mv.dirty && mv.levels.keys === 0.9;
  }, drawn, { timeout: 8000 });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a + dragged to empty space makes a bus there with the send; the same again is refused; its menu says where it taps', async () => {
  const page = await openPage(1);
  await openMix(page);
  let s = await spots(page);
  const handle = s.strips.keys.handles.find((h) => h.tap === '');
  const drop = { x: handle.c.x + 420, y: handle.c.y + 200 };
  const r0 = await rev(page);
  await drag(page, handle.c, drop);
  await page.waitForFunction(() => (globalThis.__marbulon.store.project.tracks.find((t) => t.id === 'keys').sends || []).length === 1, null, { timeout: 8000 });
  await waitRev(page, r0);
  const p = await project();
  const busT = p.tracks.find((t) => t.input === 'bus');
  assert.ok(busT, 'a bus was made');
  assert.deepEqual(p.tracks.find((t) => t.id === 'keys').sends.map(({ to, tap, gainDb }) => ({ to, tap: tap ?? '', gainDb: gainDb ?? 0 })), [{ to: busT.id, tap: '', gainDb: 0 }]);
  // Its first box's left middle sits where the wire was dropped.
  const at = p.mixLayout['t:' + busT.id];
  const rect = await page.evaluate(() => globalThis.__marbulon.mixView.canvas.getBoundingClientRect().toJSON());
  const g = { x: (drop.x - rect.left - s.view.x) / s.k, y: (drop.y - rect.top - s.view.y) / s.k };
  assert.ok(Math.abs(at.x - (g.x + 8)) <= 1 && Math.abs(at.y - (g.y - 17)) <= 1, JSON.stringify({ at, g }));
  await page.waitForTimeout(200);
  await page.screenshot({ path: path.join(shots, 'mix-send-newbus.png') });

  // The same tap onto the same bus again: nothing sent, the reason shown.
  s = await spots(page);
  const sent = page.sent.length;
  const h2 = s.strips.keys.handles.find((h) => h.tap === '');
  await drag(page, h2.c, s.strips[busT.id].boxes[0].c);
  await page.waitForFunction(() => [...document.querySelectorAll('.toast')].some((t) => t.textContent === 'That send already exists.'), null, { timeout: 4000 });
  assert.equal(page.sent.length, sent, 'no command for a send that exists');

  // The send's menu, from its pill.
  const pill = s.wires.find((w) => w.kind === 'send').pill;
  await page.mouse.click(pill.x, pill.y, { button: 'right' });
  const head = await page.locator('.ctxmenu .mhead').textContent();
  assert.equal(head, 'Send: Keys → ' + busT.name + ' (before the effects, pre-fader)');
  const labels = await page.locator('.ctxmenu .item .label').allTextContents();
  assert.deepEqual(labels, ['Turn off', 'Level 0 dB', 'Automate its level', 'Delete send']);
  await page.keyboard.press('Escape');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('an output dragged onto the bus routes it; a wire clicked and Backspace leaves "not connected"', async () => {
  const page = await openPage(2);
  await openMix(page);
  let s = await spots(page);
  const busId = (await project()).tracks.find((t) => t.input === 'bus').id;
  let r = await rev(page);
  await drag(page, s.strips.lead.out, s.strips[busId].boxes[0].c);
  await waitRev(page, r);
  assert.equal((await trackOf('lead')).output, busId);

  // Keys' wire to the master: a click selects it, Backspace disconnects.
  s = await spots(page);
  const w = s.wires.find((x) => x.kind === 'out' && x.track === 'keys');
  assert.equal(w.to, 'master');
  await page.mouse.click(w.mid.x, w.mid.y);
  r = await rev(page);
  await page.keyboard.press('Backspace');
  await waitRev(page, r);
  assert.equal((await trackOf('keys')).output, 'none');
  const last = page.sent.at(-1);
  assert.deepEqual([last.type, last.cmd], ['SetRouting', { trackId: 'keys', output: 'none' }]);
  s = await spots(page);
  assert.equal(s.wires.filter((x) => x.kind === 'out' && x.track === 'keys').length, 0, 'no output wire');
  // Backspace reached only the view: the selected track is still there.
  assert.ok(await trackOf('keys'));
  await page.waitForTimeout(200);
  await page.screenshot({ path: path.join(shots, 'mix-not-connected-dpr2.png') });

  // The port's menu names where it could go, the present choice checked.
  await page.mouse.click(s.strips.keys.out.x, s.strips.keys.out.y, { button: 'right' });
  const items = await page.locator('.ctxmenu .item').evaluateAll((els) => els.map((e) => [e.querySelector('.label').textContent, e.classList.contains('checked')]));
  const busName = (await project()).tracks.find((t) => t.id === busId).name;
  assert.deepEqual(items, [['To the master', false], ['To ' + busName, false], ['Not connected', true]]);
  await page.keyboard.press('Escape');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a moved box is kept after a reload and shows in a second window', async () => {
  const page = await openPage(1);
  await openMix(page);
  const s = await spots(page);
  const box = s.strips.lead.boxes[0];
  const r = await rev(page);
  await drag(page, box.c, { x: box.c.x + 60, y: box.c.y + 90 });
  await waitRev(page, r);
  const layout = (await project()).mixLayout;
  const placed = layout['t:lead'];
  assert.ok(placed, JSON.stringify(layout));
  assert.ok(Math.abs(placed.x - (box.x + 60 / s.k)) <= 1 && Math.abs(placed.y - (box.y + 90 / s.k)) <= 1, JSON.stringify({ placed, box }));
  const other = await openPage(2);
  for (const pg of [page, other]) {
    if (pg === page) await pg.reload();
    await pg.waitForSelector('body[data-ready="1"]');
    await openMix(pg);
    const again = await spots(pg);
    const b = again.strips.lead.boxes[0];
    assert.deepEqual([b.x, b.y], [placed.x, placed.y]);
  }
  await other.screenshot({ path: path.join(shots, 'mix-moved-second-window-dpr2.png') });
  await other.close();
  await page.close();
});

test('with the track\'s own output disconnected, a send pill dragged from 0 to −6 dB lowers the output by 6 dB', async () => {
  // Its own state, whatever the tests before left: the organ reaches the
  // master only through one send at 0 dB into a bus.
  let busId = (await project()).tracks.find((t) => t.input === 'bus')?.id;
  if (!busId) busId = (await command(rig.url, 'AddTrack', { id: '', name: 'Bus', role: 'other', input: 'bus' })).cmd.id;
  await command(rig.url, 'SetRouting', { trackId: busId, output: '' });
  await command(rig.url, 'SetRouting', { trackId: 'keys', output: 'none', sends: [{ id: '', to: busId, tap: '', gainDb: 0 }] });
  const page = await openPage(1);
  assert.equal((await trackOf('keys')).output, 'none');
  await page.evaluate(async () => {
    const { engine } = globalThis.__marbulon;
    await engine.init();
    const ctx = engine.ctx;
    const code = `registerProcessor('lvl', class extends AudioWorkletProcessor {
      process(inputs) { const x = inputs[0][0]; if (x) { let s = 0; for (const v of x) s += v * v; this.port.postMessage({ t: currentTime, ss: s, n: x.length }); } return true; }
    });`;
    await ctx.audioWorklet.addModule(URL.createObjectURL(new Blob([code], { type: 'text/javascript' })));
    const rec = new AudioWorkletNode(ctx, 'lvl', { numberOfInputs: 1, numberOfOutputs: 0 });
    globalThis.__lv = [];
    rec.port.onmessage = (e) => globalThis.__lv.push(e.data);
    engine.node.connect(rec);
    // The RMS of the last second the engine made: four whole notes of the
    // eighths, so where the window starts does not matter.
    globalThis.__level = async () => {
      const now = ctx.currentTime;
      while (!(globalThis.__lv.at(-1)?.t >= now)) await new Promise((r) => setTimeout(r, 10));
      const w = globalThis.__lv.filter((b) => b.t > now - 1 && b.t <= now);
      const ss = w.reduce((a, b) => a + b.ss, 0);
      const n = w.reduce((a, b) => a + b.n, 0);
      return Math.sqrt(ss / Math.max(1, n));
    };
  });
  await openMix(page);
  await page.keyboard.press('Space');
  await page.waitForFunction(() => globalThis.__marbulon.store.transport.playing, null, { timeout: 15000 });
  await page.waitForTimeout(1500);
  const before = await page.evaluate(() => globalThis.__level());
  assert.ok(before > 0.01, 'the send carries the organ to the master: ' + before);
  const s = await spots(page);
  const pill = s.wires.find((w) => w.kind === 'send' && w.track === 'keys' && w.to === busId).pill;
  const r = await rev(page);
  // 0.25 dB a pixel: 24 pixels down is −6 dB.
  await page.mouse.move(pill.x, pill.y);
  await page.mouse.down();
  for (let i = 1; i <= 8; i++) await page.mouse.move(pill.x, pill.y + i * 3);
  await page.waitForTimeout(100);
  await page.mouse.up();
  await waitRev(page, r);
  const send = (await trackOf('keys')).sends[0];
  assert.equal(send.gainDb, -6);
  await page.waitForTimeout(1500);
  const afterLv = await page.evaluate(() => globalThis.__level());
  const drop = 20 * Math.log10(afterLv / before);
  assert.ok(Math.abs(drop + 6) <= 0.1, `the output fell by ${drop.toFixed(3)} dB (${before} → ${afterLv})`);
  await page.screenshot({ path: path.join(shots, 'mix-send-level.png') });
  await page.keyboard.press('Space');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('"f" fits; Ctrl-wheel zoom stops at 0.25 and 2.5; a plain wheel pans', async () => {
  const page = await openPage(2);
  await openMix(page);
  const view = () => page.evaluate(() => ({ ...globalThis.__marbulon.mixView.view }));
  const fitted = await view();
  const c = await page.evaluate(() => {
    const r = globalThis.__marbulon.mixView.canvas.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  });
  await page.mouse.move(c.x, c.y);
  await page.evaluate(() => {
    globalThis.__wheel = 0;
    globalThis.__marbulon.mixView.canvas.addEventListener('wheel', (e) => { globalThis.__wheel += e.deltaY; });
  });
  await page.mouse.wheel(0, 300);
  await page.waitForFunction(() => globalThis.__wheel > 0);
  await page.waitForTimeout(100);
  const panned = await view();
  const moved = await page.evaluate(() => globalThis.__wheel);
  assert.equal(panned.k, fitted.k, 'a plain wheel does not zoom');
  assert.ok(Math.abs(panned.y - (fitted.y - moved)) < 1e-6, JSON.stringify({ fitted, panned, moved }));
  await page.keyboard.down('Control');
  for (let i = 0; i < 12; i++) await page.mouse.wheel(0, -400);
  const big = await view();
  for (let i = 0; i < 12; i++) await page.mouse.wheel(0, 400);
  const small = await view();
  await page.keyboard.up('Control');
  assert.equal(big.k, 2.5);
  assert.equal(small.k, 0.25);
  await page.screenshot({ path: path.join(shots, 'mix-zoomed-out-dpr2.png') });
  await page.keyboard.press('f');
  const back = await view();
  assert.ok(back.k >= 0.9 && back.k <= 1.25, 'fit stays within 0.9..1.25: ' + back.k);
  assert.deepEqual(back, fitted, 'f fits as the first layout did');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the empty-space menu: a new bus where the pointer was, and tidying up forgets the stored layout', async () => {
  const page = await openPage(1);
  await openMix(page);
  const c = await page.evaluate(() => {
    const r = globalThis.__marbulon.mixView.canvas.getBoundingClientRect();
    return { x: r.left + r.width - 60, y: r.top + 30 };
  });
  await page.mouse.click(c.x, c.y, { button: 'right' });
  await page.waitForSelector('.ctxmenu');
  const labels = await page.locator('.ctxmenu .item .label').allTextContents();
  assert.deepEqual(labels, ['New bus here', 'Tidy up (automatic layout)', 'Fit to view', 'Back to the arrangement']);
  let r = await rev(page);
  const buses = (await project()).tracks.filter((t) => t.input === 'bus').length;
  await page.locator('.ctxmenu .item').filter({ hasText: 'Tidy up' }).click();
  await waitRev(page, r);
  assert.deepEqual((await project()).mixLayout ?? {}, {});
  await page.mouse.click(c.x, c.y, { button: 'right' });
  await page.waitForSelector('.ctxmenu');
  assert.equal(await page.locator('.ctxmenu .item').filter({ hasText: 'Tidy up' }).isDisabled(), true, 'nothing stored to tidy');
  r = await rev(page);
  await page.locator('.ctxmenu .item').filter({ hasText: 'New bus here' }).click();
  await page.waitForFunction((n) => globalThis.__marbulon.store.project.tracks.filter((t) => t.input === 'bus').length === n + 1 && Object.keys(globalThis.__marbulon.store.project.mixLayout || {}).length === 1, buses, { timeout: 8000 });
  const s = await spots(page);
  const id = (await project()).tracks.filter((t) => t.input === 'bus').at(-1).id;
  const first = s.strips[id].boxes[0];
  assert.ok(Math.abs(first.c.x - (c.x + (130 / 2) * s.k)) < 2 && Math.abs(first.c.y - (c.y + 17 * s.k)) < 2, JSON.stringify({ first, c }));
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a Browser effect dropped on a strip lands at its place in the chain; an instrument is refused; the master takes effects too', async () => {
  const page = await openPage(2);
  await openMix(page);
  await page.click('.sidetabs .tab[data-side="browser"]');
  await page.waitForSelector('.br-search', { timeout: 30000 });
  // The list keeps only the rows in view: each item is searched for first.
  const NAMES = { 'fx:delay': 'delay', 'fx:eq': 'eq', 'fx:reverb': 'reverb', 'fx:compressor': 'compressor', 'inst:0': 'acoustic grand' };
  const chain = async () => ((await trackOf('lead')).chain || []).map((d) => d.kind);
  const canvas = page.locator('#mixview canvas.mixcanvas');
  const dropOn = async (key, where) => {
    await page.fill('.br-search', NAMES[key]);
    await page.waitForSelector(`.br-row[data-key="${key}"]`, { timeout: 10000 });
    const r = await rev(page);
    const box = await canvas.boundingBox();
    const p = await where();
    await page.locator(`.br-row[data-key="${key}"]`).dragTo(canvas, { targetPosition: { x: p.x - box.x, y: p.y - box.y } });
    page.lastDrop = key + ' at ' + JSON.stringify(p);
    return r;
  };
  const lead = async () => (await spots(page)).strips.lead;
  // Onto the source box: first in the chain.
  await waitRev(page, await dropOn('fx:delay', async () => (await lead()).boxes[0].c));
  assert.deepEqual(await chain(), ['delay']);
  // Onto an effect box: right after it.
  await waitRev(page, await dropOn('fx:eq', async () => (await lead()).boxes[1].c));
  assert.deepEqual(await chain(), ['delay', 'eq']);
  // Onto the + after the source: before the effects.
  await waitRev(page, await dropOn('fx:reverb', async () => (await lead()).handles.find((h) => h.tap === '').c));
  assert.deepEqual(await chain(), ['reverb', 'delay', 'eq']);
  // Onto the Mixer box: the end of the chain.
  await waitRev(page, await dropOn('fx:compressor', async () => (await lead()).boxes.at(-1).c));
  assert.deepEqual(await chain(), ['reverb', 'delay', 'eq', 'compressor']);
  const adds = page.sent.filter((c) => c.type === 'AddDevice').map((c) => [c.cmd.trackId, c.cmd.index]);
  assert.deepEqual(adds, [['lead', 0], ['lead', 1], ['lead', 0], ['lead', 3]]);
  await page.screenshot({ path: path.join(shots, 'mix-dropped-effects-dpr2.png') });

  // An instrument: refused with the reason, nothing sent.
  const sent = page.sent.length;
  await dropOn('inst:0', async () => (await lead()).boxes[0].c);
  await page.waitForFunction(() => [...document.querySelectorAll('.toast')].some((t) => t.textContent === 'Drop effects onto a strip; instruments go on MIDI tracks.'), null, { timeout: 4000 });
  assert.equal(page.sent.length, sent);

  // The master's input box (wheeled into view): into the master chain.
  await page.mouse.move(500, 300);
  for (let i = 0; i < 20 && (await spots(page)).strips.master.boxes[0].c.x > 700; i++) {
    await page.mouse.wheel(200, 0);
    await page.waitForTimeout(50);
  }
  await waitRev(page, await dropOn('fx:delay', async () => (await spots(page)).strips.master.boxes[0].c));
  assert.deepEqual(((await project()).masterChain || []).map((d) => d.kind), ['delay']);
  assert.deepEqual(page.sent.at(-1).cmd.trackId, '');
  assert.equal(await page.evaluate(() => globalThis.__pwned), undefined);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the device panel follows the box clicked in the Mix view; the master\'s menu shows its effects', async () => {
  const page = await openPage(1);
  await openMix(page);
  const target = () => page.evaluate(() => document.querySelector('#devices .dv-target').value);
  let s = await spots(page);
  await page.mouse.click(s.strips.lead.boxes[0].c.x, s.strips.lead.boxes[0].c.y);
  await page.waitForFunction(() => document.querySelector('#devices .dv-target').value === 'lead', null, { timeout: 4000 });
  assert.deepEqual(await page.evaluate(() => globalThis.__marbulon.store.selection.trackIds), ['lead']);
  await page.mouse.move(500, 300);
  for (let i = 0; i < 20 && (await spots(page)).strips.master.boxes[0].c.x > 700; i++) {
    await page.mouse.wheel(200, 0);
    await page.waitForTimeout(50);
  }
  s = await spots(page);
  const m = s.strips.master.boxes[0].c;
  await page.mouse.click(m.x, m.y, { button: 'right' });
  await page.waitForSelector('.ctxmenu');
  assert.equal(await page.locator('.ctxmenu .mhead').textContent(), 'Master');
  await page.locator('.ctxmenu .item').filter({ hasText: 'Show its effects' }).click();
  await page.waitForFunction(() => document.querySelector('#devices .dv-target').value === 'master', null, { timeout: 4000 });
  assert.equal(await target(), 'master');
  await page.screenshot({ path: path.join(shots, 'mix-master-effects.png') });
  assert.deepEqual(page.errors, []);
  await page.close();
});
