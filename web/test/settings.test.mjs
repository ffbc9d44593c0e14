// The audio input settings dialog in Chromium on a real server: the fake
// input devices listed and the choice and offset kept over a reload, the
// information line, a refused microphone, device names as text, and the
// MIDI buttons' table learning, cancelling and clearing with messages
// handed to the buttons as the recorder hands them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openClient, clientReady, launchBrowser } from '../tools/browser.mjs';
import { openRig } from '../tools/rig.mjs';
import { command } from '../tools/server.mjs';

const shots = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/web-shots');
const FAKE_MEDIA = ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream'];

let rig;
before(async () => {
  rig = await openRig({
    browser: { args: FAKE_MEDIA },
    // Eight bars of song, so that playback runs on while the test drives it.
    async seed(url) {
      await command(url, 'AddTrack', { id: 'keys', name: 'Keys', role: 'keys' });
      await command(url, 'AddClip', { trackId: 'keys', clip: { id: 'c1', start: 0, len: 30720, origin: 'human', notes: [{ tick: 0, dur: 480, pitch: 60, vel: 100 }] } });
    },
  });
  await fs.mkdir(shots, { recursive: true });
});
after(() => rig?.close());

const INFO = /^Input: (.+) · (\d) ch · measured round-trip latency (\d+\.\d) ms \+ offset (-?\d+) ms is removed from each take\.$/;

async function openSettings(page) {
  await page.click('.tb[data-act="settings"]');
  await page.waitForSelector('dialog.settings[open]');
  // Filled once the input answered: the devices, or why there are none.
  await page.waitForFunction(() => {
    const o = [...document.querySelectorAll('dialog.settings select.sdevice option')];
    return o.length > 1 || o.some((x) => x.textContent.startsWith('Microphone not available: '));
  }, null, { timeout: 10000 });
  return page.evaluate(() => ({
    options: [...document.querySelectorAll('dialog.settings select.sdevice option')].map((o) => ({ value: o.value, text: o.textContent })),
    chosen: document.querySelector('dialog.settings select.sdevice').value,
    offset: document.querySelector('dialog.settings input.soffset').value,
    info: document.querySelector('dialog.settings .sinfo').textContent,
  }));
}

const infoText = (page) => page.$eval('dialog.settings .sinfo', (e) => e.textContent);

