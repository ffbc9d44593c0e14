// The producer panel's benchmark, not part of the tests: a real server
// whose producer talks to the scripted model service.
//
// 1. 5,000 chat.text events streamed through turns of six model calls
//    (five with a tool call, each call's reply carrying text): main-thread
//    work per frame (Chromium's trace, all of the page's main-thread tasks,
//    cut per frame) while the first and the last turns stream, and the
//    script time of each chat.text message's handling, the first thousand
//    beside the last thousand.
// 2. From the Enter key to the first character of the reply on the page,
//    beside the scripted service's own first byte as `curl -sN` sees it,
//    in one run, alternating; the service waits as long before answering
//    in both (a model's time to its first token).
// 3. One long reply (LONG_LINES lines) streamed into one entry as many
//    chat.text messages put on the page's own socket, a few per frame: the
//    length of each layout, the first fifth of the reply beside the last.
//
// Run: node --experimental-websocket bench/chat.mjs   (MARBULON_WEB_DIR serves
// that client folder instead of the one built into the server)
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import fs from 'node:fs/promises';
import { launchBrowser } from '../tools/browser.mjs';
import { startServer, command, tempDir } from '../tools/server.mjs';
import { startFakeModel, reply } from '../tools/fakemodel.mjs';
import { loadAvg, stat, traced, workPerMark } from './trace.mjs';

const EVENTS = Number(process.env.CHAT_BENCH_EVENTS) || 5000;
const STEPS = 6;
const FIRST_TOKEN_MS = 300;
const LONG_LINES = Number(process.env.CHAT_BENCH_LONG_LINES) || 3000;
const ROUNDS = 11; // fewer than the turns after which the producer compacts its history

// In the page, before it loads: every event-socket message's handling is
// timed (the handler the page installed, not the parse the bench does to
// see its type), and a mark is set on every animation frame while asked.
function instrument() {
  globalThis.__chatCost = [];
  globalThis.__frames = 0;
  const desc = Object.getOwnPropertyDescriptor(WebSocket.prototype, 'onmessage');
  Object.defineProperty(WebSocket.prototype, 'onmessage', {
    set(fn) {
      desc.set.call(this, (ev) => {
        const t0 = performance.now();
        fn(ev);
        const dt = performance.now() - t0;
        if (typeof ev.data === 'string' && ev.data.startsWith('{"type":"chat.text"')) globalThis.__chatCost.push(dt);
      });
    },
    get() {
      return desc.get.call(this);
    },
  });
  globalThis.__markFrames = (on) => {
    globalThis.__marking = on;
    const tick = () => {
      if (!globalThis.__marking) return;
      performance.mark('fr' + globalThis.__frames++);
      requestAnimationFrame(tick);
    };
    if (on) requestAnimationFrame(tick);
  };
}

