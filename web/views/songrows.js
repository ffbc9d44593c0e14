// The song rows of the arrangement canvas (sections, chords, key, tempo and
// meter): their drawing, hit tests and drags. The arrangement hands its
// song-row presses here; what a gesture means goes out through its actions.
import { theme } from '../draw/backend.js';
import { snapToBar } from '../lib/viewport.js';
import * as S from '../lib/song.js';
import { RULER_H, SECTION_H, CHORD_H, KEY_Y, KEY_H, TEMPO_Y, TEMPO_H, TOP, rgba } from './arrange.js';

// The rows' geometry is the arrangement's (read only inside functions: the
// two modules import each other).
const HIT = 5;
const SPAN_FILL = 'rgba(90,169,255,0.3)';

export function rowAt(y) {
  if (y < RULER_H || y >= TOP) return '';
  if (y < (RULER_H + SECTION_H)) return 'section';
  if (y < KEY_Y) return 'chord';
  if (y < TEMPO_Y) return 'key';
  return 'tempo';
}

const project = (v) => v.store.project || {};
const sortedTempo = (v) => (project(v).tempoMap || []).slice().sort((a, b) => a.tick - b.tick);

function bars(v, tick) {
  const s = v.store;
  s.ensureBars(tick, s.barAt(tick) + 2);
  return s.timing.bars;
}

const nearestBar = (v, tick) => snapToBar(bars(v, Math.max(0, tick)), Math.max(0, tick), 'round');
const barFloor = (v, tick) => snapToBar(bars(v, Math.max(0, tick)), Math.max(0, tick), 'floor');

// The length of the bar holding the tick.
function barLen(v, tick) {
  const s = v.store;
  const b = bars(v, tick);
  const i = s.barAt(tick);
  return b[i + 1].tick - b[i].tick;
}

// Key and tempo markers go to bar lines; Shift: the grid; Alt: free.
const markerTick = (v, tick, shift, alt) => (alt ? Math.max(0, Math.round(tick)) : shift ? v.snapTick(tick, false) : nearestBar(v, tick));

function keyMarkerAt(v, x) {
  const segs = S.keySegments(project(v).keys);
  for (let i = 1; i < segs.length; i++) if (Math.abs(v.vp.x(segs[i].start) - x) <= HIT) return segs[i];
  return null;
}

function tempoMarkerAt(v, x) {
  return sortedTempo(v).find((t) => Math.abs(v.vp.x(t.tick) - x) <= HIT) || null;
}

function sectionAt(v, x, tick) {
  return S.sectionHit(project(v).sections, x, tick, (t) => v.vp.x(t), HIT);
}

const sectionHolding = (v, tick) => (project(v).sections || []).find((s) => tick >= s.startTick && tick < s.endTick) || null;
const chordAt = (v, tick) => (project(v).chords || []).find((c) => tick >= c.tick && tick < c.tick + c.dur) || null;

// ------------------------------------------------------------ drawing

