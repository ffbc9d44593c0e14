// The bundle benchmark, not part of the tests: a project with 500 MB of
// audio (five 100 MB takes) exported to a .marbulon file and imported
// again by the page's own bundle code (run here in Node's V8, each step
// in a process of its own so its peak memory is its own), beside Debian's
// `zip -0 -r` and `unzip` of the same files. Figures: wall time and peak
// resident memory of each, and the ratios the goals name (time at most
// twice the peer's, peak at most 1.5 times the largest file). Each step
// starts after a sync, so that no step pays for writing back an earlier
// one's files; CPU seconds are given beside the wall time, since on a
// loaded machine the wall time is mostly waiting for a core. The page's own
// part (making or reading the bundle) is timed apart from the harness's
// writing of the files, which stands in for the browser's download or store.
// Then the same in Chromium, where the page runs: the takes picked as
// files, exported and downloaded, the download picked and imported into the
// browser's own store, then that stored project exported again the way the
// Projects dialog does (its audio read from the store one take ahead of the
// summing). Chromium's memory is spread over its processes: its figure is
// their proportional set size (PSS) summed, sampled every 100 ms from /proc,
// at its peak during each step and above what the idle browser held before
// it; CPU seconds are split by process kind. Chromium runs twice: in a
// context of the kind the tests use, a private window's, whose storage is
// kept in memory (there the stored takes themselves are held in memory,
// 500 MB of it), and in a window with a profile on disk, as most users'
// are.
// Run: node bench/bundles.mjs   (MARBULON_WEB_DIR serves that client from
// disk and the Node steps use its lib/, for before/after runs on one server
// binary, e.g. MARBULON_SERVER_BIN=../build/site/cmd/server/marbulon-server)
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs/promises';
import { openAsBlob, createWriteStream, readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Readable } from 'node:stream';
import { pipeline } from 'node:stream/promises';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { launchBrowser, openClient } from '../tools/browser.mjs';
import { startServer } from '../tools/server.mjs';
import { processesBelow } from '../tools/threads.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const webDir = process.env.MARBULON_WEB_DIR ? path.resolve(process.env.MARBULON_WEB_DIR) : '';
const libDir = path.join(webDir || path.join(here, '..'), 'lib');
const TAKES = 5;
const TAKE = 100e6;

// Child steps: export or import, timed inside, peak memory from the OS.
// The reference step: only reading the takes as Blobs, as streams the way
// the page's CRC pass reads them, and the CRC of the same bytes once they
// are in memory: what is left of the page's time is its own code.
if (process.argv[2] === 'read') {
  const { crc32 } = await import(pathToFileURL(path.join(libDir, 'zip.js')));
  const files = (await fs.readdir(path.join(process.argv[3], 'assets'))).map((f) => path.join(process.argv[3], 'assets', f));
  let t0 = performance.now();
  for (const f of files) {
    const reader = (await openAsBlob(f)).stream().getReader();
    while (!(await reader.read()).done);
  }
  const readMs = performance.now() - t0;
  // In 4 MB pieces as the page sums them, after a warm-up pass.
  const bytes = new Uint8Array(await fs.readFile(files[0]));
  const sum = () => {
    let c = 0;
    for (let a = 0; a < bytes.length; a += 4 << 20) c = crc32(bytes.subarray(a, a + (4 << 20)), c);
    return c;
  };
  sum();
  t0 = performance.now();
  sum();
  const crcMBps = bytes.length / 1e3 / (performance.now() - t0);
  process.stdout.write(JSON.stringify({ ms: readMs, crcMBps }));
  process.exit(0);
}

if (process.argv[2] === 'export' || process.argv[2] === 'import') {
  const [, , step, dir, file] = process.argv;
  const { exportBundle, importBundle } = await import(pathToFileURL(path.join(libDir, 'storage.js')));
  const t0 = performance.now();
  let made;
  if (step === 'export') {
    const project = JSON.parse(await fs.readFile(path.join(dir, 'project.json'), 'utf8'));
    const history = (await fs.readFile(path.join(dir, 'history.jsonl'), 'utf8')).split('\n').filter(Boolean).map((line, i) => ({ id: 'e' + i, rev: i + 1, from: i, replaces: '', line }));
    const asset = (id) => openAsBlob(path.join(dir, 'assets', id + '.wav'));
    const { blob } = await exportBundle(project, asset, history);
    made = performance.now();
    await pipeline(Readable.fromWeb(blob.stream()), createWriteStream(file));
  } else {
    const got = await importBundle(await openAsBlob(file));
    made = performance.now();
    const out = path.join(dir, 'imported');
    await fs.mkdir(out, { recursive: true });
    for (const [id, blob] of got.assets) await pipeline(Readable.fromWeb(blob.stream()), createWriteStream(path.join(out, id + '.wav')));
    if (got.assets.size !== TAKES) throw new Error('imported ' + got.assets.size + ' takes');
  }
  const end = performance.now();
  process.stdout.write(JSON.stringify({ ms: end - t0, pageMs: made - t0, writeMs: end - made }));
  process.exit(0);
}