const webDir = process.env.MARBULON_WEB_DIR ? path.resolve(process.env.MARBULON_WEB_DIR) : '';
const fake = await startFakeModel();
const dir = await tempDir('marbulon-chatbench-');
const srv = await startServer({
  chat: true,
  args: ['-dir', path.join(dir, 'song'), '-provider', 'openai', '-base-url', fake.url + '/v1', '-ledger', path.join(dir, 'spend.jsonl'), ...(webDir ? ['-web-dir', webDir] : [])],
});
const b = await launchBrowser();
const out = { note: 'a shared machine: other developers build and test at the same time', loadBefore: loadAvg() };
try {
  await command(srv.url, 'AddTrack', { id: 'keys', name: 'Keys', role: 'keys' });
  const ctx = await b.browser.newContext({ viewport: { width: 1400, height: 800 }, deviceScaleFactor: 1 });
  const page = await ctx.newPage();
  await page.addInitScript(instrument);
  await page.goto(srv.url);
  await page.waitForSelector('body[data-ready="1"]', { timeout: 60000 });
  const cdp = await ctx.newCDPSession(page);

  // The bench's own view of the hub: a turn is over at chat.done.
  const ws = new WebSocket(srv.url.replace(/^http/, 'ws') + 'ws');
  await new Promise((r, j) => {
    ws.onopen = r;
    ws.onerror = j;
  });
  let texts = 0;
  let lost = 0;
  let ended = null;
  ws.onmessage = (ev) => {
    const m = JSON.parse(ev.data);
    if (m.type === 'chat.text') texts++;
    if ((m.type === 'chat.done' || m.type === 'chat.error') && ended) ended(m);
  };
  // chat.done goes out just before the workspace stops being busy.
  const notBusy = async () => {
    for (;;) {
      const st = await (await fetch(new URL('/api/chat/state', srv.url))).json();
      if (!st.busy) return;
      await new Promise((r) => setTimeout(r, 5));
    }
  };
  const piece = (i) => `Step ${i}: trying the next idea for the groove, keeping the bass under the kick. `;
  let k = 0;
  const turn = async () => {
    const replies = [];
    for (let s = 0; s < STEPS - 1; s++) replies.push(reply({ text: piece(k++), calls: [{ name: 'list_generators', input: {} }] }));
    replies.push(reply({ text: piece(k++) }));
    // A history compaction takes one reply of its own: one spare.
    replies.push(reply({ text: 'Summary: grooves tried.' }));
    await fake.pushed(...replies);
    const done = new Promise((r) => {
      ended = r;
    });
    const res = await fetch(new URL('/api/chat', srv.url), { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ message: 'try another groove' }) });
    if (res.status !== 202) throw new Error('chat: ' + res.status + ' ' + (await res.text()));
    // A hub queue that overflowed drops messages, chat.done among them:
    // after a while the producer's state says whether the turn is over.
    const m = await Promise.race([done, new Promise((r) => setTimeout(() => r({ type: 'lost' }), 30000))]);
    if (m.type === 'chat.error') throw new Error('turn: ' + m.error);
    if (m.type === 'lost') lost++;
    await notBusy();
  };
  // Spare replies left by turns without a compaction answer the next turn
  // first; the service keeps them in order, so every call still gets one.
  const streamed = async (until) => {
    while (texts < until) await turn();
  };
  // The main thread's work over a window divided by the chat.text events
  // the page handled in it: the cost per event however many of them
  // arrive in one frame (a loaded machine streams slower, fewer per frame).
  const perEvent = [];
  const handled = () => page.evaluate(() => globalThis.__chatCost.length);
  const window = async (until) => {
    const n0 = await handled();
    const { events } = await traced(cdp, async () => {
      await page.evaluate(() => globalThis.__markFrames(true));
      await streamed(until);
      await page.waitForTimeout(200);
      await page.evaluate(() => globalThis.__markFrames(false));
    }, { timeline: false });
    const work = workPerMark(events, 'fr');
    const n = (await handled()) - n0;
    perEvent.push(n > 0 ? Math.round((work.reduce((a, b) => a + b, 0) / n) * 1000) / 1000 : null);
    return work;
  };
  // 2. Enter to the first character, beside curl's first byte (first, so
  // that no history compaction takes a scripted reply meanwhile).
  const body = JSON.stringify({ model: 'x', messages: [{ role: 'user', content: 'hi' }] });
  const pageMs = [];
  const curlMs = [];
  for (let i = 0; i < ROUNDS; i++) {
    await fake.pushed({ ...reply({ text: 'Here is the first idea.' }), delayMs: FIRST_TOKEN_MS });
    const s = execFileSync('curl', ['-sN', '-o', '/dev/null', '-w', '%{time_starttransfer}', '-X', 'POST', '-H', 'Content-Type: application/json', '--data', body, fake.url + '/v1/chat/completions'], { encoding: 'utf8' });
    curlMs.push(Number(s) * 1000);
    await fake.pushed({ ...reply({ text: 'Here is the first idea.' }), delayMs: FIRST_TOKEN_MS });
    const done = new Promise((r) => {
      ended = r;
    });
    await page.click('#chat .chat-input');
    await page.keyboard.type('one more idea');
    await page.evaluate(() => {
      const log = document.querySelector('#chat .chat-log');
      const input = document.querySelector('#chat .chat-input');
      globalThis.__first = new Promise((resolve) => {
        let t0 = 0;
        input.addEventListener('keydown', (e) => {
          if (e.key === 'Enter') t0 = performance.now();
        }, { once: true, capture: true });
        const mo = new MutationObserver((list) => {
          for (const m of list) {
            for (const n of m.addedNodes) {
              if (n.classList?.contains('producer') && n.textContent.length) {
                mo.disconnect();
                resolve(performance.now() - t0);
                return;
              }
            }
          }
        });
        mo.observe(log, { childList: true, subtree: true });
      });
    });
    await page.keyboard.press('Enter');
    pageMs.push(await page.evaluate(() => globalThis.__first));
    await done;
    await notBusy();
  }
  out.firstCharacter = { firstTokenMs: FIRST_TOKEN_MS, pageMs: stat(pageMs), curlMs: stat(curlMs) };
  out.firstCharacter.medianRatio = Math.round((out.firstCharacter.pageMs.median / out.firstCharacter.curlMs.median) * 100) / 100;

  console.log('first character: ' + JSON.stringify({ pageMs: stat(pageMs), curlMs: stat(curlMs) }));
  // 1. The stream.
  const t0 = Date.now();
  const first = await window(1000);
  console.log('first 1000: ' + JSON.stringify({ mainMsPerFrame: stat(first), seconds: (Date.now() - t0) / 1000 }));
  await streamed(EVENTS - 1000);
  const last = await window(EVENTS);
  await page.waitForFunction((n) => globalThis.__chatCost.length >= n, EVENTS, { timeout: 30000 }).catch(() => {});
  const cost = await page.evaluate(() => globalThis.__chatCost);
  const entries = await page.evaluate(() => document.querySelectorAll('#chat .msg').length);
  out.stream = {
    events: cost.length, turnsWithoutDone: lost, turns: Math.round(k / STEPS), seconds: Math.round((Date.now() - t0) / 100) / 10, logEntries: entries,
    mainMsPerFrame: { first1000: stat(first), last1000: stat(last) },
    mainMsPerEvent: { first1000: perEvent[0], last1000: perEvent[1] },
    msPerEvent: { first1000: stat(cost.slice(0, 1000)), last1000: stat(cost.slice(-1000)) },
  };
  const f = out.stream.msPerEvent.first1000.avg;
  out.stream.lastOverFirst = f > 0 ? Math.round((out.stream.msPerEvent.last1000.avg / f) * 100) / 100 : null;

  ws.close();
  await ctx.close();

  // 3. The long reply.
  const ctx2 = await b.browser.newContext({ viewport: { width: 1400, height: 800 }, deviceScaleFactor: 1 });
  const page2 = await ctx2.newPage();
  let inject;
  await page2.routeWebSocket(/\/ws/, (sock) => {
    sock.connectToServer();
    inject = (m) => sock.send(JSON.stringify(m));
  });
  await page2.goto(srv.url);
  await page2.waitForSelector('body[data-ready="1"]', { timeout: 60000 });
  const lines = Array.from({ length: LONG_LINES }, (_, i) => `line ${i} of a long reply ` + 'la '.repeat(i % 23));
  const longText = lines.join('\n');
  const deltas = [];
  for (let i = 0; i < longText.length; i += 29) deltas.push(longText.slice(i, i + 29));
  const cdp2 = await ctx2.newCDPSession(page2);
  const { events } = await traced(cdp2, async () => {
    for (let i = 0; i < deltas.length; i += 4) {
      for (const d of deltas.slice(i, i + 4)) inject({ type: 'chat.text', text: d });
      await new Promise((r) => setTimeout(r, 10));
    }
    await page2.waitForFunction((n) => [...document.querySelectorAll('#chat .msg.producer')].at(-1)?.textContent.length === n, longText.length, { timeout: 60000 });
  });
  const layouts = events.filter((e) => e.name === 'Layout' && e.ph === 'X').map((e) => e.dur / 1000);
  const fifth = Math.floor(layouts.length / 5);
  out.longReply = { lines: LONG_LINES, messages: deltas.length, layoutMs: { firstFifth: stat(layouts.slice(0, fifth)), lastFifth: stat(layouts.slice(-fifth)) } };
  await ctx2.close();
} finally {
  out.loadAfter = loadAvg();
  await b.close().catch(() => {});
  await srv.stop().catch(() => {});
  await fake.stop().catch(() => {});
  await fs.rm(dir, { recursive: true, force: true });
}
console.log(JSON.stringify(out, null, 2));