export function drawSongRows(v) {
  const g = v.main;
  const p = project(v);
  const x0 = v.vp.x0;
  const W = g.width - x0;
  const px = v.vp.pxPerTick;
  const [t0, t1] = v.vp.visible;
  const x = (t) => v.vp.x(t);
  const d = v.drag && v.drag.song ? v.drag : null;

  g.rect(x0, RULER_H, W, SECTION_H + CHORD_H, theme.bg);
  g.clip(x0, RULER_H, W, SECTION_H, () => {
    for (const sec of p.sections || []) {
      if (sec.endTick < t0 || sec.startTick > t1) continue;
      const sx = x(sec.startTick);
      const w = (sec.endTick - sec.startTick) * px;
      if (sec.color) {
        g.rect(sx, RULER_H + 1, w - 1, SECTION_H - 2, rgba(sec.color, 0.45));
        g.rect(sx, RULER_H + 1, 3, SECTION_H - 2, sec.color);
      } else g.rect(sx, RULER_H + 1, w - 1, SECTION_H - 2, theme.section);
      g.clip(sx, RULER_H, w, SECTION_H, () => g.text(String(sec.name), sx + 4, RULER_H + SECTION_H / 2, theme.text, '11px system-ui, sans-serif'));
    }
  });
  g.clip(x0, (RULER_H + SECTION_H), W, CHORD_H, () => {
    for (const c of p.chords || []) {
      if (c.tick + c.dur < t0 || c.tick > t1) continue;
      const cx = x(c.tick);
      const w = c.dur * px;
      g.rect(Math.round(cx), (RULER_H + SECTION_H) + 2, 1, CHORD_H - 4, theme.gridBar);
      if (w <= 18) continue;
      const color = c.source === 'ai' ? theme.variant : c.source === 'detected' ? theme.dim : theme.chord;
      g.clip(cx, (RULER_H + SECTION_H), w, CHORD_H, () => g.text(String(c.symbol), cx + 4, (RULER_H + SECTION_H) + CHORD_H / 2, color, 'bold 11px system-ui, sans-serif'));
    }
  });

  // Key row: a band per key segment, the dragged change at its new tick.
  g.rect(x0, KEY_Y, W, KEY_H, '#16191e');
  const keys = d && d.song === 'key' && d.moved ? S.movedKeys(p.keys, d.from, d.tick) : p.keys;
  const segs = S.keySegments(keys);
  g.clip(x0, KEY_Y, W, KEY_H, () => {
    segs.forEach((seg, i) => {
      if (seg.end < t0 || seg.start > t1) return;
      const a = Math.max(x0 - 2, x(seg.start));
      const b = Math.min(g.width + 2, x(Math.min(seg.end, t1 + 1)));
      g.rect(a, KEY_Y + 2, b - a, KEY_H - 4, i % 2 ? '#1f2a24' : '#1c2621');
      g.clip(a, KEY_Y, b - a, KEY_H, () => g.text(seg.label, Math.max(a, x0) + 5, KEY_Y + KEY_H / 2, '#a9e8c6', 'bold 10px system-ui, sans-serif'));
    });
    for (let i = 1; i < segs.length; i++) g.rect(x(segs[i].start) - 1, KEY_Y, 3, KEY_H, '#7fcfa5');
  });

  // Tempo row: the curve over a scale of the map's BPMs.
  g.rect(x0, TEMPO_Y, W, TEMPO_H, '#181b21');
  let tempo = sortedTempo(v);
  if (d && d.song === 'tempo' && d.moved) tempo = S.movedTempo(tempo, d.from, d.tick, d.bpm, d.ramp);
  const scale = S.tempoScale(tempo, d && d.song === 'tempo' ? d.bpm : undefined);
  const y = (bpm) => S.bpmY(bpm, scale, TEMPO_Y, TEMPO_H);
  g.clip(x0, TEMPO_Y, W, TEMPO_H, () => {
    if (tempo.length) {
      const c = g.ctx;
      c.beginPath();
      c.moveTo(Math.min(x0, x(tempo[0].tick)), y(tempo[0].bpm));
      for (let i = 1; i < tempo.length; i++) {
        const prev = tempo[i - 1];
        const e = tempo[i];
        if (prev.ramp) c.lineTo(x(e.tick), y(e.bpm));
        else {
          c.lineTo(x(e.tick), y(prev.bpm));
          c.lineTo(x(e.tick), y(e.bpm));
        }
      }
      c.lineTo(g.width, y(tempo[tempo.length - 1].bpm));
      c.lineWidth = 1.5;
      c.strokeStyle = '#e0b84a';
      c.stroke();
      g.resetCache();
    }
    for (const e of tempo) {
      const ex = x(e.tick);
      if (ex < x0 - 80 || ex > g.width + 5) continue;
      g.rect(ex - 2.5, y(e.bpm) - 2.5, 5, 5, '#e0b84a');
      g.text(S.bpmLabel(e), ex + 5, TEMPO_Y + 6, '#e0c46a', '10px system-ui, sans-serif');
    }
    for (const m of p.meterMap || []) {
      if (m.tick <= 0 || m.tick < t0 - 1 || m.tick > t1) continue;
      g.text(m.num + '/' + m.den, x(m.tick) + 3, TEMPO_Y + TEMPO_H - 6, '#9fb7ff', 'bold 10px system-ui, sans-serif');
    }
  });
  g.line(x0, TOP, g.width, TOP, theme.gridBar);
}

