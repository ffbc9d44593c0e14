// The vocal editor's benchmark, not part of the tests, in one run:
// 1. The tuning maths per drag step on a 4-minute take (48,000 frames,
//    ~340 edited notes): the page's pitchDelta and anchors in Chromium,
//    beside the server's renderer natively (bench_tunemath, built with
//    `make bench`) on the same take file. pitchDelta returns a new 384 KB
//    array per step, and Chromium may give each one fresh pages from the
//    kernel (seen on a bare page: ~100 faults, 3-4 ms a step on a virtual
//    machine), where the native program and Node reuse their heap;
//    `pitchDeltaInto` is the same curve into a kept array, as the editor's
//    drag writes it: the maths alone.
// 2. Main-thread work per frame while a note of a 4-minute take is dragged
//    in the vocal editor (a sox take analysed by the server), at dpr 1
//    and 2, from Chromium's trace cut at the benchmark's marks: `work` with
//    this script's own protocol traffic, `pageWork` without it. A move
//    that keeps the note on its semitone changes no pixel; `changed` is the
//    same figures over the steps whose picture changed, which the p95 of a
//    drag comes down to.
// Run: node bench/vocal.mjs [--maths]   (--maths: part 1 alone)
//   MARBULON_BENCH_BIN: the native program; MARBULON_BENCH_WEB: serve the
//   page from this folder (another checkout's web/, for a before and after
//   in one session).
import path from 'node:path';
import fs from 'node:fs/promises';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { launchBrowser, openClient } from '../tools/browser.mjs';
import { startServer, command, tempDir } from '../tools/server.mjs';
import { contour } from '../tools/tune-fixture.mjs';
import { loadAvg, stat, traced, workPerMark } from './trace.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const nativeBin = process.env.MARBULON_BENCH_BIN ?? path.resolve(here, '../../build/bench/bench/bench_tunemath');
const STEPS = 200;
const SECONDS = 240;

// A 4-minute take's analysis with a note every 0.7 s and edits of every kind.
function take() {
  const parts = [], notes = [], sounds = [];
  let seed = 9;
  const r = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  for (let t = 0.1, k = 0; t + 0.6 < SECONDS; t += 0.7, k++) {
    const midi = 60 + Math.floor(r() * 10) + 0.3 * (r() - 0.5);
    parts.push({ start: t, end: t + 0.55, midi, wander: 0.2 * r(), slope: 0.4 * (r() - 0.5) });
    const n = { start: Math.round(t * 1000) / 1000, end: Math.round((t + 0.55) * 1000) / 1000, pitch: Math.round(midi * 100) / 100 };
    if (k % 3 === 0) n.shift = 0.3;
    if (k % 5 === 0) { n.line = [0.1, -0.1]; n.mod = -0.4; }
    if (k % 7 === 0) n.drift = 0.8;
    if (k % 4 === 0) n.bends = [{ t: n.start + 0.2, d: 0.5 }, { t: n.start + 0.4, d: -0.3 }];
    if (k % 6 === 0) { n.dStart = 0.02; n.dEnd = 0.02; }
    notes.push(n);
    sounds.push({ start: Math.round((t + 0.58) * 1000) / 1000, end: Math.round((t + 0.66) * 1000) / 1000, pitch: 0 });
  }
  const midi = contour(parts, SECONDS);
  return { analysis: { rate: 44100, hop: 0.005, duration: SECONDS, midi }, notes, sounds };
}

// In the page, with its own tunemath module: per step, one note retuned and
// the take's curves and anchors worked out again, as a retune drag does.
async function browserMaths(page, data) {
  return page.evaluate(async ({ data, steps, BATCH }) => {
    const main = [...document.querySelectorAll('script[type=module]')].map((s) => s.src).find(Boolean) || location.href;
    const T = await import(new URL('../lib/tunemath.js', main).href);
    const an = { ...data.analysis, midi: Float32Array.from(data.analysis.midi) };
    const t0 = performance.now();
    const steady = T.steadyContour(an.midi);
    const steadyMs = performance.now() - t0;
    const grab = data.notes.length >> 1;
    const delta = [], into = [], anchors = [];
    const out = new Float64Array(an.midi.length);
    let check = 0, kept = 0, same = true;
    for (let i = 0; i < steps; i++) {
      const notes = data.notes.slice();
      notes[grab] = { ...notes[grab], shift: 0.01 * (i % 100) };
      // The same curve into an array kept between steps, as the editor's
      // drag writes its model's; taken first on every other step.
      const keep = () => {
        const k0 = performance.now();
        T.pitchDeltaInto(out, an, steady, notes, 0, out.length);
        into.push(performance.now() - k0);
      };
      if (i % 2) keep();
      const a0 = performance.now();
      const d = T.pitchDelta(an, steady, notes);
      const a1 = performance.now();
      if (i % 2 === 0) keep();
      // The page's clock has 0.1 ms steps: the anchors, far quicker, are
      // timed over a batch.
      const a2 = performance.now();
      let an2;
      for (let r = 0; r < BATCH; r++) an2 = T.anchors(notes, data.sounds, an.duration);
      const a3 = performance.now();
      if (i === steps - 1) for (const v of d) check += v;
      for (let f = 0; f < d.length && same; f++) same = Object.is(d[f], out[f]);
      kept = an2.length;
      delta.push(a1 - a0);
      anchors.push((a3 - a2) / BATCH);
    }
    return { steadyMs, delta, into, anchors, kept, check, same };
  }, { data, steps: STEPS, BATCH: 20 });
}

