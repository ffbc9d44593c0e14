// The Browser side tab: every instrument, effect, guitar rig and plug-in in
// one searchable list. A click auditions, a double-click or Enter applies
// (Alt: as a layer, Shift: on a new track), rows drag onto tracks, the
// empty track area, the device panel and the Mix view; ★ marks favourites.
import { el, clamp, place } from '../lib/util.js';

export const ITEM_MIME = 'application/x-marbulon-item';
export const FAV_KEY = 'marbulon.favorites';
export const FAMILIES = [
  'Piano', 'Chromatic percussion', 'Organ', 'Guitar', 'Bass', 'Strings', 'Ensemble', 'Brass',
  'Reed', 'Pipe', 'Synth lead', 'Synth pad', 'Synth effects', 'Ethnic', 'Percussive', 'Sound effects',
];
const CHIPS = [['all', 'All'], ['instrument', 'Instruments'], ['effect', 'Effects'], ['plugin', 'Plugins'], ['fav', '★']];
const HINT = 'Click: hear it · Double-click / Enter: add to the selected track · Drag onto a track, the device chain, or the empty area (new track) · ⌥ = add as a layer · right-click for more';
const PLUGIN_REMARK = "Effects anyone can build: drop a plugin's .wasm file into this folder and press Rescan. Plugins run sandboxed (no file or network access), live and in exports.";
// A fixed pointer: nothing of it comes from the server.
const PLUGIN_DOCS = 'How to write one (its exports and limits): the README, section “Writing an effect plug-in”.';
const FONT_RE = /\.(sf2|sf3|sfz)$/i;
// Row and heading heights (the style sheet's), and how far past the
// visible part rows are kept in the page: far while scrolling, so that the
// list moves on ahead of its drawing, near after a keystroke or an arrow,
// so that they lay out only what can be seen.
const ROW_H = 22;
const HEAD_H = 24;
const MARGIN = 300;
const NEAR = 2 * ROW_H;

// The list in catalogue order: own instruments, the drum kit and the 128
// General MIDI programs, hosted plug-ins, catalogue kinds, guitar rigs.
// src: {fonts, gm, native (hosted plug-in records or null), schema, rigs}.
export function buildItems({ fonts = [], gm = [], native = null, schema = [], rigs = null } = {}) {
  const out = [];
  for (const lib of fonts) {
    if (lib.builtin || lib.error) continue;
    const sfz = /\.sfz$/i.test(lib.file || '');
    for (const p of lib.presets || []) {
      const patch = 'sf:' + lib.id + ':' + p.bank + ':' + p.program;
      out.push({
        key: patch, type: 'instrument', name: String(p.name ?? ''), group: 'My instruments · ' + lib.name, program: p.program, patch, mine: true,
        detail: lib.name + ' ' + lib.file + (sfz ? ' my sfz library sampler' : ' my imported soundfont sampler'),
      });
    }
  }
  out.push({ key: 'inst:drums', type: 'instrument', name: 'Drum Kit', group: 'Drums', program: 0, drums: true, detail: 'gm drums percussion kit' });
  gm.forEach((name, i) => {
    out.push({ key: 'inst:' + i, type: 'instrument', name: String(name), group: FAMILIES[i >> 3] || 'Other', program: i, detail: '' });
  });
  for (const p of native || []) {
    const n = { id: p.id, name: p.name, vendor: p.vendor, format: p.format, category: p.category, instrument: !!p.instrument, path: p.path };
    out.push({
      key: 'vst3:' + p.id, type: p.instrument ? 'instrument' : 'effect', name: String(p.name ?? ''),
      group: 'Plugins · ' + (p.vendor || 'Other') + ' (' + String(p.format || '').toUpperCase() + ')', plugin: p.format || 'vst3', native: n,
      detail: (p.vendor || '') + ' ' + (p.category || '') + ' ' + (p.format || '') + ' plugin',
    });
  }
  for (const k of schema) {
    const item = {
      key: 'fx:' + k.id, type: 'effect', name: String(k.name ?? k.id), kind: k.id,
      group: k.plugin ? 'Plugins · ' + k.plugin : 'Effects · ' + (k.category || ''),
      detail: (k.category || '') + ' ' + k.id + (k.plugin ? ' plugin ' + k.plugin : ''),
    };
    if (k.plugin) item.plugin = k.plugin;
    out.push(item);
  }
  for (const r of rigs || []) {
    out.push({
      key: 'rig:' + r.id, type: 'effect', name: r.name, group: 'Guitar rigs', rig: r.id,
      detail: 'guitar amp rig preset ' + r.chain.map((d) => d.kind).join(' ') + ' ' + r.words,
    });
  }
  for (const it of out) {
    it.low = it.name.toLowerCase();
    it.hay = (it.name + ' ' + it.group + ' ' + it.detail).toLowerCase();
  }
  return out;
}