// The overlay of a section drag: the span and its bars.
export function drawSongDrag(v, d) {
  if (d.song !== 'resize' && d.song !== 'new') return;
  if (!(d.end > d.start)) return;
  const o = v.over;
  const s = v.store;
  const xa = v.vp.x(d.start);
  const w = (d.end - d.start) * v.vp.pxPerTick;
  o.clip(v.vp.x0, 0, o.width - v.vp.x0, o.height, () => {
    o.rect(xa, RULER_H, w, SECTION_H, SPAN_FILL);
    o.strokeRect(xa, RULER_H, w, SECTION_H, theme.accent);
    s.ensureBars(d.end);
    const label = S.barsText(s.barAt(d.start) + 1, s.barAt(d.end - 1) + 1);
    o.rect(xa, (RULER_H + SECTION_H) + 1, o.textBox(label, '11px system-ui, sans-serif').right + 8, 14, 'rgba(16,18,22,0.85)');
    o.text(label, xa + 4, (RULER_H + SECTION_H) + 8, theme.text);
  });
}

// ------------------------------------------------------------ gestures

// A press on the song rows; base is the arrangement's press record.
export function songDown(v, base, x, y, tick, e) {
  const row = rowAt(y);
  if (row === 'section') {
    const hit = sectionAt(v, x, tick);
    if (hit && hit.edge) {
      v.drag = { ...base, song: 'resize', sec: hit.sec, edge: hit.edge, start: hit.sec.startTick, end: hit.sec.endTick };
    } else if (hit) v.drag = { ...base, song: 'click', sec: hit.sec };
    else {
      const anchor = nearestBar(v, tick);
      v.drag = { ...base, song: 'new', anchor, start: anchor, end: anchor, span: S.freeSpan(project(v).sections, anchor) };
    }
  } else if (row === 'chord') v.drag = { ...base, song: 'chord', tick };
  else if (row === 'key') {
    const seg = keyMarkerAt(v, x);
    if (seg) v.drag = { ...base, song: 'key', from: seg.ev.tick, tick: seg.ev.tick };
  } else if (row === 'tempo') {
    const ev = tempoMarkerAt(v, x);
    if (ev) {
      v.drag = {
        ...base, song: 'tempo', from: ev.tick, tick: ev.tick, bpm0: ev.bpm, bpm: ev.bpm, ramp: !!ev.ramp,
        alt: e.altKey, sideways: false, scale: S.tempoScale(sortedTempo(v)),
      };
    }
  }
}

// Returns true when the main canvas must be drawn again.
export function songMove(v, d, x, y, tick, e) {
  const dx = Math.abs(x - d.x0);
  const dy = Math.abs(y - d.y0);
  if (d.song === 'tempo') {
    if (!d.moved && dx + dy < 3) return false;
    d.moved = true;
    d.bpm = S.dragBpm(d.bpm0, y - d.y0, d.scale, TEMPO_H, e.shiftKey);
    if (d.from !== 0 && (d.sideways || dx > 4)) {
      d.sideways = true;
      d.tick = Math.max(1, markerTick(v, tick, e.shiftKey, d.alt || e.altKey));
    }
    return true;
  }
  if (!d.moved && Math.max(dx, dy) < 4) return false;
  if (d.song === 'key') {
    d.moved = true;
    d.tick = Math.max(1, markerTick(v, tick, e.shiftKey, e.altKey));
    return true;
  }
  if (d.song !== 'resize' && d.song !== 'new') return false;
  d.moved = true;
  const t = nearestBar(v, tick);
  const secs = project(v).sections;
  if (d.song === 'new') {
    d.start = Math.max(Math.min(d.anchor, t), d.span.start);
    d.end = Math.min(Math.max(d.anchor, t), d.span.end);
  } else {
    const free = S.freeSpan(secs, d.sec.startTick, d.sec.id);
    if (d.edge === 'start') d.start = Math.max(free.start, Math.min(t, d.end - barLen(v, barFloor(v, d.end - 1))));
    else d.end = Math.min(free.end, Math.max(t, d.start + barLen(v, d.start)));
  }
  v.overlay.style.cursor = d.song === 'resize' ? 'ew-resize' : 'crosshair';
  return false;
}

