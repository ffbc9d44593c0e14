// ZIP archives in memory: the project bundle's container. Written plainly
// (no data descriptors, extra fields, comments or ZIP64), read from the
// central directory so that archives re-made by other tools read too.
// Every entry read is checked against the size and CRC-32 its directory
// gives: a damaged bundle must not import as success, and a crafted entry
// must not inflate without bound.

const TABLE = (() => {
  const t = new Uint32Array(256 * 16);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  // Fifteen more tables let the loop take sixteen bytes a step: in Chromium
  // about twice the speed of eight, and the 500 MB bundles must not take
  // much longer than copying them.
  for (let n = 0; n < 256; n++) {
    let c = t[n];
    for (let k = 1; k < 16; k++) {
      c = t[c & 0xff] ^ (c >>> 8);
      t[k * 256 + n] = c;
    }
  }
  return t;
})();

const LITTLE = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;

// Goes on from `crc` (the value so far) over bytes; crc32(b) alone is the
// whole CRC of b.
export function crc32(bytes, crc = 0) {
  const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  const t = TABLE;
  let c = ~crc >>> 0;
  let i = 0;
  const n = b.length;
  // Up to a four-byte boundary one at a time, then sixteen bytes a step
  // read as four words.
  if (LITTLE && n >= 64) {
    while ((b.byteOffset + i) & 3) c = t[(c ^ b[i++]) & 0xff] ^ (c >>> 8);
    const steps = (n - i) >>> 4;
    const w = new Uint32Array(b.buffer, b.byteOffset + i, steps * 4);
    for (let k = 0; k < w.length; k += 4) {
      const a = c ^ w[k];
      const x = w[k + 1];
      const y = w[k + 2];
      const z = w[k + 3];
      c = t[3840 + (a & 0xff)] ^ t[3584 + ((a >>> 8) & 0xff)] ^ t[3328 + ((a >>> 16) & 0xff)] ^ t[3072 + (a >>> 24)] ^
        t[2816 + (x & 0xff)] ^ t[2560 + ((x >>> 8) & 0xff)] ^ t[2304 + ((x >>> 16) & 0xff)] ^ t[2048 + (x >>> 24)] ^
        t[1792 + (y & 0xff)] ^ t[1536 + ((y >>> 8) & 0xff)] ^ t[1280 + ((y >>> 16) & 0xff)] ^ t[1024 + (y >>> 24)] ^
        t[768 + (z & 0xff)] ^ t[512 + ((z >>> 8) & 0xff)] ^ t[256 + ((z >>> 16) & 0xff)] ^ t[z >>> 24];
    }
    i += steps * 16;
  }
  while (i < n) c = t[(c ^ b[i++]) & 0xff] ^ (c >>> 8);
  return ~c >>> 0;
}

const LIMIT32 = 0xffffffff;
const MAX_ENTRIES = 0xffff;

const bytesOf = (d) => (d instanceof Uint8Array ? d : d instanceof ArrayBuffer ? new Uint8Array(d) : ArrayBuffer.isView(d) ? new Uint8Array(d.buffer, d.byteOffset, d.byteLength) : d);
const sizeOf = (d) => (d == null ? 0 : d.byteLength ?? d.size ?? d.length ?? 0);

// CRC of a Blob, read as a stream so that the Blob stays out of memory, into
// one buffer used again for every read: a fresh buffer per piece (what a
// plain reader gives) cost Chromium's page several times the summing itself
// in new memory and collection. A stream that reads no other way is read
// plainly.
const READ = 2 << 20;

async function blobCrc(blob) {
  const stream = blob.stream();
  let c = 0;
  let reader = null;
  try {
    reader = stream.getReader({ mode: 'byob' });
  } catch {
    reader = null;
  }
  if (!reader) {
    const plain = stream.getReader();
    for (;;) {
      const { done, value } = await plain.read();
      if (done) return c;
      c = crc32(value, c);
    }
  }
  let buf = new ArrayBuffer(Math.max(1, Math.min(READ, blob.size)));
  for (;;) {
    const { done, value } = await reader.read(new Uint8Array(buf));
    // The read hands the buffer back in its view.
    if (value) buf = value.buffer;
    if (done) return c;
    c = crc32(value, c);
  }
}

// The CRC of an entry's data, bytes or a Blob.
export const crcOf = (data) => (data instanceof Blob ? blobCrc(data) : crc32(bytesOf(data)));