function soxTake(dir) {
  const f = (n) => path.join(dir, n);
  const R = ['-r', '44100', '-c', '1', '-b', '16'];
  const hz = (m) => (440 * 2 ** ((m - 69) / 12)).toFixed(2);
  const sox = (...a) => execFileSync('sox', a, { stdio: 'pipe' });
  const parts = [];
  [[61.4, 0.6], [64, 0.6], [67, 0.7]].forEach(([m, d], i) => {
    sox('-n', ...R, f(`n${i}.wav`), 'synth', String(d), 'sawtooth', `${hz(m - 0.15)}:${hz(m + 0.15)}`, 'lowpass', '1800', 'vol', '0.5', 'fade', '0.02', String(d), '0.02');
    parts.push(f(`n${i}.wav`));
  });
  sox('-n', ...R, f('br.wav'), 'synth', '0.15', 'pinknoise', 'highpass', '800', 'vol', '0.06', 'fade', '0.03', '0.15', '0.03');
  sox('-n', ...R, f('gap.wav'), 'trim', '0', '0.05');
  sox(f('gap.wav'), parts[0], f('gap.wav'), f('br.wav'), f('gap.wav'), parts[1], f('gap.wav'), f('br.wav'), f('gap.wav'), parts[2], f('gap.wav'), ...R, f('phrase.wav'));
  const phrase = 0.05 * 6 + 0.15 * 2 + 1.9;
  sox(f('phrase.wav'), ...R, f('take.wav'), 'repeat', String(Math.ceil(SECONDS / phrase) - 1));
  return f('take.wav');
}

// Main-thread work per step of a note dragged up and down in the vocal
// editor on a 4-minute take, one pointer move per animation frame.
async function dragBench(browser, url, dpr) {
  const page = await openClient(browser.browser, url, { dpr });
  await page.evaluate(() => globalThis.__marbulon.openTrack('vox'));
  await page.waitForFunction(() => {
    const tv = globalThis.__marbulon.trackView;
    return tv && tv.vocal && [...tv.pitch.values()].some((a) => a && a.rate > 0);
  }, null, { timeout: 180000 });
  // 20 seconds in view around the take's middle, like working on a phrase.
  const target = await page.evaluate(() => {
    const tv = globalThis.__marbulon.trackView, v = tv.vocal, s = tv.store;
    const c = v.audioClips()[0];
    const ticks = s.secToTick(20) - s.secToTick(0);
    tv.vp.pxPerTick = (tv.b.width - tv.vp.x0) / ticks;
    tv.vp.scrollTick = s.secToTick(120);
    const m = v.model(c);
    const i = m.notes.findIndex((n) => n.start > 125);
    const g = tv.geo();
    tv.showPitches(m.notes[i].pitch, m.notes[i].pitch);
    tv.invalidate();
    const r = tv.canvas.getBoundingClientRect();
    const n = m.notes[i];
    // Where the note is drawn: an earlier run's drag may have retuned it.
    const y = v.yOf(n.pitch + (n.shift || 0), tv.geo());
    return { x: r.left + v.xAt(c, m, n.start) + 0.35 * (v.xAt(c, m, n.end) - v.xAt(c, m, n.start)), y: r.top + y + 0.25 * tv.keyH, keyH: tv.keyH, frames: m.an.midi.length, notes: m.notes.length, g };
  });
  await page.waitForTimeout(300);
  // How many of the drag's frames were drawn as a step alone, and which
  // steps changed the picture (a whole frame, or a step with columns to
  // draw), marked in the trace.
  await page.evaluate(() => {
    const tv = globalThis.__marbulon.trackView, v = tv.vocal, perf = globalThis.__marbulon.store.perf;
    const draw = tv.draw.bind(tv), moving = v.moving.bind(v);
    globalThis.__frames = { alone: 0, whole: 0 };
    let cols = null;
    v.moving = (...a) => (cols = moving(...a));
    tv.draw = (...a) => {
      cols = null;
      draw(...a);
      globalThis.__frames[perf.rollMoving ? 'alone' : 'whole']++;
      if (!perf.rollMoving || (cols && cols.length)) performance.mark('vchanged');
    };
  });
  const cdp = await page.context().newCDPSession(page);
  const frame = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const steps = 120;
  let kind = '';
  const { events } = await traced(cdp, async () => {
    await page.mouse.move(target.x, target.y);
    await page.mouse.down();
    kind = await page.evaluate(() => globalThis.__marbulon.trackView.vocal.drag?.kind ?? 'none');
    for (let i = 0; i <= steps; i++) {
      await page.evaluate((k) => performance.mark('vdrag' + k), i);
      if (i < steps) {
        const dy = Math.sin((i / steps) * Math.PI * 4) * 3 * target.keyH;
        await page.mouse.move(target.x, target.y - 5 - Math.abs(dy));
        await frame();
      }
    }
    await page.mouse.up();
  });
  if (kind !== 'note') throw new Error(`dpr ${dpr}: the press started a ${kind} drag, not a note's`);
  const work = workPerMark(events, 'vdrag').slice(3);
  // The same without the tasks of this script's own protocol messages (the
  // marks and the waits for frames): the page's work alone.
  const page_ = workPerMark(events, 'vdrag', { harness: false }).slice(3);
  // And as the thread's own time, without the waits for a processor.
  const cpu = workPerMark(events, 'vdrag', { harness: false, cpu: true }).slice(3);
  const drawn = await page.evaluate(() => globalThis.__frames);
  await page.close();
  // The steps (after the first three, as above) with a change drawn in them.
  const at = events.filter((e) => e.cat?.includes('blink.user_timing') && e.name?.startsWith('vdrag') && e.ph !== 'e')
    .map((e) => [Number(e.name.slice(5)), e.ts]).sort((a, b) => a[0] - b[0]).map((x) => x[1]);
  const marks = events.filter((e) => e.cat?.includes('blink.user_timing') && e.name === 'vchanged' && e.ph !== 'e').map((e) => e.ts);
  const changedAt = (k) => marks.some((t) => t >= at[k + 3] && t < at[k + 4]);
  const pick = (a) => a.filter((_, k) => changedAt(k));
  const changed = { work: stat(pick(work)), pageWork: stat(pick(page_)), pageCpu: stat(pick(cpu)) };
  return { dpr, frames: target.frames, notes: target.notes, drawn, work: stat(work), pageWork: stat(page_), pageCpu: stat(cpu), changed, load: loadAvg() };
}