const inCat = (it, cat, favs) =>
  cat === 'all' || (cat === 'fav' ? favs.has(it.key) : cat === 'plugin' ? !!it.plugin : it.type === cat);

// What the list shows: [{heading} | {item}] entries. With a query the
// matches are ranked (0: the name starts with the phrase, 1: contains it,
// 2: contains every word, 3: matched through group or detail), ties in
// catalogue order, under "Results"; without, favourites first (outside the
// favourites chip) and then the groups.
export function listing(items, query, cat, favs) {
  const words = String(query || '').toLowerCase().split(/\s+/).filter(Boolean);
  const shown = items.filter((it) => inCat(it, cat, favs) && words.every((w) => it.hay.includes(w)));
  if (words.length) {
    const phrase = words.join(' ');
    const rank = (it) => (it.low.startsWith(phrase) ? 0 : it.low.includes(phrase) ? 1 : words.every((w) => it.low.includes(w)) ? 2 : 3);
    const ranked = shown.map((it, i) => [rank(it), i, it]).sort((a, b) => a[0] - b[0] || a[1] - b[1]);
    return ranked.length ? [{ heading: 'Results' }, ...ranked.map(([, , item]) => ({ item }))] : [];
  }
  const out = [];
  let rest = shown;
  if (cat !== 'fav') {
    const first = shown.filter((it) => favs.has(it.key));
    if (first.length) {
      out.push({ heading: '★ Favorites' }, ...first.map((item) => ({ item })));
      rest = shown.filter((it) => !favs.has(it.key));
    }
  }
  let group = null;
  for (const item of rest) {
    if (item.group !== group) {
      group = item.group;
      out.push({ heading: group });
    }
    out.push({ item });
  }
  return out;
}

function readFavs() {
  try {
    const v = JSON.parse(localStorage.getItem(FAV_KEY) || '[]');
    return new Set(Array.isArray(v) ? v.filter((k) => typeof k === 'string') : []);
  } catch {
    return new Set();
  }
}


const icon = (it) => (it.drums ? '🥁' : it.type === 'instrument' ? (it.mine ? '♫' : '♪') : it.plugin ? '⬡' : '◇');

// A row of the list with its texts at hand; fillRow makes it show an item,
// touching only what differs from what it showed before.
function newRow() {
  const icon = document.createTextNode('');
  const name = document.createTextNode('');
  const node = el('div', { class: 'br-row', draggable: 'true' },
    el('span', { class: 'br-icon' }, icon), el('span', { class: 'br-name' }, name), el('button', { class: 'br-star', title: 'Favorite', text: '★' }));
  return { node, icon, name, key: null, i: -1, top: -1, fav: false, tip: null };
}

function fillRow(r, it, i, fav) {
  if (r.key !== it.key) {
    r.key = it.key;
    r.node.dataset.key = it.key;
    const ic = icon(it);
    if (r.icon.data !== ic) r.icon.data = ic;
    if (r.name.data !== it.name) r.name.data = it.name;
    const tip = it.type === 'instrument' ? 'Click to hear it' : null;
    if (r.tip !== tip) {
      r.tip = tip;
      if (tip) r.node.title = tip;
      else r.node.removeAttribute('title');
    }
  }
  if (r.i !== i) {
    r.i = i;
    r.node.dataset.i = String(i);
  }
  if (r.fav !== fav) {
    r.fav = fav;
    r.node.classList.toggle('fav', fav);
  }
}

function newHeading() {
  const text = document.createTextNode('');
  return { node: el('div', { class: 'br-group' }, text), text, top: -1 };
}

const kindName = (t) => (t.raw.input === 'audio' ? 'audio track' : t.raw.input === 'bus' ? 'bus' : 'MIDI track');
const lastPart = (p) => String(p || '').split(/[\\/]/).filter(Boolean).pop() || String(p || '');