// Runs a command under GNU time after a sync: wall milliseconds, CPU
// seconds (user + system) and peak kilobytes.
function timed(cmd, args, cwd) {
  execFileSync('sync');
  const t0 = performance.now();
  const r = spawnSync('/usr/bin/time', ['-f', '%U %S %M', cmd, ...args], { cwd, encoding: 'utf8' });
  const ms = performance.now() - t0;
  if (r.status !== 0) throw new Error(cmd + ' failed: ' + r.stderr);
  const [user, sys, kb] = r.stderr.trim().split('\n').pop().split(' ').map(Number);
  return { ms, cpu: user + sys, mb: kb / 1024, stdout: r.stdout };
}

const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'marbulon-bundle-bench-'));
try {
  const src = path.join(dir, 'song');
  await fs.mkdir(path.join(src, 'assets'), { recursive: true });
  const assets = {};
  const chunk = Buffer.alloc(1 << 20);
  for (let t = 0; t < TAKES; t++) {
    const id = 'aud' + String(t).padStart(24, '0');
    assets[id] = { name: 'Take ' + (t + 1), path: 'assets/' + id + '.wav' };
    const h = await fs.open(path.join(src, 'assets', id + '.wav'), 'w');
    for (let written = 0; written < TAKE; written += chunk.length) {
      for (let i = 0; i < chunk.length; i += 4) chunk.writeInt32LE((Math.random() * 2 ** 31) | 0, i);
      await h.write(chunk, 0, Math.min(chunk.length, TAKE - written));
    }
    await h.close();
  }
  await fs.writeFile(path.join(src, 'project.json'), JSON.stringify({ name: 'Bench', tracks: [], assets }, null, 2));
  await fs.writeFile(path.join(src, 'history.jsonl'), Array.from({ length: 200 }, (_, i) => JSON.stringify({ rev: i + 1, env: { id: 'e' + i }, from: i })).join('\n') + '\n');
  // Warm the page cache for everyone alike.
  execFileSync('cat', [...Object.keys(assets).map((id) => path.join(src, 'assets', id + '.wav'))], { stdio: 'ignore', maxBuffer: 1 << 30 });

  const bundle = path.join(dir, 'Bench.marbulon');
  const node = (step, file) => {
    const r = timed(process.execPath, [fileURLToPath(import.meta.url), step, src, file]);
    return { ...JSON.parse(r.stdout), wallMs: r.ms, cpu: r.cpu, mb: r.mb };
  };
  const ours = { export: node('export', bundle) };
  const size = (await fs.stat(bundle)).size;
  ours.import = node('import', bundle);
  await fs.rm(path.join(src, 'imported'), { recursive: true });
  const peerZip = path.join(dir, 'peer.zip');
  const peer = {
    export: timed('zip', ['-0', '-q', '-r', peerZip, '.'], src),
    import: timed('unzip', ['-q', '-o', peerZip, '-d', path.join(dir, 'peer-out')]),
  };
  const reads = node('read', '');
  const baseline = timed(process.execPath, ['-e', '0']).mb;
  const mb = (x) => Math.round(x * 10) / 10;
  const sec = (ms) => Math.round(ms) / 1000;
  const figures = (o, p) => ({
    oursSec: sec(o.wallMs), peerSec: sec(p.ms), timeRatio: mb(o.wallMs / p.ms),
    oursCpuSec: mb(o.cpu), peerCpuSec: mb(p.cpu), cpuRatio: mb(o.cpu / p.cpu),
    pageSec: sec(o.pageMs), harnessWriteSec: sec(o.writeMs),
    oursPeakMB: mb(o.mb), peerPeakMB: mb(p.mb), peakPerLargestFile: mb((o.mb * 1048576) / TAKE),
  });
  const out = {
    audioMB: (TAKES * TAKE) / 1e6,
    bundleMB: mb(size / 1e6),
    nodeBaselinePeakMB: mb(baseline),
    loadAverage: os.loadavg().map((x) => mb(x)),
    blobReadOfTakesSec: sec(reads.ms),
    crcInMemoryMBps: Math.round(reads.crcMBps),
    export: figures(ours.export, peer.export),
    import: figures(ours.import, peer.import),
  };
  out.chromium = await inChromium(src, Object.keys(assets), path.join(dir, 'chromium'));
  out.chromiumProfileOnDisk = await inChromium(src, Object.keys(assets), path.join(dir, 'chromium-profile'), true);
  for (const run of [out.chromium, out.chromiumProfileOnDisk]) {
    for (const [step, p] of [['export', peer.export], ['import', peer.import], ['exportStored', peer.export]]) {
      const c = run[step];
      c.timeRatio = mb(c.ms / p.ms);
      c.cpuRatio = mb(c.cpuSec / p.cpu);
      c.peerPeakMB = mb(p.mb);
      c.stepPeakPerLargestFile = mb((c.stepPssMB * 1048576) / TAKE);
    }
  }
  console.log(JSON.stringify(out, null, 2));
} finally {
  await fs.rm(dir, { recursive: true, force: true });
}

