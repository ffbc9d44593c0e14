// The page's one numeric control, and the volume taper every volume
// control and automation share: gain is stored linear, shown and typed in
// dB, and a fader moves along a mixing-desk curve.
import { clamp, editKeys, el } from './util.js';

export const MAX_GAIN = 10 ** (6 / 20);

// (position, dB) breakpoints, dB linear between them: 0 dB sits at three
// quarters of the travel.
export const TAPER = [[0, -100], [0.04, -60], [0.25, -30], [0.5, -12], [0.75, 0], [1, 6]];

const SUFFIX = ' — drag up/down, click to type, double-click to reset';

export function dbToPos(db) {
  if (!(db > -100)) return 0;
  for (let i = 1; i < TAPER.length; i++) {
    const [p1, d1] = TAPER[i];
    if (d1 >= db) {
      const [p0, d0] = TAPER[i - 1];
      return p0 + ((db - d0) / (d1 - d0)) * (p1 - p0);
    }
  }
  return 1;
}

export function posToDb(p) {
  if (!(p > 0)) return -Infinity;
  for (let i = 1; i < TAPER.length; i++) {
    const [p1, d1] = TAPER[i];
    if (p1 >= p) {
      const [p0, d0] = TAPER[i - 1];
      return d0 + ((p - p0) / (p1 - p0)) * (d1 - d0);
    }
  }
  return 6;
}

export const gainToDb = (g) => (g > 0 ? 20 * Math.log10(g) : -Infinity);

const tenth = (db) => Math.round(db * 10) / 10;

// A stored gain is exactly the dB value shown, so what the box says is
// what the project holds.
export function roundGain(g) {
  const db = tenth(gainToDb(g));
  if (!(db > -100)) return 0;
  return Math.min(MAX_GAIN, 10 ** (Math.min(6, db) / 20));
}

export const gainToPos = (g) => dbToPos(gainToDb(g));
export const posToGain = (p) => roundGain(10 ** (posToDb(p) / 20));

export function dbText(gain, unit) {
  const db = tenth(gainToDb(gain));
  const t = !(db > -100) ? '-∞' : (db > 0 ? '+' : '') + (db === 0 ? 0 : db).toFixed(1);
  return unit ? t + ' dB' : t;
}

export const gainDb = (g) => dbText(g, true);

export function parseDb(text) {
  let t = String(text ?? '').toLowerCase().trim();
  if (t.endsWith('db')) t = t.slice(0, -2).trim();
  if (/^(-inf|inf|-∞|∞)/.test(t)) return 0;
  const db = parseFloat(t);
  if (Number.isNaN(db)) return NaN;
  return roundGain(10 ** (Math.min(6, db) / 20));
}

// Digits a step needs, so snapping to 0.01 does not leave 0.30000000000000004.
function decimals(step) {
  const s = String(step);
  const i = s.indexOf('.');
  return i < 0 ? 0 : s.length - i - 1;
}

// The bare control of each kind (its box, fill and text), made once and
// copied: a card set or a column of track heads makes hundreds.
const SHELLS = new Map();

function shell(kind) {
  let s = SHELLS.get(kind);
  if (!s) {
    s = el('span', { class: 'dragnum', tabindex: '0' });
    if (kind !== 'none') s.append(el('span', { class: kind === 'pan' ? 'dn-pan' : 'dn-fill' }));
    s.append(el('span', { class: 'dn-text' }));
    SHELLS.set(kind, s);
  }
  return s.cloneNode(true);
}

const EVENTS = ['pointerdown', 'dblclick', 'keydown'];
// Listened to only while pressed.
const PRESS_EVENTS = ['pointermove', 'pointerup', 'pointercancel', 'lostpointercapture'];

