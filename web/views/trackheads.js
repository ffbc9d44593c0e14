// The column of track headers laid over the arrangement's header column:
// plain page elements, one per arrangement row and exactly its height,
// with each track's mixer (name, kind, mute, solo, arm, volume, pan, level
// meter), the group header rows, and in the Automation view the lanes' and
// the master's headers. Rows are cached and refilled only when what they
// show changes, so a render never throws away a rename being typed. The
// meters' bars are drawn on one canvas over the column (headmeters), in
// their rows' meter slots.
import { el, clamp, editKeys, place } from '../lib/util.js';
import { volumeControl, panControl, labeled, gainDb } from '../lib/dragnum.js';
import { MeterCanvas, frameWidth } from './headmeters.js';

export const GROUP_COLOR = '#8b93a5';
const KINDS = {
  bus: ['⇉', 'Bus (mixes what tracks send or route into it; see the Mix view, Tab)'],
  audio: ['〰', 'Audio track (records the microphone)'],
  midi: ['♪', 'MIDI track (records notes)'],
};
const kindOf = (t) => (t.raw.input === 'bus' ? 'bus' : t.raw.input === 'audio' ? 'audio' : 'midi');
const VALUE_BOX = '.dragnum';
const ITEM_MIME = 'application/x-marbulon-item';
// Where a press is a control's own, not a row's.
const OWN = 'button, .dragnum, input, select, textarea';
// A meter's colours (see headmeters): the level, above -1 dB, the armed
// track's input.
const LEVEL = '#46a758';
const LEVEL_HOT = 1;
const LEVEL_IN = 2;

export class TrackHeads {
  constructor(root, store, geo, actions) {
    this.root = root;
    this.store = store;
    this.geo = geo;
    this.actions = actions;
    root.style.top = geo.TOP + 'px';
    this.inner = el('div', { class: 'th-inner' });
    root.append(this.inner);
    // id -> row record; see trackRow, groupRow, laneRow.
    this.tracks = new Map();
    this.groups = new Map();
    this.lanes = new Map();
    this.master = null;
    this.renaming = null;
    this.drag = null;
    this.scrolled = null;
    this.suppressClick = false;
    this.renders = 0;
    for (const ev of ['project', 'selection', 'transport']) store.addEventListener(ev, () => this.render());
    store.addEventListener('view', (e) => {
      const d = e.detail || {};
      if ('autoMode' in d || d.layout) this.render();
      this.scroll();
    });
    // Only the view scrolls the column: a field focused at its edge, say,
    // would scroll it away from the rows beside it.
    root.addEventListener('scroll', () => {
      if (this.scrolled !== null && Math.abs(root.scrollTop - this.scrolled) >= 1) root.scrollTop = this.scrolled;
    });
    root.addEventListener('click', (e) => this.click(e));
    root.addEventListener('dblclick', (e) => this.dblclick(e));
    root.addEventListener('contextmenu', (e) => this.contextMenu(e));
    root.addEventListener('pointerdown', (e) => this.down(e));
    root.addEventListener('pointermove', (e) => this.moveTo(e));
    root.addEventListener('pointerup', (e) => this.up(e));
    root.addEventListener('pointercancel', () => this.up(null));
    root.addEventListener('wheel', (e) => actions.wheel?.(e), { passive: false });
    root.addEventListener('change', (e) => this.chose(e));
    root.addEventListener('dragover', (e) => this.itemOver(e));
    root.addEventListener('dragleave', (e) => this.itemLeave(e));
    root.addEventListener('drop', (e) => this.itemDrop(e));
    // The column's size, for the meters' canvas and to skip rows out of
    // view without asking the page for layout 30 times a second.
    this.width = 0;
    this.height = 0;
    const css = getComputedStyle(document.documentElement);
    const color = (name, def) => css.getPropertyValue(name).trim() || def;
    this.meters = new MeterCanvas(root, [LEVEL, color('--rec', '#ff5c5c'), color('--accent', '#5aa9ff'), color('--line', '#2c313c'), color('--bg', '#16181d')]);
    this.meters.onLost = () => this.paintLevels(true);
    // The meter slots are measured again (in a row's record: slot, geo)
    // once the page has laid out what a render or a resize changed, never
    // right after writing to it.
    this.epoch = 0;
    this.geoStale = true;
    // The device pixels [l, r) of the column that the meters measured in
    // this epoch lie in: the canvas's strip.
    this.strip = null;
    this.inView = [];
    this.measureAsked = 0;
    globalThis.ResizeObserver && new ResizeObserver(([e]) => {
      this.width = e.contentRect.width;
      this.height = e.contentRect.height;
      this.relayout();
    }).observe(root);
    document.fonts?.ready.then(() => this.relayout());
  }