// Chromium's processes below this one: {pid, type}.
function chromiums() {
  return processesBelow().filter(({ pid }) => /chrom/.test(readText(`/proc/${pid}/comm`)));
}

function readText(file) {
  try {
    return readFileSync(file, 'utf8');
  } catch {
    return '';  // gone meanwhile
  }
}

// CPU seconds (user + system) Chromium's processes have used so far, by
// process kind: on a loaded machine steadier than its wall time.
function chromiumCpu() {
  const by = {};
  for (const { pid, type } of chromiums()) {
    const st = readText(`/proc/${pid}/stat`);
    if (!st) continue;
    const f = st.slice(st.lastIndexOf(')') + 2).split(' ');
    by[type] = (by[type] || 0) + (Number(f[11]) + Number(f[12])) / 100;  // USER_HZ is 100 on Linux
  }
  return by;
}

function cpuSince(before) {
  const now = chromiumCpu();
  const by = {};
  let total = 0;
  for (const k of new Set([...Object.keys(now), ...Object.keys(before)])) {
    const d = (now[k] || 0) - (before[k] || 0);
    total += d;
    if (d >= 0.05) by[k] = Math.round(d * 10) / 10;
  }
  return { cpuSec: Math.round(total * 10) / 10, cpuByKind: by };
}

// PSS of Chromium's whole process tree in MB (RSS where the kernel gives no
// rollup), and which kinds hold it.
function chromiumMemory() {
  let total = 0;
  const by = {};
  for (const { pid, type } of chromiums()) {
    const roll = readText(`/proc/${pid}/smaps_rollup`);
    let kb = Number(/^Pss:\s+(\d+)/m.exec(roll)?.[1]);
    if (!Number.isFinite(kb)) kb = Number(/^VmRSS:\s+(\d+)/m.exec(readText(`/proc/${pid}/status`))?.[1] || 0);
    total += kb / 1024;
    by[type] = (by[type] || 0) + kb / 1024;
  }
  return { mb: total, by };
}

// Samples Chromium's memory every 100 ms until stopped: the peak, and what
// the browser held when it started.
function memorySampler() {
  const idle = chromiumMemory();
  let peak = idle;
  const t = setInterval(() => {
    const m = chromiumMemory();
    if (m.mb > peak.mb) peak = m;
  }, 100);
  return () => {
    clearInterval(t);
    const m = chromiumMemory();
    if (m.mb > peak.mb) peak = m;
    const r = (x) => Math.round(x * 10) / 10;
    return {
      idlePssMB: r(idle.mb), peakPssMB: r(peak.mb), stepPssMB: r(peak.mb - idle.mb),
      peakPssByKindMB: Object.fromEntries(Object.entries(peak.by).map(([k, v]) => [k, r(v)])),
    };
  };
}