test('the fake devices are listed, and the chosen one and the offset survive a reload', async () => {
  const page = await openClient(rig.browser.browser, rig.url);
  const first = await openSettings(page);
  assert.deepEqual(first.options[0], { value: '', text: 'System default' });
  const devices = first.options.slice(1);
  assert.ok(devices.length >= 2, JSON.stringify(first.options));
  for (const d of devices) assert.ok(d.value && d.text && !d.text.startsWith('Input '), 'named after permission: ' + JSON.stringify(d));
  assert.equal(first.chosen, '');
  assert.equal(first.offset, '0');
  const m = INFO.exec(first.info);
  assert.ok(m, first.info);
  assert.notEqual(m[1], 'none', 'the input was opened');
  assert.equal(m[4], '0');

  // Another device, and a later offset.
  const pick = devices[devices.length - 1];
  await page.selectOption('dialog.settings select.sdevice', pick.value);
  await page.waitForFunction((label) => document.querySelector('dialog.settings .sinfo').textContent.startsWith('Input: ' + label + ' · '), pick.text, { timeout: 10000 });
  await page.fill('dialog.settings input.soffset', '25');
  await page.press('dialog.settings input.soffset', 'Tab');
  assert.equal(INFO.exec(await infoText(page))?.[4], '25');
  // The context's latency may move: line, latency and compensation read at one moment.
  const now = await page.evaluate(() => {
    const { settings, engine } = globalThis.__marbulon;
    return { line: settings.describe(), l: engine.latency, c: settings.compensation() };
  });
  assert.ok(Math.abs(now.c - (now.l - 0.025)) < 1e-9, JSON.stringify(now));
  assert.equal(INFO.exec(now.line)?.[3], (now.l * 1000).toFixed(1), 'the line shows the engine\'s latency');

  // Not a number counts as 0; out of range is held at the end of it.
  await page.fill('dialog.settings input.soffset', '');
  await page.press('dialog.settings input.soffset', 'Tab');
  assert.equal(INFO.exec(await infoText(page))[4], '0');
  await page.fill('dialog.settings input.soffset', '-900');
  await page.press('dialog.settings input.soffset', 'Tab');
  assert.equal(INFO.exec(await infoText(page))[4], '-500');
  assert.equal(await page.inputValue('dialog.settings input.soffset'), '-500');
  await page.fill('dialog.settings input.soffset', '25');
  await page.press('dialog.settings input.soffset', 'Tab');
  await page.click('dialog.settings button.sclose');
  assert.equal(await page.$('dialog.settings[open]'), null);

  await page.reload();
  await clientReady(page);
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('marbulon.settings')));
  assert.deepEqual(stored, { inputDevice: pick.value, latencyOffsetMs: 25 });
  assert.deepEqual(await page.evaluate(() => ({ ...globalThis.__marbulon.settings.settings })), stored, 'read at start-up, before the dialog opens');
  const again = await openSettings(page);
  assert.equal(again.chosen, pick.value);
  assert.equal(again.offset, '25');
  assert.equal(INFO.exec(again.info)?.[1], pick.text, 'the chosen device is the one opened');

  // Back to the default: the open input is reopened with it.
  await page.selectOption('dialog.settings select.sdevice', '');
  await page.waitForFunction((label) => {
    const t = document.querySelector('dialog.settings .sinfo').textContent;
    return !t.startsWith('Input: ' + label + ' · ') && !t.startsWith('Input: none');
  }, pick.text, { timeout: 10000 });
  assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('marbulon.settings')).inputDevice), '');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a chosen device that is gone falls back to the default and the list still shows', async () => {
  const ctx = await rig.browser.browser.newContext({ viewport: { width: 1400, height: 800 } });
  await ctx.addInitScript(() => {
    if (!localStorage.getItem('marbulon.settings')) localStorage.setItem('marbulon.settings', JSON.stringify({ inputDevice: 'unplugged-device', latencyOffsetMs: 7 }));
  });
  const page = await openClient(ctx, rig.url);
  const s = await openSettings(page);
  assert.ok(s.options.length > 1, JSON.stringify(s.options));
  assert.equal(s.chosen, '');
  assert.notEqual(INFO.exec(s.info)?.[1], 'none');
  assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('marbulon.settings'))), { inputDevice: '', latencyOffsetMs: 7 });
  await ctx.close();
});

test('device names go into the list as text', async () => {
  const ctx = await rig.browser.browser.newContext({ viewport: { width: 1400, height: 800 } });
  const evil = '<img src=x onerror="window.__pwned=1"><b>Mic</b>';
  await ctx.addInitScript((label) => {
    const list = navigator.mediaDevices.enumerateDevices.bind(navigator.mediaDevices);
    navigator.mediaDevices.enumerateDevices = async () => [...await list(), { kind: 'audioinput', deviceId: 'evil-1', label, groupId: 'g' }];
  }, evil);
  const page = await openClient(ctx, rig.url);
  const s = await openSettings(page);
  assert.ok(s.options.some((o) => o.value === 'evil-1' && o.text === evil), JSON.stringify(s.options));
  const injected = await page.evaluate(() => ({
    pwned: globalThis.__pwned ?? null,
    elements: document.querySelectorAll('dialog.settings select img, dialog.settings select b').length,
  }));
  assert.deepEqual(injected, { pwned: null, elements: 0 });
  await ctx.close();
});

test('a refused microphone: the list says why and the dialog still works', async () => {
  // No fake devices and no permission prompt to answer.
  const plain = await launchBrowser();
  try {
    const page = await openClient(plain.browser, rig.url);
    const s = await openSettings(page);
    assert.equal(s.options.length, 1);
    assert.match(s.options[0].text, /^Microphone not available: \S/);
    assert.match(s.info, /^Input: none · 0 ch · measured round-trip latency \d+\.\d ms \+ offset 0 ms is removed from each take\.$/);
    await page.fill('dialog.settings input.soffset', '-12');
    await page.press('dialog.settings input.soffset', 'Tab');
    assert.match(await infoText(page), / \+ offset -12 ms is removed/);
    await page.screenshot({ path: path.join(shots, 'settings-refused.png') });
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('dialog.settings[open]'), null, { timeout: 5000 });
    assert.deepEqual(page.errors, []);
  } finally {
    await plain.close();
  }
});