  // ------------------------------------------------------------ rendering

  render() {
    const s = this.store;
    if (!s.project) return;
    this.renders++;
    const order = [];
    const seen = new Set();
    const sel = new Set(s.selection.trackIds);
    for (const r of s.rows) {
      let row;
      if (r.kind === 'group') row = this.groupRow(r, sel);
      else if (r.kind === 'track') row = this.trackRow(s.tracks[r.index], r.index, sel);
      else if (r.kind === 'auto') row = this.laneRow(r);
      else row = this.masterRow();
      seen.add(row);
      if (row.h !== r.h) {
        row.h = r.h;
        row.node.style.height = r.h + 'px';
      }
      order.push(row.node);
    }
    for (const map of [this.tracks, this.groups, this.lanes]) for (const [k, row] of map) if (!seen.has(row)) map.delete(k);
    if (this.master && !seen.has(this.master)) this.master = null;
    this.place(order);
    // Marked first, so that the scroll draws no bars at the old places.
    this.relayout();
    this.scroll();
  }

  // The row under the user's hand: an open rename field, or a value box
  // being dragged or typed into. Moving it would end that gesture.
  held() {
    if (this.renaming) return this.renaming.row.node;
    for (const r of this.tracks.values()) if (r.vol.busy || r.pan.busy) return r.node;
    return null;
  }

  // The children change only when their order differs, and then only the
  // rows out of place move. The row under the user's hand is never moved:
  // the others are put around it.
  place(order) {
    const kids = this.inner.children;
    if (kids.length === order.length && order.every((n, i) => kids[i] === n)) return;
    const lock = this.held();
    const at = lock ? order.indexOf(lock) : -1;
    if (at < 0 || lock.parentNode !== this.inner) {
      place(this.inner, order);
      return;
    }
    for (const n of [...kids]) if (n !== lock) n.remove();
    lock.before(...order.slice(0, at));
    lock.after(...order.slice(at + 1));
  }

  scrollTop() {
    return clamp(this.store.ui.scrollY, 0, Math.max(0, this.geo.maxScrollY()));
  }

  scroll() {
    const y = this.scrollTop();
    if (y === this.scrolled) return;
    this.scrolled = y;
    this.root.scrollTop = y;
    this.paintLevels(true);
  }

  isRenaming(row) {
    return this.renaming?.row === row;
  }