// The page's own export and import in Chromium, on the same takes: time
// from the call to the file downloaded, and from the picked file to its
// project and audio in the browser's store; then the stored project
// exported again (its takes read from the store) and downloaded. onDisk:
// a browser with a profile folder of its own, its storage on disk.
async function inChromium(src, ids, work, onDisk = false) {
  await fs.mkdir(work, { recursive: true });
  const srv = await startServer({ args: ['-workspaces', path.join(work, 'ws'), ...(webDir ? ['-web-dir', webDir] : [])] });
  const b = onDisk ? await profileBrowser(path.join(work, 'profile')) : await launchBrowser();
  try {
    const page = await openClient(b.browser, srv.url);
    await page.evaluate(() => {
      const i = document.createElement('input');
      i.type = 'file';
      i.multiple = true;
      i.id = 'bench-files';
      document.body.append(i);
    });
    const project = JSON.parse(await fs.readFile(path.join(src, 'project.json'), 'utf8'));
    await page.setInputFiles('#bench-files', ids.map((id) => path.join(src, 'assets', id + '.wav')));
    // Done once the browser has written the whole file: the time from the
    // call, taken in the page.
    const downloaded = async (download, file) => {
      await download.path();
      const ms = await page.evaluate(() => performance.now() - globalThis.__t0);
      await download.saveAs(file);
      if ((await fs.stat(file)).size < TAKES * TAKE) throw new Error('short download');
      return ms;
    };
    execFileSync('sync');
    let cpu0 = chromiumCpu();
    let mem = memorySampler();
    const [download, made] = await Promise.all([page.waitForEvent('download', { timeout: 600000 }), page.evaluate(async (project) => {
      const lib = new URL('../lib/storage.js', document.querySelector('script[type=module]').src);
      const { exportBundle, download } = await import(lib);
      const files = new Map([...document.getElementById('bench-files').files].map((f) => [f.name.replace(/\.wav$/, ''), f]));
      const t0 = performance.now();
      const { blob } = await exportBundle(project, async (id) => files.get(id), []);
      const ms = performance.now() - t0;
      globalThis.__t0 = t0;
      download(blob, 'Bench.marbulon');
      return ms;
    }, project)]);
    const file = path.join(work, 'Bench.marbulon');
    const exportMs = await downloaded(download, file);
    const exp = { ms: exportMs, sec: Math.round(exportMs) / 1000, pageSec: Math.round(made) / 1000, ...cpuSince(cpu0), ...mem() };
    await page.setInputFiles('#bench-files', [file]);
    execFileSync('sync');
    cpu0 = chromiumCpu();
    mem = memorySampler();
    const imp = await page.evaluate(async (takes) => {
      const lib = new URL('../lib/storage.js', document.querySelector('script[type=module]').src);
      const { importBundle, BrowserStore, newProjectId } = await import(lib);
      const t0 = performance.now();
      const got = await importBundle(document.getElementById('bench-files').files[0]);
      const read = performance.now() - t0;
      const store = new BrowserStore();
      const pid = newProjectId();
      await store.save(pid, got.project);
      for (const [id, blob] of got.assets) await store.putAsset(pid, id, blob);
      if (got.assets.size !== takes) throw new Error('imported ' + got.assets.size + ' takes');
      globalThis.__pid = pid;
      return { ms: performance.now() - t0, readMs: read };
    }, TAKES);
    const impFig = { ms: imp.ms, sec: Math.round(imp.ms) / 1000, pageSec: Math.round(imp.readMs) / 1000, ...cpuSince(cpu0), ...mem() };
    exp.unzipTestOk = spawnSync('unzip', ['-tq', file]).status === 0;
    execFileSync('sync');
    cpu0 = chromiumCpu();
    mem = memorySampler();
    const [download2, made2] = await Promise.all([page.waitForEvent('download', { timeout: 600000 }), page.evaluate(async () => {
      const lib = new URL('../lib/storage.js', document.querySelector('script[type=module]').src);
      const { exportBundle, download, BrowserStore } = await import(lib);
      const store = new BrowserStore();
      const pid = globalThis.__pid;
      const t0 = performance.now();
      const rec = await store.load(pid);
      const { blob } = await exportBundle(rec.project, (id) => store.getAsset(pid, id), []);
      const ms = performance.now() - t0;
      globalThis.__t0 = t0;
      download(blob, 'Stored.marbulon');
      return ms;
    })]);
    const storedMs = await downloaded(download2, path.join(work, 'Stored.marbulon'));
    const stored = { ms: storedMs, sec: Math.round(storedMs) / 1000, pageSec: Math.round(made2) / 1000, ...cpuSince(cpu0), ...mem() };
    stored.unzipTestOk = spawnSync('unzip', ['-tq', path.join(work, 'Stored.marbulon')]).status === 0;
    return { export: exp, import: impFig, exportStored: stored };
  } finally {
    await b.close();
    await srv.stop();
  }
}

// Chromium as launchBrowser starts it, but on a profile folder: its one
// context is not a private one, and keeps its storage in that folder.
async function profileBrowser(folder) {
  const ctx = await chromium.launchPersistentContext(folder, {
    executablePath: process.env.MARBULON_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    acceptDownloads: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'],
  });
  return { browser: ctx, close: () => ctx.close() };
}
