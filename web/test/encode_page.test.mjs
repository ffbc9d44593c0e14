// The encoders in the page, on a real server: every format of FORMATS
// written from a 3 s stereo tone in Chromium and read back by the system's
// own tools (MP3 by mpg123, lame and mp3val); the MP3 module that fails to
// load and loads on the next try; and the float WAV that audio travels in,
// as the server takes it and gives it back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs/promises';
import path from 'node:path';
import { openClient } from '../tools/browser.mjs';
import { command } from '../tools/server.mjs';
import { openRig } from '../tools/rig.mjs';
import { encodeWAV, interleave } from '../lib/wav.js';
import { wav, aiff, flac, formatInfo } from '../lib/encode.js';

let rig;
let dir;
let srv;
let browser;

before(async () => {
  rig = await openRig({ args: (d) => ['-dir', path.join(d, 'song')] });
  ({ dir, srv, browser } = rig);
});

after(() => rig?.close());

const run = (cmd, args) => {
  try {
    return execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  } catch (e) {
    throw new Error(`${cmd} ${args.join(' ')}: ${e.stderr || e.message}`);
  }
};
// Output and error text of a tool that reports on stderr.
const runBoth = (cmd, args) => {
  const r = execFileSync('sh', ['-c', '"$@" 2>&1', 'sh', cmd, ...args], { encoding: 'utf8' });
  return r;
};

// In the page: the encoder module loaded as the export dialog loads it,
// and a 3 s stereo 48 kHz tone.
const inPage = (page, fn, arg) => page.evaluate(async ({ fn, arg }) => {
  const src = document.querySelector('script[type=module]').src;
  const enc = await import(new URL('../lib/encode.js', src));
  const rate = 48000;
  const n = rate * 3;
  const left = new Float32Array(n);
  const right = new Float32Array(n);
  for (let i = 0; i < n; i++) {
    left[i] = 0.5 * Math.sin((2 * Math.PI * 440 * i) / rate);
    right[i] = 0.4 * Math.sin((2 * Math.PI * 550 * i) / rate + 1);
  }
  const b64 = async (blob) => {
    const b = new Uint8Array(await blob.arrayBuffer());
    let s = '';
    for (let i = 0; i < b.length; i += 32768) s += String.fromCharCode(...b.subarray(i, i + 32768));
    return btoa(s);
  };
  // eslint-disable-next-line no-new-func
  return new Function('enc', 'audio', 'b64', 'arg', `return (${fn})(enc, audio, b64, arg)`)(enc, { rate, left, right }, b64, arg);
}, { fn: fn.toString(), arg });

// MPEG-1 Layer III frames of a file, walked by their headers: the bit rate
// of each and where the first one is.
function mp3Frames(b) {
  const KBPS = [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320];
  const RATES = [44100, 48000, 32000];
  const frames = [];
  let at = 0;
  while (at + 4 <= b.length) {
    assert.ok(b[at] === 0xff && (b[at + 1] & 0xfe) === 0xfa, `no frame header at ${at}`);
    const kbps = KBPS[b[at + 2] >> 4];
    const rate = RATES[(b[at + 2] >> 2) & 3];
    const pad = (b[at + 2] >> 1) & 1;
    frames.push({ at, kbps, rate });
    at += Math.floor((144000 * kbps) / rate) + pad;
  }
  assert.equal(at, b.length, 'the last frame ends with the file');
  return frames;
}