  // What a row was filled from is compared field by field: a render looks
  // at every track, and building a key for each cost more than the rest.
  trackRow(t, index, sel) {
    const s = this.store;
    const id = t.id;
    let r = this.tracks.get(id);
    const mix = t.raw.mix || {};
    if (!r) {
      const vol = volumeControl({
        value: mix.volume ?? 1,
        onInput: (v) => this.actions.setMix?.(id, { volume: v }, false),
        onCommit: (v) => this.actions.setMix?.(id, { volume: v }, true),
      });
      const pan = panControl({
        value: Math.round((mix.pan ?? 0) * 100),
        onInput: (v) => this.actions.setMix?.(id, { pan: v / 100 }, false),
        onCommit: (v) => this.actions.setMix?.(id, { pan: v / 100 }, true),
      });
      // The meter's slot; its bar is drawn on the column's canvas.
      const meter = el('div', { class: 'th-meter', title: 'Level' });
      const bot = el('div', { class: 'th-bot' }, labeled('Vol', vol.node), labeled('Pan', pan.node), meter);
      const node = el('div', { class: 'th-row', dataset: { track: id } });
      r = {
        kind: 'track', id, node, bot, vol, pan, meter, shown: 0, input: false, was: null, h: 0, chooser: null,
        volume: null, inGroup: false, ownColor: false, slot: null, geo: -1, drawn: false, bar: [0, 0, 0, 0],
      };
      this.tracks.set(id, r);
    }
    r.index = index;
    const auto = s.ui.autoMode;
    const targets = auto ? this.addable(id) : null;
    const armed = s.transport.armedTrackId === id;
    const selected = sel.has(id);
    const name = t.name;
    const input = t.raw.input || '';
    const mute = !!mix.mute;
    const solo = !!mix.solo;
    const choices = targets ? JSON.stringify(targets.map((x) => [x.value, x.label, x.group])) : '';
    const w = r.was;
    const same = w && w.name === name && w.input === input && w.mute === mute && w.solo === solo && w.armed === armed && w.selected === selected && w.choices === choices;
    if (!same && !this.isRenaming(r)) {
      r.was = { name, input, mute, solo, armed, selected, choices };
      this.fillTrack(r, t, mix, armed, selected, targets);
    }
    const volume = mix.volume ?? 1;
    r.vol.update(volume);
    if (r.volume !== volume) {
      r.volume = volume;
      r.vol.node.title = 'Volume ' + gainDb(volume);
    }
    r.pan.update(Math.round((mix.pan ?? 0) * 100));
    const tc = t.color || 'transparent';
    if (r.tc !== tc) {
      r.tc = tc;
      r.node.style.setProperty('--tc', tc);
    }
    const inGroup = !!(t.group && s.groups.has(t.group));
    if (r.inGroup !== inGroup) {
      r.inGroup = inGroup;
      r.node.classList.toggle('in-group', inGroup);
    }
    const ownColor = !!t.raw.color;
    if (r.ownColor !== ownColor) {
      r.ownColor = ownColor;
      r.node.classList.toggle('own-color', ownColor);
    }
    return r;
  }

  fillTrack(r, t, mix, armed, selected, targets) {
    const kind = kindOf(t);
    const [glyph, what] = KINDS[kind];
    const btn = (act, text, title, on) => el('button', { class: 'th-' + act + (on ? ' on' : ''), dataset: { act }, title, text });
    const top = el('div', { class: 'th-top' },
      el('button', { class: 'th-swatch t', dataset: { act: 'tcolor' }, title: 'Track colour' }),
      el('span', { class: 'th-type ' + kind, title: what, text: glyph }),
      el('span', { class: 'th-name', title: t.name + ' — double-click to rename, drag to reorder', text: t.name }),
      btn('mute', 'M', 'Mute', mix.mute),
      btn('solo', 'S', 'Solo', mix.solo),
      kind === 'bus' ? el('span', { class: 'th-spacer' }) : btn('arm', '●', 'Arm for recording', armed));
    const last = targets ? this.chooser(t.id, targets) : r.meter;
    if (r.bot.lastChild !== last) r.bot.lastChild.replaceWith(last);
    r.chooser = targets ? last : null;
    if (r.node.firstChild && r.node.firstChild !== r.bot) r.node.firstChild.replaceWith(top);
    else r.node.prepend(top);
    if (r.bot.parentNode !== r.node) r.node.append(r.bot);
    r.node.classList.toggle('sel', selected);
    r.node.classList.toggle('armed', armed);
    r.node.classList.toggle('bus', kind === 'bus');
  }

  // What the track (or the master, id "") does not automate yet.
  addable(trackId) {
    return (this.actions.autoTargets?.(trackId) || []).filter((x) => !x.has);
  }

  // "+ Lane" over those.
  chooser(trackId, targets) {
    const sel = el('select', { class: 'th-addlane', title: 'Automate something on this track: it gets a lane below', dataset: { ltrack: trackId } });
    sel.append(el('option', { value: '', text: '+ Lane' }));
    const groups = new Map();
    for (const x of targets) {
      const o = el('option', { value: x.value, text: x.label || x.value });
      if (!x.group) {
        sel.append(o);
        continue;
      }
      let g = groups.get(x.group);
      if (!g) {
        g = el('optgroup', { label: x.group });
        groups.set(x.group, g);
        sel.append(g);
      }
      g.append(o);
    }
    return sel;
  }

