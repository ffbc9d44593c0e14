// The export dialog: the song (or its loop or selection) bounced through
// the engine that plays it and saved as an audio file, and the server's
// hand-off package of MIDI, stems and a chord chart written into its
// export folder.
import { el } from '../lib/util.js';
import { FORMATS } from '../lib/encode.js';
import { bounce, cancel, peakDb, save } from '../lib/bounce.js';

const FORMAT_KEY = 'marbulon.export.format';
const RING_KEY = 'marbulon.export.ring';
const TAIL_SEC = 10;

export const PACKAGE_OPTIONS = [
  ['midi', 'MIDI (full arrangement + one file per track)', true],
  ['stems', 'Stems (WAV, rendered with the preview instruments)', true],
  ['mixdown', 'Mixdown (sum of audible stems)', true],
  ['chart', 'Chord chart (Markdown + PDF)', true],
  ['zip', 'Also make a .zip', false],
  ['bakeFeel', 'Bake swing/humanize into the MIDI notes', false],
  ['reverb', 'Render stems with reverb (default dry)', false],
];

const NO_RENDERER = 'no offline renderer, so stems will be skipped (install FluidSynth and a General MIDI SoundFont, ' +
  "for example Debian's fluidsynth and fluid-soundfont-gm, then start the server again)";

function readKey(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function writeKey(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // Remembered for this page only.
  }
}

// "bars 5–8" for a tick range (its last bar is the one holding end − 1).
export function barsText(store, start, end) {
  const last = Math.max(start, end - 1);
  store.ensureBars(last);
  return 'bars ' + (store.barAt(start) + 1) + '–' + (store.barAt(last) + 1);
}

// [id, label, startTick, endTick] of what can be exported now.
export function rangeOffers(store, loop) {
  const out = [['song', 'Whole song', 0, store.songEnd]];
  if (loop && loop.end > loop.start) out.push(['loop', 'Loop, ' + barsText(store, loop.start, loop.end), loop.start, loop.end]);
  const s = store.selection;
  if (s && s.endTick > s.startTick) out.push(['sel', 'Selection, ' + barsText(store, s.startTick, s.endTick), s.startTick, s.endTick]);
  return out;
}

// m:ss of a length in seconds.
export function clock(sec) {
  const s = Math.round(sec);
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}

// The line under "Saved …", and the full-scale warning when the peak is
// above −0.3 dBFS.
export function savedLines(audio, tookSec) {
  const peak = peakDb(audio);
  const len = audio.left.length / audio.rate;
  const lines = [clock(len) + ' at ' + audio.rate + ' Hz, rendered in ' + tookSec.toFixed(1) + ' s · peak ' + peak.toFixed(1) + ' dBFS'];
  if (peak > -0.3) {
    lines.push("⚠ It reaches full scale: the master's safety limiter caught peaks. Turn the master or loud tracks down for a cleaner file.");
  }
  return lines;
}

// getInfo: GET /api/export/info; run: POST /api/export; audio: {engine,
// store, api, stop, loop}; link: a same-origin address with the page's
// workspace named in its query (plain links go out without the page's
// header).
export class ExportDialog {
  constructor({ getInfo, run, audio, link = (path) => path }) {
    this.getInfo = getInfo;
    this.runExport = run;
    this.audio = audio;
    this.link = link;
    this.busy = false;
    this.enabled = false;
    this.offers = [];
    this.chosen = 'song';
    const dlg = el('dialog', { class: 'export exportdlg' });
    this.root = dlg;

    // Export audio.
    this.range = el('select', { class: 'range' });
    this.range.addEventListener('change', () => {
      this.chosen = this.range.value;
    });
    this.format = el('select', { class: 'format' });
    const stored = readKey(FORMAT_KEY);
    for (const [id, label] of FORMATS) this.format.append(el('option', { value: id, text: label }));
    this.format.value = FORMATS.some((f) => f[0] === stored) ? stored : 'wav24';
    this.format.addEventListener('change', () => writeKey(FORMAT_KEY, this.format.value));
    this.ring = el('input', { type: 'checkbox', class: 'ring' });
    this.ring.checked = readKey(RING_KEY) !== '0';
    this.ring.addEventListener('change', () => writeKey(RING_KEY, this.ring.checked ? '1' : '0'));
    this.bounceBtn = el('button', { type: 'button', class: 'primary bounce', text: 'Export audio' });
    this.bounceBtn.addEventListener('click', () => (this.busy ? this.cancelBounce() : this.runBounce()));
    this.msg = el('div', { class: 'msg' });
    const audioHalf = el('section', { class: 'half audio' },
      el('h3', { text: 'Export audio' }),
      el('label', { class: 'row' }, 'Range ', this.range),
      el('label', { class: 'row' }, 'Format ', this.format),
      el('label', { class: 'row check' }, this.ring, ' Let it ring out after the end (reverb tails, held notes)'),
      el('div', { class: 'row' }, this.bounceBtn),
      this.msg);

    // Export package.
    this.checks = {};
    const opts = el('div', { class: 'opts' });
    for (const [key, label, on] of PACKAGE_OPTIONS) {
      const c = el('input', { type: 'checkbox', dataset: { key } });
      c.checked = on;
      this.checks[key] = c;
      opts.append(el('label', { class: 'row check' }, c, ' ' + label));
    }
    this.info = el('div', { class: 'info' });
    this.exportBtn = el('button', { type: 'button', class: 'primary package', text: 'Export' });
    this.exportBtn.addEventListener('click', () => this.run());
    this.midiLink = el('a', { class: 'button midi', href: '/api/export/midi', download: 'arrangement.mid', text: 'Quick MIDI download' });
    this.midiLink.addEventListener('click', () => {
      this.midiLink.href = this.link('/api/export/midi');
    });
    const close = el('button', { type: 'button', class: 'close', text: 'Close' });
    close.addEventListener('click', () => dlg.close());
    this.result = el('div', { class: 'result' });
    const packageHalf = el('section', { class: 'half package' },
      el('h3', { text: 'Export package' }),
      el('p', { class: 'dim', text: 'MIDI, stems and a chord chart for a producer (stems use the preview instruments, without plugins).' }),
      opts, this.info,
      el('div', { class: 'row btns' }, this.exportBtn, this.midiLink, close),
      this.result);

    dlg.append(audioHalf, packageHalf);
    // The page's shortcuts stay out of the dialog's fields and buttons.
    dlg.addEventListener('keydown', (e) => e.stopPropagation());
    dlg.addEventListener('close', () => {
      if (this.busy) this.cancelBounce();
    });
    document.body.append(dlg);
  }