export class BrowserView {
  constructor(root, store, engine, actions) {
    this.root = root;
    this.store = store;
    this.engine = engine;
    this.actions = actions;
    this.items = [];
    this.byKey = new Map();
    this.shown = [];
    this.active = -1;
    this.cat = 'all';
    this.favs = readFavs();
    this.rigs = null;
    this.rigsLoading = null;
    this.gmCount = 0;
    this.plugins = null;
    this.pluginsLoading = null;
    this.scanning = false;
    this.renders = 0;

    root.classList.add('browser');
    this.search = el('input', { class: 'br-search', type: 'search', spellcheck: 'false', placeholder: 'Search instruments & effects  ( / )' });
    this.chips = el('div', { class: 'br-chips' });
    for (const [id, label] of CHIPS) {
      const b = el('button', { class: 'br-chip' + (id === this.cat ? ' on' : ''), dataset: { cat: id }, text: label });
      b.addEventListener('click', () => this.setCat(id));
      this.chips.append(b);
    }
    this.target = el('div', { class: 'br-target' });
    this.importBox = this.makeImportBox();
    this.pluginBox = el('div', { class: 'br-box br-plugins' });
    this.list = el('div', { class: 'br-list', tabindex: '0' });
    this.inner = el('div', { class: 'br-inner' });
    this.list.append(this.inner);
    this.entries = [];
    this.tops = new Float64Array(1);
    // Row and heading elements, reused in order from the top of the window;
    // painted: the row element of each item in the page, by key.
    this.rowPool = [];
    this.headPool = [];
    this.painted = new Map();
    this.lit = null;
    this.emptyNote = el('div', { class: 'br-empty' });
    this.window = null;
    // Its scroll position and height are followed here, so that drawing
    // the list never has to ask the page for its layout.
    this.scrollY = 0;
    this.viewH = 800;
    let painting = 0;
    this.list.addEventListener('scroll', () => {
      this.scrollY = this.list.scrollTop;
      painting ||= requestAnimationFrame(() => {
        painting = 0;
        this.paint(MARGIN);
      });
    });
    globalThis.ResizeObserver && new ResizeObserver(([e]) => {
      this.viewH = e.contentRect.height || 800;
      this.window = null;
      this.paint();
    }).observe(this.list);
    this.hint = el('div', { class: 'br-hint', text: HINT });
    root.append(el('div', { class: 'br-head' }, this.search, this.chips), this.target, this.importBox, this.pluginBox, this.list, this.hint);

    this.search.addEventListener('input', () => {
      this.active = 0;
      this.render();
    });
    this.search.addEventListener('keydown', (e) => this.key(e, false));
    this.list.addEventListener('keydown', (e) => this.key(e, true));
    this.list.addEventListener('click', (e) => this.click(e));
    this.list.addEventListener('dblclick', (e) => this.dblclick(e));
    this.list.addEventListener('contextmenu', (e) => this.contextMenu(e));
    this.list.addEventListener('dragstart', (e) => this.dragStart(e));
    this.list.addEventListener('dragend', () => this.dragEnd());
    root.addEventListener('dragover', (e) => this.filesOver(e));
    root.addEventListener('drop', (e) => this.filesDropped(e));
    for (const ev of ['selection', 'project']) store.addEventListener(ev, () => this.renderTarget());
    // The General MIDI names come with the first project.
    store.addEventListener('project', () => {
      if (store.gm.length !== this.gmCount) this.build();
    });
    this.renderTarget();
    this.render();
  }

  item(key) {
    return this.byKey.get(key) || null;
  }

  build() {
    if (!this.rigs && !this.rigsLoading) {
      this.rigsLoading = import('../lib/rigs.js').then((m) => {
        this.rigs = m.RIGS;
        this.build();
      }, () => {});
    }
    this.gmCount = this.store.gm.length;
    const e = this.engine;
    this.items = buildItems({ fonts: e.fonts || [], gm: this.store.gm, native: e.native ? e.nativePlugins : null, schema: e.schema || [], rigs: this.rigs });
    this.byKey = new Map(this.items.map((it) => [it.key, it]));
    // An item under a key it had before may be named anew (a library read
    // again, a plug-in rescanned): every row shows its item afresh.
    for (const r of this.rowPool) r.key = null;
    this.render();
  }

  setCat(cat) {
    this.cat = cat;
    for (const b of this.chips.children) b.classList.toggle('on', b.dataset.cat === cat);
    this.active = -1;
    this.render();
  }

  // Shows the list searched for the query in the category.
  show(query, cat = this.cat) {
    this.search.value = query;
    this.setCat(cat);
    this.active = 0;
    this.render();
  }

  focus() {
    this.search.focus();
    this.search.select();
  }