test('every format of the list, written in the page, read back by its peers', async () => {
  const page = await openClient(browser.browser, srv.url);
  const files = await inPage(page, async (enc, audio, b64) => {
    const out = {};
    for (const [id] of enc.FORMATS) {
      const blob = await enc.encode(audio, id);
      out[id] = { type: blob.type, data: await b64(blob) };
    }
    return out;
  });
  const frames = 144000;
  for (const [id, { type, data }] of Object.entries(files)) {
    const ext = { 'audio/wav': 'wav', 'audio/aiff': 'aiff', 'audio/flac': 'flac', 'audio/mpeg': 'mp3' }[type];
    assert.ok(ext, `${id}: ${type}`);
    const file = path.join(dir, `${id}.${ext}`);
    const bytes = Buffer.from(data, 'base64');
    await fs.writeFile(file, bytes);
    if (ext !== 'mp3') {
      const bits = id === 'wav32f' ? 25 : Number(/(\d+)\D*$/.exec(id)[1]);
      const s = run('soxi', [file]);
      assert.match(s, /Channels\s*: 2\n/, id);
      assert.match(s, /Sample Rate\s*: 48000\n/, id);
      assert.match(s, new RegExp(`Precision\\s*: ${bits}-bit`), id);
      assert.match(s, new RegExp(`= ${frames} samples`), id);
      const i = run('sndfile-info', [file]);
      assert.match(i, new RegExp(`Sample Rate : 48000\\nFrames      : ${frames}\\nChannels    : 2\\n`), id);
      if (ext === 'flac') run('flac', ['-t', '-s', file]);
      continue;
    }
    const kbps = Number(/(\d+)$/.exec(id)[1]);
    // Constant bit rate through and through, the first frame LAME's Info
    // frame.
    const fr = mp3Frames(bytes);
    assert.ok(fr.every((f) => f.kbps === kbps && f.rate === 48000), `${id}: not all frames at ${kbps} kbps`);
    assert.equal(bytes.toString('latin1', 36, 40), 'Info', `${id}: no Info frame`);
    // Decoders that honour the Info frame's delay and padding give back the
    // exact length.
    const viaMpg123 = path.join(dir, `${id}.mpg123.wav`);
    run('mpg123', ['-q', '-w', viaMpg123, file]);
    assert.match(run('soxi', [viaMpg123]), new RegExp(`Sample Rate\\s*: 48000\\n[^]*= ${frames} samples`), `${id} mpg123`);
    const viaLame = path.join(dir, `${id}.lame.wav`);
    run('lame', ['--quiet', '--decode', file, viaLame]);
    assert.match(run('soxi', [viaLame]), new RegExp(`Channels\\s*: 2\\n[^]*= ${frames} samples`), `${id} lame`);
    // mp3val: the stream is sound (no tags is all it remarks on).
    const v = runBoth('mp3val', [file]);
    const remarks = v.split('\n').filter((l) => /^(WARNING|ERROR)/.test(l) && !/No supported tags/.test(l));
    assert.deepEqual(remarks, [], `${id}: ${v}`);
    assert.match(v, /MPEG 1 Layer III\), no tags, CBR/, `${id}: ${v}`);
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a missing MP3 module fails that export with its reason, and the next export loads it', async () => {
  const page = await openClient(browser.browser, srv.url);
  let asked = 0;
  await page.route(/\/audio\/mp3\.wasm$/, (route) => {
    asked++;
    return asked === 1 ? route.fulfill({ status: 404, body: 'not found' }) : route.continue();
  });
  const got = await inPage(page, async (enc, audio) => {
    const short = { rate: audio.rate, left: audio.left.subarray(0, 4800), right: audio.right.subarray(0, 4800) };
    const first = await enc.encode(short, 'mp3_192').then(() => 'ok', (e) => e.message);
    const wav = (await enc.encode(short, 'wav16')).size;
    const second = new Uint8Array(await (await enc.encode(short, 'mp3_192')).arrayBuffer());
    return { first, wav, second: [second[0], second[1], second.length] };
  });
  assert.equal(got.first, "the MP3 encoder didn't load (HTTP 404)");
  assert.equal(got.wav, 44 + 4800 * 4);
  assert.deepEqual(got.second.slice(0, 2), [0xff, 0xfb]);
  assert.ok(got.second[2] > 1000);
  assert.equal(asked, 2);
  await page.close();
});

test('MP3: samples out of range are clipped, non-finite ones silent, and two exports at once each get their own file', async () => {
  const page = await openClient(browser.browser, srv.url);
  const got = await inPage(page, async (enc, audio, b64) => {
    const n = 48000;
    const loud = { rate: 48000, left: new Float32Array(n).fill(NaN), right: new Float32Array(n).fill(Infinity) };
    const silent = { rate: 48000, left: new Float32Array(n), right: new Float32Array(n) };
    const [a, b] = await Promise.all([enc.encode(loud, 'mp3_256'), enc.encode(audio, 'mp3_320')]);
    const c = await enc.encode(silent, 'mp3_256');
    return { loud: await b64(a), tone: await b64(b), silent: await b64(c) };
  });
  const write = async (name, data) => {
    const f = path.join(dir, name);
    await fs.writeFile(f, Buffer.from(data, 'base64'));
    return f;
  };
  const loud = await write('nan.mp3', got.loud);
  const silent = await write('silent.mp3', got.silent);
  const tone = await write('tone.mp3', got.tone);
  // NaN and infinity encode exactly as silence does.
  assert.deepEqual(await fs.readFile(loud), await fs.readFile(silent));
  // The tone that ran beside it is whole: 3 s at 320 kbps.
  const fr = mp3Frames(await fs.readFile(tone));
  assert.ok(fr.every((f) => f.kbps === 320));
  const out = path.join(dir, 'tone.wav');
  run('mpg123', ['-q', '-w', out, tone]);
  assert.match(run('soxi', [out]), /= 144000 samples/);
  await page.close();
});

