// Audio export through the toolbar's Export… dialog in Chromium, on real
// servers: every format bounced by the page's engine, downloaded and read
// back by the system's own tools; the same through marbulon-engine on a
// JACK dummy server; a loop range; Cancel while rendering and while the
// samples still load; an empty song and NaN samples; the desktop save
// through the bridge; the package half with and without an export folder,
// and with its server gone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openClient, clientReady, reloadedBy } from '../tools/browser.mjs';
import { startServer, tempDir, command } from '../tools/server.mjs';
import { openRig } from '../tools/rig.mjs';
import { startJack, startEngine, haveEngine } from '../tools/native.mjs';

const shots = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/web-shots');
const NAME = 'Tune <img src=x onerror=alert(1)>';
const FILE = 'Tune -img src=x onerror=alert(1)-';
// Eight bars of 4/4 at 120 BPM: 16 s.
const SONG_TICKS = 8 * 3840;
const SONG_SEC = 16;
const GM = '/usr/share/sounds/sf3/MuseScore_General_Lite.sf3';
let rig;
let dir;
let srv;
let browser;
let project;
let browserWav16;

const run = (cmd, args) => {
  try {
    return execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  } catch (e) {
    throw new Error(`${cmd} ${args.join(' ')}: ${e.stderr || e.message}`);
  }
};
const runBoth = (cmd, args) => execFileSync('sh', ['-c', '"$@" 2>&1', 'sh', cmd, ...args], { encoding: 'utf8' });

before(async () => {
  rig = await openRig({
    args: (d) => ['-dir', path.join(d, 'song'), '-soundfont', GM],
    async seed(url) {
      await command(url, 'SetProjectName', { name: NAME });
      // A piano and a bass from the General MIDI font, with notes held to the
      // last bar line so that the ring-out has something to ring.
      await command(url, 'AddTrack', { id: 'keys', name: 'Keys', role: 'keys' });
      await command(url, 'AddTrack', { id: 'bass', name: 'Bass', role: 'bass' });
      const keys = [];
      const bass = [];
      for (let b = 0; b < 8; b++) {
        for (let q = 0; q < 4; q++) keys.push({ tick: b * 3840 + q * 960, dur: 480, pitch: 60 + ((b * 4 + q) % 12), vel: 70 + 10 * (q % 3) });
        bass.push({ tick: b * 3840, dur: 3840, pitch: 36 + (b % 5), vel: 100 });
      }
      keys.push({ tick: SONG_TICKS - 960, dur: 960, pitch: 72, vel: 120 });
      await command(url, 'AddClip', { trackId: 'keys', clip: { id: 'k1', start: 0, len: SONG_TICKS, origin: 'human', notes: keys } });
      await command(url, 'AddClip', { trackId: 'bass', clip: { id: 'b1', start: 0, len: SONG_TICKS, origin: 'human', notes: bass } });
      project = (await (await fetch(new URL('/api/project', url))).json()).project;
    },
  });
  ({ dir, srv, browser } = rig);
  await fs.mkdir(shots, { recursive: true });
});

after(() => rig?.close());

const DLG = 'dialog.exportdlg';

// Opens the page and the dialog with real clicks. Every message the page
// sends its engine is kept by type in __sent.
async function openDialog(url, o = {}) {
  const page = await openClient(browser.browser, url, o);
  await page.mouse.click(5, 300);
  await page.evaluate(async () => {
    const { engine } = globalThis.__marbulon;
    await engine.init();
    globalThis.__sent = [];
    const post = engine.post.bind(engine);
    engine.post = (m, t) => {
      globalThis.__sent.push(m.type);
      post(m, t);
    };
  });
  // The dialog, the bounce and the encoders load when first asked for.
  const loaded = () => page.evaluate(() => performance.getEntriesByType('resource').map((e) => new URL(e.name).pathname.replace(/^\/v\/[^/]+/, '')));
  const late = ['/views/exportdialog.js', '/lib/bounce.js', '/lib/encode.js'];
  assert.deepEqual((await loaded()).filter((p) => late.includes(p)), []);
  await page.click('[data-act="export"]');
  await page.waitForSelector(DLG + '[open]');
  assert.deepEqual((await loaded()).filter((p) => late.includes(p)).sort(), late.slice().sort());
  return page;
}

