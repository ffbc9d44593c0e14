// The recording benchmark, not part of the tests, in one run:
// 1. Live MIDI to sound in the page's engine: a Web MIDI input (installed
//    before the page's scripts) fires note-ons stamped with
//    performance.now(); a worklet tapping the engine's output finds each
//    note's first sample. Per note, from the stamp to that sample at the
//    device (the context's output time stamp) and the part of it that is
//    the context's reported output latency, so what the engine adds stands
//    apart; beside it the same path through a bare worklet that sounds on
//    its first block after a port message (what any page engine pays).
// 2. A stereo audio take through Chromium's fake microphone (a sox WAV):
//    the main thread's longest task while recording and while the take is
//    sent (from Stop to the "Recorded" toast), and the upload's time in the
//    page beside `curl` posting the same WAV to the same route.
// Run: node bench/recording.mjs   (MARBULON_TAKE_SECONDS: the take's length,
// 600 by default; MARBULON_NOTES: notes played, 500 by default)
import path from 'node:path';
import fs from 'node:fs/promises';
import { execFileSync } from 'node:child_process';
import { launchBrowser, openClient } from '../tools/browser.mjs';
import { startServer, command, tempDir } from '../tools/server.mjs';
import { loadAvg, traced } from './trace.mjs';

const NOTES = Number(process.env.MARBULON_NOTES || 500);
const TAKE_SECONDS = Number(process.env.MARBULON_TAKE_SECONDS || 600);
// MARBULON_TRACE_DETAIL=1: the timeline traced too, and what ran inside
// each longest task listed (a large trace for a long take).
const DETAIL = process.env.MARBULON_TRACE_DETAIL === '1';
const r3 = (x) => Math.round(x * 1000) / 1000;

function pct(a) {
  const s = a.slice().sort((x, y) => x - y);
  if (!s.length) return { n: 0 };
  return { n: s.length, min: r3(s[0]), median: r3(s[s.length >> 1]), p99: r3(s[Math.min(s.length - 1, Math.floor(0.99 * s.length))]), max: r3(s[s.length - 1]) };
}

function fakeMIDI() {
  const input = { id: 'in-1', name: 'Bench Keys', manufacturer: 'Bench', type: 'input', state: 'connected', connection: 'open', onmidimessage: null };
  const access = { inputs: new Map([[input.id, input]]), outputs: new Map(), sysexEnabled: true, onstatechange: null };
  navigator.requestMIDIAccess = async () => access;
  globalThis.__fire = (bytes, timeStamp) => input.onmidimessage?.({ data: Uint8Array.from(bytes), timeStamp });
}

