// The vocal editor on a real server with real gestures: a sung-like take
// made with sox (notes near MIDI 61.4, 64 and 67, breaths between) is
// analysed by the server; a blob dragged 0.7 semitone up lands on the
// semitone and the server's tuned render plays the curve the editor draws
// (aubiopitch within 10 cents); a time drag stops before its neighbour;
// Reset empties the tune; "Correct pitch" in A minor takes 61.4 to 62; a
// double-click splits a note; M mutes a breath.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { openClient } from '../tools/browser.mjs';
import { command } from '../tools/server.mjs';
import { openRig } from '../tools/rig.mjs';

const shots = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/web-shots');
const HOSTILE = '<img src=x onerror="window.__pwned=1">';

let rig;
let clipId = '';

const hz = (m) => 440 * 2 ** ((m - 69) / 12);

// Sawtooth notes through a low-pass (a voice-like spectrum) with a slight
// rise through each, and pink-noise breaths between them.
function makeTake(dir) {
  const sox = (...a) => execFileSync('sox', a, { stdio: 'pipe' });
  const f = (n) => path.join(dir, n);
  const R = ['-r', '44100', '-c', '1', '-b', '16'];
  sox('-n', ...R, f('sil.wav'), 'trim', '0', '0.1');
  sox('-n', ...R, f('gap.wav'), 'trim', '0', '0.05');
  const notes = [[61.4, 0.6], [64, 0.6], [67, 0.7]];
  notes.forEach(([m, d], i) => sox('-n', ...R, f(`n${i}.wav`), 'synth', String(d), 'sawtooth', `${hz(m - 0.15).toFixed(2)}:${hz(m + 0.15).toFixed(2)}`,
    'lowpass', '1800', 'vol', '0.5', 'fade', '0.02', String(d), '0.02'));
  sox('-n', ...R, f('br.wav'), 'synth', '0.15', 'pinknoise', 'highpass', '800', 'vol', '0.06', 'fade', '0.03', '0.15', '0.03');
  sox(f('sil.wav'), f('n0.wav'), f('gap.wav'), f('br.wav'), f('gap.wav'), f('n1.wav'), f('gap.wav'), f('br.wav'), f('gap.wav'), f('n2.wav'),
    f('sil.wav'), f('sil.wav'), '-b', '16', f('take.wav'));
  return f('take.wav');
}

before(async () => {
  await fs.mkdir(shots, { recursive: true });
  rig = await openRig({
    async seed(base, dir) {
      await command(base, 'AddTrack', { id: 'vox', name: HOSTILE, role: 'vocal', input: 'audio' });
      await command(base, 'SetTempo', { tick: 0, bpm: 120 });
      await command(base, 'SetKey', { tick: 0, tonic: 'A', mode: 'minor' });
      const wav = await fs.readFile(makeTake(dir));
      const r = await fetch(new URL('/api/audio?trackId=vox&startTick=0&name=take', base), { method: 'POST', body: wav, headers: { 'Content-Type': 'audio/wav' } });
      assert.equal(r.status, 200, await r.clone().text());
      clipId = (await r.json()).clipId;
    },
  });
});

after(() => rig?.close());

const project = async () => (await (await fetch(new URL('/api/project', rig.url))).json()).project;
const clipOf = async () => (await project()).tracks.find((t) => t.id === 'vox').clips.find((c) => c.id === clipId);

async function openPage(dpr) {
  const page = await openClient(rig.browser.browser, rig.url, {
    dpr,
    async setup(p) {
      p.sent = [];
      p.on('request', (r) => {
        if (r.url().endsWith('/api/commands') && r.method() === 'POST') p.sent.push(JSON.parse(r.postData()));
      });
    },
  });
  await page.evaluate(() => globalThis.__marbulon.openTrack('vox'));
  await page.waitForFunction((id) => {
    const tv = globalThis.__marbulon.trackView;
    return tv && tv.vocal && tv.pitch.get(id) && tv.pitch.get(id).rate > 0;
  }, clipId, { timeout: 20000 });
  return page;
}

