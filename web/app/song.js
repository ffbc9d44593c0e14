// The song-wide parts: sections, key, tempo and time-signature changes. The
// menus, forms and commands of the song rows, the song box over the header
// column, and the key helpers other editors use. Every change is a command.
import { store, cmd, refresh, shared, pickColor, $ } from './ctx.js';
import { openMenu, openForm } from '../views/menu.js';
import { toast } from '../views/toast.js';
import { snapToBar } from '../lib/viewport.js';
import { DragNumber } from '../lib/dragnum.js';
import { el } from '../lib/util.js';
import * as S from '../lib/song.js';
import * as playback from './playback.js';
import { mod } from './menus.js';
import { views } from './views.js';

export { KEY_STEPS, KEY_TONIC, TONIC_LIST, MODE_LIST, SECTION_NAMES, scaleOf } from '../lib/song.js';

const quiet = () => {};
const sections = () => store.project?.sections || [];
const tempoMap = () => (store.project?.tempoMap || []).slice().sort((a, b) => a.tick - b.tick);
const meterMap = () => (store.project?.meterMap || []).slice().sort((a, b) => a.tick - b.tick);
const keys = () => store.project?.keys || [];
const round1 = (v) => Math.round(v * 10) / 10;

export const songScale = (tick) => S.songScale(keys(), tick);
export const keySegments = () => S.keySegments(keys());

// The bar line at or before the tick ('floor'), nearest ('round') or at or
// after it ('ceil').
export function barLine(tick, mode = 'floor') {
  tick = Math.max(0, tick);
  store.ensureBars(tick, store.barAt(tick) + 2);
  return snapToBar(store.timing.bars, tick, mode);
}

export function barNo(tick) {
  store.ensureBars(tick);
  return store.barAt(tick) + 1;
}

const onBar = (tick) => barLine(tick) === tick;
// "bars a-b" of a span: its first bar and the bar holding its last tick.
const barsOf = (start, end) => S.barsText(barNo(start), barNo(Math.max(start, end - 1)));

// The key event in force at the tick (the last at or before it, else the
// first), or null.
function keyAt(tick) {
  const list = keys().slice().sort((a, b) => a.tick - b.tick);
  let ev = list[0] || null;
  for (const k of list) if (k.tick <= tick) ev = k;
  return ev;
}

const firstKey = () => keys().slice().sort((a, b) => a.tick - b.tick)[0] || null;

export function editKey(tick, ev, x, y) {
  const base = ev || keyAt(tick);
  const n = barNo(tick);
  openForm(x, y, (ev ? 'Key from bar ' : 'New key from bar ') + n, [
    { name: 'tonic', label: 'Tonic', value: base?.tonic || 'C', options: S.TONIC_LIST.map((t) => [t, t]) },
    { name: 'mode', label: 'Mode', value: base?.mode || 'major', options: S.MODE_LIST.map((m) => [m, m]) },
  ], (v) => cmd('SetKey', { tick, tonic: v.tonic, mode: v.mode }).catch(quiet));
}

// tick: where the pointer is (snapped); ev: the key change under it, else
// the key in force there.
export function keyMenu(tick, ev, x, y, edit) {
  if (edit || !ev) return editKey(ev ? ev.tick : tick, ev, x, y);
  const first = firstKey();
  openMenu(x, y, [
    { header: ev.tonic + ' ' + ev.mode + ' from bar ' + barNo(ev.tick) },
    { label: 'Change key…', hint: 'double-click', run: () => editKey(ev.tick, ev, x, y) },
    {
      label: 'Remove this key change', disabled: ev.tick === 0 || ev === first,
      run: () => cmd('SetKey', { tick: ev.tick, remove: true }).catch(quiet),
    },
    { sep: true },
    { label: 'Add a key change at bar ' + barNo(tick) + '…', disabled: tick === ev.tick, run: () => editKey(tick, null, x, y) },
  ]);
}

export function moveKey(from, tick) {
  const ev = keys().find((k) => k.tick === from);
  if (ev) cmd('SetKey', { tick, tonic: ev.tonic, mode: ev.mode, from }).catch(quiet);
}

