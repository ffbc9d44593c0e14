// The encoder worker (see lib/offthread.js): audio files written off the
// page's main thread, by the same writers and to the same bytes.
//   begin {id, rate, frames, stereo}, chunk {at, left, right}…, end:
//     a bounce sent in pieces, each piece handed back {back} once read,
//     answered with {blob} of format id. The lossless formats are written
//     as the pieces arrive, into a blob the browser takes in as it grows;
//     MP3 once it has them all.
//   take {chunks, span, rate}: an audio take's capture chunks, answered
//     with the take's float WAV {blob, frames, channels, peak}.
//   asset {id, blob, rate, hop}: an audio asset (the page's response as a
//     Blob, its bytes unread there) and, when it is a 32-bit
//     float WAV at that rate, answered with its first two channels and
//     their peaks {chans, peaks}; any other file with its {bytes} (the
//     page's decoder reads it, resampling as it must).
import { encodeHere, streamWriter, formatInfo } from './encode.js';
import { takeWAV } from '../midi/record.js';
import { peaks, floatWAVChannels } from './wav.js';

const open = new Map();

async function run(m) {
  switch (m.op) {
    case 'begin':
      open.set(m.job, { ...m, left: null, right: null, file: fileOf(m) });
      return null;
    case 'chunk': {
      const s = open.get(m.job);
      if (s.file) s.file.writer.push(m.left, m.right);
      else {
        // Arrays of the sender's own type: the writers see the same numbers.
        s.left ??= new m.left.constructor(s.frames);
        s.left.set(m.left, m.at);
        if (m.right) {
          s.right ??= new m.right.constructor(s.frames);
          s.right.set(m.right, m.at);
        }
      }
      // The pieces go back to be filled again.
      const back = { left: m.left.buffer, right: m.right?.buffer ?? null };
      self.postMessage({ job: m.job, back }, back.right ? [back.left, back.right] : [back.left]);
      return null;
    }
    case 'end': {
      const s = open.get(m.job);
      open.delete(m.job);
      if (s.file) {
        try {
          s.file.writer.end();
        } catch (err) {
          s.file.fail(err);
          throw err;
        }
        s.file.close();
        return { blob: await s.file.blob };
      }
      const audio = { rate: s.rate, left: s.left ?? new Float32Array(0), right: s.right ?? (s.stereo ? new Float32Array(0) : undefined) };
      return { blob: await encodeHere(audio, s.id, false) };
    }
    case 'take':
      return takeWAV(m.chunks, m.span, m.rate);
    case 'asset': {
      const bytes = await m.blob.arrayBuffer();
      const chans = floatWAVChannels(bytes, m.rate, 2);
      if (!chans) return { answer: { bytes }, transfer: [bytes] };
      return { answer: { chans, peaks: peaks(chans, m.hop) }, transfer: chans.map((c) => c.buffer) };
    }
    default:
      throw new Error('unknown encoder job ' + m.op);
  }
}

// The file of a bounce written as it arrives: its pieces go into a stream
// whose response body the browser reads into a blob while the rest is
// being written. A blob made of the pieces at the end would be copied
// again, and each blob made on the way costs a round trip to the browser.
function fileOf(m) {
  const { mime } = formatInfo(m.id);
  let ctl;
  const body = new ReadableStream({ start: (c) => { ctl = c; } });
  const writer = streamWriter(m.id, m.rate, m.frames, (piece) => ctl.enqueue(piece));
  if (!writer) return null;
  const blob = new Response(body, { headers: { 'content-type': mime } }).blob();
  blob.catch(() => {});
  return { writer, blob, close: () => ctl.close(), fail: (e) => ctl.error(e) };
}

self.onmessage = async (e) => {
  const m = e.data;
  try {
    let answer = await run(m);
    if (!answer) return;
    let transfer = [];
    if (answer.transfer) ({ answer, transfer } = answer);
    self.postMessage({ job: m.job, ...answer }, transfer);
  } catch (err) {
    open.get(m.job)?.file?.fail(err);
    open.delete(m.job);
    self.postMessage({ job: m.job, error: err?.message || String(err) });
  }
};

self.postMessage({ ready: true });
