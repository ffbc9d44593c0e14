// The ZIP code and the project bundle, checked against Debian's zip,
// unzip and zipinfo: what we write they read, and what they write we read;
// damaged and oversized archives are refused with their texts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, execSync } from 'node:child_process';
import fs from 'node:fs/promises';
import { openAsBlob } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { crc32, writeZip, readZip, deflate } from '../lib/zip.js';
import { exportBundle, importBundle, bundleName } from '../lib/storage.js';

let dir;
before(async () => {
  dir = await fs.mkdtemp(path.join(os.tmpdir(), 'marbulon-zip-'));
});
after(async () => {
  if (dir) await fs.rm(dir, { recursive: true, force: true });
});

const encoder = new TextEncoder();
const enc = (s) => encoder.encode(s);
const bytes = async (blob) => new Uint8Array(await blob.arrayBuffer());
async function save(name, blob) {
  const f = path.join(dir, name);
  await fs.writeFile(f, blob instanceof Uint8Array ? blob : await bytes(blob));
  return f;
}
const run = (cmd, args) => execFileSync(cmd, args, { encoding: 'utf8' });

test('crc32 gives the standard CRC-32, whole or in pieces', () => {
  const random = new Uint8Array(10007).map((_, i) => (i * 2654435761) >>> 24);
  for (const [input, want] of [
    ['', 0],
    ['abc', 0x352441c2],
    ['123456789', 0xcbf43926],
    ['The quick brown fox jumps over the lazy dog', 0x414fa339],
  ]) assert.equal(crc32(enc(input)), want, input);
  // Every length around the sixteen-byte step, short and past the length
  // where whole words are read, from every alignment, against zlib's.
  for (let n = 0; n < 120; n++) {
    for (let at = 0; at < 4; at++) {
      const b = random.subarray(at, at + n);
      assert.equal(crc32(b), zlib.crc32(b), 'length ' + n + ' at ' + at);
    }
  }
  assert.equal(crc32(random), zlib.crc32(random));
  assert.equal(crc32(random.subarray(5000), crc32(random.subarray(0, 5000))), crc32(random));
});

const PROJECT = {
  name: 'Song <img src=x onerror=alert(1)>',
  rev: 3,
  tracks: [],
  assets: {
    aud1: { name: 'Take 1', path: 'assets/abc.wav' },
    aud2: { name: 'Lost take', path: 'assets/gone.wav' },
  },
};
const WAV = new Uint8Array(44100).map((_, i) => (i * 7) & 0xff);
const line = (rev, id) => JSON.stringify({ rev, at: '2026-01-01T00:00:00Z', env: { id, type: 'SetTempo', actor: 'user', big: 12345678901234567890 }, from: rev - 1 });
const HISTORY = [1, 2, 3, 4, 5, 6].map((r) => ({ id: 'e' + r, rev: r, from: r - 1, replaces: '', line: line(r, 'e' + r) }));

test('a bundle with history and audio: unzip tests it, zipinfo lists it in order and method, it reads back whole', async () => {
  const { blob, missing } = await exportBundle(PROJECT, async (id) => (id === 'aud1' ? WAV : null), HISTORY);
  assert.deepEqual(missing, ['Lost take']);
  assert.equal(blob.type, 'application/zip');
  const f = await save('song.marbulon', blob);
  assert.match(run('unzip', ['-t', f]), /No errors detected/);
  const listing = run('zipinfo', [f]).split('\n').filter((l) => /^-/.test(l)).map((l) => {
    const cols = l.trim().split(/\s+/);
    return [cols[cols.length - 1], cols[5]];
  });
  assert.deepEqual(listing, [['marbulon.json', 'stor'], ['project.json', 'stor'], ['history.jsonl', 'defN'], ['assets/abc.wav', 'stor']]);
  const man = JSON.parse(run('unzip', ['-p', f, 'marbulon.json']));
  assert.deepEqual(Object.keys(man), ['format', 'version', 'name', 'exported']);
  assert.equal(man.format, 'marbulon-project');
  assert.match(man.exported, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);

  const back = await importBundle(new Blob([await bytes(blob)]));
  assert.deepEqual(back.project, PROJECT);
  assert.deepEqual([...back.assets.keys()], ['aud1']);
  assert.equal(back.assets.get('aud1').type, 'audio/wav');
  assert.deepEqual(await bytes(back.assets.get('aud1')), WAV);
  // The lines come back as the server wrote them, big numbers and all.
  assert.deepEqual(back.history, HISTORY);
});

// A Blob whose stream is a plain one (no reads into the caller's buffer),
// as some browsers give, and one whose reads come back a few bytes short.
class PlainStreamBlob extends Blob {
  stream() {
    const r = super.stream().getReader();
    return new ReadableStream({
      async pull(c) {
        const { done, value } = await r.read();
        if (done) c.close();
        else c.enqueue(value);
      },
    });
  }
}