export function editTempo(tick, ev, x, y) {
  const at = ev ? ev.tick : tick;
  openForm(x, y, (ev ? 'Tempo at bar ' : 'New tempo from bar ') + store.position(at), [
    { name: 'bpm', label: 'BPM', type: 'number', min: 20, max: 999, step: 0.1, value: ev ? ev.bpm : round1(store.bpmAt(at)) },
    { name: 'ramp', label: 'Glide to the next tempo change', type: 'checkbox', value: ev ? !!ev.ramp : false },
  ], (v) => cmd('SetTempo', { tick: at, bpm: v.bpm, ramp: v.ramp }).catch(quiet));
}

// Sets the section's tempo and keeps the music after it at the tempo it
// had: a second change at the section's end unless one sits there already.
export function tempoForSection(sec, x, y) {
  openForm(x, y, 'Tempo of ' + sec.name, [
    { name: 'bpm', label: 'BPM', type: 'number', min: 20, max: 999, step: 0.1, value: round1(store.bpmAt(sec.startTick)) },
  ], async (v) => {
    const after = store.bpmAt(sec.endTick);
    const held = tempoMap().some((t) => t.tick === sec.endTick);
    try {
      await cmd('SetTempo', { tick: sec.startTick, bpm: v.bpm });
      if (held) return;
      // On the revision the first made, so it is not sent twice.
      await refresh();
      await cmd('SetTempo', { tick: sec.endTick, bpm: after });
    } catch {
      // The first refusal stops it; the toast has told the user.
    }
  });
}

const UNITS = [[2, 'half (2)'], [4, 'quarter (4)'], [8, 'eighth (8)'], [16, 'sixteenth (16)']];

export function editMeter(tick, x, y) {
  store.ensureBars(tick);
  const b = store.barAt(tick);
  const bar = store.timing.bars[b];
  openForm(x, y, b === 0 ? 'Time signature' : 'Time signature from bar ' + (b + 1), [
    { name: 'num', label: 'Beats per bar', type: 'number', min: 1, max: 32, step: 1, value: bar.num },
    { name: 'den', label: 'Beat unit', value: bar.den, options: UNITS },
  ], async (v) => {
    const den = Number(v.den);
    const added = b !== 0 && !meterMap().some((m) => m.tick === bar.tick);
    try {
      await cmd('SetMeter', { tick: bar.tick, num: v.num, den });
    } catch {
      return;
    }
    if (added) toast(S.meterText(v.num, den, b + 1), 'ok', 2000);
  });
}

// tick: snapped; ev: the tempo change under the pointer, or null.
export function tempoMenu(tick, ev, x, y, edit) {
  if (edit) return editTempo(ev ? ev.tick : tick, ev, x, y);
  const items = [];
  if (ev) {
    const list = tempoMap();
    const last = list[list.length - 1];
    items.push(
      { header: 'Tempo ' + round1(ev.bpm) + ' BPM' },
      { label: 'Edit…', run: () => editTempo(ev.tick, ev, x, y) },
      {
        label: 'Glide to the next change', checked: !!ev.ramp, disabled: !last || last.tick === ev.tick,
        run: () => cmd('SetTempo', { tick: ev.tick, bpm: ev.bpm, ramp: !ev.ramp }).catch(quiet),
      },
      { label: 'Remove', disabled: ev.tick === 0, run: () => cmd('SetTempo', { tick: ev.tick, remove: true }).catch(quiet) },
      { sep: true },
    );
  }
  const line = barLine(tick);
  const n = barNo(line);
  items.push({ label: 'Change tempo from bar ' + n + '…', hint: 'double-click', run: () => editTempo(line, null, x, y) });
  const sec = sections().find((s) => tick >= s.startTick && tick < s.endTick);
  if (sec) items.push({ label: 'Set the tempo of ' + sec.name + '…', run: () => tempoForSection(sec, x, y) });
  items.push({ label: 'Change time signature at bar ' + n + '…', run: () => editMeter(line, x, y) });
  const m = meterMap().find((e, i) => i > 0 && e.tick === line);
  if (m && m.tick !== 0) {
    items.push({ label: 'Remove the ' + m.num + '/' + m.den + ' change', run: () => cmd('SetMeter', { tick: m.tick, remove: true }).catch(quiet) });
  }
  openMenu(x, y, items);
}