const msg = (page) => page.$eval(DLG + ' .msg', (m) => m.innerText);
const waitMsg = (page, re) => page.waitForFunction(([sel, src]) => new RegExp(src).test(document.querySelector(sel).textContent), [DLG + ' .msg', re.source], { timeout: 60000 });

// Exports with the dialog's current choices; the file lands in `to`.
async function exportTo(page, format, to) {
  await page.selectOption(DLG + ' select.format', format);
  const [dl] = await Promise.all([page.waitForEvent('download', { timeout: 60000 }), page.click(DLG + ' button.bounce')]);
  await dl.saveAs(to);
  await waitMsg(page, /Saved|failed/);
  return { name: dl.suggestedFilename(), text: await msg(page), bytes: await fs.readFile(to) };
}

// The PCM bytes of a WAV file's data chunk and its format fields.
function wavData(b) {
  assert.equal(b.toString('latin1', 0, 4), 'RIFF');
  let at = 12;
  const out = {};
  while (at + 8 <= b.length) {
    const id = b.toString('latin1', at, at + 4);
    const size = b.readUInt32LE(at + 4);
    if (id === 'fmt ') Object.assign(out, { channels: b.readUInt16LE(at + 10), rate: b.readUInt32LE(at + 12), bits: b.readUInt16LE(at + 22) });
    if (id === 'data') out.data = b.subarray(at + 8, at + 8 + size);
    at += 8 + size + (size & 1);
  }
  return out;
}

// "Saved …", "m:ss at R Hz, rendered in S s · peak P dBFS".
function parseSaved(text) {
  const m = /^Saved (.+)\n(\d+):(\d\d) at (\d+) Hz, rendered in \d+\.\d s · peak (-?\d+\.\d) dBFS/.exec(text);
  assert.ok(m, 'not a saved message: ' + text);
  return { where: m[1], sec: Number(m[2]) * 60 + Number(m[3]), rate: Number(m[4]), peak: Number(m[5]) };
}

const soxPeak = (file) => Number(/Pk lev dB\s+(-?[\d.]+|-inf)/.exec(runBoth('sox', [file, '-n', 'stats']))[1]);