  // The list is windowed: only the rows in view (and a margin) are in the
  // page, so a keystroke costs the same with three thousand presets as with
  // thirty. The row elements stay where they are and only their texts and
  // places change, so a keystroke makes no element anew.
  render() {
    this.renders++;
    const list = listing(this.items, this.search.value, this.cat, this.favs);
    this.shown = [];
    this.entries = list;
    this.tops = new Float64Array(list.length + 1);
    let y = 0;
    list.forEach((e, k) => {
      this.tops[k] = y;
      if (e.item) {
        e.i = this.shown.length;
        this.shown.push(e.item);
        y += ROW_H;
      } else y += HEAD_H;
    });
    this.tops[list.length] = y;
    this.window = null;
    if (!this.shown.length) {
      const empty = this.cat === 'fav' ? 'No favorites yet: click ★ on any item.' : this.cat === 'plugin' ? 'No plugins installed yet.' : 'Nothing matches.';
      this.setHeight('');
      this.emptyNote.textContent = empty;
      place(this.inner, [this.emptyNote]);
      this.painted.clear();
      this.mark();
    } else {
      this.setHeight(y + 'px');
      // The list's own scroll position is clamped by the browser when it
      // next lays out; asking for it here would lay the page out now.
      this.scrollY = Math.min(this.scrollY, Math.max(0, y - this.viewH));
    }
    this.importBox.hidden = this.cat !== 'instrument';
    this.pluginBox.hidden = this.cat !== 'plugin';
    if (this.cat === 'plugin') this.renderPlugins();
    if (this.active >= this.shown.length) this.active = this.shown.length - 1;
    this.paint();
  }

  setHeight(h) {
    if (this.inner.style.height !== h) this.inner.style.height = h;
  }

  // The entries within margin of the visible part of the list, placed. The
  // rows in the page stay while the view keeps clear of their edges by half
  // the margin.
  paint(margin = NEAR) {
    if (!this.shown.length) return;
    const tops = this.tops;
    const n = this.entries.length;
    const w = this.window;
    if (w && (w[0] === 0 || tops[w[0]] <= this.scrollY - margin / 2) && (w[1] === n || tops[w[1]] >= this.scrollY + this.viewH + margin / 2)) return;
    const from = this.scrollY - margin;
    const to = this.scrollY + this.viewH + margin;
    let a = 0;
    let b = n;
    while (a < b) {
      const m = (a + b) >> 1;
      if (tops[m + 1] <= from) a = m + 1;
      else b = m;
    }
    let z = a;
    while (z < n && tops[z] < to) z++;
    this.window = [a, z];
    const nodes = [];
    let ri = 0;
    let hi = 0;
    this.painted.clear();
    for (let k = a; k < z; k++) {
      const e = this.entries[k];
      let r;
      if (e.item) {
        r = this.rowPool[ri++] ??= newRow();
        fillRow(r, e.item, e.i, this.favs.has(e.item.key));
        this.painted.set(e.item.key, r.node);
      } else {
        r = this.headPool[hi++] ??= newHeading();
        if (r.text.data !== e.heading) r.text.data = e.heading;
      }
      if (r.top !== tops[k]) {
        r.top = tops[k];
        r.node.style.top = r.top + 'px';
      }
      nodes.push(r.node);
    }
    place(this.inner, nodes);
    this.mark();
  }

  scrollTo(y) {
    this.scrollY = Math.max(0, y);
    this.list.scrollTop = this.scrollY;
  }

  entryOf(i) {
    return this.entries.findIndex((e) => e.item && e.i === i);
  }

  mark(scroll = false) {
    const it = this.shown[this.active];
    if (scroll && it) {
      const k = this.entryOf(this.active);
      const top = this.tops[k];
      const before = k > 0 && this.entries[k - 1].heading ? HEAD_H : 0;
      if (top - before < this.scrollY) this.scrollTo(top - before);
      else if (top + ROW_H > this.scrollY + this.viewH) this.scrollTo(top + ROW_H - this.viewH);
      this.paint();
    }
    const r = (it && this.painted.get(it.key)) || null;
    if (this.lit !== r) {
      this.lit?.classList.remove('active');
      this.lit = r;
    }
    r?.classList.add('active');
  }

  setActive(i) {
    this.active = this.shown.length ? clamp(i, 0, this.shown.length - 1) : -1;
    this.mark(true);
    return this.shown[this.active] || null;
  }