test('an entry from a Blob gets the same bytes whatever its stream gives', async () => {
  const audio = new Uint8Array((5 << 20) + 37).map((_, i) => (i * 2654435761) >>> 23);
  const want = await bytes(await writeZip([{ name: 'a.wav', data: audio }]));
  for (const blob of [new Blob([audio]), new PlainStreamBlob([audio]), new Blob([audio.subarray(0, 1000), new Blob([audio.subarray(1000)])])]) {
    assert.deepEqual(await bytes(await writeZip([{ name: 'a.wav', data: blob }])), want, blob.constructor.name);
  }
  const back = await readZip(new PlainStreamBlob([want]));
  assert.deepEqual(await bytes(new Blob([back.get('a.wav')])), audio);
});

test('assets are fetched and summed two at a time, in order, and a failed fetch fails the export', async () => {
  const project = { name: 'Four', assets: Object.fromEntries([1, 2, 3, 4].map((k) => ['a' + k, { name: 'Take ' + k, path: 'assets/t' + k + '.wav' }])) };
  const log = [];
  // Logs when its summing ends.
  class Take extends Blob {
    constructor(id) {
      super([new Uint8Array(3 << 20).fill(id.charCodeAt(1))]);
      this.id = id;
    }
    stream() {
      const r = super.stream().getReader();
      return new ReadableStream({
        pull: async (c) => {
          const { done, value } = await r.read();
          if (!done) return c.enqueue(value);
          log.push('summed ' + this.id);
          c.close();
        },
      });
    }
  }
  // A take is fetched only once the ones before it are summed: an export
  // that waited for every fetch before summing would never finish (the
  // fetch gives up after a bound).
  let open = 0;
  let most = 0;
  const summedBefore = (k) => [1, 2].slice(0, k - 1).every((j) => log.includes('summed a' + j));
  const slow = async (id) => {
    log.push('asked ' + id);
    open++;
    most = Math.max(most, open);
    const k = Number(id.slice(1));
    for (let waited = 0; !summedBefore(k); waited += 5) {
      if (waited > 20000) throw new Error('the fetch of ' + id + ' waited in vain for the takes before it to be summed');
      await new Promise((r) => setTimeout(r, 5));
    }
    open--;
    return id === 'a3' ? null : new Take(id);
  };
  const { blob, missing } = await exportBundle(project, slow, []);
  assert.deepEqual(log.filter((l) => l.startsWith('asked')), ['asked a1', 'asked a2', 'asked a3', 'asked a4']);
  // The next take is asked for before this one is summed, and never more
  // than two are fetched at once.
  assert.ok(log.indexOf('asked a2') < log.indexOf('summed a1'), log.join(', '));
  assert.ok(log.indexOf('asked a3') < log.indexOf('summed a2'), log.join(', '));
  assert.ok(most <= 2, 'fetches at once: ' + most);
  assert.deepEqual(missing, ['Take 3']);
  const f = await save('four.marbulon', blob);
  assert.match(run('unzip', ['-t', f]), /No errors detected/);
  const back = await importBundle(blob);
  assert.deepEqual([...back.assets.keys()], ['a1', 'a2', 'a4']);
  assert.deepEqual(await bytes(back.assets.get('a4')), new Uint8Array(3 << 20).fill(52));

  const audio = (id) => new Blob([id]);
  const failing = async (id) => {
    if (id === 'a2') throw new Error('fetch failed for a2');
    return audio(id);
  };
  await assert.rejects(exportBundle(project, failing, []), { message: 'fetch failed for a2' });
});

test('a project without history or audio is two stored entries', async () => {
  const { blob } = await exportBundle({ name: 'Empty', assets: {} }, async () => null, []);
  const f = await save('empty.marbulon', blob);
  const names = run('zipinfo', ['-1', f]).trim().split('\n');
  assert.deepEqual(names, ['marbulon.json', 'project.json']);
  assert.match(run('zipinfo', [f]), /2 files.*0\.0%|2 files/);
  assert.doesNotMatch(run('zipinfo', [f]), /defN/);
});

test('without a compression stream the history is stored and still reads', async (t) => {
  const saved = globalThis.CompressionStream;
  delete globalThis.CompressionStream;
  t.after(() => {
    globalThis.CompressionStream = saved;
  });
  assert.equal(await deflate(enc('x')), null);
  const { blob } = await exportBundle({ name: 'Plain', assets: {} }, async () => null, HISTORY.slice(0, 2));
  const f = await save('plain.marbulon', blob);
  assert.match(run('zipinfo', [f]), /history\.jsonl/);
  assert.doesNotMatch(run('zipinfo', [f]), /defN/);
  assert.equal((await importBundle(blob)).history.length, 2);
});

