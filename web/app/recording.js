// The recording flow: arming a track, starting a take after the count-in,
// and at the end sending a MIDI take to the server as notes in seconds or
// an audio take as a 32-bit float WAV aligned for the input's latency. A
// take whose sending fails without the server refusing it (no answer, a
// restart, a server error) stays in hand and can be sent again.
import { store, engine, shared, fail, refresh, settings } from './ctx.js';
import * as api from '../lib/api.js';
import { ApiError } from '../lib/api.js';
import * as playback from './playback.js';
import { views } from './views.js';
import { toast } from '../views/toast.js';
import { confirmBox } from '../views/ask.js';
import { Recorder, alignMidiTake, takeSpan, takeWAV } from '../midi/record.js';
import * as offthread from '../lib/offthread.js';

export const BUS_TEXT = "A bus doesn't record: it mixes what tracks route into it.";
export const NO_ARM_TEXT = 'Arm a track first: click ● on its header.';
const NO_MIDI_ARM = 'This browser has no Web MIDI (Safari), so MIDI keyboards won\'t work here. Use Chrome, Edge or Firefox, or play A–K on the computer keyboard (Z/X change octave).';
const NOTHING = 'Nothing was recorded: no notes arrived on the armed track. Check the MIDI keyboard is connected (or play A–K on the computer keyboard).';
const NOTHING_NO_MIDI = 'Nothing was recorded. This browser has no Web MIDI (Safari), so MIDI keyboards can\'t be heard; use Chrome, Edge or Firefox, or play A–K on the computer keyboard.';
const SILENT = 'The take is silent: check the input device in ⚙ settings and your browser\'s microphone permission.';
const micText = (e) => "Can't open the microphone: " + (e?.message || String(e)) + '. Allow microphone access for this page and check ⚙ settings.';

export let recorder = null;
// trackId: the track the running take lands on (armed when it started).
export const state = { recordStartTick: 0, audioTake: false, trackId: '', starting: false };

const trackOf = (id) => (id ? store.tracks.find((t) => t.id === id) || null : null);

// The armed track when it is a MIDI track (its input is empty).
export function armedMidi() {
  const t = trackOf(store.transport.armedTrackId);
  return t && !t.raw.input ? { trackId: t.id } : null;
}

export function armedIsAudio() {
  return trackOf(store.transport.armedTrackId)?.raw.input === 'audio';
}

const inputDevice = () => settings.settings.inputDevice || '';

export function arm(id) {
  const t = trackOf(id);
  if (t?.raw.input === 'bus') {
    toast(BUS_TEXT);
    return;
  }
  store.setTransport({ armedTrackId: t ? t.id : '' });
  engine.arm(t && !t.raw.input ? t.id : '');
  engine.init().catch(() => {});
  if (t?.raw.input === 'audio') {
    // Opened at once so that its level shows on the head.
    engine.enableInput(inputDevice()).catch((e) => fail(micText(e)));
    return;
  }
  if (!store.transport.recording) engine.disableInput();
  if (t && !engine.hasMIDI) toast(NO_MIDI_ARM, 'info', 9000);
}

export function clearPreview() {
  store.recPreview = null;
  views.arrange?.invalidateOverlay();
  store.emit('live');
}

// Starts a take, or ends the running one and keeps it. Errors of a start
// are thrown for the caller to show.
export async function toggleRecord() {
  if (store.transport.recording) return state.audioTake ? finishAudio() : finishMidi();
  if (state.starting) return;
  const t = trackOf(store.transport.armedTrackId);
  if (!t) throw new Error(NO_ARM_TEXT);
  state.starting = true;
  try {
    await engine.init();
    const audio = t.raw.input === 'audio';
    if (audio) {
      try {
        await engine.enableInput(inputDevice());
      } catch (e) {
        throw new Error(micText(e));
      }
    }
    state.audioTake = audio;
    if (store.transport.playing || playback.loading()) playback.stop();
    const sel = store.selection;
    const from = sel.endTick > sel.startTick ? sel.startTick : store.playheadTick;
    store.ensureBars(0, store.barAt(from) + 1);
    const tick = store.timing.bars[store.barAt(from)]?.tick ?? 0;
    state.recordStartTick = tick;
    state.trackId = t.id;
    store.setSelection({ startTick: 0, endTick: 0 });
    store.setPlayhead(tick);
    // Notes of the count-in are captured too: the last moment of it
    // belongs to the take's first beat.
    if (audio) {
      engine.startCapture();
      // The take is written in the worker: loaded now, while the server
      // that serves it is surely there.
      offthread.warm();
    } else recorder.start();
    store.recPreview = { trackId: t.id, start: tick, notes: [], peaks: [] };
    store.setTransport({ recording: true });
  } finally {
    state.starting = false;
  }
  try {
    await playback.play({ recordCountIn: true });
  } catch (e) {
    // Nothing plays: the take never began.
    recorder.stop();
    if (state.audioTake) engine.stopCaptureChunks().catch(() => {});
    state.audioTake = false;
    store.setTransport({ recording: false });
    clearPreview();
    throw e;
  }
}

// A refusal (the server answered that the take is wrong) ends it; a send
// that got no usable answer is asked about again, so the take is not lost
// to a network blip or a restarting server.
const refused = (e) => e instanceof ApiError && e.status >= 400 && e.status < 500 && ![408, 410, 429].includes(e.status);

export async function sendTake(prefix, send) {
  for (;;) {
    try {
      return await send();
    } catch (e) {
      const text = prefix + (e?.message || String(e));
      if (refused(e)) {
        fail(text);
        return null;
      }
      if (!(await confirmBox(text, { ok: 'Retry', hint: 'The take is kept until you cancel.' }))) return null;
    }
  }
}