export async function insertBars(at, n) {
  const bar = barNo(at);
  try {
    await cmd('InsertTime', { at, bars: n });
  } catch {
    return;
  }
  toast(S.insertedText(n, bar, mod), 'info', 2500);
}

export async function deleteBars(start, end) {
  const a = barNo(start);
  const b = barNo(Math.max(start, end - 1));
  try {
    await cmd('DeleteTime', { startTick: start, endTick: end });
  } catch {
    return;
  }
  toast(S.deletedText(a, b, mod), 'info', 3000);
}

export function suggestName(start) {
  return S.suggestName(sections(), start);
}

export function newSection(start, end) {
  views.arrange?.editName(start, end, suggestName(start), (name) => {
    if (name) cmd('AddSection', { id: '', name, startTick: start, endTick: end }).catch(quiet);
  });
}

// Eight bars from the bar line at or before the tick, cut where the next
// section starts; nothing where a section already is.
export function quickSection(tick) {
  const start = barLine(tick);
  if (sections().some((s) => start >= s.startTick && start < s.endTick)) return;
  const b = store.barAt(start);
  store.ensureBars(start, b + 9);
  const bars = store.timing.bars;
  const end = Math.min((bars[b + 8] || bars[bars.length - 1]).tick, S.freeSpan(sections(), start).end);
  if (end > start) newSection(start, end);
}

export function renameSection(sec) {
  views.arrange?.editName(sec.startTick, sec.endTick, sec.name, (name) => {
    if (name && name !== sec.name) cmd('RenameSection', { id: sec.id, name }).catch(quiet);
  });
}

// A section's bars become the time selection, on the given tracks or all.
export function selectSection(sec, trackIds) {
  const ids = trackIds && trackIds.length ? trackIds : store.tracks.map((t) => t.id);
  store.setSelection({ trackIds: ids.slice(), startTick: sec.startTick, endTick: sec.endTick });
}

export function sectionMenu(sec, x, y) {
  shared.lastMenuXY = { x, y };
  const aligned = onBar(sec.startTick) && onBar(sec.endTick);
  const bars = barsOf(sec.startTick, sec.endTick);
  openMenu(x, y, [
    { header: sec.name + ' · ' + bars },
    { label: 'Rename', hint: 'double-click', run: () => renameSection(sec) },
    {
      label: 'Colour…',
      run: () => pickColor({ x, y }, sec.color || '', (color) => cmd('SetSectionColor', { id: sec.id, color }).catch(quiet)),
    },
    { label: 'Select its bars', hint: 'click', run: () => selectSection(sec) },
    {
      label: 'Loop it',
      run: () => {
        playback.setLoop(sec.startTick, sec.endTick);
        playback.loopChanged();
      },
    },
    { sep: true },
    {
      label: 'Duplicate (a copy right after it)', disabled: !aligned,
      run: () => cmd('DuplicateSection', { sectionId: sec.id }).then(() => toast(S.duplicatedText(sec.name, mod), 'info', 3000), quiet),
    },
    { label: 'Insert 4 bars before it', run: () => insertBars(sec.startTick, 4) },
    { label: 'Insert 4 bars after it', disabled: !aligned, run: () => insertBars(sec.endTick, 4) },
    { sep: true },
    { label: 'Remove the section (keep the music)', run: () => cmd('DeleteSection', { id: sec.id }).catch(quiet) },
    { label: 'Delete ' + bars + ' and their music', disabled: !aligned, run: () => deleteBars(sec.startTick, sec.endTick) },
  ]);
}

// The time selection widened to whole bars, or null without one.
export function wholeBars() {
  const sel = store.selection;
  if (!(sel.endTick > sel.startTick)) return null;
  return { start: barLine(sel.startTick), end: barLine(sel.endTick, 'ceil') };
}