test('a bundle re-zipped by Debian\'s zip (deflated, data descriptors, folders, a 100-byte comment) imports', async () => {
  const { blob } = await exportBundle(PROJECT, async (id) => (id === 'aud1' ? WAV : null), HISTORY);
  const src = path.join(dir, 'rezip');
  await fs.mkdir(src);
  execFileSync('unzip', ['-q', await save('orig.marbulon', blob), '-d', src]);
  await fs.writeFile(path.join(dir, 'comment.txt'), 'c'.repeat(100));
  const out = path.join(dir, 'rezipped.zip');
  // Written to a pipe, zip cannot seek back: every entry gets a data descriptor.
  execSync(`cd '${src}' && zip -q -r -z - . < ../comment.txt | cat > '${out}'`);
  const info = run('zipinfo', ['-v', out]);
  assert.match(info, /extended local header:\s+yes/);
  assert.match(info, /comment is 100 bytes/);
  assert.match(info, /compression method:\s+deflated/);
  const back = await importBundle(new Blob([await fs.readFile(out)]));
  assert.deepEqual(back.project, PROJECT);
  assert.deepEqual(await bytes(back.assets.get('aud1')), WAV);
  assert.equal(back.history.length, HISTORY.length);
});

// A stored archive of the given entries, as bytes to damage.
async function archive(entries) {
  return bytes(await writeZip(entries.map(([name, text]) => ({ name, data: enc(text) }))));
}
const manifest = (o) => JSON.stringify({ format: 'marbulon-project', version: 1, name: 'x', exported: '', ...o });

test('bundles that are not ours, or damaged, are refused with their texts', async () => {
  const good = await archive([['marbulon.json', manifest()], ['project.json', '{"name":"x"}']]);
  const flipped = good.slice();
  flipped[50] ^= 0x20; // inside marbulon.json's data (it starts at 30 + 13)
  const packedBomb = await bytes(await writeZip([
    { name: 'marbulon.json', data: enc(manifest()) },
    // The directory says 10 bytes; the data inflates to a megabyte.
    { name: 'project.json', data: enc('{"name":"x"}'.padEnd(10)), packed: zlib.deflateRawSync(Buffer.alloc(1 << 20, 32)) },
  ]));
  // The directory's uncompressed size is 10: the bomb is stopped there.
  const noDir = good.slice();
  noDir.set([0, 0, 0, 0], good.length - 22 - 46 - 'project.json'.length);
  const method = good.slice();
  new DataView(method.buffer).setUint16(good.length - 22 - 46 - 'project.json'.length + 10, 14, true);
  const cases = [
    ['empty file', new Uint8Array(0), 'not a Marbulon project file (not a ZIP file)'],
    ['not a ZIP', enc('RIFF....WAVEfmt this is a wave file, not a bundle'), 'not a Marbulon project file (not a ZIP file)'],
    ['cut short', good.subarray(0, good.length - 30), 'not a Marbulon project file (not a ZIP file)'],
    ['cut in the data, end kept', new Uint8Array([...good.subarray(0, 40), ...good.subarray(good.length - 22)]), 'not a Marbulon project file (damaged ZIP directory)'],
    ['a flipped byte', flipped, 'not a Marbulon project file (damaged entry marbulon.json)'],
    ['inflates past its size', packedBomb, 'not a Marbulon project file (damaged entry project.json)'],
    ['damaged directory', noDir, 'not a Marbulon project file (damaged ZIP directory)'],
    ['unknown method', method, 'not a Marbulon project file (unsupported ZIP compression (14) for project.json)'],
    ['no manifest', await archive([['project.json', '{}']]), 'not a Marbulon project file (no project inside)'],
    ['no project', await archive([['marbulon.json', manifest()]]), 'not a Marbulon project file (no project inside)'],
    ['a foreign manifest', await archive([['marbulon.json', manifest({ format: 'other-daw' })], ['project.json', '{}']]), 'not a Marbulon project file'],
    ['a newer version', await archive([['marbulon.json', manifest({ version: 2 })], ['project.json', '{}']]), 'this project was saved by a newer Marbulon; update to open it'],
  ];
  for (const [what, input, message] of cases) {
    await assert.rejects(importBundle(new Blob([input])), (e) => {
      assert.equal(e.message, message, what);
      return true;
    });
  }
  // Manifest JSON that does not parse names the parser's complaint.
  await assert.rejects(importBundle(new Blob([await archive([['marbulon.json', '{nope'], ['project.json', '{}']])])), /^Error: the manifest: /);
});

test('the former name and format read; a damaged fifth history line keeps the four before it', async () => {
  const lines = HISTORY.map((h) => h.line);
  lines[4] = lines[4].slice(0, 20);
  const z = await archive([
    ['tollvane.json', manifest({ format: 'tollvane-project' })],
    ['project.json', JSON.stringify({ name: 'Old', assets: {} })],
    ['history.jsonl', lines.join('\n') + '\n'],
  ]);
  const back = await importBundle(new Blob([z]));
  assert.equal(back.project.name, 'Old');
  assert.deepEqual(back.history.map((h) => h.id), ['e1', 'e2', 'e3', 'e4']);
});