export class DragNumber {
  constructor(o = {}) {
    const min = o.min ?? 0;
    const max = o.max ?? 1;
    const step = o.step || 1;
    const dec = decimals(step);
    this.o = {
      min, max, step, def: o.def ?? min, pxPerStep: o.pxPerStep || 2, travel: o.travel || 0, kind: o.kind || 'fader',
      toPos: o.toPos || ((v) => (max === min ? 0 : (v - min) / (max - min))),
      fromPos: o.fromPos || ((p) => min + p * (max - min)),
      round: o.round || ((v) => Number((Math.round(v / step) * step).toFixed(dec))),
      format: o.format || ((v) => String(Math.round(v))),
      parse: o.parse || ((t) => (String(t).trim() === '' ? NaN : Number(t))),
      onInput: o.onInput || (() => {}),
      onCommit: o.onCommit || (() => {}),
    };
    const kind = this.o.kind;
    const pan = kind === 'pan';
    this.node = shell(kind);
    if (o.cls || pan) this.node.className = 'dragnum' + (o.cls ? ' ' + o.cls : '') + (pan ? ' pan-ind' : '');
    if (o.name !== undefined && o.name !== null && o.name !== false) this.node.setAttribute('name', String(o.name));
    this.node.title = (o.title || '') + SUFFIX;
    this.fill = kind === 'none' ? null : this.node.firstChild;
    this.text = this.node.lastChild;
    this.value = this.clampValue(o.value ?? this.o.def);
    this.press = null;
    this.field = null;
    this.typeTimer = 0;
    for (const type of EVENTS) this.node.addEventListener(type, this);
    this.draw();
  }

  handleEvent(e) {
    switch (e.type) {
      case 'pointerdown': return this.down(e);
      case 'pointermove': return this.moveTo(e);
      case 'pointerup': return this.up(e);
      case 'pointercancel': return this.up(null);
      case 'lostpointercapture': return this.press && this.up(null);
      case 'dblclick': return this.reset(e);
      case 'keydown': return this.key(e);
    }
  }

  reset(e) {
    if (this.field) return;
    e.stopPropagation();
    clearTimeout(this.typeTimer);
    this.node.classList.remove('dn-typing');
    this.set(this.o.def, true);
  }

  get continuous() {
    return this.o.travel > 0;
  }

  get busy() {
    return !!(this.press?.dragging || this.field);
  }

  clampValue(v) {
    return clamp(this.o.round(v), this.o.min, this.o.max);
  }

  // From outside (a new snapshot): no callbacks, and never under the
  // user's hand.
  update(v) {
    if (this.busy) return;
    const c = this.clampValue(v);
    if (c === this.value && c === this.drawn) return;
    this.value = c;
    this.draw();
  }

  set(v, commit) {
    v = this.clampValue(v);
    const changed = v !== this.value;
    this.value = v;
    if (changed || commit) this.o.onInput(v);
    if (commit) this.o.onCommit(v);
    this.draw();
  }

  pos(v = this.value) {
    return clamp(this.o.toPos(v), 0, 1);
  }

  // Only what changed is written: a column of boxes is redrawn on every
  // snapshot.
  draw() {
    if (this.field) return;
    this.drawn = this.value;
    const text = this.o.format(this.value);
    if (text !== this.shownText) {
      this.shownText = text;
      this.text.textContent = text;
    }
    if (!this.fill) return;
    const p = this.pos();
    if (p === this.shownPos) return;
    this.shownPos = p;
    if (this.o.kind === 'pan') {
      const a = Math.min(p, 0.5);
      this.fill.style.left = a * 100 + '%';
      this.fill.style.width = (Math.max(p, 0.5) - a) * 100 + '%';
    } else this.fill.style.height = p * 100 + '%';
  }

  down(e) {
    if (e.button !== 0 || this.field) return;
    e.stopPropagation();
    try {
      this.node.setPointerCapture(e.pointerId);
    } catch {
      // A touch that already ended: the drag simply does not start.
    }
    if (!this.press) for (const type of PRESS_EVENTS) this.node.addEventListener(type, this);
    this.press = { x: e.clientX, y: e.clientY, pos: this.pos(), value: this.value, dragging: false };
  }