async function select(clipId) {
  await refresh();
  if (clipId) store.setView({ selectedClipId: clipId, selectedClipIds: [] });
}

async function finishMidi() {
  const stopSec = engine.songSecAt(performance.now());
  recorder.stop();
  playback.stop();
  store.setTransport({ recording: false });
  try {
    const base = playback.playRange.startSec;
    const take = alignMidiTake({ notes: recorder.take, pedal: recorder.pedalTake, wheel: recorder.wheelTake }, base);
    if (!take.notes.length) {
      fail(engine.hasMIDI ? NOTHING : NOTHING_NO_MIDI);
      return;
    }
    const mode = store.transport.overdub ? 'overdub' : 'replace';
    const body = {
      trackId: state.trackId, startTick: state.recordStartTick, notes: take.notes, pedal: take.pedal, wheel: take.wheel,
      quantize: 0, length: Math.max(0, stopSec - base), mode,
    };
    const reply = await sendTake('Recording failed: ', () => api.record(body));
    if (!reply) return;
    await select(reply.clipId);
    const n = take.notes.length;
    toast('Recorded ' + n + ' note' + (n === 1 ? '' : 's') + ' (' + mode + ')', 'ok');
  } finally {
    clearPreview();
  }
}

async function finishAudio() {
  const stopSec = engine.songSecAt(performance.now());
  playback.stop();
  store.setTransport({ recording: false });
  try {
    await finishAudioTake(stopSec);
  } catch (e) {
    fail('Audio recording failed: ' + (e?.message || String(e)));
  } finally {
    state.audioTake = false;
    clearPreview();
  }
}

export async function finishAudioTake(stopSec) {
  const cap = await engine.stopCaptureChunks();
  if (!cap.chunks.some((c) => c.length)) {
    fail('No audio arrived from the input during the take.');
    return;
  }
  const comp = settings.compensation();
  const span = takeSpan(cap, playback.playRange.startSec, stopSec, comp, engine.inputInfo?.channels || 1);
  if (span.frames <= cap.rate * 0.05) {
    fail('The take was too short to keep.');
    return;
  }
  const take = await writeTake(cap, span);
  // Warnings only: the take is still kept.
  if (take.peak < 0.0001) fail(SILENT);
  if (cap.dropped > 0) fail(cap.dropped + ' input frames were dropped (the computer was overloaded); the take may have gaps.');
  const name = 'Take ' + timeOfDay(new Date());
  const trackId = state.trackId;
  const tick = state.recordStartTick;
  const r = await sendTake('Audio recording failed: ', () => api.uploadAudio(take.blob, trackId, tick, name));
  if (!r) return;
  await select(r.clipId);
  const db = 20 * Math.log10(Math.max(take.peak, 0.000001));
  toast('Recorded ' + Number(r.seconds || 0).toFixed(1) + ' s of audio (peak ' + db.toFixed(1) + ' dBFS)', 'ok');
}

// The local time of day as the server names a take, 14:05:09. Not through
// the locale's formatter: its first use loads data for a tenth of a second
// and more, a long task just as the take is sent.
export const timeOfDay = (d) => [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':');

// The take's WAV, aligned and written in the encoder worker (the chunks
// go to it, not copies); here, in one go, only where no worker runs.
async function writeTake(cap, span) {
  const j = await offthread.job();
  if (!j) return takeWAV(cap.chunks, span, cap.rate);
  j.post({ op: 'take', chunks: cap.chunks, span, rate: cap.rate }, cap.chunks.map((c) => c.buffer));
  return j.done;
}

// Keys held on a MIDI or the computer keyboard: the input meter, the
// piano roll's lit keys (scrolled into view on the armed track).
function noteIn(vel, pitch, on) {
  if (on) {
    shared.midiIn = Math.max(shared.midiIn, vel / 127);
    store.liveNotes.add(pitch);
  } else store.liveNotes.delete(pitch);
  if (on && store.ui.trackView && store.ui.trackView === store.transport.armedTrackId) views.trackView?.reveal(pitch);
  store.emit('live');
}

// Once at start-up, before the keyboard's shortcuts (its keys come first).
export function init() {
  recorder = new Recorder(engine, armedMidi);
  recorder.onNoteIn = noteIn;
  recorder.listen();
  playback.setTakeHooks({ take: () => recorder.take, audioTake: () => state.audioTake });
}

// The keyboard's transport buttons: they see every MIDI message first, and
// the notes learned as buttons are not played by the engine.
export async function loadButtons() {
  const { Buttons, transport } = await import('../midi/buttons.js');
  const run = transport({
    store, engine,
    play: () => playback.play(),
    stop: () => playback.stop(),
    home: () => playback.home(),
    toggleLoop: () => playback.toggleLoop(),
    toggleRecord: () => toggleRecord(),
    follow: (tick) => views.arrange?.follow(tick),
    fail,
    loading: () => playback.loading(),
  });
  const buttons = new Buttons(run);
  buttons.onChange = () => engine.midiButtons(buttons.noteButtons());
  engine.midiButtons(buttons.noteButtons());
  recorder.buttons = buttons;
  settings.buttons = buttons;
  return buttons;
}

// MIDI inputs, once the page has started; the status line tells what was
// found, and again when inputs come and go.
export async function startMIDI(show) {
  await recorder.initMIDI();
  show(recorder.midiStatus);
  recorder.onStatus = show;
}