test('every format of the whole song, read back by its peers', async () => {
  const page = await openDialog(srv.url);
  // The range list and the stored format (24-bit WAV the first time).
  assert.deepEqual(await page.$$eval(DLG + ' select.range option', (os) => os.map((o) => o.textContent)), ['Whole song']);
  assert.equal(await page.$eval(DLG + ' select.format', (s) => s.value), 'wav24');
  assert.equal(await page.$eval(DLG + ' input.ring', (c) => c.checked), true);
  const formats = await page.$$eval(DLG + ' select.format option', (os) => os.map((o) => o.value));
  assert.equal(formats.length, 10);
  // Every text the message line shows, in order.
  await page.evaluate(() => {
    const m = document.querySelector('dialog.exportdlg .msg');
    globalThis.__texts = [];
    new MutationObserver(() => globalThis.__texts.push(m.innerText)).observe(m, { childList: true, subtree: true, characterData: true });
  });
  const got = {};
  let rate = 0;
  for (const id of formats) {
    const ext = id.startsWith('mp3') ? 'mp3' : id.startsWith('aiff') ? 'aiff' : id.startsWith('flac') ? 'flac' : 'wav';
    const file = path.join(dir, `${id}.${ext}`);
    const r = await exportTo(page, id, file);
    assert.equal(r.name, FILE + '.' + ext, id);
    const saved = parseSaved(r.text);
    assert.equal(saved.where, FILE + '.' + ext);
    rate ||= saved.rate;
    assert.equal(saved.rate, rate);
    got[id] = { file, ...r, saved };
    if (id === formats[0]) {
      const texts = await page.evaluate(() => globalThis.__texts.filter((t, i, a) => t !== a[i - 1]));
      assert.equal(texts[0], 'Loading instruments…');
      assert.deepEqual(texts.slice(-2).map((t) => t.split(' ')[0]), ['Saving…', 'Saved']);
      const pct = texts.slice(1, -2).map((t) => Number(/^Rendering… (\d+)%$/.exec(t)?.[1]));
      assert.ok(pct.length > 3 && pct.every((n, i) => n >= 0 && n <= 100 && (i === 0 || n >= pct[i - 1])), texts.join(' | '));
    }
    if (ext === 'mp3') continue;
    // Rate, channels and length as sox and libsndfile read them: the song
    // plus at most 10 s of ring-out.
    const s = run('soxi', [file]);
    assert.match(s, /Channels\s*: 2\n/, id);
    assert.match(s, new RegExp(`Sample Rate\\s*: ${rate}\\n`), id);
    const frames = Number(/= (\d+) samples/.exec(s)[1]);
    assert.ok(frames > SONG_SEC * rate && frames <= (SONG_SEC + 10) * rate, `${id}: ${frames} frames`);
    assert.match(run('sndfile-info', [file]), new RegExp(`Sample Rate : ${rate}\\nFrames      : ${frames}\\nChannels    : 2\\n`), id);
    assert.equal(saved.sec, Math.round(frames / rate), id);
    got[id].frames = frames;
    // The peak the dialog showed is the file's.
    assert.ok(Math.abs(soxPeak(file) - saved.peak) <= 0.1, `${id}: sox peak ${soxPeak(file)}, dialog ${saved.peak}`);
  }
  browserWav16 = got.wav16.bytes;
  const frames = got.wav24.frames;
  for (const id of Object.keys(got)) if (got[id].frames !== undefined) assert.equal(got[id].frames, frames, id);
  // The same song twice is the same file.
  const again = await exportTo(page, 'wav16', path.join(dir, 'again.wav'));
  assert.ok(again.bytes.equals(got.wav16.bytes), '16-bit WAV differs between two exports');
  // flac decodes to our WAV's samples, bit for bit.
  for (const bits of [16, 24]) {
    const out = path.join(dir, `flac${bits}.decoded.wav`);
    run('flac', ['-d', '-s', '-f', '-o', out, got['flac' + bits].file]);
    const a = wavData(await fs.readFile(out));
    const b = wavData(got['wav' + bits].bytes);
    assert.deepEqual([a.channels, a.rate, a.bits], [2, rate, bits]);
    assert.ok(a.data.equals(b.data), `flac ${bits}-bit decodes to other samples than our WAV`);
  }
  // The MP3s decode to the bounce's exact length, and mp3val is content.
  for (const id of ['mp3_320', 'mp3_256', 'mp3_192']) {
    const { file } = got[id];
    const viaMpg123 = path.join(dir, `${id}.mpg123.wav`);
    run('mpg123', ['-q', '-w', viaMpg123, file]);
    assert.match(run('soxi', [viaMpg123]), new RegExp(`= ${frames} samples`), `${id} mpg123`);
    const viaLame = path.join(dir, `${id}.lame.wav`);
    run('lame', ['--quiet', '--decode', file, viaLame]);
    assert.match(run('soxi', [viaLame]), new RegExp(`Channels\\s*: 2\\n[^]*= ${frames} samples`), `${id} lame`);
    const v = runBoth('mp3val', [file]);
    const remarks = v.split('\n').filter((l) => /^(WARNING|ERROR)/.test(l) && !/No supported tags/.test(l));
    assert.deepEqual(remarks, [], `${id}: ${v}`);
  }
  // The last choice of format is remembered.
  await page.reload();
  await clientReady(page);
  await page.click('[data-act="export"]');
  await page.waitForSelector(DLG + '[open]');
  assert.equal(await page.$eval(DLG + ' select.format', (s) => s.value), 'wav16');
  await page.screenshot({ path: path.join(shots, 'export-dialog.png') });
  assert.deepEqual(page.errors, []);
  assert.ok(!(await page.$(DLG + ' img')), 'the project name went in as markup');
  await page.close();
});