// Screen positions of a clip's notes and sounds as the editor draws them.
const layout = (page) => page.evaluate((id) => {
  const tv = globalThis.__marbulon.trackView;
  const v = tv.vocal;
  const c = v.clipById(id);
  const m = v.model(c);
  const g = tv.geo();
  const r = tv.canvas.getBoundingClientRect();
  const at = (n) => ({ x0: r.left + v.xAt(c, m, n.start), x1: r.left + v.xAt(c, m, n.end), pitch: n.pitch, shift: n.shift || 0 });
  return {
    left: r.left, top: r.top, keyH: tv.keyH,
    notes: m.notes.map((n) => ({ ...at(n), y: r.top + v.yOf(n.pitch + (n.shift || 0), g), mute: !!n.mute })),
    sounds: m.sounds.map((s) => ({ ...at(s), y: r.top + g.sndTop + 13, mute: !!s.mute })),
    sel: [...tv.tsel],
  };
}, clipId);

// A press on a blob's body, clear of the handles of a selected note's shape.
const body = (n, L) => ({ x: n.x0 + 0.35 * (n.x1 - n.x0), y: n.y + 0.25 * L.keyH });

async function drag(page, x0, y0, x1, y1, steps = 10) {
  await page.mouse.move(x0, y0);
  await page.mouse.down();
  for (let i = 1; i <= steps; i++) await page.mouse.move(x0 + ((x1 - x0) * i) / steps, y0 + ((y1 - y0) * i) / steps);
  await page.mouse.up();
}