test('writeZip refuses what its fields cannot hold, before writing anything', async () => {
  // Stand-ins that only have a size: refusing must not read them.
  const big = (n) => ({ byteLength: n });
  const cases = [
    ['a 4 GiB file', [{ name: 'assets/huge.wav', data: big(2 ** 32) }], "a bundle can't hold a file of 4 GiB or more (assets/huge.wav)"],
    ['offset past 4 GiB', [{ name: 'a', data: big(2 ** 32 - 100) }, { name: 'b', data: big(200) }, { name: 'c', data: big(1) }], "a bundle can't be 4 GiB or larger"],
    ['directory past 4 GiB', [{ name: 'a', data: big(2 ** 32 - 40) }], "a bundle can't be 4 GiB or larger"],
    ['65,536 entries', Array.from({ length: 65536 }, (_, i) => ({ name: 'f' + i, data: new Uint8Array(0) })), 'a bundle holds at most 65,535 files; this one would have 65536'],
  ];
  for (const [what, entries, message] of cases) {
    await assert.rejects(writeZip(entries), (e) => {
      assert.equal(e.message, message, what);
      return true;
    });
  }
  // 65,535 is still a good archive.
  const most = await writeZip(Array.from({ length: 65535 }, (_, i) => ({ name: 'f' + i, data: enc(String(i)) })));
  const f = await save('most.zip', most);
  assert.match(run('unzip', ['-t', '-q', f]), /No errors detected/);
  assert.equal((await readZip(most)).get('f65534').length, 5);
});

test('what unzip reads of ours and we of zip\'s agree byte for byte, Blobs included', async () => {
  const data = new Uint8Array(300000).map((_, i) => (i * 31 + (i >> 9)) & 0xff);
  const z = await writeZip([
    { name: 'a name with spaces.bin', data: new Blob([data]) },
    { name: 'packed.txt', data: enc('abc'.repeat(1000)), packed: zlib.deflateRawSync(Buffer.from('abc'.repeat(1000))) },
  ]);
  const f = await save('ours.zip', z);
  const x = path.join(dir, 'x');
  execFileSync('unzip', ['-q', f, '-d', x]);
  assert.deepEqual(new Uint8Array(await fs.readFile(path.join(x, 'a name with spaces.bin'))), data);
  assert.equal(await fs.readFile(path.join(x, 'packed.txt'), 'utf8'), 'abc'.repeat(1000));
  const theirs = path.join(dir, 'theirs.zip');
  execFileSync('zip', ['-q', '-j', theirs, path.join(x, 'a name with spaces.bin'), path.join(x, 'packed.txt')]);
  const m = await readZip(new Blob([await fs.readFile(theirs)]));
  assert.deepEqual(m.get('a name with spaces.bin'), data);
  assert.equal(new TextDecoder().decode(m.get('packed.txt')), 'abc'.repeat(1000));
});

test('bundleName', () => {
  for (const [name, want] of [
    ['', 'Untitled.marbulon'],
    [undefined, 'Untitled.marbulon'],
    ['A/B:C', 'A-B-C.marbulon'],
    ['  My Song  ', 'My Song.marbulon'],
    ['a\\\\b**c?"<>|d', 'a-b-c-d.marbulon'],
    ['///', '-.marbulon'],
    ['  |  ', '-.marbulon'],
    ['Ünïcode ☃', 'Ünïcode ☃.marbulon'],
  ]) assert.equal(bundleName(name), want, JSON.stringify(name));
});

test('a large bundle is read where it lies: its audio comes back as slices, still checked', async () => {
  const big = new Uint8Array(70 << 20);
  for (let i = 0; i < big.length; i += 4096) big[i] = (i >> 12) & 0xff;
  const z = await writeZip([{ name: 'marbulon.json', data: enc(manifest()) }, { name: 'assets/big.wav', data: big }]);
  const f = await save('big.marbulon', z);
  const m = await readZip(await openAsBlob(f));
  const got = m.get('assets/big.wav');
  assert.ok(got instanceof Blob);
  assert.equal(got.size, big.length);
  assert.equal(crc32(new Uint8Array(await got.arrayBuffer())), crc32(big));
  assert.equal(JSON.parse(await m.get('marbulon.json').text()).format, 'marbulon-project');
  // One byte changed deep in the audio.
  const h = await fs.open(f, 'r+');
  await h.write(Buffer.from([0x55]), 0, 1, 40 << 20);
  await h.close();
  await assert.rejects(readZip(await openAsBlob(f)), { message: 'damaged entry assets/big.wav' });
});