  chose(e) {
    const sel = e.target.closest?.('.th-addlane');
    if (!sel || !sel.value) return;
    const target = sel.value;
    sel.value = '';
    this.actions.automate?.(sel.dataset.ltrack || '', target);
  }

  groupRow(r, sel) {
    const s = this.store;
    const g = r.group;
    let row = this.groups.get(g.id);
    if (!row) {
      row = { kind: 'group', id: g.id, node: el('div', { class: 'th-group', dataset: { group: g.id } }), key: '', h: 0 };
      this.groups.set(g.id, row);
    }
    const folded = !!s.collapsed?.has(g.id);
    const n = r.members.length;
    const all = n > 0 && r.members.every((i) => sel.has(s.tracks[i].id));
    const key = JSON.stringify([g.name, g.color || '', folded, n, all]);
    if (key !== row.key && !this.isRenaming(row)) {
      row.key = key;
      row.node.replaceChildren(
        el('button', { class: 'th-fold', dataset: { act: 'fold' }, title: folded ? "Show the group's tracks" : 'Fold the group away', text: folded ? '▸' : '▾' }),
        el('button', { class: 'th-swatch', dataset: { act: 'gcolor' }, title: 'Group colour' }),
        el('span', { class: 'th-name', title: g.name + ' — double-click to rename, right-click for more', text: g.name }),
        el('span', { class: 'th-count', text: n + ' track' + (n === 1 ? '' : 's') }),
        el('button', { class: 'th-gmenu', dataset: { act: 'gmenu' }, title: 'Group actions', text: '⋯' }));
      row.node.classList.toggle('sel', all);
    }
    const gc = g.color || GROUP_COLOR;
    if (row.gc !== gc) {
      row.gc = gc;
      row.node.style.setProperty('--gc', gc);
    }
    return row;
  }

  laneRow(r) {
    const id = r.trackId + '|' + r.target;
    let row = this.lanes.get(id);
    if (!row) {
      row = { kind: 'lane', id, node: el('div', { class: 'th-lane', dataset: { lane: id, ltrack: r.trackId, ltarget: r.target } }), key: '', h: 0 };
      this.lanes.set(id, row);
    }
    const lanes = r.trackId ? this.store.tracks.find((t) => t.id === r.trackId)?.raw.automation : this.store.project.masterAutomation;
    const lane = (lanes || []).find((l) => l.target === r.target);
    const off = !!lane?.off;
    const label = this.actions.metaFor?.(r.trackId, r.target)?.label || r.target;
    const key = JSON.stringify([label, off]);
    if (key !== row.key) {
      row.key = key;
      row.node.replaceChildren(
        el('span', { class: 'th-lname', title: label + ' — right-click for more', text: label }),
        el('button', {
          dataset: { act: 'laneoff' }, text: off ? 'Off' : 'On',
          title: off ? 'Bypassed: the fixed value plays. Click to use the automation' : 'On: click to bypass (the fixed value plays)',
        }),
        el('button', { dataset: { act: 'laneclear' }, title: 'Remove this lane (its automation)', text: '✕' }));
      row.node.classList.toggle('off', off);
    }
    return row;
  }

  masterRow() {
    if (!this.master) this.master = { kind: 'master', node: el('div', { class: 'th-masterrow' }), key: '', h: 0 };
    const row = this.master;
    const any = (this.actions.autoTargets?.('') || []).length > 0;
    const targets = this.addable('');
    const key = JSON.stringify([any, targets.map((x) => [x.value, x.label, x.group])]);
    if (key !== row.key) {
      row.key = key;
      row.node.replaceChildren(el('span', { class: 'th-name', text: 'Master' }),
        any ? this.chooser('', targets) : el('span', { class: 'th-none', title: 'Add effects to the master to automate them', text: 'no effects' }));
    }
    return row;
  }