  toggleFav(item) {
    if (this.favs.has(item.key)) this.favs.delete(item.key);
    else this.favs.add(item.key);
    try {
      localStorage.setItem(FAV_KEY, JSON.stringify([...this.favs]));
    } catch {
      // Storage that is blocked or full keeps the mark for this page only.
    }
    this.render();
  }

  renderTarget() {
    const id = this.store.selection.trackIds[0];
    const t = this.store.tracks.find((x) => x.id === id);
    this.target.textContent = t ? 'Adds to: ' + t.name + ' (' + kindName(t) + ')' : 'No track selected: instruments make a new MIDI track';
  }

  // ------------------------------------------------------------ gestures

  rowOf(e) {
    const r = e.target.closest?.('.br-row');
    if (!r || !this.list.contains(r)) return null;
    const i = Number(r.dataset.i);
    return { r, i, item: this.shown[i] };
  }

  click(e) {
    const hit = this.rowOf(e);
    if (!hit?.item) return;
    if (e.target.closest('.br-star')) return this.toggleFav(hit.item);
    this.setActive(hit.i);
    if (e.detail <= 1) this.actions.hear?.(hit.item);
  }

  dblclick(e) {
    const hit = this.rowOf(e);
    if (!hit?.item || e.target.closest('.br-star')) return;
    this.actions.apply?.(hit.item, { layer: e.altKey, newTrack: e.shiftKey });
  }

  contextMenu(e) {
    const hit = this.rowOf(e);
    if (!hit?.item) return;
    e.preventDefault();
    this.setActive(hit.i);
    this.actions.menu?.(hit.item, e.clientX, e.clientY);
  }

  dragStart(e) {
    const hit = this.rowOf(e);
    if (!hit?.item || !e.dataTransfer) return;
    const { low, hay, ...item } = hit.item;
    e.dataTransfer.setData(ITEM_MIME, JSON.stringify(item));
    e.dataTransfer.setData('text/plain', item.name);
    e.dataTransfer.effectAllowed = 'copy';
    document.body.classList.add('dragging-item', 'dragging-' + item.type);
  }

  dragEnd() {
    document.body.classList.remove('dragging-item', 'dragging-instrument', 'dragging-effect');
  }

  key(e, inList) {
    const k = e.key;
    if (k === 'ArrowDown' || k === 'ArrowUp') {
      e.preventDefault();
      e.stopPropagation();
      const it = this.setActive((this.active < 0 ? -1 : this.active) + (k === 'ArrowDown' ? 1 : -1));
      if (inList && it) this.actions.hear?.(it);
    } else if (k === 'Enter') {
      e.preventDefault();
      e.stopPropagation();
      const it = this.shown[this.active] || this.shown[0];
      if (it) this.actions.apply?.(it, { layer: e.altKey, newTrack: e.shiftKey });
    } else if (k === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      this.search.value = '';
      this.render();
      this.search.blur();
      this.list.blur();
    }
  }

  // Files dropped on the panel: SoundFonts and SFZ one by one, everything
  // else together as one sampler instrument.
  filesOver(e) {
    if (![...(e.dataTransfer?.types || [])].includes('Files')) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'copy';
  }

  async filesDropped(e) {
    const files = [...(e.dataTransfer?.files || [])];
    if (!files.length) return;
    e.preventDefault();
    const fonts = files.filter((f) => FONT_RE.test(f.name));
    const samples = files.filter((f) => !FONT_RE.test(f.name));
    for (const f of fonts) await this.actions.importFont?.(f);
    if (samples.length) await this.actions.buildSampler?.(samples);
  }

  // ------------------------------------------------------------ boxes

  makeImportBox() {
    const font = el('button', {
      text: 'Import SoundFont…',
      title: 'Import a SoundFont (.sf2 or .sf3) or an SFZ instrument (.sfz: the desktop app uses its library folder where it is): thousands of free instruments exist',
    });
    const samples = el('button', {
      text: 'From samples…',
      title: 'Pick one or more recordings: each plays on its note (named like “Piano C4.wav”, else its pitch is detected), spread across the keyboard',
    });
    font.addEventListener('click', () => this.pickFont());
    samples.addEventListener('click', () => this.choose('audio/*,.wav,.aif,.aiff,.mp3,.flac,.ogg', true, (files) => this.actions.buildSampler?.(files)));
    const remark = el('div', { class: 'br-remark', text: 'Or drop .sf2/.sf3 files, or audio samples, onto this panel. Right-click an audio clip → “Make an instrument from this clip”.' });
    return el('div', { class: 'br-box br-import', hidden: true }, el('div', { class: 'br-btns' }, font, samples), remark);
  }