test('the float WAV of lib/wav is what the server takes as a take and gives back', async () => {
  await command(srv.url, 'AddTrack', { id: 'vox', name: 'Vox', role: 'vocal', input: 'audio' });
  const rate = 44100;
  const n = 66150;
  const left = new Float32Array(n);
  const right = new Float32Array(n);
  for (let i = 0; i < n; i++) {
    left[i] = Math.sin(i / 7) * 0.9;
    right[i] = i % 100 === 0 ? -1 : -Math.cos(i / 11) * 0.3 + 1e-7 * (i % 3);
  }
  right[5] = NaN;
  const cases = [
    ['stereo', encodeWAV(interleave([left, right]), rate, 2), 2],
    ['mono', encodeWAV(interleave([left]), rate, 1), 1],
  ];
  const assets = [];
  for (const [name, bytes, ch] of cases) {
    const res = await fetch(new URL(`/api/audio?trackId=vox&startTick=${ch * 7680}&name=${name}`, srv.url), { method: 'POST', body: bytes });
    const body = await res.json();
    assert.equal(res.status, 200, JSON.stringify(body));
    assert.equal(body.seconds, n / rate, name);
    assets.push([ch * 7680, body.assetId]);
    const asset = Buffer.from(await (await fetch(new URL('/api/assets/' + body.assetId, srv.url))).arrayBuffer());
    assert.ok(asset.equals(Buffer.from(bytes)), `${name}: the stored asset is not the upload`);
    // libsndfile, another decoder, reads every sample back bit for bit
    // (sox would not: it works in 32-bit integers).
    const file = path.join(dir, `take-${name}.wav`);
    await fs.writeFile(file, asset);
    run('sndfile-convert', ['-float32', '-endian=little', file, file + '.raw']);
    const raw = await fs.readFile(file + '.raw');
    const want = ch === 2 ? interleave([left, right]) : left.slice();
    if (ch === 2) want[11] = 0;
    assert.ok(raw.equals(Buffer.from(want.buffer)), `${name}: samples differ`);
  }
  const project = await (await fetch(new URL('/api/project', srv.url))).json();
  const clips = project.project.tracks.find((t) => t.id === 'vox').clips;
  // 1.5 s at 120 bpm is three beats of 960 ticks.
  assert.deepEqual(clips.map((c) => [c.start, c.len, c.audioRef]).sort(), assets.map(([tick, ref]) => [tick, 2880, ref]).sort());
});

// A bounce that is no whole number of the pieces it travels to the worker
// in, from a generator both sides run alike; left as doubles that no float
// holds, right as floats.
function oddBounce() {
  const n = 2 * 65536 + 1234;
  const left = new Float64Array(n);
  const right = new Float32Array(n);
  let seed = 7;
  for (let i = 0; i < n; i++) {
    seed = (Math.imul(seed, 1103515245) + 12345) | 0;
    left[i] = ((seed >>> 0) / 2 ** 32 - 0.5) * 1.2;
    right[i] = Math.sin(i / 9) * 0.7;
  }
  left[70000] = NaN;
  return { rate: 44100, left, right };
}

const pageBytes = (page, ids) => page.evaluate(async ({ src, ids }) => {
  const enc = await import(new URL('../lib/encode.js', document.querySelector('script[type=module]').src));
  // eslint-disable-next-line no-new-func
  const audio = new Function(`return (${src})`)()();
  const out = {};
  for (const id of ids) {
    const b = new Uint8Array(await (await enc.encode(audio, id)).arrayBuffer());
    let s = '';
    for (let i = 0; i < b.length; i += 32768) s += String.fromCharCode(...b.subarray(i, i + 32768));
    out[id] = btoa(s);
  }
  return out;
}, { src: oddBounce.toString(), ids });