// Transport buttons as the recording flow wires them: run on the page's
// own transport, with a record toggle that counts (the recorder is not
// part of this page yet).
function installButtons(page) {
  return page.evaluate(async () => {
    const base = document.querySelector('link[rel="modulepreload"][href$="/app/views.js"]').href;
    const [{ Buttons, transport }, playback, ctx, views] = await Promise.all([
      import(new URL('../midi/buttons.js', base)), import(new URL('./playback.js', base)), import(new URL('./ctx.js', base)), import(base),
    ]);
    globalThis.__toggles = 0;
    const run = transport({
      store: ctx.store, engine: ctx.engine,
      play: playback.play, stop: playback.stop, home: playback.home, toggleLoop: playback.toggleLoop,
      toggleRecord: async () => {
        globalThis.__toggles++;
      },
      follow: (tick) => views.views.arrange.follow(tick), fail: ctx.fail, loading: playback.loading,
    });
    globalThis.__marbulon.settings.buttons = new Buttons(run);
  });
}

const handle = (page, bytes) => page.evaluate((b) => globalThis.__marbulon.settings.buttons.handle(Uint8Array.from(b)), bytes);
const table = (page) => page.$$eval('dialog.settings table.mbtable tr', (rows) => rows.map((r) => [
  r.querySelector('.mblabel').textContent,
  r.querySelector('.mbkeys').textContent,
  [...r.querySelectorAll('button')].map((b) => b.textContent).join(' '),
]));
const row = (page, action) => `dialog.settings tr[data-action="${action}"]`;

