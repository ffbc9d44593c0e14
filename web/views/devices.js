// The bottom "Effects" panel: the device chain of one track (or of the
// master) as cards in signal order, with the instrument rack before it and
// the mixer after it. Controls act on the engine at once and are saved as
// one command when the gesture ends.
import { el, noteName, place } from '../lib/util.js';
import { DragNumber, volumeControl, panControl, gainDb } from '../lib/dragnum.js';
import { curveEditor } from './curveeq.js';

export const ITEM_TYPE = 'application/x-marbulon-item';
const MAX_LAYERS = 8;
const EMPTY = (what) => 'No effects on ' + what + ' yet: drag one in from the Browser (B) or use “+ Add effect…”.';
const REMARK = 'Left to right = signal order. ⏻ switches a device live; changes are undoable.';
// Card widths (the style sheet's, the Curve EQ's with its editor), the gap
// and padding between them, and how far outside the panel's view a card's
// faders are made at once rather than when it comes near or the page is idle.
const CARD_W = { rack: 300, mixer: 130, empty: 260, wide: 514, card: 214 };
const CARD_GAP = 6;
const NEAR = 400;
const EFFECT_TITLES = { power: 'On/off (live; right-click: automate)', left: 'Move earlier in the chain', right: 'Move later in the chain' };
const PLUGIN_TITLES = { power: 'On/off (right-click: automate)', left: 'Move left', right: 'Move right' };

// ---------------------------------------------------------------- values

const round3 = (v) => Math.round(v * 1000) / 1000;

// A fader position 0..1000 to a value: along the range's ratio for a
// logarithmic parameter, else straight; snapped to the step and 0.001.
export function valueAt(p, pos) {
  const t = Math.max(0, Math.min(1000, pos)) / 1000;
  const v = p.log && p.min > 0 ? p.min * (p.max / p.min) ** t : p.min + (p.max - p.min) * t;
  return snap(p, v);
}

export function snap(p, v) {
  const s = p.step > 0 ? Math.round(v / p.step) * p.step : v;
  return round3(Math.max(p.min, Math.min(p.max, s)));
}

export function posOf(p, v) {
  if (p.max === p.min) return 0;
  const t = p.log && p.min > 0 ? Math.log(v / p.min) / Math.log(p.max / p.min) : (v - p.min) / (p.max - p.min);
  return Math.max(0, Math.min(1000, t * 1000));
}

const unitless01 = (p) => !p.unit && p.min === 0 && p.max === 1;

export function fmt(p, v) {
  if (p.choices && p.choices.length) {
    const i = Math.max(0, Math.min(p.choices.length - 1, Math.round(v)));
    return p.choices[i];
  }
  if (p.offAtMin && v <= p.min) return 'Off';
  if (p.unit === 'Hz' && v >= 1000) return (v / 1000).toFixed(v >= 10000 ? 1 : 2) + ' kHz';
  if (unitless01(p)) return Math.round(v * 100) + '%';
  if (p.unit === '×') return Math.round(v) + ' ×';
  const a = Math.abs(v);
  const digits = p.step >= 1 || a >= 100 ? 0 : a >= 10 ? 1 : 2;
  const text = v.toFixed(digits);
  return (/^-0(\.0*)?$/.test(text) ? text.slice(1) : text) + (p.unit ? ' ' + p.unit : '');
}

// Typed text: the leading number, in kHz when it says so, a percentage
// of a 0..1 value; anything else is not a number (and ignored).
export function parseParam(p, text) {
  const t = String(text ?? '').trim().toLowerCase();
  let v = parseFloat(t);
  if (Number.isNaN(v)) return NaN;
  if (t.endsWith('khz')) v *= 1000;
  else if (t.endsWith('%') && unitless01(p)) v /= 100;
  return v;
}

// "when": conditions on other parameters, all of which must hold.
export function conditions(when) {
  return String(when || '').split(',').map((s) => s.trim()).filter(Boolean)
    .map((s) => (s.startsWith('!') ? { name: s.slice(1), not: true } : { name: s, not: false }));
}

const holds = (c, vals) => (Math.abs(vals[c.name] ?? 0) >= 1e-9) !== c.not;

export const applies = (p, vals) => conditions(p.when).every((c) => holds(c, vals));

// The beats a synced time parameter takes from its choice, or null when
// it is set by hand.
export function syncOf(kind, p, vals) {
  if (!p.sync) return null;
  const sp = (kind.params || []).find((q) => q.name === p.sync);
  if (!sp) return null;
  const choice = Math.round(vals[sp.name] ?? sp.default);
  const beats = (sp.beats || [])[choice] || 0;
  if (!(beats > 0)) return null;
  if (!conditions(p.when).filter((c) => c.name !== sp.name).every((c) => holds(c, vals))) return null;
  const mp = p.mult ? (kind.params || []).find((q) => q.name === p.mult) : null;
  const mult = mp ? Math.round(vals[mp.name] ?? mp.default) : 1;
  return { beats, mult, label: sp.label, choice: (sp.choices || [])[choice] ?? String(choice) };
}

export const syncedMs = (s, bpm) => (s.beats * s.mult * 60000) / bpm;

export function syncTitle(s, bpm) {
  return 'Set by ' + s.label + ': ' + s.choice + (s.mult > 1 ? ' × ' + s.mult : '') + ' at ' + Math.round(bpm * 10) / 10 + ' BPM';
}

const PC = { c: 0, d: 2, e: 4, f: 5, g: 7, a: 9, b: 11 };