export function sectionRowMenu(tick, x, y) {
  const line = barLine(tick);
  const w = wholeBars();
  const items = [
    { header: 'Sections' },
    { label: 'New section at bar ' + barNo(line) + '…', hint: 'double-click / drag', run: () => quickSection(line) },
  ];
  if (w) items.push({ label: 'Make a section of ' + barsOf(w.start, w.end) + '…', run: () => newSection(w.start, w.end) });
  items.push({ sep: true }, { label: 'Insert 4 bars at bar ' + barNo(line), run: () => insertBars(line, 4) });
  if (w) items.push({ label: 'Delete ' + barsOf(w.start, w.end), run: () => deleteBars(w.start, w.end) });
  openMenu(x, y, items);
}

// The chord row's typed chords: the symbol replaces what the span held.
export function editChord(start, end, value) {
  views.arrange?.editName(start, end, value, (symbol) => {
    if (symbol && symbol !== value) {
      cmd('SetChords', { startTick: start, endTick: end, chords: [{ tick: start, dur: end - start, symbol }] }).catch(quiet);
    }
  }, { row: 'chord' });
}

// The song box: the tempo, time signature and key at the song's start.
export function songBox(root) {
  root.replaceChildren();
  const bpm = new DragNumber({
    min: 20, max: 999, def: 120, step: 1, pxPerStep: 3, kind: 'none', cls: 'sb-bpm', title: 'Tempo (BPM) at the start',
    round: (v) => round1(v), format: (v) => v.toFixed(1),
    onCommit: (v) => {
      const first = tempoMap()[0];
      cmd('SetTempo', { tick: 0, bpm: v, ramp: !!first?.ramp }).catch(() => show());
    },
  });
  const meter = el('button', { class: 'sb-meter', title: 'Time signature' });
  meter.addEventListener('click', () => {
    const r = meter.getBoundingClientRect();
    editMeter(0, r.left, r.bottom + 2);
  });
  const key = el('select', { class: 'sb-key', title: 'Key' });
  key.append(el('option', { value: '', text: 'no key' }));
  for (const m of S.MODE_LIST) for (const t of S.TONIC_LIST) key.append(el('option', { value: t + ' ' + m, text: t + ' ' + m }));
  key.addEventListener('change', () => {
    const v = key.value;
    const first = firstKey();
    if (!v) {
      // The first key is removed where it is, which is tick 0 unless an
      // import put it later.
      if (first) cmd('SetKey', { tick: first.tick, remove: true }).catch(() => show());
      return;
    }
    const [tonic, mode] = v.split(' ');
    cmd('SetKey', { tick: 0, tonic, mode }).catch(() => show());
  });
  root.append(el('span', { class: 'ctl sb-tempo' }, bpm.node, el('span', { class: 'cl', text: 'BPM' })), meter, key);
  function show() {
    if (!store.project) return;
    const t = tempoMap()[0];
    bpm.update(t ? t.bpm : 120);
    const m = meterMap()[0] || { num: 4, den: 4 };
    // Written only on a change: every snapshot comes here, and a write lays the bar out.
    const mt = m.num + '/' + m.den;
    if (meter.textContent !== mt) meter.textContent = mt;
    const k = firstKey();
    const v = k ? k.tonic + ' ' + k.mode : '';
    // A key this page does not list still shows as what it is.
    if (v && ![...key.options].some((o) => o.value === v)) key.append(el('option', { value: v, text: v }));
    if (key.value !== v) key.value = v;
  }
  store.addEventListener('project', show);
  show();
  return { bpm, meter, key, show };
}

// The arrangement's actions that lead here.
export const arrangeActions = {
  keySegments,
  keyMenu,
  moveKey,
  tempoMenu,
  setTempo: (change) => cmd('SetTempo', change).catch(quiet),
  sectionMenu,
  sectionRowMenu,
  newSection,
  resizeSection: (id, startTick, endTick) => cmd('ResizeSection', { id, startTick, endTick }).catch(quiet),
  renameSection,
  quickSection,
  selectSection,
  editChord,
};

export let box = null;

export function init() {
  const root = $('#songbox');
  if (root) box = songBox(root);
}