// Gathers the archive's pieces: small ones are copied together, so that a
// bundle of many small entries is a few large pieces, not hundreds of
// thousands (which Blobs handle slowly); large ones go in as they are.
class Pieces {
  constructor() {
    this.list = [];
    this.buf = new Uint8Array(1 << 16);
    this.n = 0;
  }
  add(p) {
    const b = p instanceof ArrayBuffer ? new Uint8Array(p) : p;
    if (b instanceof Blob || b.length >= 1 << 15) {
      this.cut();
      this.list.push(b);
      return;
    }
    if (this.n + b.length > this.buf.length) this.cut();
    this.buf.set(b, this.n);
    this.n += b.length;
  }
  cut() {
    if (!this.n) return;
    this.list.push(this.buf.slice(0, this.n));
    this.n = 0;
  }
  blob(type) {
    this.cut();
    return new Blob(this.list, { type });
  }
}

// entries: [{name, data (bytes or a Blob), packed (optional: data already
// deflated), crc (optional: crcOf(data), summed already)}] -> the ZIP file
// as a Blob. Sizes, offsets and the entry count
// are checked before anything is written: past what the fields hold the
// archive would be corrupt.
export async function writeZip(entries) {
  if (entries.length > MAX_ENTRIES) throw new Error('a bundle holds at most 65,535 files; this one would have ' + entries.length);
  const enc = new TextEncoder();
  const plan = [];
  let offset = 0;
  for (const e of entries) {
    const name = enc.encode(e.name);
    if (name.length > 0xffff) throw new Error('a file name in a bundle is too long: ' + e.name.slice(0, 60) + '…');
    const size = sizeOf(e.data);
    const stored = e.packed ? sizeOf(e.packed) : size;
    if (size >= LIMIT32 || stored >= LIMIT32) throw new Error('a bundle can\'t hold a file of 4 GiB or more (' + e.name + ')');
    if (offset >= LIMIT32) throw new Error('a bundle can\'t be 4 GiB or larger');
    plan.push({ e, name, size, stored, offset });
    offset += 30 + name.length + stored;
  }
  const dirStart = offset;
  let dirSize = 0;
  for (const p of plan) dirSize += 46 + p.name.length;
  if (dirStart >= LIMIT32 || dirStart + dirSize + 22 > LIMIT32) throw new Error('a bundle can\'t be 4 GiB or larger');

  const parts = new Pieces();
  const dir = new Pieces();
  const scratch = new ArrayBuffer(46);
  const h = new DataView(scratch);
  const head = new Uint8Array(scratch);
  for (const p of plan) {
    const data = p.e.data instanceof Blob ? p.e.data : bytesOf(p.e.data ?? new Uint8Array(0));
    const crc = p.e.crc ?? (await crcOf(data));
    const method = p.e.packed ? 8 : 0;
    head.fill(0);
    h.setUint32(0, 0x04034b50, true);
    h.setUint16(4, 20, true);
    h.setUint16(6, 0x0800, true);
    h.setUint16(8, method, true);
    h.setUint16(12, 0x0021, true);
    h.setUint32(14, crc, true);
    h.setUint32(18, p.stored, true);
    h.setUint32(22, p.size, true);
    h.setUint16(26, p.name.length, true);
    parts.add(head.subarray(0, 30));
    parts.add(p.name);
    parts.add(p.e.packed ? (p.e.packed instanceof Blob ? p.e.packed : bytesOf(p.e.packed)) : data);
    head.fill(0);
    h.setUint32(0, 0x02014b50, true);
    h.setUint16(4, 20, true);
    h.setUint16(6, 20, true);
    h.setUint16(8, 0x0800, true);
    h.setUint16(10, method, true);
    h.setUint16(14, 0x0021, true);
    h.setUint32(16, crc, true);
    h.setUint32(20, p.stored, true);
    h.setUint32(24, p.size, true);
    h.setUint16(28, p.name.length, true);
    h.setUint32(42, p.offset, true);
    dir.add(head);
    dir.add(p.name);
  }
  head.fill(0);
  h.setUint32(0, 0x06054b50, true);
  h.setUint16(8, plan.length, true);
  h.setUint16(10, plan.length, true);
  h.setUint32(12, dirSize, true);
  h.setUint32(16, dirStart, true);
  dir.add(head.subarray(0, 22));
  dir.cut();
  for (const d of dir.list) parts.add(d);
  return parts.blob('application/zip');
}

async function pump(stream, input) {
  const w = stream.writable.getWriter();
  w.write(input).catch(() => {});
  w.close().catch(() => {});
  return stream.readable.getReader();
}