async function main() {
  const dir = await tempDir('marbulon-vocal-bench-');
  const out = path.resolve(here, '../../build/bench-vocal');
  await fs.mkdir(out, { recursive: true });
  const data = take();
  const takeFile = path.join(out, 'take.json');
  await fs.writeFile(takeFile, JSON.stringify(data));
  const web = process.env.MARBULON_BENCH_WEB;
  const mathsOnly = process.argv.includes('--maths');
  const srv = await startServer({ args: ['-dir', path.join(dir, 'song'), ...(web ? ['-web-dir', web] : [])] });
  const browser = await launchBrowser();
  try {
    if (!mathsOnly) {
      await command(srv.url, 'AddTrack', { id: 'vox', name: 'Vox', role: 'vocal', input: 'audio' });
      const wav = await fs.readFile(soxTake(dir));
      const up = await fetch(new URL('/api/audio?trackId=vox&startTick=0&name=take', srv.url), { method: 'POST', body: wav, headers: { 'Content-Type': 'audio/wav' } });
      if (up.status !== 200) throw new Error('upload: ' + (await up.text()));
    }

    const page = await openClient(browser.browser, srv.url, { dpr: 1 });
    const js = await browserMaths(page, data);
    await page.close();
    let native = null;
    try {
      native = JSON.parse(execFileSync(nativeBin, [takeFile, String(STEPS)], { encoding: 'utf8' }));
    } catch (e) {
      native = { error: 'no native run (' + nativeBin + '): ' + String(e.message).split('\n')[0] };
    }
    const maths = {
      frames: data.analysis.midi.length, notes: data.notes.length, steps: STEPS,
      chromium: {
        steadyMs: Math.round(js.steadyMs * 1000) / 1000, pitchDelta: stat(js.delta), pitchDeltaInto: { ...stat(js.into), same: js.same },
        anchors: { ...stat(js.anchors), kept: js.kept }, check: js.check,
      },
      native,
    };
    if (native && native.pitchDelta) {
      const r = (a, b) => Math.round((a / b) * 100) / 100;
      // Both sides' sums of the last step's curve: equal when they timed the same work.
      maths.sameCurve = Math.abs(js.check - native.check) <= 1e-6 * Math.max(1, Math.abs(native.check));
      maths.ratio = {
        pitchDeltaMedian: r(maths.chromium.pitchDelta.median, native.pitchDelta.median),
        pitchDeltaP95: r(maths.chromium.pitchDelta.p95, native.pitchDelta.p95),
        pitchDeltaIntoMedian: r(maths.chromium.pitchDeltaInto.median, native.pitchDelta.median),
        anchorsMedian: r(maths.chromium.anchors.median, native.anchors.median),
      };
    }
    maths.loadAvg = loadAvg();
    console.log(JSON.stringify({ maths }, null, 1));
    if (!mathsOnly) for (const dpr of [1, 2]) console.log(JSON.stringify({ drag: await dragBench(browser, srv.url, dpr) }));
  } catch (e) {
    console.error(srv.log().slice(-2000));
    throw e;
  } finally {
    await browser.close();
    await srv.stop();
    await fs.rm(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