export function songUp(v, d) {
  const a = v.actions;
  const s = v.store;
  v.overlay.style.cursor = '';
  if (d.song === 'click' && !d.moved) a.selectSection?.(d.sec, s.selection.trackIds);
  else if (d.song === 'chord' && !d.moved) {
    const sec = sectionHolding(v, d.tick);
    if (sec) a.selectSection?.(sec, s.selection.trackIds);
  } else if (d.song === 'resize' && d.moved) {
    if (d.start !== d.sec.startTick || d.end !== d.sec.endTick) a.resizeSection?.(d.sec.id, d.start, d.end);
  } else if (d.song === 'new' && d.moved) {
    if (d.end > d.start) a.newSection?.(d.start, d.end);
  } else if (d.song === 'key' && d.moved) {
    if (d.tick !== d.from) a.moveKey?.(d.from, d.tick);
  } else if (d.song === 'tempo' && d.moved) {
    const change = { tick: d.tick, bpm: d.bpm, ramp: d.ramp };
    if (d.tick !== d.from) change.from = d.from;
    a.setTempo?.(change);
  }
  v.invalidate();
}

export function songDblclick(v, x, y, tick, e) {
  const a = v.actions;
  const row = rowAt(y);
  if (row === 'section') {
    const hit = sectionAt(v, x, tick);
    if (hit) a.renameSection?.(hit.sec);
    else a.quickSection?.(tick);
  } else if (row === 'chord') {
    const c = chordAt(v, tick);
    if (c) a.editChord?.(c.tick, c.tick + c.dur, String(c.symbol));
    else {
      const start = barFloor(v, tick);
      a.editChord?.(start, start + barLen(v, start), '');
    }
  } else if (row === 'key') {
    const seg = keyMarkerAt(v, x);
    a.keyMenu?.(markerTick(v, tick, e.shiftKey, e.altKey), seg ? seg.ev : null, e.clientX, e.clientY, true);
  } else if (row === 'tempo') {
    a.tempoMenu?.(markerTick(v, tick, e.shiftKey, e.altKey), tempoMarkerAt(v, x), e.clientX, e.clientY, true);
  }
}

export function songContext(v, x, y, tick, e) {
  const a = v.actions;
  const row = rowAt(y);
  if (row === 'section') {
    const hit = sectionAt(v, x, tick);
    if (hit) a.sectionMenu?.(hit.sec, e.clientX, e.clientY);
    else a.sectionRowMenu?.(tick, e.clientX, e.clientY);
  } else if (row === 'key') {
    const t = markerTick(v, tick, e.shiftKey, e.altKey);
    const seg = keyMarkerAt(v, x) || S.keySegments(project(v).keys).find((k) => tick >= k.start && tick < k.end);
    a.keyMenu?.(t, seg ? seg.ev : null, e.clientX, e.clientY);
  } else if (row === 'tempo') {
    a.tempoMenu?.(markerTick(v, tick, e.shiftKey, e.altKey), tempoMarkerAt(v, x), e.clientX, e.clientY);
  }
}

export function songCursor(v, x, y, tick) {
  if (rowAt(y) !== 'section') return '';
  const hit = sectionAt(v, x, tick);
  return hit ? (hit.edge ? 'ew-resize' : 'pointer') : 'crosshair';
}