// In the page: `notes` note-ons, each once the output has been quiet a
// while, at a random phase against the audio blocks; per note the stamp's
// time to its first sample at the device, in ms. bare: a worklet that
// sounds from its first block after a message instead of the engine.
async function notesInPage({ notes, bare }) {
  const { engine } = globalThis.__marbulon;
  const ctx = engine.ctx;
  const code = `registerProcessor('bench-tap', class extends AudioWorkletProcessor {
    process(inputs) {
      const x = inputs[0][0];
      let first = -1;
      if (x) for (let i = 0; i < x.length; i++) if (Math.abs(x[i]) > 1e-3) { first = i; break; }
      this.port.postMessage({ t: currentTime, first });
      return true;
    }
  });
  registerProcessor('bench-bare', class extends AudioWorkletProcessor {
    constructor() { super(); this.on = false; this.port.onmessage = (e) => { this.on = e.data; }; }
    process(inputs, outputs) { if (this.on) outputs[0][0].fill(0.5); return true; }
  });`;
  if (!globalThis.__benchMods) {
    globalThis.__benchMods = ctx.audioWorklet.addModule(URL.createObjectURL(new Blob([code], { type: 'text/javascript' })));
  }
  await globalThis.__benchMods;
  const tap = new AudioWorkletNode(ctx, 'bench-tap', { numberOfInputs: 1, numberOfOutputs: 0 });
  let src = engine.node;
  let bareNode = null;
  if (bare) {
    bareNode = new AudioWorkletNode(ctx, 'bench-bare', { numberOfInputs: 0, outputChannelCount: [1] });
    bareNode.connect(ctx.destination);
    src = bareNode;
  }
  src.connect(tap);
  let quietBlocks = 0;
  let waiting = null;
  tap.port.onmessage = (e) => {
    const b = e.data;
    if (b.first < 0) quietBlocks++;
    else quietBlocks = 0;
    if (waiting && b.first >= 0 && b.t >= waiting.after) {
      const w = waiting;
      waiting = null;
      w.resolve(b.t + b.first / ctx.sampleRate);
    }
  };
  const until = (f, ms) => new Promise((resolve, reject) => {
    const t0 = performance.now();
    const tick = () => (f() ? resolve() : performance.now() - t0 > ms ? reject(new Error('timed out')) : setTimeout(tick, 2));
    tick();
  });
  const total = [];
  const latency = [];
  const base = [];
  for (let k = 0; k < notes; k++) {
    // 20 quiet blocks: the last note's release has ended.
    await until(() => quietBlocks >= 20, 10000);
    await new Promise((r) => setTimeout(r, Math.random() * 6));
    const pitch = 48 + (k % 24);
    const ts = ctx.getOutputTimestamp();
    const stamp = performance.now();
    // The context time being rendered at the stamp is at least the one
    // heard then; a block already under way cannot carry the note.
    const after = ts.contextTime + (stamp - ts.performanceTime) / 1000 - 0.05;
    const heard = new Promise((resolve) => { waiting = { after, resolve }; });
    if (bare) bareNode.port.postMessage(true);
    else globalThis.__fire([0x90, pitch, 100], stamp);
    const at = await Promise.race([heard, new Promise((r) => setTimeout(() => r(null), 3000))]);
    if (at === null) throw new Error('note ' + k + ' not heard');
    const ts2 = ctx.getOutputTimestamp();
    const heardPerf = ts2.performanceTime + (at - ts2.contextTime) * 1000;
    total.push(heardPerf - stamp);
    latency.push((ctx.outputLatency || 0) * 1000);
    base.push((ctx.baseLatency || 0) * 1000);
    if (bare) bareNode.port.postMessage(false);
    else globalThis.__fire([0x80, pitch, 0], performance.now());
    quietBlocks = 0;
  }
  src.disconnect(tap);
  bareNode?.disconnect();
  return { total, latency, base, rate: ctx.sampleRate };
}

async function liveBench(browser, url) {
  const page = await openClient(browser.browser, url, { setup: (p) => p.addInitScript(fakeMIDI) });
  await page.mouse.click(5, 300);
  await page.evaluate(() => globalThis.__marbulon.engine.init());
  await page.waitForFunction(() => globalThis.__marbulon.recorder.midiStatus === '1 MIDI input', null, { timeout: 5000 });
  await page.locator('.th-row[data-track="keys"] [data-act="arm"]').click();
  await page.waitForFunction(() => globalThis.__marbulon.store.transport.armedTrackId === 'keys');
  const out = {};
  for (const bare of [false, true]) {
    const r = await page.evaluate(notesInPage, { notes: NOTES, bare });
    const block = (128 / r.rate) * 1000;
    const added = r.total.map((t, i) => t - r.latency[i]);
    out[bare ? 'bareWorklet' : 'engine'] = {
      stampToDeviceMs: pct(r.total),
      outputLatencyMs: pct(r.latency),
      baseLatencyMs: pct(r.base),
      addedBeyondOutputLatencyMs: pct(added),
      addedBlocks: { median: r3(pct(added).median / block), p99: r3(pct(added).p99 / block) },
      blockMs: r3(block),
    };
  }
  out.errors = page.errors;
  await page.close();
  return out;
}