test('the buttons table learns, cancels and clears, and learnt buttons act', async () => {
  const page = await openClient(rig.browser.browser, rig.url);
  await installButtons(page);
  await openSettings(page);
  assert.equal(await page.$eval('dialog.settings .mbuttons h4', (e) => e.textContent), 'Keyboard buttons');
  assert.deepEqual(await table(page), [
    ['Play', 'MMC Play, MMC Deferred play, MMC Pause, MIDI Start, MIDI Continue', 'Learn'],
    ['Stop', 'MMC Stop, MIDI Stop', 'Learn'],
    ['Record', 'MMC Record, MMC Record exit', 'Learn'],
    ['Loop on/off', '—', 'Learn'],
    ['Back a bar', 'MMC Rewind', 'Learn'],
    ['Forward a bar', 'MMC Fast forward', 'Learn'],
    ['Metronome on/off', '—', 'Learn'],
  ]);

  // Learn, then Cancel: nothing changes.
  await page.click(row(page, 'record') + ' .mblearn');
  assert.deepEqual((await table(page))[2], ['Record', 'press a button on the keyboard…', 'Cancel']);
  await page.click(row(page, 'record') + ' .mblearn');
  assert.deepEqual((await table(page))[2], ['Record', 'MMC Record, MMC Record exit', 'Learn']);
  assert.equal(await handle(page, [0xb0, 20, 127]), false, 'not learning any more');

  // Learn Record on controller 20; the pedal is refused on the way.
  await page.click(row(page, 'record') + ' .mblearn');
  assert.equal(await handle(page, [0xb0, 64, 127]), false);
  assert.equal((await table(page))[2][1], 'press a button on the keyboard…');
  assert.equal(await handle(page, [0xb0, 20, 127]), true);
  assert.deepEqual((await table(page))[2], ['Record', 'controller 20 (ch 1), MMC Record, MMC Record exit', 'Learn Clear']);
  assert.equal(await page.evaluate(() => globalThis.__toggles), 0, 'the learning press records nothing');
  assert.equal(await handle(page, [0xb0, 20, 0]), true);
  assert.equal(await handle(page, [0xb0, 20, 127]), true);
  assert.equal(await page.evaluate(() => globalThis.__toggles), 1, 'controller 20 now toggles recording');

  // A note for Loop, learnt and then shown.
  await page.click(row(page, 'loop') + ' .mblearn');
  await handle(page, [0x93, 48, 90]);
  assert.deepEqual((await table(page))[3], ['Loop on/off', 'note 48 (ch 4)', 'Learn Clear']);
  assert.deepEqual(await page.evaluate(() => globalThis.__marbulon.settings.buttons.noteButtons()), [[0x93, 48]]);

  // Closing the dialog while learning stops it.
  await page.click(row(page, 'metronome') + ' .mblearn');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('dialog.settings[open]'));
  // The dialog's close event comes in a task of its own after the close.
  await page.waitForFunction(() => globalThis.__marbulon.settings.buttons.learning === '', null, { timeout: 5000 });
  assert.equal(await handle(page, [0xb0, 21, 127]), false);
  await page.screenshot({ path: path.join(shots, 'settings-closed.png') });

  // Kept over a reload.
  await page.reload();
  await clientReady(page);
  await installButtons(page);
  await openSettings(page);
  assert.deepEqual((await table(page)).map((r) => r[1]).slice(2, 4), ['controller 20 (ch 1), MMC Record, MMC Record exit', 'note 48 (ch 4)']);
  await page.click(row(page, 'record') + ' .mblearn');
  for (const dpr of [1, 2]) {
    const shot = await rig.browser.browser.newPage({ viewport: { width: 1100, height: 760 }, deviceScaleFactor: dpr });
    shot.on('pageerror', () => {});
    await shot.goto(rig.url);
    await clientReady(shot);
    await installButtons(shot);
    await openSettings(shot);
    await shot.click(row(shot, 'record') + ' .mblearn');
    assert.equal(await handle(shot, [0xb2, 20, 127]), true);
    await shot.click(row(shot, 'stop') + ' .mblearn');
    await shot.screenshot({ path: path.join(shots, `settings-dpr${dpr}.png`) });
    await shot.close();
  }

  // Clear gives the key back: nothing learnt, nothing stored.
  await page.click(row(page, 'record') + ' .mblearn');
  await page.click(row(page, 'record') + ' .mbclear');
  assert.deepEqual((await table(page))[2], ['Record', 'MMC Record, MMC Record exit', 'Learn']);
  await page.click(row(page, 'loop') + ' .mbclear');
  assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('marbulon.midiButtons'))), {});
  assert.equal(await handle(page, [0xb0, 20, 127]), false);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('MMC Play starts playback, Forward a bar restarts it there, MIDI Stop stops it', async () => {
  const page = await openClient(rig.browser.browser, rig.url);
  await page.mouse.click(5, 300);
  await installButtons(page);
  await page.evaluate(() => {
    const { engine } = globalThis.__marbulon;
    globalThis.__plays = [];
    const play = engine.play.bind(engine);
    engine.play = (o) => {
      globalThis.__plays.push(o.seekSec);
      play(o);
    };
  });
  assert.equal(await handle(page, [0xf0, 0x7f, 0x7f, 0x06, 0x02, 0xf7]), true);
  await page.waitForFunction(() => globalThis.__marbulon.store.transport.playing, null, { timeout: 10000 });
  assert.deepEqual(await page.evaluate(() => globalThis.__plays), [0]);
  // Forward a bar from wherever the playhead is now: the next bar line.
  const moved = await page.evaluate(() => {
    const { store, settings } = globalThis.__marbulon;
    const before = store.playheadTick;
    const consumed = settings.buttons.handle(Uint8Array.from([0xf0, 0x06, 0x04]));
    const bars = store.timing.bars.map((b) => b.tick);
    return { consumed, before, after: store.playheadTick, bars, sec: store.tickToSec(store.playheadTick) };
  });
  assert.equal(moved.consumed, true);
  assert.ok(moved.bars.includes(moved.after) && moved.after > moved.before && moved.after - moved.before <= 3840, JSON.stringify(moved));
  await page.waitForFunction(() => globalThis.__plays.length === 2, null, { timeout: 10000 });
  assert.ok(Math.abs((await page.evaluate(() => globalThis.__plays[1])) - moved.sec) < 1e-9, 'playback restarted at the bar');
  assert.equal(await page.evaluate(() => globalThis.__marbulon.store.transport.playing), true);
  assert.equal(await handle(page, [0xfc]), true);
  await page.waitForFunction(() => !globalThis.__marbulon.store.transport.playing, null, { timeout: 10000 });
  // Stopped: Stop goes Home.
  assert.equal(await handle(page, [0xf0, 0x06, 0x01]), true);
  await page.waitForFunction(() => globalThis.__marbulon.store.playheadTick === 0, null, { timeout: 10000 });
  assert.deepEqual(page.errors, []);
  await page.close();
});