test('a loop exports as "(bars 5–8)"; without ring-out the file is the range', async () => {
  const page = await openDialog(srv.url, { dpr: 2 });
  await page.keyboard.press('Escape');
  // Playing when the export starts: the export stops it.
  await page.click('[data-act="play"]');
  await page.waitForFunction(() => globalThis.__marbulon.store.transport.playing);
  await page.evaluate(() => {
    const { store } = globalThis.__marbulon;
    store.setView({ loop: { start: 4 * 3840, end: 8 * 3840 } });
    store.setTransport({ loop: true });
  });
  await page.click('[data-act="export"]');
  await page.waitForSelector(DLG + '[open]');
  assert.deepEqual(await page.$$eval(DLG + ' select.range option', (os) => os.map((o) => o.textContent)), ['Whole song', 'Loop, bars 5–8']);
  await page.selectOption(DLG + ' select.range', 'loop');
  await page.click(DLG + ' input.ring');
  const file = path.join(dir, 'loop.wav');
  const r = await exportTo(page, 'wav16', file);
  assert.equal(r.name, FILE + ' (bars 5–8).wav');
  assert.equal(await page.evaluate(() => globalThis.__marbulon.store.transport.playing), false);
  const { rate } = parseSaved(r.text);
  // Four bars, 8 s, to the frame.
  assert.equal(wavData(r.bytes).data.length, 8 * rate * 4);
  await page.screenshot({ path: path.join(shots, 'export-dialog-dpr2.png') });
  // Ring-out off is remembered as "0".
  assert.equal(await page.evaluate(() => localStorage.getItem('marbulon.export.ring')), '0');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('Cancel while rendering stops the engine; Cancel while the samples load never asks it', async () => {
  const page = await openDialog(srv.url);
  // The button is pressed the moment the first second of audio is in.
  await page.evaluate(() => {
    const { engine } = globalThis.__marbulon;
    const ev = engine.event.bind(engine);
    engine.event = (e) => {
      ev(e);
      if (e.type === 'bouncing' && !globalThis.__pressed) {
        globalThis.__pressed = true;
        document.querySelector('dialog.exportdlg button.bounce').click();
      }
    };
  });
  let downloads = 0;
  page.on('download', () => downloads++);
  await page.click(DLG + ' button.bounce');
  await waitMsg(page, /Cancelled\.|Saved|failed/);
  assert.equal(await msg(page), 'Cancelled.');
  assert.equal(await page.$eval(DLG + ' button.bounce', (b) => b.textContent), 'Export audio');
  const sent = await page.evaluate(() => globalThis.__sent);
  // Samples the page fetched for playing may still come in: not the bounce's.
  assert.deepEqual(sent.slice(sent.indexOf('bounce')).filter((t) => t !== 'recycle' && t !== 'sfSample'), ['bounce', 'stop']);
  await page.close();

  // A cold page whose samples do not arrive until the test lets them.
  let release;
  const held = new Promise((r) => {
    release = r;
  });
  const slow = await openDialog(srv.url, {
    setup: (p) => p.route(/\/api\/instruments\/[^/]+\/samples\//, async (route) => {
      await held;
      await route.continue().catch(() => {});
    }),
  });
  slow.on('download', () => downloads++);
  await slow.click(DLG + ' button.bounce');
  await waitMsg(slow, /Loading instruments…/);
  assert.equal(await slow.$eval(DLG + ' button.bounce', (b) => b.textContent), 'Cancel');
  await slow.click(DLG + ' button.bounce');
  await waitMsg(slow, /Cancelled\./);
  release();
  await slow.waitForTimeout(1500);
  const sentSlow = await slow.evaluate(() => globalThis.__sent);
  assert.ok(!sentSlow.includes('bounce') && !sentSlow.includes('load'), 'the engine was asked: ' + sentSlow);
  assert.equal(await msg(slow), 'Cancelled.');
  // Closing the dialog while it renders cancels too, and it exports after.
  await slow.evaluate(() => {
    const { engine } = globalThis.__marbulon;
    const ev = engine.event.bind(engine);
    engine.event = (e) => {
      ev(e);
      if (e.type === 'bouncing' && !globalThis.__closed) {
        globalThis.__closed = true;
        document.querySelector('dialog.exportdlg').close();
      }
    };
  });
  await slow.click(DLG + ' button.bounce');
  await slow.waitForFunction(() => globalThis.__closed);
  await waitMsg(slow, /Cancelled\./);
  // Closed as the last of the audio comes in, before the close is handled:
  // cancelled all the same, nothing saved.
  await slow.evaluate(() => {
    const { engine } = globalThis.__marbulon;
    const ev = engine.event.bind(engine);
    engine.event = (e) => {
      if (e.type === 'bounced' && !e.cancelled && !globalThis.__closedLate) {
        globalThis.__closedLate = true;
        document.querySelector('dialog.exportdlg').close();
      }
      ev(e);
    };
  });
  await slow.click('[data-act="export"]');
  await slow.waitForSelector(DLG + '[open]');
  await slow.click(DLG + ' button.bounce');
  await slow.waitForFunction(() => globalThis.__closedLate);
  await waitMsg(slow, /Cancelled\.|Saved|failed/);
  assert.equal(await msg(slow), 'Cancelled.');
  await slow.click('[data-act="export"]');
  await exportTo(slow, 'wav16', path.join(dir, 'after-cancel.wav'));
  assert.equal(downloads, 1);
  assert.deepEqual([...page.errors, ...slow.errors], []);
  await slow.close();
});

test('the desktop window saves through its save dialog the same bytes the browser downloads', async () => {
  assert.ok(browserWav16, 'needs the whole-song export of the first test');
  const token = crypto.randomBytes(12).toString('hex');
  const ddir = await tempDir();
  const desk = await startServer({ args: ['-desktop-token', token, '-workspaces', path.join(ddir, 'ws'), '-soundfont', GM] });
  try {
    // The same song in a project folder of the desktop's.
    const folder = path.join(ddir, 'Desk Song');
    const res = await fetch(new URL('/api/workspaces', desk.url), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Marbulon-Token': token },
      body: JSON.stringify({ folder, create: true, project }),
    });
    assert.equal(res.status, 200, await res.text());
    const page = await openClient(browser.browser, desk.url, {
      setup: (p) => p.addInitScript((t) => {
        globalThis.__asked = [];
        globalThis.__savePath = null;
        globalThis.__marbulonDesktop = {
          token: t, engine: '',
          pickFolder: async () => null,
          pickSave: async (o) => {
            globalThis.__asked.push(o);
            return globalThis.__savePath;
          },
        };
      }, token),
    });
    await reloadedBy(page, (f) => globalThis.__marbulon.session.switchToFolder(f), folder);
    await page.mouse.click(5, 300);
    await page.click('[data-act="export"]');
    await page.waitForSelector(DLG + '[open]');
    await page.selectOption(DLG + ' select.format', 'wav16');
    // A cancelled save dialog clears the message.
    await page.click(DLG + ' button.bounce');
    await page.waitForFunction(() => globalThis.__asked.length === 1, null, { timeout: 60000 });
    await page.waitForFunction(() => !document.querySelector('dialog.exportdlg .msg').textContent && document.querySelector('dialog.exportdlg button.bounce').textContent === 'Export audio');
    assert.deepEqual(await page.evaluate(() => globalThis.__asked[0]), {
      title: 'Export audio', defaultPath: FILE + '.wav', filters: [{ name: 'WAV audio', extensions: ['wav'] }],
    });
    // A path the server will not write is its refusal, after "Export failed: ".
    await page.evaluate((p) => (globalThis.__savePath = p), path.join(ddir, 'song.txt'));
    await page.click(DLG + ' button.bounce');
    await waitMsg(page, /failed|Saved/);
    assert.equal(await msg(page), 'Export failed: only .marbulon, .zip and audio files can be saved this way');
    // A path chosen: the server writes there what the browser downloaded.
    const target = path.join(ddir, 'out', 'Mix.wav');
    await fs.mkdir(path.dirname(target));
    await page.evaluate((p) => (globalThis.__savePath = p), target);
    await page.click(DLG + ' button.bounce');
    await waitMsg(page, /failed|Saved/);
    assert.equal(parseSaved(await msg(page)).where, target);
    const written = await fs.readFile(target);
    assert.ok(written.equals(browserWav16), `the desktop's file differs (${written.length} bytes, browser ${browserWav16.length})`);
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally {
    await desk.stop();
    await fs.rm(ddir, { recursive: true, force: true });
  }
});

test('the package half: the files listed and zipped with an export folder, refused without one; Quick MIDI download is a MIDI file', async () => {
  const page = await openDialog(srv.url);
  // The dialog opens before the server's answer on where exports go.
  await page.waitForFunction(() => document.querySelector('dialog.exportdlg .info').textContent);
  const info = await page.$eval(DLG + ' .info', (e) => e.textContent);
  const root = path.join(dir, 'song', 'exports');
  assert.ok(info.startsWith('Writes to ' + root + '/<timestamp>/ · '), info);
  await page.click(DLG + ' input[data-key="zip"]');
  await page.click(DLG + ' button.package');
  assert.equal(await page.$eval(DLG + ' button.package', (b) => b.disabled), true);
  await page.waitForFunction(() => /Written to|failed/.test(document.querySelector('dialog.exportdlg .result').textContent), null, { timeout: 120000 });
  const lines = await page.$$eval(DLG + ' .result > *', (es) => es.map((e) => e.textContent));
  assert.match(lines[0], /^Written to /);
  const out = lines[0].slice('Written to '.length);
  assert.ok(out.startsWith(root + '/'), out);
  const files = await page.$$eval(DLG + ' .result .files li', (es) => es.map((e) => e.textContent));
  assert.match(lines[1], new RegExp(`^${files.length} files · stems \\d+\\.\\d s, all starting at bar 1$`));
  assert.ok(files.some((f) => f.endsWith('.mid')) && files.some((f) => f.endsWith('.wav')), files.join(', '));
  for (const f of files) await fs.access(path.isAbsolute(f) ? f : path.join(out, f));
  assert.equal(await page.$eval(DLG + ' button.package', (b) => b.disabled), false);
  const [zip] = await Promise.all([page.waitForEvent('download'), page.click(DLG + ' a.zip')]);
  const zipFile = path.join(dir, 'package.zip');
  await zip.saveAs(zipFile);
  run('unzip', ['-tq', zipFile]);
  const [mid] = await Promise.all([page.waitForEvent('download'), page.click(DLG + ' a.midi')]);
  assert.equal(mid.suggestedFilename(), 'arrangement.mid');
  const midFile = path.join(dir, 'arrangement.mid');
  await mid.saveAs(midFile);
  assert.equal((await fs.readFile(midFile)).toString('latin1', 0, 4), 'MThd');
  await page.screenshot({ path: path.join(shots, 'export-package.png') });
  assert.deepEqual(page.errors, []);
  await page.close();

  // Projects kept in the browser, on a server without a SoundFont: no
  // renderer for stems, and the plain link still reaches this page's
  // workspace.
  const bsrv = await startServer();
  try {
    const bp = await openDialog(bsrv.url);
    const infoText = () => bp.waitForFunction(() => document.querySelector('dialog.exportdlg .info').textContent).then(() => bp.$eval(DLG + ' .info', (e) => e.textContent));
    assert.match(await infoText(), /^Writes to \/.*\/exports\/<timestamp>\/ · no offline renderer, so stems will be skipped \(install FluidSynth/);
    assert.equal(await bp.$eval(DLG + ' button.package', (b) => b.disabled), false);
    const ws = await bp.evaluate(() => globalThis.__marbulon.session.ws);
    assert.ok(ws);
    assert.equal(await bp.$eval(DLG + ' a.midi', (a) => a.getAttribute('href')), '/api/export/midi?ws=' + ws);
    const [d] = await Promise.all([bp.waitForEvent('download'), bp.click(DLG + ' a.midi')]);
    const f = path.join(dir, 'browser.mid');
    await d.saveAs(f);
    assert.equal((await fs.readFile(f)).toString('latin1', 0, 4), 'MThd');
    // A workspace without an export folder (this server gives every
    // project one, so its answer is made here): Export is off.
    await bp.route('**/api/export/info', (r) => r.fulfill({ json: { enabled: false, root: '', renderer: '' } }));
    await bp.keyboard.press('Escape');
    await bp.click('[data-act="export"]');
    await bp.waitForFunction(() => document.querySelector('dialog.exportdlg .info').textContent === 'Export is not configured on this server.');
    assert.equal(await bp.$eval(DLG + ' button.package', (b) => b.disabled), true);
    assert.deepEqual(bp.errors, []);
    await bp.close();
  } finally {
    await bsrv.stop();
  }
});

// Before the song is emptied below.
test('through marbulon-engine instead of the page\'s engine: the file its peers read, at the engine\'s rate', { skip: haveEngine ? false : 'marbulon-engine is not built', timeout: 240000 }, async () => {
  const jack = await startJack('bounce', { log: path.join(dir, 'jackd-bounce.log') });
  let eng;
  try {
    eng = await startEngine(jack);
    const page = await openDialog(srv.url + '?engine=' + encodeURIComponent(eng.url));
    assert.equal(await page.evaluate(() => globalThis.__marbulon.engine.native), true);
    await page.click(DLG + ' input.ring');
    await page.click(DLG + ' input.ring');
    assert.equal(await page.$eval(DLG + ' input.ring', (c) => c.checked), true);
    const file = path.join(dir, 'native.wav');
    const r = await exportTo(page, 'wav24', file);
    assert.equal(r.name, FILE + '.wav');
    const saved = parseSaved(r.text);
    // The engine's own rate (its JACK server's), not the page's.
    assert.equal(saved.rate, 48000);
    const s = run('soxi', [file]);
    assert.match(s, /Channels\s*: 2\n/);
    assert.match(s, /Sample Rate\s*: 48000\n/);
    assert.match(s, /Precision\s*: 24-bit\n/);
    const frames = Number(/= (\d+) samples/.exec(s)[1]);
    assert.ok(frames > SONG_SEC * 48000 && frames <= (SONG_SEC + 10) * 48000, `${frames} frames`);
    assert.match(run('sndfile-info', [file]), new RegExp(`Sample Rate : 48000\\nFrames      : ${frames}\\nChannels    : 2\\n`));
    assert.equal(saved.sec, Math.round(frames / 48000));
    // The song sounds in it, and the dialog's peak is the file's.
    const peak = soxPeak(file);
    assert.ok(peak > -30, 'peak ' + peak);
    assert.ok(Math.abs(peak - saved.peak) <= 0.1, `sox peak ${peak}, dialog ${saved.peak}`);
    // The page stayed on the native engine throughout.
    assert.equal(await page.evaluate(() => globalThis.__marbulon.engine.native), true);
    assert.ok((await page.evaluate(() => globalThis.__sent)).includes('bounce'));
    await page.screenshot({ path: path.join(shots, 'export-native.png') });
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally {
    await eng?.stop();
    await jack.stop();
  }
});

test('NaN samples save as silence with a finite peak; an empty song has nothing to export', async () => {
  const page = await openDialog(srv.url);
  // The engine answers this bounce with a chunk of NaN, infinities and a
  // half-scale sample.
  await page.evaluate(() => {
    const { engine } = globalThis.__marbulon;
    const post = engine.post;
    engine.post = (m, t) => {
      if (m.type !== 'bounce') return post(m, t);
      const buf = new Float32Array(16384);
      buf.fill(NaN, 0, 2000);
      buf[3000] = Infinity;
      buf[3001] = -Infinity;
      buf[4001] = -0.5;
      setTimeout(() => {
        engine.event({ type: 'cap', bounce: true, i: 0, frames: 4800, songTime: 0, dropped: 0, buf });
        engine.event({ type: 'bounced', frames: 4800, chunks: 1, rate: 48000 });
      }, 10);
    };
  });
  const file = path.join(dir, 'nan.wav');
  const r = await exportTo(page, 'wav24', file);
  assert.match(r.text, /^Saved .*\n0:00 at 48000 Hz, rendered in \d+\.\d s · peak -6\.0 dBFS$/);
  assert.match(run('soxi', [file]), /= 4800 samples/);
  assert.ok(Math.abs(soxPeak(file) + 6.02) < 0.1);

  // The song emptied: the dialog says so and the page goes on.
  await command(srv.url, 'RemoveTrack', { trackId: 'keys' });
  await command(srv.url, 'RemoveTrack', { trackId: 'bass' });
  await page.waitForFunction(() => globalThis.__marbulon.store.songEnd === 0);
  await page.keyboard.press('Escape');
  await page.click('[data-act="export"]');
  await page.click(DLG + ' button.bounce');
  await waitMsg(page, /Nothing/);
  assert.equal(await msg(page), 'Nothing to export: the song is empty.');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('with its server gone the dialog says "Could not reach the server: …", makes nothing, and comes back with it', async () => {
  const sdir = await tempDir();
  const flags = ['-dir', path.join(sdir, 'song'), '-soundfont', GM];
  let s2 = await startServer({ args: flags });
  try {
    await command(s2.url, 'SetProjectName', { name: 'Kept' });
    await command(s2.url, 'AddTrack', { id: 'keys', name: 'Keys', role: 'keys' });
    await command(s2.url, 'AddClip', { trackId: 'keys', clip: { id: 'k1', start: 0, len: 3840, origin: 'human', notes: [{ tick: 0, dur: 960, pitch: 60, vel: 100 }] } });
    const page = await openDialog(s2.url);
    const info = () => page.$eval(DLG + ' .info', (e) => e.textContent);
    await page.waitForFunction(() => document.querySelector('dialog.exportdlg .info').textContent);
    assert.match(await info(), /^Writes to /);
    assert.equal(await page.$eval(DLG + ' button.package', (b) => b.disabled), false);
    await page.selectOption(DLG + ' select.format', 'flac16');
    await page.keyboard.press('Escape');
    const folder = path.join(sdir, 'song');
    const before = await fs.readFile(path.join(folder, 'project.json'));
    const listing = async () => (await fs.readdir(folder, { recursive: true })).sort();
    const had = await listing();

    await s2.stop();
    let downloads = 0;
    page.on('download', () => downloads++);
    await page.click('[data-act="export"]');
    await page.waitForSelector(DLG + '[open]');
    await page.waitForFunction(() => document.querySelector('dialog.exportdlg .info').textContent);
    assert.match(await info(), /^Could not reach the server: \S/);
    // Nothing can be sent to it: Export waits for the server.
    assert.equal(await page.$eval(DLG + ' button.package', (b) => b.disabled), true);
    // The choices stay as they were.
    assert.equal(await page.$eval(DLG + ' select.format', (e) => e.value), 'flac16');
    assert.equal(await page.$eval(DLG + ' .result', (e) => e.textContent), '');
    await page.screenshot({ path: path.join(shots, 'export-unreachable.png') });
    // An audio export fails with its reason and leaves the dialog idle.
    await page.click(DLG + ' button.bounce');
    await waitMsg(page, /failed|Saved|Cancelled/);
    assert.match(await msg(page), /^Export failed: \S/);
    assert.equal(await page.$eval(DLG + ' button.bounce', (b) => b.textContent), 'Export audio');

    // The server back on the same address and folder: the song is as it
    // was, nothing was written meanwhile, and the dialog works again.
    s2 = await startServer({ args: flags, addr: s2.addr });
    assert.ok((await fs.readFile(path.join(folder, 'project.json'))).equals(before), 'project.json changed');
    assert.deepEqual(await listing(), had);
    await page.waitForFunction(() => globalThis.__marbulon?.store?.project?.name === 'Kept', null, { timeout: 30000 });
    await clientReady(page);
    if (await page.$(DLG + '[open]')) await page.keyboard.press('Escape');
    await page.mouse.click(5, 300);
    await page.click('[data-act="export"]');
    await page.waitForFunction(() => /^Writes to /.test(document.querySelector('dialog.exportdlg .info').textContent), null, { timeout: 30000 });
    assert.equal(await page.$eval(DLG + ' button.package', (b) => b.disabled), false);
    const file = path.join(sdir, 'back.wav');
    await exportTo(page, 'wav16', file);
    assert.match(run('soxi', [file]), /Channels\s*: 2\n/);
    assert.equal(downloads, 1);
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally {
    await s2.stop();
    await fs.rm(sdir, { recursive: true, force: true });
  }
});