// Raw deflate, or null when the browser has no compression stream.
export async function deflate(bytes) {
  if (typeof globalThis.CompressionStream !== 'function') return null;
  const reader = await pump(new CompressionStream('deflate-raw'), bytesOf(bytes));
  const chunks = [];
  let n = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    chunks.push(value);
    n += value.length;
  }
  const out = new Uint8Array(n);
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}

// Inflates into exactly `size` bytes; more output than that, or less, is a
// damaged entry, and the stream is stopped as soon as it overflows.
async function inflate(packed, size, name) {
  const ds = new DecompressionStream('deflate-raw');
  const reader = packed instanceof Blob ? packed.stream().pipeThrough(ds).getReader() : await pump(ds, packed);
  const out = new Uint8Array(size);
  let at = 0;
  const damaged = () => new Error('damaged entry ' + name);
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      if (at + value.length > size) {
        reader.cancel().catch(() => {});
        throw damaged();
      }
      out.set(value, at);
      at += value.length;
    }
  } catch {
    throw damaged();
  }
  if (at !== size) throw damaged();
  return out;
}

// Bundles up to this size are read into memory at once; larger ones (their
// audio) are read where they lie, a piece at a time, and their stored
// entries come back as slices of the file.
const IN_MEMORY = 64 << 20;

function source(file) {
  if (file instanceof Blob && file.size > IN_MEMORY) {
    return {
      size: file.size,
      read: async (at, n) => new Uint8Array(await file.slice(at, at + n).arrayBuffer()),
      part: (at, n) => file.slice(at, at + n),
    };
  }
  let b = null;
  const ready = (async () => {
    b = file instanceof Uint8Array ? file : file instanceof ArrayBuffer ? new Uint8Array(file) : new Uint8Array(await file.arrayBuffer());
  })();
  return {
    ready,
    get size() {
      return b.length;
    },
    read: async (at, n) => b.subarray(at, at + n),
    part: (at, n) => b.subarray(at, at + n),
  };
}

const le = (b) => new DataView(b.buffer, b.byteOffset, b.byteLength);

// file (a Blob, File or bytes) -> Map from entry name to its data: bytes
// (views into the file's bytes, not copies), or for a large file's stored
// entries, Blob slices of it. Every entry is checked against its CRC.
export async function readZip(file) {
  const src = source(file);
  await src.ready;
  const size = src.size;
  const tailAt = Math.max(0, size - 65557);
  const tail = await src.read(tailAt, size - tailAt);
  const tv = le(tail);
  let eocd = -1;
  for (let i = tail.length - 22; i >= 0; i--) {
    if (tv.getUint32(i, true) === 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd < 0) throw new Error('not a ZIP file');
  const count = tv.getUint16(eocd + 10, true);
  const dirAt = tv.getUint32(eocd + 16, true);
  const dirEnd = tailAt + eocd;
  if (dirAt > dirEnd) throw new Error('damaged ZIP directory');
  const d = await src.read(dirAt, dirEnd - dirAt);
  const v = le(d);
  const dec = new TextDecoder();
  const out = new Map();
  let p = 0;
  for (let k = 0; k < count; k++) {
    if (p + 46 > d.length || v.getUint32(p, true) !== 0x02014b50) throw new Error('damaged ZIP directory');
    const method = v.getUint16(p + 10, true);
    const crc = v.getUint32(p + 16, true);
    const stored = v.getUint32(p + 20, true);
    const full = v.getUint32(p + 24, true);
    const nlen = v.getUint16(p + 28, true);
    const xlen = v.getUint16(p + 30, true);
    const clen = v.getUint16(p + 32, true);
    const local = v.getUint32(p + 42, true);
    if (p + 46 + nlen > d.length) throw new Error('damaged ZIP directory');
    const name = dec.decode(d.subarray(p + 46, p + 46 + nlen));
    p += 46 + nlen + xlen + clen;
    if (name.endsWith('/')) continue;
    const damaged = () => new Error('damaged entry ' + name);
    if (local + 30 > size) throw damaged();
    const lh = le(await src.read(local, 30));
    if (lh.getUint32(0, true) !== 0x04034b50) throw damaged();
    const start = local + 30 + lh.getUint16(26, true) + lh.getUint16(28, true);
    if (start + stored > size) throw damaged();
    const raw = src.part(start, stored);
    let data;
    if (method === 0) {
      if (stored !== full) throw damaged();
      data = raw;
    } else if (method === 8) data = await inflate(raw, full, name);
    else throw new Error('unsupported ZIP compression (' + method + ') for ' + name);
    if ((await crcOf(data)) !== crc) throw damaged();
    out.set(name, data);
  }
  return out;
}