// The next SetTune the page sends, once the server has it.
async function nextTune(page, n) {
  const deadline = Date.now() + 8000;
  while (!page.sent.slice(n).some((c) => c.type === 'SetTune') && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
  const c = page.sent.slice(n).find((x) => x.type === 'SetTune');
  assert.ok(c, 'a SetTune was sent');
  await page.waitForFunction((want) => {
    const tv = globalThis.__marbulon.trackView;
    const clip = tv.track.clips.find((k) => k.id === want.clipId);
    return JSON.stringify((clip.raw.tune || { notes: [], sounds: [] }).notes || []) === JSON.stringify(want.notes);
  }, c.cmd, { timeout: 8000 });
  return c.cmd;
}

// aubiopitch's contour of a WAV file: [seconds, midi] for every pitched frame.
function aubio(file) {
  const out = execFileSync('aubiopitch', ['-i', file, '-u', 'midi', '-p', 'yinfft', '-H', '256'], { encoding: 'utf8' });
  return out.trim().split('\n').map((l) => l.trim().split(/\s+/).map(Number)).filter(([, m]) => m > 0);
}

test('the take is analysed into three notes and two breaths, and the blob drag, time drag, Reset, Correct pitch, split and mute work', async () => {
  const page = await openPage(1);
  const L = await layout(page);
  assert.equal(L.notes.length, 3, JSON.stringify(L.notes));
  const want = [61.4, 64, 67];
  L.notes.forEach((n, i) => assert.ok(Math.abs(n.pitch - want[i]) < 0.1, `note ${i} at ${n.pitch}`));
  assert.ok(L.sounds.length >= 2, 'breaths found: ' + L.sounds.length);
  assert.equal(await page.evaluate(() => globalThis.__pwned), undefined);
  assert.ok(await page.locator('.tv-tune').isVisible(), 'the tune panel shows');
  await page.screenshot({ path: path.join(shots, 'vocal-analysed-dpr1.png') });

  // 0.7 semitone up: the note's centre lands on 62.
  let n = page.sent.length;
  const a = body(L.notes[0], L);
  await drag(page, a.x, a.y, a.x, a.y - 0.7 * L.keyH);
  let t = await nextTune(page, n);
  const s0 = t.notes[0];
  assert.ok(Math.abs(s0.pitch + s0.shift - 62) < 0.0015, `landed at ${s0.pitch + s0.shift}`);
  assert.ok(!t.notes[1].shift && !t.notes[2].shift, 'only the dragged note moved');
  await page.screenshot({ path: path.join(shots, 'vocal-retuned-dpr1.png') });

  // The tuned render plays what is drawn: aubiopitch on it against midi + delta.
  const curve = await page.evaluate((id) => {
    const v = globalThis.__marbulon.trackView.vocal;
    const m = v.model(v.clipById(id));
    return { hop: m.an.hop, midi: Array.from(m.an.midi), delta: Array.from(m.delta), notes: m.notes.map((x) => [x.start, x.end]) };
  }, clipId);
  const sched = await (await fetch(new URL('/api/schedule?start=0&end=38400', rig.url))).json();
  const entry = JSON.stringify(sched).match(/tuned~[^"]+/);
  assert.ok(entry, 'the schedule plays a tuned render');
  const wav = await (await fetch(new URL('/api/assets/' + entry[0], rig.url))).arrayBuffer();
  const file = path.join(rig.dir, 'tuned.wav');
  await fs.writeFile(file, Buffer.from(wav));
  const heard = aubio(file);
  const errs = [];
  for (const [sec, m] of heard) {
    const f = Math.round(sec / curve.hop);
    const inside = curve.notes.some(([s, e]) => sec > s + 0.04 && sec < e - 0.04);
    if (!inside || !(curve.midi[f] > 0)) continue;
    errs.push(Math.abs(m - (curve.midi[f] + curve.delta[f])) * 100);
  }
  errs.sort((x, y) => x - y);
  assert.ok(errs.length > 200, 'voiced frames compared: ' + errs.length);
  const p90 = errs[Math.floor(errs.length * 0.9)];
  assert.ok(p90 <= 10, `drawn curve vs aubiopitch on the tuned render: 90 % within ${p90.toFixed(2)} cents`);
  // ... and it is the retuned pitch that plays, not the take as sung.
  const firstNote = heard.filter(([sec]) => sec > 0.2 && sec < 0.6).map(([, m]) => m).sort((x, y) => x - y);
  assert.ok(Math.abs(firstNote[firstNote.length >> 1] - 62) < 0.15, 'the first note plays near 62: ' + firstNote[firstNote.length >> 1]);

  // A click selects and saves nothing.
  const L2 = await layout(page);
  const b = body(L2.notes[1], L);
  n = page.sent.length;
  await page.mouse.click(b.x, b.y);
  await page.waitForTimeout(150);
  assert.equal(page.sent.length, n);
  assert.deepEqual((await layout(page)).sel, [clipId + '|1']);

  // A time drag of the second note far left stops before the first note's end.
  await drag(page, b.x, b.y, b.x - 3 * (L2.notes[1].x1 - L2.notes[1].x0), b.y, 16);
  t = await nextTune(page, n);
  const [n0, n1] = t.notes;
  assert.ok(n1.dStart < -0.02 && n1.dStart === n1.dEnd, 'moved left: ' + n1.dStart);
  const soundsBefore = t.sounds.filter((s) => s.end <= n1.start);
  const prevEnd = Math.max(n0.end + (n0.dEnd || 0), ...soundsBefore.map((s) => s.end + (s.dEnd || 0)));
  assert.ok(n1.start + n1.dStart > prevEnd + 0.004, `stopped before its neighbour: ${n1.start + n1.dStart} after ${prevEnd}`);
  await page.screenshot({ path: path.join(shots, 'vocal-moved-dpr1.png') });

  // A press on empty grid clears the selection; Reset then takes every note back: the tune is empty.
  const L3 = await layout(page);
  await page.mouse.click(L3.notes[2].x1 + 40, L3.notes[2].y + 4 * L.keyH);
  assert.deepEqual((await layout(page)).sel, []);
  n = page.sent.length;
  await page.locator('[data-act="tune-reset"]').click();
  t = await nextTune(page, n);
  assert.deepEqual(t, { clipId, notes: [], sounds: [] });
  // The page shows the reset before the server has stored it: read the
  // project until it has (or 8 s have passed).
  const tuned = (c) => !!c.tune && ((c.tune.notes || []).length > 0 || (c.tune.sounds || []).length > 0);
  let reset = await clipOf();
  for (const until = Date.now() + 8000; tuned(reset) && Date.now() < until; reset = await clipOf()) await page.waitForTimeout(100);
  assert.ok(!tuned(reset), JSON.stringify(reset.tune));

  // "Correct pitch" in A minor: 61.4 goes to 62 (D), 64 and 67 stay.
  n = page.sent.length;
  await page.locator('[data-act="tune-correct"]').click();
  t = await nextTune(page, n);
  assert.ok(Math.abs(t.notes[0].pitch + t.notes[0].shift - 62) < 0.0015, JSON.stringify(t.notes[0]));
  for (const k of [1, 2]) assert.equal(Math.round(t.notes[k].pitch + (t.notes[k].shift || 0)), [64, 67][k - 1]);

  // A double-click in the middle of the second note splits it. Its place
  // is read once the correction is the stored tune, not the page's own copy
  // of the edit still waiting for it (a loaded run once sent 3 notes here).
  await page.waitForFunction(() => globalThis.__marbulon.trackView.vocal.live.size === 0, null, { timeout: 8000 });
  const L4 = await layout(page);
  const c = body(L4.notes[1], L);
  n = page.sent.length;
  await page.mouse.dblclick(c.x, c.y);
  t = await nextTune(page, n);
  assert.equal(t.notes.length, 4);
  assert.ok(Math.abs(t.notes[1].end - t.notes[2].start) < 1e-9, 'the halves meet at the cut');
  assert.ok(t.notes[1].end > t.notes[1].start + 0.1 && t.notes[2].end > t.notes[2].start + 0.3, 'cut about a third in');

  // A breath clicked in the sounds lane and M: muted. Its place is read
  // once the split has been drawn (two frames after its answer), and M is
  // pressed once the breath is the selection (a loaded run once muted the
  // split notes instead: the click had missed).
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const L5 = await layout(page);
  const br = L5.sounds[0];
  await page.mouse.click((br.x0 + br.x1) / 2, br.y);
  await page.waitForFunction((k) => [...globalThis.__marbulon.trackView.tsel].join() === k, clipId + '|s0', { timeout: 8000 });
  n = page.sent.length;
  await page.keyboard.press('m');
  t = await nextTune(page, n);
  assert.equal(t.sounds[0].mute, true);
  assert.equal(t.notes.length, 4, 'the split stands');
  await page.waitForTimeout(100);
  await page.screenshot({ path: path.join(shots, 'vocal-muted-dpr1.png') });
  await page.close();
});

test('at dpr 2: a blob dragged with Alt moves by 0.7 semitone, not to the semitone', async () => {
  const page = await openPage(2);
  const L = await layout(page);
  const a = body(L.notes[2], L);
  const n = page.sent.length;
  await page.keyboard.down('Alt');
  await drag(page, a.x, a.y, a.x, a.y - 0.7 * L.keyH);
  await page.keyboard.up('Alt');
  const t = await nextTune(page, n);
  const s = t.notes[2].shift - (L.notes[2].shift || 0);
  assert.ok(Math.abs(s - 0.7) < 0.011, 'moved by ' + s);
  await page.waitForTimeout(100);
  await page.screenshot({ path: path.join(shots, 'vocal-shape-dpr2.png') });
  await page.close();
});

test('the Curve tool draws bends over a note and a double-click takes them off; a width grip pulled onto the line straightens the note', async () => {
  const page = await openPage(1);
  await page.locator('[data-act="tune-tool-curve"]').click();
  await page.waitForFunction(() => globalThis.__marbulon.trackView.vocal.tool === 'curve');
  let L = await layout(page);
  const last = L.notes.length - 1;
  const a = L.notes[last];
  const y = a.y - L.keyH;  // a semitone above the note
  let n = page.sent.length;
  await drag(page, a.x0 + 0.2 * (a.x1 - a.x0), y, a.x0 + 0.8 * (a.x1 - a.x0), y, 20);
  let t = await nextTune(page, n);
  const bends = t.notes[last].bends || [];
  assert.ok(bends.length >= 5, 'bends drawn: ' + bends.length);
  const mid = bends.slice(2, -2);
  for (const b of mid) assert.ok(b.d > 0.5 && b.d < 1.5, 'about a semitone up: ' + b.d);
  await page.screenshot({ path: path.join(shots, 'vocal-curve-dpr1.png') });
  // Each click of a double-click draws a point; the double-click then takes every bend off.
  await page.mouse.dblclick((a.x0 + a.x1) / 2, a.y);
  const deadline = Date.now() + 8000;
  let saved;
  do {
    await page.waitForTimeout(200);
    saved = (await clipOf()).tune;
  } while (Date.now() < deadline && saved?.notes?.[last]?.bends);
  assert.equal(saved?.notes?.[last]?.bends, undefined, 'as sung again: ' + JSON.stringify(saved));

  // Back to Move: select the note and pull its upper width grip onto the trend line.
  await page.locator('[data-act="tune-tool-notes"]').click();
  L = await layout(page);
  const b = body(L.notes[last], L);
  await page.mouse.click(b.x, b.y);
  const grip = await page.evaluate(({ id, i }) => {
    const tv = globalThis.__marbulon.trackView, v = tv.vocal, c = v.clipById(id), m = v.model(c);
    const k = v.controls(c, m, m.notes[i], tv.geo());
    const r = tv.canvas.getBoundingClientRect();
    return { x: r.left + k.grips[0].x, y: r.top + k.grips[0].y, line: r.top + k.yAt(k.x1) };
  }, { id: clipId, i: last });
  n = page.sent.length;
  await drag(page, grip.x, grip.y, grip.x - 10, grip.line, 10);
  t = await nextTune(page, n);
  assert.equal(t.notes[last].mod, -1, 'follows the line');

  // The align menu with no other audio track.
  await page.locator('[data-act="tune-align"]').click();
  const menu = await page.locator('.ctxmenu').innerText();
  assert.match(menu, /Line this take up with/);
  assert.match(menu, /No other audio tracks/);
  await page.keyboard.press('Escape');
  await page.close();
});

test('an edit whose answer is slow stays drawn, and the next edit is built on it', async () => {
  const page = await openPage(1);
  // The first SetTune is held back until the second edit is made, well past
  // the time the page once let an unanswered edit go.
  let release;
  const gate = new Promise((r) => (release = r));
  let held = 0;
  await page.route('**/api/commands', async (route) => {
    if (JSON.parse(route.request().postData()).type === 'SetTune' && held++ === 0) await gate;
    await route.continue();
  });
  const before = (await clipOf()).tune?.sounds || [];
  const L = await layout(page);
  assert.ok(L.sounds.length >= 2, 'two breaths');
  const mute = async (s) => {
    await page.mouse.click((s.x0 + s.x1) / 2, s.y);
    await page.keyboard.press('m');
  };
  await mute(L.sounds[0]);
  await page.waitForTimeout(3500);
  const drawn = await layout(page);
  assert.equal(drawn.sounds[0].mute, !before[0]?.mute, 'the unanswered edit is still drawn');
  await mute(drawn.sounds[1]);
  release();
  const want = [!before[0]?.mute, !before[1]?.mute];
  let saved;
  for (const until = Date.now() + 10000; Date.now() < until; await page.waitForTimeout(100)) {
    saved = (await clipOf()).tune?.sounds || [];
    if (held >= 2 && saved.slice(0, 2).map((s) => !!s.mute).join() === want.join()) break;
  }
  assert.deepEqual(saved.slice(0, 2).map((s) => !!s.mute), want, 'both edits stored: ' + JSON.stringify(saved));
  await page.close();
});

// The canvas's pixels, kept in the page for sameAsWhole.
const grab = (page) => page.evaluate(() => {
  const tv = globalThis.__marbulon.trackView;
  globalThis.__grabbed = tv.b.ctx.getImageData(0, 0, tv.canvas.width, tv.canvas.height).data;
  return globalThis.__marbulon.store.perf.rollMoving;
});

// Whether the kept picture matches a whole frame drawn now: the pixels
// more than 8 levels off in any channel, and where they are.
async function sameAsWhole(page) {
  await page.evaluate(() => globalThis.__marbulon.trackView.invalidate());
  await page.waitForFunction(() => { const tv = globalThis.__marbulon.trackView; return !tv.frame && !tv.dirty; }, null, { timeout: 5000 });
  return page.evaluate(() => {
    const tv = globalThis.__marbulon.trackView, w = tv.canvas.width;
    const a = globalThis.__grabbed, b = tv.b.ctx.getImageData(0, 0, w, tv.canvas.height).data;
    let off = 0, x0 = Infinity, x1 = -1, y0 = Infinity, y1 = -1;
    for (let i = 0; i < a.length; i += 4) {
      if (Math.abs(a[i] - b[i]) <= 8 && Math.abs(a[i + 1] - b[i + 1]) <= 8 && Math.abs(a[i + 2] - b[i + 2]) <= 8) continue;
      off++;
      const x = (i / 4) % w, y = Math.floor(i / 4 / w);
      x0 = Math.min(x0, x); x1 = Math.max(x1, x); y0 = Math.min(y0, y); y1 = Math.max(y1, y);
    }
    return { off, box: off ? [x0, y0, x1, y1] : null, moving: globalThis.__marbulon.store.perf.rollMoving };
  });
}

test('a drag step drawn alone looks as the whole frame would, at dpr 1 and 2', async () => {
  // Zoomed out, the labels reach past their notes and over the next, and
  // the curve drawn runs over the gap into the next note.
  for (const [dpr, zoom] of [[1, 1], [2, 0.55]]) {
    const page = await openPage(dpr);
    await page.evaluate((k) => {
      const tv = globalThis.__marbulon.trackView;
      tv.vp.pxPerTick *= k;
      tv.vp.scrollTick = 0;
      tv.invalidate();
    }, zoom);
    const L = await layout(page);
    // Two notes selected, so two notes move, each with its label and shape.
    await page.mouse.click(L.notes[2].x1 + 40, L.notes[2].y + 4 * L.keyH);
    const a = body(L.notes[0], L), b = body(L.notes[2], L);
    await page.mouse.click(a.x, a.y);
    await page.keyboard.down('Shift');
    await page.mouse.click(b.x, b.y);
    await page.keyboard.up('Shift');
    // Where to press, as the note stands after the cases before.
    const noteBody = async () => body((await layout(page)).notes[0], L);
    const grip = () => page.evaluate((id) => {
      const tv = globalThis.__marbulon.trackView, v = tv.vocal, c = v.clipById(id), m = v.model(c);
      const r = tv.canvas.getBoundingClientRect();
      const gp = v.controls(c, m, m.notes[0], tv.geo()).grips[0];
      return { x: r.left + gp.x, y: r.top + gp.y };
    }, clipId);
    const curveStart = async () => {
      await page.locator('[data-act="tune-tool-curve"]').click();
      await page.waitForFunction(() => globalThis.__marbulon.trackView.vocal.tool === 'curve');
      const n = (await layout(page)).notes[0];
      return { x: n.x0 + 0.1 * (n.x1 - n.x0), y: n.y };
    };
    const frameDrawn = () => page.waitForFunction(() => { const tv = globalThis.__marbulon.trackView; return !tv.frame && !tv.dirty; }, null, { timeout: 5000 });
    // [what, where to press, pointer offsets per step in key heights, drawn alone]
    const cases = [
      ['retune', noteBody, [[0, -0.4], [0, -1.2], [0, -2.2], [0, -1.4], [0, -0.6]], true],
      ['width grip', grip, [[0, -0.3], [0, -0.8], [0, -1.3], [0, -0.5]], true],
      ['time', noteBody, [[0.6, 0], [1.4, 0], [0.8, 0]], false],
      // Drawn over the note's curve with the Curve tool, left to right.
      ['draw', curveStart, [[0.5, -0.8], [1, -1.2], [1.5, -0.4], [2, 0.6], [2.5, 0.2]], true],
    ];
    for (const [what, where, steps, alone] of cases) {
      const at = await where();
      await page.mouse.move(at.x, at.y);
      await page.mouse.down();
      const half = steps.length >> 1;
      for (let k = 0; k < steps.length; k++) {
        await page.mouse.move(at.x + steps[k][0] * L.keyH, at.y + steps[k][1] * L.keyH);
        await frameDrawn();
        if (k !== half && k !== steps.length - 1) continue;
        const moving = await grab(page);
        if (alone) assert.equal(moving, true, `${what} at dpr ${dpr}: the step was drawn alone`);
        else assert.equal(await page.evaluate(() => globalThis.__marbulon.trackView.vocal.drag?.kind), what, `a ${what} drag`);
        const r = await sameAsWhole(page);
        assert.equal(r.moving, false, 'the frame compared with is a whole one');
        assert.equal(r.off, 0, `${what} at dpr ${dpr}, zoom ${zoom}, step ${k}: pixels off a whole frame in ${JSON.stringify(r.box)}`);
      }
      if (what === 'retune') await page.screenshot({ path: path.join(shots, `vocal-drag-step-dpr${dpr}.png`) });
      await page.mouse.up();
      // The edit's answer and the project read back redraw the whole view:
      // on a slow machine they must not land in the next case's drag.
      await page.waitForFunction(() => globalThis.__marbulon.trackView.vocal.live.size === 0, null, { timeout: 15000 });
      await frameDrawn();
    }
    await page.close();
  }
});