  moveTo(e) {
    const p = this.press;
    if (!p) return;
    const dx = e.clientX - p.x;
    const dy = e.clientY - p.y;
    if (!p.dragging && Math.abs(dx) + Math.abs(dy) < 3) return;
    p.dragging = true;
    const d = dx - dy;
    const fine = e.shiftKey ? 5 : 1;
    if (this.continuous) this.set(this.o.fromPos(clamp(p.pos + d / (this.o.travel * fine), 0, 1)), false);
    else this.set(p.value + Math.round(d / (this.o.pxPerStep * fine)) * this.o.step, false);
  }

  up(e) {
    const p = this.press;
    this.press = null;
    if (!p) return;
    for (const type of PRESS_EVENTS) this.node.removeEventListener(type, this);
    if (p.dragging) {
      this.o.onCommit(this.value);
      return;
    }
    if (!e) return;
    // A click types, unless it is the first half of a double-click. Until
    // the field opens the control is marked, so that a view redrawn
    // meanwhile keeps it (and with it the click).
    clearTimeout(this.typeTimer);
    this.node.classList.add('dn-typing');
    this.typeTimer = setTimeout(() => {
      this.node.classList.remove('dn-typing');
      this.edit();
    }, 250);
  }

  key(e) {
    if (this.field) return;
    const up = e.key === 'ArrowUp' || e.key === 'ArrowRight';
    const down = e.key === 'ArrowDown' || e.key === 'ArrowLeft';
    if (up || down) {
      const dir = up ? 1 : -1;
      if (this.continuous) this.set(this.o.fromPos(clamp(this.pos() + dir * (e.shiftKey ? 0.1 : 0.01), 0, 1)), true);
      else this.set(this.value + dir * this.o.step * (e.shiftKey ? 10 : 1), true);
    } else if (e.key === 'Enter') this.edit();
    else if (e.key === 'Delete' || e.key === 'Backspace') this.set(this.o.def, true);
    else return;
    e.preventDefault();
    e.stopPropagation();
  }

  edit() {
    if (this.field) return;
    const input = el('input', { class: 'dn-edit', type: 'text', spellcheck: 'false' });
    input.value = this.o.format(this.value);
    this.field = input;
    this.shownText = null;
    this.text.replaceChildren(input);
    let done = false;
    const finish = (accept) => {
      if (done) return;
      done = true;
      const v = accept ? this.o.parse(input.value) : NaN;
      this.field = null;
      input.remove();
      if (typeof v === 'number' && !Number.isNaN(v)) this.set(v, true);
      else this.draw();
    };
    editKeys(input, finish, ['pointerdown', 'dblclick']);
    input.focus();
    input.select();
  }
}

export function volumeControl(o = {}) {
  return new DragNumber({
    ...o,
    min: 0, max: MAX_GAIN, def: 1, travel: 180, toPos: gainToPos, fromPos: posToGain, round: roundGain,
    format: (g) => dbText(g, !!o.unit), parse: parseDb,
    cls: 'vol' + (o.unit ? ' unit' : '') + (o.cls ? ' ' + o.cls : ''), title: o.title || 'Volume (dB)',
  });
}

export const panText = (v) => (v === 0 ? 'C' : v > 0 ? v + 'R' : -v + 'L');

export function parsePan(text) {
  const t = String(text ?? '').trim().toLowerCase();
  if (t === 'c') return 0;
  const n = parseFloat(t);
  if (Number.isNaN(n)) return NaN;
  return t.endsWith('l') ? -n : n;
}

export function panControl(o = {}) {
  return new DragNumber({
    ...o,
    min: -100, max: 100, def: 0, travel: 200, step: 1, kind: 'pan', format: panText, parse: parsePan,
    cls: 'pan' + (o.cls ? ' ' + o.cls : ''), title: o.title || 'Pan',
  });
}

export function labeled(text, element, cls = '') {
  return el('span', { class: 'ctl' + (cls ? ' ' + cls : '') }, el('span', { class: 'cl', text }), element);
}