  setMsg(...lines) {
    this.msg.replaceChildren(...lines.map((l) => el('div', { class: l.startsWith('⚠') ? 'warn' : '', text: l })));
  }

  async open() {
    const { store } = this.audio;
    this.offers = rangeOffers(store, this.audio.loop?.());
    this.range.replaceChildren(...this.offers.map(([id, label]) => el('option', { value: id, text: label })));
    if (!this.offers.some((o) => o[0] === this.chosen)) this.chosen = 'song';
    this.range.value = this.chosen;
    if (!this.busy) this.setMsg();
    this.result.replaceChildren();
    this.midiLink.href = this.link('/api/export/midi');
    if (!this.root.open) this.root.showModal();
    this.info.textContent = '';
    try {
      const info = await this.getInfo();
      this.enabled = !!info.enabled;
      this.exportBtn.disabled = !this.enabled;
      if (!info.enabled) this.info.textContent = 'Export is not configured on this server.';
      else if (info.renderer) this.info.textContent = 'Writes to ' + info.root + '/<timestamp>/ · ' + String(info.renderer).split('\n')[0];
      else this.info.textContent = 'Writes to ' + info.root + '/<timestamp>/ · ' + NO_RENDERER;
    } catch (e) {
      // What the server would do with an export is unknown, so Export waits
      // for the next opening that reaches it.
      this.enabled = false;
      this.exportBtn.disabled = true;
      this.info.textContent = 'Could not reach the server: ' + e.message;
    }
  }

  async runBounce() {
    if (this.busy) return;
    const { engine, store, api } = this.audio;
    const r = this.offers.find((o) => o[0] === this.range.value) || this.offers[0];
    if (!r || !(r[3] > r[2])) {
      this.setMsg('Nothing to export: the song is empty.');
      return;
    }
    const [id, , startTick, endTick] = r;
    // Taken now: the dialog's choices may change while it renders.
    const format = this.format.value;
    const name = (store.project?.name ?? '') + (id === 'song' ? '' : ' (' + barsText(store, startTick, endTick) + ')');
    this.audio.stop?.();
    this.busy = true;
    this.bounceBtn.textContent = 'Cancel';
    this.setMsg('Loading instruments…');
    const t0 = performance.now();
    const shown = this.root.open;
    try {
      const audio = await bounce(engine, store, api, {
        startTick, endTick, tail: this.ring.checked ? TAIL_SEC : 0,
        onProgress: (sec, total) => this.setMsg('Rendering… ' + Math.min(100, Math.round((sec / Math.max(total, 0.01)) * 100)) + '%'),
      });
      // The dialog closed while it rendered: cancelled, even when the last
      // of the audio came in before the close was handled.
      if (shown && !this.root.open) throw new Error('cancelled');
      const took = (performance.now() - t0) / 1000;
      this.busy = false;
      this.bounceBtn.textContent = 'Export audio';
      this.setMsg('Saving…');
      const where = await save(audio, format, name);
      if (where === null) this.setMsg();
      else this.setMsg('Saved ' + where, ...savedLines(audio, took));
    } catch (e) {
      this.setMsg(e.message === 'cancelled' ? 'Cancelled.' : 'Export failed: ' + e.message);
    } finally {
      this.busy = false;
      this.bounceBtn.textContent = 'Export audio';
    }
  }

  cancelBounce() {
    cancel(this.audio.engine);
  }

  async run() {
    const opts = {};
    for (const [key] of PACKAGE_OPTIONS) opts[key] = this.checks[key].checked;
    this.exportBtn.disabled = true;
    this.result.replaceChildren(el('div', { text: opts.stems || opts.mixdown ? 'Rendering stems…' : 'Exporting…' }));
    try {
      const r = await this.runExport(opts);
      const files = r.files || [];
      const out = [
        el('div', { text: 'Written to ' + r.dir }),
        el('div', { text: files.length + ' files · stems ' + Number(r.seconds || 0).toFixed(1) + ' s, all starting at bar 1' }),
        el('ul', { class: 'files' }, ...files.map((f) => el('li', { text: f }))),
        ...(r.warnings || []).map((w) => el('div', { class: 'warn', text: '⚠ ' + w })),
      ];
      if (r.zipUrl) out.push(el('a', { class: 'button zip', href: this.link(r.zipUrl), download: '', text: 'Download .zip' }));
      this.result.replaceChildren(...out);
    } catch (e) {
      this.result.replaceChildren(el('div', { class: 'warn', text: 'Export failed: ' + e.message }));
    } finally {
      this.exportBtn.disabled = !this.enabled;
    }
  }
}