  // About 30 times a second. Every row keeps its fall-off; the bars in
  // view are drawn where they changed.
  setLevels(levels, armedId, input) {
    const given = input !== null && input !== undefined;
    for (const r of this.tracks.values()) {
      let v = levels?.[r.id] || 0;
      const showsInput = given && r.id === armedId;
      if (showsInput) v = Math.max(v, input);
      r.shown = Math.max(v, r.shown * 0.8);
      r.input = showsInput;
    }
    this.paintLevels(false);
  }

  // A render or a resize may have moved the slots: they are measured and
  // every bar drawn once the page has laid the change out (after the next
  // frame), so no layout is read right after a write.
  relayout() {
    this.geoStale = true;
    if (this.measureAsked) return;
    this.measureAsked = requestAnimationFrame(() => setTimeout(() => {
      this.measureAsked = 0;
      this.epoch++;
      this.geoStale = false;
      this.strip = null;
      this.paintLevels(true);
    }, 0));
  }

  // A slot's box: x from the column's left, y from its row's top.
  measure(r, left) {
    r.geo = this.epoch;
    const m = r.meter.getBoundingClientRect();
    r.slot = m.width > 0 ? { x: m.left - left, y: m.top - r.node.getBoundingClientRect().top, w: m.width, h: m.height, top: r.node.offsetTop } : null;
  }

  // all: the whole canvas is drawn again (after a scroll, a render, a
  // drag); otherwise only the bars that changed by a device pixel or in
  // colour are sent. A slot outside the canvas's strip widens it and
  // draws again.
  paintLevels(all) {
    const s = this.store;
    // Behind the track view or the Mix view the meters only keep falling;
    // the column shown again is resized, which draws them all.
    if (s.ui.trackView || s.ui.mixView) return;
    if (this.geoStale || !(this.width > 0 && this.height > 0)) return;
    const m = this.meters;
    const dpr = globalThis.devicePixelRatio || 1;
    if (this.strip && this.strip.dpr !== dpr) this.strip = null;
    const strip = (this.strip ??= { l: Infinity, r: -Infinity, dpr });
    if (strip.r > strip.l) m.resize(strip.l, strip.r - strip.l, Math.round(this.height * dpr), dpr);
    if (m.fresh) all = true;
    let wider = false;
    const y0 = this.scrollTop();
    const y1 = y0 + this.height;
    const drag = this.drag?.moved ? this.drag : null;
    const bars = [];
    let left = null;
    // Which rows are in view changes only with what draws them all.
    const rows = all ? [] : this.inView;
    for (const r of all ? this.tracks.values() : this.inView) {
      const y = s.laneY[r.index];
      if (r.chooser || !(y >= 0) || y + this.geo.LANE_H < y0 || y > y1) {
        r.drawn = false;
        continue;
      }
      if (all) rows.push(r);
      if (r.geo !== this.epoch) this.measure(r, left ??= this.root.getBoundingClientRect().left + this.root.clientLeft);
      const sl = r.slot;
      if (!sl) continue;
      const top = sl.top + sl.y - y0 + (drag && drag.id === r.id ? drag.dy : 0);
      const x = Math.round(sl.x * dpr);
      const yd = Math.round(top * dpr);
      const w = Math.round((sl.x + sl.w) * dpr) - x;
      const h = Math.round((top + sl.h) * dpr) - yd;
      if (x < strip.l || x + w > strip.r) {
        strip.l = Math.min(strip.l, x);
        strip.r = Math.max(strip.r, x + w);
        wider = true;
      }
      if (wider) continue;
      const db = 20 * Math.log10(Math.max(r.shown, 1e-5));
      // The lit share of the slot in percent with one decimal, as a bar
      // element's width was.
      const pct = Math.round(clamp(((db + 60) / 60) * 100, 0, 100) * 10) / 10;
      const len = Math.round((pct / 100) * (w - 2 * frameWidth(dpr)));
      const color = r.input ? LEVEL_IN : db > -1 ? LEVEL_HOT : 0;
      const d = r.bar;
      if (!all && r.drawn && d[0] === x && d[1] === yd && d[2] === len && d[3] === color) continue;
      r.drawn = true;
      d[0] = x;
      d[1] = yd;
      d[2] = len;
      d[3] = color;
      bars.push(x - strip.l, yd, w, h, len, color);
    }
    if (wider) return this.paintLevels(true);
    this.inView = rows;
    if (all || bars.length) m.draw(all, bars);
  }