// The renderer main thread's longest top-level task between two marks.
function longest(events, from, to) {
  const mark = (n) => events.find((e) => e.cat?.includes('blink.user_timing') && e.name === n && e.ph !== 'e');
  const a = mark(from);
  const b = mark(to);
  if (!a || !b) return null;
  const main = events.find((e) => e.ph === 'M' && e.name === 'thread_name' && e.pid === a.pid && e.args?.name === 'CrRendererMain')?.tid;
  let top = { dur: 0, name: '' };
  for (const e of events) {
    if (e.pid !== a.pid || e.tid !== main || e.ph !== 'X' || !e.cat?.includes('toplevel')) continue;
    if (e.ts + e.dur < a.ts || e.ts > b.ts) continue;
    if (e.dur > top.dur) top = e;
  }
  const out = { ms: r3(top.dur / 1000), cpuMs: r3((top.tdur ?? top.dur) / 1000), at: r3((top.ts - a.ts) / 1e6) + ' s after ' + from };
  if (DETAIL) {
    // What ran inside it (with the timeline's events traced): the longest
    // script calls and the like, for the cause.
    out.inside = events.filter((e) => e.pid === a.pid && e.tid === main && e.ph === 'X' && e !== top && e.ts >= top.ts && e.ts + e.dur <= top.ts + top.dur)
      .sort((x, y) => y.dur - x.dur).slice(0, 12)
      .map((e) => [e.name, r3(e.dur / 1000), e.args?.data?.functionName || e.args?.data?.url?.split('/').pop() || e.args?.data?.type || ''].join(' '));
  }
  return out;
}

// A CPU profile's heaviest functions by their own time, in ms.
function selfTimes(p) {
  const byId = new Map(p.nodes.map((n) => [n.id, n]));
  const ms = new Map();
  for (let i = 0; i < p.samples.length; i++) {
    const f = byId.get(p.samples[i]).callFrame;
    const key = (f.functionName || '(anonymous)') + ' ' + f.url.split('/').pop() + ':' + (f.lineNumber + 1);
    ms.set(key, (ms.get(key) || 0) + (p.timeDeltas[i] || 0) / 1000);
  }
  return [...ms].sort((a, b) => b[1] - a[1]).slice(0, 10).map(([k, v]) => k + ' ' + r3(v));
}

