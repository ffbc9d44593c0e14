// The producer panel on a real folder-mode server whose producer talks to
// the scripted model service: a turn typed and sent with Enter streams into
// the panel with its tool lines and cost line, its edits are history rows
// that ⌘Z takes back one at a time; proposals are auditioned (drawn in
// their clip), committed, discarded, chords applied; the producer's commit
// of the user's own clip is refused and changes nothing; a busy producer's
// 409, a server without one, malformed and hostile messages, a very long
// reply. Read back from the server's project and history.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openClient } from '../tools/browser.mjs';
import { command } from '../tools/server.mjs';
import { openRig } from '../tools/rig.mjs';
import { startFakeModel, reply } from '../tools/fakemodel.mjs';

const shots = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/web-shots');
const HOSTILE = '<img src=x onerror="window.__pwned=1">';
const BAR = 3840;
const notes = [0, 480, 960, 1440, 1920, 2400, 2880, 3360].map((tick, i) => ({ tick, dur: 400, pitch: 40 + (i % 4) * 3, vel: 100 }));
const prov = { generator: 'test/seed', version: '1', seed: 1 };

let fake;
let rig;
let srv;
let browser;

async function song(base) {
  await command(base, 'AddTrack', { id: 'keys', name: 'Keys', role: 'keys', instrument: { bank: 'gm', program: 0 } });
  await command(base, 'AddTrack', { id: 'bass', name: 'Bass', role: 'bass', instrument: { bank: 'gm', program: 33 } });
  const one = [{ tick: 0, dur: 960, pitch: 60, vel: 90 }];
  await command(base, 'AddClip', { trackId: 'keys', clip: { id: 'k1', start: 0, len: 2 * BAR, origin: 'human', notes: one } });
  await command(base, 'AddClip', { trackId: 'keys', clip: { id: 'k2', start: 4 * BAR, len: 2 * BAR, origin: 'human', notes: one } });
  const stage = (trackId, startTick, endTick, label, rationale) =>
    command(base, 'StageVariants', { slot: { trackId, startTick, endTick }, variants: [{ id: '', label, rationale, notes, provenance: prov }] });
  await stage('keys', 0, 2 * BAR, 'Brighter keys', 'more movement');
  await stage('keys', 4 * BAR, 6 * BAR, 'Keys idea', 'for the producer');
  await stage('bass', 2 * BAR, 4 * BAR, HOSTILE, HOSTILE);
}

before(async () => {
  await fs.mkdir(shots, { recursive: true });
  fake = await startFakeModel();
  rig = await openRig({
    args: (dir) => ['-dir', path.join(dir, 'song'), '-provider', 'openai', '-base-url', fake.url + '/v1', '-ledger', path.join(dir, 'spend.jsonl')],
    server: { chat: true },
    seed: song,
  });
  ({ srv, browser } = rig);
});

after(async () => {
  await rig?.close();
  await fake?.stop();
});

const get = async (p) => (await fetch(new URL(p, srv.url))).json();
const project = async () => (await get('/api/project')).project;
const clipOf = (p, id) => p.tracks.flatMap((t) => t.clips || []).find((c) => c.id === id);
const variantOf = (p, clipId) => clipOf(p, clipId)?.variants?.[0];

// The producer's state (its cost line, the last turn's chord options) is
// in: cards made anew when it comes would take a focus or a click.
const stateIn = (page) => page.waitForFunction(() => document.querySelector('#chat .chat-cost').textContent, null, { timeout: 8000 });

async function openPage(dpr) {
  const page = await openClient(browser.browser, srv.url, {
    dpr,
    async setup(p) {
      p.sent = [];
      p.on('request', (r) => {
        if (r.method() === 'POST' && /\/api\/(commands|chat|chords)/.test(r.url())) p.sent.push([new URL(r.url()).pathname, JSON.parse(r.postData() || 'null')]);
      });
    },
  });
  await stateIn(page);
  return page;
}