  // ------------------------------------------------------------ renaming

  rename(id) {
    const r = this.tracks.get(id);
    if (!r) return;
    const name = () => this.store.tracks.find((t) => t.id === id)?.name ?? '';
    this.openRename(r, name, (n) => this.actions.rename?.(id, n));
  }

  renameGroup(id) {
    const r = this.groups.get(id);
    if (!r) return;
    const name = () => this.store.groups.get(id)?.name ?? '';
    this.openRename(r, name, (n) => this.actions.renameGroup?.(id, n));
  }

  openRename(row, present, submit) {
    if (this.renaming) this.renaming.finish(true);
    const label = row.node.querySelector('.th-name');
    if (!label) return;
    const input = el('input', { class: 'th-rename', type: 'text', maxlength: '80', spellcheck: 'false' });
    input.value = present();
    label.replaceWith(input);
    let done = false;
    const finish = (accept) => {
      if (done) return;
      done = true;
      const name = input.value.trim();
      const was = present();
      this.renaming = null;
      // Refilled from the project whatever happens.
      row.key = '';
      row.was = null;
      if (accept && name && name !== was) submit(name);
      this.render();
    };
    this.renaming = { row, input, finish };
    editKeys(input, finish, ['pointerdown', 'click', 'dblclick']);
    input.focus();
    input.select();
  }

  // ------------------------------------------------------------ gestures

  track(id) {
    return this.store.tracks.find((t) => t.id === id);
  }

  click(e) {
    if (this.suppressClick) return;
    const target = e.target;
    if (!(target instanceof Element) || target.closest('.th-addlane, input, ' + VALUE_BOX)) return;
    const act = target.closest('[data-act]');
    const a = act?.dataset.act;
    const lane = target.closest('.th-lane');
    if (lane) {
      const { ltrack, ltarget } = lane.dataset;
      const lanes = ltrack ? this.track(ltrack)?.raw.automation : this.store.project?.masterAutomation;
      const l = (lanes || []).find((x) => x.target === ltarget);
      if (a === 'laneoff' && l) this.actions.setAutomation?.(ltrack, ltarget, l.points || [], !l.off);
      else if (a === 'laneclear') this.actions.setAutomation?.(ltrack, ltarget, []);
      return;
    }
    const add = e.shiftKey || e.metaKey || e.ctrlKey;
    const group = target.closest('.th-group');
    if (group) {
      const id = group.dataset.group;
      if (a === 'fold') this.store.toggleGroup(id);
      else if (a === 'gcolor') this.actions.groupColor?.(id, act);
      else if (a === 'gmenu') this.actions.groupMenu?.(id, e.clientX, e.clientY);
      else this.actions.selectGroup?.(id, add);
      return;
    }
    const row = target.closest('.th-row');
    if (!row) return;
    const id = row.dataset.track;
    const t = this.track(id);
    if (!t) return;
    const mix = t.raw.mix || {};
    if (a === 'tcolor') this.actions.trackColor?.(id, act);
    else if (a === 'mute') this.actions.setMix?.(id, { mute: !mix.mute }, true);
    else if (a === 'solo') this.actions.setMix?.(id, { solo: !mix.solo }, true);
    else if (a === 'arm') this.actions.arm?.(this.store.transport.armedTrackId === id ? '' : id);
    else if (!act) this.actions.select?.(id, add);
  }

  dblclick(e) {
    const target = e.target;
    if (!(target instanceof Element) || target.closest(OWN)) return;
    const group = target.closest('.th-group');
    if (group) {
      const id = group.dataset.group;
      if (target.closest('.th-name')) this.renameGroup(id);
      else this.store.toggleGroup(id);
      return;
    }
    const row = target.closest('.th-row');
    if (!row) return;
    if (target.closest('.th-name')) this.rename(row.dataset.track);
    else this.actions.open?.(row.dataset.track);
  }

