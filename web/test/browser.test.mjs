// The instrument browser on a real server with a General MIDI font, an
// effect plug-in folder and an instruments folder: searching and ranking,
// auditioning (sound measured at the engine's output), applying by double
// click, Alt and Shift, the item menu, favourites across a reload, HTML5
// drags onto the track heads and the arrangement, drops from elsewhere that
// carry foreign fields, SoundFonts and samples dropped or chosen, and the
// plug-in box with its rescan; names from files shown as text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import fsSync from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { exposeView, openClient } from '../tools/browser.mjs';
import { command } from '../tools/server.mjs';
import { openRig } from '../tools/rig.mjs';
import { toneWAV } from '../tools/wavfile.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, '../../build/web-shots');
const GM = '/usr/share/sounds/sf3/MuseScore_General_Lite.sf3';
const TIMGM = '/usr/share/sounds/sf2/TimGM6mb.sf2';
// Short enough for a SoundFont's 20-byte preset name; fires when parsed.
const HOSTILE = '<svg onload=f()>';
const HOSTILE_FILE = '<img src=x onerror=f()>.wasm';
const LIB_NAME = 'Grand Piano Kit <img src=x onerror=f()>';

// A SoundFont of one short sine sample and one instrument, with a preset
// per name (program = position) and the library name in INAM.
function soundFont(names, libName) {
  const le = (v, n) => {
    const b = Buffer.alloc(n);
    b.writeUIntLE(v, 0, Math.min(n, 6));
    return b;
  };
  const name20 = (s) => {
    const b = Buffer.alloc(20);
    b.write(s.slice(0, 20), 'latin1');
    return b;
  };
  const ck = (id, data) => Buffer.concat([Buffer.from(id, 'latin1'), le(data.length, 4), data, data.length & 1 ? Buffer.alloc(1) : Buffer.alloc(0)]);
  const list = (type, ...parts) => ck('LIST', Buffer.concat([Buffer.from(type, 'latin1'), ...parts]));
  const frames = 2000;
  const smpl = Buffer.alloc((frames + 46) * 2);
  for (let i = 0; i < frames; i++) smpl.writeInt16LE(Math.round(12000 * Math.sin((2 * Math.PI * 440 * i) / 44100)), i * 2);
  const phdr = [];
  const pbag = [];
  const pgen = [];
  names.forEach((n, i) => {
    phdr.push(name20(n), le(i, 2), le(0, 2), le(i, 2), le(0, 12));
    pbag.push(le(i, 2), le(0, 2));
    pgen.push(le(41, 2), le(0, 2));
  });
  phdr.push(name20('EOP'), le(0, 4), le(names.length, 2), le(0, 12));
  pbag.push(le(names.length, 2), le(0, 2));
  pgen.push(le(0, 4));
  const shdr = [name20('sine'), le(0, 4), le(frames, 4), le(100, 4), le(frames - 100, 4), le(44100, 4), le(69, 1), le(0, 1), le(0, 2), le(1, 2),
    name20('EOS'), Buffer.alloc(26)];
  const body = Buffer.concat([
    Buffer.from('sfbk', 'latin1'),
    list('INFO', ck('ifil', Buffer.concat([le(2, 2), le(1, 2)])), ck('INAM', Buffer.from(libName + '\0', 'utf8'))),
    list('sdta', ck('smpl', smpl)),
    list('pdta', ck('phdr', Buffer.concat(phdr)), ck('pbag', Buffer.concat(pbag)), ck('pmod', Buffer.alloc(10)), ck('pgen', Buffer.concat(pgen)),
      ck('inst', Buffer.concat([name20('sine'), le(0, 2), name20('EOI'), le(1, 2)])),
      ck('ibag', Buffer.concat([le(0, 2), le(0, 2), le(1, 2), le(0, 2)])), ck('imod', Buffer.alloc(10)),
      ck('igen', Buffer.concat([le(53, 2), le(0, 2), le(0, 4)])), ck('shdr', Buffer.concat(shdr))),
  ]);
  return Buffer.concat([Buffer.from('RIFF', 'latin1'), le(body.length, 4), body]);
}