  async pickFont() {
    const bridge = globalThis.__marbulonDesktop;
    if (bridge && typeof bridge.pickFile === 'function') {
      const path = await bridge.pickFile({ title: 'Import a SoundFont or SFZ instrument', filters: [{ name: 'Instruments', extensions: ['sf2', 'sf3', 'sfz'] }] });
      if (path) this.actions.importFontPath?.(path);
      return;
    }
    this.choose('.sf2,.sf3,.sfz', false, (files) => this.actions.importFont?.(files[0]));
  }

  choose(accept, multiple, done) {
    const input = el('input', { type: 'file', accept, multiple });
    input.addEventListener('change', () => {
      const files = [...(input.files || [])];
      if (files.length) done(files);
    });
    input.click();
  }

  loadPlugins() {
    this.pluginsLoading ??= fetch('/api/plugins').then((r) => (r.ok ? r.json() : null)).catch(() => null).then((l) => {
      this.plugins = l && typeof l === 'object' ? l : { dir: '', plugins: [] };
      this.renderPlugins();
    });
    return this.pluginsLoading;
  }

  renderPlugins() {
    if (!this.plugins) {
      this.loadPlugins();
      return;
    }
    const box = this.pluginBox;
    const parts = [];
    if (this.engine.native) parts.push(this.vst3Section());
    const rescan = el('button', { class: 'br-rescan', text: this.scanning ? 'Scanning…' : 'Rescan', disabled: this.scanning });
    rescan.addEventListener('click', () => this.rescan());
    parts.push(el('div', { class: 'br-folder' }, el('span', { text: 'Folder: ' + (this.plugins.dir || '(none)') }), rescan));
    for (const p of this.plugins.plugins || []) {
      parts.push(el('div', { class: 'br-mod' + (p.error ? ' bad' : '') },
        el('span', { class: 'br-file', text: String(p.file ?? '') }),
        el('span', { class: 'br-devs', text: p.error ? 'rejected: ' + p.error : (p.devices || []).join(', ') })));
    }
    parts.push(el('div', { class: 'br-remark', text: PLUGIN_REMARK }), el('div', { class: 'br-remark br-docs', text: PLUGIN_DOCS }));
    box.replaceChildren(...parts);
  }

  async rescan() {
    if (this.scanning) return;
    this.scanning = true;
    this.renderPlugins();
    try {
      const answer = await this.actions.rescan?.();
      if (answer && typeof answer === 'object') this.plugins = answer;
    } catch {
      // The rescan's own message has been shown.
    } finally {
      this.scanning = false;
      this.build();
    }
  }

  vst3Section() {
    const e = this.engine;
    const scan = e.pluginScan || { folders: { standard: [], extra: [], missing: [] }, failed: [] };
    const n = (e.nativePlugins || []).length;
    const add = el('button', { text: 'Add folder…' });
    add.addEventListener('click', async () => {
      const bridge = globalThis.__marbulonDesktop;
      if (!bridge?.pickFolder) return;
      const dir = await bridge.pickFolder({ title: 'A folder with VST3 plugins' });
      if (dir) e.setPluginFolders?.([...new Set([...(e.pluginFolders?.() || []), dir])]).catch(() => {});
    });
    const again = el('button', { text: 'Rescan' });
    again.addEventListener('click', () => e.listPlugins?.(true).catch(() => {}));
    const rows = [el('div', { class: 'br-folder' }, el('span', { text: 'VST3: ' + n + ' plugin' + (n === 1 ? '' : 's') }), add, again)];
    const missing = new Set(scan.folders?.missing || []);
    const mark = (f) => (missing.has(f) ? ' not found' : '');
    for (const f of scan.folders?.standard || []) rows.push(el('div', { class: 'br-mod', text: f + ' standard' + mark(f) }));
    for (const f of scan.folders?.extra || []) {
      const x = el('button', { class: 'br-x', title: 'Stop scanning this folder', text: '✕' });
      x.addEventListener('click', () => e.setPluginFolders?.((e.pluginFolders?.() || []).filter((d) => d !== f)).catch(() => {}));
      rows.push(el('div', { class: 'br-mod' }, el('span', { text: f + mark(f) }), x));
    }
    for (const p of scan.failed || []) rows.push(el('div', { class: 'br-mod bad', text: lastPart(p.path) + ' ' + "didn't load: " + p.error }));
    return el('div', { class: 'br-vst3' }, ...rows);
  }
}