  contextMenu(e) {
    e.preventDefault();
    const target = e.target instanceof Element ? e.target : null;
    const lane = target?.closest('.th-lane');
    if (lane) return this.actions.autoMenu?.(lane.dataset.ltrack, -1, e.clientX, e.clientY, lane.dataset.ltarget);
    // A track's own Vol and Pan can be automated from their boxes.
    const box = target?.closest('.dragnum.vol, .dragnum.pan');
    const owner = box?.closest('.th-row');
    if (owner) return this.actions.paramMenu?.(owner.dataset.track, '', box.classList.contains('pan') ? 'pan' : 'volume', e.clientX, e.clientY);
    const group = target?.closest('.th-group');
    if (group) return this.actions.groupMenu?.(group.dataset.group, e.clientX, e.clientY);
    const row = target?.closest('.th-row');
    if (row) return this.actions.trackMenu?.(row.dataset.track, e.clientX, e.clientY);
    this.actions.emptyMenu?.(e.clientX, e.clientY);
  }

  down(e) {
    if (e.button !== 0 || !(e.target instanceof Element) || e.target.closest(OWN)) return;
    const row = e.target.closest('.th-row');
    if (!row) return;
    const from = this.store.tracks.findIndex((t) => t.id === row.dataset.track);
    if (from < 0) return;
    this.drag = { id: row.dataset.track, node: row, y0: e.clientY, dy: 0, pointer: e.pointerId, moved: false, from, index: from };
  }

  moveTo(e) {
    const d = this.drag;
    if (!d) return;
    const dy = e.clientY - d.y0;
    if (!d.moved) {
      if (Math.abs(dy) < 6) return;
      d.moved = true;
      d.node.classList.add('dragging');
      try {
        this.root.setPointerCapture(d.pointer);
      } catch {
        // Without capture the drag still follows the pointer over the column.
      }
    }
    d.node.style.transform = `translateY(${dy}px)`;
    d.dy = dy;
    d.index = this.targetIndex(e.clientY, d.from);
    // The dragged row's bar goes with it.
    this.paintLevels(true);
  }

  // The index a dragged track gets when released at clientY.
  targetIndex(clientY, from) {
    const s = this.store;
    const y = clientY - this.root.getBoundingClientRect().top + clamp(s.ui.scrollY, 0, Math.max(0, this.geo.maxScrollY()));
    const row = s.rowAt(y);
    const last = s.tracks.length - 1;
    if (!row || row.index < 0) return last;
    if (row.kind === 'group') {
      const first = row.members[0];
      return first > from ? first - 1 : first;
    }
    return row.index;
  }

  up(e) {
    const d = this.drag;
    this.drag = null;
    if (!d || !d.moved) return;
    d.node.classList.remove('dragging');
    d.node.style.transform = '';
    this.paintLevels(true);
    // The click that ends a drag selects nothing.
    this.suppressClick = true;
    setTimeout(() => {
      this.suppressClick = false;
    }, 0);
    if (e && d.index !== d.from) this.actions.move?.(d.id, d.index);
  }

  // ------------------------------------------------------------ browser items

  // The row a dragged Browser item would land on is marked; the data of
  // the drag can only be read on the drop.
  itemOver(e) {
    if (![...(e.dataTransfer?.types || [])].includes(ITEM_MIME)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'copy';
    this.markDrop(e.target.closest?.('.th-row[data-track]') || null);
  }

  itemLeave(e) {
    if (!this.root.contains(e.relatedTarget)) this.markDrop(null);
  }

  markDrop(row) {
    for (const r of this.tracks.values()) r.node.classList.toggle('drop', r.node === row);
  }

  // Onto the row's track, or outside every row onto a new track at the end.
  itemDrop(e) {
    if (![...(e.dataTransfer?.types || [])].includes(ITEM_MIME)) return;
    e.preventDefault();
    const row = e.target.closest?.('.th-row[data-track]');
    this.markDrop(null);
    const item = this.actions.dragItem?.(e);
    if (item) this.actions.dropItem?.(item, row ? row.dataset.track : '', e.altKey);
  }
}
