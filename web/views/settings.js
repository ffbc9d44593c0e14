// The audio input settings: which input records, by how much takes are
// moved beyond the measured latency, and the MIDI transport buttons'
// table. The values live in this browser; the dialog is drawn on first
// open.
import { el, defaultStorage } from '../lib/util.js';

export const SETTINGS_KEY = 'marbulon.settings';
export const DEFAULTS = Object.freeze({ inputDevice: '', latencyOffsetMs: 0 });
export const OFFSET_MIN = -500;
export const OFFSET_MAX = 500;


// A whole number of milliseconds within the dialog's range; anything that
// is not a number counts as 0.
export function offsetOf(v) {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
  if (!Number.isFinite(n)) return 0;
  return Math.max(OFFSET_MIN, Math.min(OFFSET_MAX, Math.round(n)));
}

// Stored values override the defaults key by key; a value of the wrong
// kind, or one that cannot be read, keeps the default.
export function loadSettings(storage = defaultStorage()) {
  const out = { ...DEFAULTS };
  let raw = null;
  try {
    raw = JSON.parse(storage?.getItem(SETTINGS_KEY) ?? 'null');
  } catch {
    raw = null;
  }
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return out;
  if (typeof raw.inputDevice === 'string') out.inputDevice = raw.inputDevice;
  if (typeof raw.latencyOffsetMs === 'number' && Number.isFinite(raw.latencyOffsetMs)) out.latencyOffsetMs = offsetOf(raw.latencyOffsetMs);
  return out;
}

export class SettingsDialog {
  constructor(engine, storage = defaultStorage()) {
    this.engine = engine;
    this.storage = storage;
    this.settings = loadSettings(storage);
    this.buttons = null;
    this.dlg = null;
    this.devices = [];
    this.opening = 0;
  }

  // Seconds by which recorded input arrives late.
  compensation() {
    return (this.engine.latency || 0) - this.settings.latencyOffsetMs / 1000;
  }

  save() {
    try {
      this.storage?.setItem(SETTINGS_KEY, JSON.stringify(this.settings));
    } catch {
      // Kept for this page only.
    }
  }

  // The information line (also drawn into the dialog when it exists).
  describe() {
    const info = this.engine.inputInfo;
    // The native engine names no input in its reply: the list does.
    const label = info ? info.label || this.devices.find((d) => d.id === info.deviceId)?.label || 'Input' : 'none';
    const ms = ((this.engine.latency || 0) * 1000).toFixed(1);
    const text = 'Input: ' + label + ' · ' + (info?.channels || 0) + ' ch · measured round-trip latency ' + ms
      + ' ms + offset ' + this.settings.latencyOffsetMs + ' ms is removed from each take.';
    if (this.info) this.info.textContent = text;
    return text;
  }

  build() {
    const dlg = el('dialog', { class: 'settings' });
    this.list = el('select', { class: 'sdevice', title: 'Input device' });
    this.offset = el('input', { class: 'soffset', type: 'number', step: '1', min: String(OFFSET_MIN), max: String(OFFSET_MAX), value: String(this.settings.latencyOffsetMs) });
    this.info = el('p', { class: 'sinfo' });
    this.table = el('div', { class: 'mbuttons' });
    const close = el('button', { type: 'button', class: 'sclose', text: 'Close' });
    dlg.append(
      el('h3', { text: 'Audio input' }),
      el('label', { class: 'srow' }, el('span', { class: 'slabel', text: 'Input device' }), this.list),
      el('label', { class: 'srow' },
        el('span', { class: 'slabel', text: 'Recording offset ' }), this.offset, el('span', { text: ' ms ' }),
        el('span', { class: 'dim', text: '(positive = move takes later; adjust if recordings land early or late)' })),
      this.info,
      this.table,
      el('div', { class: 'askbtns' }, close),
    );
    close.addEventListener('click', () => dlg.close());
    this.list.addEventListener('change', () => this.choose(this.list.value));
    this.offset.addEventListener('input', () => this.setOffset(this.offset.value, false));
    this.offset.addEventListener('change', () => this.setOffset(this.offset.value, true));
    // Keys typed here are not the page's shortcuts.
    dlg.addEventListener('keydown', (e) => e.stopPropagation());
    dlg.addEventListener('close', () => {
      if (this.buttons?.learning) this.buttons.learn('');
    });
    document.body.append(dlg);
    this.dlg = dlg;
  }

  async open() {
    if (!this.dlg) this.build();
    const mine = ++this.opening;
    this.offset.value = String(this.settings.latencyOffsetMs);
    if (!this.dlg.open) this.dlg.showModal();
    if (this.buttons) {
      const { render } = await import('./midibuttons.js');
      render(this.table, this.buttons);
    } else this.table.replaceChildren();
    this.describe();
    // Browsers name the devices only once the input is allowed.
    try {
      const chosen = this.settings.inputDevice;
      try {
        await this.engine.enableInput(chosen);
      } catch (e) {
        // A chosen device that is gone must not lock the list: the
        // default shows what the others are called.
        if (!chosen) throw e;
        await this.engine.enableInput('');
      }
      const devices = await this.engine.inputDevices();
      if (mine !== this.opening) return;
      this.devices = devices;
      if (chosen && !devices.some((d) => d.id === chosen)) {
        this.settings.inputDevice = '';
        this.save();
      }
      this.fill();
    } catch (e) {
      if (mine !== this.opening) return;
      this.devices = [];
      this.list.replaceChildren(el('option', { value: '', text: 'Microphone not available: ' + (e?.message || String(e)) }));
    }
    this.describe();
  }

  fill() {
    const chosen = this.settings.inputDevice;
    const options = [el('option', { value: '', text: 'System default' })];
    for (const d of this.devices) options.push(el('option', { value: d.id, text: d.label }));
    this.list.replaceChildren(...options);
    this.list.value = this.devices.some((d) => d.id === chosen) ? chosen : '';
  }

  async choose(id) {
    this.settings.inputDevice = id;
    this.save();
    if (!this.engine.stream) return;
    // The engine keeps an open input when asked for the default: close it
    // first so the choice takes.
    this.engine.disableInput();
    try {
      await this.engine.enableInput(id);
      this.describe();
    } catch (e) {
      this.describe();
      this.info.textContent = 'Microphone not available: ' + (e?.message || String(e));
    }
  }

  setOffset(value, tidy) {
    this.settings.latencyOffsetMs = offsetOf(value);
    this.save();
    if (tidy) this.offset.value = String(this.settings.latencyOffsetMs);
    this.describe();
  }
}