// The presets of a font as fluidsynth lists them ("bank-program name").
function fluidsynthCount(font, dir) {
  const out = execFileSync('fluidsynth', ['-n', '-a', 'file', '-o', 'audio.file.name=' + path.join(dir, 'fs.wav'), font], {
    input: 'inst 1\nquit\n', encoding: 'utf8', timeout: 60000,
  });
  return out.split('\n').filter((l) => /^\d{3}-\d{3} /.test(l)).length;
}

let rig;
let srv;
let browser;

before(async () => {
  await fs.mkdir(shots, { recursive: true });
  rig = await openRig({
    // The server compiles the plug-in to native code before it listens.
    server: { timeoutMs: 180000 },
    // The effect host's test plug-in, and a file whose name is markup
    // (refused for its name), are there before the server starts.
    args: (dir) => {
      const plugins = path.join(dir, 'plugins');
      fsSync.mkdirSync(plugins);
      execFileSync('wat2wasm', [path.resolve(here, '../../internal/dsp/testdata/gain.wat'), '-o', path.join(plugins, 'gain.wasm')]);
      fsSync.copyFileSync(path.join(plugins, 'gain.wasm'), path.join(plugins, HOSTILE_FILE));
      return ['-dir', path.join(dir, 'song'), '-plugins', plugins, '-instruments', path.join(dir, 'inst'), '-soundfont', GM];
    },
    seed: async (url, dir) => {
      await command(url, 'AddTrack', { id: 'keys', name: 'Keys', role: 'keys', instrument: { bank: 'gm', program: 0 } });
      await command(url, 'AddTrack', { id: 'vox', name: 'Vox', role: 'vocal', input: 'audio' });
      const r = await fetch(new URL('/api/instruments?name=grand.sf2', url), {
        method: 'POST', body: soundFont(['Piano Grand Deluxe', 'Old Piano Grand', 'Grand Piano', 'Strings', HOSTILE], LIB_NAME),
      });
      assert.equal(r.status, 200, await r.clone().text());
    },
  });
  ({ srv, browser } = rig);
});

after(() => rig?.close());

const get = async (p) => (await fetch(new URL(p, srv.url))).json();
const project = async () => (await get('/api/project')).project;

async function openPage(dpr = 1, setup) {
  const page = await openClient(browser.browser, srv.url, {
    dpr,
    async setup(p) {
      p.sent = [];
      p.on('request', (r) => {
        if (r.url().endsWith('/api/commands') && r.method() === 'POST') p.sent.push(JSON.parse(r.postData()));
      });
      await p.addInitScript(() => {
        globalThis.f = () => {
          globalThis.__pwned = 1;
        };
      });
      await setup?.(p);
    },
  });
  await page.click('.sidetabs .tab[data-side="browser"]');
  await built(page);
  return page;
}

// Until the Browser lists the catalogue, the General MIDI programs, the
// guitar rigs and the library the server was given. (The wait's test runs
// as a plain function: a promise would pass it at once.)
async function built(page) {
  await exposeView(page, 'browser');
  await page.waitForFunction(() => {
    const items = globalThis.__marbulon.browser?.items || [];
    const keys = new Set(items.map((it) => it.key));
    return keys.has('inst:127') && keys.has('fx:reverb') && keys.has('rig:jet') && items.some((it) => it.mine) && !!document.querySelector('#browser .br-row');
  }, null, { timeout: 15000 });
}

// fn(view) in the page, on the Browser view itself (the list keeps only the
// rows in view in the page).
const onView = (page, fn, arg) => page.evaluate(async ([src, arg]) => {
  const { views } = await import(new URL('./views.js', document.querySelector('script[type="module"]').src));
  return new Function('return ' + src)()(views.browser, arg);
}, [fn.toString(), arg]);

const rowNames = (page) => page.$$eval('#browser .br-list .br-row .br-name', (a) => a.map((n) => n.textContent));
const row = (page, name) => page.locator('#browser .br-row').filter({ has: page.locator('.br-name').getByText(name, { exact: true }) }).first();
const toasts = (page) => page.evaluate(() => [...document.querySelectorAll('.toast')].map((t) => t.textContent));
const rev = (page) => page.evaluate(() => globalThis.__marbulon.store.rev);
const waitRev = (page, above) => page.waitForFunction((r) => globalThis.__marbulon.store.rev > r, above, { timeout: 10000 });
const waitToast = (page, start) => page.waitForFunction((s) => [...document.querySelectorAll('.toast')].some((t) => t.textContent.startsWith(s)), start, { timeout: 20000 });
const select = (page, ids) => page.evaluate((ids) => globalThis.__marbulon.store.setSelection({ trackIds: ids }), ids);
async function search(page, text) {
  await page.click('#browser .br-search');
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Backspace');
  if (text) await page.keyboard.type(text);
}

