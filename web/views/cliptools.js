// The clip toolbar between the arrangement and the device panel: what an
// edit would apply to, the editing grid, quantize strength, split,
// transpose, and an audio clip's gain and pitch.
import { el } from '../lib/util.js';
import { DragNumber } from '../lib/dragnum.js';

export const GRIDS = [['1/1', 3840], ['1/2', 1920], ['1/4', 960], ['1/8', 480], ['1/16', 240], ['1/32', 120], ['1/8T', 320], ['1/16T', 160]];
export const STRENGTHS = [['100%', 1], ['75%', 0.75], ['50%', 0.5], ['25%', 0.25]];

const signed = (v, digits) => (v > 0 ? '+' : '') + (v === 0 ? 0 : v).toFixed(digits);

function bars(s, start, end) {
  s.ensureBars(end);
  return (s.barAt(start) + 1) + '-' + (s.barAt(Math.max(start, end - 1)) + 1);
}

export function targetLabel(s) {
  const f = s.ui.selectedClipId && s.findClip(s.ui.selectedClipId);
  if (f) {
    const c = f.clip;
    return f.track.name + ' · bars ' + bars(s, c.start, c.end) + ' · ' + (c.raw.audioRef ? 'audio' : c.origin) + (c.locked ? ' 🔒' : '');
  }
  const sel = s.selection;
  const n = sel.trackIds.length;
  if (n && sel.endTick > sel.startTick) return n + (n === 1 ? ' track' : ' tracks') + ' · bars ' + bars(s, sel.startTick, sel.endTick);
  return 'Nothing selected: click a clip, or drag across tracks and bars';
}

export class ClipTools {
  constructor(root, store, actions) {
    this.root = root;
    this.store = store;
    this.actions = actions;
    root.classList.add('cliptools');
    this.label = el('span', { class: 'ct-label' });
    this.grid = el('select', { class: 'ct-grid', title: 'Grid: piano-roll snapping and quantize resolution' });
    for (const [label, ticks] of GRIDS) this.grid.append(el('option', { value: String(ticks), text: label }));
    this.grid.addEventListener('change', () => store.setView({ snap: Number(this.grid.value) }));
    this.strength = el('select', { class: 'ct-strength', title: 'Quantize strength' });
    for (const [label, v] of STRENGTHS) this.strength.append(el('option', { value: String(v), text: label }));
    const button = (text, title, run, act) => {
      const b = el('button', { title, text, dataset: { act } });
      b.addEventListener('click', run);
      return b;
    };
    const transpose = [[-12, '−12', 'Down an octave'], [-1, '−1', 'Down a semitone'], [1, '+1', 'Up a semitone'], [12, '+12', 'Up an octave']]
      .map(([n, text, title]) => button(text, title, () => actions.transpose?.(n), 'transpose' + n));
    this.gain = new DragNumber({
      min: -96, max: 24, def: 0, step: 0.5, format: (v) => signed(v, 1) + ' dB', parse: parseFloat, title: 'Audio clip gain (dB)',
      cls: 'ct-gain', onCommit: (v) => actions.setClipProps?.({ gainDb: v }),
    });
    this.pitch = new DragNumber({
      min: -24, max: 24, def: 0, step: 0.01, travel: 480, kind: 'pan', format: (v) => signed(v, 2) + ' st', parse: parseFloat,
      title: 'Audio clip pitch (semitones; .01 = 1 cent)', cls: 'ct-pitch', onCommit: (v) => actions.setClipProps?.({ pitch: v }),
    });
    this.audio = el('span', { class: 'ct-audio', hidden: true }, 'gain ', this.gain.node, ' pitch ', this.pitch.node);
    root.append(
      this.label,
      el('span', { class: 'ct-ctl' }, 'grid ', this.grid),
      this.strength,
      button('Quantize', 'Quantize notes to the grid (Q)', () => actions.quantize?.(this.strengthValue()), 'quantize'),
      el('span', { class: 'ct-sep' }),
      button('Split', 'Split the selected clip at the playhead, or all selected tracks at the selection edges (⌘/Ctrl+E)', () => actions.split?.(), 'split'),
      el('span', { class: 'ct-sep' }),
      el('span', { class: 'ct-ctl' }, 'transpose ', ...transpose),
      this.audio);
    for (const ev of ['project', 'selection', 'view']) store.addEventListener(ev, () => this.render());
    this.render();
  }

  strengthValue() {
    return Number(this.strength.value) || 1;
  }

  render() {
    const s = this.store;
    // Written only when they change: every scroll and zoom step comes
    // here, and a text set even to itself costs the page a layout.
    const grid = String(s.ui.snap || 240);
    if (this.grid.value !== grid) this.grid.value = grid;
    if (!s.project) return;
    const label = targetLabel(s);
    if (this.label.textContent !== label) this.label.textContent = label;
    const f = s.ui.selectedClipId && s.findClip(s.ui.selectedClipId);
    const audio = !!(f && f.clip.raw.audioRef);
    this.audio.hidden = !audio;
    if (audio) {
      this.gain.update(f.clip.raw.gainDb || 0);
      this.pitch.update(f.clip.raw.pitch || 0);
    }
  }
}