// A note name (C4 = 60, sharps or flats) or a plain number.
export function parseNote(text) {
  const t = String(text ?? '').trim();
  const m = /^([A-Ga-g])([#♯b♭]?)\s*(-?\d+)$/.exec(t);
  if (m) {
    const acc = m[2] === '#' || m[2] === '♯' ? 1 : m[2] ? -1 : 0;
    return (Number(m[3]) + 1) * 12 + PC[m[1].toLowerCase()] + acc;
  }
  return t !== '' && /^[+-]?\d+(\.\d+)?$/.test(t) ? Number(t) : NaN;
}

const signedInt = (n) => (n >= 0 ? '+' : '') + n;

// The text of a device's meter line.
export function meterText(kindId, v) {
  if (kindId === 'pitchcorrect') {
    const det = v[0];
    if (!(det > 0)) return { text: '♪ (no pitch)', bar: 0 };
    const near = Math.round(det);
    const cents = Math.round((det - near) * 100);
    const shift = Math.round((v[2] || 0) * 100);
    return { text: '♪ ' + noteName(near) + ' ' + signedInt(cents) + ' ct → ' + noteName(Math.round(v[1] || 0)) + ' (shift ' + signedInt(shift) + ' ct)', bar: 0 };
  }
  const gr = Math.min(0, v[0] || 0);
  return { text: 'GR ' + (gr === 0 ? 0 : gr).toFixed(1) + ' dB', bar: Math.min(100, (-gr / 24) * 100) };
}

const dbLevel = (v) => (v > 0 ? '+' : '') + v + ' dB';


// ------------------------------------------------------------------ view

export class DevicesView {
  // engine: schema, fonts, native, pluginInfo, pluginErrors, devParam,
  // devEnable. actions: add, remove, move, set, setRack, setMix, dropItem,
  // paramMenu, pluginEditor, and item(event) (the dragged Browser item).
  constructor(root, store, engine, actions) {
    this.root = root;
    this.store = store;
    this.engine = engine;
    this.actions = actions;
    this.target = '';
    this.pinned = false;
    this.pinSel = '';
    this.selSeen = undefined;
    this.key = '';
    this.busy = false;
    this.pending = false;
    this.later = 0;
    this.meterEls = new Map();
    this.synced = [];
    this.shownBpm = 0;
    // The cards on show by id ("rack", "mixer" or a device id): {sig, node,
    // meter, synced}. A card whose signature is the same is kept as it is,
    // unless a control on it was used since it was made.
    this.shown = new Map();
    this.touched = new Set();
    this.madeFor = null;
    this.gmOptions = null;
    // Card parts made once per device kind (and per title row) and copied.
    this.templates = new WeakMap();
    this.titleRows = new Map();
    this.idle = [];
    this.idleAsked = false;
    // Cards whose faders are still to be made: node → {x, w, fill}; and the
    // part of the card row in view, followed so that building never asks
    // the page for its layout.
    this.unfilled = new Map();
    this.viewX = 0;
    this.viewW = Infinity;
    root.classList.add('devices');
    this.targetSel = el('select', { class: 'dv-target', title: 'Whose effects to show' });
    this.addSel = el('select', { class: 'dv-add', title: 'Add an effect to the end of the chain' });
    this.head = el('div', { class: 'dv-head' },
      el('span', { class: 'dv-title', text: 'Effects' }), this.targetSel, this.addSel, el('span', { class: 'dv-remark', text: REMARK }));
    this.cards = el('div', { class: 'dv-cards' });
    // A card whose controls were used may show a value the project does not
    // hold (a refused change): it is made again at the next rebuild.
    const touch = (ev) => {
      const c = ev.target?.closest?.('[data-card]');
      if (c) this.touched.add(c.dataset.card);
    };
    for (const type of ['pointerdown', 'keydown', 'change', 'input']) this.cards.addEventListener(type, touch, true);
    // The cards' title buttons, choice lists and automation menus answer
    // here, for the device their card shows.
    this.cards.addEventListener('click', (e) => this.cardButton(e));
    this.cards.addEventListener('change', (e) => this.cardChoice(e));
    this.cards.addEventListener('contextmenu', (e) => this.cardMenu(e));
    root.replaceChildren(this.head, this.cards);
    this.cards.addEventListener('scroll', () => {
      this.viewX = this.cards.scrollLeft;
      this.fillNear();
    }, { passive: true });
    globalThis.ResizeObserver && new ResizeObserver(([e]) => {
      this.viewW = e.contentRect.width || Infinity;
      this.fillNear();
    }).observe(this.cards);
    this.targetSel.addEventListener('change', () => this.show(this.targetSel.value));
    this.addSel.addEventListener('change', () => {
      const kind = this.addSel.value;
      this.addSel.value = '';
      if (kind) this.actions.add(this.target === 'master' ? '' : this.target, kind);
    });
    // A press on a card holds the redraw until it is let go, so that the
    // click it makes reaches the control it began on (a choice list, whose
    // open list takes the release, is left out). afterPress: a redraw asked
    // for meanwhile, {force}; made on the release only if still needed.
    this.pressing = false;
    this.afterPress = null;
    // A release outside the window never comes: the window losing the
    // focus ends the press too.
    const ends = ['pointerup', 'pointercancel', 'blur'];
    const release = (e) => {
      // An element's blur passes the window on its way, too.
      if (e.type === 'blur' && e.target !== globalThis) return;
      for (const type of ends) removeEventListener(type, release, true);
      this.pressing = false;
      const asked = this.afterPress;
      this.afterPress = null;
      if (asked) setTimeout(() => this.render(asked.force), 0);
    };
    this.cards.addEventListener('pointerdown', (e) => {
      if (this.pressing || e.target.closest?.('select')) return;
      this.pressing = true;
      for (const type of ends) addEventListener(type, release, true);
    }, true);
    store.addEventListener('project', () => this.render());
    store.addEventListener('selection', () => this.render());
    store.addEventListener('playhead', () => this.retime());
    // A value typed and then abandoned leaves an update waiting.
    root.addEventListener('focusout', () => setTimeout(() => this.pending && this.render(), 0));
    this.armDrops();
  }

  get master() {
    return this.target === 'master';
  }

  get track() {
    return this.master ? null : (this.store.project?.tracks || []).find((t) => t.id === this.target) || null;
  }

  chain() {
    const p = this.store.project;
    if (!p) return [];
    return (this.master ? p.masterChain : this.track?.chain) || [];
  }

  // Shows that track now, unpinned, even when it is the selected one.
  follow(id) {
    this.target = id;
    this.pinned = false;
    this.selSeen = this.store.selection.trackIds[0] || '';
    this.render();
  }

  // Pins a target until the selection moves to another track.
  show(target) {
    this.target = target || 'master';
    this.pinned = true;
    this.pinSel = this.store.selection.trackIds[0] || '';
    this.selSeen = this.pinSel;
    this.render();
  }

  chooseTarget() {
    const tracks = this.store.project?.tracks || [];
    const sel = this.store.selection.trackIds[0] || '';
    if (sel !== this.selSeen) {
      this.selSeen = sel;
      // A cleared selection leaves the panel where it is.
      if (sel && !(this.pinned && this.pinSel === sel)) {
        this.target = sel;
        this.pinned = false;
      }
    }
    if (this.master || tracks.some((t) => t.id === this.target)) return;
    this.target = tracks.some((t) => t.id === sel) ? sel : tracks[0]?.id || 'master';
  }

  keyOf() {
    const p = this.store.project;
    const n = [this.store.gm.length, (this.engine.fonts || []).length];
    if (this.master) return JSON.stringify(['master', p.masterChain || [], p.masterAutomation || [], ...n]);
    const t = this.track;
    return JSON.stringify([this.target, t.chain || [], t.input || '', t.role || '', t.instrument || null, t.layers || [], t.automation || [], t.mix || {}, ...n]);
  }

  // Redraws when the card set's key changed (or when forced), never under
  // a control that is being dragged or typed into.
  render(force = false) {
    if (!this.store.project) return;
    this.chooseTarget();
    this.renderHead();
    if (!(this.engine.schema || []).length) return;
    if (this.busy || this.typing()) {
      this.pending = true;
      return;
    }
    if (this.pressing) {
      this.afterPress = { force: force || !!this.afterPress?.force };
      return;
    }
    const key = this.keyOf();
    if (!force && !this.pending && key === this.key) return;
    this.pending = false;
    this.key = key;
    this.build();
  }

  typing() {
    const a = globalThis.document?.activeElement;
    return !!(a && a.classList?.contains('dn-edit') && this.cards.contains(a)) || !!this.cards.querySelector?.('.dn-typing');
  }

  setBusy(on) {
    this.busy = on;
    if (on) return;
    clearTimeout(this.later);
    this.later = setTimeout(() => this.render(true), 250);
  }

  renderHead() {
    const p = this.store.project;
    const count = (c) => ((c || []).length ? ' (' + c.length + ')' : '');
    const opts = [...(p.tracks || []).map((t) => [t.id, t.name + count(t.chain)]), ['master', 'Master' + count(p.masterChain)]];
    const sig = JSON.stringify(opts);
    if (sig !== this.headSig) {
      this.headSig = sig;
      this.targetSel.replaceChildren(...opts.map(([value, text]) => el('option', { value, text })));
    }
    if (this.targetSel.value !== this.target) this.targetSel.value = this.target;
    const schema = this.engine.schema || [];
    // The catalogue is replaced, never changed in place.
    if (schema === this.addSchema) return;
    this.addSchema = schema;
    const addSig = JSON.stringify(schema.map((k) => [k.id, k.name, k.category]));
    if (addSig === this.addSig) return;
    this.addSig = addSig;
    const groups = new Map();
    for (const k of schema) {
      if (!groups.has(k.category)) groups.set(k.category, el('optgroup', { label: k.category || 'Other' }));
      groups.get(k.category).append(el('option', { value: k.id, text: k.name }));
    }
    this.addSel.replaceChildren(el('option', { value: '', text: '+ Add effect…' }), ...groups.values());
    this.addSel.value = '';
  }

  build() {
    this.meterEls.clear();
    this.synced = [];
    this.shownBpm = this.bpm();
    const e = this.engine;
    // Another target, catalogue or set of libraries: every card anew.
    const made = [this.master ? 'master' : this.target, e.schema, e.fonts, e.native, this.store.gm.join('\n')];
    const same = this.madeFor && made.every((x, i) => x === this.madeFor[i]);
    this.madeFor = made;
    const old = this.shown;
    const before = same ? old : new Map();
    this.shown = new Map();
    // Where each card will be along the row, estimated from its width.
    let x = CARD_GAP;
    const card = (id, sig, make, w = CARD_W.card) => {
      const at = { x, w };
      x += w + CARD_GAP;
      let c = before.get(id);
      if (!c || c.sig !== sig || this.touched.has(id)) {
        const n = this.synced.length;
        const node = make(at);
        node.dataset.card = id;
        c = { sig, node, meter: this.meterEls.get(id) || null, synced: this.synced.splice(n) };
      }
      const u = this.unfilled.get(c.node);
      if (u) u.x = at.x;
      if (c.meter) this.meterEls.set(id, c.meter);
      this.synced.push(...c.synced);
      this.shown.set(id, c);
      return c.node;
    };
    const cards = [];
    const t = this.track;
    if (t && !t.input) cards.push(card('rack', this.rackSig(t), () => this.rackCard(t), CARD_W.rack));
    const chain = this.chain();
    chain.forEach((d, i) => cards.push(card(d.id, this.deviceSig(d, i, chain.length), (at) => this.deviceCard(d, i, chain.length, at), d.kind === 'curveeq' ? CARD_W.wide : CARD_W.card)));
    if (!chain.length) cards.push(card('empty', this.master ? 'master' : 'track', () => el('div', { class: 'dv-empty', text: EMPTY(this.master ? 'the master' : 'this track') }), CARD_W.empty));
    if (t) cards.push(card('mixer', JSON.stringify([t.mix || {}, this.laneOn('volume'), this.laneOn('pan')]), () => this.mixerCard(t), CARD_W.mixer));
    this.touched.clear();
    const kept = new Set(cards);
    for (const node of this.unfilled.keys()) if (!kept.has(node)) this.unfilled.delete(node);
    place(this.cards, cards);
    // A Curve EQ editor left out hands its canvas to the next one made.
    for (const c of old.values()) if (!kept.has(c.node) && c.node.classList.contains('wide')) c.node.querySelector('.curveeq')?.release();
    // A shorter row than before is scrolled back by the browser.
    this.viewX = Math.min(this.viewX, Math.max(0, x - this.viewW));
    this.fillNear();
    // Kept cards show synced times at the tempo they were made with.
    for (const x of this.synced) {
      x.node.textContent = fmt(x.param, syncedMs(x.sync, this.shownBpm));
      x.node.title = syncTitle(x.sync, this.shownBpm);
    }
  }

  // What a device's card shows besides the catalogue: the device, its
  // place, its lanes that are on, and a hosted plug-in's load state.
  deviceSig(d, i, n) {
    const lanes = (this.master ? this.store.project.masterAutomation : this.track?.automation) || [];
    const on = lanes.filter((l) => !l.off && String(l.target).startsWith(d.id + ':')).map((l) => l.target);
    const plugin = d.kind === 'plugin' ? [this.engine.pluginInfo?.get(d.id) || null, this.engine.pluginErrors?.get(d.id) || null] : null;
    return JSON.stringify([d, i, n, on, plugin]);
  }

  rackSig(t) {
    const id = 'inst:' + t.id;
    return JSON.stringify([t.id, t.role || '', t.instrument || null, t.layers || [], this.engine.pluginInfo?.get(id) || null, this.engine.pluginErrors?.get(id) || null]);
  }

  bpm() {
    const tm = this.store.timing;
    return tm && (tm.tempo || []).length ? this.store.bpmAt(this.store.playheadTick) : 120;
  }

  // Synced times follow the tempo at the playhead.
  retime() {
    if (!this.synced.length) return;
    const bpm = this.bpm();
    if (bpm === this.shownBpm) return;
    this.shownBpm = bpm;
    for (const s of this.synced) {
      s.node.textContent = fmt(s.param, syncedMs(s.sync, bpm));
      s.node.title = syncTitle(s.sync, bpm);
    }
  }

  // values: engine meters by device id.
  meters(values) {
    for (const [id, v] of Object.entries(values || {})) {
      const m = this.meterEls.get(id);
      if (!m || !Array.isArray(v)) continue;
      const { text, bar } = meterText(m.kind, v);
      if (m.text.textContent !== text) m.text.textContent = text;
      if (m.bar) m.bar.style.width = bar + '%';
    }
  }

  // -------------------------------------------------------------- cards

  button(text, title, run, o = {}) {
    const b = el('button', { class: o.cls || '', title, text, disabled: !!o.disabled });
    b.addEventListener('click', (e) => {
      e.stopPropagation();
      run(e);
    });
    return b;
  }

  // The automation menu of the value under a right-click: a tile or a
  // power button marked with its parameter, on a device's card (or on the
  // Mixer's, device id "").
  cardMenu(e) {
    const at = e.target?.closest?.('[data-param]');
    if (!at || !this.cards.contains(at)) return;
    e.preventDefault();
    e.stopPropagation();
    const card = at.closest('.dv-card');
    this.actions.paramMenu(this.master ? 'master' : this.target, card?.dataset.dev || '', at.dataset.param, e.clientX, e.clientY);
  }

  deviceOf(node) {
    const card = node.closest('.dv-card[data-dev]');
    const d = card && this.chain().find((x) => x.id === card.dataset.dev);
    return d ? { d, i: Number(card.dataset.index) } : null;
  }

  // ⏻, ◀, ▶ and ✕ of a device's title row.
  cardButton(e) {
    const b = e.target?.closest?.('button[data-act]');
    if (!b || !this.cards.contains(b)) return;
    const at = this.deviceOf(b);
    if (!at) return;
    e.stopPropagation();
    const { d, i } = at;
    const act = b.dataset.act;
    if (act === 'power') {
      const on = d.enabled !== false;
      this.engine.devEnable(d.id, !on);
      this.actions.set(d.id, undefined, !on);
    } else if (act === 'left') this.actions.move(d.id, i - 1);
    else if (act === 'right') this.actions.move(d.id, i + 1);
    else if (act === 'remove') this.actions.remove(d.id);
  }

  // A choice parameter's list: sent live and saved.
  cardChoice(e) {
    const sel = e.target;
    if (!sel?.classList?.contains('dv-choice') || !this.cards.contains(sel)) return;
    const at = this.deviceOf(sel);
    const kind = at && (this.engine.schema || []).find((k) => k.id === at.d.kind);
    const j = kind ? (kind.params || []).findIndex((p) => p.name === sel.name) : -1;
    if (j < 0) return;
    const x = Number(sel.value);
    this.engine.devParam(at.d.id, j, x);
    this.actions.set(at.d.id, { [sel.name]: x });
  }

  laneOn(target) {
    const lanes = (this.master ? this.store.project.masterAutomation : this.track?.automation) || [];
    const l = lanes.find((x) => x.target === target);
    return !!(l && !l.off);
  }

  titleRowShell(name, titles) {
    let row = this.titleRows.get(titles.power);
    if (!row) {
      row = el('div', { class: 'dv-row dv-titlerow' },
        el('button', { class: 'dv-pow', title: titles.power, text: '⏻', dataset: { act: 'power', param: 'on' } }), el('span', { class: 'dv-name' }),
        el('button', { class: '', title: titles.left, text: '◀', dataset: { act: 'left' } }),
        el('button', { class: '', title: titles.right, text: '▶', dataset: { act: 'right' } }),
        el('button', { class: 'dv-x', title: 'Remove', text: '✕', dataset: { act: 'remove' } }));
      this.titleRows.set(titles.power, row);
    }
    row = row.cloneNode(true);
    row.children[1].textContent = name;
    return row;
  }

  fillTitleRow(row, d, i, n) {
    // The shell's buttons are all enabled, its power off.
    const [pow, , left, right] = row.children;
    if (d.enabled !== false) pow.classList.add('on');
    if (i === 0) left.disabled = true;
    if (i >= n - 1) right.disabled = true;
  }

  titleRow(d, i, n, name, titles) {
    const row = this.titleRowShell(name, titles);
    this.fillTitleRow(row, d, i, n);
    return row;
  }

  // What an effect card of a kind holds before its device's values: the
  // title row, the meter line, and a tile per parameter with its label (and
  // a choice parameter's list); copied for each card.
  template(kind) {
    let t = this.templates.get(kind);
    if (t) return t;
    const wide = kind.id === 'curveeq';
    t = el('div', { class: 'dv-card' + (wide ? ' wide' : '') }, this.titleRowShell(kind.name, EFFECT_TITLES));
    if ((kind.meters || []).length) {
      t.append(el('div', { class: 'dv-meter' }, el('span', { class: 'dv-mtext', text: '—' }),
        kind.id === 'pitchcorrect' ? null : el('span', { class: 'dv-mtrack' }, el('span', { class: 'dv-mbar' }))));
    }
    const tiles = el('div', { class: 'dv-tiles' });
    for (const p of kind.params || []) {
      if (wide && p.name !== 'output') continue;
      const wrap = el('div', { class: 'dv-tile', title: 'Right-click: automate', dataset: { param: p.name } }, el('span', { class: 'cl', text: p.label }));
      if ((p.choices || []).length) wrap.append(el('select', { class: 'dv-choice', name: p.name }));
      tiles.append(wrap);
    }
    t.append(tiles);
    this.templates.set(kind, t);
    return t;
  }

  // A card in view of the row (or near it) gets its faders and editor as
  // it is shown; one further away when it comes near, or when the page is
  // idle.
  near(at) {
    return at.x < this.viewX + this.viewW + NEAR && at.x + at.w > this.viewX - NEAR;
  }

  fillNear() {
    for (const [node, u] of this.unfilled) if (this.near(u)) this.fill(node);
  }

  fill(node) {
    const u = this.unfilled.get(node);
    if (!u) return;
    this.unfilled.delete(node);
    u.fill();
  }

  deviceCard(d, i, n, at) {
    if (d.kind === 'plugin') return this.pluginCard(d, i, n);
    const kind = (this.engine.schema || []).find((k) => k.id === d.kind);
    if (!kind) return this.missingCard(d);
    const wide = kind.id === 'curveeq';
    const card = this.template(kind).cloneNode(true);
    if (d.enabled === false) card.className = 'dv-card off' + (wide ? ' wide' : '');
    card.dataset.dev = d.id;
    card.dataset.index = String(i);
    this.fillTitleRow(card.firstChild, d, i, n);
    const meter = card.querySelector('.dv-meter');
    if (meter) this.meterEls.set(d.id, { kind: kind.id, text: meter.firstChild, bar: meter.querySelector('.dv-mbar') });
    const vals = {};
    for (const p of kind.params || []) vals[p.name] = d.params?.[p.name] ?? p.default;
    const tiles = card.lastChild;
    const later = [];
    if (wide) {
      const index = new Map((kind.params || []).map((p, j) => [p.name, j]));
      later.push(() => tiles.before(curveEditor(d, kind, {
        live: (name, v) => index.has(name) && this.engine.devParam(d.id, index.get(name), v),
        commit: (patch) => this.actions.set(d.id, patch),
        dragging: (on) => this.setBusy(on),
      })));
    }
    let wrap = tiles.firstChild;
    (kind.params || []).forEach((p, j) => {
      if (wide && p.name !== 'output') return;
      const fader = this.tile(wrap, d, kind, p, j, vals);
      if (fader) later.push(fader);
      wrap = wrap.nextSibling;
    });
    if (later.length) {
      this.unfilled.set(card, { x: at.x, w: at.w, fill: () => later.forEach((f) => f()) });
      this.whenIdle(() => this.fill(card));
    }
    return card;
  }

  // A parameter's tile from the template: its marks, and its value as a
  // choice or a synced time; for a fader, what makes it.
  tile(wrap, d, kind, p, j, vals) {
    const auto = this.laneOn(d.id + ':' + p.name);
    const sync = syncOf(kind, p, vals);
    const cls = 'dv-tile' + (sync ? ' sync' : applies(p, vals) ? '' : ' dim') + (auto ? ' auto' : '');
    if (cls !== 'dv-tile') wrap.className = cls;
    if (auto) {
      wrap.title = 'Automated: right-click to show or clear';
      wrap.firstChild.textContent = '● ' + p.label;
    }
    const v = vals[p.name];
    if (sync) {
      const bpm = this.shownBpm;
      const node = el('span', { class: 'dv-ro', text: fmt(p, syncedMs(sync, bpm)), title: syncTitle(sync, bpm) });
      this.synced.push({ node, param: p, sync });
      wrap.replaceChildren(wrap.firstChild, node);
      return null;
    }
    if ((p.choices || []).length) {
      const k = Math.round(v);
      const first = k >= 0 && k < p.choices.length ? el('option', { value: String(k), text: p.choices[k] }) : null;
      this.lazyList(wrap.lastChild, first, () => p.choices.map((c, i) => el('option', { value: String(i), text: c })));
      return null;
    }
    return () => {
      const dn = new DragNumber({
        min: p.min, max: p.max, value: v, def: p.default, step: p.step > 0 ? p.step : 1, travel: 160,
        kind: p.name === 'pan' ? 'pan' : 'fader', name: p.name, title: p.label,
        round: (x) => snap(p, x), toPos: (x) => posOf(p, x) / 1000, fromPos: (t) => valueAt(p, Math.round(t * 1000)),
        format: (x) => fmt(p, x), parse: (t) => parseParam(p, t),
        onInput: (x) => {
          if (dn.press?.dragging && !this.busy) this.setBusy(true);
          this.engine.devParam(d.id, j, x);
        },
        onCommit: (x) => {
          this.actions.set(d.id, { [p.name]: x });
          this.setBusy(false);
        },
      });
      wrap.append(dn.node);
    };
  }

  missingCard(d) {
    const slash = d.kind.indexOf('/');
    const plugin = slash > 0 ? d.kind.slice(0, slash) : '';
    const text = plugin
      ? 'The “' + plugin + '” plugin isn\'t installed, so this device is bypassed. Put ' + plugin + '.wasm in the plugins folder and press Rescan in the Browser\'s Plugins tab (settings are kept).'
      : 'Unknown device: bypassed.';
    return el('div', { class: 'dv-card missing', dataset: { dev: d.id, index: String(this.chain().indexOf(d)) } },
      el('div', { class: 'dv-row dv-titlerow' }, el('span', { class: 'dv-name', text: d.kind || '?' }),
        this.button('✕', 'Remove', () => this.actions.remove(d.id), { cls: 'dv-x' })),
      el('div', { class: 'dv-note', text }));
  }

  // "Open window" for a hosted plug-in instance: usable once it loaded.
  openButton(id, title) {
    const info = this.engine.pluginInfo?.get(id);
    const err = this.engine.pluginErrors?.get(id);
    const b = this.button(info ? 'Open window' : err ? 'Couldn\'t load' : 'Loading…', title, () => this.actions.pluginEditor(id), { cls: 'dv-open', disabled: !info });
    return { b, info, err };
  }

  pluginCard(d, i, n) {
    const pl = d.plugin || {};
    const card = el('div', { class: 'dv-card plugin' + (d.enabled === false ? ' off' : ''), dataset: { dev: d.id, index: String(i) } });
    card.append(this.titleRow(d, i, n, pl.name || 'Plugin', PLUGIN_TITLES));
    card.append(el('div', { class: 'dv-sub', text: [pl.vendor, (pl.format || '').toUpperCase()].filter(Boolean).join(' · ') }));
    if (this.engine.native) {
      const { b, info, err } = this.openButton(d.id, 'The plugin\'s own controls');
      const extra = err ? el('span', { class: 'dv-err', text: err }) : info?.latency ? el('span', { class: 'dv-sub', text: ' ' + info.latency + ' samples latency' }) : null;
      card.append(el('div', { class: 'dv-row' }, b, extra));
    } else {
      card.append(el('div', { class: 'dv-note', text: 'Plays in the desktop app (a ' + (pl.format || '').toUpperCase() + ' plugin): bypassed here.' }));
    }
    return card;
  }

  // ----------------------------------------------------------- the rack

  presets() {
    const out = [];
    for (const lib of this.engine.fonts || []) {
      if (lib.builtin || lib.error) continue;
      for (const pr of lib.presets || []) out.push({ value: 'sf:' + lib.id + ':' + pr.bank + ':' + pr.program, text: pr.name + ' (' + lib.name + ')', name: pr.name, program: pr.program });
    }
    return out;
  }

  // A list that holds only its chosen entry (first, or none) until it is
  // pressed, focused or the page is idle, and then all() of them: a card set
  // holds hundreds of entries, a rack of nine sound lists over a thousand.
  lazyList(sel, first, all) {
    let full = false;
    const fill = () => {
      if (full) return;
      full = true;
      const chosen = sel.value;
      sel.replaceChildren(...all());
      sel.value = chosen;
    };
    if (first) {
      sel.append(first);
      sel.value = first.value;
    } else fill();
    for (const type of ['pointerdown', 'focus', 'keydown']) sel.addEventListener(type, fill, { capture: true, once: true });
    this.whenIdle(() => sel.isConnected && fill());
  }

  soundList(inst, choose) {
    const sel = el('select', { class: 'dv-sound', title: 'Instrument. Click an item in the Browser to hear it; import your own there.' });
    const mine = this.presets();
    const missing = inst.patch && !mine.some((o) => o.value === inst.patch);
    const value = inst.patch || (inst.drums ? 'drums' : 'gm:' + (inst.program || 0));
    const shown = missing ? (inst.name || inst.patch) + ' (missing)' : this.soundName(value, mine);
    this.lazyList(sel, shown === null ? null : el('option', { value, text: shown }), () => [
      ...(mine.length ? [el('optgroup', { label: 'My instruments' }, ...mine.map((o) => el('option', { value: o.value, text: o.text })))] : []),
      ...(missing ? [el('option', { value: inst.patch, text: (inst.name || inst.patch) + ' (missing)' })] : []),
      this.gmGroup(),
    ]);
    sel.addEventListener('change', () => {
      const v = sel.value;
      const out = { ...inst };
      delete out.plugin;
      if (v === 'drums') Object.assign(out, { patch: '', name: '', drums: true, program: 0 });
      else if (v.startsWith('gm:')) Object.assign(out, { patch: '', name: '', drums: false, program: Number(v.slice(3)) });
      else {
        const pr = mine.find((o) => o.value === v);
        if (!pr) return;
        Object.assign(out, { patch: v, name: pr.name, program: pr.program, drums: false });
      }
      choose(out);
    });
    return sel;
  }

  // The text a sound list shows for a value, or null when it has none.
  soundName(value, mine) {
    if (value === 'drums') return '🥁 Drum Kit';
    const m = /^gm:(\d+)$/.exec(value);
    if (m) {
      const i = Number(m[1]);
      return i < 128 ? i + 1 + '. ' + (this.store.gm[i] || 'Program ' + (i + 1)) : null;
    }
    return mine.find((o) => o.value === value)?.text ?? null;
  }

  // Work the cards can do once the page is idle, in turns within its
  // idle time.
  whenIdle(fn) {
    this.idle.push(fn);
    if (this.idleAsked) return;
    this.idleAsked = true;
    const run = (deadline) => {
      do this.idle.shift()();
      while (this.idle.length && (!deadline || deadline.timeRemaining() > 1));
      if (this.idle.length) ask();
      else this.idleAsked = false;
    };
    const ask = () => (globalThis.requestIdleCallback ? requestIdleCallback(run, { timeout: 500 }) : setTimeout(run, 50));
    ask();
  }

  // The General MIDI part of a sound list, made once per list of names and
  // copied: a rack shows up to nine lists.
  gmGroup() {
    const names = this.store.gm;
    const text = names.join('\n');
    if (this.gmOptions?.text !== text) {
      const gm = el('optgroup', { label: 'General MIDI' }, el('option', { value: 'drums', text: '🥁 Drum Kit' }));
      for (let i = 0; i < 128; i++) gm.append(el('option', { value: 'gm:' + i, text: i + 1 + '. ' + (names[i] || 'Program ' + (i + 1)) }));
      this.gmOptions = { text, node: gm };
    }
    return this.gmOptions.node.cloneNode(true);
  }

  rackCard(t) {
    const main = { ...(t.instrument || {}) };
    if (t.role === 'drums') main.drums = true;
    const layers = (t.layers || []).map((l) => ({ ...l }));
    const send = (m, ls) => this.actions.setRack(t.id, m, ls);
    const withLayer = (i, l) => layers.map((x, j) => (j === i ? l : x));
    const card = el('div', { class: 'dv-card rack', dataset: { rack: '1' } }, el('div', { class: 'dv-row dv-titlerow' }, el('span', { class: 'dv-name', text: 'Instrument' })));
    const level = (value, title, commit) => new DragNumber({ min: -60, max: 12, step: 1, pxPerStep: 3, value, def: 0, title, format: dbLevel, onCommit: commit }).node;
    const row = el('div', { class: 'dv-row dv-main' });
    if (main.plugin?.id) {
      const pl = main.plugin;
      card.append(el('div', { class: 'dv-row' }, el('span', { class: 'dv-name', text: '🎛 ' + (pl.name || 'Instrument') })),
        el('div', { class: 'dv-sub', text: [pl.vendor, (pl.format || '').toUpperCase()].filter(Boolean).join(' · ') }));
      if (this.engine.native) {
        const { b, err } = this.openButton('inst:' + t.id, 'The instrument\'s own window: choose its sounds there');
        card.append(el('div', { class: 'dv-row' }, b, err ? el('span', { class: 'dv-err', text: err }) : null));
      } else card.append(el('div', { class: 'dv-note', text: 'Plays in the desktop app: silent here.' }));
      const list = this.soundList(main, (m) => send(m, layers));
      list.hidden = true;
      row.append(this.button('Replace with a built-in sound…', 'Play a built-in or imported sound instead of the plugin', (e) => {
        e.currentTarget.remove();
        list.hidden = false;
      }), list);
    } else row.append(this.soundList(main, (m) => send(m, layers)));
    row.append(level(main.gainDb || 0, 'Level (dB)', (v) => send({ ...main, gainDb: v }, layers)));
    card.append(row);
    layers.forEach((l, i) => {
      const lo = l.keyLow || 0;
      const hi = l.keyHigh || 127;
      const key = (value, def, title, commit) => new DragNumber({ min: 0, max: 127, step: 1, value, def, title, format: noteName, parse: parseNote, onCommit: commit, cls: 'dv-key' }).node;
      const r = el('div', { class: 'dv-layer' + (l.off ? ' off' : ''), dataset: { layer: String(i) } },
        el('div', { class: 'dv-row' },
          this.button('⏻', 'Layer on/off', () => send(main, withLayer(i, { ...l, off: !l.off })), { cls: 'dv-pow' + (l.off ? '' : ' on') }),
          this.soundList(l, (x) => send(main, withLayer(i, x))),
          this.button('✕', 'Remove layer', () => send(main, layers.filter((_, j) => j !== i)), { cls: 'dv-x' })),
        el('div', { class: 'dv-row' },
          level(l.gainDb ?? 0, 'Layer level (dB)', (v) => send(main, withLayer(i, { ...l, gainDb: v }))),
          key(lo, 0, 'Lowest key', (v) => send(main, withLayer(i, { ...l, keyLow: Math.min(v, hi) }))),
          el('span', { class: 'dv-dash', text: '–' }),
          key(hi, 127, 'Highest key', (v) => send(main, withLayer(i, { ...l, keyHigh: Math.max(v, lo) }))),
          new DragNumber({
            min: -48, max: 48, step: 1, value: l.transpose || 0, def: 0, title: 'Transpose (semitones)', format: (v) => (v > 0 ? '+' : '') + v + ' st',
            onCommit: (v) => send(main, withLayer(i, { ...l, transpose: v })),
          }).node));
      card.append(r);
    });
    card.append(this.button('+ Layer', 'Stack another instrument (plays the same notes)', () => send(main, [...layers, {
      id: '', bank: 'gm', program: t.role === 'drums' ? 0 : 48, gainDb: -6,
    }]), { cls: 'dv-addlayer', disabled: layers.length >= MAX_LAYERS }));
    return card;
  }

  mixerCard(t) {
    const mix = t.mix || {};
    const volText = el('span', { class: 'dv-sub', text: gainDb(mix.volume ?? 1) });
    const card = el('div', { class: 'dv-card mixer', title: 'Right-click a value to automate it' },
      el('div', { class: 'dv-row dv-titlerow' }, el('span', { class: 'dv-name', text: 'Mixer' }), volText));
    const drag = (dn) => () => dn.press?.dragging && !this.busy && this.setBusy(true);
    const vol = volumeControl({
      unit: true, value: mix.volume ?? 1, name: 'volume',
      onInput: (g) => {
        drag(vol)();
        volText.textContent = gainDb(g);
        this.actions.setMix(t.id, { volume: g }, false);
      },
      onCommit: (g) => {
        this.actions.setMix(t.id, { volume: g }, true);
        this.setBusy(false);
      },
    });
    const pan = panControl({
      value: Math.round((mix.pan ?? 0) * 100), name: 'pan',
      onInput: (v) => {
        drag(pan)();
        this.actions.setMix(t.id, { pan: v / 100 }, false);
      },
      onCommit: (v) => {
        this.actions.setMix(t.id, { pan: v / 100 }, true);
        this.setBusy(false);
      },
    });
    const tiles = el('div', { class: 'dv-tiles' });
    for (const [name, label, c] of [['volume', 'Volume', vol], ['pan', 'Pan', pan]]) {
      const auto = this.laneOn(name);
      const tile = el('div', { class: 'dv-tile' + (auto ? ' auto' : ''), dataset: { param: name } }, el('span', { class: 'cl', text: (auto ? '● ' : '') + label }), c.node);
      tiles.append(tile);
    }
    card.append(tiles);
    return card;
  }

  // ---------------------------------------------------------------- drops

  // The insertion index: the first effect card whose middle lies right of
  // the pointer, else the end (-1).
  dropIndex(x) {
    for (const c of this.cards.querySelectorAll('.dv-card[data-dev]')) {
      const r = c.getBoundingClientRect();
      if (r.left + r.width / 2 > x) return Number(c.dataset.index);
    }
    return -1;
  }

  armDrops() {
    const ours = (e) => [...(e.dataTransfer?.types || [])].includes(ITEM_TYPE);
    this.root.addEventListener('dragover', (e) => {
      if (!ours(e)) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = 'copy';
      this.root.classList.add('drop');
    });
    this.root.addEventListener('dragleave', (e) => {
      if (!this.root.contains(e.relatedTarget)) this.root.classList.remove('drop');
    });
    this.root.addEventListener('drop', (e) => {
      this.root.classList.remove('drop');
      if (!ours(e)) return;
      e.preventDefault();
      const item = this.actions.item?.(e);
      if (!item) return;
      const rack = !!e.target?.closest?.('.dv-card.rack');
      const t = this.track;
      const hasInstrument = !!(t && !t.input);
      this.actions.dropItem(item, this.master ? '' : this.target, {
        layer: e.altKey || (e.shiftKey && rack && hasInstrument), index: this.dropIndex(e.clientX), master: this.master,
      });
    });
  }
}