async function takeBench(url, wavFile, dir) {
  const browser = await launchBrowser({
    args: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', '--use-file-for-fake-audio-capture=' + wavFile],
  });
  try {
    const page = await openClient(browser.browser, url);
    await page.mouse.click(5, 300);
    await page.evaluate(() => globalThis.__marbulon.engine.init());
    await page.locator('.tb[data-act="countIn"]').click();
    await page.locator('.th-row[data-track="mic"] [data-act="arm"]').click();
    await page.waitForFunction(() => !!globalThis.__marbulon.engine.inputInfo);
    await page.evaluate(() => globalThis.__marbulon.store.setPlayhead(0));
    const cdp = await page.context().newCDPSession(page);
    let stoppedAt = 0;
    let sentAt = 0;
    let profile;
    const { events } = await traced(cdp, async () => {
      await page.evaluate(() => performance.mark('rec start'));
      await page.keyboard.press('r');
      await page.waitForFunction(() => globalThis.__marbulon.store.transport.recording);
      await page.waitForFunction((s) => {
        const e = globalThis.__marbulon.engine;
        return e.last.playing && e.songSecAt(performance.now()) >= s;
      }, TAKE_SECONDS, { timeout: (TAKE_SECONDS + 60) * 1000, polling: 500 }).catch(async (e) => {
        // Where the song got to instead, and what the page said.
        const st = await page.evaluate(() => ({
          heard: globalThis.__marbulon.engine.songSecAt(performance.now()),
          transport: globalThis.__marbulon.store.transport,
          toasts: [...document.querySelectorAll('.toast')].map((t) => t.textContent),
        }));
        throw new Error(e.message + ': ' + JSON.stringify(st));
      });
      // The profiler started before the mark: starting it is a long task of
      // its own that is no work of the page.
      if (DETAIL) {
        await cdp.send('Profiler.enable');
        await cdp.send('Profiler.setSamplingInterval', { interval: 500 });
        await cdp.send('Profiler.start');
      }
      await page.evaluate(() => performance.mark('rec stop'));
      stoppedAt = performance.now();
      await page.keyboard.press('r');
      await page.waitForFunction(() => [...document.querySelectorAll('.toast')].some((t) => /^Recorded|failed|dropped/.test(t.textContent)), null, { timeout: 600000, polling: 100 });
      sentAt = performance.now();
      if (DETAIL) profile = selfTimes((await cdp.send('Profiler.stop')).profile);
      await page.evaluate(() => performance.mark('rec sent'));
    }, { timeline: DETAIL });
    const toasts = await page.evaluate(() => [...document.querySelectorAll('.toast')].map((t) => t.textContent));
    const upload = await page.evaluate(() => performance.getEntriesByType('resource').filter((e) => e.name.includes('/api/audio?'))
      .map((e) => ({ ms: e.responseEnd - e.startTime, bytes: e.encodedBodySize })));
    await page.close();
    // The stored take, posted again to the same route by curl.
    const project = (await (await fetch(new URL('/api/project', url))).json()).project;
    const clip = (project.tracks.find((t) => t.id === 'mic').clips || []).find((c) => c.audioRef);
    let curl = null;
    let bytes = 0;
    if (clip) {
      const file = path.join(dir, 'take-back.wav');
      const res = await fetch(new URL('/api/assets/' + encodeURIComponent(clip.audioRef), url));
      await fs.writeFile(file, Buffer.from(await res.arrayBuffer()));
      bytes = (await fs.stat(file)).size;
      const out = execFileSync('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code} %{time_total}', '-X', 'POST', '-H', 'Content-Type: audio/wav',
        '--data-binary', '@' + file, new URL('/api/audio?trackId=mic&startTick=0&name=curl', url).href], { encoding: 'utf8' });
      const [code, secs] = out.trim().split(' ');
      curl = { status: Number(code), ms: r3(Number(secs) * 1000) };
    }
    return {
      seconds: TAKE_SECONDS,
      longestWhileRecording: longest(events, 'rec start', 'rec stop'),
      longestWhileSending: longest(events, 'rec stop', 'rec sent'),
      stopToToastMs: r3(sentAt - stoppedAt),
      pageUpload: upload.map((u) => ({ ms: r3(u.ms) })),
      curlSameWav: curl,
      storedWavBytes: bytes,
      toasts,
      ...(profile ? { sendingProfile: profile } : {}),
      load: loadAvg(),
    };
  } finally {
    await browser.close();
  }
}

async function main() {
  const dir = await tempDir('marbulon-rec-bench-');
  const srv = await startServer({ args: ['-dir', path.join(dir, 'song')] });
  const browser = await launchBrowser();
  try {
    await command(srv.url, 'AddTrack', { id: 'keys', name: 'Keys', role: 'keys' });
    await command(srv.url, 'AddTrack', { id: 'mic', name: 'Mic', role: 'vocal', input: 'audio' });
    if (process.env.MARBULON_SKIP_LIVE !== '1') {
      const live = await liveBench(browser, srv.url);
      console.log(JSON.stringify({ live, notes: NOTES, load: loadAvg() }, null, 1));
    }
    await browser.close();
    // A tone with a slow sweep, stereo, a little longer than the take.
    const wav = path.join(dir, 'mic.wav');
    execFileSync('sox', ['-n', '-r', '48000', '-c', '2', '-b', '16', wav, 'synth', String(TAKE_SECONDS + 20), 'sine', '220:880', 'gain', '-12']);
    console.log(JSON.stringify({ take: await takeBench(srv.url, wav, dir) }, null, 1));
  } catch (e) {
    console.error(srv.log().slice(-2000));
    throw e;
  } finally {
    await browser.close().catch(() => {});
    await srv.stop();
    await fs.rm(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