test('"piano grand": the name starting with the phrase, then containing it, then every word, then group or detail only; names from the file as text', async () => {
  for (const dpr of [1, 2]) {
    const page = await openPage(dpr);
    // "/" shows the panel and puts the keys into its search.
    await page.click('.sidetabs .tab[data-side="producer"]');
    await page.mouse.click(600, 400);
    await page.keyboard.press('/');
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('br-search')), true);
    assert.equal(await page.isHidden('#browser'), false);
    await page.keyboard.type('piano grand');
    const names = await rowNames(page);
    assert.deepEqual(names, ['Piano Grand Deluxe', 'Old Piano Grand', 'Grand Piano', 'Acoustic Grand Piano', 'Electric Grand Piano', 'Strings', HOSTILE]);
    assert.deepEqual(await page.$$eval('#browser .br-group', (a) => a.map((n) => n.textContent)), ['Results']);
    // Without a query the library is a group of its own, under its own name.
    await page.keyboard.press('Escape');
    assert.equal(await page.inputValue('#browser .br-search'), '');
    await page.waitForFunction(() => document.querySelector('#browser .br-group')?.textContent.startsWith('My instruments'));
    const groups = await onView(page, (v) => v.entries.filter((e) => e.heading).map((e) => e.heading));
    assert.equal(groups[0], 'My instruments · ' + LIB_NAME);
    assert.equal(await page.textContent('#browser .br-group'), 'My instruments · ' + LIB_NAME);
    assert.ok(groups.includes('Effects · Space') && groups.includes('Guitar rigs') && groups.includes('Plugins · gain'), groups.join('|'));
    assert.equal(await page.evaluate(() => document.querySelectorAll('#browser svg, #browser img').length), 0);
    assert.equal(await page.evaluate(() => globalThis.__pwned), undefined);
    await search(page, 'zzzz nothing');
    assert.equal(await page.textContent('#browser .br-empty'), 'Nothing matches.');
    await search(page, 'piano grand');
    await page.screenshot({ path: path.join(shots, `browser-ranking-dpr${dpr}.png`) });
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test('a click auditions the instrument through the engine without changing the project; arrows move and audition', async () => {
  const page = await openPage();
  const before = await rev(page);
  await search(page, 'electric');
  await row(page, 'Electric Grand Piano').click();
  const peak = await page.evaluate(async () => {
    const { engine } = globalThis.__marbulon;
    for (let i = 0; i < 100 && !engine.node; i++) await new Promise((r) => setTimeout(r, 50));
    const an = engine.ctx.createAnalyser();
    an.fftSize = 2048;
    engine.node.connect(an);
    const buf = new Float32Array(an.fftSize);
    let p = 0;
    for (let i = 0; i < 160 && p < 0.01; i++) {
      await new Promise((r) => setTimeout(r, 25));
      an.getFloatTimeDomainData(buf);
      for (const v of buf) p = Math.max(p, Math.abs(v));
    }
    return p;
  });
  assert.ok(peak > 0.01, 'the audition is heard: ' + peak);
  assert.equal(await page.getAttribute('#browser .br-row.active', 'title'), 'Click to hear it');
  assert.equal(await rev(page), before);
  // In the list, ArrowDown moves the active row and auditions it; the
  // page's own arrow keys (track selection) stay out of it.
  const sel = await page.evaluate(() => globalThis.__marbulon.store.selection.trackIds.slice());
  await page.evaluate(() => {
    const e = globalThis.__marbulon.engine;
    const orig = e.preview.bind(e);
    e.calls = [];
    e.preview = (...a) => {
      e.calls.push(a);
      return orig(...a);
    };
  });
  await page.focus('#browser .br-list');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.textContent('#browser .br-row.active .br-name'), 'Electric Piano 1');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.textContent('#browser .br-row.active .br-name'), 'Electric Grand Piano', 'clamped at the first row');
  assert.deepEqual(await page.evaluate(() => globalThis.__marbulon.engine.calls.map((c) => c[0])), [4, 2, 2]);
  assert.deepEqual(await page.evaluate(() => globalThis.__marbulon.store.selection.trackIds), sel);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('double-click, Alt and Shift: a new MIDI track, a sound, a layer, a track after the selected one', async () => {
  const page = await openPage(2);
  // [selected track, modifiers, item, what the project then shows]
  const cases = [
    ['', [], 'Electric Piano 1', (p, was) => {
      const t = p.tracks.at(-1);
      assert.equal(p.tracks.length, was.tracks.length + 1);
      assert.deepEqual([t.name, t.instrument.bank, t.instrument.program], ['Electric Piano 1', 'gm', 4]);
    }, 'New MIDI track: Electric Piano 1'],
    ['keys', [], 'Grand Piano', (p) => {
      const t = p.tracks.find((x) => x.id === 'keys');
      assert.equal(t.instrument.name, 'Grand Piano');
      assert.match(t.instrument.patch, /^sf:.+:0:2$/);
    }, 'Keys: Grand Piano'],
    ['keys', ['Alt'], 'Cello', (p) => {
      const t = p.tracks.find((x) => x.id === 'keys');
      assert.equal(t.instrument.name, 'Grand Piano', 'the main sound stays');
      assert.deepEqual(t.layers.map((l) => [l.program, l.gainDb, l.patch || '']), [[42, -6, '']]);
    }, 'Keys: added Cello as a layer'],
    ['keys', ['Shift'], 'Drum Kit', (p, was) => {
      assert.equal(p.tracks.length, was.tracks.length + 1);
      const t = p.tracks[1];
      assert.deepEqual([t.name, t.instrument.drums], ['Drums', true]);
    }, 'New MIDI track: Drums'],
    ['vox', [], 'Marimba', (p) => {
      const i = p.tracks.findIndex((x) => x.id === 'vox');
      assert.deepEqual([p.tracks[i + 1].name, p.tracks[i + 1].instrument.program], ['Marimba', 12]);
    }, 'New MIDI track: Marimba'],
  ];
  for (const [sel, mods, name, check, said] of cases) {
    await select(page, sel ? [sel] : []);
    assert.equal(await page.textContent('#browser .br-target'),
      sel ? 'Adds to: ' + (sel === 'keys' ? 'Keys (MIDI track)' : 'Vox (audio track)') : 'No track selected: instruments make a new MIDI track');
    await search(page, name);
    const was = await project();
    const r0 = await rev(page);
    await row(page, name).dblclick({ modifiers: mods });
    await waitRev(page, r0);
    await waitToast(page, said);
    check(await project(), was);
  }
  // Enter in the search applies the first row (with Shift: a new track).
  await select(page, []);
  await search(page, 'tubular');
  const r0 = await rev(page);
  await page.keyboard.press('Enter');
  await waitRev(page, r0);
  assert.equal((await project()).tracks.at(-1).name, 'Tubular Bells');
  await page.screenshot({ path: path.join(shots, 'browser-applied-dpr2.png') });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a rig added to Master from the item menu is one AddDevice with its whole chain, and one undo takes it all back', async () => {
  // Every rig sets only parameters its kinds have, within their ranges.
  const kinds = new Map((await get('/api/devices')).map((k) => [k.id, k]));
  const { RIGS } = await import('../lib/rigs.js');
  for (const r of RIGS) {
    for (const d of r.chain) {
      for (const [name, v] of Object.entries(d.params)) {
        const p = kinds.get(d.kind)?.params.find((x) => x.name === name);
        assert.ok(p && v >= p.min && v <= p.max, `${r.id}: ${d.kind}.${name} = ${v}`);
      }
    }
  }
  const page = await openPage();
  await search(page, 'metal');
  await row(page, 'Modern metal').click({ button: 'right' });
  assert.deepEqual(await page.$$eval('.ctxmenu .item .label', (a) => a.map((n) => n.textContent)), ['Add to the selected track', 'Add to Master']);
  const r0 = await rev(page);
  await page.locator('.ctxmenu .item').filter({ hasText: 'Add to Master' }).click();
  await waitRev(page, r0);
  const chain = (await project()).masterChain;
  assert.deepEqual(chain.map((d) => d.kind), ['amp', 'reverb']);
  assert.deepEqual([chain[0].params.model, chain[0].params.gate, chain[0].params.cab, chain[1].params.mix], [4, -70, 4, 0.06]);
  const adds = page.sent.filter((s) => s.type === 'AddDevice');
  assert.equal(adds.length, 1);
  assert.equal(adds[0].cmd.trackId, '');
  assert.equal(adds[0].cmd.name, 'Modern metal');
  const r1 = await rev(page);
  await page.mouse.click(600, 400);
  await page.keyboard.press('Control+z');
  await waitRev(page, r1);
  assert.deepEqual((await project()).masterChain || [], []);
  // An effect with no track and not the master is refused with the reason.
  await select(page, []);
  await search(page, 'reverb');
  await row(page, 'Reverb').dblclick();
  await waitToast(page, 'Select a track (or Master in the Effects panel) to add an effect to.');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('★ marks a favourite that comes first after a reload, only without a query, and alone under the ★ chip', async () => {
  const p = await openPage();
  await p.click('#browser .br-chip[data-cat="fav"]');
  assert.equal(await p.textContent('#browser .br-empty'), 'No favorites yet: click ★ on any item.');
  await p.click('#browser .br-chip[data-cat="all"]');
  // The star shows under the pointer; a list that grows as a late source
  // comes in can move the row away from it, as it would a songwriter's.
  for (let i = 0; ; i++) {
    await row(p, 'Celesta').hover();
    try {
      await row(p, 'Celesta').locator('.br-star').click({ timeout: 3000 });
      break;
    } catch (e) {
      if (i === 4) throw e;
    }
  }
  assert.equal(await row(p, 'Celesta').getAttribute('class'), 'br-row fav');
  await p.reload();
  await p.waitForSelector('body[data-ready="1"]');
  await p.click('.sidetabs .tab[data-side="browser"]');
  await built(p);
  assert.equal(await p.textContent('#browser .br-group'), '★ Favorites');
  assert.deepEqual((await rowNames(p)).slice(0, 2), ['Celesta', 'Piano Grand Deluxe']);
  await search(p, 'celesta');
  assert.deepEqual(await p.$$eval('#browser .br-group', (a) => a.map((n) => n.textContent)), ['Results']);
  await search(p, '');
  await p.click('#browser .br-chip[data-cat="fav"]');
  assert.deepEqual(await rowNames(p), ['Celesta']);
  assert.deepEqual(await p.$$eval('#browser .br-group', (a) => a.map((n) => n.textContent)), ['Chromatic percussion']);
  await p.screenshot({ path: path.join(shots, 'browser-favourites-dpr1.png') });
  assert.deepEqual(p.errors, []);
  await p.close();
});

// Dispatches a drop carrying `payload` under the item type on the element
// at the selector, as a drag from another page would.
// dy: from the element's top, or (negative) from its bottom.
async function foreignDrop(page, selector, payload, dy = 10) {
  await page.evaluate(({ selector, payload, dy }) => {
    const at = document.querySelector(selector);
    const r = at.getBoundingClientRect();
    const dt = new DataTransfer();
    dt.setData('application/x-marbulon-item', payload);
    const o = { dataTransfer: dt, clientX: r.left + 300, clientY: dy >= 0 ? r.top + dy : r.bottom + dy, bubbles: true, cancelable: true };
    for (const type of ['dragenter', 'dragover', 'drop']) at.dispatchEvent(new DragEvent(type, o));
  }, { selector, payload, dy });
}

test('Browser rows dragged onto a track head and below the tracks; a drop from elsewhere applies only what the Browser lists', async () => {
  const page = await openPage(2);
  await select(page, []);
  // An effect onto the Keys head (HTML5 drag and drop).
  await search(page, 'chorus');
  let r0 = await rev(page);
  await row(page, 'Chorus').dragTo(page.locator('#trackheads .th-row[data-track="keys"] .th-name'));
  await waitRev(page, r0);
  assert.deepEqual((await project()).tracks.find((t) => t.id === 'keys').chain.map((d) => d.kind), ['chorus']);
  // An instrument onto the empty area below the tracks: a new track at the end.
  await search(page, 'vibraphone');
  r0 = await rev(page);
  const n = (await project()).tracks.length;
  const box = await page.locator('#arrange-overlay').boundingBox();
  await row(page, 'Vibraphone').dragTo(page.locator('#arrange-overlay'), { targetPosition: { x: 500, y: box.height - 30 } });
  await waitRev(page, r0);
  const after = await project();
  assert.equal(after.tracks.length, n + 1);
  assert.deepEqual([after.tracks.at(-1).name, after.tracks.at(-1).instrument.program], ['Vibraphone', 11]);
  // A payload that names a listed key with fields of its own: the listed item is applied.
  r0 = await rev(page);
  page.sent.length = 0;
  await foreignDrop(page, '#trackheads .th-row[data-track="keys"]',
    JSON.stringify({ key: 'fx:eq', type: 'effect', kind: 'plugin', name: 'x', native: { path: '/tmp/evil.so', format: 'vst3', id: 'evil' } }));
  await waitRev(page, r0);
  assert.deepEqual(page.sent.map((s) => s.cmd.device), [{ id: '', kind: 'eq', enabled: true }]);
  // Unknown keys, no key and junk do nothing.
  page.sent.length = 0;
  for (const junk of [JSON.stringify({ key: 'vst3:evil', type: 'effect', native: { path: '/tmp/evil.so' } }), JSON.stringify({ kind: 'reverb', type: 'effect' }), '{not json', '"fx:eq"']) {
    await foreignDrop(page, '#trackheads .th-row[data-track="keys"]', junk);
    await foreignDrop(page, '#arrange-overlay', junk, -30);
  }
  await page.waitForTimeout(500);
  assert.deepEqual(page.sent, []);
  assert.equal(await page.locator('#trackheads .th-row.drop').count(), 0, 'no row stays marked');
  await page.screenshot({ path: path.join(shots, 'browser-dropped-dpr2.png') });
  assert.deepEqual(page.errors, []);
  await page.close();
});

// Files dropped on the Browser panel.
async function dropFiles(page, files) {
  await page.evaluate((files) => {
    const at = document.querySelector('#browser .br-list');
    const dt = new DataTransfer();
    for (const [name, b64] of files) dt.items.add(new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], name));
    for (const type of ['dragenter', 'dragover', 'drop']) at.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, files.map(([n, b]) => [n, Buffer.from(b).toString('base64')]));
}

test('a WAV named Rhodes_C4 dropped on the panel offers "Rhodes" and makes an instrument on C4; junk files and fonts say why not', async () => {
  const page = await openPage();
  assert.deepEqual(await page.evaluate(async () => {
    const m = await import(new URL('./instruments.js', document.querySelector('script[type="module"]').src));
    return ['Rhodes_C4.wav', 'Pad.wav', 'Piano F#3.aif', 'bass-Eb-1.flac', 'Strings_a4.wav', 'C4.wav', 'My Loop 2.wav', 'x.y_Bb2.ogg'].map(m.proposeName);
  }), ['Rhodes', 'Pad', 'Piano', 'bass', 'Strings_a4', 'My Sampler', 'My Loop 2', 'x.y']);
  await dropFiles(page, [['Rhodes_C4.wav', toneWAV({ sec: 0.5, freq: 261.63 })]]);
  await page.waitForSelector('dialog.askdlg');
  assert.equal(await page.inputValue('dialog.askdlg input'), 'Rhodes');
  await page.keyboard.press('Enter');
  await waitToast(page, 'Made “Rhodes”');
  assert.ok((await toasts(page)).includes("Made “Rhodes” from 1 sample (on C4): it's in the Browser under My instruments"), (await toasts(page)).join('|'));
  assert.equal(await page.inputValue('#browser .br-search'), 'Rhodes');
  assert.ok((await rowNames(page)).includes('Rhodes'));
  // Audio that is not audio, and a SoundFont that is not one.
  await dropFiles(page, [['junk.wav', Buffer.from('not a wave at all')]]);
  await page.waitForSelector('dialog.askdlg');
  await page.keyboard.press('Enter');
  await waitToast(page, 'Make instrument: junk.wav');
  await dropFiles(page, [['fake.sf2', Buffer.from('RIFF....not a font')]]);
  await waitToast(page, 'Import SoundFont: ');
  assert.equal(await page.textContent('#status'), '');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('TimGM6mb imported through the file chooser lists as many instruments as fluidsynth finds in it', async () => {
  const want = fluidsynthCount(TIMGM, rig.dir);
  assert.ok(want > 100, 'fluidsynth lists ' + want);
  const page = await openPage(2);
  await page.click('#browser .br-chip[data-cat="instrument"]');
  assert.equal(await page.isVisible('#browser .br-import'), true);
  const chooser = page.waitForEvent('filechooser');
  await page.click('#browser .br-import button:has-text("Import SoundFont…")');
  await (await chooser).setFiles(TIMGM);
  await waitToast(page, 'Imported TimGM6mb.sf2: ');
  assert.ok((await toasts(page)).includes('Imported TimGM6mb.sf2: ' + want + ' instruments in the Browser'), (await toasts(page)).join('|'));
  await search(page, '');
  const lib = (await get('/api/instruments')).find((l) => l.file === 'TimGM6mb.sf2');
  const listed = await onView(page, (v, key) => v.shown.filter((it) => it.key.startsWith(key)).map((it) => it.group), 'sf:' + lib.id + ':');
  assert.equal(listed.length, want);
  assert.deepEqual([...new Set(listed)], ['My instruments · ' + lib.name]);
  // Scrolled to its end, the list shows its last rows.
  await page.hover('#browser .br-list');
  for (let i = 0; i < 60; i++) await page.mouse.wheel(0, 2000);
  await page.waitForFunction(() => [...document.querySelectorAll('#browser .br-row .br-name')].some((n) => n.textContent === 'Gunshot'));
  await page.screenshot({ path: path.join(shots, 'browser-import-dpr2.png') });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the plug-in box lists the folder, what loaded and what was rejected (file names as text), and Rescan says what it found', async () => {
  const page = await openPage();
  await page.click('#browser .br-chip[data-cat="plugin"]');
  await page.waitForSelector('#browser .br-plugins .br-mod');
  const mods = await page.$$eval('#browser .br-plugins .br-mod', (a) => a.map((m) => [m.querySelector('.br-file').textContent, m.querySelector('.br-devs').textContent]));
  assert.deepEqual(mods.map((m) => m[0]).sort(), [HOSTILE_FILE, 'gain.wasm'].sort());
  assert.deepEqual(mods.find((m) => m[0] === 'gain.wasm'), ['gain.wasm', 'Gain']);
  assert.match(mods.find((m) => m[0] === HOSTILE_FILE)[1], /^rejected: file name must be/);
  assert.equal(await page.textContent('#browser .br-plugins .br-folder span'), 'Folder: ' + path.join(rig.dir, 'plugins'));
  assert.match(await page.textContent('#browser .br-docs'), /README.*Writing an effect plug-in/);
  assert.deepEqual(await rowNames(page), ['Gain']);
  await page.click('#browser .br-rescan');
  await waitToast(page, '1 plugin loaded, 1 rejected');
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.toast')].filter((t) => t.textContent === '1 plugin loaded, 1 rejected').map((t) => t.className)), ['toast ok']);
  assert.equal(await page.textContent('#browser .br-rescan'), 'Rescan');
  assert.equal(await page.evaluate(() => document.querySelectorAll('#browser img, #browser svg').length), 0);
  await page.screenshot({ path: path.join(shots, 'browser-plugins-dpr1.png') });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('hosted plug-ins a native engine found: listed by vendor and format, applied with the listed path only, their scan shown as text', async () => {
  const page = await openPage(1);
  const listed = { id: 'com.x.synth', name: 'Big Synth', vendor: 'X Audio', format: 'vst3', category: 'Instrument', instrument: true, path: '/Library/VST3/Big Synth.vst3' };
  // The engine's plug-in scan as a native engine reports it, drawn while it
  // plays natively; the list stays when the page goes back to its own engine.
  await page.evaluate(async (listed) => {
    const { engine } = globalThis.__marbulon;
    const { views } = await import(new URL('./views.js', document.querySelector('script[type="module"]').src));
    engine.native = true;
    engine.nativePlugins = [listed];
    engine.pluginFolders = () => ['/home/me/vst'];
    engine.pluginScan = {
      folders: { standard: ['/usr/lib/vst3'], extra: ['/home/me/vst'], missing: ['/home/me/vst'] },
      failed: [{ path: '/usr/lib/vst3/<img src=x onerror=f()>.vst3', error: '<b>bad</b> bundle' }],
    };
    views.browser.build();
    views.browser.setCat('plugin');
    await views.browser.loadPlugins();
    views.browser.renderPlugins();
    engine.native = false;
  }, listed);
  assert.deepEqual(await page.$$eval('#browser .br-vst3 > div', (a) => a.map((d) => d.textContent)),
    ['VST3: 1 pluginAdd folder…Rescan', '/usr/lib/vst3 standard', '/home/me/vst not found✕', "<img src=x onerror=f()>.vst3 didn't load: <b>bad</b> bundle"]);
  assert.deepEqual(await onView(page, (v) => v.entries.map((e) => e.heading || e.item.name)), ['Plugins · X Audio (VST3)', 'Big Synth', 'Plugins · gain', 'Gain']);
  assert.deepEqual(await page.$$eval('#browser .br-group', (a) => a.map((d) => d.textContent)), ['Plugins · X Audio (VST3)', 'Plugins · gain']);
  await page.screenshot({ path: path.join(shots, 'browser-vst3-dpr1.png') });
  // A drop naming its key with another path applies the listed one.
  await select(page, []);
  const r0 = await rev(page);
  await foreignDrop(page, '#trackheads', JSON.stringify({ key: 'vst3:com.x.synth', type: 'instrument', name: 'Evil', native: { ...listed, path: '/tmp/evil.so' } }), -20);
  await waitRev(page, r0);
  const t = (await project()).tracks.at(-1);
  assert.deepEqual([t.name, t.instrument.plugin.path, t.instrument.plugin.id, t.instrument.bank ?? ''], ['Big Synth', listed.path, listed.id, '']);
  await waitToast(page, 'Big Synth: Big Synth. Open its window (in the Effects panel) to choose a sound.');
  // Its menu: no audition and no layer for a hosted instrument.
  await row(page, 'Big Synth').click({ button: 'right' });
  assert.deepEqual(await page.$$eval('.ctxmenu .item .label', (a) => a.map((n) => n.textContent)), ['Use on Big Synth', 'New MIDI track with it']);
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => globalThis.__pwned), undefined);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('"Make an instrument from this clip" on an audio clip: a new track after it playing the clip across the keyboard', async () => {
  const up = await fetch(new URL('/api/audio?trackId=vox&startTick=0&name=hum', srv.url), { method: 'POST', body: toneWAV({ sec: 1, freq: 220 }) });
  assert.equal(up.status, 200, await up.clone().text());
  const { clipId } = await up.json();
  const page = await openPage(2);
  await page.waitForFunction((id) => globalThis.__marbulon.store.findClip(id), clipId);
  const at = await page.evaluate((id) => {
    const { arrange, store } = globalThis.__marbulon;
    arrange.syncViewport();
    const f = store.findClip(id);
    const i = store.tracks.indexOf(f.track);
    const r = arrange.overlay.getBoundingClientRect();
    return { x: r.left + arrange.vp.x(f.clip.start + 200), y: r.top + globalThis.__marbulon.TOP + store.laneY[i] - store.ui.scrollY + 30 };
  }, clipId);
  await page.mouse.click(at.x, at.y, { button: 'right' });
  const r0 = await rev(page);
  await page.locator('.ctxmenu .item').filter({ hasText: 'Make an instrument from this clip' }).click();
  await waitRev(page, r0);
  await waitToast(page, '“');
  const p = await project();
  const i = p.tracks.findIndex((t) => t.id === 'vox');
  const made = p.tracks[i + 1];
  assert.match(made.instrument.patch, /^sf:.+:0:0$/);
  const said = (await toasts(page)).find((x) => x.startsWith('“'));
  assert.match(said, /^“.+” plays your clip on A3 and spreads it across the keyboard: play it on the new track$/);
  assert.deepEqual(page.errors, []);
  await page.close();
});