test('written in the encoder worker, or in the page when the worker cannot load, every file is the writer\'s own bytes', async () => {
  const audio = oddBounce();
  const want = { wav16: wav(audio, 16), wav24: wav(audio, 24), wav32f: wav(audio, 32, true), aiff24: aiff(audio, 24), flac16: flac(audio, 16) };
  const ids = Object.keys(want);
  const check = (got, how) => {
    for (const id of ids) assert.ok(Buffer.from(got[id], 'base64').equals(Buffer.from(want[id])), `${how}: ${id} differs`);
  };
  const page = await openClient(browser.browser, srv.url);
  check(await pageBytes(page, ids), 'in the worker');
  assert.ok(page.workers().some((w) => w.url().endsWith('/lib/encode_worker.js')), 'the page encoded in its worker');
  await page.close();
  // The worker's module refused: the page writes the files itself.
  const lone = await openClient(browser.browser, srv.url, { setup: (p) => p.route(/encode_worker\.js$/, (r) => r.fulfill({ status: 404, body: 'gone' })) });
  check(await pageBytes(lone, ids), 'in the page');
  await lone.close();
});

test('from the worker, every lossless file is a blob of its media type holding the writer\'s bytes', async () => {
  const audio = oddBounce();
  const want = {
    wav16: wav(audio, 16), wav24: wav(audio, 24), wav32f: wav(audio, 32, true), aiff16: aiff(audio, 16), aiff24: aiff(audio, 24),
    flac16: flac(audio, 16), flac24: flac(audio, 24),
  };
  const page = await openClient(browser.browser, srv.url);
  const got = await page.evaluate(async ({ src, ids }) => {
    const enc = await import(new URL('../lib/encode.js', document.querySelector('script[type=module]').src));
    // eslint-disable-next-line no-new-func
    const audio = new Function(`return (${src})`)()();
    const out = {};
    for (const id of ids) {
      const blob = await enc.encode(audio, id);
      const b = new Uint8Array(await blob.arrayBuffer());
      let s = '';
      for (let i = 0; i < b.length; i += 32768) s += String.fromCharCode(...b.subarray(i, i + 32768));
      out[id] = { type: blob.type, size: blob.size, b64: btoa(s) };
    }
    return out;
  }, { src: oddBounce.toString(), ids: Object.keys(want) });
  assert.ok(page.workers().some((w) => w.url().endsWith('/lib/encode_worker.js')), 'the page encoded in its worker');
  for (const [id, bytes] of Object.entries(want)) {
    assert.equal(got[id].type, formatInfo(id).mime, id);
    assert.equal(got[id].size, bytes.length, id);
    assert.ok(Buffer.from(got[id].b64, 'base64').equals(Buffer.from(bytes)), `${id} differs`);
  }
  await page.close();
});

// Long enough that the worker hands the browser the file in many pieces
// while more of the bounce is still coming in.
function longBounce() {
  const n = 40 * 65536 + 777;
  const left = new Float32Array(n);
  const right = new Float32Array(n);
  let seed = 99;
  for (let i = 0; i < n; i++) {
    seed = (Math.imul(seed, 1103515245) + 12345) | 0;
    left[i] = ((seed >>> 0) / 2 ** 32 - 0.5) * 1.9;
    right[i] = Math.sin(i / 7) * 0.9 + left[i] * 0.05;
  }
  return { rate: 48000, left, right };
}

test('a long bounce written in the worker, piece by piece, is the writer\'s bytes to the end', async () => {
  const audio = longBounce();
  const want = { wav16: wav(audio, 16), wav24: wav(audio, 24), wav32f: wav(audio, 32, true), aiff16: aiff(audio, 16) };
  const page = await openClient(browser.browser, srv.url);
  const got = await page.evaluate(async ({ src, ids }) => {
    const enc = await import(new URL('../lib/encode.js', document.querySelector('script[type=module]').src));
    // eslint-disable-next-line no-new-func
    const audio = new Function(`return (${src})`)()();
    const out = {};
    for (const id of ids) {
      const blob = await enc.encode(audio, id);
      const sum = new Uint8Array(await crypto.subtle.digest('SHA-256', await blob.arrayBuffer()));
      out[id] = { size: blob.size, sum: Array.from(sum, (b) => b.toString(16).padStart(2, '0')).join('') };
    }
    return out;
  }, { src: longBounce.toString(), ids: Object.keys(want) });
  assert.ok(page.workers().some((w) => w.url().endsWith('/lib/encode_worker.js')), 'the page encoded in its worker');
  for (const [id, bytes] of Object.entries(want)) {
    assert.equal(got[id].size, bytes.length, id);
    assert.equal(got[id].sum, createHash('sha256').update(bytes).digest('hex'), `${id} differs`);
  }
  await page.close();
});