const entries = (page) => page.$$eval('#chat .msg', (ns) => ns.map((n) => [n.className.replace('msg ', ''), n.textContent]));
const cost = (page) => page.textContent('#chat .chat-cost');
const idle = (page) => page.waitForFunction(() => !document.querySelector('#chat').classList.contains('busy'), null, { timeout: 20000 });
async function synced(page) {
  const want = (await project()).rev;
  await page.waitForFunction((w) => globalThis.__marbulon.store.rev >= w, want, { timeout: 8000 });
}
// Sends text as the songwriter does and returns once the turn has begun:
// the panel draws its busy state in the next frame, so a wait for it to end
// that starts at once could see the state before the Enter. A turn that
// ended within that frame has shown its answer already.
async function say(page, text) {
  const before = (await entries(page)).length;
  await page.click('#chat .chat-input');
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
  await page.waitForFunction((n) => document.querySelector('#chat').classList.contains('busy') || document.querySelectorAll('#chat .msg').length > n + 1, before, { timeout: 20000 });
}
const card = (page, label) => page.locator('#chat .card').filter({ hasText: label });

test('a turn streams into the panel with its tool lines and cost line; each edit is a history row and ⌘Z takes back the last', async () => {
  const page = await openPage(1);
  assert.equal(await page.getAttribute('#chat .chat-input', 'placeholder'), 'Ask the producer… (Enter to send)');
  assert.equal(await cost(page), 'planner local:claude-sonnet-5-5 · fast local:claude-haiku-5-5 · spent $0.0000 of $1.00');
  const before = await project();
  await fake.pushed(
    reply({
      delayMs: 1500,
      calls: [
        { name: 'add_section', input: { name: 'Verse', start_bar: 1, end_bar: 2 } },
        { name: 'set_tempo', input: { bpm: 96 } },
        { name: HOSTILE, input: {} },
        { name: 'propose_chords', input: { start_bar: 1, end_bar: 2, options: [{ label: HOSTILE, chords: 'C | G', rationale: 'two ' + HOSTILE }] } },
      ],
    }),
    reply({ text: 'Added a verse ' + HOSTILE + ' and set the tempo to 96.\nThe rest stays.' }),
  );
  await say(page, '  add a verse and set the tempo  ');
  // While the producer answers, a second Enter sends nothing and keeps the text.
  await page.waitForSelector('#chat.busy');
  await page.keyboard.type('and a bridge');
  await page.keyboard.press('Enter');
  assert.equal(await page.inputValue('#chat .chat-input'), 'and a bridge');
  await idle(page);
  assert.deepEqual(page.sent.filter(([p]) => p === '/api/chat').map(([, b]) => b.message), ['add a verse and set the tempo']);

  const got = await entries(page);
  assert.deepEqual(got.map(([k]) => k), ['user', 'tool', 'tool', 'tool failed', 'tool', 'producer']);
  assert.equal(got[0][1], 'add a verse and set the tempo');
  assert.match(got[1][1], /^· add_section {2}→ [^\n]+$/);
  assert.match(got[2][1], /^· set_tempo {2}→ [^\n]+$/);
  assert.equal(got[3][1], '· ' + HOSTILE + '  ✗ error: unknown tool "' + HOSTILE.replace(/"/g, '\\"') + '"');
  assert.match(got[4][1], /^· propose_chords {2}→ /);
  assert.equal(got[5][1], 'Added a verse ' + HOSTILE + ' and set the tempo to 96.\nThe rest stays.');
  assert.match(await cost(page), /^local:claude-(sonnet|haiku)-5-5 · \$0\.0000 this turn · session \$0\.0000 · total \$0\.0000 of \$1\.00$/);
  // Nothing the producer sent became markup.
  assert.equal(await page.evaluate(() => document.querySelectorAll('#chat img').length), 0);
  assert.equal(await page.evaluate(() => globalThis.__pwned), undefined);
  const chords = card(page, 'chords · bars 1-2');
  assert.equal(await chords.locator('.card-title b').textContent(), HOSTILE);
  assert.equal(await chords.locator('.card-chords').textContent(), 'C | G');

  // The turn's edits: one history row each, the producer's, in one group.
  const hist = await get('/api/history');
  const turn = hist.items.filter((i) => i.actor === 'llm');
  assert.equal(turn.length, 2, JSON.stringify(hist.items.slice(0, 3)));
  assert.equal(new Set(turn.map((i) => i.group)).size, 1);
  let p = await project();
  assert.equal(p.tempoMap[0].bpm, 96);
  assert.deepEqual(p.sections.map((s) => s.name), ['Verse']);
  assert.equal(p.rev, before.rev + 2);
  await page.screenshot({ path: path.join(shots, 'chat-turn-dpr1.png') });

  // One ⌘Z (here Ctrl+Z) takes back the last of them only.
  await synced(page);
  await page.click('#transport .info');
  await page.keyboard.press('Control+z');
  await page.waitForFunction((r) => globalThis.__marbulon.store.rev > r, p.rev, { timeout: 8000 });
  p = await project();
  assert.equal(p.tempoMap[0].bpm, 120);
  assert.deepEqual(p.sections.map((s) => s.name), ['Verse']);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('proposals: audition plays the variant drawn in its clip, commit and discard send their commands, chords apply', async () => {
  for (const dpr of [1, 2]) {
    const page = await openPage(dpr);
    await synced(page);
    const p = await project();
    const bassId = variantOf(p, (p.tracks[1].clips || [])[0].id).id;
    // In track order, by clip start; the bass's label and rationale as text.
    const titles = await page.$$eval('#chat .card:not(.chords) .card-title', (ns) => ns.map((n) => n.textContent));
    assert.deepEqual(titles.map((t) => t.replace(/ · [0-9a-z]{1,6}$/, '')), [
      'Brighter keys Keys · bars 1-2', 'Keys idea Keys · bars 5-6', HOSTILE + ' Bass · bars 3-4',
    ]);
    assert.equal(await card(page, 'Bass · bars 3-4').locator('.card-why').textContent(), HOSTILE);

    // Where the bass's pending clip is, and how much of its box below the
    // title strip is in the variant's colour: nothing before, its notes
    // once auditioned.
    await page.evaluate(() => globalThis.__marbulon.store.setView({ pxPerTick: 0.03, scrollTick: 0, scrollY: 0 }));
    const variantPixels = () => page.evaluate(() => {
      const { arrange, store } = globalThis.__marbulon;
      arrange.draw();
      const t = store.tracks[1];
      const c = t.clips[0];
      const d = arrange.main.dpr;
      const x = arrange.vp.x(c.start) + 2;
      const w = (c.end - c.start) * arrange.vp.pxPerTick - 4;
      const y = globalThis.__marbulon.TOP + store.laneY[1] - store.ui.scrollY + 3 + 14;
      const ctx = document.querySelector('#arrange').getContext('2d');
      const img = ctx.getImageData(Math.round(x * d), Math.round(y * d), Math.round(w * d), Math.round(30 * d)).data;
      let n = 0;
      for (let i = 0; i < img.length; i += 4) if (Math.abs(img[i] - 255) < 8 && Math.abs(img[i + 1] - 180) < 10 && Math.abs(img[i + 2] - 84) < 12) n++;
      return n;
    });
    assert.equal(await variantPixels(), 0);
    const scheduled = [];
    page.on('request', (r) => r.url().includes('/api/schedule') && scheduled.push(new URL(r.url()).searchParams.get('variant')));
    const bass = card(page, 'Bass · bars 3-4');
    await bass.getByRole('button', { name: '▶ Audition' }).click();
    await page.waitForFunction(() => globalThis.__marbulon.store.transport.playing, null, { timeout: 30000 }).catch(async (e) => {
      const st = await page.evaluate(() => ({ status: document.querySelector('#status').textContent, ui: globalThis.__marbulon.store.ui.auditionId, t: globalThis.__marbulon.store.transport }));
      throw new Error(e.message + ' ' + JSON.stringify(st) + ' ' + JSON.stringify(page.errors) + page.logs.join('\n'));
    });
    assert.equal(await bass.locator('[data-act="audition"]').textContent(), '■ Stop');
    assert.equal(await page.evaluate(() => globalThis.__marbulon.store.ui.auditionId), bassId);
    assert.deepEqual(scheduled, [bassId]);
    assert.ok((await variantPixels()) > 20 * dpr * dpr, 'the variant\'s notes are drawn in the clip');
    await page.screenshot({ path: path.join(shots, `chat-audition-dpr${dpr}.png`) });
    await bass.getByRole('button', { name: '■ Stop' }).click();
    await page.waitForFunction(() => !globalThis.__marbulon.store.transport.playing);
    assert.equal(await bass.locator('[data-act="audition"]').textContent(), '▶ Audition');
    assert.equal(await variantPixels(), 0);
    await page.close();
  }

  const page = await openPage(1);
  await synced(page);
  let p = await project();
  const keysId = variantOf(p, 'k1').id;
  const bassClip = p.tracks[1].clips[0];
  const bassId = bassClip.variants[0].id;
  let n = page.sent.length;
  await card(page, 'Brighter keys').getByRole('button', { name: 'Commit' }).click();
  await page.waitForFunction((r) => globalThis.__marbulon.store.rev > r, p.rev, { timeout: 8000 });
  assert.deepEqual(page.sent.slice(n), [['/api/commands', { type: 'CommitVariant', cmd: { slot: { trackId: 'keys', startTick: 0, endTick: 2 * BAR }, variantId: keysId }, baseRev: p.rev }]]);
  p = await project();
  assert.equal(clipOf(p, 'k1').origin, 'generated');
  assert.equal(clipOf(p, 'k1').notes.length, notes.length);
  // Selected once the command's answer is in, which can follow the update.
  await page.waitForFunction(() => globalThis.__marbulon.store.ui.selectedClipId === 'k1', null, { timeout: 5000 });

  n = page.sent.length;
  await card(page, 'Bass · bars 3-4').getByRole('button', { name: 'Discard' }).click();
  await page.waitForFunction((r) => globalThis.__marbulon.store.rev > r, p.rev, { timeout: 8000 });
  assert.deepEqual(page.sent.slice(n).map(([, b]) => [b.type, b.cmd]), [['DiscardVariants', { slot: { trackId: 'bass', startTick: 2 * BAR, endTick: 4 * BAR }, variantIds: [bassId] }]]);
  p = await project();
  assert.equal(clipOf(p, bassClip.id), undefined, 'the pending clip went with its last variant');
  assert.equal(await card(page, 'Bass · bars 3-4').count(), 0);

  await card(page, 'chords · bars 1-2').getByRole('button', { name: 'Use these chords' }).click();
  await page.waitForFunction(() => document.querySelector('#status').textContent === 'chords applied', null, { timeout: 8000 });
  p = await project();
  assert.deepEqual(p.chords.map((c) => c.tick), [0, BAR]);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the producer asked to commit over the user\'s own clip is refused in its tool line and nothing changes', async () => {
  const page = await openPage(1);
  await synced(page);
  const p0 = await project();
  const id = variantOf(p0, 'k2').id;
  await fake.pushed(reply({ calls: [{ name: 'commit_variant', input: { variant_id: id } }] }), reply({ text: 'That clip is yours; it stays.' }));
  await say(page, 'yes, apply it');
  await idle(page);
  const got = await entries(page);
  const line = got.find(([, t]) => t.startsWith('· commit_variant'));
  assert.equal(line[0], 'tool failed');
  assert.match(line[1], /^· commit_variant {2}✗ error: .*clip is human-authored.*propose variants instead$/);
  const p1 = await project();
  assert.equal(p1.rev, p0.rev);
  assert.deepEqual(clipOf(p1, 'k2'), clipOf(p0, 'k2'));
  await page.close();
});

test('a card\'s button keeps the keyboard focus through a turn\'s end and the snapshot after it, which leave the proposals as they were', async () => {
  const page = await openPage(1);
  await synced(page);
  await card(page, 'Keys idea').getByRole('button', { name: 'Discard' }).focus();
  await page.evaluate(() => {
    globalThis.__snapshots = 0;
    globalThis.__marbulon.store.addEventListener('project', () => globalThis.__snapshots++);
  });
  // A turn from elsewhere with an edit beside the proposals: the focus
  // stays where the user put it.
  await fake.pushed(reply({ calls: [{ name: 'set_tempo', input: { bpm: 100 } }] }), reply({ text: 'Nothing to change here.' }));
  const res = await fetch(new URL('/api/chat', srv.url), { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"message":"anything to change?"}' });
  assert.equal(res.status, 202);
  await page.waitForFunction(() => globalThis.__snapshots > 0 && [...document.querySelectorAll('#chat .msg.producer')].some((n) => n.textContent === 'Nothing to change here.'), null, { timeout: 10000 });
  const focused = await page.evaluate(() => {
    const a = document.activeElement;
    return [a?.dataset.act, a?.closest('.card')?.querySelector('.card-title b')?.textContent];
  });
  assert.deepEqual(focused, ['discard', 'Keys idea']);
  await page.close();
});

test('a turn whose "changed" notices never reach the page still shows its edits once it ends', async () => {
  const page = await openClient(browser.browser, srv.url, {
    async setup(p) {
      await p.routeWebSocket(/\/ws/, (ws) => {
        const server = ws.connectToServer();
        server.onMessage((m) => {
          if (!String(m).startsWith('{"type":"changed"')) ws.send(m);
        });
      });
    },
  });
  const bpm = () => page.evaluate(() => globalThis.__marbulon.store.project.tempoMap[0].bpm);
  const was = await bpm();
  await fake.pushed(reply({ calls: [{ name: 'set_tempo', input: { bpm: 90 } }] }), reply({ text: 'Slower now.' }));
  await say(page, 'slow it down');
  assert.notEqual(was, 90);
  await page.waitForFunction(() => globalThis.__marbulon.store.project.tempoMap[0].bpm === 90, null, { timeout: 10000 }).catch(() => {});
  assert.equal(await bpm(), 90, 'the page shows the turn\'s tempo');
  assert.equal((await project()).tempoMap[0].bpm, 90);
  await page.close();
});

test('a turn running elsewhere: the page\'s message is refused with the server\'s text and stays in the field', async () => {
  const page = await openPage(1);
  await page.click('#chat .chat-input');
  await page.keyboard.type('hello?');
  await fake.pushed(reply({ delayMs: 4000, text: 'Slow answer.' }));
  const res = await fetch(new URL('/api/chat', srv.url), { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"message":"from another tab"}' });
  assert.equal(res.status, 202);
  await page.keyboard.press('Enter');
  await page.waitForSelector('#chat .msg.error');
  assert.deepEqual((await entries(page)).slice(-2), [['user', 'hello?'], ['error', 'the producer is still answering the previous message']]);
  assert.equal(await page.inputValue('#chat .chat-input'), 'hello?');
  // The other tab's turn still arrives here, and the page goes on.
  await page.waitForFunction(() => [...document.querySelectorAll('#chat .msg.producer')].some((n) => n.textContent === 'Slow answer.'), null, { timeout: 10000 });
  assert.equal(await page.evaluate(() => document.querySelector('#chat').classList.contains('busy')), false);
  await page.close();
});

test('malformed chat messages are ignored with a console line; a very long reply scrolls and the page answers', async () => {
  const page = await openClient(browser.browser, srv.url, {
    async setup(p) {
      // Extra messages on the page's own event socket, beside the server's.
      await p.routeWebSocket(/\/ws/, (ws) => {
        ws.connectToServer();
        p.inject = (m) => ws.send(typeof m === 'string' ? m : JSON.stringify(m));
      });
    },
  });
  const before = await entries(page);
  for (const m of [{ type: 'chat.text', text: 5 }, { type: 'chat.tool' }, { type: 'chat.done', costUsd: 'lots' }, { type: 'chat.bogus' }, '{"type":"chat.text"']) page.inject(m);
  page.inject({ type: 'chat.text', text: 'still here' });
  await page.waitForFunction(() => [...document.querySelectorAll('#chat .msg.producer')].some((n) => n.textContent === 'still here'));
  assert.deepEqual((await entries(page)).slice(before.length), [['producer', 'still here']]);
  assert.equal(page.logs.filter((l) => l.startsWith('bad chat event')).length, 4, page.logs.join('\n'));
  assert.ok(page.logs.some((l) => l.startsWith('bad event')));
  assert.deepEqual(page.errors, []);

  const long = Array.from({ length: 4000 }, (_, i) => `line ${i} of a very long reply ` + 'la '.repeat(20)).join('\n');
  await fake.pushed(reply({ text: long }));
  await say(page, 'tell me everything');
  await idle(page);
  const box = await page.evaluate(() => {
    const l = document.querySelector('#chat .chat-log');
    return { h: l.scrollHeight, c: l.clientHeight, top: l.scrollTop };
  });
  assert.ok(box.h > 20 * box.c, JSON.stringify(box));
  assert.ok(box.top + box.c >= box.h - 2, 'scrolled to the end: ' + JSON.stringify(box));
  // Still answering: a key in the field shows at once, the log scrolls back.
  await page.click('#chat .chat-input');
  await page.keyboard.type('ok');
  assert.equal(await page.inputValue('#chat .chat-input'), 'ok');
  await page.mouse.move(1200, 200);
  await page.mouse.wheel(0, -2000);
  await page.waitForFunction((t) => document.querySelector('#chat .chat-log').scrollTop < t, box.top);
  await page.screenshot({ path: path.join(shots, 'chat-long-dpr1.png') });
  await page.close();
});

test('a log of many entries keeps their order, ends scrolled to the last, and shows the first again when scrolled back', async () => {
  const page = await openClient(browser.browser, srv.url, {
    async setup(p) {
      await p.routeWebSocket(/\/ws/, (ws) => {
        ws.connectToServer();
        p.inject = (m) => ws.send(JSON.stringify(m));
      });
    },
  });
  // The chat state (the cards of the last turn) is in before the lines come.
  await stateIn(page);
  const before = (await entries(page)).length;
  const names = Array.from({ length: 250 }, (_, i) => 'step_' + i);
  for (const name of names) page.inject({ type: 'chat.tool', name });
  await page.waitForFunction(() => [...document.querySelectorAll('#chat .msg.tool')].some((n) => n.textContent === '· step_249'), null, { timeout: 10000 });
  assert.deepEqual((await entries(page)).slice(before), names.map((n) => ['tool', '· ' + n]));
  // In the log's box, drawn and under the pointer there; a block that comes
  // into view is drawn with the next frame.
  const shows = (text) => page.waitForFunction((text) => {
    const l = document.querySelector('#chat .chat-log').getBoundingClientRect();
    const n = [...document.querySelectorAll('#chat .msg')].find((m) => m.textContent === text);
    const r = n.getBoundingClientRect();
    return r.height > 0 && r.top >= l.top - 1 && r.bottom <= l.bottom + 1 && document.elementFromPoint(r.left + 8, (r.top + r.bottom) / 2) === n;
  }, text, { timeout: 5000 }).then(() => true, () => page.evaluate((text) => {
    const l = document.querySelector('#chat .chat-log');
    const n = [...document.querySelectorAll('#chat .msg')].find((m) => m.textContent === text);
    const r = n.getBoundingClientRect();
    return JSON.stringify({ log: l.getBoundingClientRect(), st: l.scrollTop, sh: l.scrollHeight, r, hit: document.elementFromPoint(r.left + 8, (r.top + r.bottom) / 2)?.outerHTML.slice(0, 300) });
  }, text));
  assert.equal(await shows('· step_249'), true, 'the log ends scrolled to its last entry');
  // A turn that ends with chord options grows the cards below the log, and
  // its last line stays in view.
  const height = () => page.$eval('#chat .chat-log', (l) => l.clientHeight);
  const tall = await height();
  const option = (i) => ({ id: 'o' + i, label: 'Option ' + i, startBar: 1, endBar: 2, bars: ['C', 'G'], rationale: 'why ' + i });
  page.inject({ type: 'chat.done', model: 'm', costUsd: 0, sessionUsd: 0, ledgerUsd: 0, maxUsd: 1, chordOptions: [1, 2, 3].map(option) });
  await page.waitForFunction(() => document.querySelectorAll('#chat .card.chords').length === 3);
  assert.ok((await height()) < tall - 20, `the cards took room from the log (${tall} → ${await height()} px)`);
  const still = await shows('· step_249');
  assert.equal(still, true, 'the last entry still shows above the cards: ' + still);
  const log = await page.locator('#chat .chat-log').boundingBox();
  await page.mouse.move(log.x + log.width / 2, log.y + log.height / 2);
  await page.mouse.wheel(0, -1e6);
  const first = (await entries(page))[0][1];
  assert.equal(await shows(first), true, 'scrolled back, the first entry shows');
  await page.screenshot({ path: path.join(shots, 'chat-log-top-dpr1.png') });
  await page.close();
});

test('a long reply streamed in many pieces reads and lays out as the same text sent whole, with no row added or lost where pieces join', async () => {
  for (const dpr of [1, 2]) {
    const page = await openClient(browser.browser, srv.url, {
      dpr,
      async setup(p) {
        await p.routeWebSocket(/\/ws/, (ws) => {
          ws.connectToServer();
          p.inject = (m) => ws.send(JSON.stringify(m));
        });
      },
    });
    // Blank lines, lines that wrap, markup; deltas cut inside lines, at
    // their breaks and between two breaks.
    const lines = Array.from({ length: 260 }, (_, i) => (i % 37 === 5 ? '' : `line ${i} ` + 'la '.repeat(i % 23) + (i % 11 === 0 ? 'and one that wraps over the panel width '.repeat(3) : '') + (i === 99 ? HOSTILE : '')));
    const text = lines.join('\n') + '\n\n';
    const deltas = [];
    for (let i = 0; i < text.length; i += 29) deltas.push(text.slice(i, i + 29));
    // A few at a time, so that the entry grows over many frames.
    for (let i = 0; i < deltas.length; i += 6) {
      for (const d of deltas.slice(i, i + 6)) page.inject({ type: 'chat.text', text: d });
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    }
    page.inject({ type: 'chat.error', error: 'cut off' });
    page.inject({ type: 'chat.text', text });
    await page.waitForFunction((t) => [...document.querySelectorAll('#chat .msg.producer')].filter((n) => n.textContent === t).length === 2, text, { timeout: 20000 });
    const [streamed, whole] = await page.$$eval('#chat .msg.producer', (ns) => ns.slice(-2).map((n) => ({ text: n.textContent, h: n.getBoundingClientRect().height, blocks: n.children.length })));
    assert.equal(streamed.text, text);
    assert.equal(whole.text, text);
    assert.ok(streamed.blocks > 2, 'the streamed reply was laid out in pieces: ' + streamed.blocks);
    assert.equal(streamed.h, whole.h, 'dpr ' + dpr);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#chat img').length), 0);
    // The rows around the first join.
    await page.evaluate(() => {
      const n = [...document.querySelectorAll('#chat .msg.producer')].at(-2);
      const l = document.querySelector('#chat .chat-log');
      l.scrollTop += n.children[1].getBoundingClientRect().top - l.getBoundingClientRect().top - 200;
    });
    await page.screenshot({ path: path.join(shots, `chat-long-join-dpr${dpr}.png`) });
    await page.close();
  }
});

test('"Generate ideas" in a lane\'s menu stages ideas and brings the producer panel with them', async () => {
  const page = await openPage(1);
  await synced(page);
  await page.click('.sidetabs [data-side="browser"]');
  assert.equal(await page.isHidden('#chat'), true);
  const before = await page.locator('#chat .card:not(.chords)').count();
  const at = await page.evaluate((BAR) => {
    const { arrange, store, TOP } = globalThis.__marbulon;
    store.setView({ pxPerTick: 0.015, scrollTick: 0, scrollY: 0 });
    store.setSelection({ trackIds: ['bass'], startTick: 8 * BAR, endTick: 10 * BAR });
    arrange.syncViewport();
    const r = arrange.overlay.getBoundingClientRect();
    return { x: r.left + arrange.vp.x(9 * BAR), y: r.top + TOP + store.laneY[1] - store.ui.scrollY + 30 };
  }, BAR);
  await page.mouse.click(at.x, at.y, { button: 'right' });
  await page.waitForSelector('.ctxmenu');
  assert.equal(await page.locator('.ctxmenu .mhead').first().textContent(), 'Generate ideas · bars 9-10');
  await page.locator('.ctxmenu .item').first().click();
  await page.waitForFunction(() => [...document.querySelectorAll('.toast')].some((t) => t.textContent === '3 ideas staged: audition them under Proposals'), null, { timeout: 20000 });
  assert.equal(await page.isHidden('#chat'), false);
  await page.waitForFunction((n) => document.querySelectorAll('#chat .card:not(.chords)').length === n + 3, before, { timeout: 8000 });
  const p = await project();
  const staged = p.tracks[1].clips.find((c) => c.start === 8 * BAR);
  assert.equal(staged.variants.length, 3);
  assert.equal(await page.locator('#chat .card').filter({ hasText: 'Bass · bars 9-10' }).count(), 3);
  await page.close();
});
